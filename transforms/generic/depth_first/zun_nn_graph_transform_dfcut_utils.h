#ifndef ZUN_NN_GRAPH_TRANSFORM_DFCUT_UTILS_H
#define ZUN_NN_GRAPH_TRANSFORM_DFCUT_UTILS_H

#include <unordered_map>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/depth_first/dfcut_segment.h"
#include "transforms/generic/depth_first/dfcut_zone.h"

// Stateless helpers of depth-first cutting: zone arithmetic over lists, the
// spatial axes of a tensor by graph source, and the tiled skeleton graph that
// replaces one segment.
//
// Spatial axes. The cutting takes a tensor's layout from the graph source,
// not from its shape annotation. With r the tensor's rank:
//   source 1 or 3 (channels before rows): H at r - 2, W at r - 1;
//   source 2 or 4 (channels last):        H at r - 3, W at r - 2;
//   any other source:                     no axis (-1).
//
// The skeleton. A segment cut h x w becomes one new graph holding one input
// node and, per tile (i, j) in row-major order, a full copy of the segment's
// stand-alone subgraph: every node but the input node copied and named
// "<name>_<i>_<j>", its constants and its output node included, with the
// subgraph's edges between the copies and every tile's first nodes fed by the
// one shared input node. Tensors keep their uncut shapes; the later cutting
// steps slice, concatenate and shrink them. Because nodes are added tile by
// tile, the skeleton's output nodes stand in tile order, tile (i, j) at
// position i * w + j.
class zun_nn_graph_transform_dfcut_utils {
public:
    // Subgraph node to its copy in one tile of the skeleton. Only looked up.
    using node_map = std::unordered_map<const zun_nn_node*, zun_nn_node*>;

    // The union of every zone of the list, starting from the empty zone (so
    // an empty list gives the empty zone).
    static dfcut_zone find_union_zone(const std::vector<dfcut_zone>& zones);

    // The tensor's extent along H (W): -1 for a null tensor, a shape of fewer
    // than three dimensions, a source without spatial axes, or an axis past
    // the shape.
    static int get_dimH(const zun_nn_tensor* tensor, int graph_source);
    static int get_dimW(const zun_nn_tensor* tensor, int graph_source);

    // The tensor axis of H (dimension 0) or W (dimension 1) for a tensor of
    // that rank; -1 for any other dimension, a source without spatial axes or
    // a rank too small to hold the axis.
    static int get_spatial_dim_index(int dimension, int rank, int graph_source);

    // The stand-alone subgraph of the segment's nodes (owned by the caller;
    // named "<graph>_subgraph", graph source copied); null for a segment
    // without names or when the subgraph cannot be made.
    static zun_nn_graph_base* create_subgraph_for_segment(const zun_nn_graph_base& graph, const dfcut_segment& segment);

    // The skeleton of `subgraph` for the segment's branch counts, named
    // "<subgraph name>_cut", with the subgraph's graph source; owned by the
    // caller. Every node in it is compiler-generated. Null, with nothing of the
    // skeleton left behind, when the subgraph has not exactly one input and
    // one output node, the graph or a node cannot be made or is refused, a
    // node other than an output node has not exactly one output port with a
    // tensor, or an edge cannot be copied (then also the error "Couldn't copy
    // subgraph edges"). Neither argument is changed.
    static zun_nn_graph_base* build_skeleton_graph(const zun_nn_graph_base& subgraph, const dfcut_segment& segment);

    // Joins the copies in `to` the way their originals are joined in `from`,
    // producer by producer in `from`'s graph order, each edge with its port
    // pairs. 5 for a node (or a child) that the map lacks or maps to null. An
    // edge whose port pairs cannot be read, and every later edge of the same
    // producer, is not copied and is named in the warning "Couldn't copy edge
    // between node %s (id: %d) and node %s (id: %d) to subgraph"; the copy
    // then stops after that producer with the failing status.
    static int copy_subgraph_edges(const zun_nn_graph_base& from, zun_nn_graph_base& to, const node_map& map);

    // Gives `target`'s output port 0 a deep copy (fresh id) of `source`'s one
    // output tensor; 5 unless `source` has exactly one output port holding a
    // tensor and `target` has an output port 0; 1 when the copy cannot be made.
    static int copy_output_tensor(const zun_nn_node& source, zun_nn_node& target);
};

#endif
