/*
 * Tests the target that lowers a fused max or average pool into a 64-byte layer: a 16-byte header,
 * the 24-byte superlayer record and 24 bytes describing the pooling window. Each test builds a
 * fused node from a description, adjusts its pool properties or quantization, runs process and
 * compares the bytes or the log. Adjustments have to come between build and process, because
 * process is what reads them. A table at the end covers the order of checks, the tensor slots and
 * the failures.
 */
#include "lowering/targets/zun_nn_target_ixo_superpool.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/targets/zun_test_fused_nodes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// A 2x2 max pool of stride 2 over [1, 4, 6, 6], offloaded (implementation 2).
zun_test_fused_desc pool_desc() {
    // The output side follows from the window: (6 - 2) / 2 + 1 = 3. Tests change single fields of
    // this description, so a new default here reaches all of them.
    zun_test_fused_desc desc;
    desc.op = FUSED_MAXPOOL;
    desc.input = {1, 4, 6, 6};
    desc.output = {1, 4, 3, 3};
    desc.kernel = {2, 2};
    desc.stride = {2, 2};
    desc.original_op = MAXPOOL;
    desc.implementation = 2;
    return desc;
}

// UINT8 with offset -128 and scale 0.1: a real x is stored as x / 0.1 + 128.
zun_nn_quant uint8_input_quant() { return zun_nn_quant(ZUN_NN_QUANT_TF8, 0.1f, -128, false, false); }

class SuperPool : public zun_test_fused_target<zun_nn_target_ixo_superpool> {
protected:
    void build(const zun_test_fused_desc& desc = pool_desc()) {
        // The base is named explicitly because this overload hides it; an unqualified call would
        // recurse. The overload exists to supply the default description.
        zun_test_fused_target<zun_nn_target_ixo_superpool>::build(desc);
    }
    // The layer's bytes from offset 40 on (after header and superlayer).
    std::string window() {
        const std::string layer = code();
        // Offsets in the result: 0 kernel_dims, 1 include_padding, 2 pad_value, 4 kernel, 7
        // stride, 10 dilation, 13 pad_before, 16 pad_after, 19 five zero bytes. A layer of another
        // size is returned whole, since substr(40) throws on a shorter string.
        return layer.size() == 64 ? layer.substr(40) : layer;
    }
};

// Pins the complete layout. A 2-D window is stored in three bytes per field with the missing
// leading dimension filled in: 1 for kernel, stride and dilation, 0 for pads.
TEST_F(SuperPool, MaxPoolLayerRecordByteForByte) {
    build();
    fused.input->quantization() = uint8_input_quant();
    fused.pool().padding().value = 0.0f;

    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string expected =
        zun_le()
            // header: op code 70, 64 bytes, offloaded (0x80), index 3, variant 1
            .u32(70).u32(64).u32(0x80).u16(3).u8(1).u8(0)
            // superlayer: unit ratios, requantized (1, 0) onto the INT8 output
            .raw(zun_hex("01000000 00000000 00000000 0002 0100 00 00 00 00 00 00 0000"))
            .u8(2)                      // kernel_dims
            .u8(0)                      // include_padding
            .i16(128)                   // pad_value: 0 / 0.1 + 128
            .raw(zun_hex("01 02 02"))   // kernel
            .raw(zun_hex("01 02 02"))   // stride
            .raw(zun_hex("01 01 01"))   // dilation
            .raw(zun_hex("00 00 00"))   // pad_before
            .raw(zun_hex("00 00 00"))   // pad_after
            .raw(std::string(5, '\0'))
            .bytes;
    EXPECT_EQ(code(), expected);
}

TEST_F(SuperPool, AveragePoolKeepsNoFillValue) {
    zun_test_fused_desc desc = pool_desc();
    desc.op = FUSED_AVGPOOL;
    desc.original_op = AVGPOOL;
    build(desc);
    fused.input->quantization() = uint8_input_quant();
    // On this input 1.0 would be stored as 1 / 0.1 + 128 = 138. The expected pad_value is 0,
    // because an average pool stores no fill value.
    fused.pool().padding().value = 1.0f;
    // Each pair is (before, after) for one dimension, so the befores 1 and 3 end up together as 00
    // 01 03 and the afters 2 and 4 as 00 02 04.
    fused.pool().padding().pads = {{1, 2}, {3, 4}};
    fused.pool().include_padding() = true;

    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    const std::string layer = code();
    // Fatal, because the substr calls below need the full length.
    ASSERT_EQ(layer.size(), 64u);
    EXPECT_EQ(layer.substr(0, 4), zun_le().u32(69).bytes);
    EXPECT_EQ(layer.substr(40),
              zun_le().u8(2).u8(1).i16(0).raw(zun_hex("010202 010202 010101 000103 000204")).raw(std::string(5, '\0')).bytes);
}

TEST_F(SuperPool, FillValueOutsideTheGridIsStoredClamped) {
    build();
    fused.input->quantization() = uint8_input_quant();
    fused.pool().padding().value = 100.0f;  // 100 / 0.1 + 128 = 1128, clamped to 255
    // Clamping is reported at info level and is not an error: process succeeds.
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] {
        EXPECT_EQ(target->process(), ZUN_NN_SUCCESS);
    });
    EXPECT_TRUE(zun_test::has_text(log, "pad value saturation!")) << log;
    EXPECT_EQ(window().substr(2, 2), zun_le().i16(255).bytes);
}

TEST_F(SuperPool, NegativeFillValueKeepsItsLowSixteenBits) {
    build();
    fused.input->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF16, 0.5f, 0, true, false);
    // -3 / 0.5 = -6, which is FFFA in 16 bits and FA FF in little-endian order.
    fused.pool().padding().value = -3.0f;  // -6 on the grid
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(window().substr(2, 2), zun_hex("FAFF"));
}

TEST_F(SuperPool, UnquantizedInputPadsWithZero) {
    build();
    fused.input->quantization() = zun_nn_quant();
    // Without quantization there is no grid to place 7.0 on, so 0 is stored and the pool is still
    // accepted.
    fused.pool().padding().value = 7.0f;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(window().substr(2, 2), zun_le().i16(0).bytes);
}

// 255 is the largest value one byte of the record holds: stored as it is.
TEST_F(SuperPool, WindowValuesOfAByteAreStoredWhole) {
    build();
    fused.pool().kernel() = {255, 1};
    fused.pool().stride() = {1, 255};
    // The first pair belongs to the height and the second to the width, so 255 lands in a
    // different byte of pad_before and pad_after.
    fused.pool().padding().pads = {{255, 0}, {0, 255}};
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // kernel (1, 255, 1), stride (1, 1, 255), dilation (1, 1, 1), pads
    // before (0, 255, 0) and after (0, 0, 255).
    EXPECT_EQ(window().substr(4, 15), zun_hex("01FF01 0101FF 010101 00FF00 0000FF"));
}

// A value past a byte is never stored cut (a kernel of 300 would read 44):
// the pool is refused, the line naming it, the field and the limit.
struct unheld_window_row {
    const char* name;
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<std::pair<int32_t, int32_t>> pads;
    // The part of the message that names the offending value. In the kernel_300 row the stride is
    // 300 too and the kernel is the one named, so the kernel is checked first.
    const char* field;
};
void PrintTo(const unheld_window_row& row, std::ostream* os) { *os << row.name; }

class SuperPoolUnheldWindow : public SuperPool, public ::testing::WithParamInterface<unheld_window_row> {};

// The refusal is an error status, not a clamp as for the fill value. Negative values are refused
// as well: -1 would otherwise read back as 255.
TEST_P(SuperPoolUnheldWindow, IsRefusedNamingTheLimit) {
    const unheld_window_row& row = GetParam();
    build();
    fused.pool().kernel() = row.kernel;
    fused.pool().stride() = row.stride;
    fused.pool().padding().pads = row.pads;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        EXPECT_EQ(target->process(), ZUN_NN_ERR_UNSUPPORTED);
    });
    EXPECT_TRUE(zun_test::has_text(log, "refused: its fused pool record holds window values 0 to 255 (" +
                                            std::string(row.field) + ")"))
        << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SuperPoolUnheldWindow,
    ::testing::Values(unheld_window_row{"kernel_300", {300, 1}, {300, 1}, {{0, 0}, {0, 0}}, "kernel 300"},
                      unheld_window_row{"stride_256", {2, 2}, {1, 256}, {{0, 0}, {0, 0}}, "stride 256"},
                      unheld_window_row{"pad_before_360", {2, 2}, {2, 2}, {{360, 0}, {0, 0}}, "pad before 360"},
                      unheld_window_row{"pad_after_350", {2, 2}, {2, 2}, {{0, 350}, {0, 0}}, "pad after 350"},
                      unheld_window_row{"negative_pad", {2, 2}, {2, 2}, {{0, 0}, {-1, 0}}, "pad before -1"}),
    zun_test_row_name());

TEST_F(SuperPool, OneDimensionalWindow) {
    build();
    fused.pool().kernel() = {3};
    fused.pool().stride() = {2};
    // An empty dilation is stored as 1 in each dimension.
    fused.pool().dilation() = {};
    fused.pool().padding().pads = {{1, 1}};
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // kernel_dims is 1, and the single entry of each field sits in the last of its three bytes.
    EXPECT_EQ(window().substr(0, 19), zun_le().u8(1).u8(0).i16(0).raw(zun_hex("010103 010102 010101 000001 000001")).bytes);
}

// Pad pairs are counted from the end of the list, whatever the kernel's
// length: the width's pair is the last one.
TEST_F(SuperPool, OneDimensionalWindowTakesThePadsFromTheEnd) {
    build();
    fused.pool().kernel() = {3};
    fused.pool().stride() = {2};
    // The width takes {3, 4}. The pair {1, 2} is not dropped although the kernel has one entry: it
    // fills the middle byte.
    fused.pool().padding().pads = {{1, 2}, {3, 4}};
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(window().substr(13, 6), zun_hex("000103 000204"));
}

TEST_F(SuperPool, IncrementalMaxPoolIsMarkedIncremental) {
    build();
    fused.info().incremental() = true;
    ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
    // Offset 8 is the header's flag word: 0x80 for offloaded plus 0x01 for incremental. An
    // incremental average pool is refused instead, as a row of the table below shows.
    EXPECT_EQ(code().substr(8, 4), zun_le().u32(0x81).bytes);
}

TEST_F(SuperPool, NothingToWriteBeforeProcessing) {
    build();
    expect_nothing_to_write();
}

TEST_F(SuperPool, CleanupFreesTheLayerOnly) {
    build();
    expect_cleanup_frees_the_layer_only("bias");
}

class SuperPoolRegistry : public SuperPool, public ::testing::WithParamInterface<zun_nn_op_type> {};

// Looks the target up by op type, for both fused poolings, so that dropping either registration is
// noticed.
TEST_P(SuperPoolRegistry, BothFusedPoolingsGetThisTarget) {
    zun_test_fused_desc desc = pool_desc();
    desc.op = GetParam();
    build(desc);
    expect_registry_makes<zun_nn_target_ixo_superpool>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperPoolRegistry, ::testing::Values(FUSED_MAXPOOL, FUSED_AVGPOOL),
                         [](const ::testing::TestParamInfo<zun_nn_op_type>& info) {
                             return zun_test_name(zun_test_op_name(info.param));
                         });

// ---- the checks and slots of do_process, by case ----

std::vector<zun_test_fused_io_case> pool_cases() {
    // The slots expected in the tensor list, with an empty string for an empty slot. A pool has no
    // weight, but its slot stays so that bias and pp keep their places; empty slots at the end are
    // trimmed, which leaves only the input when both are absent.
    const std::vector<std::string> full = {"input", "", "bias", "pp"};
    const std::vector<std::string> output = {"output"};
    // The output slot is listed but holds no record. It marks rows that fail before the output
    // exists, such as the batch and pp checks, or whose output type cannot be converted. Rows that
    // expect the output fail later or succeed.
    const std::vector<std::string> none = {""};
    auto average = [](zun_test_fused_desc& s) {
        s.op = FUSED_AVGPOOL;
        s.original_op = AVGPOOL;
    };
    return {
        {{"offloaded", zun_test_keep_desc, zun_test_keep_node, 0, "", full, true}, output},
        {{"offloaded_without_bias_or_pp", [](zun_test_fused_desc& s) { s.bias = s.pp = false; }, zun_test_keep_node, 0,
          "", {"input"}, true},
         output},
        {{"offloaded_without_bias", [](zun_test_fused_desc& s) { s.bias = false; }, zun_test_keep_node, 0, "",
          {"input", "", "", "pp"}, true},
         output},
        {{"software_with_output32",
          [](zun_test_fused_desc& s) {
              // Implementation 1 is a software node, which needs the output32 tensor for its INT8
              // output. The record is then appended after pp.
              s.implementation = 1;
              s.output32 = true;
          },
          zun_test_keep_node, 0, "", {"input", "", "bias", "pp", "output32"}, true},
         output},
        {{"software_int8_without_output32", [](zun_test_fused_desc& s) { s.implementation = 1; }, zun_test_keep_node, 5,
          "Missing output 32 zun tensor for a sw 8b/16b op. Target fused node fused (id: 5)", {}, false},
         output},
        {{"batch_of_four", [](zun_test_fused_desc& s) { s.input = {4, 4, 6, 6}; }, zun_test_keep_node, 2,
          "batch size > 1 is not supported for node fused, batch size: 4", {}, false},
         none},
        {{"pp_with_one_element_too_few", zun_test_keep_desc,
          [](zun_test_fused& f) {
              // One short of the 8 elements needed here. The storage is allocated again to match
              // the new shape.
              f.pp->shape() = {7};
              f.pp->alloc_storage();
          },
          5, "PP bn/perchan tensor has incorrect number of elements!", {}, false},
         none},
        {{"input_without_record", zun_test_keep_desc, [](zun_test_fused& f) { f.input->id() = 99; }, 1, "", {}, false},
         output},
        {{"output_without_record", [](zun_test_fused_desc& s) { s.output_type = ZUN_NN_DOUBLE; }, zun_test_keep_node, 1,
          "Tried to convert invalid ZUN datatype to iXO!", {}, false},
         none},
        {{"incremental_average_pool", average, [](zun_test_fused& f) { f.info().incremental() = true; }, 5, "", {},
          false},
         output},
        {{"three_kernel_entries", zun_test_keep_desc, [](zun_test_fused& f) { f.pool().kernel() = {2, 2, 2}; }, 2,
          "3D avgpool is not supported", full, false},
         output},
        {{"empty_kernel", zun_test_keep_desc, [](zun_test_fused& f) { f.pool().kernel().clear(); }, 5, "", full, false},
         output},
        // The pad triples have nothing to write.
        {{"valid_padding", zun_test_keep_desc,
          [](zun_test_fused& f) { f.pool().padding().type = ZUN_NN_PADDING_VALID; }, 5, "", full, true},
         output},
        {{"no_padding", zun_test_keep_desc, [](zun_test_fused& f) { f.pool().padding().type = ZUN_NN_PADDING_NONE; }, 5,
          "", full, true},
         output},
        {{"same_padding", zun_test_keep_desc, [](zun_test_fused& f) { f.pool().padding().type = ZUN_NN_PADDING_SAME_UPPER; },
          2, "", full, false},
         output},
        // A fill value that has no place on the grid is not written as 0.
        {{"fill_value_without_grid_value", zun_test_keep_desc,
          [](zun_test_fused& f) { f.input->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.0f, 0, true, false); },
          6, "", full, true},
         output},
        {{"not_a_fused_pool_record", zun_test_keep_desc,
          [](zun_test_fused& f) { f.node->set_properties(new zun_nn_pool_properties()); }, 5, "", full, false},
         output},
        {{"unfusable_activation", zun_test_keep_desc,
          [](zun_test_fused& f) { f.post().set_fused_activation(ZUN_NN_ACT_CLAMP); }, 2, "", full, true},
         output},
    };
}

class SuperPoolCase : public SuperPool, public ::testing::WithParamInterface<zun_test_fused_io_case> {};

// Each row edits a fresh pool_desc, and then the node built from it, so a row differs from the
// working offloaded pool only in what it names.
TEST_P(SuperPoolCase, ChecksAndSlots) { check_io_case(GetParam(), pool_desc()); }

INSTANTIATE_TEST_SUITE_P(TargetIxo, SuperPoolCase, ::testing::ValuesIn(pool_cases()), zun_test_printed_name());

}  // namespace
