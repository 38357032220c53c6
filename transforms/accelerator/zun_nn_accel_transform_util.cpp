/*
 * Helpers that accelerator transforms call while fitting a graph: they list nodes, read records,
 * options and tensor elements, hand generated nodes to a graph, compare quantization grids and
 * name the host's node in a refusal. Several simply forward to the tensor reader or the offload
 * checker. The range tests build on record_range() and tensor_range(), so an encoding without a
 * readable range makes them answer no. Functions that add a node keep it owned until the graph
 * accepts it. There is no shared state, so calls affect each other only through the graph and
 * tensors they are given.
 */
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload.h"
#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_tensor_reader.h"
#include "transforms/generic/zun_nn_transform_helper.h"

int zun_nn_accel_transform_util::get_op_nodes(const zun_nn_graph& graph, std::initializer_list<zun_nn_op_type> ops,
                                              zun_nn_node_list& list) {
    int status = 0;
    for (zun_nn_op_type op : ops) {
        status |= graph.get_op_nodes(list, op);
    }
    return status;
}

// A null record passes through dynamic_cast as null, so callers need just one null test for both
// cases.
zun_nn_postprocess_properties* zun_nn_accel_transform_util::post_process_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_postprocess_properties*>(node.properties());
}

bool zun_nn_accel_transform_util::is_prelu(zun_nn_fused_activation activation) {
    return activation == ZUN_NN_ACT_PRELU || activation == ZUN_NN_ACT_CUSTOM_PRELU;
}

bool zun_nn_accel_transform_util::refuse_per_channel_weights(zun_nn_graph& graph, const zun_nn_node& node) {
    if (node.op_type() != FUSED_CONVOLUTION && node.op_type() != FUSED_DECONV) {
        return false;
    }
    const zun_nn_postprocess_properties* record = post_process_record(node);
    const zun_nn_tensor* weights = zun_nn_helper::get_weight_tensor(node);
    // A PRELU is let through before the post-process tensor is looked at, because that port then
    // holds slopes and its data type says nothing about scales.
    if (record == nullptr || weights == nullptr || !weights->quantization().per_channel ||
        is_prelu(record->get_fused_activation())) {
        return false;
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    const bool reads_float = input != nullptr && input->get_data_type() == ZUN_NN_FLOAT32 &&
                             input->quantization().type == ZUN_NN_QUANT_NONE;
    // The graph type matters for this reason alone: a FLOAT32 post-process tensor in a fixed-point
    // graph does not refuse the node, while unquantized FLOAT32 input does so in a graph of either
    // kind.
    const bool keeps_float_scales = graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT && pp != nullptr &&
                                    pp->get_data_type() == ZUN_NN_FLOAT32;
    if (!reads_float && !keeps_float_scales) {
        return false;
    }
    zun_nn_refusal::log(node, "weight " + weights->name() +
                                  " has one encoding per channel, whose scales only a network quantized throughout "
                                  "applies, and this one holds float data; give the weight one encoding, or hand "
                                  "the network over quantized");
    return true;
}

int zun_nn_accel_transform_util::own_input_tensor(zun_nn_graph_base& graph, zun_nn_node& node, int input,
                                                  zun_nn_tensor*& tensor) {
    tensor = nullptr;
    zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, input);
    zun_nn_tensor* held = in != nullptr ? in->tensor() : nullptr;
    if (held == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port* out = in->pair_port(0);
    // A single reader, or no producer at all, means an in-place rewrite disturbs no other
    // consumer. A constant output feeding two convolutions has a pair count of 2 and goes on to be
    // copied.
    if (out == nullptr || out->pair_count() < 2) {
        tensor = held;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_node* producer = out->owner();
    if (producer == nullptr || producer->type() != CONSTANT_NODE) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<zun_nn_node> copy(producer->clone());
    const int output = producer->port_index(ZUN_NN_PORT_OUTPUT, out);
    zun_nn_port* copy_out = copy != nullptr ? copy->get_port(ZUN_NN_PORT_OUTPUT, output) : nullptr;
    // The cloned node gets its own tensor at the same output index, so a rewrite through `tensor`
    // does not reach the values the other readers hold.
    zun_nn_tensor* values = held->clone(false);
    if (copy_out == nullptr || values == nullptr || copy_out->set_tensor(values) != ZUN_NN_SUCCESS) {
        // A reference count of 0 means that no port took the tensor, so it has to be deleted here;
        // otherwise the port holding it is responsible for it.
        if (values != nullptr && values->ref_count() == 0) {
            values->destroy_and_delete();
        }
        return ZUN_NN_ERR_INVALID;
    }
    copy->compiler_generated() = true;
    // add_node gets a borrowed pointer: on refusal the unique_ptr still deletes the copy, and
    // ownership is released only once the graph has accepted it.
    ZUN_RETURN_IF_ERROR(graph.add_node(copy.get()));
    // Until the copy feeds the input it leaves the graph again on any failure.
    zun_nn_generated_node_guard guard(graph, copy.release());
    // The input is taken off the shared output before it is joined to the copy, so it never has
    // two producers at once.
    ZUN_RETURN_IF_ERROR(graph.remove_edge(*out, *in));
    ZUN_RETURN_IF_ERROR(graph.add_edge(*copy_out, *in));
    guard.keep();
    tensor = values;
    return ZUN_NN_SUCCESS;
}

int32_t zun_nn_accel_transform_util::saturate_int32(int64_t value) {
    const int64_t low = std::numeric_limits<int32_t>::min();
    const int64_t high = std::numeric_limits<int32_t>::max();
    // Clamping happens in 64 bits, before the cast: 3,000,000,000 becomes 2,147,483,647 and
    // -3,000,000,000 becomes -2,147,483,648, where a bare cast would lose the upper bits.
    return static_cast<int32_t>(std::min(std::max(value, low), high));
}


int zun_nn_accel_transform_util::read_first_integer(const zun_nn_tensor& tensor, int64_t& value) {
    return read_integer_at(tensor, 0, value);
}

int zun_nn_accel_transform_util::read_first_float(const zun_nn_tensor& tensor, float& value) {
    return read_float_at(tensor, 0, value);
}

int zun_nn_accel_transform_util::read_integer_at(const zun_nn_tensor& tensor, size_t index, int64_t& value) {
    return zun_nn_tensor_reader::read_integer_at(tensor, index, value);
}

int zun_nn_accel_transform_util::read_float_at(const zun_nn_tensor& tensor, size_t index, float& value) {
    return zun_nn_tensor_reader::read_float_at(tensor, index, value);
}

std::unique_ptr<vorn_offload> zun_nn_accel_transform_util::configured_offload_checker(
    const zun_nn_compiler_internal* compiler) {
    if (compiler == nullptr) {
        return nullptr;
    }
    // An option beyond the int range becomes negative, which create refuses.
    return vorn_offload::create(static_cast<int>(compiler->get_compiling_option(IXO_CONFIG_VORN_VERSION)));
}

int zun_nn_accel_transform_util::check_offloadable(const vorn_offload& checker, const zun_nn_node& node,
                                                   bool& offloadable) {
    bool needs_split = false;
    return checker.check_offloadable(node, offloadable, needs_split);
}

void zun_nn_accel_transform_util::unheld_tensor_deleter::operator()(zun_nn_tensor* tensor) const {
    tensor->destroy_and_delete();
}

int zun_nn_accel_transform_util::adopt_generated_node(zun_nn_graph& graph, zun_nn_node* made, zun_nn_node*& node) {
    std::unique_ptr<zun_nn_node> owned(made);
    if (owned == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    owned->compiler_generated() = true;
    ZUN_RETURN_IF_ERROR(graph.add_node(owned.get()));
    node = owned.release();
    return ZUN_NN_SUCCESS;
}

int zun_nn_accel_transform_util::read_option(const zun_nn_compiler_internal* compiler, uint32_t index,
                                             uint32_t& value) {
    if (compiler == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    value = compiler->get_compiling_option(index);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_accel_transform_util::has_dimension(const zun_nn_tensor& tensor, int index) {
    return index >= 0 && index < tensor.rank();
}

void zun_nn_accel_transform_util::warn_exp_input_range(float input_fmax) {
    // Without limits for version 4 nothing is logged, and an input maximum equal to the threshold
    // does not warn.
    const vorn_limits* limits = vorn_limits::get_vorn_limits(4);
    if (limits != nullptr && input_fmax > limits->get_exp_fmax_threshold()) {
        zun_nn_logging::warn("Input fmax of Exp activation is greater than 7.6246.\n");
        zun_nn_logging::warn("Exp Activations with actual input greater than 7.6246 cannot run both on SW and HW.\n");
    }
}

bool zun_nn_accel_transform_util::tensor_range(const zun_nn_tensor& tensor, double& low, double& high) {
    return zun_nn_tensor_reader::tensor_range(tensor, low, high);
}

bool zun_nn_accel_transform_util::record_range(const zun_nn_quant& quant, double& low, double& high) {
    return zun_nn_tensor_reader::record_range(quant, low, high);
}

bool zun_nn_accel_transform_util::range_covers(const zun_nn_tensor& outer, const zun_nn_tensor& inner) {
    double outer_low = 0.0;
    double outer_high = 0.0;
    double inner_low = 0.0;
    double inner_high = 0.0;
    if (!tensor_range(outer, outer_low, outer_high) || !tensor_range(inner, inner_low, inner_high)) {
        return false;
    }
    // Ends that differ only by float rounding of the same grid still cover.
    constexpr double kRelative = 1e-6;
    // The tolerance scales with the inner end: for an end of 6.0 it is 0.000006, so an outer end
    // of 5.999995 covers it and 5.99 does not. An infinite end gets none, because infinity minus
    // infinity is NaN and the comparison would fail.
    auto slack = [](double value) { return std::isfinite(value) ? kRelative * std::fabs(value) : 0.0; };
    return outer_low <= inner_low + slack(inner_low) && outer_high >= inner_high - slack(inner_high);
}

bool zun_nn_accel_transform_util::requant_between_unread(const zun_nn_quant& between, const zun_nn_quant& last,
                                                         double lowest, double highest) {
    // With nothing quantized in between there is no rounding or saturation to lose, so `last` is
    // not examined, even when it is unquantized itself.
    if (between.type == ZUN_NN_QUANT_NONE) {
        return true;
    }
    double between_low = 0.0;
    double between_high = 0.0;
    double last_low = 0.0;
    double last_high = 0.0;
    if (last.type == ZUN_NN_QUANT_NONE || !record_range(between, between_low, between_high) ||
        !record_range(last, last_low, last_high)) {
        return false;
    }
    // Rounding onto `between` moves a value by at most half its step: up to
    // twice `last`'s step that stays within one step of `last` (steps that
    // differ only by float rounding count as equal).
    constexpr double kRelative = 1e-6;
    const double step = between.encoding.scale;
    // With `last` at step 0.1, a `between` step of 0.2 passes, as it moves a value by at most 0.1;
    // a step of 0.25 could move it by 0.125 and is turned down.
    if (step > 2.0 * last.encoding.scale * (1.0 + kRelative)) {
        return false;
    }
    // A value `between` saturates moves by its distance to `between`'s end:
    // that distance, as `last` holds it, must stay within one step of
    // `last`.
    const zun_nn_fold_saturation::grid out{last_low, last_high, static_cast<double>(last.encoding.scale)};
    return zun_nn_fold_saturation::saturation_unread(zun_nn_fold_saturation::bent_line{}, between_low, between_high,
                                                     lowest, highest, out);
}

bool zun_nn_accel_transform_util::whole_multiple(double value, double step) {
    constexpr double kRelative = 1e-5;
    const double ratio = value / step;
    // 0.6 over 0.2 is 3 and passes, with a tolerance of 0.00003; 0.5 over 0.2 is 2.5 and fails.
    // The lower bound of 1.0 keeps the tolerance from shrinking to nothing for ratios near 0.
    return std::fabs(ratio - std::round(ratio)) <= kRelative * std::max(1.0, std::fabs(ratio));
}

bool zun_nn_accel_transform_util::grid_holds(const zun_nn_quant& outer, const zun_nn_quant& inner) {
    const auto step = [](const zun_nn_quant& q) {
        const float scale = q.encoding.scale;
        return q.type != ZUN_NN_QUANT_NONE && !q.per_channel && std::isfinite(scale) && scale > 0.0f
                   ? static_cast<double>(scale)
                   : 0.0;
    };
    const double outer_step = step(outer);
    const double inner_step = step(inner);
    // Inner 0.5 on outer 0.25 gives a ratio of 2 and holds; the other way round, 0.5 fails the
    // multiple test. The rounded ratio must reach 1 because whole_multiple() accepts 0, which
    // would let a tiny inner step such as 0.000001 on outer 1.0 count as a match.
    return outer_step > 0.0 && inner_step > 0.0 && std::round(inner_step / outer_step) >= 1.0 &&
           whole_multiple(inner_step, outer_step);
}

namespace {

bool strip_suffix(std::string& name, const std::string& suffix) {
    // A name that consists of the suffix alone is left untouched, so what remains after stripping
    // is never empty. On false the name is unchanged, which lets log_host_refusal() try one suffix
    // after another.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    name.resize(name.size() - suffix.size());
    return true;
}

// Suffixes of nodes put in front of a host's node, which is looked up by
// the name left (or, made a super node meanwhile, by that name's super node;
// folded into the node in front as its activation, by that activation).
constexpr const char* kPutBefore[] = {"requant_before", "_maxpool_before"};
// The prefix of the element-wise addition a standalone activation becomes;
// its original op is the activation's.
constexpr const char* kActivationAdd = "super_add_";

bool strip_prefix(std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    name.erase(0, prefix.size());
    return true;
}

}  // namespace

void zun_nn_accel_transform_util::log_host_refusal(const zun_nn_graph* graph, const zun_nn_node& node,
                                                    const std::string& rule) {
    const zun_nn_node* host = &node;
    std::string name = node.name();
    // A host's own node may happen to end in one of these suffixes, so the name is read this way
    // for generated nodes only; and without a graph there is nowhere to look the rest up.
    for (const char* suffix : kPutBefore) {
        if (graph == nullptr || !node.compiler_generated() || !strip_suffix(name, suffix)) {
            continue;
        }
        // `conv1requant_before` is looked up as `conv1`, then as `conv1_supernode`.
        const zun_nn_node* fed = graph->get_node_by_name(name);
        host = fed != nullptr ? fed : graph->get_node_by_name(name + "_supernode");
        if (host == nullptr) {
            // Folded into the node put before it: a PReLU as its fused
            // activation.
            const zun_nn_postprocess_properties* record = post_process_record(node);
            if (record != nullptr && is_prelu(record->get_fused_activation())) {
                zun_nn_refusal::log(name, PRELU, rule);
            } else {
                zun_nn_refusal::log(node, rule);
            }
            return;
        }
        // The name follows the host found, so that a super node's suffix can be stripped below:
        // `conv1requant_before` may lead to `conv1_supernode`, which is then reported as `conv1`.
        name = host->name();
        break;
    }
    // A node that knows the host's node it stands for: that node, as the
    // host gave it.
    if (!host->host_op().empty()) {
        zun_nn_refusal::log(zun_nn_refusal::shown_name(*host), host->host_op(), rule);
        return;
    }
    if (strip_suffix(name, "_supernode")) {
        zun_nn_refusal::log(name, host->get_original_op(), rule);
        return;
    }
    // The operator tests keep other nodes that merely start with the prefix out of this branch. A
    // generated `super_add_act1` with original op PRELU is reported as `act1`, a PRELU.
    // strip_prefix() comes last since it changes the name.
    if (host->compiler_generated() && host->op_type() == FUSED_ELEM_ADD && host->get_original_op() != UNKNOWN &&
        host->get_original_op() != FUSED_ELEM_ADD && strip_prefix(name, kActivationAdd)) {
        zun_nn_refusal::log(name, host->get_original_op(), rule);
        return;
    }
    zun_nn_refusal::log(*host, rule);
}

int zun_nn_accel_transform_util::accum_scale_naming_host(const zun_nn_graph* graph, zun_nn_node& node,
                                                         const vorn_limits& limits) {
    const int status = zun_nn_transform_helper::set_accum_scale(node, limits);
    if (status == ZUN_NN_SUCCESS) {
        return status;
    }
    // The failure may have another cause: a refusal is logged only if an input without
    // quantization is found, and the status goes back unchanged either way.
    if (const zun_nn_tensor* input = unquantized_input(node)) {
        log_host_refusal(graph, node, zun_nn_refusal::unquantized_rule(*input));
        return status;
    }
    // A constant operand without a record (a FLOAT32 multiplier) has no
    // step either.
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (input != nullptr && input->is_const() && input->quantization().type == ZUN_NN_QUANT_NONE) {
            log_host_refusal(graph, node, zun_nn_refusal::unquantized_rule("constant", *input));
            break;
        }
    }
    return status;
}

const zun_nn_tensor* zun_nn_accel_transform_util::unquantized_input(const zun_nn_node& node) {
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        // Constants are passed over, so accum_scale_naming_host() can look for them separately,
        // after the computed inputs.
        if (input != nullptr && !input->is_const() && input->quantization().type == ZUN_NN_QUANT_NONE) {
            return input;
        }
    }
    return nullptr;
}
