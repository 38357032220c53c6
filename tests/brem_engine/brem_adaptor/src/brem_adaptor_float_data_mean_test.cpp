// A mean of the converted input of a network handed over with float data
// (version 0 compiles it in the pipeline built for float data, at layer
// fusion 0). That pipeline computes a reduction in 32 bits only, so the
// graph input the host's CONVERT folds into was retyped onto INT32 over its
// range, on 2^-20 with an offset; the mean's layer computes on a power of
// two with offset 0, input and output alike, and the valid network was
// refused with "no layer for this op on INT32 data", a type the host never
// gave. The retyped input now takes the mean's power of two: the step of the
// host's record rounded down to a power of two, 8 guard bits finer (0.05:
// 2^-5 x 2^-8 = 2^-13); the mean is computed on it and requantized onto the
// host's output record.
//
// The requantization layer multiplies by m / 2^20, m the rounding of 2^20 x
// (2^-13 / 0.1) = 1280; the value it writes is rounded to the nearest step
// of 0.1 (no row below lies near a half step).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using brem_test::host_op;

// tests/data/float-data/mean_refused: FLOAT32 t1 [1, 2, 2, 4] -> CONVERT
// onto INT8 0.05 -> t2 -> REDUCE_0 over the channels, keep dims -> t3 INT8
// [1, 2, 2, 1] on 0.1, a graph output; its "config" is version 0.
std::vector<host_op> recorded_mean(std::vector<BremAdaptor_Config_t>& config) {
    const zun_test_host_records_file file =
        zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/float-data/mean_refused.json");
    EXPECT_EQ(file.error(), "");
    config = file.config();
    return file.host_ops();
}

class FloatDataMean : public brem_test::networks::refusal_test {};

// finalize 0; the binary the reader takes holds the mean's layer on 2^-13
// (q 13 in and out) and a requantization onto the host's 0.1 (m 1280, shift
// 20). Before the mend: 1005, "node mean_2 (REDUCE_0) refused: the model
// format has no layer for this op on INT32 data".
TEST_F(FloatDataMean, CompilesToABinaryTheReaderTakes) {
    std::vector<BremAdaptor_Config_t> config;
    std::vector<host_op> ops = recorded_mean(config);
    ASSERT_EQ(config.size(), 1u);
    ASSERT_EQ(compile(std::move(ops), config), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    std::vector<uint32_t> codes;
    for (const zun_test_ixo_layer& layer : read.layers) {
        codes.push_back(layer.op_code);
        if (layer.op_code == IXO_OP_REDUCE_A) {
            ASSERT_EQ(layer.bytes.size(), 24u);
            EXPECT_EQ(layer.bytes[21], 13u) << "input q";
            EXPECT_EQ(layer.bytes[22], 13u) << "output q";
        } else if (layer.op_code == IXO_OP_QUANTIZE) {
            ASSERT_EQ(layer.bytes.size(), 40u);
            int32_t mantissa = 0;
            int32_t shift = 0;
            std::memcpy(&mantissa, layer.bytes.data() + 20, sizeof(mantissa));
            std::memcpy(&shift, layer.bytes.data() + 24, sizeof(shift));
            EXPECT_EQ(mantissa, 1280);
            EXPECT_EQ(shift, 20);
        }
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{IXO_OP_REDUCE_A, IXO_OP_QUANTIZE}));
}

class FloatDataMeanValues : public brem_test::staged_graph_test {};

// The host's graph and the staged one give t3 the means worked by hand,
// and the stage-by-stage check passes.
TEST_F(FloatDataMeanValues, ComputeTheHostsMeans) {
    std::vector<BremAdaptor_Config_t> config;
    std::vector<host_op> ops = recorded_mean(config);
    ASSERT_NO_FATAL_FAILURE(stage(std::move(ops), config));
    const std::vector<double> x = {
        // 6, 9, -2 and 4 steps of 0.05: the mean 17 / 4 = 4.25 steps
        // (0.2125) is 2.125 steps of 0.1 -> 2, 0.2.
        0.3, 0.45, -0.1, 0.2,
        // 20, 21, 22, 24 steps: 87 / 4 = 21.75 (1.0875) -> 10.875 -> 11, 1.1.
        1.0, 1.05, 1.1, 1.2,
        // -0.999771 is -20 steps (-19.995 rounded); -20, -12, -1, -4:
        // -37 / 4 = -9.25 (-0.4625) -> -4.625 -> -5, -0.5.
        -0.999771, -0.6, -0.05, -0.2,
        // 126, 127, 127, 127 steps: 507 / 4 = 126.75 (6.3375) -> 63.375
        // -> 63, 6.3.
        6.3, 6.35, 6.35, 6.35};
    expect_both_give({{"t1", x}}, "t3", {{0, 0.2}, {1, 1.1}, {2, -0.5}, {3, 6.3}});
    expect_passes(3);
}

// FLOAT32 t1 [1, 2, 2, 4] -> CONVERT onto INT8 0.05 -> t2 -> REDUCE_SUM over
// the channels -> t3 INT8 [1, 2, 2, 1] on 0.1 -> REDUCE_0 over the columns
// -> t4 INT8 [1, 2, 1, 1] on 0.1, a graph output.
std::vector<host_op> mean_of_a_sum() {
    const brem_test::host_tensor f(1, "t1", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 2, 4});
    const brem_test::host_tensor q = brem_test::grid(2, "t2", {1, 2, 2, 4}, 0.05f);
    const brem_test::host_tensor sum = brem_test::grid(3, "t3", {1, 2, 2, 1}, 0.1f);
    const brem_test::host_tensor mean = brem_test::grid(4, "t4", {1, 2, 1, 1}, 0.1f);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", f, q);
    convert.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0}));
    host_op reduce_sum = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_SUM, "sum_2", q, sum);
    reduce_sum.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {1}));
    host_op reduce_mean = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "mean_3", sum, mean);
    reduce_mean.property(brem_test::int_property(0, {2})).property(brem_test::int_property(1, {1}));
    return {brem_test::graph_input(f), convert, reduce_sum, reduce_mean, brem_test::graph_output(mean)};
}

// The sum's 32-bit result keeps the input's range on 2^-20 with an offset,
// which the mean's layer cannot read and no layer of this pipeline
// requantizes: the refusal names the mean, its layer's rule and the tensor.
// It said "no layer for this op on INT32 data", a type the host never gave.
TEST_F(FloatDataMean, MeanOfASumIsRefusedByTheMeansRule) {
    EXPECT_EQ(compile(mean_of_a_sum(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}), 1005);
    EXPECT_NE(mLog.find("node mean_3 (REDUCE_0) refused: the mean's layer reads and writes a power-of-two scale "
                        "with offset 0, and its input t3 is INT32 on scale 9.53674e-07 with offset -26214, which "
                        "the float pipeline cannot requantize; hand the network's float inputs over quantized"),
              std::string::npos)
        << mLog;
}

}  // namespace
