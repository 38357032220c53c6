#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SEARCH_OFFLOAD_PADDING_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SEARCH_OFFLOAD_PADDING_H

#include <memory>

#include "lowering/offload/vorn_offload.h"
#include "transforms/accelerator/zun_nn_ixo_impl_rules.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;
class zun_nn_graph_transform_ixo_channel_align;
class zun_nn_graph_transform_ixo_padding_offload;

// For every convolution and pool the accelerator refuses, tries on a private
// copy whether moving its spatial padding into a PAD (the padding offload
// split), widening its channels (channel alignment) or both makes it
// offloadable, and applies the first remedy that does to the real node:
//
//   P -> conv(6 in, padded)        refused
//   copy aligned: offloadable  ->  P -> PAD "conv_channel_padding" -> conv
//                                    -> SLICE "conv_channel_slice" -> ...
//
// A MAXPOOL that stays refused still has its padding split into a PAD
// "<pool>_padding" (it then runs unpadded in software). With version 4 only
// channel alignment and that fallback are tried. Every copy and every local
// transform is gone when an attempt returns. Messages go out at warning
// level.
//
// State: the graph of the current pass (not owned) and the offload checker,
// made anew by every transform and owned until the next one or the
// destruction.
class zun_nn_graph_transform_ixo_search_offload_padding : public zun_nn_graph_transform_base {
public:
    // Name "search_offload_padding", info "determine the best way to
    // insert/split padding for offloadability.".
    explicit zun_nn_graph_transform_ixo_search_offload_padding(zun_nn_factory& factory);
    ~zun_nn_graph_transform_ixo_search_offload_padding() override;

    // A float model (option 24 = 0) or a version (option 7) below 2: warning
    // "Search offload padding: skip for float or non vorn offload." and 0. A
    // version without checker: 5. Every padded windowed operator the checker
    // refuses: search_best_pad below version 4; from 4 on try_channel_align
    // and, when that changed nothing, handle_op_sw_impl_with_pad. changed is
    // set when a remedy was applied (not by the fallback). The first non-zero
    // status ends the pass (5 for a null entry). 5 without compiler, before
    // anything is read or edited.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Warning "Search_Best_Pad\n"; the node's own check (its failure or an
    // offloadable node returns), then try_split_pad, try_channel_align and
    // try_split_and_channel_align until one fails or applies, else
    // handle_op_sw_impl_with_pad.
    int search_best_pad(zun_nn_node& node, bool& done);
    // The split alone, for a padded node (warning "Search_pad: check
    // split\n"); applied ("Search_offload_padding: Perform split_pad\n")
    // when the copy passes: done, split_padding's status.
    int try_split_pad(zun_nn_node& node, bool& done);
    // Channel alignment alone (warning "Search_pad: check channel align\n");
    // applied ("Search_offload_padding: Perform channel align\n") when the
    // copy passes: done whatever transform_subgraph returns, its status.
    int try_channel_align(zun_nn_node& node, bool& done);
    // Both on one copy, for a padded node (warning "Search_pad: check split
    // and channel align\n"); applied ("Search_offload_padding: Perform
    // split_pad and channel align\n") when the copy passes: the split, then,
    // when it succeeded, done and the alignment's status.
    int try_split_and_channel_align(zun_nn_node& node, bool& done);
    // A padded MAXPOOL gets its padding split ("Search_offload_padding:
    // Perform split_pad\n"); anything else: 0.
    int handle_op_sw_impl_with_pad(zun_nn_node& node);
    // A detached copy with private copies of all the node's tensors (owned by
    // the caller); null when either cannot be made.
    zun_nn_node* clone_node(const zun_nn_node& node);
    // One remedy's simulation on the copy, then the offload check of the
    // copy. A simulation or check that fails on the copy means the remedy
    // does not make the node offloadable (offloadable false, 0); 5 without
    // checker.
    int check_split_pad(zun_nn_graph_transform_ixo_padding_offload& padding, zun_nn_node& copy, bool& offloadable);
    int check_channel_align(zun_nn_graph_transform_ixo_channel_align& align, zun_nn_node& copy, bool& offloadable);

protected:
    // Where the checker comes from; tests put a stand-in here.
    zun_nn_ixo_impl_rules::offload_factory mCreateOffload = &vorn_offload::create;
    zun_nn_graph* mGraph = nullptr;
    std::unique_ptr<vorn_offload> mOffload;

private:
    // The checker's answer for the node; 5 without checker.
    int check(const zun_nn_node& node, bool& offloadable) const;
    // The verdict on a simulated copy: `simulated` is the simulation's
    // status; any failure there or in the check gives offloadable false and
    // 0. 5 without checker.
    int check_copy(int simulated, const zun_nn_node& copy, bool& offloadable) const;
};

// Gives `copy` private copies (own data) of the tensors on the node's input
// ports, then its output ports, port by port; a port without tensor is
// passed over when optional. 5 for a port missing on the node or the copy or
// an empty required port, 1 when a tensor cannot be copied; the caller then
// deletes the copy.
int clone_tensors(const zun_nn_node& node, zun_nn_node& copy);

#endif
