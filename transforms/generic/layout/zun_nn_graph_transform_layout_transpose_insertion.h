#ifndef ZUN_NN_GRAPH_TRANSFORM_LAYOUT_TRANSPOSE_INSERTION_H
#define ZUN_NN_GRAPH_TRANSFORM_LAYOUT_TRANSPOSE_INSERTION_H

#include "ir/zun_nn_data_layout.h"
#include "lowering/capability/zun_nn_layout_requirement.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_node;

// Brings every tensor an operator reads into the storage layout the
// accelerator's kernels need (ixo_nn_op_capability::get_required_layout,
// told whether slices may become views by IXO_CONFIG_ENABLE_ROI), and gives
// the operator's outputs the layouts they are required to have.
//
//   p -> t (layout L) -> add1 input 2         (required there: R != L)
//   becomes
//   p -> TRANSPOSE "add1_relayout_before_2" (identity permutation, id of p)
//     -> t' (t's name and shape, layout R) -> add1 input 2
//
// Nodes are visited in depth-first topological order, op nodes and graph
// output nodes (the latter get relayout nodes on their inputs, no output
// layouts); TRANSPOSE nodes are skipped. An input needs no relayout when its
// layout has the required order and channel block (bit widths are not
// compared), or when both orders are 0,3,2,1 and its dimension 1 is at most
// 4. `changed` says whether a relayout node was inserted.
//
// Statuses: 5 before the graph is touched when no compiler was handed over;
// 5 ("Missing node") for a null node in the order; the requirement's status
// ("Failed to get required layout for node %s (id %d)"), an insertion's
// ("Failed to insert layout transpose for node %s (id %d)") or an output
// layout's ("Failed to update output layout for node %s (id %d)"), each
// logged at info level; the traverser's. Nodes handled before a failure keep
// their edits.
class zun_nn_graph_transform_layout_transpose_insertion : public zun_nn_graph_transform_base {
public:
    // Name "layout_transposed", info "insert layout transpose to align with
    // runtime op behavior".
    explicit zun_nn_graph_transform_layout_transpose_insertion(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The layouts the node's tensors have, inputs then outputs in port order;
    // an optional port without tensor gives an empty layout. 5 for a missing
    // port or a required port without tensor.
    int get_orig_layout(const zun_nn_node& node, zun_nn_layout_requirement& current);

    // Inserts a relayout node for each input (`inputs`) or output whose
    // current layout differs from the required one, as described above;
    // `inserted` says whether any was. Ports beyond either list, and ports
    // without tensor, are left alone. The first insertion's failure.
    int handle_relayout_transpose(zun_nn_graph_base& graph, zun_nn_node& node, const zun_nn_layout_requirement& current,
                                  const zun_nn_layout_requirement& required, bool inputs, bool& inserted);

    // A TRANSPOSE with the identity permutation on input (`input_side`) or
    // output `index`, whose output tensor is the port's tensor (name, type,
    // shape, quantization) in `layout`: in front of an input it is named
    // "<node>_relayout_before_<index>" and takes the id of the input's single
    // producer (5 without exactly one); behind an output it is named
    // "<node>_relayout_after_<index>", takes the node's id and hands the
    // former tensor on to the consumers. 5 for a missing port or tensor and,
    // logged "Invalid layout of rank %i for tensor %s of rank %d!", for a
    // layout of another rank; 1 when nothing can be made; the graph's status
    // when it refuses the node; else the OR of the splice.
    int insert_transpose(zun_nn_graph_base& graph, zun_nn_node& node, int index, const zun_nn_data_layout& layout,
                         bool input_side);

    // Every output tensor takes its required layout (order, channel block,
    // bit width). 5 when the node's output count is not the number of
    // required layouts, for a missing port, or a required port without
    // tensor (optional ones are skipped).
    int update_output_layout(const zun_nn_node& node, const zun_nn_layout_requirement& required);
};

#endif
