// The test reader of the model binary accepts a binary written by hand from
// the format and names each way a broken one departs from it: the
// end-to-end tests trust it to find faults.

#include "tests/common/zun_test_ixo_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_ixo_dimensions.h"

namespace {

// Header (version 4, flags 1, five sections) and section table of a binary
// of `total` bytes with `scratch` bytes of scratch, zero-filled to `total`;
// each table row is type, size and offset.
std::string header_and_table(uint32_t total, uint32_t scratch, const uint32_t (&table)[5][3]) {
    zun_le b;
    b.raw("ixo2").u16(2).u16(2).u16(17).u16(3).u32(1).u32(total).u32(scratch).u32(0).u32(5);
    b.u8(2).u8(4).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    for (const auto& entry : table) {
        b.u32(entry[0]).u32(entry[1]).u32(entry[2]).u32(0);
    }
    std::string bytes = b.bytes;
    bytes.resize(total, '\0');
    return bytes;
}

// Version 4, one layer, one constant and one scratch tensor, 448 bytes:
//   header 0..39, table 40..119 (5 entries)
//   Graph at 128, 24 bytes: N = 1, 0, one 16-byte layer record (op 0,
//     size 16)
//   Tensor Meta at 160, 32 + 2 x 80 = 192 bytes: C = 1, S = 1, P = 0
//   Layer IO at 352, 40 bytes: E = 2, header (4 x 2 + 11) & ~7 = 16,
//     entry 0 at 16 (1 in, 1 out: 8 bytes), entry 1 at 24 (2 in, 1 out: 16)
//   Exec Table at 400, (2 + 11) & ~7 = 8 bytes
//   Tensor data at 416 (alignment 16), 16 + 16 = 32 bytes; total 448.
std::vector<uint8_t> hand_made_binary() {
    const uint32_t table[5][3] = {{4, 24, 128}, {1, 192, 160}, {5, 40, 352}, {0, 8, 400}, {2, 32, 416}};
    std::string bytes = header_and_table(448, 96, table);
    const auto put = [&bytes](size_t at, const zun_le& field) { bytes.replace(at, field.bytes.size(), field.bytes); };
    put(128, zun_le().u32(1).u32(0).u32(0).u32(16));
    put(160, zun_le().u32(2).u32(32).u32(112).u32(192).u32(1).u32(1).u32(0).u32(0));
    put(352, zun_le().u32(2).u32(16).u32(24).u32(0));
    put(368, zun_le().u16(1).u16(1).u16(1).u16(1));
    put(376, zun_le().u16(2).u16(1).u16(1).u16(0).u16(1));
    put(400, zun_le().u32(1).u16(0));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }

TEST(ZunTestIxoReader, ReadsAHandMadeBinaryWithoutFaults) {
    const zun_test_ixo_model model = zun_test_read_ixo(hand_made_binary());
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    EXPECT_EQ(model.total, 448u);
    EXPECT_EQ(model.flags, 1u);
    EXPECT_EQ(model.version, 4);
    EXPECT_EQ(model.section_types(), (std::vector<uint32_t>{4, 1, 5, 0, 2}));
    EXPECT_EQ(model.graph_layers, 1u);
    EXPECT_EQ(model.exec_layers, 1u);
    EXPECT_EQ(model.tensor_count, 2u);
    EXPECT_EQ(model.io_entries, 2u);
}

struct broken_case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool training;
    const char* fault;  // part of the fault the reader must report
};

void PrintTo(const broken_case& c, std::ostream* os) { *os << c.name; }

class ZunTestIxoReaderFaults : public ::testing::TestWithParam<broken_case> {};

TEST_P(ZunTestIxoReaderFaults, NamesTheFault) {
    std::vector<uint8_t> bytes = hand_made_binary();
    GetParam().damage(bytes);
    const zun_test_ixo_model model = zun_test_read_ixo(bytes, GetParam().training);
    EXPECT_NE(model.faults_text().find(GetParam().fault), std::string::npos) << model.faults_text();
}

INSTANTIATE_TEST_SUITE_P(
    Broken, ZunTestIxoReaderFaults,
    ::testing::Values(
        broken_case{"magic", [](std::vector<uint8_t>& b) { b[3] = '3'; }, false, "magic"},
        broken_case{"builder_version", [](std::vector<uint8_t>& b) { put16(b, 8, 18); }, false,
                    "builder minor version is 18"},
        broken_case{"total_field", [](std::vector<uint8_t>& b) { put32(b, 16, 440); }, false,
                    "header total size is 440, expected 448"},
        broken_case{"file_cut_short", [](std::vector<uint8_t>& b) { b.resize(432); }, false,
                    "header total size is 448, expected 432"},
        broken_case{"misaligned_section", [](std::vector<uint8_t>& b) { put32(b, 48, 120); }, false,
                    "section 0 (type 4) is not aligned to 16"},
        broken_case{"overlapping_sections", [](std::vector<uint8_t>& b) { put32(b, 64, 144); }, false,
                    "section 1 (type 1) overlaps"},
        broken_case{"swapped_sections",
                    [](std::vector<uint8_t>& b) {
                        put32(b, 88, 2);
                        put32(b, 104, 0);
                    },
                    false, "writer's order"},
        broken_case{"training_section_missing", [](std::vector<uint8_t>&) {}, true, "section count is 5, expected 6"},
        broken_case{"layer_counts_differ", [](std::vector<uint8_t>& b) { put32(b, 400, 2); }, false,
                    "execution table count is 2, expected 1"},
        broken_case{"tensor_index_out_of_range", [](std::vector<uint8_t>& b) { put16(b, 380, 2); }, false,
                    "layer IO entry 1 names tensor 2 of 2"},
        broken_case{"tensor_counts_disagree", [](std::vector<uint8_t>& b) { put32(b, 180, 2); }, false,
                    "constant + scratch + persistent is 3, expected 2"},
        broken_case{"entry_offset_off", [](std::vector<uint8_t>& b) { put32(b, 360, 32); }, false,
                    "layer IO entry offset is 32, expected 24"},
        broken_case{"layer_record_too_short", [](std::vector<uint8_t>& b) { put32(b, 140, 8); }, false,
                    "layer record 0 has size 8"},
        broken_case{"layer_record_past_the_section", [](std::vector<uint8_t>& b) { put32(b, 128, 2); }, false,
                    "layer record 1 runs past the graph section"}),
    [](const ::testing::TestParamInfo<broken_case>& info) { return std::string(info.param.name); });

// Graph input and output flags: the hand-made binary's graph entry lists
// tensor 1 as its one input and its one output, so those flags belong on
// tensor 1 and nowhere else. Tensor records start at 192 (flag word at +8).
struct io_flag_case {
    const char* name;
    size_t tensor;
    uint32_t flags;
    const char* fault;  // empty: no fault
};

void PrintTo(const io_flag_case& c, std::ostream* os) { *os << c.name; }

class ZunTestIxoReaderIoFlags : public ::testing::TestWithParam<io_flag_case> {};

TEST_P(ZunTestIxoReaderIoFlags, ChecksGraphIoFlagsAgainstTheGraphEntry) {
    std::vector<uint8_t> bytes = hand_made_binary();
    const io_flag_case& c = GetParam();
    put32(bytes, 192 + 80 * c.tensor + 8, c.flags);
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    if (std::string(c.fault).empty()) {
        EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    } else {
        EXPECT_EQ(model.faults_text(), std::string(c.fault) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ZunTestIxoReaderIoFlags,
    ::testing::Values(
        io_flag_case{"input_and_output_on_the_listed_tensor", 1, 0xC0000004u, ""},
        io_flag_case{"input_flag_on_another_tensor", 0, 0x40000001u,
                     "tensor 0 is flagged graph input but is not one of the graph's inputs"},
        io_flag_case{"output_flag_on_another_tensor", 0, 0x80000001u,
                     "tensor 0 is flagged graph output but is not one of the graph's outputs"}),
    [](const ::testing::TestParamInfo<io_flag_case>& info) { return std::string(info.param.name); });

// Version 4, one layer reading scratch tensor 0 at [0,16) and writing
// scratch tensor 1 at [`output_offset`, +`output_size`), no constant, 416 bytes:
//   Graph at 128, 24 bytes: N = 1, 0, one 16-byte layer record with
//     `layer_flags`
//   Tensor Meta at 160, 32 + 2 x 80 = 192 bytes: C = 0, S = 2, P = 0
//   Layer IO at 352, 32 bytes: E = 2, header 16, entry 0 at 16 (graph:
//     in 0, out 1), entry 1 at 24 (in 0, out 1)
//   Exec Table at 384, 8 bytes; Tensor data at 400, 0 + 16 bytes.
std::vector<uint8_t> one_layer_binary(uint32_t output_offset, uint32_t layer_flags, uint32_t output_size = 16) {
    const uint32_t table[5][3] = {{4, 24, 128}, {1, 192, 160}, {5, 32, 352}, {0, 8, 384}, {2, 16, 400}};
    std::string bytes = header_and_table(416, 32, table);
    const auto put = [&bytes](size_t at, const zun_le& field) { bytes.replace(at, field.bytes.size(), field.bytes); };
    put(128, zun_le().u32(1).u32(0).u32(0).u32(16).u32(layer_flags));
    put(160, zun_le().u32(2).u32(32).u32(32).u32(192).u32(0).u32(2).u32(0).u32(0));
    for (uint32_t t = 0; t < 2; ++t) {
        const size_t record = 192 + 80 * t;
        put(record + 8, zun_le().u32(4));
        put(record + 44, zun_le().u32(t == 0 ? 0 : output_offset));
        put(record + 56, zun_le().u32(t == 0 ? 16 : output_size));
    }
    put(352, zun_le().u32(2).u32(16).u32(24).u32(0));
    put(368, zun_le().u16(1).u16(1).u16(0).u16(1));
    put(376, zun_le().u16(1).u16(1).u16(0).u16(1));
    put(384, zun_le().u32(1).u16(0));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct scratch_case {
    const char* name;
    uint32_t output_offset;
    uint32_t layer_flags;
    const char* fault;  // null: no fault
};

void PrintTo(const scratch_case& c, std::ostream* os) { *os << c.name; }

class ZunTestIxoReaderScratch : public ::testing::TestWithParam<scratch_case> {};

TEST_P(ZunTestIxoReaderScratch, ChecksThatNoLayerWritesOverALiveTensor) {
    const scratch_case& c = GetParam();
    const zun_test_ixo_model model = zun_test_read_ixo(one_layer_binary(c.output_offset, c.layer_flags));
    ASSERT_EQ(model.scratch_tensors.size(), 2u);
    EXPECT_EQ(model.layer_flags, std::vector<uint32_t>{c.layer_flags});
    if (c.fault == nullptr) {
        EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    } else {
        EXPECT_EQ(model.faults_text(), std::string(c.fault) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, ZunTestIxoReaderScratch,
    ::testing::Values(
        scratch_case{"apart", 16, 0, nullptr},
        scratch_case{"same_bytes",
                     0,
                     0,
                     "step 1 writes scratch tensor 1 at [0,16) over scratch tensor 0 at [0,16), live from step 0 to 1"},
        scratch_case{"one_byte_shared", 15, 0,
                     "step 1 writes scratch tensor 1 at [15,31) over scratch tensor 0 at [0,16), live from step 0 "
                     "to 1"},
        // An in-place layer writes its output on the input it reads.
        scratch_case{"in_place_layer", 0, 0x100, nullptr}),
    [](const ::testing::TestParamInfo<scratch_case>& info) { return std::string(info.param.name); });

// A layer that moves no data (NOP, op code 20; RESHAPE, 7) may hand on its
// input's bytes as its output, all of them or the first ones (the input's
// buffer padded past its data); other bytes of it, more than it holds, or a
// layer that computes, is a write over a live tensor.
struct data_moving_case {
    const char* name;
    uint32_t op_code;
    uint32_t output_offset;
    uint32_t output_size;
    bool fault;
};
void PrintTo(const data_moving_case& c, std::ostream* os) { *os << c.name; }

class ZunTestIxoReaderNoDataMoved : public ::testing::TestWithParam<data_moving_case> {};

TEST_P(ZunTestIxoReaderNoDataMoved, SameBytesUnderAnotherShape) {
    const data_moving_case& c = GetParam();
    std::vector<uint8_t> bytes = one_layer_binary(c.output_offset, 0, c.output_size);
    put32(bytes, 136, c.op_code);
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    EXPECT_EQ(model.faults.empty(), !c.fault) << model.faults_text();
}

INSTANTIATE_TEST_SUITE_P(Plans, ZunTestIxoReaderNoDataMoved,
                         ::testing::Values(data_moving_case{"nop_same_bytes", 20, 0, 16, false},
                                           data_moving_case{"reshape_same_bytes", 7, 0, 16, false},
                                           data_moving_case{"nop_first_bytes_of_a_padded_input", 20, 0, 12, false},
                                           data_moving_case{"nop_past_its_input", 20, 0, 20, true},
                                           data_moving_case{"nop_bytes_shifted", 20, 8, 16, true},
                                           data_moving_case{"relu_same_bytes", 2, 0, 16, true},
                                           data_moving_case{"relu_first_bytes", 2, 0, 12, true}),
                         [](const ::testing::TestParamInfo<data_moving_case>& info) {
                             return std::string(info.param.name);
                         });

// A NOP moves no data, so its output must lie on its input's bytes (or its
// input on the output's, the view the other way round), in the same pool;
// outside the pools one of the two must view the other's host buffer. The
// one-layer binary as a NOP reading tensor 0 at scratch [0,16): each row
// moves its output or its input (`input_offset`, `flags`), or the output
// into the persistent pool.
struct nop_memory_case {
    const char* name;
    uint32_t op_code;
    uint32_t input_offset;
    uint32_t output_offset;
    uint32_t output_size;
    uint32_t input_flags;
    uint32_t output_flags;
    bool output_persistent;
    const char* fault;  // the NOP fault, or null
};
void PrintTo(const nop_memory_case& c, std::ostream* os) { *os << c.name; }

class ZunTestIxoReaderNopMemory : public ::testing::TestWithParam<nop_memory_case> {};

TEST_P(ZunTestIxoReaderNopMemory, RefusesANopWhoseOutputLiesApart) {
    const nop_memory_case& c = GetParam();
    std::vector<uint8_t> bytes = one_layer_binary(c.output_offset, 0, c.output_size);
    put32(bytes, 136, c.op_code);
    put32(bytes, 192 + 44, c.input_offset);
    put32(bytes, 192 + 8, c.input_flags);
    put32(bytes, 272 + 8, c.output_flags);
    if (c.output_persistent) {
        // One scratch and one persistent record: the persistent records
        // start after 32 + 80 bytes of the section.
        put32(bytes, 160 + 12, 112);
        put32(bytes, 160 + 20, 1);
        put32(bytes, 160 + 24, 1);
    }
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    if (c.fault == nullptr) {
        EXPECT_EQ(model.nop_faults, std::vector<std::string>{});
        EXPECT_TRUE(model.faults.empty()) << model.faults_text();
        return;
    }
    ASSERT_EQ(model.nop_faults, std::vector<std::string>{c.fault});
    EXPECT_NE(model.faults_text().find(c.fault), std::string::npos) << model.faults_text();
}

constexpr uint32_t kScratch = 4;
constexpr uint32_t kHostInput = 4 | (1u << 30);
constexpr uint32_t kHostOutput = 4 | (1u << 31);
constexpr uint32_t kOutside = 0xFFFFFFFFu;

INSTANTIATE_TEST_SUITE_P(
    Plans, ZunTestIxoReaderNopMemory,
    ::testing::Values(
        nop_memory_case{"same_bytes", 20, 0, 0, 16, kScratch, kScratch, false, nullptr},
        nop_memory_case{"apart", 20, 0, 16, 16, kScratch, kScratch, false,
                        "layer 0 (op code 20 NOP): input tensor 0 (scratch [0,16)) and output tensor 1 (scratch "
                        "[16,32)) do not share memory; a NOP moves no data, so its output must lie on its input's "
                        "bytes"},
        // Half of it on the input's last bytes: still not the input.
        nop_memory_case{"overlapping", 20, 0, 8, 16, kScratch, kScratch, false,
                        "layer 0 (op code 20 NOP): input tensor 0 (scratch [0,16)) and output tensor 1 (scratch "
                        "[8,24)) do not share memory; a NOP moves no data, so its output must lie on its input's "
                        "bytes"},
        // The same offset in the other pool is other memory.
        nop_memory_case{"other_pool", 20, 0, 0, 16, kScratch, kScratch, true,
                        "layer 0 (op code 20 NOP): input tensor 0 (scratch [0,16)) and output tensor 1 (persistent "
                        "[0,16)) do not share memory; a NOP moves no data, so its output must lie on its input's "
                        "bytes"},
        // The graph input in the host's buffer, the output in the pool.
        nop_memory_case{"input_in_a_host_buffer", 20, kOutside, 0, 16, kHostInput, kScratch, false,
                        "layer 0 (op code 20 NOP): input tensor 0 (a host buffer) and output tensor 1 (scratch "
                        "[0,16)) do not share memory; a NOP moves no data, so its output must lie on its input's "
                        "bytes"},
        // Two host buffers of their own: the output's is never written.
        nop_memory_case{"two_host_buffers", 20, kOutside, kOutside, 16, kHostInput, kHostOutput, false,
                        "layer 0 (op code 20 NOP): input tensor 0 (a host buffer) and output tensor 1 (a host "
                        "buffer) do not share memory; a NOP moves no data, so its output must lie on its input's "
                        "bytes"},
        // A view of the host's input buffer lives there with it.
        nop_memory_case{"view_of_a_host_buffer", 20, kOutside, kOutside, 16, kHostInput, kScratch, false, nullptr},
        // A layer that computes writes its output wherever it is placed.
        nop_memory_case{"relu_apart", 2, 0, 16, 16, kScratch, kScratch, false, nullptr}),
    [](const ::testing::TestParamInfo<nop_memory_case>& info) { return std::string(info.param.name); });

// A record placed outside the pools (a graph input kept in the host's
// buffer) holds no scratch bytes.
TEST(ZunTestIxoReader, RecordsOutsideThePoolsHoldNoScratchBytes) {
    std::vector<uint8_t> bytes = one_layer_binary(0, 0);
    put32(bytes, 192 + 44, 0xFFFFFFFFu);
    EXPECT_TRUE(zun_test_read_ixo(bytes).faults.empty()) << zun_test_read_ixo(bytes).faults_text();
}

// ---- Convolution layers: input channels = kernel depth x group, weight
// depth = kernel depth, weight filters = output channels. Every map is 3 x 3
// and every window 3 x 3 with stride 1 and pads 1, so the extents agree.

struct convolution_case {
    const char* name;
    uint32_t op_code;
    uint16_t group;
    uint32_t depth;      // kernel depth in the layer record
    uint32_t input_c;    // input dimension 1
    uint32_t weight[2];  // weight dimensions 0 and 1
    uint32_t output_c;   // output dimension 1
    uint32_t weight_rank;
    bool fault;
};
void PrintTo(const convolution_case& c, std::ostream* os) { *os << c.name; }

zun_test_ixo_tensor_shape shape4(uint32_t d0, uint32_t d1, uint32_t rank = 4) {
    zun_test_ixo_tensor_shape s;
    s.rank = rank;
    s.dims[0] = d0;
    s.dims[1] = d1;
    s.dims[2] = 3;
    s.dims[3] = 3;
    return s;
}

// One layer (IO entry 1: input 0, weight 1, output 2) with its group and
// kernel where the op code keeps them (fused: bytes 18 and 20; plain: 26 and
// 28), then stride, dilation and pads before and after, three int32 each.
zun_test_ixo_model convolution_model(const convolution_case& c) {
    zun_test_ixo_model model;
    zun_test_ixo_layer layer;
    layer.op_code = c.op_code;
    layer.bytes.assign(c.op_code == 61 ? 112 : 88, 0);
    const size_t group_at = c.op_code == 61 ? 18 : 26;
    std::memcpy(layer.bytes.data() + group_at, &c.group, 2);
    const uint32_t window[5][3] = {{c.depth, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}};
    std::memcpy(layer.bytes.data() + group_at + 2, window, sizeof(window));
    model.layers.push_back(layer);
    model.io.resize(2);
    model.io[1].inputs = {0, 1};
    model.io[1].outputs = {2};
    model.tensors = {shape4(1, c.input_c), shape4(c.weight[0], c.weight[1], c.weight_rank), shape4(1, c.output_c)};
    return model;
}

class ZunTestIxoReaderConvolutions : public ::testing::TestWithParam<convolution_case> {};

TEST_P(ZunTestIxoReaderConvolutions, ChecksChannelCounts) {
    const convolution_case& c = GetParam();
    const std::vector<std::string> faults = zun_test_ixo_dimension_faults(convolution_model(c));
    EXPECT_EQ(faults.size(), c.fault ? 1u : 0u) << (faults.empty() ? "" : faults[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ZunTestIxoReaderConvolutions,
    ::testing::Values(convolution_case{"fused_agree", 61, 1, 3, 3, {4, 3}, 4, 4, false},
                      convolution_case{"plain_agree", 0, 1, 3, 3, {4, 3}, 4, 4, false},
                      convolution_case{"depthwise_agree", 61, 4, 1, 4, {4, 1}, 4, 4, false},
                      convolution_case{"weight_depth_differs", 61, 1, 3, 3, {4, 2}, 4, 4, true},
                      convolution_case{"input_channels_differ", 61, 1, 3, 8, {4, 3}, 4, 4, true},
                      convolution_case{"filters_differ_from_output", 0, 1, 3, 3, {4, 3}, 8, 4, true},
                      convolution_case{"depthwise_group_short", 61, 2, 1, 4, {4, 1}, 4, 4, true},
                      // LSTM (op code 8) keeps no shapes: not read as a convolution.
                      convolution_case{"other_layer_unchecked", 8, 1, 3, 8, {4, 2}, 1, 4, false},
                      // A rank-2 weight is a fully connected layer's: 8 x 3 x 3
                      // input features, not the weight's 2 columns.
                      convolution_case{"rank_two_weight_read_as_fully_connected", 0, 1, 3, 8, {4, 2}, 1, 2, true}),
    [](const ::testing::TestParamInfo<convolution_case>& info) { return std::string(info.param.name); });

// ---- Element-wise and view layers: an element-wise layer writes as many
// elements as its input holds, a view no more than its base.

struct element_case {
    const char* name;
    uint32_t op_code;
    uint32_t input[4];
    uint32_t output[4];
    const char* fault;  // null: no fault
};
void PrintTo(const element_case& c, std::ostream* os) { *os << c.name; }

class ZunTestIxoReaderElements : public ::testing::TestWithParam<element_case> {};

TEST_P(ZunTestIxoReaderElements, ChecksElementCounts) {
    const element_case& c = GetParam();
    std::vector<uint8_t> bytes = one_layer_binary(16, 0);
    put32(bytes, 136, c.op_code);
    for (uint32_t t = 0; t < 2; ++t) {
        const size_t record = 192 + 80 * t;
        put32(bytes, record + 12, 4);
        for (uint32_t d = 0; d < 4; ++d) {
            put32(bytes, record + 24 + 4 * d, t == 0 ? c.input[d] : c.output[d]);
        }
    }
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    EXPECT_EQ(model.faults_text(), c.fault == nullptr ? "" : std::string(c.fault) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Layers, ZunTestIxoReaderElements,
    ::testing::Values(element_case{"transpose_moves_every_element", 12, {1, 2, 2, 2}, {1, 2, 2, 2}, nullptr},
                      // 1 x 2 x 2 x 3 = 12 written from 1 x 2 x 2 x 2 = 8.
                      element_case{"transpose_writes_more", 12, {1, 2, 2, 2}, {1, 2, 2, 3},
                                   "layer 0 (op code 12 TRANSPOSE): output [1,2,2,3] holds 12 elements, needed 8 as "
                                   "input [1,2,2,2]"},
                      element_case{"relu_writes_fewer", 2, {1, 2, 2, 2}, {1, 1, 2, 2},
                                   "layer 0 (op code 2 RELU): output [1,1,2,2] holds 4 elements, needed 8 as input "
                                   "[1,2,2,2]"},
                      element_case{"reshape_views_fewer", 7, {1, 2, 2, 2}, {1, 1, 1, 4}, nullptr},
                      element_case{"reshape_views_more", 7, {1, 2, 2, 2}, {1, 1, 3, 4},
                                   "layer 0 (op code 7 RESHAPE): output [1,1,3,4] views 12 elements, needed at most "
                                   "the 8 of its base [1,2,2,2]"},
                      // A two-input layer lists both operands.
                      element_case{"add_of_one_operand", 16, {1, 2, 2, 2}, {1, 2, 2, 3},
                                   "layer 0 (op code 16 ELEMENTWISE_ADD): inputs [1,2,2,2] with output [1,2,2,3], "
                                   "needed 2 operands"}),
    [](const ::testing::TestParamInfo<element_case>& info) { return std::string(info.param.name); });


// ---- A NOP joining two scratch tensors into a third in place (layer flag
// 0x100), the graph's inputs and output, 512 bytes:
//   Graph at 128, 24 bytes: N = 1, 0, one 16-byte NOP record (op 20)
//   Tensor Meta at 160, 32 + 3 x 80 = 272 bytes: C = 0, S = 3, P = 0
//   Layer IO at 432, 48 bytes: E = 2, header 16, entry 0 at 16 (graph: in
//     0 and 1, out 2), entry 1 at 32 (in 0 and 1, out 2), 16 bytes each
//   Exec Table at 480, 8 bytes; Tensor data at 496, 16 bytes.
// The inputs are written together before the first layer, so no byte may
// hold both. As regions of the joined map [1, 16, 1, 2] (INT8, channels
// innermost in blocks of 8: one row of two 8-byte slices per W step, rows
// 16 bytes apart) the first holds [0,8) and [16,24), the second, 8 bytes on,
// [8,16) and [24,32).
struct joined_record {
    uint32_t rank;
    uint32_t dims[4];
    uint32_t offset;
    uint32_t size;
    uint16_t slice_stride;  // in units of 8 bytes
    uint16_t row_stride;    // in units of 8 bytes
    uint32_t dims_form;
};

constexpr uint32_t kBlocksOf8 = 0x823410;
constexpr joined_record kFirstRegion{4, {1, 8, 1, 2}, 0, 16, 1, 2, kBlocksOf8};
constexpr joined_record kSecondRegion{4, {1, 8, 1, 2}, 8, 16, 1, 2, kBlocksOf8};
constexpr joined_record kJoined{4, {1, 16, 1, 2}, 0, 32, 0, 0, kBlocksOf8};

std::vector<uint8_t> joined_in_place_binary(const joined_record (&records)[3]) {
    const uint32_t table[5][3] = {{4, 24, 128}, {1, 272, 160}, {5, 48, 432}, {0, 8, 480}, {2, 16, 496}};
    std::string bytes = header_and_table(512, 32, table);
    const auto put = [&bytes](size_t at, const zun_le& field) { bytes.replace(at, field.bytes.size(), field.bytes); };
    put(128, zun_le().u32(1).u32(0).u32(20).u32(16).u32(0x100));
    put(160, zun_le().u32(3).u32(32).u32(32).u32(272).u32(0).u32(3).u32(0).u32(0));
    for (uint32_t t = 0; t < 3; ++t) {
        const joined_record& r = records[t];
        const size_t record = 192 + 80 * t;
        put(record + 8, zun_le().u32(4).u32(r.rank).u16(r.slice_stride).u16(r.row_stride).u32(r.dims_form));
        put(record + 24, zun_le().u32(r.dims[0]).u32(r.dims[1]).u32(r.dims[2]).u32(r.dims[3]));
        put(record + 44, zun_le().u32(r.offset));
        put(record + 56, zun_le().u32(r.size).u32(1));  // one byte per element
    }
    put(432, zun_le().u32(2).u32(16).u32(32).u32(0));
    put(448, zun_le().u16(2).u16(1).u16(0).u16(1).u16(2));
    put(464, zun_le().u16(2).u16(1).u16(0).u16(1).u16(2));
    put(480, zun_le().u32(1).u16(0));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct joined_case {
    const char* name;
    joined_record records[3];
    const char* fault;  // null: no fault
};
void PrintTo(const joined_case& c, std::ostream* os) { *os << c.name; }

class ZunTestIxoReaderRegions : public ::testing::TestWithParam<joined_case> {};

TEST_P(ZunTestIxoReaderRegions, ReadsRegionsByTheirRows) {
    const joined_case& c = GetParam();
    const zun_test_ixo_model model = zun_test_read_ixo(joined_in_place_binary(c.records));
    EXPECT_EQ(model.faults_text(), c.fault == nullptr ? "" : std::string(c.fault) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Joins, ZunTestIxoReaderRegions,
    ::testing::Values(
        joined_case{"interleaved_regions", {kFirstRegion, kSecondRegion, kJoined}, nullptr},
        // Halves of a map joined on its outermost dimension: one range each.
        joined_case{"whole_halves",
                    {{4, {1, 8, 1, 2}, 0, 16, 0, 0, kBlocksOf8},
                     {4, {1, 8, 1, 2}, 16, 16, 0, 0, kBlocksOf8},
                     {4, {2, 8, 1, 2}, 0, 32, 0, 0, kBlocksOf8}},
                    nullptr},
        // Four bytes on, the second region's slices fall on the first's.
        joined_case{"region_shifted_onto_another",
                    {kFirstRegion, {4, {1, 8, 1, 2}, 4, 16, 1, 2, kBlocksOf8}, kJoined},
                    "step 0 writes scratch tensor 0 at [0,8) .. [16,24) (2 ranges) over scratch tensor 1 at [4,12) "
                    ".. [20,28) (2 ranges), live from step 0 to 1"},
        // Without its strides the first is [0,16): the second's first slice.
        joined_case{"whole_tensor_over_a_region",
                    {{4, {1, 8, 1, 2}, 0, 16, 0, 0, kBlocksOf8}, kSecondRegion, kJoined},
                    "step 0 writes scratch tensor 0 at [0,16) over scratch tensor 1 at [8,16) .. [24,32) (2 ranges), "
                    "live from step 0 to 1"},
        // Regions are rows of channel blocks stored innermost: strides on
        // a rank-3 record or another storage order have no meaning, and
        // such a record is read as a whole tensor.
        joined_case{"region_of_rank_three",
                    {kFirstRegion, {3, {8, 1, 2, 0}, 8, 16, 1, 2, 0x43210}, kJoined},
                    "scratch tensor 1 has region strides but is no rank-4 map of whole channel blocks stored "
                    "innermost\nstep 0 writes scratch tensor 0 at [0,8) .. [16,24) (2 ranges) over scratch tensor 1 "
                    "at [8,24), live from step 0 to 1"},
        joined_case{"region_of_channels_first",
                    {kFirstRegion, {4, {1, 8, 1, 2}, 8, 16, 1, 2, 0x843210}, kJoined},
                    "scratch tensor 1 has region strides but is no rank-4 map of whole channel blocks stored "
                    "innermost\nstep 0 writes scratch tensor 0 at [0,8) .. [16,24) (2 ranges) over scratch tensor 1 "
                    "at [8,24), live from step 0 to 1"},
        // 2^30 rows of 8 bytes cannot lie in 16: read whole, [8,24).
        joined_case{"region_rows_past_its_size",
                    {kFirstRegion, {4, {1, 8, 1, 0x40000000}, 8, 16, 1, 2, kBlocksOf8}, kJoined},
                    "scratch tensor 1 has region slices of more than its 16 bytes\nstep 0 writes scratch tensor 0 at "
                    "[0,8) .. [16,24) (2 ranges) over scratch tensor 1 at [8,24), live from step 0 to 1"},
        // The NOP views its two inputs as one: 32 elements from 16 + 16,
        // never 48.
        joined_case{"nop_views_more_than_its_inputs",
                    {kFirstRegion, kSecondRegion, {4, {1, 24, 1, 2}, 0, 48, 0, 0, kBlocksOf8}},
                    "layer 0 (op code 20 NOP): output [1,24,1,2] views 48 elements, needed at most the 32 its "
                    "inputs hold together"}),
    [](const ::testing::TestParamInfo<joined_case>& info) { return std::string(info.param.name); });

// ---- Every other layer kind whose record gives its output's shape: one
// layer (IO entry 1 reads tensors 0 .. n - 1 and writes tensor n) built from
// its record's fields. Each check has a row that agrees and one that does
// not; the needed values are worked out by hand in the comments.

struct record_field {
    uint32_t at;
    uint32_t width;  // bytes, little-endian
    int32_t value;
};

struct dimension_case {
    const char* name;
    uint32_t op_code;
    uint32_t record_size;
    std::vector<record_field> fields;
    std::vector<std::vector<uint32_t>> inputs;
    std::vector<uint32_t> output;
    const char* fault;  // null: no fault; else the whole fault text
};
void PrintTo(const dimension_case& c, std::ostream* os) { *os << c.name; }

zun_test_ixo_tensor_shape shape_of(const std::vector<uint32_t>& dims) {
    zun_test_ixo_tensor_shape s;
    s.rank = static_cast<uint32_t>(dims.size());
    std::copy(dims.begin(), dims.end(), s.dims);
    return s;
}

zun_test_ixo_model dimension_model(const dimension_case& c) {
    zun_test_ixo_model model;
    zun_test_ixo_layer layer;
    layer.op_code = c.op_code;
    layer.bytes.assign(c.record_size, 0);
    for (const record_field& f : c.fields) {
        std::memcpy(layer.bytes.data() + f.at, &f.value, f.width);
    }
    model.layers.push_back(layer);
    model.io.resize(2);
    for (const std::vector<uint32_t>& dims : c.inputs) {
        model.io[1].inputs.push_back(static_cast<uint16_t>(model.tensors.size()));
        model.tensors.push_back(shape_of(dims));
    }
    model.io[1].outputs = {static_cast<uint16_t>(model.tensors.size())};
    model.tensors.push_back(shape_of(c.output));
    return model;
}

class ZunTestIxoReaderDimensions : public ::testing::TestWithParam<dimension_case> {};

TEST_P(ZunTestIxoReaderDimensions, ChecksTheOutputShapeTheRecordGives) {
    const dimension_case& c = GetParam();
    std::string faults;
    for (const std::string& line : zun_test_ixo_dimension_faults(dimension_model(c))) {
        faults += line + "\n";
    }
    EXPECT_EQ(faults, c.fault == nullptr ? "" : std::string(c.fault) + "\n");
}

// A window triple of three int32 from `at`: (first, height, width).
std::vector<record_field> triple32(uint32_t at, int32_t first, int32_t h, int32_t w) {
    return {{at, 4, first}, {at + 4, 4, h}, {at + 8, 4, w}};
}

std::vector<record_field> joined(std::initializer_list<std::vector<record_field>> parts) {
    std::vector<record_field> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// MAXPOOL: kernel at 20, stride at 32, dilation at 44 (int32 triples); no
// pads. 2 x 2, stride 2 over 8: (8 - 1 - 1) / 2 + 1 = 4.
const std::vector<record_field> kMaxPool2x2 = joined({triple32(20, 1, 2, 2), triple32(32, 1, 2, 2),
                                                      triple32(44, 1, 1, 1)});
// AVGPOOL: kernel at 32, stride at 44. 3 x 3, stride 2 over 8: (8 - 2 - 1) /
// 2 + 1 = 3 floored, 4 ceiled (ceil mode is not recorded).
const std::vector<record_field> kAvgPool3x3 = joined({triple32(32, 1, 3, 3), triple32(44, 1, 2, 2)});
// FUSED_MAXPOOL: byte triples, kernel at 44, stride at 47, dilation at 50.
const std::vector<record_field> kFusedPool2x2 = {{44, 1, 1}, {45, 1, 2}, {46, 1, 2}, {47, 1, 1}, {48, 1, 2},
                                                 {49, 1, 2}, {50, 1, 1}, {51, 1, 1}, {52, 1, 1}};
// FUSED_CONVOLUTION, group 1, kernel (3, 3, 3), stride 2, pads 1: over 32,
// (32 + 2 - 2 - 1) / 2 + 1 = 16.
const std::vector<record_field> kFusedConv3x3 =
    joined({{{18, 2, 1}}, triple32(20, 3, 3, 3), triple32(32, 1, 2, 2), triple32(44, 1, 1, 1),
            triple32(56, 0, 1, 1), triple32(68, 0, 1, 1)});
// The same with a fused 2 x 2 pooling (pool mode 5 in the superlayer flags
// at 92, bits 11-13): 16 / 2 = 8.
const std::vector<record_field> kFusedConv3x3Pooled = joined({kFusedConv3x3, {{92, 2, 5 << 11}}});
// DECONV, group 1, kernel (1, 2, 2), stride 2: over 5, 2 x (5 - 1) + 1 x (2 -
// 1) + 1 = 10.
const std::vector<record_field> kDeconv2x2 =
    joined({{{26, 2, 1}}, triple32(28, 1, 2, 2), triple32(40, 1, 2, 2), triple32(52, 1, 1, 1)});
// FUSED_DECONV, kernel (3, 2, 2), stride 2, output padding 1 (at 80): 2 x (5
// - 1) + 1 + 1 + 1 = 11.
const std::vector<record_field> kFusedDeconv2x2 = joined({{{18, 2, 1}}, triple32(20, 3, 2, 2), triple32(32, 1, 2, 2),
                                                          triple32(44, 1, 1, 1), triple32(80, 0, 1, 1)});
// CONV1D: kernel 3, stride 1, dilation 1, pads 1 and 1 at 16 .. 32: over 10,
// (10 + 2 - 2 - 1) / 1 + 1 = 10.
const std::vector<record_field> kConv1d3 = {{16, 4, 3}, {20, 4, 1}, {24, 4, 1}, {28, 4, 1}, {32, 4, 1}};
// SLICE of one axis: B = (4 + 15) & ~7 = 16, blocks at 16, 32, 48, 64 (n, 0,
// value): axis 2, 0 .. 5 step 2 takes rows 0, 2, 4: 3 of 5.
const std::vector<record_field> kSliceRows = {{16, 4, 1}, {24, 4, 2}, {32, 4, 1}, {40, 4, 0},
                                              {48, 4, 1}, {56, 4, 5}, {64, 4, 1}, {72, 4, 2}};
// The same axis walked backwards from its last row: 4 down to -1 (one
// before index 0) step -1 takes all 5.
const std::vector<record_field> kSliceBackwards = {{16, 4, 1}, {24, 4, 2}, {32, 4, 1}, {40, 4, 4},
                                                   {48, 4, 1}, {56, 4, -1}, {64, 4, 1}, {72, 4, -1}};
// 0 .. 7 step 2 reads row 6 of 5.
const std::vector<record_field> kSlicePastTheAxis = {{16, 4, 1}, {24, 4, 2}, {32, 4, 1}, {40, 4, 0},
                                                     {48, 4, 1}, {56, 4, 7}, {64, 4, 1}, {72, 4, 2}};
// PAD of rank 4 (56 bytes): pairs from 24; dimension 2 by (1, 1), dimension
// 3 by (2, -1): [1, 3, 4, 4] -> [1, 3, 6, 5].
const std::vector<record_field> kPadRank4 = {{40, 4, 1}, {44, 4, 1}, {48, 4, 2}, {52, 4, -1}};
// TRANSPOSE of rank 4 ((16 + 47) & ~7 = 56 bytes): 1 at 16, rank at 32,
// permutation (0, 3, 2, 1) from 40: [1, 3, 2, 4] -> [1, 4, 2, 3].
const std::vector<record_field> kTranspose0321 = {{16, 4, 1}, {32, 4, 4}, {40, 4, 0},
                                                  {44, 4, 3}, {48, 4, 2}, {52, 4, 1}};

INSTANTIATE_TEST_SUITE_P(
    Layers, ZunTestIxoReaderDimensions,
    ::testing::Values(
        dimension_case{"max_pool_agrees", 5, 72, kMaxPool2x2, {{1, 4, 8, 8}}, {1, 4, 4, 4}, nullptr},
        dimension_case{"max_pool_too_tall", 5, 72, kMaxPool2x2, {{1, 4, 8, 8}}, {1, 4, 5, 4},
                       "layer 0 (op code 5 MAXPOOL): output dimension 2 is 5, needed 4 from input 8, kernel 2, "
                       "stride 2, dilation 1, pads 0 and 0"},
        dimension_case{"avg_pool_ceiled", 53, 80, kAvgPool3x3, {{1, 2, 8, 8}}, {1, 2, 4, 4}, nullptr},
        dimension_case{"avg_pool_floored", 53, 80, kAvgPool3x3, {{1, 2, 8, 8}}, {1, 2, 3, 3}, nullptr},
        dimension_case{"avg_pool_channels_differ", 53, 80, kAvgPool3x3, {{1, 2, 8, 8}}, {1, 3, 3, 3},
                       "layer 0 (op code 53 AVGPOOL): output channels 3, needed 2 as the input's"},
        dimension_case{"fused_pool_agrees", 70, 64, kFusedPool2x2, {{1, 8, 6, 6}}, {1, 8, 3, 3}, nullptr},
        dimension_case{"fused_pool_too_narrow", 70, 64, kFusedPool2x2, {{1, 8, 6, 6}}, {1, 8, 3, 2},
                       "layer 0 (op code 70 FUSED_MAXPOOL): output dimension 3 is 2, needed 3 from input 6, kernel "
                       "2, stride 2, dilation 1, pads 0 and 0"},
        dimension_case{"global_pool_agrees", 52, 16, {}, {{1, 8, 7, 7}}, {1, 8, 1, 1}, nullptr},
        dimension_case{"global_pool_keeps_extents", 52, 16, {}, {{1, 8, 7, 7}}, {1, 8, 7, 7},
                       "layer 0 (op code 52 GLOBAL_AVERAGE_POOL): output [1,8,7,7], needed [1,8,1,1] from input "
                       "[1,8,7,7]"},
        dimension_case{"strided_convolution_agrees", 61, 112, kFusedConv3x3, {{1, 3, 32, 32}, {4, 3, 3, 3}},
                       {1, 4, 16, 16}, nullptr},
        // A stride-2 convolution declared with its input's extents.
        dimension_case{"strided_convolution_keeps_extents", 61, 112, kFusedConv3x3, {{1, 3, 32, 32}, {4, 3, 3, 3}},
                       {1, 4, 32, 32},
                       "layer 0 (op code 61 FUSED_CONVOLUTION): output dimension 2 is 32, needed 16 from input 32, "
                       "kernel 3, stride 2, dilation 1, pads 1 and 1\nlayer 0 (op code 61 FUSED_CONVOLUTION): output "
                       "dimension 3 is 32, needed 16 from input 32, kernel 3, stride 2, dilation 1, pads 1 and 1"},
        dimension_case{"fused_pooling_halves", 61, 112, kFusedConv3x3Pooled, {{1, 3, 32, 32}, {4, 3, 3, 3}},
                       {1, 4, 8, 8}, nullptr},
        dimension_case{"fused_pooling_left_out", 61, 112, kFusedConv3x3Pooled, {{1, 3, 32, 32}, {4, 3, 3, 3}},
                       {1, 4, 16, 8},
                       "layer 0 (op code 61 FUSED_CONVOLUTION): output dimension 2 is 16, needed 8 from input 32, "
                       "kernel 3, stride 2, dilation 1, pads 1 and 1"},
        dimension_case{"kernel_differs_from_weight", 61, 112, kFusedConv3x3, {{1, 3, 32, 32}, {4, 3, 5, 3}},
                       {1, 4, 16, 16},
                       "layer 0 (op code 61 FUSED_CONVOLUTION): kernel extent 3 for weight [4,3,5,3], needed the "
                       "weight's dimension 2, 5"},
        dimension_case{"transposed_convolution_agrees", 57, 104, kDeconv2x2, {{1, 3, 5, 5}, {4, 3, 2, 2}},
                       {1, 4, 10, 10}, nullptr},
        dimension_case{"transposed_convolution_short", 57, 104, kDeconv2x2, {{1, 3, 5, 5}, {4, 3, 2, 2}},
                       {1, 4, 9, 10},
                       "layer 0 (op code 57 DECONV): output dimension 2 is 9, needed 10 from input 5, kernel 2, "
                       "stride 2, dilation 1, pads 0 and 0"},
        dimension_case{"fused_transposed_convolution_agrees", 67, 128, kFusedDeconv2x2, {{1, 3, 5, 5}, {4, 3, 2, 2}},
                       {1, 4, 11, 11}, nullptr},
        dimension_case{"transposed_convolution_channels_differ", 67, 128, kFusedDeconv2x2,
                       {{1, 6, 5, 5}, {4, 3, 2, 2}}, {1, 4, 11, 11},
                       "layer 0 (op code 67 FUSED_DECONV): input channels 6, weight [4,3,2,2], output channels 4, "
                       "group 1, kernel depth 3, needed input channels = kernel depth x group, weight [filters = "
                       "output channels, depth, ...]"},
        dimension_case{"one_dimensional_convolution_agrees", 35, 40, kConv1d3, {{1, 4, 10}, {8, 4, 3}}, {1, 8, 10},
                       nullptr},
        dimension_case{"one_dimensional_convolution_long", 35, 40, kConv1d3, {{1, 4, 10}, {8, 4, 3}}, {1, 8, 12},
                       "layer 0 (op code 35 CONV1D): output dimension 2 is 12, needed 10 from input 10, kernel 3, "
                       "stride 1, dilation 1, pads 1 and 1"},
        dimension_case{"fully_connected_agrees", 0, 88, {}, {{1, 16, 1, 1}, {10, 16}}, {1, 10}, nullptr},
        dimension_case{"fully_connected_features_differ", 0, 88, {}, {{1, 16, 1, 1}, {10, 12}}, {1, 10},
                       "layer 0 (op code 0 CONV): input [1,16,1,1], weight [10,12], output [1,10], needed input "
                       "features = weight columns and output features = weight rows, batch kept"},
        // [1, 16] x [10, 16] transposed: [1, 10].
        dimension_case{"gemm_agrees_transposed", 62, 40, {}, {{1, 16}, {10, 16}}, {1, 10}, nullptr},
        dimension_case{"gemm_output_differs", 62, 40, {}, {{1, 16}, {10, 16}}, {1, 12},
                       "layer 0 (op code 62 FUSED_GEMM): operands [1,16] and [10,16] with output [1,12], needed an "
                       "output that their product gives (either taken transposed)"},
        dimension_case{"matmul_agrees", 17, 16, {}, {{2, 3, 4}, {4, 5}}, {2, 3, 5}, nullptr},
        dimension_case{"matmul_inner_differs", 17, 16, {}, {{2, 3, 4}, {5, 4}}, {2, 3, 5},
                       "layer 0 (op code 17 MATMUL): operands [2,3,4] and [5,4] with output [2,3,5], needed an "
                       "output that their product gives"},
        dimension_case{"add_broadcasts", 16, 16, {}, {{1, 8, 4, 4}, {1, 8, 1, 1}}, {1, 8, 4, 4}, nullptr},
        dimension_case{"add_operands_clash", 16, 16, {}, {{1, 8, 4, 4}, {1, 4, 1, 1}}, {1, 8, 4, 4},
                       "layer 0 (op code 16 ELEMENTWISE_ADD): operands [1,8,4,4] and [1,4,1,1] with output "
                       "[1,8,4,4], needed operands that broadcast"},
        // The third input is the fused layer's bias, no operand.
        dimension_case{"fused_add_broadcasts", 63, 48, {}, {{1, 8, 4, 4}, {4}, {8}}, {1, 8, 4, 4}, nullptr},
        dimension_case{"fused_add_output_wider", 63, 48, {}, {{1, 8, 4, 4}, {4}, {8}}, {1, 8, 4, 5},
                       "layer 0 (op code 63 FUSED_ELEM_ADD): operands [1,8,4,4] and [4] with output [1,8,4,5], "
                       "needed their broadcast shape [1,8,4,4]"},
        dimension_case{"min_of_three_broadcasts", 60, 24, {{16, 4, 3}}, {{2, 1}, {1, 3}, {3}}, {2, 3}, nullptr},
        dimension_case{"min_counts_two_of_three", 60, 24, {{16, 4, 2}}, {{2, 1}, {1, 3}, {3}}, {2, 3},
                       "layer 0 (op code 60 MIN): input count 2 for 3 inputs, needed the count of its inputs, at "
                       "least 2"},
        dimension_case{"concat_agrees", 30, 24, {{16, 4, 1}, {20, 4, 2}}, {{1, 3, 4, 4}, {1, 5, 4, 4}}, {1, 8, 4, 4},
                       nullptr},
        dimension_case{"concat_from_the_end_agrees", 30, 24, {{16, 4, -3}, {20, 4, 2}}, {{1, 3, 4, 4}, {1, 5, 4, 4}},
                       {1, 8, 4, 4}, nullptr},
        dimension_case{"concat_off_axis_differs", 30, 24, {{16, 4, 1}, {20, 4, 2}}, {{1, 3, 4, 4}, {1, 5, 4, 5}},
                       {1, 8, 4, 4},
                       "layer 0 (op code 30 CONCAT): output [1,8,4,4] from [1,3,4,4] + [1,5,4,5] on axis 1, needed "
                       "inputs equal off the axis and an output of their sum along it"},
        dimension_case{"slice_takes_the_ceiling", 24, 80, kSliceRows, {{1, 2, 5, 2}}, {1, 2, 3, 2}, nullptr},
        dimension_case{"slice_floored", 24, 80, kSliceRows, {{1, 2, 5, 2}}, {1, 2, 2, 2},
                       "layer 0 (op code 24 SLICE): output [1,2,2,2] sliced from [1,2,5,2] (axis 2 from 0 to 5 step 2), "
                       "needed [1,2,3,2]"},
        dimension_case{"slice_walks_backwards", 24, 80, kSliceBackwards, {{1, 2, 5, 2}}, {1, 2, 5, 2}, nullptr},
        dimension_case{"slice_walks_past_the_axis", 24, 80, kSlicePastTheAxis, {{1, 2, 5, 2}}, {1, 2, 4, 2},
                       "layer 0 (op code 24 SLICE): axis 2 walked from 0 to 7 step 2 on input [1,2,5,2], needed a "
                       "walk within the axis's 5 elements"},
        // The slopes: 16 per channel, then 16 ones, along the channels.
        dimension_case{"prelu_slopes_paired", 59, 16, {}, {{1, 8, 8, 16}, {1, 1, 1, 32}}, {1, 8, 8, 16}, nullptr},
        dimension_case{"prelu_slopes_unpaired", 59, 16, {}, {{1, 8, 8, 16}, {1, 1, 1, 16}}, {1, 8, 8, 16},
                       "layer 0 (op code 59 PRELU): data [1,8,8,16], slopes [1,1,1,16], output [1,8,8,16], needed an "
                       "output of the data's shape and slopes paired along one of its dimensions, [1,1,1,32]"},
        dimension_case{"pad_and_crop_agree", 58, 56, kPadRank4, {{1, 3, 4, 4}}, {1, 3, 6, 5}, nullptr},
        dimension_case{"pad_crop_left_out", 58, 56, kPadRank4, {{1, 3, 4, 4}}, {1, 3, 6, 6},
                       "layer 0 (op code 58 PAD): output [1,3,6,6] padded from [1,3,4,4], needed [1,3,6,5]"},
        dimension_case{"transpose_permutes", 12, 56, kTranspose0321, {{1, 3, 2, 4}}, {1, 4, 2, 3}, nullptr},
        // As many elements, in the input's order.
        dimension_case{"transpose_keeps_the_order", 12, 56, kTranspose0321, {{1, 3, 2, 4}}, {1, 3, 2, 4},
                       "layer 0 (op code 12 TRANSPOSE): output [1,3,2,4] transposed from [1,3,2,4], needed "
                       "[1,4,2,3]"},
        dimension_case{"gather_agrees", 41, 24, {{16, 4, 1}}, {{4, 6}, {3}}, {4, 3}, nullptr},
        dimension_case{"gather_keeps_the_axis", 41, 24, {{16, 4, 1}}, {{4, 6}, {3}}, {4, 6},
                       "layer 0 (op code 41 GATHER): output [4,6] gathered from [4,6] by indices [3], needed [4,3]"},
        // Reduce type 0: axis mask at 16 (axis 1), keepdims at 20.
        dimension_case{"reduce_keeps_dims", 21, 24, {{16, 4, 2}, {20, 1, 1}}, {{1, 8, 4, 4}}, {1, 1, 4, 4}, nullptr},
        // Reduce types 2 to 7: keepdims at 21; axes 2 and 3 dropped.
        dimension_case{"reduce_drops_dims", 34, 32, {{16, 4, 0xC}, {21, 1, 0}}, {{1, 8, 4, 4}}, {1, 8, 4, 4},
                       "layer 0 (op code 34 REDUCE): output [1,8,4,4] reduced from [1,8,4,4], needed [1,8]"},
        dimension_case{"arg_max_drops_its_axis", 54, 24, {{16, 4, 3}}, {{1, 8, 4, 4}}, {1, 8, 4}, nullptr},
        dimension_case{"arg_min_axis_outside", 55, 24, {{16, 4, 4}}, {{1, 8, 4, 4}}, {1, 8, 4, 4},
                       "layer 0 (op code 55 ARGMIN): axis 4 on input [1,8,4,4], needed an axis of the input"},
        dimension_case{"batch_norm_keeps_elements", 14, 16, {}, {{1, 8, 4, 4}}, {1, 8, 4, 4}, nullptr},
        dimension_case{"layer_norm_writes_more", 71, 56, {}, {{1, 8, 4, 4}}, {1, 8, 4, 5},
                       "layer 0 (op code 71 LAYERNORM): output [1,8,4,5] holds 160 elements, needed 128 as input "
                       "[1,8,4,4]"}),
    [](const ::testing::TestParamInfo<dimension_case>& info) { return std::string(info.param.name); });

} // namespace
