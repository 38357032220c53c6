/*
 * Builds several stored forms of the same data with its own sub-steps and keeps the one chosen by
 * comparing lengths. process configures the sub-steps, run_all_options fills the candidate
 * buffers, and select_best_option moves the winner into the output. The candidates are borrowed
 * views of bytes held by the sub-steps, so they are cleared before a sub-step runs again or is
 * replaced. Outputs of earlier calls are set aside rather than freed, which keeps pointers handed
 * to callers usable until reset.
 */
#include "weight_format/steps/ixo_data_format_proxy.h"

#include "ir/zun_nn_status.h"
#include "lowering/limits/vorn_limits.h"

namespace {

// The accelerator whose interleave groups the proxy follows.
constexpr vorn_version kLimitsVersion = 4;

// Bit widths up to this are sub-byte data.
constexpr int kSubByteBits = 7;

// The optimization setting that takes compressed data only when it is also
// interleaved.
constexpr unsigned int kOnlyInterleavedCompression = 2;

}  // namespace

ixo_data_format_proxy::ixo_data_format_proxy() : ixo_data_format(IXO_DATA_FORMAT_PROXY) {}

int ixo_data_format_proxy::init() {
    // Set aside first, so that results a caller borrowed before a repeated init stay valid.
    keep_output();
    ixo_data_format::init();
    mInterleaverType = IXO_DATA_FORMAT_INTERLEAVE;
    mInterleaver = create_as<ixo_data_format_interleave>(IXO_DATA_FORMAT_INTERLEAVE);
    mCompress1 = create_as<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    mCompress2 = create_as<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    mPacking = create_as<ixo_data_format_packing>(IXO_DATA_FORMAT_PACKING);
    clear_candidates();
    return steps_ready() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

int ixo_data_format_proxy::set_interleaver(ixo_data_format_type type) {
    if (type != IXO_DATA_FORMAT_INTERLEAVE && type != IXO_DATA_FORMAT_CONV_INTERLEAVE &&
        type != IXO_DATA_FORMAT_CONVTRANSPOSE_INTERLEAVE) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    mInterleaverType = type;
    clear_candidates();  // the interleave candidate lives in the old interleaver
    mInterleaver = create_as<ixo_data_format_interleave>(type);
    return mInterleaver != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

// Only stores the settings; the mode reaches the compressors at the next process.
int ixo_data_format_proxy::set_compression(bool enabled, ixo_data_compression_mode mode) {
    mCompressionEnabled = enabled;
    mMode = mode;
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_proxy::set_optimization(unsigned int value) {
    mOptimization = value;
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_proxy::is_formatted(bool& out) const {
    out = mFormatted;
    return ZUN_NN_SUCCESS;
}

// Ends the life of all results borrowed so far, both the kept ones and the current output.
int ixo_data_format_proxy::reset() {
    clear_candidates();
    for (ixo_data_format* step :
         {static_cast<ixo_data_format*>(mInterleaver.get()), static_cast<ixo_data_format*>(mCompress1.get()),
          static_cast<ixo_data_format*>(mCompress2.get()), static_cast<ixo_data_format*>(mPacking.get())}) {
        // A step is null before init or after a failed creation, and reset must still work then.
        if (step != nullptr) {
            step->reset();
        }
    }
    mKept.clear();
    release_output();
    return ZUN_NN_SUCCESS;
}

int ixo_data_format_proxy::process(const ixo_data_format_buffer& in) {
    if (in.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    clear_candidates();
    if (!steps_ready()) {
        return ZUN_NN_ERR_FAILED;
    }
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Set on each call because the groups depend on this input's bit width, and because a replaced
    // interleaver starts without them.
    int status = mInterleaver->set_interleave_rows(limits->get_interleave_rows(in.bit_width));
    status |= mInterleaver->set_interleave_cols(limits->get_interleave_cols(in.bit_width));
    // DBNC does not take sub-byte data.
    const bool dbnc = mMode == IXO_DATA_COMPRESSION_DBNC || mMode == IXO_DATA_COMPRESSION_BOTH;
    // For 4-bit data both DBNC and BOTH become BFMC, while a mode without DBNC passes through
    // unchanged.
    status |= set_compress_modes(in.bit_width <= kSubByteBits && dbnc ? IXO_DATA_COMPRESSION_BFMC : mMode);
    status |= run_all_options(in);
    // Runs even after a failure, so a caller has to check the status as well as is_formatted: an
    // error may come with a chosen result.
    select_best_option(in);
    return status;
}

int ixo_data_format_proxy::set_compress_modes(ixo_data_compression_mode mode) {
    // Appending the mode on every call would run one more pair of
    // compressors per call (the same result, ever slower); a fresh list
    // keeps a run of tiles linear.
    mCompress1->reset();
    mCompress2->reset();
    // The bitwise OR makes sure both compressors get the mode; a short-circuiting operator would
    // skip the second.
    return mCompress1->set_compression_mode(mode) | mCompress2->set_compression_mode(mode);
}

// Called on its own, this works with the groups and compression modes the sub-steps already hold,
// since only process sets them.
int ixo_data_format_proxy::run_all_options(const ixo_data_format_buffer& in) {
    clear_candidates();
    if (!steps_ready()) {
        return ZUN_NN_ERR_FAILED;
    }
    const int interleaved = mInterleaver->process(in);
    if (interleaved == ZUN_NN_SUCCESS) {
        mInterleaver->get_output(mInterleaved, false);
    }
    if (!mCompressionEnabled) {
        // The interleave candidate alone, packed, is what is taken.
        ZUN_RETURN_IF_ERROR(interleaved);
        const int packed = mPacking->process(mInterleaved);
        // Dropped before the status test, so a failed packing leaves length 0 and the selection
        // reports nothing formatted.
        mInterleaved = ixo_data_format_buffer();
        ZUN_RETURN_IF_ERROR(packed);
        return mPacking->get_output(mInterleaved, false);
    }
    const int packed = mPacking->process(in);
    ZUN_RETURN_IF_ERROR(interleaved);
    ZUN_RETURN_IF_ERROR(packed);
    mPacking->get_output(mPacked, false);
    ZUN_RETURN_IF_ERROR(mCompress1->process(mPacked));
    mCompress1->get_output(mCompressed, false);
    // The interleaver succeeded but only copied. mPacking still holds the packed input, which is
    // what the selection falls back to.
    if (!mInterleaved.interleaved) {
        return ZUN_NN_SUCCESS;
    }
    mPacked = ixo_data_format_buffer();  // packing again frees these bytes
    // The input here belongs to mInterleaver, so packing can release its own previous output
    // without losing what it reads.
    ZUN_RETURN_IF_ERROR(mPacking->process(mInterleaved));
    mPacking->get_output(mInterleaved, false);
    ZUN_RETURN_IF_ERROR(mCompress2->process(mInterleaved));
    return mCompress2->get_output(mInterleavedCompressed, false);
}

int ixo_data_format_proxy::select_best_option(const ixo_data_format_buffer&) {
    keep_output();
    mFormatted = true;
    const uint32_t a = mInterleaved.len;
    const uint32_t c = mCompressed.len;
    const uint32_t d = mInterleavedCompressed.len;
    // With a = 100, c = 80 and d = 70 this takes d, and a tie between c and d also goes to d. With
    // c = 60 and d = 70 the next branch takes c, but under kOnlyInterleavedCompression neither is
    // taken and the uncompressed packing wins, even though d is below a.
    if (d <= c && d != 0 && d < a) {
        take_output(*mCompress2);
    } else if (c <= d && c != 0 && c < a && mOptimization != kOnlyInterleavedCompression) {
        take_output(*mCompress1);
    } else if (a == 0) {
        mFormatted = false;
    } else {
        take_output(*mPacking);
        // A packing that failed on this call left nothing to take.
        mFormatted = mOutput.data != nullptr;
    }
    return ZUN_NN_SUCCESS;
}

void ixo_data_format_proxy::keep_output() {
    if (mOutput.data != nullptr) {
        mKept.emplace_back(mOutput.data);
        // The kept list now owns the bytes, so mOutput must let go of the pointer or they would
        // have two owners.
        mOutput.data = nullptr;
    }
    mOutput.reset_format_buffer();
}

bool ixo_data_format_proxy::steps_ready() const {
    return mInterleaver != nullptr && mCompress1 != nullptr && mCompress2 != nullptr && mPacking != nullptr;
}

// Passing true hands the bytes over to mOutput, so they outlive the sub-step's next run.
void ixo_data_format_proxy::take_output(ixo_data_format& step) { step.get_output(mOutput, true); }

void ixo_data_format_proxy::clear_candidates() {
    for (ixo_data_format_buffer* candidate : {&mInterleaved, &mPacked, &mCompressed, &mInterleavedCompressed}) {
        *candidate = ixo_data_format_buffer();
    }
}
