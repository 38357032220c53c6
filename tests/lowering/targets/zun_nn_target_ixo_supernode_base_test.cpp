/*
 * Tests the shared base of the fused-layer targets through test_supernode, a small concrete
 * subclass that opens up the protected steps. Each fixture supplies a fake lowering environment
 * with its tensor mapper, a fused test node and a target built on both. The record tests set
 * post-processing values on the node, run create_superlayer_prop directly or through
 * create_supernode_layer, and compare fields or the emitted bytes. The remaining tests drive the
 * tensor list, the creation and reuse of tensor records, and the rule for the extra 32-bit output.
 * Steps that fill the superlayer record fail until it exists, and the output32 rule may need the
 * output record first.
 */
#include "lowering/targets/zun_nn_target_ixo_supernode_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_superlayer_prop.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_fused_nodes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// A layer kind with nothing but the header and the superlayer record, so that
// generate_code shows the record as a fused layer embeds it.
struct test_fused_layer {
    // The header takes 16 bytes and the record 24, so the layer is 40 bytes. The byte comparison
    // relies on the record following the header directly, at offset 16.
    ixo_op_layer_offline header;
    ixo_superlayer_prop superlayer;
};

// The base made concrete, with its shared steps opened up.
class test_supernode : public zun_nn_target_ixo_supernode_base {
public:
    test_supernode(zun_nn_node& node, zun_nn_compiler_internal& compiler)
        : zun_nn_target_ixo_supernode_base(node, compiler) {}

    // Copies the record whatever the status, so that failures show the
    // fields written before them.
    int create_supernode_layer() override {
        // The layer is made before the record, so generate_code has something to write even when
        // create_superlayer_prop fails. Only the size is set in the header; its other fields are
        // expected as zero.
        test_fused_layer* layer = create_layer<test_fused_layer>();
        layer->header.size = sizeof(test_fused_layer);
        const int status = create_superlayer_prop();
        // Guards the copy for a failure that leaves no record behind; the layer then keeps its own
        // superlayer bytes.
        if (mSuperlayerProp != nullptr) {
            layer->superlayer = *mSuperlayerProp;
        }
        return status;
    }
    // Writes the layer that create_supernode_layer made, so that call has to come first.
    int generate_code(std::ostream& stream) override { return write_layer(stream); }

    using zun_nn_target_ixo_supernode_base::append_tensor;
    using zun_nn_target_ixo_supernode_base::apply_output32_rule;
    using zun_nn_target_ixo_supernode_base::create_and_register;
    using zun_nn_target_ixo_supernode_base::create_fresh_output;
    using zun_nn_target_ixo_supernode_base::reuse_or_create;
    using zun_nn_target_ixo_supernode_base::trim_tensor_list;

    // Null before create_superlayer_prop and again after cleanup. The target keeps ownership, so
    // the pointer must not be held across either call.
    const ixo_superlayer_prop* prop() const { return mSuperlayerProp.get(); }
    ixo_tensor* output_record() const { return mOutputTensor; }
    ixo_tensor* output32_record() const { return mOutput32Tensor; }
    // Returns a reference because CleanupKeepsOnlyTheBiasReference has to fill the slot itself;
    // the shared steps under test do not set it there.
    ixo_tensor*& bias_record() { return mBiasTensor; }
    // Counts empty slots too, but not the output, which is held apart from the list.
    size_t list_size() const { return mTensorList.size(); }
};

// Uses EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
// value. After a failure the caller still gets whatever text was written.
std::string code_of(zun_nn_target_ixo& target) {
    std::ostringstream code;
    EXPECT_EQ(target.generate_code(code), ZUN_NN_SUCCESS);
    return code.str();
}

// kinds is a bit mask, so several tensor kinds can be asked for in one call. The list starts empty
// here because get_ixo_tensors appends to what it is given.
std::vector<ixo_tensor*> tensors_of(const zun_nn_target_ixo& target, uint32_t kinds) {
    std::vector<ixo_tensor*> list;
    EXPECT_EQ(target.get_ixo_tensors(list, kinds), ZUN_NN_SUCCESS);
    return list;
}

class SupernodeBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fused);
        // Model type 1 is the fixed-point model, in which scales are turned into multiplier and
        // shift pairs. Tests that need a float (0) or mixed (2) model override it later.
        ASSERT_EQ(env.compiler.set_property(IXO_TARGET_MODEL_TYPE, 1), ZUN_NN_SUCCESS);
        target = env.make_target<test_supernode>(*fused.node, 2);
    }

    // Members are destroyed in reverse order, so the target goes first, before the fused node and
    // the environment it was built from. Keep target declared last.
    zun_test_lowering env;
    zun_test_fused fused = zun_test_make_fused();
    std::unique_ptr<test_supernode> target;
};

// ---- the superlayer record, byte for byte ----

struct superlayer_case {
    const char* name;
    // 0 is a float model, which leaves the quantization fields at zero; 1 is a fixed-point model,
    // which fills them.
    uint32_t model_type;
    zun_nn_fused_activation activation;
    // The dequantization ratio is cu_scale / bn_scale. With 0.25 / 0.5 it is 0.5, stored as
    // multiplier 128 and shift 8.
    float cu_scale;
    // Also the divisor of the clip bounds: in the relu_n1_to_1 row, -1 / 0.5 and 1 / 0.5 become -2
    // and 2. A scale of 0 gives an infinite dequantization ratio, which fails.
    float bn_scale;
    // The requantization ratio is act_scale / output_scale. With 0.5 / 1.0 it is 0.5, stored as
    // multiplier 1 and shift 1.
    float act_scale;
    float output_scale;
    // With a unit ratio the type decides whether the requantization mode is set: INT8 sets it,
    // INT32 leaves it 0.
    zun_nn_data_type output_type;
    // When true, dequantization uses mode 1 with multiplier 1 and the batch-norm shift, whatever
    // the scales say. That is where the 0C (12) of the fused_bn row comes from.
    bool fused_bn;
    // NOP stands for no pooling and gives pool mode 0. MAXPOOL and AVGPOOL pick a mode together
    // with the shape; another kind fails with status 5.
    zun_nn_op_type pool;
    zun_nn_tensor_shape pool_shape;
    // Read for ZUN_NN_ACT_CLIP. RELU6 and RELU_N1_TO_1 bring their own bounds, so their rows leave
    // it empty.
    zun_nn_float_range clip;
    // The numeric status. A failing row still lists the bytes written up to and after the failure:
    // leakyrelu leaves the activation code 0 yet has its pool mode set, so pooling runs after a
    // failed activation.
    int status;
    // Little endian, in order: dequantization multiplier (4 bytes), clip minimum and maximum (4
    // each), flag word (2), requantization multiplier (2), dequantization shift, requantization
    // shift, one zero byte, two lookup-table Q factors, convolution-unit shift and two zero bytes.
    // In the first row the flags 6832 read as 0x3268, which is 2 << 2 | 6 << 4 | 1 << 9 | 6 << 11:
    // dequantization mode 2, clipping, requantization on, pool mode 6.
    const char* record;  // the 24 bytes, hex
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the struct.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const superlayer_case& c, std::ostream* os) { *os << c.name; }

// A NaN bound is expected as the smallest int32 on both sides, the same value the float model gets
// from 0 / 0 for the lower RELU6 bound.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every row: batch-norm shift 12 and convolution-unit shift 3 in the record
// (they show only where they are used). Flag word: dequant_mode << 2 |
// activation_code << 4 | requant_mode << 9 | pool_mode << 11.
const superlayer_case kSuperlayerCases[] = {
    // ratio 0.25 / 0.5 -> 128 / 2^8; 0.5 / 0.25 -> 2 / 2^0; clip 0 / 0.5, 6 / 0.5.
    {"relu6_scale_pair_requant_maxpool_2x2", 1, ZUN_NN_ACT_RELU6, 0.25f, 0.5f, 0.5f, 0.25f, ZUN_NN_INT8, false,
     MAXPOOL, {2, 2}, {}, 0, "80000000 00000000 0C000000 6832 0200 08 00 00 00 00 03 0000"},
    // Float model: nothing quantized, the bn scale stays 0 and the bounds saturate.
    {"float_model_relu6_avgpool_1x2", 0, ZUN_NN_ACT_RELU6, 0.25f, 0.5f, 0.5f, 0.25f, ZUN_NN_INT8, false, AVGPOOL,
     {1, 2}, {}, 0, "00000000 00000080 FFFFFF7F 6018 0000 00 00 00 00 00 00 0000"},
    {"float_model_clip_to_negative_max", 0, ZUN_NN_ACT_CLIP, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0},
     {-3.0f, -1.0f}, 0, "00000000 00000080 00000080 6000 0000 00 00 00 00 00 00 0000"},
    // Fused batch norm wins over a ratio other than 1; TANH has lookup-table Q factors 20.
    {"fused_bn_wins_tanh", 1, ZUN_NN_ACT_TANH, 0.25f, 0.5f, 1.0f, 1.0f, ZUN_NN_INT8, true, NOP, {0, 0}, {}, 0,
     "01000000 00000000 00000000 4402 0100 0C 00 00 14 14 03 0000"},
    {"unit_ratio_int32_output_not_requantized", 1, ZUN_NN_ACT_NONE, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT32, false,
     NOP, {0, 0}, {}, 0, "01000000 00000000 00000000 0000 0100 00 00 00 00 00 03 0000"},
    {"unit_ratio_int8_output_requantized", 1, ZUN_NN_ACT_RELU, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP,
     {0, 0}, {}, 0, "01000000 00000000 00000000 1002 0100 00 00 00 00 00 03 0000"},
    // 0.5 -> 1 / 2^1.
    {"requant_ratio_half", 1, ZUN_NN_ACT_NONE, 1.0f, 1.0f, 0.5f, 1.0f, ZUN_NN_INT8, false, AVGPOOL, {2, 1}, {}, 0,
     "01000000 00000000 00000000 000A 0100 00 01 00 00 00 03 0000"},
    {"relu_n1_to_1", 1, ZUN_NN_ACT_RELU_N1_TO_1, 0.5f, 0.5f, 1.0f, 1.0f, ZUN_NN_INT8, false, MAXPOOL, {1, 2}, {}, 0,
     "01000000 FEFFFFFF 02000000 6022 0100 00 00 00 00 00 03 0000"},
    // roundf(-3.0) and roundf(1.48).
    {"clip_range_of_the_record_rounded", 1, ZUN_NN_ACT_CLIP, 0.5f, 0.5f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0},
     {-1.5f, 0.74f}, 0, "01000000 FDFFFFFF 01000000 6002 0100 00 00 00 00 00 03 0000"},
    {"clip_beyond_int32", 1, ZUN_NN_ACT_CLIP, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0},
     {-3e9f, 3e9f}, 0, "01000000 00000080 FFFFFF7F 6002 0100 00 00 00 00 00 03 0000"},
    // 2^31 lies outside int32: an upper bound there saturates instead of
    // wrapping below the lower bound.
    {"clip_max_of_two_pow_31", 1, ZUN_NN_ACT_CLIP, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0},
     {0.0f, 2147483648.0f}, 0, "01000000 00000000 FFFFFF7F 6002 0100 00 00 00 00 00 03 0000"},
    {"clip_nan", 1, ZUN_NN_ACT_CLIP, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0}, {kNaN, kNaN}, 0,
     "01000000 00000080 00000080 6002 0100 00 00 00 00 00 03 0000"},
    // Unfusable activations fail after the quantization fields were written.
    {"leakyrelu", 1, ZUN_NN_ACT_LEAKYRELU, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, MAXPOOL, {2, 1}, {}, 2,
     "01000000 00000000 00000000 0012 0100 00 00 00 00 00 03 0000"},
    {"clamp", 1, ZUN_NN_ACT_CLAMP, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0}, {}, 2,
     "01000000 00000000 00000000 0002 0100 00 00 00 00 00 03 0000"},
    {"relu1", 1, ZUN_NN_ACT_RELU1, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0}, {}, 5,
     "01000000 00000000 00000000 0002 0100 00 00 00 00 00 03 0000"},
    {"invalid_activation", 1, ZUN_NN_ACT_INVALID, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0}, {}, 5,
     "01000000 00000000 00000000 0002 0100 00 00 00 00 00 03 0000"},
    {"maxpool_3x3", 1, ZUN_NN_ACT_RELU, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, MAXPOOL, {3, 3}, {}, 5,
     "01000000 00000000 00000000 1002 0100 00 00 00 00 00 03 0000"},
    {"pool_of_another_kind", 1, ZUN_NN_ACT_NONE, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, CONV2D, {2, 2}, {}, 5,
     "01000000 00000000 00000000 0002 0100 00 00 00 00 00 03 0000"},
    {"pool_shape_of_three", 1, ZUN_NN_ACT_NONE, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, MAXPOOL, {2, 2, 1}, {},
     5, "01000000 00000000 00000000 0002 0100 00 00 00 00 00 03 0000"},
    // A bn scale of 0 makes the ratio infinite: no pair; the requantization is not reached.
    {"dequantization_without_pair", 1, ZUN_NN_ACT_NONE, 1.0f, 0.0f, 1.0f, 1.0f, ZUN_NN_INT8, false, NOP, {0, 0}, {},
     5, "01000000 00000000 00000000 0000 0100 00 00 00 00 00 00 0000"},
    {"requantization_without_pair", 1, ZUN_NN_ACT_NONE, 1.0f, 1.0f, 1.0f, 0.0f, ZUN_NN_INT8, false, NOP, {0, 0}, {},
     5, "01000000 00000000 00000000 0000 0100 00 00 00 00 00 00 0000"},
    // A fixed-point model needs a quantized output; the activation and pooling still run.
    {"fixed_point_output_without_quantization", 1, ZUN_NN_ACT_RELU, 1.0f, 1.0f, 1.0f, 1.0f, ZUN_NN_FLOAT32, false,
     MAXPOOL, {2, 2}, {}, 5, "00000000 00000000 00000000 1030 0000 00 00 00 00 00 00 0000"},
};

class SuperlayerRecord : public SupernodeBase, public ::testing::WithParamInterface<superlayer_case> {};

// Each row goes through the whole path: set the node's properties, build the layer, write it and
// compare all 40 bytes. Comparing everything also catches a field that was written although the
// row should leave it alone.
TEST_P(SuperlayerRecord, IsEmbeddedByteForByte) {
    const superlayer_case& c = GetParam();
    // Replaces the type chosen in SetUp after the target was built. This works because the target
    // reads the property when it creates the record, not in its constructor.
    ASSERT_EQ(env.compiler.set_property(IXO_TARGET_MODEL_TYPE, c.model_type), ZUN_NN_SUCCESS);
    zun_nn_postprocess_properties& post = fused.post();
    post.set_fused_activation(c.activation);
    post.set_post_cu_accum_scale(c.cu_scale);
    post.set_post_bn_accum_scale(c.bn_scale);
    post.set_post_act_accum_scale(c.act_scale);
    post.set_fused_bn(c.fused_bn);
    post.set_batch_norm_shift(12);
    post.set_cu_out_r_shift(3);
    post.set_fused_pooling_type(c.pool);
    post.set_fused_pooling_shape(c.pool_shape);
    post.set_clip_range(c.clip);
    fused.output->set_data_type(c.output_type);
    // Gives the one FLOAT32 row an output without quantization. The scale set next does not make
    // it count as quantized: the row still expects status 5.
    if (c.output_type == ZUN_NN_FLOAT32) {
        fused.output->quantization() = zun_nn_quant();
    }
    fused.output->quantization().encoding.scale = c.output_scale;

    // Has to run before code_of, which writes the layer made here. It is a non-fatal check, so the
    // bytes are compared even when the status is wrong.
    EXPECT_EQ(target->create_supernode_layer(), c.status);
    // The 16 header bytes: just the size, 40 = 16 + 24, is filled in by create_supernode_layer.
    const std::string header = zun_le().u32(0).u32(40).u32(0).u16(0).u8(0).u8(0).bytes;
    EXPECT_EQ(code_of(*target), header + zun_hex(c.record));
}

// gtest requires the generated names to be unique and made of letters, digits and underscores, so
// a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperlayerRecord, ::testing::ValuesIn(kSuperlayerCases), zun_test_row_name());

struct activation_code_case {
    zun_nn_fused_activation activation;
    // The value of the activation field before it is shifted into the flag word. PRELU and
    // CUSTOM_PRELU share 7.
    unsigned code;
};

// Prints the activation rather than the code, since 7 appears in two rows and could not tell them
// apart.
void PrintTo(const activation_code_case& c, std::ostream* os) { *os << "activation_" << c.activation; }

class ActivationCode : public SupernodeBase, public ::testing::WithParamInterface<activation_code_case> {};

// Checks the code on the record itself, without a layer, for activations that need no bounds. The
// clipping activations, code 6, are covered by the byte table above.
TEST_P(ActivationCode, FollowsTheTable) {
    fused.post().set_fused_activation(GetParam().activation);
    ASSERT_EQ(target->create_superlayer_prop(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->prop()->activation_code, GetParam().code);
    // Only the clipping code carries bounds.
    if (GetParam().code != IXO_ACTIVATION_CODE_CLIP) {
        EXPECT_EQ(target->prop()->clip_min, 0);
        EXPECT_EQ(target->prop()->clip_max, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(TargetIxo, ActivationCode,
                         ::testing::Values(activation_code_case{ZUN_NN_ACT_NONE, 0},
                                           activation_code_case{ZUN_NN_ACT_RELU, 1},
                                           activation_code_case{ZUN_NN_ACT_TANH, 4},
                                           activation_code_case{ZUN_NN_ACT_SIGMOID, 5},
                                           activation_code_case{ZUN_NN_ACT_PRELU, 7},
                                           activation_code_case{ZUN_NN_ACT_CUSTOM_PRELU, 7},
                                           activation_code_case{ZUN_NN_ACT_EXP, 8},
                                           activation_code_case{ZUN_NN_ACT_GELU, 9},
                                           activation_code_case{ZUN_NN_ACT_SWISH, 10},
                                           activation_code_case{ZUN_NN_ACT_HSWISH, 11}),
                         zun_test_printed_name());

TEST_F(SupernodeBase, ScalePairFailuresAreLoggedWithTheirRatio) {
    // The dequantization ratio becomes a positive scale divided by 0, hence the inf in the
    // message.
    fused.post().set_post_bn_accum_scale(0.0f);
    std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(target->create_superlayer_prop(), ZUN_NN_ERR_INVALID);
    });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to find scale/offset pair to achieve dequantization : inf")) << log;

    // Dequantization runs first and would stop the step again, so its scale is repaired before the
    // output scale is zeroed. Only then is the requantization ratio reached.
    fused.post().set_post_bn_accum_scale(1.0f);
    fused.output->quantization().encoding.scale = 0.0f;
    log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(target->create_superlayer_prop(), ZUN_NN_ERR_INVALID);
    });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to find scale/offset pair to achieve requantization : inf")) << log;
}

TEST_F(SupernodeBase, UnquantizedOutputIsNamedOnlyInFixedPointModels) {
    // Both the type and the quantization are cleared, which leaves an output with nothing to
    // translate.
    fused.output->set_data_type(ZUN_NN_FLOAT32);
    fused.output->quantization() = zun_nn_quant();
    std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(target->translate_quantization(), ZUN_NN_ERR_INVALID);  // no record yet
        // ASSERT inside a lambda leaves only the lambda, not the test, so the log checks below run
        // in either case.
        ASSERT_EQ(target->create_superlayer_prop(), ZUN_NN_ERR_INVALID);
    });
    EXPECT_TRUE(zun_test::has_text(log, "No quantization to be translated for tensor : fused:0")) << log;
    // A mixed model skips the test and fails later, on the output's NaN scale.
    ASSERT_EQ(env.compiler.set_property(IXO_TARGET_MODEL_TYPE, 2), ZUN_NN_SUCCESS);
    log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(target->create_superlayer_prop(), ZUN_NN_ERR_INVALID);
    });
    EXPECT_FALSE(zun_test::has_text(log, "No quantization")) << log;
    EXPECT_TRUE(zun_test::has_text(log, "requantization : nan")) << log;
}

TEST_F(SupernodeBase, RecordStepsNeedThePostProcessingRecord) {
    // No record has been created yet, so these steps have nothing to write to.
    EXPECT_EQ(target->translate_activations(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->translate_pooling_mode(), ZUN_NN_ERR_INVALID);
    // Swaps in properties of another kind, without post-processing values. The node takes over the
    // pointer, so it is not deleted here. From then on creating the record fails as well as each
    // single step.
    fused.node->set_properties(new zun_nn_conv_properties());
    EXPECT_EQ(target->create_superlayer_prop(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->translate_quantization(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->translate_activations(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->translate_pooling_mode(), ZUN_NN_ERR_INVALID);
}

// ---- the tensor list ----

TEST_F(SupernodeBase, ListsByKindWithEmptySlotsAndTheOutputLast) {
    int added = ZUN_NN_ERR_FAILED;
    // The output is made first, yet it shows up last in the lists below: it is not a list entry
    // but is added at the end when its kind is asked for.
    ASSERT_EQ(target->create_fresh_output(ZUN_NN_ERR_FAILED), ZUN_NN_SUCCESS);
    ixo_tensor* weight = target->reuse_or_create(fused.weight, added);
    ASSERT_NE(weight, nullptr);
    ixo_tensor* pp = target->reuse_or_create(fused.pp, added);
    ASSERT_NE(pp, nullptr);
    target->append_tensor(weight, IXO_TENSOR_KIND_WEIGHT);
    // An empty slot between two tensors has to survive, because a tensor's place in the list
    // carries meaning. The two empty slots at the end are what trimming removes, taking five
    // entries down to three.
    target->append_tensor(nullptr, IXO_TENSOR_KIND_WEIGHT);
    target->append_tensor(pp, IXO_TENSOR_KIND_WEIGHT);
    target->append_tensor(nullptr, IXO_TENSOR_KIND_TEMP);
    target->append_tensor(nullptr, IXO_TENSOR_KIND_TEMP);
    target->trim_tensor_list();
    EXPECT_EQ(target->list_size(), 3u);

    ixo_tensor* output = target->output_record();
    // Mask 13 is 15 without bit 2, and only 15 yields the output as well. Mask 12 also drops bit 1
    // and returns the same three entries, since nothing was added as an input.
    EXPECT_EQ(tensors_of(*target, 13), (std::vector<ixo_tensor*>{weight, nullptr, pp}));
    EXPECT_EQ(tensors_of(*target, 12), (std::vector<ixo_tensor*>{weight, nullptr, pp}));
    EXPECT_EQ(tensors_of(*target, IXO_TENSOR_KIND_OUTPUT), (std::vector<ixo_tensor*>{output}));
    EXPECT_EQ(tensors_of(*target, 15), (std::vector<ixo_tensor*>{weight, nullptr, pp, output}));
    EXPECT_TRUE(tensors_of(*target, IXO_TENSOR_KIND_INPUT).empty());
    // The list is appended to, not replaced.
    std::vector<ixo_tensor*> list{output};
    EXPECT_EQ(target->get_ixo_tensors(list, IXO_TENSOR_KIND_OUTPUT), ZUN_NN_SUCCESS);
    EXPECT_EQ(list.size(), 2u);
}

TEST_F(SupernodeBase, TrimEmptiesAListOfEmptySlots) {
    target->append_tensor(nullptr, IXO_TENSOR_KIND_INPUT);
    target->append_tensor(nullptr, IXO_TENSOR_KIND_WEIGHT);
    target->trim_tensor_list();
    EXPECT_EQ(target->list_size(), 0u);
    // Before any output record the output slot is empty.
    EXPECT_EQ(tensors_of(*target, 15), (std::vector<ixo_tensor*>{nullptr}));
}

TEST_F(SupernodeBase, CleanupKeepsOnlyTheBiasReference) {
    int added = ZUN_NN_SUCCESS;
    ASSERT_EQ(target->create_fresh_output(ZUN_NN_ERR_FAILED), ZUN_NN_SUCCESS);
    target->bias_record() = target->reuse_or_create(fused.bias, added);
    ASSERT_NE(target->bias_record(), nullptr);
    target->append_tensor(target->bias_record(), IXO_TENSOR_KIND_WEIGHT);
    ASSERT_EQ(target->create_superlayer_prop(), ZUN_NN_SUCCESS);
    // Copied before cleanup, to compare the slot with the value it held.
    ixo_tensor* bias = target->bias_record();

    EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target->prop(), nullptr);
    EXPECT_EQ(target->list_size(), 0u);
    EXPECT_EQ(target->output_record(), nullptr);
    EXPECT_EQ(target->bias_record(), bias);
    // The records stay the mapper's.
    EXPECT_EQ(env.mapper.get_ixo_tensor(fused.bias), bias);
}

// ---- shared steps ----

TEST_F(SupernodeBase, ReuseKeepsTheMappedRecordOfASharedConstant) {
    // Starts as a failure so that the check below proves that the call wrote it.
    int added = ZUN_NN_ERR_FAILED;
    bool created = false;
    ixo_tensor* first = target->reuse_or_create(fused.weight, added, &created);
    EXPECT_EQ(added, ZUN_NN_SUCCESS);
    EXPECT_TRUE(created);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->flags, IXO_TENSOR_FLAG_CONSTANT);
    // A second consumer of the same constant finds it.
    auto other = env.make_target<test_supernode>(*fused.node, 3);
    // The lookup goes through the mapper both targets share, so the same pointer comes back,
    // created turns false and the mapper still holds one record.
    EXPECT_EQ(other->reuse_or_create(fused.weight, added, &created), first);
    EXPECT_FALSE(created);
    EXPECT_EQ(env.mapper.size(), 1u);
}

TEST_F(SupernodeBase, FreshOutputIsAlwaysMadeAnew) {
    // ZUN_NN_ERR_FAILED is the code to return when no record can be made. The second call below
    // returns ZUN_NN_ERR_INVALID instead, which shows that a refused registration is reported with
    // its own code.
    ASSERT_EQ(target->create_fresh_output(ZUN_NN_ERR_FAILED), ZUN_NN_SUCCESS);
    ixo_tensor* first = target->output_record();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(env.mapper.get_ixo_tensor(fused.output), first);
    EXPECT_EQ(first->flags, IXO_TENSOR_FLAG_BUFFER);
    // A second run makes another record, which the mapper refuses: the
    // target keeps it (the sanitizer would report it otherwise).
    EXPECT_EQ(target->create_fresh_output(ZUN_NN_ERR_FAILED), ZUN_NN_ERR_INVALID);
    EXPECT_NE(target->output_record(), first);
    EXPECT_EQ(env.mapper.get_ixo_tensor(fused.output), first);
}

TEST_F(SupernodeBase, FreshOutputGivesTheCallersCodeWithoutRecord) {
    fused.output->set_data_type(ZUN_NN_DOUBLE);  // no accelerator type
    // Two different codes are passed in, to show that the caller's value is returned rather than a
    // fixed one. Nothing is registered in either case.
    EXPECT_EQ(target->create_fresh_output(ZUN_NN_ERR_FAILED), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(target->create_fresh_output(ZUN_NN_ERR_INVALID), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->output_record(), nullptr);
    EXPECT_EQ(env.mapper.size(), 0u);
}

struct output32_case {
    const char* name;
    // How the node is run: in these rows 1 and 4 are software, 5 and 7 are offloaded.
    uint32_t implementation;
    zun_nn_data_type output_type;
    // Whether the node has an output32 tensor at all. An offloaded node may have one and still
    // gets no record for it.
    bool output32;
    int status;
    bool made;     // an output32 record results
    bool message;  // the info line
};

void PrintTo(const output32_case& c, std::ostream* os) { *os << c.name; }

class Output32Rule : public SupernodeBase, public ::testing::WithParamInterface<output32_case> {};

// Builds its own node from the row instead of using the fixture's. A software node with an 8- or
// 16-bit output must have an output32 tensor; INT32 and FLOAT32 outputs do without.
TEST_P(Output32Rule, AppliesToSoftwareNodesOnly) {
    const output32_case& c = GetParam();
    zun_test_fused_desc desc;
    desc.implementation = c.implementation;
    desc.output_type = c.output_type;
    desc.output32 = c.output32;
    zun_test_fused node = zun_test_make_fused(desc);
    ASSERT_TRUE(node);
    auto on = env.make_target<test_supernode>(*node.node, 0);
    // The rule reads the output type from the record, so the output must exist before it is
    // applied.
    ASSERT_EQ(on->create_fresh_output(ZUN_NN_ERR_INVALID), ZUN_NN_SUCCESS);
    int added = ZUN_NN_ERR_FAILED;
    int status = ZUN_NN_ERR_FAILED;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = on->apply_output32_rule(added); });
    EXPECT_EQ(status, c.status);
    // Stays a success even in the rows that fail: added reports the registration in the mapper,
    // and the rule's own verdict is the return value.
    EXPECT_EQ(added, ZUN_NN_SUCCESS);
    EXPECT_EQ(on->output32_record() != nullptr, c.made);
    if (c.made) {
        EXPECT_EQ(env.mapper.get_ixo_tensor(node.output32), on->output32_record());
    }
    EXPECT_EQ(zun_test::has_text(log, "Missing output 32 zun tensor for a sw 8b/16b op. Target fused node fused (id: 5)"),
              c.message)
        << log;
}

INSTANTIATE_TEST_SUITE_P(TargetIxo, Output32Rule,
                         ::testing::Values(output32_case{"offloaded_int8", 5, ZUN_NN_INT8, false, 0, false, false},
                                           output32_case{"offloaded_with_output32", 7, ZUN_NN_INT8, true, 0, false,
                                                         false},
                                           output32_case{"software_int8", 1, ZUN_NN_INT8, false, 5, false, true},
                                           output32_case{"software_int16", 4, ZUN_NN_INT16, false, 5, false, true},
                                           output32_case{"software_int32", 1, ZUN_NN_INT32, false, 0, false, false},
                                           output32_case{"software_float32", 1, ZUN_NN_FLOAT32, false, 0, false,
                                                         false},
                                           output32_case{"software_with_output32", 1, ZUN_NN_INT8, true, 0, true,
                                                         false}),
                         zun_test_row_name());

TEST_F(SupernodeBase, Output32RuleNeedsTheOutputRecordToJudgeTheType) {
    // A software node without output32 makes the rule look at the output type, and
    // create_fresh_output was deliberately not called. With no record to read, the rule fails
    // instead of passing the node.
    fused.info().set_implementation(1);
    int added = ZUN_NN_ERR_FAILED;
    EXPECT_EQ(target->apply_output32_rule(added), ZUN_NN_ERR_INVALID);
}

TEST_F(SupernodeBase, RefusedOutput32RegistrationIsReported) {
    zun_test_fused_desc desc;
    desc.implementation = 1;
    desc.output32 = true;
    zun_test_fused node = zun_test_make_fused(desc);
    ASSERT_TRUE(node);
    auto on = env.make_target<test_supernode>(*node.node, 0);
    // Makes the mapper reject the new record. The rule itself still succeeds and reports the
    // refusal through added alone, so a caller has to check both. The target keeps the record it
    // made.
    env.mapper.refuse_adds(true);
    int added = ZUN_NN_SUCCESS;
    EXPECT_EQ(on->apply_output32_rule(added), ZUN_NN_SUCCESS);
    EXPECT_EQ(added, ZUN_NN_ERR_INVALID);
    EXPECT_NE(on->output32_record(), nullptr);
    EXPECT_EQ(env.mapper.size(), 0u);
}

}  // namespace
