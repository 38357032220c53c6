/*
 * Turns a strategy's number into a printable name by indexing a constant table.
 */
#include "memory/zun_nn_alloc_strategy.h"

namespace {

// The position is the strategy value, so 11 to 20 must stay the layer-peak names.
constexpr char const* kStrategyNames[] = {
    "STRAT_KEEP_ORDER",
    "STRAT_ASCEND_LIFE",
    "STRAT_DECEND_LIFE",
    "STRAT_ASCEND_SIZE",
    "STRAT_DECEND_SIZE",
    "STRAT_BY_LIFE_START_ASCEND_SIZE",
    "STRAT_BY_LIFE_START_DECEND_SIZE",
    "STRAT_ASCEND_RATIO",
    "STRAT_DECEND_RATIO",
    "STRAT_ASCEND_ABS_LOG_RATIO",
    "STRAT_DECEND_ABS_LOG_RATIO",
    "STRAT_ASCEND_LAYER_PEAK_DEFAULT",
    "STRAT_DECEND_LAYER_PEAK_DEFAULT",
    "STRAT_ASCEND_LAYER_PEAK_ASCEND_LIFE",
    "STRAT_ASCEND_LAYER_PEAK_DECEND_LIFE",
    "STRAT_DECEND_LAYER_PEAK_ASCEND_LIFE",
    "STRAT_DECEND_LAYER_PEAK_DECEND_LIFE",
    "STRAT_ASCEND_LAYER_PEAK_ASCEND_SIZE",
    "STRAT_ASCEND_LAYER_PEAK_DECEND_SIZE",
    "STRAT_DECEND_LAYER_PEAK_ASCEND_SIZE",
    "STRAT_DECEND_LAYER_PEAK_DECEND_SIZE",
    "STRAT_RANDOM",
};
// Catches a missing or extra name, but not two swapped ones.
static_assert(sizeof(kStrategyNames) / sizeof(kStrategyNames[0]) == STRAT_COUNT,
              "one name per strategy");

}  // namespace

char const* zun_nn_alloc_strategy_name(uint32_t strategy) {
    // Values from 22 up give an empty string, not null; the result has static lifetime and is not
    // freed.
    return strategy < STRAT_COUNT ? kStrategyNames[strategy] : "";
}
