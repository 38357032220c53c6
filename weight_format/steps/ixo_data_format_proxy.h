#ifndef IXO_DATA_FORMAT_PROXY_H
#define IXO_DATA_FORMAT_PROXY_H

#include <cstdint>
#include <memory>
#include <vector>

#include "weight_format/ixo_data_format.h"
#include "weight_format/steps/ixo_data_format_compress.h"
#include "weight_format/steps/ixo_data_format_interleave.h"
#include "weight_format/steps/ixo_data_format_packing.h"

// Chooses the cheapest stored form of one weight matrix or slice. process
// builds up to three candidates with its own sub-steps,
//
//   a: interleaved (then packed, when the interleaver could interleave)
//   c: packed and compressed, not interleaved
//   d: interleaved, packed and compressed (only when interleaved)
//
// with the interleave groups of the version-4 accelerator for the data's bit
// width, and takes, with formatted set:
//   1. d, when d <= c, d != 0 and d < a;
//   2. else c, when c <= d, c != 0, c < a and the optimization is not 2;
//   3. else nothing, formatted cleared, when a = 0 (the interleaver refused);
//   4. else the last packing result (interleaved and packed, or the packed
//      input when the interleaver left it as it was), uncompressed.
// (Lengths of candidates not built by the call count as 0, so without a d no
// compressed candidate is taken.) A chosen compressed candidate whose codecs
// did not shrink it is the packed bytes with `compression` 0. Sub-byte data
// is compressed with BFMC in modes 1 and 3, since DBNC does not take it.
// With compression disabled only a is built, packed, and taken.
//
// Unlike other steps the proxy keeps the output of every process call: a
// caller may borrow each with get_output(..., false) and use them all after
// the last call; reset or destruction frees them all.
//
// Status of process: 5 for no data; 1 when a sub-step is missing (a failed
// set_interleaver); else the OR of the mode setting's and the candidates'
// statuses (a refusing interleaver's among them).
class ixo_data_format_proxy : public ixo_data_format {
public:
    ixo_data_format_proxy();

    // Makes the interleaver (code 8), both compress steps and the packing
    // step, and clears the candidates; 1 when a step cannot be had.
    int init() override;
    int process(const ixo_data_format_buffer& in) override;
    // Resets the sub-steps and frees the outputs of every earlier process;
    // the settings stay. 0.
    int reset() override;

    // 8, 18 or 20 (plain, convolution or transposed-convolution interleave)
    // replaces the interleaver; 1 when it cannot be had. Other codes: 2.
    int set_interleaver(ixo_data_format_type type);
    int set_compression(bool enabled, ixo_data_compression_mode mode);
    int set_optimization(unsigned int value);
    // Whether the last process chose a result. 0.
    int is_formatted(bool& out) const;

    // The two halves of process: building the candidates (stopping at the
    // first failure) and choosing among them (`in` is not read). Both
    // callable on their own; the choice returns 0.
    int run_all_options(const ixo_data_format_buffer& in);
    int select_best_option(const ixo_data_format_buffer& in);

private:
    // Moves the current output's bytes to the kept ones and clears its header.
    void keep_output();
    // Takes a sub-step's output as the proxy's own.
    void take_output(ixo_data_format& step);
    // Gives both compress steps `mode` in place of what they held.
    int set_compress_modes(ixo_data_compression_mode mode);
    void clear_candidates();
    // All four sub-steps exist (init, or set_interleaver, may have failed).
    bool steps_ready() const;

    ixo_data_format_buffer mInterleaved;
    ixo_data_format_buffer mPacked;
    ixo_data_format_buffer mCompressed;
    ixo_data_format_buffer mInterleavedCompressed;
    std::unique_ptr<ixo_data_format_interleave> mInterleaver;
    std::unique_ptr<ixo_data_format_compress> mCompress1;
    std::unique_ptr<ixo_data_format_compress> mCompress2;
    std::unique_ptr<ixo_data_format_packing> mPacking;
    bool mCompressionEnabled = true;
    bool mFormatted = false;
    ixo_data_compression_mode mMode = IXO_DATA_COMPRESSION_NONE;
    unsigned int mOptimization = 0;
    ixo_data_format_type mInterleaverType = IXO_DATA_FORMAT_INTERLEAVE;
    // The bytes of the outputs of earlier process calls.
    std::vector<std::unique_ptr<uint8_t[]>> mKept;
};

#endif
