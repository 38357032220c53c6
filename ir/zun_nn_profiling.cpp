/*
 * Measures the time from construction to destruction or to a query; the enabled flag only decides
 * whether the destructor logs, so a disabled timer can still be queried.
 */
#include "ir/zun_nn_profiling.h"

#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_logging.h"

zun_nn_profiling::zun_nn_profiling() : mEnabled(true) { mStart = zun_nn_clock::now_ns(); }

zun_nn_profiling::zun_nn_profiling(bool enabled) : mEnabled(enabled) {
    mStart = zun_nn_clock::now_ns();
}

zun_nn_profiling::zun_nn_profiling(std::string const& label) : mLabel(label), mEnabled(true) {
    mStart = zun_nn_clock::now_ns();
}

// A null label becomes an empty one, as std::string must not be built from null.
zun_nn_profiling::zun_nn_profiling(char const* label)
    : zun_nn_profiling(std::string(label ? label : "")) {}

zun_nn_profiling::~zun_nn_profiling() {
    int64_t now = zun_nn_clock::now_ns();
    if (mEnabled) {
        zun_nn_logging::info("Time Take: %dms (%s)\n", elapsed_ms(mStart, now), mLabel.c_str());
    }
}

int zun_nn_profiling::get_duration_ms() const {
    return elapsed_ms(mStart, zun_nn_clock::now_ns());
}

int zun_nn_profiling::elapsed_ms(int64_t start_ns, int64_t now_ns) {
    // For example, 1,999,999 ns is 1.999999 ms and gives 1.
    double seconds = static_cast<double>(now_ns - start_ns) / 1e9;
    return static_cast<int>(seconds * 1000.0);
}
