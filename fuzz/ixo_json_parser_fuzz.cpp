// libFuzzer harness for the quantization-encodings reader. Each input is an
// encodings file: it is parsed, and every lookup is then run for each tensor
// name the file lists under "param_encodings" or "activation_encodings", in
// both tables: the quantization record, the raw encodings, and the per-tensor
// and per-channel conversions of what was read. Invariants: parse and the
// lookups return documented statuses, and nothing is thrown out of the
// reader. Built only with ZUN_BUILD_FUZZERS=ON (clang).
//
//   ixo_json_parser_fuzz_seeds corpus/
//   ixo_json_parser_fuzz corpus/ -max_total_time=600

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "compiler/ixo_json_parser.h"
#include "fuzz/fuzz_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

constexpr const char* kEncodingsFile = "encodings.json";

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// parse: 0, 3, 5, 6, 2; lookups add 11.
void expect_documented(int status, const char* call) {
    if (status != ZUN_NN_SUCCESS && status != ZUN_NN_ERR_IO && status != ZUN_NN_ERR_INVALID &&
        status != ZUN_NN_ERR_NAN && status != ZUN_NN_ERR_UNSUPPORTED && status != ZUN_NN_ERR_NOT_FOUND) {
        fail(std::string("undocumented status of ") + call + ": " + std::to_string(status));
    }
}

// The names the file lists, read without the reader (and without throwing).
std::set<std::string> listed_names(const uint8_t* data, size_t size) {
    std::set<std::string> names;
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false, false);
    if (!document.is_object()) {
        return names;
    }
    for (const char* key : {"param_encodings", "activation_encodings"}) {
        const auto member = document.find(key);
        if (member != document.end() && member->is_object()) {
            for (const auto& entry : member->items()) {
                names.insert(entry.key());
            }
        }
    }
    return names;
}

void look_up(const ixo_json_parser& parser, const std::string& name) {
    for (const bool is_activation : {false, true}) {
        zun_nn_quant quant;
        expect_documented(parser.get_zun_nn_quant(is_activation, name, quant), "get_zun_nn_quant");
        tensor_quant_info info;
        const int status = parser.get_tensor_quant_info(is_activation, name, info);
        expect_documented(status, "get_tensor_quant_info");
        if (status == ZUN_NN_SUCCESS) {
            for (const tensor_quant_item& item : info) {
                parser.convert_to_zun_q(item);
            }
            parser.convert_to_per_channel_zun_q(info);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz_util::enter_fresh_working_folder("ixo_json_parser_fuzz");
    // The reader logs every refusal; the fuzzer only cares about the invariants.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER);
    fuzz_util::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(kEncodingsFile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        ixo_json_parser parser;
        expect_documented(parser.parse(kEncodingsFile), "parse");
        for (const std::string& name : listed_names(data, size)) {
            look_up(parser, name);
        }
    } catch (const std::exception& e) {
        fail(std::string("the encodings reader threw: ") + e.what());
    } catch (...) {
        fail("the encodings reader threw");
    }
    fuzz_util::check_and_clear_working_folder();
    return 0;
}
