/*
 * Defines construction and destruction alone; the invert-then-format sequence is inherited from
 * ixo_data_pipeline_inverted.
 */
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co.h"

ixo_data_pipeline_convtranspose_v4_co::ixo_data_pipeline_convtranspose_v4_co() = default;

ixo_data_pipeline_convtranspose_v4_co::~ixo_data_pipeline_convtranspose_v4_co() = default;
