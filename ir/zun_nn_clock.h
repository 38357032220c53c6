#ifndef ZUN_NN_CLOCK_H
#define ZUN_NN_CLOCK_H

#include <cstdint>

// The library's one view of the wall clock. Everything that reads the time
// (scope timers, time stamps) goes through it, so tests can fix the time by
// installing their own source. Searches bounded by seconds do not read it:
// they count work on a search clock, so their results do not depend on the
// machine.
class zun_nn_clock {
public:
    using source = int64_t (*)();

    // Nanoseconds since the epoch, from the installed source or the system clock.
    static int64_t now_ns();
    // Installs a source; null restores the system clock.
    static void set_source(source src);

private:
    static source& installed();
};

#endif
