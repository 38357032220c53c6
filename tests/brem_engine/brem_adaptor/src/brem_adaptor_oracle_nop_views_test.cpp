// The numeric check reading a relayout the stages make of a PAD's operand
// under the PAD's name (issue 143): the PAD folded into the channel padding
// of the layer that reads it, into that layer's own padding, or left behind
// a relayout the stages merged with the host's TRANSPOSE ahead of it. The
// relayout holds the PAD's operand, which lies in the host's tensor of that
// name after the PAD's leading amounts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;
using oracle = zun_test_numeric_oracle;

using brem_test::grid;

// A PAD of zeros by `pads` (before and after, per dimension).
host_op pad(const std::string& name, const host_tensor& in, const host_tensor& out, std::vector<int32_t> pads) {
    return brem_test::pad(name, in, out, 0, std::move(pads));
}

// A layer `code` of stride 1 and no padding reading `in` with `weights`.
host_op layer(BremAdaptor_OpType_t code, const std::string& name, const host_tensor& in, host_tensor weights,
              const host_tensor& out) {
    host_op op(code, name);
    op.input(in).input(std::move(weights)).output(out);
    op.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return op;
}

// INT8 weights on 0.01 of `dims`: `q` where given, else a spread over
// -100 .. 100 steps.
host_tensor weights(uint32_t id, const std::string& name, brem_test::dims_t dims, std::vector<int8_t> q = {}) {
    size_t count = 1;
    for (uint32_t d : dims) count *= d;
    for (size_t i = q.size(); i < count; ++i) q.push_back(static_cast<int8_t>((i * 37) % 41 * 5 - 100));
    host_tensor w(id, name, BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
    w.constant(q).per_tensor(0.01f, 0, 8);
    return w;
}

// x [1, 1, 1, 7] (0.05, or UINT8 of offset -128) -> PAD of one channel
// before and two after onto t3 [1, 1, 1, 10] -> 1 x 1 convolution to one
// channel (weights `w` over t3's ten) onto t5, a graph output. The stages
// relay x out channel-first as t3 [1, 7, 1, 1] and pad that by one channel
// before and eight after onto t3 [1, 16, 1, 1], the convolution's channel
// padding.
std::vector<host_op> channel_pad_into_a_convolution(int32_t offset, std::vector<int8_t> w) {
    const host_tensor x = grid(1, "x", {1, 1, 1, 7}, 0.05f, 8, offset);
    const host_tensor t3 = grid(3, "t3", {1, 1, 1, 10}, 0.05f, 8, offset);
    const host_tensor t5 = grid(5, "t5", {1, 1, 1, 1}, 0.05f, 8, offset);
    return {brem_test::graph_input(x), pad("op1", x, t3, {0, 0, 0, 0, 0, 0, 1, 2}),
            layer(BREM_ADAPTOR_OP_CONV2D, "op2", t3, weights(4, "c4", {1, 1, 10, 1}, std::move(w)), t5),
            brem_test::graph_output(t5)};
}
std::vector<host_op> channel_pad_into_a_convolution() { return channel_pad_into_a_convolution(0, {}); }

// As above, UINT8 of offset -128, x's GELU onto t2, a graph output, padded
// by one channel before and one after: the stages requantize t2 for the
// relayout they make of it under the name t3.
std::vector<host_op> channel_pad_of_a_uint8_gelu() {
    std::vector<host_op> ops = channel_pad_into_a_convolution(-128, {});
    const host_tensor x = ops[0].outputs[0];
    host_tensor t2 = x;
    t2.id = 2;
    t2.name = "t2";
    host_tensor t3 = ops[1].outputs[0];
    t3.dims = {1, 1, 1, 9};
    ops[1] = pad("op1", t2, t3, {0, 0, 0, 0, 0, 0, 1, 1});
    ops[2].inputs[0] = t3;
    ops[2].inputs[1] = weights(4, "c4", {1, 1, 9, 1});
    ops.insert(ops.begin() + 1, brem_test::unary(BREM_ADAPTOR_OP_GELU, "op0", x, t2));
    ops.push_back(brem_test::graph_output(t2));
    return ops;
}

// x [1, 1, 3, 8] (0.05) read by a MAX_POOL (2 x 1, padding one row before)
// onto t2, a graph output, and by a PAD of one channel before onto t3 [1,
// 1, 3, 9] -> 1 x 1 convolution to one channel onto t5, a graph output. The
// stages split x's channel-first relayout into one per reader, the PAD's
// under the name t3.
std::vector<host_op> channel_pad_of_a_shared_input() {
    const host_tensor x = grid(1, "x", {1, 1, 3, 8}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 3, 8}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 1, 3, 9}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 1, 3, 1}, 0.05f);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "op0", x, t2);
    pool.property(brem_test::int_property(0, {2, 1}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {1, 0, 0, 0}))
        .property(brem_test::int_property(3, {0}));
    return {brem_test::graph_input(x),
            pool,
            pad("op1", x, t3, {0, 0, 0, 0, 0, 0, 1, 0}),
            layer(BREM_ADAPTOR_OP_CONV2D, "op2", t3, weights(4, "c4", {1, 1, 9, 1}), t5),
            brem_test::graph_output(t2),
            brem_test::graph_output(t5)};
}

// x [1, 4, 4, 3] (0.05) -> PAD of two channels before onto t3 [1, 4, 4, 5]
// -> TRANSPOSE_CONV2D (kernel 1 x 2) to one channel onto t5 [1, 4, 5, 1], a
// graph output. The stages relay x out with a TRANSPOSE (0, 3, 1, 2) under
// the name t3.
std::vector<host_op> channel_pad_into_a_transposed_convolution() {
    const host_tensor x = grid(1, "x", {1, 4, 4, 3}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 4, 4, 5}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 4, 5, 1}, 0.05f);
    return {brem_test::graph_input(x), pad("op1", x, t3, {0, 0, 0, 0, 0, 0, 2, 0}),
            layer(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "op2", t3, weights(4, "c4", {1, 2, 5, 1}), t5),
            brem_test::graph_output(t5)};
}

// x [1, 1, w, 1] (0.05) -> TRANSPOSE (0, 3, 1, 2) onto t2 [1, 1, 1, w] ->
// PAD of one row before onto t3 [1, 2, 1, w], a graph output, or with
// `convolved` a 1 x 1 convolution of t3 onto t5, the graph output. The
// stages view x as t3 [1, 1, 1, w] with a NOP and pad that, or (a
// convolution of one value, version 5) give the convolution the PAD's row
// as its own padding.
std::vector<host_op> pad_behind_a_transpose(uint32_t w, bool convolved) {
    const host_tensor x = grid(1, "x", {1, 1, w, 1}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 1, w}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 1, w}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 2, 1, 1}, 0.05f);
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "op0", x, t2);
    transpose.property(brem_test::int_property(0, {0, 3, 1, 2}));
    std::vector<host_op> ops{brem_test::graph_input(x), transpose, pad("op1", t2, t3, {0, 0, 1, 0, 0, 0, 0, 0})};
    if (convolved) {
        ops.push_back(layer(BREM_ADAPTOR_OP_CONV2D, "op2", t3, weights(4, "c4", {1, 1, w, 1}, {-100}), t5));
    }
    ops.push_back(brem_test::graph_output(convolved ? t5 : t3));
    return ops;
}
std::vector<host_op> pad_behind_a_merged_transpose() { return pad_behind_a_transpose(3, false); }
std::vector<host_op> pad_into_the_layers_padding() { return pad_behind_a_transpose(1, true); }

// x [1, 1, 1, 8] (0.05) -> TRANSPOSE (0, 3, 1, 2) onto t2 [1, 8, 1, 1] ->
// PAD of two rows before and one after, two columns before and one after
// and two channels after onto t3 [1, 11, 4, 3], a graph output (report
// refusal-12605788473417885679 of the PAD-heavy mix, cut down). The stages
// view x as t3 [1, 8, 1, 1] with a NOP and pad that in place.
std::vector<host_op> pad_of_transposed_channels() {
    const host_tensor x = grid(1, "x", {1, 1, 1, 8}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 8, 1, 1}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 11, 4, 3}, 0.05f);
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "op0", x, t2);
    transpose.property(brem_test::int_property(0, {0, 3, 1, 2}));
    return {brem_test::graph_input(x), transpose, pad("op1", t2, t3, {0, 0, 2, 1, 2, 1, 0, 2}),
            brem_test::graph_output(t3)};
}

// x [1, 1, 1, 3] (0.05) -> 1 x 1 convolution onto t3 [1, 1, 1, 2] -> PAD of
// one row and one column after, filled with -0.25, onto t4 [1, 2, 2, 2], a
// graph output (report refusal-16704692949642374979 of the PAD-heavy mix,
// cut down). The stages lay the layer out on eight channels and cut its two
// back with a NOP named t4, which the PAD then pads in place.
std::vector<host_op> pad_of_a_layers_two_channels() {
    const host_tensor x = grid(1, "x", {1, 1, 1, 3}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 1, 1, 2}, 0.05f);
    const host_tensor t4 = grid(4, "t4", {1, 2, 2, 2}, 0.05f);
    return {brem_test::graph_input(x), layer(BREM_ADAPTOR_OP_CONV2D, "op0", x, weights(2, "c2", {1, 1, 3, 2}), t3),
            brem_test::pad("op1", t3, t4, 0, {0, 0, 0, 1, 0, 1, 0, 0}, -0.25f), brem_test::graph_output(t4)};
}

// x [1, 3, 12, 7] (0.05) -> PAD cropping one row, column and channel before
// onto t5 [1, 2, 11, 6] -> RESHAPE onto t6 [1, 22, 1, 6], both graph outputs
// (report refusal-17486416549135442459 of the PAD-heavy mix, cut down). The
// stages cut the crop with a slice and make the RESHAPE a NOP.
std::vector<host_op> reshape_of_a_crop() {
    const host_tensor x = grid(1, "x", {1, 3, 12, 7}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 2, 11, 6}, 0.05f);
    const host_tensor t6 = grid(6, "t6", {1, 22, 1, 6}, 0.05f);
    return {brem_test::graph_input(x), pad("op3", x, t5, {0, 0, -1, 0, -1, 0, -1, 0}),
            brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "op4", t5, t6), brem_test::graph_output(t5),
            brem_test::graph_output(t6)};
}

// x [1, 1, 1, 8] (0.05) -> PAD of two rows and two columns before, one
// channel cropped before and two added after, onto t3 [1, 3, 3, 9] -> RELU
// onto t5, a graph output (report refusal-14539236298721144513 of the
// PAD-heavy mix, cut down). The stages pad [1, 3, 3, 10] under the PAD's
// name and slice its first channel away.
std::vector<host_op> cropped_pad_of_a_vector() {
    const host_tensor x = grid(1, "x", {1, 1, 1, 8}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 3, 3, 9}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 3, 3, 9}, 0.05f);
    return {brem_test::graph_input(x), pad("op1", x, t3, {0, 0, 2, 0, 2, 0, -1, 2}),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "op2", t3, t5), brem_test::graph_output(t5)};
}

// A network of the compile harness's reports whose staged graph relays a
// PAD's operand out under the PAD's name.
struct relaid_pad {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<BremAdaptor_Config_t> config;
};
void PrintTo(const relaid_pad& row, std::ostream* os) { *os << row.name; }

const std::vector<BremAdaptor_Config_t> kVersion4{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

class OracleRelaidPadTest : public brem_test::staged_graph_test,
                            public ::testing::WithParamInterface<relaid_pad> {};

// Each was reported: the relayout, read from the host's first element of
// the PAD's result, lay 100 to 240 steps off (on x's value where the host
// holds the PAD's zero), though every output agreed. Read where the PAD's
// leading amounts put it (see zun_test_copy_readings::relaid_origin()),
// every copy holds.
TEST_P(OracleRelaidPadTest, Passes) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network(), GetParam().config));
    expect_passes(3);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, OracleRelaidPadTest,
    ::testing::Values(relaid_pad{"ChannelPadIntoAConvolution", channel_pad_into_a_convolution, kVersion4},
                      relaid_pad{"ChannelPadOfAUint8Gelu", channel_pad_of_a_uint8_gelu,
                                 {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                  {BREM_ADAPTOR_CONFIG_CHANNEL_ALIGN, 1},
                                  {BREM_ADAPTOR_CONFIG_BN_FOLD, 0},
                                  {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1},
                                  {BREM_ADAPTOR_CONFIG_EXCLUDE_IO, 1}}},
                      relaid_pad{"ChannelPadOfASharedInput", channel_pad_of_a_shared_input, kVersion4},
                      relaid_pad{"ChannelPadIntoATransposedConvolution", channel_pad_into_a_transposed_convolution,
                                 kVersion4},
                      relaid_pad{"PadBehindAMergedTranspose", pad_behind_a_merged_transpose, kVersion4},
                      relaid_pad{"PadIntoTheLayersPadding", pad_into_the_layers_padding,
                                 {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}}}),
    ::testing::PrintToStringParamName());

class OracleNopViewsTest : public brem_test::staged_graph_test {
protected:
    // The host's graph on `x`, in `host`, and the staged graph on it alone
    // from there, in `alone`.
    void evaluate(const evaluator::values& x, evaluator::result& host, evaluator::result& alone) {
        ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", x}}, host), "");
        ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"x", x}}, alone, host), "");
    }
};

// The copy of `name` that `producer` made in `run`, if any.
const evaluator::view* made_by(const evaluator::result& run, const std::string& name, const std::string& producer) {
    const auto copies = run.views.find(name);
    if (copies == run.views.end()) {
        return nullptr;
    }
    const auto made = std::find_if(copies->second.begin(), copies->second.end(),
                                   [&](const evaluator::view& v) { return v.producer == producer; });
    return made == copies->second.end() ? nullptr : &*made;
}

// Worked by hand: x holds 0.35 and -0.35 in turn (channels 0 .. 6), so the
// host's t3 holds 0, 0.35, -0.35, .., 0.35, 0, 0; the weights are 1.00 on
// t3's channels 0, 8 and 9 (the PAD's zeros) and 0.10, 0.20, .., 0.70 on
// x's seven, so t5 is 0.35 x (0.1 - 0.2 + 0.3 - 0.4 + 0.5 - 0.6 + 0.7) =
// 0.14, 2.8 steps of 0.05, held as 3 (0.15). The NOP's t3 [1, 7, 1, 1]
// holds x's seven values and begins at t3's channel 1; read from channel 0
// it lay 7 steps off there and 14 at each channel after.
TEST_F(OracleNopViewsTest, ARelayoutOfAPadsOperandLiesAfterItsLeadingAmounts) {
    ASSERT_NO_FATAL_FAILURE(stage(channel_pad_into_a_convolution(0, {100, 10, 20, 30, 40, 50, 60, 70, 100, 100})));
    const zun_nn_node* view = staged_node("op1_reshape_before_0_nop");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->op_type(), NOP);
    EXPECT_EQ(view->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t3");
    const evaluator::values x{0.35, -0.35, 0.35, -0.35, 0.35, -0.35, 0.35};
    evaluator::result host, alone;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", x}}, host), "");
    ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"x", x}}, alone, host), "");
    const evaluator::values padded{0.0, 0.35, -0.35, 0.35, -0.35, 0.35, -0.35, 0.35, 0.0, 0.0};
    const evaluator::view& whole = host.views.at("t3").front();
    ASSERT_EQ(whole.logical.size(), padded.size());
    for (size_t c = 0; c < padded.size(); ++c) EXPECT_NEAR(whole.logical[c], padded[c], 1e-6) << "channel " << c;
    EXPECT_NEAR(host.outputs.at("t5")[0], 0.15, 1e-6);
    const evaluator::view& relaid = alone.views.at("t3").front();
    EXPECT_EQ(relaid.producer, "op1_reshape_before_0_nop");
    EXPECT_EQ(relaid.origin, (std::vector<int32_t>{0, 1, 0, 0}));
    ASSERT_EQ(relaid.logical.size(), x.size());
    for (size_t c = 0; c < x.size(); ++c) EXPECT_NEAR(relaid.logical[c], x[c], 1e-6) << "channel " << c;
    EXPECT_NEAR(alone.outputs.at("t5")[0], 0.15, 1e-6);
    EXPECT_EQ(oracle::compare_stages(host, alone), "");
}

// By hand: x is 0.2, 0.45, -1.0, 3.3, 0.1, -0.3, 0.7, 1.2 (4, 9, -20, 66, 2,
// -6, 14, 24 steps of 0.05); the host's t2 holds them as eight channels,
// and its t3 holds x[c] at row c + 2, column 2, channel 0, the PAD's zero
// elsewhere. The NOP's t3 [1, 8, 1, 1] holds x in t2's order; placed by the
// PAD's amounts under x's labels (eight channels from t3's row 2, column 2
// on), its 0.45 was compared with t3's fill at row 2, column 2, channel 1,
// 9 steps off, and the values handed on from there put t3's 0.45 at row 3
// out as 0 (20 steps at the output, its element 42).
// It is read as the host's t2: 0.45 for 0.45.
TEST_F(OracleNopViewsTest, ANopOfTransposedChannelsHoldsThePadsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(pad_of_transposed_channels()));
    const zun_nn_node* view = staged_node("op1_reshape_before_0_nop");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->op_type(), NOP);
    EXPECT_EQ(view->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t3");
    const evaluator::values x{0.2, 0.45, -1.0, 3.3, 0.1, -0.3, 0.7, 1.2};
    evaluator::result host, alone;
    ASSERT_NO_FATAL_FAILURE(evaluate(x, host, alone));
    // t3 channel-first [1, 3, 11, 4]: row 3, column 2 of channel 0.
    EXPECT_NEAR(host.views.at("t3").front().logical[3 * 4 + 2], 0.45, 1e-6);
    ASSERT_EQ(alone.views.count("t2"), 1u);
    const evaluator::view& relaid = alone.views.at("t2").front();
    EXPECT_EQ(relaid.producer, "op1_reshape_before_0_nop");
    EXPECT_TRUE(relaid.origin.empty());
    ASSERT_EQ(relaid.logical.size(), x.size());
    EXPECT_NEAR(relaid.logical[1], 0.45, 1e-6);
    EXPECT_NEAR(alone.views.at("t3").back().logical[3 * 4 + 2], 0.45, 1e-6);
    EXPECT_EQ(oracle::compare_stages(host, alone), "");
    expect_passes(3);
}

// By hand: x holds ((7 i) mod 101 - 50) steps of 0.05 at its element i
// (channel-last). The host's t6, read channel-first [1, 6, 22, 1], holds at
// its element 1 t6[0, 1, 0, 0] = t5[0, 0, 1, 0] = x[0, 1, 2, 1], element 99:
// 693 mod 101 = 87, 37 steps, 1.85. The NOP's t6 holds the crop's elements
// in that same order; read as x from the crop's first element (one row,
// column and channel in), its element 1 lay at x's row 2, column 1, channel
// 1, element 176: 1232 mod 101 = 20, -30 steps, -1.5, 67 steps off (206 at
// most over the copy). It is read as the host's t6: 1.85 for 1.85.
TEST_F(OracleNopViewsTest, ANopRegroupingACropHoldsTheHostsReshape) {
    ASSERT_NO_FATAL_FAILURE(stage(reshape_of_a_crop()));
    const zun_nn_node* view = staged_node("op4_nop");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->op_type(), NOP);
    evaluator::values x(3 * 12 * 7);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (static_cast<double>(i * 7 % 101) - 50.0) * 0.05;
    evaluator::result host, alone;
    ASSERT_NO_FATAL_FAILURE(evaluate(x, host, alone));
    EXPECT_NEAR(host.views.at("t6").front().logical[1], 1.85, 1e-6);
    ASSERT_EQ(alone.views.count("t6"), 1u);
    const evaluator::view& regrouped = alone.views.at("t6").front();
    EXPECT_EQ(regrouped.producer, "op4_nop");
    EXPECT_TRUE(regrouped.origin.empty());
    ASSERT_EQ(regrouped.logical.size(), 132u);
    EXPECT_NEAR(regrouped.logical[1], 1.85, 1e-6);
    EXPECT_EQ(oracle::compare_stages(host, alone), "");
    expect_passes(3);
}

// A copy of the stages read under the labels it holds: the host's tensor
// `tensor` holds `value` at its logical element `element`, and so does the
// copy `producer` makes, of logical extents `extent` (N, C, H, W), on the
// input `x`.
struct labelled_copy {
    const char* name;
    std::vector<host_op> (*network)();
    evaluator::values x;
    const char* tensor;
    const char* producer;
    std::vector<int32_t> extent;
    size_t element;
    double value;
};
void PrintTo(const labelled_copy& row, std::ostream* os) { *os << row.name; }

class OracleLabelledCopyTest : public OracleNopViewsTest, public ::testing::WithParamInterface<labelled_copy> {};

TEST_P(OracleLabelledCopyTest, HoldsTheHostsTensor) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network()));
    evaluator::result host, alone;
    ASSERT_NO_FATAL_FAILURE(evaluate(GetParam().x, host, alone));
    EXPECT_NEAR(host.views.at(GetParam().tensor).front().logical[GetParam().element], GetParam().value, 1e-6);
    const evaluator::view* copy = made_by(alone, GetParam().tensor, GetParam().producer);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->extent, GetParam().extent);
    EXPECT_NEAR(copy->logical[GetParam().element], GetParam().value, 1e-6);
    EXPECT_EQ(oracle::compare_stages(host, alone), "");
    expect_passes(3);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, OracleLabelledCopyTest,
    ::testing::Values(
        // By hand: the weights from x's three channels are -1.00, 0.65, 0.25 to t3's
        // channel 0 and 0.85, 0.45, 0.05 to its channel 1; x of 0.2, 0.45, -1.0
        // makes -0.1575 and 0.3225, held as -0.15 and 0.3 (-3 and 6 steps of
        // 0.05). The host's t4 holds them at row 0, column 0, and -0.25 elsewhere.
        // The NOP's t4 [1, 1, 1, 2] holds t3's two channels; labelled with its
        // operand's channel-first labels, it held them as two columns, and its 0.3
        // was compared with t4's -0.25 at row 0, column 1: 11 steps off. It is read
        // as the host's t3: 0.3 for 0.3.
        labelled_copy{"ANopCuttingALayersChannelsBackKeepsThemChannels", pad_of_a_layers_two_channels,
                      {0.2, 0.45, -1.0}, "t3", "op0_supernode_channel_slice_relayout_before_0_nop", {1, 2, 1, 1}, 1,
                      0.3},
        // By hand: x is 0.2, 0.45, -1.0, 3.3, 0.1, -0.3, 0.7, 1.2; the host's t3
        // holds x[c + 1] at row 2, column 2, channel c (c < 7), so read
        // channel-first [1, 9, 3, 3] its element 8 (channel 0, row 2, column 2) is
        // 0.45, 9 steps of 0.05. The stages' PAD of [1, 3, 3, 10], labelled as its
        // tensor dimensions, held x's eight values as rows, and the slice of it was
        // compared with t3 at 18 positions only, 127 steps off on seed 1. With the
        // host's PAD's labels the slice holds t3: 0.45 for 0.45.
        labelled_copy{"APadOfAVectorWhoseCropTheStagesSliceKeepsTheHostsLabels", cropped_pad_of_a_vector,
                      {0.2, 0.45, -1.0, 3.3, 0.1, -0.3, 0.7, 1.2}, "t3", "op1_slice", {1, 9, 3, 3}, 8, 0.45}),
    ::testing::PrintToStringParamName());

// A fault planted in the staged graph of `network` (version `version`):
// node `node` changed by `plant`; the report begins with `named`.
struct relaid_pad_fault {
    const char* name;
    std::vector<host_op> (*network)();
    uint32_t version;
    const char* node;
    void (*plant)(zun_nn_node& node);
    const char* named;
};
void PrintTo(const relaid_pad_fault& row, std::ostream* os) { *os << row.name; }

class OracleRelaidPadFaultTest : public OracleNopViewsTest,
                                 public ::testing::WithParamInterface<relaid_pad_fault> {};

TEST_P(OracleRelaidPadFaultTest, IsNamed) {
    ASSERT_NO_FATAL_FAILURE(
        stage(GetParam().network(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam().version}}));
    zun_nn_node* node = staged_node(GetParam().node);
    ASSERT_NE(node, nullptr);
    GetParam().plant(*node);
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind(GetParam().named, 0), 0u) << report;
}

// The channel padding that takes the PAD's leading channel planted without
// it (one channel before and eight after as none before and nine after):
// its copy then holds x from t3's channel 0 on. Likewise the PAD the stages
// leave behind the merged TRANSPOSE, its row planted after x's (t3 read
// whole at the output).
void without_the_leading_channel(zun_nn_node& node) {
    for (auto& [before, after] : dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding().pads) {
        after += before;
        before = 0;
    }
}

// The relayout planted crossing rows and columns: read through its own
// permutation its copy still holds x, but the transposed convolution reads
// x's columns as rows, and its result is named.
void crossing_rows_and_columns(zun_nn_node& node) {
    dynamic_cast<zun_nn_transpose_properties*>(node.properties())->permute_order() = {0, 3, 2, 1};
}

// The layer's padding planted as none: the convolution puts x's product in
// t5's first row, where the host's holds the PAD's zero (1.05 for 0 on seed
// 1's x of -1.05).
void without_padding(zun_nn_node& node) {
    for (auto& [before, after] : dynamic_cast<zun_nn_padding_interface*>(node.properties())->padding().pads) {
        before = 0;
        after = 0;
    }
}

// The PAD planted padding before where the host's pads after: the layer's
// two channels then lie at t4's row 1, column 1.
void padding_before_instead_of_after(zun_nn_node& node) {
    for (auto& [before, after] : dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding().pads) {
        std::swap(before, after);
    }
}

// A crop's slice planted from its operand's first element: the RESHAPE's
// NOP then holds x's leading rows too, and the slice of the stages' PAD of
// a vector its fill channel.
void cut_from_the_first(zun_nn_node& node) {
    for (int32_t& b : dynamic_cast<zun_nn_slice_properties*>(node.properties())->slice_vectors().begins) b = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleRelaidPadFaultTest,
    ::testing::Values(
        relaid_pad_fault{"ChannelPaddingWithoutTheLeadingChannel", channel_pad_into_a_convolution, 4,
                         "op2_supernode_channel_padding", without_the_leading_channel,
                         "the graph stages move shared tensor \"t3\" (made by op2_supernode_channel_padding)"},
        relaid_pad_fault{"RelayoutCrossingRowsAndColumns", channel_pad_into_a_transposed_convolution, 4,
                         "op1_reshape_before_0", crossing_rows_and_columns,
                         "the graph stages move shared tensor \"t5\" (made by op2_supernode)"},
        relaid_pad_fault{"PadWithoutTheLeadingRow", pad_behind_a_merged_transpose, 4, "op1",
                         without_the_leading_channel, "the graph stages move output t3"},
        relaid_pad_fault{"LayerWithoutThePadsRow", pad_into_the_layers_padding, 5, "op2_supernode", without_padding,
                         "the graph stages move shared tensor \"t5\""},
        relaid_pad_fault{"PadOfTransposedChannelsWithoutTheLeadingRows", pad_of_transposed_channels, 4, "op1",
                         without_the_leading_channel, "the graph stages move output t3"},
        relaid_pad_fault{"PadOfALayersTwoChannelsBeforeThem", pad_of_a_layers_two_channels, 4, "op1",
                         padding_before_instead_of_after, "the graph stages move output t4"},
        relaid_pad_fault{"CropOfAReshapeFromTheFirstRow", reshape_of_a_crop, 4, "op3_slice", cut_from_the_first,
                         "the graph stages move output t5"},
        relaid_pad_fault{"CroppedPadOfAVectorSlicedFromTheFirstChannel", cropped_pad_of_a_vector, 4, "op1_slice",
                         cut_from_the_first, "the graph stages move shared tensor \"t3\""}),
    ::testing::PrintToStringParamName());

}  // namespace
