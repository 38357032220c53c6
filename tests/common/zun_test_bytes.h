#ifndef ZUN_TEST_BYTES_H
#define ZUN_TEST_BYTES_H

// Expected byte sequences of the binary formats, spelled out in tests: either
// as hex text ("04 00 00 00 61 62 63 00") or field by field in little-endian
// order. Independent of the library's own encoders.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <streambuf>
#include <string>
#include <utility>

// "04 00 0a" -> the bytes 0x04 0x00 0x0a; spaces are ignored.
inline std::string zun_hex(const char* text) {
    std::string out;
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            continue;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(*p))
                              ? *p - '0'
                              : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

// Little-endian fields appended one after the other.
struct zun_le {
    std::string bytes;

    zun_le& raw(const std::string& b) {
        bytes += b;
        return *this;
    }
    zun_le& u8(uint8_t v) {
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    zun_le& u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        return u8(static_cast<uint8_t>(v >> 8));
    }
    zun_le& i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
    zun_le& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    zun_le& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    zun_le& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    zun_le& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
    // A float32 given by its bit pattern, e.g. 0x3F000000 for 0.5.
    zun_le& f32(uint32_t bits) { return u32(bits); }
    // uint32 length + 1, the characters, NUL.
    zun_le& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size() + 1));
        bytes += s;
        return u8(0);
    }
    // Two uint32 0xFFFFFFFF.
    zun_le& sep() { return u32(0xFFFFFFFFu).u32(0xFFFFFFFFu); }
    // The default quantization record: NONE, signed, per-tensor, offset 0,
    // scale NaN, qmin 0, qmax 0, fmin NaN, fmax NaN, no channels (42 bytes).
    zun_le& default_quant() {
        return u32(0).u8(1).u8(0).i32(0).f32(0x7FC00000).i64(0).i64(0).f32(0x7FC00000).f32(0x7FC00000).u32(0);
    }
};

// An input stream buffer that cannot seek, like a pipe: a stream over it
// cannot tell how many bytes are left.
class zun_test_one_way_buf : public std::streambuf {
public:
    explicit zun_test_one_way_buf(std::string data) : mData(std::move(data)) {
        setg(&mData[0], &mData[0], &mData[0] + mData.size());
    }

private:
    std::string mData;
};

#endif
