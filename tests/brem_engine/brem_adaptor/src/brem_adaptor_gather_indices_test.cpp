// Gather indices are positions, handed over or stored at the width the host
// declares. Indices that are a graph input used to become INT32 in the
// binary whatever their declared type: an INT16 input of 6 bytes was read
// as 12, an INT64 one of 24 bytes as 12. A record on indices was kept or
// dropped without being read: constant INT16 indices of scale 0.5 compiled
// to the same positions as of scale 1. Now INT32 and INT64 indices that are
// not constant keep their type, others are refused at add_node naming node,
// tensor and type, and a record other than none or the identity is refused
// naming the field and its value.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kInt64 = BREM_ADAPTOR_DATATYPE_INT_64;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;

// How the indices come.
enum class given : uint8_t { graph_input, constant };
// The record on the indices.
enum class recorded : uint8_t { none, identity, scale_half, zero_point_1, per_channel };

struct indices_row {
    const char* name;
    int32_t type;
    given how;
    recorded record;
    // The refusal's rule after "node gather_1 (GATHER) refused: "; null where
    // the network compiles.
    const char* refused;
    // Bytes per index of the binary's graph input (graph-input rows that
    // compile).
    uint32_t index_bytes;
    // FLOAT32 data and output (the float pipeline), else INT8 at step 0.5.
    bool float_data = false;
};
void PrintTo(const indices_row& row, std::ostream* os) { *os << row.name; }

int32_t bits_of(int32_t type) {
    switch (type) {
        case kInt8:
            return 8;
        case kInt16:
            return 16;
        case kInt64:
            return 64;
        default:
            return 32;
    }
}

template <typename T>
host_tensor positions(host_tensor t) {
    return t.constant(std::vector<T>{2, 0, 1});
}

// The indices {2, 0, 1} [3] of the row's type, way and record.
host_tensor indices_of(const indices_row& row) {
    host_tensor t(2, "indices", row.type, {3});
    const int32_t bits = bits_of(row.type);
    switch (row.record) {
        case recorded::none:
            break;
        case recorded::identity:
            t.per_tensor(1.0f, 0, bits);
            break;
        case recorded::scale_half:
            t.per_tensor(0.5f, 0, bits);
            break;
        case recorded::zero_point_1:
            t.per_tensor(1.0f, -1, bits);
            break;
        case recorded::per_channel:
            t.per_channel(0, {{1.0f, 0, bits}, {1.0f, 0, bits}, {1.0f, 0, bits}});
            break;
    }
    if (row.how == given::graph_input) {
        return t;
    }
    if (row.type == kInt16) {
        return positions<int16_t>(t);
    }
    return row.type == kInt64 ? positions<int64_t>(t) : positions<int32_t>(t);
}

// data [3, 4] (INT8 at step 0.5, or FLOAT32) -> gather_1 on axis 0 at the
// indices -> gathered [3, 4] (of the data's type) -> output.
std::vector<host_op> gather_network(const indices_row& row) {
    const int32_t type = row.float_data ? kFloat : kInt8;
    host_tensor data = activation(1, "data", {3, 4}, type, 0.5f);
    host_tensor gathered = activation(3, "gathered", {3, 4}, type, 0.5f);
    host_tensor indices = indices_of(row);
    host_op gather(BREM_ADAPTOR_OP_GATHER, "gather_1");
    gather.input(data).input(indices).output(gathered).property(int_property(0, {0}));
    std::vector<host_op> ops = {host_op(BREM_ADAPTOR_OP_INPUT, "data_in").output(data)};
    if (row.how == given::graph_input) {
        ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "indices_in").output(indices));
    }
    ops.push_back(gather);
    ops.push_back(graph_output(gathered));
    return ops;
}

// A tensor record of the model binary as the host reads it: flag word, rank,
// first dimension, byte size and element size (bits 0-3 of the descriptor).
struct binary_tensor {
    uint32_t flags = 0;
    uint32_t rank = 0;
    uint32_t first_dim = 0;
    uint32_t byte_size = 0;
    uint32_t element_size = 0;
};

uint32_t u32_at(const std::vector<uint8_t>& bytes, uint64_t at) {
    uint32_t value = 0;
    for (unsigned i = 0; i < 4 && at + i < bytes.size(); ++i) {
        value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

// Every record of the tensor-meta section: 32 bytes of counts, then 80 per
// tensor (flags at 8, rank in the low 4 bits of 12, dimensions from 24, byte
// size at 56, descriptor word at 60).
std::vector<binary_tensor> tensor_records(const std::vector<uint8_t>& bytes, const zun_test_ixo_model& read) {
    std::vector<binary_tensor> out;
    for (const zun_test_ixo_section& s : read.sections) {
        if (s.type != ZUN_TEST_IXO_TENSOR_META) {
            continue;
        }
        for (uint32_t i = 0; i < read.tensor_count; ++i) {
            const uint64_t at = s.offset + 32 + 80ull * i;
            out.push_back({u32_at(bytes, at + 8), u32_at(bytes, at + 12) & 0xF, u32_at(bytes, at + 24),
                           u32_at(bytes, at + 56), u32_at(bytes, at + 60) & 0xF});
        }
    }
    return out;
}

class GatherIndicesTest : public refusal_test, public ::testing::WithParamInterface<indices_row> {
protected:
    std::vector<uint8_t> binary() {
        uint32_t size = 0;
        EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), kOk);
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(BremAdaptor_serialize(mGraph, bytes.data(), size), kOk);
        return bytes;
    }
};

TEST_P(GatherIndicesTest, IndicesAreReadAsTheHostGivesThem) {
    const indices_row& row = GetParam();
    const int32_t status = compile(gather_network(row), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}});
    if (row.refused != nullptr) {
        EXPECT_EQ(status, BREM_ADAPTOR_ERROR_NODE) << mLog;
        EXPECT_EQ(naming(mLog, "gather_1"),
                  std::vector<std::string>{std::string("ERROR: node gather_1 (GATHER) refused: ") + row.refused})
            << mLog;
        return;
    }
    ASSERT_EQ(status, kOk) << mLog;
    const std::vector<uint8_t> bytes = binary();
    const zun_test_ixo_model read = zun_test_read_ixo(bytes);
    ASSERT_TRUE(read.faults.empty()) << read.faults_text();
    if (row.how != given::graph_input) {
        return;
    }
    // The one rank-1 graph input (flag bit 30) is the indices: 3 of them at
    // the declared width, 3 x 4 = 12 bytes for INT32, 3 x 8 = 24 for INT64.
    std::vector<binary_tensor> inputs;
    for (const binary_tensor& t : tensor_records(bytes, read)) {
        if ((t.flags >> 30 & 1u) != 0 && t.rank == 1) {
            inputs.push_back(t);
        }
    }
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].first_dim, 3u);
    EXPECT_EQ(inputs[0].element_size, row.index_bytes);
    EXPECT_EQ(inputs[0].byte_size, 3 * row.index_bytes);
}

// data element (r, c) holds 0.5 x (4r + c) (stored 4r + c); indices {2, 0, 1}
// pick rows 2, 0 and 1:
//   row 2: 0.5 x (8, 9, 10, 11) = 4.0, 4.5, 5.0, 5.5
//   row 0: 0.5 x (0, 1, 2, 3)   = 0.0, 0.5, 1.0, 1.5
//   row 1: 0.5 x (4, 5, 6, 7)   = 2.0, 2.5, 3.0, 3.5
class GatheredRowsTest : public GatherIndicesTest {};

TEST_P(GatheredRowsTest, StagedGraphGathersTheHostsRows) {
    const indices_row& row = GetParam();
    ASSERT_EQ(run_graph_stages(gather_network(row)), "");
    zun_test_graph_evaluator::tensor_values inputs;
    for (int i = 0; i < 12; ++i) {
        inputs["data"].push_back(0.5 * i);
    }
    if (row.how == given::graph_input) {
        inputs["indices"] = {2, 0, 1};
    }
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), inputs, after), "");
    ASSERT_EQ(after.outputs.size(), 1u);
    const std::vector<double> expected = {4.0, 4.5, 5.0, 5.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
    const zun_test_graph_evaluator::values& got = after.outputs.begin()->second;
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
    }
}

constexpr const char* kNotRescaled = "; positions are not rescaled: give indices no record, or scale 1 and offset 0";

const std::string kInt16Input =
    "indices indices are INT16 and not constant; the gather layer reads INT32 or INT64 indices as the host hands "
    "them over";
const std::string kInt8Input =
    "indices indices are INT8 and not constant; the gather layer reads INT32 or INT64 indices as the host hands "
    "them over";
const std::string kUint8Input =
    "indices indices are UINT8 and not constant; the gather layer reads INT32 or INT64 indices as the host hands "
    "them over";
const std::string kScaleHalf = std::string("indices indices carry scale 0.5") + kNotRescaled;
const std::string kZeroPoint1 = std::string("indices indices carry offset -1") + kNotRescaled;
const std::string kPerChannel =
    std::string("indices indices carry encoding 1 (one scale and offset per channel)") + kNotRescaled;

// Graph inputs: INT32 and INT64 are read as given; INT16 and INT8 are not.
// Records: the identity stays, any other is refused.
const indices_row kCompiling[] = {
    {"graph_input_int32", kInt32, given::graph_input, recorded::none, nullptr, 4},
    {"graph_input_int32_identity", kInt32, given::graph_input, recorded::identity, nullptr, 4},
    {"graph_input_int64", kInt64, given::graph_input, recorded::none, nullptr, 8},
    {"graph_input_int64_identity", kInt64, given::graph_input, recorded::identity, nullptr, 8},
    {"constant_int16", kInt16, given::constant, recorded::none, nullptr, 0},
    {"constant_int16_identity", kInt16, given::constant, recorded::identity, nullptr, 0},
    {"constant_int64_identity", kInt64, given::constant, recorded::identity, nullptr, 0},
    {"float_graph_input_int32", kInt32, given::graph_input, recorded::none, nullptr, 4, true},
    {"float_graph_input_int64", kInt64, given::graph_input, recorded::none, nullptr, 8, true},
};
const indices_row kRefused[] = {
    {"graph_input_int16", kInt16, given::graph_input, recorded::identity, kInt16Input.c_str(), 0},
    {"graph_input_int8", kInt8, given::graph_input, recorded::none, kInt8Input.c_str(), 0},
    {"graph_input_uint8", kUint8, given::graph_input, recorded::none, kUint8Input.c_str(), 0},
    {"graph_input_int32_scale_half", kInt32, given::graph_input, recorded::scale_half, kScaleHalf.c_str(), 0},
    {"constant_int16_scale_half", kInt16, given::constant, recorded::scale_half, kScaleHalf.c_str(), 0},
    {"constant_int16_zero_point_1", kInt16, given::constant, recorded::zero_point_1, kZeroPoint1.c_str(), 0},
    {"constant_int32_per_channel", kInt32, given::constant, recorded::per_channel, kPerChannel.c_str(), 0},
    {"float_graph_input_int16", kInt16, given::graph_input, recorded::none, kInt16Input.c_str(), 0, true},
};

std::string row_name(const ::testing::TestParamInfo<indices_row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Compiling, GatherIndicesTest, ::testing::ValuesIn(kCompiling), row_name);
INSTANTIATE_TEST_SUITE_P(Refused, GatherIndicesTest, ::testing::ValuesIn(kRefused), row_name);
INSTANTIATE_TEST_SUITE_P(Compiling, GatheredRowsTest, ::testing::ValuesIn(kCompiling), row_name);

}  // namespace
