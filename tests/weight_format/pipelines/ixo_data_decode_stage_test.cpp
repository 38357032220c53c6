// What the data-format stage leaves in a weight tensor (the blob, the tensor
// marks, the shape kept) decodes back to the weight's original bytes: a
// fused convolution through decoder 12, a fused matrix product through
// decoder 9.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/pipelines/zun_test_decoders.h"
#include "tests/weight_format/zun_test_data_format.h"

namespace {

using namespace zun_test_df;

// The formatted buffer a tool reads from a formatted INT8 weight tensor.
ixo_data_format_buffer formatted_tensor(zun_nn_tensor& t) {
    ixo_data_format_buffer b;
    b.data = t.storage().data;
    b.len = t.storage().byte_size;
    // Element size, bit width and sign are fixed rather than read from the tensor, so this helper
    // suits INT8 weights and would misdescribe a tensor of another type.
    b.elem_size = 1;
    b.bit_width = 8;
    b.is_signed = true;
    // The layout marks come from the tensor's own flags, so the decoder is told what the run
    // recorded on the tensor, not what the test expects.
    b.interleaved = (t.flag() & ZUN_NN_TENSOR_FLAG_INTERLEAVED) != 0;
    b.tiled = (t.flag() & ZUN_NN_TENSOR_FLAG_TILED) != 0;
    b.sliced = (t.flag() & ZUN_NN_TENSOR_FLAG_SLICED) != 0 ? IXO_BUFFER_SLICED_CSL : IXO_BUFFER_NOT_SLICED;
    b.shape = t.shape();
    return b;
}

struct stage_case {
    const char* name;
    zun_nn_op_type op;
    uint32_t implementation;
    uint32_t mode;  // compression
    ixo_data_pipeline_type decoder;
};

void PrintTo(const stage_case& c, std::ostream* os) { *os << c.name; }

class DataFormatDecode : public DataFormat, public ::testing::WithParamInterface<stage_case> {};

TEST_P(DataFormatDecode, FormattedWeightDecodesToTheOriginal) {
    const stage_case& c = GetParam();
    set_options(1, 4, c.mode);
    ASSERT_EQ(prepare(), ZUN_NN_SUCCESS);
    zun_test_graph g = zun_test_empty_graph("df");
    const bool conv = c.op == FUSED_CONVOLUTION;
    if (conv) {
        // 16 input channels of 8 bits: two slices.
        ASSERT_NE(add_operand(g, "x", 1, {{1, 16, 4, 4}}), nullptr);
        // 8 output channels of 16 x 3 x 3 elements, 1152 bytes at 8 bits.
        ASSERT_NE(add_operand(g, "w", 2, {{8, 16, 3, 3}, true}), nullptr);
        ASSERT_NE(add_op(g, "c", 10, c.op, {"x", "w"}, {{1, 8, 4, 4}}, c.implementation), nullptr);
        table.set("c", true);
    } else {
        ASSERT_NE(add_operand(g, "a", 1, {{1, 32}}), nullptr);
        // One row per output: 24 rows of 32 bytes, matching the 24 bias entries and the {1, 24}
        // result.
        ASSERT_NE(add_operand(g, "w", 2, {{24, 32}, true}), nullptr);
        ASSERT_NE(add_operand(g, "b", 3, {{24}, true, ZUN_NN_INT32}), nullptr);
        ASSERT_NE(add_operand(g, "pp", 4, {{1, 4, 1, 1}, true, ZUN_NN_FLOAT32}), nullptr);
        ASSERT_NE(add_op(g, "c", 10, c.op, {"a", "w", "b", "pp"}, {{1, 24}}, c.implementation), nullptr);
    }
    zun_nn_tensor& w = *output_of(g, "w");
    // Taken before the run, which rewrites the tensor's data in place; afterwards the original
    // bytes can no longer be read from w.
    const bytes_t original = tensor_bytes(w);
    ASSERT_EQ(run(g).status, ZUN_NN_SUCCESS);
    // Without this guard a run that left the weight alone could pass, since there would be nothing
    // to decode.
    ASSERT_NE(tensor_bytes(w), original);
    // The convolution has to end up sliced and the matrix product tiled. formatted_tensor passes
    // the same flags on, so a missing mark would also mislead the decoder.
    ASSERT_NE(marks(w) & (conv ? ZUN_NN_TENSOR_FLAG_SLICED : ZUN_NN_TENSOR_FLAG_TILED), 0u);

    const zun_test::decode_run decoded = zun_test::decode(c.decoder, formatted_tensor(w));
    ASSERT_EQ(decoded.status, ZUN_NN_SUCCESS) << decoded.log;
    EXPECT_EQ(decoded.bytes, original);
    // w.shape() is read after the run, so this compares against the shape the formatted tensor
    // kept.
    EXPECT_EQ(decoded.out.shape, w.shape());
}

// The fourth value is the compression mode: 0 for none, 1 and 2 for the codec in the row's name, 3
// for both.
INSTANTIATE_TEST_SUITE_P(
    Operators, DataFormatDecode,
    ::testing::Values(stage_case{"fused_conv", FUSED_CONVOLUTION, 5, 0, IXO_DATA_DECODE_CONV_V4},
                      stage_case{"fused_conv_dbnc", FUSED_CONVOLUTION, 5, 1, IXO_DATA_DECODE_CONV_V4},
                      stage_case{"fused_conv_both", FUSED_CONVOLUTION, 5, 3, IXO_DATA_DECODE_CONV_V4},
                      stage_case{"fused_gemm", FUSED_GEMM, 2, 0, IXO_DATA_DECODE_GEMM_V4},
                      stage_case{"fused_gemm_bfmc", FUSED_GEMM, 2, 2, IXO_DATA_DECODE_GEMM_V4}),
    zun_test_row_name());

}  // namespace
