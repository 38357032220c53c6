// A softmax's beta (property key 1) through the C API: a fixed-point
// softmax carries it in its layer's input conversion, and whatever no layer
// can carry is refused, naming the node and the key.
//
//   input [1, 16] -> softmax (axis -1, beta) -> output
//
// The INT8 input has scale 2^-7, offset 0 (-1 .. 127/128); the INT8 output
// of the softmax has scale 2^-8, offset 128 (0 .. 255/256), the
// log-softmax's 2^-4, offset 0, which its layer's Q factors need.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kCompile = BREM_ADAPTOR_ERROR_COMPILE;
constexpr uint32_t kSoftmaxLayer = 32;
// Byte offsets in the softmax layer record.
constexpr size_t kInputMultiplier = 16;
constexpr size_t kInputOffset = 20;
constexpr size_t kInputShift = 24;

const dims_t kRow{1, 16};

host_tensor data(uint32_t id, const std::string& name, int32_t type, float scale, int32_t offset) {
    host_tensor t(id, name, type, kRow);
    if (type == kInt8) {
        t.per_tensor(scale, offset, 8);
    }
    return t;
}

std::vector<host_op> softmax_network(BremAdaptor_OpType_t code, int32_t type, float beta) {
    const bool log = code == BREM_ADAPTOR_OP_LOG_SOFTMAX;
    const host_tensor in = data(1, "input", type, std::ldexp(1.0f, -7), 0);
    const host_tensor out = data(2, "softmax_out", type, std::ldexp(1.0f, log ? -4 : -8), log ? 0 : 128);
    host_op op = unary(code, "softmax", in, out);
    op.property(int_property(0, {-1})).property(float_property(1, {beta}));
    return {graph_input(in), op, graph_output(out)};
}

int16_t int16_at(const std::vector<uint8_t>& bytes, size_t offset) {
    int16_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

class SoftmaxBetaTest : public refusal_test {
protected:
    // The compiled model's one softmax layer record; empty without one.
    std::vector<uint8_t> softmax_layer() {
        const zun_test_ixo_model read = model();
        EXPECT_TRUE(read.faults.empty()) << read.faults_text();
        std::vector<uint8_t> found;
        for (const zun_test_ixo_layer& layer : read.layers) {
            if (layer.op_code == kSoftmaxLayer) {
                EXPECT_TRUE(found.empty()) << "a second softmax layer";
                found = layer.bytes;
            }
        }
        return found;
    }
    void compile_int8(float beta) {
        ASSERT_EQ(compile(softmax_network(BREM_ADAPTOR_OP_SOFTMAX, kInt8, beta),
                          {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
                  kOk)
            << mLog;
    }
    void restart() {
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    }
};

// Input conversion: input scale x beta x 2^20 as multiplier / 2^shift (at
// most 65535, shifts 0 to 20, the earliest of equal fits).
//   beta 1: 2^-7 x 2^20 = 8192, exact at shift 0.
//   beta 2: 2^-7 x 2 x 2^20 = 16384, exact at shift 0 (32768 / 2^1 ties
//   later); offset term (16384 x 0) >> 0 = 0.
// Everything else is the same network, so the two binaries differ only in
// the multiplier's high byte: 0x20 against 0x40.
TEST_F(SoftmaxBetaTest, BetaTwoDoublesTheInputMultiplierAndNothingElse) {
    compile_int8(1.0f);
    const std::vector<uint8_t> plain_model = serialized();
    const std::vector<uint8_t> plain = softmax_layer();
    ASSERT_EQ(plain.size(), 32u);
    EXPECT_EQ(int16_at(plain, kInputMultiplier), 8192);

    restart();
    compile_int8(2.0f);
    const std::vector<uint8_t> doubled_model = serialized();
    const std::vector<uint8_t> doubled = softmax_layer();
    ASSERT_EQ(doubled.size(), 32u);
    EXPECT_EQ(int16_at(doubled, kInputMultiplier), 16384);
    EXPECT_EQ(int16_at(doubled, kInputOffset), 0);
    EXPECT_EQ(doubled[kInputShift], 0);

    ASSERT_EQ(doubled_model.size(), plain_model.size());
    std::vector<size_t> differing;
    for (size_t i = 0; i < plain_model.size(); ++i) {
        if (plain_model[i] != doubled_model[i]) {
            differing.push_back(i);
        }
    }
    ASSERT_EQ(differing.size(), 1u);
    EXPECT_EQ(plain_model[differing[0]], 0x20);
    EXPECT_EQ(doubled_model[differing[0]], 0x40);
}

// 2^-7 x 16 x 2^20 = 2^17 passes 65535 at every shift: the input is
// requantized in front to the grid of 16 x input in Q20 (scale 2^-20 / 16 =
// 2^-24), and the layer's own conversion is 2^-24 x 16 x 2^20 = 1: (1, 0)
// with offset term 0.
TEST_F(SoftmaxBetaTest, BetaOutOfTheMultipliersReachMovesIntoTheInputGrid) {
    compile_int8(16.0f);
    const std::vector<uint8_t> layer = softmax_layer();
    ASSERT_EQ(layer.size(), 32u);
    EXPECT_EQ(int16_at(layer, kInputMultiplier), 1);
    EXPECT_EQ(int16_at(layer, kInputOffset), 0);
    EXPECT_EQ(layer[kInputShift], 0);
}

// The graph stages keep softmax(beta x): beta moves into the record's fused
// scalar, and for beta 16 into the grid of the requantization in front.
TEST_F(SoftmaxBetaTest, GraphStagesKeepTheNumbers) {
    for (float beta : {2.0f, 16.0f, 0.25f}) {
        SCOPED_TRACE(beta);
        EXPECT_EQ(oracle(softmax_network(BREM_ADAPTOR_OP_SOFTMAX, kInt8, beta), 7), "");
        restart();
    }
}

// ---- What no layer can carry ----

struct refused_case {
    const char* name;
    BremAdaptor_OpType_t code;
    int32_t type;
    float beta;
    int32_t status;
    const char* rule;  // after "node softmax (<OP>) refused: "
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class SoftmaxBetaRefusedTest : public SoftmaxBetaTest, public ::testing::WithParamInterface<refused_case> {};

TEST_P(SoftmaxBetaRefusedTest, IsRefusedNamingNodeAndKey) {
    const refused_case& c = GetParam();
    EXPECT_EQ(compile(softmax_network(c.code, c.type, c.beta), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), c.status)
        << mLog;
    const std::vector<std::string> lines = naming(mLog, "softmax");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    const std::string op = c.code == BREM_ADAPTOR_OP_SOFTMAX ? "SOFTMAX" : "LOG_SOFTMAX";
    EXPECT_NE(lines[0].find("node softmax (" + op + ") refused: " + c.rule), std::string::npos) << mLog;
}

// The same networks with beta 1 compile: the refusal is beta's alone.
TEST_P(SoftmaxBetaRefusedTest, CompilesWithBetaOne) {
    const refused_case& c = GetParam();
    EXPECT_EQ(compile(softmax_network(c.code, c.type, 1.0f), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk) << mLog;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Rows, SoftmaxBetaRefusedTest,
    ::testing::Values(
        refused_case{"nan", BREM_ADAPTOR_OP_SOFTMAX, kInt8, std::numeric_limits<float>::quiet_NaN(), kNode,
                     "beta (key 1) nan given; beta is a finite number"},
        refused_case{"infinite", BREM_ADAPTOR_OP_SOFTMAX, kInt8, kInf, kNode,
                     "beta (key 1) inf given; beta is a finite number"},
        refused_case{"minus_infinite_log_softmax", BREM_ADAPTOR_OP_LOG_SOFTMAX, kInt8, -kInf, kNode,
                     "beta (key 1) -inf given; beta is a finite number"},
        // 2^-7 x 1e30 x 2^20 is out of the multiplier's reach, and the Q20
        // grid of 1e30 x input (scale 2^-20 / 1e30) would need an offset near
        // 1e36 to reach the input's top, 127 / 128.
        refused_case{"huge", BREM_ADAPTOR_OP_SOFTMAX, kInt8, 1e30f, kCompile,
                     "its input range times beta (key 1) 1e+30 passes what the layer's 32-bit Q20 input can hold "
                     "below its upper bound"},
        // The layer's multiplier is unsigned.
        refused_case{"negative", BREM_ADAPTOR_OP_SOFTMAX, kInt8, -2.0f, kCompile,
                     "beta (key 1) -2 given; the layer scales its input by an unsigned multiplier, so it computes "
                     "only a finite beta above 0"},
        refused_case{"zero", BREM_ADAPTOR_OP_SOFTMAX, kInt8, 0.0f, kCompile,
                     "beta (key 1) 0 given; the layer scales its input by an unsigned multiplier, so it computes "
                     "only a finite beta above 0"},
        refused_case{"float", BREM_ADAPTOR_OP_SOFTMAX, kFloat, 2.0f, kCompile,
                     "beta (key 1) 2 given; the FLOAT32 softmax layer has no field for it, so it computes only "
                     "beta 1"},
        refused_case{"log_softmax", BREM_ADAPTOR_OP_LOG_SOFTMAX, kInt8, 2.0f, kCompile,
                     "beta (key 1) 2 given; the log-softmax layer has no field for it, so it computes only beta 1"},
        refused_case{"float_log_softmax", BREM_ADAPTOR_OP_LOG_SOFTMAX, kFloat, 0.5f, kCompile,
                     "beta (key 1) 0.5 given; the log-softmax layer has no field for it, so it computes only "
                     "beta 1"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

}  // namespace
