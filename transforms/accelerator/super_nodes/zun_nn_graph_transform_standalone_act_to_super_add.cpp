/*
 * Converts matched activation nodes into fused element-wise additions of zero that carry the
 * activation in their properties record. The pass gathers its matches first, then takes them one
 * at a time: an input that a zero addition cannot carry leaves its node alone, and any other node
 * goes to the shared replacement helper. That helper receives a callback, which looks the
 * activation up in a fixed table and writes it into the new node's record. The callback reads the
 * old node, so it has to run while that node still exists.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_act_to_super_add.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/super_nodes/zun_nn_super_add_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"

namespace {

struct activation_mapping {
    zun_nn_op_type op;
    zun_nn_fused_activation fused;
};

// Searched by op type when the record is filled. An op without a row ends the whole pass with
// ZUN_NN_ERR_INVALID, so a kind added to the match pattern needs a row here too.
constexpr activation_mapping kMappings[] = {
    {RELU, ZUN_NN_ACT_RELU}, {SIGMOID, ZUN_NN_ACT_SIGMOID}, {TANH, ZUN_NN_ACT_TANH},
    {SWISH, ZUN_NN_ACT_SWISH}, {HSWISH, ZUN_NN_ACT_HSWISH}, {EXP, ZUN_NN_ACT_EXP},
    {GELU, ZUN_NN_ACT_GELU},   {CLIP, ZUN_NN_ACT_CLIP},
};

// A zero addition adds on its first input's grid, or as reals for float data.
// Integer data wider than 16 bits that arrived without a grid (an arg max's
// indices, an INT32 graph input of a float network) has none for the zero
// to share, so its activation stays a layer of its own. 8- and 16-bit data
// without a grid go on to the addition, whose requantization refuses them
// naming the host's node.
constexpr int kWidestGridlessBits = 16;

// One passing condition is enough. Ungridded 32-bit integers fail all of them (32 > 16) and are
// skipped, while ungridded 16-bit data passes on the width test. A missing input also passes, so
// it is not silently skipped here.
bool zero_add_carries(const zun_nn_node& node) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    return input == nullptr || input->get_data_type() == ZUN_NN_FLOAT32 ||
           input->quantization().type != ZUN_NN_QUANT_NONE || input->element_bitsize() <= kWidestGridlessBits;
}

}  // namespace

zun_nn_graph_transform_standalone_act_to_super_add::zun_nn_graph_transform_standalone_act_to_super_add(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "standalone_act_to_super_add") {
    mInfo = "fold standalone activation nodes (ReLu, sigmoid, tanh, clip) into +0 super-elementwise-add";
}

int zun_nn_graph_transform_standalone_act_to_super_add::transform(zun_nn_graph_base& graph,
                                                                  zun_nn_graph_matcher& matcher, bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_supernode_patterns::standalone_act_to_super_add(), matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* node = subgraph_op_node(match, 0, -1);
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // A skip leaves `changed` as it was and moves on to the next match, unlike the null node
        // above, which ends the pass.
        if (!zero_add_carries(*node)) {
            continue;
        }
        // Success deletes the node, so nothing after this call may use it.
        ZUN_RETURN_IF_ERROR(transform_to_super_add(*node, graph));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_standalone_act_to_super_add::transform_to_super_add(zun_nn_node& node,
                                                                               zun_nn_graph_base& graph) {
    // No return type is declared, so every return must deduce the same one; the casts to int keep
    // them in agreement.
    auto configure = [this, &node](zun_nn_node& super_add) {
        auto* record = dynamic_cast<zun_nn_super_elem_properties*>(super_add.properties());
        if (record == nullptr) {
            return static_cast<int>(ZUN_NN_ERR_INVALID);
        }
        super_add.set_original_op(node.op_type());
        ZUN_RETURN_IF_ERROR(determine_activation(node, *record));
        if (node.op_type() == EXP) {
            zun_nn_accel_transform_util::warn_exp_input_range(
                node.get_tensor(ZUN_NN_PORT_INPUT, 0)->quantization().encoding.fmax);
        }
        return static_cast<int>(ZUN_NN_SUCCESS);
    };
    return zun_nn_super_add_util::replace_with_zero_add(factory(), graph, node, ZUN_NN_ERR_INVALID, false, configure);
}

int zun_nn_graph_transform_standalone_act_to_super_add::determine_activation(const zun_nn_node& node,
                                                                             zun_nn_super_elem_properties& record) {
    const zun_nn_op_type op = node.op_type();
    const activation_mapping* found = std::find_if(std::begin(kMappings), std::end(kMappings),
                                                   [op](const activation_mapping& row) { return row.op == op; });
    if (found == std::end(kMappings)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Only CLIP needs more than the table row, since its bounds live in the node's own properties.
    if (op != CLIP) {
        return record.set_fused_activation(found->fused);
    }
    const auto* clip = dynamic_cast<const zun_nn_clip_properties*>(node.properties());
    if (clip == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both setters run even if one fails, in an order C++ leaves unspecified, so neither may rely
    // on the other. The OR is 0 only when both succeed; two different failures blend, as 1 | 4
    // gives 5.
    return record.set_fused_activation(found->fused) | record.set_clip_range(clip->clip_range());
}
