// PReLU slopes that do not broadcast per channel: one slope per element on
// the channel axis between two reshapes; the PReLUs left alone, the refusals
// and their messages, and a slope shared with another node.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_prelu_reshape.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_movement;
using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_prelu_reshape;

// 0, 1, 2, ... n - 1.
std::vector<float> counting(size_t n) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        // The value equals the index, so after a rewrite a slope's value tells which original
        // element landed there.
        values[i] = static_cast<float>(i);
    }
    return values;
}

// in `shape` -> "p" (PRELU, output `out`, default `shape`) -> out, the
// constant "slope" (0, 1, 2, ...) on input 1; graph source `source`.
zun_test_graph prelu(const zun_nn_tensor_shape& shape, const zun_nn_tensor_shape& slope, int source = 6,
                     zun_nn_tensor_shape out = {}) {
    zun_test_graph g = line({input(shaped(shape)), op("p", 1, PRELU, shaped(out.empty() ? shape : out)), output(2)});
    if (!g || zun_test_add_constant<float>(g, "slope", 3, shaped(slope), counting(element_count(slope))) == nullptr ||
        zun_test_connect(g, "slope", 0, "p", 1) != ZUN_NN_SUCCESS) {
        // A graph whose slope is missing or unconnected is dropped here, so the caller's
        // ASSERT_TRUE(g) stops the test instead of running the transform on half a graph.
        g.graph.reset();
        return g;
    }
    // The source decides which axis counts as the channel: in the cases below, 1 and 5 put it on
    // axis 1, while 0, 2 and 6 put it on the last axis.
    g.graph->graph_source() = source;
    return g;
}

// Holds one transform and the flag its run reports through. GoogleTest builds a new fixture for
// each test, so changed_ starts out false and a refusal can be checked to have left it so.
class PreluReshapeTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_run_transform(transform_, *g.graph, changed_); }
    transform_t transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// ---------------------------------------------------------------------------
// Rewrites

struct reshape_row {
    const char* name;
    zun_nn_tensor_shape shape;
    zun_nn_tensor_shape slope;
    int source;
    zun_nn_tensor_shape flat;  // the reshaped slope and PReLU
};
// GoogleTest picks this overload up by argument lookup and prints the row's name in a failure,
// where it would otherwise dump the struct's raw bytes.
void PrintTo(const reshape_row& row, std::ostream* os) { *os << row.name; }

class PreluReshapeRowTest : public ::testing::TestWithParam<reshape_row> {};

// Runs one row through the transform, then walks outwards from the PReLU: first its slope, then
// the reshape on either side, then the graph's own input and output. The chain has to read in,
// p_reshape_before, p, p_reshape_after, out.
TEST_P(PreluReshapeRowTest, TheSlopeLiesOnTheChannelAxisBetweenReshapes) {
    const reshape_row& row = GetParam();
    zun_test_graph g = prelu(row.shape, row.slope, row.source);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);

    const zun_nn_node* p = g["p"];
    // The slope, broadcast onto the output in storage order, then flattened.
    const zun_nn_tensor* slope = input_of(p, 1);
    EXPECT_EQ(shape_of(slope), row.flat);
    const size_t n = element_count(row.shape);
    std::vector<float> expected(n);
    // Repeating the whole slope every `period` elements equals broadcasting because each row's
    // slope matches the trailing dimensions of its shape. With shape [2, 2, 2, 4] and slope [4],
    // element 5 expects 5 % 4 = 1. A slope such as [16, 1, 1] on [1, 16, 8, 8] would need another
    // formula.
    const size_t period = element_count(row.slope);
    for (size_t i = 0; i < n; ++i) {
        expected[i] = static_cast<float>(i % period);
    }
    EXPECT_EQ(float_values(slope), expected);
    // With no other consumer, the slope keeps its tensor name and its constant node although its
    // shape and values change; the shared case further down expects a different producer.
    EXPECT_EQ(slope->name(), "slope:0");
    EXPECT_EQ(producer_of(p, 1), g["slope"]);

    const zun_nn_node* before = producer_of(p, 0);
    const zun_nn_node* after = consumer_of(p);
    // Both pointers are dereferenced below, so a missing neighbour has to end the test here.
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before->name(), "p_reshape_before");
    EXPECT_EQ(after->name(), "p_reshape_after");
    EXPECT_EQ(before->op_type(), RESHAPE);
    EXPECT_EQ(after->op_type(), RESHAPE);
    EXPECT_EQ(producer_of(before, 0), g["in"]);
    EXPECT_EQ(consumer_of(after), g["out"]);
    EXPECT_EQ(shape_of(input_of(p, 0)), row.flat);
    EXPECT_EQ(shape_of(output_of(p)), row.flat);
    // The consumers read the output tensor under its name and shape.
    EXPECT_EQ(input_of(g["out"], 0), output_of(after));
    // The name "p:0" now belongs to the tensor the second reshape writes. The PReLU itself writes
    // another tensor, in the flat shape checked above.
    EXPECT_EQ(output_of(after)->name(), "p:0");
    EXPECT_EQ(shape_of(output_of(after)), row.shape);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The flat axis holds the product of all dimensions, batch included: 8 x 8 x 16 = 1024, and 2 x 2
// x 2 x 4 = 32 for the batch of two, where the 4 slopes are repeated 8 times.
const reshape_row kReshapeRows[] = {
    {"channels_last_slope_per_element", {1, 8, 8, 16}, {8, 8, 16}, 6, {1, 1, 1, 1024}},
    {"channels_last_rank_3", {1, 4, 3}, {4, 3}, 2, {1, 1, 12}},
    {"channels_first_source_1", {1, 16, 8, 8}, {16, 8, 8}, 1, {1, 1024, 1, 1}},
    {"channels_first_source_5", {1, 3, 4}, {3, 4}, 5, {1, 12, 1}},
    // A batch of two is reshaped even with a per-channel slope.
    {"batch_of_two", {2, 2, 2, 4}, {4}, 6, {1, 1, 1, 32}},
};
INSTANTIATE_TEST_SUITE_P(Rows, PreluReshapeRowTest, ::testing::ValuesIn(kReshapeRows), zun_test_row_name());

// ---------------------------------------------------------------------------
// Left alone

struct alone_row {
    const char* name;
    zun_nn_tensor_shape shape;
    zun_nn_tensor_shape slope;
    int source;
};
void PrintTo(const alone_row& row, std::ostream* os) { *os << row.name; }

class PreluAloneTest : public ::testing::TestWithParam<alone_row> {};

TEST_P(PreluAloneTest, LeavesThePreluAsItIs) {
    const alone_row& row = GetParam();
    zun_test_graph g = prelu(row.shape, row.slope, row.source);
    transform_t transform(*zun_nn_factory::get());
    expect_left_alone(transform, g);
}

// With a batch of 1, a single slope or one per channel needs no reshape; [16, 1, 1] qualifies
// because its 16 lines up with axis 1 under source 1. The rank 2 and rank 5 rows do carry a slope
// per element, 64 and 32 of them, and stay as they are because of their rank.
const alone_row kAloneRows[] = {
    {"per_channel_slope", {1, 8, 8, 16}, {16}, 6},
    {"per_channel_slope_with_ones", {1, 8, 8, 16}, {1, 1, 16}, 6},
    {"per_channel_channels_first", {1, 16, 8, 8}, {16, 1, 1}, 1},
    {"one_slope", {1, 8, 8, 16}, {1}, 6},
    {"rank_2", {4, 16}, {4, 16}, 6},
    {"rank_5", {1, 2, 2, 2, 4}, {2, 2, 2, 4}, 6},
};
INSTANTIATE_TEST_SUITE_P(Rows, PreluAloneTest, ::testing::ValuesIn(kAloneRows), zun_test_row_name());

// ---------------------------------------------------------------------------
// Refusals

TEST_F(PreluReshapeTest, DifferentInputAndOutputShapesAreRefused) {
    // The input holds 1024 elements and the output 512, so no one flat shape could serve both
    // sides of the PReLU.
    zun_test_graph g = prelu({1, 8, 8, 16}, {8, 8, 16}, 6, {1, 8, 8, 8});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    // Capturing starts after the graph is built, so the count below covers the messages of this
    // run.
    zun_test_log_capture capture;
    EXPECT_EQ(run(g), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zun_test_lines_with(capture.take(),
                                  "ERROR: Don't support the cases input and output shape are different for node p .")
                  .size(),
              1u);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Slope [3] does not stretch onto [1, 8, 8, 16]: refused with its message,
// before the slope is touched.
TEST_F(PreluReshapeTest, ASlopeThatCannotBeBroadcastIsRefused) {
    zun_test_graph g = prelu({1, 8, 8, 16}, {3});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    zun_test_log_capture capture;
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    const std::string log = capture.take();
    EXPECT_EQ(zun_test_lines_with(log, "ERROR: node p can't be broadcasted.").size(), 1u);
    // Followed by the rule: 3 slopes against 16 channels.
    const std::vector<std::string> refused = zun_test_lines_with(log, "ERROR: node p (PRELU) refused: slope ");
    // Exactly one line is required before refused[0] is read. The two searches after it leave out
    // the text between the slope's shape and the output's, so that part of the message is not
    // pinned.
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_NE(refused[0].find(" [3] does not broadcast to output "), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find(" [1, 8, 8, 16]; give one slope, or one per channel (16)"), std::string::npos)
        << refused[0];
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    // The refused run left the node as it was, so calling the broadcast step directly meets the
    // same slope and must give the same status.
    EXPECT_EQ(transform_.broadcast_slope_tensor(*g["p"]), ZUN_NN_ERR_INVALID);
}

TEST_F(PreluReshapeTest, APreluWithoutSlopeIsRefused) {
    // Built with line() because prelu() always connects a slope. Input 1 stays empty, and both the
    // full run and the broadcast step on its own must report that as a status.
    zun_test_graph g = line({input(shaped({1, 8, 8, 16})), op("p", 1, PRELU, shaped({1, 8, 8, 16})), output(2)});
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.broadcast_slope_tensor(*g["p"]), ZUN_NN_ERR_INVALID);
}

// The slope constant also feeds another node: the PReLU's slope becomes a
// copy, and the other node keeps its [8, 8, 16] values.
TEST_F(PreluReshapeTest, ASharedSlopeStaysForItsOtherConsumer) {
    zun_test_graph g = prelu({1, 8, 8, 16}, {8, 8, 16});
    ASSERT_TRUE(g);
    ASSERT_TRUE(add_other_consumer(g, "slope", {8, 8, 16}));
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(producer_of(g["other"], 0), g["slope"]);
    EXPECT_EQ(shape_of(input_of(g["other"], 0)), (zun_nn_tensor_shape{8, 8, 16}));
    // The original constant must still hold its 8 x 8 x 16 = 1024 values in order; flattening it
    // in place would have changed the shape the other node reads.
    EXPECT_EQ(float_values(input_of(g["other"], 0)), counting(1024));
    EXPECT_NE(producer_of(g["p"], 1), g["slope"]);
    EXPECT_EQ(shape_of(input_of(g["p"], 1)), (zun_nn_tensor_shape{1, 1, 1, 1024}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Slopes [2, 3] with one encoding per channel of their last axis (steps
// 0.01, 0.02, 0.03), on data [1, 2, 3]: flattened to [1, 1, 6], each slope
// keeps its channel's encoding, 0.01, 0.02, 0.03, 0.01, 0.02, 0.03 along
// the flat axis. Left along the last axis, three encodings for six slopes
// matched nothing the layer could read. A record whose axis lies outside
// the slopes is refused, naming the PReLU.
TEST_F(PreluReshapeTest, ChannelEncodingsFollowTheFlattenedSlopes) {
    // Slopes of rank 2 have axes 0 and 1, so axis 1 is the valid last one and axis 2 lies just
    // past the end.
    for (const int32_t axis : {1, 2}) {
        zun_test_graph g = prelu({1, 2, 3}, {2, 3}, 2);
        ASSERT_TRUE(g);
        zun_nn_quant& record = output_of(g["slope"])->quantization();
        // This assignment replaces the whole record, so the per-channel flag, the axis and the
        // encodings have to be set after it; set earlier, they would be lost.
        record = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false);
        record.per_channel = true;
        record.axis = axis;
        for (const float step : {0.01f, 0.02f, 0.03f}) {
            record.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, step, 0, true, false).encoding);
        }
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int status = run(g);
        const std::string log = capture.take();
        if (axis == 2) {
            EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
            EXPECT_NE(log.find("node p (PRELU) refused: slope"), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(status, ZUN_NN_SUCCESS) << log;
        const zun_nn_quant& flat = input_of(g["p"], 1)->quantization();
        EXPECT_EQ(shape_of(input_of(g["p"], 1)), (zun_nn_tensor_shape{1, 1, 6}));
        EXPECT_TRUE(flat.per_channel);
        // The axis now refers to the flattened shape [1, 1, 6], whose last axis is 2, and no
        // longer to axis 1 of the [2, 3] slopes.
        EXPECT_EQ(flat.axis, 2);
        std::vector<float> steps;
        for (const zun_nn_quant_tf& e : flat.channel_encodings) {
            steps.push_back(e.scale);
        }
        // Flat slope i takes encoding i % 3: slope [1, 1] lands at index 4 and keeps step 0.02.
        // The comparison is exact, so the steps must come through without rounding.
        EXPECT_EQ(steps, (std::vector<float>{0.01f, 0.02f, 0.03f, 0.01f, 0.02f, 0.03f}));
    }
}

// ---------------------------------------------------------------------------
// get_new_shape

TEST(PreluNewShapeTest, AllElementsOnTheChannelAxis) {
    const transform_t transform(*zun_nn_factory::get());
    zun_test_graph g = zun_test_kit_graph();
    struct row {
        zun_nn_tensor_shape shape;
        int source;
        zun_nn_tensor_shape expected;
    };
    // The element count goes on the channel axis and the other axes become 1: [2, 3, 4] gives 24,
    // on the last axis for source 0 and on axis 1 for source 5. A rank 1 shape has a single axis,
    // so [6] stays [6] even under source 1.
    const row rows[] = {
        {{1, 8, 8, 16}, 6, {1, 1, 1, 1024}}, {{1, 8, 8, 16}, 1, {1, 1024, 1, 1}}, {{1, 8, 8, 16}, 5, {1, 1024, 1, 1}},
        {{2, 3, 4}, 0, {1, 1, 24}},          {{2, 3, 4}, 5, {1, 24, 1}},          {{6}, 1, {6}},
        {{6}, 6, {6}},
    };
    int id = 0;
    for (const row& r : rows) {
        // The counter serves as both name suffix and id, keeping the inputs distinct in the one
        // graph the rows share. No transform is run; get_new_shape gets the source as an argument.
        zun_nn_node* node = zun_test_add_input(g, "t" + std::to_string(id), id, shaped(r.shape));
        ASSERT_NE(node, nullptr);
        ++id;
        EXPECT_EQ(transform.get_new_shape(*output_of(node), r.source), r.expected);
    }
}

TEST(PreluNameTest, NameAndInfo) {
    const transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "reshape_prelu");
    EXPECT_EQ(transform.info(), "broadcast slope and insert reshape op for non-1 dim for prelu");
}

}  // namespace
