#ifndef IXO_DATA_PIPELINE_GEMM_H
#define IXO_DATA_PIPELINE_GEMM_H

#include <memory>
#include <vector>

#include "lowering/tiling/ixo_data_split_config.h"
#include "lowering/tiling/ixo_split_config.h"
#include "weight_format/ixo_data_format_buffer_list.h"
#include "weight_format/ixo_data_pipeline.h"
#include "weight_format/ixo_tiled_data_builder.h"
#include "weight_format/steps/ixo_data_format_tile.h"

// Base of the pipelines that format the constant operand of a matrix product
// (weight [M, K] against an input [N, K]) for the matrix engine: the M_max
// splitter cuts the weight into row tiles, the concrete pipeline formats
// each tile, and the tiles become one tiled blob:
//
//   [16360, 16] INT8  ->  tiles of rows [0, 8176), [8176, 16352) and
//   [16352, 16360)  ->  each formatted  ->  tiled blob of count 3
//
// The shapes and bit widths are set with the three info calls before every
// process; reset clears them. process starts from no tiles: the tiles and
// splits of an earlier call are dropped.
class ixo_data_pipeline_gemm : public ixo_data_pipeline {
public:
    ~ixo_data_pipeline_gemm() override;

    // The input shape [N, K], the weight shape [M, K] and the element bit
    // widths; 0.
    int set_input_info(const std::vector<int>& shape, int bits);
    int set_weight_info(const std::vector<int>& shape, int bits);
    int set_output_info(int bits);
    // The three bit widths non-zero and both shapes non-empty; otherwise the
    // line "Tensor information not set" on standard output and false.
    bool tensor_info_ready() const;

    // Frees the result, clears the shapes and bit widths, resets the tile
    // step, the chain steps and the builder, and empties the tile and split
    // lists (freeing the tile bytes the list owns). The OR of the statuses.
    int reset() override;

protected:
    ixo_data_pipeline_gemm();

    // Creates the splitter (5 when it cannot be had) and clears the builder.
    int create_splitter();
    // Drops the tiles and splits of an earlier call, then: 7 unless
    // tensor_info_ready; 5 for a weight shape of fewer than two entries or
    // no splitter; the splitter's statuses.
    int compute_splits();
    // 7 for no split, 5 without the tile step; the tile step's statuses on
    // `in` cut by the splits; `count` tiles.
    int cut_tiles(const ixo_data_format_buffer& in, int& count);
    // The tiled blob of the tile list (`status` ORed in: the last hand-over
    // of a tile) as the result, with `in`'s record marked tiled and
    // `interleaved` as given.
    int build_result(const ixo_data_format_buffer& in, bool interleaved, int status);

    std::vector<int> mInputInfo;
    std::vector<int> mWeightInfo;
    int mInputBits = 0;
    int mWeightBits = 0;
    int mOutputBits = 0;
    ixo_data_format_buffer_list mTiles;
    ixo_split_config_list mSplits;
    std::unique_ptr<ixo_data_format_tile> mTileStep;
    ixo_tiled_data_builder mBuilder;
    std::unique_ptr<ixo_data_split_config> mSplitConfig;
};

#endif
