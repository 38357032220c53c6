/*
 * Turns a fused node's post-processing record, its output quantization and the hardware limits
 * into the superlayer record, and maps the node's tensors to accelerator records.
 * create_superlayer_prop drives the first part: it stores the fused activation, then runs
 * quantization, activation and pooling in that order, because the clip bounds divide by a scale
 * that the quantization step stores. Constant tables decide which activations and pooling windows
 * can be expressed. The mapping steps share the operand references: they are cleared first, then
 * filled by the create or reuse helpers, and finally copied into the ordered tensor list. Failures
 * come back as status codes, which several steps OR together.
 */
#include "lowering/targets/zun_nn_target_ixo_supernode_base.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/zun_nn_tensor_mapper.h"

namespace {

// ---- activation table ----

// Where a clipping activation's range comes from.
enum clip_source : uint8_t {
    NO_CLIP,
    CLIP_FIXED,   // the activation's own range (zun_nn_helper::get_clip_range)
    CLIP_RECORD,  // the post-processing record's clip range
};

// One activation's whole outcome. translate_activations looks at status and writes first, so code
// and clip matter only in rows where status is zero and writes is true.
struct activation_row {
    zun_nn_fused_activation activation;
    int status;     // non-zero: the accelerator cannot fuse it; nothing is written
    bool writes;    // whether the code is stored (NONE leaves the flags as they are)
    uint16_t code;  // IXO_ACTIVATION_CODE_*
    clip_source clip;
};

// Activations without a row get 5, like RELU1 and INVALID.
constexpr activation_row kActivationRows[] = {
    {ZUN_NN_ACT_NONE, ZUN_NN_SUCCESS, false, IXO_ACTIVATION_CODE_NONE, NO_CLIP},
    {ZUN_NN_ACT_RELU, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_RELU, NO_CLIP},
    {ZUN_NN_ACT_RELU6, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_CLIP, CLIP_FIXED},
    {ZUN_NN_ACT_CLIP, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_CLIP, CLIP_RECORD},
    {ZUN_NN_ACT_RELU_N1_TO_1, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_CLIP, CLIP_FIXED},
    {ZUN_NN_ACT_TANH, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_TANH, NO_CLIP},
    {ZUN_NN_ACT_SIGMOID, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_SIGMOID, NO_CLIP},
    {ZUN_NN_ACT_PRELU, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_PRELU, NO_CLIP},
    {ZUN_NN_ACT_CUSTOM_PRELU, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_PRELU, NO_CLIP},
    {ZUN_NN_ACT_EXP, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_EXP, NO_CLIP},
    {ZUN_NN_ACT_GELU, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_GELU, NO_CLIP},
    {ZUN_NN_ACT_SWISH, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_SWISH, NO_CLIP},
    {ZUN_NN_ACT_HSWISH, ZUN_NN_SUCCESS, true, IXO_ACTIVATION_CODE_HSWISH, NO_CLIP},
    {ZUN_NN_ACT_CLAMP, ZUN_NN_ERR_UNSUPPORTED, false, IXO_ACTIVATION_CODE_NONE, NO_CLIP},
    {ZUN_NN_ACT_LEAKYRELU, ZUN_NN_ERR_UNSUPPORTED, false, IXO_ACTIVATION_CODE_NONE, NO_CLIP},
    {ZUN_NN_ACT_RELU1, ZUN_NN_ERR_INVALID, false, IXO_ACTIVATION_CODE_NONE, NO_CLIP},
    {ZUN_NN_ACT_INVALID, ZUN_NN_ERR_INVALID, false, IXO_ACTIVATION_CODE_NONE, NO_CLIP},
};

// Kept apart from the table so that a failed lookup can also return a reference to static storage,
// which callers may hold for as long as they like.
constexpr activation_row kUnknownActivation = {ZUN_NN_ACT_INVALID, ZUN_NN_ERR_INVALID, false, IXO_ACTIVATION_CODE_NONE,
                                               NO_CLIP};

// Linear scan in which the first match wins, so a second row for the same activation would have no
// effect.
const activation_row& activation_row_of(zun_nn_fused_activation activation) {
    for (const activation_row& row : kActivationRows) {
        if (row.activation == activation) {
            return row;
        }
    }
    return kUnknownActivation;
}

// ---- pooling table ----

struct pool_row {
    // A row matches only when type, height and width all agree. Height is compared with entry 0 of
    // the pooling shape and width with entry 1.
    zun_nn_op_type type;
    int height;
    int width;
    uint16_t code;
};

constexpr pool_row kPoolRows[] = {
    {AVGPOOL, 2, 1, IXO_POOL_MODE_AVG_2X1}, {MAXPOOL, 2, 1, IXO_POOL_MODE_MAX_2X1},
    {AVGPOOL, 1, 2, IXO_POOL_MODE_AVG_1X2}, {MAXPOOL, 1, 2, IXO_POOL_MODE_MAX_1X2},
    {AVGPOOL, 2, 2, IXO_POOL_MODE_AVG_2X2}, {MAXPOOL, 2, 2, IXO_POOL_MODE_MAX_2X2},
};

// ---- clip bounds ----

constexpr float kTwoPow31 = 2147483648.0f;
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// A rounded bound as int32. NaN and values outside the int32 range give the
// smallest int32, decided before any conversion.
int32_t clip_bound(float rounded) {
    // Converting a float outside the int32 range is undefined in C++, hence the tests before the
    // cast. 2^31 is exact as a float and the next float below it is 2147483520, so nothing that
    // passes can overflow. -2^31 itself passes, since it fits.
    if (std::isnan(rounded) || rounded < -kTwoPow31 || rounded >= kTwoPow31) {
        return kInt32Min;
    }
    return static_cast<int32_t>(rounded);
}

// As clip_bound, but a bound at or above 2^31 (a positive maximum over a
// scale of 0 among them) saturates to the largest int32: an upper bound that
// wrapped to the smallest int32 would pin every output to the minimum.
int32_t clip_upper_bound(float rounded) { return rounded >= kTwoPow31 ? kInt32Max : clip_bound(rounded); }

// One scaling unit of the hardware limits: its mantissa bound and shifts.
struct scale_unit {
    // Member pointers let scale_pair serve both units with one body. A unit's mantissa bound and
    // shifts must come from the same hardware stage, or the pair found would not suit either one.
    const char* step;  // what the pair achieves, for the failure message
    int (vorn_limits::*max_mantissa)(uint32_t&) const;
    int (vorn_limits::*shifts)(std::vector<int>&) const;
};

constexpr scale_unit kDequantizer = {"dequantization", &vorn_limits::get_dequant_scale_max,
                                     &vorn_limits::get_dequant_shift_allowable};
constexpr scale_unit kRequantizer = {"requantization", &vorn_limits::get_requant_scale_max,
                                     &vorn_limits::get_requant_shift_allowable};

// The (mantissa, shift) of a scale ratio within the unit's limits; a failure
// is logged naming the step it was for.
// `node` rescales to `tensor` by the ratio, or (without tensor) in `step`
// (see ixo_nn_helper::approximate_scale).
int scale_pair(float ratio, const vorn_limits& limits, const scale_unit& unit, std::pair<uint32_t, int>& pair,
               const zun_nn_node& node, const zun_nn_tensor* tensor, const std::string& step = std::string()) {
    // These starting values are what the approximation receives if a getter writes nothing.
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    (limits.*unit.max_mantissa)(max_mantissa);
    (limits.*unit.shifts)(shifts);
    // A given tensor takes precedence over a step text. The two only add context to the call;
    // ratio, mantissa bound and shifts are the same in all three forms.
    const int status =
        tensor != nullptr ? ixo_nn_helper::approximate_scale(pair, ratio, max_mantissa, shifts, node, *tensor)
        : !step.empty()   ? ixo_nn_helper::approximate_scale(pair, ratio, max_mantissa, shifts, node, step)
                          : ixo_nn_helper::approximate_scale(pair, ratio, max_mantissa, shifts);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to find scale/offset pair to achieve %s : %f", unit.step,
                              static_cast<double>(ratio));
    }
    return status;
}

// |q - 1| below this counts as a unit ratio.
constexpr float kUnitRatioTolerance = 1.1920929e-7f;
constexpr vorn_version kSuperOpLimitsVersion = 4;
constexpr uint32_t kFloatModel = 0;
constexpr uint32_t kFixedPointModel = 1;
constexpr uint32_t kLowByte = 0xFF;

}  // namespace

zun_nn_target_ixo_supernode_base::zun_nn_target_ixo_supernode_base(zun_nn_node& node,
                                                                   zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_supernode_base::~zun_nn_target_ixo_supernode_base() = default;

int zun_nn_target_ixo_supernode_base::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    // The output record is passed separately because append_operand_slots gives it no slot of its
    // own.
    mTensorList.list(list, kinds, mOutputTensor);
    return ZUN_NN_SUCCESS;
}

// The list and the four references hold copies of the same pointers, so both must change together;
// otherwise one of them would still point at the old record. Refused records are not touched here
// and stay owned until the target goes.
void zun_nn_target_ixo_supernode_base::replace_record(const ixo_tensor* old, ixo_tensor* record) {
    mTensorList.replace(old, record);
    repoint(old, record, {&mPpTensor, &mBiasTensor, &mOutput32Tensor, &mOutputTensor});
}

const zun_nn_tensor* zun_nn_target_ixo_supernode_base::input_at(int port) const {
    return get_node().get_tensor(ZUN_NN_PORT_INPUT, port);
}

const zun_nn_postprocess_properties* zun_nn_target_ixo_supernode_base::postprocess() const {
    // Gives null both for a node without properties and for one whose properties are of another
    // type, so callers need just one null test.
    return dynamic_cast<const zun_nn_postprocess_properties*>(get_node().properties());
}

// ---- the superlayer record ----

int zun_nn_target_ixo_supernode_base::create_superlayer_prop() {
    mSuperlayerProp.reset(new (std::nothrow) ixo_superlayer_prop());
    const zun_nn_postprocess_properties* post = postprocess();
    if (mSuperlayerProp == nullptr || post == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Must be set before the three steps below: quantization uses it to pick the lookup-table Q
    // factors and activations uses it to find the table row.
    mFusedActivation = post->get_fused_activation();
    // Runs before translate_activations because it stores mBnAccumScale, the divisor of the clip
    // bounds.
    const int quantization = translate_quantization();
    const int activations = translate_activations();
    const int pooling = translate_pooling_mode();
    // Each step has already run, so one failure does not keep the others from filling their
    // fields. The OR can mix codes: CLAMP (2) together with an unsupported pooling window (5)
    // gives 7, so callers should test for non-zero rather than for one code.
    return quantization | activations | pooling;
}

int zun_nn_target_ixo_supernode_base::translate_quantization() {
    const zun_nn_tensor* output = get_node().get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr || mSuperlayerProp == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t model_type = compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE);
    // Leaves before the scale members and the record are written, so the multipliers of a fresh
    // record stay 0 here and do not become 1.
    if (model_type == kFloatModel) {
        return ZUN_NN_SUCCESS;
    }
    // Other non-zero model types (mixed) go on without this test.
    if (model_type == kFixedPointModel && output->quantization().type == ZUN_NN_QUANT_NONE) {
        zun_nn_logging::error("No quantization to be translated for tensor : %s", output->name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_postprocess_properties* post = postprocess();
    if (post == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Three successive scales: accumulator, after batch norm, after activation. Dequantization
    // uses the ratio of the first two, requantization that of the third to the output scale. With
    // 0.5 and 0.25 as the first two, the dequantization ratio is 2.
    mCuAccumScale = post->get_post_cu_accum_scale();
    mBnAccumScale = post->get_post_bn_accum_scale();
    mActAccumScale = post->get_post_act_accum_scale();
    mOutputScale = output->quantization().encoding.scale;

    ixo_superlayer_prop& prop = *mSuperlayerProp;
    // Multiplier 1 with shift 0 is the neutral pair. It remains in place when a later step finds
    // that no rescaling is needed and returns early.
    prop.dequant_scale = 1;
    prop.requant_scale = 1;
    prop.dequant_shift = 0;
    prop.requant_shift = 0;
    // Fused layers always run on the version-4 units, whatever version the
    // compile options name.
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kSuperOpLimitsVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // An error in either step returns at once, so the Q factors and the convolution-unit shift
    // below are written only when both ratios could be expressed.
    ZUN_RETURN_IF_ERROR(translate_dequantization(*post, *limits));
    ZUN_RETURN_IF_ERROR(translate_requantization(*output, *limits));
    // The field holds one byte, so a factor outside 0 to 255 would be stored modulo 256, for
    // example 260 as 4.
    prop.pre_lut_q_factor = static_cast<uint8_t>(limits->get_pre_lut_q_factor(mFusedActivation) & kLowByte);
    prop.post_lut_q_factor = static_cast<uint8_t>(limits->get_post_lut_q_factor(mFusedActivation) & kLowByte);
    prop.cu_out_r_shift = post->get_cu_out_r_shift();
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_supernode_base::translate_dequantization(const zun_nn_postprocess_properties& post,
                                                               const vorn_limits& limits) {
    ixo_superlayer_prop& prop = *mSuperlayerProp;
    // With a fused batch norm the record's own shift is used as it stands. The scale ratio is not
    // computed, so this path cannot fail for lack of a pair.
    if (post.get_fused_bn()) {
        prop.dequant_scale = 1;
        prop.dequant_shift = post.get_batch_norm_shift();
        prop.dequant_mode = IXO_DEQUANT_BATCH_NORM;
        return ZUN_NN_SUCCESS;
    }
    const float ratio = mCuAccumScale / mBnAccumScale;
    // Exact comparison on purpose; a NaN ratio counts as different and then
    // finds no pair.
    if (ratio == 1.0f) {
        // Keeps the neutral pair set by translate_quantization and leaves dequant_mode as the
        // fresh record had it.
        return ZUN_NN_SUCCESS;
    }
    std::pair<uint32_t, int> pair;
    // Only an activation read through a table rescales here: onto the grid
    // of 2^-q the table reads.
    const std::string step = "rescaling onto its activation table's grid of 2^-" +
                             std::to_string(limits.get_pre_lut_q_factor(mFusedActivation));
    ZUN_RETURN_IF_ERROR(scale_pair(ratio, limits, kDequantizer, pair, get_node(), nullptr, step));
    prop.dequant_scale = pair.first;
    prop.dequant_shift = static_cast<uint8_t>(pair.second);
    prop.dequant_mode = IXO_DEQUANT_SCALE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_supernode_base::translate_requantization(const zun_nn_tensor& output, const vorn_limits& limits) {
    ixo_superlayer_prop& prop = *mSuperlayerProp;
    // The tolerance test below is strict and equals the float spacing just above 1, so 1 + 2^-23
    // is already rescaled while 1 - 2^-24 still counts as 1. An infinite or NaN ratio, as from an
    // output scale of 0, fails the test and goes on to the pair search.
    const float ratio = mActAccumScale / mOutputScale;
    // A 32-bit output at the accumulator's own scale is written as it is.
    if (output.quantization().encoding.offset == 0 && std::fabs(ratio - 1.0f) < kUnitRatioTolerance &&
        output.get_data_type() == ZUN_NN_INT32) {
        prop.requant_mode = IXO_REQUANT_NONE;
        return ZUN_NN_SUCCESS;
    }
    std::pair<uint32_t, int> pair;
    ZUN_RETURN_IF_ERROR(scale_pair(ratio, limits, kRequantizer, pair, get_node(), &output));
    // The cast relies on the requantizer's mantissa bound fitting in 16 bits; a larger bound would
    // silently drop high bits. The dequantizer's mantissa is stored without such a cast.
    prop.requant_scale = static_cast<uint16_t>(pair.first);
    prop.requant_shift = static_cast<uint8_t>(pair.second);
    prop.requant_mode = IXO_REQUANT_SCALE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_supernode_base::translate_activations() {
    const zun_nn_postprocess_properties* post = postprocess();
    if (post == nullptr || mSuperlayerProp == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const activation_row& row = activation_row_of(mFusedActivation);
    // Covers two cases with one return: an activation that cannot be fused gives its error, and
    // NONE gives success with activation_code left alone.
    if (row.status != ZUN_NN_SUCCESS || !row.writes) {
        return row.status;
    }
    ixo_superlayer_prop& prop = *mSuperlayerProp;
    // Written before the clip range is looked up, so a failing lookup below leaves the code set
    // without matching bounds.
    prop.activation_code = row.code;
    if (row.clip == NO_CLIP) {
        return ZUN_NN_SUCCESS;
    }
    // Starts with the record's range, which CLIP_RECORD keeps. CLIP_FIXED overwrites it with the
    // activation's own range.
    zun_nn_float_range range = post->get_clip_range();
    if (row.clip == CLIP_FIXED) {
        ZUN_RETURN_IF_ERROR(zun_nn_helper::get_clip_range(mFusedActivation, range));
    }
    // In a float model the scale is 0: the bounds then saturate (see
    // clip_bound and clip_upper_bound).
    prop.clip_min = clip_bound(std::roundf(range.min / mBnAccumScale));
    // Bounds are in units of the batch-norm scale, rounded to nearest with halves away from zero.
    // A range of -1 to 1 at scale 0.25 gives -4 and 4.
    prop.clip_max = clip_upper_bound(std::roundf(range.max / mBnAccumScale));
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_supernode_base::translate_pooling_mode() {
    const zun_nn_postprocess_properties* post = postprocess();
    if (post == nullptr || mSuperlayerProp == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_op_type type = post->get_fused_pooling_type();
    if (type == NOP) {
        mSuperlayerProp->pool_mode = IXO_POOL_MODE_NONE;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_shape& shape = post->get_fused_pooling_shape();
    // Guards the two index reads in the loop, and also rejects a pooling type that comes without a
    // window.
    if (shape.size() != 2) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const pool_row& row : kPoolRows) {
        if (row.type == type && row.height == shape[0] && row.width == shape[1]) {
            mSuperlayerProp->pool_mode = row.code;
            return ZUN_NN_SUCCESS;
        }
    }
    // Reached for a window such as 3x3, or for a type other than average or max pooling; pool_mode
    // is then unchanged.
    return ZUN_NN_ERR_INVALID;
}

// The tensor references are only dropped, not freed, since the records belong to the mapper.
// Refused records also survive, until the target is destroyed. The layer template calls this first
// and frees its layer record afterwards.
int zun_nn_target_ixo_supernode_base::cleanup() {
    mSuperlayerProp.reset();
    mTensorList.clear();
    mPpTensor = nullptr;
    mOutput32Tensor = nullptr;
    mOutputTensor = nullptr;
    return ZUN_NN_SUCCESS;
}

// ---- shared steps of do_process ----

void zun_nn_target_ixo_supernode_base::clear_operand_references() {
    // Needed at the start of a run: map_bias_and_pp assigns only the tensors that are present, so
    // a node without bias would otherwise keep the pointer from an earlier run.
    mPpTensor = nullptr;
    mBiasTensor = nullptr;
    mOutput32Tensor = nullptr;
    mOutputTensor = nullptr;
}

ixo_tensor* zun_nn_target_ixo_supernode_base::create_and_register(const zun_nn_tensor* tensor, int& add_status) {
    // Set before the early returns, so a null result comes with status 0. Callers must test the
    // pointer as well as the status.
    add_status = ZUN_NN_SUCCESS;
    if (tensor == nullptr) {
        return nullptr;
    }
    ixo_tensor* record = create_ixo_tensor(tensor, get_ixo_tensor_flag(*tensor), nullptr);
    if (record == nullptr) {
        return nullptr;
    }
    add_status = mapper() != nullptr ? mapper()->add(tensor, record) : ZUN_NN_ERR_INVALID;
    if (add_status != ZUN_NN_SUCCESS) {
        // The mapper takes ownership only when it accepts a record. Storing a refused one here
        // keeps the returned pointer valid and has it freed with the target.
        mRefusedRecords.emplace_back(record);
    }
    return record;
}

ixo_tensor* zun_nn_target_ixo_supernode_base::reuse_or_create(const zun_nn_tensor* tensor, int& add_status,
                                                              bool* created) {
    add_status = ZUN_NN_SUCCESS;
    // A missing tensor or mapper falls through to create_and_register, which reports it. `created`
    // is then true even if no record results, so it means something only beside a non-null return.
    const bool reuse = tensor != nullptr && mapper() != nullptr && mapper()->exists(tensor);
    if (created != nullptr) {
        *created = !reuse;
    }
    return reuse ? mapper()->get_ixo_tensor(tensor) : create_and_register(tensor, add_status);
}

int zun_nn_target_ixo_supernode_base::create_fresh_output(int missing) {
    int add_status = ZUN_NN_SUCCESS;
    mOutputTensor = create_and_register(zun_nn_helper::get_output_tensor(get_node()), add_status);
    // A non-zero status can come with a usable mOutputTensor, namely when the mapper refused the
    // record. Only a null reference yields `missing`.
    return mOutputTensor == nullptr ? missing : add_status;
}

int zun_nn_target_ixo_supernode_base::map_bias_and_pp(const zun_nn_tensor* bias, const zun_nn_tensor* pp,
                                                      int& registrations) {
    const zun_nn_node& node = get_node();
    int bias_added = ZUN_NN_SUCCESS;
    if (bias != nullptr) {
        mBiasTensor = reuse_or_create(bias, bias_added);
        if (mBiasTensor == nullptr) {
            zun_nn_logging::error("Failed to create ixo bias tensor on node : %s", node.name().c_str());
            return ZUN_NN_ERR_INVALID;
        }
        // Collected separately because the return value does not always carry the bias's status,
        // as when there is no post-processing tensor.
        registrations |= bias_added;
    }
    if (pp == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    int pp_added = ZUN_NN_SUCCESS;
    bool created = false;
    mPpTensor = reuse_or_create(pp, pp_added, &created);
    if (mPpTensor == nullptr) {
        zun_nn_logging::error("Failed to create ixo pp tensor on node : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // Suppose the bias was refused with 5. If the post-processing record is reused, this returns 0
    // and the 5 shows only in `registrations`; if it is newly made and accepted, the 5 is returned
    // as well.
    return created ? pp_added | bias_added : ZUN_NN_SUCCESS;
}

// Call it after the output record has been created: without an output32 tensor the decision rests
// on that record's data type.
int zun_nn_target_ixo_supernode_base::apply_output32_rule(int& add_status) {
    add_status = ZUN_NN_SUCCESS;
    const zun_nn_node& node = get_node();
    if (ixo_nn_helper::is_offloaded(node)) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* output32 = zun_nn_helper::get_output32_tensor(node);
    if (output32 != nullptr) {
        mOutput32Tensor = create_and_register(output32, add_status);
        // A record that the mapper refused still counts as success here; the refusal is visible
        // only through add_status.
        return mOutput32Tensor != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }
    if (mOutputTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t type = mOutputTensor->desc->data_type;
    if (type == IXO_DT_FLOAT32 || type == IXO_DT_INT32) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_logging::info("Missing output 32 zun tensor for a sw 8b/16b op. Target %s node %s (id: %d)", name().c_str(),
                         node.name().c_str(), static_cast<int>(node.id()));
    return ZUN_NN_ERR_INVALID;
}

bool zun_nn_target_ixo_supernode_base::pp_tensor_fits(const zun_nn_tensor* pp, int output_op_port) const {
    if (pp == nullptr || !pp->is_const()) {
        return true;
    }
    const int64_t channels = get_node().get_dim(output_op_port, 1);
    // For 64 output channels the tensor must hold exactly 128 values. The product is formed in 64
    // bits, so a large channel count does not overflow an int.
    return static_cast<int64_t>(pp->num_elements()) == 2 * channels;
}

void zun_nn_target_ixo_supernode_base::append_operand_slots(ixo_tensor* first, uint32_t first_kinds,
                                                            ixo_tensor* second, uint32_t second_kinds) {
    // Empty references are appended too, which keeps positions fixed: in a list that starts empty,
    // bias is at index 2, post-processing at 3 and output32 at 4. Pointers are copied at this
    // moment, so the references must be set beforehand.
    append_tensor(first, first_kinds);
    append_tensor(second, second_kinds);
    append_tensor(mBiasTensor, IXO_TENSOR_KIND_WEIGHT);
    append_tensor(mPpTensor, IXO_TENSOR_KIND_WEIGHT);
    append_tensor(mOutput32Tensor, IXO_TENSOR_KIND_TEMP);
}

uint32_t zun_nn_target_ixo_supernode_base::operand_kind(const zun_nn_tensor& tensor) {
    return tensor.is_const() ? IXO_TENSOR_KIND_WEIGHT : IXO_TENSOR_KIND_INPUT;
}

void zun_nn_target_ixo_supernode_base::trim_tensor_list() {
    // Belongs after the last append, since trimming earlier would move later entries forward.
    // Input, weights, bias and two empty slots shrink to three entries; with the bias empty but
    // post-processing present, four remain and index 2 stays empty.
    mTensorList.trim();
}
