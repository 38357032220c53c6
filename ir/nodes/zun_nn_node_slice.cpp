#include "ir/nodes/zun_nn_node_slice.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

constexpr int64_t kStart32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kEnd32 = std::numeric_limits<int32_t>::max();

// An index counted from the end, then clamped as a host's strided slice
// clamps it: past the axis to dim, before it to 0 on a forward walk and to
// -1 (one before index 0) on a backward one.
int64_t clamp_index(int64_t index, int64_t stride, int64_t dim) {
    const int64_t counted = index < 0 ? index + dim : index;
    if (counted < 0) {
        return stride < 0 ? -1 : 0;
    }
    return counted >= dim ? dim : counted;
}

// -1: a backward walk that would start before index 0, which reads nothing.
int64_t resolve_begin(int64_t begin, int64_t stride, int64_t start, int64_t end_sentinel, int64_t dim) {
    if (begin == start) {
        return 0;
    }
    if (begin == end_sentinel) {
        return dim;
    }
    return clamp_index(begin, stride, dim);
}

// -1 means one before index 0.
int64_t resolve_end(int64_t end, int64_t begin, int64_t stride, int64_t start, int64_t end_sentinel, int64_t dim) {
    if (end == end_sentinel) {
        return dim;
    }
    if (end == start) {
        // A backward walk from above 0 must take index 0 too.
        return (begin > 0 && stride < 0) ? -1 : 0;
    }
    return clamp_index(end, stride, dim);
}

}  // namespace

zun_nn_node_slice::zun_nn_node_slice()
    : zun_nn_node_base(OP_NODE, SLICE), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_slice::~zun_nn_node_slice() = default;

int zun_nn_node_slice::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_slice_properties>();
}

int64_t zun_nn_node_slice::output_extent(int64_t begin, int64_t end, int64_t stride, int64_t dim) {
    if (end < 0) {
        end += dim;
    }
    // Every index the walk reaches before it passes `end`: ceil(|end -
    // begin| / |stride|) along the stride's direction, none against it.
    const int64_t span = stride > 0 ? end - begin : begin - end;
    if (span <= 0) {
        return 0;
    }
    // |stride| in unsigned form: the smallest int64 stride has no positive
    // counterpart.
    const uint64_t step = stride > 0 ? static_cast<uint64_t>(stride) : static_cast<uint64_t>(-(stride + 1)) + 1;
    const uint64_t whole = static_cast<uint64_t>(span) / step;
    return static_cast<int64_t>(whole + (static_cast<uint64_t>(span) % step != 0 ? 1 : 0));
}

int zun_nn_node_slice::normalize_entry(int64_t& begin, int64_t& end, int32_t& axis, int64_t stride, int64_t start,
                                       int64_t end_sentinel, const zun_nn_tensor_shape& shape, int64_t& extent) {
    if (stride == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t rank = static_cast<int64_t>(shape.size());
    const int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t dim = shape[static_cast<size_t>(a)];
    int64_t b = resolve_begin(begin, stride, start, end_sentinel, dim);
    int64_t e = resolve_end(end, b, stride, start, end_sentinel, dim);
    if (b < 0) {
        // Stored as an empty walk from index 0: a begin of -1 would read as
        // the last index when normalised again.
        b = 0;
        e = 0;
    }
    if (e < b && stride < 0 && b == dim) {
        b = dim - 1;
    }
    const int64_t stored_end = e == -1 ? -(dim + 1) : e;
    const int64_t n = output_extent(b, stored_end, stride, dim);
    if (n > 0) {
        // The walk reads b, b + stride, ..., b + (n - 1) x stride; |stride| x
        // (n - 1) stays below |end - begin|, so this does not overflow.
        const int64_t last = b + stride * (n - 1);
        if (b >= dim || last < 0 || last >= dim) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    begin = b;
    end = stored_end;
    axis = static_cast<int32_t>(a);
    extent = n;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_slice::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_slice_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    zun_nn_slice_vectors& box = record->slice_vectors();
    const size_t n = box.begins.size();
    if (box.axes.empty() && n != 0) {
        box.axes.resize(n);
        for (size_t i = 0; i < n; ++i) {
            box.axes[i] = static_cast<int32_t>(i);
        }
    }
    if (box.strides.empty() && n != 0) {
        box.strides.assign(n, 1);
    }
    if (box.ends.size() != n || box.axes.size() != n || box.strides.size() != n) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!input->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_tensor_shape& in_shape = input->shape();
    std::vector<int64_t> extents(n);
    for (size_t i = 0; i < n; ++i) {
        if (box.strides[i] == 0) {
            return zun_nn_refusal::invalid(*this, "stride 0 given on axis " + std::to_string(box.axes[i]) +
                                                      "; a slice stride is not 0");
        }
        int64_t begin = box.begins[i];
        int64_t end = box.ends[i];
        ZUN_RETURN_IF_ERROR(
            normalize_entry(begin, end, box.axes[i], box.strides[i], kStart32, kEnd32, in_shape, extents[i]));
        // Both lie in -(dim + 1) .. dim of an int32 extent.
        box.begins[i] = static_cast<int32_t>(begin);
        box.ends[i] = static_cast<int32_t>(end);
    }
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_shape out_shape = in_shape;
    for (size_t i = 0; i < n; ++i) {
        out_shape[static_cast<size_t>(box.axes[i])] = static_cast<int32_t>(extents[i]);
    }
    output->shape() = std::move(out_shape);
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_slice::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    const zun_nn_slice_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    const zun_nn_slice_vectors& box = record->slice_vectors();
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::slice(input, output, box.begins, box.axes, box.strides));
    return op_util::finish_fold(*output, done);
}
