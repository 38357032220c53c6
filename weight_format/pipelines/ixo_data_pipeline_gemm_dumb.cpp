/*
 * Formats each row tile of a matrix weight through one fixed chain and joins the results into a
 * blob. process computes the splits, sets the steps for the weight's bit width, cuts the tiles,
 * rebuilds the chain and then runs the tiles through it one at a time. Since the steps are reused
 * from tile to tile, ownership of each output moves to mTiles before the next tile starts.
 */
#include "weight_format/pipelines/ixo_data_pipeline_gemm_dumb.h"

#include <initializer_list>

#include "ir/zun_nn_status.h"

ixo_data_pipeline_gemm_dumb::ixo_data_pipeline_gemm_dumb() = default;

ixo_data_pipeline_gemm_dumb::~ixo_data_pipeline_gemm_dumb() = default;

int ixo_data_pipeline_gemm_dumb::init() {
    mTileStep = ixo_data_format::create_as<ixo_data_format_tile>(IXO_DATA_FORMAT_TILE);
    mInterleave = ixo_data_format::create_as<ixo_data_format_interleave>(IXO_DATA_FORMAT_INTERLEAVE);
    mPacking = ixo_data_format::create_as<ixo_data_format_packing>(IXO_DATA_FORMAT_PACKING);
    mCompress = ixo_data_format::create_as<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS);
    if (mTileStep == nullptr || mInterleave == nullptr || mPacking == nullptr || mCompress == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return create_splitter();
}

int ixo_data_pipeline_gemm_dumb::configure_steps(int bits) {
    const vorn_limits* limits = limits_v4();
    if (limits == nullptr || mInterleave == nullptr || mCompress == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The group sizes depend on the element width, so they are looked up again in each process
    // call.
    mInterleave->set_interleave_rows(limits->get_interleave_rows(bits));
    mInterleave->set_interleave_cols(limits->get_interleave_cols(bits));
    // A fresh compressor list: the mode is added to what the step holds.
    mCompress->reset();
    return mCompress->set_compression_mode(mode_for_bits(bits));
}

int ixo_data_pipeline_gemm_dumb::process(const ixo_data_format_buffer& in) {
    ZUN_RETURN_IF_ERROR(compute_splits());
    ZUN_RETURN_IF_ERROR(configure_steps(in.bit_width));
    int count = 0;
    ZUN_RETURN_IF_ERROR(cut_tiles(in, count));
    // Without this, a second process call would append the same three steps again and format each
    // tile twice.
    mChain.clear();
    int status = ZUN_NN_SUCCESS;
    for (ixo_data_format* step :
         std::initializer_list<ixo_data_format*>{mInterleave.get(), mPacking.get(), mCompress.get()}) {
        status |= add_format(step);
    }
    ZUN_RETURN_IF_ERROR(status);
    for (int i = 0; i < count; ++i) {
        ixo_data_format_buffer tile;
        ZUN_RETURN_IF_ERROR(mTileStep->get_tile(i, tile));
        // run_chain replaces `tile` with the chain's output, which add_owned then makes the list
        // responsible for freeing.
        ZUN_RETURN_IF_ERROR(run_chain(tile, true));
        mTiles.add_owned(tile);
    }
    // Errors have already returned from the loop, so no status is pending.
    return build_result(in, true, ZUN_NN_SUCCESS);
}

int ixo_data_pipeline_gemm_dumb::reset() {
    reset_steps({mInterleave.get(), mPacking.get(), mCompress.get()});
    // Emptied first, so the base reset finds no chain steps left to reset.
    mChain.clear();
    ixo_data_pipeline_gemm::reset();
    return ZUN_NN_SUCCESS;
}
