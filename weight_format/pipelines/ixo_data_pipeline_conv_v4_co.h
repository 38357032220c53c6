#ifndef IXO_DATA_PIPELINE_CONV_V4_CO_H
#define IXO_DATA_PIPELINE_CONV_V4_CO_H

#include <memory>

#include "lowering/tiling/ixo_data_split_config_split_even.h"
#include "weight_format/ixo_data_format_buffer_list.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"

// Pipeline type 5: a convolution weight too large for the weight memory, cut
// along the output channels by the even splitter, each split formatted by the
// chain of type 3 on its own and all wrapped in one split sliced blob:
//
//   [16, 512, 3, 3] INT8 (K = 4608 bytes a channel)  ->  splits of 8 rows:
//   bytes [0, 8 K) and [8 K, 16 K), each sliced, interleaved, packed,
//   compressed  ->  blob of two pieces
//
// The splitter pads the last split to its M factor when the output channels
// are not a multiple of it; such a split (row padding) is refused, so these
// weights fail here. Each split is copied once. The result is the input's
// record, sliced (1) and interleaved, with the blob as its data.
//
// The three bit widths come from set_input_info, set_weight_info and
// set_output_info; reset clears the input and weight widths only.
class ixo_data_pipeline_conv_v4_co : public ixo_data_pipeline_conv_v4 {
public:
    ixo_data_pipeline_conv_v4_co();
    ~ixo_data_pipeline_conv_v4_co() override;

    // As type 3, then the even splitter (5 when it cannot be had).
    int init() override;
    // validate_buffer; the chain settings as type 3; then the splits (the
    // splitter's statuses; 5 for a split that does not span every column of
    // a channel or carries row padding, for a dimension or element size
    // below 0, a channel or channel count past 32 bits, or an input of fewer
    // bytes than its shape); the chain on each valid split, the builder.
    int process(const ixo_data_format_buffer& in) override;
    // The chain steps and builder reset, the result freed, the input and
    // weight widths cleared, the split buffers freed; the OR of the statuses.
    int reset() override;

    // The splitter's set_pp_features(bias, batch_norm, prelu); 5 without one.
    virtual int set_split_pp_features(bool bias, bool prelu, bool batch_norm);
    // Bit widths of the activation input, the weight and the output, for the
    // splitter; 0.
    virtual int set_input_info(int bits);
    virtual int set_weight_info(int bits);
    virtual int set_output_info(int bits);

protected:
    // Creates the even splitter (`missing` when it cannot be had) and clears
    // the bit widths and the split list.
    int create_splitter(int missing);
    // The pipeline's own part of reset: the widths and the split list.
    void reset_splits();
    // Cuts `in` into the split list along the output channels, one owned copy
    // per split of `splits` (computed here), after emptying the list.
    int cut_splits(const ixo_data_format_buffer& in, ixo_split_config_list& splits);
    // The record of the blob of the split list: `in`'s, sliced.
    static ixo_data_format_buffer split_record(const ixo_data_format_buffer& in, bool interleaved);

    std::unique_ptr<ixo_data_split_config_split_even> mSplitConfig;
    ixo_data_format_buffer_list mSplitBuffers;
    int mInputBits = 0;
    int mWeightBits = 0;
    int mOutputBits = 0;

private:
    // The splitter's tiles for M channels of K elements.
    int compute_splits(int64_t channels, int64_t per_channel, ixo_split_config_list& splits);
};

#endif
