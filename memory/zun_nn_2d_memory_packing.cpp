#include "memory/zun_nn_2d_memory_packing.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

enum class key_kind { none, life, size, start, ratio, abs_log_ratio };

// Strategies 1 to 10: a stable sort by a key, ties broken by a second key.
struct sort_row {
    zun_nn_alloc_strategy strategy;
    key_kind primary;
    key_kind secondary;
    bool largest_first;
};
constexpr sort_row kSortRows[] = {
    {STRAT_ASCEND_LIFE, key_kind::life, key_kind::none, true},
    {STRAT_DECEND_LIFE, key_kind::life, key_kind::none, false},
    {STRAT_ASCEND_SIZE, key_kind::size, key_kind::none, true},
    {STRAT_DECEND_SIZE, key_kind::size, key_kind::none, false},
    {STRAT_BY_LIFE_START_ASCEND_SIZE, key_kind::start, key_kind::size, true},
    {STRAT_BY_LIFE_START_DECEND_SIZE, key_kind::start, key_kind::size, false},
    {STRAT_ASCEND_RATIO, key_kind::ratio, key_kind::none, true},
    {STRAT_DECEND_RATIO, key_kind::ratio, key_kind::none, false},
    {STRAT_ASCEND_ABS_LOG_RATIO, key_kind::abs_log_ratio, key_kind::none, true},
    {STRAT_DECEND_ABS_LOG_RATIO, key_kind::abs_log_ratio, key_kind::none, false},
};

// Strategies 11 to 20: layers by summed size, then a key within each layer.
struct layer_peak_row {
    zun_nn_alloc_strategy strategy;
    bool largest_layers_first;
    key_kind key;
    bool largest_first;
};
constexpr layer_peak_row kLayerPeakRows[] = {
    {STRAT_ASCEND_LAYER_PEAK_DEFAULT, true, key_kind::none, false},
    {STRAT_DECEND_LAYER_PEAK_DEFAULT, false, key_kind::none, false},
    {STRAT_ASCEND_LAYER_PEAK_ASCEND_LIFE, true, key_kind::life, true},
    {STRAT_ASCEND_LAYER_PEAK_DECEND_LIFE, true, key_kind::life, false},
    {STRAT_DECEND_LAYER_PEAK_ASCEND_LIFE, false, key_kind::life, true},
    {STRAT_DECEND_LAYER_PEAK_DECEND_LIFE, false, key_kind::life, false},
    {STRAT_ASCEND_LAYER_PEAK_ASCEND_SIZE, true, key_kind::size, true},
    {STRAT_ASCEND_LAYER_PEAK_DECEND_SIZE, true, key_kind::size, false},
    {STRAT_DECEND_LAYER_PEAK_ASCEND_SIZE, false, key_kind::size, true},
    {STRAT_DECEND_LAYER_PEAK_DECEND_SIZE, false, key_kind::size, false},
};

template <typename Row, size_t N>
constexpr bool rows_follow_strategies(Row const (&rows)[N], uint32_t first) {
    for (size_t i = 0; i < N; ++i) {
        if (rows[i].strategy != first + i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_follow_strategies(kSortRows, STRAT_ASCEND_LIFE), "one row per sorted strategy, in order");
static_assert(rows_follow_strategies(kLayerPeakRows, STRAT_ASCEND_LAYER_PEAK_DEFAULT),
              "one row per layer-peak strategy, in order");

template <typename Row, size_t N>
Row const* row_of(Row const (&rows)[N], uint32_t strategy) {
    uint32_t const index = strategy - rows[0].strategy;
    return index < N ? &rows[index] : nullptr;
}

// Every key is exact in a double: u32 values and single-precision results.
double key_of(zun_nn_mem_tensor const& t, key_kind kind) {
    uint32_t const life = t.get_life_time();
    uint32_t const size = t.get_total_size();
    float const ratio = static_cast<float>(life) / static_cast<float>(size);
    switch (kind) {
        case key_kind::life:
            return life;
        case key_kind::size:
            return size;
        case key_kind::start:
            return t.get_start_time();
        case key_kind::ratio:
            return ratio;
        case key_kind::abs_log_ratio:
            return std::fabs(std::log(ratio));
        case key_kind::none:
            break;
    }
    return 0.0;
}

// A NaN key (life 0 over size 0) ranks after every number in both directions,
// which keeps the comparison a strict weak order.
bool ranks_before(double a, double b, bool largest_first) {
    if (std::isnan(a)) {
        return false;
    }
    if (std::isnan(b)) {
        return true;
    }
    return largest_first ? a > b : a < b;
}

// A key and the key that breaks its ties.
struct sort_key {
    double primary;
    double secondary;
};

sort_key sort_key_of(zun_nn_mem_tensor const& t, key_kind primary, key_kind secondary) {
    return {key_of(t, primary), key_of(t, secondary)};
}

// Strictly before; false for equal keys, which a stable sort or the caller's
// own tie-break then orders.
bool key_before(sort_key const& a, sort_key const& b, bool largest_first) {
    if (ranks_before(a.primary, b.primary, largest_first)) {
        return true;
    }
    if (ranks_before(b.primary, a.primary, largest_first)) {
        return false;
    }
    return ranks_before(a.secondary, b.secondary, largest_first);
}

bool alive_somewhere(zun_nn_mem_tensor const& t) { return t.get_start_time() < t.get_end_time(); }

// Layers grouped into runs [bounds[k], bounds[k + 1]) inside which the live
// tensors stay the same. Every layer of a run lists the same tensors, so a
// run stands for its layers: equal sizes keep runs in layer order like the
// layers they hold, and once repeats are dropped the order is the one a list
// per layer would give, without that list per layer (a lifetime ending at
// 0xFFFFFFFF would ask for billions of them).
struct layer_runs {
    std::vector<uint32_t> bounds;
    std::vector<uint32_t> size;  // summed total size of the live tensors, u32
    std::vector<uint32_t> live;  // number of live tensors

    size_t run_of(uint32_t layer) const {
        return static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), layer) - bounds.begin());
    }
};

template <typename Entries>
layer_runs build_runs(Entries const& entries) {
    layer_runs runs;
    for (auto const& e : entries) {
        if (alive_somewhere(e.tensor)) {
            runs.bounds.push_back(e.tensor.get_start_time());
            runs.bounds.push_back(e.tensor.get_end_time());
        }
    }
    std::sort(runs.bounds.begin(), runs.bounds.end());
    runs.bounds.erase(std::unique(runs.bounds.begin(), runs.bounds.end()), runs.bounds.end());
    // Differences at the run where a tensor starts and where it ends, summed
    // up; wrapping u32 arithmetic gives the u32 sums.
    runs.size.assign(runs.bounds.size(), 0);
    runs.live.assign(runs.bounds.size(), 0);
    for (auto const& e : entries) {
        if (alive_somewhere(e.tensor)) {
            size_t const first = runs.run_of(e.tensor.get_start_time());
            size_t const last = runs.run_of(e.tensor.get_end_time());
            runs.size[first] += e.tensor.get_total_size();
            runs.size[last] -= e.tensor.get_total_size();
            ++runs.live[first];
            --runs.live[last];
        }
    }
    for (size_t k = 1; k < runs.bounds.size(); ++k) {
        runs.size[k] += runs.size[k - 1];
        runs.live[k] += runs.live[k - 1];
    }
    return runs;
}

// Position of each run with live tensors in the layer order; runs without get
// the largest value.
std::vector<uint32_t> run_ranks(layer_runs const& runs, bool largest_first) {
    std::vector<uint32_t> sorted;
    for (uint32_t k = 0; k < runs.live.size(); ++k) {
        if (runs.live[k] != 0) {
            sorted.push_back(k);
        }
    }
    std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
        return largest_first ? runs.size[a] > runs.size[b] : runs.size[a] < runs.size[b];
    });
    std::vector<uint32_t> ranks(runs.live.size(), 0xFFFFFFFFu);
    for (uint32_t position = 0; position < sorted.size(); ++position) {
        ranks[sorted[position]] = position;
    }
    return ranks;
}

// Smallest value of a range, answered in constant time from a sparse table.
class range_min {
public:
    explicit range_min(std::vector<uint32_t> values) {
        mLevels.push_back(std::move(values));
        for (size_t width = 2; width <= mLevels[0].size(); width *= 2) {
            std::vector<uint32_t> const& below = mLevels.back();
            std::vector<uint32_t> level(mLevels[0].size() - width + 1);
            for (size_t i = 0; i < level.size(); ++i) {
                level[i] = std::min(below[i], below[i + width / 2]);
            }
            mLevels.push_back(std::move(level));
        }
    }
    // [first, last), first < last.
    uint32_t query(size_t first, size_t last) const {
        size_t level = 0;
        while ((size_t{2} << level) <= last - first) {
            ++level;
        }
        return std::min(mLevels[level][first], mLevels[level][last - (size_t{1} << level)]);
    }

private:
    std::vector<std::vector<uint32_t>> mLevels;
};

}  // namespace

uint32_t zun_nn_2d_memory_packing::add_tensor(uint32_t id, zun_nn_mem_tensor const& tensor) {
    std::vector<zun_nn_mem_buffer> const& buffers = tensor.get_buffers();
    int const shown_id = static_cast<int>(id);
    if (id != tensor.get_tensor_id()) {
        zun_nn_logging::error("Tensor id mismatch");
        return ZUN_NN_ERR_SIZE;
    }
    if (buffers.empty()) {
        zun_nn_logging::error("Tensor id %d has no buffers", shown_id);
        return ZUN_NN_ERR_INVALID;
    }
    auto by_start = [](zun_nn_mem_buffer const& a, zun_nn_mem_buffer const& b) {
        return a.start_offset < b.start_offset;
    };
    if (!std::is_sorted(buffers.begin(), buffers.end(), by_start)) {
        zun_nn_logging::error("Buffers are not in ascending order");
        return ZUN_NN_ERR_INVALID;
    }
    if (mTensorIndex.count(id) != 0) {
        zun_nn_logging::error("Tensor already added to memory plan %d", shown_id);
        return ZUN_NN_ERR_INVALID;
    }
    if (tensor.get_alignment() == 0) {
        zun_nn_logging::error("Tensor id %d has alignment 0", shown_id);
        return ZUN_NN_ERR_INVALID;
    }
    // A range ending below its start would let a lift move the tensor down,
    // and the search would never end.
    if (std::any_of(buffers.begin(), buffers.end(),
                    [](zun_nn_mem_buffer const& b) { return b.end_offset < b.start_offset; })) {
        zun_nn_logging::error("Tensor id %d has a buffer that ends before it starts", shown_id);
        return ZUN_NN_ERR_INVALID;
    }
    mTensorIndex[id] = static_cast<uint32_t>(mEntries.size());
    mEntries.push_back(entry{tensor, kNotPlaced});
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_packing::configure_start_addr(uint32_t address) {
    return mSpace.configure_start_addr(address);
}

uint32_t zun_nn_2d_memory_packing::pack_tensors(zun_nn_alloc_strategy strategy) {
    if (mEntries.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(pre_sort_mem_tensors(strategy));
    mSpace.clear();
    mWorkUnits = 0;
    mUnplaced = kNotPlaced;
    bool any_empty = false;
    for (entry& e : mEntries) {
        e.offset = kNotPlaced;
        any_empty = any_empty || std::any_of(e.tensor.get_buffers().begin(), e.tensor.get_buffers().end(),
                                             [](zun_nn_mem_buffer const& b) { return b.start_offset == b.end_offset; });
    }
    for (uint32_t position : mOrder) {
        entry& e = mEntries[position];
        uint32_t offset = 0;
        const uint32_t found = find_offset(e.tensor, any_empty, offset);
        if (found != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Tensor id %d does not fit below 4 GiB", static_cast<int>(e.tensor.get_tensor_id()));
            mUnplaced = e.tensor.get_tensor_id();
            return found;
        }
        ZUN_RETURN_IF_ERROR(place(e, offset));
    }
    return ZUN_NN_SUCCESS;
}

// The first rectangle's walk aligns and lifts; when another rectangle meets a
// placed one, it lifts the tensor just clear of it (unaligned) and the first
// rectangle walks again from there. Every lift moves the tensor past the
// rectangle that caused it, so each placed rectangle lifts each of the
// tensor's rectangles at most once and the search ends.
uint32_t zun_nn_2d_memory_packing::find_offset(zun_nn_mem_tensor const& tensor, bool any_empty, uint32_t& offset) {
    std::vector<zun_nn_mem_buffer> const& buffers = tensor.get_buffers();
    uint32_t e = 0;
    for (;;) {
        e = mSpace.find_next_viable_offset(buffers[0], e, tensor.get_alignment(), tensor.get_header_size(),
                                           mWorkUnits);
        if (e == zun_nn_2d_memory_space::kNoOffset) {
            return ZUN_NN_ERR_INVALID;
        }
        // Lifted past a zero-size rectangle, the first rectangle can land on
        // one its walk had passed (never otherwise); walking again lifts past.
        if (any_empty && mSpace.overlaps(buffers[0], e, mWorkUnits)) {
            continue;
        }
        auto blocked = std::find_if(buffers.begin() + 1, buffers.end(), [&](zun_nn_mem_buffer const& b) {
            return mSpace.overlaps(b, e, mWorkUnits);
        });
        if (blocked == buffers.end()) {
            break;
        }
        e = mSpace.find_next_viable_offset(*blocked, e, 1, 0, mWorkUnits);
        if (e == zun_nn_2d_memory_space::kNoOffset) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    auto by_end = [](zun_nn_mem_buffer const& a, zun_nn_mem_buffer const& b) { return a.end_offset < b.end_offset; };
    uint64_t const end = uint64_t(e) + std::max_element(buffers.begin(), buffers.end(), by_end)->end_offset;
    if (end > 0xFFFFFFFFu) {
        return ZUN_NN_ERR_INVALID;
    }
    offset = e;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_packing::place(entry& e, uint32_t offset) {
    for (zun_nn_mem_buffer const& b : e.tensor.get_buffers()) {
        ZUN_RETURN_IF_ERROR(mSpace.add_buffer(b, offset));
        ++mWorkUnits;
    }
    e.offset = offset;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_packing::get_peak_size(uint32_t& out) const {
    out = mSpace.get_peak_heap_size();
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_packing::get_tensor_offset(uint32_t id, uint32_t& out) const {
    auto it = mTensorIndex.find(id);
    if (it == mTensorIndex.end()) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    out = mEntries[it->second].offset;
    return out == kNotPlaced ? ZUN_NN_ERR_FAILED : ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_packing::get_tensor(uint32_t id, zun_nn_mem_tensor& out) const {
    auto it = mTensorIndex.find(id);
    if (it == mTensorIndex.end()) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    out = mEntries[it->second].tensor;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_packing::reset() {
    mEntries.clear();
    mTensorIndex.clear();
    mOrder.clear();
    mWorkUnits = 0;
    return mSpace.clear();
}

uint32_t zun_nn_2d_memory_packing::pre_sort_mem_tensors(zun_nn_alloc_strategy strategy) {
    mOrder.resize(mEntries.size());
    for (uint32_t p = 0; p < mOrder.size(); ++p) {
        mOrder[p] = p;
    }
    if (strategy == STRAT_KEEP_ORDER) {
        return ZUN_NN_SUCCESS;
    }
    if (strategy == STRAT_RANDOM) {
        shuffle_order();
        return ZUN_NN_SUCCESS;
    }
    if (row_of(kLayerPeakRows, strategy) != nullptr) {
        return pre_sort_layer_peak_order(strategy);
    }
    if (row_of(kSortRows, strategy) == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    sort_by_keys(strategy);
    return ZUN_NN_SUCCESS;
}

void zun_nn_2d_memory_packing::sort_by_keys(zun_nn_alloc_strategy strategy) {
    sort_row const& row = *row_of(kSortRows, strategy);
    std::vector<sort_key> keys;
    keys.reserve(mEntries.size());
    for (entry const& e : mEntries) {
        keys.push_back(sort_key_of(e.tensor, row.primary, row.secondary));
    }
    std::stable_sort(mOrder.begin(), mOrder.end(),
                     [&](uint32_t a, uint32_t b) { return key_before(keys[a], keys[b], row.largest_first); });
}

uint32_t zun_nn_2d_memory_packing::pre_sort_layer_peak_order(zun_nn_alloc_strategy strategy) {
    layer_peak_row const* row = row_of(kLayerPeakRows, strategy);
    if (row == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    layer_runs const runs = build_runs(mEntries);
    range_min const first_rank(run_ranks(runs, row->largest_layers_first));

    // Each tensor is listed once, by the first run in layer order that holds
    // it; within a run, by the strategy's key, then in registration order.
    struct listing {
        uint32_t rank;
        sort_key key;
        uint32_t position;
    };
    std::vector<listing> listed;
    for (uint32_t p = 0; p < mEntries.size(); ++p) {
        zun_nn_mem_tensor const& t = mEntries[p].tensor;
        if (alive_somewhere(t)) {
            uint32_t const rank = first_rank.query(runs.run_of(t.get_start_time()), runs.run_of(t.get_end_time()));
            listed.push_back(listing{rank, sort_key_of(t, row->key, key_kind::none), p});
        }
    }
    std::sort(listed.begin(), listed.end(), [&](listing const& a, listing const& b) {
        if (a.rank != b.rank) {
            return a.rank < b.rank;
        }
        bool const a_first = key_before(a.key, b.key, row->largest_first);
        if (a_first || key_before(b.key, a.key, row->largest_first)) {
            return a_first;
        }
        return a.position < b.position;
    });
    std::vector<uint32_t> concatenation;
    concatenation.reserve(listed.size());
    for (listing const& l : listed) {
        concatenation.push_back(l.position);
    }
    return remove_duplicate_indices(concatenation, mOrder, static_cast<uint32_t>(mEntries.size()));
}

uint32_t zun_nn_2d_memory_packing::remove_duplicate_indices(std::vector<uint32_t> const& list,
                                                            std::vector<uint32_t>& out, uint32_t count) {
    std::vector<bool> seen(count, false);
    std::vector<uint32_t> kept;
    uint32_t status = ZUN_NN_SUCCESS;
    for (uint32_t value : list) {
        if (value >= count) {
            status = ZUN_NN_ERR_SIZE;
            break;
        }
        if (!seen[value]) {
            seen[value] = true;
            kept.push_back(value);
        }
    }
    out = std::move(kept);
    if (status == ZUN_NN_SUCCESS && out.size() != count) {
        status = ZUN_NN_ERR_SIZE;
    }
    return status;
}

uint32_t zun_nn_2d_memory_packing::next_random() {
    mRandomState = static_cast<uint32_t>(uint64_t(mRandomState) * 16807u % 2147483647u);
    return mRandomState;
}

// Fisher-Yates from the last position down. Each draw v = x - 1 is uniform on
// 0 .. M - 1 (M = 2^31 - 2); draws at or above the largest multiple of the
// range are thrown away so that every j is equally likely.
void zun_nn_2d_memory_packing::shuffle_order() {
    constexpr uint32_t M = 2147483646u;
    for (size_t i = mOrder.size(); i-- > 1;) {
        uint32_t const range = static_cast<uint32_t>(i + 1);
        uint32_t const limit = M - M % range;
        uint32_t v = 0;
        do {
            v = next_random() - 1;
        } while (v >= limit);
        std::swap(mOrder[i], mOrder[v % range]);
    }
}
