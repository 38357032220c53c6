#ifndef IXO_DATA_FORMAT_COMPRESS_H
#define IXO_DATA_FORMAT_COMPRESS_H

#include <memory>
#include <vector>

#include "weight_format/ixo_data_format.h"

// Runs the compressor steps that a compression mode selects and keeps the
// shortest result: the first of equal lengths, so DBNC before BFMC in mode 3.
// A compressor that does not shrink the data yields the input bytes with
// `compression` 0, so the output is the input unchanged when neither codec
// helps. Without a compressor the output is a copy of the input.
//
// The compressors are owned; set_compression_mode appends to them and only
// reset removes them, so a mode set twice runs each compressor twice (with
// the same result).
//
// Status of process: 5 for no data; the first failing compressor's status;
// 1 when a copy cannot be had.
class ixo_data_format_compress : public ixo_data_format {
public:
    ixo_data_format_compress();

    int process(const ixo_data_format_buffer& in) override;
    // The compressors deleted and the output freed; 0. The mode is to be set
    // again afterwards.
    int reset() override;

    // 0: the info "Compression mode is set as None. No compressor used.\n",
    // nothing added; 1: a DBNC compressor; 2: a BFMC compressor; 3: both, DBNC
    // first (statuses OR-ed). Any other mode: the error "Compression mode not
    // supported. \n" and 2.
    int set_compression_mode(ixo_data_compression_mode mode);
    // Codes 1 and 2 append that compressor from the factory (1 when it
    // cannot be had); any other code: the error "Format compression type not
    // supported.\n", nothing added, 2.
    int add_compressor(ixo_data_format_type type);

private:
    std::vector<std::unique_ptr<ixo_data_format>> mCompressors;
};

#endif
