#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"
#include "tensor_math/zun_nn_tensor_util.h"

// Softmax and n-ary min/max.

namespace {

// Storage for results: fresh unless the tensor owns a block holding data,
// which is written in place. 0 or the allocation's status.
int prepare_storage(zun_nn_tensor& out) {
    if (out.data_ownership() && out.storage().data != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    return out.alloc_storage();
}

// ---- softmax ----

// Flat position of `position` in the shape with `axis` collapsed to 1,
// row-major.
uint64_t row_offset(const std::vector<uint32_t>& position, const zun_nn_tensor_shape& shape, size_t axis) {
    uint64_t offset = 0;
    for (size_t d = 0; d < position.size(); ++d) {
        const uint64_t extent = (d == axis) ? 1 : static_cast<uint64_t>(shape[d]);
        offset = offset * extent + (d == axis ? 0 : position[d]);
    }
    return offset;
}

// The exponential step of FLOAT32 softmax: exp(y - m) with y = beta x and m
// the largest y of the row along the axis, so that no exponential overflows
// and the quotients of the division step are those of exp(y) / sum exp(y).
// A row whose largest value is infinite (or that holds nothing but -inf and
// NaN) is not shifted: subtracting infinity would turn every element into
// NaN, while unshifted the row keeps its NaN and zeros where they belong.
int exp_shifted_rows(const zun_nn_tensor& input, zun_nn_tensor& exp, size_t axis, float beta) {
    zun_nn_tensor_accessor<float> in_acc;
    zun_nn_tensor_accessor<float> exp_acc;
    const int bound = in_acc.set_tensor(&input) | exp_acc.set_tensor(&exp);
    if (bound != ZUN_NN_SUCCESS) {
        return bound;
    }
    const zun_nn_tensor_shape& shape = input.shape();
    const uint32_t count = exp.num_elements();
    const uint32_t extent = shape[axis] > 0 ? static_cast<uint32_t>(shape[axis]) : 0;
    std::vector<float> row_max(extent == 0 ? 0 : count / extent, -std::numeric_limits<float>::infinity());

    zun_nn_tensor_idx idx(exp.shape());
    for (uint32_t i = 0; i < count; ++i, ++idx) {
        const float* src = in_acc.ptr(idx);
        if (src == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        float& m = row_max[row_offset(idx.index(), shape, axis)];
        const float y = beta * *src;
        if (y > m) {
            m = y;
        }
    }
    idx = zun_nn_tensor_idx(exp.shape());
    for (uint32_t i = 0; i < count; ++i, ++idx) {
        const float* src = in_acc.ptr(idx);
        float* dst = exp_acc.ptr(idx);
        if (src == nullptr || dst == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const float m = row_max[row_offset(idx.index(), shape, axis)];
        const float y = beta * *src;
        *dst = std::exp(std::isfinite(m) ? y - m : y);
    }
    return ZUN_NN_SUCCESS;
}

// Only FLOAT32 applies beta: every other instance ends in 2 anyway.
template <typename T>
int exp_step(const zun_nn_tensor& input, zun_nn_tensor& exp, size_t axis, float beta) {
    if constexpr (std::is_same<T, float>::value) {
        return exp_shifted_rows(input, exp, axis, beta);
    } else {
        (void)axis;
        (void)beta;
        return zun_nn_tensor_util::unary_op_impl<T>(input, exp, &zun_nn_tensor_util::exp_impl<T>);
    }
}

struct tensor_deleter {
    void operator()(zun_nn_tensor* t) const { delete t; }
};
using temp_tensor = std::unique_ptr<zun_nn_tensor, tensor_deleter>;

// exp, sum along the axis, divide. Each step runs whatever the ones before
// it returned; the result is the OR of the three. Only FLOAT32 gets through
// the sum and the division.
template <typename T>
int softmax_impl(const zun_nn_tensor& input, zun_nn_tensor& output, int32_t axis, float beta) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Declared in this order so that the sum goes first, then the exponentials.
    temp_tensor exp(factory->create_tensor("exp", input.get_data_type(), input.shape(), input.quantization()));
    temp_tensor sum(factory->create_tensor());
    if (!exp || !sum) {
        return ZUN_NN_ERR_INVALID;
    }
    // A failed allocation leaves exp without data, which the exponential step
    // reports.
    exp->alloc_storage();
    exp->storage().layout = input.storage().layout;

    const size_t ax = static_cast<size_t>(axis);
    int status = exp_step<T>(input, *exp, ax, beta);
    status |= zun_nn_tensor_util::reduce_sum(*exp, *sum, {axis});
    status |= zun_nn_tensor_util::divide(*exp, *sum, output);
    return status;
}

using softmax_fn = int (*)(const zun_nn_tensor&, zun_nn_tensor&, int32_t, float);

struct softmax_entry {
    zun_nn_data_type type;
    softmax_fn fn;
};

constexpr softmax_entry kSoftmaxKernels[] = {
    {ZUN_NN_FLOAT32, &softmax_impl<float>},
    {ZUN_NN_DOUBLE, &softmax_impl<double>},
    {ZUN_NN_UINT8, &softmax_impl<unsigned char>},
    {ZUN_NN_UINT16, &softmax_impl<unsigned short>},
    {ZUN_NN_UINT32, &softmax_impl<unsigned int>},
    {ZUN_NN_UINT64, &softmax_impl<unsigned long>},
    {ZUN_NN_INT8, &softmax_impl<signed char>},
    {ZUN_NN_INT16, &softmax_impl<short>},
    {ZUN_NN_INT32, &softmax_impl<int>},
    {ZUN_NN_INT64, &softmax_impl<long>},
};

// ---- n-ary min/max ----

// Every output element is the first of the inputs' values at its position
// that no later one beats strictly (so ties and NaN keep the earlier input).
template <typename T>
int nary_op_impl(const std::vector<zun_nn_tensor*>& inputs, zun_nn_tensor& output, zun_nn_op_type op) {
    zun_nn_tensor_idx out_idx(output.shape());
    zun_nn_tensor_accessor<T> out_acc;
    ZUN_RETURN_IF_ERROR(out_acc.set_tensor(&output));

    std::vector<zun_nn_tensor_accessor<T>> accessors;
    std::vector<zun_nn_tensor_idx> indexes;
    accessors.reserve(inputs.size());
    indexes.reserve(inputs.size());
    for (const zun_nn_tensor* in : inputs) {
        if (in == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        accessors.emplace_back();
        ZUN_RETURN_IF_ERROR(accessors.back().set_tensor(in));
        indexes.emplace_back(in->shape());
    }

    std::vector<T> values(inputs.size());
    const uint32_t count = output.num_elements();
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        for (size_t k = 0; k < inputs.size(); ++k) {
            ZUN_RETURN_IF_ERROR(indexes[k].map_to_src_idx(out_idx));
            const T* src = accessors[k].ptr(indexes[k]);
            if (src == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            values[k] = *src;
        }
        T* dst = out_acc.ptr(out_idx);
        if (dst == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        T candidate = values[0];
        for (size_t k = 1; k < values.size(); ++k) {
            if (op == MIN) {
                if (values[k] < candidate) {
                    candidate = values[k];
                }
            } else if (op == MAX) {
                if (values[k] > candidate) {
                    candidate = values[k];
                }
            } else {
                return ZUN_NN_ERR_UNSUPPORTED;
            }
        }
        *dst = candidate;
    }
    return ZUN_NN_SUCCESS;
}

using nary_fn = int (*)(const std::vector<zun_nn_tensor*>&, zun_nn_tensor&, zun_nn_op_type);

struct nary_entry {
    zun_nn_data_type type;
    nary_fn fn;
};

constexpr nary_entry kNaryKernels[] = {
    {ZUN_NN_FLOAT32, &nary_op_impl<float>},
    {ZUN_NN_DOUBLE, &nary_op_impl<double>},
    {ZUN_NN_UINT8, &nary_op_impl<unsigned char>},
    {ZUN_NN_UINT16, &nary_op_impl<unsigned short>},
    {ZUN_NN_UINT32, &nary_op_impl<unsigned int>},
    {ZUN_NN_UINT64, &nary_op_impl<unsigned long>},
    {ZUN_NN_INT8, &nary_op_impl<signed char>},
    {ZUN_NN_INT16, &nary_op_impl<short>},
    {ZUN_NN_INT32, &nary_op_impl<int>},
    {ZUN_NN_INT64, &nary_op_impl<long>},
};

}  // namespace

int zun_nn_tensor_util::softmax(const zun_nn_tensor& input, zun_nn_tensor& output, int32_t axis, float beta) {
    ZUN_RETURN_IF_ERROR(unary_op_check(input, output));
    int rectified = axis;
    ZUN_RETURN_IF_ERROR(rectify_axis(rectified, input.rank()));
    ZUN_RETURN_IF_ERROR(prepare_storage(output));
    for (const softmax_entry& entry : kSoftmaxKernels) {
        if (entry.type == input.get_data_type()) {
            return entry.fn(input, output, rectified, beta);
        }
    }
    zun_nn_logging::error("%s : input data type not supported!", "softmax");
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_tensor_util::min_max(const std::vector<zun_nn_tensor*>& inputs, zun_nn_tensor& output,
                                zun_nn_op_type op) {
    if (op != MIN && op != MAX) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Every caller passes at least one input; nothing to take the type from
    // otherwise.
    if (inputs.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const zun_nn_tensor* in : inputs) {
        if (in == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (in->get_data_type() != inputs.front()->get_data_type()) {
            zun_nn_logging::error("%s : Data type mismatch between input tensors!", "min_max");
            return ZUN_NN_ERR_INVALID;
        }
    }
    const zun_nn_data_type type = inputs.front()->get_data_type();
    if (output.get_data_type() != type) {
        zun_nn_logging::error("%s : Output tensor does not match input data type!", "min_max");
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(prepare_storage(output));
    for (const nary_entry& entry : kNaryKernels) {
        if (entry.type == type) {
            return entry.fn(inputs, output, op);
        }
    }
    zun_nn_logging::error("%s : Data type not supported!", "min_max");
    return ZUN_NN_ERR_UNSUPPORTED;
}
