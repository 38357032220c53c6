#ifndef IXO_BLOB_FIELDS_H
#define IXO_BLOB_FIELDS_H

#include <cstdint>
#include <cstring>

#include "lowering/records/vorn_hal_tiler_info_t.h"

// The little-endian u16 and u32 header fields of a formatted weight blob,
// read from any alignment. The caller has checked that the bytes lie inside
// the blob. (The library runs on little-endian hosts only.)
inline uint16_t ixo_read_u16(const uint8_t* at) {
    uint16_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline uint32_t ixo_read_u32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// The 12-byte record at `at`: u16 rows, u16 columns, u32 length, u32 bits.
inline vorn_hal_tiler_info_t ixo_read_record(const uint8_t* at) {
    vorn_hal_tiler_info_t record;
    record.rows = ixo_read_u16(at);
    record.cols = ixo_read_u16(at + 2);
    record.length = ixo_read_u32(at + 4);
    record.bits = ixo_read_u32(at + 8);
    return record;
}

#endif
