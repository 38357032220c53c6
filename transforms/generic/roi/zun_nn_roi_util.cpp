/*
 * Reads the region-of-interest option for the transforms and reports it through an out flag, apart
 * from the status.
 */
#include "transforms/generic/roi/zun_nn_roi_util.h"

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

int zun_nn_roi_util::roi_enabled(const zun_nn_compiler_internal* compiler, const std::string& transform,
                                 const char* skipping, bool& enabled) {
    // Cleared first, so the missing-compiler return also leaves the flag false; a switched-off
    // option still returns success.
    enabled = false;
    if (compiler == nullptr) {
        zun_nn_logging::error("%s: no compiler to read the region-of-interest option from", transform);
        return ZUN_NN_ERR_INVALID;
    }
    enabled = compiler->get_compiling_option(IXO_CONFIG_ENABLE_ROI) != 0;
    if (!enabled) {
        zun_nn_logging::info("%s", skipping);
    }
    return ZUN_NN_SUCCESS;
}
