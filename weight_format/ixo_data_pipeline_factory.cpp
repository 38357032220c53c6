// ixo_data_pipeline::create: the table of pipeline classes by type code.

#include <memory>
#include <new>

#include "ir/zun_nn_status.h"
#include "weight_format/ixo_code_rows.h"
#include "weight_format/ixo_data_pipeline.h"
#include "weight_format/ixo_stdout_line.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v1.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v3.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v4.h"
#include "weight_format/pipelines/ixo_data_decode_gemm_v1.h"
#include "weight_format/pipelines/ixo_data_decode_gemm_v3.h"
#include "weight_format/pipelines/ixo_data_decode_gemm_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v1.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_dumb.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_smart.h"

namespace {

using pipeline_creator = ixo_data_pipeline* (*)();

// Gives each row the same signature, so the table holds plain function pointers while the class is
// fixed at compile time. The caller owns the object and must still run init on it.
template <class Pipeline>
ixo_data_pipeline* make_pipeline() {
    // The nothrow form yields null when memory runs out instead of throwing std::bad_alloc, and
    // create turns that null into its own failure result.
    return new (std::nothrow) Pipeline();
}

struct pipeline_row {
    // The code this row stands for. create finds a row by position and does not read this field.
    ixo_data_pipeline_type type;
    pipeline_creator create;
};

// One row per code, in code order.
constexpr pipeline_row kPipelineRows[] = {
    {IXO_DATA_PIPELINE_GEMM_DUMB, make_pipeline<ixo_data_pipeline_gemm_dumb>},
    {IXO_DATA_PIPELINE_GEMM_SMART, make_pipeline<ixo_data_pipeline_gemm_smart>},
    {IXO_DATA_PIPELINE_CONV_V1, make_pipeline<ixo_data_pipeline_conv_v1>},
    {IXO_DATA_PIPELINE_CONV_V4, make_pipeline<ixo_data_pipeline_conv_v4>},
    {IXO_DATA_PIPELINE_CONV_V4_SMART, make_pipeline<ixo_data_pipeline_conv_v4_smart>},
    {IXO_DATA_PIPELINE_CONV_V4_CO, make_pipeline<ixo_data_pipeline_conv_v4_co>},
    {IXO_DATA_PIPELINE_CONV_V4_CO_SMART, make_pipeline<ixo_data_pipeline_conv_v4_co_smart>},
    {IXO_DATA_DECODE_GEMM_V1, make_pipeline<ixo_data_decode_gemm_v1>},
    {IXO_DATA_DECODE_GEMM_V3, make_pipeline<ixo_data_decode_gemm_v3>},
    {IXO_DATA_DECODE_GEMM_V4, make_pipeline<ixo_data_decode_gemm_v4>},
    {IXO_DATA_DECODE_CONV_V1, make_pipeline<ixo_data_decode_conv_v1>},
    {IXO_DATA_DECODE_CONV_V3, make_pipeline<ixo_data_decode_conv_v3>},
    {IXO_DATA_DECODE_CONV_V4, make_pipeline<ixo_data_decode_conv_v4>},
    {IXO_DATA_PIPELINE_CONVTRANSPOSE_V4, make_pipeline<ixo_data_pipeline_convtranspose_v4>},
    {IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART, make_pipeline<ixo_data_pipeline_convtranspose_v4_smart>},
    {IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO, make_pipeline<ixo_data_pipeline_convtranspose_v4_co>},
    {IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART, make_pipeline<ixo_data_pipeline_convtranspose_v4_co_smart>},
};

// create uses the type code itself as the array index, so a row out of place would build another
// class without any error. A new type code needs its row at the matching position.
static_assert(ixo_rows_in_code_order(kPipelineRows, IXO_DATA_PIPELINE_TYPE_COUNT, true),
              "one pipeline row per type code, in code order");

}  // namespace

// Returns a pipeline that has passed init, owned by the caller, or null when the code is out of
// range, memory runs out or init fails; the null does not tell these apart.
ixo_data_pipeline* ixo_data_pipeline::create(ixo_data_pipeline_type type) {
    // Must come before the lookup: a code equal to the count would already read one row past the
    // table's end.
    if (type < 0 || type >= IXO_DATA_PIPELINE_TYPE_COUNT) {
        ixo_stdout_line("ixo_data_pipeline_type not supported!");
        return nullptr;
    }
    // The smart pointer deletes a pipeline whose init fails on the early return below.
    std::unique_ptr<ixo_data_pipeline> pipeline(kPipelineRows[type].create());
    if (pipeline == nullptr || pipeline->init() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return pipeline.release();
}
