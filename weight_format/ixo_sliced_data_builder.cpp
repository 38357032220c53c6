/*
 * Turns formatted weight buffers into one contiguous blob held in mResult, by one of two routes.
 * process puts a single buffer behind the header, with row padding worked out from its shape;
 * process_tiled makes an entry from each buffer and its split, then writes header, entries and
 * aligned pieces. Both check their input before they allocate, so refused input leaves a held blob
 * alone. The result is then fetched through get_result.
 */
#include "weight_format/ixo_sliced_data_builder.h"

#include "ir/zun_nn_status.h"

namespace {

constexpr uint64_t kPieceAlign = 16;
constexpr int64_t kRowUnitBits = 128;
constexpr uint32_t kLengthField = 0;
constexpr uint32_t kPadField = 4;
constexpr uint32_t kFlagsField = 6;
constexpr uint32_t kCountField = 7;

constexpr uint8_t kFlagSliced = 1u << 0;
constexpr uint32_t kFlagCompressionShift = 1;
// Shares bit 1 with the two-bit compression code that process stores, so its meaning depends on
// the route; the count byte, 0 from process and at least 1 from process_tiled, tells them apart.
constexpr uint8_t kFlagCompressed = 1u << 1;
constexpr uint8_t kFlagNotInterleaved = 1u << 3;
constexpr uint32_t kCompressionMask = 3u;

uint64_t align_piece(uint64_t length) { return (length + kPieceAlign - 1) / kPieceAlign * kPieceAlign; }

bool fits_u16(int64_t value) { return value >= 0 && value <= UINT16_MAX; }

bool has_bytes(const ixo_data_format_buffer& b) { return b.data != nullptr || b.len == 0; }

// Row padding in bytes of one output channel of E elements of b bits: E' is E
// rounded up to whole 128-bit units. E and E' are 16-bit counts of the blob's
// format and wrap as such.
uint16_t row_padding(const ixo_data_format_buffer& b) {
    // Unsigned factors make an overflowing product wrap, where a signed one would be undefined.
    const uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(b.shape[1])) *
                             static_cast<uint64_t>(static_cast<int64_t>(b.shape[2])) *
                             static_cast<uint64_t>(static_cast<int64_t>(b.shape[3]));
    const int64_t bits = b.bit_width;
    const int64_t e = static_cast<uint16_t>(product);
    // Rounds in bits, then returns to elements: E = 27 at 8 bits is 216 bits, padded to 256, so E'
    // = 32 and the padding is 5 bytes. At 4 bits, 108 goes to 128, E' is again 32, and 5 * 4 / 8
    // is cut to 2 bytes.
    const int64_t e_padded = static_cast<uint16_t>((e * bits + kRowUnitBits - 1) / kRowUnitBits * kRowUnitBits / bits);
    return static_cast<uint16_t>((e_padded - e) * bits / 8);
}

// The entry of piece i (n >= 2); false when a 16-bit field would wrap.
bool piece_entry(const ixo_data_format_buffer& b, const ixo_split_config& s, vorn_hal_tiler_info_t& entry) {
    // Widened before subtracting, so that extreme 32-bit ends cannot overflow ahead of the range
    // check. Rows 10 to 20 with a pad of 2 give 12.
    const int64_t rows = static_cast<int64_t>(s.row_end) - s.row_start + s.row_pad;
    const int64_t cols = static_cast<int64_t>(s.col_end) - s.col_start + s.col_pad;
    if (!fits_u16(rows) || !fits_u16(cols)) {
        return false;
    }
    entry.rows = static_cast<uint16_t>(rows);
    entry.cols = static_cast<uint16_t>(cols);
    entry.length = b.len;
    entry.bits = vorn_hal_tiler_piece_bits(s.valid, b.interleaved, b.compression);
    return true;
}

}  // namespace

ixo_sliced_data_builder::ixo_sliced_data_builder() = default;

ixo_sliced_data_builder::~ixo_sliced_data_builder() = default;

int ixo_sliced_data_builder::process(const ixo_data_format_buffer& buffer) {
    if (buffer.shape.size() < 4 || buffer.bit_width < 1 || !has_bytes(buffer)) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(mResult.allocate(uint64_t{HEADER_BYTES} + buffer.len));
    // Masked first so that a larger value cannot spill into the bits above 2: compression 3 gives
    // 6, or 7 with the sliced bit.
    const uint32_t compression = (buffer.compression & kCompressionMask) << kFlagCompressionShift;
    mResult.put_u32(kLengthField, buffer.len);
    mResult.put_u16(kPadField, row_padding(buffer));
    mResult.put_u8(kFlagsField, static_cast<uint8_t>((buffer.sliced != 0 ? kFlagSliced : 0u) | compression));
    mResult.put_u8(kCountField, 0);
    mResult.put_bytes(HEADER_BYTES, buffer.data, buffer.len);
    return ZUN_NN_SUCCESS;
}

int ixo_sliced_data_builder::process_tiled(const std::vector<ixo_data_format_buffer>& buffers,
                                           const ixo_split_config_list& splits) {
    const size_t n = buffers.size();
    // The order of the tests matters: splits[0] may be read only once n is at least 1 and there
    // are n splits.
    if (n < 1 || n > MAX_PIECES || splits.size() < n || !fits_u16(splits[0].col_pad)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Empty for a single piece, which skips piece_entry below and keeps the header at 8 bytes; one
    // piece of 20 bytes makes a blob of 8 + 32 = 40.
    std::vector<vorn_hal_tiler_info_t> entries(n >= 2 ? n : 0);
    uint64_t lengths = 0;  // at most data_bytes, so a blob that fits holds it
    uint64_t data_bytes = 0;
    uint8_t flags = (buffers[0].sliced != 0 ? kFlagSliced : 0u) | (buffers[0].interleaved ? 0u : kFlagNotInterleaved);
    for (size_t i = 0; i < n; ++i) {
        if (!has_bytes(buffers[i]) || (!entries.empty() && !piece_entry(buffers[i], splits[i], entries[i]))) {
            return ZUN_NN_ERR_INVALID;
        }
        flags |= buffers[i].compression > 0 ? kFlagCompressed : 0u;
        lengths += buffers[i].len;
        data_bytes += align_piece(buffers[i].len);
    }
    const uint64_t header = HEADER_BYTES + uint64_t{VORN_HAL_TILER_INFO_BYTES} * entries.size();
    ZUN_RETURN_IF_ERROR(mResult.allocate(header + data_bytes));
    mResult.put_u32(kLengthField, static_cast<uint32_t>(lengths));
    mResult.put_u16(kPadField, static_cast<uint16_t>(splits[0].col_pad));
    mResult.put_u8(kFlagsField, flags);
    mResult.put_u8(kCountField, static_cast<uint8_t>(n));
    for (size_t i = 0; i < entries.size(); ++i) {
        mResult.put_record(HEADER_BYTES + uint64_t{VORN_HAL_TILER_INFO_BYTES} * i, entries[i]);
    }
    uint64_t at = header;
    for (const ixo_data_format_buffer& piece : buffers) {
        // Only the piece's own bytes are written, so the zeros in the gaps rely on what allocate
        // hands out.
        mResult.put_bytes(at, piece.data, piece.len);
        at += align_piece(piece.len);
    }
    return ZUN_NN_SUCCESS;
}

uint8_t* ixo_sliced_data_builder::get_result(uint32_t& size, bool take) { return mResult.get(size, take); }

int ixo_sliced_data_builder::reset() {
    mResult.clear();
    return ZUN_NN_SUCCESS;
}
