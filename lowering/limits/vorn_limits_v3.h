#ifndef VORN_LIMITS_V3_H
#define VORN_LIMITS_V3_H

#include "lowering/limits/vorn_limits.h"

// Hardware limits of accelerator version 3. Besides the shared object of
// vorn_limits::get_vorn_limits, a caller may build its own local one.
class vorn_limits_v3 : public vorn_limits {
public:
    vorn_limits_v3();
    ~vorn_limits_v3() override;
};

#endif
