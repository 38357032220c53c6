#include "lowering/targets/zun_nn_target_ixo_layernorm.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"
#include "tests/lowering/targets/zun_test_op_target.h"

namespace {

constexpr int16_t kIndex = 3;

zun_test_operand int16_operand(const zun_nn_tensor_shape& shape, bool constant = false) {
    return {shape, constant, ZUN_NN_INT16, zun_test_quant(ZUN_NN_QUANT_TF16, 1.0f, 0)};
}

// What the LAYERNORM "op" is made of: data from a graph input ("p0"), gamma
// ("p1") and beta ("p2") from constant nodes, an INT16 output like the data
// and an INT32 accumulator buffer ("output32") on input 3.
struct layernorm_desc {
    zun_nn_tensor_shape shape{1, 10, 64};
    int axis = 2;
    zun_test_operand gamma = int16_operand({64}, true);
    // Beta on 0.75 over an output on 1: requantized by 3 / 2^2.
    zun_test_operand beta = {{64}, true, ZUN_NN_INT32, zun_test_quant(ZUN_NN_QUANT_TF32, 0.75f, 0)};
    bool output32 = true;
};

// The layer record's first 40 bytes in a fixed-point model with unit
// accumulator scales and beta's requantization (3, 2) written over the
// superlayer's (1, 0): header (op code 71, 56 bytes, index 3, variant 0),
// then dequant_scale 1, no clip, flags requant_mode 1 (0x0200),
// requant_scale 3, requant_shift 2.
std::string fixed_point_front() {
    return zun_test_layer_header(71, 56, 0, kIndex)
        .raw(zun_hex("01000000 00000000 00000000 0002 0300 00 02 00 00 00 00 0000"))
        .bytes;
}

// Bytes 40 to 55: the geometry and shifts.
std::string geometry(int32_t outer, int32_t hidden, int16_t mean, uint8_t shift_m, uint8_t axis) {
    // shift_div 24 and shift_gamma 16 for a 16-bit input.
    return zun_le().i32(outer).i32(hidden).i16(mean).u8(shift_m).u8(24).u8(16).u8(axis).u16(0).bytes;
}

class LayernormTarget : public zun_test_op_target<zun_nn_target_ixo_layernorm> {
protected:
    void SetUp() override { set_option(IXO_TARGET_MODEL_TYPE, 1); }
    void set_option(uint32_t option, uint32_t value) {
        ASSERT_EQ(env.compiler.set_property(option, value), ZUN_NN_SUCCESS);
    }
    void build(const layernorm_desc& desc = layernorm_desc()) {
        build_op(LAYERNORM, {int16_operand(desc.shape), desc.gamma, desc.beta}, int16_operand(desc.shape), kIndex);
        auto* record = dynamic_cast<zun_nn_layernorm_properties*>(node().properties());
        ASSERT_NE(record, nullptr);
        record->set_axis(desc.axis);
        if (desc.output32) {
            output32 = zun_test_put_buffer(node(), 3, "output32", ZUN_NN_INT32, desc.shape);
            ASSERT_NE(output32, nullptr);
        }
    }
    std::string code() const {
        const zun_test_code written = zun_test_generate(*target);
        EXPECT_EQ(written.status, ZUN_NN_SUCCESS);
        return written.bytes;
    }
    int process(std::string& log) { return process_logged(zun_nn_logging::LEVEL_ERROR, log); }

    zun_nn_tensor* output32 = nullptr;
};

TEST_F(LayernormTarget, FixedPointRecordByteForByte) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // [1, 10, 64] on axis 2: outer 10, hidden 64 (above 16: shift_m 18),
    // mean multiplier 2^18 / 64 = 4096.
    EXPECT_EQ(code(), fixed_point_front() + geometry(10, 64, 4096, 18, 2));
}

TEST_F(LayernormTarget, FloatRecordIsZeroFromTheSuperlayerOn) {
    set_option(IXO_TARGET_MODEL_TYPE, 0);
    // No version test either.
    set_option(IXO_CONFIG_VORN_VERSION, 3);
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(code(), zun_test_layer_header(71, 56, 0, kIndex).raw(std::string(40, '\0')).bytes);
}

TEST_F(LayernormTarget, ListsInputParametersBufferAndOutputInOrder) {
    build();
    EXPECT_EQ(zun_test_list_records(*target, 15).status, ZUN_NN_ERR_INVALID);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const zun_test_listing all = zun_test_list_records(*target, 15);
    EXPECT_EQ(all.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(all.records, (std::vector<ixo_tensor*>{mapped(input(0)), mapped(input(1)), mapped(input(2)),
                                                     mapped(output32), mapped_output()}));
    for (const ixo_tensor* record : all.records) {
        EXPECT_NE(record, nullptr);
    }
    // Cleanup frees the layer; the parameter list stays, the buffer and
    // output references go.
    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KINDS_LAYER_INPUTS).records,
              (std::vector<ixo_tensor*>{mapped(input(0)), mapped(input(1)), mapped(input(2)), nullptr}));
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_OUTPUT).status, ZUN_NN_ERR_INVALID);
}

TEST_F(LayernormTarget, SharedParametersKeepTheirRecords) {
    build();
    ixo_tensor* gamma = env.map_output(*graph["p1"]);
    ASSERT_NE(gamma, nullptr);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records,
              (std::vector<ixo_tensor*>{gamma, mapped(input(2))}));
}

// ---- geometry by shape and axis ----

struct geometry_case {
    const char* name;
    zun_nn_tensor_shape shape;
    int axis;
    uint32_t model_type;
    int status;
    const char* message;   // logged at error level; "" for none
    std::string geometry;  // bytes 40 to 55 when processed
};

void PrintTo(const geometry_case& c, std::ostream* os) { *os << c.name; }

class LayernormGeometry : public LayernormTarget, public ::testing::WithParamInterface<geometry_case> {};

TEST_P(LayernormGeometry, SizesAroundTheAxis) {
    const geometry_case& c = GetParam();
    set_option(IXO_TARGET_MODEL_TYPE, c.model_type);
    layernorm_desc desc;
    desc.shape = c.shape;
    desc.axis = c.axis;
    build(desc);
    std::string log;
    EXPECT_EQ(process(log), c.status);
    EXPECT_TRUE(zun_test::has_text(log, c.message)) << log;
    if (c.geometry.empty()) {
        return;
    }
    const std::string layer = code();
    ASSERT_EQ(layer.size(), 56u);
    EXPECT_EQ(layer.substr(40), c.geometry);
}

const char kHiddenSize1[] = "ERROR: Hidden size of 1 in layernorm is not supported.";

INSTANTIATE_TEST_SUITE_P(
    TargetIxo, LayernormGeometry,
    ::testing::Values(
        // Hidden size 8 (up to 16): shift_m 15, 2^15 / 8 = 4096.
        geometry_case{"1x4x8_axis_2", {1, 4, 8}, 2, 1, 0, "", geometry(4, 8, 4096, 15, 2)},
        // Axis 0: outer size 1, hidden 6: 2^15 / 6 = 5461.
        geometry_case{"2x3_axis_0", {2, 3}, 0, 1, 0, "", geometry(1, 6, 5461, 15, 0)},
        // A negative axis counts from the input's rank, in the sizes and the
        // stored byte.
        geometry_case{"axis_m1", {1, 4, 8}, -1, 1, 0, "", geometry(4, 8, 4096, 15, 2)},
        // Hidden size 32: shift_m 18, 2^18 / 32 = 8192.
        geometry_case{"axis_m3", {1, 4, 8}, -3, 1, 0, "", geometry(1, 32, 8192, 18, 0)},
        geometry_case{"axis_m4", {1, 4, 8}, -4, 1, ZUN_NN_ERR_INVALID, "Invalid layernorm axis -4", ""},
        // Past the rank the sizes would read beyond the shape.
        geometry_case{"axis_4_of_rank_3", {1, 4, 8}, 4, 1, ZUN_NN_ERR_INVALID, "Invalid layernorm axis 4", ""},
        // The rank itself leaves an empty product: hidden size 1.
        geometry_case{"axis_3_of_rank_3", {1, 4, 8}, 3, 1, ZUN_NN_ERR_UNSUPPORTED, kHiddenSize1, ""},
        geometry_case{"4x1_axis_1", {4, 1}, 1, 1, ZUN_NN_ERR_UNSUPPORTED, kHiddenSize1, ""},
        // No elements along the axis: nothing to divide by in fixed point...
        geometry_case{"hidden_0_fixed_point", {1, 4, 0}, 2, 1, ZUN_NN_ERR_INVALID, "", ""},
        // ...while a float model never divides.
        geometry_case{"hidden_0_float", {1, 4, 0}, 2, 0, 0, "", std::string(16, '\0')}),
    zun_test_row_name());

// ---- parameters ----

struct parameter_case {
    const char* name;
    std::function<void(layernorm_desc&)> edit;
    int status;
    const char* message;
};

void PrintTo(const parameter_case& c, std::ostream* os) { *os << c.name; }

class LayernormParameters : public LayernormTarget, public ::testing::WithParamInterface<parameter_case> {};

TEST_P(LayernormParameters, AreRefusedBeforeAnyRecordIsMade) {
    const parameter_case& c = GetParam();
    layernorm_desc desc;
    c.edit(desc);
    build(desc);
    const size_t before = env.mapper.size();
    std::string log;
    EXPECT_EQ(process(log), c.status);
    EXPECT_TRUE(zun_test::has_text(log, c.message)) << log;
    EXPECT_EQ(env.mapper.size(), before);
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    TargetIxo, LayernormParameters,
    ::testing::Values(
        parameter_case{"gamma_int8",
                       [](layernorm_desc& d) {
                           d.gamma = {{64}, true, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 1.0f, 0)};
                       },
                       ZUN_NN_ERR_UNSUPPORTED, "only int16 of gamma is supported: p1:0"},
        parameter_case{"beta_int16", [](layernorm_desc& d) { d.beta = int16_operand({64}, true); },
                       ZUN_NN_ERR_UNSUPPORTED, "only int32 of beta is supported: p2:0"},
        parameter_case{"gamma_not_constant", [](layernorm_desc& d) { d.gamma.constant = false; },
                       ZUN_NN_ERR_UNSUPPORTED, "Non-constant Layernorm gamma is not supported: p1:0"},
        // The message names gamma, whichever is not constant.
        parameter_case{"beta_not_constant", [](layernorm_desc& d) { d.beta.constant = false; },
                       ZUN_NN_ERR_UNSUPPORTED, "Non-constant Layernorm gamma is not supported: p1:0"}),
    zun_test_row_name());

// ---- failures after the records ----

TEST_F(LayernormTarget, VersionBelow4FailsAfterTheRecordsAndTheLayer) {
    set_option(IXO_CONFIG_VORN_VERSION, 3);
    build();
    std::string log;
    EXPECT_EQ(process(log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: Layernorm is only supported by v4 or later")) << log;
    EXPECT_NE(mapped_output(), nullptr);
    EXPECT_NE(mapped(output32), nullptr);
    EXPECT_NE(target->get_ixo_layer(), nullptr);
}

TEST_F(LayernormTarget, Version0IsReadAs4AndVersion4Runs) {
    for (uint32_t version : {0u, 4u}) {
        target.reset();  // before the graph holding its node goes
        set_option(IXO_CONFIG_VORN_VERSION, version);
        build();
        EXPECT_EQ(target->process(), ZUN_NN_SUCCESS) << version;
        EXPECT_EQ(code(), fixed_point_front() + geometry(10, 64, 4096, 18, 2)) << version;
    }
}

// Beta on 40000.4 (the float 40000.3984375) over an output on 1: the
// ratio 40000.3984375 needs a mantissa above 65535 at every shift but 0, so
// it is held as 40000 / 2^0, an error of 0.3984375^2 = 0.16 (above 0.01:
// the warning). Relative error 0.3984375 / 40000.3984375 = 9.96e-6, below
// 2^-16 = 1.53e-5. The line names the host's node.
TEST_F(LayernormTarget, LargeLossIsFollowedByTheNamedLine) {
    layernorm_desc desc;
    desc.beta = {{64}, true, ZUN_NN_INT32, zun_test_quant(ZUN_NN_QUANT_TF32, 40000.4f, 0)};
    build(desc);
    node().host_name() = "encoder/ln";
    output()->name() = "y";
    std::string log;
    EXPECT_EQ(process_logged(zun_nn_logging::LEVEL_WARNING, log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log, "WARNING: Potential large quantization loss\nWARNING: node encoder/ln "
                                        "(LAYERNORM): the loss above is in its rescaling to tensor y by 40000.4, "
                                        "held as 40000 / 2^0: relative error 1e-05, below 2^-16, no action needed\n"))
        << log;
}

TEST_F(LayernormTarget, WithoutAccumulatorBufferFails) {
    layernorm_desc desc;
    desc.output32 = false;
    build(desc);
    EXPECT_EQ(target->process(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(mapped_output(), nullptr);
}

TEST_F(LayernormTarget, SecondRunWithoutCleanupFindsTheBufferShared) {
    build();
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    std::string log;
    EXPECT_EQ(process(log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "Shared tensor: output32")) << log;
}

TEST_F(LayernormTarget, ParameterSlotsExistOnlyOnceProcessed) {
    build();
    // Before processing the list is empty: no slot to write.
    EXPECT_EQ(target->add_gamma_beta_tensor(1, input(1)), ZUN_NN_ERR_INVALID);
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->add_gamma_beta_tensor(4, input(1)), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->add_gamma_beta_tensor(-1, input(1)), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->add_gamma_beta_tensor(3, nullptr), ZUN_NN_ERR_INVALID);
    // A mapped tensor is reused (nothing registered); the fourth slot is
    // never reported.
    const size_t records = env.mapper.size();
    EXPECT_EQ(target->add_gamma_beta_tensor(3, input(1)), ZUN_NN_SUCCESS);
    EXPECT_EQ(env.mapper.size(), records);
    EXPECT_EQ(zun_test_list_records(*target, IXO_TENSOR_KIND_WEIGHT).records.size(), 2u);
}

TEST_F(LayernormTarget, BufferAndOutputHelpers) {
    build();
    EXPECT_EQ(target->add_output32_tensor(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->add_output32_tensor(output32), ZUN_NN_SUCCESS);
    EXPECT_NE(mapped(output32), nullptr);
    EXPECT_EQ(target->create_output_tensor(), ZUN_NN_SUCCESS);
    ixo_tensor* first = mapped_output();
    ASSERT_NE(first, nullptr);
    // A second output record is refused by the mapper; the answer stays 0 and
    // the target keeps the record it made.
    zun_test::log_at(zun_nn_logging::LEVEL_USER, [&] { EXPECT_EQ(target->create_output_tensor(), ZUN_NN_SUCCESS); });
    EXPECT_EQ(mapped_output(), first);
}

}  // namespace
