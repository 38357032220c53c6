/*
 * Tests the nodes PAD and PAD_DYNAMIC and the padding record both carry. Amounts arrive as one
 * flat list, first the "before" amounts and then the "after" amounts, and are turned into one
 * (before, after) pair per dimension. PAD stores the pairs in its record during infer_shape, and
 * forward folds with them; PAD_DYNAMIC computes its shape without storing pairs and fills the
 * record in forward, through populate_zun_padding_properties. The tests attach tensors to the
 * ports, run infer_shape and, for folds, forward, then check the status, the output and what is
 * left in the record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_pad.h"
#include "ir/nodes/zun_nn_node_pad_dynamic.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;
using pair_list = std::vector<std::pair<int32_t, int32_t>>;

// Returns a reference into the node's own record, so tests use it both to set up and to inspect.
// The node must have a record, and the cast throws std::bad_cast if it is of another class.
zun_nn_padding& padding_of(zun_nn_node& node) {
    return dynamic_cast<zun_nn_pad_properties&>(*node.properties()).padding();
}

// Makes a tensor of rank one with one element per value. The elements are passed as long, so long
// has to be 64 bits wide to match ZUN_NN_INT64; the rows with 1L << 32 depend on that too.
tensor_ptr int64_tensor(const std::vector<long>& values) {
    return make_tensor<long>(ZUN_NN_INT64, {static_cast<int32_t>(values.size())}, values);
}

// ---- the record --------------------------------------------------------------

TEST(PadRecord, DefaultsAndPaddingInterface) {
    zun_nn_pad_properties p;
    EXPECT_EQ(p.padding().type, ZUN_NN_PADDING_NONE);
    EXPECT_EQ(p.padding().value, 0.0f);
    EXPECT_EQ(p.padding().mode, 0);
    EXPECT_TRUE(p.padding().pads.empty());
    zun_nn_properties* base = &p;
    auto* iface = dynamic_cast<zun_nn_padding_interface*>(base);
    ASSERT_NE(iface, nullptr);
    // Equal addresses show that the interface gives access to the record's own padding and not to
    // a copy.
    EXPECT_EQ(&iface->padding(), &p.padding());
}

// type CUSTOM, fill 0.5, mode 2, pairs (1, 2) and (-1, 0).
const std::string kPadRecordBytes = bytes({
    4, 0, 0, 0,                                     // type
    0, 0, 0, 0x3F,                                  // fill value
    2, 0, 0, 0,                                     // mode
    2, 0, 0, 0,                                     // pair count
    1, 0, 0, 0, 2, 0, 0, 0,                         // (1, 2)
    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,             // (-1, 0)
});

// The expected bytes are four 4-byte fields and 8 bytes for each pair, 32 in all, with the low
// byte first: 0.5f is 0x3F000000 and is stored as 0, 0, 0, 0x3F. Writing must give exactly these
// bytes, and reading them must give an equal record.
TEST(PadRecord, WritesReadsAndClones) {
    zun_nn_pad_properties p;
    p.padding().type = ZUN_NN_PADDING_CUSTOM;
    p.padding().value = 0.5f;
    p.padding().mode = 2;
    p.padding().pads = {{1, 2}, {-1, 0}};
    std::ostringstream os;
    ASSERT_EQ(p.serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), kPadRecordBytes);

    node_ptr node = make_op_node(PAD);
    std::istringstream is(kPadRecordBytes);
    ASSERT_EQ(node->properties()->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding_of(*node), p.padding());

    // The clone comes back as a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<zun_nn_properties> copy(p.clone());
    auto* c = dynamic_cast<zun_nn_pad_properties*>(copy.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->padding(), p.padding());

    // The cuts fall before the first field, inside the fill value, right after the pair count with
    // no pair following, and one byte before the end. A short stream must give ZUN_NN_ERR_IO at
    // each of them.
    for (size_t cut : {size_t{0}, size_t{5}, size_t{16}, kPadRecordBytes.size() - 1}) {
        zun_nn_pad_properties q;
        std::istringstream short_stream(kPadRecordBytes.substr(0, cut));
        EXPECT_EQ(q.deserialize(short_stream, 206), ZUN_NN_ERR_IO) << cut;
    }
}

TEST(PadRecord, AppendPairsSplitsBeforeAndAfterAmounts) {
    zun_nn_padding padding;
    padding.pads = {{9, 9}};
    // Half of five, rounded down, is 2: the values 1, 2 are the before amounts and 3, 4 the after
    // amounts, which gives (1, 3) and (2, 4). The fifth value is dropped, and the pair already
    // present stays in front.
    zun_nn_pad_properties::append_pairs({1, 2, 3, 4, 5}, padding);
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(padding.pads, (pair_list{{9, 9}, {1, 3}, {2, 4}}));
    zun_nn_pad_properties::append_pairs({}, padding);
    // An empty list resets the type to NONE but does not remove the pairs, so type and pairs can
    // disagree after this call.
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_NONE);
    EXPECT_EQ(padding.pads.size(), 3u);
}

// Both nodes use the same record class, so one loop covers writing and reading the node as well as
// cloning it.
TEST(PadRecord, NodeRecordRoundTripForBothNodes) {
    for (zun_nn_op_type op : {PAD, PAD_DYNAMIC}) {
        node_ptr node = make_op_node(op);
        padding_of(*node).type = ZUN_NN_PADDING_CUSTOM;
        padding_of(*node).value = -1.0f;
        padding_of(*node).pads = {{0, 1}, {2, 3}};
        node_ptr read = node_record_round_trip(*node);
        ASSERT_NE(read, nullptr) << op;
        EXPECT_EQ(padding_of(*read), padding_of(*node));
        node_ptr copy(node->clone());
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(padding_of(*copy), padding_of(*node));
    }
}

// ---- PAD: class and ports -----------------------------------------------------

TEST(PadNode, FactoryBuildsItsPortsAndRecord) {
    // The node sets up its own ports: asking with 4 and 4 still gives two inputs and one output.
    node_ptr node = make_op_node(PAD, 4, 4);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_pad*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 2);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    EXPECT_FALSE(node->get_port(ZUN_NN_PORT_INPUT, 0)->optional());
    // The pads input may be left out because the amounts can also stand in the record, or there
    // may be none at all.
    EXPECT_TRUE(node->get_port(ZUN_NN_PORT_INPUT, 1)->optional());
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 1)->name(), "Input");
    EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, 1)->port_id(), -1);
    const std::vector<zun_nn_op_port> expected = {
        {ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}};
    EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports(), expected);
    EXPECT_TRUE(padding_of(*node).pads.empty());
}

// ---- PAD: shape inference -----------------------------------------------------

struct pad_shape_case {
    const char* label;
    shape_t input;
    // Kept apart from the list, because an absent pads tensor and an empty list of amounts are
    // different cases.
    bool with_pads_tensor;
    std::vector<long> pads_values;  // the pads tensor's elements
    pair_list record_pairs;         // pairs already in the record
    int status;
    // Compared only when the status is success.
    shape_t expected;
    // What the record holds after the call, also when the shape was refused: pairs read from the
    // tensor are stored before they are checked against the input.
    pair_list stored_pairs;
    // Stays NONE when the pairs were in the record from the start, since the test sets only the
    // pairs and inference then does not touch the type.
    zun_nn_padding_type stored_type;
};

// In "uneven_amounts" the list 1, 0, 2, 3 splits into (1, 2) and (0, 3), so {2, 3} grows to 2 + 1
// + 2 = 5 and 3 + 0 + 3 = 6. Negative amounts crop: 4 - 1 - 2 leaves 1, but 2 - 2 - 1 is below
// zero and is refused. In "extent_beyond_int32" the sum 2147483646 + 2 is one more than an int32
// can hold.
const pad_shape_case kPadShapeCases[] = {
    {"pads_tensor", {1, 3, 4, 4}, true, {0, 0, 1, 1, 0, 0, 1, 1}, {}, ZUN_NN_SUCCESS, {1, 3, 6, 6},
     {{0, 0}, {0, 0}, {1, 1}, {1, 1}}, ZUN_NN_PADDING_CUSTOM},
    {"uneven_amounts", {2, 3}, true, {1, 0, 2, 3}, {}, ZUN_NN_SUCCESS, {5, 6}, {{1, 2}, {0, 3}},
     ZUN_NN_PADDING_CUSTOM},
    {"odd_last_value_ignored", {4}, true, {1, 2, 7}, {}, ZUN_NN_SUCCESS, {7}, {{1, 2}}, ZUN_NN_PADDING_CUSTOM},
    {"low_32_bits", {4}, true, {(1L << 32) + 1, 0}, {}, ZUN_NN_SUCCESS, {5}, {{1, 0}}, ZUN_NN_PADDING_CUSTOM},
    {"negative_amounts_crop", {4}, true, {-1, -2}, {}, ZUN_NN_SUCCESS, {1}, {{-1, -2}}, ZUN_NN_PADDING_CUSTOM},
    {"record_pairs_win", {2, 2}, true, {5, 5, 5, 5}, {{1, 0}, {0, 1}}, ZUN_NN_SUCCESS, {3, 3}, {{1, 0}, {0, 1}},
     ZUN_NN_PADDING_NONE},
    {"no_pairs_no_tensor", {2, 2}, false, {}, {}, ZUN_NN_SUCCESS, {2, 2}, {}, ZUN_NN_PADDING_NONE},
    {"three_pairs_on_rank_four", {1, 3, 4, 4}, false, {}, {{0, 0}, {1, 1}, {1, 1}}, ZUN_NN_ERR_INVALID, {},
     {{0, 0}, {1, 1}, {1, 1}}, ZUN_NN_PADDING_NONE},
    {"pairs_from_tensor_do_not_match", {2, 2}, true, {1, 1}, {}, ZUN_NN_ERR_INVALID, {}, {{1, 1}},
     ZUN_NN_PADDING_CUSTOM},
    {"extent_below_zero", {2}, true, {-2, -1}, {}, ZUN_NN_ERR_INVALID, {}, {{-2, -1}}, ZUN_NN_PADDING_CUSTOM},
    {"extent_beyond_int32", {2147483646}, true, {1, 1}, {}, ZUN_NN_ERR_INVALID, {}, {{1, 1}},
     ZUN_NN_PADDING_CUSTOM},
};

class PadShape : public ::testing::TestWithParam<pad_shape_case> {};
// gtest finds this overload by the argument's type and prints the label in failure messages
// instead of the raw bytes of the row.
void PrintTo(const pad_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(PadShape, AddsTheAmounts) {
    const pad_shape_case& c = GetParam();
    node_ptr node = make_op_node(PAD);
    // The pairs go in before inference, so a row that also has a pads tensor shows which source
    // wins.
    padding_of(*node).pads = c.record_pairs;
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    if (c.with_pads_tensor) {
        as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, int64_tensor(c.pads_values)));
    }
    zun_nn_tensor* out = attach_unknown_output(*node);
    // Starts as the opposite of the expected result, so a call that never writes the flag fails
    // the test.
    bool changed = c.status != ZUN_NN_SUCCESS;
    ASSERT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.expected);
    }
    // Checked for refused rows as well, because the record keeps its pairs after a failure.
    EXPECT_EQ(padding_of(*node).pads, c.stored_pairs);
    EXPECT_EQ(padding_of(*node).type, c.stored_type);
}

INSTANTIATE_TEST_SUITE_P(Table, PadShape, ::testing::ValuesIn(kPadShapeCases), zun_test_row_name());

// A pads tensor with a block but zero elements counts as ready and gives an empty list. That is
// why the SAME_UPPER set here becomes NONE and the output takes the input's shape.
TEST(PadNode, PadsTensorWithDataButNoElements) {
    node_ptr node = make_op_node(PAD);
    padding_of(*node).type = ZUN_NN_PADDING_SAME_UPPER;
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    zun_nn_tensor* pads = attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {0}));
    // The block gives the tensor data to point at; a pads tensor without data would make inference
    // answer ZUN_NN_ERR_NOT_READY.
    std::vector<uint8_t> block(8);
    borrow_storage(*pads, block, 0, 0);
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding_of(*node).type, ZUN_NN_PADDING_NONE);
    EXPECT_TRUE(padding_of(*node).pads.empty());
    EXPECT_EQ(out->shape(), shape_t({2, 3}));
}

// 256 pairs count as none (an 8-bit count): the output keeps the input's shape.
TEST(PadNode, PairCountIsTakenModulo256) {
    node_ptr node = make_op_node(PAD);
    // A count of 256 compared with rank two would be a mismatch and an error. Taken as zero, it is
    // the case without pairs, and no pads tensor is attached that could supply others.
    padding_of(*node).pads.assign(256, {1, 1});
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), shape_t({2, 3}));
}

// PAD treats whatever may still arrive as a reason to wait: pads without data, then pads with data
// but an unknown shape, then an input with an unknown shape as well. In none of these states are
// pairs stored.
TEST(PadNode, WaitsForTheInputAndThePads) {
    node_ptr node = make_op_node(PAD);
    zun_nn_tensor* in = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    zun_nn_tensor* pads = attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {2}));
    attach_unknown_output(*node);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);  // pads without data
    ASSERT_EQ(pads->alloc_storage(), ZUN_NN_SUCCESS);
    pads->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);  // pads shape unknown
    in->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);  // input shape unknown
    EXPECT_FALSE(changed);
    EXPECT_TRUE(padding_of(*node).pads.empty());
}

// The pads are read into the record on every call, also once the output is known.
TEST(PadNode, KnownOutputStillReadsThePads) {
    node_ptr node = make_op_node(PAD);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, int64_tensor({1, 2})));
    // The amounts would give 2 + 1 + 2 = 5, so the 9 shows that a known output shape is neither
    // recomputed nor checked against the pads.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {9}));
    bool changed = true;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), shape_t({9}));
    // forward takes its pairs from the record, so they have to be stored even when there is no
    // shape left to infer.
    EXPECT_EQ(padding_of(*node).pads, (pair_list{{1, 2}}));
}

TEST(PadNode, PadsBlockShorterThanItsElementsIsRefused) {
    node_ptr node = make_op_node(PAD);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    // INT32 amounts: half the bytes that 64-bit reads would need.
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<int>(ZUN_NN_INT32, {2}, {1, 1}));
    attach_unknown_output(*node);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    // A refused read leaves no pairs behind, unlike pairs that are read and then fail against the
    // shape.
    EXPECT_TRUE(padding_of(*node).pads.empty());
}

// Supplies one more part at a time: nothing attached, then the input alone, then both tensors with
// a record of the wrong class. Each state is an error and not a wait, and the flag ends up false.
TEST(PadNode, MissingTensorsOrRecord) {
    node_ptr node = make_op_node(PAD);
    bool flag = true;
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(node->forward(flag), ZUN_NN_ERR_INVALID);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1}));
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1}));
    // The node accepts any record here, so both calls must find out for themselves that it is not
    // a padding record. padding_of would throw from this point on.
    node->set_properties(new zun_nn_axis_properties());
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(node->forward(flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(flag);
}

// ---- PAD: folding -------------------------------------------------------------

TEST(PadNode, FoldsWithZeros) {
    node_ptr node = make_op_node(PAD);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1, 2}, {5, 6})));
    // The list splits into (0, 1) for the rows and (1, 2) for the columns. The output therefore
    // has 1 + 0 + 1 = 2 rows and 2 + 1 + 2 = 5 columns: the first row is 0, 5, 6, 0, 0 and the
    // second is all zeros.
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, int64_tensor({0, 1, 1, 2})));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = false;
    ASSERT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    ASSERT_EQ(out->shape(), shape_t({2, 5}));
    // The default layout depends on the rank, so it can be set only after inference has given the
    // output its shape.
    out->storage().layout.set_default(out->rank());
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{0, 5, 6, 0, 0, 0, 0, 0, 0, 0}));
}

// Runs forward without infer_shape on output shapes set by hand, so that the checks of the fold
// itself are reached. A record without pairs is fine for inference but refused here. The last row
// has matching ranks and pairs, so only the element type is left to refuse, and it has a status of
// its own.
TEST(PadNode, FoldRefusals) {
    struct row {
        const char* label;
        shape_t out_shape;
        pair_list pairs;
        zun_nn_data_type type;
        int status;
    };
    const row rows[] = {
        {"ranks_differ", {4}, {{1, 1}, {0, 0}}, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID},
        {"pairs_other_than_rank", {3, 4}, {{1, 1}}, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID},
        {"no_pairs", {1, 2}, {}, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID},
        {"kernel_type_refused", {3, 4}, {{1, 1}, {1, 1}}, ZUN_NN_INT64, ZUN_NN_ERR_UNSUPPORTED},
    };
    for (const row& r : rows) {
        node_ptr node = make_op_node(PAD);
        padding_of(*node).pads = r.pairs;
        attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(r.type, {1, 2}));
        zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(r.type, r.out_shape));
        bool done = true;
        EXPECT_EQ(node->forward(done), r.status) << r.label;
        EXPECT_FALSE(done);
        // A refused fold must not leave the output marked as constant, or its content would pass
        // for a result.
        EXPECT_FALSE(is_constant(*out)) << r.label;
    }
}

// ---- PAD_DYNAMIC: class and ports --------------------------------------------------

TEST(PadDynamicNode, FactoryBuildsItsPortsAndRecord) {
    // As with PAD, the node decides on its ports and not the caller: asking with 1 and 1 gives
    // four inputs and one output.
    node_ptr node = make_op_node(PAD_DYNAMIC, 1, 1);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_pad_dynamic*>(node.get()), nullptr);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_INPUT), 4);
    ASSERT_EQ(node->port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (int i = 0; i < 4; ++i) {
        // Inputs 1 to 3 are optional as ports only. Inference and folding still refuse a node
        // whose pads at input 1 are missing.
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->optional(), i > 0) << i;
        EXPECT_EQ(node->get_port(ZUN_NN_PORT_INPUT, i)->name(), "Input");
    }
    const std::vector<zun_nn_op_port> expected = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1},
                                                  {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_INPUT, 3},
                                                  {ZUN_NN_PORT_OUTPUT, 0}};
    EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports(), expected);
    EXPECT_NE(dynamic_cast<zun_nn_pad_properties*>(node->properties()), nullptr);
}

// A PAD_DYNAMIC node with shortcuts to two of its tensors. Only node is owned here; out and axes
// point to tensors that the ports hold. axes is null without an axes input, and after inference
// port 3 may hold a copy instead of this tensor.
struct dyn_node {
    node_ptr node;
    zun_nn_tensor* out = nullptr;
    zun_nn_tensor* axes = nullptr;
};

// Attaches the data at input 0, the pads at input 1 and the axes at input 3, all as constants;
// input 2 stays empty. A null axes pointer means that no axes tensor is attached, in which case
// the pads must cover every dimension.
dyn_node dynamic_pad(const shape_t& input, const std::vector<long>& pads, const std::vector<long>* axes) {
    dyn_node d;
    d.node = make_op_node(PAD_DYNAMIC);
    as_constant(attach(*d.node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, input)));
    as_constant(attach(*d.node, ZUN_NN_PORT_INPUT, 1, int64_tensor(pads)));
    if (axes != nullptr) {
        d.axes = as_constant(attach(*d.node, ZUN_NN_PORT_INPUT, 3, int64_tensor(*axes)));
    }
    d.out = attach_unknown_output(*d.node);
    return d;
}

zun_nn_node_pad_dynamic& as_dynamic(zun_nn_node& node) { return dynamic_cast<zun_nn_node_pad_dynamic&>(node); }

// Axis -1 on rank two becomes 1 and is written back into the axes tensor. The pads 1, 2 then apply
// to that dimension alone: 3 + 1 + 2 = 6, while dimension 0 keeps its 2.
TEST(PadDynamicNode, AxesAreNormalisedAndSelectTheDimensions) {
    const std::vector<long> axes = {-1};
    dyn_node d = dynamic_pad({2, 3}, {1, 2}, &axes);
    bool changed = false;
    ASSERT_EQ(d.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(d.out->shape(), shape_t({2, 6}));
    EXPECT_EQ(read_values<long>(*d.axes), std::vector<long>{1});

    zun_nn_padding padding;
    // Works because infer_shape has already rewritten the axis to 1; populate does not normalise
    // and refuses a negative axis. A dimension that is not listed gets the pair (0, 0).
    ASSERT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(padding.pads, (pair_list{{0, 0}, {1, 2}}));
}

// One row for PadDynamicShape. The pads list has the before amounts of the listed axes and then
// their after amounts, or those of all dimensions when there are no axes.
struct dyn_shape_case {
    const char* label;
    shape_t input;
    std::vector<long> pads;
    bool with_axes;
    std::vector<long> axes;
    int status;
    shape_t expected;  // valid when status is 0; otherwise the kept shape list
};

// In "two_axes" the pads 1, 2, 3, 4 give axis 0 the pair (1, 3) and axis 2 the pair (2, 4): 2 + 4
// = 6 and 4 + 6 = 10, while the middle 3 stays. On rank two an axis must lie in -2 to 1, so 2 and
// -3 are refused. Two axes need four amounts, and the axes 1 and -1 name the same dimension.
const dyn_shape_case kDynShapeCases[] = {
    {"no_axes", {2, 3}, {1, 0, 2, 3}, false, {}, ZUN_NN_SUCCESS, {5, 6}},
    // Five values: the first four make the two pairs.
    {"no_axes_odd_count", {2, 3}, {1, 2, 3, 4, 5}, false, {}, ZUN_NN_SUCCESS, {6, 9}},
    {"no_axes_count_mismatch", {2, 3}, {1, 1}, false, {}, ZUN_NN_ERR_INVALID, {0, 0}},
    {"two_axes", {2, 3, 4}, {1, 2, 3, 4}, true, {0, 2}, ZUN_NN_SUCCESS, {6, 3, 10}},
    {"low_32_bits", {2}, {(1L << 32) + 1, 0}, false, {}, ZUN_NN_SUCCESS, {3}},
    {"axis_beyond_rank", {2, 3}, {1, 1}, true, {2}, ZUN_NN_ERR_INVALID, {0, 0}},
    {"axis_below_minus_rank", {2, 3}, {1, 1}, true, {-3}, ZUN_NN_ERR_INVALID, {0, 0}},
    {"too_few_pads_for_axes", {2, 3}, {1, 1}, true, {0, 1}, ZUN_NN_ERR_INVALID, {0, 0}},
    // One axis, two amounts: refused rather than added up (the fold would
    // use only one of them).
    {"axis_listed_twice", {2, 3}, {1, 1, 2, 2}, true, {0, 0}, ZUN_NN_ERR_INVALID, {0, 0}},
    {"axis_listed_twice_once_negative", {2, 3}, {1, 1, 2, 2}, true, {1, -1}, ZUN_NN_ERR_INVALID, {0, 0}},
    {"extent_below_zero", {2, 3}, {-3, 0, 0, 0}, false, {}, ZUN_NN_ERR_INVALID, {0, 0}},
};

class PadDynamicShape : public ::testing::TestWithParam<dyn_shape_case> {};
void PrintTo(const dyn_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(PadDynamicShape, GrowsTheListedDimensions) {
    const dyn_shape_case& c = GetParam();
    dyn_node d = dynamic_pad(c.input, c.pads, c.with_axes ? &c.axes : nullptr);
    bool changed = c.status != ZUN_NN_SUCCESS;
    ASSERT_EQ(d.node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(d.out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    // Compared for refused rows too: the output must keep the shape list it had before the call,
    // here {0, 0}, and stay marked as unknown.
    EXPECT_EQ(d.out->shape(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PadDynamicShape, ::testing::ValuesIn(kDynShapeCases), zun_test_row_name());

// Shape inference reads the first four of five values, while folding
// refuses the list (five is not twice the rank).
TEST(PadDynamicNode, FiveValuesOnRankTwoAreRefusedByPopulate) {
    dyn_node d = dynamic_pad({2, 3}, {1, 2, 3, 4, 5}, nullptr);
    bool changed = false;
    ASSERT_EQ(d.node->infer_shape(changed), ZUN_NN_SUCCESS);
    zun_nn_padding padding;
    // A marker: it must still be there afterwards, which shows that a refused populate does not
    // touch the padding it was given.
    padding.type = ZUN_NN_PADDING_VALID;
    EXPECT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_VALID);
    EXPECT_TRUE(padding.pads.empty());
    bool done = true;
    EXPECT_EQ(d.node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*d.out));
}

// Compares how the two calls answer when something is absent. In the notes below, 5 is
// ZUN_NN_ERR_INVALID and 7 is ZUN_NN_ERR_NOT_READY. Unlike PAD, this node does not wait in
// inference for pads without data, but populate does report them as not ready.
TEST(PadDynamicNode, PadsMustBeThereWithData) {
    {
        dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
        d.node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
        bool changed = true;
        EXPECT_EQ(d.node->infer_shape(changed), ZUN_NN_ERR_INVALID);
        zun_nn_padding padding;
        EXPECT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_ERR_INVALID);
    }
    {  // no data yet: 5 in shape inference (no waiting), 7 in populate
        dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
        attach(*d.node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {2}));
        bool changed = true;
        EXPECT_EQ(d.node->infer_shape(changed), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(d.out->valid_shape());
        zun_nn_padding padding;
        EXPECT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_ERR_NOT_READY);
    }
    {  // pads shape unknown: 7 in populate
        dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
        d.node->get_tensor(ZUN_NN_PORT_INPUT, 1)->valid_shape() = false;
        zun_nn_padding padding;
        EXPECT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_ERR_NOT_READY);
    }
    {  // the data input is needed for the rank
        dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
        d.node->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
        zun_nn_padding padding;
        EXPECT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_ERR_INVALID);
        bool changed = true;
        EXPECT_EQ(d.node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    }
}

// An input that is present with an unknown shape is worth waiting for, whereas the missing input
// in the test above is an error.
TEST(PadDynamicNode, WaitsForTheInputShape) {
    dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
    d.node->get_tensor(ZUN_NN_PORT_INPUT, 0)->valid_shape() = false;
    bool changed = true;
    EXPECT_EQ(d.node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
}

// Axes are normalised on every call; a known output then returns the status
// of binding the 64-bit accessor to them.
TEST(PadDynamicNode, KnownOutputStillNormalisesTheAxes) {
    const std::vector<long> axes = {-2};
    dyn_node d = dynamic_pad({2, 3}, {1, 1}, &axes);
    // The shape the pads would give as well, 2 + 1 + 1 by 3. It is marked as known, so inference
    // has only the axes left to work on: -2 + 2 = 0 is written back although the output does not
    // change.
    d.out->shape() = {4, 3};
    d.out->valid_shape() = true;
    bool changed = true;
    ASSERT_EQ(d.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(read_values<long>(*d.axes), std::vector<long>{0});

    // 32-bit axes do not bind a 64-bit accessor: nothing changes, and that
    // status comes back for a known output.
    node_ptr node = make_op_node(PAD_DYNAMIC);
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, int64_tensor({1, 1}));
    zun_nn_tensor* axes32 = attach(*node, ZUN_NN_PORT_INPUT, 3, make_tensor<int>(ZUN_NN_INT32, {1}, {-1}));
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 5}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(read_values<int>(*axes32), std::vector<int>{-1});
    // Before the output is known the second binding fails with 5.
    out->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);

    // populate reads 32-bit axes with a 32-bit accessor (as they stand).
    axes32->storage().data[0] = 1;
    for (int i = 1; i < 4; ++i) {
        axes32->storage().data[i] = 0;
    }
    zun_nn_padding padding;
    ASSERT_EQ(as_dynamic(*node).populate_zun_padding_properties(padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding.pads, (pair_list{{0, 0}, {1, 1}}));
}

// Axes another node also reads are normalised on this node's own copy.
TEST(PadDynamicNode, SharedAxesAreNormalisedOnAPrivateCopy) {
    const std::vector<long> axes = {-1};
    dyn_node d = dynamic_pad({2, 3}, {1, 2}, &axes);
    node_ptr other = make_op_node(PAD_DYNAMIC);
    // Makes a second node read the same tensor. Writing the normalised axis into it would change
    // the input of that node as well.
    other->get_port(ZUN_NN_PORT_INPUT, 3)->set_tensor(d.axes);
    bool changed = false;
    ASSERT_EQ(d.node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(d.out->shape(), shape_t({2, 6}));
    EXPECT_EQ(read_values<long>(*d.axes), std::vector<long>{-1});
    // The port now holds the private copy, while d.axes still points to the shared tensor, which
    // the other node keeps in use.
    zun_nn_tensor* own = d.node->get_tensor(ZUN_NN_PORT_INPUT, 3);
    ASSERT_NE(own, d.axes);
    EXPECT_TRUE(own->is_const());
    EXPECT_EQ(read_values<long>(*own), std::vector<long>{1});
    zun_nn_padding padding;
    ASSERT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding.pads, (pair_list{{0, 0}, {1, 2}}));
}

TEST(PadDynamicNode, PopulateWithOtherAxesTypesKeepsThePadsAsRead) {
    dyn_node d = dynamic_pad({2, 3}, {1, 2, 3, 4}, nullptr);
    // Float axes are neither 32-bit nor 64-bit integers, so populate passes over them without an
    // error. The four amounts then cover both dimensions as (1, 3) and (2, 4).
    attach(*d.node, ZUN_NN_PORT_INPUT, 3, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {0.0f}));
    zun_nn_padding padding;
    padding.value = 2.5f;
    padding.mode = 1;
    ASSERT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding.pads, (pair_list{{1, 3}, {2, 4}}));
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_CUSTOM);
    // populate sets the type and the pairs only; the fill value and the mode stay as the caller
    // set them.
    EXPECT_EQ(padding.value, 2.5f);
    EXPECT_EQ(padding.mode, 1);
}

// The last row names one axis twice: folding refuses it as shape inference
// does.
TEST(PadDynamicNode, PopulateRefusesAxesOutsideTheRankAndShortPads) {
    struct row {
        std::vector<long> pads;
        std::vector<long> axes;
    };
    // In order: an axis past the rank, a negative axis that no infer_shape call has normalised,
    // two axes with two amounts instead of four, and one axis listed twice. Each refusal leaves
    // the padding at its defaults.
    for (const row& r : {row{{1, 1}, {2}}, row{{1, 1}, {-1}}, row{{1, 1}, {0, 1}}, row{{1, 1, 2, 2}, {1, 1}}}) {
        dyn_node d = dynamic_pad({2, 3}, r.pads, &r.axes);
        zun_nn_padding padding;
        EXPECT_EQ(as_dynamic(*d.node).populate_zun_padding_properties(padding), ZUN_NN_ERR_INVALID);
        EXPECT_TRUE(padding.pads.empty());
        EXPECT_EQ(padding.type, ZUN_NN_PADDING_NONE);
    }
}

TEST(PadDynamicNode, PopulateWithNoValuesGivesNone) {
    node_ptr node = make_op_node(PAD_DYNAMIC);
    // An input of rank zero needs twice zero amounts, so an empty pads list is the right length.
    // The result is type NONE in place of the CUSTOM set below.
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {}));
    zun_nn_tensor* pads = attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT64, {0}));
    std::vector<uint8_t> block(8);
    borrow_storage(*pads, block, 0, 0);
    zun_nn_padding padding;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    ASSERT_EQ(as_dynamic(*node).populate_zun_padding_properties(padding), ZUN_NN_SUCCESS);
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_NONE);
    EXPECT_TRUE(padding.pads.empty());
}

TEST(PadDynamicNode, FoldsThroughItsOwnRecord) {
    const std::vector<long> axes = {-1};
    dyn_node d = dynamic_pad({2, 3}, {1, 2}, &axes);
    zun_nn_tensor* in = d.node->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_TRUE(write_raw<float>(*in, {1, 2, 3, 4, 5, 6}));
    bool changed = false;
    ASSERT_EQ(d.node->infer_shape(changed), ZUN_NN_SUCCESS);
    // Has to come after infer_shape, which is what gives the output its rank.
    d.out->storage().layout.set_default(d.out->rank());
    bool done = false;
    ASSERT_EQ(d.node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*d.out));
    // forward has filled the record through populate. These are exactly two pairs, so infer_shape
    // had not stored its own; the fold depends on that, since populate appends.
    EXPECT_EQ(padding_of(*d.node).pads, (pair_list{{0, 0}, {1, 2}}));
    EXPECT_EQ(padding_of(*d.node).type, ZUN_NN_PADDING_CUSTOM);
    // Each row of three values gets one zero before it and two after it, which makes six columns.
    EXPECT_EQ(read_values<float>(*d.out), (std::vector<float>{0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0}));
}

// populate appends to the pairs a record already holds, so a record that
// is not empty ends with more pairs than dimensions and the fold is refused.
TEST(PadDynamicNode, FoldWithPairsAlreadyInTheRecordIsRefused) {
    dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
    padding_of(*d.node).pads = {{0, 0}};
    // The right shape for the pads, 2 + 1 + 1, so the number of pairs is the only thing left to
    // refuse: two pairs for one dimension.
    d.out->shape() = {4};
    d.out->valid_shape() = true;
    bool done = true;
    EXPECT_EQ(d.node->forward(done), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(done);
    // The appended pair stays in the record after the refusal; nothing is rolled back.
    EXPECT_EQ(padding_of(*d.node).pads, (pair_list{{0, 0}, {1, 1}}));
}

TEST(PadDynamicNode, FoldRefusals) {
    {  // ranks differ
        dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
        d.out->shape() = {4, 1};
        bool done = true;
        EXPECT_EQ(d.node->forward(done), ZUN_NN_ERR_INVALID);
        // The ranks are compared before populate runs, so the record is still empty.
        EXPECT_TRUE(padding_of(*d.node).pads.empty());
    }
    {  // no record
        dyn_node d = dynamic_pad({2}, {1, 1}, nullptr);
        d.out->shape() = {4};
        d.node->set_properties(nullptr);
        bool done = true;
        EXPECT_EQ(d.node->forward(done), ZUN_NN_ERR_INVALID);
        EXPECT_FALSE(done);
    }
}

// ---- graph files ---------------------------------------------------------------

TEST(PadRecord, GraphFileRoundTrip) {
    for (zun_nn_op_type op : {PAD, PAD_DYNAMIC}) {
        node_ptr node = make_op_node(op);
        padding_of(*node).type = ZUN_NN_PADDING_CUSTOM;
        padding_of(*node).value = 0.5f;
        padding_of(*node).mode = 2;
        padding_of(*node).pads = {{1, 2}, {-1, 0}};
        // A copy, because the node is moved away by the round trip and cannot be asked afterwards.
        const zun_nn_padding written = padding_of(*node);
        // Receives the graph that was read back and keeps it alive while the returned node pointer
        // is in use.
        std::unique_ptr<zun_nn_graph> graph;
        zun_nn_node* read = graph_file_round_trip(std::move(node), graph);
        ASSERT_NE(read, nullptr) << op;
        EXPECT_EQ(padding_of(*read), written);
    }
}

}  // namespace
