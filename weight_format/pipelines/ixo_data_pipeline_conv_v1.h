#ifndef IXO_DATA_PIPELINE_CONV_V1_H
#define IXO_DATA_PIPELINE_CONV_V1_H

#include <memory>

#include "weight_format/pipelines/ixo_data_pipeline_conv.h"
#include "weight_format/steps/ixo_data_format_conv_interleave.h"

// Pipeline type 2: the convolution weight interleaved in groups of 2 rows by 4
// columns, nothing else. The result carries no blob header and stays
// unsliced; its `interleaved` is what the interleave step reports.
class ixo_data_pipeline_conv_v1 : public ixo_data_pipeline_conv {
public:
    ixo_data_pipeline_conv_v1();
    ~ixo_data_pipeline_conv_v1() override;

    // Creates the conv interleave step (2 x 4) as the chain; 1 when it
    // cannot be had.
    int init() override;
    // validate_buffer (5), 5 without the step, then the chain on a borrowing
    // copy of `in`; the result owns the last step's bytes. The first failing
    // status.
    int process(const ixo_data_format_buffer& in) override;
    // The chain step reset, the result freed; the OR of the statuses.
    int reset() override;

private:
    std::unique_ptr<ixo_data_format_conv_interleave> mInterleave;
};

#endif
