// The stand-alone subgraph of a segment and the tiled skeleton built from it.
//
//   subgraph:  in -> conv -> out        (w, b constants -> conv)
//   skeleton, cut 1 x 2:
//              in -> conv_0_0 -> out_0_0   (w_0_0, b_0_0 -> conv_0_0)
//              in -> conv_0_1 -> out_0_1   (w_0_1, b_0_1 -> conv_0_1)

#include <memory>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;

// A compiler-generated copy of `source` held by `graph`; null (and no copy
// left over) when it cannot be made or the graph refuses it.
zun_nn_node* add_copy(zun_nn_graph_base& graph, const zun_nn_node& source) {
    zun_nn_node* copy = source.clone();
    if (copy == nullptr) {
        return nullptr;
    }
    if (graph.add_node(copy) != ZUN_NN_SUCCESS) {
        delete copy;
        return nullptr;
    }
    copy->compiler_generated() = true;
    return copy;
}

zun_nn_node* mapped(const utils::node_map& map, const zun_nn_node* node) {
    const auto found = map.find(node);
    return found != map.end() ? found->second : nullptr;
}

// Adds tile (row, column) of the skeleton: a copy of every subgraph node but
// the input node, which maps to the skeleton's shared `input`, then the
// subgraph's edges between them.
//
// The shared input node takes its tensor in the first tile only: the edges of
// that tile hand the tensor to its consumers, and a fresh copy in a later
// tile would leave them holding another tensor than the one that feeds them.
int add_tile(zun_nn_graph_base& skeleton, const zun_nn_graph_base& subgraph, const zun_nn_node_list& nodes,
             zun_nn_node& input, int row, int column) {
    const std::string suffix = "_" + std::to_string(row) + "_" + std::to_string(column);
    const bool first_tile = row == 0 && column == 0;
    utils::node_map map;
    for (const zun_nn_node* node : nodes) {
        zun_nn_node* copy = &input;
        if (node->type() != INPUT_NODE) {
            copy = add_copy(skeleton, *node);
            if (copy == nullptr) {
                return ZUN_NN_ERR_FAILED;
            }
            copy->name() = node->name() + suffix;
        }
        map[node] = copy;
        if (node->type() != OUTPUT_NODE && (node->type() != INPUT_NODE || first_tile)) {
            ZUN_RETURN_IF_ERROR(utils::copy_output_tensor(*node, *copy));
        }
    }
    const int status = utils::copy_subgraph_edges(subgraph, skeleton, map);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Couldn't copy subgraph edges");
    }
    return status;
}

}  // namespace

zun_nn_graph_base* zun_nn_graph_transform_dfcut_utils::create_subgraph_for_segment(const zun_nn_graph_base& graph,
                                                                                   const dfcut_segment& segment) {
    const std::vector<std::string>& names = segment.get_node_names();
    return names.empty() ? nullptr : graph.generate_subgraph(names);
}

zun_nn_graph_base* zun_nn_graph_transform_dfcut_utils::build_skeleton_graph(const zun_nn_graph_base& subgraph,
                                                                            const dfcut_segment& segment) {
    zun_nn_node_list inputs;
    zun_nn_node_list outputs;
    if (subgraph.get_input_nodes(inputs) != ZUN_NN_SUCCESS || subgraph.get_output_nodes(outputs) != ZUN_NN_SUCCESS ||
        inputs.size() != 1 || outputs.size() != 1) {
        return nullptr;
    }
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    // Deletes the skeleton, with every node already added, on any failure.
    std::unique_ptr<zun_nn_graph> holder(factory->create_graph(subgraph.name() + "_cut"));
    auto* skeleton = dynamic_cast<zun_nn_graph_base*>(holder.get());
    if (skeleton == nullptr) {
        return nullptr;
    }
    zun_nn_node* input = add_copy(*skeleton, *inputs.front());
    int rows = 0;
    int columns = 0;
    if (input == nullptr || segment.get_num_cut(DFCUT_SEG_DIM_H, rows) != ZUN_NN_SUCCESS ||
        segment.get_num_cut(DFCUT_SEG_DIM_W, columns) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    zun_nn_node_list nodes;
    if (subgraph.get_all_nodes(nodes) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            if (add_tile(*skeleton, subgraph, nodes, *input, row, column) != ZUN_NN_SUCCESS) {
                return nullptr;
            }
        }
    }
    skeleton->graph_source() = subgraph.get_graph_source();
    holder.release();
    return skeleton;
}

int zun_nn_graph_transform_dfcut_utils::copy_subgraph_edges(const zun_nn_graph_base& from, zun_nn_graph_base& to,
                                                            const node_map& map) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(from.get_all_nodes(nodes));
    for (const zun_nn_node* producer : nodes) {
        if (producer->type() == OUTPUT_NODE) {
            continue;  // output nodes have no outgoing edges
        }
        zun_nn_node* producer_copy = mapped(map, producer);
        if (producer_copy == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        int status = ZUN_NN_SUCCESS;
        for (const zun_nn_node* child : producer->children(-1)) {
            zun_nn_node* child_copy = mapped(map, child);
            if (child_copy == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            if (status == ZUN_NN_SUCCESS) {
                zun_nn_port_index_pairs pairs;
                status = from.connected_ports(*producer, *child, pairs);
                if (status == ZUN_NN_SUCCESS) {
                    status = to.add_edge(*producer_copy, *child_copy, pairs);
                    continue;
                }
            }
            zun_nn_logging::warn("Couldn't copy edge between node %s (id: %d) and node %s (id: %d) to subgraph",
                                 producer->name().c_str(), producer->id(), child->name().c_str(), child->id());
        }
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_dfcut_utils::copy_output_tensor(const zun_nn_node& source, zun_nn_node& target) {
    zun_nn_port* port = source.get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* target_port = target.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (source.port_count(ZUN_NN_PORT_OUTPUT) != 1 || port == nullptr || port->tensor() == nullptr ||
        target_port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return put_tensor_copy(*target_port, *port->tensor()) != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}
