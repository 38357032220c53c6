/*
 * Lets a proxy step choose an encoding for each row tile, then joins the tiles into one blob.
 * process computes the splits, cuts the weight and offers the tiles to the proxy in turn; the list
 * only borrows their bytes, so the tile step and proxy must keep them until the blob is built.
 */
#include "weight_format/pipelines/ixo_data_pipeline_gemm_smart.h"

#include "ir/zun_nn_status.h"

namespace {

// Bit widths up to this are sub-byte data, which only BFMC takes.
constexpr int kSubByteBits = 7;

}  // namespace

ixo_data_pipeline_gemm_smart::ixo_data_pipeline_gemm_smart() = default;

ixo_data_pipeline_gemm_smart::~ixo_data_pipeline_gemm_smart() = default;

int ixo_data_pipeline_gemm_smart::init() {
    mTileStep = ixo_data_format::create_as<ixo_data_format_tile>(IXO_DATA_FORMAT_TILE);
    mProxy = ixo_data_format::create_as<ixo_data_format_proxy>(IXO_DATA_FORMAT_PROXY);
    if (mTileStep == nullptr || mProxy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return create_splitter();
}

int ixo_data_pipeline_gemm_smart::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(compute_splits());
    if (mProxy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int count = 0;
    ZUN_RETURN_IF_ERROR(cut_tiles(in, count));
    mProxy->set_optimization(mOptimization);
    int output_status = ZUN_NN_SUCCESS;
    for (int i = 0; i < count; ++i) {
        ixo_data_format_buffer tile;
        // Also reports a failed hand-over of the previous tile; the last tile's status goes to
        // build_result instead.
        ZUN_RETURN_IF_ERROR(mTileStep->get_tile(i, tile) | output_status);
        // A 4-bit tile gets BFMC, while an 8-bit tile gets the configured mode.
        const bool sub_byte = tile.bit_width <= kSubByteBits;
        mProxy->set_compression(
            true, sub_byte ? IXO_DATA_COMPRESSION_BFMC : static_cast<ixo_data_compression_mode>(mCompressionMode));
        ZUN_RETURN_IF_ERROR(mProxy->process(tile));
        bool formatted = false;
        mProxy->is_formatted(formatted);
        if (formatted) {
            // Overwrites the cut tile's record with the proxy's; otherwise `tile` still describes
            // the bytes as cut.
            output_status = mProxy->get_output(tile, false);
        }
        mTiles.add_borrowed(tile);
    }
    return build_result(in, in.interleaved, output_status);
}

int ixo_data_pipeline_gemm_smart::reset() {
    const int status = mProxy != nullptr ? mProxy->reset() : ZUN_NN_SUCCESS;
    return status | ixo_data_pipeline_gemm::reset();
}
