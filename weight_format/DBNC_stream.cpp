#include "weight_format/DBNC_stream.h"

#include <cstdio>

namespace {

// Where the fields of a block header sit in its bytes, read as one
// little-endian word.
struct block_header_layout {
    unsigned short kind;
    unsigned short bits;
    unsigned int length;  // bytes
    unsigned int x_shift, x_mask;
    unsigned int g_shift, g_mask;
    unsigned int k_shift, k_mask;  // k - 1
};

constexpr block_header_layout kLayouts[] = {
    {DBNC_HEADER_KIND_ONE_BYTE, 8, 1, 7, 0x1, 4, 0x7, 0, 0xF},
    {DBNC_HEADER_KIND_ONE_BYTE, 16, 1, 7, 0x1, 3, 0xF, 0, 0x7},
    {DBNC_HEADER_KIND_TWO_BYTES, 8, 2, 6, 0x3, 2, 0xF, 8, 0x1F},
    {DBNC_HEADER_KIND_TWO_BYTES, 16, 2, 6, 0x3, 2, 0xF, 8, 0x1F},
};

const block_header_layout* find_layout(unsigned short kind, unsigned short bits) {
    for (const block_header_layout& l : kLayouts) {
        if (l.kind == kind && l.bits == bits) {
            return &l;
        }
    }
    return nullptr;
}

// Appends w-bit fields to a byte array, least significant bit first. The
// position is the caller's; it is kept in a local copy until finish(), since
// byte stores through `out` could otherwise alias it.
class bit_writer {
public:
    bit_writer(unsigned char* out, int pos) : mOut(out), mPos(pos) {}

    void put(uint32_t field, unsigned int width) {
        mAcc |= (field & ((1u << width) - 1u)) << mCount;
        mCount += width;
        while (mCount >= 8) {
            mOut[mPos++] = static_cast<unsigned char>(mAcc & 0xFFu);
            mAcc >>= 8;
            mCount -= 8;
        }
    }

    // Writes a last partial byte, if any; the number of bits in it. `pos`
    // receives the position after the last byte.
    unsigned int finish(int& pos) {
        const unsigned int used = mCount;
        if (used > 0) {
            mOut[mPos++] = static_cast<unsigned char>(mAcc & 0xFFu);
            mAcc = 0;
            mCount = 0;
        }
        pos = mPos;
        return used;
    }

private:
    unsigned char* mOut;
    int mPos;
    uint32_t mAcc = 0;
    unsigned int mCount = 0;
};

// Packs the fields of `chunks` runs of eight differences, W bits each, LSB
// first: eight fields fill exactly W bytes, so every run starts on a byte.
// W is known when compiled, so the shifts and stores are fixed.
template <unsigned int W>
unsigned char* pack_runs_of_eight(const int* diffs, unsigned int chunks, unsigned char* out) {
    constexpr uint64_t kMask = (uint64_t{1} << W) - 1u;
    for (unsigned int c = 0; c < chunks; ++c, diffs += 8, out += W) {
        uint64_t word = 0;
        for (unsigned int k = 0; k < 8; ++k) {
            word |= (static_cast<uint64_t>(static_cast<uint32_t>(diffs[k])) & kMask) << (k * W);
        }
        for (unsigned int b = 0; b < W; ++b) {
            out[b] = static_cast<unsigned char>((word >> (8 * b)) & 0xFFu);
        }
    }
    return out;
}

using run_packer = unsigned char* (*)(const int*, unsigned int, unsigned char*);
// By field width; none for width 0.
constexpr run_packer kRunPackers[] = {nullptr,
                                      pack_runs_of_eight<1>,
                                      pack_runs_of_eight<2>,
                                      pack_runs_of_eight<3>,
                                      pack_runs_of_eight<4>,
                                      pack_runs_of_eight<5>,
                                      pack_runs_of_eight<6>,
                                      pack_runs_of_eight<7>,
                                      pack_runs_of_eight<8>};

}  // namespace

int DBNC_prepare_config_header(unsigned char* out, unsigned int size, unsigned short bits,
                               unsigned short header_len, unsigned short sign_flag, short* offsets) {
    for (unsigned int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>((size >> (8 * i)) & 0xFFu);
    }
    const unsigned int code = ((header_len * 8u) | (bits == 16 ? 1u : 0u)) - 5u;
    out[4] = static_cast<unsigned char>((code | (static_cast<unsigned int>(sign_flag) << 5)) & 0xFFu);
    for (unsigned int i = 0; i < 2; ++i) {
        const auto value = static_cast<uint16_t>(offsets[i]);
        out[5 + 2 * i] = static_cast<unsigned char>(value & 0xFFu);
        out[6 + 2 * i] = static_cast<unsigned char>(value >> 8);
    }
    return static_cast<int>(DBNC_HEADER_SIZE);
}

int DBNC_Compress_block(unsigned char* out, int* pos, signed char* pending, unsigned short header_kind,
                        unsigned short n, unsigned short headroom, unsigned short x, int* diffs,
                        unsigned short zero, unsigned short bits) {
    if (header_kind != DBNC_HEADER_KIND_ONE_BYTE && header_kind != DBNC_HEADER_KIND_TWO_BYTES) {
        std::printf("Compress_block: ERROR header size\n");
        std::fflush(stdout);
        return -1;
    }
    const block_header_layout* layout = find_layout(header_kind, bits);
    if (n == 0 || layout == nullptr || out == nullptr || pos == nullptr || pending == nullptr ||
        (zero == 0 && diffs == nullptr)) {
        return -1;
    }
    const unsigned int unit_elements = DBNC_UNIT_BYTES / (bits / 8u);
    const unsigned int units = n / unit_elements;
    if (units == 0 || units - 1 > layout->k_mask || headroom > bits - 1u || x > 1) {
        return -1;
    }
    unsigned int g = bits - 1u;
    if (zero == 0 && headroom == bits - 1u) {
        g = bits - 2u;
    } else if (zero == 0) {
        g = headroom;
    }
    const unsigned int word = (static_cast<unsigned int>(x) << layout->x_shift) | (g << layout->g_shift) |
                              ((units - 1) << layout->k_shift);
    // A local position: stores through `out` may alias `*pos`.
    int at = *pos;
    for (unsigned int i = 0; i < layout->length; ++i) {
        out[at++] = static_cast<unsigned char>((word >> (8 * i)) & 0xFFu);
    }
    *pending = 0;
    if (g == bits - 1u) {
        *pos = at;
        return 0;
    }
    const unsigned int width = bits - g;
    unsigned int i = 0;
    if (width < sizeof kRunPackers / sizeof kRunPackers[0]) {
        const unsigned int chunks = n / 8;
        unsigned char* end = kRunPackers[width](diffs, chunks, out + at);
        at = static_cast<int>(end - out);
        i = chunks * 8;
    }
    bit_writer writer(out, at);
    for (; i < n; ++i) {
        writer.put(static_cast<uint32_t>(diffs[i]), width);
    }
    *pending = static_cast<signed char>(writer.finish(*pos));
    return 0;
}

unsigned int DBNC_max_block_elements(unsigned short header_kind, unsigned short bits) {
    const block_header_layout* layout = find_layout(header_kind, bits);
    return layout == nullptr ? 0 : (layout->k_mask + 1) * (DBNC_UNIT_BYTES / (bits / 8u));
}

int DBNC_headroom(int64_t delta, int bits) {
    if (delta == 0) {
        return bits - 1;
    }
    const uint64_t magnitude =
        delta < 0 ? 0u - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
    int v = 64 - __builtin_clzll(magnitude);  // bit length; magnitude is not 0
    // -2^k fits in k + 1 bits, like 2^k - 1.
    if (delta < 0 && (magnitude & (magnitude - 1)) == 0) {
        --v;
    }
    return bits - 1 - v;
}

DBNC_block_fields DBNC_read_block_fields(const unsigned char* p, unsigned short bits,
                                         unsigned short header_kind) {
    DBNC_block_fields fields;
    const block_header_layout* layout = find_layout(header_kind, bits);
    if (layout == nullptr) {
        return fields;
    }
    unsigned int word = 0;
    for (unsigned int i = 0; i < layout->length; ++i) {
        word |= static_cast<unsigned int>(p[i]) << (8 * i);
    }
    fields.valid = true;
    fields.x = (word >> layout->x_shift) & layout->x_mask;
    fields.g = (word >> layout->g_shift) & layout->g_mask;
    fields.units = ((word >> layout->k_shift) & layout->k_mask) + 1;
    return fields;
}
