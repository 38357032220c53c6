#ifndef IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_H
#define IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_H

#include <memory>

#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/steps/ixo_data_format_invert.h"

// Pipeline type 13: a transposed-convolution weight through the invert step
// (kernel turned by 180 degrees) as the first step of the type 3 chain:
//
//   invert -> slice -> conv interleave -> packing -> compress -> sliced blob
class ixo_data_pipeline_convtranspose_v4 : public ixo_data_pipeline_conv_v4 {
public:
    ixo_data_pipeline_convtranspose_v4();
    ~ixo_data_pipeline_convtranspose_v4() override;

    // Creates the invert step (5 when it cannot be had) as the first chain
    // step, then the type 3 steps.
    int init() override;

private:
    std::unique_ptr<ixo_data_format_invert> mInvert;
};

#endif
