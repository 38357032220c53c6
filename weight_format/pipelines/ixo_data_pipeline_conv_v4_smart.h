#ifndef IXO_DATA_PIPELINE_CONV_V4_SMART_H
#define IXO_DATA_PIPELINE_CONV_V4_SMART_H

#include <memory>

#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/steps/ixo_data_format_proxy.h"

// Pipeline type 4: as type 3, but after slicing the proxy step picks the
// smallest of its encodings (with the conv interleave):
//
//   slice -> proxy (interleaved, compressed, or both) -> sliced blob
//
// When the proxy chooses nothing the sliced weight goes into the blob as it
// is. Only the slice step and the builder of type 3 exist; the chain is
// empty. The input is not copied.
class ixo_data_pipeline_conv_v4_smart : public ixo_data_pipeline_conv_v4 {
public:
    ixo_data_pipeline_conv_v4_smart();
    ~ixo_data_pipeline_conv_v4_smart() override;

    // Creates the slice step and the proxy (1 when either cannot be had),
    // then the word size and builder as type 3 (5 without version-4 limits).
    int init() override;
    // validate_buffer; 5 without a step or the builder; the statuses of the
    // slice step, the proxy and the builder.
    int process(const ixo_data_format_buffer& in) override;
    // The proxy, the slice step and the builder reset, the result freed; the
    // OR of the statuses.
    int reset() override;

protected:
    std::unique_ptr<ixo_data_format_proxy> mProxy;
};

#endif
