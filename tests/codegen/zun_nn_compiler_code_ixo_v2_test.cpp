/*
 * Compiles a one-layer model with the ixo v2 writer and compares the binary with an image
 * assembled by hand. Around it, tests change a property, a list or a target's status and check
 * header flags, data placement, log lines and the step that stops the compile. The writer keeps a
 * buffer and a table entry per section; header and save depend on that table, so it must be
 * complete before the header is built. Allocator counts show who owns a binary: a refused save
 * returns its buffer, and recording a new binary releases the old. The last tests run the writer
 * as a compiler stage.
 */
#include "codegen/zun_nn_compiler_code_ixo_v2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_meta_ixo.h"
#include "compiler/zun_nn_target_lookup.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/zun_test_codegen_fakes.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

// ---- expected bytes, by hand ----------------------------------------------------

// The file image of a zun_test_record with dims [1, 4]: rank word 2, plain
// form 0x43210, type word 1 | INT8 (3) << 4 | alignment 16 << 12 = 0x10031,
// mantissa 1; both pointers 0.
std::string record_bytes(uint32_t flags, uint32_t offset, uint32_t size) {
    // The fields add up to 80 bytes, with the flags at 8, the offset at 44 and the size at 56.
    // These three are what differs between the model's tensors.
    zun_le le;
    le.u64(0).u32(flags).u32(2).u16(0).u16(0).u32(0x43210);
    le.u32(1).u32(4).u32(0).u32(0).u32(0).u32(offset).u64(0);
    return le.u32(size).u32(0x10031).u8(0).u8(0).u8(0).u8(0).i32(1).i16(0).u16(0).u16(0).u16(0).bytes;
}

// Pads to an absolute position in the file and returns the builder for chaining. If the length is
// already reached nothing happens, so a part that is too long shifts what follows and the
// comparison fails.
zun_le& zeros_to(zun_le& le, size_t length) {
    while (le.bytes.size() < length) {
        le.u8(0);
    }
    return le;
}

std::string as_string(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// zun_test_one_layer_model, written: five sections at 128, 160, 432, 480
// and 496, 528 bytes in all.
std::string one_layer_binary() {
    zun_le le;
    // The fixed header takes 40 bytes: 4 characters, four 16-bit fields, five 32-bit fields and
    // eight single bytes.
    le.raw("ixo2").u16(2).u16(2).u16(17).u16(3);
    le.u32(0).u32(528).u32(32).u32(0).u32(5).u8(2).u8(4).u8(6).u8(0).u8(0).u8(0).u8(0).u8(0);
    // A table entry is type, size, offset and a zero word, 16 bytes in all, so the table ends at
    // 40 + 5 * 16 = 120. Sections start at the next multiple of 16: 120 gives 128, 128 + 24 = 152
    // gives 160, 160 + 272 = 432 stays, 472 gives 480 and 488 gives 496.
    le.u32(4).u32(24).u32(128).u32(0);
    le.u32(1).u32(272).u32(160).u32(0);
    le.u32(5).u32(40).u32(432).u32(0);
    le.u32(0).u32(8).u32(480).u32(0);
    le.u32(2).u32(32).u32(496).u32(0);
    // Graph: one layer; NOP (20), 16 bytes, flag bit 19, index 0.
    zeros_to(le, 128).u32(1).u32(0).u32(20).u32(16).u32(0x80000).i16(0).u8(0).u8(0);
    // Tensor Meta: w; in, conv.
    zeros_to(le, 160).u32(3).u32(32).u32(112).u32(272).u32(1).u32(2).u32(0).u32(0);
    // The constant leads and gets index 0; the scratch records follow as 1 and 2. In the scratch
    // pool conv starts at 16 although in has only 4 bytes, since both are aligned to 16.
    le.raw(record_bytes(0x1, 0, 16)).raw(record_bytes(0x40000004, 0, 4)).raw(record_bytes(0x80000004, 16, 4));
    // Layer IO: 2 entries at 16 and 24; graph in (1) -> out (2); layer
    // reads in (1) and w (0), writes conv (2).
    le.u32(2).u32(16).u32(24).u32(0);
    le.u16(1).u16(1).u16(1).u16(2);
    // Two inputs and one output need 4 + 3 * 2 = 10 bytes, so three zero fields fill the entry up
    // to 16.
    le.u16(2).u16(1).u16(1).u16(0).u16(2).u16(0).u16(0).u16(0);
    // Exec Table.
    zeros_to(le, 480).u32(1).u16(0).u16(0);
    // Tensor data: the weight at offset 0, then zeros.
    zeros_to(le, 496);
    // The weight's 16 bytes fill the first half of the 32-byte section; the second half stays
    // zero.
    for (uint8_t byte : zun_test_weight_bytes()) {
        le.u8(byte);
    }
    return zeros_to(le, 528).bytes;
}

// ---- the whole binary -----------------------------------------------------------

class WriterGolden : public ::testing::TestWithParam<bool> {};

// Runs once with gathering by node lists and once with the legacy way. Both have to find the same
// records in the same order, or the indices in the Layer IO section would differ.
TEST_P(WriterGolden, OneLayerModelByteForByte) {
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    zun_test_open_writer writer(model->compiler, GetParam());
    EXPECT_EQ(writer.name(), "ixo_code_gen_v2");
    ASSERT_EQ(writer.compile(*model->graph.graph), ZUN_NN_SUCCESS);

    const ixo_bin_info& info = model->compiler.bin_info;
    EXPECT_EQ(info.status, 0u);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_EQ(info.size, 528u);
    EXPECT_TRUE(info.owned);
    EXPECT_EQ(as_string(zun_test_binary_of(info)), one_layer_binary());
    EXPECT_EQ(model->allocator.last_size, 528u);
    // The buffer for the whole binary is requested with 4096-byte alignment, unlike the 16 used
    // between the sections inside it.
    EXPECT_EQ(model->allocator.last_alignment, 4096u);
    EXPECT_EQ(model->allocator.last_request, 2u);

    EXPECT_EQ(writer.mAlignments, (std::vector<uint32_t>{16, 16, 16, 16, 16}));
    // A graph input is the record that the input node puts out, and a graph output is the one that
    // the output node takes in.
    EXPECT_EQ(writer.mGraphInputs, (std::vector<ixo_tensor*>{model->target("in").list(IXO_TENSOR_KIND_OUTPUT)}));
    EXPECT_EQ(writer.mGraphOutputs, (std::vector<ixo_tensor*>{model->target("out").list(IXO_TENSOR_KIND_INPUT)}));
    // The records keep their pointers; only the file image drops them.
    const ixo_tensor* weight = writer.mConstants.at(0);
    EXPECT_EQ(weight->desc, &weight->descriptor);
    EXPECT_NE(weight->data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Gathering, WriterGolden, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "legacy" : "node_lists");
});

// ---- header -------------------------------------------------------------------

struct flag_row {
    const char* name;
    uint32_t version;
    uint32_t compression;
    uint32_t model_type;
    uint32_t training;
    int hw_swap;
    // The sum of the expected bits: 1 for compression, 2 for training, 4 for model type 0 and 16
    // for the hardware swap.
    uint32_t flags;
};
void PrintTo(const flag_row& row, std::ostream* os) { *os << row.name; }

class WriterHeaderFlags : public ::testing::TestWithParam<flag_row> {};

TEST_P(WriterHeaderFlags, FollowTheProperties) {
    const flag_row& row = GetParam();
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    auto& properties = model->compiler.properties;
    properties[IXO_CONFIG_VORN_VERSION] = row.version;
    properties[IXO_CONFIG_COMPRESSION_MODE] = row.compression;
    properties[IXO_TARGET_MODEL_TYPE] = row.model_type;
    properties[IXO_CONFIG_TRAINING_AWARE] = row.training;
    // The swap setting is read from the graph, while the other settings are compiler properties.
    model->graph.graph->graph_hw_swap() = row.hw_swap;
    zun_test_open_writer writer(model->compiler, false);
    // Only the header step runs. It needs no sections, so the flags can be checked without
    // building a whole binary.
    ASSERT_EQ(writer.build_ixo_header(*model->graph.graph), ZUN_NN_SUCCESS);

    ASSERT_EQ(writer.mHeaderBuffer.size(), 40u);  // no section yet
    const std::string header = as_string(writer.mHeaderBuffer);
    EXPECT_EQ(header.substr(12, 4), zun_le().u32(row.flags).bytes);
    EXPECT_EQ(header.substr(16, 4), zun_le().u32(40).bytes);  // the total: the header alone
    // Byte 33 is the second of the eight single bytes that end the fixed header.
    EXPECT_EQ(static_cast<uint8_t>(header[33]), row.version);
}

// Bits combine freely: the last row has all four, so 1 + 2 + 4 + 16 = 23. Compression also depends
// on the version: in these rows 2 and 4 set the bit, while 0 and 1 leave it clear although the
// mode is on. Mode 3 sets the same bit as mode 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, WriterHeaderFlags,
    ::testing::Values(flag_row{"version4_compressed", 4, 1, 1, 0, 0, 1},
                      flag_row{"version1_compressed", 1, 1, 1, 0, 0, 0},
                      flag_row{"version2_compressed", 2, 1, 1, 0, 0, 1},
                      flag_row{"version0_compressed", 0, 1, 1, 0, 0, 0}, flag_row{"float_model", 4, 0, 0, 0, 0, 4},
                      flag_row{"training_fixed_point", 4, 0, 1, 1, 0, 2}, flag_row{"training_float", 4, 0, 0, 1, 0, 6},
                      flag_row{"hardware_swap", 4, 0, 1, 0, 1, 16}, flag_row{"everything", 4, 3, 0, 1, 1, 23}),
    [](const ::testing::TestParamInfo<flag_row>& info) { return info.param.name; });

// ---- tensor data alignment ----------------------------------------------------

struct alignment_row {
    uint32_t version;
    uint32_t alignment;
    // 392 rounded up to the alignment: 400 for 16, 512 for 256, and 392 itself for 8.
    uint32_t data_offset;  // the execution table ends at 392
};
void PrintTo(const alignment_row& row, std::ostream* os) { *os << "version " << row.version; }

class WriterDataAlignment : public ::testing::TestWithParam<alignment_row> {};

// Without constants and with an empty constant pool, the tensor data entry
// is one alignment long; it starts at the end of the execution table rounded
// up to the alignment and ends the binary.
TEST_P(WriterDataAlignment, FollowsTheVersion) {
    const alignment_row& row = GetParam();
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    // Without the weight two records are left and conv lists one input, which is where 392 comes
    // from. Tensor Meta takes 32 + 2 * 80 = 192 bytes, from 160 to 352; Layer IO takes 16 + 8 + 8
    // = 32, up to 384; the execution table adds 8.
    model->target("conv").list(IXO_TENSOR_KIND_WEIGHT).clear();
    model->compiler.properties[IXO_CONSTANT_MEM_SIZE] = 0;
    model->compiler.properties[IXO_CONFIG_VORN_VERSION] = row.version;
    zun_test_open_writer writer(model->compiler, true);  // constants only from the targets
    ASSERT_EQ(writer.compile(*model->graph.graph), ZUN_NN_SUCCESS);

    ASSERT_EQ(writer.mSections.size(), 5u);
    EXPECT_EQ(writer.mSections[3].offset + writer.mSections[3].size, 392u);
    const ixo_section_header& data = writer.mSections[4];
    EXPECT_EQ(data.type, 2u);
    EXPECT_EQ(data.size, row.alignment);
    EXPECT_EQ(data.offset, row.data_offset);
    EXPECT_EQ(writer.mAlignments[4], row.alignment);
    EXPECT_EQ(writer.mTotalSize, row.data_offset + row.alignment);

    const std::vector<uint8_t> binary = zun_test_binary_of(model->compiler.bin_info);
    ASSERT_EQ(binary.size(), row.data_offset + row.alignment);
    // The range covers the gap before the section as well as the section itself, so both have to
    // be zero. For version 1 that is 392 to 768.
    EXPECT_EQ(std::vector<uint8_t>(binary.begin() + 392, binary.end()), std::vector<uint8_t>(binary.size() - 392, 0));
}

// Versions 3 and 4 align the data to 16 and versions 1 and 2 to 256. The values 0 and 5 get 8, so
// the data follows the execution table without a gap.
INSTANTIATE_TEST_SUITE_P(Versions, WriterDataAlignment,
                         ::testing::Values(alignment_row{4, 16, 400}, alignment_row{3, 16, 400},
                                           alignment_row{1, 256, 512}, alignment_row{2, 256, 512},
                                           alignment_row{0, 8, 392}, alignment_row{5, 8, 392}),
                         [](const ::testing::TestParamInfo<alignment_row>& info) {
                             return "version" + zun_test_number(info.param.version);
                         });

// ---- log lines ------------------------------------------------------------------

TEST(WriterLog, HeaderThenEverySectionInTableOrder) {
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    zun_nn_compiler_code_ixo_v2 writer(model->compiler, false);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_INFO);
    ASSERT_EQ(writer.compile(*model->graph.graph), ZUN_NN_SUCCESS);
    const std::string log = capture.take();
    // The filter leaves out the tensor lines, which write their size with a colon. The header's
    // 120 bytes are the 40 fixed ones and five table entries of 16.
    EXPECT_EQ(zun_test_lines_with(log, " size = "),
              (std::vector<std::string>{
                  "INFO: Header size = 120", "INFO: Graph size = 24, offset = 128",
                  "INFO: Tensor Meta size = 272, offset = 160", "INFO: Layer IO size = 40, offset = 432",
                  "INFO: Exec Table size = 8, offset = 480", "INFO: Tensor data size = 32, offset = 496"}));
    EXPECT_EQ(zun_test_lines_with(log, "INFO: Tensor 0 "), (std::vector<std::string>{"INFO: Tensor 0 0"}));
    // The ids are read from the graph, so the test does not depend on how they are handed out. The
    // index restarts in each pool: conv is 1 among the scratch tensors although its place in the
    // whole table is 2.
    EXPECT_EQ(
        zun_test_lines_with(log, "Tensor - id:"),
        (std::vector<std::string>{"INFO: Constant Tensor - id: " +
                                      std::to_string(model->graph["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id()) +
                                      ", index: 0, start: 0, size: 16, alignment: 16",
                                  "INFO: Scratch Tensor - id: " +
                                      std::to_string(model->graph["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id()) +
                                      ", index: 0, start: 0, size: 4, alignment: 16",
                                  "INFO: Scratch Tensor - id: " +
                                      std::to_string(model->graph["conv"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id()) +
                                      ", index: 1, start: 16, size: 4, alignment: 16"}));
}

// ---- repeatability ---------------------------------------------------------------

// The compile loop cleans the metadata stage up before every compile, which
// releases the previous binary; the writer's own cleanup leaves nothing
// behind that could change the next binary.
TEST(WriterRepeat, SameBytesFromOneWriterTwiceAndFromTwoWriters) {
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    zun_nn_compiler_code_ixo_v2 writer(model->compiler, false);
    ASSERT_EQ(writer.compile(*model->graph.graph), ZUN_NN_SUCCESS);
    const std::vector<uint8_t> first = zun_test_binary_of(model->compiler.bin_info);

    zun_nn_compiler_meta_ixo meta(model->compiler);  // releases through the compiler's allocator
    // Hands the binary to the metadata stage, whose cleanup then releases it, and leaves the
    // stage's fresh record with the compiler. Without the swap the stage would hold nothing to
    // release, and the free counted below would not happen here.
    std::swap(meta.get_bin_info(), model->compiler.bin_info);
    EXPECT_EQ(meta.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(model->allocator.frees, 1);
    // The test does not clean the writer up in between, so a compile must not append to the
    // sections of the one before.
    ASSERT_EQ(writer.compile(*model->graph.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_binary_of(model->compiler.bin_info), first);

    zun_nn_compiler_code_ixo_v2 other(model->compiler, false);
    // Here the compiler's record still holds a binary, so recording the new one has to free the
    // old. That gives three allocations and two frees, with the third binary still held.
    ASSERT_EQ(other.compile(*model->graph.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_binary_of(model->compiler.bin_info), first);
    // The binary the record held was released before the new one came in.
    EXPECT_EQ(model->allocator.allocs, 3);
    EXPECT_EQ(model->allocator.frees, 2);
    EXPECT_EQ(as_string(first), one_layer_binary());
}

// The expected image is the same whatever the memory held before, so gaps between sections, such
// as 120 to 128, have to be written as zeros rather than left alone.
TEST(WriterRepeat, DirtyAllocatorMemoryGivesTheSameBytes) {
    auto model = zun_test_one_layer_model(0xAA);
    ASSERT_TRUE(model);
    zun_nn_compiler_code_ixo_v2 writer(model->compiler, false);
    ASSERT_EQ(writer.compile(*model->graph.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(as_string(zun_test_binary_of(model->compiler.bin_info)), one_layer_binary());
}

TEST(WriterRepeat, CleanupEmptiesEverything) {
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    zun_test_open_writer writer(model->compiler, false);
    ASSERT_EQ(writer.compile(*model->graph.graph), ZUN_NN_SUCCESS);
    // Makes sure there is something to clear; the checks below would also pass for a writer that
    // had built nothing.
    ASSERT_FALSE(writer.mSections.empty());
    EXPECT_EQ(writer.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(writer.mSections.empty());
    EXPECT_TRUE(writer.mAlignments.empty());
    EXPECT_TRUE(writer.mGraphInputs.empty() && writer.mGraphOutputs.empty());
    EXPECT_TRUE(writer.mConstants.empty() && writer.mScratch.empty() && writer.mPersistent.empty());
    EXPECT_TRUE(writer.mTensorIndex.empty());
    // The compile gave this record a position. With the index gone, the lookup answers 0xFFFFFFFF,
    // its value for a record that it does not know.
    EXPECT_EQ(writer.find_pos(model->target("in").list(IXO_TENSOR_KIND_OUTPUT)[0]), 0xFFFFFFFFu);
    EXPECT_TRUE(writer.mGraphBuffer.empty() && writer.mLayerIoBuffer.empty() && writer.mTensorMetaBuffer.empty() &&
                writer.mExecTableBuffer.empty() && writer.mHeaderBuffer.empty());
    EXPECT_EQ(writer.mLayerCount, 0);
    EXPECT_EQ(writer.mTotalSize, 0u);
}

// ---- steps that fail -----------------------------------------------------------

struct step_failure_row {
    const char* name;
    // A plain function pointer, so the rows' lambdas cannot capture anything; the model to damage
    // comes in as the argument.
    void (*spoil)(zun_test_codegen_model&);
    int status;
    const char* message;
    int allocs = 0;  // buffers the failed save took (and gave back)
};
void PrintTo(const step_failure_row& row, std::ostream* os) { *os << row.name; }

class WriterStepFailure : public ::testing::TestWithParam<step_failure_row> {};

// Each step's failure ends the compile with its status after its message,
// and no binary is recorded.
TEST_P(WriterStepFailure, StopsWithTheStepMessage) {
    const step_failure_row& row = GetParam();
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    row.spoil(*model);
    zun_nn_compiler_code_ixo_v2 writer(model->compiler, false);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(writer.compile(*model->graph.graph), row.status);
    const std::string log = capture.take();
    // Inner steps may log their own errors first. The filter keeps the step messages, and the last
    // one belongs to the step that ended the compile.
    EXPECT_EQ(zun_test_lines_with(log, "ERROR: Failed").back(), std::string("ERROR: ") + row.message);
    EXPECT_EQ(model->compiler.bin_info.buffer, nullptr);
    // Allocations and frees must match, so a buffer taken by a failed save is not lost. Where the
    // row gives 0, the compile has to stop before asking the allocator at all.
    EXPECT_EQ(model->allocator.allocs, row.allocs);
    EXPECT_EQ(model->allocator.frees, row.allocs);
}

// The rows follow the order of the steps. The two large pools run out of 32 bits at different
// places: no multiple of 16 at or above 0xFFFFFFF8 fits, so the section's size fails, while
// 0xFFFFFF00 fits as a size but not behind a start of 496. The last four rows fail after the
// buffer was taken. At offset 0xFFFFFFFF, a 16-byte constant would end at 15 if the sum wrapped,
// which looks like a place inside the 32-byte section; a size of 33 is too long even at offset 0.
INSTANTIATE_TEST_SUITE_P(
    Steps, WriterStepFailure,
    ::testing::Values(
        step_failure_row{"no_traverser", [](zun_test_codegen_model& m) { m.compiler.traverser.reset(); },
                         ZUN_NN_ERR_INVALID, "Failed to add layer flags"},
        step_failure_row{"no_layer_record",
                         [](zun_test_codegen_model& m) {
                             // Puts a target without a layer record behind conv and has it claim
                             // to generate code, so the flag step looks for a record and finds
                             // none.
                             zun_test_codegen_target& other = m.target("w");  // a constant node's target
                             m.compiler.targets[m.graph["conv"]] = &other;
                             other.generates = true;
                         },
                         ZUN_NN_ERR_INVALID, "Failed to add layer flags"},
        step_failure_row{"unmapped_input", [](zun_test_codegen_model& m) { m.compiler.targets.erase(m.graph["in"]); },
                         ZUN_NN_ERR_INVALID, "Failed to gather ixo tensors"},
        step_failure_row{"code_generation", [](zun_test_codegen_model& m) { m.target("conv").code_status = 3; },
                         ZUN_NN_ERR_IO, "Failed to build ixo graph section"},
        step_failure_row{"layer_query", [](zun_test_codegen_model& m) { m.target("conv").query_status = 2; },
                         ZUN_NN_ERR_UNSUPPORTED, "Failed to build ixo layer io section"},
        step_failure_row{"constant_pool_past_32_bits",
                         [](zun_test_codegen_model& m) { m.compiler.properties[IXO_CONSTANT_MEM_SIZE] = 0xFFFFFFF8u; },
                         ZUN_NN_ERR_INVALID, "Failed to build ixo tensor data section"},
        step_failure_row{"binary_past_32_bits",
                         [](zun_test_codegen_model& m) { m.compiler.properties[IXO_CONSTANT_MEM_SIZE] = 0xFFFFFF00u; },
                         ZUN_NN_ERR_INVALID, "Failed to generate ixo model"},
        step_failure_row{"no_allocator", [](zun_test_codegen_model& m) { m.compiler.allocator = nullptr; },
                         ZUN_NN_ERR_INVALID, "Failed to generate ixo model"},
        step_failure_row{"no_binary_record", [](zun_test_codegen_model& m) { m.compiler.has_bin_info = false; },
                         ZUN_NN_ERR_INVALID, "Failed to generate ixo model"},
        step_failure_row{
            "constant_at_top_offset",
            [](zun_test_codegen_model& m) { m.target("conv").list(IXO_TENSOR_KIND_WEIGHT)[0]->offset = 0xFFFFFFFFu; },
            ZUN_NN_ERR_INVALID, "Failed to generate ixo model", 1},
        step_failure_row{"constant_past_the_section",
                         [](zun_test_codegen_model& m) {
                             // 16 bytes at 17 end one byte past the 32 of the section.
                             m.target("conv").list(IXO_TENSOR_KIND_WEIGHT)[0]->offset = 17;
                         },
                         ZUN_NN_ERR_INVALID, "Failed to generate ixo model", 1},
        step_failure_row{
            "constant_larger_than_the_section",
            [](zun_test_codegen_model& m) { m.target("conv").list(IXO_TENSOR_KIND_WEIGHT)[0]->descriptor.size = 33; },
            ZUN_NN_ERR_INVALID, "Failed to generate ixo model", 1},
        step_failure_row{"constant_without_data",
                         [](zun_test_codegen_model& m) {
                             ixo_tensor* weight = m.target("conv").list(IXO_TENSOR_KIND_WEIGHT)[0];
                             delete[] weight->data;
                             // Null tells the writer that the data is missing, where a dangling
                             // pointer could not be told from a good one. The record still claims
                             // 16 bytes, so the copy would have no source.
                             weight->data = nullptr;
                         },
                         ZUN_NN_ERR_INVALID, "Failed to generate ixo model", 1}),
    [](const ::testing::TestParamInfo<step_failure_row>& info) { return info.param.name; });

TEST(WriterStepFailure, CodeGenerationFailureNamesTheTarget) {
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    model->target("conv").code_status = ZUN_NN_ERR_UNSUPPORTED;
    zun_test_open_writer writer(model->compiler, false);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(writer.compile(*model->graph.graph), ZUN_NN_ERR_UNSUPPORTED);
    const std::string log = capture.take();
    // Each level adds its line on the way out, from the target to the layers to the section. The
    // status passes through unchanged: the 2 in the first line is what compile returns.
    EXPECT_EQ(
        zun_test_lines_with(log, "ERROR:"),
        (std::vector<std::string>{"ERROR: code generation for node conv ret = 2", "ERROR: fail to generate ixo layers",
                                  "ERROR: Failed to build ixo graph section"}));
    EXPECT_TRUE(writer.mSections.empty());  // no entry for the failed section
}

// ---- save ------------------------------------------------------------------------

class WriterSave : public ::testing::Test {
protected:
    // Leaves a writer with its five sections and its header built but no binary, so that save_ixo
    // can be run alone on sections a test has changed. The allocator's counts then stand at one
    // allocation and one free, which the tests below include in their numbers.
    void SetUp() override {
        model = zun_test_one_layer_model();
        ASSERT_TRUE(model);
        writer = std::make_unique<zun_test_open_writer>(model->compiler, false);
        ASSERT_EQ(writer->compile(*model->graph.graph), ZUN_NN_SUCCESS);
        // Start over from the built sections, without a binary.
        model->allocator.free(model->compiler.bin_info.buffer);
        // Drops the pointer just freed. If it stayed, the next save that records a binary would
        // release the same buffer again.
        model->compiler.bin_info = ixo_bin_info{};
    }

    std::unique_ptr<zun_test_codegen_model> model;
    std::unique_ptr<zun_test_open_writer> writer;
};

// A section buffer that disagrees with its entry is refused before anything
// is copied, and the new binary goes back to the allocator.
TEST_F(WriterSave, SectionOfAnotherSizeFreesTheNewBinary) {
    // Makes the buffer 25 bytes long while its table entry still says 24.
    writer->mGraphBuffer.push_back(0);
    EXPECT_EQ(writer->save_ixo(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(model->compiler.bin_info.buffer, nullptr);
    EXPECT_EQ(model->compiler.bin_info.size, 0u);
    // SetUp took and returned one buffer, and the refused save did the same with another.
    EXPECT_EQ(model->allocator.allocs, 2);
    EXPECT_EQ(model->allocator.frees, 2);
}

// An entry of an unknown type stops the copy but the binary is recorded.
TEST_F(WriterSave, UnknownSectionTypeStillRecordsTheBinary) {
    // The arguments are type, size, offset and alignment; the offset is worked out later. Sections
    // are copied in table order, so type 7 stops the copy before the string entry is looked at.
    writer->create_section_header(7, 0, 0, 16);
    writer->create_section_header(IXO_SECTION_STRING, 4, 0, 16);  // not reached, though its buffer is empty
    // Seven entries end at 152: sections at 160, 192, 464, 512, 528, 560, 560.
    ASSERT_EQ(writer->build_ixo_header(*model->graph.graph), ZUN_NN_SUCCESS);
    // Type 7 has no bytes, so the string entry also starts at 560 and its 4 bytes end the file at
    // 564. The header had to be rebuilt first because the table grew by two entries.
    ASSERT_EQ(writer->mTotalSize, 564u);
    EXPECT_EQ(writer->save_ixo(), ZUN_NN_ERR_INVALID);
    // Unlike a size mismatch, this error leaves the buffer with the compiler's record, which is
    // then responsible for releasing it. A caller therefore cannot take an error status to mean
    // that no binary is held.
    EXPECT_NE(model->compiler.bin_info.buffer, nullptr);
    EXPECT_EQ(model->compiler.bin_info.size, 564u);
    EXPECT_EQ(model->allocator.frees, 1);  // only SetUp's
}

// The header must describe the section table as it is now.
TEST_F(WriterSave, StaleHeaderIsRefused) {
    writer->create_section_header(IXO_SECTION_STRING, 0, 0, 16);
    // Brings the offsets and the total up to date but leaves the header buffer at its 120 bytes
    // for five entries, while six need 40 + 6 * 16 = 136. This is why build_ixo_header has to run
    // after the last create_section_header.
    writer->calculate_model_size();
    EXPECT_EQ(writer->save_ixo(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(model->compiler.bin_info.buffer, nullptr);
    EXPECT_EQ(model->allocator.allocs, 1);  // only the first compile's
}

TEST_F(WriterSave, NothingToSaveWithoutATotal) {
    // A total of 0 has to be refused before the allocator is asked for memory.
    writer->mTotalSize = 0;
    EXPECT_EQ(writer->save_ixo(), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(model->allocator.allocs, 1);  // only the first compile's
}

TEST_F(WriterSave, OffsetsAndTotalFromTheAlignments) {
    // Clears the compiled sections, so the offsets below depend on the three entries added here
    // and on nothing else.
    writer->cleanup();
    EXPECT_EQ(writer->calculate_model_size(), 40u);  // the header alone
    // The 99 is only a starting value, which calculate_model_size replaces.
    writer->create_section_header(IXO_SECTION_GRAPH, 3, 99, 16);
    writer->create_section_header(IXO_SECTION_STRING, 5, 0, 256);
    writer->create_section_header(IXO_SECTION_TRAINING, 1, 0, 0);  // no alignment
    EXPECT_EQ(writer->calculate_model_size(), 262u);
    ASSERT_EQ(writer->mSections.size(), 3u);
    EXPECT_EQ(writer->mSections[0].offset, 96u);  // 40 + 48 = 88, rounded up to 16
    // The section before ends at 96 + 3 = 99, and the next multiple of 256 is 256.
    EXPECT_EQ(writer->mSections[1].offset, 256u);
    // An alignment of 0 means no rounding, so the section starts right at 256 + 5 = 261, and its
    // one byte makes the total 262.
    EXPECT_EQ(writer->mSections[2].offset, 261u);
    EXPECT_EQ(writer->mTotalSize, 262u);
}

// ---- the binary through the compiler -----------------------------------------

// Stands in for target lowering in a compile: installs the model's
// execution order and answers for its targets.
class lowering_stand_in : public zun_nn_compiler_stage, public zun_nn_target_lookup {
public:
    lowering_stand_in(zun_nn_compiler_internal& compiler, zun_test_codegen_model& model)
        : zun_nn_compiler_stage(compiler, "target optimization"), mModel(model) {}

    // Builds a second traverser over the graph being compiled, with the nodes in the model's
    // order. The model's own traverser cannot be handed over, because the compiler takes ownership
    // of the one it is given.
    int compile(zun_nn_graph_base& graph) override {
        zun_nn_graph_traverser_base& order = *mModel.compiler.traverser;
        zun_nn_node_list nodes;
        for (int i = 0; i < order.count(); ++i) {
            nodes.push_back(order[i]);
        }
        auto traverser = std::make_unique<zun_test_fixed_traverser>(graph, nodes);
        traverser->init();
        return compiler().set_graph_traverser(traverser.release());
    }
    // Answers from the model's own map, so the writer sees what a test has changed on a target,
    // such as a failing code_status.
    zun_nn_target_ixo* get_target(zun_nn_node* node) override { return mModel.compiler.get_target(node); }

private:
    // Only a reference, so the model has to outlive the stage.
    zun_test_codegen_model& mModel;
};

// Lowering stand-in, the writer and the metadata stage in a compiler.
class WriterInCompiler : public ::testing::Test {
protected:
    void SetUp() override {
        model = zun_test_one_layer_model();
        ASSERT_TRUE(model);
        // The callback appends the stages in the order they have to work: lowering first, because
        // the writer needs the execution order and the targets, then the writer, then the metadata
        // stage that keeps the binary.
        compiler = std::make_unique<zun_test_compiler>([this](zun_test_compiler& c) {
            auto lowering = std::make_unique<lowering_stand_in>(c, *model);
            // The raw pointer has to be registered before the move, which leaves the unique_ptr
            // empty. The same goes for the metadata stage below.
            c.set_target_stage(lowering.get());
            c.append_stage(std::move(lowering));
            c.append_stage(std::make_unique<zun_nn_compiler_code_ixo_v2>(c, false));
            auto meta = std::make_unique<zun_nn_compiler_meta_ixo>(c);
            c.set_meta_stage(meta.get());
            c.append_stage(std::move(meta));
            return static_cast<int>(ZUN_NN_SUCCESS);
        });
        // Copies the model's settings into this compiler, so that its binary can be compared with
        // one_layer_binary.
        for (uint32_t index : {IXO_CONFIG_TARGET, IXO_CONFIG_VORN_VERSION, IXO_SCRATCH_MEM_SIZE, IXO_CONSTANT_MEM_SIZE,
                               IXO_TARGET_MODEL_TYPE}) {
            ASSERT_EQ(compiler->set_property(index, model->compiler.properties[index]), ZUN_NN_SUCCESS);
        }
        ASSERT_EQ(compiler->init(allocator), ZUN_NN_SUCCESS);
    }

    // Declared first and so destroyed last: the compiler returns its binary to this allocator when
    // it is destroyed.
    zun_test_counting_allocator allocator;
    std::unique_ptr<zun_test_codegen_model> model;
    std::unique_ptr<zun_test_compiler> compiler;
};

TEST_F(WriterInCompiler, NoBinaryBeforeACompile) {
    std::vector<uint8_t> out(1024);
    // Without a binary the size is 0 and a copy is refused, however much room the caller offers.
    EXPECT_EQ(compiler->get_binary_size(), 0u);
    EXPECT_EQ(compiler->get_binary(out.data(), static_cast<uint32_t>(out.size())), ZUN_NN_ERR_INVALID);
}

TEST_F(WriterInCompiler, CopiesWithExactCapacityOnly) {
    ASSERT_EQ(compiler->compile(*model->graph.graph), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler->get_binary_size(), 528u);
    std::vector<uint8_t> out(528, 0xEE);
    // One byte too few is refused before anything is copied, which the untouched 0xEE bytes show.
    EXPECT_EQ(compiler->get_binary(out.data(), 527), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out, std::vector<uint8_t>(528, 0xEE));
    EXPECT_EQ(compiler->get_binary(out.data(), 528), ZUN_NN_SUCCESS);
    EXPECT_EQ(as_string(out), one_layer_binary());
}

TEST_F(WriterInCompiler, FailingSecondCompileLeavesNoBinary) {
    ASSERT_EQ(compiler->compile(*model->graph.graph), ZUN_NN_SUCCESS);
    // Makes the second compile fail in the graph section, well before a buffer for the binary is
    // requested.
    model->target("conv").code_status = ZUN_NN_ERR_IO;
    EXPECT_EQ(compiler->compile(*model->graph.graph), ZUN_NN_ERR_IO);
    std::vector<uint8_t> out(528);
    EXPECT_EQ(compiler->get_binary(out.data(), 528), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(compiler->get_binary_size(), 0u);
    // Only the first compile allocated. Its binary is gone although the second one failed, so a
    // caller cannot read an outdated result after an error.
    EXPECT_EQ(allocator.allocs, 1);
    EXPECT_EQ(allocator.frees, 1);
}

TEST_F(WriterInCompiler, EveryBinaryIsReleasedOnce) {
    ASSERT_EQ(compiler->compile(*model->graph.graph), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler->compile(*model->graph.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(allocator.frees, 1);  // the second compile released the first binary
    // Destroying the compiler has to release the binary that it still holds, which brings the
    // frees level with the allocations.
    compiler.reset();
    EXPECT_EQ(allocator.allocs, 2);
    EXPECT_EQ(allocator.frees, 2);
}

}  // namespace
