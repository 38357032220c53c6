#ifndef IXO_DATA_DECODE_GEMM_H
#define IXO_DATA_DECODE_GEMM_H

#include <memory>

#include "lowering/tiling/ixo_split_config.h"
#include "weight_format/ixo_data_format_buffer_list.h"
#include "weight_format/ixo_data_pipeline.h"
#include "weight_format/ixo_tiled_parser.h"
#include "weight_format/steps/ixo_data_format_deinterleave.h"
#include "weight_format/steps/ixo_data_format_detile.h"

// Base of the decoders that read a formatted matrix-product weight [R, C]
// back into its plain row-major bytes. Tools use them; nothing in the
// compile path does.
//
// The tiled decoders (version 3 and 4) share the decode of a tiled blob
// here:
//
//   ixo_tiled_parser cuts the blob into tiles -> each tile on its own:
//   decompress (codec 1 or 2) -> depacking (version 4) -> deinterleave (the
//   groups of the limits of the version, when the tile is interleaved) ->
//   the parser lays the tiles out -> detile -> the result
//
// Each decoded tile's bytes are kept in the tile list (later tiles reuse
// the steps) until the list is released: at the next decode or reset.
class ixo_data_decode_gemm : public ixo_data_pipeline {
public:
    ~ixo_data_decode_gemm() override;

    // Every step of the chain reset and the result freed; the OR of the
    // statuses.
    int reset() override;

protected:
    ixo_data_decode_gemm();

    // The deinterleave step, rows x columns set; 1 when it cannot be had.
    int create_deinterleave(int rows, int cols);
    // The detile, deinterleave, decompress and (with `depacking`) depacking
    // steps and the parser; 1 when one cannot be had.
    int create_tiled_steps(bool depacking);
    // The decode of a tiled blob with the interleave groups of `limits`:
    // `untiled` for a buffer not marked tiled; 5 for a shape of fewer than
    // two entries, without limits or a step, and for a blob the parser or
    // its tile layout refuses; a step's or detile's first failing status.
    int decode_tiled(const ixo_data_format_buffer& formatted, const vorn_limits* limits, int untiled);
    // The tiled steps reset, the tile list released, the ranges emptied;
    // the result stays. The OR of the statuses.
    int reset_tiled();

    std::unique_ptr<ixo_data_format_deinterleave> mDeinterleave;
    std::unique_ptr<ixo_data_format_detile> mDetile;
    std::unique_ptr<ixo_data_format> mDecompress;
    std::unique_ptr<ixo_data_format> mDepacking;  // version 4 only
    std::unique_ptr<ixo_tiled_parser> mParser;
    ixo_data_format_buffer_list mTiles;
    ixo_split_config_list mRanges;

private:
    // One tile through its chain into the tile list.
    int decode_tile(const ixo_data_format_buffer& tile);
};

#endif
