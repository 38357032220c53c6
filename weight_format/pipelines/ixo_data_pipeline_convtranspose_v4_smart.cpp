/*
 * Defines construction and destruction alone; ixo_data_pipeline_inverted supplies init, process
 * and reset around type 4.
 */
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_smart.h"

ixo_data_pipeline_convtranspose_v4_smart::ixo_data_pipeline_convtranspose_v4_smart() = default;

ixo_data_pipeline_convtranspose_v4_smart::~ixo_data_pipeline_convtranspose_v4_smart() = default;
