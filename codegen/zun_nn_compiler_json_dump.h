#ifndef ZUN_NN_COMPILER_JSON_DUMP_H
#define ZUN_NN_COMPILER_JSON_DUMP_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "compiler_interface/zun_nn_compiler_stage.h"

struct ixo_tensor;

// The stage "meta_json_dump": with bit 2 of ZUN_NN_COMPILE_PROP_DUMP set,
// writes "<graph name less 4 characters>_metadata.json" in the working
// directory for tools: the compile environment, one row per accelerator
// layer, weight compression per layer and for the graph, the memory plan and
// a per-layer memory-usage replay, and the performance model's MAC counts
// and bytes moved. The tree is compact JSON (keys in byte order) and one
// final newline.
//
// Tables share one shape: {"dimensions": [column names], "source": [rows]}.
class zun_nn_compiler_json_dump : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_json_dump(zun_nn_compiler_internal& compiler);

    // 0 without the dump bit (no file). Otherwise the parts in order
    // (environment, layers, compression, memory, cycle counts); the first
    // failing part's status is returned and no file is written. 5 for a
    // graph name unfit for a file, 3 when the file cannot be opened or
    // written (an error names it).
    int compile(zun_nn_graph_base& graph) override;

    // Root "environment": "cmd", "options" (""), "os", "release", "sdk",
    // "timestamp"; always 0.
    uint32_t get_env_data(nlohmann::json& root);
    // Root "nodes": one row per layer record in traverser order (id, layer
    // op code, name, op type name, offloaded, flag word). 5 without
    // traverser, for a missing node or one without target.
    uint32_t get_layer_data(nlohmann::json& root);
    // Root "compressionData" (one row per layer) and "graph" (the two
    // whole-graph ratios). 5 as above; 8 when a target cannot list its
    // weight records.
    uint32_t get_compression_data(nlohmann::json& root);
    // Root "memoryPlan" and "memoryUsage" (see the memory functions below).
    uint32_t get_memory_data(nlohmann::json& root);
    // Root "jobPlan": MAC count and bytes moved of the costed op types, 0
    // and 0 for the others. 5 as above; the OR of the performance model's
    // statuses (every row is still written).
    uint32_t get_cycle_count_data(nlohmann::json& root);

    // Every named compile property (indices 0 to 38) as "<name> <value>; ".
    std::string get_cmd_line_args() const;
    static std::string get_os_name();
    // Whole hours since the Unix epoch, from the library clock.
    static std::string get_timestamp();
    static std::string get_release_version();
};

// Record positions in the memory part's tensor list (constant, scratch,
// persistent records in that order).
using zun_nn_tensor_id_map = std::unordered_map<const ixo_tensor*, uint32_t>;

// Sets the "memoryPlan" columns and appends one row per record: id (its
// position), pool ("constant", "persistent" or "scratch"), start and end
// (planned offset, plus byte size; -1 and -1 for a record without a planned
// offset) and alignment. 5 at the first null record
// or record of byte size below 1 (earlier rows stay); 0 otherwise.
int get_tensor_data(const std::vector<ixo_tensor*>& tensors, nlohmann::json& table);
// `ids` becomes the ids of the list's non-null records, in order; 11 for a
// record not in the map.
int convert_list_tensor_to_id(const std::vector<ixo_tensor*>& tensors, const zun_nn_tensor_id_map& id_map,
                              std::vector<uint32_t>& ids);
// Sum of the memory sizes of the counted records (constants count their byte
// size, buffers flagged 0x10 nothing, others elements x element bytes). 5
// when a counted record's size is below 1.
int get_current_mem_usage_theo(const std::vector<ixo_tensor*>& tensors, int64_t& size);
// Highest planned offset + memory size less the lowest planned offset over
// the counted records that have a planned offset; 0 without any. 5 as above.
int get_current_mem_usage_actual(const std::vector<ixo_tensor*>& tensors, int64_t& size);

#endif
