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

// A graph input, output or constant has op NOP, which tells a user nothing:
// the line calls it by its role. (These lines read "(NOP)" before.)
TEST(RefusalLog, NamesTheHostsOperationWhereTheNodeHasOne) {
    std::unique_ptr<zun_nn_node> input(zun_nn_factory::get()->create_node(INPUT_NODE, NOP, 0, 1));
    ASSERT_NE(input, nullptr);
    input->name() = "t2";
    EXPECT_EQ(refusal_of(*input), "ERROR: node t2 (INPUT) refused: rule\n");
    input->host_name() = "input1";
    EXPECT_EQ(refusal_of(*input), "ERROR: node input1 (INPUT) refused: rule\n");
}

TEST(RefusalLog, CallsEachNodeTypeByItsRole) {
    struct role_row {
        zun_nn_node_type type;
        zun_nn_op_type op;
        const char* role;
    };
    const role_row rows[] = {{INPUT_NODE, NOP, "INPUT"},
                             {OUTPUT_NODE, NOP, "OUTPUT"},
                             {CONSTANT_NODE, NOP, "CONSTANT"},
                             {OP_NODE, NOP, "NOP"},
                             {OP_NODE, RELU, "RELU"}};
    for (const role_row& row : rows) {
        std::unique_ptr<zun_nn_node> node(zun_nn_factory::get()->create_node(row.type, row.op, 1, 1));
        ASSERT_NE(node, nullptr) << row.role;
        node->name() = "n";
        EXPECT_STREQ(zun_nn_refusal::role_name(*node), row.role);
        EXPECT_EQ(refusal_of(*node), std::string("ERROR: node n (") + row.role + ") refused: rule\n");
    }
}

}  // namespace
