#ifndef IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART_H
#define IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART_H

#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_inverted.h"

// Pipeline type 14: a transposed-convolution weight, inverted, then formatted
// by pipeline type 4 (ixo_data_pipeline_conv_v4_smart).
class ixo_data_pipeline_convtranspose_v4_smart : public ixo_data_pipeline_inverted<ixo_data_pipeline_conv_v4_smart> {
public:
    ixo_data_pipeline_convtranspose_v4_smart();
    ~ixo_data_pipeline_convtranspose_v4_smart() override;
};

#endif
