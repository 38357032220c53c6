#ifndef IXO_DATA_PIPELINE_GEMM_DUMB_H
#define IXO_DATA_PIPELINE_GEMM_DUMB_H

#include <memory>

#include "weight_format/pipelines/ixo_data_pipeline_gemm.h"
#include "weight_format/steps/ixo_data_format_compress.h"
#include "weight_format/steps/ixo_data_format_interleave.h"
#include "weight_format/steps/ixo_data_format_packing.h"

// Pipeline type 0: every tile interleaved (the version-4 groups of the
// weight's bit width), packed and compressed (the mode set; BFMC for
// sub-byte data in the DBNC modes; none in mode 0):
//
//   tile -> interleave -> packing -> compress
//
// The chain steps keep only their latest output, so each tile's formatted
// bytes are taken from the compress step into the tile list, which frees
// them at reset (or at the next process).
//
// The result is the input's record marked tiled and interleaved.
class ixo_data_pipeline_gemm_dumb : public ixo_data_pipeline_gemm {
public:
    ixo_data_pipeline_gemm_dumb();
    ~ixo_data_pipeline_gemm_dumb() override;

    // Creates the tile, interleave, packing and compress steps (1 when one
    // cannot be had), then the splitter (5).
    int init() override;
    // The split statuses of ixo_data_pipeline_gemm (7 before the info calls),
    // 5 without version-4 limits or the interleave or compress step, the
    // compression setting's status, 7 for no split, then the statuses of the
    // chain (5 for a missing packing step), the steps and the builder.
    int process(const ixo_data_format_buffer& in) override;
    // The three chain steps reset and the chain emptied, then the reset of
    // ixo_data_pipeline_gemm; 0.
    int reset() override;

private:
    // The interleave groups and compression for `bits`-bit tiles.
    int configure_steps(int bits);

    std::unique_ptr<ixo_data_format_interleave> mInterleave;
    std::unique_ptr<ixo_data_format_packing> mPacking;
    std::unique_ptr<ixo_data_format_compress> mCompress;
};

#endif
