/*
 * Spreads packed fields over separate output bytes. process works out how many fields each input
 * byte stands for, sizes the output by that factor, and depack then fills it by shift and mask.
 */
#include "weight_format/steps/ixo_data_format_depacking.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/ixo_format_sizes.h"

namespace {

// out[i * fields + j] = (in[i] >> (j * bits)) & mask; a field that starts at
// or past bit 8 of its byte is 0.
void depack(uint8_t* out, const uint8_t* in, uint64_t in_len, uint64_t fields, unsigned bits) {
    // Widths of 8 and more take the full byte, which also avoids shifting 1u by its own width or
    // more.
    const unsigned mask = bits < 8 ? (1u << bits) - 1 : 0xFFu;
    // Counts the fields that start inside the byte, so the shift stays below 8. With 4-bit fields
    // and elem_size 2, fields is 4 but in_byte is 2; fields 2 and 3 keep the zeros of the fresh
    // array.
    const uint64_t in_byte = fields * bits < 8 ? fields : (8 + bits - 1) / bits;
    for (uint64_t i = 0; i < in_len; ++i) {
        const unsigned byte = in[i];
        uint8_t* field = out + i * fields;
        for (uint64_t j = 0; j < in_byte; ++j) {
            // With 4-bit fields, byte F3 gives 03 and then 0F.
            field[j] = static_cast<uint8_t>((byte >> (j * bits)) & mask);
        }
    }
}

}  // namespace

ixo_data_format_depacking::ixo_data_format_depacking() : ixo_data_format(IXO_DATA_FORMAT_DEPACKING) {}

int ixo_data_format_depacking::process(const ixo_data_format_buffer& in) {
    reset();
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Widened first so that a large elem_size cannot overflow the product.
    const int64_t word_bits = static_cast<int64_t>(in.elem_size) * 8;
    if (word_bits == in.bit_width) {
        return copy_input(in);  // nothing packed
    }
    if (in.bit_width < 1 || in.elem_size < 1 || word_bits % in.bit_width != 0) {
        zun_nn_logging::error("ixo_data_format_depacking: buffer cannot be depacked.");
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t fields = static_cast<uint64_t>(word_bits / in.bit_width);
    const uint64_t out_len = ixo_size_product({fields, in.len});
    if (!ixo_fits_len(out_len)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    begin_output(in);
    ZUN_RETURN_IF_ERROR(allocate_output(out_len));
    mOutput.len = static_cast<uint32_t>(out_len);
    depack(mOutput.data, in.data, in.len, fields, static_cast<unsigned>(in.bit_width));
    return ZUN_NN_SUCCESS;
}
