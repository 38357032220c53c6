// The numeric check on a second set of recorded networks of the compile
// harness it misread (tests/data/check-readings-2/, README there): each
// file, read with the records loader, staged and checked on the harness's
// input (seed 81) and two more, gives no report where the staged graph
// computes the host's values. Each row works one element by hand from the
// host's meaning; the readings each network needed have planted twins
// below that are named.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_recorded_check_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_host_records_file.h"

namespace {

using brem_test::kRecordedSeeds;
using brem_test::recorded_network;

class OracleCheckReadings2Test : public brem_test::recorded_check_test {
protected:
    OracleCheckReadings2Test() : recorded_check_test("check-readings-2") {}
};

class OracleCheckReadings2FileTest : public OracleCheckReadings2Test, public ::testing::WithParamInterface<recorded_network> {};

TEST_P(OracleCheckReadings2FileTest, Passes) { expect_file_passes(GetParam()); }

// The rows, each worked by hand at seed 81 (values in steps of the grid
// named; a grid's real value is (stored + offset) x scale).
INSTANTIATE_TEST_SUITE_P(
    Recorded, OracleCheckReadings2FileTest,
    ::testing::Values(
        // INT16 t2 [1, 6, 6, 12] on 0.00493355, cropped to its first 11
        // channels (t4) for a 2 x 2 max pool of stride 1 (t5) and a
        // softmax. The stages cut t2 into t4 and pad t4 to 16 channels for
        // the pool: that copy holds t4, whose first channels are t2's, and
        // zeros. Read as t2, its channel 11 (element 396, row 0, column 0)
        // held the padding's 0 where t2 holds -11 steps (-0.0542691).
        // Element 0 of t5: the window over rows and columns 0 .. 1 of t4's
        // channel 0 holds -26, -91, 86, 51 steps: 86 (0.424285).
        recorded_network{"se_mix_159040"},
        // The same of t2 [1, 6, 6, 5] on 0.00384992 cut to channels 1 .. 3
        // and padded to 8. Element 0 of t5: the window over rows and
        // columns 0 .. 1 of t2's channel 1 holds 18, -53, 71, 49 steps: 71
        // (0.273344).
        recorded_network{"se_mix_159347"},
        // The same of t5 [1, 3, 3, 24] on 0.0153685 cut to channels 1 .. 22
        // (t6) and padded back to 24: the copy has t5's extents and holds
        // t5's channels 1 .. 22 in its first 22. Element 0 of t7: the
        // window over rows and columns 0 .. 1 of t5's channel 1 holds -65,
        // 54, 123, 59 steps: 123 (1.890326).
        recorded_network{"se_mix_159672"},
        // The same of t2 [1, 4, 4, 17] on 0.0106959 cut to channels 1 .. 15
        // (t3) and padded to 16. Element 0 of t4: the window over rows and
        // columns 0 .. 1 of t2's channel 1 holds 101, 49, -68, -26 steps:
        // 101 (1.080286).
        recorded_network{"se_mix_159970"},
        // The stages name the slice of t4 (columns 1, 3, .. 9 of channel 2)
        // after the TANH that reads it, t6, and run the TANH in place: that
        // copy holds the host's slice t5, and the TANH makes t6 of it.
        // Read as no host's tensor, the TANH was read as an activation
        // moved onto the host's t6 and applied twice. Element 2 of t6: t4's
        // column 5 of channel 2 is 62 steps of 0.0135978 (0.843064); tanh
        // 0.687440 is 23.78 steps of 0.0289117, held as 24 (0.693881).
        // Twice, tanh 0.600656 is 20.78 steps, 21 (0.607146): 3 off.
        recorded_network{"wide_155268"},
        // A batch norm of t2 [1, 8, 8] (channels in dimension 2) read by
        // the stages' requantization alone: the graph input holds the
        // host's order, (0, 2, 1). Read in its own, the requantization's
        // element 1 was t2's (0, 0, 1), -13 steps of 0.0462153 (-0.600799),
        // where the host's is (0, 1, 0), -34 steps (-1.571320). Element 9
        // of t6 (channel 1, row 1) is t2's (0, 1, 1): 19 steps (0.878091);
        // times 1.4298 less 0.2912, 0.964294, 14.76 steps of 0.0653324,
        // held as 15 (0.979986); after the RELU on 0.0130611 75.03 steps,
        // held as 75.
        recorded_network{"se_mix_159037"},
        // A PAD of t1 [1, 1, 1, 60] (fill 1) to [1, 6, 5, 60], a sum with a
        // constant [60], a TRANSPOSE (0, 2, 1, 3) to [1, 5, 6, 60], a
        // RESHAPE to [1, 6, 5, 60] that moves no element, a PAD of two rows
        // before and a crop of the last (fill 2) and a column after onto
        // 0.0262552 (offset -129), a CLIP [0, 6] onto 0.0377435 (offset
        // -133). The stages make the RESHAPE a NOP, which holds the host's
        // t6 in the host's order. Element 1363 of t8 (row 3, column 4,
        // channel 43): t1's channel 43 is 0, put at t2's (3, 1); with the
        // constant's 66 steps of 0.0431084 (2.845154) the sum is 11.45
        // steps of 0.2484, held as 11 (2.7324); the TRANSPOSE puts it at
        // (1, 3) of [5, 6], the RESHAPE at (1, 4) of [6, 5] (element 9),
        // the PAD at t7's (3, 4): 104.07 steps, held as 104 (2.73054);
        // clipped, 72.34 steps of t8, held as 72 (2.71753). The stages
        // store the constant again on the grid both operands agree on,
        // 0.043308: 2.85833, and the sum 11.51 steps, held as 12; the
        // network's gain (0.2484 / 0.0377435 = 6.6) carries that step to
        // 79 (2.98174) in the whole network's run, within the spread the
        // host's roundings give it.
        recorded_network{"pad_mix_157380"}),
    ::testing::PrintToStringParamName());

// ---- Their twins: a fault planted after the stages where a reading of
// those networks applies, named.

using brem_test::planted_reading;

class OracleCheckReadings2FaultTest : public OracleCheckReadings2Test,
                                      public ::testing::WithParamInterface<planted_reading> {};

TEST_P(OracleCheckReadings2FaultTest, IsNamed) { expect_named(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleCheckReadings2FaultTest,
    ::testing::Values(
        // The PAD after the NOP for the RESHAPE planted to fill with 0.75:
        // the stages pad on t6's grid, 0.2484 (offset -9), 3.02 steps, held
        // as 3 (0.7452), where the host's t7 holds its fill 2 as 76 steps
        // of 0.0262552 (1.99540): 5.03 steps of 0.2484, named at the PAD's
        // copy, read in the host's order.
        planted_reading{"PadAfterARegroupingNopFilledOtherwise", "pad_mix_157380", "pad_5", PAD,
                        brem_test::filled_with_three_quarters,
                        "the graph stages move shared tensor \"t7\" (made by pad_5) by up to 5.03299 steps of 0.2484"},
        // The channel padding of the crop t4 narrowed to a bottom of -10
        // steps of 0.00493355: its channel 0 holds t2's -26 steps at row 0,
        // column 0 as -10; named at the padded copy, read as t4 (read as
        // t2, the padding was named at t2's channel 11).
        planted_reading{"ChannelPaddingOfACropNarrowed", "se_mix_159040", "maxpool_3_supernode_channel_padding", PAD,
                        brem_test::bottom_raised_to_minus_ten,
                        "the graph stages move shared tensor \"t4\" (made by maxpool_3_supernode_channel_padding)"},
        // The slice named after the TANH planted to cut channel 1 of t4:
        // read as the host's slice t5, its element 0 holds t4's column 1 of
        // channel 1, 82 steps, where t5 holds 13; named there.
        planted_reading{"SliceNamedAfterItsActivationCutOneBefore", "wide_155268", "slice_3", SLICE,
                        brem_test::cut_one_before, "the graph stages move shared tensor \"t5\" (made by slice_3)"},
        // The requantization of the batch norm's input raised by 20 steps of
        // 0.0462153: read in the host's order, 20 steps off and no more.
        planted_reading{"RequantizedInputOfARank3BatchNormRaised", "se_mix_159037", "super_add_t2requant_after",
                        FUSED_ELEM_ADD, brem_test::raised_by_twenty,
                        "the graph stages move shared tensor \"t2\" (made by super_add_t2requant_after) by up to 20 "
                        "steps"}),
    ::testing::PrintToStringParamName());

// ---- The library's faults the networks showed.

// x [1, 1, 2, 4] (INT8 on 0.05) -> ARG_MAX over the channels -> t2, INT32
// indices of step 1 [1, 1, 2, 1] -> LOG onto t3, INT8 on 0.0181639 (offset
// -14), a graph output: wide_155265's ARG_MAX and LOG cut down. The log
// computed on the index's format, 2^0 (its record spans 32 bits), wrote
// log 5 = 1.609 as 2 (the output lay up to 5 steps of 0.0718457 off after
// the RELU behind it).
std::vector<brem_test::host_op> log_of_an_index() {
    const brem_test::host_tensor x = brem_test::grid(1, "x", {1, 1, 2, 4}, 0.05f);
    brem_test::host_tensor t2(2, "t2", BREM_ADAPTOR_DATATYPE_INT_32, {1, 1, 2, 1});
    t2.per_tensor(1.0f, 0, 32);
    brem_test::host_tensor t3(3, "t3", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 2, 1});
    t3.per_tensor(0.0181639f, -14, 8);
    return {brem_test::graph_input(x),
            brem_test::host_op(BREM_ADAPTOR_OP_ARGMAX, "argmax_1")
                .input(x)
                .output(t2)
                .property(brem_test::int_property(0, {3}))
                .property(brem_test::int_property(1, {1})),
            brem_test::host_op(BREM_ADAPTOR_OP_LOG, "log_2").input(t2).output(t3), brem_test::graph_output(t3)};
}

// Row 0 of x (0.1, 0.2, 0.3, 0.5) has its largest at index 3: log 3 =
// 1.098612 on Q20, 60.48 steps of 0.0181639, held as 60 (1.089834); on
// 2^0 it was 1, 55.05 steps, held as 55 (0.999015). Row 1 (0.1, 0.5, 0.2,
// 0) at index 1: log 1 = 0.
TEST_F(OracleCheckReadings2Test, LogOfAnIndexKeepsItsFraction) {
    ASSERT_NO_FATAL_FAILURE(stage(log_of_an_index()));
    expect_both_give({{"x", {0.1, 0.2, 0.3, 0.5, 0.1, 0.5, 0.2, 0.0}}}, "t3",
                     {{0, 60 * 0.0181639f}, {1, 0.0}});
    expect_passes(3);
}

class LogOfAnIndexNetworkTest : public brem_test::networks::refusal_test {};

// Through the C API: the LOG layer reads the index on 2^0 and writes on
// Q20 (its output_q byte 20; it was 0), in a binary the reader takes.
TEST_F(LogOfAnIndexNetworkTest, WritesOnQ20) {
    ASSERT_EQ(compile(log_of_an_index(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_SUCCESS) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    constexpr uint32_t kLogLayer = 42;
    constexpr size_t kInputQ = 16;
    constexpr size_t kOutputQ = 17;
    size_t logs = 0;
    for (const zun_test_ixo_layer& layer : read.layers) {
        if (layer.op_code == kLogLayer && layer.bytes.size() > kOutputQ) {
            ++logs;
            EXPECT_EQ(layer.bytes[kInputQ], 0u);
            EXPECT_EQ(layer.bytes[kOutputQ], 20u);
        }
    }
    EXPECT_EQ(logs, 1u);
}

}  // namespace
