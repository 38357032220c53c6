#ifndef ZUN_TEST_HOST_RECORDS_FILE_H
#define ZUN_TEST_HOST_RECORDS_FILE_H

// A network written as the records a host hands the C API, read from a
// records JSON and the blob of constant bytes it names:
//
//   {"name": ..., "blob": "<file beside the JSON>",
//    "config": [[key, value], ...],          (optional; set_config entries)
//    "ops": [{"name", "code", "inputs": [tensor...], "outputs": [tensor...],
//             "props": [{"key", "i32": [...]} or {"key", "f32": [...]}]}, ...]}
//   tensor: {"id", "name", "dtype", "shape": [...], "q", "data"}
//   q:      null, {"kind": 0, "scale", "offset", "bw"} or
//           {"kind": 1, "axis", "entries": [[scale, offset, bw], ...]}
//   data:   null or [byte offset, byte count] into the blob
//
// Codes and data types are the values of include/BremAdaptor.h; a property
// is handed as a rank-1 tensor of its values. A file that breaks this form
// (a key missing or of the wrong type, a value out of its record field's
// range, data past the end of the blob) is refused with a message naming the
// op, the tensor and the key, and holds no op.
//
// The object owns every record it hands out: the op records stay valid, and
// point into it, as long as it lives. Free of GoogleTest, so that benchmarks
// compile the same files.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/common/zun_test_compiled.h"

class zun_test_host_records_file {
public:
    // Reads the JSON at `json_path` and the blob its "blob" names, a path
    // relative to the JSON's folder.
    static zun_test_host_records_file read(const std::string& json_path);
    // Reads a records JSON given as text, with its blob's bytes.
    static zun_test_host_records_file parse(const std::string& json_text, const std::vector<uint8_t>& blob);

    zun_test_host_records_file(zun_test_host_records_file&&) = default;
    zun_test_host_records_file& operator=(zun_test_host_records_file&&) = default;
    zun_test_host_records_file(const zun_test_host_records_file&) = delete;
    zun_test_host_records_file& operator=(const zun_test_host_records_file&) = delete;

    // Empty when the file was read; otherwise why it was refused.
    const std::string& error() const { return mError; }
    const std::string& name() const { return mName; }
    // The op records in the file's order.
    const std::vector<BremAdaptor_OpConfig_t>& ops() const { return mRecords; }
    // The file's "config" entries; version 4 alone where it has none.
    const std::vector<BremAdaptor_Config_t>& config() const { return mConfig; }
    // The ops as the C API tests' host records (a copy), for the fixtures
    // that build a network from them (the numeric check's among them).
    std::vector<brem_test::host_op> host_ops() const { return mOps; }

    // validate_node, then add_node, of every op in order: the first non-zero
    // status; `failed`, where given, receives the refused op's name. A file
    // that was refused adds nothing (1002).
    int32_t add_ops(BremAdaptor_GraphHandle_t graph, std::string* failed = nullptr) const;
    // add_ops(), graph_generate and set_config with config(): the graph is
    // ready for finalize or for the numeric check.
    int32_t build(BremAdaptor_GraphHandle_t graph, std::string* failed = nullptr) const;

private:
    zun_test_host_records_file() = default;
    static zun_test_host_records_file from_json(const nlohmann::json& parsed, const std::vector<uint8_t>& blob);
    // Points mRecords at mOps, once mOps is complete.
    void make_records();

    std::string mError;
    std::string mName;
    std::vector<brem_test::host_op> mOps;
    std::vector<BremAdaptor_OpConfig_t> mRecords;
    std::vector<BremAdaptor_Config_t> mConfig;
};

// The file compiled through the C API in a graph of its own named
// `graph_name`: build(), finalize (timed) and serialize; the graph is
// released. Writes the model and graph files in the working directory.
// `failed`, where given, receives the step that failed ("add_node of
// <op>", "graph_generate", ...).
zun_test_compiled zun_test_compile_records(const zun_test_host_records_file& file,
                                           const std::string& graph_name = "records", std::string* failed = nullptr);

#endif
