#ifndef IXO_DATA_FORMAT_COMPRESSOR_H
#define IXO_DATA_FORMAT_COMPRESSOR_H

#include <cstdint>

#include "weight_format/ixo_data_format.h"

// What the DBNC and BFMC compressor steps share: the output takes the input's
// header and shape and a zero-filled array that the codec writes its stream
// into; the stream is kept only when it is shorter than the input, otherwise
// the array receives the input bytes and the output keeps the input's len
// and compression. A codec failure logs "Failed to compress tensor!" and
// leaves the output without data.
class ixo_data_format_compressor : public ixo_data_format {
protected:
    explicit ixo_data_format_compressor(ixo_data_format_type type);

    // The output takes `in`'s header and shape and an array of `array_bytes`
    // zero bytes, of which the codec may write `capacity`. 2 when the
    // capacity does not fit 32 bits; 1 when the array cannot be had.
    int begin_stream(const ixo_data_format_buffer& in, uint64_t array_bytes, uint64_t capacity);

    // After the codec ran with `status` and wrote `stream_len` bytes.
    int finish_stream(const ixo_data_format_buffer& in, int status, uint32_t stream_len, format_compression_type codec);
};

#endif
