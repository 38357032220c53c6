// Bilinear resize to transposed convolution: the edge PAD, the DECONV with
// its bilinear weight (worked by hand below), zero bias and record, the
// resizes that are refused, and the guarded steps called on their own.

#include "transforms/generic/substitution/zun_nn_graph_transform_resize_to_deconv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_resize_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "tests/transforms/generic/zun_test_rewrites.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_rewrites;
using transform_t = zun_nn_graph_transform_resize_to_deconv;

// Builds graphs with a resize between input and output, runs the resize-to-deconv transform over
// them and checks the nodes that take the resize's place. A resize_desc describes a graph,
// resize_graph turns it into nodes, and diagonal_block cuts one channel's kernel out of the
// resulting weight. The fixture examines one fixed-point conversion closely, while the tables vary
// factor, data type, layout and the reason for a refusal. The last tests call the transform's
// steps directly, with inputs chosen to reach their guards. Expected kernels are products of two
// triangles, one per spatial axis.
constexpr float kInputScale = 0.5f;

// in -> r (RESIZE_BILINEAR) -> out, a FLOAT32 scales constant on r's input
// 2 (with `scales`); graph_type 0 (fixed point, INT8 input of scale 0.5) or
// 1 (float).
struct resize_desc {
    // The rows below fill this struct by position (in, out, scales, graph_type, mode), so moving a
    // field or inserting one in between changes what their values mean.
    zun_nn_tensor_shape in = {1, 8, 10, 10};
    zun_nn_tensor_shape out = {1, 8, 20, 20};
    // One scale per stored dimension, so a channel-last graph needs {1, 2, 2, 1}. An empty list
    // means that no scales constant is built and input 2 stays unconnected.
    std::vector<float> scales = {1, 1, 2, 2};
    int graph_type = 0;
    zun_nn_resize_mode mode = ZUN_NN_RESIZE_MODE_BILINEAR;
    // Shapes stored [N, H, W, C] with the annotation (0, 3, 1, 2), as a host
    // hands them over.
    bool channel_last = false;
};

zun_test_tensor_desc activation(const zun_nn_tensor_shape& shape, int graph_type) {
    zun_test_tensor_desc desc = shaped(shape);
    // Only type 0 makes quantized data here. A test that wants INT8 tensors in a graph of another
    // type has to build with 0 and change the graph's type afterwards.
    if (graph_type == 0) {
        desc.type = ZUN_NN_INT8;
        desc.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, kInputScale, 0, true, true);
    }
    return desc;
}

// Adds the resize with its annotation, mode and optional scales, but does not connect it to the
// input or output: the caller links it. A false result means that one of the steps failed and the
// graph may be half built.
bool add_resize(zun_test_graph& g, const std::string& name, int32_t id, const resize_desc& desc) {
    if (zun_test_add_op(g, name, id, RESIZE_BILINEAR, activation(desc.out, desc.graph_type)) == nullptr) {
        return false;
    }
    zun_nn_shape_annotation annotation;
    annotation.set_default(4);
    if (desc.channel_last) {
        // Entry k gives the stored dimension of logical axis k: N is at 0, C at 3, H at 1 and W at
        // 2.
        annotation.order = {0, 3, 1, 2};
    }
    g[name]->set_shape_annotation(0, annotation);
    g[name]->set_shape_annotation(4, annotation);
    zun_test_record<zun_nn_resize_properties>(g, name)->set_mode(desc.mode);
    // Without the constant the transform has only the two shapes to get its factors from, which is
    // how some refusal rows reach the factor check.
    if (desc.scales.empty()) {
        return true;
    }
    // Tests look this constant up by name, such as "r_scales". Its id is the resize's plus 100,
    // giving 101 for r and 103 for r2, clear of the small ids used for the other nodes.
    const std::string scales = name + "_scales";
    return zun_test_add_constant<float>(g, scales, id + 100, shaped({4}), desc.scales) != nullptr &&
           zun_test_connect(g, scales, 0, name, 2) == ZUN_NN_SUCCESS;
}

zun_test_graph resize_graph(const resize_desc& desc = resize_desc()) {
    zun_test_graph g = zun_test_kit_graph();
    // The chain stops at the first step that fails, and the link comes last because it refers to
    // the three nodes by name.
    const bool built = zun_test_add_input(g, "in", 0, activation(desc.in, desc.graph_type)) != nullptr &&
                       add_resize(g, "r", 1, desc) && zun_test_add_output(g, "out", 2) != nullptr &&
                       zun_test_link(g, {"in", "r", "out"}) == ZUN_NN_SUCCESS;
    if (!built) {
        // Dropping the half-built graph is how a failure reaches the callers, which test the graph
        // before they use it.
        g.graph.reset();
        return g;
    }
    // Set separately from the tensors: activation() has already chosen their type from the same
    // value, and this tells the transform which kind of graph it is in.
    g.graph->graph_type() = desc.graph_type;
    return g;
}

// The producer of input `input` of the named node.
zun_nn_node* producer(const zun_test_graph& g, const std::string& node, int input) {
    // The named node has to exist. An input with no producer, or with more than one, gives null.
    const zun_nn_node_list parents = g.graph->get_node_by_name(node)->parents(input);
    return parents.size() == 1 ? parents.front() : nullptr;
}

// The diagonal block [c][c] of a weight [C, C, k...] as floats, and whether
// every other block is 0.
template <typename T>
std::vector<float> diagonal_block(const zun_nn_tensor& weight, int c, bool& others_zero) {
    const std::vector<T> values = zun_test::read_raw<T>(weight);
    const size_t channels = static_cast<size_t>(weight.shape()[0]);
    // Values per channel pair: a weight of [8, 8, 4, 4] holds 1024 values, so a block is 1024 / 64
    // = 16.
    const size_t block = values.size() / (channels * channels);
    std::vector<float> out;
    others_zero = true;
    for (size_t i = 0; i < values.size(); ++i) {
        // Index 272 in that weight lies in row 272 / 128 = 2 and column (272 / 16) % 8 = 1, an
        // off-diagonal block that has to be zero. Index 288 starts the diagonal block [2][2].
        const size_t row = i / (block * channels);
        const size_t col = (i / block) % channels;
        if (row == col && row == static_cast<size_t>(c)) {
            out.push_back(static_cast<float>(values[i]));
        } else if (row != col && values[i] != 0) {
            // Values off the diagonal are what can clear the flag. Diagonal blocks of channels
            // other than `c` are neither collected nor judged, so a test that wants to see all
            // kernels has to loop over `c`.
            others_zero = false;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The worked example: [1, 8, 10, 10] to [1, 8, 20, 20] in a fixed-point graph.

class ResizeToDeconvTest : public ::testing::Test {
protected:
    // Converts the graph before each test of the fixture. A fatal failure here makes GoogleTest
    // skip the test body, so the tests can use `deconv` without checking it again.
    void SetUp() override {
        g = resize_graph();
        ASSERT_TRUE(g);
        bool changed = false;
        ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed);
        deconv = g.graph->get_node_by_name("deconv_r");
        ASSERT_NE(deconv, nullptr);
    }

    transform_t transform{*zun_nn_factory::get()};
    zun_test_graph g;
    // Points into the graph held by `g` and is valid as long as that graph keeps the node.
    zun_nn_node* deconv = nullptr;
};

TEST_F(ResizeToDeconvTest, ReplacesTheResizeByPadAndDeconv) {
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    // The weight constant is unnamed; the bias is named after its tensor id.
    zun_nn_node* weight = producer(g, "deconv_r", 1);
    zun_nn_node* bias = producer(g, "deconv_r", 2);
    ASSERT_NE(weight, nullptr);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(weight->name(), "");
    // The generated name depends on a tensor id, so a fixed one is put in its place to make the
    // edge list below comparable.
    bias->name() = "bias";
    EXPECT_EQ(zun_test_edges(*g.graph),
              (std::vector<std::string>{"in:0->r_pad_before:0", ":0->deconv_r:1", "bias:0->deconv_r:2",
                                        "deconv_r:0->out:0", "r_pad_before:0->deconv_r:0"}));
    EXPECT_TRUE(deconv->compiler_generated());
    EXPECT_TRUE(weight->compiler_generated());
    // The DECONV takes over the id that resize_graph gave to the resize.
    EXPECT_EQ(deconv->id(), 1);
    // The consumers keep the resize's output tensor.
    EXPECT_EQ(deconv->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "r:0");
    EXPECT_EQ(g.graph->get_node_by_name("r"), nullptr);
    // The resize was the constant's sole reader, so the constant goes with it.
    // SharedScalesProducerStays covers the case with a second reader.
    EXPECT_EQ(g.graph->get_node_by_name("r_scales"), nullptr);
}

TEST_F(ResizeToDeconvTest, PadRepeatsOneBorderValueOfEachSpatialAxis) {
    zun_nn_node* pad = g.graph->get_node_by_name("r_pad_before");
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->id(), 0);
    const zun_nn_padding& padding = dynamic_cast<zun_nn_pad_properties*>(pad->properties())->padding();
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(padding.mode, 2);
    EXPECT_EQ(padding.value, 0.0f);
    // One pair per stored dimension: N and C stay as they are, H and W grow from 10 to 1 + 10 + 1
    // = 12.
    EXPECT_EQ(padding.pads, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {0, 0}, {1, 1}, {1, 1}}));
    EXPECT_EQ(pad->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 8, 12, 12}));
}

TEST_F(ResizeToDeconvTest, DeconvRecordUpsamplesByTwo) {
    auto* record = dynamic_cast<zun_nn_deconv_properties*>(deconv->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->stride(), (std::vector<int>{2, 2}));
    EXPECT_EQ(record->dilation(), (std::vector<int>{1, 1}));
    // The triangle for an even factor f has 2f taps, here 4. An odd factor has 2f - 1, so factor 3
    // gives 5.
    EXPECT_EQ(record->kernel(), (std::vector<int>{4, 4}));
    EXPECT_EQ(record->output_padding(), (std::vector<int>{0, 0}));
    // The crop makes up for both the border and the kernel's overhang. For factor f and kernel k
    // it is (f + k) / 2 on each side: (2 + 4) / 2 = 3 here, and (3 + 5) / 2 = 4 for factor 3.
    EXPECT_EQ(record->padding().pads, (std::vector<std::pair<int32_t, int32_t>>{{3, 3}, {3, 3}}));
    EXPECT_EQ(record->padding().type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(record->padding().mode, 0);
    // With a single group each output channel sees all input channels. What keeps the channels
    // apart is the zeros off the weight's diagonal, which is why the weight is C x C.
    EXPECT_EQ(record->group(), 1);
    EXPECT_EQ(deconv->get_shape_annotation(0).order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(deconv->get_shape_annotation(1).order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(deconv->get_shape_annotation(2).order, (std::vector<int32_t>{0}));
    EXPECT_EQ(deconv->get_shape_annotation(3).order, (std::vector<int32_t>{0, 1, 2, 3}));
    // 2 x (12 - 1) + (4 - 1) - 3 - 3 + 1 = 20 along each axis.
    zun_nn_tensor* out = deconv->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The tensor came from the resize and already has the right shape. Marking it as not valid is
    // meant to have the shape worked out from the record, so that the check below tests stride,
    // kernel and crop.
    out->valid_shape() = false;
    bool changed = false;
    EXPECT_EQ(deconv->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{1, 8, 20, 20}));
}

// K = (0.25 0.75 0.75 0.25) x itself: 1, 3 and 9 sixteenths. On the step
// 1/224 (1/16 over 14, the most that keeps 9/16 within 127 steps) they are
// 14, 42 and 126 steps exactly; the step 0.5625 / 127 would give 14.1, 42.3
// and 127, weights in the ratio 1 : 3 : 9.07.
TEST_F(ResizeToDeconvTest, WeightHoldsTheQuantizedKernelOnItsDiagonal) {
    const zun_nn_tensor* weight = deconv->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(weight, nullptr);
    // Channels by channels, then kernel height and width.
    EXPECT_EQ(weight->shape(), (zun_nn_tensor_shape{8, 8, 4, 4}));
    EXPECT_EQ(weight->get_data_type(), ZUN_NN_INT8);
    // Just a label: the diagonal blocks checked below are not zero.
    EXPECT_EQ(weight->name(), "zeros");
    const zun_nn_quant& quant = weight->quantization();
    EXPECT_EQ(quant.type, ZUN_NN_QUANT_TF8);
    EXPECT_TRUE(quant.is_signed);
    EXPECT_EQ(quant.encoding.offset, 0);
    EXPECT_FLOAT_EQ(quant.encoding.scale, 1.0f / 224);
    // Row by row, 14 x (1 3 3 1) times the row's own 1, 3, 3 or 1. The second row is 14 x 3 x (1 3
    // 3 1) = 42, 126, 126, 42.
    const std::vector<float> expected = {14, 42, 42, 14, 42, 126, 126, 42, 42, 126, 126, 42, 14, 42, 42, 14};
    // Goes through all eight channels, since one call of diagonal_block looks at one kernel.
    for (int c = 0; c < 8; ++c) {
        bool others_zero = false;
        EXPECT_EQ(diagonal_block<int8_t>(*weight, c, others_zero), expected) << "channel " << c;
        EXPECT_TRUE(others_zero);
    }
}

TEST_F(ResizeToDeconvTest, BiasIsZeroInt32AtTheAccumulatorScale) {
    const zun_nn_tensor* bias = deconv->get_tensor(ZUN_NN_PORT_INPUT, 2);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->shape(), (zun_nn_tensor_shape{8}));
    EXPECT_EQ(bias->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*bias), std::vector<int32_t>(8, 0));
    EXPECT_EQ(bias->quantization().type, ZUN_NN_QUANT_TF32);
    EXPECT_EQ(bias->quantization().encoding.offset, 0);
    // A product of input and weight has the step 0.5 x 1/224 = 1/448, and the bias is added to
    // such products, so it has to use the same step.
    EXPECT_FLOAT_EQ(bias->quantization().encoding.scale, kInputScale / 224);
}

// Runs the transform on `g`: the DECONV it made of the resize "r", or null.
zun_nn_node* deconv_made(zun_test_graph& g) {
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    // The graph is tested first, so a failed build gives null as well and the callers' ASSERT_NE
    // covers both cases.
    if (!g || zun_test_run_transform(transform, *g.graph, changed) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    // The pointer belongs to the caller's graph. The local transform can go out of scope without
    // affecting it.
    return g.graph->get_node_by_name("deconv_r");
}

// Quantized data in a graph that also holds float data (type 2): the
// weights are quantized as in a fixed-point graph, so the bias has a finite
// accumulator scale (float weights left it NaN).
TEST(ResizeToDeconvMixedTest, QuantizedDataTakesQuantizedWeights) {
    zun_test_graph g = resize_graph(resize_desc{});
    ASSERT_TRUE(g);
    // Changed after building on purpose: activation() makes INT8 tensors for type 0 alone, so
    // asking resize_graph for type 2 would give float data.
    g.graph->graph_type() = 2;
    zun_nn_node* deconv = deconv_made(g);
    ASSERT_NE(deconv, nullptr);
    const zun_nn_tensor* weight = deconv->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(weight->quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_FLOAT_EQ(weight->quantization().encoding.scale, 1.0f / 224);
    const zun_nn_tensor* bias = deconv->get_tensor(ZUN_NN_PORT_INPUT, 2);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->get_data_type(), ZUN_NN_INT32);
    EXPECT_FLOAT_EQ(bias->quantization().encoding.scale, kInputScale / 224);
}

// The 8-bit grid of each kernel: every weight is n_h n_w / D, with n the
// axis numerators listed by hand (in halves of 1/f for an even f, thirds
// etc. for an odd one). On the step 1/(D j), j = 127 // (largest n_h n_w),
// weight n_h n_w is j n_h n_w steps, exactly; factor 8 in both axes has no
// such j (225 > 127) and keeps the step of the largest weight over 127.
struct grid_row {
    const char* name;
    zun_nn_tensor_shape out;
    std::vector<float> scales;
    // Numerators over a common denominator per axis. Factor 3 has 1, 2, 3, 2, 1 thirds, and a
    // weight in both axes is a product such as 2 x 3 ninths.
    std::vector<int> numerators_h;
    std::vector<int> numerators_w;
    int per_unit;  // j; 0: the largest weight over 127
    float step;
};
void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

class ResizeToDeconvGridTest : public ::testing::TestWithParam<grid_row> {};

// Rebuilds the expected integers from the numerators and compares them with the stored ones, so a
// weight that is off by one step fails.
TEST_P(ResizeToDeconvGridTest, WeightsAreWholeStepsOfTheKernel) {
    const grid_row& row = GetParam();
    // The graph type is left at its default 0, which is what makes the weights INT8.
    zun_test_graph g = resize_graph({{1, 8, 10, 10}, row.out, row.scales});
    zun_nn_node* deconv = deconv_made(g);
    ASSERT_NE(deconv, nullptr);
    const zun_nn_tensor* weight = deconv->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(weight, nullptr);
    EXPECT_FLOAT_EQ(weight->quantization().encoding.scale, row.step);
    // The peak of the kernel is the product of the two axis peaks: 3 x 3 = 9 for factor 2, 15 x 15
    // = 225 for factor 8.
    const int largest = *std::max_element(row.numerators_h.begin(), row.numerators_h.end()) *
                        *std::max_element(row.numerators_w.begin(), row.numerators_w.end());
    std::vector<float> expected;
    for (int a : row.numerators_h) {
        for (int b : row.numerators_w) {
            // With a whole j the result is exact: 14 x 3 x 3 = 126. Without one it is rounded: for
            // factor 8 the product 3 becomes 127 x 3 / 225 = 1.69, stored as 2, and the product 1
            // becomes 0.56, stored as 1, so the ratio 1 : 3 turns into 1 : 2.
            expected.push_back(row.per_unit > 0 ? static_cast<float>(row.per_unit * a * b)
                                                : std::round(127.0f * static_cast<float>(a * b) / largest));
        }
    }
    bool others_zero = false;
    // One channel is enough here, because the fixture test already compares the kernels of all
    // channels.
    EXPECT_EQ(diagonal_block<int8_t>(*weight, 3, others_zero), expected);
    EXPECT_TRUE(others_zero);
}

// The list lengths are the kernel sizes: 4, 5, 8 and 16 taps for the factors 2, 3, 4 and 8. The
// mixed row would show a swap of the two axes, as its height and width kernels differ in length.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResizeToDeconvGridTest,
    ::testing::Values(
        // Sixteenths 1, 3, 9: j = 14, step 1/224.
        grid_row{"factor_2", {1, 8, 20, 20}, {1, 1, 2, 2}, {1, 3, 3, 1}, {1, 3, 3, 1}, 14, 1.0f / 224},
        // Ninths up to 9: j = 14, step 1/126 (1/3 would be 42.33 steps of 1/127).
        grid_row{"factor_3", {1, 8, 30, 30}, {1, 1, 3, 3}, {1, 2, 3, 2, 1}, {1, 2, 3, 2, 1}, 14, 1.0f / 126},
        // 64ths up to 49: j = 2, step 1/128.
        grid_row{"factor_4",
                 {1, 8, 40, 40},
                 {1, 1, 4, 4},
                 {1, 3, 5, 7, 7, 5, 3, 1},
                 {1, 3, 5, 7, 7, 5, 3, 1},
                 2,
                 1.0f / 128},
        // Twelfths up to 9: j = 14, step 1/168.
        grid_row{"factor_2_along_h_and_3_along_w", {1, 8, 20, 30}, {1, 1, 2, 3}, {1, 3, 3, 1}, {1, 2, 3, 2, 1}, 14,
                 1.0f / 168},
        // 256ths up to 225: the step of 225/256 over 127.
        grid_row{"factor_8",
                 {1, 8, 80, 80},
                 {1, 1, 8, 8},
                 {1, 3, 5, 7, 9, 11, 13, 15, 15, 13, 11, 9, 7, 5, 3, 1},
                 {1, 3, 5, 7, 9, 11, 13, 15, 15, 13, 11, 9, 7, 5, 3, 1},
                 0,
                 225.0f / 256 / 127}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Float graphs: the weights stay FLOAT32, with the kernel of each factor.

struct float_row {
    const char* name;
    zun_nn_tensor_shape out;
    std::vector<float> scales;
    // Kernel, stride and pads cover the spatial axes alone, height first. The pads are the
    // DECONV's crop, not the border that the PAD node adds.
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<std::pair<int32_t, int32_t>> pads;
    std::vector<float> block;  // the diagonal block, row-major
};
void PrintTo(const float_row& row, std::ostream* os) { *os << row.name; }

class ResizeToDeconvFloatTest : public ::testing::TestWithParam<float_row> {};

TEST_P(ResizeToDeconvFloatTest, KeepsFloatWeights) {
    const float_row& row = GetParam();
    // The fourth value is the graph type: 1 builds float tensors in a float graph.
    zun_test_graph g = resize_graph({{1, 8, 10, 10}, row.out, row.scales, 1});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    zun_nn_node* deconv = g.graph->get_node_by_name("deconv_r");
    ASSERT_NE(deconv, nullptr);
    const auto* record = dynamic_cast<zun_nn_deconv_properties*>(deconv->properties());
    EXPECT_EQ(record->kernel(), row.kernel);
    EXPECT_EQ(record->stride(), row.stride);
    EXPECT_EQ(record->padding().pads, row.pads);
    const zun_nn_tensor* weight = deconv->get_tensor(ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(weight->get_data_type(), ZUN_NN_FLOAT32);
    // No quantization at all, so the kernel's fractions can be compared directly instead of as
    // steps.
    EXPECT_EQ(weight->quantization().type, ZUN_NN_QUANT_NONE);
    bool others_zero = false;
    expect_floats(diagonal_block<float>(*weight, 7, others_zero), row.block);
    EXPECT_TRUE(others_zero);
    // Float data has no accumulator scale: the zero bias is float as well.
    const zun_nn_tensor* bias = deconv->get_tensor(ZUN_NN_PORT_INPUT, 2);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(bias->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(zun_test::read_raw<float>(*bias), std::vector<float>(8, 0.0f));
    zun_nn_tensor* out = deconv->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // As in the fixture, the shape is to be worked out anew. For factor 3 it is 3 x (12 - 1) + (5
    // - 1) - 4 - 4 + 1 = 30.
    out->valid_shape() = false;
    EXPECT_EQ(deconv->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), row.out);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// One and two thirds for the factor-3 triangle, whose middle tap is 3/3 = 1. The single-factor
// weight rows further down use them too.
constexpr float k1 = 1.0f / 3;
constexpr float k2 = 2.0f / 3;
// Outer products of (0.25 0.75 0.75 0.25) and (1/3 2/3 1 2/3 1/3).
INSTANTIATE_TEST_SUITE_P(
    Rows, ResizeToDeconvFloatTest,
    ::testing::Values(
        float_row{"factor_2",
                  {1, 8, 20, 20},
                  {1, 1, 2, 2},
                  {4, 4},
                  {2, 2},
                  {{3, 3}, {3, 3}},
                  {.0625f, .1875f, .1875f, .0625f, .1875f, .5625f, .5625f, .1875f, .1875f, .5625f, .5625f, .1875f,
                   .0625f, .1875f, .1875f, .0625f}},
        float_row{"factor_3",
                  {1, 8, 30, 30},
                  {1, 1, 3, 3},
                  {5, 5},
                  {3, 3},
                  {{4, 4}, {4, 4}},
                  {k1 * k1, k1 * k2, k1, k1 * k2, k1 * k1, k2 * k1, k2 * k2, k2, k2 * k2, k2 * k1, k1, k2, 1, k2, k1,
                   k2 * k1, k2 * k2, k2, k2 * k2, k2 * k1, k1 * k1, k1 * k2, k1, k1 * k2, k1 * k1}},
        float_row{"factor_2_along_h_and_3_along_w",
                  {1, 8, 20, 30},
                  {1, 1, 2, 3},
                  {4, 5},
                  {2, 3},
                  {{3, 3}, {4, 4}},
                  {.25f * k1, .25f * k2, .25f, .25f * k2, .25f * k1, .75f * k1, .75f * k2, .75f, .75f * k2, .75f * k1,
                   .75f * k1, .75f * k2, .75f, .75f * k2, .75f * k1, .25f * k1, .25f * k2, .25f, .25f * k2,
                   .25f * k1}}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Channel-last graphs: channel counts and spatial sizes come through the
// annotation, never from raw dimension 1 (the height).

struct channel_last_row {
    const char* name;
    // Spatial sizes and channel count differ in both rows, so a step that took raw dimension 1 for
    // the channels would give a weight of the wrong size.
    zun_nn_tensor_shape in;   // [N, H, W, C]
    zun_nn_tensor_shape out;
};
void PrintTo(const channel_last_row& row, std::ostream* os) { *os << row.name; }

class ResizeToDeconvChannelLastTest : public ::testing::TestWithParam<channel_last_row> {};

TEST_P(ResizeToDeconvChannelLastTest, EveryChannelGetsTheKernel) {
    const channel_last_row& row = GetParam();
    resize_desc desc;
    desc.in = row.in;
    desc.out = row.out;
    // In stored order: the 2s belong to H and W at positions 1 and 2, and the channels at position
    // 3 keep the factor 1.
    desc.scales = {1, 2, 2, 1};
    desc.graph_type = 1;
    desc.channel_last = true;
    zun_test_graph g = resize_graph(desc);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    zun_nn_node* deconv = g.graph->get_node_by_name("deconv_r");
    ASSERT_NE(deconv, nullptr);
    // Taken from the last stored dimension, not from dimension 1 as in the channel-first tests.
    const int channels = row.in[3];
    const zun_nn_tensor* weight = deconv->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->shape(), (zun_nn_tensor_shape{channels, channels, 4, 4}));
    // (0.25 0.75 0.75 0.25) x itself on every channel's diagonal block.
    const std::vector<float> kernel = {.0625f, .1875f, .1875f, .0625f, .1875f, .5625f, .5625f, .1875f,
                                       .1875f, .5625f, .5625f, .1875f, .0625f, .1875f, .1875f, .0625f};
    for (int c = 0; c < channels; ++c) {
        bool others_zero = false;
        expect_floats(diagonal_block<float>(*weight, c, others_zero), kernel);
        EXPECT_TRUE(others_zero) << "channel " << c;
    }
    // The graph is float, so this is a raw view of the bias: 0.0f has all bits zero and reads as
    // the integer 0. The comparison also checks that there is one entry per channel.
    EXPECT_EQ(zun_test::read_raw<int32_t>(*deconv->get_tensor(ZUN_NN_PORT_INPUT, 2)),
              std::vector<int32_t>(static_cast<size_t>(channels), 0));
    // The edge pad widens H and W, stored at raw dimensions 1 and 2.
    zun_nn_node* pad = g.graph->get_node_by_name("r_pad_before");
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_pad_properties*>(pad->properties())->padding().pads,
              (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 1}, {1, 1}, {0, 0}}));
    EXPECT_EQ(pad->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(),
              (zun_nn_tensor_shape{row.in[0], row.in[1] + 2, row.in[2] + 2, row.in[3]}));
    // For the 5 x 6 row the padded input is 7 x 8, and the output is 2 x 6 + 3 - 6 + 1 = 10 by 2 x
    // 7 + 3 - 6 + 1 = 12.
    EXPECT_EQ(deconv->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), row.out);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The second row has a different height and width, so mixing up the two axes would show. The
// square first row could not reveal that.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResizeToDeconvChannelLastTest,
    ::testing::Values(
        // 2 x 2 = 2 + 2: raw dimension 1 of the output equals that of the
        // padded input, which once made a [4, 4, 4, 4] weight.
        channel_last_row{"height_2_to_4_of_8_channels", {1, 2, 2, 8}, {1, 4, 4, 8}},
        channel_last_row{"5x6_to_10x12_of_3_channels", {1, 5, 6, 3}, {1, 10, 12, 3}}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Resizes that are left alone or refused

struct refused_row {
    const char* name;
    graph_builder before;
    // Success is a valid value here too: a node that the transform does not handle is passed over
    // without an error.
    int status;
    const char* message;  // a line the log must hold; null: none asked
};
void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

class ResizeToDeconvRefusedTest : public ::testing::TestWithParam<refused_row> {};

// A null expected graph and a false flag ask for an unchanged graph. For the resizes that are
// refused this means that the checks run before the PAD or any other node goes in.
TEST_P(ResizeToDeconvRefusedTest, LeavesTheGraphAsItWas) {
    const refused_row& row = GetParam();
    transform_t transform(*zun_nn_factory::get());
    // Set up before the transform runs, so that the lines it logs are caught.
    zun_test_log_capture capture;
    expect_transformed(transform, row.before, nullptr, row.status, false);
    if (row.message != nullptr) {
        // Exactly one line has to match, so a refusal that is logged twice fails as well as one
        // that is not logged. Rows may give just part of the line.
        EXPECT_EQ(zun_test_lines_with(capture.take(), row.message).size(), 1u);
    }
}

// Differs from the unsupported_mode rows in the op itself: this node is not a RESIZE_BILINEAR, so
// its mode is not looked at and the pass succeeds.
zun_test_graph nearest_neighbour() {
    zun_test_graph g = line({input(shaped({1, 8, 10, 10})), op("r", 1, RESIZE_NEAREST_NEIGHBOR, shaped({1, 8, 20, 20})),
                             output(2)});
    if (g) {
        g.graph->graph_type() = 1;
    }
    return g;
}

// The rows with the nearest mode keep their scales, and the ones about sizes leave them out to get
// as far as the factor check. One bad axis is enough for a refusal: in no_upscale the width
// doubles, but the height stays at 10, a factor of 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResizeToDeconvRefusedTest,
    ::testing::Values(
        refused_row{"nearest_neighbour_is_not_touched", nearest_neighbour, ZUN_NN_SUCCESS, nullptr},
        refused_row{"unsupported_mode", [] { return resize_graph({{1, 8, 10, 10}, {1, 8, 20, 20}, {1, 1, 2, 2}, 0,
                                                                  ZUN_NN_RESIZE_MODE_NEAREST}); },
                    ZUN_NN_ERR_UNSUPPORTED, "Only support bilinear mode"},
        // Without scales the support test passes; 15 / 10 is no whole factor.
        refused_row{"upscale_of_one_and_a_half",
                    [] { return resize_graph({{1, 8, 10, 10}, {1, 8, 20, 15}, {}}); }, ZUN_NN_ERR_UNSUPPORTED,
                    "ERROR: just support scale being an integer greater than 1"},
        refused_row{"no_upscale", [] { return resize_graph({{1, 8, 10, 10}, {1, 8, 10, 20}, {}}); },
                    ZUN_NN_ERR_UNSUPPORTED, "just support scale being an integer greater than 1"},
        // The refusal line names the resize, its op and the axis at fault.
        refused_row{"unsupported_mode_names_the_rule",
                    [] { return resize_graph({{1, 8, 10, 10}, {1, 8, 20, 20}, {1, 1, 2, 2}, 0,
                                              ZUN_NN_RESIZE_MODE_NEAREST}); },
                    ZUN_NN_ERR_UNSUPPORTED,
                    "node r (RESIZE_BILINEAR) refused: only bilinear interpolation has a layer (nearest and the "
                    "other modes do not)"},
        refused_row{"downscale_names_the_height",
                    [] { return resize_graph({{1, 8, 8, 8}, {1, 8, 1, 8}, {}}); }, ZUN_NN_ERR_UNSUPPORTED,
                    "node r (RESIZE_BILINEAR) refused: output height 1 is not a whole multiple of 2 or more of "
                    "input height 8: a resize lowers only as an upsampling by an integer factor of at least 2 on "
                    "every spatial axis"},
        refused_row{"fractional_upscale_names_the_width",
                    [] { return resize_graph({{1, 8, 10, 10}, {1, 8, 20, 15}, {}}); }, ZUN_NN_ERR_UNSUPPORTED,
                    "node r (RESIZE_BILINEAR) refused: output width 15 is not a whole multiple of 2 or more of "
                    "input width 10: "},
        // 1 x 1 -> 4 x 4 of 5536 channels: a 5536 x 5536 x 8 x 8 float
        // weight, 7.8 GB; refused before the pad goes in.
        refused_row{"weight_beyond_4_gib", [] { return resize_graph({{1, 5536, 1, 1}, {1, 5536, 4, 4}, {}}); },
                    ZUN_NN_ERR_FAILED, "node r (RESIZE_BILINEAR) refused: "}),
    zun_test_row_name());

// in -> r1 -> out, in -> r2 -> out2: r2 is refused, r1 stays converted.
TEST(ResizeToDeconvCallTest, EarlierResizesStayConverted) {
    zun_test_graph g = resize_graph();
    ASSERT_TRUE(g);
    resize_desc nearest;
    nearest.mode = ZUN_NN_RESIZE_MODE_NEAREST;
    // The second resize reads the same input and has a scales constant of its own, so its refusal
    // can be told apart from the conversion of the first.
    ASSERT_TRUE(add_resize(g, "r2", 3, nearest));
    ASSERT_NE(zun_test_add_output(g, "out2", 4), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "r2", "out2"}), ZUN_NN_SUCCESS);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_UNSUPPORTED);
    // True although the pass failed: the first resize has already been replaced, so a caller must
    // not take an error to mean that the graph is as it was.
    EXPECT_TRUE(changed);
    EXPECT_NE(g.graph->get_node_by_name("deconv_r"), nullptr);
    EXPECT_EQ(g.graph->get_node_by_name("r"), nullptr);
    EXPECT_NE(g.graph->get_node_by_name("r2"), nullptr);
    // The refused resize keeps its scales constant, because inputs are released only by a
    // conversion.
    EXPECT_NE(g.graph->get_node_by_name("r2_scales"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A scales constant that also feeds another node keeps that edge and stays.
TEST(ResizeToDeconvCallTest, SharedScalesProducerStays) {
    zun_test_graph g = resize_graph();
    ASSERT_TRUE(g);
    // Gives the constant a second reader whose shape fits its four values.
    add_other_reader(g, "r_scales", {4});
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    // The conversion itself goes through; a shared constant is no reason for a refusal.
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    expect_kept_for_other_reader(g, "r_scales");
}

TEST(ResizeToDeconvCallTest, NamesItself) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "resize_to_deconv");
    EXPECT_EQ(transform.info(), "replaces resize nodes into deconv node");
}

// ---------------------------------------------------------------------------
// The steps on their own

TEST(ResizeToDeconvStepTest, FactorsOfAnEmptyInputAxisAreRefused) {
    // The height is 0, so no factor can be formed from 20 and 0, and the step has to refuse before
    // it divides.
    zun_test_graph g = resize_graph({{1, 8, 0, 10}, {1, 8, 20, 20}, {}});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    // Starts with a stale entry, so that the empty list at the end shows that the step clears its
    // output even when it refuses.
    std::vector<int> factors = {9};
    zun_test_log_capture capture;
    EXPECT_EQ(transform.get_factors(*g["r"], factors), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "just support scale being an integer greater than 1").size(), 1u);
    EXPECT_TRUE(factors.empty());
}

TEST(ResizeToDeconvStepTest, FactorsNeedTensorsAndSpatialAxes) {
    // Two dimensions are N and C with no spatial axis after them. That is no error: the step
    // succeeds with nothing to report.
    zun_test_graph g = resize_graph({{1, 8}, {1, 8}, {}});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    std::vector<int> factors;
    EXPECT_EQ(transform.get_factors(*g["r"], factors), ZUN_NN_SUCCESS);
    EXPECT_TRUE(factors.empty());
    // Taken away after the first call, so the same node shows both results: no factors with its
    // tensors in place, an error without the output tensor.
    g["r"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(transform.get_factors(*g["r"], factors), ZUN_NN_ERR_INVALID);
}

// A spatial axis the annotation places outside the pair list.
TEST(ResizeToDeconvStepTest, PadIndexOutsideThePairsIsRefused) {
    zun_test_graph g = resize_graph();
    ASSERT_TRUE(g);
    zun_nn_shape_annotation annotation;
    // Puts the last axis at stored dimension 7, while a four-dimensional tensor has four pad
    // pairs, 0 to 3. Writing pair 7 would go past the end of the list.
    annotation.order = {0, 1, 2, 7};
    g["r"]->set_shape_annotation(0, annotation);
    // Taken after the annotation is changed, so that the comparison covers what the step does and
    // not the test's own edit.
    const std::string before = zun_test_snapshot(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.insert_pad_node(*g.graph, *g["r"], annotation), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(ResizeToDeconvStepTest, PropertiesNeedTheDeconvRecord) {
    zun_test_graph g = line({input(shaped({1, 8, 12, 12})), op("d", 1, DECONV, shaped({1, 8, 20, 20})), output(2)});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    // No factors means nothing to write: the step reports success, and stride and padding keep
    // their initial values, as the next checks show.
    std::vector<int> none;
    EXPECT_EQ(transform.handle_deconv_properties(*g["d"], none), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_record<zun_nn_deconv_properties>(g, "d")->stride().empty());
    EXPECT_EQ(zun_test_record<zun_nn_deconv_properties>(g, "d")->padding().type, ZUN_NN_PADDING_NONE);
    std::vector<int> factors = {2, 3};
    // The second call has two real factors but no record to put them in, which must be reported as
    // an error.
    g["d"]->set_properties(nullptr);
    EXPECT_EQ(transform.handle_deconv_properties(*g["d"], factors), ZUN_NN_ERR_INVALID);
}

struct weight_row {
    const char* name;
    // The weight shape [C, C, k...]; the two leading entries have to be equal, and one kernel
    // length follows per factor.
    std::vector<int> shape;
    std::vector<int> factors;
    int status;
    std::vector<float> block;  // the diagonal block when 0
};
void PrintTo(const weight_row& row, std::ostream* os) { *os << row.name; }

class ResizeToDeconvWeightTest : public ::testing::TestWithParam<weight_row> {};

// The weight step on a DECONV in a float graph: the kernel of one factor as
// it is, or the shape refused before anything is added.
TEST_P(ResizeToDeconvWeightTest, BuildsOrRefusesTheWeight) {
    const weight_row& row = GetParam();
    zun_test_graph g = line({input(shaped({1, 2, 12})), op("d", 1, DECONV, shaped({1, 2, 20})), output(2)});
    ASSERT_TRUE(g);
    // Float, so the kernel is stored as fractions and `block` can list them directly.
    g.graph->graph_type() = 1;
    const std::vector<std::string> nodes = zun_test_node_names(*g.graph);
    transform_t transform(*zun_nn_factory::get());
    // The row is const and shared with the test framework, so the step works on copies.
    std::vector<int> shape = row.shape;
    std::vector<int> factors = row.factors;
    EXPECT_EQ(transform.insert_deconv_weight_node(*g.graph, *g["d"], shape, factors), row.status);
    if (row.status != ZUN_NN_SUCCESS) {
        // Same node names as before the call, so a refusal leaves no constant behind. There is no
        // weight to look at, hence the early return.
        EXPECT_EQ(zun_test_node_names(*g.graph), nodes);
        return;
    }
    const zun_nn_tensor* weight = g["d"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(weight, nullptr);
    bool others_zero = false;
    // Channel 1 is the last of the two, so its block sits at the end of the data.
    expect_floats(diagonal_block<float>(*weight, 1, others_zero), row.block);
    EXPECT_TRUE(others_zero);
}

// The taps of a triangle are 1 - |j - (k - 1) / 2| / f. For f = 2 and k = 4 the centre is 1.5,
// giving 0.25, 0.75, 0.75, 0.25; for f = 3 and k = 5 it is 2, giving thirds. In the last row 70000
// x 70000 alone is 4.9 billion, more than 32 bits can hold, so a size worked out in 32 bits would
// wrap and could look small enough.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResizeToDeconvWeightTest,
    ::testing::Values(
        weight_row{"one_factor_of_2", {2, 2, 4}, {2}, ZUN_NN_SUCCESS, {.25f, .75f, .75f, .25f}},
        weight_row{"one_factor_of_3", {2, 2, 5}, {3}, ZUN_NN_SUCCESS, {k1, k2, 1, k2, k1}},
        // k = 8, centre 3.5: 1 - |j - 3.5| / 4.
        weight_row{"one_factor_of_4",
                   {2, 2, 8},
                   {4},
                   ZUN_NN_SUCCESS,
                   {.125f, .375f, .625f, .875f, .875f, .625f, .375f, .125f}},
        weight_row{"three_factors", {2, 2, 4, 4, 4}, {2, 2, 2}, ZUN_NN_ERR_UNSUPPORTED, {}},
        weight_row{"no_factor", {2, 2}, {}, ZUN_NN_ERR_UNSUPPORTED, {}},
        weight_row{"channels_differ", {2, 3, 4}, {2}, ZUN_NN_ERR_UNSUPPORTED, {}},
        // 70000 x 70000 x 16 floats: far beyond a tensor's 32-bit byte count.
        weight_row{"too_large_for_a_tensor", {70000, 70000, 4, 4}, {2, 2}, ZUN_NN_ERR_FAILED, {}}),
    zun_test_row_name());

// A graph that refuses the weight constant: nothing of it stays behind.
TEST(ResizeToDeconvStepTest, RefusedWeightConstantLeavesNothing) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    ASSERT_NE(zun_test_add_input(g, "in", 0, shaped({1, 2, 12, 12})), nullptr);
    ASSERT_NE(zun_test_add_op(g, "d", 1, DECONV, shaped({1, 2, 20, 20})), nullptr);
    // Input 1 of the DECONV is left open, as this is where the weight would go.
    ASSERT_EQ(zun_test_link(g, {"in", "d"}), ZUN_NN_SUCCESS);
    graph->refuse = true;
    // Narrows the refusal to constants, and is set after the other nodes are in place so that
    // building the graph is not affected.
    graph->refused_type = CONSTANT_NODE;
    transform_t transform(*zun_nn_factory::get());
    std::vector<int> shape = {2, 2, 4, 4};
    std::vector<int> factors = {2, 2};
    // The shape and factors are valid, two equal channel counts and 4 taps for factor 2, so the
    // refusal by the graph is what causes the error.
    EXPECT_EQ(transform.insert_deconv_weight_node(*g.graph, *g["d"], shape, factors), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_node_names(*g.graph), (std::vector<std::string>{"in", "d"}));
    // Checked on top of the node names: the port must not hold a tensor whose constant never made
    // it into the graph.
    EXPECT_EQ(g["d"]->get_tensor(ZUN_NN_PORT_INPUT, 1), nullptr);
}

}  // namespace
