// The formatting proxy: its candidates and its choice among them, with the
// interleave groups of the version-4 accelerator (8-bit: 8 rows x 8 columns,
// 4-bit: 16 x 8, 16-bit: 8 x 4).

#include "weight_format/steps/ixo_data_format_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/steps/ixo_interleave_test_util.h"

namespace {

using zun_test::bytes_t;
using zun_test::concat;
using zun_test::hex_bytes;
using shape_t = std::vector<int32_t>;

// 4-bit values held one per byte, distinct enough to show their order.
bytes_t nibbles(size_t n) {
    // Only the low 4 bits survive the mask, so the values run from 0 to 15; a byte of 0x5C, for
    // example, becomes 0x0C.
    bytes_t bytes = zun_test::varied_bytes(n);
    for (uint8_t& b : bytes) {
        b &= 0x0F;
    }
    return bytes;
}

// Two 4-bit elements a byte, the first in the low bits.
bytes_t packed(const bytes_t& in) {
    // Half as many bytes as elements: 256 elements give 128 bytes. An odd last element would be
    // dropped, so callers pass even counts.
    bytes_t out(in.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // The shift binds tighter than the bitwise or, so the second element lands in the high
        // bits. Elements 1 and 2 give 0x21, and a lone 5 at element 8 ends up in byte 4 as 0x05.
        out[i] = static_cast<uint8_t>((in[2 * i] & 0x0F) | (in[2 * i + 1] & 0x0F) << 4);
    }
    return out;
}

// Zeros with a single marked byte, so the place where that byte turns up shows how the elements
// were ordered. The index is not checked and must be below n.
bytes_t with_byte(size_t n, size_t at, uint8_t value) {
    bytes_t bytes(n, 0);
    bytes[at] = value;
    return bytes;
}

// An 8 x 16 matrix whose row 0 is all 100 (the rest 0). Not interleaved, DBNC
// takes offsets 0 and 100: one zero block on offset 1, then one of 7 units on
// offset 0 (11 bytes). Interleaved, rows 0 and 4 of 16 bytes mix 100 and 0
// and need payloads, so that stream is longer.
bytes_t row_0_of_100() {
    // Rows are stored one after the other, so the first 16 of the 128 bytes are row 0.
    bytes_t bytes(128, 0);
    for (size_t j = 0; j < 16; ++j) {
        bytes[j] = 100;
    }
    return bytes;
}
// This is the form for signed data, which the table test sets on its input. It is 11 bytes long,
// one more than the all-zero streams below.
const char kRow0Dbnc[] = "80 00 00 00 23 00 00 64 00 F0 76";

// 128 zero bytes: one zero block of 8 units, on offset 0 for signed data, on
// offset 1 (0; offset 0 is 127) for unsigned data.
const char kZerosSigned[] = "80 00 00 00 23 00 00 00 00 77";
// The fixture tests further down expect this form because they leave is_signed as borrow_buffer
// gives it, while the table test sets the flag and expects the signed form.
const char kZerosUnsigned[] = "80 00 00 00 23 7F 00 00 00 F7";

// One case: the input, the settings and what must come out. Status and formatted are separate
// fields because they can disagree: an unknown compression mode returns an error and still leaves
// an interleaved result.
struct proxy_row {
    const char* name;
    bytes_t in;
    shape_t shape;
    // Bytes an element takes in the input. 4-bit data arrives unpacked, so those rows pair an
    // element size of 1 with a bit width of 4.
    int32_t elem_size;
    int32_t bit_width;
    bool enabled;
    ixo_data_compression_mode mode;
    unsigned int optimization;
    int status;
    bool formatted;
    bytes_t out;  // when formatted
    // 0 when the result is not a compressed stream, otherwise one of the two mark constants below.
    uint32_t compression;
    bool interleaved;
    const char* log = nullptr;  // at info level; null: not compared
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// proxy_row. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const proxy_row& row, std::ostream* os) { *os << row.name; }

// Holds no state: each row builds its own proxy, so the settings of one case cannot reach the
// next.
class IxoDataFormatProxy : public ::testing::TestWithParam<proxy_row> {};

TEST_P(IxoDataFormatProxy, Chooses) {
    const proxy_row& row = GetParam();
    auto proxy = zun_test::make_step<ixo_data_format_proxy>(IXO_DATA_FORMAT_PROXY);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->set_compression(row.enabled, row.mode), ZUN_NN_SUCCESS);
    EXPECT_EQ(proxy->set_optimization(row.optimization), ZUN_NN_SUCCESS);
    // The row is const and shared, so the buffer is built over a local copy that lives until the
    // last check on the output.
    bytes_t bytes = row.in;
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, row.shape, row.elem_size, row.bit_width);
    // The sign flag changes the DBNC stream: 128 zero bytes compress to kZerosSigned with it and
    // to kZerosUnsigned without it.
    in.is_signed = true;
    // Info level lets the lines about mode None into the captured log along with the errors.
    const zun_test::step_result result = zun_test::run_step(*proxy, in, zun_nn_logging::LEVEL_INFO);
    if (row.log != nullptr) {
        EXPECT_EQ(result.log, row.log);
    }
    EXPECT_EQ(result.status, row.status);
    // Starts as the opposite of the expected value, so a call that reports success without writing
    // its argument fails the check.
    bool formatted = !row.formatted;
    EXPECT_EQ(proxy->is_formatted(formatted), ZUN_NN_SUCCESS);
    // Fatal, because the checks that follow depend on which of the two outcomes occurred.
    ASSERT_EQ(formatted, row.formatted);
    const ixo_data_format_buffer out = zun_test::output_of(*proxy);
    // A refused input must leave no output data behind; the descriptive fields are not compared in
    // that case.
    if (!row.formatted) {
        EXPECT_EQ(out.data, nullptr);
        return;
    }
    EXPECT_EQ(zun_test::bytes_of(out), row.out);
    EXPECT_EQ(out.len, row.out.size());
    EXPECT_EQ(out.compression, row.compression);
    EXPECT_EQ(out.interleaved, row.interleaved);
    // The shape goes on describing the elements, not the stream: 128 zeros shaped 8 x 16 come out
    // as 10 bytes and are still 8 x 16.
    EXPECT_EQ(out.shape, row.shape);
    // The bit width is unchanged too, even for 4-bit data that enters as 256 bytes and leaves
    // packed into 128.
    EXPECT_EQ(out.bit_width, row.bit_width);
    EXPECT_TRUE(out.is_signed);
}

constexpr ixo_data_compression_mode kNone = IXO_DATA_COMPRESSION_NONE;
constexpr ixo_data_compression_mode kDbnc = IXO_DATA_COMPRESSION_DBNC;
constexpr ixo_data_compression_mode kBoth = IXO_DATA_COMPRESSION_BOTH;
// These names keep the long positional rows readable. The opposite outcomes are written as a plain
// false.
constexpr bool kEnabled = true;
constexpr bool kDisabled = false;
constexpr bool kFormatted = true;
constexpr bool kInterleaved = true;
constexpr uint32_t kMarkDbnc = FORMAT_COMPRESSION_DBNC;
constexpr uint32_t kMarkBfmc = FORMAT_COMPRESSION_BFMC;

// 128 bytes fill every shape they are paired with: 8 x 16, 4 x 32, 2 x 4 x 16, 8 x 4 x 2 x 2, and
// 8 x 4 elements of 4 bytes.
const bytes_t kVaried = zun_test::varied_bytes(128);
const bytes_t kNibbles = nibbles(256);
// The line is expected twice because two compress steps run, one on the plain data and one on the
// interleaved data.
const char kNoneInfoTwice[] =
    "INFO: Compression mode is set as None. No compressor used.\n\n"
    "INFO: Compression mode is set as None. No compressor used.\n\n";

// The rows pin down the choice. With compression off, interleaved data wins whenever there are
// enough rows for a group. With it on, a compressed stream is taken only if an interleaved
// compressed candidate exists as well; the shorter of the two wins and a tie goes to the
// interleaved one. Where compression gains nothing, as with kVaried, the uncompressed interleaved
// data is the result. Optimization 2 rules both streams out even when one is 11 bytes against 128.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatProxy,
    ::testing::Values(
        // 4 rows, fewer than a group: no interleaved compressed candidate, so
        // the DBNC candidate (far shorter than 64 bytes) is not taken either.
        proxy_row{"too_few_rows_8_bit",
                  with_byte(64, 5, 1),
                  {4, 16},
                  1,
                  8,
                  kEnabled,
                  kBoth,
                  0,
                  0,
                  kFormatted,
                  with_byte(64, 5, 1),
                  0,
                  false},
        proxy_row{"too_few_rows_4_bit",
                  nibbles(64),
                  {4, 16},
                  1,
                  4,
                  kEnabled,
                  kDbnc,
                  0,
                  0,
                  kFormatted,
                  packed(nibbles(64)),
                  0,
                  false},
        proxy_row{"compression_disabled_8_bit",
                  kVaried,
                  {8, 16},
                  1,
                  8,
                  kDisabled,
                  kBoth,
                  0,
                  0,
                  kFormatted,
                  interleave_oracle(kVaried, 8, 16, 8, 8, 1),
                  0,
                  kInterleaved},
        proxy_row{"compression_disabled_4_bit",
                  kNibbles,
                  {16, 16},
                  1,
                  4,
                  kDisabled,
                  kBoth,
                  0,
                  0,
                  kFormatted,
                  packed(interleave_oracle(kNibbles, 16, 16, 16, 8, 1)),
                  0,
                  kInterleaved},
        proxy_row{"compression_disabled_too_few_rows",
                  kVaried,
                  {4, 32},
                  1,
                  8,
                  kDisabled,
                  kBoth,
                  0,
                  0,
                  kFormatted,
                  kVaried,
                  0,
                  false},
        // Element (1, 0) = 5. Interleaved it is element 8 (packed byte 4),
        // otherwise element 16 (packed byte 8): BFMC streams of equal length,
        // and the interleaved one wins. DBNC would refuse 4-bit data.
        proxy_row{"mode_1_on_4_bit_takes_bfmc",
                  with_byte(256, 16, 5),
                  {16, 16},
                  1,
                  4,
                  kEnabled,
                  kDbnc,
                  0,
                  0,
                  kFormatted,
                  concat(hex_bytes("10 00 00 00 05"), bytes_t(12, 0)),
                  kMarkBfmc,
                  kInterleaved},
        proxy_row{"compressed_shorter_than_interleaved_compressed",
                  row_0_of_100(),
                  {8, 16},
                  1,
                  8,
                  kEnabled,
                  kDbnc,
                  0,
                  0,
                  kFormatted,
                  hex_bytes(kRow0Dbnc),
                  kMarkDbnc,
                  false},
        proxy_row{"optimization_2_takes_neither",
                  row_0_of_100(),
                  {8, 16},
                  1,
                  8,
                  kEnabled,
                  kDbnc,
                  2,
                  0,
                  kFormatted,
                  interleave_oracle(row_0_of_100(), 8, 16, 8, 8, 1),
                  0,
                  kInterleaved},
        // Zeros: both DBNC streams are 10 bytes; the interleaved one wins.
        proxy_row{"equal_lengths_take_the_interleaved",
                  bytes_t(128, 0),
                  {8, 16},
                  1,
                  8,
                  kEnabled,
                  kBoth,
                  0,
                  0,
                  kFormatted,
                  hex_bytes(kZerosSigned),
                  kMarkDbnc,
                  kInterleaved},
        proxy_row{"sixteen_bit_zeros",
                  bytes_t(128, 0),
                  {8, 8},
                  2,
                  16,
                  kEnabled,
                  kBoth,
                  0,
                  0,
                  kFormatted,
                  hex_bytes("80 00 00 00 24 00 00 00 00 7F"),
                  kMarkDbnc,
                  kInterleaved},
        proxy_row{"mode_0",
                  kVaried,
                  {8, 16},
                  1,
                  8,
                  kEnabled,
                  kNone,
                  0,
                  0,
                  kFormatted,
                  interleave_oracle(kVaried, 8, 16, 8, 8, 1),
                  0,
                  kInterleaved,
                  kNoneInfoTwice},
        // The compress steps hold no compressor and copy; the status tells.
        proxy_row{"unknown_mode",
                  kVaried,
                  {8, 16},
                  1,
                  8,
                  kEnabled,
                  static_cast<ixo_data_compression_mode>(9),
                  0,
                  ZUN_NN_ERR_UNSUPPORTED,
                  kFormatted,
                  interleave_oracle(kVaried, 8, 16, 8, 8, 1),
                  0,
                  kInterleaved,
                  "ERROR: Compression mode not supported. \n\nERROR: Compression mode not supported. \n\n"},
        proxy_row{"three_dimensions",
                  kVaried,
                  {2, 4, 16},
                  1,
                  8,
                  kEnabled,
                  kBoth,
                  0,
                  ZUN_NN_ERR_UNSUPPORTED,
                  false,
                  {},
                  0,
                  false,
                  "ERROR: ixo_data_format_interleave: shape must be 2D\n\n"},
        proxy_row{"three_dimensions_compression_disabled",
                  kVaried,
                  {2, 4, 16},
                  1,
                  8,
                  kDisabled,
                  kBoth,
                  0,
                  ZUN_NN_ERR_UNSUPPORTED,
                  false,
                  {},
                  0,
                  false},
        // No interleave groups for 32-bit data.
        proxy_row{"bit_width_32", kVaried, {8, 4}, 4, 32, kEnabled, kBoth, 0, ZUN_NN_ERR_INVALID, false, {}, 0, false}),
    zun_test_row_name());

// For tests that need several calls on one proxy, or calls that the table does not make.
class IxoDataFormatProxyState : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use mProxy
    // without checking it.
    void SetUp() override {
        mProxy = zun_test::make_step<ixo_data_format_proxy>(IXO_DATA_FORMAT_PROXY);
        ASSERT_NE(mProxy, nullptr);
        mProxy->set_compression(true, kBoth);
    }

    // Mind the two resets: mProxy->reset() clears the proxy's results and keeps its settings,
    // whereas mProxy.reset() destroys the proxy itself.
    std::unique_ptr<ixo_data_format_proxy> mProxy;
};

// The smart pipelines borrow every tile's result and use them all after the
// last call (run under the sanitizers, so a freed result shows).
TEST_F(IxoDataFormatProxyState, EveryResultStaysReadableUntilReset) {
    // The inputs take different paths: zeros end as a DBNC stream, varied bytes as uncompressed
    // interleaved data, and 4 rows as a plain copy. Zeros come again at the end, so equal results
    // from different calls must also coexist.
    std::vector<bytes_t> inputs = {bytes_t(128, 0), kVaried, with_byte(64, 5, 1), bytes_t(128, 0)};
    const std::vector<shape_t> shapes = {{8, 16}, {8, 16}, {4, 16}, {8, 16}};
    const std::vector<bytes_t> expected = {hex_bytes(kZerosUnsigned), interleave_oracle(kVaried, 8, 16, 8, 8, 1),
                                           with_byte(64, 5, 1), hex_bytes(kZerosUnsigned)};
    std::vector<ixo_data_format_buffer> results;
    for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(mProxy->process(zun_test::borrow_buffer(inputs[i], shapes[i])), ZUN_NN_SUCCESS);
        results.push_back(zun_test::output_of(*mProxy));
    }
    // The comparison waits until all calls are done. Checked inside the first loop, a result that
    // a later call overwrites would go unnoticed.
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(zun_test::bytes_of(results[i]), expected[i]) << "result " << i;
    }
    // From here on the collected results must not be read any more.
    EXPECT_EQ(mProxy->reset(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::is_cleared(zun_test::output_of(*mProxy)));
    // Usable again, with the settings kept.
    ASSERT_EQ(mProxy->process(zun_test::borrow_buffer(inputs[0], shapes[0])), ZUN_NN_SUCCESS);
    // The same 10-byte stream again shows that reset left compression switched on.
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*mProxy)), expected[0]);
}

// Taking the output moves the duty to free it from the proxy to the caller, so it must outlive
// both the next call and the proxy.
TEST_F(IxoDataFormatProxyState, ATakenResultBelongsToTheCaller) {
    bytes_t zeros(128, 0);
    ASSERT_EQ(mProxy->process(zun_test::borrow_buffer(zeros, {8, 16})), ZUN_NN_SUCCESS);
    ixo_data_format_buffer taken;
    // The second argument asks for ownership; the other tests only look at the output.
    ASSERT_EQ(mProxy->get_output(taken, true), ZUN_NN_SUCCESS);
    bytes_t varied = kVaried;
    ASSERT_EQ(mProxy->process(zun_test::borrow_buffer(varied, {8, 16})), ZUN_NN_SUCCESS);
    // Destroys the proxy, so anything it still owned is gone before the taken bytes are read.
    mProxy.reset();
    EXPECT_EQ(zun_test::bytes_of(taken), hex_bytes(kZerosUnsigned));
    // No proxy is left to free the bytes, so the test does it.
    taken.reset_format_buffer();
}

// Length, element size and shape agree (2 x 8 x 1 = 16), which leaves the missing data as the
// reason for the refusal.
TEST_F(IxoDataFormatProxyState, NoDataIsRefused) {
    ixo_data_format_buffer in;
    in.len = 16;
    in.elem_size = 1;
    in.bit_width = 8;
    in.shape = {2, 8};
    EXPECT_EQ(mProxy->process(in), ZUN_NN_ERR_INVALID);
}

TEST_F(IxoDataFormatProxyState, InterleaverCodes) {
    // The proxy's own type is among the refused ones, so a proxy cannot be made its own
    // interleaver.
    for (const ixo_data_format_type type : {IXO_DATA_FORMAT_DEINTERLEAVE, IXO_DATA_FORMAT_PACKING,
                                            IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D, IXO_DATA_FORMAT_PROXY}) {
        EXPECT_EQ(mProxy->set_interleaver(type), ZUN_NN_ERR_UNSUPPORTED) << type;
    }
    // The order matters: the convolution interleaver comes last and is therefore the one in force
    // for the process call below.
    for (const ixo_data_format_type type :
         {IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, IXO_DATA_FORMAT_INTERLEAVE, IXO_DATA_FORMAT_CONV_INTERLEAVE}) {
        EXPECT_EQ(mProxy->set_interleaver(type), ZUN_NN_SUCCESS) << type;
    }
    // The convolution interleaver sees [8, 4, 2, 2] as an 8 x 16 matrix.
    mProxy->set_compression(false, kBoth);
    bytes_t bytes = kVaried;
    // The default interleaver takes only two dimensions, as the three_dimensions row shows, so
    // this call depends on the selection made above.
    ASSERT_EQ(mProxy->process(zun_test::borrow_buffer(bytes, {8, 4, 2, 2})), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*mProxy);
    // 4 x 2 x 2 gives 16 columns, and with 8 x 8 groups the 8 rows make two groups side by side.
    EXPECT_EQ(zun_test::bytes_of(out), interleave_oracle(kVaried, 8, 16, 8, 8, 1));
    EXPECT_EQ(out.shape, (shape_t{8, 4, 2, 2}));
    EXPECT_TRUE(out.interleaved);
}

// The two halves of process on their own, after a process has set the
// groups and the modes.
TEST_F(IxoDataFormatProxyState, RunAllOptionsThenSelect) {
    bytes_t zeros(128, 0);
    bytes_t varied = kVaried;
    // Zeros are used first on purpose: if the later calls left this result in place, the output
    // would be a 10-byte stream instead of 128 interleaved bytes.
    ASSERT_EQ(mProxy->process(zun_test::borrow_buffer(zeros, {8, 16})), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer in = zun_test::borrow_buffer(varied, {8, 16});
    // Builds the candidates without choosing; the output is read only after select_best_option,
    // which gets the same input.
    ASSERT_EQ(mProxy->run_all_options(in), ZUN_NN_SUCCESS);
    EXPECT_EQ(mProxy->select_best_option(in), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*mProxy)), interleave_oracle(kVaried, 8, 16, 8, 8, 1));
}

}  // namespace
