/*
 * Decodes a DBNC weight stream back into little-endian 8- or 16-bit elements. Each stream has a
 * header with the decoded size, the element layout and two signed offsets, followed by blocks of
 * fixed-width differences that are added to one of those offsets. A caller can take the size from
 * decompress_get_mem to provide room, then call decompress, which reads the header again and walks
 * the blocks. The per-block helpers do not know where the stream or output ends, so decompress
 * checks both before each block is written.
 */
#include "weight_format/DBNCdecompressor.h"

#include <cstdint>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/DBNC_stream.h"

namespace {

// Matched against the low three bits of stream byte 4; they select one and two bytes per element.
constexpr unsigned short kElementCode8 = 3;
constexpr unsigned short kElementCode16 = 4;

// Assembles the value little-endian from single bytes, so p needs no alignment and the result does
// not depend on the host. Four readable bytes are the caller's duty.
uint32_t read_u32(const unsigned char* p) {
    uint32_t value = 0;
    for (unsigned int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(p[i]) << (8 * i);
    }
    return value;
}

// Reads w-bit fields, least significant bit first, one byte at a time.
class bit_reader {
public:
    // Holds no end pointer: the caller must know that the input covers every field it asks for.
    explicit bit_reader(const unsigned char* in) : mIn(in) {}

    uint32_t get(unsigned int width) {
        // Loads a byte only when the field needs it, so at most width - 1 + 8 bits are held, 23
        // for the widest 16-bit field. With width 5, the first call loads 8 bits and leaves 3; the
        // second loads another byte and leaves 6.
        while (mCount < width) {
            mAcc |= static_cast<uint32_t>(*mIn++) << mCount;
            mCount += 8;
        }
        const uint32_t field = mAcc & ((1u << width) - 1u);
        mAcc >>= width;
        mCount -= width;
        return field;
    }

private:
    const unsigned char* mIn;
    uint32_t mAcc = 0;
    unsigned int mCount = 0;
};

// Blocks decoded before the refused one stay in the output, so a failed call can leave it partly
// written.
int refuse_block(uint64_t pos) {
    zun_nn_logging::error("DBNC block at stream byte %llu is cut, cannot be decoded or runs past the size",
                          static_cast<unsigned long long>(pos));
    return ZUN_NN_ERR_FAILED;
}

}  // namespace

int DBNCdecompressor::check_stated_size(unsigned int len, unsigned int size) {
    if (len < DBNC_HEADER_SIZE) {
        zun_nn_logging::error("DBNC stream of %u bytes is shorter than its header", len);
        return ZUN_NN_ERR_FAILED;
    }
    // Bounds the stated size by what the bytes after the header could yield at best, so a short
    // stream cannot demand a huge buffer. The 64-bit product cannot wrap, and the subtraction
    // relies on the length check above.
    if (static_cast<uint64_t>(size) >
        static_cast<uint64_t>(len - DBNC_HEADER_SIZE) * DBNC_MAX_BYTES_PER_STREAM_BYTE) {
        zun_nn_logging::error("DBNC stream of %u bytes cannot decode to the %u bytes its header states", len, size);
        return ZUN_NN_ERR_FAILED;
    }
    return ZUN_NN_SUCCESS;
}

int DBNCdecompressor::decompress_get_mem(unsigned char* stream, unsigned int len, unsigned int* size) {
    if (stream == nullptr || size == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    *size = 0;
    // A stream too short for a header is not read; the 0 is a placeholder, since check_stated_size
    // then refuses on length alone.
    const unsigned int stated = len < DBNC_HEADER_SIZE ? 0 : read_u32(stream);
    ZUN_RETURN_IF_ERROR(check_stated_size(len, stated));
    *size = stated;
    return ZUN_NN_SUCCESS;
}

// Takes no length, so the caller must have made sure that the whole header is present. For an
// unknown element code *elem_bytes keeps its old value and success is still returned; decompress
// checks the code itself.
int DBNCdecompressor::DBNC_decode_header(unsigned char* stream, unsigned short* elem_bytes,
                                         unsigned short* header_len, short* offsets, unsigned short* sign_flag,
                                         unsigned int* size) {
    if (stream == nullptr || elem_bytes == nullptr || header_len == nullptr || offsets == nullptr ||
        sign_flag == nullptr || size == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    *size = read_u32(stream);
    // For example, 0x23 gives code 3 (one byte per element), a one-byte block header and sign flag
    // 1.
    const unsigned int config = stream[4];
    if ((config & 0x7u) == kElementCode8) {
        *elem_bytes = 1;
    } else if ((config & 0x7u) == kElementCode16) {
        *elem_bytes = 2;
    }
    *header_len = static_cast<unsigned short>(((config >> 3) & 0x3u) + 1);
    *sign_flag = static_cast<unsigned short>((config >> 5) & 0x1u);
    for (unsigned int i = 0; i < 2; ++i) {
        // Offsets are 16-bit two's complement, low byte first, at bytes 5-6 and 7-8: FF FF reads
        // as -1.
        const auto value = static_cast<uint16_t>(stream[5 + 2 * i] | (stream[6 + 2 * i] << 8));
        offsets[i] = static_cast<short>(value);
    }
    return ZUN_NN_SUCCESS;
}

// Returns the payload length in bytes, 0 for a block without payload, or -1 for a refused block.
// *g and *x may already be set when -1 comes back.
int DBNCdecompressor::DBNC_decode_block_header(unsigned char* p, unsigned short bits, unsigned short header_kind,
                                               unsigned short* g, unsigned short* n, unsigned short* x) {
    if (p == nullptr || g == nullptr || n == nullptr || x == nullptr) {
        return -1;
    }
    *n = 0;
    const DBNC_block_fields fields = DBNC_read_block_fields(p, bits, header_kind);
    if (!fields.valid) {
        return -1;
    }
    *g = static_cast<unsigned short>(fields.g);
    *x = static_cast<unsigned short>(fields.x);
    // Keeps the field width at one bit or more and x within the two offsets.
    if (fields.g > bits - 1u || fields.x > 1) {
        return -1;
    }
    const unsigned int elements = fields.units * (DBNC_UNIT_BYTES / (bits / 8u));
    *n = static_cast<unsigned short>(elements);
    // At this headroom every element equals the offset, so no payload follows.
    if (fields.g == bits - 1u) {
        return 0;
    }
    // For 16 elements of 8 bits with g = 5, each field takes 3 bits and the payload is 3 * 16 / 8
    // = 6 bytes.
    return static_cast<int>((bits - fields.g) * elements / 8u);
}

// Returns the number of elements written, or 0 when the arguments are refused. The payload may be
// null only for a block that stores none, and out must have room for n elements.
int DBNCdecompressor::DBNC_decompress_payload(unsigned char* payload, unsigned char* out, unsigned short bits,
                                              short offset, unsigned short sign_flag, int /*unused*/,
                                              unsigned short g, unsigned short n) {
    if ((bits != 8 && bits != 16) || g > bits - 1u || out == nullptr || n == 0) {
        return 0;
    }
    const unsigned int elem_bytes = bits / 8u;
    const bool zero_block = g == bits - 1u;
    if (!zero_block && payload == nullptr) {
        return 0;
    }
    const unsigned int width = bits - g;
    const uint32_t sign_bit = 1u << (width - 1);
    bit_reader reader(payload);
    for (unsigned int i = 0; i < n; ++i) {
        int32_t value = offset;
        if (!zero_block) {
            const uint32_t field = reader.get(width);
            // Sign-extends the field when the stream is signed: with width 3, field 6 becomes 6 -
            // 8 = -2, while an unsigned stream keeps 6.
            const int32_t diff = (sign_flag != 0 && (field & sign_bit) != 0)
                                     ? static_cast<int32_t>(field) - static_cast<int32_t>(1u << width)
                                     : static_cast<int32_t>(field);
            value += diff;
        }
        // Going through unsigned keeps just the low bits of the sum, so 200 and -56 both store the
        // byte 0xC8.
        const auto stored = static_cast<uint32_t>(value);
        for (unsigned int b = 0; b < elem_bytes; ++b) {
            out[i * elem_bytes + b] = static_cast<unsigned char>((stored >> (8 * b)) & 0xFFu);
        }
    }
    return n;
}

int DBNCdecompressor::decompress(unsigned char* stream, unsigned int len, unsigned char* out, unsigned int capacity,
                                 unsigned char /*flag*/) {
    if (stream == nullptr || (out == nullptr && capacity > 0)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (len < DBNC_HEADER_SIZE) {
        return check_stated_size(len, 0);
    }
    unsigned short elem_bytes = 0;
    unsigned short header_len = 0;
    short offsets[2] = {0, 0};
    unsigned short sign_flag = 0;
    unsigned int size = 0;
    ZUN_RETURN_IF_ERROR(DBNC_decode_header(stream, &elem_bytes, &header_len, offsets, &sign_flag, &size));
    const unsigned int config = stream[4];
    const unsigned int element_code = config & 0x7u;
    // Must come before the sizes are used: an unknown code leaves elem_bytes at 0, and the two
    // length bits can state up to 4 header bytes where only 1 or 2 are handled.
    if ((element_code != kElementCode8 && element_code != kElementCode16) || header_len > 2) {
        zun_nn_logging::error("DBNC stream header byte 4 (0x%02X) names no element width or block header length",
                              config);
        return ZUN_NN_ERR_FAILED;
    }
    // Blocks are later held to size, so this check is what keeps all writes inside out.
    if (size > capacity) {
        zun_nn_logging::error("DBNC stream decodes to %u bytes, more than the %u bytes of room", size, capacity);
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(check_stated_size(len, size));
    const auto bits = static_cast<unsigned short>(8 * elem_bytes);
    const auto header_kind = static_cast<unsigned short>(8 * header_len);
    uint64_t pos = DBNC_HEADER_SIZE;
    uint64_t decoded = 0;  // bytes
    // A size of 0 reads no block, and bytes after the block that completes the size are ignored.
    while (decoded < size) {
        if (pos + header_len > len) {
            return refuse_block(pos);
        }
        unsigned short g = 0;
        unsigned short n = 0;
        unsigned short x = 0;
        const int payload = DBNC_decode_block_header(stream + pos, bits, header_kind, &g, &n, &x);
        // The payload must lie inside the stream and the elements inside the stated size before
        // anything is decoded, because neither the bit reader nor the payload decoder checks. The
        // sign test comes first, so a negative length is never cast.
        if (payload < 0 || pos + header_len + static_cast<uint64_t>(payload) > len ||
            decoded + static_cast<uint64_t>(n) * elem_bytes > size) {
            return refuse_block(pos);
        }
        pos += header_len;
        // For a last block without payload, stream + pos may point just past the input; it is not
        // read then.
        DBNC_decompress_payload(stream + pos, out + decoded, bits, offsets[x], sign_flag, 0, g, n);
        pos += static_cast<uint64_t>(payload);
        decoded += static_cast<uint64_t>(n) * elem_bytes;
    }
    return ZUN_NN_SUCCESS;
}
