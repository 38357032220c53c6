/*
 * Squeezes elements stored one per byte into shared bytes. process derives the number of elements
 * per output byte from the bit width, and pack is instantiated for each factor so that its shift
 * and mask are constants. Data whose elements already fill their bytes bypasses packing.
 */
#include "weight_format/steps/ixo_data_format_packing.h"

#include <cstring>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// out[i] = OR over j < F of (in[i * F + j] & mask) << (j * 8 / F).
template <unsigned F>
void pack(uint8_t* out, const uint8_t* in, uint64_t out_len) {
    constexpr unsigned kBits = 8 / F;
    constexpr unsigned kMask = (1u << kBits) - 1;
    for (uint64_t i = 0; i < out_len; ++i) {
        unsigned byte = 0;
        for (unsigned j = 0; j < F; ++j) {
            // With F = 4, the bytes 01 02 03 00 give 1 + (2 << 2) + (3 << 4) + 0 = 0x39.
            byte |= (in[i * F + j] & kMask) << (j * kBits);
        }
        out[i] = static_cast<uint8_t>(byte);
    }
}

}  // namespace

ixo_data_format_packing::ixo_data_format_packing() : ixo_data_format(IXO_DATA_FORMAT_PACKING) {}

int ixo_data_format_packing::process(const ixo_data_format_buffer& in) {
    reset();
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (static_cast<int64_t>(in.elem_size) * 8 == in.bit_width) {
        return copy_input(in);  // nothing to pack
    }
    const int bits = in.bit_width;
    // The range test comes first, so the modulo never divides by zero. Width 2 gives 4, width 3
    // gives 0 and is refused below.
    const unsigned factor = bits >= 1 && bits <= 8 && 8 % bits == 0 ? 8u / static_cast<unsigned>(bits) : 0u;
    if (in.elem_size != 1 || factor == 0 || in.len % factor != 0) {
        zun_nn_logging::error("ixo_data_format_packing: buffer cannot be packed.");
        return ZUN_NN_ERR_INVALID;
    }
    begin_output(in);
    const uint64_t out_len = in.len / factor;
    ZUN_RETURN_IF_ERROR(allocate_output(out_len));
    mOutput.len = static_cast<uint32_t>(out_len);
    switch (factor) {
        case 2:
            pack<2>(mOutput.data, in.data, out_len);
            break;
        case 4:
            pack<4>(mOutput.data, in.data, out_len);
            break;
        // Only factor 8 gets here: factor 1 means 8-bit data, which was either copied above or
        // refused for its element size.
        default:
            pack<8>(mOutput.data, in.data, out_len);
            break;
    }
    return ZUN_NN_SUCCESS;
}
