// The softmax set-up carries beta in the input conversion: input scale x
// beta x 2^20 on the version-4 requantizer (multipliers up to 65535, shifts
// 0 to 20, the first shift wins ties), or a Q20 grid of beta x input in
// front where that is out of reach; a beta the layer cannot compute is
// refused before any edit.

#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_setup_softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/softmax/zun_test_softmax.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using namespace zun_test_softmax;

class SetupSoftmaxBetaBase {
protected:
    int run(zun_test_graph& g, std::string* log = nullptr) { return zun_test_accel::run(transform_, g, changed_, log); }
    zun_nn_graph_transform_ixo_setup_softmax transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

struct carried_row {
    std::string name;
    int in_offset;
    float beta;
    zun_nn_softmax_io_requant input;
    float grid_scale;  // of the QUANTIZE put in front; 0 for none
};
void PrintTo(const carried_row& row, std::ostream* os) { *os << row.name; }

class SetupSoftmaxBetaTest : public SetupSoftmaxBetaBase, public ::testing::TestWithParam<carried_row> {};

// Input scale 2^-7; output 2^-8, offset -128 gives (1, 17, 128) whatever beta.
TEST_P(SetupSoftmaxBetaTest, InputConversionCarriesBeta) {
    const carried_row& row = GetParam();
    zun_test_graph g = softmax_graph(std::ldexp(1.0f, -7), row.in_offset, std::ldexp(1.0f, -8), -128);
    ASSERT_TRUE(g);
    record(g)->beta() = row.beta;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(record(g)->input_requant(), row.input);
    EXPECT_EQ(record(g)->output_requant(), requant(1, 17, 128));
    // Beta has moved into the fused scalar: the record still scales by beta.
    EXPECT_EQ(record(g)->fused_mul_scalar(), row.beta);
    EXPECT_EQ(record(g)->beta(), 1.0f);
    if (row.grid_scale == 0.0f) {
        EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->out:0"}));
        return;
    }
    const zun_nn_node* inserted = g["sm"]->parents(0).at(0);
    ASSERT_EQ(inserted->op_type(), QUANTIZE);
    const zun_nn_tensor* grid = inserted->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(grid->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(grid->quantization().encoding.scale, row.grid_scale);
    EXPECT_EQ(grid->quantization().encoding.offset, 0);
    // The softmax's former input keeps its record: other nodes read it.
    EXPECT_EQ(zun_test_accel::out0(g, "in")->quantization().encoding.scale, std::ldexp(1.0f, -7));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetupSoftmaxBetaTest,
    ::testing::Values(
        // 2^-7 x 2 x 2^20 = 16384, exact at shift 0.
        carried_row{"beta_2", 0, 2.0f, requant(16384, 0, 0), 0.0f},
        // 2^-7 x 3 x 2^20 = 24576 at shift 0 (49152 / 2 ties later); the
        // offset term (24576 x -3) >> 0 = -73728.
        carried_row{"beta_3_with_offset", -3, 3.0f, requant(24576, 0, -73728), 0.0f},
        // 2^-7 x 0.25 x 2^20 = 2048.
        carried_row{"beta_quarter", 0, 0.25f, requant(2048, 0, 0), 0.0f},
        // 2^-7 x 16 x 2^20 = 2^17 passes 65535 at every shift: a QUANTIZE to
        // the Q20 grid of 16 x input, 2^-20 / 16 = 2^-24, in front; the layer
        // converts by 2^-24 x 16 x 2^20 = 1 with offset term 0 (the grid's
        // offset is 0: 16 x (-128 .. 127 + 5) x 2^-7 stays within Q20's 2048).
        carried_row{"beta_16_on_a_q20_grid", 5, 16.0f, requant(1, 0, 0), std::ldexp(1.0f, -24)}),
    [](const ::testing::TestParamInfo<carried_row>& info) { return info.param.name; });

struct refused_row {
    std::string name;
    float beta;
    std::string rule;
};
void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

class SetupSoftmaxBetaRefusedTest : public SetupSoftmaxBetaBase, public ::testing::TestWithParam<refused_row> {};

TEST_P(SetupSoftmaxBetaRefusedTest, RefusedNamingNodeAndKeyWithoutEdits) {
    const refused_row& row = GetParam();
    zun_test_graph g = softmax_graph(std::ldexp(1.0f, -7), 0, std::ldexp(1.0f, -8), -128);
    ASSERT_TRUE(g);
    record(g)->beta() = row.beta;
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "node sm (SOFTMAX) refused: " + row.rule)) << log;
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->out:0"}));
    EXPECT_EQ(record(g)->input_requant(), requant(1, 0, 0));
    EXPECT_EQ(record(g)->fused_mul_scalar(), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SetupSoftmaxBetaRefusedTest,
    ::testing::Values(
        refused_row{"negative", -1.0f,
                    "beta (key 1) -1 given; the layer scales its input by an unsigned multiplier, so it computes "
                    "only a finite beta above 0"},
        refused_row{"zero", 0.0f,
                    "beta (key 1) 0 given; the layer scales its input by an unsigned multiplier, so it computes "
                    "only a finite beta above 0"},
        refused_row{"nan", std::numeric_limits<float>::quiet_NaN(),
                    "beta (key 1) nan given; the layer scales its input by an unsigned multiplier, so it computes "
                    "only a finite beta above 0"},
        // The Q20 grid of 1e30 x input (scale 2^-20 / 1e30) would need an
        // offset of about 0.99 x 1e30 x 2^20, far past 32 bits, to reach the
        // input's top.
        refused_row{"huge", 1e30f,
                    "its input range times beta (key 1) 1e+30 passes what the layer's 32-bit Q20 input can hold "
                    "below its upper bound"},
        // 2^-20 / 1e32 is below the smallest normal float.
        refused_row{"grid_past_float", 1e32f,
                    "beta (key 1) 1e+32 puts the layer's Q20 input grid at a scale of 2^-20 / beta, which no "
                    "float holds"}),
    [](const ::testing::TestParamInfo<refused_row>& info) { return info.param.name; });

}  // namespace
