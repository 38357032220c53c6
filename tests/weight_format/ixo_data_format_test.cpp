/*
 * Checks the step factory and the output rules that steps share through their base class. The
 * factory tests go through the type codes and expect a step that reports its code and starts with
 * a cleared output, or null for codes that have no step. A small step with a failing init shows
 * that a half-made step is deleted rather than returned. The remaining tests run a packing step
 * through process, get_output and reset, and follow who owns the output bytes: the step keeps them
 * until they are taken, replaced by the next process, or freed by reset.
 */
#include "weight_format/ixo_data_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "weight_format/steps/ixo_data_format_decompress.h"
#include "weight_format/steps/ixo_data_format_deinterleave.h"
#include "weight_format/steps/ixo_data_format_interleave.h"
#include "weight_format/steps/ixo_data_format_packing.h"

namespace {

using zun_test::bytes_t;

// The flags say which of the step classes the test can tell apart is expected. With none set, the
// row checks only that a step exists, carries its code and has a clear output.
struct factory_row {
    ixo_data_format_type type;
    bool from_interleave;          // an ixo_data_format_interleave
    bool from_deinterleave;        // an ixo_data_format_deinterleave
    bool from_decompress = false;  // an ixo_data_format_decompress
};
// Prints the numeric code, so a failing row can be matched to the enum value.
void PrintTo(const factory_row& row, std::ostream* os) { *os << "code_" << static_cast<int>(row.type); }

class IxoDataFormatCreate : public ::testing::TestWithParam<factory_row> {};

// Comparing each cast with its flag works both ways: a missing class fails, and so does an
// unexpected one.
TEST_P(IxoDataFormatCreate, GivesAnInitialisedStepOfThatCode) {
    const factory_row& row = GetParam();
    std::unique_ptr<ixo_data_format> step(ixo_data_format::create(row.type));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->type(), row.type);
    EXPECT_EQ(dynamic_cast<ixo_data_format_interleave*>(step.get()) != nullptr, row.from_interleave);
    EXPECT_EQ(dynamic_cast<ixo_data_format_deinterleave*>(step.get()) != nullptr, row.from_deinterleave);
    EXPECT_EQ(dynamic_cast<ixo_data_format_decompress*>(step.get()) != nullptr, row.from_decompress);
    ixo_data_format_buffer out;
    // The tile step refuses get_output with a line; its output is as clear.
    zun_test::captured_log([&] { step->get_output(out, false); });
    EXPECT_TRUE(zun_test::is_cleared(out));
}

// The plain, convolution and transposed-convolution codes lead to the same interleave or
// deinterleave classes, whereas the 2D-to-1D code must not be an ixo_data_format_interleave.
INSTANTIATE_TEST_SUITE_P(
    Codes, IxoDataFormatCreate,
    ::testing::Values(
        factory_row{IXO_DATA_FORMAT_COMPRESS, false, false}, factory_row{IXO_DATA_FORMAT_DBNC_COMPRESSOR, false, false},
        factory_row{IXO_DATA_FORMAT_BFMC_COMPRESSOR, false, false},
        factory_row{IXO_DATA_FORMAT_DECOMPRESS, false, false, true},
        factory_row{IXO_DATA_FORMAT_DECOMPRESS_DBNC, false, false, true},
        factory_row{IXO_DATA_FORMAT_DECOMPRESS_BFMC, false, false, true},
        factory_row{IXO_DATA_FORMAT_PACKING, false, false}, factory_row{IXO_DATA_FORMAT_DEPACKING, false, false},
        factory_row{IXO_DATA_FORMAT_INTERLEAVE, true, false}, factory_row{IXO_DATA_FORMAT_DEINTERLEAVE, false, true},
        factory_row{IXO_DATA_FORMAT_TILE, false, false}, factory_row{IXO_DATA_FORMAT_DETILE, false, false},
        factory_row{IXO_DATA_FORMAT_SLICE_CSL, false, false}, factory_row{IXO_DATA_FORMAT_DESLICE_CSL, false, false},
        factory_row{IXO_DATA_FORMAT_SLICE_CSF, false, false}, factory_row{IXO_DATA_FORMAT_DESLICE_CSF, false, false},
        factory_row{IXO_DATA_FORMAT_PROXY, false, false}, factory_row{IXO_DATA_FORMAT_CONV_INTERLEAVE, true, false},
        factory_row{IXO_DATA_FORMAT_CONV_DEINTERLEAVE, false, true},
        factory_row{IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE, true, false},
        factory_row{IXO_DATA_FORMAT_CONVTRANSPOSE_DEINTERLEAVE, false, true},
        factory_row{IXO_DATA_FORMAT_INTERLEAVE_2D_TO_1D, false, false},
        factory_row{IXO_DATA_FORMAT_INVERT, false, false}),
    zun_test_printed_name());

// The casts build enum values the table has no step for. Holding the result in a unique_ptr means
// that a step returned by mistake is still deleted.
TEST(IxoDataFormatCreate, NoStepForSixteenOrCodesOutsideTheTable) {
    for (const int code : {16, 24, 25, -1, 1000}) {
        std::unique_ptr<ixo_data_format> step(ixo_data_format::create(static_cast<ixo_data_format_type>(code)));
        EXPECT_EQ(step, nullptr) << "code " << code;
    }
}

// A step whose init fails, counting its destructions.
class failing_init_step : public ixo_data_format {
public:
    // The counter belongs to the test and is held by reference, since the step no longer exists
    // when the count is read.
    explicit failing_init_step(int& deleted) : ixo_data_format(IXO_DATA_FORMAT_PACKING), mDeleted(deleted) {}
    ~failing_init_step() override { ++mDeleted; }
    int init() override { return ZUN_NN_ERR_FAILED; }
    int process(const ixo_data_format_buffer&) override { return ZUN_NN_SUCCESS; }
    using ixo_data_format::initialised;

private:
    int& mDeleted;
};

// Exactly one destruction is expected: zero would mean a leaked step. The using declaration in the
// test class makes initialised callable from here.
TEST(IxoDataFormatCreate, FailingInitDeletesTheStepAndGivesNull) {
    int deleted = 0;
    EXPECT_EQ(failing_init_step::initialised(std::make_unique<failing_init_step>(deleted)), nullptr);
    EXPECT_EQ(deleted, 1);
}

// Packing copies 8-bit data, so it shows the output rules of the base.
class IxoDataFormatOutput : public ::testing::Test {
protected:
    // Leaves each test with a step that has already processed mBytes and holds an output nobody
    // has taken.
    void SetUp() override {
        mStep = zun_test::make_step<ixo_data_format_packing>(IXO_DATA_FORMAT_PACKING);
        ASSERT_NE(mStep, nullptr);
        ASSERT_EQ(mStep->process(zun_test::borrow_buffer(mBytes, {2, 2})), ZUN_NN_SUCCESS);
    }

    bytes_t mBytes = {9, 8, 7, 6};
    std::unique_ptr<ixo_data_format_packing> mStep;
};

// With true, get_output passes ownership to the caller. The step then forgets the pointer but
// keeps length and shape, so a later borrow gets null data with a length of 4; callers must test
// data, not len.
TEST_F(IxoDataFormatOutput, TakeHandsTheBytesOverAndABorrowAfterwardsSeesNone) {
    ixo_data_format_buffer taken;
    ASSERT_EQ(mStep->get_output(taken, true), ZUN_NN_SUCCESS);
    ASSERT_NE(taken.data, nullptr);
    // The output is a separate copy, not the input pointer passed through.
    EXPECT_NE(taken.data, mBytes.data());
    EXPECT_EQ(zun_test::bytes_of(taken), mBytes);

    ixo_data_format_buffer borrowed;
    ASSERT_EQ(mStep->get_output(borrowed, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(borrowed.data, nullptr);
    EXPECT_EQ(borrowed.len, 4u);
    EXPECT_EQ(borrowed.shape, (std::vector<int32_t>{2, 2}));

    mStep.reset();  // the step's destruction must leave the taken bytes alone
    EXPECT_EQ(zun_test::bytes_of(taken), mBytes);
    // The taker owns the bytes now and must free them, as the buffer's destructor does not.
    taken.reset_format_buffer();
}

TEST_F(IxoDataFormatOutput, BorrowedBytesStayTheStepsUntilTheNextProcess) {
    // A borrowed view: its pointer is valid only until the next process call, so first is not read
    // after that.
    const ixo_data_format_buffer first = zun_test::output_of(*mStep);
    EXPECT_EQ(zun_test::bytes_of(first), mBytes);
    // The second call frees the first output (the leak check would see it
    // otherwise) and makes a new one.
    bytes_t other = {1, 2};
    // Other bytes and another size than the first input, so a stale output could not pass the
    // comparison.
    ASSERT_EQ(mStep->process(zun_test::borrow_buffer(other, {1, 2})), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(zun_test::output_of(*mStep)), other);
}

// Reset clears the result, not the step itself, which can process again without being made anew.
TEST_F(IxoDataFormatOutput, ResetFreesTheOutputAndZeroesItsHeader) {
    EXPECT_EQ(mStep->reset(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::is_cleared(zun_test::output_of(*mStep)));
    // Still usable.
    EXPECT_EQ(mStep->process(zun_test::borrow_buffer(mBytes, {2, 2})), ZUN_NN_SUCCESS);
}

// The caller's buffer is simply overwritten. Whoever passes one that owns bytes must free them
// first, or they leak; here the old pointer belongs to a vector, so freeing it would be an error.
TEST_F(IxoDataFormatOutput, GetOutputOverwritesWithoutFreeing) {
    bytes_t mine = {5};
    ixo_data_format_buffer out = zun_test::borrow_buffer(mine, {1, 1});
    ASSERT_EQ(mStep->get_output(out, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test::bytes_of(out), mBytes);
    EXPECT_EQ(mine, (bytes_t{5}));  // not freed (the vector still owns it)
}

}  // namespace
