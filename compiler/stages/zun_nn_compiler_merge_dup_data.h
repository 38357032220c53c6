#ifndef ZUN_NN_COMPILER_MERGE_DUP_DATA_H
#define ZUN_NN_COMPILER_MERGE_DUP_DATA_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_node.h"

struct ixo_tensor;
class zun_nn_target_ixo;
class zun_nn_tensor;

// The stage "merge_duplicate_params": keeps one copy of constant data that
// occurs several times, so the model binary stores each distinct weight
// block once. Two modes, fixed when the stage is built:
//
//   graph mode (legacy false): duplicate constant nodes of the graph are
//   merged. Before / after, with k2 equal to k1 in data, shape, data type,
//   quantization and storage layout:
//       k1 -> a      k2 -> b          k1 -> a, k1 -> b      (k2 deleted)
//
//   legacy mode (legacy true): the graph stays; among the weight records of
//   the lowering targets of CONV2D, DEPTHWISE_CONV2D, GEMM, FUSED_GEMM, GRU,
//   LSTM, FUSED_CONVOLUTION, GRU_IXO and LSTM_IXO, a record equal to an
//   earlier one in data, dims form, rank, dims and flag word is replaced by
//   that earlier one (the target frees it).
//
// Constants are filed in buckets by a 64-bit FNV-1a hash of their first 128
// data bytes; the hash only chooses the bucket, every merge compares the
// whole data. In graph mode a constant merges only when it equals every
// constant filed under its hash, so after a true collision nothing more is
// merged under that hash. A node never meets itself in its bucket.
//
// Ownership: the buckets hold plain pointers into the graph (graph mode) or
// into the target stage's records (legacy mode); cleanup() forgets them all,
// so a later compile never sees a node or record of an earlier one.
//
// Statuses: 0; 5 for a constant without output tensor, for data that a byte
// size promises but that is not there, an empty bucket, a merge without
// survivor, a missing target or tensor, a duplicate without replacement or a
// record filed twice as a duplicate; 2 in legacy mode for a constant that has
// not exactly one consumer; the statuses of the graph's edge and node
// operations and of replace_tensor. Merges done before a failure stay.
class zun_nn_compiler_merge_dup_data : public zun_nn_compiler_stage {
public:
    using tensor_target_pairs = std::vector<std::pair<zun_nn_tensor*, zun_nn_target_ixo*>>;

    zun_nn_compiler_merge_dup_data(zun_nn_compiler_internal& compiler, bool legacy);
    ~zun_nn_compiler_merge_dup_data() override;

    bool legacy() const { return mLegacy; }

    // 0.
    int init() override;
    // Forgets every bucket and replacement; 0.
    int cleanup() override;
    // The graph's constant nodes to merge_duplicate_tensors (legacy) or
    // merge_constant_nodes (graph mode).
    int compile(zun_nn_graph_base& graph) override;

    // Graph mode, in the order of `nodes`.
    int merge_constant_nodes(zun_nn_graph_base& graph, const zun_nn_node_list& nodes);
    // Legacy mode: pairs each constant's output tensor with its one
    // consumer's target (weights of the operators above only), then runs
    // the pairs.
    int merge_duplicate_tensors(const zun_nn_node_list& nodes);
    // Legacy mode: replaces each pair's record by the earlier one it
    // duplicates; a tensor the target has no record for is skipped (logged).
    // Buckets and replacements are emptied after the last pair.
    int merge_duplicate_tensors(const tensor_target_pairs& pairs);
    // Files the record in its bucket (`is_new` true) or notes the earlier
    // record it duplicates as its replacement (`is_new` false). A record
    // already filed stays filed once and counts as new. 5 for a record
    // without descriptor, with missing data, or one that already has a
    // replacement.
    int add_tensor_to_record(ixo_tensor* record, bool& is_new);
    // The earlier record that replaces `record`; null when there is none.
    ixo_tensor* get_replaced_tensor(const ixo_tensor* record) const;

private:
    // Whether every node of the bucket other than `node` equals it; the
    // last one whose data match is the survivor.
    bool same_as_bucket(const zun_nn_tensor& tensor, const zun_nn_node_list& bucket, const zun_nn_node& node,
                        zun_nn_node*& survivor) const;
    // Moves every consumer of `duplicate` onto `survivor`, then deletes
    // `duplicate`.
    int merge_into(zun_nn_graph_base& graph, zun_nn_node& duplicate, zun_nn_node& survivor);

    bool mLegacy;
    std::map<uint64_t, zun_nn_node_list> mNodeBuckets;
    std::map<uint64_t, std::vector<ixo_tensor*>> mTensorBuckets;
    std::map<const ixo_tensor*, ixo_tensor*> mReplacements;
};

#endif
