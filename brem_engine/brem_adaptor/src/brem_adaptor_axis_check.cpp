/*
 * Holds the axes an operation was given to the shapes in its host record, and words the refusal
 * when they do not fit. The check finds the table row of the op code, lets the row's reader take
 * the axes out of the converted node's properties, and tests them against the rank of input 0. An
 * operation that passes then has the axis of its per-channel weight compared with the node's
 * weight annotation. Rules travel as strings, where an empty one means no fault. The depthwise
 * shape and weight layout rules need just the host record, so they can be asked before a node has
 * been built.
 */
#include "brem_engine/brem_adaptor/src/brem_adaptor_axis_check.h"

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "ir/nodes/zun_nn_node_conv2d.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_softmax_properties.h"

namespace {

// What a row asks of the axes it reads.
enum class axis_kind : uint8_t {
    // The range is -rank .. rank - 1, and a value given twice is not looked for.
    each,         // every value an axis of the input
    // Negative values are refused under this kind, unlike under `each`.
    permutation,  // every axis once, in some order
    // The number of entries is compared with the rank; the values themselves are not judged.
    per_dim,      // one entry per dimension (the slice box)
};

// Ties an op code to the function that reads its axes and to the rule they must keep. The reader
// gives an empty list when the node holds properties of another type, and what that means depends
// on the kind: `each` accepts it, while the other two accept it for rank 0 alone.
struct axis_row {
    BremAdaptor_OpType_t code;
    std::vector<int32_t> (*axes)(const zun_nn_node& node);
    axis_kind kind;
};

// The cast gives null both when the node has no properties and when they are of another type, so
// each reader tests the result before using it.
template <class Record>
const Record* record(const zun_nn_node& node) {
    return dynamic_cast<const Record*>(node.properties());
}

std::vector<int32_t> softmax_axes(const zun_nn_node& n) {
    const auto* r = record<zun_nn_softmax_properties>(n);
    return r != nullptr ? std::vector<int32_t>{r->axis()} : std::vector<int32_t>{};
}
std::vector<int32_t> single_axis(const zun_nn_node& n) {
    const auto* r = record<zun_nn_axis_properties>(n);
    return r != nullptr ? std::vector<int32_t>{r->axis()} : std::vector<int32_t>{};
}
std::vector<int32_t> arg_axis(const zun_nn_node& n) {
    const auto* r = record<zun_nn_arg_min_max_properties>(n);
    return r != nullptr ? std::vector<int32_t>{r->axis()} : std::vector<int32_t>{};
}
// Gives all the axes of the reduction. An empty list passes the `each` rule, since there is no
// value to refuse.
std::vector<int32_t> reduce_axes(const zun_nn_node& n) {
    const auto* r = record<zun_nn_reduce_properties>(n);
    return r != nullptr ? r->multi_axis() : std::vector<int32_t>{};
}
// An empty order is not let through as an empty axis list is: for a rank-4 input its size 0
// differs from 4 and the operation is refused.
std::vector<int32_t> permutation(const zun_nn_node& n) {
    const auto* r = record<zun_nn_transpose_properties>(n);
    return r != nullptr ? r->permute_order() : std::vector<int32_t>{};
}
// The slice box's strides, one per (begin, end, stride) triple.
std::vector<int32_t> slice_strides(const zun_nn_node& n) {
    // The per_dim rule uses the length of this list and not its values. Strides serve as the count
    // because there is one for each range.
    const auto* r = record<zun_nn_slice_properties>(n);
    return r != nullptr ? r->slice_vectors().strides : std::vector<int32_t>{};
}

// The check stops at the first row whose code matches, so a second row for the same code would
// have no effect. An operation without a row skips the rank rules but still has its weight looked
// at.
constexpr axis_row kAxisRows[] = {
    {BREM_ADAPTOR_OP_SOFTMAX, softmax_axes, axis_kind::each},
    {BREM_ADAPTOR_OP_LOG_SOFTMAX, softmax_axes, axis_kind::each},
    {BREM_ADAPTOR_OP_CONCAT, single_axis, axis_kind::each},
    {BREM_ADAPTOR_OP_GATHER, single_axis, axis_kind::each},
    {BREM_ADAPTOR_OP_ARGMAX, arg_axis, axis_kind::each},
    {BREM_ADAPTOR_OP_ARGMIN, arg_axis, axis_kind::each},
    {BREM_ADAPTOR_OP_REDUCE_0, reduce_axes, axis_kind::each},
    {BREM_ADAPTOR_OP_REDUCE_1, reduce_axes, axis_kind::each},
    {BREM_ADAPTOR_OP_REDUCE_2, reduce_axes, axis_kind::each},
    {BREM_ADAPTOR_OP_REDUCE_4, reduce_axes, axis_kind::each},
    {BREM_ADAPTOR_OP_REDUCE_SUM, reduce_axes, axis_kind::each},
    {BREM_ADAPTOR_OP_TRANSPOSE, permutation, axis_kind::permutation},
    {BREM_ADAPTOR_OP_STRIDED_SLICE, slice_strides, axis_kind::per_dim},
};

std::string list_text(const std::vector<int32_t>& values) { return zun_nn_refusal::shape_text(values); }

// The rule broken, or "" when the values fit a rank-`rank` input.
std::string broken_rule(axis_kind kind, const std::vector<int32_t>& values, int64_t rank) {
    const std::string input = "; the input has rank " + std::to_string(rank);
    switch (kind) {
    case axis_kind::each:
        for (int32_t axis : values) {
            // For rank 4 the values -4 .. 3 pass, while 4 and -5 are refused. Rank 0 leaves no
            // axis that passes, so a scalar input is refused as soon as one axis is given.
            if (axis < -rank || axis >= rank) {
                return "axis " + std::to_string(axis) + " given" + input + " (axes " + std::to_string(-rank) +
                       " .. " + std::to_string(rank - 1) + ")";
            }
        }
        return "";
    case axis_kind::permutation: {
        // The rank comes from a host record and is signed; without the clamp a negative one would
        // turn into a huge size for this vector.
        std::vector<bool> seen(static_cast<size_t>(rank > 0 ? rank : 0), false);
        // A list of exactly `rank` entries, all in range and none repeated, must name each axis
        // once, so no second pass over `seen` is needed.
        bool fits = static_cast<int64_t>(values.size()) == rank;
        for (int32_t axis : values) {
            // The order of the tests matters: the range is settled before `seen` is indexed, and
            // once `fits` is false the index is not evaluated again. For [0, 2, 2] at rank 3, the
            // third value finds seen[2] set and the list is refused.
            fits = fits && axis >= 0 && axis < rank && !seen[static_cast<size_t>(axis)];
            if (fits) {
                seen[static_cast<size_t>(axis)] = true;
            }
        }
        return fits ? "" : "permutation " + list_text(values) + " given" + input + " (each of 0 .. " +
                               std::to_string(rank - 1) + " once)";
    }
    case axis_kind::per_dim:
        if (static_cast<int64_t>(values.size()) != rank) {
            return std::to_string(values.size()) + " (begin, end, stride) ranges given" + input +
                   " (one range per dimension)";
        }
        return "";
    }
    // The three kinds return above; this gives the function a value on every path.
    return "";
}

// ---------------------------------------------------------------------------
// The channel axis of a weight

constexpr int kWeightInput = 1;

// Operators whose weight input scales each output channel on its own.
constexpr BremAdaptor_OpType_t kOutputChannelWeights[] = {
    BREM_ADAPTOR_OP_CONV2D,
    BREM_ADAPTOR_OP_DEPTHWISE_CONV2D,
    BREM_ADAPTOR_OP_TRANSPOSE_CONV2D,
};

bool scales_output_channels(BremAdaptor_OpType_t code) {
    for (BremAdaptor_OpType_t entry : kOutputChannelWeights) {
        if (entry == code) {
            return true;
        }
    }
    return false;
}

// The group a CONV2D's properties give (key 2), 1 when left out or unread.
int32_t conv_group(const BremAdaptor_OpConfig_t& op) {
    constexpr uint32_t kGroupKey = 2;
    int32_t group = 1;
    // The signed count makes this loop run zero times when the top bit of the host's count is set.
    // When the key occurs more than once, the last entry decides.
    for (int32_t i = 0; op.properties != nullptr && i < brem_adaptor_helper::property_count(op); ++i) {
        // A value that cannot be read gives group 1, even when an earlier entry with the same key
        // was read.
        if (op.properties[i].key == kGroupKey && brem_adaptor_helper::to_zun_property(op.properties[i], group) != 0) {
            return 1;
        }
    }
    return group;
}

std::string encodings_text(uint32_t n) { return std::to_string(n) + (n == 1 ? " encoding" : " encodings"); }

// The rule a per-channel weight breaks, or "" when its encodings lie along
// the dimension the node reads output channels from (logical dimension 0 of
// its weight annotation).
std::string weight_axis_rule(const BremAdaptor_OpConfig_t& op, zun_nn_node& node) {
    // Inputs are counted from 0, so an operation needs at least two of them to have a weight.
    // Whatever cannot be judged here passes without a message.
    if (!scales_output_channels(op.opType) || op.numOfInputs <= kWeightInput || op.inputs == nullptr) {
        return "";
    }
    const BremAdaptor_Tensor_t& weight = op.inputs[kWeightInput];
    const BremAdaptor_QuantizeParams_t& quant = weight.quantizeParams;
    const int64_t rank = weight.shape.rank;
    zun_nn_shape_annotation annotation;
    if (quant.encoding != BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET || weight.shape.dimensions == nullptr ||
        node.get_shape_annotation(ZUN_NN_PORT_INPUT, kWeightInput, annotation) != 0 || annotation.order.empty()) {
        return "";
    }
    // An annotation entry may count from the end: -1 at rank 4 stands for dimension 3. The host's
    // axis gets no such treatment, and a negative one is left to the record checks.
    const int64_t entry = annotation.order.front();
    const int64_t expected = entry < 0 ? entry + rank : entry;
    // This field means something only under the per-channel encoding code, which the condition
    // above has established; under the per-tensor code the same bytes hold other fields.
    const int32_t given = quant.u.axisScaleOffsetEncoding.axis;
    // An axis outside the rank is the record's own fault, refused before.
    if (given == expected || given < 0 || given >= rank || expected < 0 || expected >= rank) {
        return "";
    }
    // Encodings along the O of a model file's [O, H, W, I] weight: the
    // layout is the fault, and its transpose puts them in place.
    const std::string layout = brem_adaptor_axis_check::weight_layout_rule(op, weight);
    // The layout comes first because transposing the weight also moves its encodings; advice about
    // the encodings alone would send the host the wrong way.
    if (!layout.empty()) {
        return layout;
    }
    // `expected` has been held to 0 .. rank - 1 above, which this index depends on. A [3, 3, 16,
    // 32] weight with 16 encodings along dimension 2, where dimension 3 is expected, is told that
    // its 32 output channels take the scales.
    const uint32_t outputs = weight.shape.dimensions[expected];
    return "weight " + std::string(weight.name != nullptr ? weight.name : "") + " has " +
           encodings_text(quant.u.axisScaleOffsetEncoding.numScaleOffsets) + " along dimension " +
           std::to_string(given) + ", but only its output channels (dimension " + std::to_string(expected) + ", " +
           std::to_string(outputs) +
           " of them) take a scale of their own; give the weight one encoding, or " + encodings_text(outputs) +
           " along dimension " + std::to_string(expected);
}

}  // namespace

// Compares the last two dimensions of the weight with 1 and with the last dimension of the first
// output. The record checks reach this through weight_layout_rule() while they are still on the
// inputs, so the output's count, rank and pointer are tested here and not taken as checked.
std::string brem_adaptor_axis_check::depthwise_shape_rule(const BremAdaptor_OpConfig_t& op) {
    if (op.opType != BREM_ADAPTOR_OP_DEPTHWISE_CONV2D || op.numOfInputs <= kWeightInput || op.numOfOutputs < 1 ||
        op.inputs == nullptr || op.outputs == nullptr) {
        return "";
    }
    const BremAdaptor_Tensor_t& weight = op.inputs[kWeightInput];
    const BremAdaptor_Shape_t& output = op.outputs[0].shape;
    if (weight.shape.rank != 4 || output.rank != 4 || weight.shape.dimensions == nullptr ||
        output.dimensions == nullptr) {
        return "";
    }
    const uint32_t* d = weight.shape.dimensions;
    const int32_t outputs = static_cast<int32_t>(output.dimensions[3]);
    // The kernel height and width are free. With 32 output channels, [3, 3, 1, 32] fits, while [3,
    // 3, 32, 1] and [1, 3, 3, 32] do not.
    if (d[2] == 1 && static_cast<int32_t>(d[3]) == outputs) {
        return "";
    }
    const std::vector<int32_t> given{static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]),
                                     static_cast<int32_t>(d[2]), static_cast<int32_t>(d[3])};
    // Empty when no transpose of the given shape yields the wanted one; the message then gives the
    // reason for the shape instead of an order.
    const std::string order = zun_nn_node_conv2d::depthwise_order(given, outputs);
    // The transpose, where one gives the shape, is the fix, and says it in
    // fewer words than the reason.
    return "weight " + zun_nn_refusal::named(weight.name != nullptr ? weight.name : "") + " has shape " +
           zun_nn_refusal::shape_text(given) + "; a depthwise weight is [kernel height, kernel width, 1, " +
           std::to_string(outputs) + "]: " +
           (order.empty() ? "one input channel per filter, one filter per output channel" : order);
}

// Recognises the weight by its address inside op.inputs, so a copy of the same record gets an
// empty rule. The depthwise case hands over to depthwise_shape_rule(), the CONV2D case asks for a
// model file's order, and a transposed convolution gets no layout rule.
std::string brem_adaptor_axis_check::weight_layout_rule(const BremAdaptor_OpConfig_t& op,
                                                       const BremAdaptor_Tensor_t& tensor) {
    if (op.numOfInputs <= kWeightInput || op.inputs == nullptr || &op.inputs[kWeightInput] != &tensor ||
        tensor.shape.rank != 4 || tensor.shape.dimensions == nullptr) {
        return "";
    }
    const bool per_channel = tensor.quantizeParams.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET;
    // The weight has rank 4 here and its wanted layout ends in the output channels, so the
    // dimension can be written as 3.
    const std::string encodings = per_channel ? ", its encodings along dimension 3" : "";
    // The output channels of a depthwise weight are counted along the
    // dimension its shape rule puts them in: a weight of another shape is
    // told that rule, not the count of a dimension that holds other channels.
    if (op.opType == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D) {
        const std::string rule = depthwise_shape_rule(op);
        return rule.empty() ? "" : rule + encodings;
    }
    if (op.opType != BREM_ADAPTOR_OP_CONV2D) {
        return "";
    }
    // The input's last dimension is passed on as its channel count, so a scalar or a record
    // without dimensions leaves nothing to compare the weight with.
    const BremAdaptor_Shape_t& input = op.inputs[0].shape;
    if (input.rank < 1 || input.dimensions == nullptr) {
        return "";
    }
    const uint32_t* d = tensor.shape.dimensions;
    const std::vector<int32_t> shape{static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]),
                                     static_cast<int32_t>(d[2]), static_cast<int32_t>(d[3])};
    // The encoding count is passed only for a per-channel record, since the field holds other data
    // under another code; 0 tells the callee there is none.
    const std::string order = zun_nn_node_conv2d::model_file_order(
        shape, static_cast<int32_t>(input.dimensions[input.rank - 1]), conv_group(op),
        per_channel ? static_cast<int32_t>(tensor.quantizeParams.u.axisScaleOffsetEncoding.numScaleOffsets) : 0);
    if (order.empty()) {
        return "";
    }
    const std::string name = tensor.name != nullptr ? tensor.name : "";
    return "weight " + zun_nn_refusal::named(name) + " " + zun_nn_refusal::shape_text(shape) + " is in " + order +
           encodings;
}

// Gives rank - 1, so 3 for a rank-4 weight. A rank below 1 has no last dimension and gives -1,
// which callers must test before using the result as an index.
int32_t brem_adaptor_axis_check::per_channel_dimension(const BremAdaptor_OpConfig_t& op,
                                                       const BremAdaptor_Tensor_t& tensor) {
    if (!scales_output_channels(op.opType) || op.numOfInputs <= kWeightInput || op.inputs == nullptr ||
        &op.inputs[kWeightInput] != &tensor || tensor.shape.rank < 1) {
        return -1;
    }
    return tensor.shape.rank - 1;
}

// Writes at most one refusal line: a broken row rule returns before the weight is looked at. An
// operation without inputs has no rank to compare with and passes.
int32_t brem_adaptor_axis_check::check(const BremAdaptor_OpConfig_t& op, zun_nn_node& node) {
    if (op.numOfInputs < 1 || op.inputs == nullptr) {
        return BREM_ADAPTOR_SUCCESS;
    }
    // Input 0 stands for the whole operation, also for a concatenation with several inputs; ranks
    // that differ between inputs are not noticed here.
    const int64_t rank = op.inputs[0].shape.rank;
    for (const axis_row& row : kAxisRows) {
        if (row.code != op.opType) {
            continue;
        }
        const std::string rule = broken_rule(row.kind, row.axes(node), rank);
        if (rule.empty()) {
            // Leaves the loop but not the function, so the weight check below still runs.
            break;
        }
        zun_nn_refusal::log(node, rule);
        return BREM_ADAPTOR_ERROR_NODE;
    }
    const std::string rule = weight_axis_rule(op, node);
    if (!rule.empty()) {
        zun_nn_refusal::log(node, rule);
        return BREM_ADAPTOR_ERROR_NODE;
    }
    return BREM_ADAPTOR_SUCCESS;
}
