#ifndef IXO_DATA_FORMAT_DECOMPRESS_H
#define IXO_DATA_FORMAT_DECOMPRESS_H

#include <memory>

#include "weight_format/ixo_data_format.h"

// Decodes a buffer by its `compression` mark: 1 through a DBNC decompressor
// step, 2 through a BFMC decompressor step, made anew for every call (the one
// of the call before is deleted). The result has `compression` 0. A buffer
// with any other mark is copied with the warning "Data not compressed. Using
// the original buffer.".
//
// Status of process: 5 for no data; the decompressor's status; 1 when a step
// or a copy cannot be had.
class ixo_data_format_decompress : public ixo_data_format {
public:
    ixo_data_format_decompress();

    int process(const ixo_data_format_buffer& in) override;

protected:
    explicit ixo_data_format_decompress(ixo_data_format_type type);

private:
    // Null until the first call that decodes, and always in the two
    // decompressor steps derived from this one.
    std::unique_ptr<ixo_data_format> mDecompressor;
};

#endif
