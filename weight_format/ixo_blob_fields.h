#ifndef IXO_BLOB_FIELDS_H
#define IXO_BLOB_FIELDS_H

#include <cstdint>
#include <cstring>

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

#endif
