/*
 * Checks that weight_zun_tensor_to_buffer describes the weight tensor of a convolution node in a
 * buffer without copying its bytes. node_with_weights builds the node, the function fills the
 * buffer, and the tests compare it with the tensor's own storage. The parameterized test covers
 * the data types; the others cover the operator kinds, the storage offset and the refusals. What a
 * refused call leaves in the buffer depends on the step at which it stops, and the tests fix this.
 */
#include "weight_format/weight_zun_tensor_to_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using zun_test::node_ptr;

// An op node of `op` whose input port 1 holds a weight of `type` stored as
// [8, 5, 7, 3] (O, KH, KW, I) and annotated so that operator port 1 reads
// O, I, KH, KW = 8, 3, 5, 7.
node_ptr node_with_weights(zun_nn_op_type op, zun_nn_data_type type, zun_nn_tensor** weights = nullptr) {
    node_ptr node = zun_test::make_op_node(op, 3, 1);
    if (node == nullptr) {
        return nullptr;
    }
    zun_nn_tensor* w = zun_test::attach(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_tensor(type, {8, 5, 7, 3}));
    zun_nn_shape_annotation annotation;
    // Entry k names the stored axis that the operator reads as its axis k: from [8, 5, 7, 3] the
    // axes 0, 3, 1, 2 give 8, 3, 5, 7.
    annotation.order = {0, 3, 1, 2};
    node->set_shape_annotation(1, annotation);
    if (weights != nullptr) {
        *weights = w;
    }
    return node;
}

struct type_row {
    const char* name;
    zun_nn_data_type type;
    int32_t elem_size;
    // Width of one value, not of its storage: a 4-bit type has bit width 4 but takes a whole byte,
    // so 840 values give a length of 840.
    int32_t bit_width;
    // Not simply the sign of the type: it is false for the floating-point types and for INT64 as
    // well.
    bool is_signed;
};
void PrintTo(const type_row& row, std::ostream* os) { *os << row.name; }

class WeightTensorToBufferType : public ::testing::TestWithParam<type_row> {};

TEST_P(WeightTensorToBufferType, BorrowsTheBytesAndDescribesThem) {
    const type_row& row = GetParam();
    zun_nn_tensor* weights = nullptr;
    node_ptr node = node_with_weights(CONV2D, row.type, &weights);
    ASSERT_NE(node, nullptr);
    ixo_data_format_buffer buf;
    // Every mark is set beforehand to tell the two that the call clears from the three it leaves
    // alone.
    buf.interleaved = true;
    buf.compression = FORMAT_COMPRESSION_DBNC;
    buf.sliced = IXO_BUFFER_SLICED_CSL;
    buf.tiled = true;
    buf.inverted = true;

    ASSERT_EQ(weight_zun_tensor_to_buffer(*node, buf), ZUN_NN_SUCCESS);
    // The same address, so nothing was copied and the buffer is usable only as long as the
    // tensor's storage lives.
    EXPECT_EQ(buf.data, weights->storage().data);
    EXPECT_EQ(buf.elem_size, row.elem_size);
    EXPECT_EQ(buf.len, static_cast<uint32_t>(8 * 5 * 7 * 3 * row.elem_size));
    EXPECT_EQ(buf.bit_width, row.bit_width);
    EXPECT_EQ(buf.is_signed, row.is_signed);
    EXPECT_FALSE(buf.interleaved);
    EXPECT_EQ(buf.compression, 0u);
    // Marks that describe the layout are the caller's to keep.
    EXPECT_EQ(buf.sliced, IXO_BUFFER_SLICED_CSL);
    EXPECT_TRUE(buf.tiled);
    EXPECT_TRUE(buf.inverted);
    // The shape is given in operator order, although the borrowed bytes stay in their stored
    // order.
    EXPECT_EQ(buf.shape, (std::vector<int32_t>{8, 3, 5, 7}));
}

INSTANTIATE_TEST_SUITE_P(
    DataTypes, WeightTensorToBufferType,
    ::testing::Values(type_row{"FLOAT32", ZUN_NN_FLOAT32, 4, 32, false},
                      type_row{"FLOAT16", ZUN_NN_FLOAT16, 2, 16, false}, type_row{"UINT8", ZUN_NN_UINT8, 1, 8, false},
                      type_row{"UINT16", ZUN_NN_UINT16, 2, 16, false}, type_row{"UINT32", ZUN_NN_UINT32, 4, 32, false},
                      type_row{"UINT64", ZUN_NN_UINT64, 8, 64, false}, type_row{"INT8", ZUN_NN_INT8, 1, 8, true},
                      type_row{"INT16", ZUN_NN_INT16, 2, 16, true}, type_row{"INT32", ZUN_NN_INT32, 4, 32, true},
                      type_row{"INT64_unsigned", ZUN_NN_INT64, 8, 64, false},
                      type_row{"UINT4", ZUN_NN_UINT4, 1, 4, false}, type_row{"INT4", ZUN_NN_INT4, 1, 4, true}),
    zun_test_row_name());

TEST(WeightTensorToBuffer, EveryConvolutionKindIsAccepted) {
    for (const zun_nn_op_type op : {CONV2D, DECONV, FUSED_CONVOLUTION, FUSED_DECONV}) {
        node_ptr node = node_with_weights(op, ZUN_NN_INT8);
        ASSERT_NE(node, nullptr) << zun_test_op_name(op);
        ixo_data_format_buffer buf;
        EXPECT_EQ(weight_zun_tensor_to_buffer(*node, buf), ZUN_NN_SUCCESS) << zun_test_op_name(op);
    }
}

TEST(WeightTensorToBuffer, OtherOperatorsAreNotSupported) {
    node_ptr node = zun_test::make_op_node(GEMM, 3, 1);
    ASSERT_NE(node, nullptr);
    ixo_data_format_buffer buf;
    EXPECT_EQ(weight_zun_tensor_to_buffer(*node, buf), ZUN_NN_ERR_UNSUPPORTED);
    // The operator is checked before anything is borrowed.
    EXPECT_EQ(buf.data, nullptr);
}

TEST(WeightTensorToBuffer, NoWeightTensor) {
    node_ptr node = zun_test::make_op_node(CONV2D, 3, 1);
    ASSERT_NE(node, nullptr);
    ixo_data_format_buffer buf;
    EXPECT_EQ(weight_zun_tensor_to_buffer(*node, buf), ZUN_NN_ERR_INVALID);
}

TEST(WeightTensorToBuffer, DoubleWeightsAreLoggedAndRefusedWithTheBorrowedFieldsSet) {
    zun_nn_tensor* weights = nullptr;
    node_ptr node = node_with_weights(CONV2D, ZUN_NN_DOUBLE, &weights);
    ASSERT_NE(node, nullptr);
    ixo_data_format_buffer buf;
    int status = -1;
    const std::string log = zun_test::captured_log([&] { status = weight_zun_tensor_to_buffer(*node, buf); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(log, "ERROR: zun_nn_tensor_to_buffer: data type not supported 2 \n\n");
    // The type is refused only after address, element size and length are set (840 * 8 = 6720
    // bytes), and before the shape is. Callers must go by the status, not by a non-null pointer.
    EXPECT_EQ(buf.data, weights->storage().data);
    EXPECT_EQ(buf.elem_size, 8);
    EXPECT_EQ(buf.len, 8u * 5 * 7 * 3 * 8);
    EXPECT_EQ(buf.bit_width, 0);
    EXPECT_TRUE(buf.shape.empty());
}

TEST(WeightTensorToBuffer, BytesBeginAtTheStorageOffset) {
    zun_nn_tensor* weights = nullptr;
    node_ptr node = node_with_weights(CONV2D, ZUN_NN_INT8, &weights);
    ASSERT_NE(node, nullptr);
    std::vector<uint8_t> block(8 * 5 * 7 * 3 + 16);
    zun_test::borrow_storage(*weights, block, 16, 8 * 5 * 7 * 3);
    ixo_data_format_buffer buf;
    ASSERT_EQ(weight_zun_tensor_to_buffer(*node, buf), ZUN_NN_SUCCESS);
    EXPECT_EQ(buf.data, block.data() + 16);
}

TEST(WeightTensorToBuffer, RefusesStorageShorterThanTheShape) {
    zun_nn_tensor* weights = nullptr;
    node_ptr node = node_with_weights(CONV2D, ZUN_NN_INT8, &weights);
    ASSERT_NE(node, nullptr);
    std::vector<uint8_t> block(100);  // the shape needs 840
    zun_test::borrow_storage(*weights, block, 0, 100);
    ixo_data_format_buffer buf;
    EXPECT_EQ(weight_zun_tensor_to_buffer(*node, buf), ZUN_NN_ERR_INVALID);
    // The length check comes before the pointer is set, unlike the refusal of a data type above.
    EXPECT_EQ(buf.data, nullptr);
}

}  // namespace
