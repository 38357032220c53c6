#include "weight_format/pipelines/ixo_data_pipeline_conv.h"

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_stdout_line.h"

ixo_data_pipeline_conv::ixo_data_pipeline_conv() = default;

int ixo_data_pipeline_conv::validate_buffer(const ixo_data_format_buffer& buffer) {
    int status = ZUN_NN_SUCCESS;
    if (buffer.data == nullptr) {
        ixo_stdout_line("ixo_data_pipeline_conv: buffer for conv pipeline has no data");
        status = ZUN_NN_ERR_INVALID;
    }
    if (buffer.shape.size() != 4) {
        ixo_stdout_line("ixo_data_pipeline_conv: buffer for conv pipeline should be 4D");
        status = ZUN_NN_ERR_INVALID;
    }
    return status;
}
