#ifndef IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_H
#define IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_H

#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"
#include "weight_format/pipelines/ixo_data_pipeline_inverted.h"

// Pipeline type 15: a transposed-convolution weight, inverted, then formatted
// by pipeline type 5 (ixo_data_pipeline_conv_v4_co).
class ixo_data_pipeline_convtranspose_v4_co : public ixo_data_pipeline_inverted<ixo_data_pipeline_conv_v4_co> {
public:
    ixo_data_pipeline_convtranspose_v4_co();
    ~ixo_data_pipeline_convtranspose_v4_co() override;
};

#endif
