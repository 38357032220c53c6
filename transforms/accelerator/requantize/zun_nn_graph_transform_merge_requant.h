#ifndef ZUN_NN_GRAPH_TRANSFORM_MERGE_REQUANT_H
#define ZUN_NN_GRAPH_TRANSFORM_MERGE_REQUANT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Two requantizations in a row become one: the second requantizes straight
// from the first one's input.
//
//   P -> QUANTIZE a -> QUANTIZE b -> C      P -> QUANTIZE b -> C
//
// Only where a feeds nothing but b (matcher rule), so no other consumer
// loses a's output; b keeps its own output record. And only where a's record
// clamps and rounds nothing that b's would keep
// (zun_nn_requant_util::first_covers_second): otherwise dropping a changes
// the numbers. An a reading integers without quantization stays too: it is
// the operation refused for having no step to requantize them from. Longer
// chains of such records collapse to their last node within one pass: each
// chain is walked from its head, so no match reads a node an earlier merge
// removed. Fixed-point graphs only. 5 when a match has no QUANTIZE first;
// the matcher's, bypass's and removal's statuses end the pass (earlier
// merges stay).
class zun_nn_graph_transform_merge_requant : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_merge_requant(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
};

#endif
