// Two pointwise convolutions of one input joined on the channels: both write
// straight into the joined map, each into its own channel blocks of every
// row, so their outputs interleave in the scratch pool without sharing a
// byte (64 + 16 INT8 channels: rows of 80 x 4 = 320 bytes, the first
// output's 256 bytes of each, the second's 64 from byte 256 on). The compiled
// binary passes the reader and the graph stages keep the host's numbers.
// Joins whose parts fill no whole channel block (64 + 1) stay a copy; a join
// on the rows interleaves the parts' slices within every channel block.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_kit.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using namespace brem_test::networks;

constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr float kInputStep = 0.05f;
constexpr float kWeightStep = 0.01f;
constexpr float kOutputStep = 0.1f;

struct joined_case {
    const char* name;
    int32_t type;  // of the activations
    uint32_t first;
    uint32_t second;
    int32_t axis = 3;  // host axis of the join: 1 rows, 2 columns, 3 channels
};

std::ostream& operator<<(std::ostream& out, const joined_case& c) { return out << c.name; }

host_tensor map(uint32_t id, const std::string& name, dims_t dims, int32_t type, float step) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(step, 0, type == kInt16 ? 16 : 8);
    return t;
}

// A 1 x 1 convolution of the [1, 4, 4, 8] input to `filters` channels:
// weight [1, 1, 8, filters] (values cycling -3 .. 3) on one step, bias on
// the accumulator's step.
host_op pointwise(const std::string& name, uint32_t first_id, uint32_t filters, const joined_case& c) {
    std::vector<int8_t> w(size_t{8} * filters);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    }
    host_tensor weight(first_id, name + "_weight", kInt8, {1, 1, 8, filters});
    weight.constant(w);
    weight.per_tensor(kWeightStep, 0, 8);
    std::vector<int32_t> b(filters);
    for (uint32_t k = 0; k < filters; ++k) {
        b[k] = k % 2 == 0 ? 10 : -10;
    }
    host_tensor bias(first_id + 1, name + "_bias", kInt32, {filters});
    bias.constant(b);
    bias.per_tensor(kInputStep * kWeightStep, 0, 32);
    host_op op(BREM_ADAPTOR_OP_CONV2D, name);
    op.input(map(1, "input", {1, 4, 4, 8}, c.type, kInputStep))
        .input(weight)
        .input(bias)
        .output(map(first_id + 2, name + "_out", {1, 4, 4, filters}, c.type, kOutputStep));
    op.property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {0, 0, 0, 0}))
        .property(int_property(kDilationKey, {1, 1}));
    return op;
}

// input [1, 4, 4, 8] -> conv_0 (first filters), conv_1 (second filters) ->
// concat on the axis -> joined -> output. Joined on rows or columns, both
// outputs have the first's channels.
std::vector<host_op> joined_pointwise(const joined_case& c) {
    const uint32_t second = c.axis == 3 ? c.second : c.first;
    dims_t joined{1, 4, 4, c.first};
    joined[static_cast<size_t>(c.axis)] += c.axis == 3 ? second : 4;
    host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat_1");
    concat.input(map(4, "conv_0_out", {1, 4, 4, c.first}, c.type, kOutputStep))
        .input(map(7, "conv_1_out", {1, 4, 4, second}, c.type, kOutputStep))
        .output(map(8, "joined", joined, c.type, kOutputStep))
        .property(int_property(0, {c.axis}));
    return {graph_input(map(1, "input", {1, 4, 4, 8}, c.type, kInputStep)), pointwise("conv_0", 2, c.first, c),
            pointwise("conv_1", 5, second, c), concat, graph_output(map(8, "joined", joined, c.type, kOutputStep))};
}

const joined_case kCases[] = {
    {"int8_64_16", kInt8, 64, 16},
    {"int16_64_16", kInt16, 64, 16},
    {"int16_64_1", kInt16, 64, 1},
    {"int8_64_1", kInt8, 64, 1},
    {"int8_24_8", kInt8, 24, 8},
    {"int8_rows_16", kInt8, 16, 0, 1},
    {"int8_columns_16", kInt8, 16, 0, 2},
    {"int16_columns_8", kInt16, 8, 0, 2},
};

class ConcatRegionsTest : public refusal_test, public ::testing::WithParamInterface<joined_case> {};

TEST_P(ConcatRegionsTest, CompilesAndReadsBack) { expect_compiles(joined_pointwise(GetParam())); }

TEST_P(ConcatRegionsTest, KeepsTheHostsNumbers) { EXPECT_EQ(oracle(joined_pointwise(GetParam()), 2026), ""); }

INSTANTIATE_TEST_SUITE_P(Joins, ConcatRegionsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<joined_case>& info) { return std::string(info.param.name); });


// The graph evaluator reads such a join the way the compiled graph holds it:
// a NOP whose inputs are regions of its output. Float a [1, 2, 2] (1 .. 4)
// and b [1, 1, 2] (5, 6) fill j [1, 3, 2] at the rows their regions name.
struct region_join_case {
    const char* name;
    uint32_t a_rows[2];  // a's region along dimension 1
    uint32_t b_rows[2];  // b's region along dimension 1
    std::vector<double> joined;
    const char* failure;  // part of the evaluator's reason; null: none
};

std::ostream& operator<<(std::ostream& out, const region_join_case& c) { return out << c.name; }

class RegionJoinEvaluationTest : public ::testing::TestWithParam<region_join_case> {};

TEST_P(RegionJoinEvaluationTest, FillsEachRegionFromItsInput) {
    const region_join_case& c = GetParam();
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_input(g, "a", 0, {{1, 2, 2}});
    zun_test_add_input(g, "b", 1, {{1, 1, 2}});
    zun_test_add_op(g, "j", 2, NOP, {{1, 3, 2}}, 2, 1);
    zun_test_add_output(g, "out", 3);
    ASSERT_EQ(zun_test_connect(g, "a", 0, "j", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "j", 1), 0);
    ASSERT_EQ(zun_test_connect(g, "j", 0, "out", 0), 0);
    g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions = {{0, 1}, {c.a_rows[0], c.a_rows[1]}, {0, 2}};
    g["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions = {{0, 1}, {c.b_rows[0], c.b_rows[1]}, {0, 2}};
    zun_test_graph_evaluator::result result;
    const std::string failure =
        zun_test_graph_evaluator::evaluate(*g.graph, {{"a:0", {1, 2, 3, 4}}, {"b:0", {5, 6}}}, result);
    if (c.failure != nullptr) {
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        return;
    }
    ASSERT_EQ(failure, "");
    EXPECT_EQ(result.outputs["out"], c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Regions, RegionJoinEvaluationTest,
    ::testing::Values(region_join_case{"in_port_order", {0, 2}, {2, 3}, {1, 2, 3, 4, 5, 6}, nullptr},
                      region_join_case{"second_input_first", {1, 3}, {0, 1}, {5, 6, 1, 2, 3, 4}, nullptr},
                      region_join_case{"overlapping", {0, 2}, {1, 2}, {}, "overlap"},
                      region_join_case{"past_the_output", {0, 2}, {3, 4}, {}, "does not match"}),
    [](const ::testing::TestParamInfo<region_join_case>& info) { return std::string(info.param.name); });

}  // namespace
