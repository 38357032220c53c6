#ifndef ZUN_TEST_CPU_TIMER_H
#define ZUN_TEST_CPU_TIMER_H

#include <ctime>

// Processor time the test process has spent since construction, every thread
// counted (a compile on a small-stack thread too). Time bounds read it rather
// than the wall clock so that a loaded machine, where ctest runs other test
// programs beside this one, does not fail a compile that did no more work.
class zun_test_cpu_timer {
public:
    zun_test_cpu_timer() : mStart(now()) {}
    double seconds() const { return now() - mStart; }

private:
    static double now() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    double mStart;
};

#endif
