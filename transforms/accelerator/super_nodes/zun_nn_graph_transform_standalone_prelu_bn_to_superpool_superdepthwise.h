#ifndef ZUN_NN_GRAPH_TRANSFORM_STANDALONE_PRELU_BN_TO_SUPERPOOL_SUPERDEPTHWISE_H
#define ZUN_NN_GRAPH_TRANSFORM_STANDALONE_PRELU_BN_TO_SUPERPOOL_SUPERDEPTHWISE_H

#include <vector>

#include "transforms/generic/zun_nn_graph_transform_base.h"

// A PRELU or BATCHNORM with no super op to fold into gets an identity super
// op in front of it, and the folds then make it that op's post-processing:
//
//   x -> BN "b" -> consumers
//   x -> FUSED_MAXPOOL "b_maxpool_before" 1x1 (fused BN) -> consumers
//
// A batch norm with a negative scale (accelerator version 4 or above, input
// not INT32) gets a 1x1 super depthwise convolution "b_depthwise_before"
// instead, which can carry the sign. After the folds its unit weight becomes
// 2^k at scale 2^-k (k up to 6, as far as the output requantization keeps
// its full mantissa), so that the batch norm's additive terms, counted in
// accumulator steps, keep a fraction of an input step. A max pool counts
// them in whole input steps: a batch norm whose terms would lose more there
// than 2^-(k+1) input steps takes the depthwise convolution too, at version
// 0 as well (negative scales alone take it from version 4 on). The op in
// front of a batch norm takes the batch norm's input annotation on its data
// ports, so both read the channels at the same dimension. Batch norms are
// made four-dimensional first; inputs of rank other than 3 or 4, or with a
// batch other than 1, stay standalone (info "Unsupported dimensions for
// standalone BN/PreLU"). Then
// zero biases, batch-norm folding and activation folding run over the whole
// graph, also when nothing matched; the unit weights are refined; last the
// 1-D-to-2-D conversion runs over the whole graph (a one-dimensional
// identity's weight must be refined before it gets its reshape). Versions
// 1 to 3 leave the graph alone.
//
// Statuses: 5 without compiler, for a null match entry or a batch norm
// without scale ("Missing alpha tensor on batchnorm"); the matcher's, the
// insertions' ("Error while inserting supermaxpool or depthwise") and the
// other transforms' statuses, each logged with its own message. The first
// failure ends the pass; earlier insertions stay.
class zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise : public zun_nn_graph_transform_base {
public:
    // Name "prelu_bn_to_superpool".
    explicit zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise(zun_nn_factory& factory);

    // `changed`: set per inserted node and by the other transforms.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    // The super op in front of one matched node; skipped nodes give 0. An
    // inserted depthwise convolution is appended to `depthwise_nodes`.
    int insert_identity(zun_nn_graph_base& graph, zun_nn_node& node, uint32_t version, bool force_nhwc,
                        bool& changed, std::vector<zun_nn_node*>& depthwise_nodes);
    // Zero bias, batch-norm fold, activation fold, in order.
    int run_folds(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed);
};

#endif
