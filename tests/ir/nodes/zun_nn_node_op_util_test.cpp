/*
 * Exercises the static helpers of zun_nn_node_op_util on small hand-built tensors and a test node:
 * narrowing 64-bit data, looking up tensors and the property record, checking shapes, preparing a
 * folded output and reading a field that depends on a file version. Failures are told apart by
 * status code and, for the lookups, by whether a message is logged, which captured_log collects
 * from stdout. Tensors from make_tensor have data, those from make_empty_tensor have a shape but
 * no data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/zun_nn_test_node.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

using util = zun_nn_node_op_util;
using zun_test::make_empty_tensor;
using zun_test::make_tensor;

// Runs body with the log level at LEVEL_ERROR, so its error messages appear whatever level the run
// uses, then puts the old level back. Only the text is returned, so callers pass a status out
// through a captured reference. Calls cannot be nested, because gtest allows one stdout capture at
// a time.
template <typename F>
std::string captured_log(F body) {
    unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
    ::testing::internal::CaptureStdout();
    body();
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

TEST(NodeOpUtil, ReadsInt64DataAsTheirLow32Bits) {
    // The high word is dropped without a range check: 2^32 + 7 gives 7, and both
    // 0xFFFFFFFF80000000 and 0x80000000 have the low word 0x80000000, which is the smallest int32.
    const std::vector<int64_t> values{5, -1, (int64_t{1} << 32) + 7, static_cast<int64_t>(0xFFFFFFFF80000000ull),
                                      int64_t{0x80000000}};
    auto t = make_tensor<int64_t>(ZUN_NN_INT64, {5}, values);
    // Starts with one element to show that the read replaces the vector's content and does not
    // append to it.
    std::vector<int32_t> got{99};
    ASSERT_EQ(util::read_int64_as_int32(*t, got), ZUN_NN_SUCCESS);
    EXPECT_EQ(got, (std::vector<int32_t>{5, -1, 7, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::min()}));
}

TEST(NodeOpUtil, Int64ReadRefusesMissingOrShortData) {
    std::vector<int32_t> got;
    auto none = make_empty_tensor(ZUN_NN_INT64, {2});
    EXPECT_EQ(util::read_int64_as_int32(*none, got), ZUN_NN_ERR_INVALID);
    auto short_block = make_tensor<int64_t>(ZUN_NN_INT64, {2}, {1, 2});
    // Two 64-bit elements need 16 bytes, so a 12-byte block ends in the middle of the second one.
    short_block->storage().byte_size = 12;
    EXPECT_EQ(util::read_int64_as_int32(*short_block, got), ZUN_NN_ERR_INVALID);
    short_block->storage().byte_size = 16;
    // Four-byte elements are not read as eight-byte ones past the block.
    auto narrow = make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2});
    EXPECT_EQ(util::read_int64_as_int32(*narrow, got), ZUN_NN_ERR_INVALID);
}

TEST(NodeOpUtil, HoldsElements) {
    auto t = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    // Six elements of 4 bytes fill the 24-byte block exactly, while 8 bytes each would need 48.
    EXPECT_TRUE(util::holds_elements(*t, 4));
    EXPECT_FALSE(util::holds_elements(*t, 8));
    EXPECT_FALSE(util::holds_elements(*make_empty_tensor(ZUN_NN_FLOAT32, {2}), 4));
}

TEST(NodeOpUtil, AllPositive) {
    // Only the first two values count, so the trailing 0 does no harm. A list shorter than the
    // count fails, and a count of zero holds for an empty list.
    EXPECT_TRUE(util::all_positive({1, 2, 0}, 2));
    EXPECT_FALSE(util::all_positive({1, 0}, 2));
    EXPECT_FALSE(util::all_positive({1, -3}, 2));
    EXPECT_FALSE(util::all_positive({1}, 2));
    EXPECT_TRUE(util::all_positive({}, 0));
}

TEST(NodeOpUtil, InputOutputLookupLogsWhenMissing) {
    zun_nn_test_node node(OP_NODE, RELU, 1, 1);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    zun_nn_tensor* in = nullptr;
    zun_nn_tensor* out = nullptr;
    int status = 0;
    // The ports exist but hold no tensors. The message starts with "forward" unless the caller
    // passes another name, as the next lookup does.
    std::string log = captured_log([&] { status = util::get_input_output(node, in, out); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_NE(log.find("forward : Missing input or output tensor!"), std::string::npos) << log;
    log = captured_log([&] { status = util::get_input_output(node, in, out, "infer_shape"); });
    EXPECT_NE(log.find("infer_shape : Missing input or output tensor!"), std::string::npos) << log;

    node.input(0).set_tensor(make_tensor(ZUN_NN_FLOAT32, {1}).release());
    node.output(0).set_tensor(make_empty_tensor(ZUN_NN_FLOAT32, {1}).release());
    ASSERT_EQ(util::get_input_output(node, in, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(in, node.input(0).tensor());
    EXPECT_EQ(out, node.output(0).tensor());
    EXPECT_EQ(util::require_tensors(node, {0}, {0}), ZUN_NN_SUCCESS);
    // The node was built with one input, so index 1 is refused with a status.
    EXPECT_EQ(util::require_tensors(node, {0, 1}, {0}), ZUN_NN_ERR_INVALID);
}

// The lookups in front of shape rules and folds refuse without a message:
// a missing tensor there is a normal answer while a graph is being built.
TEST(NodeOpUtil, RequiredTensorsAndRecordAreRefusedSilently) {
    zun_nn_test_node node(OP_NODE, RELU, 3, 1);
    ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
    node.input(0).set_tensor(make_tensor(ZUN_NN_FLOAT32, {1}).release());
    // Input 1 stays empty on purpose, so that the lookup of two inputs below fails on its second
    // one.
    node.input(2).set_tensor(make_tensor(ZUN_NN_FLOAT32, {1}).release());
    zun_nn_tensor* out = nullptr;
    const zun_nn_tensor* first = nullptr;
    const zun_nn_tensor* second = nullptr;
    zun_nn_test_properties* record = nullptr;
    int plain = 0;
    int with_record = 0;
    std::string log = captured_log([&] {
        plain = util::require_input_output(node, first, out);
        with_record = util::require_input_output(node, first, out, record);
    });
    EXPECT_EQ(plain, ZUN_NN_ERR_INVALID);  // no output
    EXPECT_EQ(with_record, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_EQ(first, node.input(0).tensor());  // what the port has, all the same

    node.output(0).set_tensor(make_empty_tensor(ZUN_NN_FLOAT32, {1}).release());
    EXPECT_EQ(util::require_input_output(node, first, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, node.output(0).tensor());
    int status = 0;
    log = captured_log([&] { status = util::require_output_inputs(node, out, first, second); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);  // input 1 is missing
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_EQ(second, nullptr);

    // Both tensors are in place by now, so the absent record is the sole cause of the failure.
    EXPECT_EQ(util::require_input_output(node, first, out, record), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(util::require_record(node, record), ZUN_NN_ERR_INVALID);
    node.set_properties(new zun_nn_test_properties(3));
    ASSERT_EQ(util::require_input_output(node, first, out, record), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->value(), 3);
}

TEST(NodeOpUtil, ReadinessAndShapes) {
    EXPECT_EQ(util::require_valid_shape(nullptr), ZUN_NN_ERR_INVALID);
    auto t = make_empty_tensor(ZUN_NN_FLOAT32, {2, 2});
    EXPECT_EQ(util::require_valid_shape(t.get()), ZUN_NN_SUCCESS);
    EXPECT_TRUE(util::output_shape_known(t.get()));
    t->valid_shape() = false;
    // A null tensor is an error, but an unknown shape gives ZUN_NN_ERR_NOT_READY, so a caller can
    // tell "not yet" from "wrong".
    EXPECT_EQ(util::require_valid_shape(t.get()), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(util::output_shape_known(t.get()));
    EXPECT_FALSE(util::output_shape_known(nullptr));

    // Both shapes hold four elements but differ in rank, which already counts as a mismatch. The
    // names are set because the message quotes them.
    auto a = make_empty_tensor(ZUN_NN_FLOAT32, {1, 4});
    auto b = make_empty_tensor(ZUN_NN_FLOAT32, {4});
    a->name() = "a";
    b->name() = "b";
    int status = 0;
    const std::string log = captured_log([&] { status = util::check_same_shape(*a, *b); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_NE(log.find("forward : Shape mismatch between tensors a and b!"), std::string::npos) << log;
    EXPECT_EQ(util::check_same_shape(*a, *a), ZUN_NN_SUCCESS);
}

TEST(NodeOpUtil, PreparesAndFinishesAFoldedOutput) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    in->storage().layout.order = {1, 0};
    in->storage().memory_kind = zun_nn_tensor_storage::MEMORY_CONSTANT;
    auto out = make_empty_tensor(ZUN_NN_INT8, {2, 3});
    // Emptied so that the order found after copy_layout_order can only have come from the input.
    out->storage().layout.order = {};
    ASSERT_EQ(util::alloc_output(*out, ZUN_NN_INT16), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT16);
    // The type passed to alloc_output replaces INT8, so the size is 2 * 3 elements of 2 bytes.
    EXPECT_EQ(out->storage().byte_size, 12u);
    util::copy_layout_order(*in, *out);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    util::set_default_layout(*out);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
    util::copy_memory_kind(*in, *out);
    EXPECT_EQ(out->storage().memory_kind, static_cast<uint32_t>(zun_nn_tensor_storage::MEMORY_CONSTANT));
    bool done = false;
    EXPECT_EQ(util::finish_fold(*out, done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(out->is_const());
}

TEST(NodeOpUtil, RecordLookup) {
    zun_nn_test_node node(OP_NODE, RELU, 1, 1);
    EXPECT_EQ(util::record_of<zun_nn_test_properties>(node), nullptr);
    node.set_properties(new zun_nn_test_properties(3));
    ASSERT_NE(util::record_of<zun_nn_test_properties>(node), nullptr);
    EXPECT_EQ(util::record_of<zun_nn_test_properties>(node)->value(), 3);
}

TEST(NodeOpUtil, VersionGatedRead) {
    // The length is given because the string would otherwise end at its first zero byte.
    const std::string four = std::string("\x07\x00\x00\x00", 4);
    int32_t value = -1;
    std::istringstream old_file(four);
    // The file version must be greater than the gate: 200 against 200 leaves both the value and
    // the stream alone, 201 reads the four bytes.
    EXPECT_EQ(util::deserialize_since(old_file, 200, 200, value), ZUN_NN_SUCCESS);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(old_file.tellg(), 0);  // nothing consumed
    std::istringstream new_file(four);
    EXPECT_EQ(util::deserialize_since(new_file, 201, 200, value), ZUN_NN_SUCCESS);
    EXPECT_EQ(value, 7);
    // Version 206 is past the gate, so the read is tried and finds one byte of the four it needs.
    std::istringstream short_file(std::string("\x07", 1));
    EXPECT_EQ(util::deserialize_since(short_file, 206, 200, value), ZUN_NN_ERR_IO);
}

}  // namespace
