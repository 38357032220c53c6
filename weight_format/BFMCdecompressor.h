#ifndef BFMC_DECOMPRESSOR_H
#define BFMC_DECOMPRESSOR_H

// Reader of the BFMC stream written by BFMCcompressor. The stream does not
// carry the decoded length: the caller knows it (from the tensor's shape) or
// takes 32 bytes per record from get_uncompress_size. Streams come from files,
// so every record is checked against the stream length before it is read; a
// refused stream logs an error naming the record. Holds no state.
class BFMCdecompressor {
public:
    BFMCdecompressor() = default;
    virtual ~BFMCdecompressor() = default;

    // Decodes records of the `len`-byte stream into `out` until `size` bytes
    // are written. A stream that ends on a record boundary before that gives 0
    // with the rest of `out` untouched (callers zero-fill). 1 for a record
    // still needed that runs past `len` (the records before it are written).
    // 5 for a null `src`, or a null `out` with `size` above 0.
    int decompress(unsigned char* src, unsigned int len, unsigned char* out, unsigned int size);

    // Adds 32 to `size` for every record of the stream (the caller starts
    // from 0). 1, leaving `size` as it was, when a record's bitmap does not
    // lie inside `len` or the sum passes 32 bits; 5 for a null `src`.
    int get_uncompress_size(unsigned char* src, unsigned int len, unsigned int& size);

    // The number of set bits of `b`.
    int count_set_bits(unsigned char b);

private:
    // Payload bytes of the record whose bitmap starts at `bitmap`.
    int record_payload(const unsigned char* bitmap);
};

#endif
