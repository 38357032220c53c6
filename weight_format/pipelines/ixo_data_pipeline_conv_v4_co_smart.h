#ifndef IXO_DATA_PIPELINE_CONV_V4_CO_SMART_H
#define IXO_DATA_PIPELINE_CONV_V4_CO_SMART_H

#include <memory>

#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"
#include "weight_format/steps/ixo_data_format_proxy.h"

// Pipeline type 6: the splits of type 5, each sliced and then given to the
// proxy step (compressed only when its split is valid), all wrapped in one
// split sliced blob. Only the slice step, the builder and the splitter of
// the inherited ones exist; the chain is empty. The pieces stay with the
// proxy, which keeps every output until its reset.
//
// The result is the input's record, sliced (1), interleaved when the input
// or any piece is.
class ixo_data_pipeline_conv_v4_co_smart : public ixo_data_pipeline_conv_v4_co {
public:
    ixo_data_pipeline_conv_v4_co_smart();
    ~ixo_data_pipeline_conv_v4_co_smart() override;

    // Creates the slice step, the proxy and the splitter (1 when one cannot
    // be had), then the word size and builder as type 3 (5 without version-4
    // limits).
    int init() override;
    // validate_buffer; 5 without a step or the builder; the split statuses
    // of type 5, then those of the slice step, the proxy and the builder.
    int process(const ixo_data_format_buffer& in) override;
    // The proxy, the slice step and the builder reset, the result freed, the
    // input and weight widths cleared, the split list emptied; the OR of the
    // statuses.
    int reset() override;

protected:
    std::unique_ptr<ixo_data_format_proxy> mProxy;
};

#endif
