// Kernels that move elements without computing on them: relayout, broadcast,
// permute, squeeze, unsqueeze, slice and pad.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"
#include "tensor_math/zun_nn_element_dispatch.h"
#include "tensor_math/zun_nn_strided_axes.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

using pad_list = std::vector<std::pair<int, int>>;

// An output gets a fresh zero-filled block unless it owns one already. The
// layout the operation gave it stays as it is (allocation would rewrite its
// element width from the data type).
int alloc_when_needed(zun_nn_tensor& t) {
    if (t.data_ownership() && t.storage().data != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_data_layout layout = t.storage().layout;
    const int status = t.alloc_storage();
    t.storage().layout = layout;
    return status;
}

// The fast path where no element moves: in's bytes, from data + byte_offset,
// into out's block at its own offset. Blocks of different sizes are refused
// as the accessor binding would refuse them.
int copy_block(const zun_nn_tensor& in, zun_nn_tensor& out) {
    const zun_nn_tensor_storage& src = in.storage();
    zun_nn_tensor_storage& dst = out.storage();
    if (dst.byte_size != src.byte_size) {
        return ZUN_NN_ERR_SIZE;
    }
    if (src.byte_size != 0) {
        std::memmove(dst.data + dst.byte_offset, src.data + src.byte_offset, src.byte_size);
    }
    return ZUN_NN_SUCCESS;
}

using dispatch = zun_nn_element_dispatch;
using element_kind = zun_nn_element_dispatch::kind;

// The kernels that only move data (relayout, broadcast): signedness does not
// matter, so unsigned and four-bit types ride on the signed type of their
// width.
constexpr dispatch::row kMoveRows[] = {
    {ZUN_NN_FLOAT32, element_kind::f32}, {ZUN_NN_INT8, element_kind::i8},   {ZUN_NN_INT4, element_kind::i8},
    {ZUN_NN_UINT8, element_kind::i8},    {ZUN_NN_UINT4, element_kind::i8},  {ZUN_NN_INT16, element_kind::i16},
    {ZUN_NN_UINT16, element_kind::i16},  {ZUN_NN_INT32, element_kind::i32}, {ZUN_NN_UINT32, element_kind::i32},
};

constexpr dispatch::row kSliceRows[] = {
    {ZUN_NN_FLOAT32, element_kind::f32}, {ZUN_NN_INT8, element_kind::i8},   {ZUN_NN_INT4, element_kind::i8},
    {ZUN_NN_INT16, element_kind::i16},   {ZUN_NN_INT32, element_kind::i32}, {ZUN_NN_INT64, element_kind::i64},
};

// Padding takes an input and an output of one of these types, the same one.
constexpr dispatch::row kPadRows[] = {
    {ZUN_NN_FLOAT32, element_kind::f32}, {ZUN_NN_INT4, element_kind::i8},   {ZUN_NN_INT8, element_kind::i8},
    {ZUN_NN_INT16, element_kind::i16},   {ZUN_NN_INT32, element_kind::i32},
};

// dst[to] = src[from]; 5 when either position lies outside its tensor.
template <typename T>
int copy_element(const zun_nn_tensor_accessor<T>& src, const zun_nn_tensor_idx& from,
                 const zun_nn_tensor_accessor<T>& dst, const zun_nn_tensor_idx& to) {
    const T* value = src.ptr(from);
    T* slot = dst.ptr(to);
    if (value == nullptr || slot == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    *slot = *value;
    return ZUN_NN_SUCCESS;
}

// True when `values` holds each of 0 .. n-1 exactly once.
bool is_permutation_of_rank(const std::vector<int>& values, size_t n) {
    if (values.size() != n) {
        return false;
    }
    std::vector<bool> seen(n, false);
    for (int v : values) {
        if (v < 0 || static_cast<size_t>(v) >= n || seen[static_cast<size_t>(v)]) {
            return false;
        }
        seen[static_cast<size_t>(v)] = true;
    }
    return true;
}

// Marks `axes` in a list of n flags; false for an axis outside 0 .. n-1 or
// one listed twice.
bool mark_axes(const std::vector<int>& axes, size_t n, std::vector<bool>& marked) {
    marked.assign(n, false);
    for (int axis : axes) {
        if (axis < 0 || static_cast<size_t>(axis) >= n || marked[static_cast<size_t>(axis)]) {
            return false;
        }
        marked[static_cast<size_t>(axis)] = true;
    }
    return true;
}

// Identity order for a tensor whose dimensions were renumbered in place; the
// other layout fields stay.
void reset_order(zun_nn_tensor& t, size_t rank) {
    std::vector<int32_t>& order = t.storage().layout.order;
    order.resize(rank);
    for (size_t i = 0; i < rank; ++i) {
        order[i] = static_cast<int32_t>(i);
    }
}

// The integer that stands for 0.0 in in's quantization record (the pad
// value), with the status the padding continues with.
int pad_value_of(const zun_nn_quant& quant, int64_t& value) {
    value = 0;
    if (quant.type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    if (quant.per_channel) {
        if (quant.channel_encodings.empty()) {
            return ZUN_NN_ERR_INVALID;
        }
        const int32_t offset = quant.channel_encodings.front().offset;
        for (const zun_nn_quant_tf& encoding : quant.channel_encodings) {
            if (encoding.offset != offset) {
                return ZUN_NN_ERR_UNSUPPORTED;
            }
        }
        value = -static_cast<int64_t>(offset);
        return ZUN_NN_SUCCESS;
    }
    int q = 0;
    int status = quant.quantize(0.0f, q);
    if (status == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn("pad value saturation!");
        status = ZUN_NN_SUCCESS;
    }
    value = q;
    return status;
}

// The fill value an element type receives: floats take the value as it is,
// integers of 8 and 16 bits its low bits sign-extended, 32-bit integers the
// value unchanged.
template <typename T>
int fill_with(zun_nn_tensor& out, int64_t value) {
    if constexpr (std::is_same<T, float>::value) {
        return zun_nn_tensor_util::initialize_value(out, static_cast<float>(value));
    } else {
        return zun_nn_tensor_util::initialize_value(out, static_cast<int>(static_cast<T>(value)));
    }
}


// Writes the transpose of a 16 x 16 block of bytes: row i of the source
// (16 bytes at src + i x src_stride) becomes column i of the destination.
// Four rounds of interleaving in SSE2 registers where the target has them.
template <typename T>
void transpose_16x16_bytes(const T* src, size_t src_stride, T* dst, size_t dst_stride) {
#if defined(__SSE2__)
    __m128i r[16];
    __m128i t[16];
    for (size_t i = 0; i < 16; ++i) {
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
    }
    // Bytes of row pairs, columns 0-7 and 8-15.
    for (size_t i = 0; i < 8; ++i) {
        t[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    // Four rows, columns in fours.
    for (size_t j = 0; j < 4; ++j) {
        r[4 * j] = _mm_unpacklo_epi16(t[4 * j], t[4 * j + 2]);
        r[4 * j + 1] = _mm_unpackhi_epi16(t[4 * j], t[4 * j + 2]);
        r[4 * j + 2] = _mm_unpacklo_epi16(t[4 * j + 1], t[4 * j + 3]);
        r[4 * j + 3] = _mm_unpackhi_epi16(t[4 * j + 1], t[4 * j + 3]);
    }
    // Eight rows, columns in pairs.
    for (size_t k = 0; k < 2; ++k) {
        for (size_t m = 0; m < 4; ++m) {
            t[8 * k + 2 * m] = _mm_unpacklo_epi32(r[8 * k + m], r[8 * k + 4 + m]);
            t[8 * k + 2 * m + 1] = _mm_unpackhi_epi32(r[8 * k + m], r[8 * k + 4 + m]);
        }
    }
    // All sixteen rows of one column.
    for (size_t n = 0; n < 8; ++n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * n * dst_stride), _mm_unpacklo_epi64(t[n], t[8 + n]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * n + 1) * dst_stride),
                         _mm_unpackhi_epi64(t[n], t[8 + n]));
    }
#else
    for (size_t i = 0; i < 16; ++i) {
        for (size_t j = 0; j < 16; ++j) {
            dst[j * dst_stride + i] = src[i * src_stride + j];
        }
    }
#endif
}

// Moves every element along precomputed strides (see zun_nn_strided_axes):
// when the two blocks have different densest dimensions the copy goes in
// square tiles, so that both the reads and the writes touch a few cache lines
// at a time; runs contiguous in both blocks are copied whole. `src` and `dst`
// point at the first element walked; every offset reached must lie inside
// both blocks.
template <typename T>
void move_by_strides(const T* src, T* dst, const zun_nn_strided_axes& walk) {
    using axis = zun_nn_strided_axes::axis;
    const std::vector<axis>& axes = walk.axes();
    if (axes.empty()) {
        dst[0] = src[0];
        return;
    }
    // The axes along which the input and the output are densest (contiguous
    // in a well-formed layout).
    const auto magnitude = [](ptrdiff_t stride) { return stride < 0 ? -stride : stride; };
    size_t read_axis = 0;
    size_t write_axis = 0;
    for (size_t k = 1; k < axes.size(); ++k) {
        if (magnitude(axes[k].in) < magnitude(axes[read_axis].in)) {
            read_axis = k;
        }
        if (magnitude(axes[k].out) < magnitude(axes[write_axis].out)) {
            write_axis = k;
        }
    }
    std::vector<axis> outer;
    for (size_t k = 0; k < axes.size(); ++k) {
        if (k != read_axis && k != write_axis) {
            outer.push_back(axes[k]);
        }
    }
    const axis rows = axes[read_axis];
    const axis cols = axes[write_axis];
    const ptrdiff_t row_count = static_cast<ptrdiff_t>(rows.extent);
    const ptrdiff_t col_count = static_cast<ptrdiff_t>(cols.extent);
    zun_nn_strided_axes::for_each_outer(outer, [&](ptrdiff_t in_base, ptrdiff_t out_base) {
        if (read_axis == write_axis) {
            if (rows.in == 1 && rows.out == 1) {
                std::memcpy(dst + out_base, src + in_base, rows.extent * sizeof(T));
            } else {
                for (ptrdiff_t i = 0; i < row_count; ++i) {
                    dst[out_base + i * rows.out] = src[in_base + i * rows.in];
                }
            }
            return;
        }
        // Tiles of kTile x kTile elements: reads run along `rows`, writes
        // along `cols`; whole byte tiles of contiguous rows and columns go
        // through registers.
        constexpr ptrdiff_t kTile = 16;
        const bool byte_tiles = sizeof(T) == 1 && rows.in == 1 && cols.out == 1 && cols.in > 0 && rows.out > 0;
        for (ptrdiff_t c0 = 0; c0 < col_count; c0 += kTile) {
            const ptrdiff_t c1 = std::min(col_count, c0 + kTile);
            for (ptrdiff_t r0 = 0; r0 < row_count; r0 += kTile) {
                const ptrdiff_t r1 = std::min(row_count, r0 + kTile);
                if (byte_tiles && c1 - c0 == kTile && r1 - r0 == kTile) {
                    transpose_16x16_bytes(src + in_base + c0 * cols.in + r0, static_cast<size_t>(cols.in),
                                          dst + out_base + r0 * rows.out + c0, static_cast<size_t>(rows.out));
                    continue;
                }
                for (ptrdiff_t c = c0; c < c1; ++c) {
                    const T* from = src + in_base + c * cols.in;
                    T* to = dst + out_base + c * cols.out;
                    for (ptrdiff_t r = r0; r < r1; ++r) {
                        to[r * rows.out] = from[r * rows.in];
                    }
                }
            }
        }
    });
}

// Element strides of an accessor's dimensions, as the walk takes them.
template <typename T>
std::vector<ptrdiff_t> strides_of(const zun_nn_tensor_accessor<T>& acc) {
    return std::vector<ptrdiff_t>(acc.strides().begin(), acc.strides().end());
}

// True when offsets from the strides are exact: every block under 2^31
// elements, so that no stride or offset leaves an int.
bool fits_int(uint32_t count) { return count <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()); }

// Slicing along strides: the input's element of each output position is
// start + step x coordinate along a sliced axis and the coordinate itself
// along the others. False (nothing written) unless the two blocks have one
// rank, fit the walk and every position the slice reaches lies inside the
// input; the checked walk then finds the first that does not.
template <typename T>
bool slice_by_strides(const zun_nn_tensor_accessor<T>& src, const zun_nn_tensor_accessor<T>& dst,
                      const std::vector<int>& starts, const std::vector<int>& axes, const std::vector<int>& steps) {
    const std::vector<int32_t>& from = src.shape();
    const std::vector<int32_t>& to = dst.shape();
    const size_t rank = from.size();
    if (src.ptr() == nullptr || dst.ptr() == nullptr || rank == 0 || to.size() != rank ||
        src.strides().size() != rank || dst.strides().size() != rank || !fits_int(src.count()) ||
        !fits_int(dst.count())) {
        return false;
    }
    std::vector<ptrdiff_t> in_strides = strides_of(src);
    std::vector<int64_t> first(rank, 0);
    std::vector<int64_t> step(rank, 1);
    for (size_t k = 0; k < axes.size(); ++k) {
        const size_t axis = static_cast<size_t>(axes[k]);
        if (axis >= rank) {
            return false;
        }
        first[axis] = starts[k];
        step[axis] = steps[k];
    }
    ptrdiff_t base = 0;
    for (size_t d = 0; d < rank; ++d) {
        // The walk is linear along every axis: its two ends inside the input
        // put every position between them inside too.
        const int64_t last = first[d] + step[d] * (static_cast<int64_t>(to[d]) - 1);
        if (first[d] < 0 || first[d] >= from[d] || last < 0 || last >= from[d]) {
            return false;
        }
        base += static_cast<ptrdiff_t>(first[d]) * in_strides[d];
        in_strides[d] *= static_cast<ptrdiff_t>(step[d]);
    }
    move_by_strides(src.ptr() + base, dst.ptr(), zun_nn_strided_axes(to, in_strides, strides_of(dst)));
    return true;
}

// Padding along strides: the input lands in the output block moved by the
// before-amounts. False (nothing written) unless both blocks fit the walk and
// the shifted input lies inside the output along every dimension.
template <typename T>
bool pad_by_strides(const zun_nn_tensor_accessor<T>& src, const zun_nn_tensor_accessor<T>& dst,
                    const pad_list& pads) {
    const std::vector<int32_t>& from = src.shape();
    const std::vector<int32_t>& to = dst.shape();
    const size_t rank = from.size();
    if (src.ptr() == nullptr || dst.ptr() == nullptr || rank == 0 || to.size() != rank || pads.size() != rank ||
        src.strides().size() != rank || dst.strides().size() != rank || !fits_int(src.count()) ||
        !fits_int(dst.count())) {
        return false;
    }
    const std::vector<ptrdiff_t> out_strides = strides_of(dst);
    ptrdiff_t base = 0;
    for (size_t d = 0; d < rank; ++d) {
        const int64_t before = pads[d].first;
        if (before < 0 || before + from[d] > to[d]) {
            return false;
        }
        base += static_cast<ptrdiff_t>(before) * out_strides[d];
    }
    move_by_strides(src.ptr(), dst.ptr() + base, zun_nn_strided_axes(from, strides_of(src), out_strides));
    return true;
}

}  // namespace

// ---- element kernels ----

template <typename T>
int zun_nn_tensor_util::relayout_impl(const zun_nn_tensor& in, zun_nn_tensor& out) {
    zun_nn_tensor_accessor<T> src;
    zun_nn_tensor_accessor<T> dst;
    ZUN_RETURN_IF_ERROR(src.set_tensor(&in) | dst.set_tensor(&out));
    const uint32_t count = in.num_elements();
    const size_t rank = in.shape().size();
    if (count == 0) {
        return ZUN_NN_SUCCESS;
    }
    // Offsets computed from the strides are exact while every stride fits an
    // int (under 2^31 elements); beyond that, and for scalars or shapes that
    // cannot agree, go element by element through the checked index.
    if (rank == 0 || !fits_int(count) ||
        out.shape() != in.shape() || dst.strides().size() != rank || src.strides().size() != rank ||
        src.ptr() == nullptr || dst.ptr() == nullptr) {
        zun_nn_tensor_idx in_idx(in.shape());
        zun_nn_tensor_idx out_idx(out.shape());
        for (uint32_t i = 0; i < count; ++i, ++in_idx) {
            out_idx.index() = in_idx.index();
            ZUN_RETURN_IF_ERROR(copy_element(src, in_idx, dst, out_idx));
        }
        return ZUN_NN_SUCCESS;
    }
    move_by_strides(src.ptr(), dst.ptr(), zun_nn_strided_axes(src.shape(), strides_of(src), strides_of(dst)));
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_tensor_util::broadcast_impl(const zun_nn_tensor& in, zun_nn_tensor& out) {
    zun_nn_tensor_accessor<T> src;
    zun_nn_tensor_accessor<T> dst;
    ZUN_RETURN_IF_ERROR(src.set_tensor(&in) | dst.set_tensor(&out));
    const uint32_t count = out.num_elements();
    if (count == 0) {
        return ZUN_NN_SUCCESS;
    }
    // The input's dimensions line up with the output's last ones; one of
    // extent 1 is read again for every output coordinate (stride 0).
    const zun_nn_tensor_shape& from = in.shape();
    const zun_nn_tensor_shape& to = out.shape();
    // A scalar's binding does not check its block's size: its one element is
    // read only when the block holds it.
    const bool holds_input = !from.empty() || in.storage().byte_size >= sizeof(T);
    bool strided = src.ptr() != nullptr && dst.ptr() != nullptr && holds_input && !to.empty() && fits_int(count) &&
                   fits_int(in.num_elements()) && from.size() <= to.size() && src.strides().size() == from.size() &&
                   dst.strides().size() == to.size();
    std::vector<ptrdiff_t> in_strides(to.size(), 0);
    const size_t lead = to.size() - std::min(from.size(), to.size());
    for (size_t d = lead; strided && d < to.size(); ++d) {
        const int32_t extent = from[d - lead];
        if (extent != 1) {
            strided = extent == to[d];
            in_strides[d] = src.strides()[d - lead];
        }
    }
    if (strided) {
        move_by_strides(src.ptr(), dst.ptr(), zun_nn_strided_axes(to, in_strides, strides_of(dst)));
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_idx in_idx(in.shape());
    zun_nn_tensor_idx out_idx(out.shape());
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        ZUN_RETURN_IF_ERROR(in_idx.map_to_src_idx(out_idx));
        ZUN_RETURN_IF_ERROR(copy_element(src, in_idx, dst, out_idx));
    }
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_tensor_util::slice_impl(const zun_nn_tensor* in, zun_nn_tensor* out, std::vector<int> starts,
                                   std::vector<int> axes, std::vector<int> steps) {
    ZUN_RETURN_IF_ERROR(out->alloc_storage());
    out->storage().layout.set_default(out->rank());
    zun_nn_tensor_accessor<T> src;
    zun_nn_tensor_accessor<T> dst;
    ZUN_RETURN_IF_ERROR(src.set_tensor(in) | dst.set_tensor(out));
    const uint32_t count = out->num_elements();
    if (count == 0) {
        return ZUN_NN_SUCCESS;
    }
    if (slice_by_strides(src, dst, starts, axes, steps)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_idx in_idx(in->shape());
    zun_nn_tensor_idx out_idx(out->shape());
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        in_idx.index() = out_idx.index();
        for (size_t k = 0; k < axes.size(); ++k) {
            const size_t axis = static_cast<size_t>(axes[k]);
            if (axis >= in_idx.index().size()) {
                return ZUN_NN_ERR_INVALID;  // out has fewer dimensions than in
            }
            // The step taken at this position, kept in 64 bits: a product that
            // no int holds lies outside in either way.
            const int64_t advance = static_cast<int64_t>(steps[k]) * out_idx.index()[axis];
            if (advance > std::numeric_limits<int>::max()) {
                zun_nn_logging::error("Stride too large, index out of bound!\n");
                return ZUN_NN_ERR_INVALID;
            }
            if (advance < std::numeric_limits<int>::min()) {
                return ZUN_NN_ERR_INVALID;
            }
            in_idx.index()[axis] = static_cast<uint32_t>(starts[k]);
            ZUN_RETURN_IF_ERROR(in_idx.increment(static_cast<int>(axis), static_cast<int>(advance)));
        }
        ZUN_RETURN_IF_ERROR(copy_element(src, in_idx, dst, out_idx));
    }
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_tensor_util::pad_impl(const zun_nn_tensor& in, zun_nn_tensor& out, const pad_list& pads) {
    zun_nn_tensor_accessor<T> src;
    zun_nn_tensor_accessor<T> dst;
    ZUN_RETURN_IF_ERROR(src.set_tensor(&in) | dst.set_tensor(&out));
    if (pads.size() != static_cast<size_t>(in.rank()) || pads.size() != static_cast<size_t>(out.rank())) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int64_t value = 0;
    const int value_status = pad_value_of(in.quantization(), value);
    if (value_status != ZUN_NN_SUCCESS && in.quantization().per_channel) {
        return value_status;  // the channels have no single zero: nothing is filled
    }
    ZUN_RETURN_IF_ERROR(value_status | fill_with<T>(out, value));
    const uint32_t count = in.num_elements();
    if (count == 0) {
        return ZUN_NN_SUCCESS;
    }
    if (pad_by_strides(src, dst, pads)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_idx in_idx(in.shape());
    zun_nn_tensor_idx out_idx(out.shape());
    for (uint32_t i = 0; i < count; ++i, ++in_idx) {
        ZUN_RETURN_IF_ERROR(out_idx.map_to_dst_idx_with_padding(in_idx, pads));
        ZUN_RETURN_IF_ERROR(copy_element(src, in_idx, dst, out_idx));
    }
    return ZUN_NN_SUCCESS;
}

// ---- operations ----

int zun_nn_tensor_util::relayout(const zun_nn_tensor& in, zun_nn_tensor& out, const zun_nn_data_layout& layout) {
    if (in.rank() >= 5) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    out.shape() = in.shape();
    out.set_data_type(in.get_data_type());
    out.quantization() = in.quantization();
    out.storage().layout = layout;
    if (in.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(alloc_when_needed(out));
    if (in.storage().layout.order == out.storage().layout.order) {
        return copy_block(in, out);
    }
    return dispatch::run(kMoveRows, in.get_data_type(),
                         [&](auto element) { return relayout_impl<decltype(element)>(in, out); });
}

int zun_nn_tensor_util::broadcast(const zun_nn_tensor& in, zun_nn_tensor& out, const zun_nn_tensor_shape& shape) {
    if (in.rank() > 5 || shape.size() > 5) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Read before out is written: out may be the very tensor the shape came from.
    const zun_nn_tensor_shape target = shape;
    const size_t in_rank = static_cast<size_t>(in.rank());
    out.shape() = target;
    out.set_data_type(in.get_data_type());
    out.quantization() = in.quantization();
    if (in_rank == target.size()) {
        out.storage().layout = in.storage().layout;
    } else {
        out.storage().layout.set_default(static_cast<int>(std::max(in_rank, target.size())));
    }
    if (in.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(alloc_when_needed(out));
    if (in.shape() == out.shape()) {
        return copy_block(in, out);
    }
    if (!can_broadcast_shape(in.shape(), out.shape(), false)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return dispatch::run(kMoveRows, in.get_data_type(),
                         [&](auto element) { return broadcast_impl<decltype(element)>(in, out); });
}

// The data is stored through relayout in an order that, read under out's own
// layout and the permuted shape, is the transposed tensor:
//   work.order[i] = perm[out.order[i]]
// (for an out in identity order, work.order is perm itself).
int zun_nn_tensor_util::permute(const zun_nn_tensor& in, zun_nn_tensor& out, const std::vector<int>& perm) {
    if (in.rank() > 4) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const size_t rank = static_cast<size_t>(in.rank());
    const std::vector<int32_t>& out_order = out.storage().layout.order;
    if (!is_permutation_of_rank(perm, rank) || in.storage().layout.order.size() < rank || out_order.size() < rank) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < rank; ++i) {
        if (out_order[i] < 0 || static_cast<size_t>(out_order[i]) >= rank) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    out.set_data_type(in.get_data_type());
    out.quantization() = in.quantization();
    if (in.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(alloc_when_needed(out));
    const zun_nn_data_layout saved = out.storage().layout;
    zun_nn_data_layout work = in.storage().layout;
    for (size_t i = 0; i < rank; ++i) {
        work.order[i] = perm[static_cast<size_t>(saved.order[i])];
    }
    zun_nn_tensor_shape permuted(rank);
    for (size_t i = 0; i < rank; ++i) {
        permuted[i] = in.shape()[static_cast<size_t>(perm[i])];
    }
    const int status = relayout(in, out, work);
    out.shape() = std::move(permuted);
    out.storage().layout = saved;
    // Per-channel encodings belong to a dimension, not to a position: out's
    // axis is where perm puts in's.
    zun_nn_quant& quant = out.quantization();
    if (quant.per_channel && quant.axis >= 0) {
        quant.axis = static_cast<int32_t>(std::find(perm.begin(), perm.end(), quant.axis) - perm.begin());
    }
    return status;
}

int zun_nn_tensor_util::unsqueeze(zun_nn_tensor& t, std::vector<int> axes) {
    const size_t rank = t.shape().size() + axes.size();
    std::vector<bool> inserted;
    if (!mark_axes(axes, rank, inserted)) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape shape(rank, 1);
    auto old_dim = t.shape().begin();
    for (size_t i = 0; i < rank; ++i) {
        if (!inserted[i]) {
            shape[i] = *old_dim++;
        }
    }
    t.shape() = std::move(shape);
    if (t.storage().data != nullptr) {
        reset_order(t, rank);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_util::squeeze(zun_nn_tensor& t, std::vector<int> axes) {
    zun_nn_tensor_shape work = t.shape();
    for (int axis : axes) {
        if (axis < 0 || static_cast<size_t>(axis) >= work.size() || work[static_cast<size_t>(axis)] != 1) {
            return ZUN_NN_ERR_INVALID;  // also catches an axis listed twice (already 0)
        }
        work[static_cast<size_t>(axis)] = 0;
    }
    zun_nn_tensor_shape shape;
    shape.reserve(work.size());
    std::copy_if(work.begin(), work.end(), std::back_inserter(shape), [](int32_t d) { return d != 0; });
    const size_t rank = shape.size();
    t.shape() = std::move(shape);
    if (t.storage().data != nullptr) {
        reset_order(t, rank);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_util::slice(const zun_nn_tensor* in, zun_nn_tensor* out, std::vector<int> starts,
                              std::vector<int> axes, std::vector<int> steps) {
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<bool> listed;
    if (starts.size() != axes.size() || steps.size() != axes.size() ||
        !mark_axes(axes, static_cast<size_t>(in->rank()), listed)) {
        return ZUN_NN_ERR_INVALID;
    }
    out->set_data_type(in->get_data_type());
    return dispatch::run(kSliceRows, in->get_data_type(), [&](auto element) {
        return slice_impl<decltype(element)>(in, out, std::move(starts), std::move(axes), std::move(steps));
    });
}

int zun_nn_tensor_util::pad(const zun_nn_tensor& in, zun_nn_tensor& out, const pad_list& pads) {
    ZUN_RETURN_IF_ERROR(alloc_when_needed(out));
    if (in.get_data_type() != out.get_data_type()) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return dispatch::run(kPadRows, in.get_data_type(),
                         [&](auto element) { return pad_impl<decltype(element)>(in, out, pads); });
}

// The instances the operations above dispatch to.
template int zun_nn_tensor_util::relayout_impl<float>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::relayout_impl<signed char>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::relayout_impl<short>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::relayout_impl<int>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::broadcast_impl<float>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::broadcast_impl<signed char>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::broadcast_impl<short>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::broadcast_impl<int>(const zun_nn_tensor&, zun_nn_tensor&);
template int zun_nn_tensor_util::slice_impl<float>(const zun_nn_tensor*, zun_nn_tensor*, std::vector<int>,
                                                   std::vector<int>, std::vector<int>);
template int zun_nn_tensor_util::slice_impl<signed char>(const zun_nn_tensor*, zun_nn_tensor*, std::vector<int>,
                                                         std::vector<int>, std::vector<int>);
template int zun_nn_tensor_util::slice_impl<short>(const zun_nn_tensor*, zun_nn_tensor*, std::vector<int>,
                                                   std::vector<int>, std::vector<int>);
template int zun_nn_tensor_util::slice_impl<int>(const zun_nn_tensor*, zun_nn_tensor*, std::vector<int>,
                                                 std::vector<int>, std::vector<int>);
template int zun_nn_tensor_util::slice_impl<long>(const zun_nn_tensor*, zun_nn_tensor*, std::vector<int>,
                                                  std::vector<int>, std::vector<int>);
template int zun_nn_tensor_util::pad_impl<float>(const zun_nn_tensor&, zun_nn_tensor&, const pad_list&);
template int zun_nn_tensor_util::pad_impl<signed char>(const zun_nn_tensor&, zun_nn_tensor&, const pad_list&);
template int zun_nn_tensor_util::pad_impl<short>(const zun_nn_tensor&, zun_nn_tensor&, const pad_list&);
template int zun_nn_tensor_util::pad_impl<int>(const zun_nn_tensor&, zun_nn_tensor&, const pad_list&);
