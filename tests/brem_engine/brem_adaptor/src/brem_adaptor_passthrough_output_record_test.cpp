// Ops that hand over their input's integers (pools, reshapes, slices,
// transposes, gathers) whose output the host put on another record than
// their input, in a network handed over with float data whose CONVERT folds
// into a fixed-point model (version 0, layer fusion 0: the pipeline built for
// float data). Each output, a graph output, must hold the host's values on
// the output's own record, rounded onto its grid and clamped to its range.
// The ops took their input's record instead: the binary wrote the input's
// integers, which the host read on its record, 10 steps off on a grid twice
// as coarse and a quarter of the value on one four times as fine.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_records_file.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;

// Version 0 with layer fusion 0, as the host sets them for a float model.
const std::vector<BremAdaptor_Config_t> kFloatData = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0},
                                                      {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 0}};

// The sixteen elements of x [1, 2, 2, 4] (NHWC: element h x 8 + w x 4 + c),
// and what the CONVERT makes of them on q's grid of 0.05 (steps: x / 0.05,
// rounded, every one away from a tie and inside [-128, 127]).
const std::vector<double> kX = {-0.999771, 0.41, 6.3,  -6.4, 1.21, -3.1,  1.6, -1.6,
                                0.0,       2.02, -0.11, 0.588, 4.4, -2.79, 0.9, -0.3};
// q: -20, 8, 126, -128, 24, -62, 32, -32, 0, 40, -2, 12, 88, -56, 18, -6.

// Each element of q as the host holds it on a coarser record, 0.1 with
// offset 100 (real = (stored + 100) x 0.1, so [-2.8, 22.7]): q's even steps
// halve exactly, stored = q / 2 - 100; -6.4 (-164) and -3.1 (-131) clamp to
// -128, -2.8. The input's integers read on this record gave, for element 0,
// (-20 + 100) x 0.1 = 8.0 for -1.0.
const std::vector<double> kCoarse = {-1.0, 0.4, 6.3, -2.8, 1.2, -2.8, 1.6, -1.6,
                                     0.0,  2.0, -0.1, 0.6, 4.4, -2.8, 0.9, -0.3};
// ... and on a finer record, 0.0125 with offset 0 ([-1.6, 1.5875]): stored =
// 4 x q, clamped: 6.3 (504), 1.6 (128), 2.02 (160) and 4.4 (352) hold 127,
// 1.5875; -6.4, -3.1 and -2.79 hold -128, -1.6; -1.6 is -128 exactly. The
// input's integers read on this record gave a quarter: -0.25 for -1.0.
const std::vector<double> kFine = {-1.0, 0.4, 1.5875, -1.6, 1.2, -1.6, 1.5875, -1.6,
                                   0.0,  1.5875, -0.1, 0.6, 1.5875, -1.6, 0.9, -0.3};

struct record_row {
    const char* name;
    float scale;
    int32_t offset;
    const std::vector<double>* host;
};
const record_row kCoarser{"Coarser", 0.1f, 100, &kCoarse};
const record_row kFiner{"Finer", 0.0125f, 0, &kFine};

struct op_row {
    const char* name;
    // The op from q to t3, t3 of `shape` on the row's record.
    host_op (*make)(const host_tensor& q, const host_tensor& t3);
    brem_test::dims_t shape;
    // The element of q each element of t3 holds, in t3's row-major order.
    std::vector<size_t> from;
};

struct passthrough_row {
    op_row op;
    record_row record;
};
void PrintTo(const passthrough_row& r, std::ostream* os) { *os << r.op.name << r.record.name; }

host_op window(BremAdaptor_OpType_t code, const host_tensor& q, const host_tensor& t3) {
    host_op op = brem_test::unary(code, "op_2", q, t3);
    op.property(int_property(0, {1, 1})).property(int_property(1, {1, 1})).property(int_property(2, {0, 0, 0, 0}));
    return op;
}
host_op max_pool(const host_tensor& q, const host_tensor& t3) { return window(BREM_ADAPTOR_OP_MAX_POOL, q, t3); }
host_op avg_pool(const host_tensor& q, const host_tensor& t3) { return window(BREM_ADAPTOR_OP_AVG_POOL, q, t3); }
host_op reshape(const host_tensor& q, const host_tensor& t3) {
    return brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "op_2", q, t3);
}
// Channels 1 to 3 of every pixel.
host_op slice(const host_tensor& q, const host_tensor& t3) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "op_2", q, t3);
    op.property(int_property(0, {0, 1, 1, 0, 2, 1, 0, 2, 1, 1, 4, 1}))
        .property(int_property(1, {0}))
        .property(int_property(2, {0}));
    return op;
}
// (0, 3, 1, 2): channels first.
host_op transpose(const host_tensor& q, const host_tensor& t3) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "op_2", q, t3);
    op.property(int_property(0, {0, 3, 1, 2}));
    return op;
}
// The channels of every pixel in reverse order.
host_op gather(const host_tensor& q, const host_tensor& t3) {
    host_tensor indices(9, "indices", BREM_ADAPTOR_DATATYPE_INT_32, {4});
    indices.constant(std::vector<int32_t>{3, 2, 1, 0});
    host_op op(BREM_ADAPTOR_OP_GATHER, "op_2");
    op.input(q).input(indices).output(t3).property(int_property(0, {3}));
    return op;
}

const std::vector<size_t> kSame = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

const op_row kOps[] = {
    {"MaxPool", max_pool, {1, 2, 2, 4}, kSame},
    {"AvgPool", avg_pool, {1, 2, 2, 4}, kSame},
    {"Reshape", reshape, {1, 16}, kSame},
    {"StridedSlice", slice, {1, 2, 2, 3}, {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}},
    {"Transpose", transpose, {1, 4, 2, 2}, {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}},
    {"Gather", gather, {1, 2, 2, 4}, {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12}},
};

host_tensor on_record(uint32_t id, const std::string& name, brem_test::dims_t dims, float scale, int32_t offset) {
    host_tensor t(id, name, BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
    t.per_tensor(scale, offset, 8);
    return t;
}

// x FLOAT32 [1, 2, 2, 4] -> CONVERT -> q INT8 on 0.05 -> the op -> t3 INT8
// on the row's record, a graph output.
std::vector<host_op> network(const passthrough_row& row) {
    const host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 2, 4});
    const host_tensor q = on_record(2, "q", {1, 2, 2, 4}, 0.05f, 0);
    const host_tensor t3 = on_record(3, "t3", row.op.shape, row.record.scale, row.record.offset);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", x, q);
    convert.property(int_property(0, {0})).property(int_property(1, {0}));
    return {brem_test::graph_input(x), convert, row.op.make(q, t3), brem_test::graph_output(t3)};
}

// A graph fixture whose staged graph outputs are read as the host reads
// them: their bytes on the record the host declared.
class host_read_test : public refusal_test {
protected:
    // The record the staged graph writes graph output `name` on is the
    // declared one (type, scale and offset), so its bytes read back as the
    // values the evaluator gives.
    void expect_written_on(const std::string& name, float scale, int32_t offset,
                           zun_nn_data_type type = ZUN_NN_INT8) {
        zun_nn_node_list outputs;
        ASSERT_NE(graph(), nullptr);
        graph()->get_output_nodes(outputs);
        const zun_nn_tensor* written = nullptr;
        for (const zun_nn_node* node : outputs) {
            written = node->name() == name ? node->get_tensor(ZUN_NN_PORT_INPUT, 0) : written;
        }
        ASSERT_NE(written, nullptr) << name;
        EXPECT_EQ(written->get_data_type(), type) << name;
        EXPECT_NEAR(written->quantization().encoding.scale, scale, 1e-9) << name;
        EXPECT_EQ(written->quantization().encoding.offset, offset) << name;
    }
};

class PassthroughOutputRecord : public host_read_test, public ::testing::WithParamInterface<passthrough_row> {};

TEST_P(PassthroughOutputRecord, CompilesToABinaryTheReaderTakes) {
    ASSERT_EQ(compile(network(GetParam()), kFloatData), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

TEST_P(PassthroughOutputRecord, ComputesTheHostsValues) {
    const passthrough_row& row = GetParam();
    ASSERT_EQ(oracle(network(row), 81, kFloatData), "");
    ASSERT_NO_FATAL_FAILURE(expect_written_on("t3", row.record.scale, row.record.offset));
    std::vector<double> t3;
    for (size_t element : row.op.from) {
        t3.push_back((*row.record.host)[element]);
    }
    expect_staged_outputs(kX, "t3", t3);
}

std::vector<passthrough_row> rows() {
    std::vector<passthrough_row> all;
    for (const op_row& op : kOps) {
        all.push_back({op, kCoarser});
        all.push_back({op, kFiner});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Rows, PassthroughOutputRecord, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<passthrough_row>& info) {
                             return std::string(info.param.op.name) + info.param.record.name;
                         });

// x -> CONVERT -> q on 0.05 -> AVG_POOL 2 x 2 over the whole plane -> t3
// [1, 1, 1, 4] on 0.0125, a graph output. Each channel averages four
// elements of q, c, 4 + c, 8 + c and 12 + c (in steps of 0.05):
//   c0: -20, 24, 0, 88: 92 / 4 = 23 -> 1.15 (92 steps of 0.0125);
//   c1: 8, -62, 40, -56: -70 / 4 = -17.5 -> -0.875 (-70 steps);
//   c2: 126, 32, -2, 18: 174 / 4 = 43.5 -> 2.175, 174 steps, clamped to
//       127: 1.5875;
//   c3: -128, -32, 12, -6: -154 / 4 = -38.5 -> -1.925, clamped: -1.6.
// Averaged on q's grid c1 lands on -17 or -18 steps of 0.05, 2 steps of
// 0.0125 off; clamped onto 0.0125 before averaging (-40, 32 and -56 steps
// of 0.05 hold 127 or -128) it gives (32 - 128 + 127 - 128) / 4 = -24.25
// steps: -0.3.
TEST_F(host_read_test, WindowAverageOntoAFinerRecord) {
    const host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 2, 4});
    const host_tensor q = on_record(2, "q", {1, 2, 2, 4}, 0.05f, 0);
    const host_tensor t3 = on_record(3, "t3", {1, 1, 1, 4}, 0.0125f, 0);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", x, q);
    convert.property(int_property(0, {0})).property(int_property(1, {0}));
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "pool_2", q, t3);
    pool.property(int_property(0, {2, 2})).property(int_property(1, {1, 1})).property(int_property(2, {0, 0, 0, 0}));
    const std::vector<host_op> ops = {brem_test::graph_input(x), convert, pool, brem_test::graph_output(t3)};

    ASSERT_EQ(compile(ops, kFloatData), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    fresh();
    ASSERT_EQ(oracle(ops, 81, kFloatData), "");
    ASSERT_NO_FATAL_FAILURE(expect_written_on("t3", 0.0125f, 0));
    expect_staged_outputs(kX, "t3", {1.15, -0.875, 1.5875, -1.6});
}

// An INT16 output on 0.0125 after q's INT8 on 0.05: q is widened in front of
// the pool, and every q holds exactly there (4 x its steps of 0.05, none
// near 32767): 0.41 is 8 steps of 0.05, 0.4. The pool's input edge took the
// pool's own type before, which retyped the graph input to INT32 on 2^-20:
// the host's rounding onto 0.05 was lost (0.41 came out 0.4125, 33 steps of
// 0.0125, and 2.02 came out 2.025).
TEST_F(host_read_test, WiderOutputTypeKeepsTheInputsRounding) {
    const host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 2, 4});
    const host_tensor q = on_record(2, "q", {1, 2, 2, 4}, 0.05f, 0);
    host_tensor t3(3, "t3", BREM_ADAPTOR_DATATYPE_INT_16, {1, 2, 2, 4});
    t3.per_tensor(0.0125f, 0, 16);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", x, q);
    convert.property(int_property(0, {0})).property(int_property(1, {0}));
    const std::vector<host_op> ops = {brem_test::graph_input(x), convert, max_pool(q, t3),
                                      brem_test::graph_output(t3)};

    ASSERT_EQ(compile(ops, kFloatData), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    fresh();
    ASSERT_EQ(oracle(ops, 81, kFloatData), "");
    ASSERT_NO_FATAL_FAILURE(expect_written_on("t3", 0.0125f, 0, ZUN_NN_INT16));
    expect_staged_outputs(kX, "t3", {-1.0, 0.4, 6.3, -6.4, 1.2, -3.1, 1.6, -1.6, 0.0, 2.0, -0.1, 0.6, 4.4, -2.8, 0.9,
                                     -0.3});
}

// The networks of tests/data/float-data/ (README there), each compiled as
// recorded and its graph output worked by hand on the input given.
struct recorded_row {
    const char* name;
    std::vector<double> x;
    const char* output;
    float scale;
    int32_t offset;
    std::vector<double> expected;
};
void PrintTo(const recorded_row& r, std::ostream* os) { *os << r.name; }

class FloatDataFile : public host_read_test, public ::testing::WithParamInterface<recorded_row> {
protected:
    zun_test_host_records_file read_file() const {
        return zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/float-data/" + GetParam().name +
                                                ".json");
    }
};

TEST_P(FloatDataFile, CompilesToABinaryTheReaderTakes) {
    const zun_test_host_records_file file = read_file();
    ASSERT_EQ(file.error(), "");
    ASSERT_EQ(compile(file.host_ops(), file.config()), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
}

TEST_P(FloatDataFile, ComputesTheHostsValues) {
    const recorded_row& row = GetParam();
    const zun_test_host_records_file file = read_file();
    ASSERT_EQ(file.error(), "");
    ASSERT_EQ(oracle(file.host_ops(), 81, file.config()), "");
    ASSERT_NO_FATAL_FAILURE(expect_written_on(row.output, row.scale, row.offset));
    expect_staged_outputs(row.x, row.output, row.expected);
}

// q's values on 0.1 (offset 0, [-12.8, 12.7]): q's even steps halve exactly.
const std::vector<double> kCoarseNoOffset = {-1.0, 0.4, 6.3, -6.4, 1.2, -3.1, 1.6, -1.6,
                                             0.0,  2.0, -0.1, 0.6, 4.4, -2.8, 0.9, -0.3};

std::vector<double> picked(const std::vector<double>& values, const std::vector<size_t>& from) {
    std::vector<double> out;
    for (size_t element : from) {
        out.push_back(values[element]);
    }
    return out;
}

// Every element of [rows][columns][channels] holding its row's value.
std::vector<double> by_row(const std::vector<double>& rows, size_t per_row) {
    std::vector<double> out;
    for (double v : rows) {
        out.insert(out.end(), per_row, v);
    }
    return out;
}

// Every pixel of `pixels` holding `channels` in order.
std::vector<double> by_channel(const std::vector<double>& channels, size_t pixels) {
    std::vector<double> out;
    for (size_t p = 0; p < pixels; ++p) {
        out.insert(out.end(), channels.begin(), channels.end());
    }
    return out;
}

// t5 [1, 4, 7, 2] of mix_159193: t5[h][c][w] holds channel c of every pixel.
std::vector<double> channels_before_columns(const std::vector<double>& channels, size_t rows, size_t columns) {
    std::vector<double> out;
    for (size_t h = 0; h < rows; ++h) {
        for (double v : channels) {
            out.insert(out.end(), columns, v);
        }
    }
    return out;
}

// mix_159042's t3 [1, 4, 4, 2] = t2 with H and W swapped: t3[a][b][c] holds
// row b of x.
std::vector<double> rows_as_columns(const std::vector<double>& rows, size_t channels) {
    std::vector<double> out;
    for (size_t a = 0; a < rows.size(); ++a) {
        for (double v : rows) {
            out.insert(out.end(), channels, v);
        }
    }
    return out;
}

const std::vector<size_t> kTransposed = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
const std::vector<size_t> kReversedChannels = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

INSTANTIATE_TEST_SUITE_P(
    Recorded, FloatDataFile,
    ::testing::Values(
        // x as kX; t3 on 0.1: -1.0 is -10 steps (the input's -20 read on
        // 0.1 gave -2.0).
        recorded_row{"passthrough_maxpool_coarse", kX, "t3", 0.1f, 0, kCoarseNoOffset},
        // t3 on 0.0125: -1.0 is -80 steps; 6.3 clamps to 1.5875.
        recorded_row{"passthrough_maxpool_fine", kX, "t3", 0.0125f, 0, kFine},
        recorded_row{"passthrough_avgpool_coarse", kX, "t3", 0.1f, 0, kCoarseNoOffset},
        // [1, 16] in x's order.
        recorded_row{"passthrough_reshape_fine", kX, "t3", 0.0125f, 0, kFine},
        // The whole tensor.
        recorded_row{"passthrough_slice_coarse", kX, "t3", 0.1f, 0, kCoarseNoOffset},
        // (0, 3, 1, 2): element 1 of t3 is x's element 4, 1.21 -> 24 steps
        // of 0.05 -> 96 of 0.0125: 1.2.
        recorded_row{"passthrough_transpose_fine", kX, "t3", 0.0125f, 0, picked(kFine, kTransposed)},
        // Indices 3, 2, 1, 0 along the channels: element 0 is x's element 3,
        // -6.4 -> -128 steps of 0.05 -> -64 of 0.1.
        recorded_row{"passthrough_gather_coarse", kX, "t3", 0.1f, 0, picked(kCoarseNoOffset, kReversedChannels)},
        // x [1, 6, 6, 3] holds by row 1.0, 0.2, 0.1, -0.0375, -1.0, -0.6 (80,
        // 16, 8, -3, -80, -48 steps of 0.0125); each 2 x 2 window averages
        // two rows: 0.6 (192 steps of 0.003125, clamped to 127: 0.396875),
        // 0.15 (48), 0.03125 (10: on t2's grid 2.5 steps, which rounds 2
        // steps of t3 off), -0.51875 (-166, clamped: -0.4), -0.8 (-0.4).
        recorded_row{"mix_159009", by_row({1.0, 0.2, 0.1, -0.0375, -1.0, -0.6}, 18), "t3", 0.003125f, 0,
                     by_row({0.396875, 0.15, 0.03125, -0.4, -0.4}, 15)},
        // x [1, 4, 4, 2] holds by row 1.0, -0.1, 0.2, -2.0; t2 (0.0125,
        // offset -5: [-1.6625, 1.525]) clamps -2.0 to -1.6625; t3 (0.003125,
        // offset -5: [-0.415625, 0.38125]) holds row b of x at [a][b]: 1.0
        // clamped to 0.38125, -0.1 (-32 steps), 0.2 (64), -1.6625 clamped to
        // -0.415625.
        recorded_row{"mix_159042", by_row({1.0, -0.1, 0.2, -2.0}, 8), "t3", 0.003125f, -5,
                     rows_as_columns({0.38125, -0.1, 0.2, -0.415625}, 2)},
        // x [1, 4, 2, 8] holds by channel 0.5, 0.05, -0.05, 1.0, -1.0, 0.0125,
        // 0.2, -0.0875; the slice keeps channels 1 to 7 onto 0.003125 (1.0
        // and -1.0 clamp to 0.396875 and -0.4), the pool takes them onto
        // 0.00078125 ([-0.1, 0.09921875]: 0.396875, 0.2 and -0.4 clamp), the
        // transpose onto 0.003125: 0.09921875 is 31.75 steps -> 32: 0.1.
        recorded_row{"mix_159193", by_channel({0.5, 0.05, -0.05, 1.0, -1.0, 0.0125, 0.2, -0.0875}, 8), "t5",
                     0.003125f, 0, channels_before_columns({0.05, -0.05, 0.1, -0.1, 0.0125, 0.1, -0.0875}, 4, 2)},
        // x [1, 2, 2, 8] holds by channel 0, 0, 0.3, -0.3, 0.05, -0.05, 0.1,
        // 0.0125 (offset 3 throughout); t5 holds channels 2 to 7: t4
        // (0.0015625, [-0.1953125, 0.203125]) clamps 0.3 and -0.3; on t5's
        // 0.00234375: 0.203125 is 86.67 steps -> 87: 0.20390625; -0.1953125
        // is -83.33 -> -83: -0.19453125; 0.05 is 21.33 -> 21: 0.04921875;
        // 0.1 is 42.67 -> 43: 0.10078125; 0.0125 is 5.33 -> 5: 0.01171875.
        recorded_row{"mix_159450", by_channel({0.0, 0.0, 0.3, -0.3, 0.05, -0.05, 0.1, 0.0125}, 4), "t5", 0.00234375f,
                     3,
                     by_channel({0.20390625, -0.19453125, 0.04921875, -0.04921875, 0.10078125, 0.01171875}, 4)}),
    [](const ::testing::TestParamInfo<recorded_row>& info) { return std::string(info.param.name); });

}  // namespace
