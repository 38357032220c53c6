/*
 * Serves the time from one process-wide function pointer, falling back to the system clock while
 * that pointer is null.
 */
#include "ir/zun_nn_clock.h"

#include <chrono>

zun_nn_clock::source& zun_nn_clock::installed() {
    static source src = nullptr;
    return src;
}

int64_t zun_nn_clock::now_ns() {
    if (source src = installed()) {
        return src();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void zun_nn_clock::set_source(source src) { installed() = src; }
