#ifndef IXO_DATA_DECODE_CONV_H
#define IXO_DATA_DECODE_CONV_H

#include <cstdint>
#include <memory>

#include "weight_format/ixo_data_pipeline.h"
#include "weight_format/steps/ixo_data_format_conv_deinterleave.h"
#include "weight_format/steps/ixo_data_format_deslice_csl.h"

// Base of the decoders that read a formatted convolution weight [d0, d1, d2,
// d3] back into its plain bytes: the inverse steps of the convolution
// pipelines, run on a working buffer that borrows the formatted bytes until
// a step makes its own. The decoders are tools: nothing in the compile path
// makes them. Their input comes from model files, so every read of a blob
// stays inside the formatted buffer's len.
//
// The steps belong to the decoder; the chain lists those of the decode in
// hand (the version-3 and version-4 decoders rebuild it on every process).
// The result is handed out by get_output as for every pipeline.
class ixo_data_decode_conv : public ixo_data_pipeline {
public:
    ~ixo_data_decode_conv() override;

    // Every step of the chain reset and the result freed; the OR of the
    // statuses.
    int reset() override;
    // 5 for a buffer without data (the line "ixo_data_decode_conv: buffer
    // for conv pipeline has no data") or whose shape has other than four
    // entries ("ixo_data_decode_conv: buffer for conv pipeline should be
    // 4D"), both lines when both apply, on standard output; 0 otherwise.
    virtual int validate_buffer(const ixo_data_format_buffer& buffer);

    // Bytes of a sliced blob's header.
    static constexpr uint32_t HEADER_BYTES = 8;

protected:
    ixo_data_decode_conv();

    // The conv deinterleave step (rows x columns set when both are given);
    // 1 when it cannot be had.
    int create_deinterleave(int rows, int cols);
    // The deslice step, its word size the memory row alignment of the
    // limits of `version`, and the decompress step; 1 when a step or the
    // limits cannot be had.
    int create_slicing_steps(vorn_version version);
    // The deslice step's slice count; 5 without the step or for a count
    // outside 0..65535 (which the step would take modulo 2^16).
    int apply_num_slices(int count);
    // `out` = `in` (record and shape) with the data moved past the 8-byte
    // header and len less 8; `compression` = bits 1-2 of header byte 6. 5
    // (nothing written) for no data or fewer than 8 bytes.
    static int read_sliced_header(const ixo_data_format_buffer& in, ixo_data_format_buffer& out,
                                  uint32_t& compression);

    std::unique_ptr<ixo_data_format_conv_deinterleave> mDeinterleave;
    std::unique_ptr<ixo_data_format_deslice_csl> mDeslice;
    std::unique_ptr<ixo_data_format> mDecompress;
};

#endif
