// The refusal line of a node: a graph input or output is named after its
// tensor, and the line names the host's operation behind it instead.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "tests/common/zun_test_helper_nodes.h"

namespace {

std::string refusal_of(const zun_nn_node& node) {
    return zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { zun_nn_refusal::log(node, "rule"); });
}

TEST(RefusalLog, NamesTheHostsOperationWhereTheNodeHasOne) {
    std::unique_ptr<zun_nn_node> input(zun_nn_factory::get()->create_node(INPUT_NODE, NOP, 0, 1));
    ASSERT_NE(input, nullptr);
    input->name() = "t2";
    EXPECT_EQ(refusal_of(*input), "ERROR: node t2 (NOP) refused: rule\n");
    input->host_name() = "input1";
    EXPECT_EQ(refusal_of(*input), "ERROR: node input1 (NOP) refused: rule\n");
}

}  // namespace
