#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_bytes.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_param_names.h"
#include "common/zun_test_tensors.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

using namespace zun_test;

namespace {

constexpr uint32_t kNone = 0;
constexpr uint32_t kDbnc = 1;
constexpr uint32_t kBfmc = 2;
constexpr uint32_t kBad = 3;

// ---- hand-built weight headers ----

struct tile {
    uint32_t length;
    uint32_t kind;
};

// u16 count, u16 0, then per tile: word 0 (unread, 0xAA..), word 1 the
// length, word 2 with the kind in bits 11-12 and noise around it.
std::string tiled_header(const std::vector<tile>& tiles) {
    zun_le le;
    le.u16(static_cast<uint16_t>(tiles.size())).u16(0);
    for (const tile& t : tiles) {
        le.u32(0xAAAAAAAAu).u32(t.length).u32((t.kind << 11) | 0x7FFu);
    }
    return le.bytes;
}

// u32 stored length, u16 0, byte 6 with the kind in bits 1-2 (bit 0 and the
// high bits set as noise), u8 count, then with two or more slices per slice:
// word 0 (unread), word 1 the length, word 2 (unread).
std::string sliced_header(uint32_t stored, uint32_t kind, uint8_t count, const std::vector<uint32_t>& lengths = {}) {
    zun_le le;
    le.u32(stored).u16(0).u8(static_cast<uint8_t>((kind << 1) | 0xF1u)).u8(count);
    for (uint32_t length : lengths) {
        le.u32(0xBBBBBBBBu).u32(length).u32(0xCCCCCCCCu);
    }
    return le.bytes;
}

std::string payload(size_t bytes) { return std::string(bytes, '\x5A'); }

// ---- records and IR tensors holding those bytes ----

// A record flagged constant (and tiled or sliced as asked) whose data block
// holds `bytes` and whose `size` is their count.
ixo_tensor_ptr weight_record(bool tiled, bool sliced, const std::string& bytes) {
    ixo_tensor_ptr record(ixo_tensor_create());
    record->flags = IXO_TENSOR_FLAG_CONSTANT | (tiled ? IXO_TENSOR_FLAG_TILED : 0u) |
                    (sliced ? IXO_TENSOR_FLAG_SLICED : 0u);
    record->desc->size = static_cast<uint32_t>(bytes.size());
    if (!ixo_tensor_alloc_data(*record, record->desc->size)) {
        return nullptr;
    }
    std::memcpy(record->data, bytes.data(), bytes.size());
    return record;
}

// ---- header size, stored size and kind, from the same bytes as a record and as an IR tensor ----

struct blob_case {
    const char* name;
    bool tiled;
    bool sliced;
    std::string bytes;
    int header;
    float stored;
    const char* kind;
};

void PrintTo(const blob_case& c, std::ostream* os) { *os << c.name; }

const blob_case kBlobs[] = {
    {"tiles_100_40_60", true, false, tiled_header({{100, kNone}, {40, kNone}, {60, kNone}}) + payload(200), 40,
     200.0f, "NONE"},
    {"no_tiles", true, false, tiled_header({}) + payload(9), 4, 0.0f, "INVALID"},
    {"tiles_none_none", true, false, tiled_header({{5, kNone}, {6, kNone}}), 28, 11.0f, "NONE"},
    {"tiles_dbnc_bfmc", true, false, tiled_header({{5, kDbnc}, {6, kBfmc}}), 28, 11.0f, "MIXED"},
    {"tiles_none_dbnc", true, false, tiled_header({{5, kNone}, {6, kDbnc}}), 28, 11.0f, "INVALID"},
    {"tiles_bfmc_bfmc", true, false, tiled_header({{5, kBfmc}, {6, kBfmc}}), 28, 11.0f, "BFMC"},
    {"tiles_dbnc_dbnc", true, false, tiled_header({{5, kDbnc}, {6, kDbnc}}), 28, 11.0f, "DBNC"},
    {"tiles_none_dbnc_bfmc", true, false, tiled_header({{1, kNone}, {2, kDbnc}, {3, kBfmc}}), 40, 6.0f, "MIXED"},
    {"tiles_bfmc_beside_kind_3", true, false, tiled_header({{1, kBfmc}, {2, kBad}}), 28, 3.0f, "BFMC"},
    {"tiles_only_kind_3", true, false, tiled_header({{1, kBad}, {2, kBad}}), 28, 3.0f, "INVALID"},
    {"one_slice_stored_from_first_word", false, true, sliced_header(77, kDbnc, 1) + payload(77), 8, 77.0f, "DBNC"},
    {"no_slice_stored_from_first_word", false, true, sliced_header(12, kNone, 0) + payload(12), 8, 12.0f, "NONE"},
    {"three_slices", false, true, sliced_header(999, kBfmc, 3, {10, 20, 30}) + payload(60), 44, 60.0f, "BFMC"},
    {"slice_kind_3", false, true, sliced_header(4, kBad, 1) + payload(4), 8, 4.0f, "INVALID"},
    // The first word is taken as it is, even beyond the data.
    {"one_slice_longer_than_data", false, true, sliced_header(5000, kNone, 1), 8, 5000.0f, "NONE"},
    {"plain_data", false, false, payload(50), 0, 50.0f, "NONE"},
    {"tiled_wins_over_sliced", true, true, tiled_header({{7, kDbnc}}) + payload(7), 16, 7.0f, "DBNC"},
    // Headers that do not fit inside the data: no header, the data as stored.
    {"tile_entries_cut_short", true, false, tiled_header({{1, kNone}, {2, kNone}, {3, kNone}}).substr(0, 28), 0,
     28.0f, "INVALID"},
    {"tile_count_cut_short", true, false, std::string("\x03", 1), 0, 1.0f, "INVALID"},
    {"tile_count_without_entries", true, false, tiled_header({}).substr(0, 2), 0, 2.0f, "INVALID"},
    {"slice_header_cut_short", false, true, sliced_header(3, kNone, 1).substr(0, 5), 0, 5.0f, "INVALID"},
    {"slice_entries_cut_short", false, true, sliced_header(0, kDbnc, 3, {1, 2, 3}).substr(0, 40), 0, 40.0f,
     "INVALID"},
    {"no_data_at_all", false, true, "", 0, 0.0f, "INVALID"},
};

class IxoWeightBlob : public ::testing::TestWithParam<blob_case> {};

TEST_P(IxoWeightBlob, RecordHeaderStoredSizeAndKind) {
    const blob_case& c = GetParam();
    ixo_tensor_ptr record = weight_record(c.tiled, c.sliced, c.bytes);
    ASSERT_TRUE(record);
    EXPECT_EQ(ixo_nn_helper::get_hal_header_size(*record), c.header);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_tensor_compressed_size(record.get()), c.stored);
    EXPECT_EQ(ixo_nn_helper::get_tensor_compression_type(record.get()), c.kind);
}

// The IR tensor's bytes start at its byte offset: the header is read from
// there, inside the byte size.
TEST_P(IxoWeightBlob, IrTensorHeaderAndStoredSize) {
    const blob_case& c = GetParam();
    tensor_ptr tensor = make_empty_tensor(ZUN_NN_INT8, {static_cast<int32_t>(c.bytes.size())});
    // Three bytes before the tensor, one beyond it: none to be read.
    const std::string framed = std::string(3, '\xEE') + c.bytes + '\xEE';
    std::vector<uint8_t> block(framed.begin(), framed.end());
    borrow_storage(*tensor, block, 3, static_cast<uint32_t>(c.bytes.size()));
    tensor->flag() = (c.tiled ? ZUN_NN_TENSOR_FLAG_TILED : 0u) | (c.sliced ? ZUN_NN_TENSOR_FLAG_SLICED : 0u);
    EXPECT_EQ(ixo_nn_helper::get_hal_header_size(*tensor), c.header);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_zun_tensor_compressed_size(tensor.get()), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Blobs, IxoWeightBlob, ::testing::ValuesIn(kBlobs), zun_test_row_name());

TEST(IxoWeightBlob, RecordWithoutDataReadsNoHeader) {
    ixo_tensor_ptr record(ixo_tensor_create());
    record->flags = IXO_TENSOR_FLAG_TILED;
    record->desc->size = 64;
    EXPECT_EQ(ixo_nn_helper::get_hal_header_size(*record), 0);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_tensor_compressed_size(record.get()), 64.0f);
    EXPECT_EQ(ixo_nn_helper::get_tensor_compression_type(record.get()), "INVALID");
}

TEST(IxoWeightBlob, NullArguments) {
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_tensor_compressed_size(nullptr), 1.0f);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_zun_tensor_compressed_size(nullptr), 1.0f);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_tensor_uncompressed_size(nullptr), 1.0f);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_zun_tensor_uncompressed_size(nullptr), 1.0f);
    EXPECT_EQ(ixo_nn_helper::get_tensor_compression_type(nullptr), "INVALID");
    EXPECT_EQ(ixo_nn_helper::ixo_tensor_size(nullptr), 0u);
}

// ---- element counts of records ----

struct count_case {
    const char* name;
    uint32_t rank;
    std::vector<uint32_t> dims;
    uint32_t elem_bytes;
    uint32_t elements;
    uint32_t bytes;
};

void PrintTo(const count_case& c, std::ostream* os) { *os << c.name; }

const count_case kCounts[] = {
    {"rank_0_is_one_element", 0, {7, 7}, 4, 1, 4},
    {"rank_2_ignores_later_dims", 2, {3, 5, 9}, 2, 15, 30},
    {"rank_5", 5, {1, 2, 3, 4, 5}, 1, 120, 120},
    {"zero_dim", 3, {4, 0, 4}, 4, 0, 0},
    {"wraps_at_32_bits", 2, {65536, 65537}, 1, 65536, 65536},
    {"rank_above_5_counts_nothing", 6, {1, 2, 3, 4, 5}, 1, 0, 0},
};

class IxoRecordCount : public ::testing::TestWithParam<count_case> {};

TEST_P(IxoRecordCount, ElementsAndBytes) {
    const count_case& c = GetParam();
    ixo_tensor_ptr record(ixo_tensor_create());
    record->rank = c.rank;
    std::copy(c.dims.begin(), c.dims.end(), record->dims);
    record->desc->elem_bytes = c.elem_bytes;
    EXPECT_EQ(ixo_nn_helper::get_num_elems(*record), c.elements);
    EXPECT_EQ(ixo_nn_helper::ixo_tensor_size(record.get()), c.bytes);
    record->desc = nullptr;
    EXPECT_EQ(ixo_nn_helper::ixo_tensor_size(record.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Records, IxoRecordCount, ::testing::ValuesIn(kCounts), zun_test_row_name());

// ---- uncompressed size of a record ----

struct record_size_case {
    const char* name;
    uint32_t data_type;
    uint32_t elem_bytes;
    std::vector<uint32_t> dims;  // the rank is their count
    bool sliced;
    float expected;
};

void PrintTo(const record_size_case& c, std::ostream* os) { *os << c.name; }

const record_size_case kRecordSizes[] = {
    // 432 + 5 x 16 padding, two four-bit elements a byte.
    {"sliced_int4", IXO_DT_INT4, 1, {16, 3, 3, 3}, true, 256.0f},
    {"sliced_uint4", IXO_DT_UINT4, 1, {16, 3, 3, 3}, true, 256.0f},
    {"plain_int4", IXO_DT_INT4, 1, {16, 3, 3, 3}, false, 216.0f},
    // Rows of 27 bytes padded to 32.
    {"sliced_int8", IXO_DT_INT8, 1, {16, 3, 3, 3}, true, 512.0f},
    // Rows of 108 bytes padded to 112 (28 elements): 216 + 1 x 2 x 4.
    {"sliced_int32", IXO_DT_INT32, 4, {2, 3, 3, 3}, true, 224.0f},
    {"sliced_int16_rows_already_aligned", IXO_DT_INT16, 2, {4, 8, 1, 1}, true, 64.0f},
    // A row count of 65537 is 1 modulo 2^16: padded to 16, 15 x 2 added.
    {"row_length_taken_modulo_2_16", IXO_DT_INT8, 1, {2, 65537, 1, 1}, true, 131104.0f},
    // Unused dims are 0: no row, no padding.
    {"sliced_rank_2", IXO_DT_INT8, 1, {16, 27}, true, 432.0f},
    {"plain_int8", IXO_DT_INT8, 1, {10}, false, 10.0f},
    {"rank_0", IXO_DT_INT16, 2, {}, false, 2.0f},
    {"element_size_0_sliced", IXO_DT_INT8, 0, {16, 3, 3, 3}, true, 0.0f},
    {"element_size_0_int4", IXO_DT_INT4, 0, {16, 3, 3, 3}, true, 0.0f},
};

class IxoRecordUncompressed : public ::testing::TestWithParam<record_size_case> {};

TEST_P(IxoRecordUncompressed, Size) {
    const record_size_case& c = GetParam();
    ixo_tensor_ptr record(ixo_tensor_create());
    record->rank = static_cast<uint32_t>(c.dims.size());
    std::copy(c.dims.begin(), c.dims.end(), record->dims);
    record->desc->data_type = c.data_type;
    record->desc->elem_bytes = c.elem_bytes;
    record->flags = c.sliced ? IXO_TENSOR_FLAG_SLICED : 0u;
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_tensor_uncompressed_size(record.get()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Records, IxoRecordUncompressed, ::testing::ValuesIn(kRecordSizes), zun_test_row_name());

// ---- uncompressed size of an IR tensor ----

struct ir_size_case {
    const char* name;
    zun_nn_data_type type;
    zun_nn_tensor_shape shape;
    bool sliced;
    float expected;
};

void PrintTo(const ir_size_case& c, std::ostream* os) { *os << c.name; }

const ir_size_case kIrSizes[] = {
    // 16 x 27 + (32 - 27) x 16.
    {"sliced_int8", ZUN_NN_INT8, {16, 3, 3, 3}, true, 512.0f},
    {"plain_int8", ZUN_NN_INT8, {16, 3, 3, 3}, false, 432.0f},
    // Rows of 108 bits padded to 128 (32 elements), then two elements a byte.
    {"sliced_int4", ZUN_NN_INT4, {16, 3, 3, 3}, true, 256.0f},
    // Rows of 432 bits padded to 512 (32 elements): 216 + 5 x 4 x 2.
    {"sliced_int16", ZUN_NN_INT16, {4, 3, 3, 3}, true, 256.0f},
    // Rows of 160 bits padded to 256 (8 elements): 40 + 3 x 2 x 4.
    {"sliced_float32", ZUN_NN_FLOAT32, {2, 5, 1, 1}, true, 64.0f},
    // Missing shape entries count 0: no row, no padding.
    {"sliced_rank_2", ZUN_NN_INT8, {16, 27}, true, 432.0f},
    {"sliced_negative_dim", ZUN_NN_INT8, {-1, 3, 3, 3}, true, 0.0f},
    // No element size or bit width: nothing to pad, nothing to divide by.
    {"type_not_set", ZUN_NN_DATA_TYPE_NOT_SET, {16, 3, 3, 3}, true, 0.0f},
};

class IxoIrUncompressed : public ::testing::TestWithParam<ir_size_case> {};

TEST_P(IxoIrUncompressed, Size) {
    const ir_size_case& c = GetParam();
    tensor_ptr tensor = make_empty_tensor(c.type, c.shape);
    tensor->flag() = c.sliced ? ZUN_NN_TENSOR_FLAG_SLICED : 0u;
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_zun_tensor_uncompressed_size(tensor.get()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Tensors, IxoIrUncompressed, ::testing::ValuesIn(kIrSizes), zun_test_row_name());

// ---- a target's weights ----

class IxoNodeWeights : public ::testing::Test {
protected:
    void SetUp() override {
        node = make_test_node(FUSED_CONVOLUTION, 1, 1);
        ASSERT_TRUE(node);
        target = lowering.make_target<zun_test_listing_target>(*node);
    }

    // A constant weight record of one kind: tiles of that kind, or plain data.
    ixo_tensor* weight(const std::string& bytes, bool tiled) {
        records.push_back(weight_record(tiled, false, bytes));
        return records.back().get();
    }
    ixo_tensor* tiled_weight(uint32_t length, uint32_t kind) {
        return weight(tiled_header({{length, kind}}) + payload(length), true);
    }

    zun_test_lowering lowering;
    test_node_ptr node;
    std::unique_ptr<zun_test_listing_target> target;
    std::vector<ixo_tensor_ptr> records;
};

struct node_kind_case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> tiles;  // per weight record: (length, kind); kind 9 = plain data
    const char* kind;
};

void PrintTo(const node_kind_case& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kPlain = 9;

const node_kind_case kNodeKinds[] = {
    {"dbnc_and_uncompressed", {{8, kDbnc}, {8, kPlain}}, "DBNC"},
    {"dbnc_and_bfmc", {{8, kDbnc}, {8, kBfmc}}, "MIXED"},
    {"bfmc_only", {{8, kBfmc}, {4, kBfmc}}, "BFMC"},
    {"uncompressed_only", {{8, kPlain}, {8, kNone}}, "NONE"},
    {"invalid_ignored", {{8, kBad}, {8, kDbnc}}, "DBNC"},
    {"no_weights", {}, "NONE"},
};

class IxoNodeCompressionKind : public IxoNodeWeights, public ::testing::WithParamInterface<node_kind_case> {};

TEST_P(IxoNodeCompressionKind, Kind) {
    for (const auto& w : GetParam().tiles) {
        target->list(IXO_TENSOR_KIND_WEIGHT,
                     w.second == kPlain ? weight(payload(w.first), false) : tiled_weight(w.first, w.second));
    }
    EXPECT_EQ(ixo_nn_helper::get_node_compression_type(target.get()), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Targets, IxoNodeCompressionKind, ::testing::ValuesIn(kNodeKinds), zun_test_row_name());

TEST_F(IxoNodeWeights, MixedRecordDecidesAtOnce) {
    target->list(IXO_TENSOR_KIND_WEIGHT, tiled_weight(8, kDbnc));
    target->list(IXO_TENSOR_KIND_WEIGHT, weight(tiled_header({{1, kDbnc}, {2, kBfmc}}) + payload(3), true));
    EXPECT_EQ(ixo_nn_helper::get_node_compression_type(target.get()), "MIXED");
}

// Only constant records among the weights count: a weight record without the
// constant flag, a null slot and records of other kinds are left out.
TEST_F(IxoNodeWeights, SumsOverConstantWeightRecords) {
    ixo_tensor* tiled = tiled_weight(200, kDbnc);  // 212 bytes of data, 200 stored
    tiled->rank = 1;
    tiled->dims[0] = 300;
    tiled->desc->elem_bytes = 1;
    ixo_tensor* plain = weight(payload(50), false);
    plain->rank = 2;
    plain->dims[0] = 5;
    plain->dims[1] = 5;
    plain->desc->elem_bytes = 2;
    ixo_tensor* not_constant = tiled_weight(1000, kBfmc);
    not_constant->flags &= ~IXO_TENSOR_FLAG_CONSTANT;
    ixo_tensor* output = tiled_weight(500, kBfmc);
    target->list(IXO_TENSOR_KIND_WEIGHT, tiled)
        .list(IXO_TENSOR_KIND_WEIGHT, nullptr)
        .list(IXO_TENSOR_KIND_WEIGHT, plain)
        .list(IXO_TENSOR_KIND_WEIGHT, not_constant)
        .list(IXO_TENSOR_KIND_OUTPUT, output);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_compressed_size(target.get()), 250.0f);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_uncompressed_size(target.get()), 350.0f);
    EXPECT_EQ(ixo_nn_helper::get_node_compression_type(target.get()), "DBNC");
}

TEST_F(IxoNodeWeights, TargetThatCannotListItsWeights) {
    target->list(IXO_TENSOR_KIND_WEIGHT, tiled_weight(8, kDbnc)).fail(IXO_TENSOR_KIND_WEIGHT, ZUN_NN_ERR_INVALID);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_compressed_size(target.get()), 0.0f);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_uncompressed_size(target.get()), 0.0f);
    EXPECT_EQ(ixo_nn_helper::get_node_compression_type(target.get()), "");
}

TEST_F(IxoNodeWeights, NoTargetOrNoWeights) {
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_compressed_size(nullptr), 0.0f);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_uncompressed_size(nullptr), 0.0f);
    EXPECT_EQ(ixo_nn_helper::get_node_compression_type(nullptr), "");
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_compressed_size(target.get()), 0.0f);
    EXPECT_FLOAT_EQ(ixo_nn_helper::get_node_uncompressed_size(target.get()), 0.0f);
}

}  // namespace
