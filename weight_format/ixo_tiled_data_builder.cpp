/*
 * Packs formatted tiles, with a record for each, into one blob held in mResult. process validates
 * the tiles, has tile_starts lay them out, fills the records, and allocates only when all have
 * passed. The padding in a record comes from the same starts as the copy positions, so a reader
 * that adds up paddings and lengths lands on each tile. compute_aligned_size uses the same layout
 * to give the size without building the blob.
 */
#include "weight_format/ixo_tiled_data_builder.h"

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_stdout_line.h"

namespace {

constexpr uint64_t kValidAlign = 16;
constexpr uint64_t kOtherAlign = 8;
constexpr uint32_t kCountField = 0;

uint64_t align_up(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

bool fits_u16(int32_t value) { return value >= 0 && value <= UINT16_MAX; }

}  // namespace

ixo_tiled_data_builder::ixo_tiled_data_builder() = default;

ixo_tiled_data_builder::~ixo_tiled_data_builder() = default;

int ixo_tiled_data_builder::validate_tiled_buffers(const std::vector<ixo_data_format_buffer>& buffers) const {
    if (buffers.empty()) {
        ixo_stdout_line("ixo_tiled_data_builder: no tiled buffers to validate");
        return ZUN_NN_ERR_INVALID;
    }
    for (const ixo_data_format_buffer& tile : buffers) {
        // A null pointer is refused even when len is 0.
        if (tile.data == nullptr) {
            ixo_stdout_line("ixo_tiled_data_builder: tiled buffer has no data");
            return ZUN_NN_ERR_INVALID;
        }
        if (tile.shape.size() != 2) {
            ixo_stdout_line("ixo_tiled_data_builder: tiled buffer has more than 2-Dimensions");
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int ixo_tiled_data_builder::populate_per_tile_info(vorn_hal_tiler_info_t& record, const ixo_data_format_buffer& buffer,
                                                   const ixo_split_config& split) const {
    if (buffer.shape.size() < 2 || !fits_u16(buffer.shape[0]) || !fits_u16(buffer.shape[1])) {
        return ZUN_NN_ERR_INVALID;
    }
    record.rows = static_cast<uint16_t>(buffer.shape[0]);
    record.cols = static_cast<uint16_t>(buffer.shape[1]);
    record.length = buffer.len;
    // Replaces all bits but the padding, so padding already set in the record survives. process
    // calls this first and ORs the padding in afterwards.
    record.bits = (record.bits & VORN_HAL_TILER_PAD_MASK) |
                  vorn_hal_tiler_piece_bits(split.valid, buffer.interleaved, buffer.compression);
    return ZUN_NN_SUCCESS;
}

// Rounds the previous end up for the tile about to start, by that tile's own valid flag: lengths
// 10, 20, 5 with valid 1, 1, 0 give starts 0, 16, 40 and the end 45. Success yields at least the
// end entry, so callers can take an empty result as failure.
std::vector<uint64_t> ixo_tiled_data_builder::tile_starts(const std::vector<ixo_data_format_buffer>& buffers,
                                                          const ixo_split_config_list& splits) {
    std::vector<uint64_t> starts;
    if (splits.size() < buffers.size()) {
        return starts;
    }
    starts.reserve(buffers.size() + 1);
    uint64_t end = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const uint64_t start = i == 0 ? 0 : align_up(end, splits[i].valid ? kValidAlign : kOtherAlign);
        starts.push_back(start);
        end = start + buffers[i].len;
    }
    starts.push_back(end);
    return starts;
}

int ixo_tiled_data_builder::compute_aligned_size(const std::vector<ixo_data_format_buffer>& buffers,
                                                 const ixo_split_config_list& splits, uint32_t& size) const {
    const std::vector<uint64_t> starts = tile_starts(buffers, splits);
    if (starts.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // The last entry of starts is the end of the data: for the three tiles of 10, 20 and 5 bytes,
    // 4 + 36 + 45 = 85.
    const uint64_t total = HEADER_BYTES + uint64_t{VORN_HAL_TILER_INFO_BYTES} * buffers.size() + starts.back();
    if (total > UINT32_MAX) {
        return ZUN_NN_ERR_INVALID;
    }
    size = static_cast<uint32_t>(total);
    return ZUN_NN_SUCCESS;
}

int ixo_tiled_data_builder::process(const std::vector<ixo_data_format_buffer>& buffers,
                                    const ixo_split_config_list& splits) {
    ZUN_RETURN_IF_ERROR(validate_tiled_buffers(buffers));
    const size_t n = buffers.size();
    const std::vector<uint64_t> starts = tile_starts(buffers, splits);
    // Non-empty starts also prove that each tile has a split, which the reads of splits[i] below
    // depend on.
    if (n > MAX_TILES || starts.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<vorn_hal_tiler_info_t> records(n);
    for (size_t i = 0; i < n; ++i) {
        ZUN_RETURN_IF_ERROR(populate_per_tile_info(records[i], buffers[i], splits[i]));
        // At most 15, since the widest alignment is 16, so it fits the eight padding bits without
        // a mask. Tiles of 10 and 20 bytes at 0 and 16, followed by one at 40, give pads 6 and 4.
        const uint64_t pad = i == 0 ? 0 : starts[i] - (starts[i - 1] + buffers[i - 1].len);
        records[i].bits |= static_cast<uint32_t>(pad << VORN_HAL_TILER_PAD_SHIFT);
    }
    const uint64_t data_area = HEADER_BYTES + uint64_t{VORN_HAL_TILER_INFO_BYTES} * n;
    // The held blob is first touched here, so the failures above leave it as it was.
    ZUN_RETURN_IF_ERROR(mResult.allocate(data_area + starts.back()));
    mResult.put_u16(kCountField, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
        mResult.put_record(HEADER_BYTES + uint64_t{VORN_HAL_TILER_INFO_BYTES} * i, records[i]);
        mResult.put_bytes(data_area + starts[i], buffers[i].data, buffers[i].len);
    }
    return ZUN_NN_SUCCESS;
}

uint8_t* ixo_tiled_data_builder::get_result(uint32_t& size, bool take) { return mResult.get(size, take); }

int ixo_tiled_data_builder::reset() {
    mResult.clear();
    return ZUN_NN_SUCCESS;
}
