// An INT32 convolution bias whose record is a real grid other than the
// accumulator's (input scale x weight scale, offset 0) means the real values
// the record gives: every input path re-expresses it on the accumulator
// grid, the path of a float input converted to INT8 as much as the INT8 and
// UINT8 inputs. Only what stays off that grid (an offset) is refused, by the
// bias compensation, naming the host's node.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr uint32_t kOracleSeed = 137;

// Which data the convolution reads.
enum class input_path {
    int8,       // an INT8 graph input on 0.1
    uint8,      // a UINT8 graph input on 0.1, zero point 128
    converted,  // a FLOAT32 graph input, converted to INT8 on 0.1
};

// x [1, 1, 2, 2] (two pixels of two channels) on 0.1 -> `conv_name`, a 1 x 1
// convolution (INT8 weight [1, 1, 2, 2] on 0.01; INT32 bias b (80, -205) on
// 0.002, twice the accumulator step 0.1 x 0.01 = 0.001, at offset
// `bias_offset`) -> y [1, 1, 2, 2] INT8 on 0.1 -> output.
//
// Weights w[i][o] (input channel i, output channel o) at 0.01: w[0] = (64,
// 11), w[1] = (-86, -19). The bias is (0.16, -0.41), on the accumulator grid
// (160, -410). With pixel 0 = (1.0, 0.0) and pixel 1 = (0.0, 1.0):
//   y[0] = (0.64 + 0.16, 0.11 - 0.41) = (0.8, -0.3)
//   y[1] = (-0.86 + 0.16, -0.19 - 0.41) = (-0.7, -0.6)
// every sum exact on the accumulator grid and every result on y's grid.
std::vector<host_op> off_grid_conv(input_path path, const std::string& conv_name, int32_t bias_offset = 0) {
    const bool unsigned_input = path == input_path::uint8;
    host_tensor x(2, "x", unsigned_input ? kUint8 : kInt8, {1, 1, 2, 2});
    x.per_tensor(0.1f, unsigned_input ? -128 : 0, 8);
    host_tensor y(3, "y", kInt8, {1, 1, 2, 2});
    y.per_tensor(0.1f, 0, 8);
    host_tensor w(4, "w", kInt8, {1, 1, 2, 2});
    w.constant(std::vector<int8_t>{64, 11, -86, -19}).per_tensor(0.01f, 0, 8);
    host_tensor b(5, "b", kInt32, {2});
    b.constant(std::vector<int32_t>{80, -205}).per_tensor(0.002f, bias_offset, 32);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, conv_name);
    conv.input(x).input(w).input(b).output(y);
    conv.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0}));
    if (path != input_path::converted) {
        return {brem_test::graph_input(x), conv, brem_test::graph_output(y)};
    }
    host_tensor f(1, "f", kFloat, {1, 1, 2, 2});
    host_op cvt(BREM_ADAPTOR_OP_CONVERT, "cvt_1");
    cvt.input(f).output(x).property(int_property(0, {0})).property(int_property(1, {0}));
    return {brem_test::graph_input(f), cvt, conv, brem_test::graph_output(y)};
}

struct path_row {
    const char* name;
    input_path path;
    uint32_t version;
};

void PrintTo(const path_row& row, std::ostream* os) { *os << row.name; }

class off_grid_test : public refusal_test {
protected:
    // The copies of the host's bias b (named after it) that the compiled
    // layers add, by layer name.
    std::map<std::string, const zun_nn_tensor*> compiled_biases() const {
        std::map<std::string, const zun_nn_tensor*> found;
        zun_nn_node_list nodes;
        EXPECT_EQ(graph()->get_all_nodes(nodes), ZUN_NN_SUCCESS);
        for (const zun_nn_node* node : nodes) {
            const zun_nn_tensor* bias = node->type() == OP_NODE ? zun_nn_helper::get_bias_tensor(*node) : nullptr;
            if (bias != nullptr && bias->name().rfind("b", 0) == 0) {
                found[node->name()] = bias;
            }
        }
        return found;
    }

    // The bias holds `values` first, on (TF32, `scale`, offset 0).
    static void expect_bias(const zun_nn_tensor* bias, const std::vector<int32_t>& values, float scale) {
        ASSERT_NE(bias, nullptr);
        ASSERT_EQ(bias->get_data_type(), ZUN_NN_INT32);
        const std::vector<int32_t> held = zun_test::read_raw<int32_t>(*bias);
        ASSERT_GE(held.size(), values.size());
        EXPECT_EQ(std::vector<int32_t>(held.begin(), held.begin() + values.size()), values);
        EXPECT_NEAR(bias->quantization().encoding.scale, scale, 1e-9f);
        EXPECT_EQ(bias->quantization().encoding.offset, 0);
    }
};

class OffGridBias : public off_grid_test, public ::testing::WithParamInterface<path_row> {};

// The compiled convolution adds (160, -410) on the accumulator grid 0.001:
// the bias's real values 80 x 0.002 = 0.16 and -205 x 0.002 = -0.41. Its
// weights are symmetric and, on every path, its input is read at offset 0
// (a UINT8 input is first moved to a signed one), so compensation adds 0.
TEST_P(OffGridBias, CompilesToTheBiasOnTheAccumulatorGrid) {
    const path_row& row = GetParam();
    mOps = off_grid_conv(row.path, "conv");
    zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
    const int32_t status = build_and_finalize({{BREM_ADAPTOR_CONFIG_VORN_VERSION, row.version}});
    mLog = capture.take();
    ASSERT_EQ(status, kOk) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "WARNING: Overriding bias tensor quant: b").size(), 1u) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);

    const std::map<std::string, const zun_nn_tensor*> biases = compiled_biases();
    ASSERT_EQ(biases.size(), 1u);
    expect_bias(biases.begin()->second, {160, -410}, 0.001f);
}

// The graph stages give the host's outputs.
TEST_P(OffGridBias, GivesTheHostsValues) {
    const path_row& row = GetParam();
    ASSERT_EQ(oracle(off_grid_conv(row.path, "conv"), kOracleSeed, row.version), "");
    expect_staged_outputs({1.0, 0.0, 0.0, 1.0}, "y", {0.8, -0.3, -0.7, -0.6});
}

INSTANTIATE_TEST_SUITE_P(Paths, OffGridBias,
                         ::testing::Values(path_row{"int8_v0", input_path::int8, 0},
                                           path_row{"int8_v4", input_path::int8, 4},
                                           path_row{"uint8_v0", input_path::uint8, 0},
                                           path_row{"uint8_v4", input_path::uint8, 4},
                                           path_row{"converted_v0", input_path::converted, 0}),
                         zun_test_row_name());

// ---- One bias read by two convolutions of different input steps ----

// f1 -> cvt_1 (INT8 on 0.1) -> x1 -> conv_1 -> y1 and f2 -> cvt_2 (INT8 on
// 0.05) -> x2 -> conv_2 -> y2, both 1 x 1 convolutions of off_grid_conv()'s
// weights that read one bias b, (80, -205) on 0.002, given once. Each takes
// the bias on its own accumulator grid: conv_1 (160, -410) on 0.001, conv_2
// (320, -820) on 0.05 x 0.01 = 0.0005; the host's record stays for neither.
// The same record without data: what every reader of a constant after the
// first gives.
host_tensor without_data(host_tensor t) {
    t.storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
    t.bytes.clear();
    return t;
}

std::vector<host_op> shared_off_grid_bias() {
    std::vector<host_op> ops;
    host_tensor w(10, "w", kInt8, {1, 1, 2, 2});
    w.constant(std::vector<int8_t>{64, 11, -86, -19}).per_tensor(0.01f, 0, 8);
    host_tensor b(11, "b", kInt32, {2});
    b.constant(std::vector<int32_t>{80, -205}).per_tensor(0.002f, 0, 32);
    const float steps[] = {0.1f, 0.05f};
    for (uint32_t i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i + 1);
        host_tensor f(1 + 3 * i, "f" + n, kFloat, {1, 1, 2, 2});
        host_tensor x(2 + 3 * i, "x" + n, kInt8, {1, 1, 2, 2});
        x.per_tensor(steps[i], 0, 8);
        host_tensor y(3 + 3 * i, "y" + n, kInt8, {1, 1, 2, 2});
        y.per_tensor(0.1f, 0, 8);
        host_op cvt(BREM_ADAPTOR_OP_CONVERT, "cvt_" + n);
        cvt.input(f).output(x).property(int_property(0, {0})).property(int_property(1, {0}));
        host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_" + n);
        conv.input(x).input(i == 0 ? w : without_data(w)).input(i == 0 ? b : without_data(b)).output(y);
        conv.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0}));
        ops.push_back(brem_test::graph_input(f));
        ops.push_back(cvt);
        ops.push_back(conv);
        ops.push_back(brem_test::graph_output(y));
    }
    return ops;
}

using SharedOffGridBias = off_grid_test;

TEST_F(SharedOffGridBias, EachConvolutionTakesItOnItsOwnGrid) {
    ASSERT_EQ(compile(shared_off_grid_bias(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 2u);
    const std::map<std::string, const zun_nn_tensor*> biases = compiled_biases();
    ASSERT_EQ(biases.size(), 2u);
    expect_bias(biases.at("conv_1"), {160, -410}, 0.001f);
    expect_bias(biases.at("conv_2"), {320, -820}, 0.0005f);
}

// ---- What stays off the grid is refused, naming the host's node ----

// A bias at zero point 1 (offset -1) holds (80 + 1, -205 + 1) x 0.002: no
// scale of the accumulator grid makes it sums of products, and the
// compensation refuses it on the converted path, after the stage that gives
// nodes the compiler's restricted names. The line names the node as the host
// gave it, control bytes escaped.
struct name_row {
    const char* name;
    std::string host;
    std::string shown;
};

void PrintTo(const name_row& row, std::ostream* os) { *os << row.name; }

class OffsetBiasRefusal : public refusal_test, public ::testing::WithParamInterface<name_row> {};

TEST_P(OffsetBiasRefusal, NamesTheHostsNode) {
    const name_row& row = GetParam();
    EXPECT_EQ(compile(off_grid_conv(input_path::converted, row.host, -1), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}),
              BREM_ADAPTOR_ERROR_COMPILE);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_EQ(lines[0], "ERROR: node " + row.shown +
                            " (CONV2D) refused: its bias b is INT32 off its accumulator grid (offset 0 at the "
                            "input's scale x the weight's, per channel where the weight is): give it that record, "
                            "or hand it over as FLOAT32")
        << mLog;
}

// The compiler's restricted names would be conv_a_1, ______ and a_b.
INSTANTIATE_TEST_SUITE_P(Names, OffsetBiasRefusal,
                         ::testing::Values(name_row{"plain", "conv", "conv"},
                                           name_row{"punctuated", "Conv-A.1", "Conv-A.1"},
                                           name_row{"three_byte_characters", "\xe5\x8d\xb7\xe7\xa7\xaf",
                                                    "\xe5\x8d\xb7\xe7\xa7\xaf"},
                                           name_row{"newline", "a\nb", "a\\nb"}),
                         zun_test_row_name());

}  // namespace
