// What docs/host_reference.md tells a host about defaults and options the
// records alone do not show, through the C API: the softmax axis left out,
// a fixed-point MATMUL with a constant operand, what batch-norm folding
// (configuration key 4) changes, the fully connected layer's one property,
// the order inside stride and kernel lists, the layers the library adds
// around UINT8 data, between layouts and in front of a concatenation, the
// warnings a host meets, what layer fusion does to a float network, INT64
// biases, how the operators a converter maps compile, when a pool folds into
// the convolution before it, the GEMM rule's padding, the additions in front
// of a softmax and the transposes around 16-bit sums.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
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

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
using config_list = std::vector<BremAdaptor_Config_t>;

config_list at_version(uint32_t version) { return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, version}}; }
config_list with_bn_fold(uint32_t version, uint32_t fold) {
    return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, version}, {BREM_ADAPTOR_CONFIG_BN_FOLD, fold}};
}

// One network compiled in a graph of its own: the status of the first step
// that failed, the model binary (empty unless everything succeeded) and the
// log at warning level.
struct compiled {
    int32_t status = kOk;
    std::vector<uint8_t> binary;
    std::string log;

    std::vector<uint32_t> layers() const {
        std::vector<uint32_t> codes;
        for (const zun_test_ixo_layer& layer : zun_test_read_ixo(binary).layers) {
            codes.push_back(layer.op_code);
        }
        return codes;
    }
    size_t count(uint32_t code) const {
        const std::vector<uint32_t> codes = layers();
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }
};

class HostReferenceClaims : public sandbox_test {
protected:
    static compiled compile(std::vector<host_op> ops, const config_list& config) {
        compiled out;
        BremAdaptor_GraphHandle_t graph = nullptr;
        EXPECT_EQ(BremAdaptor_init("claims", &graph), kOk);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
        for (host_op& op : ops) {
            if (out.status == kOk) {
                out.status = BremAdaptor_add_node(graph, op.config());
            }
        }
        if (out.status == kOk) {
            out.status = BremAdaptor_graph_generate(graph);
        }
        const int32_t configured = BremAdaptor_set_config(graph, static_cast<uint32_t>(config.size()), config.data());
        if (out.status == kOk) {
            out.status = configured != kOk ? configured : BremAdaptor_finalize(graph);
        }
        if (out.status == kOk) {
            uint32_t size = 0;
            EXPECT_EQ(BremAdaptor_serialize_size(graph, &size), kOk);
            out.binary.resize(size);
            EXPECT_EQ(BremAdaptor_serialize(graph, out.binary.data(), size), kOk);
        }
        out.log = capture.take();
        EXPECT_EQ(BremAdaptor_deinit(graph), kOk);
        return out;
    }
    static void expect_sound(const compiled& c) {
        ASSERT_EQ(c.status, kOk) << c.log;
        const zun_test_ixo_model model = zun_test_read_ixo(c.binary);
        EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    }
};

// ---- The softmax axis left out is the last one ----

// input [1, 2, 16] -> (log-)softmax -> output, INT8: with key 0 left out,
// -1 or 2 the rows of 16 are normalised; axis 0 normalises over the batch of
// one (every value 1), a different layer.
std::vector<host_op> softmax_rows(BremAdaptor_OpType_t code, std::optional<int32_t> axis) {
    const bool log = code == BREM_ADAPTOR_OP_LOG_SOFTMAX;
    host_tensor in(1, "x", kInt8, {1, 2, 16});
    in.per_tensor(0.1f, 0, 8);
    host_tensor out(2, "y", kInt8, {1, 2, 16});
    out.per_tensor(log ? 0.1f : 1.0f / 256.0f, log ? 0 : 128, 8);
    host_op op = unary(code, "softmax", in, out);
    if (axis) {
        op.property(int_property(0, {*axis}));
    }
    return {graph_input(in), op, graph_output(out)};
}

class SoftmaxAxisDefault : public HostReferenceClaims, public ::testing::WithParamInterface<BremAdaptor_OpType_t> {};

TEST_P(SoftmaxAxisDefault, LeftOutIsTheLastAxis) {
    const compiled none = compile(softmax_rows(GetParam(), std::nullopt), at_version(4));
    const compiled minus_one = compile(softmax_rows(GetParam(), -1), at_version(4));
    const compiled last = compile(softmax_rows(GetParam(), 2), at_version(4));
    const compiled first = compile(softmax_rows(GetParam(), 0), at_version(4));
    expect_sound(none);
    expect_sound(first);
    EXPECT_EQ(none.binary, minus_one.binary);
    EXPECT_EQ(none.binary, last.binary);
    EXPECT_NE(none.binary, first.binary);
}

INSTANTIATE_TEST_SUITE_P(Codes, SoftmaxAxisDefault,
                         ::testing::Values(BREM_ADAPTOR_OP_SOFTMAX, BREM_ADAPTOR_OP_LOG_SOFTMAX),
                         [](const ::testing::TestParamInfo<BremAdaptor_OpType_t>& info) {
                             return info.param == BREM_ADAPTOR_OP_SOFTMAX ? "Softmax" : "LogSoftmax";
                         });

// ---- A fixed-point MATMUL with a constant operand ----

// x [lead..., 1, 32] (INT8) x constant W [lead..., 32, 32] -> [lead..., 1,
// 32], or W x x [lead..., 32, 1] with the constant first. Leading dimensions
// of 1 are squeezed away and the product becomes a GEMM layer; a leading
// dimension above 1 keeps the MATMUL, whose layer takes no constant.
struct matmul_row {
    const char* name;
    dims_t lead;
    bool constant_first;
    uint32_t version;
    bool compiles;
};
void PrintTo(const matmul_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> constant_matmul(const matmul_row& row) {
    const size_t batch = row.lead.empty() ? 1 : row.lead.front();
    std::vector<int8_t> values(32 * 32 * batch);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
    }
    dims_t x_dims = row.lead, w_dims = row.lead;
    x_dims.insert(x_dims.end(), {row.constant_first ? 32u : 1u, row.constant_first ? 1u : 32u});
    w_dims.insert(w_dims.end(), {32u, 32u});
    host_tensor weight(2, "w", kInt8, w_dims);
    weight.per_tensor(0.01f, 0, 8).constant(values);
    const host_tensor x = activation(1, "x", x_dims, kInt8, 0.1f);
    const host_tensor y = activation(3, "y", x_dims, kInt8, 0.1f);
    host_op matmul(BREM_ADAPTOR_OP_MATMUL, "mm_1");
    if (row.constant_first) {
        matmul.input(weight).input(x);
    } else {
        matmul.input(x).input(weight);
    }
    matmul.output(y);
    return {graph_input(x), matmul, graph_output(y)};
}

class ConstantMatmul : public HostReferenceClaims, public ::testing::WithParamInterface<matmul_row> {};

TEST_P(ConstantMatmul, CompilesAsAGemmUnlessABatchStays) {
    const matmul_row& row = GetParam();
    const compiled c = compile(constant_matmul(row), at_version(row.version));
    if (row.compiles) {
        expect_sound(c);
        EXPECT_EQ(c.count(IXO_OP_FUSED_GEMM), 1u);
        EXPECT_EQ(c.count(IXO_OP_MATMUL), 0u);
    } else {
        EXPECT_EQ(c.status, BREM_ADAPTOR_ERROR_COMPILE);
        EXPECT_EQ(zun_test_lines_with(c.log, "node mm_1 (MATMUL) refused: a fixed-point matmul multiplies two "
                                             "computed operands")
                      .size(),
                  1u)
            << c.log;
    }
}

const matmul_row kMatmulRows[] = {
    {"matrix_v4", {}, false, 4, true},
    {"matrix_v0", {}, false, 0, true},
    {"constant_first_v4", {}, true, 4, true},
    {"constant_first_v0", {}, true, 0, true},
    {"batch_of_one_v4", {1}, false, 4, true},
    {"batch_of_two_v4", {2}, false, 4, false},
    {"batch_of_two_v0", {2}, false, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, ConstantMatmul, ::testing::ValuesIn(kMatmulRows), zun_test_row_name());

// ---- Batch-norm folding (configuration key 4) ----

// input [1, 4, 4, 8] -> 1 x 1 convolution (8 filters) and a batch norm of
// FLOAT32 scale 0.5 and shift 0.25 after or before it -> output; INT8 data
// and weights, or FLOAT32 throughout (a float network).
std::vector<host_op> conv_and_batchnorm(bool bn_after, bool float_network) {
    const dims_t d{1, 4, 4, 8};
    const int32_t type = float_network ? kFloat : kInt8;
    host_tensor scale(2, "bn_scale", kFloat, {8});
    scale.constant(std::vector<float>(8, 0.5f));
    host_tensor shift(3, "bn_shift", kFloat, {8});
    shift.constant(std::vector<float>(8, 0.25f));
    const host_tensor x = activation(1, "input", d, type);
    const host_tensor mid = activation(4, "mid", d, type);
    const host_tensor y = activation(7, "out", d, type, 0.1f);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(bn_after ? mid : x).input(scale).input(shift).output(bn_after ? y : mid);
    host_op conv = padded_conv("conv_1", bn_after ? x : mid, cycled_weight(5, "weight", type, 1, 8, 8, 0),
                               zero_bias(6, "bias", type, 8), bn_after ? mid : y);
    if (bn_after) {
        return {graph_input(x), conv, bn, graph_output(y)};
    }
    return {graph_input(x), bn, conv, graph_output(y)};
}

using BatchnormFold = HostReferenceClaims;

// Fixed point, key 0: layer fusion takes a batch norm behind a convolution
// into the convolution's layer, so no batch-norm layer remains; any key but
// 1 leaves the fixed-point compile as it is.
TEST_F(BatchnormFold, FixedPointFusionTakesABatchnormBehindAConvolutionWithKeyZero) {
    const compiled zero = compile(conv_and_batchnorm(true, false), with_bn_fold(4, 0));
    const compiled two = compile(conv_and_batchnorm(true, false), with_bn_fold(4, 2));
    expect_sound(zero);
    EXPECT_EQ(zero.count(IXO_OP_FUSED_CONVOLUTION), 1u);
    EXPECT_EQ(zero.count(IXO_OP_BATCHNORM), 0u);
    EXPECT_EQ(zero.binary, two.binary);
}

// Fixed point, key 0: a batch norm in front of a convolution is not folded;
// it runs as a layer of its own (a fused 1 x 1 pool carrying it) before the
// convolution's.
TEST_F(BatchnormFold, FixedPointBatchnormBeforeAConvolutionIsALayerOfItsOwn) {
    const compiled zero = compile(conv_and_batchnorm(false, false), with_bn_fold(4, 0));
    const compiled two = compile(conv_and_batchnorm(false, false), with_bn_fold(4, 2));
    expect_sound(zero);
    EXPECT_EQ(zero.count(IXO_OP_FUSED_CONVOLUTION), 1u);
    EXPECT_EQ(zero.count(IXO_OP_FUSED_MAXPOOL), 1u);
    EXPECT_EQ(zero.binary, two.binary);
}

// Fixed point, key 1: the fold rewrites FLOAT32 weights only, so next to
// INT8 weights it is refused, naming the batch norm and the key.
class FixedPointBatchnormFoldOn : public HostReferenceClaims, public ::testing::WithParamInterface<bool> {};

TEST_P(FixedPointBatchnormFoldOn, IsRefusedNamingTheBatchnorm) {
    const compiled one = compile(conv_and_batchnorm(GetParam(), false), with_bn_fold(4, 1));
    EXPECT_EQ(one.status, BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_EQ(zun_test_lines_with(one.log, "node bn_1 (BATCHNORM) refused: batch-norm folding (host key 4)").size(),
              1u)
        << one.log;
}
INSTANTIATE_TEST_SUITE_P(Sides, FixedPointBatchnormFoldOn, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "After" : "Before"; });

// Float network (version 0): key 0 keeps a batch-norm layer; any non-zero
// key folds it into the convolution's weights and bias, on either side.
class FloatBatchnormFold : public HostReferenceClaims, public ::testing::WithParamInterface<bool> {};

TEST_P(FloatBatchnormFold, AnyNonZeroKeyFoldsIntoTheWeights) {
    const compiled zero = compile(conv_and_batchnorm(GetParam(), true), with_bn_fold(0, 0));
    const compiled one = compile(conv_and_batchnorm(GetParam(), true), with_bn_fold(0, 1));
    const compiled two = compile(conv_and_batchnorm(GetParam(), true), with_bn_fold(0, 2));
    expect_sound(zero);
    expect_sound(one);
    EXPECT_EQ(zero.count(IXO_OP_BATCHNORM), 1u);
    EXPECT_EQ(one.count(IXO_OP_BATCHNORM), 0u);
    EXPECT_EQ(one.count(IXO_OP_CONV), 1u);
    EXPECT_EQ(one.binary, two.binary);
}
INSTANTIATE_TEST_SUITE_P(Sides, FloatBatchnormFold, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "After" : "Before"; });

// ---- Batch-norm parameter types ----

// The fixed-point batch norm behind the convolution with scale 0.5 and
// shift 0.25 in `type` (integers 5 and 2 at 0.1 and 0.125): every type
// compiles, its parameters re-recorded for the accumulator with a warning.
std::vector<host_op> typed_batchnorm(int32_t type) {
    std::vector<host_op> ops = conv_and_batchnorm(true, false);
    host_tensor& scale = ops[2].inputs[1];
    host_tensor& shift = ops[2].inputs[2];
    scale.data_type = type;
    shift.data_type = type;
    switch (type) {
        case kInt8:
            scale.per_tensor(0.1f, 0, 8).constant(std::vector<int8_t>(8, 5));
            shift.per_tensor(0.125f, 0, 8).constant(std::vector<int8_t>(8, 2));
            break;
        case kInt16:
            scale.per_tensor(0.1f, 0, 16).constant(std::vector<int16_t>(8, 5));
            shift.per_tensor(0.125f, 0, 16).constant(std::vector<int16_t>(8, 2));
            break;
        case kInt32:
            scale.per_tensor(0.1f, 0, 32).constant(std::vector<int32_t>(8, 5));
            shift.per_tensor(0.125f, 0, 32).constant(std::vector<int32_t>(8, 2));
            break;
        case kUint8:
            scale.per_tensor(0.1f, 0, 8).constant(std::vector<uint8_t>(8, 5));
            shift.per_tensor(0.125f, 0, 8).constant(std::vector<uint8_t>(8, 2));
            break;
        default:  // FLOAT32 as built
            break;
    }
    return ops;
}

class BatchnormParameterTypes : public HostReferenceClaims, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BatchnormParameterTypes, CompileWithTheOverridingWarnings) {
    const compiled c = compile(typed_batchnorm(GetParam()), at_version(4));
    expect_sound(c);
    EXPECT_EQ(zun_test_lines_with(c.log, "WARNING: Overriding Batchnorm scale quant: bn_scale").size(), 1u) << c.log;
    EXPECT_EQ(zun_test_lines_with(c.log, "WARNING: Overriding Batchnorm bias quant: bn_shift").size(), 1u) << c.log;
}
INSTANTIATE_TEST_SUITE_P(Types, BatchnormParameterTypes, ::testing::Values(kFloat, kInt8, kInt16, kInt32, kUint8));

// ---- The fully connected layer's one property ----

// x [1, 32] -> fully connected ([16, 32] INT8 weight of ones) -> [1, 16].
host_op fully_connected() {
    host_tensor weight(2, "w", kInt8, {16, 32});
    weight.per_tensor(0.01f, 0, 8).constant(std::vector<int8_t>(512, 1));
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(activation(1, "x", {1, 32}, kInt8, 0.1f)).input(weight).output(activation(3, "y", {1, 16}, kInt8, 0.1f));
    return fc;
}

using FullyConnectedProperty = HostReferenceClaims;

TEST_F(FullyConnectedProperty, ValidateNeedsExactlyOne) {
    host_op none = fully_connected();
    EXPECT_EQ(BremAdaptor_validate_node(none.config()), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
    host_op one = fully_connected();
    one.property(int_property(0, {0}));
    EXPECT_EQ(BremAdaptor_validate_node(one.config()), kOk);
    host_op two = fully_connected();
    two.property(int_property(0, {0})).property(int_property(0, {0}));
    EXPECT_EQ(BremAdaptor_validate_node(two.config()), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
}

TEST_F(FullyConnectedProperty, AddNodeCompilesWithoutIt) {
    const host_tensor x = activation(1, "x", {1, 32}, kInt8, 0.1f);
    const host_tensor y = activation(3, "y", {1, 16}, kInt8, 0.1f);
    const compiled without = compile({graph_input(x), fully_connected(), graph_output(y)}, at_version(4));
    expect_sound(without);
    host_op with = fully_connected();
    with.property(int_property(0, {0}));
    EXPECT_EQ(compile({graph_input(x), with, graph_output(y)}, at_version(4)).binary, without.binary);
}

// ---- Height first in stride and kernel lists ----

// input [1, 8, 8, 8] -> 3 x 3 convolution, stride {2, 1}, padding {1, 1, 1,
// 1}: H = floor((8 + 2 - 3) / 2) + 1 = 4, W = (8 + 2 - 3) / 1 + 1 = 8, so
// the output is [1, 4, 8, 8]; declared [1, 8, 4, 8] it is refused.
std::vector<host_op> strided_conv(const dims_t& declared) {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(activation(1, "input", {1, 8, 8, 8}))
        .input(conv_weight(2, "weight", 8, 8, false))
        .input(conv_bias(3, "bias", 8, false))
        .output(activation(4, "out", declared, kInt8, 0.1f));
    conv.property(int_property(kStrideKey, {2, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
    return {graph_input(activation(1, "input", {1, 8, 8, 8})), conv,
            graph_output(activation(4, "out", declared, kInt8, 0.1f))};
}

// input [1, 8, 8, 8] -> max pool, kernel {4, 2}, stride {4, 2}: H = (8 -
// 4) / 4 + 1 = 2, W = (8 - 2) / 2 + 1 = 4.
std::vector<host_op> strided_pool(const dims_t& declared) {
    host_op pool = unary(BREM_ADAPTOR_OP_MAX_POOL, "pool_1", activation(1, "input", {1, 8, 8, 8}),
                         activation(2, "out", declared));
    pool.property(int_property(0, {4, 2})).property(int_property(1, {4, 2})).property(int_property(2, {0, 0, 0, 0}));
    return {graph_input(activation(1, "input", {1, 8, 8, 8})), pool, graph_output(activation(2, "out", declared))};
}

using HeightFirst = HostReferenceClaims;

TEST_F(HeightFirst, ConvolutionStride) {
    expect_sound(compile(strided_conv({1, 4, 8, 8}), at_version(4)));
    EXPECT_EQ(compile(strided_conv({1, 8, 4, 8}), at_version(4)).status, BREM_ADAPTOR_ERROR_COMPILE);
}

TEST_F(HeightFirst, PoolKernelAndStride) {
    expect_sound(compile(strided_pool({1, 2, 4, 8}), at_version(4)));
    EXPECT_EQ(compile(strided_pool({1, 4, 2, 8}), at_version(4)).status, BREM_ADAPTOR_ERROR_COMPILE);
}

// ---- Layers the library adds ----

using AddedLayers = HostReferenceClaims;

// input [1, 8, 8, c] -> 3 x 3 convolution (16 filters, padding 1) ->
// output: the accelerator layer reads and writes its channel-blocked
// layout, so a software TRANSPOSE converts the host's NHWC input before it
// and another its output back: three layers.
TEST_F(AddedLayers, ConvolutionBetweenNhwcGraphTensorsGetsTwoTransposes) {
    for (uint32_t channels : {1u, 8u}) {
        const host_tensor x = activation(1, "x", {1, 8, 8, channels});
        const host_tensor y = activation(4, "y", {1, 8, 8, 16}, kInt8, 0.1f);
        const compiled c = compile({graph_input(x),
                                    padded_conv("conv_1", x, cycled_weight(2, "w", kInt8, 3, channels, 16, 0),
                                                zero_bias(3, "b", kInt8, 16), y, 1),
                                    graph_output(y)},
                                   at_version(4));
        expect_sound(c);
        EXPECT_EQ(c.layers(), (std::vector<uint32_t>{IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_TRANSPOSE}))
            << channels << " channels";
    }
}

// input [1, 8, 6, 8] -> TRANSPOSE (0, 2, 1, 3) -> t [1, 6, 8, 8] -> 3 x 3
// convolution (16 filters, padding 1) -> output: the host's transpose of
// rows and columns right behind the graph input costs no layer. It
// compiles to a NOP in place of the layout transpose in front of the
// convolution (which reads the input's bytes in its own layout, rows and
// columns the other way round), then the convolution and the transpose of
// its output back to NHWC: as many layers and as much scratch as the
// network of t as its graph input, whose layout transpose takes the NOP's
// place.
TEST_F(AddedLayers, TransposeOfRowsAndColumnsBehindTheGraphInputCostsNoLayer) {
    const host_tensor x = activation(1, "x", {1, 8, 6, 8});
    const host_tensor t = activation(5, "t", {1, 6, 8, 8});
    const host_tensor y = activation(4, "y", {1, 6, 8, 16}, kInt8, 0.1f);
    auto conv = [&] {
        return padded_conv("conv_1", t, cycled_weight(2, "w", kInt8, 3, 8, 16, 0), zero_bias(3, "b", kInt8, 16), y, 1);
    };
    host_op transpose = unary(BREM_ADAPTOR_OP_TRANSPOSE, "transpose_1", x, t);
    transpose.property(int_property(0, {0, 2, 1, 3}));
    const compiled c = compile({graph_input(x), transpose, conv(), graph_output(y)}, at_version(4));
    expect_sound(c);
    EXPECT_EQ(c.layers(), (std::vector<uint32_t>{IXO_OP_NOP, IXO_OP_FUSED_CONVOLUTION, IXO_OP_TRANSPOSE}));
    const compiled without = compile({graph_input(t), conv(), graph_output(y)}, at_version(4));
    expect_sound(without);
    EXPECT_EQ(without.layers(),
              (std::vector<uint32_t>{IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_TRANSPOSE}));
    EXPECT_EQ(zun_test_read_ixo(c.binary).scratch, zun_test_read_ixo(without.binary).scratch);
}

// input [1, 8, 8, 16] (0.05) -> 3 x 3 convolution c (0.1) -> add(c, input)
// -> sum (0.2): the addition runs on NHWC, so the convolution's output is
// transposed back in front of it. The operands agree on the union of their
// ranges, c's: on 8 bits that is 0.1, where x re-stored moves by at most
// 0.05 (an odd number of its steps lies half way), a quarter of sum's step,
// so the sum stays within a step of the host's and the grid stays 8-bit:
// x = 0.15 (3 steps of 0.05) plus c = 0.1 gives 0.25 = 1.25 -> 1 step of
// 0.2, and x re-stored on 0.1 is 1.5 -> 2 steps = 0.2, 0.2 + 0.1 = 0.3 =
// 1.5 -> 2 steps, one off. Only x is requantized for the addition, by an
// addition of zero: requantize, transpose, convolution, transpose, add.
TEST_F(AddedLayers, ResidualAddRunsOnNhwcBehindATranspose) {
    const dims_t d{1, 8, 8, 16};
    const host_tensor x = activation(1, "x", d);
    const host_tensor c = activation(4, "c", d, kInt8, 0.1f);
    const host_tensor sum = activation(5, "sum", d, kInt8, 0.2f);
    host_op add(BREM_ADAPTOR_OP_ADD, "add_1");
    add.input(c).input(x).output(sum);
    const compiled out = compile({graph_input(x),
                                  padded_conv("conv_1", x, cycled_weight(2, "w", kInt8, 3, 16, 16, 0),
                                              zero_bias(3, "b", kInt8, 16), c, 1),
                                  add, graph_output(sum)},
                                 at_version(4));
    expect_sound(out);
    EXPECT_EQ(out.layers(), (std::vector<uint32_t>{IXO_OP_FUSED_ELEM_ADD, IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION,
                                                   IXO_OP_TRANSPOSE, IXO_OP_FUSED_ELEM_ADD}));
}

// UINT8 input (offset -128) -> 3 x 3 convolution (UINT8 weights) -> UINT8
// output: the network is compiled in INT8, with an element-wise layer that
// converts the graph input first and one that converts the output last.
TEST_F(AddedLayers, Uint8GraphDataGetsAConversionAtEachEnd) {
    const dims_t d{1, 8, 8, 8};
    host_tensor x(1, "x", kUint8, d);
    x.per_tensor(0.05f, -128, 8);
    host_tensor y(4, "y", kUint8, d);
    y.per_tensor(0.1f, -128, 8);
    host_tensor w(2, "w", kUint8, {3, 3, 8, 8});
    w.per_tensor(0.01f, -128, 8).constant(std::vector<uint8_t>(576, 130));
    host_tensor b(3, "b", kInt32, {8});
    b.per_tensor(0.0005f, 0, 32).constant(std::vector<int32_t>(8, 0));
    const compiled c = compile({graph_input(x), padded_conv("conv_1", x, w, b, y, 1), graph_output(y)}, at_version(4));
    expect_sound(c);
    const std::vector<uint32_t> layers = c.layers();
    ASSERT_GE(layers.size(), 3u);
    EXPECT_EQ(layers.front(), IXO_OP_FUSED_ELEM_ADD);
    EXPECT_EQ(layers.back(), IXO_OP_FUSED_ELEM_ADD);
    EXPECT_EQ(c.count(IXO_OP_FUSED_CONVOLUTION), 1u);
}

// A convolution without bias gets a zero bias named "zeros", put on the
// accumulator's record with a warning that names it.
TEST_F(AddedLayers, ConvolutionWithoutBiasWarnsAboutItsZeroBias) {
    const host_tensor x = activation(1, "x", {1, 8, 8, 8});
    const host_tensor y = activation(4, "y", {1, 8, 8, 8}, kInt8, 0.1f);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(x).input(conv_weight(2, "w", 8, 8, false)).output(y);
    same_conv(conv);
    const compiled c = compile({graph_input(x), conv, graph_output(y)}, at_version(4));
    expect_sound(c);
    EXPECT_EQ(zun_test_lines_with(c.log, "WARNING: Overriding bias tensor quant: zeros").size(), 1u) << c.log;
}

using layer_view = zun_test_ixo_layer_view::layer;

// The layers of a compiled network's binary.
zun_test_ixo_layer_view view_of(const compiled& c) { return zun_test_ixo_layer_view(zun_test_read_ixo(c.binary)); }

bool holds(const std::vector<uint64_t>& counts, uint64_t value) {
    return std::find(counts.begin(), counts.end(), value) != counts.end();
}

// ---- When a pool folds into the convolution before it ----

// x [1, h, w, 16] (INT8 on 0.05) -> 1 x 1 convolution (16 filters, stride
// `stride`) -> c (0.05) -> [RELU -> r (0.05)] -> pool of a `kh` x `kw`
// window and the same stride -> y (`pool_step`) -> output. The pool fold runs
// before activations are folded, so it takes a pool that reads the
// convolution's output itself; a RELU between them keeps the pool whole.
struct pool_fold_row {
    const char* name;
    uint32_t h, w;
    int32_t stride;
    bool relu;
    BremAdaptor_OpType_t pool;
    int32_t kh, kw;
    std::vector<uint32_t> layers;
    uint64_t conv_writes;  // elements of the convolution layer's output
    uint64_t pool_reads;   // elements the pool layer reads; 0: no pool layer
    float pool_step = 0.05f;
};
void PrintTo(const pool_fold_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> conv_then_pool(const pool_fold_row& row) {
    const uint32_t ch = row.h / static_cast<uint32_t>(row.stride), cw = row.w / static_cast<uint32_t>(row.stride);
    const dims_t conv_out{1, ch, cw, 16};
    const dims_t pooled{1, ch / static_cast<uint32_t>(row.kh), cw / static_cast<uint32_t>(row.kw), 16};
    const host_tensor x = activation(1, "x", {1, row.h, row.w, 16});
    const host_tensor c = activation(4, "c", conv_out);
    const host_tensor r = row.relu ? activation(5, "r", conv_out) : c;
    const host_tensor y = activation(6, "y", pooled, kInt8, row.pool_step);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(x).input(cycled_weight(2, "w", kInt8, 1, 16, 16, 0)).input(zero_bias(3, "b", kInt8, 16)).output(c);
    conv.property(int_property(kStrideKey, {row.stride, row.stride}))
        .property(int_property(kPaddingKey, {0, 0, 0, 0}))
        .property(int_property(kDilationKey, {1, 1}));
    host_op pool = unary(row.pool, "pool_1", r, y);
    pool.property(int_property(0, {row.kh, row.kw}))
        .property(int_property(1, {row.kh, row.kw}))
        .property(int_property(2, {0, 0, 0, 0}));
    std::vector<host_op> ops{graph_input(x), conv};
    if (row.relu) {
        ops.push_back(unary(BREM_ADAPTOR_OP_RELU, "relu_1", c, r));
    }
    ops.push_back(pool);
    ops.push_back(graph_output(y));
    return ops;
}

class PoolFolding : public HostReferenceClaims, public ::testing::WithParamInterface<pool_fold_row> {};

TEST_P(PoolFolding, TheConvolutionPoolsByTwoWhereKernelAndStrideAreEven) {
    const pool_fold_row& row = GetParam();
    const compiled c = compile(conv_then_pool(row), at_version(4));
    expect_sound(c);
    const zun_test_ixo_layer_view b = view_of(c);
    EXPECT_EQ(b.ops(), row.layers);
    const layer_view* conv = b.first(IXO_OP_FUSED_CONVOLUTION);
    ASSERT_NE(conv, nullptr);
    ASSERT_EQ(conv->outputs.size(), 1u);
    EXPECT_EQ(b.elements(conv->outputs[0]), row.conv_writes);
    const uint32_t pool_op = row.pool == BREM_ADAPTOR_OP_AVG_POOL ? IXO_OP_FUSED_AVGPOOL : IXO_OP_FUSED_MAXPOOL;
    const layer_view* pool = b.first(pool_op);
    if (row.pool_reads == 0) {
        EXPECT_EQ(pool, nullptr);
    } else {
        ASSERT_NE(pool, nullptr);
        EXPECT_TRUE(pool->offloaded);
        EXPECT_EQ(b.elements(pool->inputs), std::vector<uint64_t>{row.pool_reads});
    }
}

const std::vector<uint32_t> kConvOnly{IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_TRANSPOSE};
const std::vector<uint32_t> kAvgToOnePixel{IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_FUSED_AVGPOOL,
                                           IXO_OP_NOP};
const std::vector<uint32_t> kMaxPoolLayer{IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_FUSED_MAXPOOL,
                                          IXO_OP_TRANSPOSE};
const pool_fold_row kPoolFoldRows[] = {
    // 8 x 8 over the whole 8 x 8 map: kernel and stride even on both axes,
    // so the convolution pools by 2 x 2 (writes 4 x 4 x 16 = 256) and a 4 x
    // 4 pool of stride 4 stays, writing the 1 x 1 map a NOP hands out.
    {"whole_map_8x8", 8, 8, 1, false, BREM_ADAPTOR_OP_AVG_POOL, 8, 8, kAvgToOnePixel, 256, 256},
    // The same behind a RELU: nothing folds; the convolution writes 8 x 8 x
    // 16 = 1024 and the 8 x 8 pool reads them all.
    {"whole_map_8x8_relu", 8, 8, 1, true, BREM_ADAPTOR_OP_AVG_POOL, 8, 8, kAvgToOnePixel, 1024, 1024},
    // 2 x 2 of stride 2: what is left is 1 x 1 of stride 1, so the pool
    // goes; average and maximum alike.
    {"avg_2x2", 8, 8, 1, false, BREM_ADAPTOR_OP_AVG_POOL, 2, 2, kConvOnly, 256, 0},
    {"max_2x2", 8, 8, 1, false, BREM_ADAPTOR_OP_MAX_POOL, 2, 2, kConvOnly, 256, 0},
    {"max_2x2_relu", 8, 8, 1, true, BREM_ADAPTOR_OP_MAX_POOL, 2, 2, kMaxPoolLayer, 1024, 1024},
    // 4 x 4 max of stride 4: the convolution pools by 2, a 2 x 2 pool of
    // stride 2 stays, reading 4 x 4 x 16 and writing 2 x 2 x 16.
    {"max_4x4", 8, 8, 1, false, BREM_ADAPTOR_OP_MAX_POOL, 4, 4, kMaxPoolLayer, 256, 256},
    // 25 x 5 (a keyword spotter's pool): no axis with even kernel and
    // stride, nothing folds; the convolution writes 25 x 5 x 16 = 2000.
    {"odd_25x5", 25, 5, 1, false, BREM_ADAPTOR_OP_AVG_POOL, 25, 5, kAvgToOnePixel, 2000, 2000},
    // Behind a convolution of stride 2 nothing folds: it writes 8 x 8 x 16.
    {"strided_convolution", 16, 16, 2, false, BREM_ADAPTOR_OP_AVG_POOL, 8, 8, kAvgToOnePixel, 1024, 1024},
    // The convolution pools before rounding onto its own step 0.05: a 4 x 4
    // average that stays needs an output step of at least 0.05, so 0.04
    // keeps it whole, while a maximum that stays folds whatever its step; a
    // pool that goes needs at least 0.025: 0.04 folds, 0.02 keeps the 2 x 2
    // pool a layer.
    {"avg_4x4_finer_output", 8, 8, 1, false, BREM_ADAPTOR_OP_AVG_POOL, 4, 4,
     {IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_FUSED_AVGPOOL, IXO_OP_TRANSPOSE}, 1024, 1024, 0.04f},
    {"max_4x4_finer_output", 8, 8, 1, false, BREM_ADAPTOR_OP_MAX_POOL, 4, 4, kMaxPoolLayer, 256, 256, 0.04f},
    {"avg_2x2_step_above_half", 8, 8, 1, false, BREM_ADAPTOR_OP_AVG_POOL, 2, 2, kConvOnly, 256, 0, 0.04f},
    {"avg_2x2_step_under_half", 8, 8, 1, false, BREM_ADAPTOR_OP_AVG_POOL, 2, 2,
     {IXO_OP_TRANSPOSE, IXO_OP_FUSED_CONVOLUTION, IXO_OP_FUSED_AVGPOOL, IXO_OP_TRANSPOSE}, 1024, 1024, 0.02f},
};
INSTANTIATE_TEST_SUITE_P(Rows, PoolFolding, ::testing::ValuesIn(kPoolFoldRows), zun_test_row_name());

// ---- The GEMM rule ----

// x [n, k] (INT8 on 0.1) -> fully connected, weight [m, k] (INT8 on 0.01,
// values cycling -1 .. 1), no bias -> y [n, m] (0.1) -> output. M is the
// weight's output features, K its input features, N the data's rows.
struct gemm_row {
    const char* name;
    uint32_t n, k, m;
    bool offloaded;
    uint64_t gemm_writes;  // elements of the GEMM layer's output
    uint64_t weight;       // elements of the weight the GEMM reads
    std::vector<uint32_t> layers;
    int32_t output = kInt8;  // y's type (INT16 on 0.1 / 256)
};
void PrintTo(const gemm_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> classifier(const gemm_row& row) {
    std::vector<int8_t> values(size_t{row.m} * row.k);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 3) - 1);
    host_tensor weight(2, "fc_w", kInt8, {row.m, row.k});
    weight.per_tensor(0.01f, 0, 8).constant(values);
    const host_tensor x = activation(1, "x", {row.n, row.k}, kInt8, 0.1f);
    host_tensor y = activation(3, "y", {row.n, row.m}, kInt8, 0.1f);
    if (row.output == kInt16) {
        y.data_type = kInt16;
        y.per_tensor(0.1f / 256.0f, 0, 16);
    }
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(x).input(weight).output(y).property(int_property(0, {0}));
    return {graph_input(x), fc, graph_output(y)};
}

class GemmRule : public HostReferenceClaims, public ::testing::WithParamInterface<gemm_row> {};

TEST_P(GemmRule, MIsPaddedWhereTheProductIsWorthIt) {
    const gemm_row& row = GetParam();
    const compiled c = compile(classifier(row), at_version(4));
    expect_sound(c);
    const zun_test_ixo_layer_view b = view_of(c);
    EXPECT_EQ(b.ops(), row.layers);
    const layer_view* gemm = b.first(IXO_OP_FUSED_GEMM);
    ASSERT_NE(gemm, nullptr);
    EXPECT_EQ(gemm->offloaded, row.offloaded);
    ASSERT_EQ(gemm->outputs.size(), 1u);
    EXPECT_EQ(b.elements(gemm->outputs[0]), row.gemm_writes);
    EXPECT_TRUE(holds(b.elements(gemm->inputs), row.weight));
    if (row.gemm_writes != uint64_t{row.n} * row.m) {
        // The padded rows are cut off behind the layer: [n, M padded] ->
        // [n, m].
        const std::vector<const layer_view*> cut = b.readers(gemm->outputs[0]);
        ASSERT_EQ(cut.size(), 1u);
        ASSERT_EQ(cut[0]->outputs.size(), 1u);
        EXPECT_EQ(b.elements(cut[0]->outputs[0]), uint64_t{row.n} * row.m);
    }
}

const gemm_row kGemmRows[] = {
    // 12 classes from 64 features: M = 12 x N = 1 x K = 64 = 768
    // multiplications, above 512, so M is padded to 16 (a multiple of 8 for
    // 8-bit weights whose INT8 row fills 16 bytes): the weight [16, 64] =
    // 1024 elements, the layer writes [1, 16], and a NOP hands out its first
    // 12 values, the same bytes.
    {"classes_12_from_64", 1, 64, 12, true, 16, 1024, {IXO_OP_FUSED_GEMM, IXO_OP_NOP}},
    // From 32 features: 12 x 1 x 32 = 384, not above 512, and neither the
    // graph input nor the output beside it is an accelerator layer, so
    // nothing is padded; M = 12 fails the rule and the GEMM runs in software.
    {"classes_12_from_32", 1, 32, 12, false, 12, 384, {IXO_OP_FUSED_GEMM}},
    // M = 16, K = 32 need no padding: 512 multiplications run on the
    // accelerator as they are.
    {"classes_16_from_32", 1, 32, 16, true, 16, 512, {IXO_OP_FUSED_GEMM}},
    // Two rows of 32 features: 12 x 2 x 32 = 768, so M is padded; the layer
    // writes [2, 16] and a SLICE cuts each row back to 12.
    {"two_rows_12_from_32", 2, 32, 12, true, 32, 512, {IXO_OP_FUSED_GEMM, IXO_OP_SLICE}},
    // K = 40 is no multiple of the K factor 16 (128 bits / 8-bit weights):
    // 16 x 1 x 40 = 640 is above 512, so K is padded to 48 with zeros, the
    // weight [16, 48] = 768 elements and the data by a PAD in front.
    {"k_40_padded", 1, 40, 16, true, 16, 768, {IXO_OP_PAD, IXO_OP_FUSED_GEMM}},
    // M = 8 is a multiple of 8, and an INT16 row of 8 fills 16 bytes: 8 x 1
    // x 64 = 512, not above 512, yet no padding is needed.
    {"classes_8_int16_output", 1, 64, 8, true, 8, 512, {IXO_OP_FUSED_GEMM}, kInt16},
};
INSTANTIATE_TEST_SUITE_P(Rows, GemmRule, ::testing::ValuesIn(kGemmRows), zun_test_row_name());

// A MATMUL whose constant comes first, W [12, 64] (INT8 on 0.01) x x [64, 1]
// (INT8 on 0.1) -> y [12, 1]: M is W's 12 rows, K = 64, N = 1; 768
// multiplications, so M is padded to 16 as for the fully connected layer:
// the layer reads the weight [16, 64] and writes 16 values.
TEST_F(GemmRule, MIsTheRowsOfAConstantFirstOperand) {
    std::vector<int8_t> values(12 * 64);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 3) - 1);
    host_tensor weight(2, "w", kInt8, {12, 64});
    weight.per_tensor(0.01f, 0, 8).constant(values);
    const host_tensor x = activation(1, "x", {64, 1}, kInt8, 0.1f);
    const host_tensor y = activation(3, "y", {12, 1}, kInt8, 0.1f);
    host_op matmul(BREM_ADAPTOR_OP_MATMUL, "mm_1");
    matmul.input(weight).input(x).output(y);
    const compiled c = compile({graph_input(x), matmul, graph_output(y)}, at_version(4));
    expect_sound(c);
    const zun_test_ixo_layer_view b = view_of(c);
    const layer_view* gemm = b.first(IXO_OP_FUSED_GEMM);
    ASSERT_NE(gemm, nullptr);
    EXPECT_TRUE(gemm->offloaded);
    ASSERT_EQ(gemm->outputs.size(), 1u);
    EXPECT_EQ(b.elements(gemm->outputs[0]), 16u);
    EXPECT_TRUE(holds(b.elements(gemm->inputs), 16 * 64));
}

// ---- The additions in front of a fixed-point softmax ----

// x [1, n] (INT8 on `scale`) -> softmax (beta `beta`) -> y (INT8 on 1/256,
// offset 128) -> output. The layer reads its input on 2^-20 / beta through
// one conversion whose multiplier holds at most 65535 (shifts 0 to 20): a
// factor scale x beta x 2^20 above 65535 (scale x beta above about 0.0625)
// cannot be held, so the input is requantized onto 2^-20 / beta (INT32)
// first, with the warning; that ratio is the same factor, beyond one
// requantization too, so it takes two of equal ratio through the INT32 grid
// sqrt(scale x 2^-20 / beta): two additions of zero.
struct softmax_row {
    const char* name;
    uint32_t n;
    float scale;
    float beta;
    std::vector<uint32_t> layers;
    std::vector<bool> offloaded;  // per layer
};
void PrintTo(const softmax_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> logits_softmax(const softmax_row& row) {
    const host_tensor x = activation(1, "logits", {1, row.n}, kInt8, row.scale);
    host_tensor y(2, "probs", kInt8, {1, row.n});
    y.per_tensor(1.0f / 256.0f, 128, 8);
    host_op softmax = unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", x, y);
    softmax.property(float_property(1, {row.beta}));
    return {graph_input(x), softmax, graph_output(y)};
}

class SoftmaxInputConversion : public HostReferenceClaims, public ::testing::WithParamInterface<softmax_row> {};

TEST_P(SoftmaxInputConversion, TwoAdditionsWhereScaleTimesBetaPassesTheMultiplier) {
    const softmax_row& row = GetParam();
    const compiled c = compile(logits_softmax(row), at_version(4));
    expect_sound(c);
    const zun_test_ixo_layer_view b = view_of(c);
    EXPECT_EQ(b.ops(), row.layers);
    std::vector<bool> offloaded;
    for (const layer_view& layer : b.layers()) offloaded.push_back(layer.offloaded);
    EXPECT_EQ(offloaded, row.offloaded);
    const bool requantized = row.layers.size() == 3;
    EXPECT_EQ(zun_test_lines_with(c.log, "WARNING: Warning: Cannot approximate original scale, quantization will be "
                                         "overwritten")
                  .size(),
              requantized ? 1u : 0u)
        << c.log;
}

const std::vector<uint32_t> kTwoAdditions{IXO_OP_FUSED_ELEM_ADD, IXO_OP_FUSED_ELEM_ADD, IXO_OP_SOFTMAX};
const softmax_row kSoftmaxRows[] = {
    // 0.14217764 x 2^20 = 149085.4: two additions, each of ratio 386.1;
    // rows of 12 lie under the 16 elements of the element-wise rule and the
    // 256 of the softmax's, so all three run in software.
    {"logits_12", 12, 0.14217764f, 1.0f, kTwoAdditions, {false, false, false}},
    // Rows of 32: each addition holds 32 elements (16 or more; 40 or fewer,
    // beside the other, which runs on the accelerator), the softmax's row is
    // under 256.
    {"logits_32", 32, 0.14217764f, 1.0f, kTwoAdditions, {true, true, false}},
    // Rows of 256 (an INT32 row of 1024 bytes): all three on the accelerator.
    {"logits_256", 256, 0.14217764f, 1.0f, kTwoAdditions, {true, true, true}},
    // 0.05 x 2^20 = 52428.8 is held: no addition, no warning.
    {"fine_logits", 12, 0.05f, 1.0f, {IXO_OP_SOFTMAX}, {false}},
    // Beta counts: 0.05 x 2 x 2^20 = 104857.6 is not held.
    {"fine_logits_beta_2", 12, 0.05f, 2.0f, kTwoAdditions, {false, false, false}},
};
INSTANTIATE_TEST_SUITE_P(Rows, SoftmaxInputConversion, ::testing::ValuesIn(kSoftmaxRows), zun_test_row_name());

// ---- Transposes around a wide sum ----

// x [1, 8, 8, 16] (INT8 on 0.01) -> 3 x 3 convolution -> c (0.1); add_1(c, x)
// -> s (0.1) -> PRELU (slope 0.25) -> p (0.1); add_2(p, x) -> t (0.1) ->
// output. Each sum's operands lie (0.1 - 0.01) / 0.01 = 9 steps apart on an
// 8-bit grid of c's range, more than 5, so they agree on a 16-bit grid: c,
// p and x get an addition of zero that widens them, and each sum reads two
// INT16 operands and writes INT8. The PReLU does not fold into add_1 (the
// sum reaches -14.08, which s saturates to -12.8 before the slope: -3.2 for
// the host, -3.52 folded), so a 1 x 1 max pool carries it on the
// accelerator. Every element-wise layer here changes the data's width and
// works on NHWC, so a TRANSPOSE stands between it and each channel-blocked
// layer next to it: behind the convolution (in front of c's widening),
// behind add_1 (in front of the pool) and behind the pool (in front of p's
// widening), besides the one in front of the convolution.
std::vector<host_op> wide_sums() {
    const dims_t d{1, 8, 8, 16};
    const host_tensor x = activation(1, "x", d, kInt8, 0.01f);
    const host_tensor c = activation(4, "c", d, kInt8, 0.1f);
    const host_tensor s = activation(5, "s", d, kInt8, 0.1f);
    const host_tensor p = activation(7, "p", d, kInt8, 0.1f);
    const host_tensor t = activation(8, "t", d, kInt8, 0.1f);
    host_tensor bias(3, "b", kInt32, {16});
    bias.per_tensor(0.01f * 0.01f, 0, 32).constant(std::vector<int32_t>(16, 0));
    host_tensor slope(6, "slope", kFloat, {1});
    slope.constant(std::vector<float>{0.25f});
    host_op add_1(BREM_ADAPTOR_OP_ADD, "add_1");
    add_1.input(c).input(x).output(s);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    prelu.input(s).input(slope).output(p);
    host_op add_2(BREM_ADAPTOR_OP_ADD, "add_2");
    add_2.input(p).input(x).output(t);
    return {graph_input(x), padded_conv("conv_1", x, cycled_weight(2, "w", kInt8, 3, 16, 16, 0), bias, c, 1),
            add_1, prelu, add_2, graph_output(t)};
}

TEST_F(AddedLayers, WideSumsAndThePoolCarryingAPreluMeetOverTransposes) {
    const compiled c = compile(wide_sums(), at_version(4));
    expect_sound(c);
    const zun_test_ixo_layer_view b = view_of(c);
    EXPECT_EQ(b.count_of(IXO_OP_TRANSPOSE), 4u);
    EXPECT_EQ(b.count_of(IXO_OP_FUSED_MAXPOOL), 1u);
    const layer_view* pool = b.first(IXO_OP_FUSED_MAXPOOL);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(pool->offloaded);
    ASSERT_FALSE(pool->inputs.empty());
    ASSERT_EQ(pool->outputs.size(), 1u);
    // In front of the pool: a TRANSPOSE of the sum's output.
    const layer_view* before = b.writer(pool->inputs[0]);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->op, IXO_OP_TRANSPOSE);
    ASSERT_FALSE(before->inputs.empty());
    const layer_view* sum = b.writer(before->inputs[0]);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->op, IXO_OP_FUSED_ELEM_ADD);
    // Behind it: a TRANSPOSE, read by the addition that widens p.
    const std::vector<const layer_view*> after = b.readers(pool->outputs[0]);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->op, IXO_OP_TRANSPOSE);
    ASSERT_EQ(after[0]->outputs.size(), 1u);
    const std::vector<const layer_view*> widening = b.readers(after[0]->outputs[0]);
    ASSERT_EQ(widening.size(), 1u);
    EXPECT_EQ(widening[0]->op, IXO_OP_FUSED_ELEM_ADD);
    // And behind the convolution, in front of c's widening.
    const layer_view* conv = b.first(IXO_OP_FUSED_CONVOLUTION);
    ASSERT_NE(conv, nullptr);
    ASSERT_EQ(conv->outputs.size(), 1u);
    const std::vector<const layer_view*> behind_conv = b.readers(conv->outputs[0]);
    ASSERT_EQ(behind_conv.size(), 1u);
    EXPECT_EQ(behind_conv[0]->op, IXO_OP_TRANSPOSE);
}

// ---- Claims of the converters' table, the layers listed and the states after
// a failure ----

constexpr int32_t kInt64 = BREM_ADAPTOR_DATATYPE_INT_64;

// A float network at version 0, with layer fusion (key 3) as given.
config_list float_with_fusion(uint32_t fusion) {
    return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, fusion}};
}

// Graph inputs a [1, 4, 4, 8] and b [1, 4, 4, 8] (INT8 at the scales given)
// -> concatenation on the channels -> [1, 4, 4, 16] at `out_scale`.
std::vector<host_op> concat_of(float a_scale, float b_scale, float out_scale) {
    const dims_t d{1, 4, 4, 8};
    const host_tensor a = activation(1, "a", d, kInt8, a_scale);
    const host_tensor b = activation(2, "b", d, kInt8, b_scale);
    const host_tensor y = activation(3, "y", {1, 4, 4, 16}, kInt8, out_scale);
    host_op cat(BREM_ADAPTOR_OP_CONCAT, "cat_1");
    cat.input(a).input(b).output(y).property(int_property(0, {3}));
    host_op in(BREM_ADAPTOR_OP_INPUT, "in_op");
    in.output(a).output(b);
    return {in, cat, graph_output(y)};
}

// INT16 input [1, 4, 4, 8] at 0.001 -> 3 x 3 convolution (INT8 weights at
// 0.01, a bias of `values` as INT64 or INT32 on 0.001 x 0.01, offset 0) ->
// INT16 output at 0.002: the layout of a 16-bit activation model.
std::vector<host_op> sixteen_bit_conv(int32_t bias_type, std::vector<int64_t> values) {
    host_tensor x(1, "x", kInt16, {1, 4, 4, 8});
    x.per_tensor(0.001f, 0, 16);
    host_tensor y(4, "y", kInt16, {1, 4, 4, 8});
    y.per_tensor(0.002f, 0, 16);
    host_tensor b(3, "b", bias_type, {8});
    if (bias_type == kInt64) {
        b.per_tensor(0.001f * 0.01f, 0, 64).constant(values);
    } else {
        b.per_tensor(0.001f * 0.01f, 0, 32).constant(std::vector<int32_t>(values.begin(), values.end()));
    }
    return {graph_input(x), padded_conv("conv_1", x, cycled_weight(2, "w", kInt8, 3, 8, 8, 0), b, y, 1),
            graph_output(y)};
}

// ---- Layer fusion on a float network ----

// A float [1, 4, 4, 8] input -> GELU, hard swish or a bilinear resize to
// [1, 8, 8, 8] -> output. Layer fusion 1 runs the fixed-point pipeline, where
// each has a layer; with 0 the float pipeline refuses them, and the failed
// finalize leaves an empty model file.
class FloatNetworkFusion : public HostReferenceClaims, public ::testing::WithParamInterface<BremAdaptor_OpType_t> {
protected:
    static std::vector<host_op> network(BremAdaptor_OpType_t code) {
        const dims_t d{1, 4, 4, 8};
        const dims_t out = code == BREM_ADAPTOR_OP_RESIZE_BILINEAR ? dims_t{1, 8, 8, 8} : d;
        return {graph_input(activation(1, "x", d, kFloat)),
                unary(code, "op_1", activation(1, "x", d, kFloat), activation(2, "y", out, kFloat)),
                graph_output(activation(2, "y", out, kFloat))};
    }
};

TEST_P(FloatNetworkFusion, CompilesWithFusionAndIsRefusedWithout) {
    const compiled fused = compile(network(GetParam()), float_with_fusion(1));
    expect_sound(fused);
    const compiled unfused = compile(network(GetParam()), float_with_fusion(0));
    EXPECT_EQ(unfused.status, BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_EQ(zun_test_lines_with(unfused.log, "refused: the model format has no layer for this op").size(), 1u)
        << unfused.log;
    EXPECT_EQ(zun_test_lines_with(unfused.log, "ERROR: don't generate the ixo model").size(), 1u) << unfused.log;
    ASSERT_TRUE(std::filesystem::exists("claims.ixo"));
    EXPECT_EQ(std::filesystem::file_size("claims.ixo"), 0u);
}
INSTANTIATE_TEST_SUITE_P(Codes, FloatNetworkFusion,
                         ::testing::Values(BREM_ADAPTOR_OP_GELU, BREM_ADAPTOR_OP_HARD_SWISH,
                                           BREM_ADAPTOR_OP_RESIZE_BILINEAR),
                         [](const ::testing::TestParamInfo<BremAdaptor_OpType_t>& info) {
                             return std::to_string(info.param);
                         });

// ---- Requantization layers in front of a concatenation ----

// Each input whose record differs from the concatenation's output gets an
// addition of zero that requantizes it; inputs on the output's record get
// none.
struct concat_row {
    const char* name;
    float a, b, out;
    size_t requantizations;
};
void PrintTo(const concat_row& row, std::ostream* os) { *os << row.name; }

class ConcatRecords : public HostReferenceClaims, public ::testing::WithParamInterface<concat_row> {};

TEST_P(ConcatRecords, InputsOffTheOutputsRecordAreRequantized) {
    const concat_row& row = GetParam();
    const compiled c = compile(concat_of(row.a, row.b, row.out), at_version(4));
    expect_sound(c);
    EXPECT_EQ(c.count(IXO_OP_CONCAT), 1u);
    EXPECT_EQ(c.count(IXO_OP_FUSED_ELEM_ADD), row.requantizations);
    EXPECT_EQ(c.layers().size(), row.requantizations + 1);
}

const concat_row kConcatRows[] = {
    {"all_equal", 0.05f, 0.05f, 0.05f, 0},
    {"second_differs", 0.05f, 0.1f, 0.05f, 1},
    {"both_differ", 0.05f, 0.1f, 0.2f, 2},
    {"inputs_equal_output_differs", 0.1f, 0.1f, 0.05f, 2},
};
INSTANTIATE_TEST_SUITE_P(Rows, ConcatRecords, ::testing::ValuesIn(kConcatRows), zun_test_row_name());

// A float [1, 8, 8, 8] input -> 3 x 3 convolution (16 filters) -> output,
// compiled by the float pipeline: the convolution layer works on its own
// layout, so a TRANSPOSE stands on each side of it, as in a fixed-point
// network.
TEST_F(AddedLayers, FloatConvolutionGetsTwoTransposes) {
    const host_tensor x = activation(1, "x", {1, 8, 8, 8}, kFloat);
    const host_tensor y = activation(4, "y", {1, 8, 8, 16}, kFloat);
    const compiled c = compile({graph_input(x),
                                padded_conv("conv_1", x, cycled_weight(2, "w", kFloat, 3, 8, 16, 0),
                                            zero_bias(3, "b", kFloat, 16), y, 1),
                                graph_output(y)},
                               float_with_fusion(0));
    expect_sound(c);
    EXPECT_EQ(c.layers(), (std::vector<uint32_t>{IXO_OP_TRANSPOSE, IXO_OP_CONV, IXO_OP_TRANSPOSE}));
}

// ---- INT64 biases ----

using Int64Bias = HostReferenceClaims;

// Values within 32 bits give the bytes of the same INT32 bias; the INT64
// record is re-expressed as INT32 with the warning that names the bias.
TEST_F(Int64Bias, WithinThirtyTwoBitsIsTheInt32Bias) {
    const std::vector<int64_t> values{100, -100, 7, 0, 1, 2, 3, 4};
    const compiled wide = compile(sixteen_bit_conv(kInt64, values), at_version(4));
    const compiled narrow = compile(sixteen_bit_conv(kInt32, values), at_version(4));
    expect_sound(wide);
    expect_sound(narrow);
    EXPECT_EQ(wide.binary, narrow.binary);
    EXPECT_EQ(zun_test_lines_with(wide.log, "WARNING: Overriding bias tensor quant: b").size(), 1u) << wide.log;
    EXPECT_TRUE(zun_test_lines_with(wide.log, "saturation").empty()) << wide.log;
}

// 2^40 and -2^40 saturate to 2^31 - 1 and -2^31, with a warning naming the
// bias: the bytes of an INT32 bias holding INT32_MAX and INT32_MIN.
TEST_F(Int64Bias, BeyondThirtyTwoBitsSaturatesWithAWarning) {
    const int64_t big = int64_t{1} << 40;
    const compiled wide = compile(sixteen_bit_conv(kInt64, {100, big, -big, 0, 1, 2, 3, 4}), at_version(4));
    const compiled limits =
        compile(sixteen_bit_conv(kInt32, {100, INT32_MAX, INT32_MIN, 0, 1, 2, 3, 4}), at_version(4));
    expect_sound(wide);
    EXPECT_EQ(zun_test_lines_with(wide.log, "WARNING: quantization saturation on constant tensor b!").size(), 1u)
        << wide.log;
    EXPECT_EQ(wide.binary, limits.binary);
}

// ---- What a converter hands over for operators the table maps ----

struct converted_row {
    const char* name;
    std::vector<host_op> (*network)();
    uint32_t version;
    const char* refusal;  // null: compiles
};
void PrintTo(const converted_row& row, std::ostream* os) { *os << row.name; }

// LEAKY_RELU as a PReLU of one slope (alpha 0.125), INT8 and FLOAT32.
std::vector<host_op> leaky_relu(int32_t type) {
    const dims_t d{1, 4, 4, 8};
    host_tensor slope(2, "alpha", kFloat, {1});
    slope.constant(std::vector<float>{0.125f});
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "leaky");
    prelu.input(activation(1, "x", d, type)).input(slope).output(activation(3, "y", d, type));
    return {graph_input(activation(1, "x", d, type)), prelu, graph_output(activation(3, "y", d, type))};
}
std::vector<host_op> leaky_relu_int8() { return leaky_relu(kInt8); }
std::vector<host_op> leaky_relu_float() { return leaky_relu(kFloat); }

// EXPAND_DIMS [1, 16] -> [1, 1, 16] and SQUEEZE back, as reshapes without a
// shape input.
std::vector<host_op> expand_and_squeeze() {
    return {graph_input(activation(1, "x", {1, 16})),
            unary(BREM_ADAPTOR_OP_RESHAPE, "expand", activation(1, "x", {1, 16}), activation(2, "e", {1, 1, 16})),
            unary(BREM_ADAPTOR_OP_RESHAPE, "squeeze", activation(2, "e", {1, 1, 16}), activation(3, "s", {1, 16})),
            graph_output(activation(3, "s", {1, 16}))};
}

host_op convert(const std::string& name, host_tensor in, host_tensor out) {
    host_op op = unary(BREM_ADAPTOR_OP_CONVERT, name, std::move(in), std::move(out));
    op.property({0, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    op.property({1, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    return op;
}

// A QUANTIZE between two INT8 records (0.05 -> 0.1) in front of a
// convolution: a CONVERT, run as an addition of zero that requantizes.
std::vector<host_op> requantizing_quantize() {
    const dims_t d{1, 4, 4, 8};
    const host_tensor x = activation(1, "x", d, kInt8, 0.05f);
    const host_tensor xq = activation(2, "xq", d, kInt8, 0.1f);
    const host_tensor y = activation(5, "y", d, kInt8, 0.1f);
    return {graph_input(x), convert("quantize", x, xq),
            padded_conv("conv_1", xq, cycled_weight(3, "w", kInt8, 3, 8, 8, 0), zero_bias(4, "b", kInt8, 8), y, 1),
            graph_output(y)};
}

// A float graph input -> QUANTIZE -> INT8 convolution -> DEQUANTIZE -> float
// output, handed over as converts: refused; the converter leaves both out.
std::vector<host_op> quantize_dequantize_around() {
    const dims_t d{1, 4, 4, 8};
    const host_tensor xf = activation(1, "xf", d, kFloat);
    const host_tensor xq = activation(2, "xq", d, kInt8, 0.05f);
    const host_tensor yq = activation(5, "yq", d, kInt8, 0.1f);
    const host_tensor yf = activation(6, "yf", d, kFloat);
    return {graph_input(xf), convert("quantize", xf, xq),
            padded_conv("conv_1", xq, cycled_weight(3, "w", kInt8, 3, 8, 8, 0), zero_bias(4, "b", kInt8, 8), yq, 1),
            convert("dequantize", yq, yf), graph_output(yf)};
}

// A nearest-neighbour resize: code 41 with key 2 (interpolation) 0.
std::vector<host_op> nearest_resize() {
    host_op resize =
        unary(BREM_ADAPTOR_OP_RESIZE, "resize", activation(1, "x", {1, 4, 4, 8}), activation(2, "y", {1, 8, 8, 8}));
    resize.property(int_property(2, {0}));
    return {graph_input(activation(1, "x", {1, 4, 4, 8})), resize, graph_output(activation(2, "y", {1, 8, 8, 8}))};
}

// A transposed convolution of a [1, 4, 4, 8] input to 16 channels, `k` x
// `k`, stride `s`, its padding and output padding worked out from the
// output extent a model file gives (SAME: total = (in - 1) x stride + kernel
// - out, the odd row after; VALID: no padding, output padding = out - ((in
// - 1) x stride + kernel)); the model file's output-shape input is left out.
std::vector<host_op> transposed(uint32_t k, int32_t s, std::vector<int32_t> pads, int32_t output_padding,
                                uint32_t extent) {
    const host_tensor in = activation(1, "input", {1, 4, 4, 8});
    const host_tensor out = activation(4, "out", {1, extent, extent, 16}, kInt8, 0.1f);
    host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv");
    op.input(in)
        .input(cycled_weight(2, "weight", kInt8, k, 8, 16, 0))
        .input(zero_bias(3, "bias", kInt8, 16))
        .output(out);
    op.property(int_property(0, {s, s}))
        .property(int_property(1, std::move(pads)))
        .property(int_property(3, {output_padding, output_padding}));
    return {graph_input(in), op, graph_output(out)};
}
// SAME, 3 x 3, stride 2, out 8: total = 3 x 2 + 3 - 8 = 1, pads (0, 1).
std::vector<host_op> transposed_same_odd() { return transposed(3, 2, {0, 1, 0, 1}, 0, 8); }
// SAME, 3 x 3, stride 1, out 4: total = 3 + 3 - 4 = 2, pads (1, 1).
std::vector<host_op> transposed_same_even() { return transposed(3, 1, {1, 1, 1, 1}, 0, 4); }
// VALID, 2 x 2, stride 2, out 8: 3 x 2 + 2 = 8, no output padding.
std::vector<host_op> transposed_valid() { return transposed(2, 2, {0, 0, 0, 0}, 0, 8); }
// VALID, 1 x 1, stride 2, out 8: 3 x 2 + 1 = 7, output padding 1.
std::vector<host_op> transposed_valid_output_padding() { return transposed(1, 2, {0, 0, 0, 0}, 1, 8); }

class ConvertedOperators : public HostReferenceClaims, public ::testing::WithParamInterface<converted_row> {};

TEST_P(ConvertedOperators, CompileOrAreRefusedByName) {
    const converted_row& row = GetParam();
    const compiled c = compile(row.network(), at_version(row.version));
    if (row.refusal == nullptr) {
        expect_sound(c);
    } else {
        EXPECT_EQ(c.status, BREM_ADAPTOR_ERROR_COMPILE);
        EXPECT_EQ(zun_test_lines_with(c.log, row.refusal).size(), 1u) << c.log;
    }
}

const converted_row kConvertedRows[] = {
    {"leaky_relu_int8", leaky_relu_int8, 4, nullptr},
    {"leaky_relu_float", leaky_relu_float, 0, nullptr},
    {"expand_dims_and_squeeze", expand_and_squeeze, 4, nullptr},
    {"requantizing_quantize", requantizing_quantize, 4, nullptr},
    {"transposed_same_odd", transposed_same_odd, 4, nullptr},
    {"transposed_same_even", transposed_same_even, 4, nullptr},
    {"transposed_valid", transposed_valid, 4, nullptr},
    {"transposed_valid_output_padding", transposed_valid_output_padding, 4, nullptr},
    {"quantize_dequantize_around", quantize_dequantize_around, 4,
     "refused: folding it leaves a fixed-point model of a network handed over as float data"},
    {"nearest_resize", nearest_resize, 4, "refused: only bilinear interpolation has a layer"},
};
INSTANTIATE_TEST_SUITE_P(Rows, ConvertedOperators, ::testing::ValuesIn(kConvertedRows), zun_test_row_name());

// The output-shape input of a model file's transposed convolution has no
// place: a fourth input is refused.
TEST_F(ConvertedOperators, TransposedConvolutionTakesNoOutputShapeInput) {
    std::vector<host_op> ops = transposed_same_odd();
    host_tensor shape(9, "output_shape", kInt32, {4});
    shape.constant(std::vector<int32_t>{1, 8, 8, 16});
    ops[1].input(shape);
    EXPECT_EQ(BremAdaptor_validate_node(ops[1].config()), BREM_ADAPTOR_ERROR_NODE);
    EXPECT_EQ(compile(ops, at_version(4)).status, BREM_ADAPTOR_ERROR_NODE);
}

// A nearest-neighbour resize (code 41, key 2 interpolation 0) is refused by
// validate_node as well.
TEST_F(ConvertedOperators, NearestResizeIsRefusedByValidate) {
    std::vector<host_op> ops = nearest_resize();
    EXPECT_EQ(BremAdaptor_validate_node(ops[1].config()), BREM_ADAPTOR_ERROR_UNSUPPORTED);
}

// ---- PReLU slopes on 1/2048

// x INT16 `dims` on 2e-5 -> PRELU (slope `alpha`) -> y INT16 on 1e-5.
std::vector<host_op> sixteen_bit_prelu(const dims_t& dims, host_tensor alpha) {
    host_tensor x(1, "x", kInt16, dims);
    x.per_tensor(2e-5f, 0, 16);
    host_tensor y(3, "y", kInt16, dims);
    y.per_tensor(1e-5f, 0, 16);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(x).input(std::move(alpha)).output(y);
    return {graph_input(x), prelu, graph_output(y)};
}

// The FLOAT32 slope 0.2, with a per-tensor record of scale 0 where
// `record` (a float tensor's record is not held to its data).
host_tensor slope_of_0_2(bool record) {
    host_tensor alpha(2, "alpha", kFloat, {1});
    alpha.constant(std::vector<float>{0.2f});
    if (record) {
        alpha.per_tensor(0.0f, 0, 32);
    }
    return alpha;
}

struct slope_claim {
    const char* name;
    dims_t dims;
    bool record;
    uint32_t layer;  // the layer that carries the PReLU
};

void PrintTo(const slope_claim& c, std::ostream* os) { *os << c.name; }

class SlopeClaims : public refusal_test, public ::testing::WithParamInterface<slope_claim> {};

// "A fixed-point layer holds each slope s as rint(s x 2048) / 2048,
// whichever form carries the PReLU": 0.2 x 2048 = 409.6 is held as 410 /
// 2048 = 0.2001953, and at x = -0.65536 (the input's lowest value, -32768
// x 2e-5) the output is -0.65536 x 0.2001953 = -0.1311992, -13120 steps of
// 1e-5, where the host's -0.65536 x 0.2 = -0.131072 is -13107. A rank-4
// input of batch 1 takes the 1x1 pool, a rank-2 one the software PRELU;
// a FLOAT32 slope with a record is read as its value.
TEST_P(SlopeClaims, SlopeHeldOnTheGrid) {
    const slope_claim& c = GetParam();
    expect_compiles(sixteen_bit_prelu(c.dims, slope_of_0_2(c.record)));
    std::vector<uint32_t> layers;
    for (const zun_test_ixo_layer& layer : model().layers) {
        layers.push_back(layer.op_code);
    }
    EXPECT_EQ(std::count(layers.begin(), layers.end(), c.layer), 1);
    fresh();
    ASSERT_EQ(oracle(sixteen_bit_prelu(c.dims, slope_of_0_2(c.record)), 1441), "");
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(evaluate_staged({-0.65536}, after), "");
    ASSERT_EQ(after.outputs.count("y"), 1u);
    for (double y : after.outputs["y"]) {
        EXPECT_NEAR(y, -0.1312, 0.5e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, SlopeClaims,
                         ::testing::Values(slope_claim{"pool", {1, 4, 4, 2}, false, IXO_OP_FUSED_MAXPOOL},
                                           slope_claim{"software_prelu", {1, 32}, false, IXO_OP_PRELU},
                                           slope_claim{"float_slope_with_record", {1, 4, 4, 2}, true,
                                                       IXO_OP_FUSED_MAXPOOL}),
                         [](const ::testing::TestParamInfo<slope_claim>& info) { return std::string(info.param.name); });

}  // namespace
