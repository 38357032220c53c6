// A concatenation of 8- or 16-bit data onto another record, in a network
// handed over with float data whose CONVERT folds into a fixed-point model
// (version 0 compiles it in the pipeline built for float data, at layer
// fusion 0). The concatenation read only INT32 there: its inputs, the
// converted graph input among them, were retyped to 32 bits, and moving
// them onto the output's 32-bit record took a requantization that writes
// INT32, which no layer of that pipeline does, so the valid network was
// refused with a rule that did not apply. Its data now stay 8 (16) bits
// wide: each input is requantized onto the output's record and the
// concatenation copies the integers.
//
// The requantization layer multiplies by m / 2^20, m the rounding of 2^20 x
// (input step / output step); the value it writes is that product rounded
// to the nearest step (no row below lies near a half step) and clamped to
// the output's range.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using brem_test::grid;
using brem_test::host_op;
using brem_test::host_tensor;

constexpr uint32_t kVersion = 0;

// tests/data/float-data/concat_onto_coarser: FLOAT32 t1 [1, 4, 4, 2] ->
// CONVERT onto INT8 0.1 -> t2 -> CONCAT (t2, t2) on the channels -> t3 INT8
// [1, 4, 4, 4] on 0.3, a graph output; its "config" is version 0.
std::vector<host_op> recorded_concat() {
    const zun_test_host_records_file file =
        zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/float-data/concat_onto_coarser.json");
    EXPECT_EQ(file.error(), "");
    return file.host_ops();
}

// The same network at 16 bits: t2 INT16 on 0.001, t3 INT16 on 0.003.
std::vector<host_op> sixteen_bit_concat() {
    const host_tensor f(1, "t1", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4, 4, 2});
    const host_tensor q = grid(2, "t2", {1, 4, 4, 2}, 0.001f, 16);
    const host_tensor out = grid(3, "t3", {1, 4, 4, 4}, 0.003f, 16);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", f, q);
    convert.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0}));
    host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat_2");
    concat.input(q).input(q).output(out).property(brem_test::int_property(0, {3}));
    return {brem_test::graph_input(f), convert, concat, brem_test::graph_output(out)};
}

struct concat_row {
    const char* name;
    std::vector<host_op> (*network)();
    // m of the requantization from the input's step onto the output's.
    int32_t mantissa;
    // Elements 0 .. 3 of t1 (pixels (0, 0) and (0, 1), channels 0 and 1);
    // the rest 0.
    std::vector<double> x;
    // Elements 0 .. 7 of t3 (pixels (0, 0) and (0, 1), channels x0, x1,
    // x0, x1), worked by hand.
    std::vector<double> t3;
};
void PrintTo(const concat_row& row, std::ostream* os) { *os << row.name; }

const concat_row kRows[] = {
    // m = round(2^20 x 0.1f / 0.3f) = round(349525.31) = 349525.
    // x = 0.5: 5 steps of 0.1; 5 x 349525 / 2^20 = 1.67 steps of 0.3 -> 2,
    // 0.6. x = -0.7: -7 steps -> -2.33 -> -2, -0.6. x = 20: the CONVERT
    // clamps it to 127 steps (12.7) -> 42.33 -> 42, 12.6. x = 0.04: 0.4
    // steps -> 0 -> 0.
    {"Int8OntoCoarser", recorded_concat, 349525, {0.5, -0.7, 20.0, 0.04}, {0.6, -0.6, 0.6, -0.6, 12.6, 0.0, 12.6, 0.0}},
    // m = round(2^20 x 0.001f / 0.003f) = 349525. x = 0.5: 500 steps of
    // 0.001 -> 166.67 steps of 0.003 -> 167, 0.501. x = -0.7: -700 ->
    // -233.33 -> -233, -0.699. x = 40: clamped to 32767 steps (32.767) ->
    // 10922.33 -> 10922, 32.766. x = 0.0301: 30.1 steps -> 30 -> 10, 0.03.
    {"Int16OntoCoarser",
     sixteen_bit_concat,
     349525,
     {0.5, -0.7, 40.0, 0.0301},
     {0.501, -0.699, 0.501, -0.699, 32.766, 0.03, 32.766, 0.03}},
};

class FloatDataConcat : public brem_test::networks::refusal_test, public ::testing::WithParamInterface<concat_row> {};

// finalize 0; the binary the reader takes holds a requantization of each
// input onto the output's record (m as worked by hand, shift 20) and the
// concatenation. Before the mend: 1005, "node concat_2 (CONCAT; compiled as
// $0 QUANTIZE) refused: the requantization layer writes INT8 or INT16 data,
// and its output t1_requant is INT32; ...".
TEST_P(FloatDataConcat, CompilesToABinaryTheReaderTakes) {
    const concat_row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_compiles(row.network(), kVersion));
    const zun_test_ixo_model read = model();
    std::vector<uint32_t> codes;
    for (const zun_test_ixo_layer& layer : read.layers) {
        codes.push_back(layer.op_code);
        if (layer.op_code != IXO_OP_QUANTIZE) {
            continue;
        }
        ASSERT_EQ(layer.bytes.size(), 40u);
        int32_t mantissa = 0;
        int32_t shift = 0;
        std::memcpy(&mantissa, layer.bytes.data() + 20, sizeof(mantissa));
        std::memcpy(&shift, layer.bytes.data() + 24, sizeof(shift));
        EXPECT_EQ(mantissa, row.mantissa);
        EXPECT_EQ(shift, 20);
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{IXO_OP_QUANTIZE, IXO_OP_QUANTIZE, IXO_OP_CONCAT}));
}

class FloatDataConcatValues : public brem_test::staged_graph_test, public ::testing::WithParamInterface<concat_row> {};

// The host's graph and the staged one give t3 the values worked by hand,
// and the stage-by-stage check passes.
TEST_P(FloatDataConcatValues, ComputeTheHostsValues) {
    const concat_row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(stage(row.network(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, kVersion}}));
    std::vector<double> x(32, 0.0);
    std::copy(row.x.begin(), row.x.end(), x.begin());
    std::vector<std::pair<size_t, double>> expected;
    for (size_t k = 0; k < row.t3.size(); ++k) {
        expected.emplace_back(k, row.t3[k]);
    }
    expect_both_give({{"t1", x}}, "t3", expected);
    expect_passes(3);
}

INSTANTIATE_TEST_SUITE_P(Rows, FloatDataConcat, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<concat_row>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Rows, FloatDataConcatValues, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<concat_row>& info) { return std::string(info.param.name); });

}  // namespace
