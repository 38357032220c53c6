/*
 * Turns a slice box held in constant input tensors into an output shape, and folds constant data
 * through that box. Both infer_shape and forward first call operands to fetch the tensors and
 * demand constant parameters, then read_box, which picks the element width and lets
 * get_slice_properties normalise the entries. That step also changes the graph, as write_back
 * stores the normalised begins and ends in the parameter tensors. infer_shape then hands the four
 * lists to update_output_shape, while forward passes begins, axes and strides to the slice kernel.
 */
#include "ir/nodes/zun_nn_node_slice_dynamic.h"

#include <limits>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/zun_nn_node_slice.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// These values index the input ports, so they must follow the push order in init and the indices
// in mOpPorts.
enum slice_dynamic_input : int { INPUT_DATA = 0, INPUT_BEGINS = 1, INPUT_ENDS = 2, INPUT_AXES = 3, INPUT_STRIDES = 4 };

// Keeps the low 32 bits, so a wider value wraps instead of being clamped: 4294967297 becomes 1,
// while -1 stays -1.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// Appends every element of `t` (read at T's width, in storage order) to
// `out`. A tensor without data contributes nothing.
template <typename T>
int append_elements(const zun_nn_tensor* t, std::vector<int>& out) {
    zun_nn_tensor_accessor<T> acc;
    ZUN_RETURN_IF_ERROR(acc.set_tensor(t));
    const T* values = acc.ptr();
    // The null test sits in the loop condition, so a tensor without data yields an empty list and
    // success; get_slice_properties then compares the list's length with n.
    for (uint32_t i = 0; values != nullptr && i < acc.count(); ++i) {
        out.push_back(low32(static_cast<int64_t>(values[i])));
    }
    return ZUN_NN_SUCCESS;
}

// Binds `acc` to `t`, which must hold at least n elements.
template <typename T>
int bind_elements(zun_nn_tensor_accessor<T>& acc, const zun_nn_tensor* t, size_t n) {
    ZUN_RETURN_IF_ERROR(acc.set_tensor(t));
    // Zero elements need no data, so an empty box passes even with a null pointer; after success
    // ptr() may be read only below n.
    if (n != 0 && (acc.ptr() == nullptr || acc.count() < n)) {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_slice_dynamic::zun_nn_node_slice_dynamic()
    : zun_nn_node_base(OP_NODE, SLICE_DYNAMIC),
      mInput(ZUN_NN_PORT_INPUT, this),
      mBegins(ZUN_NN_PORT_INPUT, this),
      mEnds(ZUN_NN_PORT_INPUT, this),
      mAxes(ZUN_NN_PORT_INPUT, this),
      mStrides(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_slice_dynamic::~zun_nn_node_slice_dynamic() = default;

int zun_nn_node_slice_dynamic::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // All four parameter ports are flagged optional, but operands still refuses a node without
    // begins or ends; only axes and strides have defaults.
    mBegins.optional() = true;
    mEnds.optional() = true;
    mAxes.optional() = true;
    mStrides.optional() = true;
    mInputPorts.push_back(&mInput);
    mInputPorts.push_back(&mBegins);
    mInputPorts.push_back(&mEnds);
    mInputPorts.push_back(&mAxes);
    mInputPorts.push_back(&mStrides);
    mOutputPorts.push_back(&mOutput);
    mOpPorts = {{ZUN_NN_PORT_INPUT, INPUT_DATA},   {ZUN_NN_PORT_INPUT, INPUT_BEGINS},
                {ZUN_NN_PORT_INPUT, INPUT_ENDS},   {ZUN_NN_PORT_INPUT, INPUT_AXES},
                {ZUN_NN_PORT_INPUT, INPUT_STRIDES}, {ZUN_NN_PORT_OUTPUT, 0}};
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_node_slice_dynamic::write_back(int index, const std::vector<T>& values) {
    zun_nn_tensor_accessor<T> acc;
    // The first binding only reads. When the stored values already match, as on a repeated
    // inference over normalised indices, the tensor is left alone and no private copy is
    // requested.
    ZUN_RETURN_IF_ERROR(bind_elements(acc, get_tensor(ZUN_NN_PORT_INPUT, index), values.size()));
    bool differs = false;
    for (size_t i = 0; i < values.size() && !differs; ++i) {
        differs = acc.ptr()[i] != values[i];
    }
    if (!differs) {
        return ZUN_NN_SUCCESS;
    }
    // Other consumers of the constant keep the values they were given.
    zun_nn_tensor* own = nullptr;
    // The tensor obtained here may differ from the one compared above, so the accessor must be
    // bound again before writing; the old binding would change the shared constant.
    ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(*this, index, own));
    ZUN_RETURN_IF_ERROR(bind_elements(acc, own, values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        acc.ptr()[i] = values[i];
    }
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_node_slice_dynamic::get_slice_properties(std::vector<int>& begins, std::vector<int>& ends,
                                                    std::vector<int>& axes, std::vector<int>& strides,
                                                    const zun_nn_tensor_shape& input_shape) {
    const zun_nn_tensor* begins_t = get_tensor(ZUN_NN_PORT_INPUT, INPUT_BEGINS);
    const zun_nn_tensor* ends_t = get_tensor(ZUN_NN_PORT_INPUT, INPUT_ENDS);
    if (begins_t == nullptr || ends_t == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t n = begins_t->num_elements();
    const zun_nn_tensor* axes_t = get_tensor(ZUN_NN_PORT_INPUT, INPUT_AXES);
    const zun_nn_tensor* strides_t = get_tensor(ZUN_NN_PORT_INPUT, INPUT_STRIDES);
    // Results are gathered in local lists, so the caller's four lists grow only after the last
    // step that can return an error.
    std::vector<int> new_axes;
    std::vector<int> new_strides;
    if (axes_t == nullptr) {
        for (size_t i = 0; i < n; ++i) {
            new_axes.push_back(static_cast<int>(i));
        }
    } else {
        ZUN_RETURN_IF_ERROR(append_elements<T>(axes_t, new_axes));
    }
    if (strides_t == nullptr) {
        new_strides.assign(n, 1);
    } else {
        ZUN_RETURN_IF_ERROR(append_elements<T>(strides_t, new_strides));
    }
    if (n != new_axes.size() || ends_t->num_elements() != new_axes.size() || new_axes.size() != new_strides.size()) {
        return ZUN_NN_ERR_INVALID;
    }

    zun_nn_tensor_accessor<T> begins_acc;
    zun_nn_tensor_accessor<T> ends_acc;
    ZUN_RETURN_IF_ERROR(bind_elements(begins_acc, begins_t, n));
    ZUN_RETURN_IF_ERROR(bind_elements(ends_acc, ends_t, n));
    std::vector<T> stored_begins(n);
    std::vector<T> stored_ends(n);
    std::vector<int> new_begins(n);
    std::vector<int> new_ends(n);
    for (size_t i = 0; i < n; ++i) {
        // Begins and ends travel in 64 bits, unlike axes and strides, so that T's extreme values
        // still reach normalize_entry as sentinels. On an extent of 10, begin -3 with the largest
        // T as end and stride 1 is stored as 7 and 10.
        int64_t begin = begins_acc.ptr()[i];
        int64_t end = ends_acc.ptr()[i];
        int32_t axis = new_axes[i];
        // The call requires this output, but the value is dropped; update_output_shape derives the
        // extent again from the lists.
        int64_t extent = 0;
        ZUN_RETURN_IF_ERROR(zun_nn_node_slice::normalize_entry(begin, end, axis, new_strides[i],
                                                               std::numeric_limits<T>::min(),
                                                               std::numeric_limits<T>::max(), input_shape, extent));
        // Both lie in -(dim + 1) .. dim of an int32 extent.
        stored_begins[i] = static_cast<T>(begin);
        stored_ends[i] = static_cast<T>(end);
        new_begins[i] = static_cast<int>(begin);
        new_ends[i] = static_cast<int>(end);
        new_axes[i] = axis;
    }
    // The rewrites wait until the whole loop has passed, so an entry refused halfway leaves both
    // parameter tensors as they were.
    ZUN_RETURN_IF_ERROR(write_back(INPUT_BEGINS, stored_begins));
    ZUN_RETURN_IF_ERROR(write_back(INPUT_ENDS, stored_ends));
    begins.insert(begins.end(), new_begins.begin(), new_begins.end());
    ends.insert(ends.end(), new_ends.begin(), new_ends.end());
    axes.insert(axes.end(), new_axes.begin(), new_axes.end());
    strides.insert(strides.end(), new_strides.begin(), new_strides.end());
    return ZUN_NN_SUCCESS;
}

// The template body lives in this source file and the header declares both versions extern, so
// other sources link against these two definitions. A new element type needs a line here, one in
// the header and a case in read_box.
template int zun_nn_node_slice_dynamic::get_slice_properties<int64_t>(std::vector<int>&, std::vector<int>&,
                                                                      std::vector<int>&, std::vector<int>&,
                                                                      const zun_nn_tensor_shape&);
template int zun_nn_node_slice_dynamic::get_slice_properties<int32_t>(std::vector<int>&, std::vector<int>&,
                                                                      std::vector<int>&, std::vector<int>&,
                                                                      const zun_nn_tensor_shape&);

int zun_nn_node_slice_dynamic::update_output_shape(const std::vector<int>& begins, const std::vector<int>& ends,
                                                   const std::vector<int>& axes, const std::vector<int>& strides,
                                                   const zun_nn_tensor_shape& input_shape,
                                                   zun_nn_tensor_shape& output_shape, zun_nn_tensor* output) {
    const size_t n = axes.size();
    if (output == nullptr || begins.size() != n || ends.size() != n || strides.size() != n) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape shape = input_shape;
    for (size_t i = 0; i < n; ++i) {
        if (axes[i] < 0 || static_cast<size_t>(axes[i]) >= shape.size() || strides[i] == 0) {
            return ZUN_NN_ERR_INVALID;
        }
        const size_t axis = static_cast<size_t>(axes[i]);
        // The extent comes from input_shape, not from the partly cut copy. A full backward walk on
        // an extent of 10 has begin 9, end -11 and stride -1: the end reads as -11 + 10 = -1, and
        // |-1 - 9| / 1 gives 10.
        const int64_t extent = zun_nn_node_slice::output_extent(begins[i], ends[i], strides[i], input_shape[axis]);
        if (extent > std::numeric_limits<int32_t>::max()) {
            return ZUN_NN_ERR_INVALID;  // only lists that were never normalised get here
        }
        shape[axis] = static_cast<int32_t>(extent);
    }
    // The copy has to precede the move, which leaves shape with unspecified contents.
    output_shape = shape;
    output->shape() = std::move(shape);
    output->valid_shape() = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_slice_dynamic::operands(zun_nn_tensor*& data, zun_nn_tensor*& output) const {
    const zun_nn_tensor* begins = nullptr;
    const zun_nn_tensor* ends = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, data, begins, ends));
    bool constant = begins->is_const() && ends->is_const();
    // An unconnected axes or strides input counts as constant because get_slice_properties
    // supplies its default.
    for (int index : {INPUT_AXES, INPUT_STRIDES}) {
        const zun_nn_tensor* t = get_tensor(ZUN_NN_PORT_INPUT, index);
        constant = constant && (t == nullptr || t->is_const());
    }
    if (!constant) {
        zun_nn_logging::error("Dynamic attribute inputs for slice is unsupported");
        return ZUN_NN_ERR_NOT_READY;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_slice_dynamic::read_box(std::vector<int>& begins, std::vector<int>& ends, std::vector<int>& axes,
                                        std::vector<int>& strides, const zun_nn_tensor_shape& input_shape) {
    // The begins tensor is dereferenced without a test, so operands must have succeeded
    // beforehand. Its type also decides the width at which ends, axes and strides are read.
    switch (get_tensor(ZUN_NN_PORT_INPUT, INPUT_BEGINS)->get_data_type()) {
        case ZUN_NN_INT64:
            return get_slice_properties<int64_t>(begins, ends, axes, strides, input_shape);
        case ZUN_NN_INT32:
            return get_slice_properties<int32_t>(begins, ends, axes, strides, input_shape);
        default:
            return ZUN_NN_ERR_INVALID;
    }
}

int zun_nn_node_slice_dynamic::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* data = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(operands(data, output));
    if (!data->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    std::vector<int> begins;
    std::vector<int> ends;
    std::vector<int> axes;
    std::vector<int> strides;
    // The box is read even when the output shape is already known, because reading it is what
    // normalises the begins and ends tensors.
    ZUN_RETURN_IF_ERROR(read_box(begins, ends, axes, strides, data->shape()));
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_shape shape;
    ZUN_RETURN_IF_ERROR(update_output_shape(begins, ends, axes, strides, data->shape(), shape, output));
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_slice_dynamic::forward(bool& done) {
    done = false;
    zun_nn_tensor* data = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(operands(data, output));
    std::vector<int> begins;
    std::vector<int> ends;
    std::vector<int> axes;
    std::vector<int> strides;
    ZUN_RETURN_IF_ERROR(read_box(begins, ends, axes, strides, data->shape()));
    // The ends are not passed: the output's shape bounds the walk, so inference has to come before
    // folding. With begin 7, stride 1 and an output extent of 3, the elements read are 7, 8 and 9.
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::slice(data, output, begins, axes, strides));
    return op_util::finish_fold(*output, done);
}
