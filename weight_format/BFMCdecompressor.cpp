/*
 * Expands a zero-suppressed stream by walking its records: the set bits of a bitmap give the
 * payload length, which both bounds the read and locates the next record. Sizing looks at the
 * bitmaps alone, while decoding also requires the payload to lie inside the stream. Both walks
 * report a bad record through one helper.
 */
#include "weight_format/BFMCdecompressor.h"

#include <cstdint>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/BFMCcompressor.h"

namespace {

constexpr unsigned int kBlockBytes = BFMCcompressor::BLOCK_BYTES;
constexpr unsigned int kBitmapBytes = BFMCcompressor::BITMAP_BYTES;

int refuse_record(uint64_t at, unsigned int len) {
    zun_nn_logging::error("BFMC record at stream byte %llu runs past the %u-byte stream",
                          static_cast<unsigned long long>(at), len);
    return ZUN_NN_ERR_FAILED;
}

}  // namespace

int BFMCdecompressor::decompress(unsigned char* src, unsigned int len, unsigned char* out, unsigned int size) {
    if (src == nullptr || (out == nullptr && size > 0)) {
        return ZUN_NN_ERR_INVALID;
    }
    uint64_t r = 0;
    uint64_t i = 0;
    while (i < size && r < len) {
        if (len - r < kBitmapBytes) {
            return refuse_record(r, len);
        }
        const unsigned char* bitmap = src + r;
        const uint64_t payload = static_cast<uint64_t>(record_payload(bitmap));
        // The bitmap check above keeps this subtraction from wrapping. With 10 bytes left and 7
        // bits set, 6 < 7 refuses the record before any output.
        if (len - r - kBitmapBytes < payload) {
            return refuse_record(r, len);
        }
        const unsigned char* next = bitmap + kBitmapBytes;
        for (unsigned int t = 0; t < kBlockBytes && i < size; ++t, ++i) {
            const bool present = ((bitmap[t / 8] >> (t % 8)) & 1u) != 0;
            out[i] = present ? *next++ : 0;
        }
        r += kBitmapBytes + payload;
    }
    return ZUN_NN_SUCCESS;
}

int BFMCdecompressor::get_uncompress_size(unsigned char* src, unsigned int len, unsigned int& size) {
    if (src == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint64_t total = size;
    uint64_t r = 0;
    while (r < len) {
        if (len - r < kBitmapBytes) {
            return refuse_record(r, len);
        }
        total += kBlockBytes;
        if (total > UINT32_MAX) {
            zun_nn_logging::error("BFMC stream decodes to more than 32 bits can count");
            return ZUN_NN_ERR_FAILED;
        }
        // A cut payload carries r past len and just ends the loop, so that last record still
        // counts 32 bytes here, though decompress refuses it when needed.
        r += kBitmapBytes + static_cast<uint64_t>(record_payload(src + r));
    }
    size = static_cast<unsigned int>(total);
    return ZUN_NN_SUCCESS;
}

int BFMCdecompressor::count_set_bits(unsigned char b) {
    int count = 0;
    // Each pass clears the lowest set bit: 0x2C becomes 0x28, 0x20, then 0, giving 3.
    for (unsigned int v = b; v != 0; v &= v - 1) {
        ++count;
    }
    return count;
}

int BFMCdecompressor::record_payload(const unsigned char* bitmap) {
    int payload = 0;
    for (unsigned int b = 0; b < kBitmapBytes; ++b) {
        payload += count_set_bits(bitmap[b]);
    }
    return payload;
}
