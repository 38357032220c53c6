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
constexpr int kNoPreference = -1;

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
        std::memcpy(out + DBNC_HEADER_SIZE, mScratch.data(), static_cast<size_t>(written));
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
    mScratch.clear();
    mScratch.shrink_to_fit();
    mWritten = 0;
}

int DBNCcompressor::read_input(const unsigned char* data, int len) {
    if (data == nullptr || len < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t count = static_cast<size_t>(len / mBits) * 8;
    const size_t elem_bytes = mBits / 8u;
    mValues.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = data + i * elem_bytes;
        if (elem_bytes == 1) {
            mValues[i] = mSigned ? static_cast<int32_t>(static_cast<int8_t>(p[0])) : static_cast<int32_t>(p[0]);
        } else {
            const auto raw = static_cast<uint16_t>(p[0] | (p[1] << 8));
            mValues[i] = mSigned ? static_cast<int32_t>(static_cast<int16_t>(raw)) : static_cast<int32_t>(raw);
        }
    }
    mGroups = count / static_cast<size_t>(mGroupLen);
    mGroupRanges.clear();
    mRangesGroupLen = 0;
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

DBNCcompressor::value_sums DBNCcompressor::sums_of_values() const {
    value_sums s{};
    for (int32_t v : mValues) {
        s.all += v;
        if (v > 0) {
            s.positive += v;
            ++s.positives;
        } else if (v < 0) {
            s.negative += v;
            ++s.negatives;
        }
    }
    return s;
}

int DBNCcompressor::zero_and_pos_mean(short* out) {
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const value_sums s = sums_of_values();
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
    const value_sums s = sums_of_values();
    out[0] = 0;
    out[1] = to_offset(mean_of(s.negative, s.negatives));
    return ZUN_NN_SUCCESS;
}

int DBNCcompressor::test_offsets(int* best_cost, short* candidate, short* best) {
    if (best_cost == nullptr || candidate == nullptr || best == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int cost = cut_blocks(mGroupLen, mMaxBlock, mBits, candidate[0], candidate[1], false);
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
    int best_cost = cut_blocks(mGroupLen, mMaxBlock, mBits, best[0], best[1], false);
    test_offsets(&best_cost, negative_candidate, best);

    std::vector<std::pair<int, int>> midpoints;
    find_per_block_offsets(midpoints);
    short candidate[2] = {negative_candidate[0], negative_candidate[1]};
    for (int distance : kRankingDistances) {
        const short before[2] = {candidate[0], candidate[1]};
        local_offset_ranking(candidate, midpoints, distance);
        if (candidate[0] != before[0] || candidate[1] != before[1]) {
            test_offsets(&best_cost, candidate, best);
        }
    }
    mOffsets[0] = best[0];
    mOffsets[1] = best[1];
    return best_cost;
}

int DBNCcompressor::find_per_block_offsets(std::vector<std::pair<int, int>>& midpoints) {
    std::vector<int> mids;
    for (const value_range& r : group_ranges(mGroupLen)) {
        mids.push_back((r.lo + r.hi) / 2);
    }
    std::sort(mids.begin(), mids.end());
    midpoints.clear();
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
        const auto begin = mValues.begin() + static_cast<std::ptrdiff_t>(first);
        const auto extremes = std::minmax_element(begin, begin + static_cast<std::ptrdiff_t>(count));
        r.lo = *extremes.first;
        r.hi = *extremes.second;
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
    return std::max(0, std::min(DBNC_headroom(lo, bits), DBNC_headroom(hi, bits)));
}

DBNCcompressor::group_stats DBNCcompressor::stats_of_group(const value_range& r, int o0, int o1, int bits) {
    bool z0 = false;
    bool z1 = false;
    group_stats s{};
    s.h0 = headroom_of(r, o0, bits, z0);
    s.h1 = headroom_of(r, o1, bits, z1);
    s.zero = z0 || z1;
    return s;
}

const std::vector<DBNCcompressor::value_range>& DBNCcompressor::group_ranges(int G) {
    if (mRangesGroupLen != G) {
        const auto group = static_cast<size_t>(G);
        mGroupRanges.clear();
        mGroupRanges.reserve(mValues.size() / group);
        mValuesLo = 0;
        mValuesHi = 0;
        for (size_t first = 0; first + group <= mValues.size(); first += group) {
            const value_range r = range_of(first, group);
            mValuesLo = mGroupRanges.empty() ? r.lo : std::min(mValuesLo, r.lo);
            mValuesHi = mGroupRanges.empty() ? r.hi : std::max(mValuesHi, r.hi);
            mGroupRanges.push_back(r);
        }
        mRangesGroupLen = G;
    }
    return mGroupRanges;
}

int DBNCcompressor::find_blocks_int32_quick(int G, int M, int bits, int offset0, int offset1) {
    return cut_blocks(G, M, bits, offset0, offset1, true);
}

// One pass of the cut. Every candidate pair of offsets of the search is priced
// by a pass that keeps only the block being grown (record false), and the
// headroom of each value the data holds is looked up from a table made once
// per pass when the values span few enough integers (8-bit data always does):
// the search then costs a few lookups per group.
int DBNCcompressor::cut_blocks(int G, int M, int bits, int offset0, int offset1, bool record) {
    mBlocks.clear();
    if (G < 1 || (bits != 8 && bits != 16)) {
        mEstimatedCost = 0;
        return -1;
    }
    const std::vector<value_range>& ranges = group_ranges(G);
    const size_t groups = ranges.size();
    const int64_t group_bytes = static_cast<int64_t>(G) * bits / 8;
    const int64_t max_bytes = static_cast<int64_t>(M) * bits / 8;
    constexpr int64_t kMaxTabulated = 1024;
    const bool tabulate = groups > 0 && static_cast<int64_t>(mValuesHi) - mValuesLo < kMaxTabulated;
    if (tabulate) {
        const size_t span = static_cast<size_t>(static_cast<int64_t>(mValuesHi) - mValuesLo + 1);
        mHeadroom[0].resize(span);
        mHeadroom[1].resize(span);
        for (size_t i = 0; i < span; ++i) {
            const int64_t v = static_cast<int64_t>(mValuesLo) + static_cast<int64_t>(i);
            mHeadroom[0][i] = DBNC_headroom(v - offset0, bits);
            mHeadroom[1][i] = DBNC_headroom(v - offset1, bits);
        }
    }
    auto stats = [&](const value_range& r) {
        if (!tabulate) {
            return stats_of_group(r, offset0, offset1, bits);
        }
        const size_t lo = static_cast<size_t>(static_cast<int64_t>(r.lo) - mValuesLo);
        const size_t hi = static_cast<size_t>(static_cast<int64_t>(r.hi) - mValuesLo);
        group_stats s{};
        s.h0 = std::max(0, std::min(mHeadroom[0][lo], mHeadroom[0][hi]));
        s.h1 = std::max(0, std::min(mHeadroom[1][lo], mHeadroom[1][hi]));
        s.zero = (r.lo == offset0 && r.hi == offset0) || (r.lo == offset1 && r.hi == offset1);
        return s;
    };
    // Past the last group: the most headroom, a zero group, no preference.
    const group_stats none{2 * bits, 2 * bits, true};
    group_stats cur = groups > 0 ? stats(ranges[0]) : none;
    block last{0, 0, 0, 0, false};
    bool have_last = false;
    int64_t total = 0;
    for (size_t j = 0; j < groups; ++j) {
        const group_stats next = j + 1 < groups ? stats(ranges[j + 1]) : none;
        const int next_preference = next.h0 > next.h1 ? 0 : (next.h1 > next.h0 ? 1 : kNoPreference);
        const int next_best = std::max(next.h0, next.h1);
        const bool last_has_room = have_last && last.bytes + group_bytes <= max_bytes;

        int x = 0;
        int h = cur.h0;
        if (cur.h1 > cur.h0) {
            x = 1;
            h = cur.h1;
        } else if (cur.h1 == cur.h0 && have_last) {
            if (last.headroom == h && last_has_room && last.zero == cur.zero) {
                x = last.offset_index;
            } else if (next_preference != kNoPreference && next_best == h && next.zero == cur.zero) {
                x = next_preference;
            }
        }
        const int cost = cur.zero ? 1 : static_cast<int>(static_cast<int64_t>(bits - h) * G / 8 + 1);
        if (have_last && last.offset_index == x && last.headroom == h && last.zero == cur.zero && last_has_room) {
            last.bytes += static_cast<int>(group_bytes);
            last.cost += cost - 1;
            total += cost - 1;
        } else {
            if (have_last && record) {
                mBlocks.push_back(last);
            }
            last = block{static_cast<int>(group_bytes), cost, h, x, cur.zero};
            have_last = true;
            total += cost;
        }
        cur = next;
    }
    if (have_last && record) {
        mBlocks.push_back(last);
    }
    mEstimatedCost = static_cast<int>(total);
    return mEstimatedCost;
}

int DBNCcompressor::validate_blocks_and_compress_data(const short* offsets) {
    if (offsets == nullptr) {
        return kSelfCheckFailed;
    }
    const int header_len = header_length();
    size_t capacity = 0;
    for (const block& b : mBlocks) {
        capacity += static_cast<size_t>(header_len) + static_cast<size_t>(b.bytes);
    }
    mScratch.assign(capacity, 0);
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
        const int actual = headroom_of(range_of(start, n), offset, mBits, zero);
        if (actual != b.headroom) {
            std::printf("Norm values mismatch!: for arr[%d] startIndex: %d, size: %d, actual: %d, computed: %d, "
                        "offset: %d\n",
                        static_cast<int>(i), static_cast<int>(start), static_cast<int>(n), actual, b.headroom,
                        b.offset_index);
            std::fflush(stdout);
            return kSelfCheckFailed;
        }
        mDiffs.resize(n);
        for (size_t k = 0; k < n; ++k) {
            mDiffs[k] = mValues[start + k] - offset;
        }
        signed char pending = 0;
        if (DBNC_Compress_block(mScratch.data(), &pos, &pending, mHeaderKind, static_cast<unsigned short>(n),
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
