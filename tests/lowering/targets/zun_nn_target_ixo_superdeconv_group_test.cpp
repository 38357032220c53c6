// A fused transposed convolution of more than one group has no layer: the
// target refuses it with its own message and the line that names the node.

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/targets/zun_nn_target_ixo_superdeconv.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/targets/zun_test_fused_nodes.h"

namespace {

class SuperDeconvGroup : public zun_test_fused_target<zun_nn_target_ixo_superdeconv>,
                         public ::testing::WithParamInterface<int> {};

// [1, 4, 6, 6] -> 2 x 3 kernel (weight 4 x 8 x 2 x 3), stride (2, 2).
TEST_P(SuperDeconvGroup, IsRefusedNamingTheNode) {
    zun_test_fused_desc desc;
    desc.op = FUSED_DECONV;
    desc.original_op = DECONV;
    desc.weight = {4, 8, 2, 3};
    desc.output = {1, 8, 12, 12};
    desc.stride = {2, 2};
    build(desc);
    fused.conv().group() = GetParam();
    int status = -1;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = target->process(); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: group deconv is not supported.\n")) << log;
    const std::string line = "ERROR: node " + fused.node->name() + " (FUSED_DECONV) refused: a transposed "
                             "convolution of group " + std::to_string(GetParam()) + " has no layer";
    EXPECT_TRUE(zun_test::has_text(log, line)) << log;
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Groups, SuperDeconvGroup, ::testing::Values(2, 4));

}  // namespace
