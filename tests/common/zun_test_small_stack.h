#ifndef ZUN_TEST_SMALL_STACK_H
#define ZUN_TEST_SMALL_STACK_H

// Runs a piece of a test on a thread with a stack of a given size, as hosts
// run compiles on worker threads with small stacks (std::thread cannot set
// the size). A walk that recurses along the graph's depth overflows it.

#include <pthread.h>

#include <cstddef>
#include <functional>

// Runs `body` on a thread with a stack of `bytes` and waits for it; false
// when no such thread could be made (`body` did not run).
inline bool zun_test_run_on_stack(size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_t thread;
    const bool made = pthread_attr_setstacksize(&attributes, bytes) == 0 &&
                      pthread_create(
                          &thread, &attributes,
                          [](void* argument) -> void* {
                              (*static_cast<const std::function<void()>*>(argument))();
                              return nullptr;
                          },
                          const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attributes);
    return made && pthread_join(thread, nullptr) == 0;
}

#endif
