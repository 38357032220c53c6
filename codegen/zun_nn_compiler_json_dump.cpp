/*
 * Collects metadata about the compiled graph in one JSON object and writes it to a side file as
 * the last step. The environment goes in first, then a list of parts runs in turn on the shared
 * root, and the first non-zero status stops the stage before the file is opened. The tables built
 * here come from for_each_layer, which visits the traversed nodes that have a layer record. They
 * name their columns under "dimensions" and put the rows under "source", with the layer's
 * execution index first, so rows of different tables can be matched by it.
 */
#include "codegen/zun_nn_compiler_json_dump.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "codegen/zun_nn_side_output_file.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_name.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/capability/zun_nn_performance_model.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

using json = nlohmann::json;

// Bit 2 of ZUN_NN_COMPILE_PROP_DUMP.
constexpr uint32_t kDumpMetadataJson = 0x4;
// The failure of a target that cannot list its weight records.
constexpr uint32_t kWeightQueryFailed = 8;
constexpr int64_t kNanosecondsPerHour = 3600000000000;

// Membership sets the "compressible" column and admits a layer to the second graph ratio; other
// ops still count in the overall one.
constexpr zun_nn_op_type kCompressibleOps[] = {FUSED_CONVOLUTION, FUSED_DECONV, FUSED_GEMM, LSTM,
                                               GRU,               LSTM_IXO,     GRU_IXO};
// Ops outside this list are not passed to the performance model and get rows with zero counts.
constexpr zun_nn_op_type kCostedOps[] = {FUSED_CONVOLUTION, FUSED_GEMM,     FUSED_ELEM_ADD, FUSED_ELEM_SUB,
                                         FUSED_ELEM_MUL,    FUSED_ELEM_DIV, FUSED_MAXPOOL,  FUSED_AVGPOOL};

// Compression kinds as tools know them.
struct compression_name {
    // The kind is the text compared with the helper's answer, and shown is what the JSON carries
    // instead.
    const char* kind;
    const char* shown;
};
constexpr compression_name kCompressionNames[] = {{"DBNC", "ALGO_A"}, {"BFMC", "ALGO_B"}};

// The array length is deduced, so the op lists of 7 and 8 entries share one search.
template <size_t N>
bool is_one_of(zun_nn_op_type op, const zun_nn_op_type (&ops)[N]) {
    return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

std::string op_type_name(zun_nn_op_type op) {
    // The range is tested before the table is indexed, and the null test matters because a
    // std::string must not be built from a null pointer.
    return op >= 0 && op < ZUN_OP_TYPE_TABLE_SIZE && zun_op_type_table[op] != nullptr ? zun_op_type_table[op]
                                                                                      : "INVALID zun_nn_op_type";
}

std::string shown_compression(const std::string& kind) {
    for (const compression_name& name : kCompressionNames) {
        if (kind == name.kind) {
            return name.shown;
        }
    }
    // A kind without an entry in the table passes through unchanged, so a new kind shows up under
    // its raw name.
    return kind;
}

// Sets up the column names alone; callers append rows as arrays whose values follow the same
// order, since nothing else ties a value to its column.
json table_of(std::initializer_list<const char*> columns) {
    json table;
    table["dimensions"] = json::array();
    for (const char* column : columns) {
        table["dimensions"].push_back(column);
    }
    return table;
}

// Calls `visit` for every traversed node that has a layer record, in order.
// 5 without traverser, for a missing node or a node without target; else
// the first non-zero answer of `visit`.
uint32_t for_each_layer(
    zun_nn_compiler_internal& compiler,
    const std::function<uint32_t(const zun_nn_node&, zun_nn_target_ixo&, const ixo_op_layer_offline&)>& visit) {
    return static_cast<uint32_t>(
        ixo_nn_helper::for_each_target(compiler, [&visit](const zun_nn_node& node, zun_nn_target_ixo& target) {
            const ixo_op_layer_offline* layer = target.get_ixo_layer();
            // A target without a layer record counts as success, so the walk goes on and the node
            // simply has no row.
            return layer != nullptr ? static_cast<int>(visit(node, target, *layer)) : ZUN_NN_SUCCESS;
        }));
}

// Gives 50 / 200 as 0.25. Two zero sizes count as uncompressed, ratio 1, and a single zero gives
// 0, so the result never comes from a division by zero.
float ratio_of(float compressed, float uncompressed) {
    if (compressed != 0.0f && uncompressed != 0.0f) {
        return compressed / uncompressed;
    }
    return compressed == 0.0f && uncompressed == 0.0f ? 1.0f : 0.0f;
}

}  // namespace

zun_nn_compiler_json_dump::zun_nn_compiler_json_dump(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "meta_json_dump") {}

int zun_nn_compiler_json_dump::compile(zun_nn_graph_base& graph) {
    // A bit test, not a comparison: option value 6 has the bit and enables the dump, 3 does not.
    if ((compiler().get_compiling_option(ZUN_NN_COMPILE_PROP_DUMP) & kDumpMetadataJson) == 0) {
        return ZUN_NN_SUCCESS;
    }
    json root = json::object();
    get_env_data(root);
    using part = uint32_t (zun_nn_compiler_json_dump::*)(json&);
    // The order decides which failure is reported first, not where keys appear in the text,
    // because nlohmann::json keeps object keys sorted.
    constexpr part kParts[] = {&zun_nn_compiler_json_dump::get_layer_data,
                               &zun_nn_compiler_json_dump::get_compression_data,
                               &zun_nn_compiler_json_dump::get_memory_data,
                               &zun_nn_compiler_json_dump::get_cycle_count_data};
    for (part run : kParts) {
        const uint32_t status = (this->*run)(root);
        // Leaving here means no file is created for a failed part, whatever the parts before it
        // have added to the root.
        if (status != ZUN_NN_SUCCESS) {
            return static_cast<int>(status);
        }
    }
    ZUN_RETURN_IF_ERROR(zun_nn_graph_name::check_for_file(graph.name(), "metadata JSON"));
    zun_nn_side_output_file file(zun_nn_graph_name::side_file(graph.name(), "_metadata.json"));
    ZUN_RETURN_IF_ERROR(file.open());
    // Node names come from the host: bytes that are not UTF-8 are replaced
    // rather than failing the dump.
    file.write(root.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    return file.close();
}

uint32_t zun_nn_compiler_json_dump::get_env_data(json& root) {
    json environment;
    environment["cmd"] = get_cmd_line_args();
    environment["options"] = "";
    environment["os"] = get_os_name();
    environment["release"] = get_release_version();
    environment["sdk"] = get_release_version();
    environment["timestamp"] = get_timestamp();
    root["environment"] = environment;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_json_dump::get_layer_data(json& root) {
    json table = table_of({"id", "type", "name", "opType", "offloadability", "flags"});
    const uint32_t status =
        for_each_layer(compiler(), [&table](const zun_nn_node& node, zun_nn_target_ixo&, const ixo_op_layer_offline& layer) {
            // "source" is not created beforehand: push_back turns the null value into an array.
            // With no layer record at all, the table therefore has "dimensions" alone.
            table["source"].push_back(json::array({static_cast<int32_t>(layer.index), layer.op_code, node.name(),
                                                   op_type_name(node.op_type()), ixo_nn_helper::is_offloaded(node),
                                                   layer.flags}));
            return static_cast<uint32_t>(ZUN_NN_SUCCESS);
        });
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // Attached after the walk has succeeded, so a failure leaves no partial table in the root.
    root["nodes"] = table;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_json_dump::get_compression_data(json& root) {
    json table = table_of({"id", "compressionRatio", "compressible", "compressionTypeString", "compressedSize",
                           "uncompressedSize"});
    table["source"] = json::array();
    // Two pairs of totals: one over every visited layer, one over the compressible ops.
    float compressed = 0.0f;
    float uncompressed = 0.0f;
    float compressible_compressed = 0.0f;
    float compressible_uncompressed = 0.0f;
    const uint32_t status = for_each_layer(
        compiler(), [&](const zun_nn_node& node, zun_nn_target_ixo& target, const ixo_op_layer_offline& layer) {
            std::vector<ixo_tensor*> weights;
            // The list itself is not used further; the query serves as a check, and its failure
            // ends the walk with status 8 before any size is read for this layer.
            if (target.get_ixo_tensors(weights, IXO_TENSOR_KIND_WEIGHT) != ZUN_NN_SUCCESS) {
                return kWeightQueryFailed;
            }
            const float c = ixo_nn_helper::get_node_compressed_size(&target);
            const float u = ixo_nn_helper::get_node_uncompressed_size(&target);
            const bool compressible = is_one_of(node.op_type(), kCompressibleOps);
            table["source"].push_back(
                json::array({static_cast<int32_t>(layer.index), ratio_of(c, u), compressible,
                             shown_compression(ixo_nn_helper::get_node_compression_type(&target)), c, u}));
            compressed += c;
            uncompressed += u;
            if (compressible) {
                compressible_compressed += c;
                compressible_uncompressed += u;
            }
            return static_cast<uint32_t>(ZUN_NN_SUCCESS);
        });
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // An existing table is kept, whereas the graph ratios below are written on every call.
    if (!root.contains("compressionData")) {
        root["compressionData"] = table;
    }
    // 0 / 0 is NaN, which the JSON text shows as null.
    root["graph"]["compressionRatio"] = compressed / uncompressed;
    // Both graph values are ratios of sums, not averages of the row ratios. A convolution of 50
    // from 200 and another op of 100 from 100 give 150 / 300 = 0.5 overall and 50 / 200 = 0.25
    // here.
    root["graph"]["compressionRatioCompressible"] = compressible_compressed / compressible_uncompressed;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_json_dump::get_cycle_count_data(json& root) {
    json table = table_of({"id", "cycleCount", "memTransferSize", "opType", "opTypeString"});
    table["source"] = json::array();
    zun_nn_performance_model model;
    // Gathers the model's statuses by OR instead of stopping, so every layer still gets its row.
    // The result can be a mix of codes, such as 2 | 5 = 7; it is suited to a zero test, not to
    // telling which query failed.
    uint32_t costs = ZUN_NN_SUCCESS;
    const uint32_t status =
        for_each_layer(compiler(), [&](const zun_nn_node& node, zun_nn_target_ixo&, const ixo_op_layer_offline& layer) {
            // Reset for each layer, so an op without costs reports 0 and not the numbers of the
            // layer before it.
            int count = 0;
            int size = 0;
            if (is_one_of(node.op_type(), kCostedOps)) {
                costs |= static_cast<uint32_t>(model.get_macc_count(node, count));
                costs |= static_cast<uint32_t>(model.get_op_mem_transfer_size(node, size));
            }
            table["source"].push_back(json::array({static_cast<int32_t>(layer.index), count, size,
                                                   static_cast<int32_t>(node.op_type()),
                                                   op_type_name(node.op_type())}));
            return static_cast<uint32_t>(ZUN_NN_SUCCESS);
        });
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    if (!root.contains("jobPlan")) {
        root["jobPlan"] = table;
    }
    // Returned after the table is stored; a non-zero value still makes compile stop without
    // writing the file.
    return costs;
}

std::string zun_nn_compiler_json_dump::get_cmd_line_args() const {
    std::string text;
    for (int i = 0; i < ZUN_NN_COMPILER_PROPERTIES_TABLE_SIZE; ++i) {
        // The index selects both the name and the option value, so the name table must follow the
        // numbering of the compile properties. The text is a run of "name value; " pairs, the last
        // one also ending in "; ".
        text += std::string(zun_nn_compiler_properties[i]) + " " +
                std::to_string(compiler().get_compiling_option(static_cast<uint32_t>(i))) + "; ";
    }
    return text;
}

std::string zun_nn_compiler_json_dump::get_os_name() { return "linux"; }

std::string zun_nn_compiler_json_dump::get_timestamp() {
    // Dividing nanoseconds by those in an hour leaves a coarse stamp: 7200000000000 stands for
    // hour 2 of the clock, so dumps made close together can carry the same value.
    return std::to_string(zun_nn_clock::now_ns() / kNanosecondsPerHour);
}

// A fixed text that fills both the "release" and the "sdk" key of the environment.
std::string zun_nn_compiler_json_dump::get_release_version() { return "3_17"; }
