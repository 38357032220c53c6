/*
 * Splits the activation fused into a pool's record out into an op node placed directly behind the
 * pool. The pass hands each match down to split_fused_activation, which looks the activation up in
 * kSplits, builds its node and clears the record before insert_activation_node rewires tensors and
 * consumers. The tests on the record, the clip range and the input come before the record is
 * cleared, so a refusal there leaves the pool's activation in place.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_split_fused_activation.h"

#include <string>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

// The activations a pool may shed: the node that takes over and its name
// suffix.
// A clamp (RELU, CLIP) commutes with the saturation of the activation's
// output record, so the pool may write that record; a curve (TANH, SIGMOID)
// must read the pool's own values, which lie within the pool's input range,
// so the pool then writes its input's record.
struct split_row {
    zun_nn_fused_activation activation;
    zun_nn_op_type op;
    const char* suffix;
    bool reads_pool_values;
};

constexpr split_row kSplits[] = {
    {ZUN_NN_ACT_RELU, RELU, "_RELU", false},
    {ZUN_NN_ACT_TANH, TANH, "_TANH", true},
    {ZUN_NN_ACT_SIGMOID, SIGMOID, "_SIGMOID", true},
    {ZUN_NN_ACT_CLIP, CLIP, "_CLIP", false},
};

// Null for an activation without a row. NONE has none either, so the caller tests for it first;
// otherwise a plain pool would be refused as unsupported.
const split_row* split_of(zun_nn_fused_activation activation) {
    for (const split_row& row : kSplits) {
        if (row.activation == activation) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

zun_nn_graph_transform_ixo_split_fused_activation::zun_nn_graph_transform_ixo_split_fused_activation(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "pool_fused_activation_split") {
    mInfo = "split pool + fused_activation";
}

int zun_nn_graph_transform_ixo_split_fused_activation::transform(zun_nn_graph_base& graph,
                                                                 zun_nn_graph_matcher& matcher, bool& changed) {
    changed = false;
    return zun_nn_super_fold_util::fold_matches(
        matcher, zun_nn_supernode_patterns::ixo_split_fused_activation(), changed,
        [&](const zun_nn_sub_graph& match) { return transform_subgraph(match, graph); });
}

int zun_nn_graph_transform_ixo_split_fused_activation::transform_subgraph(const zun_nn_sub_graph& sub_graph,
                                                                          zun_nn_graph& graph) {
    // No particular op type is asked for; the cast to a pool record in split_fused_activation
    // turns other nodes away.
    zun_nn_node* pool = subgraph_op_node(sub_graph, 0, -1);
    if (pool == nullptr || split_fused_activation(graph, *pool) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_split_fused_activation::split_fused_activation(zun_nn_graph& graph,
                                                                              zun_nn_node& pool) {
    auto* record = dynamic_cast<zun_nn_pool_properties*>(pool.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A pool that was already split ends here, so running the pass again adds no second activation
    // node.
    if (record->fused_activation() == ZUN_NN_ACT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    const split_row* row = split_of(record->fused_activation());
    if (row == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_node* activation = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::create_generated_node(graph, OP_NODE, row->op, -1, -1, activation));
    activation->name() = pool.name() + row->suffix;
    // The range sits in the pool's record, so the new node needs its own copy; the other three
    // activations carry no parameters over.
    if (row->op == CLIP) {
        const zun_nn_postprocess_properties* post_process = util::post_process_record(pool);
        auto* clip = dynamic_cast<zun_nn_clip_properties*>(activation->properties());
        if (post_process == nullptr || clip == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        clip->clip_range() = post_process->get_clip_range();
    }
    // Tested while the pool is still unchanged, because a curve copies this tensor's quantization
    // and type at the very end.
    const zun_nn_tensor* input = pool.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (row->reads_pool_values && input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->fused_activation() = ZUN_NN_ACT_NONE;
    activation->compiler_generated() = true;
    ZUN_RETURN_IF_ERROR(insert_activation_node(graph, pool, *activation));
    // The activation's output was cloned before this point and keeps the original record; only the
    // tensor between the two nodes changes. Example: with an INT8 TANH output of scale 1/128 and
    // offset 0, a pooled 5.0 written in that record would saturate at 127/128, and TANH would give
    // about 0.76 instead of nearly 1.
    zun_nn_tensor* pooled = pool.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (row->reads_pool_values && pooled != nullptr) {
        pooled->quantization() = input->quantization();
        return pooled->set_data_type(input->get_data_type());
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_split_fused_activation::insert_activation_node(zun_nn_graph& graph, zun_nn_node& pool,
                                                                              zun_nn_node& activation) {
    zun_nn_port* output_port = activation.get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* output = pool.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output_port == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Cloned before the rename below, so the copy carries the name the consumers already know.
    util::unheld_tensor copy(output->clone(false));
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    output->name() += "_before_activation";
    int status = output_port->set_tensor(copy.get());
    // Once the port has accepted the tensor, the local holder must give it up; after a refusal the
    // holder still owns the copy.
    if (status == ZUN_NN_SUCCESS) {
        copy.release();
    }
    // The consumers are listed before the activation is connected, so it cannot appear among its
    // own readers.
    status |= zun_nn_transform_helper::inject_node_after(graph, pool, pool.children(-1), activation, 0, 0);
    return status;
}
