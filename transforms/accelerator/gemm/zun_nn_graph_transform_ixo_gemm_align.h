#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_ALIGN_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_ALIGN_H

#include <utility>
#include <vector>

#include "lowering/limits/vorn_limits.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Pads the operands of matrix products (GEMM, FUSED_GEMM, MATMUL) up to the
// sizes M, K and N the accelerator takes, and cuts the padded rows and
// columns off the result again, so the rest of the graph keeps the unpadded
// shapes. M, N, K and the operand roles are those of
// zun_nn_graph_transform_ixo_gemm_offload_utils; the pads come from the
// pad-only split calculator (last tiles' pads).
//
//   in [N, K] ---------------> mm -> y [N, M]
//   w  [K, M] --------------->  ^
//   in -> in_pad_before [N+n, K+k] -> mm [N+n, M+m] -> mm_slice_after [N, M]
//   w  -> w_pad_before  [K+k, M+m] ---^
//   bias -> pad [M+m, ...] -----------^        (only when M is padded)
//
// A product whose only pad is K keeps its output shape and gets no SLICE. A
// small product (M x N x K at or below the MAC threshold) whose neighbours
// would not be offloaded anyway stays unpadded unless the compile option
// IXO_CONFIG_FORCE_OFFLOAD_ALL is set.
//
// Runs only for fixed-point models (IXO_TARGET_MODEL_TYPE non-zero) on
// accelerator version 4 and above (IXO_CONFIG_VORN_VERSION); needs the
// compiler for those options (5 without one). Statuses: the first refusal of
// the sizes, tiles or graph edits ends the pass (mostly 5); padding already
// inserted for earlier nodes stays.
class zun_nn_graph_transform_ixo_gemm_align : public zun_nn_graph_transform_base {
public:
    // (before, after) counts of one padded dimension.
    using pad_pair = std::pair<int32_t, int32_t>;

    explicit zun_nn_graph_transform_ixo_gemm_align(zun_nn_factory& factory);

    // The pass over the graph's GEMM, then FUSED_GEMM, then MATMUL nodes; the
    // matcher is not used. 0 without change for a float model or a version
    // below 4; the OR of the listings when one fails; 5 for a null entry;
    // else the first failing node's status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The pads one node needs: the pad-only tiles' row pads of the last M x K
    // and N x K tiles and their common column pad. 5 when the tiles cannot be
    // had, a list is empty or the two K pads differ. The pads are all 0 when
    // the product is not worth offloading (and IXO_CONFIG_FORCE_OFFLOAD_ALL
    // is 0); with pads to weigh and no compiler: 5.
    int calculate_offload_padding(zun_nn_node& node, vorn_version version, int& m_pad, int& k_pad, int& n_pad);

    // Inserts the input, weight and bias PADs, infers the node's shape again
    // and, when M or N grew, the SLICE behind it (then changed is set). 5 for
    // all pads 0, for a pad of M with a bias tensor that no node feeds
    // (checked before anything is edited; a product without bias gets no
    // bias PAD), a missing output tensor, or a failed PAD
    // insertion or inference; the OR of the index reads when they fail; else
    // the slice's status, or 0 for a K-only pad.
    int handle_gemm_padding(zun_nn_graph_base& graph, zun_nn_node& node, int m_pad, int k_pad, int n_pad,
                            bool& changed);

    // A PAD named after the node with "_pad_before" (the producer's id) in
    // front of input `input`: one (before, after) pair per dimension of the
    // tensor there, (0, 0) but for the listed dimensions, which take the
    // given pairs; type CUSTOM, fill `value`, mode 0. 5 without tensor on the
    // input, for lists of different lengths or a listed dimension outside the
    // tensor's rank; else the helper's status.
    int insert_pad_before(zun_nn_graph_base& graph, zun_nn_node& node, int input, const std::vector<int>& dimensions,
                          const std::vector<pad_pair>& pads, float value);

    // A SLICE named after the node with "_slice_after" on output 0 keeping
    // [0, size - m_pad) of the output's M dimension and [0, size - n_pad) of
    // its N dimension. 5 without output tensor or for an index outside the
    // output's rank; else the helper's status.
    int insert_slice_after(zun_nn_graph_base& graph, zun_nn_node& node, int output_m, int output_n, int m_pad,
                           int n_pad);
};

#endif
