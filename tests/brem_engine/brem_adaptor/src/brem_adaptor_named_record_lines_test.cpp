// Refusal lines of records an operation reads, each naming the operation
// that reads them and keeping its rule: a PReLU slope whose record scale is
// no number or whose type the fixed-point layer does not read, and a
// property under a key the operation does not read (named with its value
// and the keys the operation reads, where the count is the host's word for
// the array's length).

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

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
const dims_t kImage{1, 4, 4, 2};

struct line_row {
    const char* name;
    std::vector<host_op> (*network)();
    int32_t status;
    const char* node;
    const char* line;  // from "node <name> (" on
};
void PrintTo(const line_row& row, std::ostream* os) { *os << row.name; }

class NamedRecordLines : public refusal_test, public ::testing::WithParamInterface<line_row> {};

// The operation is refused when the host hands it over, by one line naming
// it with the rule.
TEST_P(NamedRecordLines, NameTheReadingOperation) {
    const line_row& row = GetParam();
    mOps = row.network();
    std::string log;
    const int32_t status = add_until_refused(log);
    EXPECT_EQ(status, row.status) << log;
    const std::vector<std::string> lines = zun_test_lines_with(log, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines.front().find(std::string("node ") + row.node + " (" + row.line), std::string::npos)
        << lines.front();
}

// x INT8 on 0.05 -> PRELU "prelu_1" (slopes k) -> y INT8 on 0.05.
std::vector<host_op> prelu_with(host_tensor k) {
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    prelu.input(activation(1, "x", kImage)).input(std::move(k)).output(activation(3, "y", kImage));
    return {graph_input(activation(1, "x", kImage)), prelu, graph_output(activation(3, "y", kImage))};
}

host_tensor int8_slopes(float scale0, float scale1, bool per_channel) {
    host_tensor k(2, "k", kInt8, {2});
    k.constant(std::vector<int8_t>{3, 5});
    if (per_channel) {
        k.per_channel(0, {{scale0, 0, 8}, {scale1, 0, 8}});
    } else {
        k.per_tensor(scale0, 0, 8);
    }
    return k;
}

// x -> `code` "op_1" carrying `p` -> y.
std::vector<host_op> with_property(BremAdaptor_OpType_t code, host_property p) {
    host_op op = unary(code, "op_1", activation(1, "x", kImage), activation(3, "y", kImage));
    op.property(std::move(p));
    return {graph_input(activation(1, "x", kImage)), op, graph_output(activation(3, "y", kImage))};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NamedRecordLines,
    ::testing::Values(
        line_row{"int8_slope_nan_scale", [] { return prelu_with(int8_slopes(kNan, 0.0f, false)); },
                 BREM_ADAPTOR_ERROR_INVALID_ARGUMENT, "prelu_1",
                 "PRELU) refused: tensor k has scale NaN; a scale is the finite step between the integers' real "
                 "values: give a finite number"},
        line_row{"int8_slope_infinite_scale", [] { return prelu_with(int8_slopes(kInf, 0.0f, false)); },
                 BREM_ADAPTOR_ERROR_INVALID_ARGUMENT, "prelu_1",
                 "PRELU) refused: tensor k has scale +inf; a scale is the finite step"},
        line_row{"int8_slope_channel_infinite_scale", [] { return prelu_with(int8_slopes(0.01f, -kInf, true)); },
                 BREM_ADAPTOR_ERROR_INVALID_ARGUMENT, "prelu_1",
                 "PRELU) refused: tensor k channel 1 has scale -inf; a scale is the finite step"},
        line_row{"float16_slope",
                 [] {
                     host_tensor k(2, "k", BREM_ADAPTOR_DATATYPE_FLOAT_16, {2});
                     k.constant(std::vector<uint16_t>{0x3800, 0x3400});  // 0.5, 0.25
                     return prelu_with(k);
                 },
                 BREM_ADAPTOR_ERROR_NODE, "prelu_1", "PRELU) refused: slope k is FLOAT16, and a fixed-point model takes FLOAT32, signed integers, or UINT4, "
                 "UINT8 and UINT16 it converts there: give the slopes as FLOAT32"},
        line_row{"relu_property", [] { return with_property(BREM_ADAPTOR_OP_RELU, int_property(0, {1})); },
                 BREM_ADAPTOR_ERROR_NODE, "op_1",
                 "RELU) refused: property key 0 (value 1) is not a key this operation reads; a RELU reads none: "
                 "give no property (a count of 0)"},
        // Five properties, one above the four a CONV2D takes at most: key 7
        // is named with the keys a CONV2D reads.
        line_row{"conv_property_past_its_keys",
                 [] {
                     host_tensor w(2, "w", kInt8, {1, 1, 2, 2});
                     w.constant(std::vector<int8_t>{1, 2, 3, 4}).per_tensor(0.01f, 0, 8);
                     host_op conv(BREM_ADAPTOR_OP_CONV2D, "op_1");
                     conv.input(activation(1, "x", kImage)).input(w).output(activation(3, "y", kImage));
                     conv.property(int_property(0, {1, 1}))
                         .property(int_property(1, {0, 0, 0, 0}))
                         .property(int_property(2, {1}))
                         .property(int_property(3, {1, 1}))
                         .property(float_property(7, {2.5f}));
                     return std::vector<host_op>{graph_input(activation(1, "x", kImage)), conv};
                 },
                 BREM_ADAPTOR_ERROR_NODE, "op_1",
                 "CONV2D) refused: property key 7 (value 2.5) is not a key this operation reads; a CONV2D reads "
                 "keys 0 (stride), 1 (padding), 2 (group), 3 (dilation)"}),
    [](const ::testing::TestParamInfo<line_row>& info) { return std::string(info.param.name); });

}  // namespace
