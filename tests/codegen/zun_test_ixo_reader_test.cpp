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

// A record placed outside the pools (a graph input kept in the host's
// buffer) holds no scratch bytes.
TEST(ZunTestIxoReader, RecordsOutsideThePoolsHoldNoScratchBytes) {
    std::vector<uint8_t> bytes = one_layer_binary(0, 0);
    put32(bytes, 192 + 44, 0xFFFFFFFFu);
    EXPECT_TRUE(zun_test_read_ixo(bytes).faults.empty()) << zun_test_read_ixo(bytes).faults_text();
}

// ---- Convolution layers: input channels = kernel depth x group, weight
// depth = kernel depth, weight filters = output channels.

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
// kernel depth where the op code keeps them (fused: bytes 18 and 20; plain:
// 26 and 28).
zun_test_ixo_model convolution_model(const convolution_case& c) {
    zun_test_ixo_model model;
    zun_test_ixo_layer layer;
    layer.op_code = c.op_code;
    layer.bytes.assign(c.op_code == 61 ? 112 : 88, 0);
    const size_t group_at = c.op_code == 61 ? 18 : 26;
    std::memcpy(layer.bytes.data() + group_at, &c.group, 2);
    std::memcpy(layer.bytes.data() + group_at + 2, &c.depth, 4);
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
    const std::vector<std::string> faults = zun_test_ixo_convolution_faults(convolution_model(c));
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
                      convolution_case{"other_layer_unchecked", 16, 1, 3, 8, {4, 2}, 1, 4, false},
                      convolution_case{"rank_two_weight_unchecked", 0, 1, 3, 8, {4, 2}, 1, 2, false}),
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
                                   "layer 0 (op code 12) writes 12 elements from an input of 8"},
                      element_case{"relu_writes_fewer", 2, {1, 2, 2, 2}, {1, 1, 2, 2},
                                   "layer 0 (op code 2) writes 4 elements from an input of 8"},
                      element_case{"reshape_views_fewer", 7, {1, 2, 2, 2}, {1, 1, 1, 4}, nullptr},
                      element_case{"reshape_views_more", 7, {1, 2, 2, 2}, {1, 1, 3, 4},
                                   "layer 0 (op code 7) writes 12 elements from an input of 8 (a view larger than "
                                   "its base)"},
                      element_case{"add_unchecked", 16, {1, 2, 2, 2}, {1, 2, 2, 3}, nullptr}),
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
                    "layer 0 (op code 20) writes 48 elements from an input of 32 (a view larger than its base)"}),
    [](const ::testing::TestParamInfo<joined_case>& info) { return std::string(info.param.name); });

} // namespace
