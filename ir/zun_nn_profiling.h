#ifndef ZUN_NN_PROFILING_H
#define ZUN_NN_PROFILING_H

#include <cstdint>
#include <string>

// Scope timer: notes the wall-clock time when created and, when destroyed,
// logs "Time Take: <ms>ms (<label>)" at info level unless disabled.
class zun_nn_profiling {
public:
    zun_nn_profiling();
    explicit zun_nn_profiling(bool enabled);
    explicit zun_nn_profiling(std::string const& label);
    // A string literal would otherwise convert to bool and lose its label.
    explicit zun_nn_profiling(char const* label);
    virtual ~zun_nn_profiling();

    zun_nn_profiling(zun_nn_profiling const&) = delete;
    zun_nn_profiling& operator=(zun_nn_profiling const&) = delete;

    // Whole milliseconds elapsed since construction, truncated toward zero.
    int get_duration_ms() const;

private:
    static int elapsed_ms(int64_t start_ns, int64_t now_ns);

    int64_t mStart = 0;
    std::string mLabel;
    bool mEnabled = true;
};

#endif
