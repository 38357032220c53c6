#ifndef DBNC_STREAM_H
#define DBNC_STREAM_H

#include <cstdint>

// The DBNC weight stream, shared by its writer (DBNCcompressor) and its reader
// (DBNCdecompressor).
//
// A 9-byte header, then blocks, nothing between or after them:
//   0..3  decoded size in bytes, u32 little-endian
//   4     bits 0-2: 3 for 8-bit, 4 for 16-bit elements; bits 3-4: block
//         header length - 1; bit 5: stored differences are signed
//   5..6  offset 0, i16 little-endian
//   7..8  offset 1, i16 little-endian
// A block covers k units of 16 bytes (n = k * 16 / e elements, e = bits / 8).
// Its header carries the offset index x, the headroom code g and k - 1:
//   one byte, 8-bit data:  x bit 7, g bits 4-6, k - 1 bits 0-3
//   one byte, 16-bit data: x bit 7, g bits 3-6, k - 1 bits 0-2
//   two bytes (either):    byte 0: x bits 6-7, g bits 2-5; byte 1: k - 1 bits 0-4
// g = bits - 1 marks a zero block (every element equals offset x, no payload);
// otherwise n fields of w = bits - g bits follow, least significant bit first,
// field i holding the low w bits of element i - offset x.
//
// Every multi-byte field is written and read one byte at a time, so the
// stream is the same on every host.

constexpr unsigned int DBNC_HEADER_SIZE = 9;
// Header kinds (the block header length in bits).
constexpr unsigned short DBNC_HEADER_KIND_ONE_BYTE = 8;
constexpr unsigned short DBNC_HEADER_KIND_TWO_BYTES = 16;
// The most a stream byte after the header can decode to: a one-byte zero
// block of 16 units of 8-bit data, or a two-byte one of 32 units.
constexpr unsigned int DBNC_MAX_BYTES_PER_STREAM_BYTE = 256;
// Bytes in a unit; a block holds whole units.
constexpr unsigned int DBNC_UNIT_BYTES = 16;

// Writes the 9 header bytes at `out`: the decoded size, byte 4 from the
// element width (8 or 16), the block header length (1 or 2) and the sign flag,
// and the two offsets. Returns 9.
int DBNC_prepare_config_header(unsigned char* out, unsigned int size, unsigned short bits,
                               unsigned short header_len, unsigned short sign_flag, short* offsets);

// Appends one block at byte `*pos` of `out` and advances `*pos`. `header_kind`
// 8 or 16 picks the one- or two-byte block header; any other kind prints
// "Compress_block: ERROR header size" on standard output and returns -1.
// A zero block (`zero` non-zero) gets g = bits - 1 and no payload; otherwise
// g = `headroom`, lowered by one when it equals bits - 1 (so a block of
// differences 0 and -1 keeps a payload), and the n `diffs` (already reduced by
// the offset) follow as w-bit fields, a last partial byte included;
// `*pending` receives the bits used in that byte (0 for whole units).
// -1 as well, writing nothing, for what a block header cannot carry: n = 0,
// fewer elements than one unit, more units than the header counts, a
// headroom above bits - 1, x above 1, bits other than 8 and 16, or a null
// pointer. 0 otherwise. The caller sizes `out`.
int DBNC_Compress_block(unsigned char* out, int* pos, signed char* pending, unsigned short header_kind,
                        unsigned short n, unsigned short headroom, unsigned short x, int* diffs,
                        unsigned short zero, unsigned short bits);

// The most elements one block can count with a header kind at a width
// (256 or 64 for one-byte headers, 512 or 256 for two-byte ones); 0 for a
// kind or width without a layout.
unsigned int DBNC_max_block_elements(unsigned short header_kind, unsigned short bits);

// Headroom of one difference at an element width: bits - 1 for 0; otherwise
// bits - 1 - v, where v + 1 is the smallest two's-complement width that holds
// `delta`. Negative when `delta` needs more than `bits` bits.
int DBNC_headroom(int64_t delta, int bits);

// The block header fields as read from a stream; `valid` is false where the
// kind or the width has no layout.
struct DBNC_block_fields {
    bool valid = false;
    unsigned int x = 0;
    unsigned int g = 0;
    unsigned int units = 0;  // k
};

// Unpacks the block header at `p` (one byte for kind 8, two for kind 16).
DBNC_block_fields DBNC_read_block_fields(const unsigned char* p, unsigned short bits,
                                         unsigned short header_kind);

#endif
