// A 2-D batch norm wrapped to run on 4-D: the chain of generated nodes with
// their names, ids and shapes, the storage orders, the ranks left alone, and
// an input shared with another node.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d;

const std::vector<int32_t> kAcceleratorOrder = {0, 3, 2, 1};

// in `shape` -> "b" -> out.
zun_test_graph batchnorm(const zun_nn_tensor_shape& shape) {
    return line({input(shaped(shape)), op("b", 4, BATCHNORM, shaped(shape)), output(5)});
}

class Batchnorm4dTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_run_transform(transform_, *g.graph, changed_); }
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// [8, 16] -> "transpose" [16, 8] -> "b_unsqueeze_before" [1, 16, 8, 1] -> b
// [1, 16, 8, 1] -> "b_squeeze_after" [16, 8] -> "b_squeeze_after_transposed"
// [8, 16] -> out.
TEST_F(Batchnorm4dTest, TwoDimensionalBatchNormRunsOnFourDimensions) {
    zun_test_graph g = batchnorm({8, 16});
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->transpose:0", "b:0->b_squeeze_after:0",
                                        "b_squeeze_after:0->b_squeeze_after_transposed:0",
                                        "b_unsqueeze_before:0->b:0", "transpose:0->b_unsqueeze_before:0",
                                        "b_squeeze_after_transposed:0->out:0"}));
    struct step {
        const char* name;
        zun_nn_op_type kind;
        int32_t id;
        zun_nn_tensor_shape shape;
    };
    const step chain[] = {
        {"transpose", TRANSPOSE, 0, {16, 8}},
        {"b_unsqueeze_before", UNSQUEEZE, 0, {1, 16, 8, 1}},
        {"b", BATCHNORM, 4, {1, 16, 8, 1}},
        {"b_squeeze_after", SQUEEZE, 4, {16, 8}},
        {"b_squeeze_after_transposed", TRANSPOSE, 4, {8, 16}},
    };
    for (const step& s : chain) {
        const zun_nn_node* node = g.graph->get_node_by_name(s.name);
        ASSERT_NE(node, nullptr) << s.name;
        EXPECT_EQ(node->op_type(), s.kind) << s.name;
        EXPECT_EQ(node->id(), s.id) << s.name;
        EXPECT_EQ(shape_of(output_of(node)), s.shape) << s.name;
        EXPECT_EQ(node->compiler_generated(), s.kind != BATCHNORM) << s.name;
    }
    const zun_nn_node* b = g["b"];
    EXPECT_EQ(order_of(input_of(b, 0)), kAcceleratorOrder);
    EXPECT_EQ(order_of(output_of(b)), kAcceleratorOrder);
    EXPECT_EQ(order_of(output_of(g.graph->get_node_by_name("transpose"))), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(order_of(output_of(g.graph->get_node_by_name("b_squeeze_after_transposed"))),
              (std::vector<int32_t>{1, 0}));
    // The consumers read a tensor under the batch norm's output name.
    EXPECT_EQ(input_of(g["out"], 0)->name(), "b:0");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    EXPECT_EQ(transform_.name(), "2d_batchnorm_to_4d");
    EXPECT_EQ(transform_.info(), "convert 2d batchnorm to 4d");
}

// A batch norm still carrying the channel-last annotation of a rank it had
// before ([0, 2, 1]: channels last) runs on [1, 16, 8, 1] with its 16
// channels at dimension 1: both data ports read the identity, so a channel
// count taken through the annotation is 16, not the trailing 1.
TEST_F(Batchnorm4dTest, TheBatchNormReadsItsChannelsAtDimensionOne) {
    zun_test_graph g = batchnorm({8, 16});
    ASSERT_TRUE(g);
    zun_nn_shape_annotation stale;
    stale.order = {0, 2, 1};
    ASSERT_EQ(g["b"]->set_shape_annotation(0, stale), ZUN_NN_SUCCESS);
    ASSERT_EQ(g["b"]->set_shape_annotation(5, stale), ZUN_NN_SUCCESS);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    for (int port : {0, 5}) {
        EXPECT_EQ(g["b"]->get_shape_annotation(port).order, (std::vector<int32_t>{0, 1, 2, 3})) << port;
    }
    EXPECT_EQ(g["b"]->get_dim(0, 1), 16);
    EXPECT_EQ(g["b"]->get_dim(5, 1), 16);
}

TEST_F(Batchnorm4dTest, OtherRanksAreLeftAlone) {
    for (const zun_nn_tensor_shape& shape : {zun_nn_tensor_shape{1, 16, 8, 8}, zun_nn_tensor_shape{1, 16, 8}}) {
        zun_test_graph g = batchnorm(shape);
        expect_left_alone(transform_, g);
    }
}

// The input also feeds another node, which keeps reading the
// untransposed [8, 16] tensor; the transpose serves the batch norm alone.
TEST_F(Batchnorm4dTest, ASharedInputIsTransposedForTheBatchNormAlone) {
    zun_test_graph g = batchnorm({8, 16});
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_other_consumer(g, "in", {8, 16}, RELU));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(producer_of(g["other"], 0), g["in"]);
    EXPECT_EQ(input_of(g["other"], 0), output_of(g["in"]));
    EXPECT_EQ(shape_of(input_of(g["other"], 0)), (zun_nn_tensor_shape{8, 16}));
    const zun_nn_node* transpose = g.graph->get_node_by_name("transpose");
    ASSERT_NE(transpose, nullptr);
    EXPECT_EQ(producer_of(transpose, 0), g["in"]);
    EXPECT_EQ(transpose->id(), 0);
    EXPECT_TRUE(transpose->compiler_generated());
    EXPECT_EQ(shape_of(output_of(transpose)), (zun_nn_tensor_shape{16, 8}));
    EXPECT_EQ(order_of(output_of(transpose)), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(output_of(transpose)->name(), "in:0");
    EXPECT_EQ(consumer_of(transpose)->name(), "b_unsqueeze_before");
    EXPECT_EQ(shape_of(output_of(g["b"])), (zun_nn_tensor_shape{1, 16, 8, 1}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(Batchnorm4dTest, ABatchNormWithoutInputIsRefused) {
    zun_test_graph g = zun_test_kit_graph();
    ASSERT_NE(zun_test_add_op(g, "b", 1, BATCHNORM, shaped({8, 16})), nullptr);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed_);
}

// update_layout checks the rank on either side.
TEST_F(Batchnorm4dTest, UpdateLayoutNeedsRankFour) {
    zun_test_graph g = batchnorm({8, 16});
    ASSERT_TRUE(g);
    zun_test_log_capture capture;
    EXPECT_EQ(transform_.update_layout(*g["b"], true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.update_layout(*g["b"], false), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "Invalid output rank!").size(), 2u);
    EXPECT_EQ(order_of(output_of(g["b"])), (std::vector<int32_t>{0, 1}));
    zun_test_graph four = batchnorm({1, 2, 3, 4});
    ASSERT_TRUE(four);
    ASSERT_EQ(transform_.update_layout(*four["b"], false), ZUN_NN_SUCCESS);
    EXPECT_EQ(order_of(output_of(four["b"])), kAcceleratorOrder);
    EXPECT_EQ(order_of(input_of(four["b"], 0)), (std::vector<int32_t>{0, 1, 2, 3}));
}

}  // namespace
