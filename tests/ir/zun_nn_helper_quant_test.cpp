#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

using namespace zun_test;

namespace {

zun_nn_quant tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, false); }

zun_nn_quant tf8_per_channel(const std::vector<float>& scales) {
    zun_nn_quant q = tf8(1.0f);
    q.per_channel = true;
    q.axis = 0;
    for (float s : scales) {
        q.channel_encodings.push_back(tf8(s).encoding);
    }
    return q;
}

// ---- accumulator scale --------------------------------------------------------

struct accum_case {
    const char* label;
    zun_nn_op_type op;
    zun_nn_quant q0;
    zun_nn_quant q1;
    bool has_input1;
    int status;
    float scale;  // expected stored value (NaN: compare as NaN; unchanged 99 when not stored)
    const char* message;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

const accum_case kAccum[] = {
    {"conv_per_tensor", FUSED_CONVOLUTION, tf8(0.5f), tf8(0.25f), true, ZUN_NN_SUCCESS, 0.125f, nullptr},
    {"deconv_per_tensor", FUSED_DECONV, tf8(0.5f), tf8(0.25f), true, ZUN_NN_SUCCESS, 0.125f, nullptr},
    {"conv_per_channel_max", FUSED_CONVOLUTION, tf8(0.5f), tf8_per_channel({0.1f, 0.4f, 0.2f}), true,
     ZUN_NN_SUCCESS, 0.2f, nullptr},
    // An empty channel list keeps the floor 2^-126.
    {"conv_per_channel_empty", FUSED_CONVOLUTION, tf8(0.5f), tf8_per_channel({}), true, ZUN_NN_SUCCESS,
     0.5f * 1.17549435e-38f, nullptr},
    {"gemm", FUSED_GEMM, tf8(0.5f), tf8(0.25f), true, ZUN_NN_SUCCESS, 0.125f, nullptr},
    {"elem_mul", FUSED_ELEM_MUL, tf8(0.5f), tf8(3.0f), true, ZUN_NN_SUCCESS, 1.5f, nullptr},
    {"elem_div", FUSED_ELEM_DIV, tf8(0.5f), tf8(0.25f), true, ZUN_NN_SUCCESS, 2.0f, nullptr},
    // Dividing by a zero scale is stored but not reported as a usable scale.
    {"elem_div_by_zero", FUSED_ELEM_DIV, tf8(0.5f), tf8(0.0f), true, ZUN_NN_ERR_NAN, kInf, nullptr},
    {"elem_add_same", FUSED_ELEM_ADD, tf8(0.5f), tf8(0.5f + 5.9604645e-8f), true, ZUN_NN_SUCCESS, 0.5f, nullptr},
    {"elem_sub_same", FUSED_ELEM_SUB, tf8(0.25f), tf8(0.25f), true, ZUN_NN_SUCCESS, 0.25f, nullptr},
    {"elem_add_mismatch", FUSED_ELEM_ADD, tf8(0.5f), tf8(0.25f), true, ZUN_NN_ERR_INVALID, 99.0f,
     "Input scale mismatch for elementwise op: fused"},
    {"maxpool_without_input1", FUSED_MAXPOOL, tf8(0.5f), zun_nn_quant(), false, ZUN_NN_SUCCESS, 0.5f, nullptr},
    {"avgpool", FUSED_AVGPOOL, tf8(0.5f), tf8(7.0f), true, ZUN_NN_SUCCESS, 0.5f, nullptr},
    {"layernorm", LAYERNORM, tf8(0.75f), tf8(7.0f), true, ZUN_NN_SUCCESS, 0.75f, nullptr},
    {"layernorm_without_input1", LAYERNORM, tf8(0.75f), zun_nn_quant(), false, ZUN_NN_ERR_INVALID, 99.0f, nullptr},
    {"non_super", CONV2D, tf8(0.5f), tf8(0.25f), true, ZUN_NN_ERR_INVALID, 99.0f,
     "Attempted to set accumulator scale on a non-super op"},
    // Unquantized records carry NaN scales.
    {"nan_scale", FUSED_GEMM, zun_nn_quant(), tf8(0.25f), true, ZUN_NN_ERR_NAN, kNaN, nullptr},
};

class AccumScale : public ::testing::TestWithParam<accum_case> {};
void PrintTo(const accum_case& c, std::ostream* os) { *os << c.label; }

TEST_P(AccumScale, ByOperator) {
    const accum_case& c = GetParam();
    test_node_ptr node = make_test_node(c.op, 2, 1);
    node->name() = "fused";
    put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_INT8, {1}, c.q0));
    if (c.has_input1) {
        put(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT8, {1}, c.q1));
    }
    float scale = 99.0f;
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR,
                                   [&] { status = zun_nn_helper::compute_accum_scale(*node, scale); });
    EXPECT_EQ(status, c.status);
    if (std::isnan(c.scale)) {
        EXPECT_TRUE(std::isnan(scale));
    } else {
        EXPECT_EQ(scale, c.scale);
    }
    if (c.message != nullptr) {
        EXPECT_TRUE(has_text(log, c.message)) << log;
    } else {
        EXPECT_EQ(log, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, AccumScale, ::testing::ValuesIn(kAccum), zun_test_row_name());

TEST(HelperAccumScale, NeedsInputZero) {
    test_node_ptr node = make_test_node(FUSED_MAXPOOL, 2, 1);
    put(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_INT8, {1}, tf8(0.5f)));
    float scale = 99.0f;
    EXPECT_EQ(zun_nn_helper::compute_accum_scale(*node, scale), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(scale, 99.0f);
}

// ---- power-of-two scale ---------------------------------------------------------

struct q_case {
    const char* label;
    zun_nn_data_type type;
    float a;
    float b;
    int status;
    float scale;  // 99 when left unchanged
    bool capped;  // "Limiting q factor to Q20" logged
};

const q_case kQ[] = {
    // 127 / 0.5 = 254, floor(log2 254) = 7.
    {"int8_example", ZUN_NN_INT8, -0.5f, 0.25f, ZUN_NN_SUCCESS, 0.0078125f, false},
    {"int8_tiny_range", ZUN_NN_INT8, 1e-9f, -1e-9f, ZUN_NN_SUCCESS, 9.5367431640625e-7f, true},
    // 32767 / 1 -> floor(14.99...) = 14.
    {"int16_unit", ZUN_NN_INT16, 0.0f, 1.0f, ZUN_NN_SUCCESS, 6.103515625e-5f, false},
    // 2^31 / 1 = 2^31 -> 31, capped.
    {"int32_unit_capped", ZUN_NN_INT32, -1.0f, 1.0f, ZUN_NN_SUCCESS, 9.5367431640625e-7f, true},
    // 2^31 / 2^31 = 1 -> q 0.
    {"int32_full", ZUN_NN_INT32, 2147483648.0f, 0.0f, ZUN_NN_SUCCESS, 1.0f, false},
    // 127 / 1000 = 0.127 -> floor(-2.97) = -3: no lower limit.
    {"int8_wide_range", ZUN_NN_INT8, -1000.0f, 10.0f, ZUN_NN_SUCCESS, 8.0f, false},
    // 2^4 fits exactly: 127 / 3.96875 = 32 -> 5.
    {"int8_exact_power", ZUN_NN_INT8, 3.96875f, 0.0f, ZUN_NN_SUCCESS, 0.03125f, false},
    // The range get_fmin_fmax reports for all-zero constants: the quotient
    // overflows to infinity and takes the cap.
    {"all_zero_constants", ZUN_NN_INT8, 0.0f, 1.17549435e-38f, ZUN_NN_SUCCESS, 9.5367431640625e-7f, true},
    {"zero_bounds", ZUN_NN_INT16, 0.0f, -0.0f, ZUN_NN_SUCCESS, 9.5367431640625e-7f, true},
    {"denormal_bound", ZUN_NN_INT32, 1e-44f, 0.0f, ZUN_NN_SUCCESS, 9.5367431640625e-7f, true},
    // An infinite bound: the largest power of two a float holds.
    {"infinite_bound", ZUN_NN_INT8, 0.0f, -std::numeric_limits<float>::infinity(), ZUN_NN_SUCCESS,
     1.7014118346046923e38f, false},
    {"nan_first", ZUN_NN_INT8, std::numeric_limits<float>::quiet_NaN(), 1.0f, ZUN_NN_ERR_INVALID, 99.0f, false},
    {"nan_second", ZUN_NN_INT8, 1.0f, std::numeric_limits<float>::quiet_NaN(), ZUN_NN_ERR_INVALID, 99.0f, false},
    {"float32", ZUN_NN_FLOAT32, -1.0f, 1.0f, ZUN_NN_ERR_INVALID, 99.0f, false},
    {"uint8", ZUN_NN_UINT8, -1.0f, 1.0f, ZUN_NN_ERR_INVALID, 99.0f, false},
    {"int64", ZUN_NN_INT64, -1.0f, 1.0f, ZUN_NN_ERR_INVALID, 99.0f, false},
};

class OptimalQ : public ::testing::TestWithParam<q_case> {};
void PrintTo(const q_case& c, std::ostream* os) { *os << c.label; }

TEST_P(OptimalQ, PowerOfTwoScale) {
    const q_case& c = GetParam();
    float scale = 99.0f;
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_WARNING, [&] {
        status = zun_nn_helper::get_optimal_q_factor(c.type, c.a, c.b, scale);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(scale, c.scale);
    EXPECT_EQ(has_text(log, "Limiting q factor to Q20"), c.capped) << log;
}

INSTANTIATE_TEST_SUITE_P(Helper, OptimalQ, ::testing::ValuesIn(kQ), zun_test_row_name());

// ---- requantizing constants -------------------------------------------------------

TEST(HelperRequantizeConstants, ConvertsQuantizesAndSkips) {
    tensor_ptr floats = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1.0f, -2.0f});
    tensor_ptr quantized = make_tensor<int8_t>(ZUN_NN_INT8, {2}, {2, -4}, tf8(0.5f));
    tensor_ptr plain_ints = make_tensor<int32_t>(ZUN_NN_INT32, {2}, {7, 8});
    std::map<zun_nn_tensor*, zun_nn_quant> table = {
        {floats.get(), tf8(0.5f)},
        {quantized.get(), zun_nn_quant()},
        {plain_ints.get(), tf8(0.5f)},
    };
    EXPECT_EQ(zun_nn_helper::requantize_constants(table), ZUN_NN_SUCCESS);

    EXPECT_EQ(floats->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(floats->quantization(), tf8(0.5f));
    EXPECT_EQ(read_values<int8_t>(*floats), (std::vector<int8_t>{2, -4}));

    EXPECT_EQ(quantized->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_values<float>(*quantized), (std::vector<float>{1.0f, -2.0f}));

    // An unquantized integer tensor is not requantized.
    EXPECT_EQ(plain_ints->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(plain_ints->quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(read_values<int32_t>(*plain_ints), (std::vector<int32_t>{7, 8}));
}

// Three tensors: two that convert and one without data that fails. Whatever
// their addresses, the ones whose ids come before the failing one are done
// and the others untouched.
TEST(HelperRequantizeConstants, StopsAtTheFirstFailureInIdOrder) {
    const uint32_t permutations[][3] = {{1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}};
    for (const auto& ids : permutations) {
        tensor_ptr first = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1.0f});
        tensor_ptr failing = make_empty_tensor(ZUN_NN_FLOAT32, {1});
        tensor_ptr second = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {2.0f});
        first->id() = ids[0];
        failing->id() = ids[1];
        second->id() = ids[2];
        std::map<zun_nn_tensor*, zun_nn_quant> table = {
            {first.get(), tf8(0.5f)}, {failing.get(), tf8(0.5f)}, {second.get(), tf8(0.5f)}};
        int status = -1;
        log_at(zun_nn_logging::LEVEL_USER, [&] { status = zun_nn_helper::requantize_constants(table); });
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
        EXPECT_EQ(first->get_data_type() == ZUN_NN_INT8, ids[0] < ids[1]) << ids[0] << ids[1] << ids[2];
        EXPECT_EQ(second->get_data_type() == ZUN_NN_INT8, ids[2] < ids[1]) << ids[0] << ids[1] << ids[2];
    }
}

TEST(HelperRequantizeConstants, NullTensorIsRefusedBeforeAnyChange) {
    tensor_ptr floats = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1.0f});
    std::map<zun_nn_tensor*, zun_nn_quant> table = {{nullptr, tf8(0.5f)}, {floats.get(), tf8(0.5f)}};
    EXPECT_EQ(zun_nn_helper::requantize_constants(table), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(floats->get_data_type(), ZUN_NN_FLOAT32);
}

TEST(HelperRequantizeConstants, EmptyTableIsDone) {
    std::map<zun_nn_tensor*, zun_nn_quant> table;
    EXPECT_EQ(zun_nn_helper::requantize_constants(table), ZUN_NN_SUCCESS);
}

// ---- zero test -------------------------------------------------------------------

struct zero_case {
    const char* label;
    tensor_ptr (*make)();
    int status;
    bool is_zero;
};

template <typename T>
tensor_ptr with(zun_nn_data_type type, std::vector<T> values) {
    return make_tensor<T>(type, {static_cast<int32_t>(values.size())}, values);
}

const zero_case kZero[] = {
    {"uint8_zero", [] { return with<uint8_t>(ZUN_NN_UINT8, {0, 0, 0}); }, ZUN_NN_SUCCESS, true},
    {"uint8_last_set", [] { return with<uint8_t>(ZUN_NN_UINT8, {0, 0, 255}); }, ZUN_NN_SUCCESS, false},
    {"int8_zero", [] { return with<int8_t>(ZUN_NN_INT8, {0, 0}); }, ZUN_NN_SUCCESS, true},
    {"int8_negative", [] { return with<int8_t>(ZUN_NN_INT8, {-1, 0}); }, ZUN_NN_SUCCESS, false},
    {"int16_zero", [] { return with<int16_t>(ZUN_NN_INT16, {0, 0}); }, ZUN_NN_SUCCESS, true},
    {"int16_high_byte", [] { return with<int16_t>(ZUN_NN_INT16, {0, 256}); }, ZUN_NN_SUCCESS, false},
    {"int32_zero", [] { return with<int32_t>(ZUN_NN_INT32, {0}); }, ZUN_NN_SUCCESS, true},
    {"int32_high_bit", [] { return with<int32_t>(ZUN_NN_INT32, {0, INT32_MIN}); }, ZUN_NN_SUCCESS, false},
    {"float_negative_zero", [] { return with<float>(ZUN_NN_FLOAT32, {0.0f, -0.0f}); }, ZUN_NN_SUCCESS, true},
    {"float_nan", [] { return with<float>(ZUN_NN_FLOAT32, {0.0f, std::numeric_limits<float>::quiet_NaN()}); },
     ZUN_NN_SUCCESS, false},
    {"float_denormal", [] { return with<float>(ZUN_NN_FLOAT32, {0.0f, 1e-45f}); }, ZUN_NN_SUCCESS, false},
    {"int64_unsupported", [] { return with<int64_t>(ZUN_NN_INT64, {0}); }, ZUN_NN_ERR_UNSUPPORTED, false},
    {"uint16_unsupported", [] { return with<uint16_t>(ZUN_NN_UINT16, {0}); }, ZUN_NN_ERR_UNSUPPORTED, false},
    {"no_data", [] { return make_empty_tensor(ZUN_NN_INT8, {2}); }, ZUN_NN_ERR_INVALID, false},
};

class ZeroTensor : public ::testing::TestWithParam<zero_case> {};
void PrintTo(const zero_case& c, std::ostream* os) { *os << c.label; }

TEST_P(ZeroTensor, ByDataType) {
    const zero_case& c = GetParam();
    tensor_ptr t = c.make();
    ASSERT_NE(t, nullptr);
    bool is_zero = !c.is_zero;
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*t, is_zero), c.status);
    EXPECT_EQ(is_zero, c.is_zero);
}

INSTANTIATE_TEST_SUITE_P(Helper, ZeroTensor, ::testing::ValuesIn(kZero), zun_test_row_name());

TEST(HelperZeroTensor, ReadsFromTheOffset) {
    // The byte before the offset is not part of the tensor; the offset is not
    // aligned for floats.
    std::vector<uint8_t> bytes = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    tensor_ptr t = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    borrow_storage(*t, bytes, 1, 8);
    bool is_zero = false;
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*t, is_zero), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_zero);
    bytes[8] = 0x80;  // the last float becomes -0.0f... still zero
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*t, is_zero), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_zero);
    bytes[5] = 1;  // the second float's low byte: a denormal
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*t, is_zero), ZUN_NN_SUCCESS);
    EXPECT_FALSE(is_zero);
}

TEST(HelperZeroTensor, EmptyTensorIsAllZeros) {
    std::vector<uint8_t> bytes(4, 0xFF);
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT16, {0});
    borrow_storage(*t, bytes, 0, 0);
    bool is_zero = false;
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*t, is_zero), ZUN_NN_SUCCESS);
    EXPECT_TRUE(is_zero);
}

TEST(HelperZeroTensor, BlockThatDoesNotHoldTheElementsIsRefused) {
    std::vector<uint8_t> bytes(16, 0);
    tensor_ptr longer = make_empty_tensor(ZUN_NN_INT32, {2});
    borrow_storage(*longer, bytes, 0, 12);
    bool is_zero = true;
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*longer, is_zero), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(is_zero);

    // An element size that is not the type's: 4 elements of 2 bytes would be
    // read as 4 ints from an 8-byte block.
    tensor_ptr narrow = make_empty_tensor(ZUN_NN_INT32, {4});
    borrow_storage(*narrow, bytes, 0, 8);
    narrow->storage().element_bytes = 2;
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*narrow, is_zero), ZUN_NN_ERR_INVALID);

    tensor_ptr no_size = make_empty_tensor(ZUN_NN_INT8, {4});
    borrow_storage(*no_size, bytes, 0, 4);
    no_size->storage().element_bytes = 0;
    EXPECT_EQ(zun_nn_helper::is_zero_tensor(*no_size, is_zero), ZUN_NN_ERR_INVALID);
}

// ---- clip ranges ------------------------------------------------------------------

TEST(HelperClipRange, ByOperator) {
    zun_nn_float_range range{9.0f, 9.0f};
    EXPECT_EQ(zun_nn_helper::get_clip_range(RELU_N1_TO_1, range), ZUN_NN_SUCCESS);
    EXPECT_EQ(range, (zun_nn_float_range{-1.0f, 1.0f}));
    EXPECT_EQ(zun_nn_helper::get_clip_range(RELUX, range), ZUN_NN_SUCCESS);
    EXPECT_EQ(range, (zun_nn_float_range{0.0f, 6.0f}));

    range = {9.0f, 9.0f};
    int status = -1;
    const std::string log =
        log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = zun_nn_helper::get_clip_range(RELU, range); });
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_FOUND);
    EXPECT_TRUE(has_text(log, "Not found related op type: 15")) << log;
    EXPECT_EQ(range, (zun_nn_float_range{9.0f, 9.0f}));
}

TEST(HelperClipRange, ByActivation) {
    zun_nn_float_range range{9.0f, 9.0f};
    EXPECT_EQ(zun_nn_helper::get_clip_range(ZUN_NN_ACT_RELU_N1_TO_1, range), ZUN_NN_SUCCESS);
    EXPECT_EQ(range, (zun_nn_float_range{-1.0f, 1.0f}));
    EXPECT_EQ(zun_nn_helper::get_clip_range(ZUN_NN_ACT_RELU6, range), ZUN_NN_SUCCESS);
    EXPECT_EQ(range, (zun_nn_float_range{0.0f, 6.0f}));

    range = {9.0f, 9.0f};
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_ERROR,
                                   [&] { status = zun_nn_helper::get_clip_range(ZUN_NN_ACT_RELU, range); });
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_FOUND);
    EXPECT_TRUE(has_text(log, "Not found related actv type: 1")) << log;
    EXPECT_EQ(range, (zun_nn_float_range{9.0f, 9.0f}));
}

}  // namespace
