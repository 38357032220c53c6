/*
 * Checks the section builders of the ixo v2 writer one at a time, comparing the bytes left in a
 * buffer with little-endian bytes assembled by hand. zun_test_open_writer exposes the writer's
 * counters, lists and buffers, so a test can set them directly instead of running a whole compile.
 * Where real data is needed, the steps keep the order of a compile: layers are counted and
 * flagged, tensor records are gathered into an index, and then the sections that refer to them are
 * built. The last tests push 16-bit counts and indices to their limits and expect a refusal one
 * step beyond.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/zun_test_codegen_fakes.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using tensor_list = std::vector<ixo_tensor*>;

// Strings on both sides let a buffer be compared with zun_le's bytes and cut with substr.
std::string as_string(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- record lengths --------------------------------------------------------------

struct entry_row {
    size_t inputs;
    size_t outputs;
    // Four bytes of counts and two for each index, rounded up to 8: 2 in and 1 out take 4 + 6 =
    // 10, so 16.
    uint32_t length;
};
void PrintTo(const entry_row& row, std::ostream* os) { *os << row.inputs << " in, " << row.outputs << " out"; }

class LayerIoEntry : public ::testing::TestWithParam<entry_row> {};

// Counts, indices (none listed here: 0xFFFF each), zeros up to a multiple of
// 8 bytes.
TEST_P(LayerIoEntry, PaddedToEightBytes) {
    const entry_row& row = GetParam();
    zun_test_codegen_compiler compiler;
    zun_nn_compiler_code_ixo_v2 writer(compiler, false);
    std::ostringstream stream;
    uint32_t length = 0;
    // The lists are built from a size alone, so they hold that many null pointers; the entry still
    // has to count them.
    ASSERT_EQ(writer.build_ixo_io_idx_entry(stream, tensor_list(row.inputs), tensor_list(row.outputs), length),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(length, row.length);
    zun_le expected;
    expected.u16(static_cast<uint16_t>(row.inputs)).u16(static_cast<uint16_t>(row.outputs));
    for (size_t i = 0; i < row.inputs + row.outputs; ++i) {
        expected.u16(0xFFFF);
    }
    // The row's length decides the padding here, not the writer's, so a wrong length and wrong
    // bytes show up as separate failures.
    while (expected.bytes.size() < row.length) {
        expected.u8(0);
    }
    EXPECT_EQ(stream.str(), expected.bytes);
}

// The rows sit on both sides of a boundary: 2 in and 0 out fill 8 bytes exactly and get no
// padding, 3 in need 10 and grow to 16, and 5 in with 2 out need 18 and grow to 24. Without
// tensors the two counts take 4 bytes, which still become 8.
INSTANTIATE_TEST_SUITE_P(Rows, LayerIoEntry,
                         ::testing::Values(entry_row{1, 1, 8}, entry_row{2, 1, 16}, entry_row{0, 0, 8},
                                           entry_row{2, 0, 8}, entry_row{3, 0, 16}, entry_row{4, 2, 16},
                                           entry_row{5, 2, 24}),
                         [](const ::testing::TestParamInfo<entry_row>& info) {
                             return "in" + zun_test_number(info.param.inputs) + "_out" +
                                    zun_test_number(info.param.outputs);
                         });

struct count_row {
    int32_t layers;
    // A 4-byte count plus 2 bytes per layer, rounded up to 8: 3 layers take 10, so 16.
    uint32_t exec_length;
    // A 4-byte count plus a 4-byte offset for each layer and for the graph entry, rounded up to 8:
    // 3 layers take 4 + 16 = 20, so 24.
    uint32_t io_header_length;
};
void PrintTo(const count_row& row, std::ostream* os) { *os << row.layers << " layers"; }

class SectionCounts : public ::testing::TestWithParam<count_row> {};

TEST_P(SectionCounts, ExecTableCountIndicesPadding) {
    const count_row& row = GetParam();
    zun_test_codegen_compiler compiler;
    zun_test_open_writer writer(compiler, false);
    // The table follows from the count alone, so it is set by hand and neither a graph nor
    // add_layer_flag is needed.
    writer.mLayerCount = row.layers;
    ASSERT_EQ(writer.build_ixo_exec_table_section(), ZUN_NN_SUCCESS);
    zun_le expected;
    expected.u32(static_cast<uint32_t>(row.layers));
    for (int32_t i = 0; i < row.layers; ++i) {
        expected.u16(static_cast<uint16_t>(i));
    }
    while (expected.bytes.size() < row.exec_length) {
        expected.u8(0);
    }
    EXPECT_EQ(as_string(writer.mExecTableBuffer), expected.bytes);
    // The builder also adds an entry to the section table; stopping here keeps the lines below
    // from indexing an empty vector.
    ASSERT_EQ(writer.mSections.size(), 1u);
    EXPECT_EQ(writer.mSections[0].type, 0u);
    EXPECT_EQ(writer.mSections[0].size, row.exec_length);
    EXPECT_EQ(writer.mAlignments[0], 16u);
}

// The layer IO head: the entry count, the offsets (only the graph entry's is
// known without layers) and zeros up to a multiple of 8 bytes.
TEST_P(SectionCounts, LayerIoHeaderPadding) {
    const count_row& row = GetParam();
    zun_test_graph graph = zun_test_empty_graph("no_layers");
    ASSERT_TRUE(graph);
    zun_test_codegen_model model(std::move(graph));
    // With an empty order no layer is visited, so the graph entry is the only one written,
    // whatever mLayerCount says.
    model.order({});
    zun_test_open_writer writer(model.compiler, false);
    writer.mLayerCount = row.layers;
    ASSERT_EQ(writer.build_ixo_layer_io_section(), ZUN_NN_SUCCESS);
    zun_le expected;
    // The graph entry starts right behind the head, so its offset equals the head's length. With 3
    // layers the head holds 4 and 24, then 12 zero bytes for the layers' offsets and 4 of padding.
    expected.u32(static_cast<uint32_t>(row.layers) + 1).u32(row.io_header_length);
    while (expected.bytes.size() < row.io_header_length) {
        expected.u8(0);
    }
    expected.u16(0).u16(0).u32(0);  // the graph entry: no inputs, no outputs
    EXPECT_EQ(as_string(writer.mLayerIoBuffer), expected.bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, SectionCounts,
                         ::testing::Values(count_row{0, 8, 8}, count_row{1, 8, 16}, count_row{2, 8, 16},
                                           count_row{3, 16, 24}, count_row{4, 16, 24}),
                         [](const ::testing::TestParamInfo<count_row>& info) {
                             return "layers" + zun_test_number(info.param.layers);
                         });

// ---- the one-layer model's sections ------------------------------------------

class Sections : public ::testing::Test {
protected:
    void SetUp() override {
        model = zun_test_one_layer_model();
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
        // the model unchecked.
        ASSERT_TRUE(model);
        writer = std::make_unique<zun_test_open_writer>(model->compiler, false);
    }
    // Runs the steps in the order the section needs: add_layer_flag sets the layer count that
    // sizes the header, and gathering gives the records the positions that the entries refer to.
    int build_to_layer_io() {
        ZUN_RETURN_IF_ERROR(writer->add_layer_flag());
        ZUN_RETURN_IF_ERROR(writer->gather_ixo_tensors(*model->graph.graph));
        return writer->build_ixo_layer_io_section();
    }

    std::unique_ptr<zun_test_codegen_model> model;
    // Built on the model's compiler and declared after the model, so it is destroyed first.
    std::unique_ptr<zun_test_open_writer> writer;
};

// One layer: a 16-byte header (2 entries + padding), the graph entry at 16
// (8 bytes), the layer's at 24.
TEST_F(Sections, LayerIoOfOneLayer) {
    ASSERT_EQ(build_to_layer_io(), ZUN_NN_SUCCESS);
    const std::string io = as_string(writer->mLayerIoBuffer);
    ASSERT_EQ(io.size(), 40u);
    EXPECT_EQ(io.substr(0, 16), zun_le().u32(2).u32(16).u32(24).u32(0).bytes);
    // One input and one output. The weight, a constant, takes index 0, so the graph input is 1 and
    // conv's output is 2.
    EXPECT_EQ(io.substr(16, 8), zun_le().u16(1).u16(1).u16(1).u16(2).bytes);
}

// A null reference and a record outside the tensor index both read as
// 0xFFFF.
TEST_F(Sections, NullOrUnlistedRecordsAreNone) {
    zun_test_codegen_target& conv = model->target("conv");
    conv.list(IXO_TENSOR_KIND_WEIGHT).push_back(nullptr);
    // Nothing but the target's list names this record. Gathering by node lists does not pick it
    // up, so it has no index, unlike the temporaries in LayerIoLimits.
    conv.list(IXO_TENSOR_KIND_TEMP) = {model->loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY)};
    ASSERT_EQ(build_to_layer_io(), ZUN_NN_SUCCESS);
    const std::string io = as_string(writer->mLayerIoBuffer);
    ASSERT_EQ(io.size(), 40u);
    // in, w, null, temporary; conv; 14 bytes and 2 of padding.
    EXPECT_EQ(io.substr(24), zun_le().u16(4).u16(1).u16(1).u16(0).u16(0xFFFF).u16(0xFFFF).u16(2).u16(0).bytes);
}

// The section is an 8-byte head with the layer count and 16 bytes per layer, so 24 here. It needs
// add_layer_flag for the count and for 0x80000 in the record's flags, but no gathering.
TEST_F(Sections, GraphSectionCarriesEveryLayerRecord) {
    ASSERT_EQ(writer->add_layer_flag(), ZUN_NN_SUCCESS);
    ASSERT_EQ(writer->build_ixo_graph_section(), ZUN_NN_SUCCESS);
    EXPECT_EQ(as_string(writer->mGraphBuffer),
              zun_le().u32(1).u32(0).u32(IXO_OP_NOP).u32(16).u32(0x80000).i16(0).u8(0).u8(0).bytes);
    ASSERT_EQ(writer->mSections.size(), 1u);
    EXPECT_EQ(writer->mSections[0].type, 4u);
    EXPECT_EQ(writer->mSections[0].size, 24u);
}

// The three pools share one table of 80-byte records behind a 32-byte head: constants at 32,
// scratch at 32 + 3 * 80 = 272, persistent at 272 + 5 * 80 = 672, end at 752. They are filled by
// hand, so no gathering runs.
TEST_F(Sections, TensorMetaOfThreeFiveAndOne) {
    for (int i = 0; i < 3; ++i) {
        writer->mConstants.push_back(model->loose_record(IXO_TENSOR_FLAG_CONSTANT, 16 * i, 16));
    }
    for (int i = 0; i < 5; ++i) {
        writer->mScratch.push_back(model->loose_record(IXO_TENSOR_FLAG_BUFFER, 4 * i));
    }
    writer->mPersistent.push_back(model->loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT));
    ixo_tensor* first = writer->mConstants[0];
    // Gives the record a real data pointer; without one, the zero bytes expected in the file would
    // prove nothing.
    ASSERT_TRUE(ixo_tensor_alloc_data(*first, 16));

    ASSERT_EQ(writer->build_ixo_tensor_meta_section(), ZUN_NN_SUCCESS);
    const std::string meta = as_string(writer->mTensorMetaBuffer);
    ASSERT_EQ(meta.size(), 752u);
    EXPECT_EQ(meta.substr(0, 32), zun_le().u32(9).u32(32).u32(272).u32(672).u32(3).u32(5).u32(1).u32(0).bytes);
    // The first record: pointers written as zero, kept in memory.
    EXPECT_EQ(meta.substr(32, 8), std::string(8, '\0'));
    EXPECT_EQ(meta.substr(32 + 48, 8), std::string(8, '\0'));
    EXPECT_EQ(meta.substr(32 + 8, 4), zun_le().u32(IXO_TENSOR_FLAG_CONSTANT).bytes);
    EXPECT_NE(first->data, nullptr);
    EXPECT_EQ(first->desc, &first->descriptor);
    // The persistent record comes last, the scratch records before it in order.
    EXPECT_EQ(meta.substr(672 + 8, 4), zun_le().u32(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT).bytes);
    // The pool starts at 272, four records come before the fifth, and the offset field is 44 bytes
    // in. That record was made with i = 4, so it holds 4 * 4 = 16.
    EXPECT_EQ(meta.substr(272 + 80 * 4 + 44, 4), zun_le().u32(16).bytes);  // the fifth scratch record's offset
}

TEST_F(Sections, NullTensorRecordIsRefused) {
    std::ostringstream stream;
    EXPECT_EQ(writer->write_tensor(stream, nullptr), ZUN_NN_ERR_INVALID);
    // The section builder has to pass the same refusal on and leave no table entry behind.
    writer->mScratch.push_back(nullptr);
    EXPECT_EQ(writer->build_ixo_tensor_meta_section(), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(writer->mSections.empty());
}

// ---- layer flags ---------------------------------------------------------------

// Three layers that already carry flags of their own, and an op node whose
// target generates no code.
TEST(LayerFlags, BitNineteenOnEveryLayerRecord) {
    zun_test_graph graph = zun_test_build(
        "three_layers",
        {{"in", 0, INPUT_NODE, 0},
         {"a", 1, OP_NODE, 1},
         {"quiet", 2, OP_NODE, 1},
         {"b", 3, OP_NODE, 1},
         {"c", 4, OP_NODE, 1},
         {"out", 5, OUTPUT_NODE, 1}},
        {{"in", 0, "a", 0}, {"a", 0, "quiet", 0}, {"quiet", 0, "b", 0}, {"b", 0, "c", 0}, {"c", 0, "out", 0}});
    ASSERT_TRUE(graph);
    zun_test_codegen_model model(std::move(graph));
    model.order({"in", "a", "quiet", "b", "c", "out"});
    // The node keeps its place in the order but must not be counted: four op nodes give three
    // layers.
    model.target("quiet").generates = false;
    ixo_op_layer_offline* a = model.target("a").give_layer(IXO_OP_RELU, IXO_LAYER_FLAG_OFFLOADED);
    ixo_op_layer_offline* b = model.target("b").give_layer(IXO_OP_ADD, IXO_LAYER_FLAG_WRITTEN);
    ixo_op_layer_offline* c = model.target("c").give_layer(IXO_OP_MUL, IXO_LAYER_FLAG_INCREMENTAL);
    ASSERT_TRUE(a && b && c);

    zun_test_open_writer writer(model.compiler, false);
    ASSERT_EQ(writer.add_layer_flag(), ZUN_NN_SUCCESS);
    EXPECT_EQ(writer.mLayerCount, 3);
    // Bit 19 is 0x80000 and is added to what the record already holds: a keeps 0x80 and c keeps
    // 0x1.
    EXPECT_EQ(a->flags, 0x80080u);
    EXPECT_EQ(b->flags, 0x80000u);
    EXPECT_EQ(c->flags, 0x80001u);
    ASSERT_EQ(writer.build_ixo_graph_section(), ZUN_NN_SUCCESS);
    const std::string section = as_string(writer.mGraphBuffer);
    ASSERT_EQ(section.size(), 8u + 3 * 16);
    EXPECT_EQ(section.substr(0, 8), zun_le().u32(3).u32(0).bytes);
    for (int i = 0; i < 3; ++i) {
        // The flags are the third word of a 16-byte layer record. In little-endian order byte 10
        // holds bits 16 to 23, where bit 19 is 0x8.
        EXPECT_EQ(static_cast<uint8_t>(section[8 + 16 * i + 10]) & 0x8, 0x8) << i;  // bit 3 of the third byte
    }
}

// The layer record stores a signed 16-bit index, and 32767 is the largest such value.
TEST(LayerFlags, AtMost32767Layers) {
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    for (int layers : {32767, 32768}) {
        // One node repeated is enough, since each place in the order counts as a layer.
        zun_nn_node_list order(static_cast<size_t>(layers), model->graph["conv"]);
        auto traverser = std::make_unique<zun_test_fixed_traverser>(*model->graph.graph, order);
        traverser->init();
        // The compiler takes ownership; release keeps the unique_ptr from deleting the traverser
        // as well.
        model->compiler.set_graph_traverser(traverser.release());
        zun_test_open_writer writer(model->compiler, false);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int status = writer.add_layer_flag();
        const std::string log = capture.take();
        if (layers == 32767) {
            EXPECT_EQ(status, ZUN_NN_SUCCESS);
            EXPECT_EQ(writer.mLayerCount, 32767);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
            EXPECT_EQ(log, "ERROR: The model binary holds at most 32767 layers\n");
        }
    }
}

// ---- 16-bit limits of the layer IO section -------------------------------------

struct io_limit_row {
    const char* name;
    size_t temporaries;  // extra buffer records listed by the layer
    size_t null_inputs;  // extra null inputs listed by the layer
    int status;
};
void PrintTo(const io_limit_row& row, std::ostream* os) { *os << row.name; }

class LayerIoLimits : public ::testing::TestWithParam<io_limit_row> {};

// The one-layer model (3 records) written with legacy gathering, its layer
// listing more records or null inputs.
TEST_P(LayerIoLimits, SixteenBitIndicesAndCounts) {
    const io_limit_row& row = GetParam();
    auto model = zun_test_one_layer_model();
    ASSERT_TRUE(model);
    zun_test_codegen_target& conv = model->target("conv");
    // The target's list takes raw pointers, so this vector has to keep the records alive through
    // the compile.
    std::vector<ixo_tensor_ptr> extra;
    for (size_t i = 0; i < row.temporaries; ++i) {
        extra.push_back(zun_test_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY, 0, 4));
        conv.list(IXO_TENSOR_KIND_TEMP).push_back(extra.back().get());
    }
    // Keeps the real input in front and adds nulls behind it. They have no record, so the entry's
    // input count grows while the tensor index does not.
    conv.list(IXO_TENSOR_KIND_INPUT).resize(1 + row.null_inputs, nullptr);
    zun_test_open_writer writer(model->compiler, true);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(writer.compile(*model->graph.graph), row.status);
    const std::vector<std::string> errors = zun_test_lines_with(capture.take(), "ERROR:");
    if (row.status != ZUN_NN_SUCCESS) {
        ASSERT_FALSE(errors.empty());
        // Earlier lines may give the cause; the message of the failing step comes last.
        EXPECT_EQ(errors.back(), "ERROR: Failed to build ixo layer io section");
        return;
    }
    EXPECT_TRUE(errors.empty());
    // The layer's entry ends with its last temporary and its output.
    const size_t listed = 2 + row.null_inputs + row.temporaries;  // in, nulls, w, temporaries
    // w, in and conv have 0, 1 and 2, so the temporaries start at 3 and 65532 of them end at
    // 65534.
    const uint32_t last = static_cast<uint32_t>(2 + row.temporaries);
    const std::string io = as_string(writer.mLayerIoBuffer);
    // The layer's entry starts at 24, behind the 16-byte header and the 8-byte graph entry. Its
    // counts take 4 bytes and an index takes 2; the + 1 is the output. With 65533 nulls, the lists
    // end at 28 + 2 * 65536 = 131100.
    const size_t end_of_lists = 24 + 4 + 2 * (listed + 1);
    ASSERT_GE(io.size(), end_of_lists);
    EXPECT_EQ(io.substr(end_of_lists - 4, 4),
              zun_le().u16(static_cast<uint16_t>(row.temporaries != 0 ? last : 0)).u16(2).bytes);
}

// The model's 3 records and 65532 temporaries make 65535, with indices up to 65534. One more would
// need 65535, which is 0xFFFF and already means no tensor. The input rows count in, w and the
// nulls: 2 + 65533 = 65535 is the largest 16-bit count.
INSTANTIATE_TEST_SUITE_P(Rows, LayerIoLimits,
                         ::testing::Values(io_limit_row{"records_65535", 65532, 0, ZUN_NN_SUCCESS},
                                           io_limit_row{"records_65536", 65533, 0, ZUN_NN_ERR_UNSUPPORTED},
                                           io_limit_row{"inputs_65535", 0, 65533, ZUN_NN_SUCCESS},
                                           io_limit_row{"inputs_65536", 0, 65534, ZUN_NN_ERR_UNSUPPORTED}),
                         [](const ::testing::TestParamInfo<io_limit_row>& info) { return info.param.name; });

TEST(LayerIoLimits, TooManyRecordsNamesTheLimit) {
    zun_test_codegen_compiler compiler;
    zun_test_open_writer writer(compiler, false);
    // The size of the index is what counts, so null entries will do, and the refusal comes without
    // a graph or a layer.
    writer.mTensorIndex.assign(65536, nullptr);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(writer.build_ixo_layer_io_section(), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(capture.take(), "ERROR: The model binary names at most 65535 tensors, not 65536\n");
    EXPECT_TRUE(writer.mSections.empty());
}

}  // namespace
