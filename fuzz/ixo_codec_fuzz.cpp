// libFuzzer harness for the weight codecs. The first byte picks what the rest
// of the input is:
//   0: a DBNC stream, decoded into the size its header states;
//   1: a BFMC stream, decoded into 32 bytes per record;
//   2: a configuration byte, then data that is encoded with DBNC (trimmed to
//      whole 16-byte units) and with BFMC and decoded again; a refused
//      encoding or a decoding that differs from the data aborts.
// Built only with ZUN_BUILD_FUZZERS=ON (clang).
//
//   ixo_codec_fuzz_seeds corpus/     # the hand-checked streams of the tests
//   ixo_codec_fuzz corpus/ -max_total_time=60

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/BFMCcompressor.h"
#include "weight_format/BFMCdecompressor.h"
#include "weight_format/DBNCcompressor.h"
#include "weight_format/DBNCdecompressor.h"

namespace {

using bytes = std::vector<unsigned char>;

enum mode : unsigned { kDbncDecode = 0, kBfmcDecode = 1, kRoundTrip = 2, kModes = 3 };

// Block lengths the round trip tries, by configuration bits 2-3.
constexpr int kMaxBlock8[] = {256, 128, 32, 16};
constexpr int kMaxBlock16[] = {64, 128, 256, 8};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void decode_dbnc(bytes stream) {
    DBNCdecompressor dec;
    unsigned int size = 0;
    const auto len = static_cast<unsigned int>(stream.size());
    if (dec.decompress_get_mem(stream.data(), len, &size) != ZUN_NN_SUCCESS) {
        return;
    }
    bytes out(size);
    out.reserve(1);
    dec.decompress(stream.data(), len, out.data(), size, 0);
}

void decode_bfmc(bytes stream) {
    BFMCdecompressor dec;
    unsigned int size = 0;
    const auto len = static_cast<unsigned int>(stream.size());
    if (dec.get_uncompress_size(stream.data(), len, size) != ZUN_NN_SUCCESS) {
        return;
    }
    bytes out(size);
    out.reserve(1);
    dec.decompress(stream.data(), len, out.data(), size);
}

void round_trip_dbnc(unsigned char config, bytes data) {
    const unsigned short bits = (config & 1u) != 0 ? 16 : 8;
    const unsigned short is_signed = (config >> 1) & 1u;
    const int max_block = (bits == 8 ? kMaxBlock8 : kMaxBlock16)[(config >> 2) & 3u];
    data.resize(data.size() / 16 * 16);
    data.reserve(1);
    const auto len = static_cast<unsigned int>(data.size());
    // Room for the largest stream: a two-byte header for every unit.
    bytes stream(9 + len + 2 * (len / 16));
    unsigned int size = static_cast<unsigned int>(stream.size());
    DBNCcompressor enc;
    check(enc.compress_data(data.data(), len, stream.data(), &size, max_block, bits, is_signed, 0) == ZUN_NN_SUCCESS);
    bytes out(len);
    out.reserve(1);
    DBNCdecompressor dec;
    check(dec.decompress(stream.data(), size, out.data(), len, 0) == ZUN_NN_SUCCESS);
    check(out == data);
}

void round_trip_bfmc(bytes data) {
    data.reserve(1);
    const auto len = static_cast<unsigned int>(data.size());
    bytes stream(36 * ((len + 31) / 32) + 1);
    unsigned int size = static_cast<unsigned int>(stream.size());
    BFMCcompressor enc;
    check(enc.compress_data(data.data(), len, stream.data(), size) == ZUN_NN_SUCCESS);
    bytes out(len);
    out.reserve(1);
    BFMCdecompressor dec;
    check(dec.decompress(stream.data(), size, out.data(), len) == ZUN_NN_SUCCESS);
    check(out == data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The decoders log every refused stream; the fuzzer only cares about crashes.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Exactly the bytes after the selector, so reads past them are caught.
    bytes rest(data + 1, data + size);
    rest.reserve(1);
    switch (data[0] % kModes) {
        case kDbncDecode:
            decode_dbnc(rest);
            break;
        case kBfmcDecode:
            decode_bfmc(rest);
            break;
        default:
            if (!rest.empty()) {
                const unsigned char config = rest[0];
                bytes payload(rest.begin() + 1, rest.end());
                round_trip_dbnc(config, payload);
                round_trip_bfmc(payload);
            }
            break;
    }
    return 0;
}
