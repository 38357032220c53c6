#ifndef ZUN_BENCH_STDOUT_TO_FILE_H
#define ZUN_BENCH_STDOUT_TO_FILE_H

// Standard output goes to `path` while alive: the compile prints a progress
// line per stage (and, at info level, every timer), which would break up the
// benchmark's table.

#include <unistd.h>

#include <cstdio>

class zun_bench_stdout_to_file {
public:
    explicit zun_bench_stdout_to_file(const char* path) {
        std::fflush(stdout);
        mSaved = dup(STDOUT_FILENO);
        if (std::freopen(path, "w", stdout) == nullptr) {
            mSaved = -1;
        }
    }
    ~zun_bench_stdout_to_file() {
        std::fflush(stdout);
        if (mSaved >= 0) {
            dup2(mSaved, STDOUT_FILENO);
            close(mSaved);
        }
    }
    zun_bench_stdout_to_file(const zun_bench_stdout_to_file&) = delete;
    zun_bench_stdout_to_file& operator=(const zun_bench_stdout_to_file&) = delete;

private:
    int mSaved = -1;
};

#endif
