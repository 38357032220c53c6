/*
 * Finds constants with equal data and keeps one of them in use, by rewiring graph nodes or by
 * swapping records inside the lowering targets. Both paths hash the leading bytes, look in the
 * bucket of that hash for an earlier constant, and compare the whole data before they merge. A
 * constant without a match is filed and later ones are redirected to it, so the order of the nodes
 * decides which copy survives. In graph mode the buckets stay filled after compile() until
 * cleanup() empties them.
 */
#include "compiler/stages/zun_nn_compiler_merge_dup_data.h"

#include <algorithm>
#include <cstring>

#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// Bytes of data that choose a constant's bucket.
constexpr uint32_t kMaxKeyBytes = 128;

// Operators whose weight records legacy mode merges.
constexpr zun_nn_op_type kWeightedOps[] = {CONV2D, DEPTHWISE_CONV2D, GEMM,     FUSED_GEMM, GRU,
                                           LSTM,   FUSED_CONVOLUTION, GRU_IXO, LSTM_IXO};

// 64-bit FNV-1a of the first kMaxKeyBytes bytes: the same buckets with every
// standard library.
uint64_t key_hash(const uint8_t* data, uint32_t size) {
    constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t hash = kOffsetBasis;
    // With size 0 the loop does not run, so a null `data` is never read and the hash stays the
    // basis. The size is not part of the hash: a block of 128 bytes and a longer one that begins
    // with the same 128 bytes share a bucket, and same_bytes tells them apart.
    const uint32_t length = std::min(size, kMaxKeyBytes);
    for (uint32_t i = 0; i < length; ++i) {
        hash = (hash ^ data[i]) * kPrime;
    }
    return hash;
}

// Equal sizes and equal bytes.
bool same_bytes(const uint8_t* a, uint32_t a_size, const uint8_t* b, uint32_t b_size) {
    // Empty data is settled before memcmp, which must not be given null pointers even for a length
    // of 0.
    return a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
}

// The tensor's bytes; 5 when its byte size promises data it does not have.
int tensor_bytes(const zun_nn_tensor& tensor, const uint8_t*& bytes) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    // The offset is added to a non-null base only, so missing data stays null and the test below
    // can detect it.
    bytes = storage.data != nullptr ? storage.data + storage.byte_offset : nullptr;
    return bytes != nullptr || storage.byte_size == 0 ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// The record's bytes; 5 without descriptor or when its size promises data it
// does not have.
int record_bytes(const ixo_tensor& record, const uint8_t*& bytes, uint32_t& size) {
    if (record.desc == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bytes = record.data;
    size = record.desc->size;
    return bytes != nullptr || size == 0 ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// Records whose data match describe the same tensor when these match too.
bool same_description(const ixo_tensor& a, const ixo_tensor& b) {
    if (a.dims_form != b.dims_form || a.rank != b.rank || a.flags != b.flags) {
        return false;
    }
    // The clamp limits the comparison to IXO_TENSOR_MAX_RANK entries when a rank is larger.
    // Entries past the rank are not compared, so leftovers there do not prevent a merge.
    const uint32_t rank = std::min<uint32_t>(a.rank, IXO_TENSOR_MAX_RANK);
    return std::equal(a.dims, a.dims + rank, b.dims);
}

bool contains(const zun_nn_node_list& nodes, const zun_nn_node* node) {
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

}  // namespace

zun_nn_compiler_merge_dup_data::zun_nn_compiler_merge_dup_data(zun_nn_compiler_internal& compiler, bool legacy)
    : zun_nn_compiler_stage(compiler, "merge_duplicate_params"), mLegacy(legacy) {}

zun_nn_compiler_merge_dup_data::~zun_nn_compiler_merge_dup_data() = default;

int zun_nn_compiler_merge_dup_data::init() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_merge_dup_data::cleanup() {
    mNodeBuckets.clear();
    mTensorBuckets.clear();
    mReplacements.clear();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_merge_dup_data::compile(zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    // The list is filled before the first merge, so deleting nodes from the graph does not change
    // the list being walked.
    ZUN_RETURN_IF_ERROR(graph.get_constant_nodes(nodes));
    return mLegacy ? merge_duplicate_tensors(nodes) : merge_constant_nodes(graph, nodes);
}

// ---- graph mode ----

int zun_nn_compiler_merge_dup_data::merge_constant_nodes(zun_nn_graph_base& graph, const zun_nn_node_list& nodes) {
    for (zun_nn_node* node : nodes) {
        const zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const uint8_t* bytes = nullptr;
        ZUN_RETURN_IF_ERROR(tensor_bytes(*tensor, bytes));
        const uint64_t hash = key_hash(bytes, tensor->storage().byte_size);
        auto bucket = mNodeBuckets.find(hash);
        if (bucket != mNodeBuckets.end()) {
            // A second entry is filed only when it failed to merge with the first. That may be due
            // to other bytes or only to another shape, type, quantization or layout, so this
            // message does not prove that the data differ.
            if (bucket->second.size() >= 2) {
                zun_nn_logging::warn("Hash collision detected, increase hash buffer size.");
            }
            // same_as_bucket would return true for an empty bucket, since nothing in it differs,
            // but without a survivor.
            if (bucket->second.empty()) {
                return ZUN_NN_ERR_INVALID;
            }
            if (contains(bucket->second, node)) {
                continue;  // filed already: nothing to compare it with but itself
            }
            zun_nn_node* survivor = nullptr;
            if (same_as_bucket(*tensor, bucket->second, *node, survivor)) {
                if (survivor == nullptr) {
                    return ZUN_NN_ERR_INVALID;
                }
                zun_nn_logging::info("Found duplicate params %d : %d", static_cast<int>(tensor->id()),
                                     static_cast<int>(survivor->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id()));
                ZUN_RETURN_IF_ERROR(merge_into(graph, *node, *survivor));
                continue;
            }
        }
        // Reached for a new hash, where operator[] creates the bucket, and for a constant that
        // differs from some entry of an existing one.
        mNodeBuckets[hash].push_back(node);
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_compiler_merge_dup_data::same_as_bucket(const zun_nn_tensor& tensor, const zun_nn_node_list& bucket,
                                                    const zun_nn_node& node, zun_nn_node*& survivor) const {
    const uint8_t* bytes = nullptr;
    tensor_bytes(tensor, bytes);  // checked by the caller
    const uint32_t size = tensor.storage().byte_size;
    // `same` only goes from true to false, so one differing entry vetoes the merge. With a bucket
    // of k1 and k2 holding different bytes, a k3 equal to k1 sets `survivor` to k1, then k2 clears
    // `same`: the result is false and k3 is filed third. `survivor` therefore means something only
    // when the result is true.
    bool same = true;
    for (zun_nn_node* candidate : bucket) {
        // A null entry or `node` itself gives no tensor and counts as a difference;
        // merge_constant_nodes skips a node already in the bucket before calling this.
        const zun_nn_tensor* other =
            candidate != nullptr && candidate != &node ? candidate->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        const uint8_t* other_bytes = nullptr;
        if (other == nullptr || tensor_bytes(*other, other_bytes) != ZUN_NN_SUCCESS ||
            !same_bytes(bytes, size, other_bytes, other->storage().byte_size)) {
            same = false;
            continue;
        }
        // Equal bytes of another data type are other values (INT8 255 is -1).
        if (tensor.shape() != other->shape() || tensor.get_data_type() != other->get_data_type() ||
            tensor.quantization() != other->quantization() || tensor.storage().layout != other->storage().layout) {
            same = false;
        }
        if (!same) {
            zun_nn_logging::info("Metadata differences %d : %d", static_cast<int>(tensor.id()),
                                 static_cast<int>(other->id()));
        }
        survivor = candidate;
    }
    return same;
}

int zun_nn_compiler_merge_dup_data::merge_into(zun_nn_graph_base& graph, zun_nn_node& duplicate,
                                               zun_nn_node& survivor) {
    for (zun_nn_node* consumer : duplicate.children(-1)) {
        zun_nn_port_index_pairs ports;
        // The port pairs must be read while the edge still exists. The same pairs then rebuild it
        // from `survivor`, so the consumer keeps its input ports.
        int status = graph.connected_ports(duplicate, *consumer, ports);
        // The statuses are ORed, so all three calls run even after one fails, and two different
        // failures can mix into another number (2 | 5 = 7).
        status |= graph.remove_edge(duplicate, *consumer, ports);
        status |= graph.add_edge(survivor, *consumer, ports);
        ZUN_RETURN_IF_ERROR(status);
    }
    // The consumers have been moved by now. The caller goes on without filing the duplicate, so no
    // bucket is left pointing at a deleted node.
    return graph.remove_node(&duplicate);
}

// ---- legacy mode ----

int zun_nn_compiler_merge_dup_data::merge_duplicate_tensors(const zun_nn_node_list& nodes) {
    tensor_target_pairs pairs;
    for (zun_nn_node* node : nodes) {
        const zun_nn_node_list consumers = node != nullptr ? node->children(-1) : zun_nn_node_list();
        // A null node has an empty list here and also ends with 2, which is why `node` can be
        // dereferenced below. The test comes before the operator filter, so a shared constant of
        // any operator stops the stage.
        if (consumers.size() != 1) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        zun_nn_node* consumer = consumers.front();
        zun_nn_target_ixo* target = compiler().get_target(consumer);
        zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (target == nullptr || tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (zun_nn_compiler_stage_util::is_one_of(consumer->op_type(), kWeightedOps)) {
            pairs.emplace_back(tensor, target);
        }
    }
    // The pairs are complete before the first replacement, so a failure in the loop above leaves
    // every record as it was.
    return merge_duplicate_tensors(pairs);
}

int zun_nn_compiler_merge_dup_data::merge_duplicate_tensors(const tensor_target_pairs& pairs) {
    for (const auto& pair : pairs) {
        zun_nn_tensor* tensor = pair.first;
        zun_nn_target_ixo* target = pair.second;
        if (tensor == nullptr || target == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ixo_tensor* record = target->map_tensor(tensor);
        if (record == nullptr) {
            zun_nn_logging::info("No iXO tensor name: %s id: %d taret: %s, ignore!", tensor->name().c_str(),
                                 static_cast<int>(tensor->id()), target->name().c_str());
            continue;
        }
        bool is_new = true;
        ZUN_RETURN_IF_ERROR(add_tensor_to_record(record, is_new));
        if (is_new) {
            continue;
        }
        zun_nn_logging::info("Merging duplicate tensor on node : %s with id: %d", target->name().c_str(),
                             static_cast<int>(tensor->id()));
        ixo_tensor* replacement = get_replaced_tensor(record);
        if (replacement == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The old record is freed by the target, so `record` must not be read after this call. Its
        // address stays in mReplacements as a key, which is compared but not dereferenced.
        ZUN_RETURN_IF_ERROR(target->replace_tensor(tensor, replacement));
    }
    // An early return above skips this, and then cleanup() has to empty both maps.
    mTensorBuckets.clear();
    mReplacements.clear();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_merge_dup_data::add_tensor_to_record(ixo_tensor* record, bool& is_new) {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(record_bytes(*record, bytes, size));
    is_new = true;
    // A new hash gets an empty bucket here, so the searches find nothing and the record is filed
    // at the end.
    std::vector<ixo_tensor*>& bucket = mTensorBuckets[key_hash(bytes, size)];
    if (bucket.size() >= 2) {
        zun_nn_logging::info("Hash collision detected, can increase max_key_size.");
    }
    if (std::find(bucket.begin(), bucket.end(), record) != bucket.end()) {
        return ZUN_NN_SUCCESS;  // filed already: it does not duplicate itself
    }
    // One matching entry is enough here, unlike in same_as_bucket: with r1 and r2 of different
    // data in the bucket, an r3 equal to r2 passes over r1 and is replaced by r2.
    for (ixo_tensor* candidate : bucket) {
        const uint8_t* other_bytes = nullptr;
        uint32_t other_size = 0;
        if (record_bytes(*candidate, other_bytes, other_size) != ZUN_NN_SUCCESS ||
            !same_bytes(bytes, size, other_bytes, other_size)) {
            continue;
        }
        // Equal bytes with other dims, such as 2x6 against 3x4, set `is_new` back to true and the
        // search goes on, since a later entry may still match.
        is_new = !same_description(*record, *candidate);
        if (!is_new) {
            // emplace does not overwrite, so a replacement noted earlier is reported as an error.
            // `candidate` is a filed record, and a duplicate returns before it is filed, so one
            // lookup gives the final replacement.
            if (!mReplacements.emplace(record, candidate).second) {
                return ZUN_NN_ERR_INVALID;
            }
            return ZUN_NN_SUCCESS;
        }
    }
    bucket.push_back(record);
    return ZUN_NN_SUCCESS;
}

ixo_tensor* zun_nn_compiler_merge_dup_data::get_replaced_tensor(const ixo_tensor* record) const {
    auto it = mReplacements.find(record);
    return it != mReplacements.end() ? it->second : nullptr;
}
