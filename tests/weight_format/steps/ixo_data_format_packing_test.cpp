// Packing, depacking and kernel inversion.

#include "weight_format/steps/ixo_data_format_packing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "weight_format/steps/ixo_data_format_depacking.h"
#include "weight_format/steps/ixo_data_format_invert.h"

namespace {

using zun_test::bytes_t;

// Compared as a whole string, with a single line break at the end.
constexpr char kCannotPack[] = "ERROR: ixo_data_format_packing: buffer cannot be packed.\n";
constexpr char kCannotDepack[] = "ERROR: ixo_data_format_depacking: buffer cannot be depacked.\n";

// One table serves both directions; the type in each row decides which step is created.
struct pack_row {
    const char* name;
    ixo_data_format_type type;
    bytes_t in;
    int elem_size;
    int bit_width;
    int status;
    bytes_t out;      // on success
    const char* log;  // logged at error level
};
void PrintTo(const pack_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatPacking : public ::testing::TestWithParam<pack_row> {};

// Runs one row through the step its type names, with the bytes laid out as a single line of a
// matrix. A refused row is done once its status and log match, since it has no output to compare.
TEST_P(IxoDataFormatPacking, Bytes) {
    const pack_row& row = GetParam();
    std::unique_ptr<ixo_data_format> step(ixo_data_format::create(row.type));
    ASSERT_NE(step, nullptr);
    // GetParam returns a const row, so the buffer is built on a local copy.
    bytes_t bytes = row.in;
    ixo_data_format_buffer in =
        zun_test::borrow_buffer(bytes, {1, static_cast<int32_t>(bytes.size())}, row.elem_size, row.bit_width);
    // Both marks have no bearing on the packed bytes. They are set so that the checks below can
    // tell whether the header came through.
    in.is_signed = true;
    in.interleaved = true;
    // Starts as something other than success, so a process call that never ran could not pass for
    // a good one.
    int status = -1;
    EXPECT_EQ(zun_test::captured_log([&] { status = step->process(in); }), row.log);
    ASSERT_EQ(status, row.status);
    if (status != ZUN_NN_SUCCESS) {
        return;
    }
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), row.out);
    EXPECT_EQ(out.len, row.out.size());
    // The header travels unchanged: a packed buffer keeps its element size
    // and bit width.
    EXPECT_EQ(out.elem_size, row.elem_size);
    EXPECT_EQ(out.bit_width, row.bit_width);
    EXPECT_TRUE(out.is_signed);
    EXPECT_TRUE(out.interleaved);
    EXPECT_EQ(out.shape, in.shape);
}

constexpr ixo_data_format_type kPack = IXO_DATA_FORMAT_PACKING;
constexpr ixo_data_format_type kDepack = IXO_DATA_FORMAT_DEPACKING;

// The first value goes into the lowest bits: 1 and 2 at four bits give 0x21, and 0, 1, 2, 3 at two
// bits give 0 + 4 + 32 + 192 = 0xE4. Packing needs a whole number of output bytes, so three 4-bit
// values are refused. Depacking yields element bits divided by bit width fields for each input
// byte, for example 16 / 1 = 16 values from 0x81, and refuses 16 bits split by 3, which leaves a
// remainder. It fills the upper bits with zeros, so a packed -1 returns as 0x0F.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatPacking,
    ::testing::Values(
        pack_row{"pack_4bit", kPack, {0x01, 0x02, 0x03, 0x04}, 1, 4, 0, {0x21, 0x43}, ""},
        pack_row{"depack_4bit", kDepack, {0x21, 0x43}, 1, 4, 0, {0x01, 0x02, 0x03, 0x04}, ""},
        // The packer keeps each value's low four bits: a negative four-bit
        // value is a byte whose upper bits are all set (-1 is 0xFF, -8 is
        // 0xF8), so masking is what packs it. A wider value would lose its
        // upper bits here; the host's four-bit constants are held to four
        // bits where they come in, at add_node.
        pack_row{"pack_4bit_masks_the_upper_bits", kPack, {0x1F, 0x02}, 1, 4, 0, {0x2F}, ""},
        pack_row{"pack_4bit_negative_values", kPack, {0xFF, 0xF8}, 1, 4, 0, {0x8F}, ""},
        pack_row{"pack_4bit_odd_length", kPack, {0x01, 0x02, 0x03}, 1, 4, ZUN_NN_ERR_INVALID, {}, kCannotPack},
        pack_row{"pack_2bit_length_8", kPack, {0, 1, 2, 3, 3, 2, 1, 0}, 1, 2, 0, {0xE4, 0x1B}, ""},
        pack_row{"depack_2bit", kDepack, {0xE4, 0x1B}, 1, 2, 0, {0, 1, 2, 3, 3, 2, 1, 0}, ""},
        pack_row{"pack_1bit", kPack, {1, 0, 1, 1, 0, 0, 0, 1}, 1, 1, 0, {0x8D}, ""},
        pack_row{"depack_1bit", kDepack, {0x8D}, 1, 1, 0, {1, 0, 1, 1, 0, 0, 0, 1}, ""},
        pack_row{"pack_8bit_copies", kPack, {0x80, 0x7F, 0x01}, 1, 8, 0, {0x80, 0x7F, 0x01}, ""},
        pack_row{"pack_16bit_copies", kPack, {0x34, 0x12}, 2, 16, 0, {0x34, 0x12}, ""},
        pack_row{
            "pack_4bit_element_size_2", kPack, {0x01, 0x02, 0x03, 0x04}, 2, 4, ZUN_NN_ERR_INVALID, {}, kCannotPack},
        pack_row{"pack_3bit", kPack, {1, 2, 3, 4, 5, 6}, 1, 3, ZUN_NN_ERR_INVALID, {}, kCannotPack},
        pack_row{"pack_bit_width_0", kPack, {1, 2}, 1, 0, ZUN_NN_ERR_INVALID, {}, kCannotPack},
        pack_row{"pack_negative_bit_width", kPack, {1, 2}, 1, -4, ZUN_NN_ERR_INVALID, {}, kCannotPack},
        pack_row{"depack_no_sign_extension", kDepack, {0xFF, 0x8F}, 1, 4, 0, {0x0F, 0x0F, 0x0F, 0x08}, ""},
        pack_row{"depack_16_of_16_copies", kDepack, {0x34, 0x12}, 2, 16, 0, {0x34, 0x12}, ""},
        pack_row{"depack_16bit_elements_of_3_bits", kDepack, {0x34, 0x12}, 2, 3, ZUN_NN_ERR_INVALID, {}, kCannotDepack},
        // Four 4-bit fields per 16-bit element, taken from each byte: the
        // two fields past the byte's eight bits are 0.
        pack_row{"depack_16bit_elements_of_4_bits", kDepack, {0x21}, 2, 4, 0, {0x01, 0x02, 0x00, 0x00}, ""},
        pack_row{"depack_16bit_elements_of_1_bit",
                 kDepack,
                 {0x81},
                 2,
                 1,
                 0,
                 {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                 ""},
        pack_row{"depack_bit_width_0", kDepack, {1, 2}, 1, 0, ZUN_NN_ERR_INVALID, {}, kCannotDepack},
        pack_row{"depack_element_size_0", kDepack, {1, 2}, 0, 4, ZUN_NN_ERR_INVALID, {}, kCannotDepack},
        // Wide elements: the fields past the first byte's bits are 0, with no
        // shift as wide as the value.
        pack_row{"depack_64bit_elements_of_16_bits", kDepack, {0xAB}, 8, 16, 0, {0xAB, 0, 0, 0}, ""}),
    zun_test_row_name());

TEST(IxoDataFormatPacking, NoDataIsRefused) {
    for (const ixo_data_format_type type : {kPack, kDepack}) {
        std::unique_ptr<ixo_data_format> step(ixo_data_format::create(type));
        ASSERT_NE(step, nullptr);
        // The length, element size and bit width below would be fine for packing four values,
        // which leaves the missing data as the reason for the refusal.
        ixo_data_format_buffer in;
        in.len = 4;
        in.elem_size = 1;
        in.bit_width = 4;
        EXPECT_EQ(step->process(in), ZUN_NN_ERR_INVALID) << type;
    }
}

// 4098 values make 2049 packed bytes. The count is two more than a multiple of 4096, so code that
// works in larger strides has a last pair to finish separately.
TEST(IxoDataFormatPacking, LargeFourBitBufferRoundTrips) {
    auto pack = zun_test::make_step<ixo_data_format_packing>(kPack);
    auto depack = zun_test::make_step<ixo_data_format_depacking>(kDepack);
    ASSERT_TRUE(pack && depack);
    bytes_t bytes = zun_test::varied_bytes(4096 + 2);
    // The round trip can only return what four bits hold. A byte such as 0x1F would come back as
    // 0x0F, so the upper half is cleared before packing.
    for (uint8_t& b : bytes) {
        b &= 0x0F;
    }
    ASSERT_EQ(pack->process(zun_test::borrow_buffer(bytes, {1, 4098}, 1, 4)), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer packed = zun_test::output_of(*pack);
    ASSERT_EQ(packed.len, 2049u);
    // The last byte holds the final pair, with the earlier value in the lower half. The shift
    // binds tighter than the or, and the cast brings the promoted int back to a byte.
    EXPECT_EQ(packed.data[2048], static_cast<uint8_t>(bytes[4096] | bytes[4097] << 4));
    // The packed buffer can be handed on as it is, because its header still carries the element
    // size of 1 and the bit width of 4 that depacking works from.
    ASSERT_EQ(depack->process(packed), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*depack)), bytes);
}

// ---- Inversion

std::unique_ptr<ixo_data_format_invert> inverter() {
    return zun_test::make_step<ixo_data_format_invert>(IXO_DATA_FORMAT_INVERT);
}

// The shape lists the channels second, but in the bytes they lie innermost: each position holds
// its two channel bytes side by side. Inversion reverses the order of the three positions and
// leaves the channel order inside each one alone, so A0 A1 moves to the end as a pair.
TEST(IxoDataFormatInvert, ThreePositionsOfTwoChannels) {
    auto step = inverter();
    ASSERT_NE(step, nullptr);
    bytes_t bytes = {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1};
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {1, 2, 1, 3})), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), (bytes_t{0xC0, 0xC1, 0xB0, 0xB1, 0xA0, 0xA1}));
    EXPECT_TRUE(out.inverted);
    EXPECT_EQ(out.shape, (std::vector<int32_t>{1, 2, 1, 3}));
}

// A block is one channel of 2 bytes, and 2 * 2 positions make 8 bytes per group. Reversal stops at
// the group border, so the 0x40 to 0x71 half never mixes with the first, and the two bytes of an
// element are not swapped. The length stays 19 with the uncovered 3 bytes cleared.
TEST(IxoDataFormatInvert, EachGroupIsReversedOnItsOwnAndUncoveredBytesAreZero) {
    auto step = inverter();
    ASSERT_NE(step, nullptr);
    // [2, 1, 2, 2] of 16-bit elements: two groups of four 2-byte blocks,
    // then 3 bytes no block covers.
    bytes_t bytes = {0x00, 0x01, 0x10, 0x11, 0x20, 0x21, 0x30, 0x31,  //
                     0x40, 0x41, 0x50, 0x51, 0x60, 0x61, 0x70, 0x71, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {2, 1, 2, 2}, 2, 16)), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(zun_test::bytes_of(out), (bytes_t{0x30, 0x31, 0x20, 0x21, 0x10, 0x11, 0x00, 0x01,  //
                                                0x70, 0x71, 0x60, 0x61, 0x50, 0x51, 0x40, 0x41, 0, 0, 0}));
    EXPECT_EQ(out.len, 19u);
}

// The second step receives a buffer already marked as inverted and must reverse it all the same.
// The 240 bytes are exactly 5 groups of 16 positions with 3 channels; any uncovered bytes would be
// zeroed on the first pass and could not come back.
TEST(IxoDataFormatInvert, TwiceGivesTheWeightBack) {
    auto first = inverter();
    auto second = inverter();
    ASSERT_TRUE(first && second);
    bytes_t bytes = zun_test::varied_bytes(5 * 3 * 4 * 4);
    ASSERT_EQ(first->process(zun_test::borrow_buffer(bytes, {5, 3, 4, 4})), ZUN_NN_SUCCESS);
    ASSERT_EQ(second->process(zun_test::output_of(*first)), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*second)), bytes);
}

// A zero among the groups or the positions leaves no block to move, and this still counts as
// success. No block covers the two bytes, so they come out as zeros, and the mark is set as for
// any other weight.
TEST(IxoDataFormatInvert, MarkedAlsoWithoutBlocks) {
    for (const std::vector<int32_t>& shape : {std::vector<int32_t>{0, 2, 1, 3}, std::vector<int32_t>{1, 2, 0, 3}}) {
        auto step = inverter();
        ASSERT_NE(step, nullptr);
        bytes_t bytes = {1, 2};
        ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, shape)), ZUN_NN_SUCCESS);
        const ixo_data_format_buffer out = zun_test::output_of(*step);
        EXPECT_TRUE(out.inverted);
        EXPECT_EQ(zun_test::bytes_of(out), (bytes_t{0, 0}));
    }
}

// 65535 is the largest count that fits in 16 unsigned bits. With one group, one channel and
// one-byte elements each block is a single byte, so the expected result is simply the whole input
// read backwards.
TEST(IxoDataFormatInvert, CountsOf65535AreStillTaken) {
    auto step = inverter();
    ASSERT_NE(step, nullptr);
    bytes_t bytes = zun_test::varied_bytes(65535);
    ASSERT_EQ(step->process(zun_test::borrow_buffer(bytes, {1, 1, 65535, 1})), ZUN_NN_SUCCESS);
    const bytes_t out = zun_test::bytes_of(zun_test::output_of(*step));
    EXPECT_EQ(out, bytes_t(bytes.rbegin(), bytes.rend()));
}

}  // namespace
