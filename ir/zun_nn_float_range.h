#ifndef ZUN_NN_FLOAT_RANGE_H
#define ZUN_NN_FLOAT_RANGE_H

// A closed range of real values, [min, max]: clip bounds, hard-tanh bounds.
// Stored in graph files as two float32 values, min then max.
struct zun_nn_float_range {
    float min = 0.0f;
    float max = 0.0f;

    bool operator==(const zun_nn_float_range& other) const {
        return min == other.min && max == other.max;
    }
    bool operator!=(const zun_nn_float_range& other) const { return !(*this == other); }
};

#endif
