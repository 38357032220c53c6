// The convolution pipelines that build one piece: the plain interleave (type
// 2), the version-4 chain (3) and its proxy variant (4), and their
// transposed-convolution forms (13, 14); the weight check every convolution
// pipeline shares.

#include "weight_format/pipelines/ixo_data_pipeline_conv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v1.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_smart.h"

namespace {

using zun_test::bytes_t;
using zun_test::hex_bytes;
using zun_test::make_pipeline;
using zun_test::pipeline_run;
using zun_test::run_pipeline;
using shape_t = std::vector<int32_t>;
using mode_case = zun_test::pipeline_mode_case;

// The whole log is compared with these lines, final newline included, so a changed word or one
// extra message fails the test.
const char kNoData[] = "ixo_data_pipeline_conv: buffer for conv pipeline has no data\n";
const char kNot4D[] = "ixo_data_pipeline_conv: buffer for conv pipeline should be 4D\n";

std::string type_name(ixo_data_pipeline_type type) { return "type_" + zun_test_number(static_cast<int>(type)); }

// ---- The weight check, before any step

class ConvWeightCheck : public ::testing::TestWithParam<ixo_data_pipeline_type> {};

TEST_P(ConvWeightCheck, RefusedWithItsLinesBeforeAnyStep) {
    // Held through the common base class, which lets one test body run for the split and
    // transposed types too.
    auto pipeline = make_pipeline<ixo_data_pipeline_conv>(GetParam(), IXO_DATA_COMPRESSION_BOTH);
    ASSERT_NE(pipeline, nullptr);
    // 16 x 16 x 9 = 2304 bytes fits both shapes below, so the first buffer is wrong in its number
    // of dimensions and not in its size.
    bytes_t weight(16 * 16 * 9, 0);
    ixo_data_format_buffer three_d = zun_test::borrow_buffer(weight, {16, 16, 9});
    ixo_data_format_buffer no_data = zun_test::borrow_buffer(weight, {16, 16, 3, 3});
    no_data.data = nullptr;
    // Copied from the 3D buffer and stripped of its data, so it breaks both rules at once.
    ixo_data_format_buffer neither = three_d;
    neither.data = nullptr;

    // The three runs share one pipeline with no reset between them, so a refusal must not affect
    // the check that follows it.
    const pipeline_run not_4d = run_pipeline(*pipeline, three_d);
    const pipeline_run empty = run_pipeline(*pipeline, no_data);
    const pipeline_run both = run_pipeline(*pipeline, neither);

    EXPECT_EQ(not_4d.status, ZUN_NN_ERR_INVALID);
    // Equality, not a search: a step that ran and logged something would add to the text.
    EXPECT_EQ(not_4d.log, kNot4D);
    EXPECT_EQ(empty.status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(empty.log, kNoData);
    EXPECT_EQ(both.status, ZUN_NN_ERR_INVALID);
    // The check does not stop at its first finding. Both lines appear, the missing data ahead of
    // the wrong dimensions.
    EXPECT_EQ(both.log, std::string(kNoData) + kNot4D);
    EXPECT_TRUE(zun_test::is_cleared(zun_test::result_of(*pipeline)));
}

// The split types are made without their bit widths, which would otherwise end in UNSUPPORTED.
// Getting INVALID from them shows that the weight check comes before the splitter.
INSTANTIATE_TEST_SUITE_P(
    Types, ConvWeightCheck,
    ::testing::Values(IXO_DATA_PIPELINE_CONV_V1, IXO_DATA_PIPELINE_CONV_V4, IXO_DATA_PIPELINE_CONV_V4_SMART,
                      IXO_DATA_PIPELINE_CONV_V4_CO, IXO_DATA_PIPELINE_CONV_V4_CO_SMART,
                      IXO_DATA_PIPELINE_CONVTRANSPOSE_V4, IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART,
                      IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO, IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART),
    [](const ::testing::TestParamInfo<ixo_data_pipeline_type>& info) { return type_name(info.param); });

// ---- Type 2

TEST(ConvV1, InterleavesTwoRowsByFourColumnsWithoutHeader) {
    // Both codecs are requested on purpose: the result below must still be uncompressed, so this
    // type does not act on the mode.
    auto pipeline = make_pipeline<ixo_data_pipeline_conv_v1>(IXO_DATA_PIPELINE_CONV_V1, IXO_DATA_COMPRESSION_BOTH);
    ASSERT_NE(pipeline, nullptr);
    // Four output channels a, b, c, d of eight elements: 0xa0 .. 0xa7, ...
    bytes_t weight;
    // The high digit names the row and the low digit the position, so each output byte shows where
    // it came from: row 2, position 5 is 0xC5.
    for (int row = 0; row < 4; ++row) {
        for (int j = 0; j < 8; ++j) {
            weight.push_back(static_cast<uint8_t>(0xA0 + 0x10 * row + j));
        }
    }

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {4, 2, 2, 2})), ZUN_NN_SUCCESS);

    const ixo_data_format_buffer out = zun_test::result_of(*pipeline);
    // Rows are taken in pairs and four columns at a time: a0-a3, b0-b3, then a4-a7, b4-b7. Rows c
    // and d follow once the first pair is used up. The 32 bytes in give 32 bytes out, with nothing
    // in front.
    EXPECT_EQ(zun_test::bytes_of(out), hex_bytes("a0 a1 a2 a3 b0 b1 b2 b3 a4 a5 a6 a7 b4 b5 b6 b7"
                                                 "c0 c1 c2 c3 d0 d1 d2 d3 c4 c5 c6 c7 d4 d5 d6 d7"));
    EXPECT_TRUE(out.interleaved);
    EXPECT_EQ(out.sliced, 0u);
    // Stays 0 although the pipeline was made with both codecs allowed.
    EXPECT_EQ(out.compression, 0u);
    EXPECT_EQ(out.shape, shape_t({4, 2, 2, 2}));
}

// ---- Types 3, 4, 13, 14: one sliced blob

// 256 zero bytes of INT8 [16, 16, 1, 1] in mode 3: sliced without padding,
// interleaved, DBNC (10 bytes, shorter than BFMC) in either pipeline.
class ConvV4ZeroWeight : public ::testing::TestWithParam<ixo_data_pipeline_type> {};

TEST_P(ConvV4ZeroWeight, GoldenBlob) {
    auto pipeline = make_pipeline<ixo_data_pipeline_conv>(GetParam(), IXO_DATA_COMPRESSION_BOTH);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight(256, 0);
    ixo_data_format_buffer in = zun_test::borrow_buffer(weight, {16, 16, 1, 1});
    // Set by hand so that the check on the result can show the sign mark passing through the whole
    // pipeline.
    in.is_signed = true;

    ASSERT_EQ(pipeline->process(in), ZUN_NN_SUCCESS);

    const ixo_data_format_buffer out = zun_test::result_of(*pipeline);
    // 18 bytes: the 8-byte header and 10 of data. The header opens with the data size, 0A 00 00 00
    // = 10, then no padding. Byte 6 is 03: bit 0 for sliced, and a codec of 1 in the two bits
    // above it.
    EXPECT_EQ(zun_test::bytes_of(out), hex_bytes("0A 00 00 00 00 00 03 00 00 01 00 00 23 00 00 00 00 7F"));
    EXPECT_TRUE(out.interleaved);
    EXPECT_EQ(out.sliced, static_cast<uint32_t>(IXO_BUFFER_SLICED_CSL));
    EXPECT_EQ(out.compression, static_cast<uint32_t>(FORMAT_COMPRESSION_DBNC));
    EXPECT_TRUE(out.is_signed);
    EXPECT_EQ(out.shape, shape_t({16, 16, 1, 1}));
}

// The transposed types can share this blob because turning a kernel of zeros, here also 1 x 1,
// changes nothing.
INSTANTIATE_TEST_SUITE_P(Types, ConvV4ZeroWeight,
                         ::testing::Values(IXO_DATA_PIPELINE_CONV_V4, IXO_DATA_PIPELINE_CONV_V4_SMART,
                                           IXO_DATA_PIPELINE_CONVTRANSPOSE_V4,
                                           IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART),
                         [](const ::testing::TestParamInfo<ixo_data_pipeline_type>& info) {
                             return type_name(info.param);
                         });

class ConvV4ModePerWidth : public ::testing::TestWithParam<mode_case> {};

// Zero weights shrink with either codec, so the header tells which ran.
TEST_P(ConvV4ModePerWidth, BlobCarriesCodec) {
    const mode_case& c = GetParam();
    auto pipeline = make_pipeline<ixo_data_pipeline_conv>(c.type, c.mode);
    ASSERT_NE(pipeline, nullptr);
    // 16 channels of 16 x 9 = 144 elements each.
    bytes_t weight(16 * 16 * 9, 0);

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {16, 16, 3, 3}, 1, c.bits)), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::result_bytes(*pipeline);
    // Stops the test before byte 6 is read from a blob too short to have a header.
    ASSERT_GE(blob.size(), 8u);
    // In a one-piece blob the codec's number takes bits 1 and 2 of byte 6. A sliced BFMC blob has
    // 1 + 4 = 5 there, and (5 >> 1) & 3 gives 2.
    EXPECT_EQ((blob[6] >> 1) & 3u, c.expected);
    // The buffer's own mark has to agree with the header, since a reader may go by either.
    EXPECT_EQ(zun_test::result_of(*pipeline).compression, c.expected);
}

// A 4-bit weight never comes out with DBNC in these rows: asking for it, alone or with BFMC, gives
// 2. At 8 bits the single codec requested is the one used.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConvV4ModePerWidth,
    ::testing::Values(mode_case{"t3_int8_dbnc", IXO_DATA_PIPELINE_CONV_V4, 8, IXO_DATA_COMPRESSION_DBNC, 1},
                      mode_case{"t3_int8_bfmc", IXO_DATA_PIPELINE_CONV_V4, 8, IXO_DATA_COMPRESSION_BFMC, 2},
                      mode_case{"t3_int8_none", IXO_DATA_PIPELINE_CONV_V4, 8, IXO_DATA_COMPRESSION_NONE, 0},
                      mode_case{"t3_int4_dbnc_gives_bfmc", IXO_DATA_PIPELINE_CONV_V4, 4, IXO_DATA_COMPRESSION_DBNC, 2},
                      mode_case{"t3_int4_both_gives_bfmc", IXO_DATA_PIPELINE_CONV_V4, 4, IXO_DATA_COMPRESSION_BOTH, 2},
                      mode_case{"t3_int4_none", IXO_DATA_PIPELINE_CONV_V4, 4, IXO_DATA_COMPRESSION_NONE, 0},
                      mode_case{"t13_int8_dbnc", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4, 8, IXO_DATA_COMPRESSION_DBNC, 1},
                      mode_case{"t13_int4_dbnc_gives_bfmc", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4, 4,
                                IXO_DATA_COMPRESSION_DBNC, 2},
                      mode_case{"t13_int4_none", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4, 4, IXO_DATA_COMPRESSION_NONE, 0}),
    zun_test_row_name());

// Without compression the proxy keeps the interleaved weight, which is what
// the chain of type 3 makes of 8-bit data.
TEST(ConvV4, ChainAndProxyAgreeWithoutCompression) {
    // No mode is passed for either pipeline; the flag byte checked at the end confirms that this
    // leaves compression off.
    auto chain = make_pipeline<ixo_data_pipeline_conv_v4>(IXO_DATA_PIPELINE_CONV_V4);
    auto proxy = make_pipeline<ixo_data_pipeline_conv_v4_smart>(IXO_DATA_PIPELINE_CONV_V4_SMART);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(proxy, nullptr);
    // A channel is 8 x 9 = 72 bytes, deliberately not a multiple of 16, so that the slicing has to
    // pad.
    bytes_t weight = zun_test::varied_bytes(16 * 8 * 9);
    const ixo_data_format_buffer in = zun_test::borrow_buffer(weight, {16, 8, 3, 3});

    ASSERT_EQ(chain->process(in), ZUN_NN_SUCCESS);
    ASSERT_EQ(proxy->process(in), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::result_bytes(*chain);
    EXPECT_EQ(zun_test::result_bytes(*proxy), blob);
    // 72 bytes a channel, padded to 80 by the slicing: 8 bytes of padding
    // in the header, sliced and not compressed.
    ASSERT_EQ(blob.size(), 8u + 16u * 80u);
    // The size word counts the padded rows, 16 x 80 = 1280, and not the 1152 bytes of the weight.
    EXPECT_EQ(zun_test::le_u32(blob, 0), 16u * 80u);
    // The padding is given per row: 8, not the 16 x 8 = 128 bytes added in all.
    EXPECT_EQ(zun_test::le_u16(blob, 4), 8u);
    // Bit 0 alone is set, the sliced mark, with 0 in the codec bits.
    EXPECT_EQ(blob[6], 1);
}

// A transposed type and the convolution type it must match after the kernel is turned.
struct inverted_case {
    const char* name;
    ixo_data_pipeline_type transposed;
    ixo_data_pipeline_type plain;
};

void PrintTo(const inverted_case& c, std::ostream* os) { *os << c.name; }

class ConvTransposeInvertsFirst : public ::testing::TestWithParam<inverted_case> {};

// A transposed pipeline on a weight gives what its convolution pipeline
// gives on the weight with every kernel turned.
TEST_P(ConvTransposeInvertsFirst, SameAsConvOfTurnedKernel) {
    const inverted_case& c = GetParam();
    auto transposed = make_pipeline<ixo_data_pipeline_conv>(c.transposed, IXO_DATA_COMPRESSION_BOTH);
    auto plain = make_pipeline<ixo_data_pipeline_conv>(c.plain, IXO_DATA_COMPRESSION_BOTH);
    ASSERT_NE(transposed, nullptr);
    ASSERT_NE(plain, nullptr);
    // The rows are 72 bytes here as well, so the comparison also covers padded slices.
    const shape_t shape = {16, 8, 3, 3};
    bytes_t weight = zun_test::varied_bytes(16 * 8 * 9);
    bytes_t turned = zun_test::inverted_kernel(weight, shape);

    ASSERT_EQ(transposed->process(zun_test::borrow_buffer(weight, shape)), ZUN_NN_SUCCESS);
    ASSERT_EQ(plain->process(zun_test::borrow_buffer(turned, shape)), ZUN_NN_SUCCESS);

    // Header and data together, so sizes, codec and padding must match along with the turned
    // elements.
    EXPECT_EQ(zun_test::result_bytes(*transposed), zun_test::result_bytes(*plain));
    EXPECT_TRUE(zun_test::result_of(*transposed).inverted);
    // If turning left these bytes unchanged, the comparison above would pass even for a pipeline
    // that never turns anything.
    EXPECT_NE(turned, weight);
}

// The chain and the proxy are each paired with their own transposed form, so a difference between
// those two variants cannot fail this test.
INSTANTIATE_TEST_SUITE_P(Types, ConvTransposeInvertsFirst,
                         ::testing::Values(inverted_case{"t13_as_t3", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4,
                                                         IXO_DATA_PIPELINE_CONV_V4},
                                           inverted_case{"t14_as_t4", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART,
                                                         IXO_DATA_PIPELINE_CONV_V4_SMART}),
                         zun_test_row_name());

// ---- Slice count

TEST(ConvV4Slices, CountReachesSliceStepUntilReset) {
    // The type 4 pipeline is handled through the type 3 class here, so the slice count is also
    // shown to reach the proxy's slicing.
    auto pipeline = make_pipeline<ixo_data_pipeline_conv_v4>(IXO_DATA_PIPELINE_CONV_V4_SMART);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight(16 * 16 * 9, 0);
    const ixo_data_format_buffer in = zun_test::borrow_buffer(weight, {16, 16, 3, 3});

    // Accepted although it will not suit the weight: the setter has no channel count to compare
    // with, so the mismatch only shows when a weight is run.
    ASSERT_EQ(pipeline->set_num_slices(3), ZUN_NN_SUCCESS);
    const pipeline_run three = run_pipeline(*pipeline, in);
    pipeline->reset();
    // Same pipeline, same input: only the reset in between can turn the refusal into a success.
    const pipeline_run one = run_pipeline(*pipeline, in);

    // 16 channels do not divide into 3 slices; reset brings the count back to 1.
    EXPECT_EQ(three.status, ZUN_NN_ERR_UNSUPPORTED);
    // A search rather than equality, so other log lines around this one do not matter.
    EXPECT_TRUE(zun_test::contains(three.log, "ixo_data_format_slice: Cin not divisible by number of slices"));
    EXPECT_EQ(one.status, ZUN_NN_SUCCESS);
}

TEST(ConvV4Slices, CountPast16BitsRefused) {
    auto pipeline = make_pipeline<ixo_data_pipeline_conv_v4>(IXO_DATA_PIPELINE_CONV_V4);
    ASSERT_NE(pipeline, nullptr);

    // 65535 is the largest 16-bit count. Stored unchecked in 16 bits, 65536 would turn into 0.
    EXPECT_EQ(pipeline->set_num_slices(65536), ZUN_NN_ERR_INVALID);
    // A negative count has to be caught as well; cut to 16 bits, -1 would read as 65535.
    EXPECT_EQ(pipeline->set_num_slices(-1), ZUN_NN_ERR_INVALID);
    // The two refusals must not stop a valid count from being accepted afterwards.
    EXPECT_EQ(pipeline->set_num_slices(2), ZUN_NN_SUCCESS);
}

// ---- Pipelines whose init did not run

struct uninitialised_case {
    const char* name;
    // A factory rather than the pipeline itself: GoogleTest copies its parameters, and a
    // unique_ptr cannot be copied.
    std::function<std::unique_ptr<ixo_data_pipeline_conv>()> make;
};

// Prints the class's short name in a failure; a std::function has nothing readable to show.
void PrintTo(const uninitialised_case& c, std::ostream* os) { *os << c.name; }

// P must derive from ixo_data_pipeline_conv and have a default constructor. The object is built
// and handed over without init, and its owner deletes it through the base class.
template <class P>
std::function<std::unique_ptr<ixo_data_pipeline_conv>()> bare() {
    return [] { return std::unique_ptr<ixo_data_pipeline_conv>(new P()); };
}

class ConvWithoutSteps : public ::testing::TestWithParam<uninitialised_case> {};

TEST_P(ConvWithoutSteps, RefusedNotCrashed) {
    std::unique_ptr<ixo_data_pipeline_conv> pipeline = GetParam().make();
    // A weight that passes the shared check, 4D and with data, so the refusal below comes from the
    // missing steps.
    bytes_t weight(16 * 16 * 9, 0);

    // Calling process without init must end in a status, not in a step that was never made being
    // used.
    EXPECT_EQ(run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {16, 16, 3, 3})).status, ZUN_NN_ERR_INVALID);
    // reset has to cope with the same missing steps, here right after a failed run, and still
    // report success.
    EXPECT_EQ(pipeline->reset(), ZUN_NN_SUCCESS);
}

// Calling bare here only makes the factories; a pipeline is not constructed until its own test
// calls make.
INSTANTIATE_TEST_SUITE_P(
    Classes, ConvWithoutSteps,
    ::testing::Values(uninitialised_case{"conv_v1", bare<ixo_data_pipeline_conv_v1>()},
                      uninitialised_case{"conv_v4", bare<ixo_data_pipeline_conv_v4>()},
                      uninitialised_case{"conv_v4_smart", bare<ixo_data_pipeline_conv_v4_smart>()},
                      uninitialised_case{"conv_v4_co", bare<ixo_data_pipeline_conv_v4_co>()},
                      uninitialised_case{"conv_v4_co_smart", bare<ixo_data_pipeline_conv_v4_co_smart>()},
                      uninitialised_case{"convtranspose_v4", bare<ixo_data_pipeline_convtranspose_v4>()},
                      uninitialised_case{"convtranspose_v4_smart", bare<ixo_data_pipeline_convtranspose_v4_smart>()},
                      uninitialised_case{"convtranspose_v4_co", bare<ixo_data_pipeline_convtranspose_v4_co>()},
                      uninitialised_case{"convtranspose_v4_co_smart",
                                         bare<ixo_data_pipeline_convtranspose_v4_co_smart>()}),
    zun_test_row_name());

}  // namespace
