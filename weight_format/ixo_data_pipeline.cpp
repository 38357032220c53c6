/*
 * Runs a weight buffer through a chain of formatting steps and keeps the last output as the
 * pipeline's result. Each step reads the bytes the step before it lends, so a step must keep its
 * output until the next one has read it. run_chain_into_result takes the last output and
 * set_result stores it, freeing the earlier result. The chain's steps are not owned here; the
 * destructor frees only the result's bytes.
 */
#include "weight_format/ixo_data_pipeline.h"

#include <string>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "weight_format/ixo_stdout_line.h"

namespace {

// Bit widths up to this are sub-byte data.
constexpr int kSubByteBits = 7;

constexpr vorn_version kLimitsVersion = 4;

}  // namespace

ixo_data_pipeline::ixo_data_pipeline() = default;

ixo_data_pipeline::~ixo_data_pipeline() { delete[] mResult.data; }

int ixo_data_pipeline::get_output(ixo_data_format_buffer& out, bool take) {
    out = mResult;
    if (take) {
        mResult.data = nullptr;
    }
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline::reset() {
    mResult.reset_format_buffer();
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline::set_property(ixo_data_pipeline_property property, unsigned int value) {
    if (property != IXO_DATA_PIPELINE_PROPERTY_COMPRESSION_MODE) {
        zun_nn_logging::error("ixo_data_pipeline_type not supported.\n");
        return ZUN_NN_ERR_INVALID;
    }
    mCompressionMode = value;
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline::set_optimization(unsigned int value) {
    mOptimization = value;
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline::add_format(ixo_data_format* step) {
    if (step == nullptr) {
        ixo_stdout_line("no ixo_data_format object to add.");
        return ZUN_NN_ERR_INVALID;
    }
    mChain.push_back(step);
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline::run_chain(ixo_data_format_buffer& work, bool take_last) {
    for (size_t i = 0; i < mChain.size(); ++i) {
        ZUN_RETURN_IF_ERROR(mChain[i]->process(work));
        // With three steps, outputs 0 and 1 stay with their steps and only the one at i = 2 (i + 1
        // == 3) is taken, when `take_last` is set.
        ZUN_RETURN_IF_ERROR(mChain[i]->get_output(work, take_last && i + 1 == mChain.size()));
    }
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline::run_chain_into_result(ixo_data_format_buffer work) {
    // Without this return `work` would still hold the caller's pointer, and set_result would make
    // the pipeline own and later free it.
    if (mChain.empty()) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(run_chain(work, true));
    set_result(work, work.data, work.len);
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline::validate_conv_buffer(const ixo_data_format_buffer& buffer, const char* owner) {
    int status = ZUN_NN_SUCCESS;
    if (buffer.data == nullptr) {
        ixo_stdout_line((std::string(owner) + ": buffer for conv pipeline has no data").c_str());
        status = ZUN_NN_ERR_INVALID;
    }
    if (buffer.shape.size() != 4) {
        ixo_stdout_line((std::string(owner) + ": buffer for conv pipeline should be 4D").c_str());
        status = ZUN_NN_ERR_INVALID;
    }
    return status;
}

int ixo_data_pipeline::reset_chain_steps() {
    int status = ZUN_NN_SUCCESS;
    for (ixo_data_format* step : mChain) {
        // OR-ing lets every step be reset even after one fails; a mixed value (1 | 2 = 3) says
        // only that something failed.
        status |= step->reset();
    }
    return status;
}

int ixo_data_pipeline::reset_steps(std::initializer_list<ixo_data_format*> steps) {
    int status = ZUN_NN_SUCCESS;
    for (ixo_data_format* step : steps) {
        status |= step != nullptr ? step->reset() : ZUN_NN_SUCCESS;
    }
    return status;
}

void ixo_data_pipeline::set_result(const ixo_data_format_buffer& record, uint8_t* bytes, uint32_t size) {
    // The old bytes must go before the assignment overwrites their pointer, so `record` and
    // `bytes` must not refer to the current result.
    mResult.reset_format_buffer();
    mResult = record;
    mResult.data = bytes;
    mResult.len = size;
}

const vorn_limits* ixo_data_pipeline::limits_v4() { return vorn_limits::get_vorn_limits(kLimitsVersion); }

ixo_data_compression_mode ixo_data_pipeline::mode_for_bits(int bits) const {
    const bool dbnc = mCompressionMode == IXO_DATA_COMPRESSION_DBNC || mCompressionMode == IXO_DATA_COMPRESSION_BOTH;
    // In the both mode, 4 bits give BFMC while 8 bits keep both; in the none mode, 4 bits stay
    // uncompressed.
    if (bits <= kSubByteBits && dbnc) {
        return IXO_DATA_COMPRESSION_BFMC;
    }
    return static_cast<ixo_data_compression_mode>(mCompressionMode);
}
