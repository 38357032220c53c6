#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_SPLITTER_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_SPLITTER_H

#include "ir/zun_nn_node.h"
#include "lowering/tiling/ixo_split_config.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Cuts a FUSED_GEMM too large for the accelerator into a grid of smaller
// FUSED_GEMMs, one per weight tile (along M) and input tile (along N) of the
// split-only calculator, fed by SLICEs of the operands and the bias and
// joined again by CONCATs (M, N and the weight rule as in
// zun_nn_graph_transform_ixo_gemm_offload_utils; here with the weight B):
//
//   x [N, K] ---> gemm ---> y [N, M]
//   w [K, M] ---^
//
//   x_slice_0_to_384 ----> gemm_x_slice_0_to_384_w_slice_0_to_128 ... --> concat (N)  --> concat (M) -> y
//   w_slice_0_to_128 --^   (one GEMM per input tile j and weight tile i)      per weight tile
//   bias_slice_0_to_128 -^
//
// Each operand and the bias are cut along their own M or N dimension; every
// smaller GEMM is a clone of the node reading its tiles on the node's own
// operand ports. The last CONCAT takes the node's output tensor and its
// consumers; the node leaves the graph. Products whose operands are INT32,
// that fit in one tile each way, or whose tiles would need padding are left
// alone.
//
// Runs on accelerator version 4 and above (IXO_CONFIG_VORN_VERSION; 5
// without compiler). Statuses: 5 for missing tensors, producers or
// consumers, and for a failed SLICE, GEMM or CONCAT; the tile and graph
// statuses otherwise. A node is checked before it is edited: a refusal
// leaves it as it was; nodes split before stay split.
class zun_nn_graph_transform_ixo_gemm_splitter : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_gemm_splitter(zun_nn_factory& factory);

    // split_gemm on every FUSED_GEMM in graph order; the listing's status is
    // ORed into the first node's result; the first non-zero result ends the
    // pass; without FUSED_GEMMs the listing's status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Splits one node (see above). 0 without change for INT32 operands, a
    // single tile each way (the info line "GEMM padding not handled, skipping
    // splitting." for tiles that need padding) or a bias whose dimension 0
    // differs from the weight's M size; 5 without bias producer, consumers
    // or the tensors, indices and producers the split reads; the tiles'
    // failure; else the OR of the last graph statuses, with changed set.
    int split_gemm(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);

    // One node per tile into `out` (resized to the tile count): the producer
    // itself for a single tile, else insert_slice_node. A null producer gives
    // null entries. 5 for no tiles or a failed SLICE.
    int create_slice_nodes(zun_nn_graph_base& graph, zun_nn_node* producer, int axis,
                           const ixo_split_config_list& tiles, zun_nn_node_list& out);

    // A SLICE "<producer>_slice_<row start>_to_<row end>" (the producer's
    // id) of the producer's output 0 over the tile's rows along `axis` and
    // its columns along the other dimension; null for a null producer or
    // when anything fails (nothing is left behind).
    zun_nn_node* insert_slice_node(zun_nn_graph_base& graph, zun_nn_node* producer, int axis,
                                   const ixo_split_config& tile);

    // A clone of the node "gemm_<source 0>_<source 1>" whose input i reads
    // output 0 of sources[i], with a copy of the node's output tensor
    // re-inferred; null for fewer than two sources, a null operand source, a
    // null source edge (such as a missing bias tile) or any other failure
    // (nothing is left behind).
    zun_nn_node* insert_gemm_node(zun_nn_graph_base& graph, zun_nn_node& node, const zun_nn_node_list& sources);

    // A CONCAT "concat" (the node's id) of the parts along `axis`, its output
    // named, typed and quantized like the node's; null when anything fails
    // (nothing is left behind).
    zun_nn_node* insert_concat_node(zun_nn_graph_base& graph, zun_nn_node& node, const zun_nn_node_list& parts,
                                    int axis);

private:
    // Where a split cuts and joins: the weight's M and the input's N
    // dimension, the output's M and N dimensions, the operand ports and the
    // producers by role.
    struct split_roles {
        int weight_m = -1;
        int input_n = -1;
        int output_m = -1;
        int output_n = -1;
        int input_port = -1;
        int weight_port = -1;
        zun_nn_node* input = nullptr;
        zun_nn_node* weight = nullptr;
        zun_nn_node* bias = nullptr;
    };

    // The roles of the node's tensors; 5 when they cannot be read or an
    // operand's dimension is not one of its tensor.
    static int read_roles(const zun_nn_node& node, const zun_nn_tensor& input, const zun_nn_tensor& weight,
                          split_roles& roles);
    // The grid of smaller GEMMs over the tiles, joined along N per weight
    // tile and then along M; the node that ends it, or null on a failure.
    zun_nn_node* join_grid(zun_nn_graph_base& graph, zun_nn_node& node, const split_roles& roles,
                           const zun_nn_node_list& weight_tiles, const zun_nn_node_list& input_tiles,
                           const zun_nn_node_list& bias_tiles);
};

#endif
