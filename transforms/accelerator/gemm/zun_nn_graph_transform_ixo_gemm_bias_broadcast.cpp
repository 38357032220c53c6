/*
 * Brings the bias of each FUSED_GEMM node into a form the layer can take, or moves its addition
 * into a separate node behind the product. Each node's bias is first sorted into missing, all
 * zero, or holding values; for the last, the sizes M and N and whether operand A is constant
 * select the edit. The edit either yields an [m, 1] column or inserts an element-wise add fed by a
 * 32-bit constant and leaves zeros on the product. A constant that feeds several inputs is cloned
 * before an edit, so its other consumers keep theirs. New tensors stay in owning handles until a
 * port holds them.
 */
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_bias_broadcast.h"

#include <cstdint>
#include <string>
#include <utility>

#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/nodes/properties/zun_nn_super_gemm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;
using accel_util = zun_nn_accel_transform_util;
using unheld_tensor = accel_util::unheld_tensor;

constexpr int kBiasInput = static_cast<int>(gemm_utils::OP_PORT_BIAS);
constexpr int kBiasOpPort = static_cast<int>(gemm_utils::OP_PORT_BIAS);

// What becomes of a bias.
enum class bias_action {
    // With keep the method returns before changed is set, while leave falls through to the code
    // that sets it.
    keep,       // already in form: nothing, changed untouched
    broadcast,  // broadcast_bias
    add_node,   // insert_bias_add_node
    leave,      // no edit, yet reported as a change
};

// A logical bias size compared with the product's sizes.
enum class size_is { m, n, one, any };
// Operand A's state a row asks for.
enum class operand_a { constant, not_constant, any };

struct rank2_row {
    size_is b0;
    size_is b1;
    operand_a a;
    bias_action action;
};

// Rank-2 biases, first match wins; no match: leave.
constexpr rank2_row kRank2Rows[] = {
    {size_is::m, size_is::one, operand_a::constant, bias_action::keep},
    {size_is::one, size_is::one, operand_a::any, bias_action::broadcast},
    {size_is::one, size_is::m, operand_a::not_constant, bias_action::broadcast},
    {size_is::n, size_is::any, operand_a::any, bias_action::add_node},
    {size_is::any, size_is::n, operand_a::any, bias_action::add_node},
};

struct product_sizes {
    int m;
    int n;
};

bool matches(size_is wanted, int size, const product_sizes& sizes) {
    switch (wanted) {
        case size_is::m:
            return size == sizes.m;
        case size_is::n:
            return size == sizes.n;
        case size_is::one:
            return size == 1;
        case size_is::any:
            return true;
    }
    return false;
}

bool matches(operand_a wanted, bool a_constant) {
    // For not_constant the inner comparison is false, so the row matches exactly when a_constant
    // is false as well.
    return wanted == operand_a::any || (wanted == operand_a::constant) == a_constant;
}

bias_action rank2_action(int b0, int b1, bool a_constant, const product_sizes& sizes) {
    for (const rank2_row& row : kRank2Rows) {
        if (matches(row.b0, b0, sizes) && matches(row.b1, b1, sizes) && matches(row.a, a_constant)) {
            return row.action;
        }
    }
    return bias_action::leave;
}

// The edit a bias that is not all zero needs, and whether the annotation
// follows it: 2 for a vector of neither length M nor N, 5 for a rank other
// than 1 or 2.
int decide(const zun_nn_tensor& bias, int b0, int b1, bool a_constant, const product_sizes& sizes, bias_action& action,
           bool& annotate) {
    annotate = false;
    // Tested before the rank, so a single value is accepted whatever its rank and is spread over
    // the column.
    if (bias.has_one_element()) {
        action = bias_action::broadcast;
        annotate = true;
        return ZUN_NN_SUCCESS;
    }
    if (bias.rank() == 2) {
        action = rank2_action(b0, b1, a_constant, sizes);
        return ZUN_NN_SUCCESS;
    }
    if (bias.rank() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    // With M 8 and N 4 and A not constant, a vector of 8 is broadcast and one of 4 gets an add
    // node; with A constant the vector of 8 is refused. If M equals N and A is constant, the
    // second branch takes it and adds a node.
    if (b0 == sizes.m && !a_constant) {
        action = bias_action::broadcast;
    } else if (b0 == sizes.n) {
        action = bias_action::add_node;
    } else {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    annotate = true;
    return ZUN_NN_SUCCESS;
}

// The refusal of a bias the layer cannot add to its output, naming the
// host's node: a bias holds one value per output channel. `status` is 2.
int refuse_bias(const zun_nn_node& node, const zun_nn_tensor& bias, const zun_nn_tensor& output, const char* fault) {
    const auto& out = output.shape();
    // The channel count in the message is the last output dimension. An empty shape gives 0, as
    // back() must not be called on it.
    const int32_t channels = out.empty() ? 0 : out.back();
    zun_nn_refusal::log(node, "bias " + zun_nn_refusal::named(bias.name()) + " " + zun_nn_refusal::shape_text(bias.shape()) + " " + fault +
                                  " output " + zun_nn_refusal::named(output.name()) + " " + zun_nn_refusal::shape_text(out) +
                                  ": give the bias as [" + std::to_string(channels) +
                                  "], one value per output channel");
    return ZUN_NN_ERR_UNSUPPORTED;
}

// Sets a tensor no port holds yet on input `input` of the node and on its
// producer; the tensor is deleted when no port took it.
int replace_bias_input(zun_nn_node& node, unheld_tensor tensor) {
    const int status = zun_nn_transform_helper::replace_input_tensor(node, kBiasInput, tensor.get());
    // The count tells whether a port took the tensor, whatever the status says: the handle must
    // let go then, or it would delete a tensor still in use. With a count of 0 the handle frees it
    // on return.
    if (tensor->ref_count() > 0) {
        tensor.release();
    }
    return status;
}

// Hands `made` (a new constant node, owned here until the graph takes it) to
// the graph, compiler-generated, with `tensor` on its output 0.
int hand_constant(zun_nn_graph_base& graph, zun_nn_node* made, unheld_tensor tensor, zun_nn_node*& constant) {
    // Callers may pass the result of a failed allocation directly. The graph does not own the node
    // yet, so it has to be deleted here.
    if (tensor == nullptr) {
        delete made;
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_node* node = nullptr;
    ZUN_RETURN_IF_ERROR(accel_util::adopt_generated_node(graph, made, node));
    zun_nn_port* port = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(port->set_tensor(tensor.get()));
    // Released only after the port has accepted the tensor; on the failing path above the handle
    // still owns it and frees it.
    tensor.release();
    constant = node;
    return ZUN_NN_SUCCESS;
}

// The quantization of 32-bit accumulator values at `scale`.
zun_nn_quant accumulator_quant(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, true, false); }

}  // namespace

zun_nn_graph_transform_ixo_gemm_bias_broadcast::zun_nn_graph_transform_ixo_gemm_bias_broadcast(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "gemm_bias_broadcast") {
    mInfo = "Broadcast bias to fit offloadability or insert super add node with bias values";
}

int zun_nn_graph_transform_ixo_gemm_bias_broadcast::transform(zun_nn_graph_base& graph,
                                                              zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    zun_nn_node_list gemms;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(gemms, FUSED_GEMM));
    for (zun_nn_node* node : gemms) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(transform_gemm_bias(*node, graph, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_gemm_bias_broadcast::transform_gemm_bias(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                        bool& changed) {
    int m = 0;
    int n = 0;
    int k = 0;
    ZUN_RETURN_IF_ERROR(gemm_utils::get_gemm_dimensions(node, m, n, k));
    zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, kBiasInput);
    // A product without a bias gets an explicit column of zeros, so the size and layout decisions
    // below always have a tensor to look at.
    if (bias == nullptr) {
        return insert_zero_bias(graph, node, m);
    }
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    bool zero = false;
    if (output == nullptr || zun_nn_helper::is_zero_tensor(*bias, zero) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // An all-zero bias skips this test because its shape is discarded: whatever it was, an [m, 1]
    // column of zeros takes its place.
    if (!zero && !zun_nn_tensor_util::can_broadcast(*bias, *output, false)) {
        return refuse_bias(node, *bias, *output, "does not broadcast to");
    }
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, gemm_utils::OP_PORT_A);
    if (a == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool a_constant = a->is_const();
    const product_sizes sizes{m, n};
    // Both sizes are read through the node, not from the tensor's own shape, and before any edit,
    // since broadcast_bias can change the shape.
    const int b0 = node.get_dim(kBiasOpPort, 0);
    const int b1 = node.get_dim(kBiasOpPort, 1);

    if (zero) {
        // May redirect the pointer to a clone, so the data type and quantization of the new zeros
        // are read from the tensor this node now uses.
        ZUN_RETURN_IF_ERROR(take_private_bias(graph, node, bias));
        const int status = replace_bias_with_zero_tensor(node, *bias, m);
        changed = changed || status == ZUN_NN_SUCCESS;
        return status;
    }
    bias_action action = bias_action::leave;
    bool annotate = false;
    const int decided = decide(*bias, b0, b1, a_constant, sizes, action, annotate);
    // Any failure of decide leaves as the unsupported status of refuse_bias, with a message naming
    // the node; the code decide returned is not passed on.
    if (decided != ZUN_NN_SUCCESS) {
        return refuse_bias(node, *bias, *output, "has no layout the layer adds to");
    }

    int status = ZUN_NN_SUCCESS;
    switch (action) {
        case bias_action::keep:
            return ZUN_NN_SUCCESS;
        case bias_action::leave:
            break;
        case bias_action::broadcast:
            // Must come before the edit, because broadcast_bias can reshape the tensor in place
            // and another consumer of the same constant would see the new shape.
            ZUN_RETURN_IF_ERROR(take_private_bias(graph, node, bias));
            status = broadcast_bias(node, *bias, m);
            break;
        case bias_action::add_node:
            ZUN_RETURN_IF_ERROR(take_private_bias(graph, node, bias));
            status = insert_bias_add_node(node, graph, *bias, m);
            break;
    }
    // A clamped requantization still made its edit.
    if (status != ZUN_NN_SUCCESS && status != ZUN_NN_ERR_CLAMPED) {
        return status;
    }
    changed = true;
    // Set for single values and vectors, whose rank may have become 2 through the edit. It runs
    // after the edit because it looks at the tensor now on the input.
    if (annotate) {
        ZUN_RETURN_IF_ERROR(update_bias_annotation(node));
    }
    return status;
}

int zun_nn_graph_transform_ixo_gemm_bias_broadcast::insert_zero_bias(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                     int m) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, gemm_utils::OP_PORT_A);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, gemm_utils::OP_PORT_B);
    if (a == nullptr || b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The column is 32-bit and its scale is the product of the operand scales, the scale of the
    // sums it is added to: 0.5 and 0.02 give 0.01. A failed allocation is only stepped over here,
    // since hand_constant reports it.
    unheld_tensor zeros(zun_nn_tensor_util::zeros({m, 1}, ZUN_NN_INT32));
    if (zeros != nullptr) {
        zeros->quantization() = accumulator_quant(a->quantization().encoding.scale * b->quantization().encoding.scale);
    }
    zun_nn_node* constant = nullptr;
    ZUN_RETURN_IF_ERROR(
        hand_constant(graph, factory().create_node(CONSTANT_NODE, NOP, -1, -1), std::move(zeros), constant));
    return graph.add_edge(*constant, 0, node, kBiasInput);
}

int zun_nn_graph_transform_ixo_gemm_bias_broadcast::replace_bias_with_zero_tensor(zun_nn_node& node,
                                                                                  const zun_nn_tensor& bias, int m) {
    unheld_tensor zeros(zun_nn_tensor_util::zeros({m, 1}, bias.get_data_type()));
    if (zeros == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The zeros keep the data type and quantization of the bias they replace. These must be copied
    // before the replacement, after which the old tensor may have lost its last holder.
    zeros->quantization() = bias.quantization();
    return replace_bias_input(node, std::move(zeros));
}

int zun_nn_graph_transform_ixo_gemm_bias_broadcast::broadcast_bias(zun_nn_node& node, zun_nn_tensor& bias, int m) {
    unheld_tensor column(factory().create_tensor(bias.name(), bias.get_data_type(), {}, bias.quantization()));
    if (column == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // When neither size is M the values have to be repeated: one value with m 16 becomes a [16, 1]
    // tensor. A [1, 16] bias already holds all 16, so the code below only changes its shape to
    // [16, 1].
    if (m != node.get_dim(kBiasOpPort, 0) && m != node.get_dim(kBiasOpPort, 1)) {
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::broadcast(bias, *column, {m, 1}));
        if (node.get_port(ZUN_NN_PORT_INPUT, kBiasInput) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        return replace_bias_input(node, std::move(column));
    }
    // The bias already holds the m values: only its shape changes. Anything
    // else would leave bytes the shape does not cover.
    if (bias.num_elements() != static_cast<uint32_t>(m)) {
        return ZUN_NN_ERR_SIZE;
    }
    bias.shape() = {m, 1};
    // The layout has to follow the shape, which may just have gone from rank 1 to rank 2.
    bias.storage().layout.set_default(2);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_gemm_bias_broadcast::update_bias_annotation(zun_nn_node& node) {
    // Read from the node again, since the edit may have put a different tensor on the input than
    // the one the caller started with.
    const zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, kBiasInput);
    if (bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (bias->rank() != 2) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_shape_annotation matrix;
    matrix.set_default(2);
    if (node.get_shape_annotation(kBiasOpPort) != matrix) {
        node.set_shape_annotation(kBiasOpPort, matrix);
    }
    return ZUN_NN_SUCCESS;
}

// Moves the bias into an add node behind the product. The add and its constant are built
// completely before the consumers are rewired; only then does the product get a zero bias, give up
// its post-processing and switch its output to 32-bit. Returns the requantization status, so a
// clamped bias is reported although the edit was made.
int zun_nn_graph_transform_ixo_gemm_bias_broadcast::insert_bias_add_node(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                         zun_nn_tensor& bias, int m) {
    auto* gemm_record = dynamic_cast<zun_nn_super_gemm_properties*>(node.properties());
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (gemm_record == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* add = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::create_generated_node(graph, OP_NODE, FUSED_ELEM_ADD, -1, -1, add));
    // Until the add is spliced in, a failure takes it (and its constant) out
    // of the graph again.
    zun_nn_generated_node_guard add_guard(graph, add);
    add->name() = "add_bias_" + node.name();
    add->id() = node.id();
    auto* add_record = dynamic_cast<zun_nn_super_elem_properties*>(add->properties());
    if (add->get_port(ZUN_NN_PORT_INPUT, 1) == nullptr || add_record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Cloned before the end of this method rewrites the product's output type and quantization, so
    // the add delivers its result in the form the product did.
    unheld_tensor result(output->clone(false));
    if (result == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const int set = zun_nn_transform_helper::replace_output_tensor(*add, 0, result.get());
    if (result->ref_count() > 0) {
        result.release();
    }
    ZUN_RETURN_IF_ERROR(set);

    // The bias over the whole output, as 32-bit accumulator values.
    float accumulator_scale = 0.0f;
    // This one scale serves both the bias constant and the product's output, so the two inputs of
    // the add are on the same scale and can be summed directly.
    ZUN_RETURN_IF_ERROR(zun_nn_helper::compute_accum_scale(node, accumulator_scale));
    unheld_tensor wide(factory().create_tensor(bias.name(), bias.get_data_type(), {}, bias.quantization()));
    if (wide == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Broadcast in the bias's own type and quantization first, to the full output shape: an output
    // of [4, 8] needs 32 values, from a bias of 8 as well as from one of [4, 1].
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::broadcast(bias, *wide, output->shape()));
    unheld_tensor values(wide->clone(false));
    if (values == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const int requantized = zun_nn_tensor_util::requantize(*wide, *values, accumulator_quant(accumulator_scale));
    // Clamping is not a failure here; the edit goes on with the limited values and the status is
    // returned at the end.
    if (requantized != ZUN_NN_SUCCESS && requantized != ZUN_NN_ERR_CLAMPED) {
        return requantized;
    }
    wide.reset();
    zun_nn_node* constant = nullptr;
    ZUN_RETURN_IF_ERROR(
        hand_constant(graph, factory().create_node(CONSTANT_NODE, NOP, -1, -1), std::move(values), constant));
    zun_nn_generated_node_guard constant_guard(graph, constant);
    ZUN_RETURN_IF_ERROR(graph.add_edge(*constant, 0, *add, 1));

    constant_guard.keep();
    add_guard.keep();
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::inject_node_after(graph, node, node.children(-1), *add, 0, 0));
    // The product must stop adding the bias now that the add node does, or it would count twice.
    ZUN_RETURN_IF_ERROR(replace_bias_with_zero_tensor(node, bias, m));
    // Any fused activation now runs after the bias addition.
    static_cast<zun_nn_postprocess_properties&>(*add_record) =
        static_cast<const zun_nn_postprocess_properties&>(*gemm_record);
    static_cast<zun_nn_postprocess_properties&>(*gemm_record) = zun_nn_postprocess_properties();
    // The host saturates and rounds the product plus the bias onto the output
    // record, where the product alone may lie beyond it (4.0 - 3.5 into a
    // record topping out at 1.27 is 0.5; the product saturated first gives
    // -1.28): the GEMM hands the addition its accumulator as it is.
    zun_nn_tensor* product = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (product == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    product->quantization() = accumulator_quant(accumulator_scale);
    ZUN_RETURN_IF_ERROR(product->set_data_type(ZUN_NN_INT32));
    return requantized;
}

int zun_nn_graph_transform_ixo_gemm_bias_broadcast::take_private_bias(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                      zun_nn_tensor*& bias) {
    zun_nn_port* input = node.get_port(ZUN_NN_PORT_INPUT, kBiasInput);
    zun_nn_port* feed = input != nullptr ? input->pair_port(0) : nullptr;
    zun_nn_node* shared = feed != nullptr ? feed->owner() : nullptr;
    // A constant with a single consumer is already private, so there is nothing to copy and the
    // caller's pointer stays as it is. The same holds for a bias whose producer is not a constant
    // node.
    if (shared == nullptr || shared->type() != CONSTANT_NODE || feed->pair_count() < 2 || bias == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    unheld_tensor copy(bias->clone(false));
    // The raw pointer is kept because the handle is moved away on the next call, while the caller
    // needs the clone's address at the end.
    zun_nn_tensor* own = copy.get();
    zun_nn_node* constant = nullptr;
    ZUN_RETURN_IF_ERROR(hand_constant(graph, shared->clone(), std::move(copy), constant));
    const int output = shared->port_index(ZUN_NN_PORT_OUTPUT, feed);
    // The old edge goes before the new one is added, so the bias input does not have two
    // producers. The shared constant and its other consumers are not touched.
    ZUN_RETURN_IF_ERROR(graph.remove_edge(*shared, output, node, kBiasInput));
    ZUN_RETURN_IF_ERROR(graph.add_edge(*constant, 0, node, kBiasInput));
    bias = own;
    return ZUN_NN_SUCCESS;
}
