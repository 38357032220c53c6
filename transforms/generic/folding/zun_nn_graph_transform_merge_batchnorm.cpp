#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_conv_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_gemm_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_lstm_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_batchnorm.h"
#include "transforms/generic/zun_nn_generic_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// The single port output 0 of `node` feeds: 0 with `consumer` null when it
// feeds several; 5 when the port is missing or feeds nothing, or the far
// port has no owner.
int single_consumer(const zun_nn_node& node, zun_nn_node*& consumer, int& input) {
    consumer = nullptr;
    const zun_nn_port* out = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr || out->pair_count() == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    if (out->pair_count() > 1) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_port* far = out->pair_port(0);
    consumer = far != nullptr ? far->owner() : nullptr;
    if (consumer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    input = consumer->port_index(ZUN_NN_PORT_INPUT, far);
    return ZUN_NN_SUCCESS;
}

// The tensor on an input, when one is there, is a constant holding data.
bool constant_or_absent(const zun_nn_node& node, int input) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    return tensor == nullptr || tensor->is_const();
}

// The weight's rows (or columns) stand for the last dimension of the
// product's data input (or output): the batch norm's channels must be that
// dimension, not a batch or row dimension that merely has the same count.
bool channels_are_last(const zun_nn_node& op, int side) {
    const zun_nn_tensor* tensor = op.get_op_tensor(static_cast<unsigned>(side));
    return tensor != nullptr && tensor->rank() >= 2 && op.get_dim_index(side, 1) == tensor->rank() - 1;
}

// Whether the channel counts and the operation's own settings allow the
// fold; 5 for a record the decision needs and the node lacks.
int shape_allows(const zun_nn_node& op, int c, bool bn_first, bool& ok) {
    ok = false;
    const int side = bn_first ? 0 : 3;
    switch (op.op_type()) {
        case CONV2D:
        case DECONV: {
            if (bn_first) {
                ok = c == op.get_dim(0, 1) && c == op.get_dim(1, 1);
                return ZUN_NN_SUCCESS;
            }
            const auto* record = dynamic_cast<const zun_nn_conv_properties*>(op.properties());
            if (record == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            ok = record->fused_activation() == ZUN_NN_ACT_NONE && c == op.get_dim(3, 1);
            return ZUN_NN_SUCCESS;
        }
        case GEMM: {
            const auto* record = dynamic_cast<const zun_nn_gemm_properties*>(op.properties());
            if (record == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // Both directions divide by beta. A transposed A holds its
            // contracted dimension first: a batch norm in front scales its
            // rows of the product instead.
            ok = record->beta() != 0.0f && c == op.get_dim(side, 1) && channels_are_last(op, side) &&
                 !(bn_first && record->transA());
            return ZUN_NN_SUCCESS;
        }
        case MATMUL:
            ok = c == op.get_dim(side, 1) && channels_are_last(op, side);
            return ZUN_NN_SUCCESS;
        case LSTM: {
            // The fold reads one direction's weights; a second direction
            // would be left out of the bias.
            const zun_nn_tensor* weight = op.get_tensor(ZUN_NN_PORT_INPUT, 1);
            ok = bn_first && c == op.get_dim(0, 2) && weight != nullptr && weight->rank() == 3 &&
                 weight->shape()[0] == 1;
            return ZUN_NN_SUCCESS;
        }
        default:
            return ZUN_NN_SUCCESS;
    }
}

// Whether every output of a convolution reads each weight tap from a real
// input value: only then does the shift in front add sum(W x shift) to every
// output alike, which is what the bias takes. A tap in a convolution's
// padding reads zero, not the shift. A transposed convolution gives its
// outermost outputs fewer taps (and, at a stride above 1, every output only
// some of them); at stride 1 its padding crops exactly those outputs away
// once each pair reaches (kernel - 1) x dilation.
bool every_output_reads_every_tap(const zun_nn_node& op) {
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(op.properties());
    if (record == nullptr) {
        return false;
    }
    const zun_nn_padding& padding = record->padding();
    if (op.op_type() != DECONV) {
        return zun_nn_helper::has_no_padding(padding);
    }
    const std::vector<int>& kernel = record->kernel();
    if (kernel.empty() || (padding.type != ZUN_NN_PADDING_CUSTOM && !zun_nn_helper::has_no_padding(padding))) {
        return false;
    }
    for (size_t j = 0; j < kernel.size(); ++j) {
        const int64_t stride = j < record->stride().size() ? record->stride()[j] : 1;
        const int64_t dilation = j < record->dilation().size() ? record->dilation()[j] : 1;
        const int64_t reach = (static_cast<int64_t>(kernel[j]) - 1) * dilation;
        const auto pair = j < padding.pads.size() ? padding.pads[j] : std::make_pair(0, 0);
        if (stride != 1 || pair.first < reach || pair.second < reach) {
            return false;
        }
    }
    return true;
}

// A batch norm in front of a convolution folds exactly where its shift
// reaches every output through every tap, or where it shifts nothing.
bool shift_folds_exactly(const zun_nn_node& op, const zun_nn_node& bn) {
    if ((op.op_type() != CONV2D && op.op_type() != DECONV) || every_output_reads_every_tap(op)) {
        return true;
    }
    const zun_nn_tensor* shift = bn.get_tensor(ZUN_NN_PORT_INPUT, 2);
    bool zero = shift == nullptr;
    // A shift whose values cannot be read cannot be shown to be zero.
    return zero || (zun_nn_helper::is_zero_tensor(*shift, zero) == ZUN_NN_SUCCESS && zero);
}

// Whether the tensor between the pair (the operation's output, or the batch
// norm's in front of it) is fixed-point while the fold rewrites float
// weights: the host saturates it to its record and rounds it onto its grid
// before the second node reads it, and the float fold would drop both. Such
// a pair stays as it is. (Fixed-point weights are refused by the fold
// itself.)
bool saturates_between(const zun_nn_node& op, const zun_nn_node& bn, bool bn_first) {
    const zun_nn_tensor* between = (bn_first ? bn : op).get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* weight = op.get_tensor(ZUN_NN_PORT_INPUT, 1);
    return between != nullptr && weight != nullptr && weight->get_data_type() == ZUN_NN_FLOAT32 &&
           between->get_data_type() != ZUN_NN_FLOAT32;
}

// Why the fold of `bn` into `op` failed, as its refusal states it: the fold
// rewrites the float weight and bias of `op` by the float scale and shift of
// `bn`, so the first of the four that is missing or not FLOAT32 is named;
// otherwise the status.
std::string fold_refusal(const zun_nn_node& op, const zun_nn_node& bn, int bias, int status) {
    const struct {
        const char* role;
        const zun_nn_tensor* tensor;
    } operands[] = {{"weight", op.get_tensor(ZUN_NN_PORT_INPUT, 1)},
                    {"bias", op.get_tensor(ZUN_NN_PORT_INPUT, bias)},
                    {"scale", bn.get_tensor(ZUN_NN_PORT_INPUT, 1)},
                    {"shift", bn.get_tensor(ZUN_NN_PORT_INPUT, 2)}};
    const std::string into = std::string(" into ") + op.name() + " (" + zun_nn_refusal::op_name(op.op_type()) + ")";
    for (const auto& operand : operands) {
        if (operand.tensor == nullptr) {
            return std::string("its fold") + into + " rewrites a " + operand.role + ", and there is none";
        }
        if (operand.tensor->get_data_type() != ZUN_NN_FLOAT32) {
            return std::string("batch-norm folding (host key 4) rewrites FLOAT32 weights and biases only; the ") +
                   operand.role + " " + operand.tensor->name() + " of its fold" + into + " is " +
                   zun_nn_refusal::data_type_name(operand.tensor->get_data_type()) +
                   ": fold no batch norm of a quantized network";
        }
    }
    return "its fold" + into + " failed (status " + std::to_string(status) + ")";
}

// The fold of the subclass for one kind, made for this one pair.
template <class Folder>
int fold_with(zun_nn_factory& factory, zun_nn_node& op, zun_nn_node& bn, bool bn_first) {
    Folder folder(factory);
    return folder.fold(op, bn, bn_first);
}

}  // namespace

zun_nn_graph_transform_merge_batchnorm::zun_nn_graph_transform_merge_batchnorm(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "batchnorm_folded") {
    mInfo = "folding batchnorm with conv/gemm/matmul/lstm/deconv";
}

int zun_nn_graph_transform_merge_batchnorm::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                      bool& changed) {
    ZUN_RETURN_IF_ERROR(transform_bn_first(graph, matcher, changed));
    return transform_bn_second(graph, matcher, changed);
}

int zun_nn_graph_transform_merge_batchnorm::fold(zun_nn_node& /*op*/, zun_nn_node& /*bn*/, bool /*bn_first*/) {
    return ZUN_NN_SUCCESS;
}

//   P -> BN -> OP    becomes    P -> OP'
int zun_nn_graph_transform_merge_batchnorm::transform_bn_first(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                               bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_generic_patterns::batchnorm_first, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* bn = subgraph_op_node(match, 0, BATCHNORM);
        if (bn == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_node* op = nullptr;
        int input = -1;
        ZUN_RETURN_IF_ERROR(single_consumer(*bn, op, input));
        // Only the data input takes the normalised values.
        if (op == nullptr || op->type() != OP_NODE || !zun_nn_generic_patterns::is_batchnorm_consumer(op->op_type()) ||
            input != 0) {
            continue;
        }
        bool foldable = false;
        ZUN_RETURN_IF_ERROR(check_foldable(*op, *bn, true, foldable));
        if (!foldable) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(transform_subgraph(*op, *bn, graph, true));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

//   P -> OP -> BN -> C    becomes    P -> OP' -> C
int zun_nn_graph_transform_merge_batchnorm::transform_bn_second(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                                bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_generic_patterns::batchnorm_second, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* op = subgraph_op_node(match, 0, -1);
        if (op == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_node* bn = nullptr;
        int input = -1;
        ZUN_RETURN_IF_ERROR(single_consumer(*op, bn, input));
        if (bn == nullptr || bn->type() != OP_NODE || bn->op_type() != BATCHNORM || input != 0) {
            continue;
        }
        bool foldable = false;
        ZUN_RETURN_IF_ERROR(check_foldable(*op, *bn, false, foldable));
        if (!foldable) {
            continue;
        }
        zun_nn_tensor* normalised = bn->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        int status = normalised != nullptr ? helper::replace_output_tensor(*op, 0, normalised)
                                           : static_cast<int>(ZUN_NN_ERR_INVALID);
        status |= transform_subgraph(*op, *bn, graph, false);
        ZUN_RETURN_IF_ERROR(status);
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_merge_batchnorm::check_foldable(zun_nn_node& op, zun_nn_node& bn, bool bn_first,
                                                           bool& foldable) {
    foldable = false;
    const zun_nn_tensor* scale = bn.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (scale == nullptr || scale->rank() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    bool ok = false;
    ZUN_RETURN_IF_ERROR(shape_allows(op, scale->shape()[0], bn_first, ok));
    // The fold reads and rewrites these as data.
    foldable = ok && constant_or_absent(op, 1) && constant_or_absent(op, bias_input(op)) && scale->is_const() &&
               constant_or_absent(bn, 2);
    foldable = foldable && (!bn_first || shift_folds_exactly(op, bn)) && !saturates_between(op, bn, bn_first);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_merge_batchnorm::transform_subgraph(zun_nn_node& op, zun_nn_node& bn,
                                                               zun_nn_graph_base& graph, bool bn_first) {
    int (*fold_for_kind)(zun_nn_factory&, zun_nn_node&, zun_nn_node&, bool) = nullptr;
    switch (op.op_type()) {
        case CONV2D:
        case DECONV:
            fold_for_kind = &fold_with<zun_nn_graph_transform_merge_conv_batchnorm>;
            break;
        case GEMM:
            fold_for_kind = &fold_with<zun_nn_graph_transform_merge_gemm_batchnorm>;
            break;
        case MATMUL:
            fold_for_kind = &fold_with<zun_nn_graph_transform_merge_matmul_batchnorm>;
            break;
        case LSTM:
            fold_for_kind = &fold_with<zun_nn_graph_transform_merge_lstm_batchnorm>;
            break;
        default:
            return ZUN_NN_ERR_INVALID;
    }
    for (int input : {1, bias_input(op)}) {
        zun_nn_tensor* tensor = nullptr;
        if (op.get_tensor(ZUN_NN_PORT_INPUT, input) != nullptr) {
            ZUN_RETURN_IF_ERROR(helper::make_constant_input_private(graph, op, input, tensor));
        }
    }
    const int folded = fold_for_kind(mFactory, op, bn, bn_first);
    if (folded != ZUN_NN_SUCCESS) {
        zun_nn_refusal::log(bn, fold_refusal(op, bn, bias_input(op), folded));
        return folded;
    }
    return helper::remove_node_and_input_constants(graph, bn);
}

int zun_nn_graph_transform_merge_batchnorm::get_operands(const zun_nn_node& op, const zun_nn_node& bn, int bias,
                                                         operands& out) {
    out.weight = op.get_tensor(ZUN_NN_PORT_INPUT, 1);
    out.bias = op.get_tensor(ZUN_NN_PORT_INPUT, bias);
    out.scale = bn.get_tensor(ZUN_NN_PORT_INPUT, 1);
    out.shift = bn.get_tensor(ZUN_NN_PORT_INPUT, 2);
    const bool complete = out.weight != nullptr && out.bias != nullptr && out.scale != nullptr && out.shift != nullptr;
    return complete ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_graph_transform_merge_batchnorm::bias_input(const zun_nn_node& op) { return op.op_type() == LSTM ? 3 : 2; }

int zun_nn_graph_transform_merge_batchnorm::scale_and_shift(const operands& t, int dim) {
    int status = math::scale_along(*t.weight, *t.scale, dim);
    status |= math::multiply_in_place(*t.bias, *t.scale);
    status |= math::add_in_place(*t.bias, *t.shift);
    return status;
}
