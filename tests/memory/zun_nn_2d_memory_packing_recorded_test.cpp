// Offsets of every packing strategy on fixed pseudo-random sets of tensors, as
// recorded before the packer's speed work: any moved tensor fails here.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_alloc_strategy.h"
#include "tests/common/zun_test_recorded_bytes.h"
#include "tests/memory/zun_test_mem_tensors.h"

namespace {

// `count` tensors: most live one to three layers of a chain, every seventh a
// long time (a skip connection), every eleventh has a second rectangle (a
// view alive later), sizes from 1 to 4 KiB with a few empty ones, alignments
// 1, 16 and 64, some headers.
std::vector<zun_nn_mem_tensor> random_tensors(uint32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<zun_nn_mem_tensor> tensors;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t start = i;
        const uint32_t life = i % 7 == 3 ? 20 + rng() % 200 : 1 + rng() % 3;
        const uint32_t size = i % 29 == 5 ? 0 : 1 + rng() % 4096;
        const uint32_t alignments[] = {1, 16, 64};
        zun_nn_mem_tensor t(i + 1, alignments[rng() % 3], i % 13 == 0 ? 8 : 0);
        t.add_buffer(i + 1, start, start + life, 0, size);
        if (i % 11 == 4) {
            t.add_buffer(100000 + i, start + life, start + life + 2, size / 2, size);
        }
        tensors.push_back(t);
    }
    return tensors;
}

zun_test_fingerprint pack_every_strategy(const std::vector<zun_nn_mem_tensor>& tensors) {
    zun_test_fingerprint f;
    zun_nn_2d_memory_packing packer;
    packer.configure_start_addr(16);
    EXPECT_EQ(zun_test_register(packer, tensors), 0u);
    for (uint32_t strategy = STRAT_KEEP_ORDER; strategy <= STRAT_RANDOM; ++strategy) {
        const uint32_t status = packer.pack_tensors(static_cast<zun_nn_alloc_strategy>(strategy));
        const std::vector<uint32_t> offsets = zun_test_offsets(packer, tensors);
        const uint32_t peak = zun_test_peak(packer);
        f.add(&status, sizeof(status)).add(offsets).add(&peak, sizeof(peak));
    }
    return f;
}

TEST(PackingRecorded, EveryStrategyPlacesAsRecorded) {
    const struct {
        uint32_t count;
        uint32_t seed;
        zun_test_fingerprint recorded;
    } cases[] = {{10, 1, {1056, 0xbea3b820b12246bcull}},
                 {200, 2, {17776, 0x5e0bc832e4eb86e3ull}},
                 {1500, 3, {132176, 0x163f423ea0e3cd48ull}}};
    for (const auto& c : cases) {
        EXPECT_EQ(pack_every_strategy(random_tensors(c.count, c.seed)), c.recorded) << c.count << " tensors";
    }
}

}  // namespace
