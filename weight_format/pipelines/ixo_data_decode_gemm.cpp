/*
 * Decodes a tiled matrix weight by cutting the blob into tiles, running each through a chain
 * suited to its marks, and merging the decoded tiles into one matrix. The tile list bridges the
 * two halves: decode_tile fills it in blob order, then the parser and the detile step read it.
 * create_tiled_steps must have succeeded before decode_tiled, which also needs the limits to
 * choose the interleave groups.
 */
#include "weight_format/pipelines/ixo_data_decode_gemm.h"

#include <new>
#include <vector>

#include "ir/zun_nn_status.h"

ixo_data_decode_gemm::ixo_data_decode_gemm() = default;

ixo_data_decode_gemm::~ixo_data_decode_gemm() = default;

int ixo_data_decode_gemm::reset() { return reset_chain_steps() | ixo_data_pipeline::reset(); }

int ixo_data_decode_gemm::create_deinterleave(int rows, int cols) {
    mDeinterleave = ixo_data_format::create_as<ixo_data_format_deinterleave>(IXO_DATA_FORMAT_DEINTERLEAVE);
    if (mDeinterleave == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    mDeinterleave->set_interleave_rows(rows);
    return mDeinterleave->set_interleave_cols(cols);
}

int ixo_data_decode_gemm::create_tiled_steps(bool depacking) {
    // 0 x 0 is a placeholder; decode_tiled sets the groups from the limits and the bit width
    // before the first tile.
    ZUN_RETURN_IF_ERROR(create_deinterleave(0, 0));
    mDetile = ixo_data_format::create_as<ixo_data_format_detile>(IXO_DATA_FORMAT_DETILE);
    mDecompress.reset(ixo_data_format::create(IXO_DATA_FORMAT_DECOMPRESS));
    // Whether this step exists is what later decides if decode_tile adds depacking, so no separate
    // version flag is kept.
    if (depacking) {
        mDepacking.reset(ixo_data_format::create(IXO_DATA_FORMAT_DEPACKING));
    }
    mParser.reset(new (std::nothrow) ixo_tiled_parser());
    const bool made = mDetile != nullptr && mDecompress != nullptr && mParser != nullptr;
    return made && (!depacking || mDepacking != nullptr) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

int ixo_data_decode_gemm::reset_tiled() {
    mTiles.clear();
    mRanges.clear();
    return reset_steps({mDeinterleave.get(), mDetile.get(), mDecompress.get(), mDepacking.get()});
}

int ixo_data_decode_gemm::decode_tile(const ixo_data_format_buffer& tile) {
    mChain.clear();
    if (tile.compression == FORMAT_COMPRESSION_DBNC || tile.compression == FORMAT_COMPRESSION_BFMC) {
        ZUN_RETURN_IF_ERROR(add_format(mDecompress.get()));
    }
    if (mDepacking != nullptr) {
        ZUN_RETURN_IF_ERROR(add_format(mDepacking.get()));
    }
    if (tile.interleaved) {
        ZUN_RETURN_IF_ERROR(add_format(mDeinterleave.get()));
    }
    // Reached only by a tile with neither codec, not interleaved, in a decoder without depacking.
    // Its list entry points into the formatted blob, which must stay alive until the tiles are
    // merged.
    if (mChain.empty()) {
        mTiles.add_borrowed(tile);  // stored plain: the blob's bytes as they are
        return ZUN_NN_SUCCESS;
    }
    ixo_data_format_buffer work = tile;
    // The tile's bytes pass to the list as owned, because the next tile runs through the same
    // steps.
    ZUN_RETURN_IF_ERROR(run_chain(work, true));
    mTiles.add_owned(work);
    return ZUN_NN_SUCCESS;
}

int ixo_data_decode_gemm::decode_tiled(const ixo_data_format_buffer& formatted, const vorn_limits* limits,
                                       int untiled) {
    // Returns before the tile list is touched, with a status the caller picks for a weight that is
    // not tiled.
    if (!formatted.tiled) {
        return untiled;
    }
    if (formatted.shape.size() < 2) {
        return ZUN_NN_ERR_INVALID;
    }
    mTiles.clear();
    mRanges.clear();
    if (limits == nullptr || mDeinterleave == nullptr || mDetile == nullptr || mDecompress == nullptr ||
        mParser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = mDeinterleave->set_interleave_rows(limits->get_interleave_rows(formatted.bit_width));
    status |= mDeinterleave->set_interleave_cols(limits->get_interleave_cols(formatted.bit_width));
    std::vector<ixo_data_format_buffer> tiles;
    ZUN_RETURN_IF_ERROR(status | mParser->process(formatted, tiles));
    // Tiles have to be added in blob order, since the layout below derives each position from the
    // tiles before it.
    for (const ixo_data_format_buffer& tile : tiles) {
        ZUN_RETURN_IF_ERROR(decode_tile(tile));
    }
    // The ranges are worked out from the decoded tiles and must reach the detile step before it
    // merges them; ranges and tiles correspond by index.
    ZUN_RETURN_IF_ERROR(mParser->generate_tile_config(mRanges, mTiles.buffers()));
    ZUN_RETURN_IF_ERROR(mDetile->set_tile_config(mRanges));
    ZUN_RETURN_IF_ERROR(mDetile->process_detile(mTiles.buffers()));
    ixo_data_format_buffer matrix;
    // The array is taken from the detile step and handed straight to the result, so the matrix is
    // not copied again.
    mDetile->get_output(matrix, true);
    set_result(matrix, matrix.data, matrix.len);
    return ZUN_NN_SUCCESS;
}
