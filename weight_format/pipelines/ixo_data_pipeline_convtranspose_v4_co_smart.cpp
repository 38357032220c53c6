/*
 * Defines construction and destruction alone; ixo_data_pipeline_inverted turns the kernel, then
 * calls the type 6 process.
 */
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co_smart.h"

ixo_data_pipeline_convtranspose_v4_co_smart::ixo_data_pipeline_convtranspose_v4_co_smart() = default;

ixo_data_pipeline_convtranspose_v4_co_smart::~ixo_data_pipeline_convtranspose_v4_co_smart() = default;
