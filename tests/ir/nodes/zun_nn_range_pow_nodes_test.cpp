// Range and power nodes: ports, the range count in float and in 64-bit
// integers with its guards, the sequence fill, the power broadcast rule and
// folding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/zun_nn_node_file_test_util.h"
#include "common/zun_nn_op_node_test_util.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/zun_nn_node_pow.h"
#include "ir/nodes/zun_nn_node_range.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace zun_test;
using shape_t = std::vector<int32_t>;

// The port counts are asserted before the loop because get_port results are dereferenced there. A
// fatal ASSERT in this void helper returns only from the helper, so the calling test carries on
// with its own checks.
void expect_default_ports(const zun_nn_node& node, int inputs) {
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_INPUT), inputs);
    ASSERT_EQ(node.port_count(ZUN_NN_PORT_OUTPUT), 1);
    for (int i = 0; i < inputs; ++i) {
        EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, i)->name(), "Input") << i;
        EXPECT_EQ(node.get_port(ZUN_NN_PORT_INPUT, i)->port_id(), -1) << i;
        EXPECT_FALSE(node.get_port(ZUN_NN_PORT_INPUT, i)->optional()) << i;
    }
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_OUTPUT, 0)->name(), "Output");
    EXPECT_EQ(node.get_port(ZUN_NN_PORT_OUTPUT, 0)->port_id(), -1);
    EXPECT_EQ(node.properties(), nullptr);
}

// ---- range -----------------------------------------------------------------

TEST(RangeNode, FactoryBuildsThreeInputs) {
    node_ptr node = make_op_node(RANGE, 1, 1);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_range*>(node.get()), nullptr);
    EXPECT_EQ(node->op_type(), RANGE);
    expect_default_ports(*node, 3);
    // Range registers no operator ports, while the power node exposes its three ports through
    // get_op_port.
    EXPECT_TRUE(dynamic_cast<zun_nn_node_base&>(*node).op_ports().empty());
}

// A one-element constant holding `value`.
template <typename T>
tensor_ptr scalar_of(zun_nn_data_type type, T value) {
    // An empty dimension list means rank 0, which still holds exactly one element.
    tensor_ptr t = make_tensor<T>(type, {}, std::vector<T>{value});
    // Without this flag, shape inference on the range node answers ZUN_NN_ERR_NOT_READY, because
    // the output length depends on the input values and not on their shapes.
    t->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    return t;
}

// Builds a range node whose inputs 0, 1 and 2 are start, limit and delta. The output begins with
// neither a shape nor a data type, so a later check on either one shows what the node itself
// wrote. The caller gets the output as a raw pointer and keeps the returned node while using it.
template <typename T>
node_ptr range_node(zun_nn_data_type type, T start, T limit, T delta, zun_nn_tensor** out) {
    node_ptr node = make_op_node(RANGE);
    attach(*node, ZUN_NN_PORT_INPUT, 0, scalar_of(type, start));
    attach(*node, ZUN_NN_PORT_INPUT, 1, scalar_of(type, limit));
    attach(*node, ZUN_NN_PORT_INPUT, 2, scalar_of(type, delta));
    *out = attach_unknown_output(*node, ZUN_NN_DATA_TYPE_NOT_SET);
    return node;
}

// One row of the range tables. The length of `sequence` doubles as the expected output dimension,
// so a row states its element count only once; rows that fail leave it empty and it is not read.
template <typename T>
struct range_case {
    const char* label;
    T start;
    T limit;
    T delta;
    int status;                // of shape inference
    std::vector<T> sequence;   // when status is 0
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of range_case. A failing row then prints its label instead of raw bytes.
template <typename T>
void PrintTo(const range_case<T>& c, std::ostream* os) {
    *os << c.label;
}

// Takes one row through inference and then folding. Failing rows stop after the shape checks,
// since there is no inferred shape to fill.
template <typename T>
void run_range_case(zun_nn_data_type type, const range_case<T>& c) {
    zun_nn_tensor* out = nullptr;
    node_ptr node = range_node<T>(type, c.start, c.limit, c.delta, &out);
    // Starts at the opposite of the expected result, so an infer_shape call that never writes the
    // flag fails the check. For a successful row it starts false and must become true.
    bool changed = c.status != ZUN_NN_SUCCESS;
    ASSERT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status != ZUN_NN_SUCCESS) {
        return;
    }
    // For the empty rows this expects the shape {0}, not a missing shape; forward must still
    // succeed and produce a constant with no values.
    EXPECT_EQ(out->shape(), (shape_t{static_cast<int32_t>(c.sequence.size())}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    // The output was attached with no data type, so the type seen here was set during inference or
    // folding.
    EXPECT_EQ(out->get_data_type(), type);
    const std::vector<T> values = read_raw<T>(*out);
    ASSERT_EQ(values.size(), c.sequence.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Repeated or scaled steps round in float: three steps of 0.3f need not equal 0.9f bit for
        // bit, so the comparison allows a few units in the last place. Integers must match
        // exactly.
        if constexpr (std::is_same_v<T, float>) {
            EXPECT_FLOAT_EQ(values[i], c.sequence[i]) << i;
        } else {
            EXPECT_EQ(values[i], c.sequence[i]) << i;
        }
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// The count is (limit - start) / delta rounded up: 1 / 0.3 is about 3.33 and gives 4 values, and
// (0 - 1) / -0.5 gives 2. A count of zero is a valid empty range, but a negative one, such as (0 -
// 1) / 1, is an error. So are a zero step, NaN, infinity, and 1e10 elements, which is more than an
// int32 dimension can hold.
const range_case<float> kFloatRanges[] = {
    {"quarters", 0, 1, 0.25f, ZUN_NN_SUCCESS, {0, 0.25f, 0.5f, 0.75f}},
    {"count_rounds_up", 0, 1, 0.3f, ZUN_NN_SUCCESS, {0, 0.3f, 0.6f, 0.9f}},
    {"odd_span", 0, 5, 2, ZUN_NN_SUCCESS, {0, 2, 4}},
    {"downwards", 1, 0, -0.5f, ZUN_NN_SUCCESS, {1, 0.5f}},
    {"empty", 3, 3, 1, ZUN_NN_SUCCESS, {}},
    {"zero_delta", 0, 1, 0, ZUN_NN_ERR_INVALID, {}},
    {"wrong_direction", 1, 0, 1, ZUN_NN_ERR_INVALID, {}},
    {"count_past_int32", 0, 1e10f, 1, ZUN_NN_ERR_INVALID, {}},
    {"infinite_limit", 0, kInf, 1, ZUN_NN_ERR_INVALID, {}},
    {"nan_delta", 0, 1, kNaN, ZUN_NN_ERR_INVALID, {}},
    {"nan_start", kNaN, 1, 1, ZUN_NN_ERR_INVALID, {}},
};

// Integer division truncates, so the count needs explicit rounding up: -10 / -3 leaves a remainder
// and gives 4 values, and 1 / 5 gives 1. The last two rows overflow at different steps. kMax64 -
// kMin64 is 2^64 - 1 and already fails as a span, while kMin64 - 0 fits but dividing it by -1
// gives 2^63, one past kMax64.
const range_case<int64_t> kIntRanges[] = {
    {"evens", 2, 10, 2, ZUN_NN_SUCCESS, {2, 4, 6, 8}},
    {"count_rounds_up", 0, 5, 2, ZUN_NN_SUCCESS, {0, 2, 4}},
    {"downwards", 10, 0, -3, ZUN_NN_SUCCESS, {10, 7, 4, 1}},
    {"empty", 4, 4, 1, ZUN_NN_SUCCESS, {}},
    {"shorter_than_a_step", 0, 1, 5, ZUN_NN_SUCCESS, {0}},
    {"zero_delta", 0, 5, 0, ZUN_NN_ERR_INVALID, {}},
    {"wrong_direction", 5, 0, 1, ZUN_NN_ERR_INVALID, {}},
    {"count_past_int32", 0, int64_t{1} << 40, 1, ZUN_NN_ERR_INVALID, {}},
    {"span_overflows", kMin64, kMax64, 1, ZUN_NN_ERR_INVALID, {}},
    {"quotient_overflows", 0, kMin64, -1, ZUN_NN_ERR_INVALID, {}},
};

// The parameter type is fixed per fixture, so float and int64_t rows need separate fixtures even
// though both run the same template.
class RangeFloat : public ::testing::TestWithParam<range_case<float>> {};
TEST_P(RangeFloat, CountsAndFills) { run_range_case<float>(ZUN_NN_FLOAT32, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, RangeFloat, ::testing::ValuesIn(kFloatRanges), zun_test_row_name());

class RangeInt64 : public ::testing::TestWithParam<range_case<int64_t>> {};
TEST_P(RangeInt64, CountsAndFills) { run_range_case<int64_t>(ZUN_NN_INT64, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, RangeInt64, ::testing::ValuesIn(kIntRanges), zun_test_row_name());

TEST(RangeNode, WaitsForConstantInputs) {
    zun_nn_tensor* out = nullptr;
    node_ptr node = range_node<float>(ZUN_NN_FLOAT32, 0, 1, 0.5f, &out);
    zun_nn_tensor* limit = node->get_tensor(ZUN_NN_PORT_INPUT, 1);
    // Only the limit loses its constant flag; start and delta stay constant, so one input that is
    // not yet constant is enough to postpone inference.
    limit->flag() &= ~ZUN_NN_TENSOR_FLAG_CONSTANT;
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(out->valid_shape());
    limit->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (shape_t{2}));
    // A known output is never revised.
    out->shape() = {9};
    // The inputs still describe two elements (1 / 0.5), so keeping {9} proves that the count was
    // not written again.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{9}));
}

TEST(RangeNode, OtherTypesAreUnsupported) {
    node_ptr node = make_op_node(RANGE);
    for (int i = 0; i < 3; ++i) {
        // The values 1, 2 and 3 form a valid range of one element, which leaves the INT32 type as
        // the reason for the refusal.
        attach(*node, ZUN_NN_PORT_INPUT, i, scalar_of<int32_t>(ZUN_NN_INT32, 1 + i));
    }
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool flag = true;
    EXPECT_EQ(node->infer_shape(flag), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(flag);
    // Inference left no shape, so one is written by hand to let forward get as far as the type
    // check.
    out->shape() = {1};
    flag = true;
    EXPECT_EQ(node->forward(flag), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(flag);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT32);  // set before the type is looked at
    EXPECT_FALSE(is_constant(*out));
}

TEST(RangeNode, InputsMustBeOneElementHeldAsData) {
    bool flag = true;
    // Two start values.
    zun_nn_tensor* out = nullptr;
    node_ptr two = range_node<float>(ZUN_NN_FLOAT32, 0, 4, 1, &out);
    two->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
    // Limit and delta keep their valid values, so the element count of start is what causes the
    // error.
    as_constant(attach(*two, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0, 1})));
    EXPECT_EQ(two->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(out->valid_shape());
    // An INT64 range whose limit holds four bytes only.
    node_ptr narrow = range_node<int64_t>(ZUN_NN_INT64, 0, 4, 1, &out);
    narrow->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
    // Read as a number, 4.0f would be a valid limit and give four elements; it is refused because
    // an int64_t read needs eight bytes.
    attach(*narrow, ZUN_NN_PORT_INPUT, 1, scalar_of<float>(ZUN_NN_FLOAT32, 4.0f));
    EXPECT_EQ(narrow->infer_shape(flag), ZUN_NN_ERR_INVALID);
    // Missing tensors.
    node_ptr bare = make_op_node(RANGE);
    EXPECT_EQ(bare->infer_shape(flag), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(bare->forward(flag), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(flag);
}

// Calls the fill step directly, without a limit: the number of values comes from the output's
// shape, here four. From kMax64 - 1 with step 1 the sequence passes the largest value and
// continues at kMin64. Plain signed addition would be undefined behaviour at that point, so the
// wrap has to be kept in any rewrite of the fill.
TEST(RangeNode, FillPreparesTheOutputAndWrapsPastTheEnds) {
    node_ptr node = make_op_node(RANGE);
    auto& range = dynamic_cast<zun_nn_node_range&>(*node);
    tensor_ptr start = scalar_of<int64_t>(ZUN_NN_INT64, kMax64 - 1);
    // The filled output is expected to report this same memory kind below.
    start->storage().memory_kind = zun_nn_tensor_storage::MEMORY_CONSTANT;
    tensor_ptr delta = scalar_of<int64_t>(ZUN_NN_INT64, 1);
    tensor_ptr out = make_empty_tensor(ZUN_NN_INT64, {4});
    out->storage().layout.order = {0, 0};  // replaced by the default for rank 1
    ASSERT_EQ(range.setup_output_data<int64_t>(start.get(), delta.get(), out.get()), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->storage().memory_kind, zun_nn_tensor_storage::MEMORY_CONSTANT);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0}));
    EXPECT_EQ(read_raw<int64_t>(*out), (std::vector<int64_t>{kMax64 - 1, kMax64, kMin64, kMin64 + 1}));

    // Start and delta must hold one element each.
    tensor_ptr pair = make_tensor<int64_t>(ZUN_NN_INT64, {2}, {1, 2});
    tensor_ptr again = make_empty_tensor(ZUN_NN_INT64, {4});
    // A fresh output is used because the earlier one is already constant and could not show that a
    // rejected call leaves the flag unset.
    EXPECT_EQ(range.setup_output_data<int64_t>(pair.get(), delta.get(), again.get()), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(is_constant(*again));
    // An output without a data type cannot be given storage.
    tensor_ptr untyped = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {4});
    EXPECT_NE(range.setup_output_data<int64_t>(start.get(), delta.get(), untyped.get()), ZUN_NN_SUCCESS);
}

TEST(RangeNode, ShapeSetupIsCallableDirectly) {
    node_ptr node = make_op_node(RANGE);
    auto& range = dynamic_cast<zun_nn_node_range&>(*node);
    tensor_ptr a = scalar_of<float>(ZUN_NN_FLOAT32, 0);
    tensor_ptr b = scalar_of<float>(ZUN_NN_FLOAT32, 1);
    tensor_ptr c = scalar_of<float>(ZUN_NN_FLOAT32, 0.3f);
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    // The output begins as a rank 0 tensor and its shape is replaced: 1 / 0.3 rounds up to 4. Null
    // tensors are reported as invalid and not dereferenced, which the two calls after this one
    // check.
    ASSERT_EQ(range.setup_output_shape<float>(a.get(), b.get(), c.get(), out.get()), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (shape_t{4}));
    EXPECT_EQ(range.setup_output_shape<float>(a.get(), b.get(), c.get(), nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(range.setup_output_shape<float>(a.get(), nullptr, c.get(), out.get()), ZUN_NN_ERR_INVALID);
}

// ---- power -----------------------------------------------------------------

TEST(PowNode, FactoryBuildsTwoInputsAndOperatorPorts) {
    node_ptr node = make_op_node(POW, 3, 2);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(dynamic_cast<zun_nn_node_pow*>(node.get()), nullptr);
    expect_default_ports(*node, 2);
    // The operator port index runs over the inputs first and then the output, so 0 is the base, 1
    // the exponent and 2 the result.
    EXPECT_EQ(node->get_op_port(0), node->get_port(ZUN_NN_PORT_INPUT, 0));
    EXPECT_EQ(node->get_op_port(1), node->get_port(ZUN_NN_PORT_INPUT, 1));
    EXPECT_EQ(node->get_op_port(2), node->get_port(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(dynamic_cast<zun_nn_node_base&>(*node).op_ports().size(), 3u);
}

// One row of the broadcast table; `output` is compared only when `status` is success.
struct pow_shape_case {
    const char* label;
    shape_t base;
    shape_t exponent;
    int status;
    shape_t output;
};

// Shapes are aligned at their last dimension, and a missing or 1 dimension stretches to the other
// operand's. So {2, 1} with {1, 5} gives {2, 5}, while 4 against 2 is a mismatch. In the last row
// both output dimensions fit in an int32, but 65536 * 65536 is 2^32 elements, so the total is
// checked as well as each dimension.
const pow_shape_case kPowShapes[] = {
    {"trailing_vector", {2, 3, 4}, {4}, ZUN_NN_SUCCESS, {2, 3, 4}},
    {"ones_stretch", {2, 3, 4}, {1, 3, 1}, ZUN_NN_SUCCESS, {2, 3, 4}},
    {"scalar_exponent", {2, 3}, {}, ZUN_NN_SUCCESS, {2, 3}},
    {"both_stretch", {2, 1}, {1, 5}, ZUN_NN_SUCCESS, {2, 5}},
    {"longer_exponent", {4}, {3, 4}, ZUN_NN_SUCCESS, {3, 4}},
    {"mismatch", {2, 3, 4}, {2}, ZUN_NN_ERR_INVALID, {}},
    {"past_32_bits", {65536, 1}, {1, 65536}, ZUN_NN_ERR_INVALID, {}},
};

class PowShape : public ::testing::TestWithParam<pow_shape_case> {};
void PrintTo(const pow_shape_case& c, std::ostream* os) { *os << c.label; }

TEST_P(PowShape, BroadcastsRightAligned) {
    const pow_shape_case& c = GetParam();
    node_ptr node = make_op_node(POW);
    // The operands carry shapes without values: unlike range, power inference needs no constant
    // inputs.
    attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.base));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, c.exponent));
    zun_nn_tensor* out = attach_unknown_output(*node);
    bool changed = c.status != ZUN_NN_SUCCESS;
    EXPECT_EQ(node->infer_shape(changed), c.status);
    EXPECT_EQ(changed, c.status == ZUN_NN_SUCCESS);
    EXPECT_EQ(out->valid_shape(), c.status == ZUN_NN_SUCCESS);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(out->shape(), c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowShape, ::testing::ValuesIn(kPowShapes), zun_test_row_name());

TEST(PowNode, InputShapesAreCheckedBeforeTheOutput) {
    node_ptr node = make_op_node(POW);
    bool changed = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    zun_nn_tensor* base = attach(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    attach(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_INVALID);  // no output
    // {7} does not match the {2} that the inputs would give, so finding it unchanged at the end
    // shows that a known output is kept and not recomputed.
    zun_nn_tensor* out = attach(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {7}));
    base->valid_shape() = false;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_ERR_NOT_READY);  // even with a known output
    base->valid_shape() = true;
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(out->shape(), (shape_t{7}));
}

// A power node over constant FLOAT32 operands, shape inferred.
node_ptr pow_of(const shape_t& base_shape, const std::vector<float>& base, const shape_t& exp_shape,
                const std::vector<float>& exponent, zun_nn_tensor** out,
                zun_nn_data_type out_type = ZUN_NN_FLOAT32) {
    node_ptr node = make_op_node(POW);
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, base_shape, base)));
    as_constant(attach(*node, ZUN_NN_PORT_INPUT, 1, make_tensor<float>(ZUN_NN_FLOAT32, exp_shape, exponent)));
    *out = attach_unknown_output(*node, out_type);
    bool changed = false;
    // GoogleTest's ASSERT macros return void and cannot be used in a function that returns a node,
    // so a failed inference is recorded here and the test continues.
    EXPECT_EQ(node->infer_shape(changed), ZUN_NN_SUCCESS);
    return node;
}

TEST(PowNode, FoldsFloatPowers) {
    zun_nn_tensor* out = nullptr;
    node_ptr node = pow_of({2, 2}, {1, 2, 3, 4}, {1}, {2}, &out);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*out));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    // Exact comparison is used for these small integer squares; the roots further down are
    // compared with a tolerance.
    EXPECT_EQ(read_raw<float>(*out), (std::vector<float>{1, 4, 9, 16}));

    // Per-column exponents.
    node_ptr cols = pow_of({2, 2}, {2, 3, 4, 5}, {2}, {3, 0.5f}, &out);
    // The two exponents repeat for each row: the first row gives 2^3 and 3^0.5, the second 4^3 and
    // 5^0.5.
    ASSERT_EQ(cols->forward(done), ZUN_NN_SUCCESS);
    const std::vector<float> values = read_raw<float>(*out);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_FLOAT_EQ(values[0], 8.0f);
    EXPECT_FLOAT_EQ(values[1], std::sqrt(3.0f));
    EXPECT_FLOAT_EQ(values[2], 64.0f);
    EXPECT_FLOAT_EQ(values[3], std::sqrt(5.0f));
}

TEST(PowNode, AnOutputOfANarrowerTypeStillGetsRoomForTheFloats) {
    zun_nn_tensor* out = nullptr;
    // Four INT8 elements take 4 bytes but four floats take 16. Storage sized from the output's
    // original type would be overrun, so it has to be sized for the FLOAT32 result.
    node_ptr node = pow_of({4}, {1, 2, 3, 4}, {}, {2}, &out, ZUN_NN_INT8);
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_raw<float>(*out), (std::vector<float>{1, 4, 9, 16}));
}

TEST(PowNode, FoldingFailures) {
    // The exponent has the larger rank: the shape is inferred, but the kernel
    // needs the base's shape on the output.
    zun_nn_tensor* out = nullptr;
    // Twelve ones fill the {3, 4} exponent. Inference accepts this pair, so a successful
    // infer_shape does not guarantee that forward can fold the node.
    node_ptr longer = pow_of({4}, {1, 2, 3, 4}, {3, 4}, std::vector<float>(12, 1.0f), &out);
    EXPECT_EQ(out->shape(), (shape_t{3, 4}));
    bool done = true;
    captured_log([&] { EXPECT_EQ(longer->forward(done), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*out));

    // A base of another type.
    node_ptr ints = make_op_node(POW);
    as_constant(attach(*ints, ZUN_NN_PORT_INPUT, 0, make_tensor<int64_t>(ZUN_NN_INT64, {2}, {1, 2})));
    as_constant(attach(*ints, ZUN_NN_PORT_INPUT, 1, make_tensor<int64_t>(ZUN_NN_INT64, {2}, {2, 2})));
    // The output already has the right shape and a type, and inference is not called, so the
    // operand type is what forward refuses.
    zun_nn_tensor* int_out = attach(*ints, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_INT64, {2}));
    EXPECT_EQ(ints->forward(done), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(is_constant(*int_out));

    // The allocation comes first: an output without a type fails there.
    node_ptr untyped = make_op_node(POW);
    as_constant(attach(*untyped, ZUN_NN_PORT_INPUT, 0, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {2})));
    as_constant(attach(*untyped, ZUN_NN_PORT_INPUT, 1, make_tensor<float>(ZUN_NN_FLOAT32, {1}, {2})));
    zun_nn_tensor* untyped_out =
        attach(*untyped, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {1}));
    EXPECT_EQ(untyped->forward(done), ZUN_NN_ERR_INVALID);
    // A failed allocation leaves the type as it was, so the output is not marked FLOAT32 without
    // storage behind it.
    EXPECT_EQ(untyped_out->get_data_type(), ZUN_NN_DATA_TYPE_NOT_SET);

    node_ptr bare = make_op_node(POW);
    EXPECT_EQ(bare->forward(done), ZUN_NN_ERR_INVALID);
}

// Writes a graph holding one node of each kind and reads it back. The port counts after reading
// show that the node has its inputs again, although no tensors were attached before saving.
TEST(RangePowNodes, GraphFileRoundTripKeepsThePorts) {
    for (zun_nn_op_type op : {RANGE, POW}) {
        const std::string name = op == RANGE ? "range" : "pow";
        std::unique_ptr<zun_nn_graph> back = graph_file_round_trip(make_named_op_node(name, op));
        ASSERT_NE(back, nullptr);
        // The node is borrowed from the graph in `back`, so it is used only within the same loop
        // pass.
        zun_nn_node* read = back->get_node_by_name(name);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->op_type(), op);
        EXPECT_EQ(read->port_count(ZUN_NN_PORT_INPUT), op == RANGE ? 3 : 2);
        EXPECT_EQ(read->properties(), nullptr);
    }
}

}  // namespace
