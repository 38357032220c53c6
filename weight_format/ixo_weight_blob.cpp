/*
 * Holds one zero-filled byte array and writes integers and raw bytes into it at offsets the caller
 * has worked out. A successful allocate has to come first, since the writers index the array
 * directly; get then lends the array or hands it over, which leaves the holder empty until the
 * next allocate. The wider writers all end in put_u8, so the byte order does not depend on the
 * host.
 */
#include "weight_format/ixo_weight_blob.h"

#include <cstring>
#include <new>
#include <utility>

#include "ir/zun_nn_status.h"

int ixo_weight_blob::allocate(uint64_t size) {
    if (size > UINT32_MAX) {
        return ZUN_NN_ERR_INVALID;
    }
    // The trailing () zeroes the array, so bytes no writer touches read as 0.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]());
    if (bytes == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    mBytes = std::move(bytes);
    mSize = static_cast<uint32_t>(size);
    return ZUN_NN_SUCCESS;
}

uint8_t* ixo_weight_blob::get(uint32_t& size, bool take) {
    size = mSize;
    if (!take) {
        return mBytes.get();
    }
    // The caller's size was filled in above, before this zeroes the holder's own.
    mSize = 0;
    return mBytes.release();
}

void ixo_weight_blob::clear() {
    mBytes.reset();
    mSize = 0;
}

void ixo_weight_blob::put_u8(uint64_t offset, uint8_t value) { mBytes[offset] = value; }

// The low byte goes first: 0x1234 at offset 4 stores 0x34 at 4 and 0x12 at 5.
void ixo_weight_blob::put_u16(uint64_t offset, uint16_t value) {
    put_u8(offset, static_cast<uint8_t>(value));
    put_u8(offset + 1, static_cast<uint8_t>(value >> 8));
}

void ixo_weight_blob::put_u32(uint64_t offset, uint32_t value) {
    put_u16(offset, static_cast<uint16_t>(value));
    put_u16(offset + 2, static_cast<uint16_t>(value >> 16));
}

void ixo_weight_blob::put_record(uint64_t offset, const vorn_hal_tiler_info_t& record) {
    put_u16(offset, record.rows);
    put_u16(offset + 2, record.cols);
    put_u32(offset + 4, record.length);
    put_u32(offset + 8, record.bits);
}

void ixo_weight_blob::put_bytes(uint64_t offset, const uint8_t* from, uint32_t count) {
    // memcpy must not be given a null pointer, even for zero bytes.
    if (count > 0) {
        std::memcpy(mBytes.get() + offset, from, count);
    }
}
