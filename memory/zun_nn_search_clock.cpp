/*
 * Counts units of work with saturation and turns them into whole seconds, through the clock's own
 * rate or through a single script slot that all clocks share.
 */
#include "memory/zun_nn_search_clock.h"

#include <limits>

zun_nn_search_clock::zun_nn_search_clock(uint64_t units_per_second)
    : mUnitsPerSecond(units_per_second == 0 ? 1 : units_per_second) {}

void zun_nn_search_clock::start() { mUnits = 0; }

void zun_nn_search_clock::add_units(uint64_t units) {
    // Comparing with the room left avoids the wrap: with 5 units of room, adding 9 adds 5.
    uint64_t const room = std::numeric_limits<uint64_t>::max() - mUnits;
    mUnits += units < room ? units : room;
}

uint64_t zun_nn_search_clock::elapsed_seconds() const {
    if (script s = installed()) {
        return s(mUnits);
    }
    return mUnits / mUnitsPerSecond;
}

// Returned by reference so that set_script writes the same slot elapsed_seconds reads.
zun_nn_search_clock::script& zun_nn_search_clock::installed() {
    static script s = nullptr;
    return s;
}

void zun_nn_search_clock::set_script(script s) { installed() = s; }
