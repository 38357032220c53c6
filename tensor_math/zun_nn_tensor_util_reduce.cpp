#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"
#include "tensor_math/zun_nn_strided_axes.h"
#include "tensor_math/zun_nn_tensor_util.h"

// Arg min/max and reduce sum.

namespace {

constexpr int kMaxReduceSumRank = 4;

// ---- arg min/max ----

// For every output position: gather the input slice along `axis`, pick the
// extreme by a strict comparison (so NaN never replaces the current best and
// ties keep the first scanned position), write its index along the axis.
template <typename T, typename Tindex>
int arg_min_max_impl(const zun_nn_tensor& in, zun_nn_tensor& out, zun_nn_op_type op, int32_t axis, bool keepdims,
                     bool select_last_index) {
    zun_nn_tensor_accessor<T> in_acc;
    zun_nn_tensor_accessor<Tindex> out_acc;
    const int bound = in_acc.set_tensor(&in) | out_acc.set_tensor(&out);
    if (bound != ZUN_NN_SUCCESS) {
        return bound;
    }
    const size_t ax = static_cast<size_t>(axis);
    const int32_t extent = in.shape()[ax];
    const uint32_t n = extent > 0 ? static_cast<uint32_t>(extent) : 0;

    zun_nn_tensor_idx out_idx(out.shape());
    zun_nn_tensor_idx in_idx(in.shape());
    std::vector<T> slice;
    slice.reserve(n);
    const uint32_t count = out.num_elements();
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        // The input position: the output's with the axis coordinate in place
        // (kept as extent 1, or inserted when the axis was removed).
        std::vector<uint32_t>& pos = in_idx.index();
        const std::vector<uint32_t>& opos = out_idx.index();
        for (size_t d = 0, o = 0; d < pos.size(); ++d) {
            if (d == ax) {
                pos[d] = 0;
                if (keepdims) {
                    ++o;
                }
            } else {
                pos[d] = o < opos.size() ? opos[o] : 0;
                ++o;
            }
        }
        slice.clear();
        for (uint32_t k = 0; k < n; ++k) {
            pos[ax] = k;
            const T* p = in_acc.ptr(in_idx);
            if (p == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            slice.push_back(*p);
        }
        uint32_t best = 0;
        if (n > 0) {
            const bool want_min = (op == ARGMIN);
            best = select_last_index ? n - 1 : 0;
            for (uint32_t step = 1; step < n; ++step) {
                const uint32_t k = select_last_index ? n - 1 - step : step;
                const bool better = want_min ? slice[k] < slice[best] : slice[k] > slice[best];
                if (better) {
                    best = k;
                }
            }
        }
        Tindex* dst = out_acc.ptr(out_idx);
        if (dst == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        *dst = static_cast<Tindex>(best);
    }
    return ZUN_NN_SUCCESS;
}

template <typename T>
int arg_min_max_helper(const zun_nn_tensor& in, zun_nn_tensor& out, zun_nn_op_type op, int32_t axis, bool keepdims,
                       bool select_last_index) {
    switch (out.get_data_type()) {
        case ZUN_NN_INT32:
            return arg_min_max_impl<T, int>(in, out, op, axis, keepdims, select_last_index);
        case ZUN_NN_INT64:
            return arg_min_max_impl<T, long>(in, out, op, axis, keepdims, select_last_index);
        default:
            zun_nn_logging::error("%s : output data type must be int32 or int64!", "arg_min_max_helper");
            return ZUN_NN_ERR_UNSUPPORTED;
    }
}

using arg_min_max_fn = int (*)(const zun_nn_tensor&, zun_nn_tensor&, zun_nn_op_type, int32_t, bool, bool);

struct arg_min_max_entry {
    zun_nn_data_type type;
    arg_min_max_fn fn;
};

constexpr arg_min_max_entry kArgMinMaxKernels[] = {
    {ZUN_NN_FLOAT32, &arg_min_max_helper<float>},
    {ZUN_NN_DOUBLE, &arg_min_max_helper<double>},
    {ZUN_NN_UINT8, &arg_min_max_helper<unsigned char>},
    {ZUN_NN_UINT16, &arg_min_max_helper<unsigned short>},
    {ZUN_NN_UINT32, &arg_min_max_helper<unsigned int>},
    {ZUN_NN_UINT64, &arg_min_max_helper<unsigned long>},
    {ZUN_NN_INT8, &arg_min_max_helper<signed char>},
    {ZUN_NN_INT16, &arg_min_max_helper<short>},
    {ZUN_NN_INT32, &arg_min_max_helper<int>},
    {ZUN_NN_INT64, &arg_min_max_helper<long>},
};

// ---- reduce sum ----

// Two's-complement addition that wraps instead of overflowing.
inline int accumulate(int acc, int v) {
    return static_cast<int>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(v));
}
inline float accumulate(float acc, float v) { return acc + v; }

// Adds the input elements onto their sums along precomputed strides (a summed
// dimension has stride 0 in the output). Every sum takes its terms in the
// input's row-major order, as the checked walk does, so float sums keep their
// bits; a run along a summed dimension is added in a local first. False
// (nothing added) unless both blocks are bound, under 2^31 elements, and the
// output's shape is the input's with some extents set to 1.
template <typename Tin, typename Tacc>
bool reduce_sum_by_strides(const zun_nn_tensor_accessor<Tin>& in_acc, const zun_nn_tensor_accessor<Tacc>& out_acc) {
    const std::vector<int32_t>& from = in_acc.shape();
    const std::vector<int32_t>& to = out_acc.shape();
    const size_t rank = from.size();
    constexpr uint32_t kIntMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    if (in_acc.ptr() == nullptr || out_acc.ptr() == nullptr || rank == 0 || to.size() != rank ||
        in_acc.strides().size() != rank || out_acc.strides().size() != rank || in_acc.count() > kIntMax ||
        out_acc.count() > kIntMax) {
        return false;
    }
    std::vector<ptrdiff_t> in_strides(in_acc.strides().begin(), in_acc.strides().end());
    std::vector<ptrdiff_t> out_strides(rank, 0);
    for (size_t d = 0; d < rank; ++d) {
        if (to[d] != from[d] && to[d] != 1) {
            return false;
        }
        if (to[d] != 1) {
            out_strides[d] = out_acc.strides()[d];
        }
    }
    const zun_nn_strided_axes walk(from, in_strides, out_strides);
    const Tin* src = in_acc.ptr();
    Tacc* dst = out_acc.ptr();
    if (walk.axes().empty()) {
        dst[0] = accumulate(dst[0], static_cast<Tacc>(src[0]));
        return true;
    }
    std::vector<zun_nn_strided_axes::axis> outer = walk.axes();
    const zun_nn_strided_axes::axis run = outer.back();
    outer.pop_back();
    const ptrdiff_t length = static_cast<ptrdiff_t>(run.extent);
    zun_nn_strided_axes::for_each_outer(outer, [&](ptrdiff_t in_base, ptrdiff_t out_base) {
        const Tin* from_run = src + in_base;
        Tacc* to_run = dst + out_base;
        if (run.out == 0) {
            Tacc sum = *to_run;
            if (run.in == 1) {
                for (ptrdiff_t i = 0; i < length; ++i) {
                    sum = accumulate(sum, static_cast<Tacc>(from_run[i]));
                }
            } else {
                for (ptrdiff_t i = 0; i < length; ++i) {
                    sum = accumulate(sum, static_cast<Tacc>(from_run[i * run.in]));
                }
            }
            *to_run = sum;
            return;
        }
        for (ptrdiff_t i = 0; i < length; ++i) {
            to_run[i * run.out] = accumulate(to_run[i * run.out], static_cast<Tacc>(from_run[i * run.in]));
        }
    });
    return true;
}

// Adds every input element onto the output element it maps to (summed
// dimensions have extent 1 in the output and read coordinate 0).
template <typename Tin, typename Tacc>
int reduce_sum_impl(const zun_nn_tensor& in, zun_nn_tensor& out) {
    zun_nn_tensor_accessor<Tin> in_acc;
    zun_nn_tensor_accessor<Tacc> out_acc;
    const int bound = in_acc.set_tensor(&in) | out_acc.set_tensor(&out);
    if (bound != ZUN_NN_SUCCESS) {
        return bound;
    }
    const uint32_t count = in.num_elements();
    if (count == 0 || reduce_sum_by_strides(in_acc, out_acc)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_idx in_idx(in.shape());
    zun_nn_tensor_idx out_idx(out.shape());
    for (uint32_t i = 0; i < count; ++i, ++in_idx) {
        ZUN_RETURN_IF_ERROR(out_idx.map_to_src_idx(in_idx));
        const Tin* src = in_acc.ptr(in_idx);
        Tacc* dst = out_acc.ptr(out_idx);
        if (src == nullptr || dst == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        *dst = accumulate(*dst, static_cast<Tacc>(*src));
    }
    return ZUN_NN_SUCCESS;
}

using reduce_sum_fn = int (*)(const zun_nn_tensor&, zun_nn_tensor&);

struct reduce_sum_entry {
    zun_nn_data_type type;
    reduce_sum_fn fn;
};

constexpr reduce_sum_entry kReduceSumKernels[] = {
    {ZUN_NN_FLOAT32, &reduce_sum_impl<float, float>},
    {ZUN_NN_INT8, &reduce_sum_impl<signed char, int>},
    {ZUN_NN_INT4, &reduce_sum_impl<signed char, int>},
    {ZUN_NN_INT16, &reduce_sum_impl<short, int>},
    {ZUN_NN_INT32, &reduce_sum_impl<int, int>},
};

// The sum's record: per-tensor or per-channel TF32, signed, with the input's
// scales and offsets (the sum stays on the input's grid).
void set_sum_quantization(const zun_nn_quant& in, zun_nn_quant& out) {
    out.per_channel = in.per_channel;
    out.channel_encodings.clear();
    if (!in.per_channel) {
        out = zun_nn_quant(ZUN_NN_QUANT_TF32, in.encoding.scale, static_cast<int>(in.encoding.offset), true, false);
        return;
    }
    out.type = ZUN_NN_QUANT_TF32;
    out.is_signed = true;
    out.channel_encodings.reserve(in.channel_encodings.size());
    for (const zun_nn_quant_tf& channel : in.channel_encodings) {
        out.channel_encodings.push_back(
            zun_nn_quant(ZUN_NN_QUANT_TF32, channel.scale, static_cast<int>(channel.offset), true, false).encoding);
    }
    out.axis = in.axis;
}

// Storage for results: fresh unless the tensor owns a block, which is used
// as it is. 0 or the allocation's status.
int prepare_storage(zun_nn_tensor& out) {
    if (out.data_ownership() && out.storage().data != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    return out.alloc_storage();
}

}  // namespace

int zun_nn_tensor_util::arg_min_max(const zun_nn_tensor& in, zun_nn_tensor& out, zun_nn_op_type op, int32_t axis,
                                    bool keepdims, bool select_last_index) {
    if (op != ARGMAX && op != ARGMIN) {
        zun_nn_logging::error("%s : unsupported op (%d)!", "arg_min_max", static_cast<int>(op));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int rectified = axis;
    ZUN_RETURN_IF_ERROR(rectify_axis(rectified, in.rank()));

    zun_nn_tensor_shape expected = in.shape();
    if (keepdims) {
        expected[static_cast<size_t>(rectified)] = 1;
    } else {
        expected.erase(expected.begin() + rectified);
    }
    if (out.shape() != expected) {
        zun_nn_logging::error("%s : invalid output shape!", "arg_min_max");
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(prepare_storage(out));

    for (const arg_min_max_entry& entry : kArgMinMaxKernels) {
        if (entry.type == in.get_data_type()) {
            return entry.fn(in, out, op, rectified, keepdims, select_last_index);
        }
    }
    zun_nn_logging::error("%s : input data type not supported!", "arg_min_max");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_tensor_util::reduce_sum(const zun_nn_tensor& in, zun_nn_tensor& out, const std::vector<int32_t>& axes) {
    const int rank = in.rank();
    if (rank > kMaxReduceSumRank) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Read before anything of `out` changes: `in` may be `out`.
    const zun_nn_data_type in_type = in.get_data_type();
    const zun_nn_quant in_quant = in.quantization();
    const std::vector<int32_t> in_order = in.storage().layout.order;

    out.shape() = in.shape();
    for (int32_t axis : axes) {
        // Callers pass rectified axes; a negative one has no dimension.
        if (axis < 0 || axis >= rank) {
            return ZUN_NN_ERR_INVALID;
        }
        out.shape()[static_cast<size_t>(axis)] = 1;
    }

    if (in_type == ZUN_NN_FLOAT32) {
        out.set_data_type(ZUN_NN_FLOAT32);
        out.quantization() = zun_nn_quant();
    } else {
        out.set_data_type(ZUN_NN_INT32);
        set_sum_quantization(in_quant, out.quantization());
    }
    out.storage().layout.order = in_order;

    if (in.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (out.data_ownership() && out.storage().data != nullptr) {
        // The sums start from zero, also in a block the output already owns.
        zun_nn_tensor_storage& storage = out.storage();
        std::memset(storage.data + storage.byte_offset, 0, storage.byte_size);
    } else {
        ZUN_RETURN_IF_ERROR(out.alloc_storage());
    }

    for (const reduce_sum_entry& entry : kReduceSumKernels) {
        if (entry.type == in_type) {
            return entry.fn(in, out);
        }
    }
    zun_nn_logging::error("%s : unsupported data type!", "reduce_sum");
    return ZUN_NN_ERR_UNSUPPORTED;
}
