#ifndef ZUN_NN_ALLOC_STRATEGY_H
#define ZUN_NN_ALLOC_STRATEGY_H

#include <cstdint>

// The orders in which a two-dimensional packer places its memory tensors.
// ASCEND in a name puts the largest key first, DECEND the smallest first (the
// names are logged as they are, spelling included). Layer-peak orders take the
// layers by the summed size of the tensors alive in them, then the tensors of
// each layer not placed yet. Sorted orders are stable: equal keys keep the
// registration order.
enum zun_nn_alloc_strategy : uint32_t {
    STRAT_KEEP_ORDER = 0,
    STRAT_ASCEND_LIFE = 1,
    STRAT_DECEND_LIFE = 2,
    STRAT_ASCEND_SIZE = 3,
    STRAT_DECEND_SIZE = 4,
    STRAT_BY_LIFE_START_ASCEND_SIZE = 5,  // latest start first, then largest size
    STRAT_BY_LIFE_START_DECEND_SIZE = 6,  // earliest start first, then smallest size
    STRAT_ASCEND_RATIO = 7,               // ratio = life / size in single precision
    STRAT_DECEND_RATIO = 8,
    STRAT_ASCEND_ABS_LOG_RATIO = 9,
    STRAT_DECEND_ABS_LOG_RATIO = 10,
    STRAT_ASCEND_LAYER_PEAK_DEFAULT = 11,  // within a layer: registration order
    STRAT_DECEND_LAYER_PEAK_DEFAULT = 12,
    STRAT_ASCEND_LAYER_PEAK_ASCEND_LIFE = 13,
    STRAT_ASCEND_LAYER_PEAK_DECEND_LIFE = 14,
    STRAT_DECEND_LAYER_PEAK_ASCEND_LIFE = 15,
    STRAT_DECEND_LAYER_PEAK_DECEND_LIFE = 16,
    STRAT_ASCEND_LAYER_PEAK_ASCEND_SIZE = 17,
    STRAT_ASCEND_LAYER_PEAK_DECEND_SIZE = 18,
    STRAT_DECEND_LAYER_PEAK_ASCEND_SIZE = 19,
    STRAT_DECEND_LAYER_PEAK_DECEND_SIZE = 20,
    STRAT_RANDOM = 21,
    STRAT_COUNT = 22,
};

// The strategy's name as logged ("STRAT_KEEP_ORDER", ...); "" outside 0 to 21.
char const* zun_nn_alloc_strategy_name(uint32_t strategy);

#endif
