#include "weight_format/BFMCcompressor.h"

#include <cstdint>

#include "ir/zun_nn_status.h"

namespace {

constexpr unsigned int kBlockBytes = BFMCcompressor::BLOCK_BYTES;
constexpr unsigned int kBitmapBytes = BFMCcompressor::BITMAP_BYTES;

}  // namespace

int BFMCcompressor::compress_data(unsigned char* src, unsigned int n, unsigned char* dst, unsigned int& size) {
    if (src == nullptr || dst == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t capacity = size;
    auto put = [&](uint64_t at, unsigned char byte) {
        if (at < capacity) {
            dst[at] = byte;
        }
    };
    uint64_t p = 0;
    for (uint64_t start = 0; start < n; start += kBlockBytes) {
        const uint64_t record = p;
        uint64_t q = record + kBitmapBytes;
        for (unsigned int t = 0; t < kBlockBytes; ++t) {
            const uint64_t at = start + t;
            const bool present = at < n && src[at] != 0;
            encode_bm_header(t, present);
            if (present) {
                put(q++, src[at]);
            }
        }
        for (unsigned int b = 0; b < kBitmapBytes; ++b) {
            put(record + b, mBitmap[b]);
            mBitmap[b] = 0;
        }
        p = q;
    }
    if (p > UINT32_MAX) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    size = static_cast<unsigned int>(p);
    return ZUN_NN_SUCCESS;
}

void BFMCcompressor::encode_bm_header(unsigned int bit, bool value) {
    if (bit >= 8 * kBitmapBytes) {
        return;
    }
    const auto mask = static_cast<unsigned char>(1u << (bit % 8));
    if (value) {
        mBitmap[bit / 8] = static_cast<unsigned char>(mBitmap[bit / 8] | mask);
    } else {
        mBitmap[bit / 8] = static_cast<unsigned char>(mBitmap[bit / 8] & ~mask);
    }
}
