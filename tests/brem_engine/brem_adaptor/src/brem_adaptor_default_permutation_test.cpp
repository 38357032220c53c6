// A transpose whose host gives no permutation reverses the order of the
// dimensions: add_node takes it, the record holds the reversed order, and the
// network compiles to the values a reversed transpose gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

// An INT8 activation on a grid of 1 with no offset: its stored integers are
// its values, so 0 .. 23 pass through the transpose unchanged.
host_tensor whole_numbers(uint32_t id, const std::string& name, dims_t dims) {
    host_tensor t(id, name, BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
    t.per_tensor(1.0f, 0, 8);
    return t;
}

host_op transpose(dims_t in, dims_t out, std::vector<int32_t> permutation) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "transpose_1", whole_numbers(1, "input", std::move(in)),
                                  whole_numbers(2, "transpose_out", std::move(out)));
    if (!permutation.empty()) {
        op.property(brem_test::int_property(0, std::move(permutation)));
    }
    return op;
}

// input [1, 2, 3, 4] -> transpose with no key 0 -> [4, 3, 2, 1] -> output.
std::vector<host_op> reversed_network() {
    const dims_t in{1, 2, 3, 4};
    const dims_t out{4, 3, 2, 1};
    return {brem_test::graph_input(whole_numbers(1, "input", in)), transpose(in, out, {}),
            brem_test::graph_output(whole_numbers(2, "transpose_out", out))};
}

class DefaultPermutationTest : public refusal_test {};

TEST_F(DefaultPermutationTest, CompilesWithoutAPermutation) {
    std::vector<host_op> ops = reversed_network();
    ASSERT_EQ(compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_SUCCESS) << mLog;
    EXPECT_EQ(mLog.find("permutation"), std::string::npos) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

// The input holds 0 .. 23 in row-major order of [1, 2, 3, 4], so
// input[a, b, c, d] = 12 b + 4 c + d (a is 0). The reversed transpose puts
// it at output[d, c, b, a], row-major index 6 d + 2 c + b of [4, 3, 2, 1]:
//   d = 0: (c, b) = (0, 0) 0, (0, 1) 12, (1, 0) 4, (1, 1) 16, (2, 0) 8, (2, 1) 20
//   d = 1, 2, 3: the same plus d.
TEST_F(DefaultPermutationTest, StagedGraphReversesTheDimensions) {
    ASSERT_EQ(oracle(reversed_network(), 110), "");
    evaluator::values x(24);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(i);
    }
    evaluator::result after;
    ASSERT_EQ(evaluate_staged(x, after), "");
    ASSERT_EQ(after.outputs.count("transpose_out"), 1u);
    const evaluator::values expected{0, 12, 4, 16, 8, 20, 1, 13, 5, 17, 9, 21,
                                     2, 14, 6, 18, 10, 22, 3, 15, 7, 19, 11, 23};
    const evaluator::values& got = after.outputs["transpose_out"];
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-9) << "element " << i;
    }
}

// The record the handler leaves: the host's permutation as given, the
// reversed order of the input's rank when there is none.
struct permutation_case {
    const char* name;
    dims_t in;
    dims_t out;
    std::vector<int32_t> given;  // empty: no key 0
    std::vector<int32_t> recorded;
};

void PrintTo(const permutation_case& c, std::ostream* os) { *os << c.name; }

class RecordedPermutation : public refusal_test, public ::testing::WithParamInterface<permutation_case> {};

TEST_P(RecordedPermutation, HoldsTheOrderTheHostMeans) {
    const permutation_case& c = GetParam();
    host_op op = transpose(c.in, c.out, c.given);
    ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    const zun_nn_node* node = graph()->get_node_by_name("transpose_1");
    ASSERT_NE(node, nullptr);
    const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(node->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->permute_order(), c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Transpose, RecordedPermutation,
    ::testing::Values(permutation_case{"rank4_none", {1, 2, 3, 4}, {4, 3, 2, 1}, {}, {3, 2, 1, 0}},
                      permutation_case{"rank2_none", {2, 5}, {5, 2}, {}, {1, 0}},
                      permutation_case{"rank1_none", {7}, {7}, {}, {0}},
                      permutation_case{"rank4_given", {1, 2, 3, 4}, {1, 4, 2, 3}, {0, 3, 1, 2}, {0, 3, 1, 2}}),
    [](const ::testing::TestParamInfo<permutation_case>& info) { return std::string(info.param.name); });

// A permutation the host does give is still held to the input's rank: the
// default is for a missing key, not for a key with no values.
TEST_F(DefaultPermutationTest, EmptyPermutationListIsRefused) {
    host_op op = transpose({1, 2, 3, 4}, {4, 3, 2, 1}, {});
    op.property({0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_INT_32, {})});
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_NE(add(op), BREM_ADAPTOR_SUCCESS);
    const std::string log = capture.take();
    EXPECT_NE(log.find("node transpose_1 (TRANSPOSE) refused: property key 0 (permutation) holds 0 values"),
              std::string::npos)
        << log;
}

}  // namespace
