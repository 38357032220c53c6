#ifndef IXO_DATA_PIPELINE_CONV_V4_H
#define IXO_DATA_PIPELINE_CONV_V4_H

#include <memory>

#include "weight_format/ixo_sliced_data_builder.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv.h"
#include "weight_format/steps/ixo_data_format_compress.h"
#include "weight_format/steps/ixo_data_format_conv_interleave.h"
#include "weight_format/steps/ixo_data_format_packing.h"
#include "weight_format/steps/ixo_data_format_proxy.h"
#include "weight_format/steps/ixo_data_format_slice_csl.h"

// Pipeline type 3: formats a convolution weight for the version-4
// convolution engine as one sliced blob:
//
//   slice (csl, rows padded to the memory row alignment) -> conv interleave
//   (the version-4 groups of the weight's bit width) -> packing -> compress
//   (the mode set, BFMC for sub-byte data in the DBNC modes) -> sliced blob
//
// The input is not copied: each step makes its own output. The result is
// the last step's record (sliced, interleaved, its compression) with the
// blob as its data.
//
// The slice count is 1 until set_num_slices, and again after every reset.
class ixo_data_pipeline_conv_v4 : public ixo_data_pipeline_conv {
public:
    ixo_data_pipeline_conv_v4();
    ~ixo_data_pipeline_conv_v4() override;

    // Creates the slice, interleave, packing and compress steps (5 when one
    // cannot be had), gives the slice step the version-4 memory row alignment
    // as its word size (5 without version-4 limits), chains the four in that
    // order and creates the builder (1 when it cannot be had).
    int init() override;
    // validate_buffer; 5 without version-4 limits or a step or the builder;
    // the statuses of the settings, the steps and the builder.
    int process(const ixo_data_format_buffer& in) override;
    // The chain steps and the builder reset, the result freed; the OR of the
    // statuses.
    int reset() override;
    // The slice step's set_num_slices; 5 without a slice step or for a count
    // outside 0..65535 (which the step would take modulo 2^16).
    virtual int set_num_slices(int count);

protected:
    // Gives the slice step its word size and creates the builder: 5 without
    // version-4 limits, 1 when the builder cannot be had.
    int prepare_slicing();
    // Sets the interleave groups of `bits`-bit data on the interleave step
    // and the compression for them on the compress step (which starts from
    // no compressor). 5 without version-4 limits or either step; else the OR
    // of the setting statuses.
    int configure_chain(int bits);
    // `in` through the slice step, its output lent to `work`: the OR of the
    // statuses.
    int slice(const ixo_data_format_buffer& in, ixo_data_format_buffer& work);
    // Frees what the interleave and compress steps hold.
    void release_chain_outputs();
    // The builder's reset; 0 without a builder.
    int reset_builder();
    // Runs the proxy on `work` with the pipeline's compression mode (when
    // `compress`) and optimization: the OR of the setting statuses and of
    // process.
    int run_proxy(ixo_data_format_proxy& proxy, bool compress, const ixo_data_format_buffer& work) const;

    std::unique_ptr<ixo_sliced_data_builder> mBuilder;
    std::unique_ptr<ixo_data_format_slice_csl> mSlice;
    std::unique_ptr<ixo_data_format_conv_interleave> mInterleave;
    std::unique_ptr<ixo_data_format_compress> mCompress;
    std::unique_ptr<ixo_data_format_packing> mPacking;
};

#endif
