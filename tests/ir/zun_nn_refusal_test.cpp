// The refusal line of a node: a graph input or output is named after its
// tensor, and the line names the host's operation behind it instead. A node
// the host gave is called by the host's operation; a node the compiler made
// in its place names that host node, then itself.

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

// What the host gave: its name and operation ("TRANSPOSE_CONV2D", where the
// library calls the node DECONV). A node the compiler made in the host
// node's place (stand_for) names both; a node no host operation gave keeps
// the library's names.
TEST(RefusalLog, NamesTheHostNodeACompiledNodeStandsFor) {
    std::unique_ptr<zun_nn_node> host(zun_nn_factory::get()->create_node(OP_NODE, DECONV, 1, 1));
    std::unique_ptr<zun_nn_node> made(zun_nn_factory::get()->create_node(OP_NODE, FUSED_DECONV, 1, 1));
    ASSERT_NE(host, nullptr);
    ASSERT_NE(made, nullptr);
    host->name() = "up";
    made->name() = "up_supernode";
    made->compiler_generated() = true;
    zun_nn_refusal::stand_for(*made, *host);
    EXPECT_EQ(refusal_of(*made), "ERROR: node up_supernode (FUSED_DECONV) refused: rule\n");

    host->host_op() = "TRANSPOSE_CONV2D";
    EXPECT_EQ(refusal_of(*host), "ERROR: node up (TRANSPOSE_CONV2D) refused: rule\n");
    zun_nn_refusal::stand_for(*made, *host);
    EXPECT_EQ(refusal_of(*made),
              "ERROR: node up (TRANSPOSE_CONV2D; compiled as up_supernode FUSED_DECONV) refused: rule\n");
    // A copy keeps the host node it stands for (a copy is no node the
    // compiler made, so it names no layer of its own).
    std::unique_ptr<zun_nn_node> copy(made->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(refusal_of(*copy), "ERROR: node up (TRANSPOSE_CONV2D) refused: rule\n");
}

// The library's own name of a compiled node is cut in its middle, so that a
// long host name cannot push the rule out of the line.
TEST(RefusalLog, CutsALongCompiledName) {
    std::unique_ptr<zun_nn_node> made(zun_nn_factory::get()->create_node(OP_NODE, FUSED_CONVOLUTION, 1, 1));
    ASSERT_NE(made, nullptr);
    const std::string host_name(100, 'c');
    made->name() = host_name + "_supernode";
    made->host_name() = host_name;
    made->host_op() = "CONV2D";
    made->compiler_generated() = true;
    const std::string op = zun_nn_refusal::shown_op(*made);
    // "CONV2D; compiled as " + 64 characters + " FUSED_CONVOLUTION".
    EXPECT_EQ(op.size(), 20u + zun_nn_refusal::kCompiledName + 18u) << op;
    EXPECT_EQ(op.rfind("CONV2D; compiled as ccc", 0), 0u) << op;
    EXPECT_NE(op.find("...c"), std::string::npos) << op;
    EXPECT_EQ(op.substr(op.size() - 28), "_supernode FUSED_CONVOLUTION") << op;
}

}  // namespace
