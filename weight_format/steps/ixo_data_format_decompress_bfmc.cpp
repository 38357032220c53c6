/*
 * Decodes a BFMC stream after checking it against the shape. The codec reports the size in whole
 * blocks, expected_bytes derives the exact size from the header fields, and the two must agree
 * before an array is allocated. The exact size then limits what the decoder writes.
 */
#include "weight_format/steps/ixo_data_format_decompress_bfmc.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/BFMCcompressor.h"
#include "weight_format/BFMCdecompressor.h"
#include "weight_format/ixo_format_sizes.h"

namespace {

// Bits in the word the csl rows of a compressed weight are padded to.
constexpr uint64_t kCslWordBits = 128;
constexpr uint64_t kBlockBytes = BFMCcompressor::BLOCK_BYTES;

}  // namespace

ixo_data_format_decompress_bfmc::ixo_data_format_decompress_bfmc()
    : ixo_data_format_decompress(IXO_DATA_FORMAT_DECOMPRESS_BFMC) {}

uint64_t ixo_data_format_decompress_bfmc::expected_bytes(const ixo_data_format_buffer& in, int& status) {
    // Preset for the plain refusals below; only the oversized row and the success path change it.
    status = ZUN_NN_ERR_INVALID;
    uint64_t elements = 1;
    for (const int32_t d : in.shape) {
        if (d < 0) {
            return 0;
        }
        elements = ixo_size_product({elements, static_cast<uint64_t>(d)});
    }
    const bool sliced = in.sliced != IXO_BUFFER_NOT_SLICED;
    // The csl padding reads four dimensions, and every size below divides
    // by the element size or the bit width.
    if ((sliced && in.shape.size() != 4) || in.elem_size < 1 || in.bit_width < 1) {
        return 0;
    }
    const uint64_t e = static_cast<uint64_t>(in.elem_size);
    const uint64_t bw = static_cast<uint64_t>(in.bit_width);
    uint64_t x = ixo_size_product({e, elements});
    if (sliced) {
        const uint64_t row = ixo_size_product({static_cast<uint64_t>(in.shape[1]), static_cast<uint64_t>(in.shape[2]),
                                               static_cast<uint64_t>(in.shape[3])});
        if (row > UINT32_MAX) {
            status = ZUN_NN_ERR_UNSUPPORTED;
            return 0;
        }
        // The padding is under 128 / bw elements, so 16 bits hold it. For a [64, 3, 3, 3] weight
        // of 8-bit elements, row is 27, the padded row 32 and pad 5; extra is 64 * 5 = 320 and x
        // grows from 1728 to 2048.
        const auto pad = static_cast<uint16_t>(ixo_padded_row(row, bw, kCslWordBits) - row);
        const uint64_t extra = ixo_size_product({e, static_cast<uint64_t>(in.shape[0]), pad});
        x = x > UINT64_MAX - extra ? UINT64_MAX : x + extra;
    }
    // Also refuses a bit width above 8 * e, so the divisor below is at least 1.
    if ((8 * e) % bw != 0) {
        return 0;
    }
    status = ZUN_NN_SUCCESS;
    // With 4-bit elements in one-byte units, 2048 unpacked bytes become 2048 / 2 = 1024 packed
    // ones.
    return x / (8 * e / bw);
}

int ixo_data_format_decompress_bfmc::process(const ixo_data_format_buffer& in) {
    release_output();
    BFMCdecompressor codec;
    unsigned int blocks_bytes = 0;
    const int counted = codec.get_uncompress_size(in.data, in.len, blocks_bytes);
    int status = ZUN_NN_SUCCESS;
    const uint64_t x = expected_bytes(in, status);
    // The shape's status is returned ahead of the codec's, so a bad shape wins when both fail.
    ZUN_RETURN_IF_ERROR(status);
    ZUN_RETURN_IF_ERROR(counted);
    // The first test keeps the rounding from wrapping.
    if (x > blocks_bytes || (x + kBlockBytes - 1) / kBlockBytes * kBlockBytes != blocks_bytes) {
        zun_nn_logging::error(
            "The uncompressed size calculated based on compressed buffer and the theoretical size does not match.");
        return ZUN_NN_ERR_INVALID;
    }
    begin_output(in);
    // Allocates x, not the rounded size: an x of 1000 matches 32 blocks (1024 bytes), yet the
    // array and the decoder's limit are both 1000.
    ZUN_RETURN_IF_ERROR(allocate_output(x));
    // The cast loses nothing, as x is at most blocks_bytes, an unsigned int.
    mOutput.len = static_cast<uint32_t>(x);
    return codec.decompress(in.data, in.len, mOutput.data, mOutput.len);
}
