#ifndef IXO_STRIDED_COPY_H
#define IXO_STRIDED_COPY_H

#include <cstdint>
#include <cstring>

// The inner loop of every layout rewrite of the formatting steps, kept in
// the header so that it inlines into their loops.

namespace ixo_strided_copy_detail {

// A fixed width (Bytes) lets the compiler turn each copy into plain moves; 0
// takes `bytes` at run time.
template <uint64_t Bytes>
inline void copy_runs(uint8_t* dst, const uint8_t* src, uint64_t count, uint64_t bytes, uint64_t dst_stride,
                      uint64_t src_stride) {
    const uint64_t width = Bytes != 0 ? Bytes : bytes;
    for (uint64_t k = 0; k < count; ++k) {
        std::memcpy(dst, src, width);
        dst += dst_stride;
        src += src_stride;
    }
}

}  // namespace ixo_strided_copy_detail

// Copies `count` runs of `bytes` bytes, the runs `dst_stride` bytes apart in
// the destination and `src_stride` bytes apart in the source. Runs of 4, 8
// and 16 bytes (the usual channel and column blocks) are fixed-size moves.
inline void ixo_strided_copy(uint8_t* dst, const uint8_t* src, uint64_t count, uint64_t bytes, uint64_t dst_stride,
                             uint64_t src_stride) {
    using ixo_strided_copy_detail::copy_runs;
    switch (bytes) {
        case 4:
            return copy_runs<4>(dst, src, count, bytes, dst_stride, src_stride);
        case 8:
            return copy_runs<8>(dst, src, count, bytes, dst_stride, src_stride);
        case 16:
            return copy_runs<16>(dst, src, count, bytes, dst_stride, src_stride);
        default:
            return copy_runs<0>(dst, src, count, bytes, dst_stride, src_stride);
    }
}

#endif
