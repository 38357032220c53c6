#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_DECONV_OUTPAD_TO_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_DECONV_OUTPAD_TO_PAD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Folds a deconvolution's output padding into the end of its padding. A
// deconvolution crops its output by its padding, so cropping op less at the
// end gives the same output size as adding op behind it:
//
//   DECONV stride 2, pads ((1, 1)), output padding (1)
//   DECONV stride 2, pads ((1, 0)), output padding (0)
//
// Per spatial index i: only when 0 < op[i] < stride[i] (an output padding of
// a whole stride or more stays); an index without stride entry or without
// padding pair is left alone, and so is one whose new end padding would not
// fit an int32. No node is created or removed.
//
// Statuses: 5 for a DECONV without deconvolution record; a failed listing.
// `changed` is cleared first and set when some entry was folded.
class zun_nn_graph_transform_ixo_deconv_outpad_to_pad : public zun_nn_graph_transform_base {
public:
    // Name "deconv_outpad_to_pad".
    explicit zun_nn_graph_transform_ixo_deconv_outpad_to_pad(zun_nn_factory& factory);

    // Every DECONV op node in graph order. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
};

#endif
