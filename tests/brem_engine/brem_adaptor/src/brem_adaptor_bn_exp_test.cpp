// A standalone batch norm on 8-bit data followed by an exponential, through
// the C API: the exponential turns one step of the batch norm's output into
// several of its own, so the folded factor and term must keep the host's
// numbers to well within a step, and an exponential that is the batch
// norm's only consumer must read the batch norm's output as the host does,
// rounded and clamped to its grid. The networks compile to model binaries
// that read back cleanly, and the staged graphs give the host's values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

struct bn_exp_row {
    const char* name;
    int32_t type;    // of the data and of the batch norm's parameters
    int32_t offset;  // of every 8-bit grid
    double x;        // the input everywhere
    double y;        // the batch norm's output there
    double e;        // the exponential's
};
void PrintTo(const bn_exp_row& row, std::ostream* os) { *os << row.name; }

// A constant of one value `steps` x 0.01 on the row's grid.
host_tensor parameter(const bn_exp_row& row, uint32_t id, const char* name, int steps) {
    host_tensor t(id, name, row.type, {1});
    t.constant(std::vector<uint8_t>{static_cast<uint8_t>(steps - row.offset)}).per_tensor(0.01f, row.offset, 8);
    return t;
}

// x [1, 4, 4, 1] -> BATCHNORM (scale -0.03, bias -0.03, mean -0.01,
// variance 0.01, epsilon the default 1e-5) -> y (output) -> EXP -> e
// (output). x, y and e on the grid 0.05, the parameters on 0.01, all with
// the row's offset.
std::vector<host_op> batchnorm_then_exp(const bn_exp_row& row) {
    const dims_t dims{1, 4, 4, 1};
    host_tensor x(1, "x", row.type, dims);
    x.per_tensor(0.05f, row.offset, 8);
    host_tensor y(6, "y", row.type, dims);
    y.per_tensor(0.05f, row.offset, 8);
    host_tensor e(7, "e", row.type, dims);
    e.per_tensor(0.05f, row.offset, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(x)
        .input(parameter(row, 2, "bn_scale", -3))
        .input(parameter(row, 3, "bn_bias", -3))
        .input(parameter(row, 4, "bn_mean", -1))
        .input(parameter(row, 5, "bn_var", 1))
        .output(y);
    return {brem_test::graph_input(x), bn, brem_test::unary(BREM_ADAPTOR_OP_EXP, "exp", y, e),
            brem_test::graph_output(y), brem_test::graph_output(e)};
}

class BatchnormExpTest : public refusal_test, public ::testing::WithParamInterface<bn_exp_row> {};

TEST_P(BatchnormExpTest, Compiles) { expect_compiles(batchnorm_then_exp(GetParam())); }

// x = -3.85 (stored -77 in INT8, 51 in UINT8):
//   k = -0.03 / sqrt(0.01 + 1e-5) = -0.03 / 0.10005 = -0.29985,
//   bias' = -0.03 - (-0.01 x -0.29985) = -0.0329985,
//   y = -0.29985 x -3.85 - 0.0329985 = 1.154423 - 0.0329985 = 1.121425
//     = 22.43 steps of 0.05 -> 22, y = 1.1;
//   e = exp(1.1) = 3.004166 = 60.08 steps -> 60, e = 3.0.
// With k and bias' on 8-bit grids (-77/256, -34/1024) y was
// 0.30078 x 3.85 - 0.0332 = 1.1252 -> 1.15 and e = exp(1.15) = 3.158 -> 3.15,
// three steps off.
TEST_P(BatchnormExpTest, StagedGraphKeepsTheHostsNumbers) {
    ASSERT_EQ(oracle(batchnorm_then_exp(GetParam()), 17), "");
    expect_staged_outputs(GetParam().x, {{"y", GetParam().y}, {"e", GetParam().e}}, 16);
}

INSTANTIATE_TEST_SUITE_P(Types, BatchnormExpTest,
                         ::testing::Values(bn_exp_row{"int8", BREM_ADAPTOR_DATATYPE_INT_8, 0, -3.85, 1.1, 3.0},
                                           bn_exp_row{"uint8", BREM_ADAPTOR_DATATYPE_UINT_8, -128, -3.85, 1.1, 3.0}),
                         [](const ::testing::TestParamInfo<bn_exp_row>& info) { return info.param.name; });

// x [1, 4, 4, 1] -> BATCHNORM (scale -0.5, bias 0) -> y -> EXP -> e
// (output): x on the grid 0.05, y on 0.02, both with the row's offset, e on
// 0.15 with offset 0, the parameters on 0.01.
std::vector<host_op> batchnorm_into_exp(const bn_exp_row& row) {
    const dims_t dims{1, 4, 4, 1};
    host_tensor x(1, "x", row.type, dims);
    x.per_tensor(0.05f, row.offset, 8);
    host_tensor y(4, "y", row.type, dims);
    y.per_tensor(0.02f, row.offset, 8);
    host_tensor e(5, "e", row.type, dims);
    e.per_tensor(0.15f, 0, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(x).input(parameter(row, 2, "bn_scale", -50)).input(parameter(row, 3, "bn_bias", 0)).output(y);
    return {brem_test::graph_input(x), bn, brem_test::unary(BREM_ADAPTOR_OP_EXP, "exp", y, e),
            brem_test::graph_output(e)};
}

class BatchnormIntoExpTest : public refusal_test, public ::testing::WithParamInterface<bn_exp_row> {};

TEST_P(BatchnormIntoExpTest, Compiles) { expect_compiles(batchnorm_into_exp(GetParam())); }

// x = -6.4 (stored 0 in UINT8, -128 in INT8): y = -0.5 x -6.4 = 3.2, above
// the top 127 x 0.02 = 2.54 of y's grid (offset -128 for UINT8 and 0 for
// INT8 alike): y = 2.54; e = exp(2.54) = 12.68 = 84.5 steps of 0.15 -> 85,
// e = 12.75. The exponential folded into the batch norm's layer read 3.2:
// exp(3.2) = 24.5, 79 steps more.
TEST_P(BatchnormIntoExpTest, StagedGraphReadsTheClampedBatchNorm) {
    ASSERT_EQ(oracle(batchnorm_into_exp(GetParam()), 17), "");
    expect_staged_outputs(GetParam().x, {{"e", GetParam().e}}, 16);
}

INSTANTIATE_TEST_SUITE_P(Types, BatchnormIntoExpTest,
                         ::testing::Values(bn_exp_row{"int8", BREM_ADAPTOR_DATATYPE_INT_8, 0, -6.4, 2.54, 12.75},
                                           bn_exp_row{"uint8", BREM_ADAPTOR_DATATYPE_UINT_8, -128, -6.4, 2.54, 12.75}),
                         [](const ::testing::TestParamInfo<bn_exp_row>& info) { return info.param.name; });

}  // namespace
