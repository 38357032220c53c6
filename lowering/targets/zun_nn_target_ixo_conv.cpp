/*
 * Lowers convolution, depthwise convolution and fully connected nodes to one convolution layer
 * record with its input, weight, bias and output records. The node's target info supplies an
 * implementation number and an incremental mode, and these decide whether an im2col buffer and an
 * update buffer are added. do_process looks up the input, registers the output, makes the operand
 * and buffer records and builds the layer last, ORing the statuses on the way. get_ixo_tensors and
 * generate_code read the state it leaves, and replace_record can swap a record in it afterwards.
 */
#include "lowering/targets/zun_nn_target_ixo_conv.h"

#include <algorithm>
#include <iterator>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/targets/ixo_conv_window.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// Input ports of the operands.
constexpr int kInputPort = 0;
constexpr int kWeightPort = 1;
constexpr int kBiasPort = 2;

// Operator ports and logical dimensions read for the update buffer.
constexpr int kWeightOpPort = 1;
// In get_dim's numbering the output is port 3, whereas output_tensor takes 0 for the same tensor.
constexpr int kOutputOpPort = 3;
constexpr int kInputOpPort = 0;
constexpr int kDimN = 0;
constexpr int kDimC = 1;
constexpr int kDimH = 2;

constexpr size_t kWeightRank = 4;
constexpr size_t kSpatialDims = 2;

// Implementations with an im2col form, and the one that has it only when
// incremental.
constexpr uint32_t kIncrementalImplementations[] = {2, 3, 5};
constexpr uint32_t kColImplementations[] = {3, 5};
// Each value in kIncrementalImplementations is also covered by one of these two, so an incremental
// layer asks for an im2col buffer whenever it asks for an update buffer. Keep the lists in step
// when adding an implementation.
constexpr uint32_t kIncrementalColImplementation = 2;

template <size_t N>
bool listed(const uint32_t (&list)[N], uint32_t value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

const zun_nn_conv_properties* conv_record(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_conv_properties*>(node.properties());
}

// The layer's group: 1 for a fully connected node, the input's channel
// count for a depthwise one, else the record's. A depthwise weight has one
// filter per output channel, which is the input's channel count only when
// the channel multiplier is 1; a layer whose group were the filter count
// would read more input channels than its input holds.
int64_t layer_group(const zun_nn_node& node, const zun_nn_conv_properties& conv) {
    // For a depthwise node with 8 input channels and a channel multiplier of 2, the weight has 16
    // filters but the group is 8.
    switch (node.op_type()) {
        case FULLY_CONNECTED:
            return 1;
        case DEPTHWISE_CONV2D:
            return node.get_dim(kInputOpPort, kDimC);
        default:
            return conv.group();
    }
}

}  // namespace

zun_nn_target_ixo_conv::zun_nn_target_ixo_conv(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_conv::~zun_nn_target_ixo_conv() = default;

bool zun_nn_target_ixo_conv::can_generate_code() const { return true; }

int zun_nn_target_ixo_conv::generate_code(std::ostream& stream) { return write_layer(stream); }

ixo_op_layer_offline* zun_nn_target_ixo_conv::get_ixo_layer() const {
    return mLayer != nullptr ? &mLayer->header : nullptr;
}

int zun_nn_target_ixo_conv::cleanup() {
    // The base class cleans up first; the members are then cleared so that none keeps pointing at
    // the layer or records of an earlier run.
    zun_nn_target_ixo::cleanup();
    mLayer = nullptr;
    mInputTensor = nullptr;
    mWeightTensor = nullptr;
    mBiasTensor = nullptr;
    mColTensor = nullptr;
    mUpdateTensor = nullptr;
    mOutputTensor = nullptr;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_conv::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_INPUT, mInputTensor));
    if ((kinds & IXO_TENSOR_KIND_WEIGHT) != 0) {
        if (mWeightTensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // An absent bias keeps its slot.
        list.push_back(mWeightTensor);
        // Asking for weights on a layer without bias therefore appends two entries, the second
        // null, and a caller has to test it before use.
        list.push_back(mBiasTensor);
    }
    if ((kinds & IXO_TENSOR_KIND_TEMP) != 0) {
        // Unlike the bias, an absent buffer leaves no slot: a non-incremental layer of
        // implementation 3 lists the im2col buffer alone.
        for (ixo_tensor* buffer : {mColTensor, mUpdateTensor}) {
            if (buffer != nullptr) {
                list.push_back(buffer);
            }
        }
    }
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputTensor);
}

void zun_nn_target_ixo_conv::replace_record(const ixo_tensor* old, ixo_tensor* record) {
    // A record member added to the class has to join this list, or it would go on holding the old
    // pointer after a replacement.
    repoint(old, record,
            {&mInputTensor, &mWeightTensor, &mBiasTensor, &mColTensor, &mUpdateTensor, &mOutputTensor});
}

int zun_nn_target_ixo_conv::do_process() {
    cleanup();
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* input = input_tensor(kInputPort);
    const zun_nn_tensor* weight = input_tensor(kWeightPort);
    const zun_nn_tensor* output = output_tensor(0);
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    if (input == nullptr || weight == nullptr || output == nullptr || conv_record(node) == nullptr ||
        info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool incremental = info->incremental();
    const uint32_t implementation = info->get_implementation();
    // Refused before any record is registered. Implementation 3 passes in incremental mode,
    // implementation 1 does not.
    if (incremental && !listed(kIncrementalImplementations, implementation)) {
        zun_nn_logging::error("only im2col convolution supports incremental mode!");
        return ZUN_NN_ERR_INVALID;
    }

    // The input is looked up first so that a missing one leaves nothing
    // registered.
    mInputTensor = map_tensor(input);
    if (mInputTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = add_new_record(output, nullptr, mOutputTensor);
    if (mOutputTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    set_ixo_tensor_flags(mOutputTensor, IXO_TENSOR_FLAG_CONV_BUFFER, false);

    // A failure from here on does not stop the work; the remaining steps still run and their
    // statuses are ORed. A 5 from the weight and a 2 from the layer come out as 7, so a combined
    // result shows that something failed, not which code was returned.
    status |= create_weight_tensor();
    if (input_tensor(kBiasPort) != nullptr) {
        status |= create_bias_tensor();
    }
    if (listed(kColImplementations, implementation) ||
        (incremental && implementation == kIncrementalColImplementation)) {
        status |= create_col_tensor(output->shape(), weight->shape());
    }
    if (incremental) {
        status |= create_update_tensor();
    }
    return status | create_conv_layer();
}

int zun_nn_target_ixo_conv::create_weight_tensor() {
    const zun_nn_tensor* weight = input_tensor(kWeightPort);
    mWeightTensor = weight != nullptr ? create_hw_tensor(weight) : nullptr;
    return mWeightTensor != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_target_ixo_conv::create_bias_tensor() {
    const zun_nn_tensor* bias = input_tensor(kBiasPort);
    if (bias == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    mBiasTensor = create_hw_tensor(bias);
    return mBiasTensor != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

ixo_tensor* zun_nn_target_ixo_conv::create_buffer(uint32_t data_type, const std::vector<int>& dims,
                                                  uint32_t dims_form) {
    const int version = static_cast<int>(compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION));
    const int alignment = static_cast<int>(ixo_nn_op_capability::get_required_alignment(version));
    // The record is created in the plain dims form, and the requested form is set on it
    // afterwards. Callers store the pointer keep_temporary returns and treat null as failure.
    ixo_tensor* record = create_ixo_tensor_empty(IXO_TENSOR_FLAG_CONV_BUFFER | IXO_TENSOR_FLAG_BUFFER, data_type,
                                                 dims, alignment, IXO_DIMS_FORM_PLAIN);
    if (record == nullptr) {
        return nullptr;
    }
    set_ixo_tensor_dims_form(record, dims_form);
    return keep_temporary(record);
}

int zun_nn_target_ixo_conv::create_col_tensor(const zun_nn_tensor_shape& output_shape,
                                              const zun_nn_tensor_shape& weight_shape) {
    // Cleared first, so an early return does not leave the buffer of an earlier call in place.
    mColTensor = nullptr;
    zun_nn_node& node = get_node();
    std::vector<int> dims;
    ZUN_RETURN_IF_ERROR(zun_nn_ixo_translation::get_col_tensor_dims(output_shape, weight_shape, node, dims));
    const zun_nn_tensor* input = input_tensor(kInputPort);
    uint32_t code = 0;
    if (input == nullptr || zun_nn_ixo_translation::convert_to_ixo_dt(input->data_type(), code) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    mColTensor = create_buffer(code, dims, IXO_DIMS_FORM_LAST_TWO_SWAPPED);
    return mColTensor != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_target_ixo_conv::create_update_tensor() {
    const zun_nn_node& node = get_node();
    // One 32-bit entry per filter and output row: 64 filters and an output height of 112 give {64,
    // 112, 1}.
    mUpdateTensor = create_buffer(IXO_DT_INT32, {node.get_dim(kWeightOpPort, kDimN), node.get_dim(kOutputOpPort, kDimH), 1},
                                  IXO_DIMS_FORM_CHANNEL_INNERMOST);
    return mUpdateTensor != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_target_ixo_conv::create_conv_layer() {
    const zun_nn_node& node = get_node();
    const zun_nn_conv_properties* conv = conv_record(node);
    const zun_nn_tensor* weight = input_tensor(kWeightPort);
    if (conv == nullptr || weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The test applies to fully connected nodes as well, so their weight must also have four
    // dimensions by now; otherwise the answer is 2.
    if (weight->shape().size() != kWeightRank) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Both height and width need their pad pair, as they need their stride
    // and dilation.
    if (conv->stride().size() != kSpatialDims || conv->dilation().size() != kSpatialDims ||
        conv->padding().pads.size() < kSpatialDims) {
        return ZUN_NN_ERR_INVALID;
    }
    // Kept in 64 bits for the range check, because the cast to uint16_t below would turn 65537
    // into 1. A refused group leaves before the layer is created.
    const int64_t group = layer_group(node, *conv);
    if (group > IXO_CONV_MAX_GROUP) {
        return refuse_unheld_group(node, group);
    }
    mLayer = create_layer<ixo_op_layer_conv>();
    if (mLayer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int header = fill_layer_header(mLayer->header, IXO_OP_CONV);
    // A refused activation ends the method at once, while the header and window statuses are held
    // back and ORed at the end.
    if (ixo_conv_activation_flags(conv->fused_activation(), mLayer->activation_flags) != ZUN_NN_SUCCESS) {
        return refuse(IXO_CONV_ACTIVATION_RULE);
    }
    const int window = ixo_write_conv_window(*mLayer, weight->shape(), *conv);
    mLayer->group = static_cast<uint16_t>(group);
    return header | window;
}
