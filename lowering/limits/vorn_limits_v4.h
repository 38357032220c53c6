#ifndef VORN_LIMITS_V4_H
#define VORN_LIMITS_V4_H

#include "lowering/limits/vorn_limits.h"

// Hardware limits of accelerator version 4. Besides the shared object of
// vorn_limits::get_vorn_limits, a caller may build its own local one.
class vorn_limits_v4 : public vorn_limits {
public:
    vorn_limits_v4();
    ~vorn_limits_v4() override;
};

#endif
