// The fixed-sequence graph-transform stages and the switches of every
// table-driven stage: the sequences read back as names, the enabled flags the
// properties give, the directions of the transpose movements, and the
// snapshots of a recurring transform.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compiler/stages/zun_nn_compiler_transform_superop.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "tests/compiler/stages/zun_test_graph_stages.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_graph_stages;

// ---------------------------------------------------------------- sequences

class SequenceInitTest : public ::testing::TestWithParam<init_case> {};

// Every id of the sequence is added, in order, whatever the others gave.
TEST_P(SequenceInitTest, BuildsTheSequence) { check_init(GetParam()); }

// The expected vectors fix the order as well as the membership: "unsup_op_gt" adds id 9 only after
// 11, "misc_gt" starts at 1 and has no id 0, and "prequant_gt" opens with 12. Moving a transform
// within a stage therefore means moving its id here too.
INSTANTIATE_TEST_SUITE_P(
    Stages, SequenceInitTest,
    ::testing::Values(init_case{"prequant_gt", "prequant_gt", {}, {12, 7, 8, 9, 5, 0, 1, 2, 3, 4, 6, 10, 11}, false},
                      init_case{"unsup_op_gt",
                                "unsup_op_gt",
                                {},
                                {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 9, 12, 13, 14, 15, 16, 17, 18, 19},
                                false},
                      init_case{"misc_gt", "misc_gt", {}, {1, 2, 6, 3, 4, 5}, false},
                      // 41 transforms: five of id 4, three each of 7 and 24, two of 10.
                      init_case{"superop_gt",
                                "superop_gt",
                                {},
                                {0,  4,  24, 14, 15, 23, 32, 33, 1,  2, 3,  26, 7,  24, 4,  5,  6,  7, 8,  9, 34,
                                 35, 28, 36, 17, 10, 16, 11, 18, 24, 7, 10, 4,  31, 19, 12, 21, 22, 4, 27, 4},
                                false},
                      // 21 transforms: two each of ids 4 and 8.
                      init_case{"offload_gt",
                                "offload_gt",
                                {},
                                {5, 0, 14, 1, 6, 15, 3, 2, 4, 19, 10, 7, 8, 12, 13, 9, 8, 4, 16, 17, 18},
                                false},
                      init_case{"layout_gt", "layout_gt", {}, {8, 0, 1, 3, 4, 5, 9, 6, 7, 2}, false}),
    zun_test_row_name());

// ---------------------------------------------------------------- switches

// One id built under some properties: the transform's name and enabled flag.
struct switch_case {
    const char* name;
    // Key handed to table_of(), which gives the stage's factory, its add function and the ids that
    // cannot be built.
    const char* stage;
    int id;
    // The one property the row sets through options(); value is what it is set to.
    zun_nn_compiler_property property;
    uint32_t value;
    // Expected name, checked next to the flag because an id does not fix the transform: id 15 of
    // "ixo_specific" gives "supernode_activation_fold" at fusion 2 and "conv_relu_fold" at 0.
    const char* transform;
    bool enabled;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// switch_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const switch_case& row, std::ostream* os) { *os << row.name; }

class SwitchTest : public ::testing::TestWithParam<switch_case> {};

// Adds a single id to a fresh stage without calling init(), so the row depends on the property
// alone and not on the rest of the stage's sequence.
TEST_P(SwitchTest, SetsTheEnabledFlag) {
    const switch_case& row = GetParam();
    const stage_table table = table_of(row.stage);
    // Has to come before add(), which would otherwise be asked for an id the table lists as
    // unbuilt. GTEST_SKIP returns from the test, so such a row shows as skipped, not as failed.
    if (table.unbuilt.count(row.id) != 0) {
        GTEST_SKIP() << "the transform class of this row is not built yet";
    }
    // Declared before the stage that is made from it, so it is destroyed after the stage.
    auto compiler = options({{row.property, row.value}});
    auto stage = table.handle.make(*compiler);
    ASSERT_EQ(table.handle.add(*stage, row.id), ZUN_NN_SUCCESS);
    // The stage held nothing before add(), so the last transform is the one this row asked for.
    // The ASSERT above matters: back() on an empty container is undefined.
    const auto& transform = stage->transforms().back();
    EXPECT_EQ(transform->name(), row.transform);
    EXPECT_EQ(transform->is_enabled(), row.enabled);
}

// Most switches have a row for zero and one for a non-zero value, so a flag that ignores its
// property fails one of the two. Values above 1 tell "non-zero" from "exactly 1": matmul-add fold
// at 5 is on in "generic_gt" and off in "prequant_gt".
const std::vector<switch_case> kSwitchCases = {
    // "ixo_specific": layer fusion chooses the activation fold and switches
    // super-node formation and the quantize-into-activation fold.
    {"ixo_fusion_folds_act", "ixo_specific", 15, IXO_ENABLE_LAYER_FUSION, 2, "supernode_activation_fold", true},
    {"ixo_no_fusion_folds_relus", "ixo_specific", 15, IXO_ENABLE_LAYER_FUSION, 0, "conv_relu_fold", true},
    {"ixo_no_fusion_no_supernodes", "ixo_specific", 16, IXO_ENABLE_LAYER_FUSION, 0, "to_supernodes", false},
    {"ixo_fusion_supernodes", "ixo_specific", 16, IXO_ENABLE_LAYER_FUSION, 1, "to_supernodes", true},
    {"ixo_no_fusion_no_quant_fold", "ixo_specific", 18, IXO_ENABLE_LAYER_FUSION, 0, "quantize_into_activation_fold",
     false},
    {"ixo_fusion_quant_fold", "ixo_specific", 18, IXO_ENABLE_LAYER_FUSION, 1, "quantize_into_activation_fold", true},
    {"ixo_no_pad_split", "ixo_specific", 4, IXO_CONFIG_PAD_SPLIT, 0, "pad_split", false},
    {"ixo_pad_split", "ixo_specific", 4, IXO_CONFIG_PAD_SPLIT, 3, "pad_split", true},
    {"ixo_no_pad_fold", "ixo_specific", 6, IXO_CONFIG_PAD_SPLIT, 0, "pad_fold", false},
    {"ixo_pad_fold", "ixo_specific", 6, IXO_CONFIG_PAD_SPLIT, 1, "pad_fold", true},
    {"ixo_no_channel_align", "ixo_specific", 12, IXO_CONFIG_ENABLE_CHANNEL_ALIGN, 0, "channel_align", false},
    {"ixo_channel_align", "ixo_specific", 12, IXO_CONFIG_ENABLE_CHANNEL_ALIGN, 1, "channel_align", true},
    // The two folds: any non-zero value in "generic_gt", only 1 in
    // "prequant_gt".
    {"generic_matmul_add_5", "generic_gt", 3, IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD, 5, "matmul_add_folded", true},
    {"generic_matmul_add_0", "generic_gt", 3, IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD, 0, "matmul_add_folded", false},
    {"generic_batchnorm_2", "generic_gt", 4, IXO_CONFIG_ENABLE_BN_FOLD, 2, "batchnorm_folded", true},
    {"generic_batchnorm_0", "generic_gt", 4, IXO_CONFIG_ENABLE_BN_FOLD, 0, "batchnorm_folded", false},
    {"prequant_matmul_add_5", "prequant_gt", 3, IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD, 5, "matmul_add_folded", false},
    {"prequant_matmul_add_1", "prequant_gt", 3, IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD, 1, "matmul_add_folded", true},
    {"prequant_batchnorm_2", "prequant_gt", 4, IXO_CONFIG_ENABLE_BN_FOLD, 2, "batchnorm_folded", false},
    {"prequant_batchnorm_1", "prequant_gt", 4, IXO_CONFIG_ENABLE_BN_FOLD, 1, "batchnorm_folded", true},
    // No switch: stays as constructed, whatever the fold options say.
    {"generic_custom_prelu_stays_off", "generic_gt", 9, IXO_CONFIG_ENABLE_BN_FOLD, 1, "fold_custom_prelu", false},
    {"offload_no_broadcast", "offload_gt", 18, IXO_CONFIG_TENSOR_BROADCAST, 0, "const_tensor_broadcast", false},
    {"offload_broadcast", "offload_gt", 18, IXO_CONFIG_TENSOR_BROADCAST, 4, "const_tensor_broadcast", true},
    {"final_flow_control_on", "final_gt", 0, IXO_CONFIG_INCREMENTAL, 0, "insert_flow_control", true},
    {"layout_io_transpose_fold_on", "layout_gt", 9, IXO_CONFIG_ENABLE_ROI, 0, "io_transpose_fold", true},
};
INSTANTIATE_TEST_SUITE_P(Stages, SwitchTest, ::testing::ValuesIn(kSwitchCases), zun_test_row_name());

// A fixed-sequence init applies the switch to the transform it adds.
TEST(SwitchTest, SequenceInitReadsTheProperty) {
    // A new compiler and stage are made on each turn, so the second init() starts from an empty
    // list and reads the new value.
    for (uint32_t broadcast : {0u, 1u}) {
        auto compiler = options({{IXO_CONFIG_TENSOR_BROADCAST, broadcast}});
        auto stage = table_of("offload_gt").handle.make(*compiler);
        stage->init();
        ASSERT_FALSE(stage->transforms().empty());
        // The "offload_gt" sequence ends with id 18, the same id the offload rows of the switch
        // table build on its own. An id appended after it would make this look at the wrong
        // transform.
        const auto& last = stage->transforms().back();
        EXPECT_EQ(last->name(), "const_tensor_broadcast");
        EXPECT_EQ(last->is_enabled(), broadcast != 0);
    }
}

// ---------------------------------------------------------------- transpose
// movement

using zun_test_movement::input;
using zun_test_movement::op;
using zun_test_movement::output;
using zun_test_movement::shaped;

// Output axis i takes input axis perm[i], so {1, 4, 8, 8} becomes {1, 8, 8, 4} and {1, 3, 4, 5}
// becomes {1, 4, 5, 3}.
const std::vector<int32_t> kToChannelsLast = {0, 2, 3, 1};

// in -> first -> second -> out, "t" permuting to channels-last.
zun_test_graph two_ops(const zun_test_kit_node& first, const zun_test_kit_node& second,
                       const zun_nn_tensor_shape& in_shape) {
    // The node order given here is the edge order. The shapes are stated by the callers, so they
    // must agree with kToChannelsLast on both sides of "t".
    zun_test_graph g = zun_test_movement::line({input(shaped(in_shape)), first, second, output(3)});
    // A failed build is passed back untouched, and the test's ASSERT_TRUE(g) reports it.
    if (g) {
        zun_test_movement::set_permutation(g, "t", kToChannelsLast);
    }
    return g;
}
// The relu works on the channels-first shape because it runs before the transpose. With only the
// graph output behind "t", the relu above it is the one operation it could trade places with.
zun_test_graph relu_then_transpose() {
    return two_ops(op("relu", 1, RELU, shaped({1, 4, 8, 8})), op("t", 2, TRANSPOSE, shaped({1, 8, 8, 4})),
                   {1, 4, 8, 8});
}
// The mirror of relu_then_transpose(): the relu already sees channels-last data, so only a
// downward move has an operation to cross.
zun_test_graph transpose_then_relu() {
    return two_ops(op("t", 1, TRANSPOSE, shaped({1, 8, 8, 4})), op("relu", 2, RELU, shaped({1, 8, 8, 4})),
                   {1, 4, 8, 8});
}
// The pad grows H by 2 and W by 4 after the transpose.
zun_test_graph transpose_then_pad() {
    zun_test_graph g =
        two_ops(op("t", 1, TRANSPOSE, shaped({1, 4, 5, 3})), op("pad", 2, PAD, shaped({1, 6, 9, 3})), {1, 3, 4, 5});
    // The record is looked up only in a graph that was built; a null record leaves the pad as the
    // kit made it.
    auto* record = g ? zun_test_record<zun_nn_pad_properties>(g, "pad") : nullptr;
    if (record != nullptr) {
        record->padding().type = ZUN_NN_PADDING_CUSTOM;
        // One {before, after} pair per axis, in the channels-last order the pad sees: H is 4 + 1 +
        // 1 = 6 and W is 5 + 2 + 2 = 9, which gives the declared {1, 6, 9, 3}. A move across the
        // pad has to reorder these pairs as well.
        record->padding().pads = {{0, 0}, {1, 1}, {2, 2}, {0, 0}};
    }
    return g;
}

// One run of a stage's transpose movement on a graph: whether it moved.
struct movement_case {
    const char* name;
    const char* stage;
    int id;
    // A builder and not a graph, so each row runs on a graph of its own; the transform may rewrite
    // what it is given.
    std::function<zun_test_graph()> graph;
    // Expected value of the changed flag. A transform that finds nothing to move still returns
    // success, so the status alone could not tell the cases apart.
    bool moved;
};
void PrintTo(const movement_case& row, std::ostream* os) { *os << row.name; }

class TransposeMovementTest : public ::testing::TestWithParam<movement_case> {};

TEST_P(TransposeMovementTest, MovesTheWayTheStageSays) {
    const movement_case& row = GetParam();
    const stage_table table = table_of(row.stage);
    zun_test_options_compiler compiler;
    auto stage = table.handle.make(compiler);
    ASSERT_EQ(table.handle.add(*stage, row.id), ZUN_NN_SUCCESS);
    // Guards the ids in the table: if a stage's numbering shifts, the row stops here and does not
    // pass or fail on some other transform.
    ASSERT_EQ(stage->transforms().back()->name(), "move_transpose");
    zun_test_graph g = row.graph();
    ASSERT_TRUE(g);
    // Starts false, so a true afterwards can only come from the run.
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(*stage->transforms().back(), *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.moved);
}

// Each stage is tried on a graph it should change and on at least one it should leave alone. For
// "layout_gt" the relu and pad rows differ in what follows the transpose, which pins the refusal
// on the pad and not on the direction.
INSTANTIATE_TEST_SUITE_P(Stages, TransposeMovementTest,
                         ::testing::Values(
                             // "superop_gt" moves down, across pads too.
                             movement_case{"superop_down_across_pad", "superop_gt", 5, transpose_then_pad, true},
                             movement_case{"superop_not_up", "superop_gt", 5, relu_then_transpose, false},
                             // "offload_gt" moves up.
                             movement_case{"offload_up", "offload_gt", 14, relu_then_transpose, true},
                             movement_case{"offload_not_down", "offload_gt", 14, transpose_then_relu, false},
                             // "layout_gt" moves down, but never across a pad.
                             movement_case{"layout_down", "layout_gt", 3, transpose_then_relu, true},
                             movement_case{"layout_not_across_pad", "layout_gt", 3, transpose_then_pad, false},
                             movement_case{"layout_not_up", "layout_gt", 3, relu_then_transpose, false}),
                         zun_test_row_name());

// ---------------------------------------------------------------- snapshots

// A scalar's layout is filled in again on every run, so rectification
// reports a change each time: each of the five rectifications of
// "superop_gt" leaves its own snapshot, counted on.
TEST(SuperopSnapshotTest, EachRectificationWritesItsOwnSnapshot) {
    // Set up before the stage runs, since the snapshots are expected in this directory and files()
    // is compared with the complete list.
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    auto compiler = options({{ZUN_NN_COMPILE_PROP_DUMP, 1}});
    zun_nn_compiler_transform_superop stage(*compiler);
    stage.init();
    size_t rectifications = 0;
    // init() adds all 41 transforms. Switching off everything but the rectifications leaves no
    // other transform to change the graph or write a snapshot between them.
    for (const auto& transform : stage.transforms()) {
        const bool rectify = transform->name() == "rectify_graph";
        rectifications += rectify ? 1 : 0;
        transform->enable_transform(rectify);
    }
    // Ties the five expected files to five enabled transforms, matching the five uses of id 4 in
    // the sequence. If the sequence gains or loses one, this fails before the file list does.
    ASSERT_EQ(rectifications, 5u);
    // The empty shape makes both tensors scalars, which is what keeps every rectification
    // reporting a change.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, shaped({})}, {"n", 1, OP_NODE, RELU, shaped({})}, {"out", 2, OUTPUT_NODE}},
        {{"in", "n", "out"}});
    ASSERT_TRUE(g);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    // The number in a file name counts snapshots, not places in the sequence: it runs from 0 to 4
    // although 36 disabled transforms sit around the rectifications.
    EXPECT_EQ(dir.files(),
              (names{"transform_superop_gt_0_rectify_graph.zun", "transform_superop_gt_1_rectify_graph.zun",
                     "transform_superop_gt_2_rectify_graph.zun", "transform_superop_gt_3_rectify_graph.zun",
                     "transform_superop_gt_4_rectify_graph.zun"}));
}

}  // namespace
