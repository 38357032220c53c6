// The numeric check on recorded networks of the compile harness's PAD-heavy
// mix whose stage-by-stage reports it once misread
// (tests/data/check-readings-2/, README there): each file, staged and checked
// on the harness's input (seed 81) and two more, gives no report where the
// staged graph computes the host's values. Each row works one element by
// hand from the host's meaning; each reading a network needed has a planted
// twin below that is named.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_recorded_check_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/zun_test_host_records_file.h"

namespace {

using brem_test::kRecordedSeeds;
using brem_test::recorded_network;

class OracleCheckPadReadingsTest : public brem_test::recorded_check_test {
protected:
    OracleCheckPadReadingsTest() : recorded_check_test("check-readings-2") {}
};

class OracleCheckPadReadingsFileTest : public OracleCheckPadReadingsTest, public ::testing::WithParamInterface<recorded_network> {};

TEST_P(OracleCheckPadReadingsFileTest, Passes) { expect_file_passes(GetParam()); }

// The rows, each worked by hand at seed 81 (values in steps of the grid
// named; a grid's real value is (stored + offset) x scale).
INSTANTIATE_TEST_SUITE_P(
    Recorded, OracleCheckPadReadingsFileTest,
    ::testing::Values(
        // The host pads t1 [1, 1, 1, 16] (INT16 on 0.013134) by a row
        // before and three after, two columns either side, with 0.25, onto
        // 0.00107304, then TRANSPOSEs it channel-first. The stages raise t1
        // to [1, 16, 1, 1] by a NOP named t2, pad that in the TRANSPOSE's
        // order and requantize after: the NOP holds t1 at t2's row 1,
        // column 2. Element 7 of t2 (channel 0, row 1, column 2) is t1's
        // channel 0, -37 steps of 0.013134 (-0.485958), on 0.00107304
        // -452.88 steps, held as -453 (-0.486087); the NOP holds -37 steps
        // there. Placed with its rows and columns the other way round (its
        // labels of extent 1 said nothing), it was compared with the fill,
        // 233 steps of 0.00107304 (0.250018), 141 steps of 0.013134 off.
        recorded_network{"pad_mix_156736"},
        // The host pools t1 [1, 3, 3, 8] (INT8 on 0.0346236, offset 15) by
        // 2 x 3 windows of stride 2 over a row and a column of zeros, the
        // padding counted, RESHAPEs the result to [1, 4, 1, 8], TRANSPOSEs
        // it to t4 [1, 8, 4, 1] and edge-pads that by two rows after and a
        // column before onto 0.0996425 (offset 14). The stages view the
        // pool's result as [1, 1, 8, 4] by a NOP named t4, which holds t4's
        // values in t4's order, and pad that. Element 1 of t5 (row 0,
        // column 1) is t4's first: the window at t1's first row and columns
        // 0 .. 1 of channel 0 holds -22 and 101 steps, 79 / 6 = 13.17
        // steps, held as 13 (0.450107); on 0.0996425 4.52 steps, held as 5
        // (0.498213). Labelled as a channel-last map of 4 channels, the NOP
        // shared 4 positions with t4 and the PAD's copy lay 14 steps off.
        recorded_network{"pad_mix_157475"},
        // The host pads t1 [1, 4, 2, 16] (INT8 on 0.138697, offset -17)
        // with zeros onto t2 (0.132448, offset 18) and concatenates t2 with
        // itself onto 0.016224 (offset 13); the stages pad t1 on its own
        // grid and requantize after. Element 79 of t3 (channel 2, row 3,
        // column 4) is t2's (3, 4, 2), t1's (2, 1, 2): -12 steps of
        // 0.138697 (-1.66436), on 0.132448 -12.57 steps, held as -13
        // (-1.72182), on 0.016224 -106.13 steps, held as -106 (-1.71974).
        // The PAD's copy on t1's coarser grid, taken for a rounding of t2,
        // had t2's -13 steps handed on as -12 of 0.138697: -103 steps of
        // 0.016224, 3 off.
        recorded_network{"pad_mix_157166"},
        // Element 296 of t8 (row 59, column 1 of the first of three
        // copies of t7) is t7's (59, 1), t6's element 56, t5's (3, 4, 0),
        // t4's (0, 1, 0): t1's -41 steps of 0.00547874 (-0.224628) on
        // 0.0462416 -4.86 steps, held as -5 (-0.231208), with the
        // constant's 874 steps of 0.000881738 (0.770639) 0.539431, 44.78
        // steps of 0.0120457, held as 45 (0.542057); on 0.0738447 7.34,
        // held as 7 (0.516913); on 0.030865 16.75, held as 17 (0.524705);
        // on 0.00264947 198.04, held as 198 (0.524595). Handed t7 through
        // the PADs' copies on the coarser grid of their operand t5, the
        // concatenation lay at 195 steps (0.516647).
        recorded_network{"pad_mix_157038"},
        // Element 426 of t4 (channel 6, row 5, column 3) is t3's (2, 3, 5),
        // t2's channel 5, t1's (0, 3, 8): 125 steps of 0.0135103
        // (1.688788), on 0.00723043 233.57 steps, held as 234 (1.691921), on
        // 0.00232466 727.81, held as 728 (1.692352). Handed t3 through the
        // first PAD's copy on t1's grid, t4 lay at 726 steps.
        recorded_network{"pad_mix_156671"},
        // Element 47 of t7 (channel 3, row 0, column 2) is t6's (0, 0, 3),
        // t2's channel 3: t1's 75 steps of 0.0164138 (1.231035) on
        // 0.0780305 15.78 steps, held as 16 (1.248488), saturated in t6 at
        // 118 steps of 0.0063603 (0.750515); on 0.0141562 53.02 steps, held
        // as 53 (0.750279). Handed t6 on t2's coarser grid after its
        // saturation, 10 steps of 0.0780305, t7 lay at 55 steps.
        recorded_network{"pad_mix_156351"},
        // Element 0 of t5 (channel 0, row 0) is t3's first, the fill of
        // the second PAD: 0.25 on 0.0310071 8.06 steps, held as 8
        // (0.248057), on 0.00293324 84.57, held as 85 (0.249325). At seeds
        // 1 and 2 the concatenation was handed t3 through the coarser grid
        // of the PADs' operand and lay 4 steps off.
        recorded_network{"pad_mix_157805"},
        // Element 16 of t8 (row 3, column 1 of the first copy of t7) is
        // t6, t3's channel 12: t1's -81 steps of 0.0265028 (-2.14673)
        // times the weight's -49 steps of 0.009987 (-0.489363), 1.050530,
        // 8.44 steps of 0.124473, held as 8 (0.995784); saturated in t7 at
        // 111 steps of 0.00735465 (0.816366); on 0.0238344 34.25 steps,
        // held as 34 (0.81037). Handed t7 saturated and then put on t6's
        // coarser grid (7 steps, 0.871311), the concatenation lay at 37.
        recorded_network{"pad_mix_157849"},
        // The host cuts channel 34 of t3 [1, 1, 5, 60] to t4 [1, 1, 5, 1],
        // pads it with 2 (rows 2 before and 3 after, columns 2 before and
        // one cropped after, 3 channels after) to t5 [1, 6, 6, 4],
        // TRANSPOSEs that (0, 2, 3, 1) and pads it onto 0.00200836 (3 rows
        // before, the first column cropped, 2 after) to t8 [1, 9, 5, 6].
        // The stages raise t4 to [1, 5, 1, 1] and pad it in the
        // TRANSPOSE's order, its crop left to a slice. Element 3 of t8 (as
        // the host labels it, tensor position [0, 3, 0, 0]) is t7's [0, 0,
        // 1, 0], after the 3 rows and the cropped column, t5's row 0,
        // column 0, channel 1, the fill: 2 on 0.00680838 293.76 steps, held
        // as 294 (2.001664), on 0.00200836 996.66, held as 997 (2.002335).
        // Read under the PAD's channel-first annotation, the slice's copy
        // had the fill's 0 rows there, 997 steps off.
        recorded_network{"pad_mix_157430"},
        // The host TRANSPOSEs t1 [1, 4, 4, 60] (0, 3, 2, 1) to t2 [1, 60, 4,
        // 4] and pads it with 1 (the first of dimension 1 cropped, 3 after;
        // 3 either side on dimension 2) onto 0.0378079. The stages run the
        // TRANSPOSE under t3's name and pad it uncropped on t1's grid,
        // cutting the crop after the concatenation. Element 3 of t3 (tensor
        // position [0, 0, 3, 0]) is t2's [0, 1, 0, 0], t1's (0, 0, 1): -5
        // steps of 0.0545613 (-0.272807), on 0.0378079 -7.22 steps, held as
        // -7 (-0.264655). Read from the PAD's first channel, the one the
        // host crops, the copy lay 247 steps off.
        recorded_network{"pad_mix_157545"}),
    ::testing::PrintToStringParamName());

// ---- Their twins: a fault planted after the stages where a reading of
// those networks applies, named.

using brem_test::filled_with_three_quarters;

// The layer's result clipped to [-0.5, 0.5] where it applied nothing but
// its own activation.
void clipped_to_a_half(zun_nn_node& node) {
    auto* record = dynamic_cast<zun_nn_postprocess_properties*>(node.properties());
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->set_fused_activation(ZUN_NN_ACT_CLIP), 0);
    ASSERT_EQ(record->set_clip_range({-0.5f, 0.5f}), 0);
}

using brem_test::planted_reading;

class OracleCheckPadReadingsFaultTest : public OracleCheckPadReadingsTest,
                                        public ::testing::WithParamInterface<planted_reading> {};

TEST_P(OracleCheckPadReadingsFaultTest, IsNamed) { expect_named(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleCheckPadReadingsFaultTest,
    ::testing::Values(
        // The PAD after the NOP that raises t1 planted to fill with 0.75:
        // 57.10 steps of 0.013134, held as 57 (0.748638), where the host's
        // 0.25 is 233 steps of 0.00107304 (0.250018): 37.96 steps of
        // 0.013134 off, named at the PAD's copy, the NOP before it placed
        // where it holds t1.
        planted_reading{"PadOfANopWithLabelsOfExtentOneFilledOtherwise", "pad_mix_156736", "pad_1", PAD,
                            filled_with_three_quarters,
                            "the graph stages move shared tensor \"t2\" (made by pad_1) by up to 37.96"},
        // The edge PAD of the NOP that holds t4 planted to fill with 0.75:
        // on t5's 0.0996425 7.53 steps, held as 8 (0.79714), where the host
        // repeats t4's edge (element 0, row 0, column 0: 5 steps). Its
        // copy is compared at all of t5's 50 positions, the largest
        // difference at element 42 (row 8, column 2), where the host
        // repeats t4's row 7, column 1, -11 steps: 19 steps off.
        planted_reading{"EdgePadOfANopHoldingATransposedMapFilledOtherwise", "pad_mix_157475", "pad_4", PAD,
                            filled_with_three_quarters,
                            "the graph stages move shared tensor \"t5\" (made by pad_4) by up to 19 steps of "
                            "0.0996425 (2 allowed), first more than 1 off at element 0: 0.498213 before the graph "
                            "stages, 0.79714 after; mean signed difference 2.76 steps over 50 elements"},
        // The PAD after the depthwise layer planted to fill with 0.75
        // where the host's fills with 0: on t8's 0.0691799 10.84 steps,
        // held as 11 (0.760979), named at its copy; the copies of t3
        // and t4 before it, handed on without the PAD's coarser grid, hold
        // the host's values.
        planted_reading{"PadAfterCopiesOnTheirOperandsGridFilledOtherwise", "pad_mix_156671", "pad_5", PAD,
                            filled_with_three_quarters,
                            "the graph stages move shared tensor \"t8\" (made by pad_5) by up to 11 steps of "
                            "0.0691799"},
        // The RELU after the concatenation clipped to [-0.5, 0.5]: t8's
        // largest, 0.81037, is 17.79 steps of 0.0455617 (offset -2), held
        // as 18 (0.820111), clipped 10.97, held as 11 (0.501179): 7 steps
        // off, named, the concatenation before it handed t7 saturated.
        planted_reading{"ReluAfterASaturatedConcatenationClipped", "pad_mix_157849", "super_add_relu_8",
                            FUSED_ELEM_ADD, clipped_to_a_half,
                            "the graph stages move shared tensor \"t10\" (made by super_add_relu_8) by up to 7 "
                            "steps"},
        // The PAD of the raised vector planted to fill with 0.75 where the
        // host's fills with 2: 110.16 steps of 0.00680838, held as 110
        // (0.748922). The slice of its crop, named t8, holds t7, placed in
        // t8 after the next PAD's 3 rows and cropped column: at t8's
        // element 0 the host holds the fill, 997 steps of 0.00200836
        // (2.002335), 184.10 steps of 0.00680838 above it, named there.
        planted_reading{"UncroppedPadOfARaisedVectorFilledOtherwise", "pad_mix_157430", "pad_4", PAD,
                            filled_with_three_quarters,
                            "the graph stages move shared tensor \"t8\" (made by pad_4_slice) by up to 184.099 "
                            "steps of 0.00680838 (1.5 allowed), first more than 1 off at element 0: 2.00234 before "
                            "the graph stages, 0.748922 after"},
        // The uncropped PAD of the TRANSPOSE's copy planted to fill with
        // 0.75 where the host's fills with 1: on t1's 0.0545613 13.75
        // steps, held as 14 (0.763858), where the host's holds 26 steps of
        // 0.0378079 (0.983005): 4.02 steps off, named at that copy.
        planted_reading{"UncroppedPadOfARenamedTransposeFilledOtherwise", "pad_mix_157545", "pad_2", PAD,
                            filled_with_three_quarters,
                            "the graph stages move shared tensor \"t3\" (made by pad_2) by up to 4.01"}),
    ::testing::PrintToStringParamName());

}  // namespace
