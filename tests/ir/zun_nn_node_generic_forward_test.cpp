/*
 * Checks how forward() on a generic node folds an operator: the result is computed into the output
 * tensor, which then carries the constant flag, and `changed` tells whether that happened. The
 * tests build a node with generic(), attach tensors through put() or constant_input(), preset
 * `changed` to the value the call has to overwrite, and then look at status, flag and storage. NOP
 * copies bytes together with their layout, while PRELU, CLIP, SOFTMAX and LOGSOFTMAX compute
 * floats. A refused call must clear `changed` and leave the output unflagged. The checks for
 * absent tensors, absent records and data types run from one parameterized table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_node_generic.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_storage.h"
#include "tests/common/zun_test_param_names.h"

using namespace zun_test;

namespace {

// The flag word can hold other role bits as well, so only the constant bit is masked out and
// compared.
bool is_constant(const zun_nn_tensor& t) { return (t.flag() & ZUN_NN_TENSOR_FLAG_CONSTANT) != 0; }

// A generic node of `op` with `inputs` inputs and one output, init() run.
std::unique_ptr<zun_nn_node_generic> generic(zun_nn_op_type op, unsigned inputs = 1) {
    // The output count is fixed at one; a second input is needed only by PRELU for its slope and
    // by the test of unsupported operators.
    auto node = std::make_unique<zun_nn_node_generic>(op, inputs, 1u);
    if (node->init() != ZUN_NN_SUCCESS) {
        // Null stands for a failed init(), so a node that is not ready never reaches forward().
        return nullptr;
    }
    return node;
}

// Attaches first and flags afterwards through the raw pointer, since `t` has been moved from by
// then. Callers use the returned pointer to change the storage of the attached tensor and must not
// delete it.
zun_nn_tensor* constant_input(zun_nn_node& node, int index, tensor_ptr t) {
    zun_nn_tensor* raw = put(node, ZUN_NN_PORT_INPUT, index, std::move(t));
    raw->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    return raw;
}

// Runs forward and returns (status, log at error level).
std::pair<int, std::string> run(zun_nn_node& node, bool& changed) {
    // The status has to leave the lambda by capture, because log_at() hands back only the log
    // text.
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = node.forward(changed); });
    return {status, log};
}

TEST(GenericForward, OtherOperatorsFoldNothing) {
    // Both inputs are constant floats of the output's shape, which leaves the operator itself as
    // the reason for the refusal.
    for (zun_nn_op_type op : {NEG, LOG, SQRT, BIAS_ADD, UNKNOWN}) {
        auto node = generic(op, 2);
        constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.0f, 2.0f}));
        constant_input(*node, 1, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.0f, 2.0f}));
        zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
        // Starts true so that the EXPECT_FALSE below shows forward() cleared it; with false, a
        // call that never wrote it would pass too.
        bool changed = true;
        EXPECT_EQ(node->forward(changed), ZUN_NN_ERR_UNSUPPORTED) << op;
        EXPECT_FALSE(changed);
        EXPECT_FALSE(is_constant(*out));
        // The refusal has to come before storage is given to the output.
        EXPECT_EQ(out->storage().data, nullptr);
    }
}

// ---- NOP --------------------------------------------------------------------------

TEST(GenericForward, NopCopiesTheConstant) {
    auto node = generic(NOP);
    const std::vector<float> values = {1.5f, -2.0f, 3.25f, 0.0f, -0.5f, 8.0f};
    zun_nn_tensor* in = constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, values));
    // Order, channel block and memory kind are set by hand on the input so that the checks below
    // can tell whether they travel with the data.
    in->storage().layout.order = {1, 0};
    in->storage().layout.channel_block = 4;
    in->storage().memory_kind = zun_nn_tensor_storage::MEMORY_CONSTANT;
    // Declared INT8 although the input is FLOAT32: the fold must replace the output's type with
    // the input's. The block follows the new type, 2 * 3 elements * 4 bytes = 24 bytes, where INT8
    // would give 6.
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT8, {2, 3}));
    bool changed = false;
    EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().byte_size, 24u);
    // The output owns its block, so the folded value does not depend on the input tensor staying
    // alive.
    EXPECT_TRUE(out->data_ownership());
    EXPECT_EQ(read_raw<float>(*out), values);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(out->storage().layout.channel_block, 4);
    EXPECT_EQ(out->storage().layout.element_bits, 32);
    EXPECT_EQ(out->storage().memory_kind, static_cast<uint32_t>(zun_nn_tensor_storage::MEMORY_CONSTANT));
}

TEST(GenericForward, NopReadsFromTheInputsOffset) {
    auto node = generic(NOP);
    // The 0xEE bytes are guards around the payload 1 to 4. A copy that ignored the offset of 2
    // would start with 0xEE, 0xEE and fail the comparison.
    std::vector<uint8_t> bytes = {0xEE, 0xEE, 1, 2, 3, 4, 0xEE};
    zun_nn_tensor* in = constant_input(*node, 0, make_empty_tensor(ZUN_NN_INT8, {4}));
    borrow_storage(*in, bytes, 2, 4);
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT8, {4}));
    bool changed = false;
    EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_raw<int8_t>(*out), (std::vector<int8_t>{1, 2, 3, 4}));
}

TEST(GenericForward, NopCopiesNoMoreThanEitherBlockHolds) {
    // The input block is larger than its shape: only the output's 4 bytes.
    {
        auto node = generic(NOP);
        std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        zun_nn_tensor* in = constant_input(*node, 0, make_empty_tensor(ZUN_NN_INT8, {4}));
        // The copy length is the smaller of the two blocks, min(9, 4) = 4, so bytes 5 to 9 are
        // left out and the output is not overrun.
        borrow_storage(*in, bytes, 0, 9);
        zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT8, {4}));
        bool changed = false;
        EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(out->storage().byte_size, 4u);
        EXPECT_EQ(read_raw<int8_t>(*out), (std::vector<int8_t>{1, 2, 3, 4}));
    }
    // The input block is shorter: the rest of the output stays zero.
    {
        auto node = generic(NOP);
        std::vector<uint8_t> bytes = {7, 8};
        zun_nn_tensor* in = constant_input(*node, 0, make_empty_tensor(ZUN_NN_INT8, {4}));
        // Here min(2, 4) = 2 bytes are copied. The two trailing zeros in the expected values hold
        // only if the output block is zeroed and not left with whatever memory it got.
        borrow_storage(*in, bytes, 0, 2);
        zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT8, {4}));
        bool changed = false;
        EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
        EXPECT_EQ(read_raw<int8_t>(*out), (std::vector<int8_t>{7, 8, 0, 0}));
    }
}

TEST(GenericForward, NopInputWithoutItsBlockIsRefused) {
    auto node = generic(NOP);
    zun_nn_tensor* in = put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    in->storage().byte_size = 8;  // claims bytes it does not have
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool changed = true;
    // The size field alone must not be believed: a copy of 8 bytes would have no source block to
    // read, so the call stops before folding.
    EXPECT_EQ(node->forward(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(is_constant(*out));
}

// Both shapes hold six elements, so comparing element counts or byte sizes would let them pass;
// the dimensions themselves have to match. The tensors get names because the message quotes them,
// input first.
TEST(GenericForward, NopShapeMismatch) {
    auto node = generic(NOP);
    zun_nn_tensor* in = constant_input(*node, 0, make_tensor(ZUN_NN_FLOAT32, {2, 3}));
    in->name() = "a";
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {3, 2}));
    out->name() = "b";
    bool changed = true;
    const auto [status, log] = run(*node, changed);
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(has_text(log, "forward_nop : Shape mismatch between tensors a and b!")) << log;
    EXPECT_FALSE(is_constant(*out));
    EXPECT_EQ(out->storage().data, nullptr);
}

// ---- the shared checks, by operator -------------------------------------------------

struct check_case {
    // Printed by PrintTo in place of the struct's contents.
    const char* label;
    zun_nn_op_type op;
    // The flags `input`, `slope` and `output` choose which tensors get attached; a false one
    // leaves its port without a tensor.
    bool input;
    bool slope;
    bool output;
    // When false, the node's properties are set to null; when true, a default record matching the
    // operator is installed.
    bool record;
    // Applies to the input and the output alike; the slope stays FLOAT32 in every row.
    zun_nn_data_type type;
    int status;
    // Looked for inside the error log, so a row may give just the part of the text it cares about.
    const char* message;
};

// The number in an unsupported-type message is the data type's enumeration value, so INT8, INT16
// and INT32 expect 7, 8 and 9, and renumbering the types means editing these rows. LOGSOFTMAX rows
// expect the forward_softmax prefix because the two operators report under the same name.
const check_case kChecks[] = {
    {"nop_no_input", NOP, false, false, true, false, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID,
     "forward_nop : Missing input or output tensor!"},
    {"nop_no_output", NOP, true, false, false, false, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID,
     "forward_nop : Missing input or output tensor!"},
    {"prelu_no_slope", PRELU, true, false, true, false, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID,
     "forward_prelu : Missing input or output tensor!"},
    {"prelu_int8", PRELU, true, true, true, false, ZUN_NN_INT8, ZUN_NN_ERR_UNSUPPORTED,
     "forward_prelu : Unsupported data type (7)!"},
    {"clip_no_input", CLIP, false, false, true, true, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID,
     "forward_clip : Missing input or output tensor!"},
    // The record is checked before the data type.
    {"clip_no_record_int8", CLIP, true, false, true, false, ZUN_NN_INT8, ZUN_NN_ERR_INVALID,
     "Missing clip properties!"},
    {"clip_int16", CLIP, true, false, true, true, ZUN_NN_INT16, ZUN_NN_ERR_UNSUPPORTED,
     "forward_clip : Unsupported data type (8)!"},
    {"softmax_no_output", SOFTMAX, true, false, false, true, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID,
     "forward_softmax : Missing input or output tensor!"},
    {"softmax_no_record", SOFTMAX, true, false, true, false, ZUN_NN_INT8, ZUN_NN_ERR_INVALID,
     "forward_softmax : Missing softmax axis prop!"},
    {"logsoftmax_no_record", LOGSOFTMAX, true, false, true, false, ZUN_NN_FLOAT32, ZUN_NN_ERR_INVALID,
     "forward_softmax : Missing softmax axis prop!"},
    {"logsoftmax_int32", LOGSOFTMAX, true, false, true, true, ZUN_NN_INT32, ZUN_NN_ERR_UNSUPPORTED,
     "forward_softmax : Unsupported data type (9)!"},
};

class GenericChecks : public ::testing::TestWithParam<check_case> {};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of check_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const check_case& c, std::ostream* os) { *os << c.label; }

TEST_P(GenericChecks, RefuseWithTheirMessage) {
    const check_case& c = GetParam();
    // PRELU gets its second input even when the row has no slope, so prelu_no_slope exercises a
    // port that exists but is empty.
    auto node = generic(c.op, c.op == PRELU ? 2 : 1);
    if (c.record) {
        // The cast gives both branches of the conditional a common pointer type; two different
        // record classes would not compile there. The node is handed the new record, and the test
        // does not delete it.
        node->set_properties(c.op == CLIP ? static_cast<zun_nn_properties*>(new zun_nn_clip_properties())
                                          : new zun_nn_softmax_properties());
    } else {
        // Set explicitly so that the rows without a record do not depend on what the node holds
        // after init().
        node->set_properties(nullptr);
    }
    if (c.input) {
        constant_input(*node, 0, make_tensor(c.type, {2}));
    }
    if (c.slope) {
        // Always a valid float slope, so prelu_int8 is refused for the type of its input and
        // output.
        constant_input(*node, 1, make_tensor(ZUN_NN_FLOAT32, {1}));
    }
    zun_nn_tensor* out = nullptr;
    if (c.output) {
        out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(c.type, {2}));
    }
    bool changed = true;
    const auto [status, log] = run(*node, changed);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(has_text(log, c.message)) << log;
    // Rows without an output tensor have nothing further to inspect.
    if (out != nullptr) {
        EXPECT_FALSE(is_constant(*out));
        EXPECT_EQ(out->storage().data, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, GenericChecks, ::testing::ValuesIn(kChecks), zun_test_row_name());

// ---- PRELU, CLIP, SOFTMAX, LOGSOFTMAX ------------------------------------------------

TEST(GenericForward, PreluScalesTheNegativeSide) {
    auto node = generic(PRELU, 2);
    zun_nn_tensor* in =
        constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {4}, {-2.0f, -1.0f, 0.0f, 3.0f}));
    // Marked on the input only; the last check of this test expects the kind on the output, so
    // PRELU has to hand it on as NOP does.
    in->storage().memory_kind = zun_nn_tensor_storage::MEMORY_CONSTANT;
    // One slope element serves all four inputs: -2 * 0.5 = -1 and -1 * 0.5 = -0.5, while 0 and 3
    // pass unchanged. These values are exact in binary, which is why plain equality works.
    constant_input(*node, 1, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {0.5f}));
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {4}));
    bool changed = false;
    EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{-1.0f, -0.5f, 0.0f, 3.0f}));
    EXPECT_EQ(out->storage().memory_kind, static_cast<uint32_t>(zun_nn_tensor_storage::MEMORY_CONSTANT));
}

TEST(GenericForward, PreluKernelFailureIsReturned) {
    // An INT8 slope is refused by the kernel; the output stays unfolded.
    auto node = generic(PRELU, 2);
    constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {-2.0f, 1.0f}));
    constant_input(*node, 1, make_tensor<int8_t>(ZUN_NN_INT8, {1}, {1}));
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    bool changed = true;
    // The input is FLOAT32, so the type check that stops the prelu_int8 row lets this node
    // through. The kernel's own status must then come back unchanged, with `changed` cleared.
    EXPECT_EQ(node->forward(changed), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(is_constant(*out));
}

TEST(GenericForward, ClipToTheRecordsRange) {
    auto node = generic(CLIP);
    auto* record = new zun_nn_clip_properties();
    record->clip_range() = {-1.0f, 2.0f};
    node->set_properties(record);
    // With the range [-1, 2], -3 rises to -1 and 5 drops to 2, while 0.5 lies inside and 2 sits on
    // the upper bound, so both stay.
    zun_nn_tensor* in =
        constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {-3.0f, 0.5f, 5.0f, 2.0f}));
    // Computed results must take over the input's layout too, not just copied ones.
    in->storage().layout.channel_block = 8;
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool changed = false;
    EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{-1.0f, 0.5f, 2.0f, 2.0f}));
    EXPECT_EQ(out->storage().layout.channel_block, 8);
}

TEST(GenericForward, SoftmaxOfEqualValues) {
    auto node = generic(SOFTMAX);
    node->set_properties(new zun_nn_softmax_properties());  // axis -1
    // Axis -1 is the last one, so each row is normalized by itself: e^1 / (e^1 + e^1) = 0.5, and
    // the same for -7, since only differences count. Along axis 0 the columns (1, -7) would give
    // nearly 1 and 0, so a wrong axis fails.
    constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1.0f, 1.0f, -7.0f, -7.0f}));
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool changed = false;
    EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(is_constant(*out));
    for (float v : read_values<float>(*out)) {
        EXPECT_NEAR(v, 0.5f, 1e-6f);
    }
}

TEST(GenericForward, LogSoftmaxAlongTheAxis) {
    auto node = generic(LOGSOFTMAX);
    auto* record = new zun_nn_softmax_properties();
    // The axis matters to the result: along axis 1 the first row (1, 0) would start with
    // -0.3132617 instead of -1.3132617.
    record->axis() = 0;
    node->set_properties(record);
    // Columns (1, 2) and (0, 0) along axis 0.
    constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1.0f, 0.0f, 2.0f, 0.0f}));
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 2}));
    bool changed = false;
    EXPECT_EQ(node->forward(changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // log(e / (e + e^2)) = -log(1 + e) = -1.3132617; log(e^2 / (e + e^2)) = -0.3132617; log(1/2).
    const std::vector<float> expected = {-1.3132617f, -0.6931472f, -0.3132617f, -0.6931472f};
    // Values come row by row, so indices 0 and 2 belong to the first column and 1 and 3 to the
    // second.
    const std::vector<float> got = read_values<float>(*out);
    // An assertion, not an expectation, because the loop indexes `expected` by the size of `got`.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-5f) << i;
    }
}

TEST(GenericForward, SoftmaxOfAnOutputOfAnotherTypeFails) {
    // The output's data type is whatever the softmax accepts: it wants the
    // input's, and the output is not folded.
    auto node = generic(SOFTMAX);
    node->set_properties(new zun_nn_softmax_properties());
    constant_input(*node, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.0f, 2.0f}));
    zun_nn_tensor* out = put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT8, {2}));
    bool changed = true;
    const auto [status, log] = run(*node, changed);
    // The exact error code is left open; what is fixed is that a failing softmax leaves the output
    // unfolded.
    EXPECT_NE(status, ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(is_constant(*out));
}

}  // namespace
