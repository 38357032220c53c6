/*
 * Pins the byte layout of the layer header and the table that gives an operator code its record
 * size and variant. The header is compared as raw memory, so field order, widths and byte order
 * count. The kind tests look a code up with ixo_find_layer_kind(), ask the entry found for the
 * size at a given n, and scan a range of codes to notice kinds that were added or dropped.
 */
#include "lowering/records/ixo_op_layer_offline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/zun_test_bytes.h"

namespace {

TEST(IxoLayerHeader, IsStoredFieldByField) {
    ixo_op_layer_offline header{};
    header.op_code = IXO_OP_FUSED_CONVOLUTION;
    header.size = 112;
    // The three flags combine to 0x00080081, which lies in memory as 81 00 08 00.
    header.flags = IXO_LAYER_FLAG_WRITTEN | IXO_LAYER_FLAG_OFFLOADED | IXO_LAYER_FLAG_INCREMENTAL;
    // As a signed 16-bit number -2 is 0xFFFE, stored as fe ff.
    header.index = -2;
    header.variant = 1;

    std::string bytes(sizeof(header), '\0');
    std::memcpy(&bytes[0], &header, sizeof(header));
    EXPECT_EQ(bytes, zun_hex("3d000000 70000000 81000800 feff 01 00"));
}

// ---- layer kinds ----

struct layer_kind_case {
    const char* name;
    uint32_t op_code;
    uint32_t n;  // input rank, or sliced axes
    uint32_t bytes;
    uint8_t variant;
};

// GoogleTest prints a failing row through this overload, so the name appears instead of a byte
// dump.
void PrintTo(const layer_kind_case& c, std::ostream* os) { *os << c.name; }

// There are 59 rows for 54 codes, since a code whose size depends on n has several: 12 grows from
// 48 to 56 and 64 bytes at ranks 1, 4 and 5, while 24 stays at 80 for one or two axes and takes
// 112 for three.
const layer_kind_case kLayerKinds[] = {
    {"conv", 0, 4, 88, 0},
    {"relu", 2, 4, 16, 0},
    {"logsoftmax", 3, 4, 24, 1},
    {"maxpool", 5, 4, 72, 0},
    {"reshape", 7, 4, 16, 0},
    {"lstm", 8, 3, 32, 1},
    {"gru", 10, 3, 40, 1},
    {"transpose_rank1", 12, 1, 48, 0},
    {"transpose_rank4", 12, 4, 56, 0},
    {"transpose_rank5", 12, 5, 64, 0},
    {"batchnorm", 14, 4, 16, 0},
    {"quantize", 15, 4, 40, 0},
    {"add", 16, 4, 16, 0},
    {"matmul", 17, 2, 16, 0},
    {"div", 18, 4, 24, 1},
    {"nop", 20, 4, 16, 0},
    {"reduce_type0", 21, 4, 24, 1},
    {"framer", 23, 2, 40, 1},
    {"slice_one_axis", 24, 1, 80, 1},
    {"slice_two_axes", 24, 2, 80, 1},
    {"slice_three_axes", 24, 3, 112, 1},
    {"squeeze", 26, 4, 24, 0},
    {"unsqueeze", 27, 4, 24, 0},
    {"mul", 28, 4, 16, 0},
    {"max", 29, 4, 24, 0},
    {"concat", 30, 4, 24, 0},
    {"softmax", 32, 4, 32, 2},
    {"tanh", 33, 4, 16, 0},
    {"reduce_types2to7", 34, 4, 32, 1},
    {"conv1d", 35, 3, 40, 0},
    {"sub", 36, 4, 16, 0},
    {"pow", 37, 4, 24, 1},
    {"clip", 38, 4, 24, 0},
    {"sigmoid", 39, 4, 16, 0},
    {"gather", 41, 4, 24, 0},
    {"log", 42, 4, 24, 1},
    {"sqrt", 43, 4, 24, 1},
    {"exp", 47, 4, 24, 1},
    {"gemm", 50, 2, 24, 1},
    {"global_average_pool", 52, 4, 16, 0},
    {"avgpool", 53, 4, 80, 0},
    {"argmax", 54, 4, 24, 0},
    {"argmin", 55, 4, 24, 0},
    {"deconv", 57, 4, 104, 0},
    {"pad_rank4", 58, 4, 56, 0},
    {"pad_rank5", 58, 5, 64, 0},
    {"prelu", 59, 4, 16, 0},
    {"min", 60, 4, 24, 0},
    {"fused_convolution", 61, 4, 112, 1},
    {"fused_gemm", 62, 2, 40, 1},
    {"fused_elem_add", 63, 4, 48, 2},
    {"fused_elem_sub", 64, 4, 48, 2},
    {"fused_elem_mul", 65, 4, 48, 2},
    {"fused_elem_div", 66, 4, 48, 2},
    {"fused_deconv", 67, 4, 128, 1},
    {"flow_control", 68, 4, 24, 0},
    {"fused_avgpool", 69, 4, 64, 1},
    {"fused_maxpool", 70, 4, 64, 1},
    {"layernorm", 71, 3, 56, 0},
};

class IxoLayerKinds : public ::testing::TestWithParam<layer_kind_case> {};

TEST_P(IxoLayerKinds, SizeAndVariant) {
    const layer_kind_case& c = GetParam();
    const ixo_layer_kind* kind = ixo_find_layer_kind(c.op_code);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->record_size(c.n), c.bytes);
    EXPECT_EQ(kind->variant, c.variant);
}

INSTANTIATE_TEST_SUITE_P(IxoLayer, IxoLayerKinds, ::testing::ValuesIn(kLayerKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoLayerKinds, EveryKindIsListedAndNoOther) {
    int listed = 0;
    for (uint32_t code = 0; code < 100; ++code) {
        if (ixo_find_layer_kind(code) != nullptr) {
            ++listed;
        }
    }
    // Equals the number of distinct codes in kLayerKinds, so a new kind needs a row there and a
    // new count here.
    EXPECT_EQ(listed, 54);
    // Code 1 is a gap between listed codes, and 72 is the first one past the highest, 71.
    EXPECT_EQ(ixo_find_layer_kind(1), nullptr);
    EXPECT_EQ(ixo_find_layer_kind(72), nullptr);
}

}  // namespace
