/*
 * Exercises the search that makes a refused node offloadable by splitting off its padding,
 * aligning its channels, or both. The tests build a small graph around a node named "n", choose a
 * checker, and then either run the whole pass or call search_best_pad directly after prepare().
 * They judge the result by status, log text, node names and a snapshot taken before the run. The
 * checker's rule and the offload factory are static state that outlives a test, so the fixture
 * resets the factory and tests set the rule themselves. The closing tests cover clone_tensors,
 * which gives a copied node tensors of its own.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_search_offload_padding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_offload_table.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/padding/zun_test_padding_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using namespace zun_test_padding;

// A checker answering by the node's shape, so that a remedied copy can pass
// where the node itself does not: ALIGNED wants input channels (tensor
// dimension 1) in multiples of 8, UNPADDED a node without padding, BOTH both;
// NEVER refuses everything; FAILS_ALIGNED refuses an unaligned node and fails
// (5) on an aligned one, as a check does that cannot read a remedied copy.
enum class rule { ALIGNED, UNPADDED, BOTH, NEVER, FAILS_ALIGNED };

class rule_checker : public zun_test_offload_table {
public:
    // Returned by reference so that a test can assign the rule without holding the checker;
    // check_offloadable reads it anew on each call. The value carries over from one test to the
    // next, so a test using this checker has to assign it first.
    static rule& current() {
        static rule r = rule::ALIGNED;
        return r;
    }
    // Gives a checker for version 4 and null otherwise, which is why the fixture's options and
    // prepare() both use 4.
    static std::unique_ptr<vorn_offload> create(int version) {
        return version == 4 ? std::make_unique<rule_checker>() : nullptr;
    }
    // Both properties are worked out first, then the rule picks among them. An input with 6
    // channels leaves 6 % 8 = 6 and is unaligned; a copy widened to 8 leaves 0 and passes ALIGNED.
    // Since needs_split is cleared on every call, a refusal here never comes with a request to
    // split.
    int check_offloadable(const zun_nn_node& node, bool& offloadable, bool& needs_split) const override {
        needs_split = false;
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
        // The rank test must stand before shape()[1], which does not exist for rank 0 or 1. Such
        // inputs, and a missing tensor, count as unaligned.
        const bool aligned = input != nullptr && input->rank() > 1 && input->shape()[1] % 8 == 0;
        const zun_nn_padding* padding = padding_of(&node);
        const bool unpadded = padding == nullptr || zun_nn_helper::has_no_padding(*padding);
        switch (current()) {
            case rule::ALIGNED: offloadable = aligned; break;
            case rule::UNPADDED: offloadable = unpadded; break;
            case rule::BOTH: offloadable = aligned && unpadded; break;
            case rule::NEVER: offloadable = false; break;
            // offloadable is false on both paths, so the status is what tells an aligned node from
            // an unaligned one.
            case rule::FAILS_ALIGNED:
                offloadable = false;
                return aligned ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
        }
        return ZUN_NN_SUCCESS;
    }
};

// The transform with a test checker factory; prepare() sets up what a pass
// sets up before its first node, for calling the steps on their own.
class search_under_test : public zun_nn_graph_transform_ixo_search_offload_padding {
public:
    // Runs after the base constructor, so this factory replaces whatever the base has set up.
    search_under_test() : zun_nn_graph_transform_ixo_search_offload_padding(*zun_nn_factory::get()) {
        mCreateOffload = &zun_test_offload_factory::create;
    }
    // Call this before run() or prepare(): prepare() keeps the checker made by the factory set at
    // that moment, and a later change would not reach it.
    void use(zun_nn_ixo_impl_rules::offload_factory create) { mCreateOffload = create; }
    // The graph is held by pointer and has to outlive the steps called afterwards.
    void prepare(zun_nn_graph& graph) {
        mGraph = &graph;
        mOffload = mCreateOffload(4);
    }
};

class SearchOffloadPaddingTest : public ::testing::Test {
protected:
    // The reset comes first because the factory's table and count are shared between tests; a test
    // fills the table only after this. Model type 1 with version 4 is the pair under which the
    // search acts, and single tests overwrite one of the two to see the pass skip or fail.
    SearchOffloadPaddingTest() {
        zun_test_offload_factory::reset();
        zun_test_accel::set_options(compiler_, {{IXO_TARGET_MODEL_TYPE, 1}, {IXO_CONFIG_VORN_VERSION, 4}});
        search_.set_compiler_internal(&compiler_);
    }
    // The pass reports its edits through changed_, which the tests read afterwards. A test that
    // does not look at the text leaves log null.
    int run(zun_test_graph& g, std::string* log = nullptr) {
        return zun_test_accel::run(search_, g, changed_, log);
    }

    // Declared before search_, which is given its address, so that it is still alive when search_
    // is destroyed.
    zun_test_options_compiler compiler_;
    search_under_test search_;
    bool changed_ = false;
};

// By default there is no padding, so the channel count alone decides: conv(6, 10) fails ALIGNED
// but passes UNPADDED, while conv(8, 8, kPadded) does the reverse.
window_desc conv(int c_in, int c_out, pad_pairs pads = {{0, 0}, {0, 0}}) {
    window_desc d;
    d.c_in = c_in;
    d.c_out = c_out;
    d.pads = std::move(pads);
    return d;
}

// With 8 input channels the pool is aligned from the start, which leaves its padding as the one
// thing a remedy can take away.
window_desc padded_maxpool(zun_nn_data_type type = ZUN_NN_INT8) {
    window_desc d;
    d.op = MAXPOOL;
    d.c_in = 8;
    d.input_type = type;
    d.pads = {{1, 1}, {1, 1}};
    return d;
}

const pad_pairs kPadded = {{1, 1}, {1, 1}};

// The skip has to come before a checker is made, hence the count of 0 as well as the unchanged
// graph.
TEST_F(SearchOffloadPaddingTest, AFloatModelIsSkipped) {
    compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, 0);
    zun_test_graph g = window_graph();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::string log;
    ASSERT_EQ(run(g, &log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log, "Search offload padding: skip for float or non vorn offload."));
    EXPECT_FALSE(changed_);
    EXPECT_EQ(zun_test_offload_factory::made(), 0);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Version 3 is an error here and not a quiet skip, unlike the model type in the test above.
TEST_F(SearchOffloadPaddingTest, AVersionWithoutCheckerGivesFive) {
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, 3);
    zun_test_graph g = window_graph();
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
}

// Uses its own transform, because the fixture has already handed the compiler to search_.
TEST_F(SearchOffloadPaddingTest, WithoutCompilerGivesFiveBeforeAnyEdit) {
    search_under_test bare;
    zun_test_graph g = window_graph();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(bare, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The table is keyed by node name and must be filled after the fixture's reset. The absence of
// "Search_" in the log shows that no remedy was even tried on a node that passes as it is.
TEST_F(SearchOffloadPaddingTest, AnOffloadableConvolutionIsLeftAlone) {
    zun_test_offload_factory::table().set("n", true);
    zun_test_graph g = window_graph();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::string log;
    ASSERT_EQ(run(g, &log), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_FALSE(zun_test::has_text(log, "Search_"));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The input grows from 6 to 8 channels through a padding node in front, and a slice node is added
// because the widened convolution must still hand on its 10 output channels.
TEST_F(SearchOffloadPaddingTest, AConvolutionThatPassesOnceAlignedIsAligned) {
    search_.use(&rule_checker::create);
    rule_checker::current() = rule::ALIGNED;
    zun_test_graph g = window_graph(conv(6, 10));
    ASSERT_TRUE(g);
    std::string log;
    ASSERT_EQ(run(g, &log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_NE(find(g, "n_channel_padding"), nullptr);
    EXPECT_NE(find(g, "n_channel_slice"), nullptr);
    EXPECT_EQ(shape_of(g["n"], ZUN_NN_PORT_INPUT, 0), (zun_nn_tensor_shape{1, 8, 4, 4}));
    EXPECT_TRUE(zun_test::has_text(log, "Search_pad: check channel align\n"));
    EXPECT_TRUE(zun_test::has_text(log, "Search_offload_padding: Perform channel align\n"));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The graph is edited although changed_ stays false, so a caller cannot take that flag as proof of
// an untouched graph. The two spatial pairs become four, with zero pairs put in front for the
// first two dimensions.
TEST_F(SearchOffloadPaddingTest, ARefusedPaddedMaxPoolHasItsPaddingSplitWithoutCounting) {
    zun_test_graph g = window_graph(padded_maxpool());
    ASSERT_TRUE(g);
    std::string log;
    ASSERT_EQ(run(g, &log), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    ASSERT_NE(find(g, "n_padding"), nullptr);
    EXPECT_EQ(*padding_of(find(g, "n_padding")), custom({{0, 0}, {0, 0}, {1, 1}, {1, 1}}));
    EXPECT_TRUE(zun_test::has_text(log, "Search_offload_padding: Perform split_pad\n"));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The accelerator's own checker refuses 32-bit pooling however it is padded.
TEST_F(SearchOffloadPaddingTest, TheRealCheckerLeavesAWidePoolToTheFallback) {
    // The input already has 8 channels, so no channel padding is expected, only the split that a
    // refused max pool falls back to.
    search_.use(&vorn_offload::create);
    zun_test_graph g = window_graph(padded_maxpool(ZUN_NN_INT32));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_NE(find(g, "n_padding"), nullptr);
    EXPECT_EQ(find(g, "n_channel_padding"), nullptr);
}

// Version 4 tries no split: a convolution refused for its padding stays.
TEST_F(SearchOffloadPaddingTest, AtVersionFourPaddingAloneIsNotSplit) {
    // The 8 channels are aligned already, so alignment cannot help. Called directly,
    // search_best_pad does split this same node, as the row "split_alone" shows; it is the pass at
    // this version that does not go that way.
    search_.use(&rule_checker::create);
    rule_checker::current() = rule::UNPADDED;
    zun_test_graph g = window_graph(conv(8, 8, kPadded));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A check that fails on the aligned copy says the alignment does not help:
// the node stays as it is and the pass goes on.
TEST_F(SearchOffloadPaddingTest, ACheckFailingOnTheCopyLeavesTheNodeAlone) {
    // The node itself, with 6 channels, is refused with success; only the copy widened to 8 makes
    // the check return an error. That error must not become the status of the pass.
    search_.use(&rule_checker::create);
    rule_checker::current() = rule::FAILS_ALIGNED;
    zun_test_graph g = window_graph(conv(6, 10));
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// One case for search_best_pad. done says whether a remedy passed, which is not the same as
// whether nodes were added: the max pool fallback adds one with done false.
struct best_pad_row {
    std::string name;
    rule answer;
    window_desc desc;
    bool done;
    std::vector<std::string> added;  // nodes the remedy added
    std::string performed;           // the "Perform" line logged
};
// Lets the test framework print a failing row by its name instead of as raw bytes.
void PrintTo(const best_pad_row& row, std::ostream* os) { *os << row.name; }

class SearchBestPadTest : public SearchOffloadPaddingTest, public ::testing::WithParamInterface<best_pad_row> {};

TEST_P(SearchBestPadTest, AppliesTheFirstRemedyThatPasses) {
    const best_pad_row& row = GetParam();
    search_.use(&rule_checker::create);
    rule_checker::current() = row.answer;
    zun_test_graph g = window_graph(row.desc);
    ASSERT_TRUE(g);
    const std::vector<std::string> before = zun_test_node_names(*g.graph);
    // Has to follow use(), since it creates the checker from the chosen factory.
    search_.prepare(*g.graph);
    // Starts as the opposite of the expected answer, so a call that never writes done fails the
    // comparison below.
    bool done = !row.done;
    int status = -1;
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = search_.search_best_pad(*g["n"], done); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(done, row.done);
    // Nodes are told apart by name, and both lists are sorted, so the order in which a remedy
    // inserts its nodes does not matter.
    std::vector<std::string> added;
    for (const std::string& name : zun_test_node_names(*g.graph)) {
        if (std::find(before.begin(), before.end(), name) == before.end()) {
            added.push_back(name);
        }
    }
    EXPECT_EQ(sorted(added), sorted(row.added));
    EXPECT_TRUE(zun_test::has_text(log, "Search_Best_Pad\n"));
    EXPECT_TRUE(zun_test::has_text(log, row.performed)) << log;
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Each row makes a different step of the search the one that counts. For "split_and_align" the
// node has 6 channels and padding: splitting alone leaves 6 % 8 = 6, aligning alone leaves the
// padding, and only both together pass. The two convolution rows with done false go through all
// three attempts and must leave no nodes behind, whether the copies are refused or their checks
// fail. The max pool is refused too, yet its padding is still split off, with done false.
INSTANTIATE_TEST_SUITE_P(
    Rows, SearchBestPadTest,
    ::testing::Values(
        best_pad_row{"split_alone", rule::UNPADDED, conv(8, 8, kPadded), true, {"n_padding"},
                     "Search_offload_padding: Perform split_pad\n"},
        best_pad_row{"align_alone",
                     rule::ALIGNED,
                     conv(6, 10),
                     true,
                     {"n_channel_padding", "n_weight_padding", "n_channel_slice"},
                     "Search_offload_padding: Perform channel align\n"},
        best_pad_row{"split_and_align",
                     rule::BOTH,
                     conv(6, 10, kPadded),
                     true,
                     {"n_padding", "n_channel_padding", "n_weight_padding", "n_channel_slice"},
                     "Search_offload_padding: Perform split_pad and channel align\n"},
        best_pad_row{"refused_conv_stays_after_all_three", rule::NEVER, conv(6, 10, kPadded), false, {},
                     "Search_pad: check split and channel align\n"},
        best_pad_row{"checks_failing_on_copies_count_as_refusals", rule::FAILS_ALIGNED, conv(6, 10, kPadded),
                     false, {}, "Search_pad: check split and channel align\n"},
        best_pad_row{"maxpool_fallback", rule::NEVER, padded_maxpool(), false, {"n_padding"},
                     "Search_offload_padding: Perform split_pad\n"}),
    zun_test_row_name());

// ---- clone_tensors -------------------------------------------------------------------------

TEST(CloneTensorsTest, CopiesEveryTensorWithItsOwnData) {
    // The fused convolution has a fourth input port, which is left empty here to show that an
    // optional port without a tensor is passed over and stays null in the copy.
    window_desc d;
    d.op = FUSED_CONVOLUTION;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    const zun_nn_node& node = *g["n"];
    std::unique_ptr<zun_nn_node> copy(node.clone());
    ASSERT_NE(copy, nullptr);
    // The post-processing port is optional and empty here.
    ASSERT_EQ(clone_tensors(node, *copy), ZUN_NN_SUCCESS);
    for (int i : {0, 1, 2}) {
        const zun_nn_tensor* own = copy->get_tensor(ZUN_NN_PORT_INPUT, i);
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, node.get_tensor(ZUN_NN_PORT_INPUT, i));
        EXPECT_EQ(own->shape(), node.get_tensor(ZUN_NN_PORT_INPUT, i)->shape());
    }
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 3), nullptr);
    zun_nn_tensor* weight = copy->get_tensor(ZUN_NN_PORT_INPUT, 1);
    // A different storage address with equal contents proves a deep copy: edits to the copy's
    // weight cannot reach the node in the graph.
    EXPECT_NE(weight->storage().data, node.get_tensor(ZUN_NN_PORT_INPUT, 1)->storage().data);
    EXPECT_EQ(zun_test::read_raw<int8_t>(*weight), counting<int8_t>(60, 100));
}

TEST(CloneTensorsTest, ARequiredPortWithoutTensorGivesFive) {
    window_desc d;
    d.bias = false;
    zun_test_graph g = window_graph(d);
    ASSERT_TRUE(g);
    // Taking away the edge from "w" leaves input port 1 without a tensor. Unlike the empty port in
    // the test above, this one is required, so the copy must fail.
    ASSERT_EQ(g.graph->remove_edge(*g["w"], 0, *g["n"], 1), ZUN_NN_SUCCESS);
    std::unique_ptr<zun_nn_node> copy(g["n"]->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(clone_tensors(*g["n"], *copy), ZUN_NN_ERR_INVALID);
}

}  // namespace
