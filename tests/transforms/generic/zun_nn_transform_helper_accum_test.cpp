/*
 * Checks how set_accum_scale derives the three accumulator scales kept in the post-process record
 * of a fused convolution: after the compute unit, after batch norm and after the activation. The
 * fixture builds a node with known input scales; a test then sets an activation, a shift or a
 * post-process tensor, calls the helper and reads the record. A new record holds 1.0 in all three
 * places, which is how the refusal tests recognise that nothing was written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Limits with chosen lookup-table Q factors (stored for the lookup-table
// activations only).
class lut_limits : public vorn_limits {
public:
    lut_limits(float pre, float post) : vorn_limits(with(pre, post)) {}

private:
    // Static because it runs before the base exists: its result is the argument of the base
    // constructor. All limits but the two Q factors keep their common values.
    static values with(float pre, float post) {
        values v = common_values();
        v.pre_lut_q_factor = pre;
        v.post_lut_q_factor = post;
        return v;
    }
};

// Only the scale matters to these tests; the tensor's content is not read.
zun_test::tensor_ptr scaled(float scale) {
    return zun_test::make_empty_tensor(ZUN_NN_INT8, {1, 8, 4, 4}, zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true));
}

// A detached fused convolution: input scale 0.5, weight scale 0.25, so an
// accumulator scale of 0.125.
class SetAccumScaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        node_.reset(zun_nn_factory::get()->create_node("conv", OP_NODE, FUSED_CONVOLUTION, -1, -1));
        ASSERT_NE(node_, nullptr);
        zun_test::put(*node_, ZUN_NN_PORT_INPUT, 0, scaled(0.5f));
        zun_test::put(*node_, ZUN_NN_PORT_INPUT, 1, scaled(0.25f));
        // record_ is borrowed from the node, so it must not be used after the node's properties
        // are replaced.
        record_ = dynamic_cast<zun_nn_postprocess_properties*>(node_->properties());
        ASSERT_NE(record_, nullptr);
    }
    // The post-process tensor (op port 4) with that scale.
    void put_pp(float scale) {
        // A failed ASSERT leaves only this function, not the test that called it.
        zun_nn_port* port = zun_nn_helper::get_pp_port(*node_);
        ASSERT_NE(port, nullptr);
        port->set_tensor(zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {16},
                                                     zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true))
                             .release());
    }
    void expect_scales(float cu, float bn, float act) const {
        EXPECT_FLOAT_EQ(record_->get_post_cu_accum_scale(), cu);
        EXPECT_FLOAT_EQ(record_->get_post_bn_accum_scale(), bn);
        EXPECT_FLOAT_EQ(record_->get_post_act_accum_scale(), act);
    }
    const vorn_limits& v4() const { return *vorn_limits::get_vorn_limits(4); }

    std::unique_ptr<zun_nn_node> node_;
    zun_nn_postprocess_properties* record_ = nullptr;
};

TEST_F(SetAccumScaleTest, WithoutActivationAllThreeAreTheShiftedAccumulatorScale) {
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_SUCCESS);
    expect_scales(0.125f, 0.125f, 0.125f);
    // A right shift by 3 makes one step of the output worth 2^3 times as much: 0.125 x 8 = 1. The
    // record already holds 0.125 from the first call, so the 1.0 is a newly stored value.
    record_->set_cu_out_r_shift(3);
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_SUCCESS);
    expect_scales(1.0f, 1.0f, 1.0f);
}

// act = pp scale x cu x 2048 = 0.01 x 0.125 x 2048 = 0.01 x 256.
TEST_F(SetAccumScaleTest, PreluTakesThePostProcessScale) {
    record_->set_fused_activation(ZUN_NN_ACT_PRELU);
    put_pp(0.01f);
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_SUCCESS);
    expect_scales(0.125f, 0.125f, 0.01f * 256.0f);
}

TEST_F(SetAccumScaleTest, PreluWithBatchNormIsRefused) {
    record_->set_fused_activation(ZUN_NN_ACT_PRELU);
    record_->set_fused_bn(true);
    // The tensor PReLU needs is present, so the refusal can only come from combining it with batch
    // norm.
    put_pp(0.01f);
    int status = ZUN_NN_SUCCESS;
    // log_at returns the log text, so the status leaves the lambda through the captured reference.
    const std::string log = zun_test::log_at(1, [&] { status = helper::set_accum_scale(*node_, v4()); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: BN and PRELU can't be enable at the same time!")) << log;
    expect_scales(1.0f, 1.0f, 1.0f);  // untouched
}

TEST_F(SetAccumScaleTest, PreluWithoutPostProcessTensorGivesFive) {
    record_->set_fused_activation(ZUN_NN_ACT_PRELU);
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_ERR_INVALID);
    expect_scales(1.0f, 1.0f, 1.0f);
}

// The scales are stored, but a NaN among them is reported.
TEST_F(SetAccumScaleTest, ANanScaleGivesFive) {
    record_->set_fused_activation(ZUN_NN_ACT_PRELU);
    put_pp(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_ERR_INVALID);
    // NaN compares unequal to everything, itself included, so expect_scales could not check this
    // one.
    EXPECT_TRUE(std::isnan(record_->get_post_act_accum_scale()));
}

// Version 4 stores Q20 for both sides of the lookup table.
TEST_F(SetAccumScaleTest, LookupTableActivationsTakeTheLimitsQFactors) {
    record_->set_fused_activation(ZUN_NN_ACT_TANH);
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_SUCCESS);
    expect_scales(0.125f, std::ldexp(1.0f, -20), std::ldexp(1.0f, -20));
    // Two different factors show which goes where: the one before the table sets the batch norm
    // scale, 2^-12 = 1/4096, and the one after it the activation scale, 2^-7 = 1/128. The compute
    // unit scale still comes from the inputs.
    lut_limits limits(12.0f, 7.0f);
    EXPECT_EQ(helper::set_accum_scale(*node_, limits), ZUN_NN_SUCCESS);
    expect_scales(0.125f, 1.0f / 4096.0f, 1.0f / 128.0f);
}

TEST_F(SetAccumScaleTest, AZeroQFactorGivesTwo) {
    record_->set_fused_activation(ZUN_NN_ACT_SIGMOID);
    // Each side is zero once while the other is valid, so both factors are checked, and before
    // anything is stored.
    EXPECT_EQ(helper::set_accum_scale(*node_, lut_limits(0.0f, 7.0f)), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(helper::set_accum_scale(*node_, lut_limits(7.0f, 0.0f)), ZUN_NN_ERR_UNSUPPORTED);
    expect_scales(1.0f, 1.0f, 1.0f);
}

TEST_F(SetAccumScaleTest, MissingRecordOrAccumulatorScale) {
    // Without a weight tensor there is no second scale to multiply, so no accumulator scale. The
    // weight is still missing when the record is removed below, so the last call lacks both.
    zun_nn_port* weight = node_->get_port(ZUN_NN_PORT_INPUT, 1);
    weight->set_tensor(nullptr);
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_ERR_INVALID);
    node_->set_properties(nullptr);
    EXPECT_EQ(helper::set_accum_scale(*node_, v4()), ZUN_NN_ERR_INVALID);
}

// The plain convolution has no input tensors at all, and success is still returned: the op type is
// decided on before any scale is needed.
TEST(SetAccumScaleOtherTest, NotASuperOpIsLeftAlone) {
    std::unique_ptr<zun_nn_node> conv(zun_nn_factory::get()->create_node(OP_NODE, CONV2D, -1, -1));
    EXPECT_EQ(helper::set_accum_scale(*conv, *vorn_limits::get_vorn_limits(4)),
              ZUN_NN_SUCCESS);
}

}  // namespace
