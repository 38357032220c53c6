/*
 * Checks which order each packing strategy places tensors in, by reading that order back from the
 * offsets. Tensors that are alive together stack up, so every offset equals the summed sizes of
 * what was placed below it. Each test registers a tensor set with a packer, runs `pack_tensors`
 * with one strategy, then compares offsets listed by position in the set. The layer-peak
 * strategies are checked against small hand-worked sets and against a slow reference order that is
 * replayed with STRAT_KEEP_ORDER. Random packing is checked as a sequence, since the generator's
 * state lives in the packer and carries over from one packing to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "memory/zun_nn_2d_memory_packing.h"
#include "tests/memory/zun_test_mem_tensors.h"
#include "tests/memory/zun_test_plan_check.h"

namespace {

using offsets = std::vector<uint32_t>;

// Four tensors alive together at layer 2, so each lands on top of those
// placed before it and the offsets spell out the order. Keys:
//   position  life  size  start  ratio   |log ratio|
//   0         4     16    0      0.25    1.386
//   1         2     16    1      0.125   2.079
//   2         4     32    0      0.125   2.079
//   3         1      8    2      0.125   2.079
std::vector<zun_nn_mem_tensor> keyed_set() {
    return {zun_test_rect_tensor(10, 0, 4, 16), zun_test_rect_tensor(11, 1, 3, 16),
            zun_test_rect_tensor(12, 0, 4, 32), zun_test_rect_tensor(13, 2, 3, 8)};
}

// Offsets of tensors stacked in `order`, listed by position.
offsets stacked(std::vector<zun_nn_mem_tensor> const& tensors, std::vector<uint32_t> const& order) {
    // `order` must hold each position once: a position left out would keep offset 0 and look as if
    // it had been placed first. For the keyed set, order 0 2 1 3 gives {0, 48, 16, 64}: 0 at 0, 2
    // at 16, 1 at 16 + 32 = 48, 3 at 64.
    offsets out(tensors.size());
    uint32_t top = 0;
    for (uint32_t p : order) {
        out[p] = top;
        top += tensors[p].get_total_size();
    }
    return out;
}

struct sorted_case {
    zun_nn_alloc_strategy strategy;
    std::vector<uint32_t> order;  // positions in the keyed set
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type; failures then show the strategy's name instead of raw bytes.
void PrintTo(sorted_case const& c, std::ostream* os) { *os << zun_nn_alloc_strategy_name(c.strategy); }

class SortedOrderTest : public ::testing::TestWithParam<sorted_case> {};

// Equal keys keep the registration order.
TEST_P(SortedOrderTest, PlacesInKeyOrder) {
    sorted_case const& c = GetParam();
    std::vector<zun_nn_mem_tensor> const tensors = keyed_set();
    zun_nn_2d_memory_packing packer;
    ASSERT_EQ(zun_test_register(packer, tensors), 0u);
    ASSERT_EQ(packer.pack_tensors(c.strategy), 0u);
    EXPECT_EQ(zun_test_offsets(packer, tensors), stacked(tensors, c.order));
    // 16 + 16 + 32 + 8 = 72 in any order, because all four overlap at layer 2. Only the offsets
    // tell the strategies apart; the peak shows that no gap was left.
    EXPECT_EQ(zun_test_peak(packer), 72u);
}

// The ASCEND rows expect the largest key first and the DECEND rows the smallest: STRAT_ASCEND_SIZE
// starts with the 32-byte tensor 2. In the life-start pair both keys turn round: the first takes
// the latest start and then the larger size (3 1 2 0), the second the earliest start and then the
// smaller size (0 2 1 3). The strategy name becomes part of the test name, so it must be unique
// within the suite and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Strategies, SortedOrderTest,
                         ::testing::Values(sorted_case{STRAT_KEEP_ORDER, {0, 1, 2, 3}},
                                           sorted_case{STRAT_ASCEND_LIFE, {0, 2, 1, 3}},
                                           sorted_case{STRAT_DECEND_LIFE, {3, 1, 0, 2}},
                                           sorted_case{STRAT_ASCEND_SIZE, {2, 0, 1, 3}},
                                           sorted_case{STRAT_DECEND_SIZE, {3, 0, 1, 2}},
                                           sorted_case{STRAT_BY_LIFE_START_ASCEND_SIZE, {3, 1, 2, 0}},
                                           sorted_case{STRAT_BY_LIFE_START_DECEND_SIZE, {0, 2, 1, 3}},
                                           sorted_case{STRAT_ASCEND_RATIO, {0, 1, 2, 3}},
                                           sorted_case{STRAT_DECEND_RATIO, {1, 2, 3, 0}},
                                           sorted_case{STRAT_ASCEND_ABS_LOG_RATIO, {1, 2, 3, 0}},
                                           sorted_case{STRAT_DECEND_ABS_LOG_RATIO, {0, 1, 2, 3}}),
                         [](auto const& info) { return std::string(zun_nn_alloc_strategy_name(info.param.strategy)); });

// Layer sizes (sum of the live tensors' sizes) for the three sets:
//   family_default: layer 0 {0, 1} 10, layer 1 {1, 2} 12, layer 2 {2} 4
//   family_life:    layer 0 {0, 1} 12, layer 1 {0, 1, 2} 14, layer 2 {1, 2} 10
//   family_size:    layer 0 {0, 1, 2} 14, layer 1 {2} 4
std::vector<zun_nn_mem_tensor> family_default() {
    return {zun_test_rect_tensor(1, 0, 1, 2), zun_test_rect_tensor(2, 0, 2, 8), zun_test_rect_tensor(3, 1, 3, 4)};
}
// Layer 1 is the largest and holds all three tensors, with lives 2, 3 and 2. The tie between 0 and
// 2 shows that equal lives keep registration order inside a layer.
std::vector<zun_nn_mem_tensor> family_life() {
    return {zun_test_rect_tensor(1, 0, 2, 4), zun_test_rect_tensor(2, 0, 3, 8), zun_test_rect_tensor(3, 1, 3, 2)};
}
// Sizes 2, 8 and 4 all differ and meet in layer 0, so the size key alone decides the order there;
// layer 1, the smaller one, brings tensor 2 forward when small layers go first.
std::vector<zun_nn_mem_tensor> family_size() {
    return {zun_test_rect_tensor(1, 0, 1, 2), zun_test_rect_tensor(2, 0, 1, 8), zun_test_rect_tensor(3, 0, 2, 4)};
}

struct layer_peak_case {
    zun_nn_alloc_strategy strategy;
    // Called once by the test body, so every case builds its own copy of the set.
    std::vector<zun_nn_mem_tensor> (*tensors)();
    // Listed by position in the set, not in the order of placement.
    offsets expected;  // order in the comment
    uint32_t peak;
};

void PrintTo(layer_peak_case const& c, std::ostream* os) { *os << zun_nn_alloc_strategy_name(c.strategy); }

// The plain TESTs below share this suite name but do not use the fixture or its parameter.
class LayerPeakOrderTest : public ::testing::TestWithParam<layer_peak_case> {};

TEST_P(LayerPeakOrderTest, PlacesLayerByLayer) {
    layer_peak_case const& c = GetParam();
    std::vector<zun_nn_mem_tensor> const tensors = c.tensors();
    zun_nn_2d_memory_packing packer;
    ASSERT_EQ(zun_test_register(packer, tensors), 0u);
    ASSERT_EQ(packer.pack_tensors(c.strategy), 0u);
    EXPECT_EQ(zun_test_offsets(packer, tensors), c.expected);
    EXPECT_EQ(zun_test_peak(packer), c.peak);
    EXPECT_EQ(zun_test_check_plan(packer, tensors, 0), "");
}

// In the first row layer 1 (12 bytes) comes first and places 1 at 0 and 2 at 8; layer 0 then adds
// 0, which meets only tensor 1 and so also lands at 8, giving {8, 0, 8}. In the second row layer 2
// places 2 at 0, then layer 0 places 0 at 0, as their lives do not meet, and 1 goes above both at
// 4.
INSTANTIATE_TEST_SUITE_P(
    Strategies, LayerPeakOrderTest,
    ::testing::Values(layer_peak_case{STRAT_ASCEND_LAYER_PEAK_DEFAULT, family_default, {8, 0, 8}, 12},      // 1 2 0
                      layer_peak_case{STRAT_DECEND_LAYER_PEAK_DEFAULT, family_default, {0, 4, 0}, 12},      // 2 0 1
                      layer_peak_case{STRAT_ASCEND_LAYER_PEAK_ASCEND_LIFE, family_life, {8, 0, 12}, 14},    // 1 0 2
                      layer_peak_case{STRAT_ASCEND_LAYER_PEAK_DECEND_LIFE, family_life, {0, 6, 4}, 14},     // 0 2 1
                      layer_peak_case{STRAT_DECEND_LAYER_PEAK_ASCEND_LIFE, family_life, {10, 0, 8}, 14},    // 1 2 0
                      layer_peak_case{STRAT_DECEND_LAYER_PEAK_DECEND_LIFE, family_life, {10, 2, 0}, 14},    // 2 1 0
                      layer_peak_case{STRAT_ASCEND_LAYER_PEAK_ASCEND_SIZE, family_size, {12, 0, 8}, 14},    // 1 2 0
                      layer_peak_case{STRAT_ASCEND_LAYER_PEAK_DECEND_SIZE, family_size, {0, 6, 2}, 14},     // 0 2 1
                      layer_peak_case{STRAT_DECEND_LAYER_PEAK_ASCEND_SIZE, family_size, {12, 4, 0}, 14},    // 2 1 0
                      layer_peak_case{STRAT_DECEND_LAYER_PEAK_DECEND_SIZE, family_size, {4, 6, 0}, 14}),    // 2 0 1
    [](auto const& info) { return std::string(zun_nn_alloc_strategy_name(info.param.strategy)); });

TEST(LayerPeakOrderTest, TensorAliveAtNoLayerFailsEveryLayerPeakOrder) {
    std::vector<zun_nn_mem_tensor> const tensors = {zun_test_rect_tensor(1, 0, 2, 8), zun_test_rect_tensor(2, 2, 2, 8)};
    zun_nn_2d_memory_packing packer;
    ASSERT_EQ(zun_test_register(packer, tensors), 0u);
    // Walks the enumerators by value, so the layer-peak strategies have to stay consecutive
    // between these two.
    for (uint32_t s = STRAT_ASCEND_LAYER_PEAK_DEFAULT; s <= STRAT_DECEND_LAYER_PEAK_DECEND_SIZE; ++s) {
        EXPECT_EQ(packer.pack_tensors(static_cast<zun_nn_alloc_strategy>(s)), 4u) << zun_nn_alloc_strategy_name(s);
    }
    // The same packer is used after the failures: a refused order must leave the registered
    // tensors fit for another packing.
    EXPECT_EQ(packer.pack_tensors(STRAT_KEEP_ORDER), 0u);
    // The empty lifetime [2, 2) sits at the end of [0, 2) and so meets it.
    EXPECT_EQ(zun_test_offsets(packer, tensors), (offsets{0, 8}));
}

// The layer-peak order written out layer by layer, for short lifetimes: each
// layer's live tensors in registration order, layers stably sorted by their
// summed size, each layer's list stably sorted by the key, concatenated, and
// repeats dropped.
std::vector<uint32_t> layer_by_layer_order(std::vector<zun_nn_mem_tensor> const& tensors, bool largest_layers_first,
                                           int key, bool largest_first) {  // key: 0 none, 1 life, 2 size
    // One list is made per layer up to the latest end, so the memory grows with the end time, not
    // with the number of tensors. An open-ended lifetime would be far too large here.
    uint32_t layers = 0;
    for (zun_nn_mem_tensor const& t : tensors) {
        layers = std::max(layers, t.get_end_time());
    }
    std::vector<std::vector<uint32_t>> lists(layers);
    std::vector<uint32_t> sizes(layers, 0);
    for (uint32_t t = 0; t < layers; ++t) {
        for (uint32_t p = 0; p < tensors.size(); ++p) {
            // Lifetimes are half open: a tensor ending at 2 is not alive at layer 2. One with
            // start equal to end joins no list and would be missing from the result.
            if (tensors[p].get_start_time() <= t && t < tensors[p].get_end_time()) {
                lists[t].push_back(p);
                sizes[t] += tensors[p].get_total_size();
            }
        }
    }
    std::vector<uint32_t> layer_order(layers);
    for (uint32_t t = 0; t < layers; ++t) {
        layer_order[t] = t;
    }
    // Stability matters: layers of equal size keep their time order, which decides which tensors
    // are seen first.
    std::stable_sort(layer_order.begin(), layer_order.end(), [&](uint32_t a, uint32_t b) {
        return largest_layers_first ? sizes[a] > sizes[b] : sizes[a] < sizes[b];
    });
    // Key 0 gives every tensor the same value, so the stable sort leaves the registration order
    // alone.
    auto key_of = [&](uint32_t p) {
        return key == 1 ? tensors[p].get_life_time() : key == 2 ? tensors[p].get_total_size() : 0u;
    };
    std::vector<uint32_t> order;
    std::vector<bool> seen(tensors.size(), false);
    for (uint32_t t : layer_order) {
        std::vector<uint32_t> list = lists[t];
        std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
            return largest_first ? key_of(a) > key_of(b) : key_of(a) < key_of(b);
        });
        for (uint32_t p : list) {
            // Only the first appearance counts. For `family_default` with the largest layers
            // first, the lists {1, 2}, {0, 1}, {2} become 1 2 0.
            if (!seen[p]) {
                seen[p] = true;
                order.push_back(p);
            }
        }
    }
    return order;
}

// Packing the tensors registered in the layer-by-layer order with
// STRAT_KEEP_ORDER must give each tensor the offset the strategy gives it.
TEST(LayerPeakOrderTest, SameOrderAsListingEveryLayer) {
    struct row {
        zun_nn_alloc_strategy strategy;
        bool largest_layers_first;
        int key;
        bool largest_first;
    };
    // ASCEND means largest first for both parts of a name, the layers and the key within a layer.
    // The DEFAULT rows have key 0, so their last flag has no effect.
    row const rows[] = {{STRAT_ASCEND_LAYER_PEAK_DEFAULT, true, 0, false},
                        {STRAT_DECEND_LAYER_PEAK_DEFAULT, false, 0, false},
                        {STRAT_ASCEND_LAYER_PEAK_ASCEND_LIFE, true, 1, true},
                        {STRAT_ASCEND_LAYER_PEAK_DECEND_LIFE, true, 1, false},
                        {STRAT_DECEND_LAYER_PEAK_ASCEND_LIFE, false, 1, true},
                        {STRAT_DECEND_LAYER_PEAK_DECEND_LIFE, false, 1, false},
                        {STRAT_ASCEND_LAYER_PEAK_ASCEND_SIZE, true, 2, true},
                        {STRAT_ASCEND_LAYER_PEAK_DECEND_SIZE, true, 2, false},
                        {STRAT_DECEND_LAYER_PEAK_ASCEND_SIZE, false, 2, true},
                        {STRAT_DECEND_LAYER_PEAK_DECEND_SIZE, false, 2, false}};
    uint32_t x = 12345;
    auto next = [&x](uint32_t range) {
        // Unsigned arithmetic wraps at 32 bits by design. The result comes from the high half
        // because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        return (x >> 16) % range;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<zun_nn_mem_tensor> tensors;
        for (uint32_t id = 0; id < 7; ++id) {
            uint32_t const start = next(8);
            // Starts run from 0 to 7 and lives from 1 to 5, so there are at most 12 layers and
            // every tensor is alive in at least one. With only four sizes (8 to 32), ties are
            // frequent and put the stable sorting to the test.
            tensors.push_back(zun_test_rect_tensor(id, start, start + 1 + next(5), 8 * (1 + next(4))));
        }
        for (row const& r : rows) {
            SCOPED_TRACE(std::string(zun_nn_alloc_strategy_name(r.strategy)) + " round " + std::to_string(round));
            zun_nn_2d_memory_packing packer;
            ASSERT_EQ(zun_test_register(packer, tensors), 0u);
            ASSERT_EQ(packer.pack_tensors(r.strategy), 0u);

            zun_nn_2d_memory_packing reordered;
            for (uint32_t p : layer_by_layer_order(tensors, r.largest_layers_first, r.key, r.largest_first)) {
                // Tensors keep their own ids and only the order of registration changes, so both
                // packers can be read back through the same `tensors` list.
                ASSERT_EQ(reordered.add_tensor(tensors[p].get_tensor_id(), tensors[p]), 0u);
            }
            ASSERT_EQ(reordered.pack_tensors(STRAT_KEEP_ORDER), 0u);
            ASSERT_EQ(zun_test_offsets(packer, tensors), zun_test_offsets(reordered, tensors));
        }
    }
}

// Four tensors alive together; sizes 16, 32, 8, 64. The generator's first
// draws 16807, 282475249, 1622650073 give the order 1 3 0 2; the next three
// (984943658, 1144108930, 470211272) give 2 3 0 1.
class RandomOrderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zun_test_register(packer_, tensors_), 0u); }
    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and need a void
    // function.
    offsets pack_random(zun_nn_2d_memory_packing& packer) {
        EXPECT_EQ(packer.pack_tensors(STRAT_RANDOM), 0u);
        return zun_test_offsets(packer, tensors_);
    }

    // Must stay declared before `first_` and `second_`, whose initializers read it; members are
    // initialized in declaration order.
    std::vector<zun_nn_mem_tensor> const tensors_ = {
        zun_test_rect_tensor(1, 0, 1, 16), zun_test_rect_tensor(2, 0, 1, 32), zun_test_rect_tensor(3, 0, 1, 8),
        zun_test_rect_tensor(4, 0, 1, 64)};
    // Offsets by position: {96, 0, 112, 32}. The second order gives {72, 88, 0, 8}.
    offsets const first_ = stacked(tensors_, {1, 3, 0, 2});
    offsets const second_ = stacked(tensors_, {2, 3, 0, 1});
    zun_nn_2d_memory_packing packer_;
};

// Every test gets a new fixture and so a new packer, which must start from the same fixed
// generator state.
TEST_F(RandomOrderTest, FreshPackerShufflesWithTheMinimalStandardGenerator) {
    EXPECT_EQ(pack_random(packer_), first_);
}

TEST_F(RandomOrderTest, NextPackingContinuesTheSequence) {
    pack_random(packer_);
    EXPECT_EQ(pack_random(packer_), second_);
}

TEST_F(RandomOrderTest, CopyBetweenPackingsRepeatsTheSecond) {
    pack_random(packer_);
    // The copy takes the registered tensors and the generator state with it. The two states are
    // separate afterwards: if they were shared, packing `packer_` first would move the copy on
    // past the second order.
    zun_nn_2d_memory_packing copy(packer_);
    EXPECT_EQ(pack_random(packer_), second_);
    EXPECT_EQ(pack_random(copy), second_);
}

TEST_F(RandomOrderTest, ResetKeepsTheGenerator) {
    pack_random(packer_);
    packer_.reset();
    ASSERT_EQ(zun_test_register(packer_, tensors_), 0u);
    // A reset that also restarted the generator would give `first_` here.
    EXPECT_EQ(pack_random(packer_), second_);
}

TEST_F(RandomOrderTest, OtherStrategiesDoNotDraw) {
    packer_.pack_tensors(STRAT_ASCEND_LAYER_PEAK_DEFAULT);
    packer_.pack_tensors(STRAT_ASCEND_SIZE);
    EXPECT_EQ(pack_random(packer_), first_);
}

TEST(RemoveDuplicateIndicesTest, KeepsFirstOccurrences) {
    // Starts with leftovers to show that the old contents of `out` are dropped.
    std::vector<uint32_t> out = {9, 9};
    EXPECT_EQ(zun_nn_2d_memory_packing::remove_duplicate_indices({2, 0, 2, 1, 0}, out, 3), 0u);
    EXPECT_EQ(out, (std::vector<uint32_t>{2, 0, 1}));
}

TEST(RemoveDuplicateIndicesTest, MissingValueFails) {
    std::vector<uint32_t> out;
    // The last argument is the number of values expected: with 2, both 0 and 1 must occur, and 0
    // does not. What was gathered before the failure stays in `out`.
    EXPECT_EQ(zun_nn_2d_memory_packing::remove_duplicate_indices({1, 1}, out, 2), 4u);
    EXPECT_EQ(out, (std::vector<uint32_t>{1}));
}

TEST(RemoveDuplicateIndicesTest, ValueOutsideTheBitSetFails) {
    std::vector<uint32_t> out;
    // 0 and 1 are both present, so the 5 alone causes the failure.
    EXPECT_EQ(zun_nn_2d_memory_packing::remove_duplicate_indices({0, 5, 1}, out, 2), 4u);
}

TEST(RemoveDuplicateIndicesTest, OutMayBeTheList) {
    std::vector<uint32_t> list = {1, 0, 1};
    // Input and output are the same vector, so clearing the output before the input has been read
    // would lose the list.
    EXPECT_EQ(zun_nn_2d_memory_packing::remove_duplicate_indices(list, list, 2), 0u);
    EXPECT_EQ(list, (std::vector<uint32_t>{1, 0}));
}

TEST(AllocStrategyTest, NamesAsLogged) {
    EXPECT_STREQ(zun_nn_alloc_strategy_name(STRAT_KEEP_ORDER), "STRAT_KEEP_ORDER");
    EXPECT_STREQ(zun_nn_alloc_strategy_name(STRAT_DECEND_LIFE), "STRAT_DECEND_LIFE");
    EXPECT_STREQ(zun_nn_alloc_strategy_name(STRAT_DECEND_LAYER_PEAK_DECEND_SIZE),
                 "STRAT_DECEND_LAYER_PEAK_DECEND_SIZE");
    EXPECT_STREQ(zun_nn_alloc_strategy_name(STRAT_RANDOM), "STRAT_RANDOM");
    // A value that names no strategy gives an empty string, not a null pointer, so it can be
    // streamed into a log.
    EXPECT_STREQ(zun_nn_alloc_strategy_name(22), "");
}

}  // namespace
