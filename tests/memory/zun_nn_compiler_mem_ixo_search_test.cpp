// The stage's exhaustive search, its time-out and its fallbacks, with the
// search clock scripted in every test.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "memory/zun_nn_compiler_mem_ixo.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_search_clock.h"
#include "tests/memory/zun_test_legacy_planning.h"

namespace {

constexpr char kFallback[] = "INFO: Exhaustive search timed out, falling back to first fit memory planning.\n";
// A clock reading past every time-out the stage sets.
constexpr uint64_t kLate = 10;

// Compiles a stage without training stage, graph inputs and outputs kept
// out of the pool, by the given strategy; the status and the log.
struct planned {
    int status;
    std::string log;
};
planned plan(zun_test_lowered& m, zun_nn_compiler_mem_ixo& stage, uint32_t mode = 0) {
    m.property(IXO_CONFIG_MEM_PLANNING) = mode;
    m.property(IXO_CONFIG_EXCLUDE_IO) = 1;
    planned p{-1, ""};
    p.log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { p.status = stage.compile(*m.graph.graph); });
    return p;
}

// ---- the time-out by node count ---------------------------------------------------------

// in, then n - 2 ops each writing a 16-byte record from the one before, then
// out: n nodes. The first op reads the graph input; the last writes the
// graph output. The search solves it at once: each record at the top of the
// first free chunk of a 32-byte pool, so the first op's record sits at 16
// (first fit: at 0). Returns the first op's record.
ixo_tensor* chain_of(zun_test_lowered& m, int n) {
    ixo_tensor* previous = m.record(kGraphInput, 16);
    m.input("in", previous);
    ixo_tensor* first = nullptr;
    for (int i = 1; i <= n - 2; ++i) {
        ixo_tensor* next = m.record(i == n - 2 ? kGraphOutput : kScratch, 16);
        m.op("op" + std::to_string(i), {{previous}, {next}, {}, {}});
        first = first == nullptr ? next : first;
        previous = next;
    }
    m.output("out", previous);
    m.install();
    return first;
}

struct node_count_case {
    char const* name;
    int nodes;
    bool falls_back;
};
void PrintTo(node_count_case const& c, std::ostream* os) { *os << c.name; }

const node_count_case kNodeCounts[] = {
    {"nodes_99_get_5_seconds", 99, false},
    {"nodes_100_get_1_second", 100, true},
};

class SearchTimeOut : public ::testing::TestWithParam<node_count_case> {};

TEST_P(SearchTimeOut, ClockAtTwoSecondsStopsOnlyTheShortSearch) {
    node_count_case const& c = GetParam();
    zun_test_lowered m;
    ixo_tensor const* first = chain_of(m, c.nodes);
    zun_test_search_clock_script clock({2});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    planned const p = plan(m, stage);
    ASSERT_EQ(p.status, ZUN_NN_SUCCESS) << p.log;
    EXPECT_TRUE(zun_test::has_text(p.log, "INFO: Total Nodes: " + std::to_string(c.nodes) + "\n"));
    EXPECT_EQ(zun_test::has_text(p.log, kFallback), c.falls_back);
    EXPECT_EQ(zun_test::has_text(p.log, "memory planner exhaustive search"), !c.falls_back);
    EXPECT_EQ(first->offset, c.falls_back ? 0u : 16u);
    EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), 32u);
    EXPECT_EQ(zun_test_check_stage_plan(stage, m.compiler), "");
}

INSTANTIATE_TEST_SUITE_P(Search, SearchTimeOut, ::testing::ValuesIn(kNodeCounts), zun_test_row_name());

// ---- exhausted like timed out -------------------------------------------------------------

// a writes 32 records of 16 bytes at once, more than the search places in
// one step; sink reads them all. After the graph input's node (`with_input`)
// that step is not the first, so every combination fails (11); as the first
// step it ends the search with 5.
std::vector<ixo_tensor*> wide(zun_test_lowered& m, bool with_input = true) {
    std::vector<ixo_tensor*> records;
    for (int i = 0; i < 32; ++i) {
        records.push_back(m.record(kScratch, 16));
    }
    std::vector<ixo_tensor*> read;
    if (with_input) {
        read.push_back(m.record(kGraphInput, 16));
        m.input("in", read.back());
    }
    m.op("a", {read, records, {}, {}});
    m.op("sink", {records, {}, {}, {}});
    m.install();
    return records;
}

struct give_up_case {
    char const* name;
    uint64_t clock;
    bool warned;  // the search's own time-out warning
};
void PrintTo(give_up_case const& c, std::ostream* os) { *os << c.name; }

const give_up_case kGiveUps[] = {
    {"exhausted", 0, false},
    {"timed_out", kLate, true},
};

class SearchGivesUp : public ::testing::TestWithParam<give_up_case> {};

TEST_P(SearchGivesUp, FallsBackToFirstFit) {
    give_up_case const& c = GetParam();
    zun_test_lowered m;
    std::vector<ixo_tensor*> const records = wide(m);
    zun_test_search_clock_script clock({c.clock});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    planned const p = plan(m, stage);
    ASSERT_EQ(p.status, ZUN_NN_SUCCESS) << p.log;
    EXPECT_TRUE(zun_test::has_text(p.log, kFallback)) << p.log;
    EXPECT_EQ(zun_test::has_text(p.log, "WARNING: Exhuastive search memory plan timed out!"), c.warned);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]->offset, 16 * i) << i;
    }
    EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), 512u);
    EXPECT_EQ(zun_test_check_stage_plan(stage, m.compiler), "");
}

INSTANTIATE_TEST_SUITE_P(Search, SearchGivesUp, ::testing::ValuesIn(kGiveUps), zun_test_row_name());

TEST(Search, TooManyRecordsInTheFirstStepFailTheStage) {
    zun_test_lowered m;
    wide(m, false);
    zun_test_search_clock_script clock({0});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    m.property(IXO_SCRATCH_MEM_SIZE) = 777;
    planned const p = plan(m, stage);
    EXPECT_EQ(p.status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(zun_test::has_text(p.log, kFallback));
    EXPECT_TRUE(zun_test::has_text(p.log, "ERROR: Memory planning stage failed!\n"));
    EXPECT_EQ(stage.scratch_size(), 0xFFFFFFFFu);
    EXPECT_EQ(stage.persistent_size(), 0xFFFFFFFFu);
    EXPECT_EQ(stage.constant_size(), 0xFFFFFFFFu);
    EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), 777u);
}

// ---- which fallback wins ------------------------------------------------------------------

// "make" writes five records (sizes `blocks`: A, G1, B, G2, C, placed one
// after the other); "gaps" reads G1 and G2, so the heap keeps A, B and C with
// two gaps between them; then one op per entry of `later` writes a record of
// that size; "sink" reads A, B, C and the later records. Returns the later
// records.
std::vector<ixo_tensor*> gapped(zun_test_lowered& m, std::vector<uint32_t> const& blocks,
                                std::vector<uint32_t> const& later) {
    std::vector<ixo_tensor*> made;
    for (uint32_t size : blocks) {
        made.push_back(m.record(kScratch, size));
    }
    m.op("make", {{}, made, {}, {}});
    m.op("gaps", {{made[1], made[3]}, {}, {}, {}});
    std::vector<ixo_tensor*> kept = {made[0], made[2], made[4]};
    std::vector<ixo_tensor*> written;
    for (size_t i = 0; i < later.size(); ++i) {
        written.push_back(m.record(kScratch, later[i]));
        m.op("later" + std::to_string(i), {{}, {written.back()}, {}, {}});
        kept.push_back(written.back());
    }
    m.op("sink", {kept, {}, {}, {}});
    m.install();
    return written;
}

struct fallback_case {
    char const* name;
    std::vector<uint32_t> blocks;
    std::vector<uint32_t> later;
    std::vector<uint32_t> scratch;  // first, best and worst fit's scratch sizes
    std::vector<uint32_t> offsets;  // of the later records, as the stage leaves them
    char const* winner;
};
void PrintTo(fallback_case const& c, std::ostream* os) { *os << c.name; }

// Blocks 8, 64, 8, 32, 8: A [0, 8), B [72, 80), C [112, 120); gaps of 64 at
// 8 and 32 at 80. Blocks 8, 32, 8, 48, 8: A [0, 8), B [40, 48), C [96, 104);
// gaps of 32 at 8 and 48 at 48.
const fallback_case kFallbacks[] = {
    // 32: first and worst fit take the 64 gap, best fit the 32 one; all 120.
    {"tie_keeps_first_fit", {8, 64, 8, 32, 8}, {32}, {120, 120, 120}, {8}, "first_fit"},
    // Then 64: only best fit still has a 64 gap; the others append at 120.
    {"best_fit_smaller", {8, 64, 8, 32, 8}, {32, 64}, {184, 120, 184}, {80, 8}, "best_fit"},
    // 16, 32: first fit 8 and 48, worst fit 48 and 8; both 104.
    {"worst_fit_equal", {8, 32, 8, 48, 8}, {16, 32}, {104, 104, 104}, {8, 48}, "first_fit"},
    // Then 32: worst fit has 32 left at 64, the others append at 104.
    {"worst_fit_smaller", {8, 32, 8, 48, 8}, {16, 32, 32}, {136, 136, 104}, {48, 8, 64}, "worst_fit"},
};

class Fallback : public ::testing::TestWithParam<fallback_case> {};

TEST_P(Fallback, StrictlySmallerScratchWinsAndEarlierManagerKeepsATie) {
    fallback_case const& c = GetParam();
    zun_test_lowered m;
    std::vector<ixo_tensor*> const written = gapped(m, c.blocks, c.later);
    zun_test_search_clock_script clock({kLate});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    planned const p = plan(m, stage);
    ASSERT_EQ(p.status, ZUN_NN_SUCCESS) << p.log;

    char const* const names[] = {"first_fit", "best_fit", "worst_fit"};
    size_t at = p.log.find(kFallback);
    ASSERT_NE(at, std::string::npos) << p.log;
    for (size_t i = 0; i < 3; ++i) {
        std::string const line = std::string("INFO: memory planner ") + names[i] +
                                 " -> scratch_size: " + std::to_string(c.scratch[i]) +
                                 ", persist_size: 0, const_size: 0\n";
        size_t const found = p.log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << p.log;
        at = found;
    }
    std::vector<uint32_t> offsets;
    for (ixo_tensor const* record : written) {
        offsets.push_back(record->offset);
    }
    EXPECT_EQ(offsets, c.offsets) << "winner " << c.winner;
    uint32_t const smallest = *std::min_element(c.scratch.begin(), c.scratch.end());
    EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), smallest);
    EXPECT_EQ(stage.scratch_size(), smallest);
    EXPECT_EQ(zun_test_check_stage_plan(stage, m.compiler), "");
}

INSTANTIATE_TEST_SUITE_P(Search, Fallback, ::testing::ValuesIn(kFallbacks), zun_test_row_name());

TEST(Fallback, WinnerWhoseOffsetsCannotBeWrittenFailsTheStage) {
    // A buffer only a weight list names is never allocated, so no manager
    // places it; first fit wins and cannot write it.
    zun_test_lowered m;
    gapped(m, {8, 64, 8, 32, 8}, {32});
    m.targets[0]->list(IXO_TENSOR_KIND_WEIGHT).push_back(m.record(kScratch, 4));
    zun_test_search_clock_script clock({kLate});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    m.property(IXO_SCRATCH_MEM_SIZE) = 777;
    planned const p = plan(m, stage);
    EXPECT_EQ(p.status, ZUN_NN_ERR_FAILED);
    EXPECT_TRUE(zun_test::has_text(p.log, "INFO: Failed to create memory plan for manager first_fit\n")) << p.log;
    EXPECT_FALSE(zun_test::has_text(p.log, "memory planner best_fit"));
    EXPECT_TRUE(zun_test::has_text(p.log, "ERROR: Memory planning stage failed!\n"));
    EXPECT_EQ(stage.scratch_size(), 120u);
    EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), 777u);
}

// ---- an empty scratch record ------------------------------------------------------------------

// b writes an empty record from the graph input; c reads it and writes the
// graph output: the only scratch record, alone in a pool of 0 bytes.
struct empty_case {
    char const* name;
    uint32_t mode;
    int status;
};
void PrintTo(empty_case const& c, std::ostream* os) { *os << c.name; }

const empty_case kEmpties[] = {
    {"search_accepts", 0, ZUN_NN_SUCCESS},   {"no_reuse_refuses", 1, ZUN_NN_ERR_FAILED},
    {"first_fit_refuses", 2, ZUN_NN_ERR_FAILED}, {"best_fit_refuses", 3, ZUN_NN_ERR_FAILED},
    {"worst_fit_refuses", 4, ZUN_NN_ERR_FAILED},
};

class EmptyScratch : public ::testing::TestWithParam<empty_case> {};

TEST_P(EmptyScratch, OnlyTheSearchPlacesIt) {
    empty_case const& c = GetParam();
    zun_test_lowered m;
    ixo_tensor* x = m.record(kGraphInput, 16);
    ixo_tensor* empty = m.record(kScratch, 0);
    ixo_tensor* z = m.record(kGraphOutput, 16);
    m.input("in", x);
    m.op("b", {{x}, {empty}, {}, {}});
    m.op("c", {{empty}, {z}, {}, {}});
    m.output("out", z);
    m.install();
    zun_test_search_clock_script clock({0});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    planned const p = plan(m, stage, c.mode);
    EXPECT_EQ(p.status, c.status) << p.log;
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(empty->offset, 0u);
        EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Search, EmptyScratch, ::testing::ValuesIn(kEmpties), zun_test_row_name());

// ---- the same model, the same plan ------------------------------------------------------------

class SamePlan : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SamePlan, TwoCompilersWriteTheSameOffsetsFlagsAndSizes) {
    uint32_t const mode = GetParam();
    zun_test_lowered first;
    zun_test_lowered second;
    zun_test_stage_model(first);
    zun_test_stage_model(second);
    zun_test_search_clock_script clock({0});
    zun_nn_compiler_mem_ixo one(first.compiler, nullptr);
    zun_nn_compiler_mem_ixo other(second.compiler, nullptr);
    ASSERT_EQ(plan(first, one, mode).status, ZUN_NN_SUCCESS);
    ASSERT_EQ(plan(second, other, mode).status, ZUN_NN_SUCCESS);
    ASSERT_EQ(first.records.owned.size(), second.records.owned.size());
    for (size_t i = 0; i < first.records.owned.size(); ++i) {
        EXPECT_EQ(first.records.owned[i]->offset, second.records.owned[i]->offset) << i;
        EXPECT_EQ(first.records.owned[i]->flags, second.records.owned[i]->flags) << i;
    }
    for (uint32_t p : {IXO_SCRATCH_MEM_SIZE, IXO_PERSIST_MEM_SIZE, IXO_CONSTANT_MEM_SIZE}) {
        EXPECT_EQ(first.property(p), second.property(p)) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SamePlan, ::testing::Values(0u, 1u, 2u, 3u, 4u));

}  // namespace
