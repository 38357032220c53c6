/*
 * Reads a network's host operations from JSON, with tensor data taken from a separate byte blob,
 * and replays them through the C API. Parsing walks the JSON top down, from file to operation to
 * tensor or property, and hands a place along so that a refusal says where the fault lies.
 * Refusals are thrown as exceptions inside the parser, and from_json turns them into an error text
 * kept in the returned object. After a clean parse the operations are copied into plain C records,
 * which add_ops feeds to a graph in file order; build then generates the graph and sets its
 * configuration, and zun_test_compile_records adds creation, finalizing and release around that.
 */
#include "tests/common/zun_test_host_records_file.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "tests/common/zun_test_ixo_reader.h"

namespace {

using json = nlohmann::json;
using brem_test::host_op;
using brem_test::host_property;
using brem_test::host_tensor;

// A refusal of the file: the message names where the fault lies.
struct refused {
    // Complete text, with the place already in front; from_json copies it to mError as it stands.
    std::string message;
};

// Where in the file a value lies, for the messages: "op 3 (conv) input 1
// (w)".
class place {
public:
    explicit place(std::string where) : mWhere(std::move(where)) {}
    // Returns a longer copy and leaves this place unchanged, so a loop can derive one place per
    // element from the same prefix.
    place at(const std::string& more) const { return place(mWhere + " " + more); }
    // Builds the refusal without throwing it: callers write "throw at.fault(...)".
    refused fault(const std::string& what) const { return {mWhere + ": " + what}; }

    // The member `key` of `object`, which must be an object holding it.
    const json& member(const json& object, const char* key) const {
        // Tested apart from the lookup so that a wrong type and a missing key give different
        // messages.
        if (!object.is_object()) {
            throw fault("is not an object");
        }
        const auto found = object.find(key);
        if (found == object.end()) {
            throw fault("has no \"" + std::string(key) + "\"");
        }
        // A reference into the parsed document, which has to outlive it.
        return *found;
    }
    const json& list(const json& object, const char* key) const {
        const json& value = member(object, key);
        if (!value.is_array()) {
            throw fault("\"" + std::string(key) + "\" is not a list");
        }
        return value;
    }
    std::string text(const json& object, const char* key) const {
        const json& value = member(object, key);
        if (!value.is_string()) {
            throw fault("\"" + std::string(key) + "\" is not a string");
        }
        return value.get<std::string>();
    }
    // An integer within [low, high].
    int64_t integer(const json& value, const std::string& what, int64_t low, int64_t high) const {
        // A number written with a fraction or exponent is refused even if its value is whole: 3
        // passes, 3.0 does not.
        if (!value.is_number_integer()) {
            throw fault(what + " is not an integer");
        }
        // Unsigned JSON integers above INT64_MAX are out of every range read here.
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high)) {
            // Prints the JSON text of the number, since the value may not fit the int64_t that the
            // later message uses.
            throw fault(what + " " + value.dump() + " is out of range " + std::to_string(low) + " .. " +
                        std::to_string(high));
        }
        // An unsigned value that gets here is at most high, so the conversion to int64_t keeps its
        // value.
        const int64_t v = value.get<int64_t>();
        if (v < low || v > high) {
            throw fault(what + " " + std::to_string(v) + " is out of range " + std::to_string(low) + " .. " +
                        std::to_string(high));
        }
        return v;
    }
    int64_t field(const json& object, const char* key, int64_t low, int64_t high) const {
        return integer(member(object, key), "\"" + std::string(key) + "\"", low, high);
    }
    // Takes integers as well as fractions, so a scale may be written as 1; the value is narrowed
    // to float.
    float real(const json& value, const std::string& what) const {
        if (!value.is_number()) {
            throw fault(what + " is not a number");
        }
        return value.get<float>();
    }

private:
    std::string mWhere;
};

// Held as int64_t so that the 32-bit limits, signed and unsigned, can go to integer() as bounds
// without wrapping.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kUint32Max = std::numeric_limits<uint32_t>::max();

void read_quantization(const place& at, const json& q, host_tensor& t) {
    // A null "q" leaves the tensor's quantization as host_tensor set it up. The key itself must
    // still be there, as read_tensor fetches it with member().
    if (q.is_null()) {
        return;
    }
    const place in_q = at.at("\"q\"");
    // The two encodings serve as the bounds of the range; a kind within it other than SCALE_OFFSET
    // goes on to the per-channel entries below.
    const int64_t kind = in_q.field(q, "kind", BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET,
                                      BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET);
    if (kind == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        t.per_tensor(in_q.real(in_q.member(q, "scale"), "\"scale\""),
                     static_cast<int32_t>(in_q.field(q, "offset", kInt32Min, kInt32Max)),
                     static_cast<int32_t>(in_q.field(q, "bw", kInt32Min, kInt32Max)));
        return;
    }
    std::vector<BremAdaptor_ScaleOffset_t> entries;
    const json& listed = in_q.list(q, "entries");
    for (size_t k = 0; k < listed.size(); ++k) {
        const place entry = in_q.at("entry " + std::to_string(k));
        const json& e = listed[k];
        if (!e.is_array() || e.size() != 3) {
            throw entry.fault("is not a [scale, offset, bw] triple");
        }
        // One entry per channel, in file order: [0.5, 0, 8] becomes scale 0.5, offset 0, bit width
        // 8.
        entries.push_back({entry.real(e[0], "scale"),
                           static_cast<int32_t>(entry.integer(e[1], "offset", kInt32Min, kInt32Max)),
                           static_cast<int32_t>(entry.integer(e[2], "bw", kInt32Min, kInt32Max))});
    }
    t.per_channel(static_cast<int32_t>(in_q.field(q, "axis", kInt32Min, kInt32Max)), std::move(entries));
}

void read_data(const place& at, const json& data, const std::vector<uint8_t>& blob, host_tensor& t) {
    // Null means a tensor without constant data, so its storage type stays as it was.
    if (data.is_null()) {
        return;
    }
    const place in_data = at.at("\"data\"");
    if (!data.is_array() || data.size() != 2) {
        throw in_data.fault("is not null or a [byte offset, byte count] pair");
    }
    const int64_t offset = in_data.integer(data[0], "byte offset", 0, std::numeric_limits<int64_t>::max());
    const int64_t count = in_data.integer(data[1], "byte count", 0, kUint32Max);
    // The offset is compared first so that the subtraction cannot wrap. With a blob of 10 bytes,
    // offset 8 and count 4 are refused because 4 > 10 - 8, while offset 10 and count 0 pass.
    if (static_cast<uint64_t>(offset) > blob.size() || static_cast<uint64_t>(count) > blob.size() - offset) {
        throw in_data.fault("bytes " + std::to_string(offset) + " .. " + std::to_string(offset + count) +
                            " lie past the blob's " + std::to_string(blob.size()));
    }
    // Set for a count of 0 too: such a tensor is RAW with no bytes, unlike one whose data is null.
    t.storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
    // Copies the bytes, so the tensor does not depend on the blob after parsing.
    t.bytes.assign(blob.begin() + offset, blob.begin() + offset + count);
}

host_tensor read_tensor(const place& at, const json& record, const std::vector<uint8_t>& blob) {
    host_tensor t;
    // The id and the name are read before the name can join the place, so faults in these two are
    // located by position alone; later ones carry the tensor's name too.
    t.id = static_cast<uint32_t>(at.field(record, "id", 0, kUint32Max));
    t.name = at.text(record, "name");
    const place named = at.at("(" + t.name + ")");
    t.data_type = static_cast<int32_t>(named.field(record, "dtype", kInt32Min, kInt32Max));
    const json& shape = named.list(record, "shape");
    for (size_t k = 0; k < shape.size(); ++k) {
        // Entries of 0 are accepted, and an empty shape leaves dims empty.
        t.dims.push_back(static_cast<uint32_t>(named.integer(shape[k], "\"shape\" entry " + std::to_string(k), 0,
                                                             kUint32Max)));
    }
    read_quantization(named, named.member(record, "q"), t);
    read_data(named, named.member(record, "data"), blob, t);
    return t;
}

host_property read_property(const place& at, const json& record) {
    const uint32_t key = static_cast<uint32_t>(at.field(record, "key", 0, kUint32Max));
    const bool ints = record.is_object() && record.contains("i32");
    // Equal flags mean both lists are there or neither is. With "i32" alone the test is true ==
    // false, the property passes, and ints then picks the list to read.
    if (ints == (record.is_object() && record.contains("f32"))) {
        throw at.fault("needs exactly one of \"i32\" and \"f32\"");
    }
    const json& values = at.list(record, ints ? "i32" : "f32");
    std::vector<int32_t> i32;
    std::vector<float> f32;
    for (size_t k = 0; k < values.size(); ++k) {
        const std::string what = "value " + std::to_string(k);
        if (ints) {
            i32.push_back(static_cast<int32_t>(at.integer(values[k], what, kInt32Min, kInt32Max)));
        } else {
            f32.push_back(at.real(values[k], what));
        }
    }
    host_property p =
        ints ? brem_test::int_property(key, std::move(i32)) : brem_test::float_property(key, std::move(f32));
    // Describes the values as a list of one dimension: four padding values give {4}, an empty list
    // gives {0}.
    p.value.dims = {static_cast<uint32_t>(values.size())};
    return p;
}

host_op read_op(size_t index, const json& record, const std::vector<uint8_t>& blob) {
    const place at("op " + std::to_string(index));
    const std::string name = at.text(record, "name");
    const place named = at.at("(" + name + ")");
    // The code is checked for fitting 32 bits, not against the known operation types, so a file
    // can carry a code that the library has to judge.
    host_op op(static_cast<BremAdaptor_OpType_t>(named.field(record, "code", 0, kUint32Max)), name);
    const json& inputs = named.list(record, "inputs");
    for (size_t k = 0; k < inputs.size(); ++k) {
        op.input(read_tensor(named.at("input " + std::to_string(k)), inputs[k], blob));
    }
    const json& outputs = named.list(record, "outputs");
    for (size_t k = 0; k < outputs.size(); ++k) {
        op.output(read_tensor(named.at("output " + std::to_string(k)), outputs[k], blob));
    }
    const json& props = named.list(record, "props");
    for (size_t k = 0; k < props.size(); ++k) {
        op.property(read_property(named.at("property " + std::to_string(k)), props[k]));
    }
    return op;
}

std::vector<BremAdaptor_Config_t> read_config(const json& file) {
    const place at("\"config\"");
    // A file without "config" gets this one default entry, whereas an empty list gives a
    // configuration with no entries.
    if (!file.contains("config")) {
        return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
    }
    const json& entries = place("the file").list(file, "config");
    std::vector<BremAdaptor_Config_t> config;
    for (size_t k = 0; k < entries.size(); ++k) {
        const place entry = at.at("entry " + std::to_string(k));
        const json& e = entries[k];
        if (!e.is_array() || e.size() != 2) {
            throw entry.fault("is not a [key, value] pair");
        }
        // Keys may be negative, values may not.
        config.push_back({static_cast<int32_t>(entry.integer(e[0], "key", kInt32Min, kInt32Max)),
                          static_cast<uint32_t>(entry.integer(e[1], "value", 0, kUint32Max))});
    }
    return config;
}

// What names a step of the C API in a report: "add_node of <op>".
void name_step(std::string* failed, const std::string& step) {
    // Callers that do not want the step's name pass null.
    if (failed != nullptr) {
        *failed = step;
    }
}

}  // namespace

zun_test_host_records_file zun_test_host_records_file::parse(const std::string& json_text,
                                                             const std::vector<uint8_t>& blob) {
    // The false turns off the parser's exceptions: malformed text gives a discarded value, which
    // from_json reports as not JSON.
    return from_json(json::parse(json_text, nullptr, false), blob);
}

zun_test_host_records_file zun_test_host_records_file::read(const std::string& json_path) {
    const std::vector<uint8_t> text = zun_test_read_file(json_path);
    const json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    zun_test_host_records_file file;
    // Malformed JSON is not an object either, so here it gets the message about the missing "blob"
    // string.
    if (text.empty() || !parsed.is_object() || !parsed.contains("blob") || !parsed["blob"].is_string()) {
        file.mError = json_path + (text.empty() ? ": cannot be read (or is empty)" : ": has no \"blob\" string");
        return file;
    }
    // A relative blob path is taken from the JSON file's directory, not the working directory; an
    // absolute one replaces that directory.
    const std::filesystem::path blob_path =
        std::filesystem::path(json_path).parent_path() / parsed["blob"].get<std::string>();
    std::error_code missing;
    // The error_code overload reports a failed lookup as false instead of throwing. An existing
    // but empty blob file passes, and then a tensor that asks for bytes from it is refused in
    // read_data.
    if (!std::filesystem::is_regular_file(blob_path, missing)) {
        file.mError = json_path + ": blob " + blob_path.string() + " cannot be read";
        return file;
    }
    file = from_json(parsed, zun_test_read_file(blob_path.string()));
    if (!file.mError.empty()) {
        file.mError = json_path + ": " + file.mError;
    }
    return file;
}

// All or nothing for the operations: the first fault drops those already read along with the
// configuration, so a file with an error holds no partial network.
zun_test_host_records_file zun_test_host_records_file::from_json(const json& parsed, const std::vector<uint8_t>& blob) {
    zun_test_host_records_file file;
    try {
        const place top("the file");
        if (parsed.is_discarded()) {
            throw top.fault("is not JSON");
        }
        file.mName = top.text(parsed, "name");
        const json& ops = top.list(parsed, "ops");
        for (size_t k = 0; k < ops.size(); ++k) {
            file.mOps.push_back(read_op(k, ops[k], blob));
        }
        file.mConfig = read_config(parsed);
    } catch (const refused& r) {
        file.mError = r.message;
        file.mOps.clear();
        file.mConfig.clear();
        return file;
    }
    // Comes after the loop because the records are taken from the operations as they stand at that
    // moment.
    file.make_records();
    return file;
}

void zun_test_host_records_file::make_records() {
    // Cleared first so that a repeated call rebuilds the list instead of appending to it.
    mRecords.clear();
    for (host_op& op : mOps) {
        mRecords.push_back(*op.config());
    }
}

// Stops at the first operation that fails to validate or to be added; the ones before it stay in
// the graph. On success *failed is not written, which build() does at its end.
int32_t zun_test_host_records_file::add_ops(BremAdaptor_GraphHandle_t graph, std::string* failed) const {
    if (!mError.empty()) {
        name_step(failed, "reading the file");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    for (const BremAdaptor_OpConfig_t& op : mRecords) {
        int32_t status = BremAdaptor_validate_node(&op);
        if (status != BREM_ADAPTOR_SUCCESS) {
            name_step(failed, std::string("validate_node of ") + op.name);
            return status;
        }
        status = BremAdaptor_add_node(graph, &op);
        if (status != BREM_ADAPTOR_SUCCESS) {
            name_step(failed, std::string("add_node of ") + op.name);
            return status;
        }
    }
    return BREM_ADAPTOR_SUCCESS;
}

// The order is fixed: add the operations, generate the graph, then set the configuration. A failed
// step ends the sequence and its status is returned.
int32_t zun_test_host_records_file::build(BremAdaptor_GraphHandle_t graph, std::string* failed) const {
    int32_t status = add_ops(graph, failed);
    if (status != BREM_ADAPTOR_SUCCESS) {
        return status;
    }
    status = BremAdaptor_graph_generate(graph);
    if (status != BREM_ADAPTOR_SUCCESS) {
        name_step(failed, "graph_generate");
        return status;
    }
    status = BremAdaptor_set_config(graph, static_cast<uint32_t>(mConfig.size()), mConfig.data());
    // Writes an empty name on success, so a text left from an earlier call does not look like a
    // failure.
    name_step(failed, status != BREM_ADAPTOR_SUCCESS ? "set_config" : "");
    return status;
}

zun_test_compiled zun_test_compile_records(const zun_test_host_records_file& file, const std::string& graph_name,
                                           std::string* failed) {
    zun_test_compiled out;
    BremAdaptor_GraphHandle_t graph = nullptr;
    out.status = BremAdaptor_init(graph_name.c_str(), &graph);
    if (out.status != BREM_ADAPTOR_SUCCESS) {
        name_step(failed, "init");
        return out;
    }
    // A failure here skips finalizing but still reaches the release below, with the status and
    // step name kept for the caller.
    out.status = file.build(graph, failed);
    if (out.status == BREM_ADAPTOR_SUCCESS) {
        // Replaces the whole result, so from here on the status is that of finalizing.
        out = zun_test_finalize_timed(graph);
        name_step(failed, out.status != BREM_ADAPTOR_SUCCESS ? "finalize or serialize" : "");
    }
    // Release needs the graph's compiler, which a first set_config makes.
    if (BremAdaptor_deinit(graph) == BREM_ADAPTOR_ERROR_NO_COMPILER_DELETE) {
        const BremAdaptor_Config_t none{0, 0};
        BremAdaptor_set_config(graph, 0, &none);
        BremAdaptor_deinit(graph);
    }
    return out;
}
