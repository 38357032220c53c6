// libFuzzer harness for the weight decoders (pipeline types 7 to 12). The
// leading bytes pick the decoder, the element size and bit width, the
// marks, a small shape and a slice count (ixo_data_decode_fuzz_input.h); the
// rest is the formatted weight. Every decode must end in a status: no
// crash, no read past the bytes, no leak. Built only with
// ZUN_BUILD_FUZZERS=ON (clang).
//
//   ixo_data_decode_fuzz_seeds corpus/   # pipeline outputs
//   ixo_data_decode_fuzz corpus/ -max_total_time=60

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/ixo_data_decode_fuzz_input.h"
#include "fuzz/fuzz_util.h"
#include "ir/zun_nn_logging.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v3.h"

namespace {

// One decoder of each type, kept from input to input as a tool keeps it:
// reset between decodes must leave it usable.
std::array<std::unique_ptr<ixo_data_pipeline>, 6>& decoders() {
    static std::array<std::unique_ptr<ixo_data_pipeline>, 6> made;
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The steps log every refusal, and some print it whatever the level;
    // the fuzzer only cares about crashes.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER);
    fuzz_util::silence_standard_output();
    for (size_t i = 0; i < decoders().size(); ++i) {
        decoders()[i].reset(
            ixo_data_pipeline::create(static_cast<ixo_data_pipeline_type>(IXO_DATA_DECODE_GEMM_V1 + i)));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < IXO_DECODE_FUZZ_HEADER) {
        return 0;
    }
    ixo_decode_fuzz_case c = ixo_decode_fuzz_parse(data);
    ixo_data_pipeline* decoder = decoders()[c.type - IXO_DATA_DECODE_GEMM_V1].get();
    if (decoder == nullptr) {
        return 0;
    }
    if (auto* v3 = dynamic_cast<ixo_data_decode_conv_v3*>(decoder)) {
        v3->set_num_slices(c.slices);
    }
    // Exactly the formatted bytes, so that reads past them are caught.
    std::vector<uint8_t> bytes(data + IXO_DECODE_FUZZ_HEADER, data + size);
    bytes.reserve(1);
    c.record.data = bytes.data();
    c.record.len = static_cast<uint32_t>(bytes.size());
    decoder->process(c.record);
    ixo_data_format_buffer out;
    decoder->get_output(out, true);
    out.reset_format_buffer();
    decoder->reset();
    return 0;
}
