// A reduction over an axis of one element gives its input back, on the
// output's scale: every kind compiles when that scale differs from the
// input's, and the compiled graph holds the host's numbers.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr uint32_t kElements = 4 * 8;

host_tensor activation(uint32_t id, const std::string& name, float scale) {
    host_tensor t(id, name, kInt8, {1, 1, 4, 8});
    t.per_tensor(scale, 0, 8);
    return t;
}

// INT8 input [1, 1, 4, 8] (step `in_scale`) -> REDUCE `code` over axis 1,
// keepdims 1 -> [1, 1, 4, 8] (step `out_scale`).
std::vector<host_op> unit_axis_reduce(BremAdaptor_OpType_t code, float in_scale, float out_scale) {
    const host_tensor in = activation(1, "input", in_scale);
    const host_tensor out = activation(2, "reduced", out_scale);
    host_op reduce = brem_test::unary(code, "reduce", in, out);
    reduce.property(brem_test::int_property(0, {1})).property(brem_test::int_property(1, {1}));
    return {brem_test::graph_input(in), reduce, brem_test::graph_output(out)};
}

struct unit_row {
    const char* name;
    BremAdaptor_OpType_t code;
    float in_scale;
    float out_scale;
};
void PrintTo(const unit_row& row, std::ostream* os) { *os << row.name; }

const unit_row kRows[] = {
    {"kind4_coarser_output", BREM_ADAPTOR_OP_REDUCE_4, 0.05f, 0.1f},
    {"kind4_finer_output", BREM_ADAPTOR_OP_REDUCE_4, 0.1f, 0.05f},
    {"kind4_same_scale", BREM_ADAPTOR_OP_REDUCE_4, 0.05f, 0.05f},
    {"kind2_coarser_output", BREM_ADAPTOR_OP_REDUCE_2, 0.05f, 0.1f},
    {"mean_coarser_output", BREM_ADAPTOR_OP_REDUCE_0, 0.05f, 0.1f},
    {"sum_coarser_output", BREM_ADAPTOR_OP_REDUCE_SUM, 0.05f, 0.1f},
};

class UnitAxisReduceTest : public refusal_test, public ::testing::WithParamInterface<unit_row> {};

TEST_P(UnitAxisReduceTest, CompilesAndReadsBack) {
    const unit_row& row = GetParam();
    expect_compiles(unit_axis_reduce(row.code, row.in_scale, row.out_scale));
}

// x(h, w) = 0.1 (w - 2 h): multiples of 0.1 from -0.6 to 0.7, on both grids
// (2 (w - 2 h) steps of 0.05, w - 2 h steps of 0.1), so the one element of
// each reduction comes out unrounded. An output that kept the input's codes
// under the coarser step would read twice x (1.4 at (0, 7)); under the finer
// one, half of it.
TEST_P(UnitAxisReduceTest, GivesItsInputBack) {
    const unit_row& row = GetParam();
    EXPECT_EQ(oracle(unit_axis_reduce(row.code, row.in_scale, row.out_scale), 1131), "");
    ASSERT_NE(graph(), nullptr);
    std::vector<double> x(kElements);
    for (uint32_t h = 0; h < 4; ++h) {
        for (uint32_t w = 0; w < 8; ++w) {
            x[h * 8 + w] = 0.1 * (static_cast<double>(w) - 2.0 * h);
        }
    }
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), {{"input", x}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    const std::vector<double>& got = result.outputs.begin()->second;
    ASSERT_EQ(got.size(), kElements);
    for (uint32_t i = 0; i < kElements; ++i) {
        EXPECT_NEAR(got[i], x[i], 1e-6) << "element " << i;
    }
    EXPECT_NEAR(got[7], 0.7, 1e-6);
    EXPECT_NEAR(got[3 * 8], -0.6, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnitAxisReduceTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
