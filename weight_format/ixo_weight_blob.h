#ifndef IXO_WEIGHT_BLOB_H
#define IXO_WEIGHT_BLOB_H

#include <cstdint>
#include <memory>

#include "lowering/records/vorn_hal_tiler_info_t.h"

// The bytes of one formatted weight blob (a sliced or tiled blob) while a
// builder writes it and until a caller takes it, with the little-endian
// writers of its header fields. The writers take offsets the builder has
// worked out inside the allocated size; they do not check them.
class ixo_weight_blob {
public:
    // Replaces the blob with `size` zero bytes. 5 above the u32 range, since
    // a blob's lengths are u32 fields, and 1 when the array cannot be had,
    // both keeping the blob held before.
    int allocate(uint64_t size);
    // The blob and its size; with `take` the caller owns the array (freed with
    // delete[]) and the holder is empty. Null with size 0 when empty.
    uint8_t* get(uint32_t& size, bool take);
    // Frees the blob.
    void clear();

    void put_u8(uint64_t offset, uint8_t value);
    void put_u16(uint64_t offset, uint16_t value);
    void put_u32(uint64_t offset, uint32_t value);
    // The 12 bytes of a record: u16 rows, u16 columns, u32 length, u32 bits.
    void put_record(uint64_t offset, const vorn_hal_tiler_info_t& record);
    // `count` bytes of `from` (which may be null when count is 0).
    void put_bytes(uint64_t offset, const uint8_t* from, uint32_t count);

private:
    std::unique_ptr<uint8_t[]> mBytes;
    uint32_t mSize = 0;
};

#endif
