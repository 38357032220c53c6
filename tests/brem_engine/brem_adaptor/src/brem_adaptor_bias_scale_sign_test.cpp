// An INT32 bias on one scale means its integers times that scale. On a
// negative scale the real bias has the integers' opposite sign ((80, -205)
// on -(1/64 x 0.01) is (-80, 205) on +(1/64 x 0.01)), and on a denormal one
// it is as good as 0; added to the accumulator as the integers are, either
// would compile another bias. Such a record is refused when the host hands
// the layer over (1013), naming node, bias and scale, as a per-channel
// record's unusable channel scale is. Scale 0 keeps its reading: integers
// added to the accumulator as they are.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
const dims_t kImage{1, 2, 2, 2};
// -(1/64 x 0.01): %g shows it as -0.00015625.
const float kNegative = -(0.01f / 64.0f);
// 1e-40 is a denormal float: 71362 x 2^-149 = 9.99995e-41.
const float kDenormal = 1e-40f;

// How the layer reading the bias is given.
enum class form { conv, conv_per_channel, depthwise, uint8_input, fully_connected, converted, shared };

// (80, -205) on `scale`.
host_tensor bias(float scale) {
    host_tensor b(3, "b", kInt32, {2});
    b.constant(std::vector<int32_t>{80, -205}).per_tensor(scale, 0, 32);
    return b;
}

host_tensor weight(form f) {
    if (f == form::fully_connected) {
        host_tensor w(2, "w", kInt8, {2, 2});
        w.constant(std::vector<int8_t>{1, 2, 3, 4}).per_tensor(0.01f, 0, 8);
        return w;
    }
    host_tensor w(2, "w", kInt8, f == form::depthwise ? dims_t{1, 1, 1, 2} : dims_t{1, 1, 2, 2});
    w.constant(std::vector<int8_t>(f == form::depthwise ? 2 : 4, 3));
    if (f == form::conv_per_channel) {
        w.per_channel(3, {{0.01f, 0, 8}, {0.02f, 0, 8}});
    } else {
        w.per_tensor(0.01f, 0, 8);
    }
    return w;
}

host_op layer(form f, const std::string& name, host_tensor x, host_tensor b, host_tensor y) {
    const BremAdaptor_OpType_t code = f == form::fully_connected ? BREM_ADAPTOR_OP_FULLY_CONNECTED
                                      : f == form::depthwise     ? BREM_ADAPTOR_OP_DEPTHWISE_CONV2D
                                                                 : BREM_ADAPTOR_OP_CONV2D;
    host_op op(code, name);
    op.input(std::move(x)).input(weight(f)).input(std::move(b)).output(std::move(y));
    if (f == form::fully_connected) {
        op.property(int_property(0, {0}));
    } else {
        op.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0})).property(int_property(3, {1, 1}));
    }
    return op;
}

// x (INT8 on 0.01; UINT8 with zero point 128; FLOAT32 through a CONVERT
// "convert" onto INT8 on 0.01) -> "conv" (bias b) -> y INT8 on 0.1; `shared`:
// b given by an INPUT operation and read by "conv" and "conv_2".
std::vector<host_op> network(form f, float scale) {
    const dims_t dims = f == form::fully_connected ? dims_t{1, 2} : kImage;
    host_tensor x = activation(1, "x", dims, kInt8, 0.01f);
    if (f == form::uint8_input) {
        x = host_tensor(1, "x", kUint8, dims);
        x.per_tensor(0.01f, -128, 8);
    }
    std::vector<host_op> ops;
    if (f == form::converted) {
        const host_tensor raw(5, "x_float", kFloat, dims);
        ops.push_back(graph_input(raw));
        ops.push_back(unary(BREM_ADAPTOR_OP_CONVERT, "convert", raw, x)
                          .property(int_property(0, {0}))
                          .property(int_property(1, {0})));
    } else {
        ops.push_back(graph_input(x));
    }
    host_tensor b = bias(scale);
    if (f == form::shared) {
        ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "constants").output(b));
        b.storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
        b.bytes.clear();
    }
    const host_tensor y = activation(4, "y", dims, kInt8, 0.1f);
    ops.push_back(layer(f, "conv", x, b, y));
    if (f == form::shared) {
        const host_tensor y2 = activation(6, "y_2", dims, kInt8, 0.1f);
        ops.push_back(layer(form::conv, "conv_2", x, b, y2));
        ops.push_back(graph_output(y2));
    }
    ops.push_back(graph_output(y));
    return ops;
}

struct refused_row {
    const char* name;
    form layer_form;
    float scale;
    const char* op;
    const char* scale_text;
};
void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

class BiasScaleSign : public refusal_test, public ::testing::WithParamInterface<refused_row> {};

TEST_P(BiasScaleSign, IsRefusedAtAddNodeNamingNodeBiasAndScale) {
    const refused_row& row = GetParam();
    mOps = network(row.layer_form, row.scale);
    std::string log;
    const int32_t status = add_until_refused(log);
    EXPECT_EQ(status, BREM_ADAPTOR_ERROR_NODE) << log;
    const std::vector<std::string> lines = naming(log, "conv");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines.front().find("node conv (" + std::string(row.op) + ") refused: its bias b has scale " +
                                 row.scale_text +
                                 "; an INT32 bias's scale is a positive normal number (input scale x weight "
                                 "scale), or 0 for integers added to the accumulator as they are"),
              std::string::npos)
        << lines.front();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BiasScaleSign,
    ::testing::Values(refused_row{"negative", form::conv, kNegative, "CONV2D", "-0.00015625"},
                      refused_row{"denormal", form::conv, kDenormal, "CONV2D", "9.99995e-41"},
                      refused_row{"negative_beside_per_channel_weights", form::conv_per_channel, kNegative, "CONV2D",
                                  "-0.00015625"},
                      refused_row{"smallest_denormal_beside_per_channel_weights", form::conv_per_channel,
                                  std::numeric_limits<float>::denorm_min(), "CONV2D", "1.4013e-45"},
                      refused_row{"shared_by_two_convolutions", form::shared, kNegative, "CONV2D", "-0.00015625"},
                      refused_row{"uint8_input", form::uint8_input, kNegative, "CONV2D", "-0.00015625"},
                      refused_row{"depthwise", form::depthwise, kNegative, "DEPTHWISE_CONV2D", "-0.00015625"},
                      refused_row{"fully_connected", form::fully_connected, kDenormal, "FULLY_CONNECTED",
                                  "9.99995e-41"},
                      refused_row{"converted_float_input", form::converted, kNegative, "CONV2D", "-0.00015625"}),
    [](const ::testing::TestParamInfo<refused_row>& info) { return std::string(info.param.name); });

// Scale 0, and -0 which is the same number, read the integers as
// accumulator sums and compile.
TEST_F(BiasScaleSign, ZeroScalesCompile) {
    for (float zero : {0.0f, -0.0f}) {
        ASSERT_EQ(compile(network(form::conv, zero), kVersion4), kOk) << zero << "\n" << mLog;
        const zun_test_ixo_model read = model();
        EXPECT_TRUE(read.faults.empty()) << read.faults_text();
        restart_graph();
    }
}

}  // namespace
