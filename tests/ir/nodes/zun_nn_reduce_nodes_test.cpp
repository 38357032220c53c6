// Reduce node: ports, axis normalisation written back into the record, the
// shape rule with keepdims and the no-op flag, folding of the summation, and
// the reduce record in graph files.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_nn_node_file_test_util.h"
#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_bytes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/nodes/zun_nn_node_reduce.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;
using axes_t = std::vector<int32_t>;

// Casting to a reference throws std::bad_cast for a record of another type, where a pointer cast
// would give null. The result refers to the node's own record, so writing through it changes the
// node.
zun_nn_reduce_properties& reduce_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_reduce_properties&>(*node.properties());
}

// Stores the axes exactly as given, negative ones included, since normalising them is the job of
// infer_shape. The default kind 3 is the summation, the kind that the folding tests expect to
// succeed.
node_ptr reduce_node(const axes_t& axes, bool keepdims, bool noop = false, int32_t kind = 3) {
    node_ptr node = make_op_node(REDUCE);
    zun_nn_reduce_properties& r = reduce_record(*node);
    r.multi_axis() = axes;
    r.keepdims() = keepdims;
    r.noop_with_empty_axis() = noop;
    r.reduce_type() = kind;
    return node;
}

TEST(ReduceNode, FactoryBuildsDefaultPortsAndRecord) {
    node_ptr node = make_op_node(REDUCE, 4, 2);  // counts are ignored
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_reduce*>(node.get()), nullptr);
    EXPECT_EQ(node->op_type(), REDUCE);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), -1);
    EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
    // A reduce node registers no operator ports, so its tensors are reached by port type and index
    // only.
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    const zun_nn_reduce_properties& r = reduce_record(*node);
    EXPECT_TRUE(r.multi_axis().empty());
    EXPECT_EQ(r.reduce_type(), 0);
    EXPECT_FALSE(r.keepdims());
    EXPECT_FALSE(r.noop_with_empty_axis());
}

// ---- shape rule ------------------------------------------------------------

struct reduce_shape_case {
    const char* label;
    shape_t input;
    axes_t axes;
    bool keepdims;
    bool noop;
    int status;
    axes_t stored_axes;  // the record's list afterwards
    shape_t output;      // when status is 0
};

// With rank 3, -1 becomes 2: dropping that axis from {2, 3, 4} leaves {2, 3}, and keeping it gives
// {2, 3, 1}. In the row with {-1, 5} the first axis is already stored as 2 when 5 is refused, so
// the list ends as {2, 5} and is not rolled back.
const reduce_shape_case kShapeCases[] = {
    {"last_axis_kept", {2, 3, 4}, {-1}, true, false, ZUN_NN_SUCCESS, {2}, {2, 3, 1}},
    {"last_axis_dropped", {2, 3, 4}, {-1}, false, false, ZUN_NN_SUCCESS, {2}, {2, 3}},
    {"all_axes_dropped", {2, 3, 4}, {}, false, false, ZUN_NN_SUCCESS, {0, 1, 2}, {}},
    {"all_axes_kept", {2, 3, 4}, {}, true, false, ZUN_NN_SUCCESS, {0, 1, 2}, {1, 1, 1}},
    {"noop_empty", {2, 3, 4}, {}, false, true, ZUN_NN_SUCCESS, {}, {2, 3, 4}},
    {"noop_with_axes", {2, 3, 4}, {-2}, false, true, ZUN_NN_SUCCESS, {1}, {2, 3, 4}},
    {"two_axes", {2, 3, 4}, {0, -1}, false, false, ZUN_NN_SUCCESS, {0, 2}, {3}},
    // An axis named twice has no shape the fold would agree with: refused
    // once the list is normalised.
    {"axis_listed_twice", {2, 3, 4}, {1, -2}, true, false, ZUN_NN_ERR_INVALID, {1, 1}, {}},
    {"axis_listed_twice_as_written", {2, 3, 4}, {0, 2, 0}, false, false, ZUN_NN_ERR_INVALID, {0, 2, 0}, {}},
    {"noop_with_axis_listed_twice", {2, 3, 4}, {-1, 2}, false, true, ZUN_NN_ERR_INVALID, {2, 2}, {}},
    {"axis_at_rank", {2, 3, 4}, {3}, false, false, ZUN_NN_ERR_INVALID, {3}, {}},
    {"axis_below_minus_rank", {2, 3, 4}, {-4}, false, false, ZUN_NN_ERR_INVALID, {-4}, {}},
    {"earlier_axes_already_rewritten", {2, 3, 4}, {-1, 5}, false, false, ZUN_NN_ERR_INVALID, {2, 5}, {}},
    {"scalar_input", {}, {}, false, false, ZUN_NN_SUCCESS, {}, {}},
};

class ReduceShape : public ::testing::TestWithParam<reduce_shape_case> {};
void PrintTo(const reduce_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ReduceShape, NormalisesAxesAndReduces) {
    const reduce_shape_case& c = GetParam();
    node_ptr node = reduce_node(c.axes, c.keepdims, c.noop);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Starts as the opposite of what the row expects, so the check below passes only if
    // infer_shape really wrote the flag, on success and on refusal alike.
    bool changed = c.status != ZUN_NN_SUCCESS;
    int status = ZUN_NN_SUCCESS;
    const std::string log = captured_log([&] { status = node->infer_shape(changed); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    // After a refusal the output must remain unknown, so that no later step relies on a shape that
    // was never settled.
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(reduce_record(*node).multi_axis(), c.stored_axes);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.output);
        // A successful inference must also be silent; the log text is shown if it is not.
        EXPECT_TRUE(log.empty()) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReduceShape, ::testing::ValuesIn(kShapeCases), zun_test_row_name());

// The status alone does not tell which check refused the axis, so the message is matched too. Axis
// 3 is the first value past the valid range of 0 to 2 for rank 3.
TEST(ReduceNode, AxisOutsideTheRankLogsTheNormaliser) {
    node_ptr node = reduce_node({3}, false);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3, 4}));
    attach_unknown_output(*node);
    bool changed = true;
    const std::string log = captured_log([&] { EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID); });
    EXPECT_TRUE(contains(log, "rectify_axis : invalid axis (3)!")) << log;
}

TEST(ReduceNode, AxesAreNormalisedBeforeTheOtherChecks) {
    // A known output is left alone, but the list is still rewritten.
    node_ptr node = reduce_node({-1}, false);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3, 4}));
    // The rule would give {2, 3}, so the {7} that remains shows that a known output is not
    // revised.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {7}));
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{7}));
    EXPECT_EQ(reduce_record(*node).multi_axis(), (axes_t{2}));

    // An unknown input waits (7) after the empty list was filled from the
    // current length of its shape list.
    node_ptr waiting = reduce_node({}, false);
    zun_nn_tensor* in = attach(*waiting, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {5, 6}));
    // Only the flag is cleared; the list {5, 6} stays. Its length of 2 is what turns the empty
    // axis list into {0, 1}.
    in->valid_shape() = false;
    attach_unknown_output(*waiting);
    EXPECT_EQ(waiting->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_EQ(reduce_record(*waiting).multi_axis(), (axes_t{0, 1}));
}

// Runs through two states: first a valid record with no tensors connected, then connected tensors
// with a record of another type. Both shape inference and folding must refuse in each of them.
TEST(ReduceNode, MissingTensorsOrRecord) {
    node_ptr node = reduce_node({0}, false);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    attach_unknown_output(*node);
    // From here on reduce_record would throw for this node, so only the node's own methods are
    // called.
    node->set_properties(new zun_nn_framer_properties());
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID);
}

// ---- folding ---------------------------------------------------------------

// A reduce over a constant FLOAT32 2x3 [[1, 2, 3], [4, 5, 6]], shape inferred.
struct folded {
    node_ptr node;
    zun_nn_tensor* out = nullptr;
};

// The kind comes before the no-op flag here, the reverse of reduce_node, so take care with
// positional arguments.
folded reduce_of_constant(const axes_t& axes, bool keepdims, int32_t kind = 3, bool noop = false) {
    folded f;
    f.node = reduce_node(axes, keepdims, noop, kind);
    as_constant(attach(*f.node, ZUN_NN_PORT_INPUT, 0,
                       make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6})));
    f.out = attach_unknown_output(*f.node);
    bool changed = false;
    // Shape inference has to run before forward, which compares the sums with the inferred shape.
    // EXPECT is used because ASSERT does not compile in a function that returns a value.
    EXPECT_EQ(f.node->infer_shape(changed), ZUN_NN_SUCCESS);
    return f;
}

struct fold_case {
    const char* label;
    axes_t axes;
    bool keepdims;
    shape_t shape;
    std::vector<float> values;
};

// Rows add up to 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15, columns to 5, 7 and 9, and everything to 21.
// Axis -2 becomes 0 at rank 2, so it gives the column sums. Dropping all axes leaves an empty
// shape that still holds one value.
const fold_case kFoldCases[] = {
    {"row_sums", {1}, false, {2}, {6, 15}},
    {"row_sums_kept", {1}, true, {2, 1}, {6, 15}},
    {"column_sums", {0}, false, {3}, {5, 7, 9}},
    {"negative_axis", {-2}, true, {1, 3}, {5, 7, 9}},
    {"everything", {}, false, {}, {21}},
    {"everything_kept", {}, true, {1, 1}, {21}},
};

class ReduceFold : public ::testing::TestWithParam<fold_case> {};
void PrintTo(const fold_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ReduceFold, SumsIntoAConstant) {
    const fold_case& c = GetParam();
    folded f = reduce_of_constant(c.axes, c.keepdims);
    bool done = false;
    ASSERT_EQ(f.node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*f.out));
    EXPECT_EQ(f.out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(f.out->shape(), c.shape);
    // The sums are small whole numbers, which FLOAT32 holds exactly, so they are compared without
    // a tolerance.
    EXPECT_EQ(read_raw<float>(*f.out), c.values);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReduceFold, ::testing::ValuesIn(kFoldCases), zun_test_row_name());

TEST(ReduceNode, OnlyTheSummationFolds) {
    struct row {
        int32_t kind;
        int status;
    };
    // Kinds 0 and 7 are recognised but not folded, while 8 and -1, just outside these two, are
    // refused as invalid. The caller can thus tell a node that stays in the graph from a broken
    // record.
    for (const row r : {row{0, ZUN_NN_ERR_UNSUPPORTED}, row{7, ZUN_NN_ERR_UNSUPPORTED}, row{8, ZUN_NN_ERR_INVALID},
                        row{-1, ZUN_NN_ERR_INVALID}}) {
        // The helper expects shape inference to succeed for these kinds as well: the kind matters
        // only once folding is tried.
        folded f = reduce_of_constant({1}, false, r.kind);
        bool done = true;
        EXPECT_EQ(f.node->forward(done), r.status) << r.kind;
        EXPECT_FALSE(done);
        EXPECT_FALSE(is_constant(*f.out));
    }
}

// The first column sums to 100 + 100 = 200, which an INT8 cannot hold since it ends at 127. The
// second gives -3 + 4 = 1.
TEST(ReduceNode, IntegerSumsBecomeInt32) {
    node_ptr node = reduce_node({0}, false);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0,
                       make_tensor<int8_t>(ZUN_NN_INT8, {2, 2}, std::vector<int8_t>{100, -3, 100, 4})));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // One flag serves both calls, as changed for infer_shape and then as done for forward.
    bool flag = false;
    ASSERT_EQ(node->infer_shape(flag), ZUN_NN_SUCCESS);
    ASSERT_EQ(node->forward(flag), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(out->shape(), (shape_t{2}));
    EXPECT_EQ(read_raw<int32_t>(*out), (std::vector<int32_t>{200, 1}));
}

TEST(ReduceNode, TypesTheKernelDoesNotSumStayInTheGraph) {
    node_ptr node = reduce_node({0}, false);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0,
                       make_tensor<int64_t>(ZUN_NN_INT64, {2}, std::vector<int64_t>{1, 2})));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool flag = false;
    ASSERT_EQ(node->infer_shape(flag), ZUN_NN_SUCCESS);
    // The flag is true at this point because infer_shape has just filled the output, so the false
    // checked below must come from forward.
    std::string log = captured_log([&] { EXPECT_EQ(node->forward(flag), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_TRUE(contains(log, "reduce_sum : unsupported data type!")) << log;
    EXPECT_FALSE(flag);
    EXPECT_FALSE(is_constant(*out));
}

TEST(ReduceNode, ANoOpShapeThatDoesNotDescribeTheSumsIsNotFolded) {
    // The no-op flag keeps the 2x3 input shape, while the fold sums over the
    // listed axis: six elements claimed, two computed.
    folded f = reduce_of_constant({1}, false, 3, true);
    EXPECT_EQ(f.out->shape(), (shape_t{2, 3}));
    bool done = true;
    // The refusal must leave the output as it was, neither constant nor reshaped to the two sums,
    // so the graph can still run the node.
    EXPECT_EQ(f.node->forward(done), ZUN_NN_ERR_SIZE);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*f.out));
    EXPECT_EQ(f.out->shape(), (shape_t{2, 3}));

    // With no axes at all the no-op fold keeps every element.
    folded g = reduce_of_constant({}, false, 3, true);
    ASSERT_EQ(g.node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.out->shape(), (shape_t{2, 3}));
    // With no axes nothing is added together: six elements are computed for a shape that claims
    // six, so the sizes agree and the fold goes through.
    EXPECT_EQ(read_raw<float>(*g.out), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// ---- record ----------------------------------------------------------------

zun_nn_reduce_properties example_record() {
    zun_nn_reduce_properties r;
    r.multi_axis() = {2, -1};
    r.reduce_type() = 3;
    r.keepdims() = true;
    r.noop_with_empty_axis() = false;
    return r;
}

// In order: the axis count, the axes 2 and -1, the reduce kind, then keepdims and the no-op flag
// as single bytes. That makes 4 + 8 + 4 + 2 = 18 bytes.
const std::string kExampleBytes = zun_le().u32(2).i32(2).i32(-1).i32(3).u8(1).u8(0).bytes;

void expect_example(const zun_nn_reduce_properties& r) {
    EXPECT_EQ(r.multi_axis(), (axes_t{2, -1}));
    EXPECT_EQ(r.reduce_type(), 3);
    EXPECT_TRUE(r.keepdims());
    EXPECT_FALSE(r.noop_with_empty_axis());
}

TEST(ReduceProperties, WritesTheExactLayout) {
    zun_nn_reduce_properties r = example_record();
    std::ostringstream out;
    ASSERT_EQ(r.serialize(out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.str(), kExampleBytes);
    zun_nn_reduce_properties d;
    std::ostringstream empty;
    ASSERT_EQ(d.serialize(empty), ZUN_NN_SUCCESS);
    // An empty axis list is written as a zero count and nothing else, so a default record takes 4
    // + 4 + 1 + 1 = 10 bytes.
    EXPECT_EQ(empty.str(), zun_le().u32(0).i32(0).u8(0).u8(0).bytes);
}

TEST(ReduceProperties, ReadsTheSameLayoutInEveryVersion) {
    for (unsigned version : {200u, 206u}) {
        std::istringstream in(kExampleBytes);
        zun_nn_reduce_properties r;
        // The stored value is 0, so presetting true shows that the flag is really read and not
        // left at its default.
        r.noop_with_empty_axis() = true;
        ASSERT_EQ(r.deserialize(in, version), ZUN_NN_SUCCESS) << version;
        expect_example(r);
        // Reaching the end of the stream proves that the reader used up all 18 bytes, whatever the
        // version.
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    }
}

TEST(ReduceProperties, BadStreamsAreStreamFailures) {
    // The first stream breaks off inside the first axis, 3 bytes after the count; the second lacks
    // only the last flag. In the third, 0x40000000 entries of 4 bytes make 2 to the power of 32, a
    // size that would wrap to 0 in 32 bits.
    const std::vector<std::string> streams = {
        kExampleBytes.substr(0, 7),
        kExampleBytes.substr(0, kExampleBytes.size() - 1),
        zun_le().u32(0x40000000).i32(1).bytes,  // an axis count far past the end
    };
    for (const std::string& bytes : streams) {
        std::istringstream in(bytes);
        zun_nn_reduce_properties r;
        EXPECT_EQ(r.deserialize(in, 206), ZUN_NN_ERR_IO);
    }
}

TEST(ReduceProperties, CloneCopiesAllFourFields) {
    zun_nn_reduce_properties r = example_record();
    std::unique_ptr<zun_nn_properties> copy(r.clone());
    // Shows that the clone keeps its concrete type behind the base class pointer. The unique_ptr
    // above owns it, and c only borrows it.
    auto* c = dynamic_cast<zun_nn_reduce_properties*>(copy.get());
    ASSERT_NE(c, nullptr);
    expect_example(*c);
}

TEST(ReduceProperties, GraphFileRoundTrip) {
    zun_nn_node* node = make_named_op_node("reduce", REDUCE);
    ASSERT_NE(node, nullptr);
    // Copies the example into the record the node already has, so the node keeps its record object
    // and only the values change.
    reduce_record(*node) = example_record();
    std::unique_ptr<zun_nn_graph> back = graph_file_round_trip(node);
    ASSERT_NE(back, nullptr);
    // The node belongs to the graph that was read back, so back has to outlive every use of read.
    zun_nn_node* read = back->get_node_by_name("reduce");
    ASSERT_NE(read, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_reduce*>(read), nullptr);
    // Inference was not run on either side, so the axes must return as {2, -1}, just as they were
    // written.
    expect_example(reduce_record(*read));
}

}  // namespace
