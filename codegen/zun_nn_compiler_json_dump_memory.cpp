// The memory part of the metadata JSON: where every accelerator record lives
// and a layer-by-layer replay of which records are born, alive and consumed.
// Its tensor ids are positions in its own list, not the binary's indices.

#include <algorithm>
#include <functional>

#include "codegen/zun_nn_compiler_json_dump.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

using json = nlohmann::json;

// The planned offset of a record no planner placed (graph IO left to the host).
constexpr uint32_t kUnplanned = 0xFFFFFFFFu;
// Buffers with this flag take no memory of their own.
constexpr uint32_t kNoOwnMemory = 0x10;
constexpr uint32_t kConsumedKinds = IXO_TENSOR_KIND_INPUT | IXO_TENSOR_KIND_TEMP;

const char* pool_of(const ixo_tensor& tensor) {
    if ((tensor.flags & IXO_TENSOR_FLAG_CONSTANT) != 0) {
        return "constant";
    }
    return (tensor.flags & IXO_TENSOR_FLAG_PERSISTENT) != 0 ? "persistent" : "scratch";
}

uint32_t byte_size(const ixo_tensor& tensor) { return tensor.desc != nullptr ? tensor.desc->size : 0; }

// A record without a planned offset (graph IO that the host places) has no
// place in the pools: its plan row says -1, and it spans nothing.
bool is_placed(const ixo_tensor& tensor) { return tensor.offset != kUnplanned; }

// The memory a record takes in the replay; false for records that are not
// counted (null, or buffers without memory of their own).
bool memory_size(const ixo_tensor* tensor, int64_t& size) {
    if (tensor == nullptr) {
        return false;
    }
    if ((tensor->flags & IXO_TENSOR_FLAG_CONSTANT) != 0) {
        size = byte_size(*tensor);
        return true;
    }
    if ((tensor->flags & kNoOwnMemory) != 0) {
        return false;
    }
    const int64_t element_bytes = tensor->desc != nullptr ? tensor->desc->elem_bytes : 0;
    size = int64_t{ixo_nn_helper::get_num_elems(*tensor)} * element_bytes;
    return true;
}

// Calls `visit` with every counted record and its memory size; 5 at the
// first counted record of no memory.
int for_each_counted(const std::vector<ixo_tensor*>& tensors,
                     const std::function<void(const ixo_tensor&, int64_t)>& visit) {
    for (const ixo_tensor* tensor : tensors) {
        int64_t bytes = 0;
        if (!memory_size(tensor, bytes)) {
            continue;
        }
        if (bytes < 1) {
            return ZUN_NN_ERR_INVALID;
        }
        visit(*tensor, bytes);
    }
    return ZUN_NN_SUCCESS;
}

json ids_of(const std::vector<uint32_t>& ids) { return json(ids); }

// The ids of the three lists and the two sizes of `active`; 5 when any of
// them cannot be had.
struct replay_row {
    std::vector<uint32_t> born;
    std::vector<uint32_t> active;
    std::vector<uint32_t> dead;
    int64_t theo = 0;
    int64_t actual = 0;
};

int measure(const std::vector<ixo_tensor*>& active, replay_row& row) {
    if (get_current_mem_usage_theo(active, row.theo) != ZUN_NN_SUCCESS ||
        get_current_mem_usage_actual(active, row.actual) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int convert_all(const std::vector<ixo_tensor*>& born, const std::vector<ixo_tensor*>& active,
                const std::vector<ixo_tensor*>& dead, const zun_nn_tensor_id_map& id_map, replay_row& row) {
    if (convert_list_tensor_to_id(born, id_map, row.born) != ZUN_NN_SUCCESS ||
        convert_list_tensor_to_id(active, id_map, row.active) != ZUN_NN_SUCCESS ||
        convert_list_tensor_to_id(dead, id_map, row.dead) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    return measure(active, row);
}

// Releases what the layer consumed: a record leaves `active` with its last
// read. 5 for a record that is not alive or was read more often than
// counted.
int consume(const std::vector<ixo_tensor*>& dead, const zun_nn_tensor_id_map& id_map, std::vector<uint32_t>& reads,
            std::vector<ixo_tensor*>& active) {
    for (ixo_tensor* record : dead) {
        if (record == nullptr) {
            continue;
        }
        const auto alive = std::find(active.begin(), active.end(), record);
        const auto id = id_map.find(record);
        if (alive == active.end() || id == id_map.end() || id->second >= reads.size() || reads[id->second] == 0) {
            return ZUN_NN_ERR_INVALID;
        }
        if (reads[id->second] == 1) {
            active.erase(alive);
        }
        --reads[id->second];
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

int get_tensor_data(const std::vector<ixo_tensor*>& tensors, json& table) {
    table["dimensions"] = json::array({"tensor_id", "mem_pool", "start", "end", "alignment"});
    for (size_t i = 0; i < tensors.size(); ++i) {
        const ixo_tensor* tensor = tensors[i];
        if (tensor == nullptr || byte_size(*tensor) < 1) {
            return ZUN_NN_ERR_INVALID;
        }
        const int64_t start = is_placed(*tensor) ? int64_t{tensor->offset} : -1;
        const int64_t end = is_placed(*tensor) ? start + byte_size(*tensor) : -1;
        table["source"].push_back(json::array({static_cast<uint32_t>(i), pool_of(*tensor), start, end,
                                               static_cast<int32_t>(tensor->desc->alignment)}));
    }
    return ZUN_NN_SUCCESS;
}

int convert_list_tensor_to_id(const std::vector<ixo_tensor*>& tensors, const zun_nn_tensor_id_map& id_map,
                              std::vector<uint32_t>& ids) {
    ids.clear();
    for (const ixo_tensor* tensor : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        const auto found = id_map.find(tensor);
        if (found == id_map.end()) {
            return ZUN_NN_ERR_NOT_FOUND;
        }
        ids.push_back(found->second);
    }
    return ZUN_NN_SUCCESS;
}

int get_current_mem_usage_theo(const std::vector<ixo_tensor*>& tensors, int64_t& size) {
    size = 0;
    return for_each_counted(tensors, [&size](const ixo_tensor&, int64_t bytes) { size += bytes; });
}

int get_current_mem_usage_actual(const std::vector<ixo_tensor*>& tensors, int64_t& size) {
    size = 0;
    bool any = false;
    int64_t low = 0;
    int64_t high = 0;
    ZUN_RETURN_IF_ERROR(for_each_counted(tensors, [&](const ixo_tensor& tensor, int64_t bytes) {
        if (!is_placed(tensor)) {
            return;
        }
        const int64_t start = tensor.offset;
        low = any ? std::min(low, start) : start;
        high = any ? std::max(high, start + bytes) : start + bytes;
        any = true;
    }));
    size = any ? high - low : 0;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_json_dump::get_memory_data(json& root) {
    if (compiler().get_graph_traverser() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<zun_nn_target_ixo*> targets;
    std::vector<ixo_tensor*> inputs;
    std::vector<ixo_tensor*> outputs;
    std::vector<ixo_tensor*> scratch;
    std::vector<ixo_tensor*> persistent;
    std::vector<ixo_tensor*> constant;
    const int gathered = ixo_nn_helper::get_ixo_targets(compiler(), targets) |
                         ixo_nn_helper::get_ixo_tensors_io(compiler(), inputs, outputs) |
                         ixo_nn_helper::get_ixo_tensors(compiler(), scratch, persistent, constant);
    if (gathered != ZUN_NN_SUCCESS) {
        return static_cast<uint32_t>(gathered);
    }

    std::vector<ixo_tensor*> tensors = constant;
    tensors.insert(tensors.end(), scratch.begin(), scratch.end());
    tensors.insert(tensors.end(), persistent.begin(), persistent.end());
    json plan;
    ZUN_RETURN_IF_ERROR(get_tensor_data(tensors, plan));
    root["memoryPlan"] = plan;

    zun_nn_tensor_id_map id_map;
    for (size_t i = 0; i < tensors.size(); ++i) {
        id_map.emplace(tensors[i], static_cast<uint32_t>(i));
    }
    // A record that no list holds is entered with id 0, so there is always
    // a slot 0 to count it in.
    std::vector<uint32_t> reads(std::max<size_t>(tensors.size(), 1), 0);
    for (const zun_nn_target_ixo* target : targets) {
        std::vector<ixo_tensor*> consumed;
        ZUN_RETURN_IF_ERROR(target->get_ixo_tensors(consumed, kConsumedKinds));
        for (ixo_tensor* record : consumed) {
            if (record != nullptr) {
                ++reads[id_map.emplace(record, 0).first->second];
            }
        }
    }

    std::vector<ixo_tensor*> born = inputs;
    std::vector<ixo_tensor*> active = inputs;
    std::vector<ixo_tensor*> dead;
    replay_row row;
    ZUN_RETURN_IF_ERROR(convert_all(born, active, dead, id_map, row));
    active.clear();

    json usage;
    usage["dimensions"] = json::array({"node_id", "born", "active", "dead", "size_theo", "size_actual"});
    for (const zun_nn_target_ixo* target : targets) {
        if (target->get_node().type() != OP_NODE) {
            continue;
        }
        const ixo_op_layer_offline* layer = target->get_ixo_layer();
        if (layer == nullptr || target->get_ixo_tensors(born, IXO_TENSOR_KIND_OUTPUT) != ZUN_NN_SUCCESS ||
            target->get_ixo_tensors(born, IXO_TENSOR_KIND_TEMP) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
        active.insert(active.end(), born.begin(), born.end());
        if (measure(active, row) != ZUN_NN_SUCCESS ||
            convert_list_tensor_to_id(active, id_map, row.active) != ZUN_NN_SUCCESS ||
            target->get_ixo_tensors(dead, kConsumedKinds) != ZUN_NN_SUCCESS ||
            consume(dead, id_map, reads, active) != ZUN_NN_SUCCESS ||
            convert_list_tensor_to_id(born, id_map, row.born) != ZUN_NN_SUCCESS ||
            convert_list_tensor_to_id(dead, id_map, row.dead) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
        usage["source"].push_back(json::array({static_cast<int32_t>(layer->index), ids_of(row.born),
                                               ids_of(row.active), ids_of(row.dead), row.theo, row.actual}));
        born.clear();
        dead.clear();
    }
    ZUN_RETURN_IF_ERROR(convert_all(born, active, dead, id_map, row));
    root["memoryUsage"] = usage;
    return ZUN_NN_SUCCESS;
}
