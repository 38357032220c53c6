#include "transforms/generic/transpose/zun_nn_graph_fold_transpose_into_io.h"

#include <numeric>
#include <unordered_set>
#include <vector>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_producer_walk.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;
using io_fold = zun_nn_graph_fold_transpose_into_io;

namespace {

// The largest dimension 1 of a rank-4 far tensor whose blocks do not matter.
constexpr int32_t kMaxUnblockedChannels = 4;

std::vector<int32_t> identity(size_t rank) {
    std::vector<int32_t> order(rank);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

bool is_blocked(const zun_nn_tensor& tensor) {
    return ixo_nn_op_capability::is_channel_blocked(tensor.storage().layout);
}

// The node leaves the graph with whatever edges the bypass left it.
int bypass_and_remove(zun_nn_graph_base& graph, zun_nn_node& node) {
    const int status = helper::bypass_node(graph, node);
    return status | helper::remove_node_with_edges(graph, node);
}

// Whether some consumer of the transpose shares memory with its input as a
// region of interest; a failing query's status.
int feeds_roied(const zun_nn_node& transpose, bool& roied) {
    roied = false;
    for (const zun_nn_node* consumer : transpose.children(-1)) {
        if (consumer == nullptr) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(zun_nn_helper::is_roied(*consumer, roied));
        if (roied) {
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

using searched_set = std::unordered_set<const zun_nn_node*>;

// Up from `start` through the producers a transpose passes (and slices),
// listing the transposes met; a producer that is neither ends the search of
// the node that reads it.
int search_transposes(const zun_nn_node& start, zun_nn_node_list& list, searched_set& searched) {
    if (!searched.insert(&start).second) {
        return ZUN_NN_SUCCESS;
    }
    const bool broken = zun_nn_walk_producers(start, [&](zun_nn_node* producer) {
        if (producer == nullptr) {
            return zun_nn_walk_step::stop;
        }
        if (producer->op_type() == TRANSPOSE) {
            if (searched.insert(producer).second) {
                list.push_back(producer);
            }
            return zun_nn_walk_step::next;
        }
        if (helper::is_transpose_passable(*producer) || producer->op_type() == SLICE) {
            return searched.insert(producer).second ? zun_nn_walk_step::enter : zun_nn_walk_step::next;
        }
        return zun_nn_walk_step::leave;
    });
    return broken ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
}

// Whether the transpose can go altogether: its far tensor is not stored in
// channel blocks, or has so few channels that the blocks do not matter.
bool can_vanish(const zun_nn_tensor& far) {
    return far.storage().layout.channel_block == 0 ||
           (far.shape().size() == 4 && far.shape()[1] <= kMaxUnblockedChannels);
}

// A transpose behind a graph input whose consumer reads its input as a
// region: the permutation becomes part of the input, as where the transpose
// vanishes, and a NOP behind the input copies it like for like into the
// transpose's output tensor, taking the transpose's place. A transpose that
// stays as a layout conversion already gives the region its own producer.
int replace_by_nop(io_fold& self, zun_nn_graph_base& graph, zun_nn_node& input, zun_nn_node& transpose,
                   zun_nn_tensor& far) {
    zun_nn_tensor* io_tensor = input.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (io_tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!can_vanish(far)) {
        return self.transform_subgraph(graph, input, transpose);
    }
    io_tensor->shape() = far.shape();
    io_tensor->storage().layout = far.storage().layout;
    int status = helper::insert_nop_after(graph, input, 0, false);
    status |= helper::replace_input_tensor(transpose, 0, &far);
    return status | bypass_and_remove(graph, transpose);
}

// The input loop of transform: the first failure ends it with its status.
int fold_input_transposes(io_fold& self, zun_nn_graph_base& graph, const std::vector<zun_nn_sub_graph>& matches,
                          bool& changed) {
    for (const zun_nn_sub_graph& match : matches) {
        zun_nn_node* input = self.subgraph_op_node(match, 0, NOP);
        zun_nn_node* transpose = self.subgraph_op_node(match, 1, TRANSPOSE);
        zun_nn_tensor* far = transpose != nullptr ? transpose->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (input == nullptr || input->type() != INPUT_NODE || far == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool roied = false;
        ZUN_RETURN_IF_ERROR(feeds_roied(*transpose, roied));
        ZUN_RETURN_IF_ERROR(roied ? replace_by_nop(self, graph, *input, *transpose, *far)
                                  : self.transform_subgraph(graph, *input, *transpose));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_fold_transpose_into_io::input_pattern(
    {{OP_NODE, TRANSPOSE}}, {zun_nn_graph_pattern({{INPUT_NODE, NOP}})});

const zun_nn_graph_pattern zun_nn_graph_fold_transpose_into_io::output_pattern(
    {{OUTPUT_NODE, NOP}}, {zun_nn_graph_pattern({{OP_NODE, TRANSPOSE}})});

zun_nn_graph_fold_transpose_into_io::zun_nn_graph_fold_transpose_into_io(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "io_transpose_fold") {
    mInfo = "fold adjacent transposes to io nodes";
}

int zun_nn_graph_fold_transpose_into_io::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                   bool& changed) {
    zun_nn_graph_transform_move_transposes mover(factory());
    changed = false;
    if (graph.graph_hw_swap() == 0) {
        return ZUN_NN_SUCCESS;
    }
    mover.set_compiler_internal(compiler());
    bool moved = false;
    int status = mover.move_up_transposes(graph, moved);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("fail to move up transposes");
        return status;
    }
    changed = changed || moved;

    std::vector<zun_nn_sub_graph> inputs;
    ZUN_RETURN_IF_ERROR(matcher.match(input_pattern, inputs));
    // A failure here only ends the folding of input transposes.
    fold_input_transposes(*this, graph, inputs, changed);

    status = split_last_transpose(graph, changed);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("fail to convert transpose to layout transpose and shape tranpose");
        return status;
    }
    status = mover.move_down_transposes(graph, moved);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("fail to move down transposes");
        return status;
    }
    changed = changed || moved;

    std::vector<zun_nn_sub_graph> outputs;
    ZUN_RETURN_IF_ERROR(matcher.match(output_pattern, outputs));
    for (const zun_nn_sub_graph& match : outputs) {
        matcher.focus(match);
        zun_nn_node* transpose = subgraph_op_node(match, 0, TRANSPOSE);
        zun_nn_node* output = subgraph_op_node(match, 1, NOP);
        if (transpose == nullptr || output == nullptr || output->type() != OUTPUT_NODE ||
            transpose->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(transform_subgraph(graph, *output, *transpose));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_fold_transpose_into_io::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& io_node,
                                                            zun_nn_node& transpose) {
    const bool input = io_node.type() == INPUT_NODE;
    if (!input && io_node.type() != OUTPUT_NODE) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* io_tensor = io_node.get_tensor(input ? ZUN_NN_PORT_OUTPUT : ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* far = transpose.get_tensor(input ? ZUN_NN_PORT_OUTPUT : ZUN_NN_PORT_INPUT, 0);
    if (io_tensor == nullptr || far == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_data_layout& far_layout = far->storage().layout;
    if (can_vanish(*far)) {
        // Both ends of the io edge take the far tensor before the transpose
        // goes, so no port is left holding the other one.
        const int status = input ? helper::replace_output_tensor(io_node, 0, far)
                                 : helper::replace_input_tensor(io_node, 0, far);
        return status | bypass_and_remove(graph, transpose);
    }
    auto* record = dynamic_cast<zun_nn_transpose_properties*>(transpose.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->permute_order() = identity(far->shape().size());
    zun_nn_data_layout& io_layout = io_tensor->storage().layout;
    io_layout.order = far_layout.order;
    io_layout.element_bits = far_layout.element_bits;
    io_layout.channel_block = 0;
    io_tensor->shape() = far->shape();
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_fold_transpose_into_io::split_last_transpose(zun_nn_graph_base& graph, bool& changed) {
    zun_nn_node_list outputs;
    ZUN_RETURN_IF_ERROR(graph.get_output_nodes(outputs));
    zun_nn_node_list transposes;
    int status = ZUN_NN_SUCCESS;
    for (const zun_nn_node* output : outputs) {
        if (output == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        status |= get_last_transpose_nodes(*output, transposes);
    }
    ZUN_RETURN_IF_ERROR(status);
    for (zun_nn_node* transpose : transposes) {
        if (!can_split_transpose(*transpose)) {
            continue;
        }
        const zun_nn_tensor* input = transpose->get_tensor(ZUN_NN_PORT_INPUT, 0);
        auto* record = dynamic_cast<zun_nn_transpose_properties*>(transpose->properties());
        if (input == nullptr || record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const std::vector<int32_t> permutation = record->permute_order();
        zun_nn_data_layout layout = input->storage().layout;
        layout.channel_block = 0;
        // The inserter does not read T's permutation, so T turns into the
        // identity only once the new transpose stands behind it.
        ZUN_RETURN_IF_ERROR(helper::insert_transpose_after_with_input_tensor(
            graph, *transpose, permutation, 0, transpose->name() + "_inserted", layout, input->shape()));
        record->permute_order() = identity(input->shape().size());
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_fold_transpose_into_io::get_last_transpose_nodes(const zun_nn_node& node,
                                                                  zun_nn_node_list& list) const {
    searched_set searched;
    return search_transposes(node, list, searched);
}

bool zun_nn_graph_fold_transpose_into_io::can_split_transpose(const zun_nn_node& transpose) const {
    const zun_nn_tensor* input = transpose.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = transpose.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr || !is_blocked(*input) || is_blocked(*output)) {
        return false;
    }
    return input->shape() != output->shape() || input->storage().layout.order != output->storage().layout.order;
}
