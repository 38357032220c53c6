#include "weight_format/steps/ixo_data_format_tiling.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <queue>
#include <utility>
#include <vector>

#include "ir/zun_nn_status.h"

namespace {

bool has_cells(const ixo_split_config& t) { return t.row_end > t.row_start && t.col_end > t.col_start; }

}  // namespace

bool config_overlap(const ixo_split_config_list& config) {
    std::vector<const ixo_split_config*> order;
    order.reserve(config.size());
    for (const ixo_split_config& t : config) {
        if (has_cells(t)) {
            order.push_back(&t);
        }
    }
    std::sort(order.begin(), order.end(),
              [](const ixo_split_config* a, const ixo_split_config* b) { return a->row_start < b->row_start; });

    // Entries whose rows contain the current row start: column start ->
    // column end, and (row end, column start) to retire them by row end.
    std::map<int32_t, int32_t> columns;
    using retiring = std::pair<int32_t, int32_t>;
    std::priority_queue<retiring, std::vector<retiring>, std::greater<retiring>> by_row_end;
    for (const ixo_split_config* t : order) {
        while (!by_row_end.empty() && by_row_end.top().first <= t->row_start) {
            columns.erase(by_row_end.top().second);
            by_row_end.pop();
        }
        // Every active entry shares a row with t, so t must miss all their
        // column ranges: the first one starting at or after t's start, and
        // the last one starting before it.
        const auto next = columns.lower_bound(t->col_start);
        if (next != columns.end() && next->first < t->col_end) {
            return true;
        }
        if (next != columns.begin() && std::prev(next)->second > t->col_start) {
            return true;
        }
        columns.emplace(t->col_start, t->col_end);
        by_row_end.emplace(t->row_end, t->col_start);
    }
    return false;
}

ixo_data_format_tiling::ixo_data_format_tiling(ixo_data_format_type type) : ixo_data_format(type) {}

int ixo_data_format_tiling::set_tile_config(const ixo_split_config_list& config) {
    mTileConfig = config;
    return ZUN_NN_SUCCESS;
}

void ixo_data_format_tiling::reset_tiling() {
    release_output();
    mTileConfig.clear();
}

int ixo_data_format_tiling::check_tile_config() const {
    for (const ixo_split_config& t : mTileConfig) {
        if (t.row_end < t.row_start || t.col_end < t.col_start) {
            print_line("tile configuration has a tile that ends before it starts");
            return ZUN_NN_ERR_INVALID;
        }
    }
    if (config_overlap(mTileConfig)) {
        print_line("tile configuration overlaps tiles");
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

uint64_t ixo_data_format_tiling::tile_rows(const ixo_split_config& t) {
    return static_cast<uint64_t>(static_cast<int64_t>(t.row_end) - t.row_start);
}

uint64_t ixo_data_format_tiling::tile_cols(const ixo_split_config& t) {
    return static_cast<uint64_t>(static_cast<int64_t>(t.col_end) - t.col_start);
}
