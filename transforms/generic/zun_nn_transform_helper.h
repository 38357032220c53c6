#ifndef ZUN_NN_TRANSFORM_HELPER_H
#define ZUN_NN_TRANSFORM_HELPER_H

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_shape.h"

class vorn_limits;
class zun_nn_graph;
class zun_nn_graph_base;
class zun_nn_node_base;
class zun_nn_port;
class zun_nn_port_base;
class zun_nn_tensor;

// The graph-editing toolbox every transform edits graphs with: edge surgery
// (bypassing, injecting, swapping and replacing nodes, moving tensors between
// ports), node and tensor creation through the factory, generated nodes
// spliced in front of an input or behind an output, the accumulator scales of
// fused operators, and the questions the layout and reduction transforms ask
// about transposes, squeezes and neighbours. Static operations only; never
// instantiated, no state.
//
// Words used below:
//  - parents / children: the distinct producer / consumer nodes of a node
//    over all its ports, in port order (zun_nn_node::parents(-1),
//    children(-1)); one node connected through two ports counts once.
//  - move an edge: remove it, then add the same port pair from or to another
//    node. Adding an edge makes the input port take the producer's tensor;
//    removing the last edge of an input port empties it.
//  - splice: put a node between a port and its neighbours with
//    insert_node_before / insert_node_after.
//  - generated node: marked compiler-generated, named after the node it
//    serves plus a fixed suffix, carrying that node's id (a node placed in
//    front of an input carries the id of that input's single producer).
//
// Ownership: the graph owns its nodes, ports hold counted references on their
// tensors. A node or tensor an operation creates belongs to the graph (node)
// or to the port it was set on (tensor) when the operation returns; one that
// could not be handed over is deleted by the operation. The helpers own
// nothing.
//
// Removal rule: no operation takes a node out of a graph while it still has
// edges; remaining edges are removed first (remove_node_with_edges), so no
// consumer input is left holding the tensor of a node that is gone and no
// tensor keeps a stale graph-output flag. A constant producer leaves the graph
// only once nothing consumes it any more.
//
// Statuses (ir/zun_nn_status.h): 0 success; 1 the factory could not make a
// node or tensor; 2 the edit is not possible in this configuration; 4 a value
// or shape does not match (scalar comparison); 5 a missing node, port, tensor
// or property record, or an invalid argument; statuses of graph calls are
// passed on, often ORed together. Node surgery does not roll back: an edit
// that fails half-way leaves the graph as far as it got, each operation below
// says how far. Inserters of generated nodes are cleaner: one that fails
// before its node is spliced in, or whose splice leaves the node without a
// consumer, takes that node (and any constant it made for it) out of the
// graph again, so no generated node is left unconnected.
//
// Implementation: zun_nn_transform_helper.cpp (node surgery),
// zun_nn_transform_helper_insert.cpp (generated nodes, accumulator scales),
// zun_nn_transform_helper_query.cpp (queries).
class zun_nn_transform_helper {
public:
    zun_nn_transform_helper() = delete;

    // ======================= node surgery ===============================

    // Cuts `node` out of the data path: its children get their inputs from
    // the node's data producer P instead.
    //   P is the only parent, whatever its node type; with several parents,
    //   the one op or input node among them (constant, output and variable
    //   parents are ignored).
    // 5 without parent or without an op/input parent; 2 (info message
    // "Couldn't bypass node %s (id: %d) as it has multiple parents") with two
    // op/input parents, or when P feeds the node through other than exactly
    // one edge. Then the edge P -> node is removed and every edge node -> c is
    // moved to come from P's port. Result: the OR of the last child's moves,
    // or the removal's status without children. The node stays in the graph
    // with its other input edges (constants); the caller removes it.
    // Nothing changes before the checks pass; a failing move stops at the
    // next child.
    static int bypass_node(zun_nn_graph& graph, zun_nn_node& node);
    // bypass_node, then the node leaves the graph with whatever edges remain.
    // A refused bypass keeps the node where it is, with its status: removing
    // it anyway would leave its consumers without producer.
    static int bypass_and_remove(zun_nn_graph& graph, zun_nn_node& node);

    // Moves `a` behind `b`: bypass a, then inject a after b for the children
    // of b's output 0 (a's input 0 and output 0). A refused bypass ends the
    // call with its status (the graph is unchanged when the bypass refused
    // before editing); else the injection's status.
    static int swap_node(zun_nn_graph& graph, zun_nn_node& a, zun_nn_node& b);

    // Splices `new_node` (already in the graph) between `node` and the listed
    // children: every edge node -> child moves to come from the new node's
    // output `new_output`, then the node's output that fed them is joined to
    // the new node's input `new_input`. 2 when the edges leave the node
    // through different outputs (the edges met before stay moved); an empty
    // child list leaves no output to join and the graph refuses the edge (5,
    // logged); otherwise the first failing listing or addition, or the final
    // edge's status.
    static int inject_node_after(zun_nn_graph& graph, zun_nn_node& node, const zun_nn_node_list& children,
                                 zun_nn_node& new_node, int new_input, int new_output);
    // inject_node_after(p, {node}) for each listed parent p; the status of the
    // last injection (earlier ones are not kept), 0 for an empty list.
    static int inject_node_before(zun_nn_graph& graph, zun_nn_node& node, const zun_nn_node_list& parents,
                                  zun_nn_node& new_node, int new_input, int new_output);

    // Splices `new_node` (already in the graph) behind output `output` of
    // `node`: the new node is marked compiler-generated, its output port
    // `new_output` takes a deep copy of that output's tensor renamed to
    // `tensor_name`, and it is injected after the node for all children of
    // that output. Afterwards its input holds the node's tensor and the
    // consumers hold the copy. 5 when the node's tensor or port, either new
    // port, or the copy is missing (graph unchanged but for the mark); else
    // the injection's status.
    static int insert_node_after(zun_nn_graph& graph, zun_nn_node& node, int output, zun_nn_node_base& new_node,
                                 const std::string& tensor_name, int new_input, int new_output);
    // The mirror image on input `input`: the copy of that input's tensor goes
    // on the new node's output and the new node is injected after each
    // parent of that input; the consumer then reads the copy. The status of
    // the last injection, 0 when the input has no parent.
    static int insert_node_before(zun_nn_graph& graph, zun_nn_node& node, int input, zun_nn_node_base& new_node,
                                  const std::string& tensor_name, int new_input, int new_output);

    // Puts `new_node` in the place of `old_node`: it takes the old node's id
    // first (also when the call then fails), then every input and output edge
    // on the same port pairs, one neighbour at a time. 2 when the port counts
    // differ (no edge moved); else the first failing listing or move. The
    // old node stays in the graph, without edges; the caller removes it.
    static int replace_node(zun_nn_graph& graph, zun_nn_node& old_node, zun_nn_node& new_node);

    // Swaps an operator for its static twin whose data input and output sit
    // at index 0: every edge of the old node goes, its constant parents leave
    // the graph once they feed nothing else (the producer of input 0 stays,
    // whatever its type), the producers of the old input 0 feed the new input
    // 0, the new output 0 takes the old output-0 tensor and feeds the old
    // consumers (which keep their tensor), and the old node is removed. 5,
    // with the graph unchanged, for a null node, a missing port 0 on either
    // node, or a paired port without owner; else the OR of the edge edits and
    // the removal (the first failing edge removal ends the call).
    static int replace_dynamic_op_node(zun_nn_graph_base& graph, zun_nn_node* old_node, zun_nn_node* new_node);

    // Set `tensor` (null detaches) on a port and on every port paired with
    // it, so both ends of its edges hold it. Where such a port is an output
    // node's input, the graph-output flag goes with it: the new tensor gains
    // it, the tensor the port held loses it. 5 for a missing port; else the
    // OR of the set_tensor statuses.
    static int replace_input_tensor(zun_nn_node& node, int input, zun_nn_tensor* tensor);
    static int replace_output_tensor(zun_nn_node& node, int output, zun_nn_tensor* tensor);
    static int replace_tensor(zun_nn_port_base& port, zun_nn_tensor* tensor);

    // Drops the constant feeding input `input`: 0 when nothing feeds it; 5
    // when more than one node or a node that is not a constant does. The
    // edge goes; the constant leaves the graph unless it still feeds another
    // port. The OR of both.
    static int remove_constant_input_node(zun_nn_graph& graph, zun_nn_node& node, int input);
    // Removes `node` with its constants: the edges from its constant parents
    // go (a constant that then feeds nothing leaves the graph; the first
    // failure stops this step), the node is bypassed and removed with its
    // remaining edges, whatever happened before. The OR of the last status
    // of the first step, the bypass and the removal.
    static int remove_node_and_input_constants(zun_nn_graph& graph, zun_nn_node& node);
    // Removes the node's remaining input and output edges, then the node
    // (which is deleted). The OR of the edge removals and the removal.
    static int remove_node_with_edges(zun_nn_graph& graph, zun_nn_node& node);

    // Joins output 0 of sources[i] to input i of `node`, for i = 0, 1, ...;
    // 5 at once for a null source or an input that already holds a tensor
    // (the edges added before stay); else the OR of the additions.
    static int add_edges(zun_nn_graph& graph, zun_nn_node_list sources, zun_nn_node& node);
    // Remove every edge between the node and each parent (each child); the
    // first failing listing or removal ends the loop with its status.
    static int remove_input_edges(zun_nn_graph& graph, zun_nn_node& node);
    static int remove_output_edges(zun_nn_graph& graph, zun_nn_node& node);

    // A new compiler-generated node from the factory (counts of -1: the
    // class's default ports) added to the graph, which owns it; the second
    // form names it and sets its id. Null when there is no factory or node,
    // or the graph refuses it (the node is then deleted).
    static zun_nn_node* create_node(zun_nn_graph& graph, zun_nn_node_type type, zun_nn_op_type op, int inputs,
                                    int outputs);
    static zun_nn_node* create_node(zun_nn_graph& graph, const std::string& name, unsigned id,
                                    zun_nn_node_type type, zun_nn_op_type op, int inputs, int outputs);
    // A new factory tensor set on `port` (which then holds it); null when
    // none could be made or set (the tensor is then deleted).
    static zun_nn_tensor* create_tensor(zun_nn_port& port, const std::string& name, zun_nn_data_type data_type,
                                        const zun_nn_tensor_shape& shape, const zun_nn_quant& quant);

    // ======================= generated nodes =============================
    //
    // Each inserter creates an op node of the class's default ports, adds it
    // to the graph, names it (suffixes below), marks it compiler-generated,
    // gives it the id of the node it serves (in front of an input: the id of
    // that input's single producer, 5 without exactly one), fills its record
    // (5 without one) and splices it at data input 0 and output 0 under the
    // name of the tensor on the port (5 without a tensor): its output holds a
    // deep copy of that tensor, so tensor names repeat after these inserters.
    // A failure up to here, or a splice that found no consumer to feed (an
    // output without consumers: 5 from the graph), leaves no node behind;
    // a splice that failed half-way keeps the node. Where a shape step
    // follows, the new output's valid-shape flag is cleared, the node infers
    // its shape and, when its input is constant, the output gets zero-filled
    // storage for constant folding to fill; the result is the OR of the
    // splice, the inference and the allocation (the step also runs after a
    // failed splice). Without a factory: 5.
    //
    //   inserter                        op           node name suffix
    //   insert_requant_before/_after    QUANTIZE     "requant_before" / "requant_after"
    //   insert_nop_after                NOP          "nop_after"
    //   insert_squeeze_unsqueeze_*      (UN)SQUEEZE  "_squeeze" or "_unsqueeze", + "_before" / "_after"
    //   insert_pad_before/_after        PAD          "_pad_before" / "_pad_after"
    //   insert_slice_before/_after      SLICE        "_slice_before" / "_slice_after"
    //   insert_reshape_before/_after    RESHAPE      "_reshape_before" / "_reshape_after"

    // The new output takes the record's data type and the record; no shape
    // step. 0, or the splice's failure at once.
    static int insert_requant_before(zun_nn_graph& graph, zun_nn_node& node, int input, const zun_nn_quant& quant);
    static int insert_requant_after(zun_nn_graph& graph, zun_nn_node& node, int output, const zun_nn_quant& quant);
    // The in-place flag of the NOP's accelerator annotation becomes
    // `inplace` (5 without annotation); the splice's status; no shape step.
    static int insert_nop_after(zun_nn_graph& graph, zun_nn_node& node, int output, bool inplace);
    // SQUEEZE (`squeeze`) or UNSQUEEZE with `axes`. Before: `shape` is not
    // used. After: the node's output tensor (the new node's input) takes
    // `shape` before the inference.
    static int insert_squeeze_unsqueeze_before(zun_nn_graph& graph, zun_nn_node& node, const int& input,
                                               const std::vector<int32_t>& axes, const zun_nn_tensor_shape& shape,
                                               const bool& squeeze);
    static int insert_squeeze_unsqueeze_after(zun_nn_graph& graph, zun_nn_node& node, const int& output,
                                              const std::vector<int32_t>& axes, const zun_nn_tensor_shape& shape,
                                              const bool& squeeze);
    // A PAD with a copy of `padding`; `annotation` goes on its op ports 0 and
    // 2 (data input and output).
    static int insert_pad_before(zun_nn_graph& graph, zun_nn_node& node, int input, const zun_nn_padding& padding,
                                 const zun_nn_shape_annotation& annotation);
    static int insert_pad_after(zun_nn_graph& graph, zun_nn_node& node, int output, const zun_nn_padding& padding,
                                const zun_nn_shape_annotation& annotation);
    // A SLICE with the four vectors. After: the shape step runs only with
    // `reinfer`; otherwise the result is the splice's and the output keeps
    // the unsliced shape of the copy.
    static int insert_slice_before(zun_nn_graph& graph, zun_nn_node& node, int input,
                                   const zun_nn_slice_vectors& slice);
    static int insert_slice_after(zun_nn_graph& graph, zun_nn_node& node, int output,
                                  const zun_nn_slice_vectors& slice, bool reinfer);
    // A RESHAPE whose input 1 is fed by an INT64 constant holding `shape`
    // (insert_const_node). Before: the reshape's output and the node's input
    // take a new tensor (the input's name, type and quantization, `shape`).
    // After: the node's output takes a new tensor of its input 0's shape and
    // the reshape's output keeps the old output tensor, so consumers see the
    // old shape. No factory: 5; no node or tensor: 1; the OR of the splice and
    // the tensor sets (5 for a missing port).
    static int insert_reshape_before(zun_nn_graph& graph, zun_nn_node& node, int input,
                                     const zun_nn_tensor_shape& shape);
    static int insert_reshape_after(zun_nn_graph& graph, zun_nn_node& node, int output,
                                    const zun_nn_tensor_shape& shape);

    // Transposes named `name` with the node's id. insert_transpose_after: a
    // new tensor of the old one's name, type and quantization, the permuted
    // shape and `layout` goes on the transpose's output, which feeds every
    // consumer of output `output`. 5 for a missing tensor, port or record or
    // a permutation that is not one of the tensor's rank (nothing added); 1
    // when nothing could be made; else the OR of the set and the injection.
    static int insert_transpose_after(zun_nn_graph& graph, zun_nn_node& node, const std::vector<int32_t>& permutation,
                                      int output, const std::string& name, const zun_nn_data_layout& layout);
    // The node's output takes a new tensor of `shape` and `layout` (the old
    // name, type and quantization) and the transpose's output the old one, so
    // consumers keep their tensor. The permutation is not checked.
    static int insert_transpose_after_with_input_tensor(zun_nn_graph& graph, zun_nn_node& node,
                                                        const std::vector<int32_t>& permutation, int output,
                                                        const std::string& name, const zun_nn_data_layout& layout,
                                                        const zun_nn_tensor_shape& shape);
    // insert_transpose_after, named "transpose", on the producer output that
    // feeds input `input`: every consumer of that output gets the transpose.
    // 5 when the input has no producer.
    static int insert_transpose_before(zun_nn_graph& graph, zun_nn_node& node, const std::vector<int32_t>& permutation,
                                       int input, const zun_nn_data_layout& layout);
    // A transpose behind output `port` whose output takes a new tensor of
    // input `port`'s name, type and quantization and the given shape and
    // layout. 5 without that output port or input tensor.
    static int insert_transpose_before_with_output_tensor(zun_nn_graph& graph, zun_nn_node& node,
                                                          const std::vector<int32_t>& permutation, int port,
                                                          const std::string& name, const zun_nn_data_layout& layout,
                                                          const zun_nn_tensor_shape& shape);

    // A compiler-generated constant node named "const_zero_<tensor id>"
    // holding zeros of `shape` and `data_type` (requantized onto `quant`
    // unless FLOAT32), joined to each listed input port in order. 1 when no
    // node or tensor could be made, 5 when the graph refuses the node or a
    // port is missing, else the first failing edge's status (the edges
    // before it stay).
    static int insert_const_node(zun_nn_graph_base& graph, const zun_nn_tensor_shape& shape, int data_type,
                                 zun_nn_quant quant, const std::vector<zun_nn_port*>& ports);
    // A compiler-generated constant node (name and id as the factory makes
    // them) holding `values` in a constant tensor named
    // "<node name>_<input>const" of identity layout, joined to input `input`.
    // 5 without factory or port; 1 when no node or tensor could be made; the
    // conversion's status for values that do not fit; else the edge's.
    static int insert_const_node(zun_nn_graph& graph, zun_nn_node& node, int input, const zun_nn_tensor_shape& shape,
                                 zun_nn_data_type data_type, zun_nn_quant quant, const std::vector<int>& values);

    // A 1x1 FUSED_MAXPOOL ("<node name>_maxpool_before", the node's own id)
    // spliced in front of input `input` with the window lists and padding;
    // its output takes its input's quantization, its op ports 0 and 1 the
    // default annotation of the input's rank (force_nhwc swaps H and W), op
    // port 2 [0] and op port 3 [0, 1, 2, 3]; the padding is made explicit and
    // the shape inferred. 5 (logged "Failed to create 1x1 maxpool" or "1x1
    // maxpool missing properties") when the node cannot be made, and 5 when
    // any step fails; else 0, or the allocation's status for a constant
    // input.
    static int insert_super_maxpool_before(zun_nn_graph_base& graph, zun_nn_node& node, int input,
                                           const zun_nn_tensor_shape& kernel, const zun_nn_tensor_shape& stride,
                                           const zun_nn_tensor_shape& dilation, const zun_nn_padding& padding,
                                           bool force_nhwc);
    // A FUSED_CONVOLUTION ("<node name>_depthwise_before", the node's id)
    // with one group per channel and a constant INT8 weight of ones
    // ("<node name>depthwise_weight_node": [c, 1, kernel...], signed
    // symmetric, scale 1, offset 0), c the node's output-channel count,
    // spliced in front of input `input` under the tensor name
    // "<node name>_depthwise_before". Its output takes the quantization of the
    // node's data input; annotations as for the pool (op ports 0, 1, 3
    // default, 2 [0], 4 [0, 1, 2, 3]). 5 for an empty window list, a missing
    // port, tensor or record (logged "Failed to create 1x1 super depthwise
    // conv" / "Failed to create 1x1 depthwise") or c <= 0; 1 when the weight
    // node cannot be made; else the OR of the splice, annotations, padding,
    // inference and (constant input) allocation.
    static int insert_super_depthwise_before(zun_nn_graph_base& graph, zun_nn_node& node, int input,
                                             const zun_nn_tensor_shape& kernel, const zun_nn_tensor_shape& stride,
                                             const zun_nn_tensor_shape& dilation, const zun_nn_padding& padding,
                                             bool force_nhwc);

    // Fills the post-CU, post-BN and post-activation accumulator scales of a
    // fused operator's post-processing record: cu = accumulator scale x
    // 2^cu_out_r_shift; PRELU: bn = cu, act = post-process tensor scale x cu
    // x 2048; a lookup-table activation: bn = 2^-pre, act = 2^-post (the
    // limits' Q factors); otherwise bn = act = cu. 0 and nothing changes for
    // a node that is not a super op; 5 without a post-processing record, or
    // without post-process tensor under PRELU; 2 (logged "BN and PRELU can't
    // be enable at the same time!") for PRELU with a fused batch norm, and
    // for a Q factor of 0; the accumulator scale's failure; else the OR of
    // the setters, or 5 when a scale stored is NaN.
    static int set_accum_scale(zun_nn_node& node, const vorn_limits& limits);

    // ======================= queries =====================================

    // out[k] = shape[permutation[k]]. 5, out unchanged, when the lengths
    // differ or an entry is not an index of `shape`.
    static int permute_shape(const zun_nn_tensor_shape& shape, const std::vector<int32_t>& permutation,
                             zun_nn_tensor_shape& out);
    // Whether a transpose may move across the node: QUANTIZE, SIGMOID, LOG,
    // TANH, PAD, SQRT, CLIP, RELU pass; a POW whose exponent (input 1) is a
    // single value; a NOP whose input 0 and output 0
    // hold as many elements; a REDUCE of a kind other than 5, 6, 7 whose input
    // 0 and output 0 have equal shapes; a SQUEEZE or UNSQUEEZE not next to a
    // graph input (parent) or graph output (child); a FUSED_ELEM_ADD with
    // both input tensors and a record, by its original op type.
    static bool is_transpose_passable(const zun_nn_node& node);
    // A reduction that leaves its data where it is: a reduce record of a kind
    // other than 5, 6, 7, and input 0 and output 0 of equal shapes.
    static bool is_shape_preserving_reduce(const zun_nn_node& node);
    // Both transposes with equal permutations and equal storage layouts (order
    // and channel block) on their input 0 and their output 0.
    static bool is_same_transpose(const zun_nn_node* a, const zun_nn_node* b);
    // true for fewer than two nodes; false for a null first or second entry;
    // else whether each node up to the end (or the first null after the
    // second) is the same transpose as the first.
    static bool is_same_transpose(const zun_nn_node_list& nodes);
    // Both squeeze records with equal axis lists, equal layouts and equal
    // shapes on input 0 and on output 0.
    static bool is_same_squeeze_unsqueeze(const zun_nn_node* a, const zun_nn_node* b);
    // As the transpose list, but false for fewer than two nodes.
    static bool is_same_squeeze_unsqueeze(const zun_nn_node_list& nodes);
    // Whether a TRANSPOSE moves no data: both tensors one-dimensional, or the
    // output's storage order mapped through the permutation equals the
    // input's storage order once the dimensions of input size 1 are dropped,
    // with equal effective channel blocks (a block counts as 0 where the
    // tensor's dimension 2 is 1 or its dimension 1 equals the block; a
    // dimension the tensor lacks matches neither). false for anything
    // missing, a rank mismatch, or a permutation or order entry out of range.
    static bool is_nop_transpose(const zun_nn_node& node);
    // A TRANSPOSE with equal input and output shapes, equal layouts (order
    // present on both) and an ascending permutation over the output shape.
    static bool is_removable_transpose(const zun_nn_node& node);
    // The entries at positions where shape is not 1 never decrease; false for
    // an empty permutation or one of another length.
    static bool is_ascending_permute(const std::vector<int32_t>& permutation, const zun_nn_tensor_shape& shape);
    // 5 for null; 4 for a tensor that is not a scalar (rank 0, valid shape:
    // shape [1] is not one); 5 when its data is not one readable 4-byte
    // element; 4 when the value differs from `value` by more than 2^-23 or
    // is NaN; else 0.
    static int check_tensor_scalar(const zun_nn_tensor* tensor, float value);
    // out: some op node has a graph output node among its children and a
    // graph input node among its parents. The status of listing the op nodes.
    static int is_single_layer(const zun_nn_graph_base& graph, bool& out);
    // The test is_single_layer makes of each op node: an op node with a graph
    // output node among its children and a graph input node among its
    // parents.
    static bool is_single_layer_node(const zun_nn_node& node);
    // count: ports of that direction whose first paired port belongs to a
    // node other than a constant. 5 (info "Missing port on node %s (id: %d)")
    // for a missing port; else 0.
    static int count_dynamic_ports(const zun_nn_node& node, zun_nn_port_type type, int& count);
    // Every dimension is 1 or `channels`, and `channels` occurs at most once;
    // true for an empty shape.
    static bool check_valid_slope_shape_for_broadcast(zun_nn_tensor_shape shape, int channels);
    // Some child (over all outputs) has that op type.
    static bool exist_op_in_children(const zun_nn_node& node, zun_nn_op_type op);
    // At least two children, all of that op type.
    static bool all_same_op_in_children(const zun_nn_node& node, zun_nn_op_type op);
    // Appends the op nodes of FUSED_ELEM_ADD, _SUB, _MUL, _DIV,
    // ELEMENTWISE_ADD, _SUB, _MUL, _DIV and CONCAT, in that order; the OR of
    // the listings.
    static int get_multi_io_ops(const zun_nn_graph& graph, zun_nn_node_list& list);
    // The concat's axis is among the squeeze's axes; false without either
    // record.
    static bool is_same_axis_for_concat_squeeze(const zun_nn_node& concat, const zun_nn_node& squeeze);

    // ======================= more node surgery ===========================

    // A new compiler-generated node from the factory (counts of -1: the
    // class's default ports), added to the graph, which owns it; `node` is
    // null unless 0 is returned. 5 without factory, 1 when the factory makes
    // no node, the graph's status when it refuses the node (then deleted).
    static int create_generated_node(zun_nn_graph& graph, zun_nn_node_type type, zun_nn_op_type op, int inputs,
                                     int outputs, zun_nn_node*& node);
    // Removes every edge from `producer` to `consumer` (none: nothing to
    // remove), then takes the producer out of the graph with its remaining
    // edges once it feeds nothing, whatever its node type. A listing that
    // fails for another reason than "not connected" ends the call with its
    // status; else the OR of the removals.
    static int detach_producer(zun_nn_graph& graph, zun_nn_node& producer, zun_nn_node& consumer);

private:
    // A generated node not yet spliced in (zun_nn_transform_helper_insert.cpp).
    class pending_node;

    // Shared bodies of the inserter pairs placed in front of an input
    // (`before`) or behind an output.
    static int insert_requant(zun_nn_graph& graph, zun_nn_node& node, int index, const zun_nn_quant& quant,
                              bool before);
    static int insert_pad(zun_nn_graph& graph, zun_nn_node& node, int index, const zun_nn_padding& padding,
                          const zun_nn_shape_annotation& annotation, bool before);
    static int insert_slice(zun_nn_graph& graph, zun_nn_node& node, int index, const zun_nn_slice_vectors& slice,
                            bool before, bool reinfer);
    static int insert_reshape(zun_nn_graph& graph, zun_nn_node& node, int index, const zun_nn_tensor_shape& shape,
                              bool before);
    // The body of the transpose inserters: a TRANSPOSE named `name` with the
    // node's id and the permutation, injected behind output `output` of the
    // node. A new tensor like `like` (name, type, quantization) of `shape`
    // and `layout` goes on the transpose's output, or, with
    // `node_writes_new`, on the node's output while the transpose's output
    // takes the old one. 5 without the transpose's record or ports and 1
    // without tensor (nothing added); else the OR of the sets and the
    // injection.
    static int transpose_behind(zun_nn_graph& graph, zun_nn_node& node, int output,
                                const std::vector<int32_t>& permutation, const std::string& name,
                                const zun_nn_tensor& like, const zun_nn_tensor_shape& shape,
                                const zun_nn_data_layout& layout, bool node_writes_new);

    // Creates a node through the factory, marks it compiler-generated and
    // adds it to the graph. 5 without factory, 1 without node, the graph's
    // status when it refuses the node (which is then deleted).
    static int new_generated_node(zun_nn_graph& graph, zun_nn_node_type type, zun_nn_op_type op, int inputs,
                                  int outputs, zun_nn_node*& node);
    // Removes every edge from `from` to `to`: the listing's failure (11 when
    // there is none), else the OR of the removals.
    static int remove_edges_between(zun_nn_graph& graph, zun_nn_node& from, zun_nn_node& to);
    // Removes `constant` (with its edges) when it no longer feeds anything;
    // 0 otherwise.
    static int remove_constant_if_unused(zun_nn_graph& graph, zun_nn_node& constant);

public:
    // ======================= constants a fold rewrites ====================
    // (zun_nn_transform_helper_constants.cpp)

    // Makes the constant feeding input `input` of `node` safe to rewrite in
    // place, and gives its tensor. A constant node whose output feeds this
    // port alone and whose tensor owns its bytes is used as it is. One that
    // also feeds other ports stays as it is for them: `node` gets a
    // compiler-generated constant of its own, "<node name>_<input>const" with
    // the node's id, holding a deep copy of the tensor (same name), in its
    // place. A constant read by this port alone whose bytes it does not own
    // takes a deep copy on its own port. Any other producer (none, or not a
    // constant) leaves the graph alone and gives the tensor as it is. 5
    // without port or tensor; 1 when no copy or node can be made (nothing
    // changed); else the status of the edge edits.
    static int make_constant_input_private(zun_nn_graph& graph, zun_nn_node& node, int input,
                                           zun_nn_tensor*& tensor);
};

#endif
