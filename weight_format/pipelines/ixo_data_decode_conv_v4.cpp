/*
 * Decodes a sliced blob whose header says whether it is one piece or several. process first sets
 * the interleave groups and slice count from the weight's bit width and shape, then either runs
 * one chain into the result or cuts the blob into borrowed pieces and joins their decoded rows in
 * a single output array. The same step objects serve each piece, so a piece's bytes are copied out
 * before the next one runs. mPieces points into the caller's blob and is rebuilt by each split
 * decode.
 */
#include "weight_format/pipelines/ixo_data_decode_conv_v4.h"

#include <cstring>
#include <new>
#include <utility>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_blob_fields.h"
#include "weight_format/ixo_format_sizes.h"

namespace {

constexpr vorn_version kLimitsVersion = 4;
constexpr uint32_t kCountField = 7;

bool is_codec(uint32_t compression) {
    return compression == FORMAT_COMPRESSION_DBNC || compression == FORMAT_COMPRESSION_BFMC;
}

// Rounds up to a multiple of 16: 20 gives 35 / 16 * 16 = 32, 7 gives 16, and 32 stays 32. The
// 64-bit type keeps a u32 length close to its maximum from wrapping when 15 is added.
uint64_t align_piece(uint64_t length) {
    return (length + ixo_data_decode_conv_v4::PIECE_ALIGN - 1) / ixo_data_decode_conv_v4::PIECE_ALIGN *
           ixo_data_decode_conv_v4::PIECE_ALIGN;
}

}  // namespace

ixo_data_decode_conv_v4::ixo_data_decode_conv_v4() = default;

ixo_data_decode_conv_v4::~ixo_data_decode_conv_v4() = default;

int ixo_data_decode_conv_v4::init() {
    ZUN_RETURN_IF_ERROR(create_slicing_steps(kLimitsVersion));
    // The 0 x 0 groups only hold the place: the real ones depend on the bit width, which process
    // learns from the buffer and sets before decoding.
    ZUN_RETURN_IF_ERROR(create_deinterleave(0, 0));
    mDepacking.reset(ixo_data_format::create(IXO_DATA_FORMAT_DEPACKING));
    return mDepacking != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

int ixo_data_decode_conv_v4::reset() {
    // The pieces borrow the formatted blob's bytes, so they are dropped here rather than kept past
    // the caller's buffer.
    mPieces.clear();
    return ixo_data_decode_conv::reset();
}

int ixo_data_decode_conv_v4::set_num_slices(int count) { return apply_num_slices(count); }

int ixo_data_decode_conv_v4::get_sliced_buffer(const ixo_data_format_buffer& in, ixo_data_format_buffer& out,
                                               uint32_t& compression) const {
    return read_sliced_header(in, out, compression);
}

int ixo_data_decode_conv_v4::compute_num_slices(int channels, int elem_size, int& count) const {
    const vorn_limits* limits = limits_v4();
    if (limits == nullptr || channels < 0 || elem_size < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t slice = limits->get_conv_input_channel_slice();
    const int64_t bytes = static_cast<int64_t>(channels) * elem_size;
    // slice < 1 is tested first because the later terms divide by it. For a slice of 32 bytes, 16
    // bytes give 1 slice, 64 give 2, and 48 are refused since 32 does not divide them. `count` is
    // written only on success.
    if (slice < 1 || (bytes >= slice && (bytes % slice != 0 || bytes / slice > INT32_MAX))) {
        return ZUN_NN_ERR_INVALID;
    }
    count = bytes < slice ? 1 : static_cast<int>(bytes / slice);
    return ZUN_NN_SUCCESS;
}

int ixo_data_decode_conv_v4::get_split_buffers(const ixo_data_format_buffer& in,
                                               std::vector<ixo_data_format_buffer>& pieces) const {
    pieces.clear();
    if (in.data == nullptr || in.shape.empty() || in.len < HEADER_BYTES) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t count = in.data[kCountField];
    // The count is a single byte, so the entries end at 8 + 12 * 255 = 3068 at most; `at` then
    // marks the start of piece 0.
    uint64_t at = HEADER_BYTES + uint64_t{ENTRY_BYTES} * count;
    if (count < 2 || at > in.len) {
        return ZUN_NN_ERR_INVALID;
    }
    // Each piece starts as a copy of the whole record, so dims 1 to 3, element size, bit width and
    // the sliced mark are inherited and only what the entry states is replaced. Building in a
    // local list leaves `pieces` empty when a later entry is refused.
    std::vector<ixo_data_format_buffer> read(count, in);
    for (uint64_t i = 0; i < count; ++i) {
        const vorn_hal_tiler_info_t entry = ixo_read_record(in.data + HEADER_BYTES + uint64_t{ENTRY_BYTES} * i);
        // Only the unpadded length has to fit, so the last piece may end the blob without padding.
        // If padding moves `at` past len, the next piece is refused here, even one of length 0.
        if (at + entry.length > in.len) {
            return ZUN_NN_ERR_INVALID;
        }
        ixo_data_format_buffer& piece = read[i];
        piece.data = in.data + at;
        piece.len = entry.length;
        piece.interleaved = vorn_hal_tiler_interleaved(entry.bits);
        piece.compression = vorn_hal_tiler_compression(entry.bits);
        piece.shape[0] = entry.rows;
        at += align_piece(entry.length);
    }
    pieces = std::move(read);
    return ZUN_NN_SUCCESS;
}

// Starts from an empty chain, because neighbouring pieces may differ in codec and interleaving.
// The order matters: each step works on the bytes left by the one before, so decompress has to
// lead and deslice has to come last.
int ixo_data_decode_conv_v4::build_chain(uint32_t compression, bool interleaved, bool sliced) {
    mChain.clear();
    if (is_codec(compression)) {
        ZUN_RETURN_IF_ERROR(add_format(mDecompress.get()));
    }
    ZUN_RETURN_IF_ERROR(add_format(mDepacking.get()));
    if (interleaved) {
        ZUN_RETURN_IF_ERROR(add_format(mDeinterleave.get()));
    }
    return sliced ? add_format(mDeslice.get()) : ZUN_NN_SUCCESS;
}

int ixo_data_decode_conv_v4::process(const ixo_data_format_buffer& formatted) {
    mChain.clear();
    mPieces.clear();
    ZUN_RETURN_IF_ERROR(validate_buffer(formatted));
    if (formatted.sliced == IXO_BUFFER_NOT_SLICED) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const vorn_limits* limits = limits_v4();
    if (limits == nullptr || mDeinterleave == nullptr || mDepacking == nullptr || mDecompress == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = mDeinterleave->set_interleave_rows(limits->get_interleave_rows(formatted.bit_width));
    status |= mDeinterleave->set_interleave_cols(limits->get_interleave_cols(formatted.bit_width));
    int count = 0;
    // The setter statuses are folded in here, so a refused group size stops the decode before any
    // blob byte is read.
    ZUN_RETURN_IF_ERROR(status | compute_num_slices(formatted.shape[1], formatted.elem_size, count));
    ZUN_RETURN_IF_ERROR(set_num_slices(count));
    ixo_data_format_buffer work;
    uint32_t compression = FORMAT_COMPRESSION_NONE;
    // This has to precede the read of byte 7 below, since it refuses null data and blobs shorter
    // than the 8-byte header.
    ZUN_RETURN_IF_ERROR(get_sliced_buffer(formatted, work, compression));
    const uint32_t pieces = formatted.data[kCountField];
    if (pieces < 2) {
        return decode_single(formatted, work, compression);
    }
    ZUN_RETURN_IF_ERROR(get_split_buffers(formatted, mPieces));
    if (mPieces.size() != pieces) {
        return ZUN_NN_ERR_INVALID;
    }
    return decode_pieces(formatted);
}

int ixo_data_decode_conv_v4::decode_single(const ixo_data_format_buffer& formatted, ixo_data_format_buffer work,
                                           uint32_t compression) {
    if (is_codec(compression)) {
        // The codec was read from the header byte; the decompress step looks for it in the
        // buffer's own mark.
        work.compression = compression;
    }
    ZUN_RETURN_IF_ERROR(build_chain(compression, formatted.interleaved, formatted.sliced != IXO_BUFFER_NOT_SLICED));
    return run_chain_into_result(work);
}

int ixo_data_decode_conv_v4::decode_pieces(const ixo_data_format_buffer& formatted) {
    uint64_t dims[4];
    uint64_t elem_size = 0;
    if (!ixo_shape_sizes(formatted, dims, 4, elem_size)) {
        return ZUN_NN_ERR_INVALID;
    }
    uint64_t rows = 0;
    // dim 0 of a piece comes from a u16 field, so each term is at most 65535 and the 64-bit sum
    // cannot overflow.
    for (const ixo_data_format_buffer& piece : mPieces) {
        rows += static_cast<uint64_t>(piece.shape[0]);
    }
    const uint64_t row_bytes = ixo_size_product({dims[1], dims[2], dims[3], elem_size});
    const uint64_t size = ixo_size_product({dims[0], row_bytes});
    // Checked before anything is allocated: the counts come from the file.
    if (rows != dims[0] || !ixo_fits_len(size) || size > MAX_EXPANSION * formatted.len) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size]());
    if (out == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    uint64_t at = 0;
    for (const ixo_data_format_buffer& piece : mPieces) {
        ZUN_RETURN_IF_ERROR(build_chain(piece.compression, piece.interleaved, piece.sliced != IXO_BUFFER_NOT_SLICED));
        // The chain changes the working buffer, so it runs on a copy and the piece keeps the row
        // count used for the copy size.
        ixo_data_format_buffer work = piece;
        ZUN_RETURN_IF_ERROR(run_chain(work, false));
        const uint64_t bytes = static_cast<uint64_t>(piece.shape[0]) * row_bytes;
        // A decoded piece may be longer than its rows need, in which case the excess is left out;
        // a shorter one would make the memcpy read past its end. With 512-byte rows, a piece of 3
        // rows needs 1536 bytes.
        if (bytes > work.len || (bytes > 0 && work.data == nullptr)) {
            return ZUN_NN_ERR_INVALID;
        }
        if (bytes > 0) {
            std::memcpy(out.get() + at, work.data, bytes);
        }
        at += bytes;
    }
    // The output is plain, so the marks inherited from the formatted record are cleared; otherwise
    // a reader would take the bytes as still encoded.
    ixo_data_format_buffer record = formatted;
    record.interleaved = false;
    record.sliced = IXO_BUFFER_NOT_SLICED;
    record.compression = FORMAT_COMPRESSION_NONE;
    // Until this release the unique_ptr frees the array on the early returns above; from here the
    // result holds it. The cast loses nothing, as ixo_fits_len accepted the size.
    set_result(record, out.release(), static_cast<uint32_t>(size));
    return ZUN_NN_SUCCESS;
}
