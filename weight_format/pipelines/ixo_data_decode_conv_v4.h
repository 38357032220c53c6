#ifndef IXO_DATA_DECODE_CONV_V4_H
#define IXO_DATA_DECODE_CONV_V4_H

#include <cstdint>
#include <memory>
#include <vector>

#include "weight_format/pipelines/ixo_data_decode_conv.h"

// Decoder type 12: reads the sliced blobs of the version-4 convolution
// pipelines (types 3 to 6 and their transposed variants) back. The slice
// count follows from the weight: s = d1 x element size against the input
// channel slice L of the version-4 limits (s < L: 1; else s / L).
//
// One piece (header byte 7 below 2):
//   8-byte header (byte 6 bits 1-2: the codec) -> decompress (codec 1 or 2)
//   -> depacking -> conv deinterleave (the version-4 groups of the bit
//   width, when marked interleaved) -> deslice csl
//
// Two or more pieces (one per output-channel split), after the header n
// entries of 12 bytes (u16 rows, u16 columns, u32 length, u32 bits), then
// the pieces, piece i at the sum of the 16-byte-aligned lengths of the
// pieces before it, counted from the end of the entries:
//
//   pieces of 20 and 7 bytes: entries at 8 and 20, piece 0 at 32, piece 1
//   at 32 + 32 = 64
//
// Each piece is decoded as above by its own entry's marks (bit 9 or 10: not
// interleaved; bits 11-12: its codec) and its rows x d1 x d2 x d3 x element
// size bytes are copied after those of the pieces before it. The result is
// the formatted record with those bytes, marked not interleaved, not sliced
// and not compressed.
//
// The blob comes from a file: the entries are checked before the output is
// allocated (the rows must add up to d0, and the output may hold at most
// 256 bytes per blob byte, the most a piece decodes to), and every read
// stays inside the formatted buffer's len.
class ixo_data_decode_conv_v4 : public ixo_data_decode_conv {
public:
    // Bytes of one piece entry, and the alignment of each piece.
    static constexpr uint32_t ENTRY_BYTES = 12;
    static constexpr uint64_t PIECE_ALIGN = 16;
    // The most bytes one blob byte decodes to.
    static constexpr uint64_t MAX_EXPANSION = 256;

    ixo_data_decode_conv_v4();
    ~ixo_data_decode_conv_v4() override;

    // The deslice (word size from the version-4 limits), conv deinterleave,
    // decompress and depacking steps; 1 when a step or the limits cannot be
    // had.
    int init() override;
    // validate_buffer (5); 2 for a buffer not marked sliced; 5 without
    // version-4 limits, for a slice count that does not divide, for fewer
    // bytes than the header, entries or pieces need, for piece rows that do
    // not add up to d0, for an output past 32 bits or past MAX_EXPANSION
    // bytes per blob byte, for a decoded piece shorter than its rows need;
    // otherwise the first failing status of a step.
    int process(const ixo_data_format_buffer& formatted) override;
    // Every step of the chain reset, the result freed and the piece list
    // emptied; the OR of the statuses.
    int reset() override;
    // The deslice step's slice count; 5 without the step or for a count
    // outside 0..65535.
    virtual int set_num_slices(int count);
    // `out` = `in` past the 8-byte header, `compression` from its byte 6; 5
    // for no data or fewer than 8 bytes.
    int get_sliced_buffer(const ixo_data_format_buffer& in, ixo_data_format_buffer& out, uint32_t& compression) const;
    // The slice count of `channels` channels of `elem_size` bytes: 1 below
    // the input channel slice L, else channels x elem_size / L. 5 without
    // version-4 limits, for L below 1, a negative argument, a product that L
    // does not divide or a count past INT32_MAX.
    int compute_num_slices(int channels, int elem_size, int& count) const;
    // Replaces `pieces` with the pieces of the split blob `in` (n = byte 7),
    // which borrow its bytes: the formatted record with dim 0 the entry's
    // rows, interleaved unless bit 9 or 10 is set, the codec of bits 11-12.
    // 5 (`pieces` emptied) for no data, an empty shape, fewer than two
    // pieces, or entries or pieces past len.
    int get_split_buffers(const ixo_data_format_buffer& in, std::vector<ixo_data_format_buffer>& pieces) const;

private:
    // The one-piece decode of the working buffer `work`, its codec `c`.
    int decode_single(const ixo_data_format_buffer& formatted, ixo_data_format_buffer work, uint32_t c);
    // The split decode of mPieces into one output.
    int decode_pieces(const ixo_data_format_buffer& formatted);
    // The chain of one piece or buffer: decompress for codec 1 or 2,
    // depacking, conv deinterleave when interleaved, deslice when sliced.
    int build_chain(uint32_t compression, bool interleaved, bool sliced);

    std::unique_ptr<ixo_data_format> mDepacking;
    std::vector<ixo_data_format_buffer> mPieces;
};

#endif
