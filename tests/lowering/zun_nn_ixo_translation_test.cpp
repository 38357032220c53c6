/*
 * Checks the static conversions that turn a graph node and its tensors into the numbers of an iXO
 * layer record: type codes, quantization, dimensions, layout codes, header bytes, pooling triples
 * and column sizes. Most run from tables in which a row gives the input, the expected status and
 * the expected outputs. Outputs are usually preset to a value that no correct result has, so a
 * refusal that still wrote something shows up. Where a refusal must explain itself, the error log
 * is captured around the call and searched for the message.
 */
#include "lowering/zun_nn_ixo_translation.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"

using T = zun_nn_ixo_translation;

namespace {

// Stands for a scale that must either be refused or not be read at all. Since NaN spreads through
// arithmetic, a conversion that used it by mistake would hardly give the expected mantissa.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- data types ----

struct dt_case {
    zun_nn_data_type type;
    int status;
    // Refused rows expect 77 here, the value the test presets, which means the output was left
    // alone.
    uint32_t code;
};

// The type is checked against the table size before it is used as an index, because one row passes
// the not-set value, which may have no name in the table.
void PrintTo(const dt_case& c, std::ostream* os) {
    *os << (c.type >= 0 && c.type < ZUN_DATA_TYPE_TABLE_SIZE ? zun_data_type_table[c.type] : "not_set");
}

class DataTypeCodes : public ::testing::TestWithParam<dt_case> {};

TEST_P(DataTypeCodes, MapsOrRefuses) {
    const dt_case& c = GetParam();
    // No accepted row maps to 77, so finding it afterwards proves that nothing was stored.
    uint32_t code = 77;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                             [&] { EXPECT_EQ(T::convert_to_ixo_dt(c.type, code), c.status); });
    EXPECT_EQ(code, c.code);
    // The message must appear for refused types and be absent for accepted ones, so a conversion
    // that logs on success fails too.
    EXPECT_EQ(zun_test::has_text(log, "Tried to convert invalid ZUN datatype to iXO!"), c.status != 0);
}

INSTANTIATE_TEST_SUITE_P(Translation, DataTypeCodes,
                         ::testing::Values(dt_case{ZUN_NN_FLOAT32, 0, 1}, dt_case{ZUN_NN_FLOAT16, 0, 10},
                                           dt_case{ZUN_NN_DOUBLE, 5, 77}, dt_case{ZUN_NN_UINT8, 0, 2},
                                           dt_case{ZUN_NN_UINT16, 0, 4}, dt_case{ZUN_NN_UINT32, 5, 77},
                                           dt_case{ZUN_NN_UINT64, 5, 77}, dt_case{ZUN_NN_INT8, 0, 3},
                                           dt_case{ZUN_NN_INT16, 0, 5}, dt_case{ZUN_NN_INT32, 0, 6},
                                           dt_case{ZUN_NN_INT64, 0, 7}, dt_case{ZUN_NN_UINT4, 0, 15},
                                           dt_case{ZUN_NN_INT4, 0, 14},
                                           dt_case{ZUN_NN_DATA_TYPE_NOT_SET, 5, 77}),
                         zun_test_printed_name());

TEST(Translation, ElementBytesByCodeForBothColumns) {
    // Codes 0 .. 16; the creation column differs only for the 4-bit codes.
    const uint32_t from_tensor[] = {0, 4, 1, 1, 2, 2, 4, 8, 0, 0, 2, 8, 4, 8, 1, 1, 0};
    // Entries 14 and 15, the codes of INT4 and UINT4 in the table above, are 0 here but 1 in the
    // first column. The other entries are equal in both.
    const uint32_t created[] = {0, 4, 1, 1, 2, 2, 4, 8, 0, 0, 2, 8, 4, 8, 0, 0, 0};
    for (uint32_t code = 0; code <= 16; ++code) {
        EXPECT_EQ(T::get_ixo_elem_size(code), from_tensor[code]) << code;
        EXPECT_EQ(T::get_ixo_creation_elem_size(code), created[code]) << code;
    }
    // A code far beyond the last entry gives 0 bytes, so the lookup has to check its range before
    // it reads a size.
    EXPECT_EQ(T::get_ixo_elem_size(0xFFFFFFFFu), 0u);
}

// ---- quantization ----

struct quant_case {
    const char* name;
    zun_nn_quant quant;
    int status;
    int zero;
    // Mantissa and shift together stand for the scale as mantissa x 2^-shift: scale 0.5 is 2^30 x
    // 2^-31, and scale 3 is 3 x 2^28 x 2^-28. The shift may be negative, as for 2^40 = 2^30 x
    // 2^10.
    int mantissa;
    int shift;
};

void PrintTo(const quant_case& c, std::ostream* os) { *os << c.name; }

zun_nn_quant per_tensor(zun_nn_quant_type type, float scale, int offset, bool is_signed = true) {
    zun_nn_quant q;
    q.type = type;
    q.is_signed = is_signed;
    q.encoding.scale = scale;
    q.encoding.offset = offset;
    return q;
}

// Builds a quantization with one encoding per offset given. The tensor-wide scale is NaN as well,
// so the expected mantissa 1 and shift 0 can't come from any scale. With offsets 3 and -7 the zero
// is -3, taken from the first channel; an empty list is refused.
zun_nn_quant per_channel(std::vector<int> offsets) {
    zun_nn_quant q = per_tensor(ZUN_NN_QUANT_TF8, kNaN, 0);
    q.per_channel = true;
    q.axis = 0;
    for (int offset : offsets) {
        zun_nn_quant_tf encoding;
        encoding.offset = offset;  // scales stay NaN: they are not read
        q.channel_encodings.push_back(encoding);
    }
    return q;
}

// The mantissa expected for power-of-two scales, where only the shift changes: 31 for 0.5, 30 for
// 1 and -10 for 2^40.
constexpr int k2p30 = 1 << 30;
// Preset in all three outputs; refused rows must still show it in each, so a partial write before
// the refusal is caught.
constexpr int kUntouched = 999;

class QuantTranslation : public ::testing::TestWithParam<quant_case> {};

// The rows also pin the cases where the scale is not encoded the usual way. Scale 1 with offset 0
// gives mantissa 1 and shift 0 for TF32, but 2^30 and 30 for TF8, or for TF32 once the offset is
// 5. Scale 0 and scale 1e-38, for which 2^30 / scale is about 1.07e47 and beyond a float, succeed
// with mantissa 0 and shift 0, and the zero is still converted.
TEST_P(QuantTranslation, GivesZeroMantissaShift) {
    const quant_case& c = GetParam();
    int zero = kUntouched;
    int mantissa = kUntouched;
    int shift = kUntouched;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(T::convert_to_ixo_quant(c.quant, zero, mantissa, shift), c.status);
    });
    // Only a NaN, infinite or negative scale logs this line. The per-channel row without channels
    // fails with another status and must not blame the scale.
    EXPECT_EQ(zun_test::has_text(log, "Invalid quantization scale"), c.status == ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zero, c.zero);
    EXPECT_EQ(mantissa, c.mantissa);
    EXPECT_EQ(shift, c.shift);
}

// Mantissas by hand: 0.1f = 13421773 x 2^-27, so 2^33 x 0.1f = 13421773 x 64;
// 2^30 / 3 lies between 2^28 and 2^29, so shift 28 and mantissa 3 x 2^28.
INSTANTIATE_TEST_SUITE_P(
    Translation, QuantTranslation,
    ::testing::Values(
        quant_case{"unquantized_nan_scale", zun_nn_quant(), 0, 0, 1, 0},
        quant_case{"tf8_offset_m128_scale_half", per_tensor(ZUN_NN_QUANT_TF8, 0.5f, -128, false), 0, 128, k2p30, 31},
        quant_case{"tf32_unit_scale", per_tensor(ZUN_NN_QUANT_TF32, 1.0f, 0), 0, 0, 1, 0},
        quant_case{"tf32_unit_scale_offset_5", per_tensor(ZUN_NN_QUANT_TF32, 1.0f, 5), 0, -5, k2p30, 30},
        quant_case{"tf8_unit_scale", per_tensor(ZUN_NN_QUANT_TF8, 1.0f, 0), 0, 0, k2p30, 30},
        quant_case{"offset_m40000", per_tensor(ZUN_NN_QUANT_TF16, 0.5f, -40000), 0, 32767, k2p30, 31},
        quant_case{"offset_40000", per_tensor(ZUN_NN_QUANT_TF16, 0.5f, 40000), 0, -32768, k2p30, 31},
        quant_case{"scale_tenth", per_tensor(ZUN_NN_QUANT_TF8, 0.1f, 0), 0, 0, 13421773 * 64, 33},
        quant_case{"scale_three", per_tensor(ZUN_NN_QUANT_TF16, 3.0f, 2), 0, -2, 3 << 28, 28},
        quant_case{"scale_2p40", per_tensor(ZUN_NN_QUANT_TF32, 1099511627776.0f, 0), 0, 0, k2p30, -10},
        quant_case{"per_channel_first_offset", per_channel({3, -7}), 0, -3, 1, 0},
        quant_case{"per_channel_without_channels", per_channel({}), 5, kUntouched, kUntouched, kUntouched},
        quant_case{"scale_zero", per_tensor(ZUN_NN_QUANT_TF8, 0.0f, -3), 0, 3, 0, 0},
        quant_case{"scale_reciprocal_overflows", per_tensor(ZUN_NN_QUANT_TF8, 1e-38f, 4), 0, -4, 0, 0},
        quant_case{"scale_nan", per_tensor(ZUN_NN_QUANT_TF8, kNaN, 0), 2, kUntouched, kUntouched, kUntouched},
        quant_case{"scale_infinite", per_tensor(ZUN_NN_QUANT_TF8, kInf, 0), 2, kUntouched, kUntouched, kUntouched},
        quant_case{"scale_negative", per_tensor(ZUN_NN_QUANT_TF8, -0.5f, 0), 2, kUntouched, kUntouched,
                   kUntouched}),
    zun_test_row_name());

// The zero is the negated offset held to the 16-bit range. Offset 32768 still fits as -32768, but
// -32768 would become 32768 and is cut to 32767. INT_MIN has no positive counterpart in int, so
// the negation can't be done in plain int before the limit is applied.
TEST(Translation, ZeroFromOffsetNegatesAndSaturates) {
    const std::pair<int, int16_t> cases[] = {
        {0, 0},           {5, -5},          {-128, 128},      {32767, -32767}, {32768, -32768},
        {40000, -32768},  {-32767, 32767},  {-32768, 32767},  {-40000, 32767}, {INT_MIN, 32767},
        {INT_MAX, -32768},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(T::get_zero_from_offset(c.first), c.second) << c.first;
    }
}

// ---- shapes ----

TEST(Translation, TensorDimsAppendTheShapeOrOneForAScalar) {
    zun_test::tensor_ptr scalar = zun_test::make_scalar(ZUN_NN_FLOAT32);
    // The 9 already in the list shows that dimensions are appended, which is why the later calls
    // clear the list first. The rank counts only what was added, 1 for the scalar.
    std::vector<uint32_t> dims{9};
    uint32_t rank = 0;
    EXPECT_EQ(T::convert_to_ixo_tensor_dims(*scalar, dims, rank), ZUN_NN_SUCCESS);
    EXPECT_EQ(dims, (std::vector<uint32_t>{9, 1}));
    EXPECT_EQ(rank, 1u);

    zun_test::tensor_ptr matrix = zun_test::make_empty_tensor(ZUN_NN_INT8, {2, 3, 4});
    dims.clear();
    EXPECT_EQ(T::convert_to_ixo_tensor_dims(*matrix, dims, rank), ZUN_NN_SUCCESS);
    EXPECT_EQ(dims, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(rank, 3u);

    // Rank 0 without a known shape is not a scalar.
    matrix->shape().clear();
    // An empty shape alone doesn't tell a scalar from a tensor of unknown shape; this flag does.
    // With it false, the same empty shape is refused instead of being written as one dimension of
    // 1.
    matrix->valid_shape() = false;
    dims.clear();
    // Set to a value that is neither the old rank 3 nor a scalar's 1, so that a write during the
    // refusal is visible.
    rank = 42;
    EXPECT_EQ(T::convert_to_ixo_tensor_dims(*matrix, dims, rank), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(dims.empty());
    EXPECT_EQ(rank, 42u);
}

TEST(Translation, ShapeCopiesTheFirstEntriesAsIntsOrWholeBytes) {
    const zun_nn_tensor_shape shape{1, 300, 7, 2, 5, 6};
    // Longer than the count of 3 passed below, so the two trailing -1 entries show that the copy
    // stops at the count and not at the six entries of the shape.
    int ints[5] = {-1, -1, -1, -1, -1};
    EXPECT_EQ(T::convert_to_ixo_shape(ints, 3, shape), ZUN_NN_SUCCESS);
    EXPECT_EQ(std::vector<int>(ints, ints + 5), (std::vector<int>{1, 300, 7, -1, -1}));
    uint8_t bytes[5] = {};
    // 255 is the largest a byte holds; 300 or -1 would be stored cut (300 as
    // 44), so the copy is refused with nothing written.
    EXPECT_EQ(T::convert_to_ixo_shape(bytes, 5, zun_nn_tensor_shape{1, 255, 7, 2, 5}), ZUN_NN_SUCCESS);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 5), (std::vector<int>{1, 255, 7, 2, 5}));
    // The 300 is the second entry, after a 1 that would fit. The bytes must still hold the earlier
    // result afterwards, so all the values have to be checked before the first one is stored.
    EXPECT_EQ(T::convert_to_ixo_shape(bytes, 5, shape), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(T::convert_to_ixo_shape(bytes, 3, zun_nn_tensor_shape{4, -1, 4}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 5), (std::vector<int>{1, 255, 7, 2, 5}));

    // A count of 6 is refused although the shape has six entries, and so is a count of 0. A shape
    // shorter than the count is a different error, invalid instead of unsupported, for ints and
    // bytes alike.
    EXPECT_EQ(T::convert_to_ixo_shape(ints, 6, shape), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(T::convert_to_ixo_shape(ints, 0, shape), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(T::convert_to_ixo_shape(ints, 3, zun_nn_tensor_shape{4, 4}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(T::convert_to_ixo_shape(bytes, 4, zun_nn_tensor_shape{4, 4}), ZUN_NN_ERR_INVALID);
}

// ---- dims form ----

struct form_case {
    const char* name;
    zun_nn_data_type type;
    zun_nn_tensor_shape shape;
    std::vector<int32_t> order;
    // 0 means that the layout is not blocked; otherwise it is the number of channels stored
    // together.
    int32_t block;
    int status;
    uint32_t code;  // kFormUntouched when nothing may be stored
};

void PrintTo(const form_case& c, std::ostream* os) { *os << c.name; }

// Preset before the call and not the code of any layout in the table. The blocked 4-bit row
// expects it together with success: that case returns without storing a code.
constexpr uint32_t kFormUntouched = 0xABCDEF;

class DimsForm : public ::testing::TestWithParam<form_case> {};

// A code holds one dimension per four bits, lowest first, with shorter orders widened to five.
// Order (0 3 2 1) keeps 0, gains a new dimension 1, and its other entries move up by one: 0 1 4 3
// 2, read from the low end as 0x23410. A block that repeats over the channels adds its size above
// that, as in 0x823410 for block 8 over 16 channels, while a single block holding all the channels
// adds nothing.
TEST_P(DimsForm, FollowsTheLayout) {
    const form_case& c = GetParam();
    zun_test::tensor_ptr t = zun_test::make_empty_tensor(c.type, c.shape);
    // The layout is written over by hand because some rows need an order that doesn't fit the
    // shape, such as entry 5 in a tensor of rank 2.
    t->storage().layout.order = c.order;
    t->storage().layout.channel_block = c.block;
    uint32_t code = kFormUntouched;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                             [&] { EXPECT_EQ(T::get_ixo_dims_form(*t, code), c.status); });
    // Refused rows that give code 0 leave the output open: a block found wrong late may already
    // have stored something. Only successes and the rows marked as untouched are compared.
    if (c.status == ZUN_NN_SUCCESS || c.code == kFormUntouched) {
        EXPECT_EQ(code, c.code);
    }
    // The rank message belongs to the six-entry order alone; rows refused for their block or for a
    // bad entry must not log it.
    EXPECT_EQ(zun_test::has_text(log, "Not support! ndim 6 is greater than max rank 5 !"), c.order.size() == 6);
}

INSTANTIATE_TEST_SUITE_P(
    Translation, DimsForm,
    ::testing::Values(
        form_case{"rank3_identity", ZUN_NN_FLOAT32, {2, 3, 4}, {0, 1, 2}, 0, 0, 0x43210},
        form_case{"rank2_identity", ZUN_NN_INT8, {2, 3}, {0, 1}, 0, 0, 0x43210},
        form_case{"rank4_channel_last", ZUN_NN_UINT8, {1, 3, 4, 5}, {0, 3, 2, 1}, 0, 0, 0x23410},
        form_case{"rank4_last_two_swapped", ZUN_NN_UINT8, {1, 3, 4, 5}, {0, 1, 3, 2}, 0, 0, 0x34210},
        form_case{"empty_order", ZUN_NN_FLOAT32, {}, {}, 0, 0, 0x43210},
        form_case{"rank6_refused", ZUN_NN_FLOAT32, {1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5}, 0, 2, kFormUntouched},
        form_case{"order_entry_outside_rank", ZUN_NN_FLOAT32, {2, 3}, {0, 5}, 0, 5, kFormUntouched},
        form_case{"u8_block8_16_channels", ZUN_NN_UINT8, {1, 16, 4, 4}, {0, 3, 2, 1}, 8, 0, 0x823410},
        form_case{"u8_block8_12_channels", ZUN_NN_UINT8, {1, 12, 4, 4}, {0, 3, 2, 1}, 8, 2, 0},
        form_case{"i8_block4_4_channels", ZUN_NN_INT8, {1, 4, 4, 4}, {0, 3, 2, 1}, 4, 0, 0x23410},
        form_case{"i8_block2_3_channels", ZUN_NN_INT8, {1, 3, 4, 4}, {0, 3, 2, 1}, 2, 2, 0},
        form_case{"i8_block16", ZUN_NN_INT8, {1, 16, 4, 4}, {0, 3, 2, 1}, 16, 2, 0},
        form_case{"i16_block4_4_channels", ZUN_NN_INT16, {1, 4, 2, 2}, {0, 3, 2, 1}, 4, 0, 0x23410},
        form_case{"i16_block4_16_channels", ZUN_NN_INT16, {1, 16, 2, 2}, {0, 3, 2, 1}, 4, 0, 0x423410},
        form_case{"i16_block4_6_channels", ZUN_NN_INT16, {1, 6, 2, 2}, {0, 3, 2, 1}, 4, 2, 0},
        form_case{"i16_block3_3_channels", ZUN_NN_INT16, {1, 3, 2, 2}, {0, 3, 2, 1}, 3, 0, 0x23410},
        form_case{"i16_block8", ZUN_NN_INT16, {1, 8, 2, 2}, {0, 3, 2, 1}, 8, 2, 0},
        form_case{"i32_block8_16_channels", ZUN_NN_INT32, {1, 16, 2, 2}, {0, 3, 2, 1}, 8, 0, 0x823410},
        form_case{"i32_block4", ZUN_NN_INT32, {1, 16, 2, 2}, {0, 3, 2, 1}, 4, 2, 0},
        form_case{"blocked_rank1_refused", ZUN_NN_UINT8, {16}, {0}, 8, 2, kFormUntouched},
        form_case{"blocked_4bit_untouched", ZUN_NN_INT4, {1, 16, 2, 2}, {0, 3, 2, 1}, 8, 0, kFormUntouched}),
    zun_test_row_name());

// Entry i goes into the i-th group of four bits, counted from the lowest, so {0, 3, 4, 1, 2} reads
// backwards as 0x21430. Four or six entries are refused, and the last check shows that neither
// refusal changed the code stored before.
TEST(Translation, ZnchwFormPacksFiveNibbles) {
    uint32_t code = 7;
    EXPECT_EQ(T::znchw_form_2_dims_form({0, 3, 4, 1, 2}, code), ZUN_NN_SUCCESS);
    EXPECT_EQ(code, 0x21430u);
    EXPECT_EQ(T::znchw_form_2_dims_form({0, 1, 2, 3}, code), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(T::znchw_form_2_dims_form({0, 1, 2, 3, 4, 5}, code), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(code, 0x21430u);
}

// ---- layer header ----

// A header followed by a body the header builder must not touch.
struct test_layer {
    ixo_op_layer_offline header;
    uint8_t body[16];
};

// Copies the raw bytes of the header, so a comparison covers the width, position and byte order of
// each field, not just its value.
std::string header_bytes(const test_layer& layer) {
    return std::string(reinterpret_cast<const char*>(&layer.header), sizeof(layer.header));
}

// Needs a node that already has an iXO annotation: the reference cast throws for another type, and
// a null annotation must not be dereferenced.
zun_nn_target_info_ixo& annotation_of(zun_nn_node& node) {
    return dynamic_cast<zun_nn_target_info_ixo&>(*node.target_info());
}

TEST(Translation, LayerHeaderComposesEveryFlagBit) {
    // d has two producers (b and c), neither constant: a join.
    zun_test_graph g = zun_test_diamond();
    ASSERT_TRUE(g);
    zun_nn_node& d = *g["d"];
    // Eight sources each give one of the eight bits expected: incremental, inplace, the nonzero
    // implementation, the four node flags below and the join of two producers.
    annotation_of(d).incremental() = true;
    annotation_of(d).inplace() = true;
    annotation_of(d).set_implementation(2);  // NOP runs on the accelerator with implementation 2
    d.flags() = ZUN_NN_NODE_FLAG_BLOCK_MODE_2 | ZUN_NN_NODE_FLAG_OUTPUT_TRANSPOSED | ZUN_NN_NODE_FLAG_PATH_SPLIT |
                ZUN_NN_NODE_FLAG_NO_CONNECTION;
    test_layer layer;
    // The fill shows two things at once: the body must keep it, and the header must lose all of
    // it. Bit 1 is set in 0xAB but clear in the expected flags, so flags merged into the old
    // contents would fail.
    std::memset(&layer, 0xAB, sizeof(layer));

    // The arguments after the header land in its fields: 53 and 80 in the first two, then no extra
    // flags, index 5 and variant 0.
    EXPECT_EQ(T::populate_layer(d, layer.header, 53, 80, 0, 5, 0), ZUN_NN_SUCCESS);

    // Bits 0, 3, 7, 8, 11, 12, 13 and 15.
    EXPECT_EQ(header_bytes(layer), zun_le().u32(53).u32(80).u32(0xB989).i16(5).u8(0).u8(0).bytes);
    for (uint8_t byte : layer.body) {
        EXPECT_EQ(byte, 0xAB);
    }
}

TEST(Translation, LayerHeaderKeepsLowBitsOfIndexAndVariantAndAddsExtraFlags) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    test_layer layer{};
    // The index field has 16 bits and the variant 8, so 0x12345 is stored as 0x2345 and 0x102 as
    // 2, without an error. The extra flag is passed by the caller and comes out as the only flag
    // set.
    EXPECT_EQ(T::populate_layer(*g["a"], layer.header, 35, 40, IXO_LAYER_FLAG_EXTRA, 0x12345, 0x102),
              ZUN_NN_SUCCESS);
    // Implementation 0 is not offloaded; one producer is no join.
    EXPECT_EQ(header_bytes(layer), zun_le().u32(35).u32(40).u32(0x4).u16(0x2345).u8(2).u8(0).bytes);
}

TEST(Translation, LayerHeaderJoinNeedsTwoNonConstantProducers) {
    // a's producers: the graph input and a constant node.
    zun_test_graph g = zun_test_with_constant();
    ASSERT_TRUE(g);
    test_layer layer{};
    ASSERT_EQ(T::populate_layer(*g["a"], layer.header, 2, 16, 0, 0, 0), ZUN_NN_SUCCESS);
    // Only the join bit is looked at: the node has two producers, but a constant one doesn't
    // count, which leaves one.
    EXPECT_EQ(layer.header.flags & IXO_LAYER_FLAG_JOIN, 0u);

    zun_test_graph diamond = zun_test_diamond();
    ASSERT_TRUE(diamond);
    ASSERT_EQ(T::populate_layer(*diamond["d"], layer.header, 2, 16, 0, 0, 0), ZUN_NN_SUCCESS);
    // Compared whole, unlike the check above, so a node with two real producers and no other
    // settings must carry the join bit alone.
    EXPECT_EQ(layer.header.flags, IXO_LAYER_FLAG_JOIN);
}

TEST(Translation, LayerHeaderWithoutAnnotationIsRefusedUntouched) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    zun_nn_node& a = *g["a"];
    // The implementation and the incremental and inplace settings come from the annotation, so
    // without one the header can't be filled and has to be refused.
    a.set_target_info(nullptr);
    test_layer layer;
    std::memset(&layer, 0x5A, sizeof(layer));
    EXPECT_EQ(T::populate_layer(a, layer.header, 2, 16, 0, 0, 0), ZUN_NN_ERR_INVALID);
    // The whole header must still be the fill: the annotation is checked before the first field is
    // written, not when the flags are put together.
    EXPECT_EQ(header_bytes(layer), std::string(sizeof(layer.header), '\x5A'));

    // An annotation of the base class is no accelerator annotation either.
    a.set_target_info(new zun_nn_target_info());
    EXPECT_EQ(T::populate_layer(a, layer.header, 2, 16, 0, 0, 0), ZUN_NN_ERR_INVALID);
}

TEST(Translation, LayerMaskAndSuperOps) {
    // Four unrelated operations, among them UNKNOWN, give the same mask with the low 30 bits set,
    // so the result doesn't depend on which of them is asked for.
    for (zun_nn_op_type op : {UNKNOWN, CONV2D, FUSED_GEMM, UNSQUEEZE_DYNAMIC}) {
        EXPECT_EQ(T::get_ixo_layer(op), 0x3FFFFFFFu) << op;
    }
    // Copied into a vector so that one comparison covers the length and the order of the list as
    // well as its members.
    const std::vector<zun_nn_op_type> super(std::begin(T::super_ops), std::end(T::super_ops));
    EXPECT_EQ(super, (std::vector<zun_nn_op_type>{FUSED_CONVOLUTION, FUSED_GEMM, FUSED_ELEM_MUL, FUSED_ELEM_DIV,
                                                   FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_AVGPOOL, FUSED_MAXPOOL}));
}

// ---- pooling ----

struct pool_case {
    const char* name;
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<int> dilation;
    zun_nn_padding_type padding;
    // One pair of before and after amounts per dimension, outermost first.
    std::vector<std::pair<int32_t, int32_t>> pads;
    int status;
    // Expected results, filled up in front to three dimensions: with 1 for kernel, stride and
    // dilation, with 0 for pads. Kernel {2, 3} becomes {1, 2, 3}, and one pad pair (1, 1) gives
    // before {0, 0, 1}.
    zun_nn_tensor_shape kernel3, stride3, dilation3, before3, after3;
};

void PrintTo(const pool_case& c, std::ostream* os) { *os << c.name; }

// Negative, so it can't be mistaken for the zeros that custom padding without pairs gives. The
// valid and none paddings succeed and still leave the pads at this value.
const zun_nn_tensor_shape kPadsUntouched{-9, -9, -9};

class PoolProperties : public ::testing::TestWithParam<pool_case> {};

// Pad pairs are matched from the end: of (9,9) (8,8) (1,2) (3,4) the last three are taken, giving
// before {8, 1, 3} and after {8, 2, 4}. Strides are matched from the front, so a kernel of one
// dimension with strides {2, 5} uses 2, and a missing stride or dilation counts as 1.
TEST_P(PoolProperties, GivesTriples) {
    const pool_case& c = GetParam();
    zun_nn_pool_properties pool;
    pool.kernel() = c.kernel;
    pool.stride() = c.stride;
    pool.dilation() = c.dilation;
    pool.padding().type = c.padding;
    pool.padding().pads = c.pads;
    // These start empty and stay so when the kernel has no dimensions or three. The same-upper and
    // same-lower rows are refused only for their padding, after the three were filled, so a failed
    // status doesn't mean that they are empty.
    zun_nn_tensor_shape kernel, stride, dilation;
    zun_nn_tensor_shape before = kPadsUntouched;
    zun_nn_tensor_shape after = kPadsUntouched;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(T::get_pool_properties(pool, kernel, stride, dilation, before, after), c.status);
    });
    EXPECT_EQ(zun_test::has_text(log, "3D avgpool is not supported"), c.kernel.size() > 2);
    EXPECT_EQ(kernel, c.kernel3);
    EXPECT_EQ(stride, c.stride3);
    EXPECT_EQ(dilation, c.dilation3);
    EXPECT_EQ(before, c.before3);
    EXPECT_EQ(after, c.after3);
}

const zun_nn_tensor_shape kNone{};
const zun_nn_tensor_shape kOnes{1, 1, 1};

INSTANTIATE_TEST_SUITE_P(
    Translation, PoolProperties,
    ::testing::Values(
        pool_case{"one_dim_custom", {3}, {2}, {1}, ZUN_NN_PADDING_CUSTOM, {{1, 1}}, 0,
                  {1, 1, 3}, {1, 1, 2}, kOnes, {0, 0, 1}, {0, 0, 1}},
        pool_case{"two_dims_custom", {2, 3}, {1, 2}, {1, 3}, ZUN_NN_PADDING_CUSTOM, {{1, 2}, {3, 4}}, 0,
                  {1, 2, 3}, {1, 1, 2}, {1, 1, 3}, {0, 1, 3}, {0, 2, 4}},
        pool_case{"pairs_beyond_the_kernel_from_the_end", {2, 3}, {1, 1}, {1, 1}, ZUN_NN_PADDING_CUSTOM,
                  {{9, 9}, {8, 8}, {1, 2}, {3, 4}}, 0, {1, 2, 3}, kOnes, kOnes, {8, 1, 3}, {8, 2, 4}},
        pool_case{"custom_without_pairs", {2, 2}, {2, 2}, {1, 1}, ZUN_NN_PADDING_CUSTOM, {}, 0,
                  {1, 2, 2}, {1, 2, 2}, kOnes, {0, 0, 0}, {0, 0, 0}},
        pool_case{"one_dim_with_two_strides", {3}, {2, 5}, {}, ZUN_NN_PADDING_VALID, {}, 0,
                  {1, 1, 3}, {1, 1, 2}, kOnes, kPadsUntouched, kPadsUntouched},
        pool_case{"no_padding_leaves_pads", {2, 2}, {}, {}, ZUN_NN_PADDING_NONE, {{5, 5}}, 0,
                  {1, 2, 2}, kOnes, kOnes, kPadsUntouched, kPadsUntouched},
        pool_case{"same_upper", {2, 2}, {2, 2}, {1, 1}, ZUN_NN_PADDING_SAME_UPPER, {}, 2,
                  {1, 2, 2}, {1, 2, 2}, kOnes, kPadsUntouched, kPadsUntouched},
        pool_case{"same_lower", {2, 2}, {2, 2}, {1, 1}, ZUN_NN_PADDING_SAME_LOWER, {}, 2,
                  {1, 2, 2}, {1, 2, 2}, kOnes, kPadsUntouched, kPadsUntouched},
        pool_case{"three_dims", {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, ZUN_NN_PADDING_VALID, {}, 2,
                  kNone, kNone, kNone, kPadsUntouched, kPadsUntouched},
        pool_case{"empty_kernel", {}, {1}, {1}, ZUN_NN_PADDING_VALID, {}, 5,
                  kNone, kNone, kNone, kPadsUntouched, kPadsUntouched}),
    zun_test_row_name());

// ---- column tensor ----

// A CONV2D node with input [n, 3, 8, 8], weights [16, 3, 3, 3] and output
// [n, 16, 6, 6] (or the output shape given), every port annotated as stored.
struct conv_node {
    // Owns the node, which the factory hands over as a raw pointer.
    std::unique_ptr<zun_nn_node> node;

    explicit conv_node(int batch, zun_nn_tensor_shape output = {}, bool with_weights = true) {
        node.reset(zun_nn_factory::get()->create_node(OP_NODE, CONV2D, -1, -1));
        // An empty shape stands for the default output, whose first dimension has to follow the
        // batch given.
        if (output.empty()) {
            output = {batch, 16, 6, 6};
        }
        zun_test::put(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {batch, 3, 8, 8}));
        if (with_weights) {
            zun_test::put(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {16, 3, 3, 3}));
        }
        zun_test::put(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, output));
        // The identity annotation puts the batch at dimension 0 and the channels at dimension 1. A
        // test with another storage order replaces it for the output afterwards.
        for (int op_port = 0; op_port < 4; ++op_port) {
            node->set_shape_annotation(op_port, zun_test::annotation({0, 1, 2, 3}));
        }
    }
};

TEST(Translation, ColumnDimsAreKernelVolumeAndOutputPositions) {
    for (int batch : {1, 2}) {
        conv_node conv(batch);
        // Preset with three entries to show that the result replaces the list instead of adding to
        // it.
        std::vector<int> dims{7, 7, 7};
        EXPECT_EQ(T::get_col_tensor_dims({batch, 16, 6, 6}, {16, 3, 3, 3}, *conv.node, dims), ZUN_NN_SUCCESS);
        // 27 is 3 x 3 x 3, the weights without their first dimension. The second entry is the 6 x
        // 6 output positions times the batch, so 36 and 72.
        EXPECT_EQ(dims, (std::vector<int>{27, 36 * batch})) << batch;
    }
}

TEST(Translation, ColumnDimsSkipTheAnnotatedBatchAndChannelDims) {
    // Output stored as [n, 6, 5, 16]: channels at tensor dimension 3.
    conv_node conv(1, {1, 6, 5, 16});
    ASSERT_EQ(conv.node->set_shape_annotation(ZUN_NN_PORT_OUTPUT, 0, zun_test::annotation({0, 3, 1, 2})),
              ZUN_NN_SUCCESS);
    std::vector<int> dims;
    EXPECT_EQ(T::get_col_tensor_dims({1, 6, 5, 16}, {16, 3, 3, 3}, *conv.node, dims), ZUN_NN_SUCCESS);
    // 6 x 5 = 30 positions, found through the annotation. Skipping dimensions 0 and 1 without
    // looking at it would give 5 x 16 = 80.
    EXPECT_EQ(dims, (std::vector<int>{27, 30}));
}

TEST(Translation, ColumnDimsRefuseMissingTensorsShortShapesAndOverflow) {
    std::vector<int> dims{4};
    conv_node without_weights(1, {}, false);
    EXPECT_EQ(T::get_col_tensor_dims({1, 16, 6, 6}, {16, 3, 3, 3}, *without_weights.node, dims),
              ZUN_NN_ERR_INVALID);
    conv_node conv(1);
    EXPECT_EQ(T::get_col_tensor_dims({1, 16, 6}, {16, 3, 3, 3}, *conv.node, dims), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(T::get_col_tensor_dims({1, 16, 6, 6}, {16, 3, 3}, *conv.node, dims), ZUN_NN_ERR_INVALID);
    // 65536 x 65536 is 2^32, which doesn't fit an int and would wrap to 0 in 32 bits, so the
    // product must be checked before it is stored.
    EXPECT_EQ(T::get_col_tensor_dims({1, 16, 65536, 65536}, {16, 3, 3, 3}, *conv.node, dims), ZUN_NN_ERR_INVALID);
    // One check after all four refusals: none of them may have cleared or changed the list.
    EXPECT_EQ(dims, std::vector<int>{4});
}


// ---- blocked layouts no record holds ----

// A refused block names the tensor, its layout and the blocks its width
// takes: the layer whose record failed said only "the lines above say why",
// with no line above.
struct refused_block_case {
    const char* name;
    zun_nn_data_type type;
    zun_nn_tensor_shape shape;
    std::vector<int32_t> order;
    int32_t block;
    // Text that the log must contain, with the tensor name, order, block, element width and
    // channel count filled in from the row.
    const char* line;
};
void PrintTo(const refused_block_case& c, std::ostream* os) { *os << c.name; }

class DimsFormRefusal : public ::testing::TestWithParam<refused_block_case> {};

TEST_P(DimsFormRefusal, NamesTensorLayoutAndRule) {
    const refused_block_case& c = GetParam();
    zun_test::tensor_ptr t = zun_test::make_empty_tensor(c.type, c.shape);
    // The message starts with the tensor's name, so it has to match the "mid" in the expected
    // lines.
    t->name() = "mid";
    t->storage().layout.order = c.order;
    t->storage().layout.channel_block = c.block;
    uint32_t code = 0;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(T::get_ixo_dims_form(*t, code), ZUN_NN_ERR_UNSUPPORTED);
    });
    EXPECT_TRUE(zun_test::has_text(log, c.line)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Translation, DimsFormRefusal,
    ::testing::Values(
        refused_block_case{"i16_block4_12_channels", ZUN_NN_INT16, {1, 12, 4, 4}, {0, 3, 2, 1}, 4,
                           "tensor mid cannot be written in layout (0 3 2 1) with channel block 4 of 16-bit "
                           "elements: it has 12 channels, and 16-bit elements take a block of 1 to 4 holding all "
                           "the channels, or of 4 over a multiple of 8 channels"},
        refused_block_case{"i8_block8_65_channels", ZUN_NN_INT8, {1, 65, 4, 4}, {0, 3, 2, 1}, 8,
                           "tensor mid cannot be written in layout (0 3 2 1) with channel block 8 of 8-bit "
                           "elements: it has 65 channels, and 8-bit elements take a block of 1 to 4 holding all "
                           "the channels, or of 8 over a multiple of 8 channels"},
        refused_block_case{"i32_block4", ZUN_NN_INT32, {1, 16, 2, 2}, {0, 3, 2, 1}, 4,
                           "tensor mid cannot be written in layout (0 3 2 1) with channel block 4 of 32-bit "
                           "elements: it has 16 channels, and 32-bit elements take a block of 8 over a multiple of "
                           "8 channels"},
        refused_block_case{"u8_rank1", ZUN_NN_UINT8, {16}, {0}, 8,
                           "tensor mid cannot be written in layout (0) with channel block 8 of 8-bit elements: it "
                           "has no channel dimension"}),
    zun_test_row_name());

// The layout search asks holds_channel_block before it requires a block;
// the writer must then take every block the search lets through, and refuse
// every one it keeps out.
TEST(Translation, HeldBlocksAreTheWrittenOnes) {
    for (const zun_nn_data_type type : {ZUN_NN_INT8, ZUN_NN_INT16, ZUN_NN_INT32}) {
        for (int32_t block = 1; block <= 9; ++block) {
            for (int32_t channels = 1; channels <= 17; ++channels) {
                zun_test::tensor_ptr t = zun_test::make_empty_tensor(type, {1, channels, 2, 2});
                t->storage().layout.order = {0, 3, 2, 1};
                t->storage().layout.channel_block = block;
                uint32_t code = 0;
                // Many combinations are refused and log an error; capturing the text keeps it out
                // of the test output, and its contents don't matter here.
                const std::string ignored = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
                    const bool written = T::get_ixo_dims_form(*t, code) == ZUN_NN_SUCCESS;
                    EXPECT_EQ(T::holds_channel_block(t->storage().layout.element_bits, block, channels), written)
                        << type << " block " << block << " channels " << channels;
                });
            }
        }
    }
    // No block, or a width without blocked forms, holds anything.
    EXPECT_TRUE(T::holds_channel_block(16, 0, 12));
    // The writer agrees with this: a blocked 4-bit layout returns success there, though without
    // storing a code.
    EXPECT_TRUE(T::holds_channel_block(4, 8, 12));
    // The few sure points: 16-bit blocks of 4 hold 4 or a multiple of 8.
    EXPECT_TRUE(T::holds_channel_block(16, 4, 4));
    EXPECT_TRUE(T::holds_channel_block(16, 4, 24));
    // 12 channels are more than one block of 4 can hold and no multiple of 8, although they are a
    // multiple of 4.
    EXPECT_FALSE(T::holds_channel_block(16, 4, 12));
    // 16 is a multiple of 8, so this is refused for the width: 16-bit elements take no block of 8.
    EXPECT_FALSE(T::holds_channel_block(16, 8, 16));
    // 65 is one more than 8 x 8, so the last block would be only partly filled.
    EXPECT_FALSE(T::holds_channel_block(8, 8, 65));
}

}  // namespace
