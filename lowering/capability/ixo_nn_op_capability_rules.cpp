/*
 * Chooses the storage layouts a node wants on its tensors and appends them to the requirement
 * record that the caller passes in. A rule reads tensors by port, picks a dims_form per port, and
 * has dims_form_2_tensor_layout turn the forms into layouts. Pad, PRelu and slice may instead hand
 * on the input's present layout, while pooling and transposed convolution pass preset forms to
 * get_op_node_layout. A missing tensor or record that a rule depends on ends it with
 * ZUN_NN_ERR_INVALID before anything is appended. No state is kept between calls; the form lists
 * and preset rows are constants.
 */
#include <algorithm>
#include <iterator>
#include <vector>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

using capability = ixo_nn_op_capability;

zun_nn_tensor* input(const zun_nn_node& node, int index) { return node.get_tensor(ZUN_NN_PORT_INPUT, index); }
zun_nn_tensor* output(const zun_nn_node& node, int index) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, index); }

bool channel_blocked(const zun_nn_tensor& tensor) { return capability::is_channel_blocked(tensor.storage().layout); }

// The cast yields null when the node carries no target info or one of another type; callers must
// test for that before asking for the implementation number.
const zun_nn_target_info_ixo* ixo_info(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
}

// One form for both the input and the output tensor.
int same_form(zun_nn_tensor* in, zun_nn_tensor* out, dims_form form, zun_nn_layout_requirement& requirement) {
    // Both conversions run even if the first one fails, and their codes are merged bitwise.
    // Compare the result with success alone: a 2 merged with a 5 would read 7, which is neither
    // code.
    int status = capability::dims_form_2_tensor_layout({in}, {form}, requirement.inputs);
    status |= capability::dims_form_2_tensor_layout({out}, {form}, requirement.outputs);
    return status;
}

// The form for a four- or three-dimensional tensor; 2 for any other rank.
int form_by_rank(int rank, dims_form rank4, dims_form rank3, dims_form& form) {
    // On an unsupported rank, form keeps its previous value, so the status has to be checked
    // before form is used.
    if (rank != 4 && rank != 3) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    form = rank == 4 ? rank4 : rank3;
    return ZUN_NN_SUCCESS;
}

// ---- recurrent operators ----

const std::vector<dims_form> kRnnInputForms = {DIMS_NCW, DIMS_NCW, DIMS_NCW, DIMS_NCHW, DIMS_NCHW, DIMS_NCW};
// The position in these lists is the input port number, so inserting or dropping an entry shifts
// the form of the ports behind it.
const std::vector<dims_form> kLstmInputForms = {DIMS_NCW,  DIMS_NCW, DIMS_NCW, DIMS_NCHW,
                                                DIMS_NCHW, DIMS_NCW, DIMS_NCW, DIMS_NCHW};
const std::vector<dims_form> kLstmIxoInputForms = {DIMS_NCW, DIMS_NCW,  DIMS_NCW,  DIMS_NCHW, DIMS_NCHW, DIMS_NCW,
                                                   DIMS_NCW, DIMS_NCHW, DIMS_NCHW, DIMS_NCHW, DIMS_NCW,  DIMS_ND};
const std::vector<dims_form> kGruIxoInputForms = {DIMS_NCW, DIMS_NCW,  DIMS_NCW,  DIMS_NCHW, DIMS_NCHW,
                                                  DIMS_NCW, DIMS_NCHW, DIMS_NCHW, DIMS_ND};
// The outputs take the first forms of this list, one per output port, up to
// a limit per operator.
constexpr dims_form kRecurrentOutputForms[] = {DIMS_ND, DIMS_NCW, DIMS_NCW};

// Every input and output port of a recurrent node. Inputs 0 to 2 must hold
// tensors, later ones may be empty; at least one output must hold one.
int recurrent_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                     const std::vector<dims_form>& input_forms, size_t max_output_forms) {
    // Ports without a tensor are pushed as null rather than skipped; otherwise later tensors would
    // slide onto the form of an earlier port.
    std::vector<zun_nn_tensor*> inputs;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        inputs.push_back(input(node, i));
    }
    std::vector<zun_nn_tensor*> outputs;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        outputs.push_back(output(node, i));
    }
    // The size test has to come first, since it keeps the three index reads in range for a node
    // with fewer input ports.
    const bool inputs_present =
        inputs.size() >= 3 && inputs[0] != nullptr && inputs[1] != nullptr && inputs[2] != nullptr;
    // With no output ports at all, any_of returns false, so such a node is rejected as well.
    const bool any_output =
        std::any_of(outputs.begin(), outputs.end(), [](const zun_nn_tensor* t) { return t != nullptr; });
    if (!inputs_present || !any_output) {
        return ZUN_NN_ERR_INVALID;
    }
    // The form list is cut to the smaller of port count and operator limit: one output port with a
    // limit of 3 gives {DIMS_ND}. The limit must not exceed the length of kRecurrentOutputForms,
    // or the range below would run past its end.
    const size_t output_forms = std::min(outputs.size(), max_output_forms);
    const std::vector<dims_form> out_forms(std::begin(kRecurrentOutputForms),
                                           std::begin(kRecurrentOutputForms) + output_forms);
    int status = capability::dims_form_2_tensor_layout(inputs, input_forms, requirement.inputs);
    status |= capability::dims_form_2_tensor_layout(outputs, out_forms, requirement.outputs);
    return status;
}

// ---- preset forms of the pooling and transposed-convolution rules ----

struct preset_row {
    // Search key of preset_for, which stops at the first match, so an operator should have one row
    // per array.
    zun_nn_op_type op;
    dims_form_list inputs;
    dims_form_list outputs;
};

// Implementation 1 on a channel-blocked input.
constexpr preset_row kBlockedPoolPresets[] = {
    {MAXPOOL, {DIMS_NWHC_C8}, {DIMS_NWHC_C8}},
    {AVGPOOL, {DIMS_NWHC_C8}, {DIMS_NWHC_C8}},
    {FUSED_MAXPOOL, {DIMS_NWHC, DIMS_VECTOR, DIMS_ND, DIMS_NWHC}, {DIMS_NWHC}},
    {FUSED_AVGPOOL, {DIMS_NWHC, DIMS_VECTOR, DIMS_ND, DIMS_NWHC}, {DIMS_NWHC}},
};

// Implementation 1 with a batch of two or more.
constexpr preset_row kBatchedDeconvPresets[] = {
    {DECONV, {DIMS_HWNC, DIMS_HWNC, DIMS_VECTOR}, {DIMS_HWNC}},
    {FUSED_DECONV, {DIMS_HWNC, DIMS_HWNC, DIMS_VECTOR, DIMS_ND, DIMS_HWNC, DIMS_VECTOR, DIMS_VECTOR}, {DIMS_HWNC}},
};

// The operator's preset forms from the rows; empty forms (the capability
// table decides) when it has none.
template <size_t N>
ixo_dims_form_requirment preset_for(const preset_row (&rows)[N], zun_nn_op_type op) {
    ixo_dims_form_requirment forms;
    const auto row = std::find_if(std::begin(rows), std::end(rows), [op](const preset_row& r) { return r.op == op; });
    if (row != std::end(rows)) {
        // Copies the row's constant lists in port order, giving the caller forms of its own.
        forms.inputs.assign(row->inputs.begin(), row->inputs.end());
        forms.outputs.assign(row->outputs.begin(), row->outputs.end());
    }
    return forms;
}

// Implementation number at which the pooling and transposed-convolution rules consider their
// presets; with another number they pass on empty forms.
constexpr uint32_t kPresetImplementation = 1;

}  // namespace

// Lets the node run in whatever layout its input already has. One entry is appended per side, for
// port 0, so further inputs such as a PRelu slope get none from here.
int ixo_nn_op_capability::get_passable_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    const zun_nn_tensor* in = input(node, 0);
    if (in == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    requirement.inputs.push_back(in->storage().layout);
    // The output is given the input's layout, without looking at the output tensor or its present
    // layout.
    requirement.outputs.push_back(in->storage().layout);
    return ZUN_NN_SUCCESS;
}

// Asks for the default layout of the input's rank, whatever layout the tensor has now. The output
// list stays as it was.
int ixo_nn_op_capability::get_output_node_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    const zun_nn_tensor* in = input(node, 0);
    if (in == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    requirement.inputs.emplace_back();
    requirement.inputs.back().set_default(in->rank());
    return ZUN_NN_SUCCESS;
}

// Selects orientations for A, B, the product and an optional bias. The two transpose flags act in
// opposite directions: transA turns A from DIMS_NCHW to DIMS_NCWH, while transB turns B from
// DIMS_NCWH to DIMS_NCHW. With transA clear and transB set, both operands therefore use DIMS_NCHW.
int ixo_nn_op_capability::get_gemm_matmul_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    zun_nn_tensor* a = input(node, 0);
    zun_nn_tensor* b = input(node, 1);
    zun_nn_tensor* y = output(node, 0);
    if (a == nullptr || b == nullptr || y == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    dims_form a_form = DIMS_NCHW;
    dims_form b_form = DIMS_NCWH;
    // Other operators carry no transpose flags here and keep the two defaults, so their properties
    // are not examined.
    if (node.op_type() == GEMM || node.op_type() == FUSED_GEMM) {
        const auto* record = dynamic_cast<const zun_nn_gemm_properties*>(node.properties());
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        a_form = record->transA() ? DIMS_NCWH : DIMS_NCHW;
        b_form = record->transB() ? DIMS_NCHW : DIMS_NCWH;
    }
    // A constant A leaves the product transposed.
    const dims_form y_form = a->storage().data != nullptr ? DIMS_NCWH : DIMS_NCHW;
    std::vector<zun_nn_tensor*> inputs = {a, b};
    std::vector<dims_form> forms = {a_form, b_form};
    // The bias takes the product's form, so the two keep the same orientation when a constant A
    // transposes the product. Tensor and form are pushed together because the lists are matched by
    // position.
    if (zun_nn_tensor* bias = input(node, 2)) {
        inputs.push_back(bias);
        forms.push_back(y_form);
    }
    int status = dims_form_2_tensor_layout(inputs, forms, requirement.inputs);
    status |= dims_form_2_tensor_layout({y}, {y_form}, requirement.outputs);
    return status;
}

int ixo_nn_op_capability::get_rnn_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    // Any operator other than LSTM gets the six-entry list.
    return recurrent_layout(node, requirement, node.op_type() == LSTM ? kLstmInputForms : kRnnInputForms, 3);
}

int ixo_nn_op_capability::get_lstm_ixo_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    return recurrent_layout(node, requirement, kLstmIxoInputForms, 3);
}

int ixo_nn_op_capability::get_gru_ixo_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    // The limit of 2 leaves DIMS_ND and DIMS_NCW as the output forms, even if the node has three
    // output ports.
    return recurrent_layout(node, requirement, kGruIxoInputForms, 2);
}

// Requires DIMS_NWHC on both sides in two cases and otherwise passes the input's layout through.
int ixo_nn_op_capability::get_pad_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    zun_nn_tensor* in = input(node, 0);
    zun_nn_tensor* out = output(node, 0);
    const auto* record = dynamic_cast<const zun_nn_pad_properties*>(node.properties());
    if (in == nullptr || out == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Op port 0 is the data input, op port 2 the output.
    const bool channels_change = node.get_dim(0, 1) != node.get_dim(2, 1);
    // Padding a blocked input from 16 to 20 channels meets the first condition. Mode 2 is enough
    // by itself, whether or not the input is blocked.
    if ((channel_blocked(*in) && channels_change) || record->padding().mode == 2) {
        return same_form(in, out, DIMS_NWHC, requirement);
    }
    return get_passable_op_layout(node, requirement);
}

int ixo_nn_op_capability::get_prelu_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    zun_nn_tensor* in = input(node, 0);
    const zun_nn_tensor* slope = input(node, 1);
    zun_nn_tensor* out = output(node, 0);
    if (in == nullptr || slope == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A blocked input keeps its layout only with a slope of exactly two elements; with any other
    // count both sides go to DIMS_NWHC. An unblocked input passes through whatever the slope.
    if (channel_blocked(*in) && slope->num_elements() != 2) {
        return same_form(in, out, DIMS_NWHC, requirement);
    }
    return get_passable_op_layout(node, requirement);
}

// Settles one form for both input and output by trying the cases in order: a blocked input that
// may not stay open is unblocked, then a convolution or pooling consumer sets the blocking, then
// an unblocked input passes through, and what remains is unblocked.
int ixo_nn_op_capability::get_slice_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement,
                                              bool flag) {
    zun_nn_tensor* in = input(node, 0);
    zun_nn_tensor* out = output(node, 0);
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_node_list consumers = node.children(-1);
    const auto* record = dynamic_cast<const zun_nn_slice_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Open: the caller lets slices become views and this one keeps every
    // channel, so it may take on its consumer's channel blocking.
    const std::vector<int32_t>& axes = record->slice_vectors().axes;
    // Axis 1 is the channel axis: with flag set, axes {2, 3} leave the slice open, while {1, 2}
    // close it.
    const bool open = flag && std::find(axes.begin(), axes.end(), 1) == axes.end();
    const bool blocked = channel_blocked(*in);
    const int rank = in->rank();
    // A slice that feeds no node has no consumer to follow.
    const zun_nn_node* consumer = consumers.empty() ? nullptr : consumers.front();
    // Only the first consumer is consulted, and the null test must precede the dereference.
    const bool follow_consumer = open && consumer != nullptr && ixo_nn_helper::is_offloaded(*consumer);
    dims_form form = DIMS_NWHC;
    if (blocked && !open) {
        ZUN_RETURN_IF_ERROR(form_by_rank(rank, DIMS_NWHC, DIMS_NWC, form));
    } else if (follow_consumer && zun_nn_helper::is_conv_op(*consumer)) {
        // At rank 4, a consumer with 16 input channels leads to DIMS_NWHC_C8 and one with 3 to
        // DIMS_NWHC_CFULL; at rank 3 the same counts lead to DIMS_NWC_C8 and DIMS_NWC.
        int channels = 0;
        if (zun_nn_helper::get_input_channel_dim(*consumer, channels) != ZUN_NN_SUCCESS || channels < 1) {
            return ZUN_NN_ERR_INVALID;
        }
        // Up to four channels fit in one block that spans them all.
        ZUN_RETURN_IF_ERROR(channels > 4 ? form_by_rank(rank, DIMS_NWHC_C8, DIMS_NWC_C8, form)
                                         : form_by_rank(rank, DIMS_NWHC_CFULL, DIMS_NWC, form));
    } else if (follow_consumer && zun_nn_helper::is_pool_op(*consumer)) {
        ZUN_RETURN_IF_ERROR(form_by_rank(rank, DIMS_NWHC_C8, DIMS_NWC_C8, form));
    } else if (!blocked) {
        return get_passable_op_layout(node, requirement);
    } else {
        // Reached by a blocked, open slice whose first consumer is absent, not offloaded, or
        // neither convolution nor pooling.
        ZUN_RETURN_IF_ERROR(form_by_rank(rank, DIMS_NWHC, DIMS_NWC, form));
    }
    return same_form(in, out, form, requirement);
}

// For MAXPOOL and AVGPOOL the preset keeps a blocked input blocked, where the capability table's
// row for implementation 1 has DIMS_NWHC. The fused pools' presets equal their table rows, and an
// operator without a preset row goes on with empty forms.
int ixo_nn_op_capability::get_pool_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    const zun_nn_tensor* in = input(node, 0);
    const zun_nn_target_info_ixo* info = ixo_info(node);
    if (in == nullptr || output(node, 0) == nullptr || info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_dims_form_requirment preset;
    if (info->get_implementation() == kPresetImplementation && channel_blocked(*in)) {
        preset = preset_for(kBlockedPoolPresets, node.op_type());
    }
    return get_op_node_layout(node, requirement, preset);
}

int ixo_nn_op_capability::get_deconv_op_layout(const zun_nn_node& node, zun_nn_layout_requirement& requirement) {
    const zun_nn_target_info_ixo* info = ixo_info(node);
    if (input(node, 0) == nullptr || info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_dims_form_requirment preset;
    // Op port 0 is the data input; its logical dimension 0 the batch.
    if (info->get_implementation() == kPresetImplementation && node.get_dim(0, 0) >= 2) {
        preset = preset_for(kBatchedDeconvPresets, node.op_type());
    }
    return get_op_node_layout(node, requirement, preset);
}
