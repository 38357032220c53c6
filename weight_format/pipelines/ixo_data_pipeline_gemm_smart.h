#ifndef IXO_DATA_PIPELINE_GEMM_SMART_H
#define IXO_DATA_PIPELINE_GEMM_SMART_H

#include <memory>

#include "weight_format/pipelines/ixo_data_pipeline_gemm.h"
#include "weight_format/steps/ixo_data_format_proxy.h"

// Pipeline type 1: each tile given to the proxy step (plain interleave),
// which keeps the smallest of its encodings; a tile the proxy does not
// format goes into the blob as cut. Sub-byte tiles are compressed with BFMC
// whatever the compression mode, 0 included. The tiles stay with the tile
// step and the proxy until reset.
//
// The result is the input's record marked tiled, `interleaved` as the input
// had it.
class ixo_data_pipeline_gemm_smart : public ixo_data_pipeline_gemm {
public:
    ixo_data_pipeline_gemm_smart();
    ~ixo_data_pipeline_gemm_smart() override;

    // Creates the tile step and the proxy (1 when either cannot be had), then
    // the splitter (5).
    int init() override;
    // The split statuses of ixo_data_pipeline_gemm (7 before the info calls
    // or for no split), 5 without the proxy, then those of the tile step, the
    // proxy and the builder.
    int process(const ixo_data_format_buffer& in) override;
    // The proxy reset, then that of ixo_data_pipeline_gemm.
    int reset() override;

private:
    std::unique_ptr<ixo_data_format_proxy> mProxy;
};

#endif
