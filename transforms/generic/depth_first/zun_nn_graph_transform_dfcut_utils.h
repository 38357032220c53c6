#ifndef ZUN_NN_GRAPH_TRANSFORM_DFCUT_UTILS_H
#define ZUN_NN_GRAPH_TRANSFORM_DFCUT_UTILS_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/depth_first/dfcut_segment.h"
#include "transforms/generic/depth_first/dfcut_zone.h"

// Stateless helpers of depth-first cutting: zone arithmetic over lists, the
// spatial axes of a tensor by graph source, the preparation and validation of
// the plan, the tiled skeleton graph that replaces one segment, the zones the
// tiles read (with the slices that cut them out), the concats and node fixes
// that finish a cut graph, and the splicing of a cut graph into the graph.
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

    // x clamped to [0, limit] (a limit that is not negative), as a zone
    // coordinate: zone arithmetic runs in 64 bits and is clamped to the plane.
    static int32_t clamp_to(int64_t x, int64_t limit);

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

    // ======================= plan preparation and validation ==============
    //
    // The plan as read is the parser's (segments owned by it); the prepared
    // plan holds new segments owned by the list. A segment's first name is
    // its entry node and its last name its exit node once reorder_names has
    // sorted the names by ascending node id.

    using prepared_plan = std::vector<std::unique_ptr<dfcut_segment>>;

    // More tiles than this in one segment are refused: every tile is a full
    // copy of the segment.
    static constexpr int dfcut_max_tiles = 1024;

    // The op types a segment may hold (besides CONCAT on the batch or channel
    // axis). Three types stand in it twice; only membership is ever asked.
    static constexpr std::array<zun_nn_op_type, 28> cuttable_op_types = {
        FUSED_CONVOLUTION, CONV2D,    CLIP,  ELEMENTWISE_ADD, AVGPOOL, MAXPOOL,    PAD,           RELU,
        QUANTIZE,          BATCHNORM, PRELU, SIGMOID,         HSWISH,  HARDTANH,   QUANTIZE,      POW,
        TANH,              SQRT,      CLIP,  EXP,             CLAMP,   RELUX,      LEAKYRELU,     LOG,
        SQRT,              SWISH,     FUSED_MAXPOOL,          FUSED_AVGPOOL};

    // Appends to `prepared` a copy of every segment of `plan` that cuts in at
    // least one direction (1 x 1 segments are dropped); 5 for a null segment
    // or a branch count that cannot be read.
    static int dfcut_deepcopy(const std::vector<dfcut_segment*>& plan, prepared_plan& prepared);
    // dfcut_deepcopy, then every prepared segment's names sorted by ascending
    // node id (ties keep the plan's order). 5, with the error "Couldn't find
    // nodes in the cutting plan", when a name is not in the graph.
    static int reorder_names(const zun_nn_graph_base& graph, const std::vector<dfcut_segment*>& plan,
                             prepared_plan& prepared);
    // a's id is below b's.
    static bool compare_nodes(const zun_nn_node* a, const zun_nn_node* b);
    // Appends the graph's node of each name, in name order (the first node in
    // graph order that carries the name); 5 for a segment without names or a
    // name the graph lacks.
    static int get_nodes_from_segment(const zun_nn_graph_base& graph, const dfcut_segment& segment,
                                      zun_nn_node_list& nodes);
    // 5 for a segment without names; 11, with the error "[dfcut validate]:
    // node name "%s" from cutting plan not found", for the first name the
    // graph lacks.
    static int validate_nodes_existence(const zun_nn_graph_base& graph, const dfcut_segment& segment);
    // 0 for a cuttable op type; 2 for any other type but CONCAT. A CONCAT
    // needs its axis record (else 5) and an axis, taken as unsigned, that is
    // 0 or 1 under source 1, 0 or 3 under sources 2 and 4 (else 2 and
    // "[dfcut validate]: cutting concat on axis %d not supported"); under any
    // other source 2 and "[dfcut validate]: cutting concat not supported for
    // given model source".
    static int validate_nodes_cuttability(int graph_source, const zun_nn_node& node);
    // Branch counts of at least 1 (else 5 and "[dfcut validate]: cut branches
    // less than 1"), at most dfcut_max_tiles tiles (else 2 and "[dfcut
    // validate]: cut tiles exceed limit %d"), and every node's output tensor
    // (the first node's input tensor too) at least h high and w wide (else 2);
    // 5 for a missing tensor.
    static int validate_cut_dimension(const zun_nn_graph_base& graph, const dfcut_segment& segment);
    // 5 for a null tensor; 2, with the error "[dfcut validate]: cut branches
    // larger than tensor dimensions", when its H extent is below h_count or
    // its W extent below w_count (always for a source without spatial axes).
    static int validate_tensor_dimension(int graph_source, const zun_nn_tensor* tensor, int h_count, int w_count);
    // The chain rule: from the first node, every node up to the last one is a
    // segment node with one non-constant parent and one child; the last has
    // one non-constant parent. Otherwise 2 and "[dfcut validate]: plan not
    // supported for linear cut"; 5 for a segment without names.
    static int validate_cut_linear(const zun_nn_graph_base& graph, const dfcut_segment& segment);
    // The date-kernel rule: chains, and regions whose branches leave one node
    // and rejoin at one node, every node of the segment visited on the way
    // from the first to the last node. 2 with the message of the failing
    // check; 5 for a segment without names or a missing node.
    static int validate_cut_date_kernel(const zun_nn_graph_base& graph, const dfcut_segment& segment);
    // The number of parents that are not constant nodes.
    static int num_variable_inputs(const zun_nn_node& node);

    // ======================= zones and slices =============================
    //
    // Edge zone map: per producer and consumer, the rectangle of the
    // producer's output the consumer reads. Tensor zone map: the rectangle a
    // tensor holds, in the coordinates of the uncut tensor. Both are only
    // looked up and folded into unions, never walked in key order.

    using edge_zone_map = std::map<const zun_nn_node*, std::map<const zun_nn_node*, dfcut_zone>>;
    using tensor_zone_map = std::unordered_map<const zun_nn_tensor*, dfcut_zone>;

    // The skeleton's output plane (the first output node's input) divided
    // into the segment's tiles: tile i becomes the zone from the single
    // producer of output node i to that node. 5 for a missing tensor or
    // producer, an extent that cannot be read, or as many output nodes as
    // tiles not being there.
    static int initialize_edge_zone_map(const zun_nn_graph_base& skeleton, const dfcut_segment& segment,
                                        edge_zone_map& map);
    // The rectangle of the node's input that its output zone needs:
    // convolutions and pooling widen it by their window, a pad shifts it, any
    // other op type passes it on. `force_nhwc` exchanges the two spatial
    // dimensions. 0, or the status of the rule.
    static int zone_backward(const zun_nn_node& node, const dfcut_zone& output, dfcut_zone& input, bool force_nhwc);
    // The rules behind zone_backward. 5 for a missing record, tensor, list
    // entry or size; 2 for a weight or pad input not of rank 4, and for a
    // pooling kernel of three or more entries ("3D maxpool is not
    // supported").
    static int zone_backward_conv(const zun_nn_node& node, const dfcut_zone& output, dfcut_zone& input,
                                  bool force_nhwc);
    static int zone_backward_pool(const zun_nn_node& node, const dfcut_zone& output, dfcut_zone& input,
                                  bool force_nhwc);
    static int zone_backward_pad(const zun_nn_node& node, const dfcut_zone& output, dfcut_zone& input,
                                 bool force_nhwc);
    // The window rule shared by convolution and pooling: the last stride,
    // dilation and leading pad entries act on W, the ones before on H
    // (missing: stride and dilation 1, pad 0); computed in 64 bits and
    // clamped to the input; a zone that reaches the output's end reaches the
    // input's end. 5 without both window interfaces, without strides, or for
    // a negative size.
    static int zone_backward_kernel(const zun_nn_properties* properties, const dfcut_zone& output,
                                    dfcut_zone& input, int input_w, int input_h, int kernel_w, int kernel_h,
                                    int output_w, int output_h, bool force_nhwc);
    // Gives every consumer of `node` that reads less than the union of all
    // its consumers' zones a SLICE of its own ("<node>_slice_<h_start>_
    // <w_start>_<h_end>_<w_end>") and records the zones, so that every
    // consumer of the node reads the union. 5 without factory, children,
    // zones, or for an empty union or a slice that cannot be made.
    static int insert_slices(zun_nn_graph_base& skeleton, zun_nn_node& node, edge_zone_map& map);
    // A compiler-generated SLICE named `name` (default record) between `node`
    // and `child`, its output a copy of the node's tensor marked as of unknown
    // shape; null when the node does not feed the child through exactly one
    // edge or anything is missing (a slice not yet spliced in is taken out
    // again).
    static zun_nn_node* add_slice_with_edges(zun_nn_graph_base& skeleton, zun_nn_node& node, zun_nn_node& child,
                                             const std::string& name);

    // ======================= concats and node fixes =======================

    // insert_concats, then rectify_nodes. On failure the skeleton is deleted
    // here (the caller must not touch it again) and the status returned; 5
    // for a null skeleton.
    static int rectify_graph(zun_nn_graph_base* skeleton, const dfcut_segment& segment, tensor_zone_map& map,
                             bool force_nhwc);
    // Replaces the tiles' output nodes by one output node (named as tile
    // (0, 0)'s) fed by "concat row h<i>" per tile row (along W, for more than
    // one column) and "concat h" over the rows (along H, for more than one
    // row). The concat outputs are recorded in `map`.
    static int insert_concats(zun_nn_graph_base& skeleton, const dfcut_segment& segment, tensor_zone_map& map);
    // Appends the single producer of every output node; 5 without output
    // nodes or for an output node without exactly one producer.
    static int get_last_op_nodes(const zun_nn_graph_base& graph, zun_nn_node_list& nodes);
    // Removes every output node with its incoming edges; 5 without output
    // nodes or for a missing port; else the first failing removal.
    static int remove_outputs(zun_nn_graph_base& graph);
    // A compiler-generated CONCAT named `name` over output 0 of each node, on
    // `axis`, whose output holds a copy of `tensor` recorded in `map` with the
    // union of the inputs' zones; null when anything is missing.
    static zun_nn_node* add_concat_with_edges(zun_nn_graph_base& graph, tensor_zone_map& map,
                                              const zun_nn_tensor& tensor, const zun_nn_node_list& nodes, int axis,
                                              const std::string& name);
    // Shrinks every op node's output tensors to their zones and fixes the
    // padding of windowed nodes and the vectors of slices (which then have a
    // valid shape). 5 for a missing tensor, zone or spatial axis.
    static int rectify_nodes(zun_nn_graph_base& graph, const tensor_zone_map& map, bool force_nhwc);
    // The slice cuts its output zone out of its input zone: begins and ends
    // relative to the input zone on the H and W axes, strides 1. 5 for a
    // missing tensor, zone, record or axis.
    static int zone_fix_slice_properties(zun_nn_node& node, const tensor_zone_map& map, int graph_source);
    // The padding a tile still needs: a border's pad only where the tile
    // touches that border, clamped to the tile; the padding becomes explicit.
    // 5 for a missing tensor, zone or record, or a padding record without a
    // pair at the H or W index.
    static int zone_fix_padding_properties(zun_nn_node& node, const tensor_zone_map& map, int graph_source,
                                           int uncut_h, int uncut_w, bool force_nhwc);

    // ======================= splicing =====================================
    //
    // The three steps take a changed flag, set it on success and never clear
    // it. None is rolled back.

    // Numbers the cut graph's nodes from the id of the segment's first node:
    // the slices under the input node in order, then depth first from them,
    // each node once at its first visit. Constant nodes keep their ids. 2
    // unless the cut graph has exactly one input node; 5 for a segment
    // without names, a first name the graph lacks, a child of the input node
    // that is not a SLICE, or an id past 2^31 - 1 (no id changed).
    static int subgraph_id_remapping(const zun_nn_graph_base& graph, const zun_nn_graph_base& cut,
                                     const dfcut_segment& segment, bool& changed);
    // Shifts the id of every graph node above the first node's id that is not
    // compiler-generated (variable nodes aside) by the number of op, constant
    // and variable nodes of the cut graph. 5 for a segment without names, a
    // first name the graph lacks, or a shifted id past 2^31 - 1 (no id
    // changed); the traverser's status.
    static int orig_graph_id_remapping(zun_nn_graph_base& graph, const zun_nn_graph_base& cut,
                                       const dfcut_segment& segment, bool& changed);
    // replace_subgraph, then the segment's nodes leave the graph with their
    // edges, each constant parent before the first node it feeds; a constant
    // that also feeds a node outside the segment stays, losing only its edges
    // into the segment. 5 for a name the graph lacks.
    static int subgraph_replacement(zun_nn_graph_base& graph, zun_nn_graph_base& cut, const dfcut_segment& segment,
                                    bool& changed);
    // Moves the cut graph's constant and op nodes into the graph (the cut
    // graph keeps its input and output node), feeds the nodes under its input
    // node from the entry node's producer and the exit node's consumers from
    // the node in front of its output node, each on the port pairs of the
    // edge it replaces. 2 for a wrong boundary on either graph, 5 for a
    // missing name or node; the first failing graph operation.
    static int replace_subgraph(zun_nn_graph_base& graph, const dfcut_segment& segment, zun_nn_graph_base& cut);
    // Removes the node's edges to its parents (ZUN_NN_PORT_INPUT) or its
    // children (ZUN_NN_PORT_OUTPUT) of port `index` (-1: all); 5 for another
    // port type; the first failing read or removal.
    static int disconnect_node(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_port_type type, int index);

private:
    // Name to node over the whole graph, the first node in graph order for a
    // repeated name (what get_node_by_name answers), so that a segment's
    // names are looked up in one pass over the graph.
    using name_index = std::unordered_map<std::string, zun_nn_node*>;
    static name_index index_names(const zun_nn_graph_base& graph);
    // The indexed node of that name, or null.
    static zun_nn_node* find_name(const name_index& index, const std::string& name);

    // Sets a deep copy of `tensor` on `port`; the copy, or null (nothing set)
    // when it cannot be made.
    static zun_nn_tensor* put_tensor_copy(zun_nn_port& port, const zun_nn_tensor& tensor);
};

#endif
