/*
 * Infers the output shape of a convolution node, refuses operands that do not fit together, and
 * folds a constant CONV2D. infer_shape rewrites the record's kernel from the weight, fills empty
 * stride and dilation lists, runs check_operands, and then has write_output_shape call a rule for
 * each spatial axis. The record carries state between these steps, so forward works with the
 * kernel and lists that inference left there. Batch, channel and kernel extents are looked up by
 * operator port and logical dimension, which lets one shape rule serve different tensor layouts.
 * The text helpers near the end build hints about a weight whose dimensions are in another order.
 */
#include "ir/nodes/zun_nn_node_conv2d.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "tensor_math/zun_nn_conv2d_kernel.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"

using op_util = zun_nn_node_op_util;

namespace {

// Operator ports: the three inputs, then the output.
enum conv_op_port : int { OP_PORT_INPUT = 0, OP_PORT_WEIGHT = 1, OP_PORT_BIAS = 2, OP_PORT_OUTPUT = 3 };
// The same indices address the weight, where DIM_N is the number of filters (output channels),
// DIM_C the input channels per filter, and DIM_H and DIM_W the kernel extents.
enum logical_dim : int { DIM_N = 0, DIM_C = 1, DIM_H = 2, DIM_W = 3 };

constexpr size_t kFoldRank = 4;

}  // namespace

zun_nn_node_conv2d::zun_nn_node_conv2d(zun_nn_op_type op) : zun_nn_node_weighted(op) {}

zun_nn_node_conv2d::~zun_nn_node_conv2d() = default;

int zun_nn_node_conv2d::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_weighted::init());
    return attach_default_record<zun_nn_conv_properties>();
}

// The kernel comes from the weight's shape and overwrites whatever the record held, so a kernel
// set by hand does not survive inference. The list has one entry for a rank-1 weight and two
// otherwise, so a third spatial axis finds no kernel entry and conv_rule refuses it.
int zun_nn_node_conv2d::update_kernel_prop() {
    zun_nn_tensor* weight = get_tensor(ZUN_NN_PORT_INPUT, 1);
    auto* record = op_util::record_of<zun_nn_conv_properties>(*this);
    if (weight == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (weight->rank() == 1) {
        record->kernel() = {get_dim(OP_PORT_WEIGHT, DIM_H)};
    } else {
        record->kernel() = {get_dim(OP_PORT_WEIGHT, DIM_H), get_dim(OP_PORT_WEIGHT, DIM_W)};
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_node_conv2d::get_depthwise() const { return zun_nn_helper::is_depthwise_conv(*this); }

// An empty list and a short list differ: with no pairs every axis has zero padding, but with one
// pair for two spatial axes, i = 1 returns false and the caller must not use before and after.
bool zun_nn_node_conv2d::pads_of(const zun_nn_conv_properties& record, size_t i, int64_t& before, int64_t& after) {
    const auto& pairs = record.padding().pads;
    if (pairs.empty()) {
        before = 0;
        after = 0;
        return true;
    }
    if (i >= pairs.size()) {
        return false;
    }
    before = pairs[i].first;
    after = pairs[i].second;
    return true;
}

void zun_nn_node_conv2d::fill_if_empty(std::vector<int>& values, int n, int value) {
    if (values.empty() && n > 0) {
        values.assign(static_cast<size_t>(n), value);
    }
}

int zun_nn_node_conv2d::write_output_shape(zun_nn_tensor& input, zun_nn_tensor& output, const spatial_rule& rule,
                                           bool& changed) {
    // The output takes its batch from the input but its channels from the weight's filter count;
    // the input's own channel extent plays no part here.
    const int batch = get_dim(OP_PORT_INPUT, DIM_N);
    const int channels = get_dim(OP_PORT_WEIGHT, DIM_N);
    if (batch < 0 || channels < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int b = get_dim_index(OP_PORT_INPUT, DIM_N);
    const int c = get_dim_index(OP_PORT_INPUT, DIM_C);

    // The extents are collected in a copy, so a rule that fails on a later axis leaves the
    // output's shape as it was.
    zun_nn_tensor_shape shape = output.shape();
    shape.resize(static_cast<size_t>(input.rank()), 0);
    size_t spatial = 0;
    for (int j = 0; j < input.rank(); ++j) {
        // j is a position in the tensor, while spatial counts just the axes that are neither batch
        // nor channel and indexes the record's lists. For an input [1, 224, 224, 3] with batch at
        // 0 and channels at 3, j = 1 and 2 go with spatial 0 and 1.
        if (j == b || j == c) {
            continue;
        }
        int64_t extent = 0;
        ZUN_RETURN_IF_ERROR(rule(j, spatial, extent));
        // A negative extent (a window wider than its padded input) is no
        // shape; 0 is a legitimate, empty result.
        if (extent < 0 || extent > std::numeric_limits<int32_t>::max()) {
            return ZUN_NN_ERR_INVALID;
        }
        shape[static_cast<size_t>(j)] = static_cast<int32_t>(extent);
        ++spatial;
    }
    // Stored before the set_dim calls: the batch and channel slots were skipped by the loop, and
    // assigning the copy afterwards would overwrite them.
    output.shape() = shape;

    int status = set_dim(OP_PORT_OUTPUT, DIM_N, batch);
    status |= set_dim(OP_PORT_OUTPUT, DIM_C, channels);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // Marked valid last, because infer_shape takes a valid shape as finished and returns early;
    // after a failed set_dim the flag is not raised.
    output.valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_conv2d::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, input, weight));
    // Runs ahead of the early return below, so the record's kernel follows the weight even when
    // the output shape is already known.
    ZUN_RETURN_IF_ERROR(update_kernel_prop());
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(op_util::require_valid_shape(input));

    auto* record = op_util::record_of<zun_nn_conv_properties>(*this);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int n = input->rank() - 2;
    if (n <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // The defaults go into the record itself and must be there before check_operands and
    // conv_rule, which index these lists by spatial axis. An input of rank 4 gives two entries
    // each.
    fill_if_empty(record->stride(), n, 1);
    fill_if_empty(record->dilation(), n, 1);
    ZUN_RETURN_IF_ERROR(check_operands(*input, *record, true));

    const auto conv_rule = [record, input](int j, size_t i, int64_t& extent) -> int {
        // Lists from a graph file may be short, and the kernel list holds at
        // most two entries; a stride or kernel entry below 1 has no meaning.
        const std::vector<int>& stride = record->stride();
        const std::vector<int>& dilation = record->dilation();
        const std::vector<int>& kernel = record->kernel();
        int64_t before = 0;
        int64_t after = 0;
        if (i >= stride.size() || i >= dilation.size() || i >= kernel.size() || !pads_of(*record, i, before, after) ||
            stride[i] <= 0 || kernel[i] <= 0) {
            return ZUN_NN_ERR_INVALID;
        }
        // 64-bit arithmetic: the same results as 32 bits wherever those do
        // not overflow, and no overflow for values read from a file.
        const int64_t in = input->shape()[static_cast<size_t>(j)];
        // The dilated kernel covers dilation * (kernel - 1) + 1 positions; the numerator is how
        // far its start can move. With in = 224, pads 1 and 1, kernel 3, dilation 1 and stride 2
        // it is 224 + 2 - 2 - 1 = 223, and 223 / 2 + 1 gives an extent of 112.
        const int64_t numerator = in + before + after - static_cast<int64_t>(dilation[i]) * (kernel[i] - 1) - 1;
        extent = numerator / stride[i] + 1;
        return ZUN_NN_SUCCESS;
    };
    return write_output_shape(*input, *output, conv_rule, changed);
}

int zun_nn_node_conv2d::check_operands(const zun_nn_tensor& input, const zun_nn_conv_properties& record,
                                       bool window_fits) const {
    const std::vector<int>& kernel = record.kernel();
    // Rejecting strides below 1 up front also keeps the division in the window test further down
    // from dividing by zero.
    for (size_t i = 0; i < record.stride().size(); ++i) {
        if (record.stride()[i] < 1) {
            return zun_nn_refusal::invalid(
                *this, "stride " + std::to_string(record.stride()[i]) + " given; a stride is at least 1");
        }
    }
    for (size_t i = 0; i < record.dilation().size(); ++i) {
        if (record.dilation()[i] < 1) {
            return zun_nn_refusal::invalid(
                *this, "dilation " + std::to_string(record.dilation()[i]) + " given; a dilation is at least 1");
        }
    }
    const bool depthwise_op = op_type() == DEPTHWISE_CONV2D;
    // The group of a DEPTHWISE_CONV2D is not looked at, since its channel rule below does not use
    // it. For the other types the group must be at least 1 before it serves as a divisor in the
    // filter test.
    if (!depthwise_op && record.group() < 1) {
        return zun_nn_refusal::invalid(*this,
                                       "group " + std::to_string(record.group()) + " given; a group is at least 1");
    }
    const int b = get_dim_index(OP_PORT_INPUT, DIM_N);
    const int c = get_dim_index(OP_PORT_INPUT, DIM_C);
    size_t spatial = 0;
    for (int j = 0; j < input.rank(); ++j) {
        if (j == b || j == c) {
            continue;
        }
        // Counted before the test below can skip the axis, so later axes keep their own list
        // entries.
        const size_t i = spatial++;
        int64_t before = 0;
        int64_t after = 0;
        // An axis without complete list entries is passed over here; for a convolution, conv_rule
        // then refuses it with a plain status.
        if (i >= kernel.size() || i >= record.dilation().size() || !pads_of(record, i, before, after) ||
            kernel[i] < 1) {
            continue;
        }
        const int64_t reach = static_cast<int64_t>(record.dilation()[i]) * (kernel[i] - 1);
        const int64_t extent = input.shape()[static_cast<size_t>(j)];
        const std::string pad_fault = zun_nn_helper::padding_fault(i, before, after, extent);
        if (!pad_fault.empty()) {
            return zun_nn_refusal::invalid(*this, pad_fault);
        }
        const int64_t padded = extent + before + after;
        // The first window starts past the last padded position: no output.
        const int64_t stride = i < record.stride().size() ? record.stride()[i] : 1;
        // The same formula as conv_rule, so a window that would give a negative extent is refused
        // with an explanation first. Kernel 5 at dilation 1 and stride 1 has reach 4: a padded
        // input of 3 gives 3 - 4 - 1 + 1 = -1 and is refused, while 4 gives 0, an empty output
        // that passes.
        if (window_fits && (padded - reach - 1) / stride + 1 < 0) {
            return zun_nn_refusal::invalid(
                *this, "kernel of " + std::to_string(kernel[i]) + " (" + std::to_string(reach + 1) +
                           " dilated) given on spatial axis " + std::to_string(i) +
                           "; it must fit the padded input of " + std::to_string(padded) +
                           weight_order_hint(get_dim(OP_PORT_INPUT, DIM_C), record.group(), false));
        }
    }
    // The remaining op types stop here, so their channel counts and bias length are not compared.
    if (op_type() != CONV2D && !depthwise_op && op_type() != DECONV) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* weight = get_tensor(ZUN_NN_PORT_INPUT, 1);
    const int channels = get_dim(OP_PORT_INPUT, DIM_C);
    const int per_filter = get_dim(OP_PORT_WEIGHT, DIM_C);
    const int filters = get_dim(OP_PORT_WEIGHT, DIM_N);
    if (weight == nullptr || channels < 0 || per_filter < 0 || filters < 0) {
        return ZUN_NN_SUCCESS;
    }
    const std::string weight_text = "weight " + weight->name() + " " + zun_nn_refusal::shape_text(weight->shape());
    if (depthwise_op) {
        // The zero test comes first because channels is the divisor. With 32 input channels, 64
        // filters mean a multiplier of 2, while 48 filters are refused.
        if (per_filter != 1 || channels == 0 || filters % channels != 0) {
            return zun_nn_refusal::invalid(*this, weight_text + " given for " + std::to_string(channels) +
                                                      " input channels; a depthwise weight has 1 input channel and "
                                                      "C x multiplier filters (a multiple of " +
                                                      std::to_string(channels) + ")");
        }
    } else if (op_type() != DECONV || record.group() == 1) {
        // Each filter sees one group's share of the input: 16 weight input channels at group 2
        // need 32 input channels and an even number of filters. A DECONV with a group above 1
        // skips this test but still has its bias checked.
        const int64_t needed = static_cast<int64_t>(per_filter) * record.group();
        if (needed != channels || filters % record.group() != 0) {
            return zun_nn_refusal::invalid(*this, weight_text + " at group " + std::to_string(record.group()) +
                                                      " reads " + std::to_string(needed) + " input channels (" +
                                                      std::to_string(filters) + " filters); the input has " +
                                                      std::to_string(channels) +
                                                      weight_order_hint(channels, record.group(), true));
        }
    }
    const zun_nn_tensor* bias = get_tensor(ZUN_NN_PORT_INPUT, 2);
    // A bias whose shape is not known yet passes. Only the element count is compared here; the
    // rank matters later, when forward decides whether it can fold.
    if (bias != nullptr && bias->valid_shape() && static_cast<int64_t>(bias->num_elements()) != filters) {
        return zun_nn_refusal::invalid(*this, "bias " + bias->name() + " " +
                                                  zun_nn_refusal::shape_text(bias->shape()) +
                                                  " given; it holds one value per output channel (" +
                                                  std::to_string(filters) + ")");
    }
    return ZUN_NN_SUCCESS;
}

std::string zun_nn_node_conv2d::weight_order_hint(int channels, int group, bool named) const {
    const zun_nn_tensor* weight = get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (op_type() != CONV2D || weight == nullptr) {
        return "";
    }
    const std::string order = model_file_order(weight->shape(), channels, group);
    if (order.empty()) {
        return "";
    }
    // A rule that names the weight already says which tensor "it" is.
    return named ? "; it is in " + order
                 : "; weight " + weight->name() + " " + zun_nn_refusal::shape_text(weight->shape()) + " is in " + order;
}

namespace {

using weight_order = std::array<int, 4>;

// "transpose it by (p0, p1, p2, p3) to [...]": dimension i of the result is
// dimension p[i] of the weight.
std::string transpose_text(const std::vector<int32_t>& w, const weight_order& p) {
    std::string order;
    std::vector<int32_t> result;
    for (size_t i = 0; i < p.size(); ++i) {
        order += (i == 0 ? "" : ", ") + std::to_string(p[i]);
        // For w = [64, 3, 3, 16] and p = (1, 2, 3, 0) this collects w[1], w[2], w[3], w[0], giving
        // [3, 3, 16, 64].
        result.push_back(w[static_cast<size_t>(p[i])]);
    }
    return "transpose it by (" + order + ") to " + zun_nn_refusal::shape_text(result);
}

// The orders that make a depthwise weight of [kh, kw, 1, C] of another
// shape: the kernel's two dimensions keep their order. The mistakes
// converters make come first: a model file's [1, H, W, C] run through a
// convolution's (1, 2, 3, 0), giving [H, W, C, 1], and the model file's
// weight as it is.
constexpr weight_order kDepthwiseOrders[] = {
    {0, 1, 3, 2}, {1, 2, 0, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {1, 3, 0, 2}, {2, 3, 0, 1},
    {0, 2, 3, 1}, {1, 2, 3, 0}, {0, 3, 2, 1}, {1, 3, 2, 0}, {2, 3, 1, 0},
};

}  // namespace

std::string zun_nn_node_conv2d::model_file_order(const std::vector<int32_t>& w, int channels, int group,
                                                 int encodings) {
    if (group != 1 || w.size() != 4 || channels < 1 || w[3] != channels) {
        return "";
    }
    // A stem on RGB has C_in = kh = kw = 3, so its shape alone reads either
    // way; one encoding per filter tells the filters apart.
    const bool filters_first = encodings > 0 && w[0] == encodings && w[3] != encodings;
    // With w = [64, 3, 3, 3] and 3 channels, both w[2] and w[3] match, so the shape is ambiguous
    // and no hint is given; 64 encodings match w[0] but not w[3] and settle it as filters first.
    if (w[2] == channels && !filters_first) {
        return "";
    }
    return "a model file's [O, H, W, I] order: " + transpose_text(w, {1, 2, 3, 0});
}

std::string zun_nn_node_conv2d::depthwise_order(const std::vector<int32_t>& w, int outputs) {
    if (w.size() != 4 || (w[2] == 1 && w[3] == outputs)) {
        return "";
    }
    // The table holds each order that keeps the two kernel dimensions in sequence, except the
    // identity, which the test above has handled. The first match wins, so its sequence matters:
    // for 32 outputs, [3, 3, 32, 1] matches (0, 1, 3, 2) at once, and [1, 3, 3, 32] matches (1, 2,
    // 0, 3) next.
    for (const weight_order& p : kDepthwiseOrders) {
        if (w[static_cast<size_t>(p[2])] == 1 && w[static_cast<size_t>(p[3])] == outputs) {
            return transpose_text(w, p);
        }
    }
    return "";
}

size_t zun_nn_node_conv2d::annotation_rank(int op_port) const {
    const auto& annotations = shape_annotations();
    // A port beyond the annotation list counts as rank 0, which makes forward decline the fold
    // instead of indexing past the end.
    return static_cast<size_t>(op_port) < annotations.size() ? annotations[static_cast<size_t>(op_port)].order.size() : 0;
}

int zun_nn_node_conv2d::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_tensor* bias = get_tensor(ZUN_NN_PORT_INPUT, 2);
    zun_nn_conv_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_record(*this, record));
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, input, weight));
    // Inference returns before filling the lists when the output shape was already valid, so the
    // dilation can still be empty here. The default stays in the record even if the fold is then
    // declined.
    if (record->dilation().empty()) {
        record->dilation() = {1, 1};
    }
    const std::vector<int> pads = record->kernel_pads();

    // An empty stride list gets no default here and makes the node not foldable. Both annotations
    // must have four entries because conv2d receives them to locate the dimensions of input and
    // weight.
    const bool foldable = input->rank() == output->rank() && input->rank() == static_cast<int>(kFoldRank) &&
                          weight->rank() == static_cast<int>(kFoldRank) && (bias == nullptr || bias->rank() == 1) &&
                          record->kernel().size() == 2 && record->stride().size() == 2 && pads.size() == 4 &&
                          annotation_rank(OP_PORT_INPUT) == kFoldRank && annotation_rank(OP_PORT_WEIGHT) == kFoldRank &&
                          op_type() == CONV2D;
    if (!foldable) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(conv2d(*input, *weight, bias, *output, record->kernel(), record->stride(),
                               record->dilation(), pads, record->group(), get_shape_annotation(OP_PORT_INPUT),
                               get_shape_annotation(OP_PORT_WEIGHT)));
    return op_util::finish_fold(*output, done);
}
