/*
 * Builds small graphs around the fused operator "sn", whose post-process tensor carries the batch
 * norm scales, runs the transform and reads the tensors back. The scales of a case drive the rest:
 * their count sets the channel count, from which build() makes the weights, bias and post-process
 * values. Edited cases expect a negative scale to turn positive while the weights and bias of its
 * channel change sign; refused and skipped cases expect the graph as it was. build() and any tweak
 * must come before run(), since run() takes the snapshot and fills changed_ and log_ for the
 * checks.
 */
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_neg_bn_scales_to_pos.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_neg_bn_scales_to_pos;

// The two limits are not symmetric: -kMin would be 2^31, one more than kMax, so a negated kMin is
// expected as kMax.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
const char* const kMixed = "Can't support the non-zero offset when bn scale both has negative and positive value";
const char* const kMismatch = "Tensor size mismatch for bn negative folding";
// Expected with each refusal besides the row's own message. It spells out the node's name and id,
// so renumbering "sn" in the shared graph changes this text too.
const char* const kCouldNot = "Could not fold in negative bn scales for node sn (id: 2)";

// Channel i of the weights holds {i + 1, i + 10}, the bias 100 + i, the
// offsets of the post-process tensor are 7.
std::vector<int8_t> weights(size_t channels, int sign_channel = -1) {
    std::vector<int8_t> w;
    for (size_t i = 0; i < channels; ++i) {
        // The default sign_channel of -1 equals no index, so nothing is negated: weights(2) is {1,
        // 10, 2, 11} and weights(2, 0) is {-1, -10, 2, 11}.
        const int sign = static_cast<int>(i) == sign_channel ? -1 : 1;
        w.push_back(static_cast<int8_t>(sign * static_cast<int>(i + 1)));
        w.push_back(static_cast<int8_t>(sign * static_cast<int>(i + 10)));
    }
    return w;
}
std::vector<int32_t> biases(size_t channels) {
    std::vector<int32_t> b;
    for (size_t i = 0; i < channels; ++i) {
        b.push_back(static_cast<int32_t>(100 + i));
    }
    return b;
}
std::vector<int32_t> pp_values(const std::vector<int32_t>& scales) {
    // Offsets fill the first half and scales the second, so scales {3, -2} give {7, 7, 3, -2}. The
    // expectations use the same layout, which also pins the offsets as unchanged.
    std::vector<int32_t> v(scales.size(), 7);
    v.insert(v.end(), scales.begin(), scales.end());
    return v;
}

// A case has to fill in scales, as they size each constant of the graph; the other members have
// usable defaults.
struct neg_desc {
    zun_nn_op_type op = FUSED_CONVOLUTION;
    std::vector<int32_t> scales;
    zun_nn_quant weight_quant = zun_test_tf8(0.25f);
    zun_nn_data_type weight_type = ZUN_NN_INT8;
};

class NegBnTest : public zun_test_fold_fixture<transform_t> {
protected:
    // in -> sn -> out with w {C, 2, 1, 1} -> sn:1, b {C} -> sn:2 and
    // pp {1, 2C, 1, 1} INT32 -> sn:3; sn offloaded with a fused batch norm.
    void build(const neg_desc& d) {
        // The body uses fatal assertions, which need a function returning void. g_ is replaced as
        // a whole, so a test may call build() again for a fresh graph.
        const size_t c = d.scales.size();
        zun_test_super_desc setup;
        setup.op = d.op;
        setup.weight_scales = {};
        setup.channels = static_cast<int>(c);
        g_ = zun_test_super_graph(setup);
        ASSERT_TRUE(g_);
        const int32_t ci = static_cast<int32_t>(c);
        ASSERT_NE(zun_test_feed_constant(g_, "w", 1, "sn", 1, {{ci, 2, 1, 1}, d.weight_type, d.weight_quant},
                                         weights(c)),
                  nullptr);
        // The empty shape is filled in by zun_test_feed_constant from the number of values, giving
        // {C}.
        ASSERT_NE(zun_test_feed_constant(g_, "b", 5, "sn", 2, {{}, ZUN_NN_INT32}, biases(c)), nullptr);
        ASSERT_NE(zun_test_feed_constant(g_, "pp", 9, "sn", 3, {{1, 2 * ci, 1, 1}, ZUN_NN_INT32},
                                         pp_values(d.scales)),
                  nullptr);
        // Both settings are preconditions of the fold: SkippedNodes clears each in turn and
        // expects no edit.
        zun_test_set_implementation(g_, "sn", 5);
        zun_test_pp_record(g_)->set_fused_bn(true);
    }
    // The tensors "sn" reads now.
    const zun_nn_tensor& input(int i) const { return *g_["sn"]->get_tensor(ZUN_NN_PORT_INPUT, i); }

};

struct sign_row {
    std::string name;
    std::vector<int32_t> scales;
    int offset;  // per-tensor weight offset
    // Only the scales half; the test adds the offsets through pp_values().
    std::vector<int32_t> expected;
    // One flag per channel, telling whether its weights and bias change sign.
    std::vector<bool> negated;
    int expected_offset;
};
// googletest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const sign_row& row, std::ostream* os) { *os << row.name; }

// In mixed_signs only channel 1 is negative: its weights {2, 11} become {-2, -11}, its bias 101
// becomes -101 and its scale -2 becomes 2. With a non-zero offset the offset has to turn along
// with the stored values, since -(q - o) equals (-q) - (-o); hence 7 becomes -7.
const sign_row kSignRows[] = {
    {"mixed_signs", {3, -2, 5}, 0, {3, 2, 5}, {false, true, false}, 0},
    {"all_negative_with_offset", {-3, -2}, 7, {3, 2}, {true, true}, -7},
    // Zero is not positive: the offset still turns.
    {"negative_and_zero_with_offset", {-1, 0}, 7, {1, 0}, {true, false}, -7},
    // No signed overflow: the most negative scale becomes the largest.
    {"int32_min", {kMin, 4}, 0, {kMax, 4}, {true, false}, 0},
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class NegBnSignTest : public NegBnTest, public ::testing::WithParamInterface<sign_row> {};

TEST_P(NegBnSignTest, SignMovesIntoWeightsAndBias) {
    const sign_row& row = GetParam();
    neg_desc d;
    d.scales = row.scales;
    d.weight_quant = zun_test_tf8(0.25f, row.offset);
    build(d);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test::read_raw<int32_t>(input(3)), pp_values(row.expected));
    std::vector<int8_t> w;
    std::vector<int32_t> b;
    // The expected values are rebuilt here because weights() can negate a single channel only,
    // while a row may negate several: {true, true} gives weights {-1, -10, -2, -11} and bias
    // {-100, -101}.
    for (size_t i = 0; i < row.negated.size(); ++i) {
        const int sign = row.negated[i] ? -1 : 1;
        w.push_back(static_cast<int8_t>(sign * static_cast<int>(i + 1)));
        w.push_back(static_cast<int8_t>(sign * static_cast<int>(i + 10)));
        b.push_back(sign * static_cast<int32_t>(100 + i));
    }
    EXPECT_EQ(zun_test::read_raw<int8_t>(input(1)), w);
    EXPECT_EQ(zun_test::read_raw<int32_t>(input(2)), b);
    EXPECT_EQ(input(1).quantization().encoding.offset, row.expected_offset);
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

// Row names become test names, so they must be unique in the table and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scales, NegBnSignTest, ::testing::ValuesIn(kSignRows),
                         [](const ::testing::TestParamInfo<sign_row>& info) { return info.param.name; });

// ---- refusals: nothing is edited ------------------------------------------------

struct error_row {
    std::string name;
    neg_desc desc;
    std::function<void(zun_test_graph&)> tweak;  // after building; may be empty
    int status;
    std::string message;
};
void PrintTo(const error_row& row, std::ostream* os) { *os << row.name; }

neg_desc scaled(std::vector<int32_t> scales, zun_nn_quant weight_quant = zun_test_tf8(0.25f)) {
    neg_desc d;
    d.scales = std::move(scales);
    d.weight_quant = std::move(weight_quant);
    return d;
}

// Describes exactly two channels along axis 0, the output channels of {C, 2, 1, 1}, so it belongs
// with two scales. Only the offsets are parameters; the channel scales are fixed at 0.25 and 0.5.
zun_nn_quant per_channel_offsets(int first, int second) {
    zun_nn_quant quant = zun_test_tf8(0.25f);
    quant.per_channel = true;
    quant.axis = 0;
    quant.channel_encodings = {zun_test_tf8(0.25f, first).encoding, zun_test_tf8(0.5f, second).encoding};
    return quant;
}

// Input `input` of "sn" reads a constant "other" of its own instead.
template <typename T>
std::function<void(zun_test_graph&)> sn_input(int input, zun_test_tensor_desc desc, std::vector<T> values) {
    // Captures by value, because the function is stored in a static table and runs long after the
    // arguments are gone.
    return [=](zun_test_graph& g) {
        // The old producer is looked up while the edge still exists, and the edge is removed
        // before the new constant is connected, so the input is never fed twice.
        zun_nn_node* producer = g["sn"]->parents(input).front();
        ASSERT_EQ(g.graph->remove_edge(*producer, 0, *g["sn"], input), 0);
        ASSERT_NE(zun_test_feed_constant(g, "other", 10, "sn", input, desc, values), nullptr);
    };
}

// With mixed signs and offset 7, channel 0 would need offset -7 and channel 1 would need 7, which
// one per-tensor offset cannot hold. The size rows use C = 2, where the expected tensor has 4
// INT32 values or 16 bytes: four INT8 values give 4 bytes and six INT32 values give 24.
const error_row kErrorRows[] = {
    {"mixed_signs_with_offset", scaled({-3, 2}, zun_test_tf8(0.25f, 7)), nullptr, ZUN_NN_ERR_UNSUPPORTED, kMixed},
    {"per_channel_offsets_differ", scaled({-3, -2}, per_channel_offsets(4, 5)), nullptr, ZUN_NN_ERR_UNSUPPORTED,
     ""},
    // An INT8 tensor of 2C values holds 2C bytes: its scales half would
    // start at byte C and run to 5C.
    {"pp_of_2c_bytes", scaled({-3, 2}), sn_input<int8_t>(3, {{1, 4, 1, 1}, ZUN_NN_INT8}, {7, 7, -3, 2}),
     ZUN_NN_ERR_INVALID, kMismatch},
    {"pp_of_3c_values", scaled({-3, 2}), sn_input<int32_t>(3, {{1, 6, 1, 1}, ZUN_NN_INT32}, {7, 7, 7, -3, 2, 1}),
     ZUN_NN_ERR_INVALID, kMismatch},
    {"float_weights", scaled({-3, 2}), sn_input<float>(1, {{2, 2, 1, 1}, ZUN_NN_FLOAT32}, {1, 2, 3, 4}),
     ZUN_NN_ERR_INVALID, "Failed to add negative values"},
};

class NegBnErrorTest : public NegBnTest, public ::testing::WithParamInterface<error_row> {};

TEST_P(NegBnErrorTest, RefusedWithItsStatus) {
    const error_row& row = GetParam();
    build(row.desc);
    // Rows without a tweak hold an empty std::function, and calling one throws
    // std::bad_function_call.
    if (row.tweak) {
        row.tweak(g_);
    }
    // Not fatal, so that a wrong status still gets the graph and log checks, which help to explain
    // it.
    EXPECT_EQ(run(), row.status);
    expect_untouched();
    EXPECT_TRUE(zun_test::has_text(log_, row.message)) << log_;
    EXPECT_TRUE(zun_test::has_text(log_, kCouldNot)) << log_;
}

INSTANTIATE_TEST_SUITE_P(Refusals, NegBnErrorTest, ::testing::ValuesIn(kErrorRows),
                         [](const ::testing::TestParamInfo<error_row>& info) { return info.param.name; });

TEST_F(NegBnTest, PositiveScalesChangeNothing) {
    neg_desc d;
    // Zero counts as not negative, so a list with a zero and no negative scale leaves nothing to
    // move.
    d.scales = {3, 0, 2};
    build(d);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();
}

TEST_F(NegBnTest, SkippedNodes) {
    neg_desc d;
    // The negative scale would be folded in a plain build, so each block below proves that its one
    // changed setting is what stops the transform. Each block builds anew to drop the previous
    // setting.
    d.scales = {-3, 2};
    build(d);
    zun_test_set_implementation(g_, "sn", 0);  // software
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();

    build(d);
    zun_test_pp_record(g_)->set_fused_bn(false);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();

    build(d);
    g_.graph->graph_type() = 1;
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    expect_untouched();
}

// Equal offsets with every scale negative: the weights turn, the per-channel
// offsets are kept as they are.
TEST_F(NegBnTest, EqualPerChannelOffsetsAreKept) {
    build(scaled({-3, -2}, per_channel_offsets(4, 4)));
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<int8_t>(input(1)), (std::vector<int8_t>{-1, -10, -2, -11}));
    EXPECT_EQ(input(1).quantization().channel_encodings[0].offset, 4);
    EXPECT_EQ(input(1).quantization().channel_encodings[1].offset, 4);
}

// A transposed convolution keeps its output channels on weight dimension 1
// ({I, O, kh, kw}): the sign follows the annotation there.
TEST_F(NegBnTest, DeconvolutionSignsAlongItsOutputChannels) {
    neg_desc d;
    d.op = FUSED_DECONV;
    d.scales = {4, -1};
    build(d);
    // Swaps the first two dimensions, so the sign runs along dimension 1. The weight is square, so
    // sizes cannot reveal a wrong axis, but values do: scale -1 of channel 1 turns 2 and 12,
    // whereas dimension 0 would turn 11 and 12.
    g_["sn"]->set_shape_annotation(1, zun_test::annotation({1, 0, 2, 3}));
    // Weight {2 (in), 2 (out), 1, 1}: element (i, o) = 10 i + o + 1.
    sn_input<int8_t>(1, {{2, 2, 1, 1}, ZUN_NN_INT8, zun_test_tf8(0.25f)}, {1, 2, 11, 12})(g_);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<int8_t>(input(1)), (std::vector<int8_t>{1, -2, 11, -12}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(input(2)), (std::vector<int32_t>{100, -101}));
}

// Another reader of the weights and the bias keeps its values.
TEST_F(NegBnTest, SharedConstantsAreCopiedFirst) {
    neg_desc d;
    d.scales = {-3, 2};
    build(d);
    // A second reader of "w" and "b"; editing the constants in place would change this node's
    // weights and bias as well.
    ASSERT_NE(zun_test_add_op(g_, "other", 8, FUSED_CONVOLUTION, {{1, 2, 4, 4}, ZUN_NN_INT8}), nullptr);
    ASSERT_EQ(zun_test_connect(g_, "w", 0, "other", 1), 0);
    ASSERT_EQ(zun_test_connect(g_, "b", 0, "other", 2), 0);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    // "w" and "b" by name are the constants "other" still reads, while input() follows "sn" to its
    // negated copies.
    EXPECT_EQ(zun_test::read_raw<int8_t>(*zun_test_out(g_, "w")), weights(2));
    EXPECT_EQ(zun_test::read_raw<int32_t>(*zun_test_out(g_, "b")), biases(2));
    EXPECT_EQ(zun_test::read_raw<int8_t>(input(1)), weights(2, 0));
    EXPECT_EQ(zun_test::read_raw<int32_t>(input(2)), (std::vector<int32_t>{-100, 101}));
    EXPECT_EQ(zun_test_graph_faults(*g_.graph), "");
}

TEST_F(NegBnTest, FourBitWeights) {
    neg_desc d;
    d.scales = {-3, 2};
    d.weight_type = ZUN_NN_INT4;
    d.weight_quant = zun_nn_quant(ZUN_NN_QUANT_TF4, 0.5f, 0, true, true);
    build(d);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<int8_t>(input(1)), weights(2, 0));
}

// The flipped sign of a value with no negation in its type saturates at the
// type's largest value: INT8 -128 would wrap back to -128 (keeping its
// sign), INT4 -8 would become 8 (packed back to -8), INT32 -2^31 would wrap
// to itself. Channel 0 is negated, channel 1 keeps its values.
struct saturation_row {
    std::string name;
    zun_nn_data_type type;
    zun_nn_quant quant;
    std::vector<int8_t> weights;
    std::vector<int8_t> expected;
};
void PrintTo(const saturation_row& row, std::ostream* os) { *os << row.name; }

// Each row holds two channels of two values. In channel 0 the first value hits the limit (128 is
// cut to 127, 8 to 7) and the second negates exactly, 5 to -5; channel 1 repeats the extreme to
// show that it stays without a flip.
const saturation_row kSaturationRows[] = {
    {"int8", ZUN_NN_INT8, zun_test_tf8(0.25f), {-128, 5, -128, 3}, {127, -5, -128, 3}},
    {"int4", ZUN_NN_INT4, zun_nn_quant(ZUN_NN_QUANT_TF4, 0.5f, 0, true, true), {-8, 5, -8, 3}, {7, -5, -8, 3}},
};

class NegBnSaturationTest : public NegBnTest, public ::testing::WithParamInterface<saturation_row> {};

TEST_P(NegBnSaturationTest, FlippedExtremesSaturate) {
    const saturation_row& row = GetParam();
    neg_desc d;
    d.scales = {-3, 2};
    d.weight_type = row.type;
    d.weight_quant = row.quant;
    build(d);
    // The extremes are written over the built constants, as weights() and biases() do not produce
    // them. Both bias entries start at kMin, so the expected {kMax, kMin} tells the flipped
    // channel from the kept one.
    ASSERT_TRUE(zun_test::write_raw(*zun_test_out(g_, "w"), row.weights));
    ASSERT_TRUE(zun_test::write_raw(*zun_test_out(g_, "b"), std::vector<int32_t>{kMin, kMin}));
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::read_raw<int8_t>(input(1)), row.expected);
    EXPECT_EQ(zun_test::read_raw<int32_t>(input(2)), (std::vector<int32_t>{kMax, kMin}));
    EXPECT_EQ(zun_test::read_raw<int32_t>(input(3)), pp_values({3, 2}));
    EXPECT_TRUE(zun_test::has_text(log_, "saturated where a negative bn scale flipped them")) << log_;
}

INSTANTIATE_TEST_SUITE_P(Types, NegBnSaturationTest, ::testing::ValuesIn(kSaturationRows),
                         [](const ::testing::TestParamInfo<saturation_row>& info) { return info.param.name; });

TEST_F(NegBnTest, NoWarningWithoutSaturation) {
    neg_desc d;
    // Same scales as in the saturation rows but with ordinary values: 1, 10 and 100 negate
    // exactly. The check looks for the single word "saturated", so it does not depend on the rest
    // of the warning.
    d.scales = {-3, 2};
    build(d);
    ASSERT_EQ(run(), ZUN_NN_SUCCESS);
    EXPECT_FALSE(zun_test::has_text(log_, "saturated")) << log_;
}

}  // namespace
