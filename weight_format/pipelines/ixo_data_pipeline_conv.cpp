/*
 * Gives the convolution pipelines a shared input check, with this class's name as the message
 * prefix.
 */
#include "weight_format/pipelines/ixo_data_pipeline_conv.h"

ixo_data_pipeline_conv::ixo_data_pipeline_conv() = default;

int ixo_data_pipeline_conv::validate_buffer(const ixo_data_format_buffer& buffer) {
    return validate_conv_buffer(buffer, "ixo_data_pipeline_conv");
}
