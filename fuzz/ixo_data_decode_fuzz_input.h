#ifndef IXO_DATA_DECODE_FUZZ_INPUT_H
#define IXO_DATA_DECODE_FUZZ_INPUT_H

// The input of the weight decoder fuzz harness, shared with its seeds
// program: nine leading bytes describe the formatted buffer, the rest are
// its bytes.
//
//   0     decoder type 7 + (byte % 6)
//   1     bit 0: element size 2 (else 1); bits 1-2: bit width 8, 16, 4, 2
//   2     bit 0 interleaved; bit 1 tiled; bits 2-3 sliced (0, 1, 2, 3);
//         bits 4-5 compression; bit 6 signed
//   3     rank 1 + (byte & 3)
//   4-7   the dims, each byte % 65 (up to 64)
//   8     slice count (the version-3 convolution decoder)

#include <cstddef>
#include <cstdint>
#include <string>

#include "weight_format/ixo_data_format_buffer.h"
#include "weight_format/ixo_data_pipeline.h"

constexpr size_t IXO_DECODE_FUZZ_HEADER = 9;
constexpr int IXO_DECODE_FUZZ_WIDTHS[] = {8, 16, 4, 2};
constexpr int IXO_DECODE_FUZZ_MAX_DIM = 64;

struct ixo_decode_fuzz_case {
    ixo_data_pipeline_type type = IXO_DATA_DECODE_GEMM_V1;
    ixo_data_format_buffer record;  // no data
    int slices = 1;
};

// The case of the leading bytes (at least IXO_DECODE_FUZZ_HEADER of them).
inline ixo_decode_fuzz_case ixo_decode_fuzz_parse(const uint8_t* in) {
    ixo_decode_fuzz_case c;
    c.type = static_cast<ixo_data_pipeline_type>(IXO_DATA_DECODE_GEMM_V1 + in[0] % 6);
    c.record.elem_size = (in[1] & 1u) != 0 ? 2 : 1;
    c.record.bit_width = IXO_DECODE_FUZZ_WIDTHS[(in[1] >> 1) & 3u];
    c.record.interleaved = (in[2] & 1u) != 0;
    c.record.tiled = (in[2] & 2u) != 0;
    c.record.sliced = (in[2] >> 2) & 3u;
    c.record.compression = (in[2] >> 4) & 3u;
    c.record.is_signed = (in[2] & 0x40u) != 0;
    const int rank = 1 + (in[3] & 3);
    for (int i = 0; i < rank; ++i) {
        c.record.shape.push_back(in[4 + i] % (IXO_DECODE_FUZZ_MAX_DIM + 1));
    }
    c.slices = in[8];
    return c;
}

// The leading bytes of a case (dims up to 64, a width of the table), then
// `bytes`.
inline std::string ixo_decode_fuzz_encode(const ixo_decode_fuzz_case& c, const uint8_t* bytes, size_t count) {
    std::string out(IXO_DECODE_FUZZ_HEADER, '\0');
    out[0] = static_cast<char>(c.type - IXO_DATA_DECODE_GEMM_V1);
    int width = 0;
    while (width < 3 && IXO_DECODE_FUZZ_WIDTHS[width] != c.record.bit_width) {
        ++width;
    }
    out[1] = static_cast<char>((c.record.elem_size == 2 ? 1 : 0) | width << 1);
    out[2] = static_cast<char>((c.record.interleaved ? 1 : 0) | (c.record.tiled ? 2 : 0) | (c.record.sliced & 3u) << 2 |
                               (c.record.compression & 3u) << 4 | (c.record.is_signed ? 0x40 : 0));
    out[3] = static_cast<char>(c.record.shape.size() - 1);
    for (size_t i = 0; i < c.record.shape.size() && i < 4; ++i) {
        out[4 + i] = static_cast<char>(c.record.shape[i]);
    }
    out[8] = static_cast<char>(c.slices);
    out.append(reinterpret_cast<const char*>(bytes), count);
    return out;
}

#endif
