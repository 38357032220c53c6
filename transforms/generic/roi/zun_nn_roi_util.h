#ifndef ZUN_NN_ROI_UTIL_H
#define ZUN_NN_ROI_UTIL_H

#include <string>

class zun_nn_compiler_internal;

// What the region-of-interest transforms share: reading whether regions of
// interest are enabled. Static operations only; never instantiated.
class zun_nn_roi_util {
public:
    zun_nn_roi_util() = delete;

    // Option 36 (IXO_CONFIG_ENABLE_ROI) through `compiler`. Without a
    // compiler: 5, logged as an error naming `transform`. Otherwise 0 with
    // `enabled` set from the option; when it is 0, `skipping` is logged at
    // info level.
    static int roi_enabled(const zun_nn_compiler_internal* compiler, const std::string& transform,
                           const char* skipping, bool& enabled);
};

#endif
