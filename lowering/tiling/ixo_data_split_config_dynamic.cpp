/*
 * Obtains tiles for both matrices from two short-lived calculators, where the padding one acts as
 * a gate on the result of the splitting one. The two single-matrix entry points refuse, so
 * get_MKN_splits is the one way in.
 */
#include "lowering/tiling/ixo_data_split_config_dynamic.h"

#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/tiling/ixo_data_split_config_pad_only.h"
#include "lowering/tiling/ixo_data_split_config_split_only.h"

ixo_data_split_config_dynamic::ixo_data_split_config_dynamic() { mLimits = vorn_limits::get_vorn_limits(LIMITS_VERSION); }

int ixo_data_split_config_dynamic::get_MKN_splits(ixo_split_config_list& mxk, ixo_split_config_list& nxk) {
    ixo_data_split_config_pad_only pad_only;
    ixo_data_split_config_split_only split_only;
    // Both helpers compute from their own members, so the settings have to be copied in before
    // either of them runs.
    copy_settings(*this, pad_only);
    copy_settings(*this, split_only);

    // The pad-only tiles serve only through their status.
    ixo_split_config_list padded_mxk;
    ixo_split_config_list padded_nxk;
    int status = pad_only.get_MKN_splits(padded_mxk, padded_nxk);

    ixo_split_config_list split_mxk;
    ixo_split_config_list split_nxk;
    // The second calculator runs even when the first failed. Mixed failures merge bitwise, 2 and 5
    // into 7 for instance, so the result is reliable as zero or non-zero rather than as one
    // particular code.
    status |= split_only.get_MKN_splits(split_mxk, split_nxk);
    if (status == ZUN_NN_SUCCESS) {
        mxk = std::move(split_mxk);
        nxk = std::move(split_nxk);
    }
    return status;
}

int ixo_data_split_config_dynamic::compute_MxK_splits(ixo_split_config_list&) {
    zun_nn_logging::error("compute_MxK_splits api not supported for split dynamic. Use get_MKN_splits.\n");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int ixo_data_split_config_dynamic::compute_NxK_splits(ixo_split_config_list&) {
    zun_nn_logging::error("compute_NxK_splits api not supported for split dynamic. Use get_MKN_splits.\n");
    return ZUN_NN_ERR_UNSUPPORTED;
}
