// Framer node: ports, shape rule with and without transposition, the framer
// record in graph files (dim_index gated by version).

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
#include "ir/nodes/zun_nn_node_framer.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;
using block_mode = zun_nn_framer_properties::zun_nn_framer_block_mode;

// The reference form of dynamic_cast throws std::bad_cast for a record of another class, so a
// mismatch fails the test at once. Writes through the result change the node's own record, which
// is how the shape tests set up the rule.
zun_nn_framer_properties& framer_record(zun_nn_node& node) {
    return dynamic_cast<zun_nn_framer_properties&>(*node.properties());
}

TEST(FramerNode, FactoryBuildsDefaultPortsAndAZeroRecord) {
    node_ptr node = make_op_node(FRAMER, 3, 2);  // counts are ignored
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_framer*>(node.get()), nullptr);
    EXPECT_EQ(node->type(), OP_NODE);
    EXPECT_EQ(node->op_type(), FRAMER);
    // The factory call asked for 3 inputs and 2 outputs, yet one of each is expected.
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 1);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->name(), "Input");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 0)->port_id(), -1);
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_OUTPUT, 0)->port_id(), -1);
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
    const zun_nn_framer_properties& r = framer_record(*node);
    EXPECT_EQ(r.width(), 0);
    EXPECT_FALSE(r.transpose());
    EXPECT_EQ(r.stride(), 0);
    EXPECT_EQ(r.frame_pad(), 0);
    EXPECT_EQ(r.dim_index(), 0);
    EXPECT_EQ(r.block_mode(), zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_0);
    // The record stores the block mode as a four-byte integer, so an enum of another size would
    // not match that field.
    static_assert(sizeof(block_mode) == sizeof(int32_t), "block mode is int-sized");
}

// ---- shape rule ------------------------------------------------------------

struct framer_case {
    const char* label;
    shape_t input;
    // Counted from 0 at the outermost dimension. The accepted rows run from 0 to rank - 2, so the
    // last dimension can't be framed.
    int dim_index;
    int width;
    bool transpose;
    int status;
    shape_t output;  // the output's shape list afterwards
};

// The framed dimension must have size 1 and takes the width; transposing then swaps the last two
// sizes. With width 400, {1, 1, 16000} becomes {1, 400, 16000}, or {1, 16000, 400} when
// transposed. Failing rows also pin how far the rule got: an empty list means the output was
// untouched, while a copy of the input shape means the failure came after the copy.
const framer_case kFramerCases[] = {
    {"frames_in_place", {1, 1, 16000}, 1, 400, false, ZUN_NN_SUCCESS, {1, 400, 16000}},
    {"frames_last", {1, 1, 16000}, 1, 400, true, ZUN_NN_SUCCESS, {1, 16000, 400}},
    {"rank4_second_to_last_transposed", {1, 1, 1, 160}, 2, 40, true, ZUN_NN_SUCCESS, {1, 1, 160, 40}},
    {"rank4_in_place", {1, 1, 1, 160}, 1, 40, false, ZUN_NN_SUCCESS, {1, 40, 1, 160}},
    {"first_dimension", {1, 5, 7}, 0, 3, false, ZUN_NN_SUCCESS, {3, 5, 7}},
    // The framed dimension must be the second-to-last when transposed; the
    // output keeps the copy of the input shape.
    {"transposed_not_second_to_last", {1, 1, 1, 160}, 1, 400, true, ZUN_NN_ERR_INVALID, {1, 1, 1, 160}},
    {"last_dimension", {1, 1, 16000}, 2, 400, false, ZUN_NN_ERR_INVALID, {}},
    {"not_a_singleton", {1, 2, 16000}, 1, 400, false, ZUN_NN_ERR_INVALID, {}},
    {"negative_index", {1, 1, 16000}, -1, 400, false, ZUN_NN_ERR_INVALID, {}},
    {"rank_one", {1}, 0, 400, false, ZUN_NN_ERR_INVALID, {}},
    {"scalar", {}, 0, 400, false, ZUN_NN_ERR_INVALID, {}},
    {"negative_width", {1, 1, 16000}, 1, -4, false, ZUN_NN_ERR_INVALID, {1, 1, 16000}},
};

class FramerShape : public ::testing::TestWithParam<framer_case> {};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the struct as raw bytes.
void PrintTo(const framer_case& c, std::ostream* os) { *os << c.label; }

TEST_P(FramerShape, FramesTheSingletonDimension) {
    const framer_case& c = GetParam();
    node_ptr node = make_op_node(FRAMER);
    zun_nn_framer_properties& r = framer_record(*node);
    r.dim_index() = c.dim_index;
    r.width() = c.width;
    r.transpose() = c.transpose;
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Starts at the opposite of the expected value, so the check below passes only if infer_shape
    // writes the flag on success and on failure alike.
    bool changed = c.status != ZUN_NN_SUCCESS;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    // After a failure the shape list may hold the copied input, so the valid flag, not the list,
    // tells whether the output shape can be used.
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), c.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramerShape, ::testing::ValuesIn(kFramerCases), zun_test_row_name());

// One node is taken through successive states, each step building on the one before, so the order
// of the steps matters.
TEST(FramerNode, StatusesBeforeTheRule) {
    node_ptr node = make_op_node(FRAMER);
    framer_record(*node).dim_index() = 1;
    framer_record(*node).width() = 4;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no tensors
    EXPECT_FALSE(changed);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1, 1, 8}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output
    zun_nn_tensor* out = attach_unknown_output(*node);
    // An attached input whose shape is still unknown gives NOT_READY, a different status from the
    // INVALID of a missing tensor.
    in->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(out->valid_shape());
    // A known output is never revised.
    in->valid_shape() = true;
    // The rule would give {1, 4, 8} for this input and width 4, so a surviving {9} shows that it
    // did not overwrite the output.
    out->shape() = {9};
    out->valid_shape() = true;
    changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{9}));
    // A record of another class.
    out->valid_shape() = false;
    // The output is made unknown again first, because a known one has just been shown to return
    // success with its shape left alone.
    node->set_properties(new zun_nn_reduce_properties());
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
}

TEST(FramerNode, NeverFolds) {
    node_ptr node = make_op_node(FRAMER);
    // Even a constant input, the case where folding could apply, must yield UNSUPPORTED and clear
    // the done flag.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1, 1, 2})));
    attach_unknown_output(*node);
    bool done = true;
    EXPECT_EQ(node->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
}

// ---- record ----------------------------------------------------------------

zun_nn_framer_properties example_record() {
    // Every value differs from the zero or false default, and the integer fields differ from each
    // other, so a dropped or swapped field shows up in the comparison.
    zun_nn_framer_properties r;
    r.width() = 400;
    r.transpose() = true;
    r.stride() = 160;
    r.frame_pad() = 3;
    r.dim_index() = 1;
    r.block_mode() = zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_2;
    return r;
}

// The index is a parameter because records before version 206 don't carry it, and the reader then
// leaves the caller's value in place.
void expect_example(const zun_nn_framer_properties& r, int dim_index = 1) {
    EXPECT_EQ(r.width(), 400);
    EXPECT_TRUE(r.transpose());
    EXPECT_EQ(r.stride(), 160);
    EXPECT_EQ(r.frame_pad(), 3);
    EXPECT_EQ(r.dim_index(), dim_index);
    EXPECT_EQ(r.block_mode(), zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_2);
}

// width, transpose, stride, block_mode, frame_pad, dim_index.
const std::string kExampleBytes = zun_le().i32(400).u8(1).i32(160).i32(2).i32(3).i32(1).bytes;

TEST(FramerProperties, WritesTheFileOrder) {
    zun_nn_framer_properties r = example_record();
    std::ostringstream out;
    ASSERT_EQ(r.serialize(out), ZUN_NN_SUCCESS);
    // The record is packed into 4 + 1 + 4 + 4 + 4 + 4 = 21 bytes with no padding after the
    // one-byte flag. Block mode 2 comes before frame pad 3, unlike the order in which
    // example_record sets them.
    EXPECT_EQ(out.str(), kExampleBytes);
}

TEST(FramerProperties, ReadsAllSixFieldsFromVersion206) {
    std::istringstream in(kExampleBytes);
    zun_nn_framer_properties r;
    ASSERT_EQ(r.deserialize(in, 206), ZUN_NN_SUCCESS);
    expect_example(r);
    // The reader must consume exactly its own bytes; any left over would shift whatever follows
    // the record in a stream.
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
}

TEST(FramerProperties, OlderRecordsKeepTheirDimIndex) {
    // Cutting four bytes removes just dim_index, since it is the last field, and leaves 17.
    const std::string older = kExampleBytes.substr(0, kExampleBytes.size() - 4);
    // 205 is the last version before the gate, so it catches an off-by-one in the version
    // comparison.
    for (unsigned version : {200u, 205u}) {
        std::istringstream in(older);
        zun_nn_framer_properties r;
        // 7 is neither the default 0 nor the example's 1, so it can only survive if the reader
        // leaves the field alone.
        r.dim_index() = 7;
        ASSERT_EQ(r.deserialize(in, version), ZUN_NN_SUCCESS) << version;
        expect_example(r, 7);
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    }
}

TEST(FramerProperties, ShortStreamsAreStreamFailures) {
    // The cuts fall before any data, after width, after stride (4 + 1 + 4 = 9), and one byte short
    // of a full dim_index. A partly present last field must fail too, not be taken for an older
    // record.
    for (size_t cut : {size_t{0}, size_t{4}, size_t{9}, kExampleBytes.size() - 1}) {
        std::istringstream in(kExampleBytes.substr(0, cut));
        zun_nn_framer_properties r;
        EXPECT_EQ(r.deserialize(in, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(FramerProperties, CloneCopiesAllSixFields) {
    zun_nn_framer_properties r = example_record();
    // The caller owns the raw pointer that clone returns, so it is wrapped at once and freed even
    // if an assertion leaves the test early.
    std::unique_ptr<zun_nn_properties> copy(r.clone());
    auto* f = dynamic_cast<zun_nn_framer_properties*>(copy.get());
    ASSERT_NE(f, nullptr);
    expect_example(*f);
}

TEST(FramerProperties, GraphFileRoundTrip) {
    zun_nn_node* node = make_named_op_node("framer", FRAMER);
    ASSERT_NE(node, nullptr);
    // Assigns into the record the node already holds, keeping the object and replacing its field
    // values.
    framer_record(*node) = example_record();
    std::unique_ptr<zun_nn_graph> back = graph_file_round_trip(node);
    ASSERT_NE(back, nullptr);
    zun_nn_node* read = back->get_node_by_name("framer");
    ASSERT_NE(read, nullptr);
    ASSERT_NE(dynamic_cast<zun_nn_node_framer*>(read), nullptr);
    // Getting dim_index back as 1 rather than 0 shows that the version passed to the reader on
    // this path is one that includes the field.
    expect_example(framer_record(*read));
}

}  // namespace
