#ifndef DBNC_DECOMPRESSOR_H
#define DBNC_DECOMPRESSOR_H

// Reader of the DBNC weight stream (layout in weight_format/DBNC_stream.h).
//
// Streams come from files, so the reader trusts nothing in them: it is given
// the stream's length, checks the header, every block header, every payload
// and every block's end against that length, the decoded size and the
// capacity before it writes a block, and never writes past a block it has
// not checked. A refused stream gives 1 and logs an error naming the fault;
// a null pointer gives 5. Holds no state.
class DBNCdecompressor {
public:
    DBNCdecompressor() = default;
    virtual ~DBNCdecompressor() = default;

    // `*size` = the decoded size the header of the `len`-byte stream states.
    // 1 (and `*size` 0) when the stream is shorter than its header or states
    // more than 256 bytes per stream byte after the header, the most any
    // stream decodes to, so a header alone never buys a large allocation.
    int decompress_get_mem(unsigned char* stream, unsigned int len, unsigned int* size);

    // Unpacks the 9 header bytes at `stream`: `*elem_bytes` 1 for element
    // code 3, 2 for code 4, left as it is for any other code; `*header_len`
    // = bits 3-4 + 1; the two offsets, the sign flag (bit 5) and the size. 0.
    int DBNC_decode_header(unsigned char* stream, unsigned short* elem_bytes, unsigned short* header_len,
                           short* offsets, unsigned short* sign_flag, unsigned int* size);

    // Unpacks the block header at `p` (one byte for kind 8, two for kind 16)
    // into g, n (elements) and x; returns the payload length in bytes (0 for
    // a zero block). -1 and n = 0 for a kind other than 8 and 16, a width
    // other than 8 and 16, g above bits - 1 or x above 1.
    int DBNC_decode_block_header(unsigned char* p, unsigned short bits, unsigned short header_kind,
                                 unsigned short* g, unsigned short* n, unsigned short* x);

    // Decodes one block of n elements into `out`: a zero block (g = bits - 1)
    // writes n copies of `offset`; otherwise each (bits - g)-bit field, sign-
    // extended when `sign_flag` is set, plus `offset`, stored as its low
    // bits / 8 bytes. Reads exactly the block's payload. `unused` is kept for
    // callers (always 0). Returns the elements written: n, or 0 for n = 0 or
    // a width or g it cannot decode.
    int DBNC_decompress_payload(unsigned char* payload, unsigned char* out, unsigned short bits, short offset,
                                unsigned short sign_flag, int unused, unsigned short g, unsigned short n);

    // Decodes the `len`-byte stream into `out` (room for `capacity` bytes).
    // 1, writing nothing, for a stream under 9 bytes, an element code other
    // than 3 and 4, a header length code other than 0 and 1, or a size above
    // the capacity or above 256 bytes per stream byte after the header; 1,
    // with the blocks before it written, for a block whose header or payload
    // runs past `len`, whose header cannot be decoded, or which ends past the
    // size. Stops with 0 once the size is decoded; bytes after that are not
    // read. 5 for a null `stream`, or a null `out` with room above 0. `flag`
    // is not used (callers pass 0).
    int decompress(unsigned char* stream, unsigned int len, unsigned char* out, unsigned int capacity,
                   unsigned char flag);

private:
    // 1, with the error logged, when a `len`-byte stream cannot hold its
    // header or cannot decode to `size` bytes; 0 otherwise.
    static int check_stated_size(unsigned int len, unsigned int size);
};

#endif
