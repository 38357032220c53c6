// Finishing a cut graph: the tiles' results joined into one output, and every
// tensor and node property shrunk to its tile.
//
//   before (cut 2 x 2):  t00 -> out_0_0   t01 -> out_0_1   t10 -> out_1_0   t11 -> out_1_1
//   after:               t00, t01 -> "concat row h0" (W) --+
//                        t10, t11 -> "concat row h1" (W) ---> "concat h" (H) -> out_0_0

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;

// What rectify_nodes fixes besides the shape, by op type.
enum class node_fix { shape_only, padding, slice };

// Pairs an op type with the extra work its node needs once the output shape has been cut.
struct node_fix_row {
    zun_nn_op_type op;
    node_fix fix;
};

// Ops missing here get only their shape cut. An op listed as padding must have properties that
// implement zun_nn_padding_interface, and one listed as slice must carry zun_nn_slice_properties;
// otherwise the cast in its fix yields null and the whole pass fails.
constexpr node_fix_row kNodeFixes[] = {
    {CONV2D, node_fix::padding},        {DEPTHWISE_CONV2D, node_fix::padding}, {AVGPOOL, node_fix::padding},
    {MAXPOOL, node_fix::padding},       {PAD, node_fix::padding},              {FUSED_CONVOLUTION, node_fix::padding},
    {FUSED_MAXPOOL, node_fix::padding}, {FUSED_AVGPOOL, node_fix::padding},    {SLICE, node_fix::slice},
};

// Linear search in which the first matching row wins, so each op should be listed once.
node_fix fix_of(zun_nn_op_type op) {
    for (const node_fix_row& row : kNodeFixes) {
        if (row.op == op) {
            return row.fix;
        }
    }
    // The fallback also covers the CONCAT nodes added by insert_concats, which have no pads or
    // offsets to adjust.
    return node_fix::shape_only;
}

// A PAD node's pairs follow the tensor's axes: W and H sit this far from the
// end of the list, by graph source. Other windowed nodes list their pairs
// per spatial dimension, W last.
struct pad_pairs_row {
    int graph_source;
    // Both distances count back from the size of the list, so 1 means the last pair.
    int w_from_end;
    int h_from_end;
};

// With four pairs, source 1 puts W at index 3 and H at index 2, while source 2 puts W at index 2
// and H at index 1. A PAD node whose graph source has no row here is rejected.
constexpr pad_pairs_row kPadNodePairs[] = {{1, 1, 2}, {2, 2, 3}, {3, 1, 2}, {4, 2, 3}};
// Used for each padded op other than PAD, whatever the graph source; only the two distances are
// read from this row.
constexpr pad_pairs_row kWindowPairs = {0, 1, 2};

// The H and W axes of the tensor by graph source; false when either is not
// an axis of its shape.
bool spatial_axes(const zun_nn_tensor& tensor, int graph_source, int& h_axis, int& w_axis) {
    const int rank = static_cast<int>(tensor.shape().size());
    // Selector 0 asks for H and 1 for W. Both results are written even when the function returns
    // false, so callers must test the return value before indexing a shape.
    h_axis = utils::get_spatial_dim_index(0, rank, graph_source);
    w_axis = utils::get_spatial_dim_index(1, rank, graph_source);
    return h_axis >= 0 && w_axis >= 0 && h_axis < rank && w_axis < rank;
}

// Copies the zone out and leaves the argument untouched on failure. Zones are keyed by tensor
// address, so a copied tensor needs its own entry. Since a null tensor gives false, callers may
// dereference the tensor after a true result.
bool find_zone(const utils::tensor_zone_map& map, const zun_nn_tensor* tensor, dfcut_zone& zone) {
    const auto found = map.find(tensor);
    if (tensor == nullptr || found == map.end()) {
        return false;
    }
    zone = found->second;
    return true;
}


}  // namespace

// Takes ownership of the skeleton until it succeeds: on any error the graph is deleted and the
// caller must not touch it again; on success the caller keeps it. The map gains an entry for each
// concat's output.
int zun_nn_graph_transform_dfcut_utils::rectify_graph(zun_nn_graph_base* skeleton, const dfcut_segment& segment,
                                                      tensor_zone_map& map, bool force_nhwc) {
    if (skeleton == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<zun_nn_graph_base> holder(skeleton);
    // Concats come first because they are created with the uncut shape and rely on rectify_nodes,
    // through the zones stored in the map, to get their real H and W.
    ZUN_RETURN_IF_ERROR(insert_concats(*skeleton, segment, map));
    ZUN_RETURN_IF_ERROR(rectify_nodes(*skeleton, map, force_nhwc));
    // Gives up ownership without deleting; reached only when both steps succeeded.
    holder.release();
    return ZUN_NN_SUCCESS;
}

// Expects the graph's outputs in row-major tile order, with W running fastest, since tiles are
// assigned to rows purely by their position in the list. All the old outputs are replaced by one
// that keeps the first one's name.
int zun_nn_graph_transform_dfcut_utils::insert_concats(zun_nn_graph_base& skeleton, const dfcut_segment& segment,
                                                       tensor_zone_map& map) {
    zun_nn_node_list outputs;
    skeleton.get_output_nodes(outputs);
    if (zun_nn_factory::get() == nullptr || outputs.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Copied by value because the node that holds the name is removed below.
    const std::string output_name = outputs.front()->name();
    zun_nn_node_list last_ops;
    // The producers must be collected while the outputs are still connected; after remove_outputs
    // there is no edge left to follow back to them.
    int status = get_last_op_nodes(skeleton, last_ops);
    status |= remove_outputs(skeleton);
    ZUN_RETURN_IF_ERROR(status);
    // Shapes are still uncut at this point, so this tensor serves as the template for each
    // concat's output. A successful get_last_op_nodes leaves at least one entry, so front() is
    // valid.
    const zun_nn_tensor* plane = last_ops.front()->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    int h_axis = -1;
    int w_axis = -1;
    if (plane == nullptr || !spatial_axes(*plane, skeleton.get_graph_source(), h_axis, w_axis)) {
        return ZUN_NN_ERR_INVALID;
    }
    int h = 0;
    int w = 0;
    // The product must match the number of tiles exactly, as the row iterators below step through
    // the list on that basis. It is computed in 64 bits so that large cut counts cannot overflow.
    if (segment.get_num_cut(DFCUT_SEG_DIM_H, h) != ZUN_NN_SUCCESS ||
        segment.get_num_cut(DFCUT_SEG_DIM_W, w) != ZUN_NN_SUCCESS || h <= 0 || w <= 0 ||
        static_cast<int64_t>(h) * w != static_cast<int64_t>(last_ops.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node_list rows;
    for (int i = 0; i < h; ++i) {
        // In a 2 x 2 cut, row 0 takes entries 0 and 1, and row 1 starts at 1 * 2 = 2 and takes
        // entries 2 and 3.
        const auto first = last_ops.begin() + static_cast<std::ptrdiff_t>(i) * w;
        zun_nn_node* row = *first;
        // With a single column the tile already is the whole row, so it is passed on without a
        // concat.
        if (w != 1) {
            row = add_concat_with_edges(skeleton, map, *plane, zun_nn_node_list(first, first + w), w_axis,
                                        "concat row h" + std::to_string(i));
        }
        if (row == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        rows.push_back(row);
    }
    zun_nn_node* output = zun_nn_transform_helper::create_node(skeleton, OUTPUT_NODE, NOP, -1, -1);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    output->name() = output_name;
    output->compiler_generated() = true;
    // A single row needs no H concat; a 1 x 1 cut therefore adds none at all and links the only
    // tile straight to the new output.
    zun_nn_node* result = h == 1 ? rows.front() : add_concat_with_edges(skeleton, map, *plane, rows, h_axis, "concat h");
    if (result == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return skeleton.add_edge(*result, 0, *output, 0);
}

// Appends one producer per output, in output order, which insert_concats depends on to place the
// tiles. An output without exactly one producer is an error. The list is not cleared first.
int zun_nn_graph_transform_dfcut_utils::get_last_op_nodes(const zun_nn_graph_base& graph, zun_nn_node_list& nodes) {
    zun_nn_node_list outputs;
    const int status = graph.get_output_nodes(outputs);
    if (outputs.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const zun_nn_node* output : outputs) {
        const zun_nn_node_list producers = output->parents(-1);
        if (producers.size() != 1 || producers.front() == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        nodes.push_back(producers.front());
    }
    return status;
}

// Detaches each output from its producers before removing the node; the producers themselves stay
// in the graph.
int zun_nn_graph_transform_dfcut_utils::remove_outputs(zun_nn_graph_base& graph) {
    zun_nn_node_list outputs;
    ZUN_RETURN_IF_ERROR(graph.get_output_nodes(outputs));
    if (outputs.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (zun_nn_node* output : outputs) {
        for (int i = 0; i < output->port_count(ZUN_NN_PORT_INPUT); ++i) {
            zun_nn_port* port = output->get_port(ZUN_NN_PORT_INPUT, i);
            if (port == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            // Removing an edge unlists it: take the producers' ports first.
            std::vector<zun_nn_port*> producers;
            for (unsigned k = 0; k < port->pair_count(); ++k) {
                producers.push_back(port->pair_port(k));
            }
            for (zun_nn_port* producer : producers) {
                if (producer == nullptr) {
                    return ZUN_NN_ERR_INVALID;
                }
                ZUN_RETURN_IF_ERROR(graph.remove_edge(*producer, *port));
            }
        }
        ZUN_RETURN_IF_ERROR(graph.remove_node(output));
    }
    return ZUN_NN_SUCCESS;
}

// Input i of the concat is nodes[i], so the order of the list is the order in which the tiles are
// joined. Each node must have a zone for its output 0. Returns null on any failure.
zun_nn_node* zun_nn_graph_transform_dfcut_utils::add_concat_with_edges(zun_nn_graph_base& graph, tensor_zone_map& map,
                                                                      const zun_nn_tensor& tensor,
                                                                      const zun_nn_node_list& nodes, int axis,
                                                                      const std::string& name) {
    zun_nn_node* concat =
        zun_nn_transform_helper::create_node(graph, OP_NODE, CONCAT, static_cast<int>(nodes.size()), -1);
    if (concat == nullptr || concat->port_count(ZUN_NN_PORT_INPUT) != static_cast<int>(nodes.size())) {
        return nullptr;
    }
    concat->name() = name;
    concat->compiler_generated() = true;
    dfcut_zone all = dfcut_zone::empty_zone();
    for (size_t i = 0; i < nodes.size(); ++i) {
        dfcut_zone zone;
        if (nodes[i] == nullptr || graph.add_edge(*nodes[i], 0, *concat, static_cast<int>(i)) != ZUN_NN_SUCCESS ||
            !find_zone(map, nodes[i]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), zone)) {
            return nullptr;
        }
        // The union grows tile by tile: W 0..4 and W 4..8 over the same H give W 0..8. For "concat
        // h" the inputs' zones are themselves the unions stored for the rows.
        all = all.union_zone(zone);
    }
    auto* record = dynamic_cast<zun_nn_axis_properties*>(concat->properties());
    zun_nn_port* port = concat->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (record == nullptr || port == nullptr) {
        return nullptr;
    }
    record->axis() = axis;
    const zun_nn_tensor* copy = put_tensor_copy(*port, tensor);
    if (copy == nullptr) {
        return nullptr;
    }
    // The key must be the tensor held by the port, not the template, because rectify_nodes looks
    // zones up by the node's own output tensor.
    map[copy] = all;
    return concat;
}

// Sizes come from the map rather than from neighbouring nodes, so the order of the nodes does not
// matter. An output tensor without a zone fails the pass.
int zun_nn_graph_transform_dfcut_utils::rectify_nodes(zun_nn_graph_base& graph, const tensor_zone_map& map,
                                                      bool force_nhwc) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_all_nodes(nodes));
    const int source = graph.get_graph_source();
    for (zun_nn_node* node : nodes) {
        if (node->type() == OUTPUT_NODE || node->type() == INPUT_NODE || node->type() == CONSTANT_NODE) {
            continue;
        }
        for (int k = 0; k < node->port_count(ZUN_NN_PORT_OUTPUT); ++k) {
            zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, k);
            dfcut_zone zone;
            int h_axis = -1;
            int w_axis = -1;
            // find_zone has to be tested first: it rejects a null tensor before the dereference.
            if (!find_zone(map, tensor, zone) || !spatial_axes(*tensor, source, h_axis, w_axis)) {
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_tensor_shape& shape = tensor->shape();
            // Saved before the shape is overwritten, since the padding fix needs the uncut size to
            // measure a tile's distance from the far edge.
            const int uncut_h = shape[static_cast<size_t>(h_axis)];
            const int uncut_w = shape[static_cast<size_t>(w_axis)];
            // Zone ends are exclusive: W 4..8 gives a width of 4. This must precede the padding
            // fix, which reads the tile size back from this tensor.
            shape[static_cast<size_t>(w_axis)] = zone.w_end - zone.w_start;
            shape[static_cast<size_t>(h_axis)] = zone.h_end - zone.h_start;
            const node_fix fix = fix_of(node->op_type());
            if (fix == node_fix::shape_only) {
                continue;
            }
            ZUN_RETURN_IF_ERROR(fix == node_fix::slice
                                    ? zone_fix_slice_properties(*node, map, source)
                                    : zone_fix_padding_properties(*node, map, source, uncut_h, uncut_w, force_nhwc));
            tensor->valid_shape() = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

// Rewrites the slice from the two zones alone; the previous begins, ends, axes and strides are all
// replaced.
int zun_nn_graph_transform_dfcut_utils::zone_fix_slice_properties(zun_nn_node& node, const tensor_zone_map& map,
                                                                  int graph_source) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    dfcut_zone in;
    dfcut_zone out;
    int h_axis = -1;
    int w_axis = -1;
    auto* record = dynamic_cast<zun_nn_slice_properties*>(node.properties());
    if (!find_zone(map, node.get_tensor(ZUN_NN_PORT_INPUT, 0), in) || !find_zone(map, output, out) ||
        record == nullptr || !spatial_axes(*output, graph_source, h_axis, w_axis)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The input holds the zone `in`: the cut is relative to its corner.
    zun_nn_slice_vectors& cut = record->slice_vectors();
    // With an input zone of W 2..10 and an output zone of W 4..8, the slice runs from 2 to 6. All
    // four lists hold H first and W second, so they must stay in step.
    cut.begins = {out.h_start - in.h_start, out.w_start - in.w_start};
    cut.ends = {out.h_end - in.h_start, out.w_end - in.w_start};
    cut.axes = {h_axis, w_axis};
    cut.strides = {1, 1};
    return ZUN_NN_SUCCESS;
}

// Expects the node's uncut pads, and an output tensor already shrunk to its tile. The new pads
// overwrite the old ones in place.
int zun_nn_graph_transform_dfcut_utils::zone_fix_padding_properties(zun_nn_node& node, const tensor_zone_map& map,
                                                                    int graph_source, int uncut_h, int uncut_w,
                                                                    bool force_nhwc) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    auto* padded = dynamic_cast<zun_nn_padding_interface*>(node.properties());
    dfcut_zone zone;
    if (!find_zone(map, output, zone) || padded == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t tile_h = get_dimH(output, graph_source);
    const int64_t tile_w = get_dimW(output, graph_source);
    pad_pairs_row pairs_at = kWindowPairs;
    if (node.op_type() == PAD) {
        const auto row = std::find_if(std::begin(kPadNodePairs), std::end(kPadNodePairs),
                                      [graph_source](const pad_pairs_row& r) { return r.graph_source == graph_source; });
        if (row == std::end(kPadNodePairs)) {
            return ZUN_NN_ERR_INVALID;
        }
        pairs_at = *row;
    }
    zun_nn_padding& padding = padded->padding();
    const int64_t n = static_cast<int64_t>(padding.pads.size());
    int64_t w_index = n - pairs_at.w_from_end;
    int64_t h_index = n - pairs_at.h_from_end;
    // Exchanges the two positions, so the pair otherwise taken for W is treated as H and the
    // reverse.
    if (force_nhwc) {
        std::swap(w_index, h_index);
    }
    // Catches lists too short for both dimensions: with one pair and the window layout, W is at 0
    // but H would be at -1.
    if (tile_h < 0 || tile_w < 0 || w_index < 0 || h_index < 0 || w_index >= n || h_index >= n) {
        return ZUN_NN_ERR_INVALID;
    }
    auto& w_pair = padding.pads[static_cast<size_t>(w_index)];
    auto& h_pair = padding.pads[static_cast<size_t>(h_index)];
    // The leading pad loses the tile's offset and the trailing pad loses its distance to the far
    // edge. For an uncut width of 8 and pads 1 and 1, tile 0..4 gives 1 and 1 + 4 - 8 = -3 before
    // clamping, and tile 4..8 gives -3 and 1. The tile's size is passed as the limit, and 64-bit
    // sums avoid overflow.
    w_pair = {utils::clamp_to(int64_t{w_pair.first} - zone.w_start, tile_w),
              utils::clamp_to(int64_t{w_pair.second} + zone.w_end - uncut_w, tile_w)};
    h_pair = {utils::clamp_to(int64_t{h_pair.first} - zone.h_start, tile_h),
              utils::clamp_to(int64_t{h_pair.second} + zone.h_end - uncut_h, tile_h)};
    // The pads now differ from tile to tile, so the node has to carry explicit values.
    padding.type = ZUN_NN_PADDING_CUSTOM;
    return ZUN_NN_SUCCESS;
}
