#ifndef ZUN_TEST_SEARCH_CLOCK_H
#define ZUN_TEST_SEARCH_CLOCK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory/zun_nn_search_clock.h"

// Scripts every search clock for one test: the n-th reading of elapsed
// seconds answers seconds[n], the last value repeating. Restores the counting
// clock when it goes out of scope. One at a time.
class zun_test_search_clock_script {
public:
    explicit zun_test_search_clock_script(std::vector<uint64_t> seconds) {
        state() = {std::move(seconds), 0};
        zun_nn_search_clock::set_script(&read);
    }
    ~zun_test_search_clock_script() { zun_nn_search_clock::set_script(nullptr); }
    zun_test_search_clock_script(zun_test_search_clock_script const&) = delete;
    zun_test_search_clock_script& operator=(zun_test_search_clock_script const&) = delete;

    // How many times a search read the clock.
    size_t readings() const { return state().readings; }

private:
    struct script_state {
        std::vector<uint64_t> seconds;
        size_t readings;
    };
    static script_state& state() {
        static script_state s;
        return s;
    }
    static uint64_t read(uint64_t /*units*/) {
        script_state& s = state();
        size_t const at = s.readings++;
        if (s.seconds.empty()) {
            return 0;
        }
        return s.seconds[at < s.seconds.size() ? at : s.seconds.size() - 1];
    }
};

#endif
