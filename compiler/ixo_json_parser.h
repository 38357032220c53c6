#ifndef IXO_JSON_PARSER_H
#define IXO_JSON_PARSER_H

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "compiler/tensor_quant_item.h"
#include "ir/zun_nn_quant.h"

// Reader of the quantization-encodings file: a JSON object whose optional
// members "param_encodings" and "activation_encodings" map tensor names to
// arrays of encoding objects (keys "bitwidth", "dtype", "min", "max",
// "scale", "offset", "is_symmetric", "symmetric", each optional). parse()
// fills a parameter table and an activation table; the lookups convert a
// tensor's encodings into a quantization record on request.
//
// The file is untrusted: every failure is a status with a logged message
// (except a "dtype" other than "int", which is refused silently), never an
// exception out of the reader. Numbers must fit the field they land in
// (int32 for "bitwidth" and "offset", float32 for "min", "max", "scale"); a
// conversion that would give a scale that is not positive and finite, or an
// offset beyond the record's 32 bits (a 64-bit range that does not straddle
// zero evenly, a signed 32-bit one that starts at zero), yields no
// quantization rather than a clamped record that stands for another range.
//
// Statuses: 0; 3 file cannot be opened; 5 malformed JSON, wrong JSON type,
// number out of range, bad "dtype", unknown key, bad symmetric keys; 6 an
// encoding that converts to no quantization; 2 channel encodings of mixed
// type or signedness; 11 a name not in the table or without encodings.
class ixo_json_parser {
public:
    using json = nlohmann::json;

    ixo_json_parser();
    virtual ~ixo_json_parser();

    // Reads the file into the tables (parameters first, then activations,
    // each in name order). A tensor that fails leaves no entry and the
    // remaining tensors are still read; the first failure is returned. A
    // JSON error ends the reading with 5; entries read before it stay.
    int parse(const std::string& path);
    // Reads the encodings of one tensor and appends them under `name` to the
    // activation (true) or parameter (false) table; nothing is appended on
    // failure.
    int value_handler(const json& value, bool is_activation, const std::string& name);
    // The record for the tensor's encodings: per-tensor for one encoding,
    // per-channel (channel axis left at -1) for two or more. On failure
    // `quant` keeps what was filled so far.
    int get_zun_nn_quant(bool is_activation, const std::string& name, zun_nn_quant& quant) const;
    // One encoding as a signed record; the default record (type NONE) when it
    // gives no usable quantization.
    zun_nn_quant convert_to_zun_q(const tensor_quant_item& item) const;
    // Copies the tensor's raw encodings; 11 when the name is absent.
    int get_tensor_quant_info(bool is_activation, const std::string& name, tensor_quant_info& out) const;
    // Per-channel record for tools: TF8/TF16/TF32 by the last item of those
    // widths, one channel encoding per such item, no widening of ranges; the
    // default record when an item has neither a range nor a usable scale.
    zun_nn_quant convert_to_per_channel_zun_q(const std::vector<tensor_quant_item>& items) const;

private:
    // Names and encodings at the same positions, plus where each name first
    // occurs, so a lookup does not walk the table.
    struct table {
        std::vector<std::string> names;
        std::vector<tensor_quant_info> infos;
        std::unordered_map<std::string, size_t> first;

        void append(const std::string& name, tensor_quant_info info);
        const tensor_quant_info* find(const std::string& name) const;
    };

    table& table_for(bool is_activation) { return is_activation ? mActivations : mParams; }
    const table& table_for(bool is_activation) const { return is_activation ? mActivations : mParams; }

    // These may throw the JSON library's exceptions; parse and value_handler
    // catch them.
    void read_table(const json::object_t& document, const char* key, bool is_activation, int& first_failure);
    int read_tensor(const json& value, bool is_activation, const std::string& name);
    int read_item(const json& element, const std::string& name, tensor_quant_item& item) const;

    std::set<std::string> mAllowedKeys;
    table mActivations;
    table mParams;
};

#endif
