// A UINT8 PReLU with one slope beside a float input that is also an output,
// through the C API with every accelerator key set: the data stays unsigned
// (the network is not fixed point throughout), so the max-pool layer the
// PReLU becomes takes a zero bias on unsigned input. That bias is a signed
// INT32 accumulator; it used to come out UINT32, which zero-constant removal
// could not read, and the compile failed without naming a node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;

// f (FLOAT32, an output as it comes) beside x -> PReLU -> y, UINT8 on the
// grid 0.1 with offset -128; the slope 100 on 0.01 with offset -128 is -0.28.
std::vector<host_op> uint8_prelu_beside_float() {
    const host_tensor f(1, "f", kFloat, {1, 4, 1, 1});
    host_tensor x(2, "x", kUint8, {1, 4, 1, 1});
    x.per_tensor(0.1f, -128, 8);
    host_tensor slope(3, "slope", kUint8, {1});
    slope.constant(std::vector<uint8_t>{100}).per_tensor(0.01f, -128, 8);
    host_tensor y(4, "y", kUint8, {1, 4, 1, 1});
    y.per_tensor(0.1f, -128, 8);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(x).input(slope).output(y);
    return {brem_test::graph_input(f), brem_test::graph_input(x), prelu, brem_test::graph_output(f),
            brem_test::graph_output(y)};
}

class UnsignedBesideFloatTest : public refusal_test {};

TEST_F(UnsignedBesideFloatTest, CompilesWithEveryAcceleratorKey) {
    const int32_t status = compile(uint8_prelu_beside_float(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                                                {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1},
                                                                {BREM_ADAPTOR_CONFIG_BN_FOLD, 1},
                                                                {BREM_ADAPTOR_CONFIG_CHANNEL_ALIGN, 1},
                                                                {BREM_ADAPTOR_CONFIG_PAD_SPLIT, 1},
                                                                {BREM_ADAPTOR_CONFIG_EXCLUDE_IO, 1}});
    ASSERT_EQ(status, kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

// x = -1: -1 x -0.28 = 0.28, 3 steps of 0.1 -> 0.3; x = 2 passes as 2.
TEST_F(UnsignedBesideFloatTest, KeepsThePreluNumbers) {
    ASSERT_EQ(oracle(uint8_prelu_beside_float(), 77), "");
    for (const auto& [x, expected] : {std::pair<double, double>{-1.0, 0.3}, {2.0, 2.0}}) {
        evaluator::result after;
        ASSERT_EQ(evaluate_staged({x}, after), "");
        ASSERT_EQ(after.outputs.count("y"), 1u);
        for (const double v : after.outputs["y"]) {
            EXPECT_NEAR(v, expected, 1e-6) << "x = " << x;
        }
    }
}

}  // namespace
