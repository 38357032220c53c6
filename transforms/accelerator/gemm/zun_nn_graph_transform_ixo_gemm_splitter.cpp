/*
 * Replaces a large fused matrix product with a grid of smaller ones whose results are concatenated
 * back into the original output. For each node the tile lists and the roles of its tensors are
 * read first, and the refusals are decided while the graph is still untouched. Then the weight,
 * input and bias are sliced, one clone of the node is made per pair of weight and input tile, and
 * the results are joined along N and then along M. Finally the consumers and the output tensor
 * move to the last node of the grid, and the original is removed. The order matters because the
 * clones are made from the original node, which must stay whole until the grid is complete.
 */
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_splitter.h"

#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"
#include "lowering/tiling/ixo_data_split_config.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;
using accel_util = zun_nn_accel_transform_util;
using unheld_tensor = accel_util::unheld_tensor;

constexpr uint32_t kFirstSplitVersion = 4;
constexpr int kBiasSplitDim = 0;
constexpr int kMatrixRank = 2;

// `tensor` on output 0 of the node; deleted when the port refuses it.
bool set_output(zun_nn_node& node, unheld_tensor tensor) {
    zun_nn_port* port = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (tensor == nullptr || port == nullptr || port->set_tensor(tensor.get()) != ZUN_NN_SUCCESS) {
        return false;
    }
    // Ownership is given up once the port has accepted the tensor; on the failure path above, the
    // smart pointer still holds it and frees it.
    tensor.release();
    return true;
}

// A new output tensor named, typed and quantized like `like`.
bool set_output_like(zun_nn_factory& factory, zun_nn_node& node, const zun_nn_tensor& like) {
    return set_output(node,
                      unheld_tensor(factory.create_tensor(like.name(), like.get_data_type(), {}, like.quantization())));
}

// Output 0's shape worked out afresh.
bool infer_output(zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return false;
    }
    // The shape is marked invalid first, so that one which came with a copied tensor is not taken
    // for the shape of the smaller result.
    output->valid_shape() = false;
    bool changed = false;
    return node.infer_shape(changed) == ZUN_NN_SUCCESS;
}

// Moves every edge from `from` to its consumers onto the same ports of `to`;
// the first failing graph call ends it.
int move_consumers(zun_nn_graph_base& graph, zun_nn_node& from, zun_nn_node& to) {
    for (zun_nn_node* child : from.children(-1)) {
        // The port pairs are read before the edges are removed, as they are the record of which
        // inputs the child was reading. A child that reads the output on two ports gets both back
        // on the new node.
        zun_nn_port_index_pairs pairs;
        ZUN_RETURN_IF_ERROR(graph.connected_ports(from, *child, pairs));
        ZUN_RETURN_IF_ERROR(graph.remove_edge(from, *child, pairs));
        ZUN_RETURN_IF_ERROR(graph.add_edge(to, *child, pairs));
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_gemm_splitter::zun_nn_graph_transform_ixo_gemm_splitter(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "super_gemm_splitter") {
    mInfo = "Split super gemm to offload to hw";
}

int zun_nn_graph_transform_ixo_gemm_splitter::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                        bool& changed) {
    uint32_t version = 0;
    // Without a compiler the option cannot be read and the pass fails; with an older accelerator
    // it succeeds and leaves the graph alone.
    ZUN_RETURN_IF_ERROR(accel_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    if (version < kFirstSplitVersion) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list gemms;
    int listed = graph.get_op_nodes(gemms, FUSED_GEMM);
    for (zun_nn_node* node : gemms) {
        const int status = listed | (node != nullptr ? split_gemm(graph, *node, changed) : ZUN_NN_ERR_INVALID);
        ZUN_RETURN_IF_ERROR(status);
        listed = ZUN_NN_SUCCESS;
    }
    return listed;
}

int zun_nn_graph_transform_ixo_gemm_splitter::split_gemm(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed) {
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* bias = nullptr;
    zun_nn_tensor* output = nullptr;
    if (gemm_utils::get_gemm_tensors(node, input, weight, bias, output) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (input->get_data_type() == ZUN_NN_INT32 || weight->get_data_type() == ZUN_NN_INT32) {
        return ZUN_NN_SUCCESS;
    }
    // The first list tiles the weight along M, and its rows also cut the bias; the second tiles
    // the input along N. Three M tiles and two N tiles give six smaller GEMMs.
    ixo_split_config_list mxk;
    ixo_split_config_list nxk;
    ZUN_RETURN_IF_ERROR(gemm_utils::get_splits(node, SPLIT_CONFIG_SPLIT_ONLY, mxk, nxk));
    if (mxk.empty() || nxk.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both lists must hold a single tile for the node to be left whole. With one M tile and two N
    // tiles it is still split, and the weight and bias are then read uncut.
    if (mxk.size() == 1 && nxk.size() == 1) {
        return ZUN_NN_SUCCESS;
    }
    if (mxk.back().row_pad != 0 || mxk.back().col_pad != 0) {
        zun_nn_logging::info("GEMM padding not handled, skipping splitting.");
        return ZUN_NN_SUCCESS;
    }

    // Everything the split reads, before anything is edited.
    split_roles roles;
    ZUN_RETURN_IF_ERROR(read_roles(node, *input, *weight, roles));
    // Every smaller GEMM needs its bias tile.
    if (roles.bias == nullptr || bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The bias is cut along its dimension 0 with the row ranges of the M tiles, so that dimension
    // has to be as long as the weight's M. A bias [1, M] with M above 1 does not qualify. The rank
    // is tested first because a shape without dimensions has no element 0.
    if (bias->rank() < 1 || bias->shape()[0] != weight->shape()[static_cast<size_t>(roles.weight_m)]) {
        return ZUN_NN_SUCCESS;
    }
    // A node without consumers is refused here, before any SLICE enters the graph, as there would
    // be nobody to hand the joined result to.
    if (node.children(-1).empty()) {
        return ZUN_NN_ERR_INVALID;
    }

    zun_nn_node_list weight_tiles;
    zun_nn_node_list input_tiles;
    zun_nn_node_list bias_tiles;
    if (create_slice_nodes(graph, roles.weight, roles.weight_m, mxk, weight_tiles) != ZUN_NN_SUCCESS ||
        create_slice_nodes(graph, roles.input, roles.input_n, nxk, input_tiles) != ZUN_NN_SUCCESS ||
        create_slice_nodes(graph, roles.bias, kBiasSplitDim, mxk, bias_tiles) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // The result is a CONCAT or, if a single GEMM were enough, that GEMM; either way its output 0
    // stands for the whole product.
    zun_nn_node* last = join_grid(graph, node, roles, weight_tiles, input_tiles, bias_tiles);
    if (last == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The consumers leave the node before it is removed, and a failure here returns with the
    // original node still in the graph.
    ZUN_RETURN_IF_ERROR(move_consumers(graph, node, *last));
    // The three statuses are ORed, so a failure in one step does not stop the others. The edit
    // counts as a change even then, because the consumers have already moved.
    const int status = zun_nn_transform_helper::replace_output_tensor(*last, 0, output) |
                       zun_nn_transform_helper::remove_input_edges(graph, node) | graph.remove_node(&node);
    changed = true;
    return status;
}

int zun_nn_graph_transform_ixo_gemm_splitter::read_roles(const zun_nn_node& node, const zun_nn_tensor& input,
                                                         const zun_nn_tensor& weight, split_roles& roles) {
    // The K indices come with the same query but are not kept: the split cuts along M and N, and
    // each tile's column range covers the other dimension.
    int weight_k = -1;
    int input_k = -1;
    zun_nn_node* first = nullptr;
    zun_nn_node* second = nullptr;
    // The queries are chained, so the first failure skips the rest and the roles may be half
    // filled. The caller drops them in that case.
    const bool read = gemm_utils::get_gemm_dimension_indices(node, roles.weight_m, weight_k, roles.input_n, input_k,
                                                             roles.output_m, roles.output_n) == ZUN_NN_SUCCESS &&
                      gemm_utils::get_gemm_nodes(node, first, second, roles.bias) == ZUN_NN_SUCCESS &&
                      gemm_utils::get_gemm_port_indices(node, roles.input_port, roles.weight_port) == ZUN_NN_SUCCESS;
    if (!read || !accel_util::has_dimension(weight, roles.weight_m) ||
        !accel_util::has_dimension(input, roles.input_n)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Each operand is cut by its own role, whichever port it is on.
    roles.input = roles.input_port == 0 ? first : second;
    // The two producers arrive in port order. If the input is on port 1, the first producer feeds
    // the weight and the second the input, and the two are swapped here so that each gets the tile
    // list meant for it.
    roles.weight = roles.input_port == 0 ? second : first;
    return ZUN_NN_SUCCESS;
}

// Builds the grid row by row, where a row is one weight tile against all input tiles. With three
// weight tiles and two input tiles it makes six GEMMs, three CONCATs of two parts along N and one
// CONCAT of three parts along M. The tile order is the order of the parts, so the values land
// where the unsplit product would have put them.
zun_nn_node* zun_nn_graph_transform_ixo_gemm_splitter::join_grid(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                 const split_roles& roles,
                                                                 const zun_nn_node_list& weight_tiles,
                                                                 const zun_nn_node_list& input_tiles,
                                                                 const zun_nn_node_list& bias_tiles) {
    zun_nn_node_list rows;
    for (size_t i = 0; i < weight_tiles.size(); ++i) {
        zun_nn_node_list row;
        for (zun_nn_node* input_tile : input_tiles) {
            // The position in this list is the input port of the new GEMM, so the tiles are placed
            // by port number and not by role order.
            zun_nn_node_list sources(3, nullptr);
            sources[static_cast<size_t>(roles.input_port)] = input_tile;
            sources[static_cast<size_t>(roles.weight_port)] = weight_tiles[i];
            // The bias tile goes with the weight tile, since both are cut along M; all GEMMs of a
            // row share it.
            sources[gemm_utils::OP_PORT_BIAS] = bias_tiles[i];
            row.push_back(insert_gemm_node(graph, node, sources));
            if (row.back() == nullptr) {
                return nullptr;
            }
        }
        // A row of one GEMM needs no CONCAT and stands for itself.
        rows.push_back(row.size() == 1 ? row.front() : insert_concat_node(graph, node, row, roles.output_n));
        if (rows.back() == nullptr) {
            return nullptr;
        }
    }
    return rows.size() == 1 ? rows.front() : insert_concat_node(graph, node, rows, roles.output_m);
}

int zun_nn_graph_transform_ixo_gemm_splitter::create_slice_nodes(zun_nn_graph_base& graph, zun_nn_node* producer,
                                                                 int axis, const ixo_split_config_list& tiles,
                                                                 zun_nn_node_list& out) {
    if (tiles.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Sized before the producer is looked at, so the caller can index the list by tile even when
    // its entries are null.
    out.assign(tiles.size(), nullptr);
    if (producer == nullptr) {
        return ZUN_NN_SUCCESS;  // nothing to cut: the consumers of the tiles refuse the gaps
    }
    // A single tile spans the whole tensor, so the producer is used directly and no SLICE is spent
    // on a plain copy.
    if (tiles.size() == 1) {
        out.front() = producer;
        return ZUN_NN_SUCCESS;
    }
    for (size_t i = 0; i < tiles.size(); ++i) {
        out[i] = insert_slice_node(graph, producer, axis, tiles[i]);
        if (out[i] == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The inserters below keep their node only once it is complete: a guard
// takes a node that failed half-way out of the graph again.

zun_nn_node* zun_nn_graph_transform_ixo_gemm_splitter::insert_slice_node(zun_nn_graph_base& graph,
                                                                         zun_nn_node* producer, int axis,
                                                                         const ixo_split_config& tile) {
    const zun_nn_tensor* whole = producer != nullptr ? producer->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    zun_nn_node* slice = nullptr;
    if (whole == nullptr ||
        zun_nn_transform_helper::create_generated_node(graph, OP_NODE, SLICE, -1, -1, slice) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    // From here on each early return takes the half-built SLICE out of the graph again, until keep
    // is called at the end.
    zun_nn_generated_node_guard guard(graph, slice);
    slice->name() =
        producer->name() + "_slice_" + std::to_string(tile.row_start) + "_to_" + std::to_string(tile.row_end);
    slice->id() = producer->id();
    auto* record = dynamic_cast<zun_nn_slice_properties*>(slice->properties());
    if (record == nullptr || !set_output_like(factory(), *slice, *whole) ||
        graph.add_edge(*producer, 0, *slice, 0) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    // Rows along the axis, the tile's columns along the other dimension.
    zun_nn_slice_vectors& box = record->slice_vectors();
    // The other dimension of a matrix is 1 minus the axis: axis 1 gives the axes {1, 0}. Begins
    // and ends follow that order, so rows 128 to 256 and columns 0 to 64 cut dimension 1 from 128
    // to 256 and dimension 0 from 0 to 64.
    box.axes = {axis, kMatrixRank - 1 - axis};
    box.begins = {tile.row_start, tile.col_start};
    box.ends = {tile.row_end, tile.col_end};
    box.strides = {1, 1};
    // The shape is inferred last, because it follows from both the input edge and the box filled
    // in above.
    if (!infer_output(*slice)) {
        return nullptr;
    }
    guard.keep();
    return slice;
}

zun_nn_node* zun_nn_graph_transform_ixo_gemm_splitter::insert_gemm_node(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                        const zun_nn_node_list& sources) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_node* gemm = nullptr;
    // The clone is made in the last condition, after the sources and the output have been checked,
    // so a refused call creates no node that would have to be freed.
    if (sources.size() < 2 || sources[0] == nullptr || sources[1] == nullptr || output == nullptr ||
        accel_util::adopt_generated_node(graph, node.clone(), gemm) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    zun_nn_generated_node_guard guard(graph, gemm);
    gemm->name() = "gemm_" + sources[0]->name() + "_" + sources[1]->name();
    // The order of the conditions counts: the output tensor must be on its port and the inputs
    // connected before the shape of the tile's product can be inferred from them.
    if (!set_output(*gemm, unheld_tensor(output->clone(false))) ||
        zun_nn_transform_helper::add_edges(graph, sources, *gemm) != ZUN_NN_SUCCESS || !infer_output(*gemm)) {
        return nullptr;
    }
    guard.keep();
    return gemm;
}

zun_nn_node* zun_nn_graph_transform_ixo_gemm_splitter::insert_concat_node(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                          const zun_nn_node_list& parts, int axis) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_node* concat = nullptr;
    if (output == nullptr ||
        zun_nn_transform_helper::create_generated_node(graph, OP_NODE, CONCAT, static_cast<int>(parts.size()), -1,
                                                       concat) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    zun_nn_generated_node_guard guard(graph, concat);
    concat->name() = "concat";
    concat->id() = node.id();
    auto* record = dynamic_cast<zun_nn_axis_properties*>(concat->properties());
    // The parts carry copies of the node's output tensor, so giving the CONCAT the same type and
    // quantization lets it join their values without rescaling.
    if (record == nullptr || !set_output_like(factory(), *concat, *output) ||
        zun_nn_transform_helper::add_edges(graph, parts, *concat) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    // The axis must be set before the shape is inferred, as it decides which dimension adds up:
    // parts of 384 and 116 along it give 500.
    record->axis() = axis;
    if (!infer_output(*concat)) {
        return nullptr;
    }
    guard.keep();
    return concat;
}
