// Constant PAD inputs whose pairs the record already carries: removed, kept,
// shared with another node, and the record check itself.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_remove_const_tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_remove_const_tensor;

// in -> "pad" (record pairs `record_pairs`) -> out, the constant "pads"
// (INT64, 8 values) on input 1.
zun_test_graph padded(const pairs& record_pairs) {
    // The shapes agree with the pads: each of the last two axes grows from 8 to 1 + 8 + 1 = 10.
    zun_test_graph g = line({input(shaped({1, 3, 8, 8})), op("pad", 1, PAD, shaped({1, 3, 10, 10})), output(2)});
    // The eight values are the four leading pads followed by the four trailing ones, so axis i
    // pairs value i with value i + 4: axis 2 gets (1, 1) from values 2 and 6.
    if (!g || zun_test_add_constant<int64_t>(g, "pads", 5, {{8}, ZUN_NN_INT64}, {0, 0, 1, 1, 0, 0, 1, 1}) == nullptr ||
        zun_test_connect(g, "pads", 0, "pad", 1) != ZUN_NN_SUCCESS) {
        // Dropping the graph is how a failed build reaches the ASSERT_TRUE(g) of the tests.
        g.graph.reset();
        return g;
    }
    // The pairs are written straight into the record, independent of the constant, so a test can
    // have the constant present with or without its folded copy.
    zun_test_record<zun_nn_pad_properties>(g, "pad")->padding().pads = record_pairs;
    return g;
}

const pairs kPairs = {{0, 0}, {0, 0}, {1, 1}, {1, 1}};

// The test framework builds a new fixture for each test, so changed_ starts false every time.
class RemoveConstTensorTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_run_transform(transform_, *g.graph, changed_); }
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

TEST_F(RemoveConstTensorTest, AFoldedPadsConstantLeaves) {
    zun_test_graph g = padded(kPairs);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(g.graph->get_node_by_name("pads"), nullptr);
    // Removing the node is not enough: input 1 of the PAD must also read as unconnected, with no
    // dangling edge left behind.
    EXPECT_EQ(input_of(g["pad"], 1), nullptr);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->pad:0", "pad:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    EXPECT_EQ(transform_.name(), "remove_const_tensor");
    EXPECT_EQ(transform_.info(),
              "removes constant tensors that have already been folded into properties, like pad const tensor");
}

TEST_F(RemoveConstTensorTest, APadWithoutPairsKeepsItsConstant) {
    // With an empty record the constant is the only source of the pads, so removing it would lose
    // them.
    zun_test_graph g = padded({});
    expect_left_alone(transform_, g);
}

// The constant also feeds another node: only the PAD's edge goes.
TEST_F(RemoveConstTensorTest, ASharedConstantStaysForItsOtherConsumer) {
    zun_test_graph g = padded(kPairs);
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_other_consumer(g, "pads", {8}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(input_of(g["pad"], 1), nullptr);
    // The other consumer must still reach the same constant, which is why the node may go only
    // once nothing reads it.
    EXPECT_EQ(producer_of(g["other"], 0), g["pads"]);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A pads input produced by an op node holds no constant: it stays.
TEST_F(RemoveConstTensorTest, AComputedPadsInputStays) {
    zun_test_graph g = line({input(shaped({1, 3, 8, 8})), op("pad", 1, PAD, shaped({1, 3, 10, 10})), output(2)});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_input(g, "in2", 8, {{8}, ZUN_NN_INT64}), nullptr);
    ASSERT_EQ(zun_test_connect(g, "in2", 0, "pad", 1), ZUN_NN_SUCCESS);
    // The record does carry pairs here, so what keeps the edge is the kind of producer on input 1
    // and not a missing fold.
    zun_test_record<zun_nn_pad_properties>(g, "pad")->padding().pads = kPairs;
    expect_left_alone(transform_, g);
}

TEST_F(RemoveConstTensorTest, APadWithoutRecordIsRefused) {
    zun_test_graph g = padded(kPairs);
    ASSERT_TRUE(g);
    // Without a record there is no way to tell whether the pads were folded. The run must report
    // ZUN_NN_ERR_INVALID and leave the graph as it was.
    g["pad"]->set_properties(nullptr);
    expect_left_alone(transform_, g, ZUN_NN_ERR_INVALID);
}

// One question to check_properties: a node of type kind, the input index asked about, the pairs in
// its record, and the expected answer.
struct check_row {
    const char* name;
    zun_nn_op_type kind;
    int input;
    pairs record_pairs;
    bool folded;
};
// The test framework finds this overload by argument type and prints the row's name in place of
// its raw bytes.
void PrintTo(const check_row& row, std::ostream* os) { *os << row.name; }

class CheckPropertiesTest : public ::testing::TestWithParam<check_row> {};

TEST_P(CheckPropertiesTest, OnlyThePadsInputOfAPadWithPairsIsFolded) {
    const check_row& row = GetParam();
    zun_test_graph g = zun_test_kit_graph();
    zun_nn_node* node = zun_test_add_op(g, "n", 1, row.kind);
    ASSERT_NE(node, nullptr);
    // The pairs are written only if the node has a PAD record; the SLICE row has none to write.
    if (auto* record = zun_test_record<zun_nn_pad_properties>(g, "n")) {
        record->padding().pads = row.record_pairs;
    }
    transform_t transform(*zun_nn_factory::get());
    // Starting from the opposite of the expected answer makes a check that succeeds without
    // writing its result fail.
    bool folded = !row.folded;
    EXPECT_EQ(transform.check_properties(*node, row.input, folded), ZUN_NN_SUCCESS);
    EXPECT_EQ(folded, row.folded);
}

// The one-pair row shows that a non-empty list is enough: the number of pairs is not compared with
// a rank. Inputs 0 and 2 stay unfolded even with pairs present.
const check_row kCheckRows[] = {
    {"pads_input_with_pairs", PAD, 1, kPairs, true},
    {"pads_input_one_pair", PAD, 1, {{0, 1}}, true},
    {"pads_input_without_pairs", PAD, 1, {}, false},
    {"another_input", PAD, 2, kPairs, false},
    {"data_input", PAD, 0, kPairs, false},
    {"not_a_pad", SLICE, 1, {}, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, CheckPropertiesTest, ::testing::ValuesIn(kCheckRows), zun_test_row_name());

}  // namespace
