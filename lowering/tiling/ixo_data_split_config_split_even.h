#ifndef IXO_DATA_SPLIT_CONFIG_SPLIT_EVEN_H
#define IXO_DATA_SPLIT_CONFIG_SPLIT_EVEN_H

#include <cstdint>

#include "lowering/tiling/ixo_data_split_config.h"

// Splitter of type 4: cuts M into the fewest even blocks (of a multiple of
// the M factor rows, the last taking the rest) whose weight rows fit the
// weight TCM and, for the post-processing in use, the bias and batch-norm
// FIFOs. The convolution pipelines and the convolution offload check use it;
// each block is then formatted and run on its own.
class ixo_data_split_config_split_even : public ixo_data_split_config {
public:
    // A split weight blob counts its pieces in one byte: a convolution that
    // needs more splits than that is not split (and not offloaded) rather
    // than given a blob whose count were cut.
    static constexpr int DEFAULT_MAX_SPLITS = 255;

    ixo_data_split_config_split_even();
    // Copies the base settings; max splits and the three flags start as
    // constructed.
    ixo_data_split_config_split_even(const ixo_data_split_config_split_even& other);
    ~ixo_data_split_config_split_even() override;

    // n = get_M_split_num(Kp); none (0): 0 with nothing appended. Otherwise
    // n - 1 tiles of per = (M / n less its remainder by the M factor) rows,
    // then [(n - 1) x per, M) with the row pad up to the M factor; columns
    // [0, K) padded to Kp, all valid. 5 when the last tile does not reach M
    // and Kp. 2 for an M factor below 1.
    int compute_MxK_splits(ixo_split_config_list& list) override;

    // Stores the flags in argument order; 0. Bias caps a block at bias FIFO /
    // 4 rows, batch norm at batch-norm FIFO / 8, PReLU at batch-norm FIFO / 4.
    int set_pp_features(bool bias, bool batch_norm, bool prelu);

    // The fewest splits n (from 1) whose largest block (M for one split,
    // else the larger of the last block aligned up to the M factor and the
    // even block) has weight rows (padded_k x weight bits / 8 bytes each)
    // fitting the weight TCM and the FIFO caps. 0 after a warning when one
    // M factor of rows is already larger than the TCM ("K is already too
    // large and we can not do even M splitting.") or when max splits would
    // be exceeded ("num_splits too large, num_splits: %d." with the count
    // tried); 0 too without limits or for an M factor below 1.
    int get_M_split_num(int64_t padded_k) const;

    int max_splits() const { return mMaxSplits; }
    // The largest split count get_M_split_num may return; 0.
    int set_max_splits(int count);

private:
    int mMaxSplits = DEFAULT_MAX_SPLITS;
    bool mBias = false;
    bool mPrelu = false;
    bool mBatchNorm = false;
};

#endif
