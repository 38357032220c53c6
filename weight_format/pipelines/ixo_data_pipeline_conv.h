#ifndef IXO_DATA_PIPELINE_CONV_H
#define IXO_DATA_PIPELINE_CONV_H

#include "weight_format/ixo_data_pipeline.h"

// Base of the pipelines that format a convolution or transposed-convolution
// weight [output channels, input channels, kernel height, kernel width].
class ixo_data_pipeline_conv : public ixo_data_pipeline {
public:
    // 5 for a buffer without data (the line "ixo_data_pipeline_conv: buffer
    // for conv pipeline has no data") or whose shape has other than four
    // entries ("ixo_data_pipeline_conv: buffer for conv pipeline should be
    // 4D"), both lines when both apply, on standard output; 0 otherwise.
    virtual int validate_buffer(const ixo_data_format_buffer& buffer);

protected:
    ixo_data_pipeline_conv();
};

#endif
