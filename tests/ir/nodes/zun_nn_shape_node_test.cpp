// SHAPE node: ports, the [start, end) normalisation and output shape,
// folding into INT64 values, readiness without constant inputs, and the
// zun_nn_shape_properties record in graph files.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_shape.h"
#include "ir/nodes/properties/zun_nn_shape_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_node_file_test_util.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using node_ptr = std::unique_ptr<zun_nn_node>;
using shape_t = std::vector<int32_t>;
using zun_test::attach;
using zun_test::attach_unknown_output;
using zun_test::captured_log;
using zun_test::make_default_op_node;

// The cast yields null both when the node has no record and when the record is of another type.
// Callers that dereference the result directly rely on the factory having installed a record. The
// pointer is borrowed: the record stays with the node.
zun_nn_shape_properties* shape_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_shape_properties*>(node.properties());
}

// ---------------------------------------------------------------------------
// Construction

TEST(ShapeNode, FactoryBuildsDefaultPortsAndRecord) {
    node_ptr node = make_default_op_node(SHAPE);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_shape*>(node.get()), nullptr);
    EXPECT_EQ(node->op_type(), SHAPE);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    const zun_nn_port* in = node->get_port(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_port* out = node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(in->name(), "Input");
    EXPECT_EQ(out->name(), "Output");
    EXPECT_EQ(in->port_id(), -1);
    EXPECT_EQ(out->port_id(), -1);
    EXPECT_FALSE(in->optional());
    EXPECT_FALSE(out->optional());
    EXPECT_EQ(node->get_op_port(0), nullptr);
    ASSERT_NE(shape_record(*node), nullptr);
    // In a fresh record an end of 0 does not mean an empty range. Shape inference reads it as "up
    // to the rank", so the default 0, 0 selects the whole shape.
    EXPECT_EQ(shape_record(*node)->get_start(), 0);
    EXPECT_EQ(shape_record(*node)->get_end(), 0);
}

// ---------------------------------------------------------------------------
// Shape rule and folding

struct range_case {
    // One row of the range test. start and end go into the record, norm_start and norm_end are
    // what infer_shape must leave there, and values serves twice: its length is the expected
    // output extent and its contents are the expected folded data.
    const char* label;
    int start;
    int end;
    int norm_start;
    int norm_end;
    std::vector<int64_t> values;
};

class ShapeRange : public ::testing::TestWithParam<range_case> {};
// gtest finds this by argument-dependent lookup and prints the label for a failing row instead of
// the raw bytes of the struct.
void PrintTo(const range_case& c, std::ostream* os) { *os << c.label; }

// Input [1, 3, 224, 224].
TEST_P(ShapeRange, NormalisesInfersAndFolds) {
    const range_case& c = GetParam();
    node_ptr node = make_default_op_node(SHAPE);
    // The input carries a shape but no data. That is enough even for folding, since the result is
    // made of the input's dimensions and not of its elements.
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 224, 224}));
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_DATA_TYPE_NOT_SET);
    shape_record(*node)->set_start(c.start);
    shape_record(*node)->set_end(c.end);

    bool changed = false;
    // Asserted rather than expected, because forward does not normalise the range itself: it works
    // on the bounds that this call writes back to the record.
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // Negative bounds get the rank 4 added and are then held to 0 .. 4. For example -2 becomes 2,
    // and -10 becomes -6 and is held to 0.
    EXPECT_EQ(shape_record(*node)->get_start(), c.norm_start);
    EXPECT_EQ(shape_record(*node)->get_end(), c.norm_end);
    EXPECT_TRUE(out->valid_shape());
    // The output is one-dimensional and holds norm_end - norm_start elements: for start 1 and end
    // -1 that is 3 - 1 = 2.
    EXPECT_EQ(out->shape(), (shape_t{static_cast<int32_t>(c.values.size())}));

    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    // The output was attached with its type not set, so INT64 has to come from the node.
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT64);
    // The flag is tested as a single bit so that other flags on the output do not matter.
    EXPECT_NE(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0}));
    EXPECT_EQ(zun_test::read_raw<int64_t>(*out), c.values);
}

// The rank is 4 in these rows. An end of 0 becomes 4 both with the default start and with a start
// of -10, while an end of 10 is held down to 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeRange,
    ::testing::Values(range_case{"whole_shape", 0, 0, 0, 4, {1, 3, 224, 224}},
                      range_case{"end_from_the_back", 1, -1, 1, 3, {3, 224}},
                      range_case{"start_from_the_back", -2, 4, 2, 4, {224, 224}},
                      range_case{"start_below_the_rank_held_to_0", -10, 0, 0, 4, {1, 3, 224, 224}},
                      range_case{"end_above_the_rank_held_to_it", 2, 10, 2, 4, {224, 224}},
                      range_case{"one_dimension", 1, 2, 1, 2, {3}}),
    zun_test_row_name());

// Normalising and checking are separate steps: the end -2 becomes 2 and is stored before the
// comparison finds that start 3 is not below it. After this refusal the record may therefore
// differ from what the caller set, while the output stays unknown.
TEST(ShapeNode, StartNotBelowEndIsRefusedAfterStoringTheEnd) {
    node_ptr node = make_default_op_node(SHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 224, 224}));
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_DATA_TYPE_NOT_SET);
    shape_record(*node)->set_start(3);
    shape_record(*node)->set_end(-2);
    int status = 0;
    // Preset to true so that the check below proves the call clears it even when it fails.
    bool changed = true;
    const std::string log = captured_log([&] { status = node->infer_shape(changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_NE(log.find("Shape start must be less than end"), std::string::npos) << log;
    EXPECT_EQ(shape_record(*node)->get_end(), 2);
    EXPECT_EQ(shape_record(*node)->get_start(), 3);
    EXPECT_FALSE(out->valid_shape());
}

TEST(ShapeNode, KnownOutputIsLeftAloneButTheRecordIsNormalised) {
    node_ptr node = make_default_op_node(SHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 224, 224}));
    // The length 9 disagrees with the range, which would give 4 - 1 = 3, so overwriting the known
    // shape would show.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT64, {9}));
    // Rank 4 turns -3 into 1. The end is left at its default 0 and becomes 4.
    shape_record(*node)->set_start(-3);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{9}));
    EXPECT_EQ(shape_record(*node)->get_start(), 1);
    EXPECT_EQ(shape_record(*node)->get_end(), 4);
}

TEST(ShapeNode, UnknownInputShapeWaitsAndLeavesTheRecord) {
    node_ptr node = make_default_op_node(SHAPE);
    // A shape list that is still to be inferred must not decide the range.
    zun_nn_tensor* in =
        attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {}));
    // Both the list and the flag matter: the flag marks the shape as unknown. Taken as rank 0, the
    // empty list would hold the end 2 down to 0, and the range would be lost before the real shape
    // arrives.
    in->valid_shape() = false;
    zun_nn_tensor* out = attach_unknown_output(*node, ZUN_NN_DATA_TYPE_NOT_SET);
    shape_record(*node)->set_start(0);
    shape_record(*node)->set_end(2);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_EQ(shape_record(*node)->get_end(), 2);
    EXPECT_FALSE(out->valid_shape());

    // Once the input is known the stored range applies.
    in->shape() = {1, 3, 224, 224};
    // Filling in the shape list is not enough: the node waits until this flag is set as well.
    in->valid_shape() = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (shape_t{2}));
}

// Three nodes lack one piece each: the input tensor, the output tensor, the record. The out flags
// start as true where their reset is checked.
TEST(ShapeNode, MissingTensorsOrRecordGive5) {
    bool changed = true;
    node_ptr no_input = make_default_op_node(SHAPE);
    attach_unknown_output(*no_input, ZUN_NN_DATA_TYPE_NOT_SET);
    EXPECT_EQ(no_input->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);

    node_ptr no_output = make_default_op_node(SHAPE);
    attach(*no_output, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    EXPECT_EQ(no_output->infer_shape(changed), ZUN_NN_ERR_INVALID);
    bool done = true;
    // forward makes its own check for the output and does not rely on infer_shape having refused
    // first.
    EXPECT_EQ(no_output->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);

    node_ptr no_record = make_default_op_node(SHAPE);
    attach(*no_record, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    zun_nn_tensor* out = attach(*no_record, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT64, {1}));
    // This drops the record that the factory installed. It is asserted so that the failures below
    // come from the missing record and nothing else.
    ASSERT_EQ(no_record->set_properties(nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(no_record->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(no_record->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    // A refused fold must not mark the output constant, or consumers would take its contents as
    // computed values.
    EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
}

TEST(ShapeNode, RangeOutsideTheShapeIsNotRead) {
    // A record set after shape inference may name dimensions the input does
    // not have; folding refuses instead of reading past the shape.
    struct bad_range {
        int start;
        int end;
    };
    // The first pair, -2 and 0, would be a valid 2 .. 4 after shape inference. Its refusal shows
    // that forward does not normalise. The second ends above the rank 4 and the third has its
    // start above its end.
    for (const bad_range r : {bad_range{-2, 0}, bad_range{1, 6}, bad_range{3, 1}}) {
        node_ptr node = make_default_op_node(SHAPE);
        attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 224, 224}));
        // Eight elements are more than any of these ranges could need, so the refusal comes from
        // the range check and not from the output size.
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT64, {8}));
        shape_record(*node)->set_start(r.start);
        shape_record(*node)->set_end(r.end);
        bool done = true;
        EXPECT_EQ(node->forward(done), ZUN_NN_ERR_INVALID) << r.start << " " << r.end;
        EXPECT_FALSE(done);
        EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    }
}

TEST(ShapeNode, OutputSmallerThanTheRangeIsNotOverrun) {
    node_ptr node = make_default_op_node(SHAPE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 3, 224, 224}));
    // The range 0 .. 4 needs four elements and the output has two. The range itself is valid, so
    // the status is the size error and not the invalid one.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT64, {2}));
    shape_record(*node)->set_start(0);
    shape_record(*node)->set_end(4);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_SIZE);
    EXPECT_FALSE(done);
    EXPECT_EQ(out->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
}

// ---------------------------------------------------------------------------
// Readiness

TEST(ShapeNode, ReadyOnceTheInputExistsConstantOrNot) {
    node_ptr node = make_default_op_node(SHAPE);
    // The name is set because the message checked below includes it.
    node->name() = "shape0";
    bool ready = true;
    int status = 0;
    const std::string log = captured_log([&] { status = node->ready_for_inference(ready); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(ready);
    EXPECT_NE(log.find("ready_for_inference : Missing input tensor 0 on node shape0!"), std::string::npos) << log;

    // A non-constant input produced by another node.
    attach(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2, 5}));
    // The input is not marked constant. SHAPE needs only the dimensions, so the input's presence
    // is enough for readiness.
    EXPECT_EQ(node->ready_for_inference(ready), ZUN_NN_SUCCESS);
    EXPECT_TRUE(ready);
}

// ---------------------------------------------------------------------------
// Record in graph files

TEST(ShapeProperties, WritesEndBeforeStart) {
    zun_nn_shape_properties r;
    r.set_start(1);
    r.set_end(3);
    std::ostringstream out;
    ASSERT_EQ(r.serialize(out), ZUN_NN_SUCCESS);
    // Two little-endian 32-bit values, the end 3 and then the start 1. The explicit length 8 is
    // needed because the literal contains zero bytes, at which the string would otherwise stop.
    EXPECT_EQ(out.str(), std::string("\x03\x00\x00\x00\x01\x00\x00\x00", 8));
}

TEST(ShapeProperties, ReadsEndThenStartInEveryVersion) {
    for (unsigned version : {200u, 206u}) {
        // The first four bytes are -1 in two's complement and become the end; the next four are 2
        // and become the start. Swapping the reads would still succeed, so the values have to be
        // checked.
        std::istringstream in(std::string("\xFF\xFF\xFF\xFF\x02\x00\x00\x00", 8));
        zun_nn_shape_properties r;
        ASSERT_EQ(r.deserialize(in, version), ZUN_NN_SUCCESS);
        EXPECT_EQ(r.get_end(), -1);
        EXPECT_EQ(r.get_start(), 2);
    }
    // Five bytes hold a complete end and one byte of the start, so the second read is the one that
    // runs out.
    std::istringstream short_in(std::string("\x03\x00\x00\x00\x01", 5));
    zun_nn_shape_properties r;
    EXPECT_EQ(r.deserialize(short_in, 206), ZUN_NN_ERR_IO);
}

TEST(ShapeProperties, CloneCopiesBothFields) {
    zun_nn_shape_properties r;
    r.set_start(-2);
    r.set_end(7);
    // clone hands over a new object, which the unique_ptr frees. The cast below confirms that the
    // copy has the concrete record type. Its negative start is copied as it stands, without
    // normalising.
    std::unique_ptr<zun_nn_properties> copy(r.clone());
    auto* c = dynamic_cast<zun_nn_shape_properties*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_start(), -2);
    EXPECT_EQ(c->get_end(), 7);
}

TEST(ShapeProperties, GraphFileRoundTrip) {
    zun_nn_node* node = zun_test::make_named_op_node("shape", SHAPE, -1, -1, ZUN_NN_INT64, {2});
    ASSERT_NE(node, nullptr);
    shape_record(*node)->set_start(1);
    shape_record(*node)->set_end(3);
    std::unique_ptr<zun_nn_graph> back = zun_test::graph_file_round_trip(node);
    ASSERT_NE(back, nullptr);
    // The node is looked up inside the graph that was read back, so back has to stay alive while
    // read is used.
    zun_nn_node* read = back->get_node_by_name("shape");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->op_type(), SHAPE);
    ASSERT_NE(shape_record(*read), nullptr);
    EXPECT_EQ(shape_record(*read)->get_start(), 1);
    EXPECT_EQ(shape_record(*read)->get_end(), 3);
}

}  // namespace
