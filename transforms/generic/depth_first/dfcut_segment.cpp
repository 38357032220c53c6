/*
 * Holds one segment's node names and branch counts exactly as given and hands a count back by
 * dimension through an out parameter, which leaves the return value free for the status.
 */
#include "transforms/generic/depth_first/dfcut_segment.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

dfcut_segment::dfcut_segment(const std::vector<std::string>& node_names, int h_branches, int w_branches)
    : mNodeNames(node_names), mHBranches(h_branches), mWBranches(w_branches) {}

dfcut_segment::~dfcut_segment() = default;

const std::vector<std::string>& dfcut_segment::get_node_names() const { return mNodeNames; }

void dfcut_segment::set_node_names(const std::vector<std::string>& node_names) { mNodeNames = node_names; }

int dfcut_segment::get_num_cut(dfcut_seg_dims dimension, int& count) const {
    // Indexed by dfcut_seg_dims.
    const int counts[] = {mHBranches, mWBranches};
    // Tested before indexing: the enum is an int underneath, so a cast value such as 2 would read
    // past the two entries.
    if (dimension != DFCUT_SEG_DIM_H && dimension != DFCUT_SEG_DIM_W) {
        zun_nn_logging::error("dimension requested to get number of cuts for is invalid");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    count = counts[dimension];
    return ZUN_NN_SUCCESS;
}
