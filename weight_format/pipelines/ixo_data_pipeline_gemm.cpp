/*
 * Supplies the stages that the matrix-product pipelines call from their process. compute_splits
 * turns the stored shapes and bit widths into row splits, cut_tiles applies them to the weight,
 * and build_result joins the formatted tiles into one blob. Between the last two, the concrete
 * pipeline fills mTiles. The order matters because mSplits and mTiles carry the results from stage
 * to stage.
 */
#include "weight_format/pipelines/ixo_data_pipeline_gemm.h"

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_stdout_line.h"

ixo_data_pipeline_gemm::ixo_data_pipeline_gemm() = default;

ixo_data_pipeline_gemm::~ixo_data_pipeline_gemm() = default;

int ixo_data_pipeline_gemm::set_input_info(const std::vector<int>& shape, int bits) {
    mInputInfo = shape;
    mInputBits = bits;
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_gemm::set_weight_info(const std::vector<int>& shape, int bits) {
    mWeightInfo = shape;
    mWeightBits = bits;
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_gemm::set_output_info(int bits) {
    mOutputBits = bits;
    return ZUN_NN_SUCCESS;
}

bool ixo_data_pipeline_gemm::tensor_info_ready() const {
    // Zero means a width is unset, the state reset restores, so a forgotten info call is caught
    // here.
    if (mInputBits != 0 && mWeightBits != 0 && mOutputBits != 0 && !mInputInfo.empty() && !mWeightInfo.empty()) {
        return true;
    }
    ixo_stdout_line("Tensor information not set");
    return false;
}

int ixo_data_pipeline_gemm::create_splitter() {
    mSplitConfig.reset(ixo_data_split_config::create(SPLIT_CONFIG_M_MAX));
    mBuilder.reset();
    return mSplitConfig != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int ixo_data_pipeline_gemm::compute_splits() {
    // The list may hold tiles borrowed from the tile step, so it is emptied before that step is
    // reset.
    mTiles.clear();
    mSplits.clear();
    if (mTileStep != nullptr) {
        mTileStep->reset();
    }
    if (!tensor_info_ready()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    if (mWeightInfo.size() < 2 || mSplitConfig == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // M and K come from the weight shape and N from the input shape, whose K is not read. Index 0
    // of the input exists because tensor_info_ready refused an empty shape.
    const int status =
        mSplitConfig->set_MKN(mWeightInfo[0], mWeightInfo[1], mInputInfo[0], mWeightBits, mInputBits, mOutputBits);
    return status | mSplitConfig->compute_MxK_splits(mSplits);
}

int ixo_data_pipeline_gemm::cut_tiles(const ixo_data_format_buffer& in, int& count) {
    if (mSplits.empty()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    if (mTileStep == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int status = mTileStep->set_tile_config(mSplits);
    ZUN_RETURN_IF_ERROR(status | mTileStep->process(in));
    count = mTileStep->get_tile_count();
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_gemm::build_result(const ixo_data_format_buffer& in, bool interleaved, int status) {
    // The builder runs even when `status` holds an error; the OR then stops the result from being
    // taken.
    ZUN_RETURN_IF_ERROR(mBuilder.process(mTiles.buffers(), mSplits) | status);
    ixo_data_format_buffer record = in;
    record.tiled = true;
    record.interleaved = interleaved;
    take_blob(record, mBuilder);
    return ZUN_NN_SUCCESS;
}

int ixo_data_pipeline_gemm::reset() {
    mInputInfo.clear();
    mWeightInfo.clear();
    mInputBits = 0;
    mWeightBits = 0;
    mOutputBits = 0;
    const int status = reset_steps({mTileStep.get()}) | reset_chain_steps() | mBuilder.reset();
    mTiles.clear();
    mSplits.clear();
    return status | ixo_data_pipeline::reset();
}
