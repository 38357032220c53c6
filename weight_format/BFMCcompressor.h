#ifndef BFMC_COMPRESSOR_H
#define BFMC_COMPRESSOR_H

// Writer of the BFMC zero-suppression stream. The input is cut into blocks of
// 32 bytes (the last may be short, its missing bytes counting as zero); each
// block becomes one record: a 4-byte presence bitmap (bit t of byte b stands
// for block byte 8b + t, set when that byte is non-zero), then the non-zero
// bytes in ascending position. No header, trailer or padding: a record is 4
// to 36 bytes, and the stream does not record the input length.
class BFMCcompressor {
public:
    static constexpr unsigned int BLOCK_BYTES = 32;
    static constexpr unsigned int BITMAP_BYTES = 4;

    BFMCcompressor() = default;
    virtual ~BFMCcompressor() = default;

    // Encodes the n bytes at `src` into `dst`. On entry `size` is the capacity
    // of `dst`; on return the stream length, which may exceed the capacity:
    // writes at or past the capacity are skipped (`dst` is never overrun) and
    // the stream in `dst` is then incomplete. 0; 5 for a null `src` or `dst`;
    // 2 for a stream longer than 32 bits can count.
    int compress_data(unsigned char* src, unsigned int n, unsigned char* dst, unsigned int& size);

    // Sets bit `bit` (bit t of byte t / 8) of the working bitmap to `value`;
    // a bit past the 32 of the bitmap is ignored.
    void encode_bm_header(unsigned int bit, bool value);

private:
    unsigned char mBitmap[BITMAP_BYTES] = {0, 0, 0, 0};
};

#endif
