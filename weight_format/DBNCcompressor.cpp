#include "weight_format/DBNCcompressor.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ir/zun_nn_status.h"
#include "weight_format/DBNC_stream.h"

namespace {

// Distances of the midpoint ranking, in the order they are tried.
constexpr int kRankingDistances[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 16};
constexpr int kSelfCheckFailed = INT_MAX;
// Larger inputs would overflow the int byte positions of the block writer.
constexpr unsigned int kMaxInputBytes = 0x70000000u;
// A group's standing against one candidate pair of offsets, one byte for the
// cutting walk: bits 0-4 the larger of its two headrooms, bit 5 the zero flag,
// bits 6-7 the offset it prefers (0, 1, or 2 for none). Two groups can share
// a block when their low six bits agree.
constexpr unsigned kKeyMask = 0x3F;
constexpr unsigned kHeadroomMask = 0x1F;
constexpr unsigned kZeroBit = 0x20;
constexpr unsigned kPreferenceShift = 6;
constexpr unsigned kNoPreference = 2;
// Past the last group: the most headroom, a zero group, no preference.
constexpr uint8_t kPastTheEnd = (kNoPreference << kPreferenceShift) | kZeroBit | kHeadroomMask;
// Values summed in 32 bits before they are added to the 64-bit sums: 16-bit
// values cannot overflow in that many.
constexpr size_t kSumChunk = 4096;
// Values spanning at most this many integers (8-bit data always) have their
// group ranges paired: at most this squared (lo, hi) cells.
constexpr int64_t kMaxPairedSpan = 384;

// The bits a difference needs besides its sign (v above): the bit length of
// d for d >= 0 and of -d - 1 below, so that the union of two differences'
// needs is one OR. (0 for both 0 and -1: not a test for equality.)
inline uint64_t magnitude_bits(int64_t d) { return static_cast<uint64_t>(d ^ (d >> 63)); }

inline int bit_length(uint64_t m) { return 63 - __builtin_clzll((m << 1) | 1u); }

// One group's key (see kKeyMask) against offsets o0 and o1, from its range:
// the extremes of a set decide its headroom.
inline uint8_t key_of_group(int64_t lo, int64_t hi, int64_t o0, int64_t o1, int bits) {
    const uint64_t m0 = magnitude_bits(lo - o0) | magnitude_bits(hi - o0);
    const uint64_t m1 = magnitude_bits(lo - o1) | magnitude_bits(hi - o1);
    const int h0 = std::max(0, bits - 1 - bit_length(m0));
    const int h1 = std::max(0, bits - 1 - bit_length(m1));
    const unsigned preference = h0 > h1 ? 0u : (h1 > h0 ? 1u : kNoPreference);
    const unsigned zero = ((lo == o0 && hi == o0) || (lo == o1 && hi == o1)) ? kZeroBit : 0u;
    return static_cast<uint8_t>(static_cast<unsigned>(std::max(h0, h1)) | zero | (preference << kPreferenceShift));
}

// The cutting walk over group keys (one past the last: kPastTheEnd). A group
// joins the block before when both keys agree, the block has fewer than `cap`
// groups, and the group either has no preference or prefers the block's
// offset; a group without preference that starts a block takes the next
// group's preference when that group has the same key, else offset 0. So the
// block count is the only part of the cost the walk adds: the payload of a
// group does not depend on the cut. Returns the number of blocks; with
// `starts` it writes each block's first group and offset index there (room
// for one per group), else it stops once the count reaches `budget`. The
// decisions are bitwise, not short-circuit: the keys change unpredictably,
// and branches on them would cost more than the whole walk.
template <bool Keep>
int64_t walk_blocks(const uint8_t* keys, size_t groups, int64_t cap, int64_t budget, uint32_t* starts,
                    uint8_t* offsets) {
    unsigned last_key = keys[0] & kKeyMask;
    unsigned last_x = (keys[0] >> kPreferenceShift) == 1 ? 1u : 0u;
    int64_t count = 1;
    int64_t blocks = 1;
    if (Keep) {
        starts[0] = 0;
        offsets[0] = static_cast<uint8_t>(last_x);
    }
    for (size_t j = 1; j < groups && (Keep || blocks < budget); ++j) {
        const unsigned key = keys[j] & kKeyMask;
        const unsigned preference = keys[j] >> kPreferenceShift;
        const unsigned next_key = keys[j + 1] & kKeyMask;
        const unsigned next_preference = keys[j + 1] >> kPreferenceShift;
        const bool tie = preference == kNoPreference;
        const bool join = (key == last_key) & (count < cap) & (tie | (preference == last_x));
        const unsigned tie_x = ((next_preference != kNoPreference) & (next_key == key)) ? next_preference : 0u;
        const unsigned x = tie ? tie_x : preference;
        if (Keep) {
            // Written always, kept only when the group starts a block.
            starts[blocks] = static_cast<uint32_t>(j);
            offsets[blocks] = static_cast<uint8_t>(x);
        }
        blocks += join ? 0 : 1;
        count = join ? count + 1 : 1;
        last_x = join ? last_x : x;
        last_key = key;
    }
    return blocks;
}

// The groups that start a block whatever came before them: a key different
// from the group before, or a preferred offset other than the one the group
// before prefers (that group's block has its offset). Every other block
// start depends on the walk; so one more than this count, with the payload,
// bounds a candidate's cost from below without walking.
int64_t count_forced_starts(const uint8_t* keys, size_t groups) {
    // Counted in 16-bit lanes over runs short enough not to overflow them,
    // so that the loop stays in byte-wide vector registers.
    constexpr size_t kRun = 0xFFFF;
    int64_t forced = 0;
    for (size_t first = 1; first < groups; first += kRun) {
        const size_t end = std::min(groups, first + kRun);
        uint16_t run = 0;
        for (size_t j = first; j < end; ++j) {
            const uint8_t before = keys[j - 1];
            const uint8_t key = keys[j];
            const uint8_t p0 = static_cast<uint8_t>(before >> kPreferenceShift);
            const uint8_t p1 = static_cast<uint8_t>(key >> kPreferenceShift);
            const bool differ = ((before ^ key) & kKeyMask) != 0;
            const bool both_prefer = (p0 != kNoPreference) & (p1 != kNoPreference) & (p0 != p1);
            run = static_cast<uint16_t>(run + (differ | both_prefer));
        }
        forced += run;
    }
    return forced;
}

// A value as the stream's 16-bit two's-complement offset.
short to_offset(int64_t value) { return static_cast<short>(static_cast<uint16_t>(value & 0xFFFF)); }

int64_t mean_of(int64_t sum, int64_t count) { return count == 0 ? 0 : sum / count; }

// Number of values in [lo, hi] of midpoints sorted ascending, from the prefix
// sums of their counts.
int64_t count_in(const std::vector<std::pair<int, int>>& sorted, const std::vector<int64_t>& prefix, int64_t lo,
                 int64_t hi) {
    auto below = [](const std::pair<int, int>& m, int64_t v) { return m.first < v; };
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), lo, below);
    const auto last = std::lower_bound(sorted.begin(), sorted.end(), hi + 1, below);
    return prefix[static_cast<size_t>(last - sorted.begin())] - prefix[static_cast<size_t>(first - sorted.begin())];
}

// The extremes of each whole group of G values, G known when compiled.
template <size_t G>
void ranges_of_groups(const int32_t* values, size_t groups, int32_t* lo, int32_t* hi) {
    // Halving the group lane by lane (not a running extreme along it) lets
    // the compiler keep a group in vector registers.
    for (size_t j = 0; j < groups; ++j) {
        const int32_t* v = values + j * G;
        int32_t a[G / 2];
        int32_t b[G / 2];
        for (size_t i = 0; i < G / 2; ++i) {
            a[i] = v[i] < v[i + G / 2] ? v[i] : v[i + G / 2];
            b[i] = v[i] < v[i + G / 2] ? v[i + G / 2] : v[i];
        }
        for (size_t width = G / 4; width >= 1; width /= 2) {
            for (size_t i = 0; i < width; ++i) {
                a[i] = a[i] < a[i + width] ? a[i] : a[i + width];
                b[i] = b[i] < b[i + width] ? b[i + width] : b[i];
            }
        }
        lo[j] = a[0];
        hi[j] = b[0];
    }
}

// The extremes of each whole group of 16 bytes, read as signed when `flip`
// is 0x80 (the sign bit flipped, byte order is that of unsigned bytes). The
// groups go sixteen at a time, one per lane: across groups the compiler keeps
// the bytes in vector registers, along a group it could not.
void ranges_of_byte_groups(const unsigned char* data, size_t groups, uint8_t flip, int32_t* lo, int32_t* hi) {
    constexpr size_t kLanes = 16;
    constexpr size_t kGroup = 16;
    auto value = [flip](uint8_t b) {
        return flip != 0 ? static_cast<int32_t>(static_cast<int8_t>(b ^ flip)) : static_cast<int32_t>(b);
    };
    size_t j0 = 0;
    for (; j0 + kLanes <= groups; j0 += kLanes) {
        uint8_t a[kLanes];
        uint8_t b[kLanes];
        for (size_t g = 0; g < kLanes; ++g) {
            a[g] = 0xFF;
            b[g] = 0;
        }
        for (size_t i = 0; i < kGroup; ++i) {
            for (size_t g = 0; g < kLanes; ++g) {
                const auto x = static_cast<uint8_t>(data[(j0 + g) * kGroup + i] ^ flip);
                a[g] = a[g] < x ? a[g] : x;
                b[g] = b[g] < x ? x : b[g];
            }
        }
        for (size_t g = 0; g < kLanes; ++g) {
            lo[j0 + g] = value(a[g]);
            hi[j0 + g] = value(b[g]);
        }
    }
    for (; j0 < groups; ++j0) {
        uint8_t a = 0xFF;
        uint8_t b = 0;
        for (size_t i = 0; i < kGroup; ++i) {
            const auto x = static_cast<uint8_t>(data[j0 * kGroup + i] ^ flip);
            a = std::min(a, x);
            b = std::max(b, x);
        }
        lo[j0] = value(a);
        hi[j0] = value(b);
    }
}


}  // namespace

bool cmp_first(const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; }

bool cmp_second(const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.second > b.second; }

int DBNCcompressor::compress_data(unsigned char* data, unsigned int len, unsigned char* out, unsigned int* size,
                                  int max_block, unsigned short bits, unsigned short is_signed, int /*unused*/) {
    if (data == nullptr || out == nullptr || size == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if ((bits != 8 && bits != 16) || len % DBNC_UNIT_BYTES != 0 || len > kMaxInputBytes) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const unsigned short kind = (bits == 16 && max_block > 64) ? DBNC_HEADER_KIND_TWO_BYTES : DBNC_HEADER_KIND_ONE_BYTE;
    if (max_block > static_cast<int>(DBNC_max_block_elements(kind, bits))) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    cleanup();
    mBits = bits;
    mSigned = is_signed != 0;
    mMaxBlock = max_block;
    mGroupLen = 128 / bits;
    mHeaderKind = kind;
    mSignFlag = 1;
    mOut = out;
    mCapacity = *size;
    mEstimatedCost = static_cast<int>(len);
    ZUN_RETURN_IF_ERROR(read_input(data, static_cast<int>(len)));
    find_offsets();
    write_header(header_length());
    find_blocks_int32_quick(mGroupLen, mMaxBlock, mBits, mOffsets[0], mOffsets[1]);
    const int written = validate_blocks_and_compress_data(mOffsets);
    const bool fits = written != kSelfCheckFailed && mCapacity >= DBNC_HEADER_SIZE &&
                      static_cast<unsigned int>(written) <= mCapacity - DBNC_HEADER_SIZE;
    if (fits && written > 0) {
        std::memcpy(out + DBNC_HEADER_SIZE, mScratch.get(), static_cast<size_t>(written));
    }
    if (fits) {
        *size = DBNC_HEADER_SIZE + static_cast<unsigned int>(written);
    }
    cleanup();
    mOut = nullptr;
    return fits ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

void DBNCcompressor::cleanup() {
    mBlocks.clear();
    mBlocks.shrink_to_fit();
    mScratch.reset();
    mWritten = 0;
}

int DBNCcompressor::read_input(const unsigned char* data, int len) {
    if (data == nullptr || len < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t count = static_cast<size_t>(len / mBits) * 8;
    // 8-bit elements are converted as they are copied in (no clearing pass).
    if (mBits == 8 && mSigned) {
        const auto* bytes = reinterpret_cast<const int8_t*>(data);
        mValues.assign(bytes, bytes + count);
    } else if (mBits == 8) {
        mValues.assign(data, data + count);
    } else {
        mValues.resize(count);
        int32_t* values = mValues.data();
        for (size_t i = 0; i < count; ++i) {
            const auto raw = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
            values[i] = mSigned ? static_cast<int32_t>(static_cast<int16_t>(raw)) : static_cast<int32_t>(raw);
        }
    }
    mGroups = count / static_cast<size_t>(mGroupLen);
    mHaveSums = false;
    mRangesGroupLen = 0;
    // 8-bit groups of one unit take their ranges from the bytes, which are
    // four times narrower than the values.
    if (mBits == 8 && mGroupLen == 16) {
        mGroupLo.resize(mGroups);
        mGroupHi.resize(mGroups);
        ranges_of_byte_groups(data, mGroups, mSigned ? 0x80 : 0, mGroupLo.data(), mGroupHi.data());
        finish_group_ranges(mGroupLen);
    }
    return ZUN_NN_SUCCESS;
}

int DBNCcompressor::header_length() const { return mHeaderKind / 8; }

int DBNCcompressor::write_header(int header_len) {
    if (mOut == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    unsigned char header[DBNC_HEADER_SIZE];
    const auto size = static_cast<unsigned int>(mValues.size() * (mBits / 8u));
    DBNC_prepare_config_header(header, size, mBits, static_cast<unsigned short>(header_len), mSignFlag, mOffsets);
    std::memcpy(mOut, header, std::min<size_t>(DBNC_HEADER_SIZE, mCapacity));
    return ZUN_NN_SUCCESS;
}

const DBNCcompressor::value_sums& DBNCcompressor::sums_of_values() {
    if (mHaveSums) {
        return mSums;
    }
    value_sums s{};
    for (size_t first = 0; first < mValues.size(); first += kSumChunk) {
        const size_t end = std::min(mValues.size(), first + kSumChunk);
        int32_t positive = 0;
        int32_t positives = 0;
        int32_t negative = 0;
        int32_t negatives = 0;
        for (size_t i = first; i < end; ++i) {
            const int32_t v = mValues[i];
            positive += v > 0 ? v : 0;
            positives += v > 0 ? 1 : 0;
            negative += v < 0 ? v : 0;
            negatives += v < 0 ? 1 : 0;
        }
        s.positive += positive;
        s.positives += positives;
        s.negative += negative;
        s.negatives += negatives;
    }
    s.all = s.positive + s.negative;
    mSums = s;
    mHaveSums = true;
    return mSums;
}

int DBNCcompressor::zero_and_pos_mean(short* out) {
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const value_sums& s = sums_of_values();
    int64_t mean = mean_of(s.all, static_cast<int64_t>(mValues.size()));
    if ((mean < 0 ? -mean : mean) < (int64_t{1} << (mBits - 3))) {
        mean = mean_of(s.positive, s.positives);
    }
    out[0] = mSigned ? 0 : to_offset((int64_t{1} << (mBits - 1)) - 1);
    out[1] = to_offset(mean);
    return ZUN_NN_SUCCESS;
}

int DBNCcompressor::zero_and_neg_mean(short* out) {
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const value_sums& s = sums_of_values();
    out[0] = 0;
    out[1] = to_offset(mean_of(s.negative, s.negatives));
    return ZUN_NN_SUCCESS;
}

int DBNCcompressor::test_offsets(int* best_cost, short* candidate, short* best) {
    if (best_cost == nullptr || candidate == nullptr || best == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int cost = cut_blocks(mGroupLen, mMaxBlock, mBits, candidate[0], candidate[1], false, *best_cost);
    if (cost < *best_cost) {
        *best_cost = cost;
        best[0] = candidate[0];
        best[1] = candidate[1];
    }
    return ZUN_NN_SUCCESS;
}

int DBNCcompressor::find_offsets() {
    short mean_candidate[2];
    short negative_candidate[2];
    zero_and_pos_mean(mean_candidate);
    zero_and_neg_mean(negative_candidate);
    short best[2] = {mean_candidate[0], mean_candidate[1]};
    int best_cost = cut_blocks(mGroupLen, mMaxBlock, mBits, best[0], best[1], false, INT64_MAX);
    // A pair priced before cannot be strictly cheaper than the best since.
    std::vector<std::pair<short, short>> priced{{best[0], best[1]}};
    auto price = [&](short* candidate) {
        const std::pair<short, short> pair{candidate[0], candidate[1]};
        if (std::find(priced.begin(), priced.end(), pair) == priced.end()) {
            priced.push_back(pair);
            test_offsets(&best_cost, candidate, best);
        }
    };
    price(negative_candidate);

    std::vector<std::pair<int, int>> midpoints;
    find_per_block_offsets(midpoints);
    short candidate[2] = {negative_candidate[0], negative_candidate[1]};
    for (int distance : kRankingDistances) {
        const short before[2] = {candidate[0], candidate[1]};
        local_offset_ranking(candidate, midpoints, distance);
        if (candidate[0] != before[0] || candidate[1] != before[1]) {
            price(candidate);
        }
    }
    mOffsets[0] = best[0];
    mOffsets[1] = best[1];
    return best_cost;
}

int DBNCcompressor::find_per_block_offsets(std::vector<std::pair<int, int>>& midpoints) {
    const size_t groups = group_ranges(mGroupLen);
    midpoints.clear();
    if (groups == 0) {
        return ZUN_NN_SUCCESS;
    }
    // Midpoints lie within the values' extremes; count them there when that
    // span is small beside the number of groups, else sort them.
    const auto span = static_cast<size_t>(static_cast<int64_t>(mValuesHi) - mValuesLo + 1);
    if (span <= 2 * groups + 256) {
        std::vector<int> counts(span, 0);
        for (size_t j = 0; j < groups; ++j) {
            ++counts[static_cast<size_t>((mGroupLo[j] + mGroupHi[j]) / 2 - mValuesLo)];
        }
        for (size_t i = 0; i < span; ++i) {
            if (counts[i] != 0) {
                midpoints.emplace_back(static_cast<int>(mValuesLo + static_cast<int64_t>(i)), counts[i]);
            }
        }
        return ZUN_NN_SUCCESS;
    }
    std::vector<int> mids(groups);
    for (size_t j = 0; j < groups; ++j) {
        mids[j] = (mGroupLo[j] + mGroupHi[j]) / 2;
    }
    std::sort(mids.begin(), mids.end());
    for (int m : mids) {
        if (!midpoints.empty() && midpoints.back().first == m) {
            ++midpoints.back().second;
        } else {
            midpoints.emplace_back(m, 1);
        }
    }
    return ZUN_NN_SUCCESS;
}

int DBNCcompressor::local_offset_ranking(short* candidate, std::vector<std::pair<int, int>>& midpoints,
                                         int distance) {
    if (candidate == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (midpoints.empty()) {
        return ZUN_NN_SUCCESS;
    }
    std::stable_sort(midpoints.begin(), midpoints.end(), cmp_second);
    const int top = midpoints.front().first;
    candidate[0] = to_offset(top);
    for (const std::pair<int, int>& m : midpoints) {
        const int64_t gap = static_cast<int64_t>(m.first) - top;
        if ((gap < 0 ? -gap : gap) > distance) {
            candidate[1] = to_offset(m.first);
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

DBNCcompressor::value_range DBNCcompressor::range_of(size_t first, size_t count) const {
    value_range r{0, 0, count == 0};
    if (count > 0) {
        const int32_t* v = mValues.data() + first;
        int32_t lo = v[0];
        int32_t hi = v[0];
        for (size_t i = 1; i < count; ++i) {
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
        }
        r.lo = lo;
        r.hi = hi;
    }
    return r;
}

// Headroom falls as a difference moves away from 0 or -1 in either
// direction, so the extremes of a set decide its headroom.
int DBNCcompressor::headroom_of(const value_range& r, int offset, int bits, bool& all_equal) {
    if (r.empty) {
        all_equal = true;
        return bits - 1;
    }
    const int64_t lo = static_cast<int64_t>(r.lo) - offset;
    const int64_t hi = static_cast<int64_t>(r.hi) - offset;
    all_equal = lo == 0 && hi == 0;
    return std::max(0, bits - 1 - bit_length(magnitude_bits(lo) | magnitude_bits(hi)));
}

void DBNCcompressor::finish_group_ranges(int G) {
    const size_t groups = mGroupLo.size();
    mValuesLo = groups > 0 ? *std::min_element(mGroupLo.begin(), mGroupLo.end()) : 0;
    mValuesHi = groups > 0 ? *std::max_element(mGroupHi.begin(), mGroupHi.end()) : 0;
    mRangesGroupLen = G;
    pair_group_ranges();
}

size_t DBNCcompressor::group_ranges(int G) {
    if (mRangesGroupLen != G) {
        const auto group = static_cast<size_t>(G);
        const size_t groups = mValues.size() / group;
        mGroupLo.resize(groups);
        mGroupHi.resize(groups);
        if (group == 16) {
            ranges_of_groups<16>(mValues.data(), groups, mGroupLo.data(), mGroupHi.data());
        } else if (group == 8) {
            ranges_of_groups<8>(mValues.data(), groups, mGroupLo.data(), mGroupHi.data());
        } else {
            for (size_t j = 0; j < groups; ++j) {
                const value_range r = range_of(j * group, group);
                mGroupLo[j] = r.lo;
                mGroupHi[j] = r.hi;
            }
        }
        finish_group_ranges(G);
    }
    return mGroupLo.size();
}

void DBNCcompressor::pair_group_ranges() {
    mPairLo.clear();
    mPairHi.clear();
    mPairCount.clear();
    mPairOfGroup.clear();
    const size_t groups = mGroupLo.size();
    const int64_t span = static_cast<int64_t>(mValuesHi) - mValuesLo + 1;
    // The cell table must stay small beside the work it saves.
    if (groups == 0 || span > kMaxPairedSpan || span * span > 16 * static_cast<int64_t>(groups) + 4096) {
        return;
    }
    constexpr uint32_t kUnseen = UINT32_MAX;
    const auto width = static_cast<size_t>(span);
    std::vector<uint32_t> index(width * width, kUnseen);
    mPairOfGroup.resize(groups);
    for (size_t j = 0; j < groups; ++j) {
        const auto lo = static_cast<size_t>(mGroupLo[j] - mValuesLo);
        const auto hi = static_cast<size_t>(mGroupHi[j] - mValuesLo);
        uint32_t& pair = index[lo * width + hi];
        if (pair == kUnseen) {
            pair = static_cast<uint32_t>(mPairLo.size());
            mPairLo.push_back(mGroupLo[j]);
            mPairHi.push_back(mGroupHi[j]);
            mPairCount.push_back(0);
        }
        ++mPairCount[pair];
        mPairOfGroup[j] = pair;
    }
}

DBNCcompressor::value_range DBNCcompressor::block_range(size_t first, size_t count) const {
    const auto group = static_cast<size_t>(mRangesGroupLen);
    if (group == 0 || count == 0 || first % group != 0 || count % group != 0 ||
        (first + count) / group > mGroupLo.size()) {
        return range_of(first, count);
    }
    value_range r{mGroupLo[first / group], mGroupHi[first / group], false};
    for (size_t j = first / group + 1; j < (first + count) / group; ++j) {
        r.lo = std::min(r.lo, mGroupLo[j]);
        r.hi = std::max(r.hi, mGroupHi[j]);
    }
    return r;
}

int DBNCcompressor::find_blocks_int32_quick(int G, int M, int bits, int offset0, int offset1) {
    return cut_blocks(G, M, bits, offset0, offset1, true, INT64_MAX);
}

// One pass of the cut. A group's payload depends on its own range alone, so
// a pass first keys every group (headroom, zero flag, preferred offset) and
// sums the payloads, then walks the keys only to count or keep the blocks.
// The search's passes keep no blocks and stop once a candidate reaches the
// cost of the best so far.
int DBNCcompressor::cut_blocks(int G, int M, int bits, int offset0, int offset1, bool record, int64_t bound) {
    mBlocks.clear();
    if (G < 1 || (bits != 8 && bits != 16)) {
        mEstimatedCost = 0;
        return -1;
    }
    const size_t groups = group_ranges(G);
    const int64_t group_bytes = static_cast<int64_t>(G) * bits / 8;
    const int64_t max_bytes = static_cast<int64_t>(M) * bits / 8;
    // A block has room for one group more while it has fewer than `cap`.
    const int64_t cap = max_bytes >= group_bytes ? max_bytes / group_bytes : 0;
    int64_t payload_of[kHeadroomMask + 1] = {};
    for (int h = 0; h < bits; ++h) {
        payload_of[h] = static_cast<int64_t>(bits - h) * G / 8;
    }
    mGroupKeys.resize(groups + 1);
    uint8_t* keys = mGroupKeys.data();
    const int32_t* lo = mGroupLo.data();
    const int32_t* hi = mGroupHi.data();
    int64_t payload = 0;
    if (!mPairOfGroup.empty()) {
        const size_t pairs = mPairLo.size();
        mPairKeys.resize(pairs);
        for (size_t p = 0; p < pairs; ++p) {
            const uint8_t key = key_of_group(mPairLo[p], mPairHi[p], offset0, offset1, bits);
            mPairKeys[p] = key;
            payload += (key & kZeroBit) != 0 ? 0 : mPairCount[p] * payload_of[key & kHeadroomMask];
        }
        const uint8_t* pair_keys = mPairKeys.data();
        const uint32_t* pair_of = mPairOfGroup.data();
        for (size_t j = 0; j < groups; ++j) {
            keys[j] = pair_keys[pair_of[j]];
        }
    } else {
        for (size_t j = 0; j < groups; ++j) {
            const uint8_t key = key_of_group(lo[j], hi[j], offset0, offset1, bits);
            keys[j] = key;
            payload += (key & kZeroBit) != 0 ? 0 : payload_of[key & kHeadroomMask];
        }
    }
    keys[groups] = kPastTheEnd;
    int64_t total = payload;
    if (groups > 0 && record) {
        total += record_blocks(keys, groups, cap, payload_of, group_bytes);
    } else if (groups > 0) {
        const int64_t at_least = payload + 1 + count_forced_starts(keys, groups);
        total = at_least >= bound ? at_least
                                  : payload + walk_blocks<false>(keys, groups, cap, bound - payload, nullptr, nullptr);
    }
    if (total < bound) {
        mEstimatedCost = static_cast<int>(total);
    }
    return static_cast<int>(std::min<int64_t>(total, INT_MAX));
}

int64_t DBNCcompressor::record_blocks(const uint8_t* keys, size_t groups, int64_t cap, const int64_t* payload_of,
                                      int64_t group_bytes) {
    mBlockStarts.resize(groups + 1);
    mBlockOffsets.resize(groups);
    const auto blocks = static_cast<size_t>(
        walk_blocks<true>(keys, groups, cap, INT64_MAX, mBlockStarts.data(), mBlockOffsets.data()));
    mBlockStarts[blocks] = static_cast<uint32_t>(groups);
    // A block's payload is the difference of the running payload at its ends.
    mRunningPayload.resize(groups + 1);
    mRunningPayload[0] = 0;
    for (size_t j = 0; j < groups; ++j) {
        const unsigned key = keys[j];
        mRunningPayload[j + 1] = mRunningPayload[j] + ((key & kZeroBit) != 0 ? 0 : payload_of[key & kHeadroomMask]);
    }
    mBlocks.resize(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        const uint32_t first = mBlockStarts[b];
        const uint32_t end = mBlockStarts[b + 1];
        const unsigned key = keys[first];
        mBlocks[b] = block{static_cast<int>((end - first) * group_bytes),
                           static_cast<int>(mRunningPayload[end] - mRunningPayload[first] + 1),
                           static_cast<int>(key & kHeadroomMask), mBlockOffsets[b], (key & kZeroBit) != 0};
    }
    return static_cast<int64_t>(blocks);
}

int DBNCcompressor::validate_blocks_and_compress_data(const short* offsets) {
    if (offsets == nullptr) {
        return kSelfCheckFailed;
    }
    const int header_len = header_length();
    size_t capacity = 0;
    size_t longest = 0;
    for (const block& b : mBlocks) {
        capacity += static_cast<size_t>(header_len) + static_cast<size_t>(b.bytes);
        longest = std::max(longest, static_cast<size_t>(b.bytes));
    }
    mDiffs.resize(longest * 8 / mBits);
    // Every byte is written before it is read: no need to clear it.
    mScratch.reset(new unsigned char[std::max<size_t>(capacity, 1)]);
    int pos = 0;
    size_t start = 0;
    for (size_t i = 0; i < mBlocks.size(); ++i) {
        const block& b = mBlocks[i];
        const size_t n = static_cast<size_t>(b.bytes) * 8 / mBits;
        if (start + n > mValues.size() || b.offset_index < 0 || b.offset_index > 1) {
            return kSelfCheckFailed;
        }
        const int offset = offsets[b.offset_index];
        bool zero = false;
        const int actual = headroom_of(block_range(start, n), offset, mBits, zero);
        if (actual != b.headroom) {
            std::printf("Norm values mismatch!: for arr[%d] startIndex: %d, size: %d, actual: %d, computed: %d, "
                        "offset: %d\n",
                        static_cast<int>(i), static_cast<int>(start), static_cast<int>(n), actual, b.headroom,
                        b.offset_index);
            std::fflush(stdout);
            return kSelfCheckFailed;
        }
        const int32_t* values = mValues.data() + start;
        int* diffs = mDiffs.data();
        for (size_t k = 0; k < n; ++k) {
            diffs[k] = values[k] - offset;
        }
        signed char pending = 0;
        if (DBNC_Compress_block(mScratch.get(), &pos, &pending, mHeaderKind, static_cast<unsigned short>(n),
                                static_cast<unsigned short>(b.headroom), static_cast<unsigned short>(b.offset_index),
                                mDiffs.data(), zero ? 1 : 0, mBits) != 0) {
            return kSelfCheckFailed;
        }
        start += n;
    }
    mWritten = pos;
    return pos;
}

int DBNCcompressor::find_hroom(int value, int width) {
    int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
    int length = 0;
    for (; magnitude != 0; magnitude >>= 1) {
        ++length;
    }
    return width - length;
}

std::vector<int64_t> DBNCcompressor::midpoint_scores(std::vector<std::pair<int, int>>& midpoints) const {
    std::sort(midpoints.begin(), midpoints.end(), cmp_first);
    std::vector<int64_t> prefix(midpoints.size() + 1, 0);
    for (size_t i = 0; i < midpoints.size(); ++i) {
        prefix[i + 1] = prefix[i] + midpoints[i].second;
    }
    // A difference d has headroom at least t exactly when
    // -2^(bits-1-t) <= d < 2^(bits-1-t); summing those counts over t weighs
    // every midpoint by its headroom.
    std::vector<int64_t> scores(midpoints.size(), 0);
    for (size_t i = 0; i < midpoints.size(); ++i) {
        const int64_t m = midpoints[i].first;
        for (int t = 1; t < mBits; ++t) {
            const int64_t reach = int64_t{1} << (mBits - 1 - t);
            scores[i] += count_in(midpoints, prefix, m - reach, m + reach - 1);
        }
    }
    return scores;
}

int DBNCcompressor::zero_and_scoring(short* out, std::vector<std::pair<int, int>>& midpoints, int threshold) {
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int64_t> scores = midpoint_scores(midpoints);
    out[0] = 0;
    out[1] = 0;
    int64_t best = -1;
    for (size_t i = 0; i < midpoints.size(); ++i) {
        const int64_t m = midpoints[i].first;
        if ((m < 0 ? -m : m) > threshold && scores[i] > best) {
            best = scores[i];
            out[1] = to_offset(m);
        }
    }
    return ZUN_NN_SUCCESS;
}

int DBNCcompressor::local_offset_scoring(short* out, std::vector<std::pair<int, int>>& midpoints) {
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int64_t> scores = midpoint_scores(midpoints);
    if (midpoints.empty()) {
        return ZUN_NN_SUCCESS;
    }
    size_t first = 0;
    for (size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[first]) {
            first = i;
        }
    }
    size_t second = first;
    for (size_t i = 0; i < scores.size(); ++i) {
        if (i != first && (second == first || scores[i] > scores[second])) {
            second = i;
        }
    }
    out[0] = to_offset(midpoints[first].first);
    out[1] = to_offset(midpoints[second].first);
    return ZUN_NN_SUCCESS;
}
