#ifndef ZUN_TEST_FILE_SIZE_LIMIT_H
#define ZUN_TEST_FILE_SIZE_LIMIT_H

#include <signal.h>
#include <sys/resource.h>

// Holds every regular file the process writes to `bytes` for the life of the
// object: the soft file size limit is lowered and SIGXFSZ ignored, so that a
// write past the limit fails with EFBIG ("File too large") instead of ending
// the process. Both are put back at the end of the scope.
//
// The limit holds for every file, the one a captured standard output goes to
// included: a row keeps what it logs under the limit.
class zun_test_file_size_limit {
public:
    explicit zun_test_file_size_limit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (getrlimit(RLIMIT_FSIZE, &mSavedLimit) != 0 || sigaction(SIGXFSZ, &ignore, &mSavedAction) != 0) {
            return;
        }
        mSignalSet = true;
        rlimit lowered = mSavedLimit;
        lowered.rlim_cur = bytes;
        mLimitSet = bytes <= mSavedLimit.rlim_max && setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~zun_test_file_size_limit() {
        if (mLimitSet) {
            setrlimit(RLIMIT_FSIZE, &mSavedLimit);
        }
        if (mSignalSet) {
            sigaction(SIGXFSZ, &mSavedAction, nullptr);
        }
    }
    zun_test_file_size_limit(const zun_test_file_size_limit&) = delete;
    zun_test_file_size_limit& operator=(const zun_test_file_size_limit&) = delete;

    // False when the limit could not be set (the row cannot run).
    bool ok() const { return mLimitSet; }

private:
    rlimit mSavedLimit{};
    struct sigaction mSavedAction {};
    bool mSignalSet = false;
    bool mLimitSet = false;
};

#endif
