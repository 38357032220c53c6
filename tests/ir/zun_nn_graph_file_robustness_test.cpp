// The graph reader against damaged files: every truncation and a few thousand
// seeded byte mutations of valid files. Run under AddressSanitizer and
// UndefinedBehaviorSanitizer (with leak detection) this shows that no input
// makes the reader crash, read or write out of bounds, hang, allocate without
// limit or leak, and that a partly filled graph can be deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_files.h"
#include "tests/common/zun_test_small_file.h"

namespace {

struct seed_file {
    std::string name;
    std::string bytes;
    bool newest_layout;  // written with 206: every truncation is a stream failure
};

std::vector<seed_file> seed_files() {
    std::vector<seed_file> files;
    if (std::unique_ptr<zun_nn_graph_base> g = zun_test_record_graph()) {
        files.push_back({"record_graph", zun_test_write_graph(*g), true});
    }
    if (std::unique_ptr<zun_nn_graph_base> g = zun_test_empty_file_graph("empty")) {
        files.push_back({"empty_graph", zun_test_write_graph(*g), true});
    }
    zun_test_small_file with_views;
    with_views.x_subs = {1};
    with_views.x_has_data = true;
    files.push_back({"small_with_sub_tensor_and_data", with_views.bytes(), true});
    zun_test_small_file old;
    old.version = 204;
    old.out_record_version = 203;
    files.push_back({"version_204", old.bytes(), false});
    zun_test_small_file oldest;
    oldest.version = 202;
    files.push_back({"version_202", oldest.bytes(), false});
    return files;
}

struct quiet_logging {
    unsigned saved = zun_nn_logging::level();
    quiet_logging() { zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER); }
    ~quiet_logging() { zun_nn_logging::set_level(saved); }
};

bool documented_failure(int status) {
    return status == ZUN_NN_ERR_FAILED || status == ZUN_NN_ERR_UNSUPPORTED || status == ZUN_NN_ERR_IO ||
           status == ZUN_NN_ERR_INVALID;
}

// Damages a copy of `bytes` in one to four places, deterministically from `rng`.
std::string mutate(const std::string& bytes, std::mt19937& rng) {
    static const uint32_t kWords[] = {0u,          1u,          2u,   3u,   200u, 203u,       204u,
                                      205u,        206u,        207u, 255u, 0x7FFFFFFFu, 0x80000000u,
                                      0xFFFFFFFEu, 0xFFFFFFFFu, 0x10000u};
    std::string out = bytes;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !out.empty(); ++e) {
        const size_t at = rng() % out.size();
        switch (rng() % 5) {
            case 0:  // flip one bit
                out[at] = static_cast<char>(out[at] ^ (1u << (rng() % 8)));
                break;
            case 1:  // any byte
                out[at] = static_cast<char>(rng() % 256);
                break;
            case 2: {  // a word that counts, versions and indices trip over
                const uint32_t word = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
                for (size_t i = 0; i < 4 && at + i < out.size(); ++i) {
                    out[at + i] = static_cast<char>(word >> (8 * i));
                }
                break;
            }
            case 3:  // cut a few bytes out
                out.erase(at, 1 + rng() % 16);
                break;
            default:  // repeat a few bytes
                out.insert(at, out.substr(at, 1 + rng() % 16));
                break;
        }
    }
    return out;
}

TEST(GraphFileRobustness, SeedFilesAreValid) {
    const std::vector<seed_file> files = seed_files();
    ASSERT_EQ(files.size(), 5u);
    for (const seed_file& f : files) {
        std::unique_ptr<zun_nn_graph_base> read;
        EXPECT_EQ(zun_test_read_graph(f.bytes, read), ZUN_NN_SUCCESS) << f.name;
    }
}

TEST(GraphFileRobustness, EveryTruncationFailsCleanly) {
    quiet_logging quiet;
    for (const seed_file& f : seed_files()) {
        for (size_t n = 0; n < f.bytes.size(); ++n) {
            std::unique_ptr<zun_nn_graph_base> read;
            const int status = zun_test_read_graph(f.bytes.substr(0, n), read);
            // Older files are read against the newest node kinds, so a cut may
            // also surface as a refusal; files of the newest layout always end
            // in a stream failure.
            if (f.newest_layout) {
                ASSERT_EQ(status, ZUN_NN_ERR_IO) << f.name << ", prefix of " << n << " bytes";
            } else {
                ASSERT_TRUE(documented_failure(status)) << f.name << ", prefix of " << n << " bytes: " << status;
            }
            read.reset();  // a partly filled graph is deleted safely
        }
    }
}

TEST(GraphFileRobustness, SeededMutationsNeverCrashAndAcceptedFilesRoundTrip) {
    quiet_logging quiet;
    constexpr int kMutationsPerFile = 1000;
    int accepted = 0;
    int refused = 0;
    const std::vector<seed_file> files = seed_files();
    for (size_t fi = 0; fi < files.size(); ++fi) {
        std::mt19937 rng(0x5EED0000u + static_cast<uint32_t>(fi));
        for (int k = 0; k < kMutationsPerFile; ++k) {
            const std::string bytes = mutate(files[fi].bytes, rng);
            std::unique_ptr<zun_nn_graph_base> read;
            const int status = zun_test_read_graph(bytes, read);
            if (status != ZUN_NN_SUCCESS) {
                ASSERT_TRUE(documented_failure(status)) << files[fi].name << " mutation " << k << ": " << status;
                ++refused;
                continue;
            }
            ++accepted;
            // Whatever the reader accepts, the writer either writes or refuses
            // cleanly; what it writes (always the newest layout) reads back and
            // writes again to the same bytes.
            const std::string rewritten = zun_test_write_graph(*read);
            if (rewritten.empty()) {
                continue;
            }
            std::unique_ptr<zun_nn_graph_base> again;
            ASSERT_EQ(zun_test_read_graph(rewritten, again), ZUN_NN_SUCCESS) << files[fi].name << " mutation " << k;
            EXPECT_EQ(zun_test_write_graph(*again), rewritten) << files[fi].name << " mutation " << k;
        }
    }
    // The mutations reach both outcomes, so both paths were exercised.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
