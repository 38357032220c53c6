// What docs/host_reference.md tells a converter about the operators real
// models use and the lines it meets, through the C API: the channel-align
// warnings, the slope line of LEAKY_RELU, a fully connected layer reading
// [1, 1, 1, C], the log level of the converter's warnings, the two forms of
// global average pooling, the broadcast operands of MINIMUM and MULTIPLY, a
// nearest resize by 2 as a transposed convolution, the rows of GATHER,
// MINIMUM/MAXIMUM, SUB, STRIDED_SLICE and a requantizing RELU, which
// activations a layer takes in, what a bilinear resize costs and when a
// standalone PAD joins the convolution behind it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "include/BremAdaptor.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_ixo_layer_view.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

const std::vector<BremAdaptor_Config_t> kVersion4{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

class ConverterGuide : public refusal_test {
protected:
    // Compiles at version 4 with the log at `level`: the status; mLog holds
    // the lines.
    int32_t compile_at(unsigned level, std::vector<host_op> ops) {
        mOps = std::move(ops);
        zun_test_log_capture capture(level);
        const int32_t status = build_and_finalize(kVersion4);
        mLog = capture.take();
        return status;
    }
    std::vector<uint8_t> binary() { return serialized(); }
    std::vector<uint32_t> layers() {
        std::vector<uint32_t> codes;
        for (const zun_test_ixo_layer& layer : model().layers) {
            codes.push_back(layer.op_code);
        }
        return codes;
    }
};

// ---- Lines that name no node ----

// A 3 x 3 convolution of 4 filters: the accelerator takes it once its output
// channels are padded to 8, so both channel-align warnings come, and a slice
// gives the host's 4 channels back.
TEST_F(ConverterGuide, ChannelAlignWarnings) {
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_WARNING, channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, false, 4)), kOk)
        << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "WARNING: Search_pad: check channel align").size(), 1u) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "WARNING: Search_offload_padding: Perform channel align").size(), 1u) << mLog;
    EXPECT_EQ(layers(), (std::vector<uint32_t>{IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_TRANSPOSE,
                                               IXO_OP_SLICE}));
    EXPECT_TRUE(model().faults.empty()) << model().faults_text();
}

// A bias off input scale x weight scale (0.001 where 0.05 x 0.01 = 0.0005 is
// due) is re-expressed with the warning, which only a log level of 2 or
// more shows.
TEST_F(ConverterGuide, OverridingBiasShowsFromLevelTwo) {
    const auto network = [] {
        std::vector<host_op> ops = channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, false, 8);
        ops[1].inputs[2].quant.u.scaleOffsetEncoding.scale = 0.001f;
        return ops;
    };
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_ERROR, network()), kOk) << mLog;
    EXPECT_TRUE(zun_test_lines_with(mLog, "Overriding bias tensor quant").empty()) << mLog;
    TearDown();
    SetUp();
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_WARNING, network()), kOk) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "WARNING: Overriding bias tensor quant: bias").size(), 1u) << mLog;
}

// x [1, 4, 4, 8] -> leaky_1 (alpha_1) -> l1 -> leaky_2 (alpha_2) -> l2 ->
// leaky_3 (alpha_1 again) -> l3, each a PRELU whose slope is one FLOAT32
// value: every slope keeps its own values, one line for each slope.
TEST_F(ConverterGuide, RemovingQuantOnceForEachLeakySlope) {
    host_tensor alpha_1(10, "alpha_1", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1});
    alpha_1.constant(std::vector<float>{0.1f});
    host_tensor alpha_2(11, "alpha_2", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1});
    alpha_2.constant(std::vector<float>{0.2f});
    host_tensor alpha_1_again = alpha_1;
    alpha_1_again.storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
    alpha_1_again.bytes.clear();
    const dims_t d{1, 4, 4, 8};
    std::vector<host_op> ops{graph_input(activation(1, "x", d))};
    const host_tensor slopes[] = {alpha_1, alpha_2, alpha_1_again};
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        host_op leaky(BREM_ADAPTOR_OP_PRELU, "leaky_" + n);
        leaky.input(activation(i + 1, i == 0 ? "x" : "l" + std::to_string(i), d))
            .input(slopes[i])
            .output(activation(i + 2, "l" + n, d));
        ops.push_back(leaky);
    }
    ops.push_back(graph_output(activation(4, "l3", d)));
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_WARNING, ops), kOk) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "WARNING: Removing quant on: ").size(), 2u) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "WARNING: Removing quant on: alpha_1").size(), 1u) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "WARNING: Removing quant on: alpha_2").size(), 1u) << mLog;
}

// ---- A fully connected layer reading [1, 1, 1, C] ----

// INT8 [1, 16] -> fully connected to 8 -> [1, 8]; the data is tensor 1 "x".
host_op fully_connected(const dims_t& in) {
    std::vector<int8_t> w(8 * 16);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    }
    host_tensor weight(2, "fc_w", kInt8, {8, 16});
    weight.per_tensor(0.01f, 0, 8).constant(w);
    host_tensor bias(3, "fc_b", kInt32, {8});
    bias.per_tensor(0.0005f, 0, 32).constant(std::vector<int32_t>(8, 4));
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    fc.input(activation(1, "x", in)).input(weight).input(bias).output(activation(4, "y", {1, 8}, kInt8, 0.1f));
    fc.property(int_property(0, {0}));
    return fc;
}

// The [1, 1, 1, 16] read directly gives the bytes of the network that
// reshapes it to [1, 16] first (the reshape is a view the layer takes in).
TEST_F(ConverterGuide, FullyConnectedReadsOneByOneByC) {
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_ERROR,
                         {graph_input(activation(1, "x", {1, 1, 1, 16})), fully_connected({1, 1, 1, 16}),
                          graph_output(activation(4, "y", {1, 8}, kInt8, 0.1f))}),
              kOk)
        << mLog;
    const std::vector<uint8_t> direct = binary();
    EXPECT_TRUE(model().faults.empty()) << model().faults_text();
    TearDown();
    SetUp();
    host_op fc = fully_connected({1, 16});
    fc.inputs[0] = activation(5, "x_flat", {1, 16});
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_ERROR,
                         {graph_input(activation(1, "x", {1, 1, 1, 16})),
                          unary(BREM_ADAPTOR_OP_RESHAPE, "flatten", activation(1, "x", {1, 1, 1, 16}),
                                activation(5, "x_flat", {1, 16})),
                          fc, graph_output(activation(4, "y", {1, 8}, kInt8, 0.1f))}),
              kOk)
        << mLog;
    EXPECT_EQ(binary(), direct);
}

// ---- Global average pooling ----

// [1, hw, hw, C] -> the mean over H and W -> [1, 1, 1, C], INT8: a
// REDUCE_0 over axes 1 and 2 keeping them, or an AVG_POOL whose window and
// stride are the whole plane.
std::vector<host_op> global_pool(bool reduce, uint32_t hw, uint32_t channels = 16) {
    const host_tensor x = activation(1, "x", {1, hw, hw, channels});
    const host_tensor y = activation(2, "y", {1, 1, 1, channels});
    host_op op = unary(reduce ? BREM_ADAPTOR_OP_REDUCE_0 : BREM_ADAPTOR_OP_AVG_POOL, "gap", x, y);
    if (reduce) {
        op.property(int_property(0, {1, 2})).property(int_property(1, {1}));
    } else {
        const int32_t k = static_cast<int32_t>(hw);
        op.property(int_property(0, {k, k})).property(int_property(1, {k, k}));
    }
    return {graph_input(x), op, graph_output(y)};
}

struct global_pool_row {
    const char* name;
    bool reduce;
    uint32_t hw;
    std::vector<uint32_t> layers;
    bool pool_offloaded;  // the layer that averages runs on the accelerator
    uint32_t channels = 16;
};
void PrintTo(const global_pool_row& row, std::ostream* os) { *os << row.name; }

class GlobalAveragePool : public ConverterGuide, public ::testing::WithParamInterface<global_pool_row> {};

// The reduce is a software layer between two requantizing additions at any
// size; the pool runs on the accelerator while the plane holds at most 256
// taps (16 x 16) and in software beyond, in fewer bytes either way.
TEST_P(GlobalAveragePool, Compiles) {
    const global_pool_row& row = GetParam();
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_ERROR, global_pool(row.reduce, row.hw, row.channels)), kOk) << mLog;
    const zun_test_ixo_model m = model();
    EXPECT_TRUE(m.faults.empty()) << m.faults_text();
    EXPECT_EQ(layers(), row.layers);
    ASSERT_EQ(m.layer_flags.size(), row.layers.size());
    EXPECT_EQ((m.layer_flags[1] & IXO_LAYER_FLAG_OFFLOADED) != 0, row.pool_offloaded);
}

const std::vector<uint32_t> kReduceLayers{IXO_OP_FUSED_ELEM_ADD, IXO_OP_REDUCE_A, IXO_OP_FUSED_ELEM_ADD};
const std::vector<uint32_t> kPoolLayers{IXO_OP_TRANSPOSE, IXO_OP_FUSED_AVGPOOL, IXO_OP_NOP};
const global_pool_row kGlobalPoolRows[] = {
    {"reduce_8", true, 8, kReduceLayers, false},   {"pool_8", false, 8, kPoolLayers, true},
    {"reduce_16", true, 16, kReduceLayers, false}, {"pool_16", false, 16, kPoolLayers, true},
    {"reduce_17", true, 17, kReduceLayers, false}, {"pool_17", false, 17, kPoolLayers, false},
    // The reference's measured head: 4 x 4 of 384 channels.
    {"reduce_4_of_384", true, 4, kReduceLayers, false, 384}, {"pool_4_of_384", false, 4, kPoolLayers, true, 384},
};
INSTANTIATE_TEST_SUITE_P(Rows, GlobalAveragePool, ::testing::ValuesIn(kGlobalPoolRows), zun_test_row_name());

TEST_F(ConverterGuide, GlobalAveragePoolIsSmallerAsAPool) {
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_ERROR, global_pool(true, 8)), kOk) << mLog;
    const size_t reduce_bytes = binary().size();
    TearDown();
    SetUp();
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_ERROR, global_pool(false, 8)), kOk) << mLog;
    EXPECT_LT(binary().size(), reduce_bytes);
}

// ---- MINIMUM and MULTIPLY of broadcast operands ----

// x [1, 4, 4, 8] INT8 (0.05) op b -> y [1, 4, 4, 8] (0.05) at version 4,
// b of `b_dims`: a constant (values 1 .. 5 cycling, 0.05) given with the
// operation, or a second graph input.
struct broadcast_row {
    const char* name;
    BremAdaptor_OpType_t code;
    dims_t b_dims;
    bool constant;
    std::vector<uint32_t> layers;
    size_t computing;  // the layer that takes the minimum or the product
    bool offloaded;    // ... runs on the accelerator
};
void PrintTo(const broadcast_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> broadcast_network(const broadcast_row& row) {
    const dims_t d{1, 4, 4, 8};
    const host_tensor x = activation(1, "x", d);
    host_tensor b = activation(2, "b", row.b_dims);
    host_op op(row.code, "op");
    if (row.constant) {
        size_t count = 1;
        for (uint32_t extent : row.b_dims) count *= extent;
        std::vector<int8_t> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(i % 5 + 1);
        b.constant(values);
    }
    op.input(x).input(b).output(activation(3, "y", d));
    if (row.constant) {
        return {graph_input(x), op, graph_output(activation(3, "y", d))};
    }
    host_op inputs(BREM_ADAPTOR_OP_INPUT, "in_op");
    inputs.output(x).output(b);
    return {inputs, op, graph_output(activation(3, "y", d))};
}

class BroadcastOperands : public ConverterGuide, public ::testing::WithParamInterface<broadcast_row> {};

TEST_P(BroadcastOperands, CompileToTheLayersTheReferenceNames) {
    const broadcast_row& row = GetParam();
    ASSERT_EQ(compile_at(zun_nn_logging::LEVEL_ERROR, broadcast_network(row)), kOk) << mLog;
    const zun_test_ixo_model m = model();
    EXPECT_TRUE(m.faults.empty()) << m.faults_text();
    EXPECT_EQ(layers(), row.layers);
    ASSERT_LT(row.computing, m.layer_flags.size());
    EXPECT_EQ((m.layer_flags[row.computing] & IXO_LAYER_FLAG_OFFLOADED) != 0, row.offloaded);
}

const std::vector<uint32_t> kMinLayers{IXO_OP_FUSED_ELEM_ADD, IXO_OP_MIN, IXO_OP_FUSED_ELEM_ADD};
const std::vector<uint32_t> kMulLayers{IXO_OP_FUSED_ELEM_MUL};
const broadcast_row kBroadcastRows[] = {
    {"min_one_value", BREM_ADAPTOR_OP_MINIMUM, {1}, true, kMinLayers, 1, false},
    {"min_per_channel", BREM_ADAPTOR_OP_MINIMUM, {1, 1, 1, 8}, true, kMinLayers, 1, false},
    {"min_per_pixel", BREM_ADAPTOR_OP_MINIMUM, {1, 4, 4, 1}, true, kMinLayers, 1, false},
    {"min_whole", BREM_ADAPTOR_OP_MINIMUM, {1, 4, 4, 8}, true, kMinLayers, 1, false},
    {"mul_one_value", BREM_ADAPTOR_OP_MULTIPLY, {1}, true, kMulLayers, 0, true},
    {"mul_channel_list", BREM_ADAPTOR_OP_MULTIPLY, {8}, true, kMulLayers, 0, false},
    {"mul_per_channel", BREM_ADAPTOR_OP_MULTIPLY, {1, 1, 1, 8}, true, kMulLayers, 0, false},
    {"mul_per_pixel", BREM_ADAPTOR_OP_MULTIPLY, {1, 4, 4, 1}, true, kMulLayers, 0, false},
    {"mul_whole", BREM_ADAPTOR_OP_MULTIPLY, {1, 4, 4, 8}, true, kMulLayers, 0, true},
    {"mul_two_inputs", BREM_ADAPTOR_OP_MULTIPLY, {1, 4, 4, 8}, false, kMulLayers, 0, true},
    {"mul_input_per_channel", BREM_ADAPTOR_OP_MULTIPLY, {1, 1, 1, 8}, false, kMulLayers, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, BroadcastOperands, ::testing::ValuesIn(kBroadcastRows), zun_test_row_name());

// ---- A nearest resize by 2 as a transposed convolution ----

// x [1, 2, 3, 8] INT8 (scale 0.05) -> TRANSPOSE_CONV2D, stride 2, a 2 x 2
// kernel whose every tap is the 8 x 8 identity (INT8 1 at scale 1), no bias
// -> y [1, 4, 6, 8] on x's record; with output padding -1, the top-left
// [1, 3, 5, 8] of it (a model file's resize to 2 x in - 1).
std::vector<host_op> nearest_by_two(int32_t output_padding) {
    const uint32_t h = 4 + output_padding, w = 6 + output_padding;
    std::vector<int8_t> identity(2 * 2 * 8 * 8, 0);
    for (size_t tap = 0; tap < 4; ++tap) {
        for (size_t c = 0; c < 8; ++c) {
            identity[(tap * 8 + c) * 8 + c] = 1;
        }
    }
    host_tensor weight(2, "ones", kInt8, {2, 2, 8, 8});
    weight.per_tensor(1.0f, 0, 8).constant(identity);
    host_tensor bias(3, "none", kInt32, {8});
    bias.per_tensor(0.05f, 0, 32).constant(std::vector<int32_t>(8, 0));
    const host_tensor x = activation(1, "x", {1, 2, 3, 8});
    const host_tensor y = activation(4, "y", {1, h, w, 8});
    host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "upsample");
    op.input(x).input(weight).input(bias).output(y);
    op.property(int_property(0, {2, 2}))
        .property(int_property(1, {0, 0, 0, 0}))
        .property(int_property(3, {output_padding, output_padding}));
    return {graph_input(x), op, graph_output(y)};
}

class NearestByTwo : public ConverterGuide, public ::testing::WithParamInterface<int32_t> {};

// x element (i, j, c) holds 0.05 x ((3i + j) x 8 + c - 20); y (r, s, c) is
// x (r / 2, s / 2, c), each output reached by one tap of weight 1: exactly
// the nearest-neighbour value, worked without the library.
TEST_P(NearestByTwo, CopiesEachPixelToItsTwoByTwoBlock) {
    const int32_t output_padding = GetParam();
    const uint32_t h = 4 + output_padding, w = 6 + output_padding;
    zun_test_graph_evaluator::values x(2 * 3 * 8);
    for (size_t k = 0; k < x.size(); ++k) {
        x[k] = 0.05 * (static_cast<double>(k) - 20.0);
    }
    std::vector<double> expected;
    for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t s = 0; s < w; ++s) {
            for (uint32_t c = 0; c < 8; ++c) {
                expected.push_back(x[((r / 2) * 3 + s / 2) * 8 + c]);
            }
        }
    }
    ASSERT_EQ(oracle(nearest_by_two(output_padding), 1), "");
    expect_staged_outputs(x, "y", expected);
}

TEST_P(NearestByTwo, CompilesToASoundBinary) { expect_compiles(nearest_by_two(GetParam())); }

INSTANTIATE_TEST_SUITE_P(OutputPadding, NearestByTwo, ::testing::Values(0, -1),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? std::string("twice") : std::string("one_shorter");
                         });

// ---- Operators of the converter's table ----

// GATHER of rows 2, 0 and 1 along axis 1 of [1, 4, 8] (constant INT32
// indices, no record).
std::vector<host_op> gather_rows() {
    host_tensor indices(2, "idx", kInt32, {3});
    indices.constant(std::vector<int32_t>{2, 0, 1});
    host_op op(BREM_ADAPTOR_OP_GATHER, "gather");
    op.input(activation(1, "x", {1, 4, 8})).input(indices).output(activation(3, "y", {1, 3, 8}));
    op.property(int_property(0, {1}));
    return {graph_input(activation(1, "x", {1, 4, 8})), op, graph_output(activation(3, "y", {1, 3, 8}))};
}

// a (op) b of two graph inputs [1, 4, 4, 8] on one record.
std::vector<host_op> binary_of(BremAdaptor_OpType_t code) {
    const dims_t d{1, 4, 4, 8};
    host_op op(code, "binary");
    op.input(activation(1, "a", d)).input(activation(2, "b", d)).output(activation(3, "y", d));
    return {graph_input(activation(1, "a", d)), graph_input(activation(2, "b", d)), op,
            graph_output(activation(3, "y", d))};
}
std::vector<host_op> minimum() { return binary_of(BREM_ADAPTOR_OP_MINIMUM); }
std::vector<host_op> maximum() { return binary_of(BREM_ADAPTOR_OP_MAXIMUM); }
std::vector<host_op> subtract() { return binary_of(BREM_ADAPTOR_OP_SUBTRACT); }

// A model file's strided slice x[0, 1:3, ::2, :] with the end mask on axis
// 3 and a shrink of axis 0 on [1, 4, 4, 8]: key 0 the triples, key 2 the
// end mask (bit 3), key 3 left false, and the shrink as a reshape behind
// it: [1, 2, 2, 8] -> [2, 2, 8].
std::vector<host_op> strided_slice_with_shrink() {
    host_op slice = unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", activation(1, "x", {1, 4, 4, 8}),
                          activation(2, "s", {1, 2, 2, 8}));
    slice.property(int_property(0, {0, 1, 1, 1, 3, 1, 0, 4, 2, 0, 0, 1})).property(int_property(2, {8}));
    return {graph_input(activation(1, "x", {1, 4, 4, 8})), slice,
            unary(BREM_ADAPTOR_OP_RESHAPE, "shrink", activation(2, "s", {1, 2, 2, 8}), activation(3, "y", {2, 2, 8})),
            graph_output(activation(3, "y", {2, 2, 8}))};
}

// A RELU whose output record (0.15) differs from its input's (0.05).
std::vector<host_op> requantizing_relu() {
    const dims_t d{1, 4, 4, 8};
    return {graph_input(activation(1, "x", d)),
            unary(BREM_ADAPTOR_OP_RELU, "relu", activation(1, "x", d), activation(2, "y", d, kInt8, 0.15f)),
            graph_output(activation(2, "y", d, kInt8, 0.15f))};
}

struct table_row {
    const char* name;
    std::vector<host_op> (*network)();
};
void PrintTo(const table_row& row, std::ostream* os) { *os << row.name; }

class ConverterTable : public ConverterGuide, public ::testing::WithParamInterface<table_row> {};

TEST_P(ConverterTable, Compiles) { expect_compiles(GetParam().network()); }

const table_row kTableRows[] = {
    {"gather", gather_rows},
    {"minimum", minimum},
    {"maximum", maximum},
    {"subtract", subtract},
    {"strided_slice_with_shrink", strided_slice_with_shrink},
    {"requantizing_relu", requantizing_relu},
};
INSTANTIATE_TEST_SUITE_P(Rows, ConverterTable, ::testing::ValuesIn(kTableRows), zun_test_row_name());

// Gathered rows 2, 0, 1 of x (r, c) = 0.05 (8r + c - 16): the copies of
// those rows.
TEST_F(ConverterGuide, GatherTakesTheIndexedRows) {
    zun_test_graph_evaluator::values x(32);
    for (size_t k = 0; k < x.size(); ++k) {
        x[k] = 0.05 * (static_cast<double>(k) - 16.0);
    }
    std::vector<double> expected;
    for (size_t row : {2u, 0u, 1u}) {
        expected.insert(expected.end(), x.begin() + row * 8, x.begin() + row * 8 + 8);
    }
    ASSERT_EQ(oracle(gather_rows(), 1), "");
    expect_staged_outputs(x, "y", expected);
}

// x (1, i, j, c) = 0.05 (32i + 8j + c - 64): the slice keeps rows 1 and 2,
// columns 0 and 2, every channel.
TEST_F(ConverterGuide, StridedSliceKeepsRowsOneTwoAndEvenColumns) {
    zun_test_graph_evaluator::values x(128);
    for (size_t k = 0; k < x.size(); ++k) {
        x[k] = 0.05 * (static_cast<double>(k) - 64.0);
    }
    std::vector<double> expected;
    for (size_t i : {1u, 2u}) {
        for (size_t j : {0u, 2u}) {
            for (size_t c = 0; c < 8; ++c) {
                expected.push_back(x[i * 32 + j * 8 + c]);
            }
        }
    }
    ASSERT_EQ(oracle(strided_slice_with_shrink(), 1), "");
    expect_staged_outputs(x, "y", expected);
}

// On the output's grid of 0.15: 0.35 -> 2.33 steps -> 0.3; 0.45 -> 0.45;
// -0.3 -> 0; 1.0 -> 6.67 steps -> 1.05.
TEST_F(ConverterGuide, ReluRequantizesOntoItsOutputRecord) {
    ASSERT_EQ(oracle(requantizing_relu(), 1), "");
    expect_staged_outputs(0.35, {{"y", 0.3}}, 128);
    expect_staged_outputs(0.45, {{"y", 0.45}}, 128);
    expect_staged_outputs(-0.3, {{"y", 0.0}}, 128);
    expect_staged_outputs(1.0, {{"y", 1.05}}, 128);
}

// ---- Activations a layer takes in ----
//
// x -> layer -> c (INT8, scale 0.1: [-12.8, 12.7]) -> activation -> y. The
// layer takes the activation in where every value the layer's record rounds
// or clamps to one of its points gives, through the activation, a value
// within one step of y from the activation of that point (clamped to y's
// record); RELU and CLIP where c's record holds, on a grid not coarser than
// y's, what y holds of the clamp. Otherwise the activation is an addition
// of zero of its own (FUSED_ELEM_ADD). The same at versions 0 and 4.

enum class layer_kind { conv, depthwise, transposed, fully_connected };

struct activation_case {
    std::string name;
    layer_kind kind;
    BremAdaptor_OpType_t code;
    float c_scale;
    float y_scale;
    int32_t y_offset;
    uint32_t version;
    bool own_layer;
};

// The layer of `kind` from x to c: a 1 x 1 convolution [1, 8, 8, 8] to 16
// channels, a 3 x 3 depthwise one (padding 1) on 8, a 2 x 2 transposed one
// of stride 2 from [1, 4, 4, 8] to [1, 8, 8, 16], a fully connected [1, 16]
// to 16; weights of 0.01 cycling -2 .. 2, zero biases.
std::vector<host_op> layer_then(const activation_case& a) {
    dims_t in{1, 8, 8, 8};
    dims_t out{1, 8, 8, 16};
    host_op layer(BREM_ADAPTOR_OP_CONV2D, "layer");
    switch (a.kind) {
    case layer_kind::conv:
        layer.input(activation(1, "x", in)).input(cycled_weight(2, "w", kInt8, 1, 8, 16, 0));
        layer.property(int_property(0, {1, 1}));
        break;
    case layer_kind::depthwise:
        out = in;
        layer = host_op(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "layer");
        layer.input(activation(1, "x", in)).input(cycled_weight(2, "w", kInt8, 3, 1, 8, 0));
        layer.property(int_property(0, {1, 1})).property(int_property(1, {1, 1, 1, 1}));
        break;
    case layer_kind::transposed:
        in = {1, 4, 4, 8};
        layer = host_op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "layer");
        layer.input(activation(1, "x", in)).input(cycled_weight(2, "w", kInt8, 2, 8, 16, 0));
        layer.property(int_property(0, {2, 2}));
        break;
    case layer_kind::fully_connected: {
        in = {1, 16};
        out = {1, 16};
        layer = host_op(BREM_ADAPTOR_OP_FULLY_CONNECTED, "layer");
        host_tensor w(2, "w", kInt8, {16, 16});
        std::vector<int8_t> values(256);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
        }
        w.constant(values).per_tensor(0.01f, 0, 8);
        layer.input(activation(1, "x", in)).input(w);
        layer.property(int_property(0, {0}));
        break;
    }
    }
    const host_tensor c = activation(4, "c", out, kInt8, a.c_scale);
    layer.input(zero_bias(3, "b", kInt8, out.back())).output(c);
    host_tensor y(5, "y", kInt8, out);
    y.per_tensor(a.y_scale, a.y_offset, 8);
    host_op act = unary(a.code, "act", c, y);
    if (a.code == BREM_ADAPTOR_OP_CLIP) {
        act.property(float_property(0, {0.0f})).property(float_property(1, {6.0f}));
    }
    return {graph_input(activation(1, "x", in)), layer, act, graph_output(y)};
}

uint32_t fused_layer_of(layer_kind kind) {
    switch (kind) {
    case layer_kind::transposed:
        return IXO_OP_FUSED_DECONV;
    case layer_kind::fully_connected:
        return IXO_OP_FUSED_GEMM;
    default:
        return IXO_OP_FUSED_CONVOLUTION;
    }
}

void PrintTo(const activation_case& c, std::ostream* os) { *os << c.name; }

// Hand-worked per activation, c's step 0.1 (half a step 0.05) unless named:
//  relu: y on c's record; folds.
//  sigmoid onto 1/256 (offset 128: [0, 255/256]): slope up to 1/4, 0.05 x
//    1/4 = 0.0125 > 1/256: a layer of its own.
//  tanh onto 1/128: slope up to 1, 0.05 > 1/128: its own.
//  hard swish onto 0.1: slope up to 1.5 (at 3), 0.05 x 1.5 = 0.075 <= 0.1;
//    below -3 it is 0 and above 3 the identity over a whole interval: folds.
//  hard swish onto 0.05: 0.075 > 0.05: its own.
//  gelu onto 0.1: slope up to 1.13 (near 1.5), 0.05 x 1.13 = 0.057 <= 0.1;
//    near 0 below -12.75 and the output maximum 12.7 is within 28: folds.
//  exp onto 0.05 ([-6.4, 6.35]): slope 6.35 where exp reaches the top,
//    0.05 x 6.35 = 0.32 > 0.05: its own.
//  clip (0, 6) onto 6/255 (offset 128: [0, 6]) behind c of 0.1: y's grid is
//    finer than c's: its own; behind c of 0.05 ([-6.4, 6.35]) onto 0.05
//    (offset 128: [0, 12.75]): c holds [0, 6] on y's grid: folds.
std::vector<activation_case> activation_cases() {
    struct form {
        const char* name;
        BremAdaptor_OpType_t code;
        float c_scale, y_scale;
        int32_t y_offset;
        bool own_layer;
        bool conv_only;
    };
    const form forms[] = {
        {"relu", BREM_ADAPTOR_OP_RELU, 0.1f, 0.1f, 0, false, false},
        {"sigmoid", BREM_ADAPTOR_OP_SIGMOID, 0.1f, 1.0f / 256.0f, 128, true, false},
        {"tanh", BREM_ADAPTOR_OP_TANH, 0.1f, 1.0f / 128.0f, 0, true, false},
        {"hard_swish_same_step", BREM_ADAPTOR_OP_HARD_SWISH, 0.1f, 0.1f, 0, false, false},
        {"hard_swish_half_step", BREM_ADAPTOR_OP_HARD_SWISH, 0.1f, 0.05f, 0, true, false},
        {"gelu", BREM_ADAPTOR_OP_GELU, 0.1f, 0.1f, 0, false, true},
        {"exp", BREM_ADAPTOR_OP_EXP, 0.1f, 0.05f, 0, true, true},
        {"relu6_finer", BREM_ADAPTOR_OP_CLIP, 0.1f, 6.0f / 255.0f, 128, true, true},
        {"relu6_same_step", BREM_ADAPTOR_OP_CLIP, 0.05f, 0.05f, 128, false, true},
    };
    const std::pair<layer_kind, const char*> kinds[] = {{layer_kind::conv, "conv"},
                                                        {layer_kind::depthwise, "depthwise"},
                                                        {layer_kind::transposed, "transposed"},
                                                        {layer_kind::fully_connected, "fully_connected"}};
    std::vector<activation_case> cases;
    for (const auto& [kind, kind_name] : kinds) {
        for (const form& f : forms) {
            for (uint32_t version : {0u, 4u}) {
                if (f.conv_only && kind != layer_kind::conv) {
                    continue;
                }
                cases.push_back({std::string(kind_name) + "_" + f.name + "_v" + std::to_string(version), kind, f.code,
                                 f.c_scale, f.y_scale, f.y_offset, version, f.own_layer});
            }
        }
    }
    return cases;
}

class ActivationsTakenIn : public ConverterGuide, public ::testing::WithParamInterface<activation_case> {};

TEST_P(ActivationsTakenIn, OrAreAnAdditionOfTheirOwn) {
    const activation_case& a = GetParam();
    ASSERT_EQ(compile(layer_then(a), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, a.version}}), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    const std::vector<uint32_t> codes = layers();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), fused_layer_of(a.kind)), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), IXO_OP_FUSED_ELEM_ADD), a.own_layer ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ActivationsTakenIn, ::testing::ValuesIn(activation_cases()), zun_test_row_name());

// The table a lookup activation of its own reads: c's values rescaled onto
// 2^-20, by 0.1 x 2^20 = 104857.6, held as 104858 / 2^0.
TEST_F(ConverterGuide, ActivationOfItsOwnReadsItsTableOnTwoToTheMinus20) {
    const activation_case tanh{"tanh", layer_kind::conv, BREM_ADAPTOR_OP_TANH, 0.1f, 1.0f / 128.0f, 0, 4, true};
    mOps = layer_then(tanh);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
    ASSERT_EQ(build_and_finalize(kVersion4), kOk);
    const std::string log = capture.take();
    EXPECT_EQ(zun_test_lines_with(log, "WARNING: node act (TANH): the loss above is in its rescaling onto its "
                                       "activation table's grid of 2^-20 by 104857.6, held as 104858 / 2^0")
                  .size(),
              1u)
        << log;
}

// ---- What a bilinear resize costs ----

// x [1, 16, 16, 8] -> RESIZE_BILINEAR by 2 -> [1, 32, 32, 8]: an edge PAD of
// one row and column on each side, [1, 18, 18, 8] = 2592 elements, a
// software layer, in front of the transposed convolution, at both versions.
class BilinearResizeCost : public ConverterGuide, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BilinearResizeCost, IsAPadInFrontOfATransposedConvolution) {
    ASSERT_EQ(compile(bilinear_upscale({1, 16, 16, 8}, {1, 32, 32, 8}),
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()}}),
              kOk)
        << mLog;
    const zun_test_ixo_layer_view view(model());
    ASSERT_EQ(view.count_of(IXO_OP_PAD), 1u);
    EXPECT_EQ(view.count_of(IXO_OP_FUSED_DECONV), 1u);
    const zun_test_ixo_layer_view::layer* pad = view.first(IXO_OP_PAD);
    EXPECT_FALSE(pad->offloaded);
    EXPECT_EQ(view.elements(pad->outputs), std::vector<uint64_t>{2592});
    ASSERT_EQ(view.readers(pad->outputs[0]).size(), 1u);
    EXPECT_EQ(view.readers(pad->outputs[0])[0]->op, IXO_OP_FUSED_DECONV);
}

INSTANTIATE_TEST_SUITE_P(Versions, BilinearResizeCost, ::testing::Values(0u, 4u));

// ---- A standalone PAD in front of a convolution ----

struct pad_case {
    std::string name;
    int32_t mode;      // 0 constant zero, 3 edge
    int32_t conv_pad;  // the convolution's own padding on each side
    uint32_t version;
    uint32_t pad_split;  // key 6
    bool joins;
};

void PrintTo(const pad_case& c, std::ostream* os) { *os << c.name; }

// x [1, 8, 8, 8] -> PAD (1 on each side of H and W) -> [1, 10, 10, 8] -> 3 x
// 3 convolution of padding `conv_pad` -> y.
std::vector<host_op> pad_then_conv(const pad_case& c) {
    const dims_t in{1, 8, 8, 8};
    const dims_t padded{1, 10, 10, 8};
    const dims_t out = c.conv_pad == 1 ? padded : in;
    const host_tensor y = activation(5, "y", out, kInt8, 0.1f);
    return {graph_input(activation(1, "x", in)),
            pad("pad", activation(1, "x", in), activation(2, "p", padded), c.mode, {0, 0, 1, 1, 1, 1, 0, 0}),
            padded_conv("conv", activation(2, "p", padded), cycled_weight(3, "w", kInt8, 3, 8, 8, 0),
                        zero_bias(4, "b", kInt8, 8), y, c.conv_pad),
            graph_output(y)};
}

// A zero PAD joins the convolution behind it (VALID or padded) at every
// value of key 6 and both versions; an edge PAD stays a software layer.
std::vector<pad_case> pad_cases() {
    struct form {
        const char* name;
        int32_t mode, conv_pad;
        bool joins;
    };
    const form forms[] = {{"zero_pad_valid_conv", 0, 0, true},
                          {"zero_pad_padded_conv", 0, 1, true},
                          {"edge_pad_valid_conv", 3, 0, false}};
    std::vector<pad_case> cases;
    for (const form& f : forms) {
        for (uint32_t version : {0u, 4u}) {
            for (uint32_t key : {0u, 1u}) {
                cases.push_back({std::string(f.name) + "_v" + std::to_string(version) + "_key6_" + std::to_string(key),
                                 f.mode, f.conv_pad, version, key, f.joins});
            }
        }
    }
    return cases;
}

class StandalonePad : public ConverterGuide, public ::testing::WithParamInterface<pad_case> {};

TEST_P(StandalonePad, JoinsTheConvolutionWhereItIsZero) {
    const pad_case& c = GetParam();
    ASSERT_EQ(compile(pad_then_conv(c),
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, c.version}, {BREM_ADAPTOR_CONFIG_PAD_SPLIT, c.pad_split}}),
              kOk)
        << mLog;
    const zun_test_ixo_layer_view view(model());
    EXPECT_EQ(view.count_of(IXO_OP_FUSED_CONVOLUTION), 1u);
    ASSERT_EQ(view.count_of(IXO_OP_PAD), c.joins ? 0u : 1u);
    if (!c.joins) {
        EXPECT_FALSE(view.first(IXO_OP_PAD)->offloaded);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StandalonePad, ::testing::ValuesIn(pad_cases()), zun_test_row_name());

}  // namespace
