/*
 * Creates and configures the steps that convolution decoders share, and splits a sliced blob into
 * its header's codec and the data behind it. A derived decoder calls the create functions from
 * init, then chooses in process which steps join the chain. The steps stay owned here between
 * decodes, so settings such as the slice count carry over until they are changed.
 */
#include "weight_format/pipelines/ixo_data_decode_conv.h"

#include "ir/zun_nn_status.h"

namespace {

constexpr uint32_t kFlagsField = 6;
constexpr uint32_t kCompressionShift = 1;
constexpr uint32_t kCompressionMask = 3u;

}  // namespace

ixo_data_decode_conv::ixo_data_decode_conv() = default;

ixo_data_decode_conv::~ixo_data_decode_conv() = default;

// The bitwise | evaluates both sides, so the result is freed even when resetting a step fails; ||
// could skip one of them.
int ixo_data_decode_conv::reset() { return reset_chain_steps() | ixo_data_pipeline::reset(); }

int ixo_data_decode_conv::validate_buffer(const ixo_data_format_buffer& buffer) {
    return validate_conv_buffer(buffer, "ixo_data_decode_conv");
}

int ixo_data_decode_conv::create_deinterleave(int rows, int cols) {
    mDeinterleave = ixo_data_format::create_as<ixo_data_format_conv_deinterleave>(IXO_DATA_FORMAT_CONV_DEINTERLEAVE);
    if (mDeinterleave == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    mDeinterleave->set_interleave_rows(rows);
    return mDeinterleave->set_interleave_cols(cols);
}

int ixo_data_decode_conv::create_slicing_steps(vorn_version version) {
    mDeslice = ixo_data_format::create_as<ixo_data_format_deslice_csl>(IXO_DATA_FORMAT_DESLICE_CSL);
    mDecompress.reset(ixo_data_format::create(IXO_DATA_FORMAT_DECOMPRESS));
    const vorn_limits* limits = vorn_limits::get_vorn_limits(version);
    if (mDeslice == nullptr || mDecompress == nullptr || limits == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return mDeslice->set_tcm_byte_align(static_cast<unsigned char>(limits->get_vorn_mem_row_alignment()));
}

int ixo_data_decode_conv::apply_num_slices(int count) {
    // The range is checked before the narrowing below, where 65536 would turn into 0.
    if (mDeslice == nullptr || count < 0 || count > UINT16_MAX) {
        return ZUN_NN_ERR_INVALID;
    }
    return mDeslice->set_num_slices(static_cast<unsigned short>(count));
}

int ixo_data_decode_conv::read_sliced_header(const ixo_data_format_buffer& in, ixo_data_format_buffer& out,
                                             uint32_t& compression) {
    if (in.data == nullptr || in.len < HEADER_BYTES) {
        return ZUN_NN_ERR_INVALID;
    }
    // A byte 6 of 0x05 gives (5 >> 1) & 3 = 2; bit 0 and bits 3-7 do not take part.
    compression = (in.data[kFlagsField] >> kCompressionShift) & kCompressionMask;
    // The whole record is copied first, so shape, element size and marks carry over and only data
    // and len change. The data pointer still points into the caller's blob, which has to outlive
    // `out`.
    out = in;
    out.data = in.data + HEADER_BYTES;
    out.len = in.len - HEADER_BYTES;
    return ZUN_NN_SUCCESS;
}
