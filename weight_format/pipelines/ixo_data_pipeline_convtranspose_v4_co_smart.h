#ifndef IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART_H
#define IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART_H

#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_inverted.h"

// Pipeline type 16: a transposed-convolution weight, inverted, then formatted
// by pipeline type 6 (ixo_data_pipeline_conv_v4_co_smart).
class ixo_data_pipeline_convtranspose_v4_co_smart
    : public ixo_data_pipeline_inverted<ixo_data_pipeline_conv_v4_co_smart> {
public:
    ixo_data_pipeline_convtranspose_v4_co_smart();
    ~ixo_data_pipeline_convtranspose_v4_co_smart() override;
};

#endif
