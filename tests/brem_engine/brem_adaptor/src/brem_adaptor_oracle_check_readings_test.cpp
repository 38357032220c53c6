// The numeric check on recorded networks of the compile harness it once
// misread (tests/data/check-readings/, README there): each file, read with
// the records loader, staged and checked on the harness's input (seed 81)
// and two more, gives no report where the staged graph computes the host's
// values. Each row works one element by hand from the host's meaning; the
// readings each network needed have planted twins below that are named.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_recorded_check_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/zun_test_host_records_file.h"

namespace {

using brem_test::kRecordedSeeds;
using brem_test::recorded_network;

class OracleCheckReadingsTest : public brem_test::recorded_check_test {
protected:
    OracleCheckReadingsTest() : recorded_check_test("check-readings") {}
};

class OracleCheckReadingsFileTest : public OracleCheckReadingsTest, public ::testing::WithParamInterface<recorded_network> {};

TEST_P(OracleCheckReadingsFileTest, Passes) { expect_file_passes(GetParam()); }

// The rows, each worked by hand at seed 81 (values in steps of the grid
// named; a grid's real value is (stored + offset) x scale).
INSTANTIATE_TEST_SUITE_P(
    Recorded, OracleCheckReadingsFileTest,
    ::testing::Values(
        // RESHAPE, TRANSPOSE (0, 2, 3, 1), RESHAPE and RELU onto 0.04,
        // offset -2. The stages run the RELU first, under t5's name, and
        // move the host's TRANSPOSE behind it: the copies of t5 before the
        // TRANSPOSE hold t5's values in t1's order, no host's tensor, and
        // are skipped; the TRANSPOSE's is the host's t5 (compared so, at
        // seed 1 the first lay 51 steps off). t5 holds t1's four values in
        // the order 0, 2, 1, 3 (the transpose crosses its two 2s), each
        // after the RELU on 0.04.
        // t1 is -34, -2, -38, 85 steps of 0.05: element 1 of t5 is t1's
        // element 2, -1.9, held as 0; element 3 is 4.25, 106.25 steps of
        // 0.04, held as 106 (4.24).
        recorded_network{"b_reshape_nop_transpose",
                         {"\"t5\" (made by super_add_relu_4): the host's transpose_2 (of t3) lays it out after it",
                          "\"t5\" (made by reshape_1_nop): the host's transpose_2 (of t3) lays it out after it"}},
        // The stages move the CONVERT onto 0.031, offset -5, ahead of the
        // RESHAPE as a requantization of t1 under t1's name on t1's own
        // grid, clamped to the CONVERT's range; the sum after the RESHAPE's
        // NOP reads it where the host's reads t3, which saturates alike.
        // Element 3: t1 = 4.25 (85 steps of 0.05) saturates in t3 at
        // (127 - 5) x 0.031 = 3.782; with the constant's -1.86 the sum
        // 1.922 is 27.46 steps of 0.07, held as 27 (1.89). The stages'
        // copy holds 3.8 (76 steps, the range's top on 0.05): 1.94 is
        // 27.71 steps, held as 28, one step off.
        recorded_network{"c_convert_add_reshape28"},
        // The same at 60 channels: element 3 as above, 27 steps of 0.07.
        recorded_network{"c_convert_add_reshape28_60"},
        // The stages label the sum t33 after its rank-1 operand, raised to
        // [1, 256, 1, 1] by a NOP: read so it was [1, 1, 256, 1], the
        // host's values were handed to no one, and the 3 x 3 convolution
        // of 256 channels read the stages' own t33, a step off in 50
        // channels, and moved t42 by 258 steps. Labelled after the pooled
        // operand, the convolution reads the host's t33 and t42 agrees;
        // the whole network's 258 steps lie within the spread the host's
        // own roundings give it. Element 0 of t33: the pool's window over
        // rows -1 .. 3 of channel 0 holds -37, -104, 56, 10 (steps of
        // 0.0215574): 56, 1.20721; t22's -101 steps of 0.00185099 are
        // -0.18695; the sum 1.02026 is 41.69 steps of 0.0244709, held as
        // 42 (1.02778); the stages hold 41, a step off.
        recorded_network{"conv_gain_requant_add_132138"},
        // The stages requantize t1 onto t3's grid (0.0279903, offset 19)
        // under t1's name, then onto the constant's 0.039849 for the sum,
        // then TRANSPOSE it (the host's transpose_1) under t1's name, which
        // holds t2's order: every copy holds the host's t1 saturated at
        // t3's range, and the TRANSPOSE's is skipped; so are the copies of
        // t8 the stages make before the host's transpose_4, moved behind
        // them under t8's name, but the slice's: it cuts t5's column 5 (one
        // element at stride 3) and is compared with that part of t5. The
        // output moves 60 steps: the stages round t3 once
        // more, onto the constant's grid, and the network's gain (2 x
        // 0.130905 / 0.00568051, 46 output steps a step of t5) carries it.
        // Element 16 (channel 2, row 0): t1 at (5, 0, 2) is -70 steps of
        // 0.1312, -9.184, saturated in t3 at -109 steps of 0.0279903,
        // -3.05094; with the constant's 72 steps of 0.039849, 2.86913, the
        // sum -0.18181 is -1.389 steps of 0.130905, held as -1; t7 is that,
        // t8 -0.130905 on 0.0575714 (-2.27 steps, -2), t9 twice -0.115143,
        // -40.5 steps of 0.00568051, held as -41 (-0.232901). The stages
        // hold t3 as -77 steps of 0.039849 (-3.06837): the sum -0.19924 is
        // -1.522 steps, held as -2, and t9 -101 steps (-0.573731): a
        // rounding a step of t5 wide, the library's to make.
        recorded_network{"gain_pad_136664",
                         {"\"t1\" (made by transpose_1): the host's transpose_1 (of t2) lays it out as t2",
                          "\"t8\" (made by super_add_convert_6)",
                          "\"t8\" (made by super_add_add_7_supernoderequant_before)"}},
        // 16-bit throughout: the RESHAPE onto 0.00913742 is a conversion,
        // and the output's steps are read on the coarsest grid before it.
        // Element 86 (row 3, column 1, channel 0) of t6 holds t5's first:
        // t1 -37 steps of 0.016575 (-0.613275) is -67.12 steps of
        // 0.00913742, held as -67 (-0.612207); on 0.0808422 -7.573, held
        // as -8 (-0.646738); with the constant's -0.0645172 the sum
        // -0.711255 is -369.2 steps of 0.0019264, held as -369
        // (-0.710842); on 0.00956941 -74.28, held as -74 (-0.708136).
        recorded_network{"convert_add_int16_136166"},
        // Element 0 of t4: t1's -31 steps of 0.0735778 (-2.28091), padded
        // onto 0.0370814, are -61.51 steps, held as -62 (-2.29905); with
        // the channel's constant -4.01877 the sum -6.31782 is -293.8 steps
        // of 0.0215036, held at the grid's bottom, -135 (-2.90299).
        recorded_network{"pad_mix_151345"},
        // The stages convert t7 onto t10's grid (0.11357) ahead of the
        // host's TRANSPOSE (whose copy, t9's order under t7's name, is
        // skipped) under t7's name, then onto the sum's finer
        // 0.000441907: the sum reads t10's roundings, and was handed t7's
        // unrounded, 3 steps off; the output t8, the RESHAPE of t7 onto the
        // finer 0.011629, is read in t7's steps. Element 21 of t8 (row 0,
        // column 0, channel 21, an edge the PAD repeats) holds t5's: t1
        // 35 steps of 0.0282607 (0.989125), on 0.0213445 46.34 steps,
        // held as 46 (0.981847); with the constant's -0.85267 the sum
        // 0.129177 is 2.42 steps of 0.0533806, held as 2 (0.106761); on
        // 0.011629 9.18 steps, held as 9 (0.104661). The stages hold t5 a
        // step higher there, 14 steps of t8: a step of t7, within the two
        // an output may move.
        recorded_network{"pad_mix_151545",
                         {"\"t7\" (made by transpose_7): the host's transpose_7 (of t9) lays it out as t9"}},
        // The PAD of t7, one value, to [1, 3, 3, 3] takes the labels of the
        // host's PAD, not those the TRANSPOSE gave t7. Element 3 of t15
        // (row 0, column 1, channel 0) is t7: the pool's window over rows
        // and columns 0 .. 1 of t1's channel 10 holds -113, 56, -57, -83
        // steps of 0.00477113, so 56 (0.267183), sliced, transposed and
        // padded alike.
        recorded_network{"pad_mix_152160"},
        // Nothing moves: the PADs, slices, CONVERT and sums hold the host's
        // values. Element 0 of t12: the slice takes t4's element 10, the
        // sum of t3's (t1's -0.054914) with itself, -0.109828, -7.27 steps
        // of 0.0151081 (UINT8, offset -131), held as -7 (-0.105757); on
        // 0.00525908, -20.11 steps, held as -20 (-0.105182); with the
        // constant's 2.07994 the sum 1.97476 is 18.496 steps of 0.106766,
        // held as 18 (1.92179).
        recorded_network{"pad_mix_151366"},
        // The stages read t2, a slice of all of t1, as t1 requantized onto
        // t5's grid for the PAD (0.0281324, offset -12) and onto t3's for
        // the sum, under t2's name; each such copy saturates where the
        // reader's host operand does. Element 2 of t6 (row 0, column 0,
        // channel 2), in the rows padded before, is the fill -1 on
        // 0.0291289: -34.33 steps, held as -34 (-0.990383).
        recorded_network{"pad_mix_151417"},
        // The stages fold the sum onto 0.0151304, the CLIP and the CONVERT
        // onto 0.0341438 into one layer, which rounds once: the output t17
        // moves up to 3 steps. Element 411 (row 2, column 5, channel 11):
        // the sum -0.109817 + 0.723469 = 0.613652 is 40.56 steps of
        // 0.0151304, held as 41 (0.620346); clipped and put on 0.0654874,
        // 9.47 steps, held as 9 (0.589387); on 0.0341438, 17.26, held as 17
        // (0.580445); t17 twice that, 37.33 steps of 0.031096, held as 37
        // (1.15055). The folded layer puts 0.613652 on 0.0341438 at once:
        // 17.97 steps, 18 (0.614588), and t17 39.53 steps, held as 40
        // (1.24384): the host's two roundings onto coarser grids dropped, a
        // fold's to drop, within the spread they give.
        recorded_network{"pad_mix_152358"},
        // The stages requantize the PAD's copy of t1 onto the
        // concatenation's grid (0.0219222, offset -137) ahead of the
        // RESHAPE, under t7's name: saturated where the concatenation is.
        // t2, t1 put on 0.00965435 (UINT8, offset -129) by the RESHAPE,
        // holds -1.24541 .. 1.21645 (-129 .. 126 steps); each window of the
        // pool meets a value of t3 at the top, so every element of t6 is
        // 1.21645.
        recorded_network{"pad_mix_152436"},
        // The CONVERT of t3 onto 0.0213484 moved ahead of the RESHAPE and
        // TRANSPOSE as t1's requantization, then onto the sum's grid: each
        // copy saturates where the sum's host operand t4 does. Element 0 of
        // t1 is -41 steps of 0.223194 (offset -4), -9.15095; t4 holds
        // (-128 - 8) x 0.0213484 = -2.90338 at that position.
        recorded_network{"pad_mix_152573"},
        // The stages pad the depthwise layer of one value to eight
        // channels and cut them back under the name of the PAD of it, t17:
        // that copy holds t16, whole, no part of t17 (read as t17's first
        // element, the fill, it lay 126 steps off). t1's -37 and -5 steps
        // of 0.12146 land in rows and columns the slice of t4 leaves: t5 is
        // two zeros of the PAD's rows, and so is t13, their maximum. t16 is
        // the bias alone, 940 steps of 0.00107915, 1.014401: 83.31 steps
        // of 0.0121768, held as 83 (1.010674). Element 3 of t17 (row 0,
        // column 1, channel 0) holds it on 0.0159621: 63.32 steps, held as
        // 63 (1.00561); element 0 is the fill -1, held as -63 (-1.00561).
        recorded_network{"pad_mix_152844"},
        // The PAD of a vector, t5 [1, 2, 1, 1] (rows), takes the labels of
        // the host's PAD, not those the NOP for the host's RESHAPEs gave it
        // (t2's channels). t2 is t1 at row 0, column 3: 106 and 102 steps
        // of 0.00402246 (0.426381, 0.410291). The PAD puts them at row 0
        // and 1, column 1, channel 1 of t6: element 6 on 0.00248355 is
        // 171.68 steps, held as 172 (0.427171), element 26 165.20, held as
        // 165 (0.409786); element 5 is padding, 0.
        recorded_network{"pad_mix_151512"},
        // The stages drop the TRANSPOSEs of a size-1 dimension and cut
        // t6's channel 1 (a slice of stride 3 that takes one element)
        // under t11's name, ahead of the two CLIPs: that copy holds t6's
        // channel 1, the host's t8, which the first CLIP reads (read as
        // t11, the CLIPs' result, it lay 40 steps of 0.0201214 off).
        // Element 20 of t11 (row 5, column 0) is t6's (5, 0, 1), t4's
        // (1, 2, 7), where the PAD put t1's (0, 0, 6): 106 steps of
        // 0.0640647, 6.79086; after the RELU on 0.00382865 1773.70 steps,
        // held as 1774 (6.79202); clipped to 6 on 0.00629585 953.01 steps,
        // held as 953 (5.99995); on 0.0201214 298.19, held as 298
        // (5.99618).
        recorded_network{"pad_mix_151580"},
        // The stages move the CONVERT onto 0.0165478 (offset -135) ahead
        // of the RESHAPE as a requantization of t10 under t10's name,
        // requantize that onto the sum's 0.0239083 and view it as t11 by
        // the RESHAPE's NOP: that copy holds t11 saturated at t12's range
        // (-2.23395 .. 1.98574), which the sum reads where the host's
        // reads t12 (read unsaturated, it lay 7 steps of 0.102947 off).
        // Element 5 (t10's row 1, channel 2): the pool's 4 steps of
        // 0.225971 (0.903884) saturate t5 at 118 steps of 0.00568698
        // (0.671064); with t6's -3.30565 the sum saturates t7 at -137
        // steps of 0.00611568 (-0.837848); on 0.0147716 -56.72 steps, held
        // as -57 (-0.841981); with t9's -2.12229 the sum -2.96427 is
        // -28.79 steps of 0.102947, held as -29 (-2.98546). t12 holds it
        // at its bottom, -135 steps of 0.0165478 (-2.23395), the NOP's
        // copy as -93 steps of 0.0239083 (-2.22347).
        recorded_network{"pad_mix_151782",
                         {"\"t2\" (made by transpose_2): the host's transpose_2 (of t3) lays it out as t3"}},
        // The stages move the slice of channel 1 of t4's three (stride 3)
        // behind the concatenation of its result with itself: the
        // concatenation's copy, under t6's name, joins t4 whole and holds
        // the host's t6 in its channel 1, which the slice after it, named
        // t5, cuts. Element 23 of t6 (row 0, column 23) is t3's at row 2,
        // column 3, channel 1, t2's first of channel 1 after the PAD's two
        // rows and three columns: t1's (0, 0, 1), -5 steps of 0.011163
        // (-0.055815), kept by the pool of one element; on 0.0463266,
        // -1.205 steps, held as -1 (-0.0463266). Channel 0 of the copy
        // holds t1's (0, 0, 0) there, -37 steps (-0.413031), held as -9
        // (-0.416939): read so, the copy lay up to 35 steps off.
        recorded_network{"pad_mix_151900"},
        // The host's RESHAPE of t3 [1, 2, 1, 4] to [1, 1, 2, 4] and its
        // TRANSPOSE (0, 2, 1, 3) back move no element: t5 is t3, and the
        // stages drop both. t3 is t2's rows 2 and 3 at column 6 (the edge
        // PAD's copy of t1's column 2), channels 24, 27, 30 and 33; the
        // PAD of t6 puts it after 3 rows and 2 columns of zeros. Element
        // 100 of t7 (row 3, column 2, channel 0) is t1's (2, 2, 24): 83
        // steps of 0.0320454 (2.659768), on 0.00391514 679.35 steps, held
        // as 679 (2.658380); after the RELU, on 0.00116195 2287.86, held
        // as 2288 (2.658541). The stages' copy of t6 under t7's name holds
        // it as its element 0: read with the rows the host's RESHAPE
        // called columns, it was compared with t7's row 2, column 3, the
        // fill 0, 2288 steps off.
        recorded_network{"pad_mix_151672"},
        // The host's RESHAPE of t6 [1, 1, 5, 2] to t7 [1, 5, 1, 2] moves no
        // element; the stages make it a NOP, pad t7 uncropped and cut its
        // last row away with a slice named after the next PAD's result,
        // t9. t1 holds -28, 4, -32, 91 steps of 0.0235095 (offset -119);
        // the TRANSPOSE and the PAD of rows make t1's (h, w) t6's (0, h,
        // w), and t7's (h, 0, w), which the two PADs move to t9's (h + 6,
        // 4, w + 2). Element 483 of t9 (row 7, column 4, channel 3) is
        // t1's (1, 1): 91 steps (2.139365), on 0.131006 (offset -132)
        // 16.33 steps, held as 16 (2.096096), on 0.196106 (offset -127)
        // 10.69, held as 11 (2.157166). The slice holds the host's t8
        // whole; read with t7's columns as channels, as the host's RESHAPE
        // labelled afresh, it was compared with t9's fill -1 where it holds
        // the first PAD's fill 1, 10 steps off.
        recorded_network{"pad_mix_151701"}),
    ::testing::PrintToStringParamName());

// ---- Their twins: a fault planted after the stages where a reading of
// those networks applies, named.

// The layer's result clipped to [-0.5, 0.5] where it applied nothing.
void clipped_to_a_half(zun_nn_node& node) {
    auto* record = dynamic_cast<zun_nn_postprocess_properties*>(node.properties());
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->set_fused_activation(ZUN_NN_ACT_CLIP), 0);
    ASSERT_EQ(record->set_clip_range({-0.5f, 0.5f}), 0);
}

using brem_test::planted_reading;

class OracleCheckReadingsFaultTest : public OracleCheckReadingsTest,
                                     public ::testing::WithParamInterface<planted_reading> {};

TEST_P(OracleCheckReadingsFaultTest, IsNamed) { expect_named(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleCheckReadingsFaultTest,
    ::testing::Values(
        // The sum labelled after its pooled operand hands the host's t33
        // on in the host's order: clipped (an activation the stages may
        // move into it, handed on), the convolution reading it is named.
        planted_reading{"SumOfARaisedOperandClipped", "conv_gain_requant_add_132138", "addbc_25_supernode",
                        FUSED_ELEM_ADD, clipped_to_a_half,
                        "the graph stages move shared tensor \"t42\" (made by conv_30_supernode)"},
        // The requantization that saturates as the sum after the RESHAPE
        // reads it, raised, no longer holds the host's t1 there.
        planted_reading{"ConversionAheadOfAReshapeRaised", "c_convert_add_reshape28", "super_add_convert_2",
                        FUSED_ELEM_ADD, brem_test::raised_by_twenty,
                        "the graph stages move shared tensor \"t1\" (made by super_add_convert_2)"},
        // The second requantization of the saturated copy, raised: its
        // copy no longer holds the first one's range.
        planted_reading{"SecondRequantizationRaised", "gain_pad_136664", "super_add_add_3_supernoderequant_before",
                        FUSED_ELEM_ADD, brem_test::raised_by_twenty,
                        "the graph stages move shared tensor \"t1\" (made by "
                        "super_add_add_3_supernoderequant_before)"},
        // The RELU ahead of the moved TRANSPOSE, raised: its copy is
        // skipped and hands its own values on, which the TRANSPOSE lays
        // out as the host's t5, the output.
        planted_reading{"CopyBeforeAMovedTransposeRaised", "b_reshape_nop_transpose", "super_add_relu_4",
                        FUSED_ELEM_ADD, brem_test::raised_by_twenty, "the graph stages move output t5 by up to 23 steps"},
        // The PAD of one value planted to fill with 0.75: named at its
        // result, an output.
        planted_reading{"PadOfOneValueFilledOtherwise", "pad_mix_152160", "pad_13", PAD, brem_test::filled_with_three_quarters,
                        "the graph stages move output t15 by up to 157 steps"},
        // The requantization onto the sum's finer grid, raised: the
        // roundings it carries are no longer the conversion's.
        planted_reading{"FinerCopyOfAConversionRaised", "pad_mix_151545", "super_add_add_9_supernoderequant_before",
                        FUSED_ELEM_ADD, brem_test::raised_by_twenty,
                        "the graph stages move shared tensor \"t7\" (made by super_add_add_9_supernoderequant_before)"},
        // The fold of the sum, CLIP and CONVERT clipped to [-0.5, 0.5]
        // where the host clips to [0, 1]: beyond the roundings it drops.
        planted_reading{"FoldClippedOtherwise", "pad_mix_152358", "add_10_supernode", FUSED_ELEM_ADD,
                        clipped_to_a_half, "the graph stages move shared tensor \"t16\" (made by add_10_supernode)"},
        // The depthwise layer whose copy, cut back, holds t16 under t17's
        // name, clipped to [-0.5, 0.5]: t16's 1.010674 held as 41 steps of
        // 0.0121768 (0.499249), 42 off, named at the copy that holds it.
        planted_reading{"CutBackCopyOfAPaddedLayerClipped", "pad_mix_152844", "dw_11_supernode",
                        FUSED_CONVOLUTION, clipped_to_a_half,
                        "the graph stages move shared tensor \"t16\" (made by "
                        "dw_11_supernode_channel_slice_relayout_before_0_nop) by up to 42 steps"},
        // The PAD of a vector planted to fill with 0.75: its result, which
        // takes the host PAD's labels, holds 0.75 on 0.00402246 (186.45
        // steps, held as 186) where the host's holds 0, named.
        planted_reading{"PadOfAVectorFilledOtherwise", "pad_mix_151512", "pad_5", PAD, brem_test::filled_with_three_quarters,
                        "the graph stages move shared tensor \"t6\" (made by pad_5) by up to 186 steps"},
        // The slice of one element by a stride of 3 planted to cut t6's
        // channel 0: its copy holds that part of t6, and the CLIP reading
        // it where the host's reads channel 1 is named (element 18: the
        // host's 0, a value the RELU zeroed; the stages' the PAD's fill, 1
        // held as 16 steps of 0.0640647 (1.02504), on 0.00382865 268 steps
        // (1.02608), on 0.00629585 162.98, held as 163 (1.02622)).
        planted_reading{"SliceOfOneElementCutOneBefore", "pad_mix_151580", "slice_7", SLICE, brem_test::cut_one_before,
                        "the graph stages move shared tensor \"t9\" (made by super_add_clip_8)"},
        // The sum reading the NOP's saturated copy, its constant raised by
        // 20 steps of 0.0239083 (0.478166, 3.23 steps of t14's 0.147973):
        // element 0, the host's t12 1.24109 (75 steps of 0.0165478) with
        // -57 steps of the constant (-1.36277), -0.121688, held as -1, is
        // 0.356478 with -37 steps, held as 2, named.
        planted_reading{"SumOfARenamedSaturatedCopyRaised", "pad_mix_151782", "add_10_supernode", FUSED_ELEM_ADD,
                        brem_test::raised_by_twenty,
                        "the graph stages move shared tensor \"t14\" (made by add_10_supernode) by up to 4 steps"},
        // The concatenation ahead of the moved slice narrowed to a bottom
        // of -10 steps of 0.0463266: its channel 1, the host's t6, holds
        // t1's (6, 4, 1), -121 steps of 0.011163 (-1.350723), -29.16
        // steps, as -10 (-0.463266) where the host holds -29 (-1.343471),
        // named at the output the slice cuts from it.
        planted_reading{"ConcatenationAheadOfAMovedSliceNarrowed", "pad_mix_151900", "concat_5", CONCAT,
                        brem_test::bottom_raised_to_minus_ten, "the graph stages move output t6 by up to 19 steps"},
        // The PAD after the RESHAPE and TRANSPOSE that move no element,
        // planted to fill with 0.75: 645.47 steps of 0.00116195, held as
        // 645 (0.749458), where the host's holds 0; t6's eight values in
        // place, so no more than that.
        planted_reading{"PadAfterAReshapeThatMovesNoElementFilledOtherwise", "pad_mix_151672", "pad_6", PAD,
                        brem_test::filled_with_three_quarters, "the graph stages move output t7 by up to 645 steps"},
        // The PAD after the RESHAPE that moves no element planted to fill
        // with 0.75 where the host's fills with 1: 3.82 steps of 0.196106
        // (offset -127), held as 4 (0.784424), where 1 is 5.10, held as 5
        // (0.98053). The crop's slice named t9 holds 132 fills among its
        // 140 elements, each a step lower: a mean of -0.942857 steps.
        planted_reading{"CropOfAPadAfterAReshapeThatMovesNoElementFilledOtherwise", "pad_mix_151701", "pad_7", PAD,
                        brem_test::filled_with_three_quarters,
                        "the graph stages move shared tensor \"t9\" (made by pad_7_slice) by up to 1 steps of "
                        "0.196106 (2 allowed), most at element 0: 0.98053 before the graph stages, 0.784424 after; "
                        "mean signed difference -0.942857 steps over 140 elements"}),
    ::testing::PrintToStringParamName());

}  // namespace
