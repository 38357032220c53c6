#ifndef DBNC_COMPRESSOR_H
#define DBNC_COMPRESSOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Orders (midpoint, count) pairs by ascending midpoint.
bool cmp_first(const std::pair<int, int>& a, const std::pair<int, int>& b);
// Orders (midpoint, count) pairs by descending count.
bool cmp_second(const std::pair<int, int>& a, const std::pair<int, int>& b);

// Writer of the DBNC weight stream (layout in weight_format/DBNC_stream.h).
//
// How it works:
//   1. Reads the input as signed 32-bit values (8-bit elements sign- or zero-
//      extended, 16-bit ones little-endian) in groups of one 16-byte unit.
//   2. Picks the stream's two offsets: two candidates from means of the data,
//      then up to ten from the most frequent group midpoints; each candidate
//      is priced by one block-cutting pass, and only a strictly cheaper one
//      replaces the best (at most 12 passes, so linear in the input). A
//      group's payload depends on its own range alone, so a pass keys every
//      group (or every distinct group range) once and sums the payloads; it
//      walks the keys to count blocks only when the payload and the block
//      starts the keys force do not already reach the best cost.
//   3. Cuts the groups into blocks: each group takes the offset that leaves it
//      more headroom (ties follow the block before, then the group after);
//      neighbours with the same offset, headroom and zero flag share a block
//      of at most M elements.
//   4. Writes the header and the blocks, after recomputing each block's
//      headroom as a self-check.
// Headroom of a difference d: bits - 1 for 0, else bits - 1 - v where v + 1
// is the smallest two's-complement width holding d; of a set: the minimum,
// at least 0. A block of headroom h stores bits - h bits per element.
//
// Midpoints of equal count rank by ascending midpoint (they are kept in
// ascending order and the ranking sort is stable), so the stream depends on
// the data alone.
//
// Owns its values, block list and scratch array; cleanup() frees the last
// two, the destructor all three. Nothing is kept between compress_data calls
// except the values, which the step members below work on.
class DBNCcompressor {
public:
    // One block of the block list.
    struct block {
        int bytes;         // input bytes covered
        int cost;          // estimated encoded bytes
        int headroom;      // recorded headroom
        int offset_index;  // 0 or 1
        bool zero;         // every group was a zero group when cut
    };

    DBNCcompressor() = default;
    virtual ~DBNCcompressor() = default;

    // Encodes `len` bytes of 8- or 16-bit elements (`bits`, `is_signed`) into
    // `out` with blocks of at most `max_block` elements. On entry `*size` is
    // the capacity of `out`, on success the stream length. 16-bit data gets
    // one-byte block headers for `max_block` up to 64, two-byte ones above.
    // 0; 1 when the stream does not fit the capacity (the header is written
    // only up to it) or the self-check fails; 2, before anything is read or
    // written, for `len` not a multiple of 16 or above 0x70000000, `bits`
    // other than 8 and 16, or `max_block` above what the block header counts
    // (256 elements for 8-bit data; 64 or 256 for 16-bit data); 5 for a null
    // pointer. Empty input gives the header alone. The last argument is not
    // used.
    int compress_data(unsigned char* data, unsigned int len, unsigned char* out, unsigned int* size, int max_block,
                      unsigned short bits, unsigned short is_signed, int unused);

    // Frees the block list and the scratch array.
    void cleanup();

    // Steps of compress_data, each usable on its own on the values read last.

    // Chooses the stream's offsets (step 2 above); returns their estimated cost.
    int find_offsets();
    // Cuts the values into blocks of G-element groups, at most M elements a
    // block, against offsets o0 and o1 (step 3); returns the estimated stream
    // cost (payload and one header byte per block). -1 and no blocks for G
    // below 1 or bits other than 8 and 16.
    int find_blocks_int32_quick(int G, int M, int bits, int offset0, int offset1);
    // The distinct group midpoints ((min + max) / 2, truncated), ascending,
    // each with the number of groups that have it. 0.
    int find_per_block_offsets(std::vector<std::pair<int, int>>& midpoints);
    // Sorts `midpoints` (stably) by descending count; candidate[0] = the
    // first midpoint, candidate[1] = the first one farther than `distance`
    // from it (left as it is when there is none). 0; 5 for a null candidate.
    int local_offset_ranking(short* candidate, std::vector<std::pair<int, int>>& midpoints, int distance);
    // Writes the block list into the scratch array, first checking each
    // block's headroom against its values; the bytes written. 2147483647
    // after printing "Norm values mismatch!: ..." on standard output for a
    // block whose headroom differs; 2147483647 without a message for a block
    // list that does not fit the values, a block the writer refuses, or a
    // null `offsets`.
    int validate_blocks_and_compress_data(const short* offsets);

    // Members the search does not use.

    // `width` less the bit length of |value|; `width` for 0.
    int find_hroom(int value, int width);
    // Prices `candidate`; copies it to `best` and its cost to `*best_cost`
    // when strictly cheaper. 0; 5 for a null pointer.
    int test_offsets(int* best_cost, short* candidate, short* best);
    // The first mean candidate: 0 for signed data (127 or 32767 unsigned),
    // and the mean of all values, or of the positive ones when that mean is
    // below 2^(bits - 3) in magnitude. 0; 5 for a null pointer.
    int zero_and_pos_mean(short* out);
    // The second mean candidate: 0 and the mean of the negative values. 0;
    // 5 for a null pointer.
    int zero_and_neg_mean(short* out);
    // Writes the 9-byte header for the current offsets to the output given
    // to compress_data, up to its capacity. 0; 5 without an output.
    int write_header(int header_len);
    // Reads ⌊len / bits⌋ * 8 elements of the current width and signedness.
    // 0; 5 for a null `data` or a negative `len`.
    int read_input(const unsigned char* data, int len);
    // out = (0, the midpoint beyond ±threshold with the largest count-weighted
    // headroom sum over all midpoints; 0 when there is none). Sorts
    // `midpoints` by ascending midpoint. 0; 5 for a null `out`.
    int zero_and_scoring(short* out, std::vector<std::pair<int, int>>& midpoints, int threshold);
    // out = the two midpoints with the largest count-weighted headroom sums
    // (both the one midpoint when there is one; unchanged when there is none).
    // Sorts `midpoints` by ascending midpoint. 0; 5 for a null `out`.
    int local_offset_scoring(short* out, std::vector<std::pair<int, int>>& midpoints);

    const std::vector<block>& blocks() const { return mBlocks; }
    const short* offsets() const { return mOffsets; }

private:
    // The smallest and largest of a run of values.
    struct value_range {
        int32_t lo;
        int32_t hi;
        bool empty;
    };

    // Sums (64-bit) and counts of all, the positive and the negative values.
    struct value_sums {
        int64_t all;
        int64_t positive;
        int64_t positives;
        int64_t negative;
        int64_t negatives;
    };

    // Taken once per read; both mean candidates come from them.
    const value_sums& sums_of_values();
    value_range range_of(size_t first, size_t count) const;
    // range_of from the group ranges when the run covers whole groups of
    // the length they were taken for.
    value_range block_range(size_t first, size_t count) const;
    // The range of every whole group of G values (mGroupLo, mGroupHi),
    // computed once per read and group length: each pass of the offset
    // search then costs O(groups). The number of groups.
    size_t group_ranges(int G);
    // The values' extremes and the paired ranges, once mGroupLo and
    // mGroupHi hold the ranges for G.
    void finish_group_ranges(int G);
    // Fills the distinct ranges below when the values span few integers
    // (8-bit data always) and their table stays small beside the groups.
    void pair_group_ranges();
    // Headroom of a run of values against `offset` (at least 0); `all_equal`
    // tells whether every value equals it.
    static int headroom_of(const value_range& r, int offset, int bits, bool& all_equal);
    // Count-weighted headroom sum of every midpoint, after sorting them by
    // ascending midpoint.
    std::vector<int64_t> midpoint_scores(std::vector<std::pair<int, int>>& midpoints) const;
    int header_length() const;
    // find_blocks_int32_quick, keeping the block list only when `record`. A
    // pass that does not record stops once its cost reaches `bound` (a
    // candidate that cannot be strictly cheaper) and returns a cost at least
    // `bound` then.
    int cut_blocks(int G, int M, int bits, int offset0, int offset1, bool record, int64_t bound);
    // Builds the block list from the groups' keys; the number of blocks.
    int64_t record_blocks(const uint8_t* keys, size_t groups, int64_t cap, const int64_t* payload_of,
                          int64_t group_bytes);

    std::vector<int32_t> mValues;
    unsigned short mBits = 8;
    bool mSigned = true;
    int mMaxBlock = 256;  // M
    int mGroupLen = 16;   // G
    size_t mGroups = 0;
    unsigned short mHeaderKind = 8;
    unsigned short mSignFlag = 1;
    short mOffsets[2] = {0, 0};
    value_sums mSums{};
    bool mHaveSums = false;
    std::vector<int32_t> mGroupLo;
    std::vector<int32_t> mGroupHi;
    int mRangesGroupLen = 0;  // 0: not computed for the values read last
    int32_t mValuesLo = 0;    // the extremes of the grouped values
    int32_t mValuesHi = 0;
    // When the values span few integers, the distinct (lo, hi) ranges of
    // the groups with their counts, and each group's index among them: a
    // pass then keys each distinct range once. Empty otherwise.
    std::vector<int32_t> mPairLo;
    std::vector<int32_t> mPairHi;
    std::vector<int64_t> mPairCount;
    std::vector<uint32_t> mPairOfGroup;
    std::vector<uint8_t> mPairKeys;
    // One byte per group (and one past the last) for the cutting pass.
    std::vector<uint8_t> mGroupKeys;
    // The recording pass: each block's first group and offset index, and
    // the payload of the groups before each group.
    std::vector<uint32_t> mBlockStarts;
    std::vector<uint8_t> mBlockOffsets;
    std::vector<int64_t> mRunningPayload;
    std::vector<block> mBlocks;
    int mEstimatedCost = 0;
    unsigned char* mOut = nullptr;
    unsigned int mCapacity = 0;
    int mWritten = 0;
    std::unique_ptr<unsigned char[]> mScratch;
    std::vector<int> mDiffs;
};

#endif
