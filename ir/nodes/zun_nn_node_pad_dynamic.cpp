/*
 * Pads a tensor by amounts that arrive as input tensors, optionally for named axes only.
 * infer_shape first makes negative axes non-negative in the axes tensor itself, then adds the
 * amounts to the input extents. forward expands the amounts to one pair per dimension in the
 * record and leaves the padding to zun_nn_node_pad::fold_padding. axes_usable refuses negative
 * axes in forward as well, so forward depends on infer_shape having run whenever an axis may be
 * negative.
 */
#include "ir/nodes/zun_nn_node_pad_dynamic.h"

#include <cstdint>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/zun_nn_node_pad.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_accessor.h"

using op_util = zun_nn_node_op_util;

namespace {

enum pad_dynamic_input : int { INPUT_DATA = 0, INPUT_PADS = 1, INPUT_VALUE = 2, INPUT_AXES = 3 };

int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

// The entries along the first dimension (the element count of a scalar).
uint32_t leading_entries(const zun_nn_tensor& t) {
    if (t.rank() == 0) {
        return t.num_elements();
    }
    return t.shape()[0] > 0 ? static_cast<uint32_t>(t.shape()[0]) : 0;
}

// The first m elements of t (storage order) through an accessor of T, each
// cut to its low 32 bits. 5 when the accessor does not bind or t holds
// fewer elements.
template <typename T>
int read_leading(const zun_nn_tensor& t, uint32_t m, std::vector<int32_t>& values) {
    values.clear();
    // Asking for nothing succeeds before the accessor is bound, so an empty axes tensor need not
    // have data.
    if (m == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_accessor<T> acc;
    if (acc.set_tensor(&t) != ZUN_NN_SUCCESS || acc.ptr() == nullptr || m > acc.count()) {
        return ZUN_NN_ERR_INVALID;
    }
    values.reserve(m);
    for (uint32_t i = 0; i < m; ++i) {
        values.push_back(low32(static_cast<int64_t>(acc.ptr()[i])));
    }
    return ZUN_NN_SUCCESS;
}

// Every axis inside 0 .. rank-1, none named twice (one amount for an axis,
// whatever reads it), and two pads values per axis.
bool axes_usable(const std::vector<int32_t>& axes, size_t pads, int rank) {
    // Surplus values are accepted: two axes need four values, and a fifth is not read.
    if (pads < 2 * axes.size()) {
        return false;
    }
    std::vector<bool> named(rank > 0 ? static_cast<size_t>(rank) : 0, false);
    for (int32_t a : axes) {
        // The range tests come first because named is indexed with the axis. With rank 3, {0, 2}
        // passes, while {1, 1}, {3} and {-1} fail.
        if (a < 0 || a >= rank || named[static_cast<size_t>(a)]) {
            return false;
        }
        named[static_cast<size_t>(a)] = true;
    }
    return true;
}

}  // namespace

zun_nn_node_pad_dynamic::zun_nn_node_pad_dynamic()
    : zun_nn_node_base(OP_NODE, PAD_DYNAMIC),
      mInput(ZUN_NN_PORT_INPUT, this),
      mPads(ZUN_NN_PORT_INPUT, this),
      mValue(ZUN_NN_PORT_INPUT, this),
      mAxes(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_pad_dynamic::~zun_nn_node_pad_dynamic() = default;

int zun_nn_node_pad_dynamic::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // The optional flag does not make pads dispensable: without them infer_shape fails unless the
    // output shape is known, and forward fails too.
    mPads.optional() = true;
    mValue.optional() = true;
    mAxes.optional() = true;
    mInputPorts.push_back(&mInput);
    mInputPorts.push_back(&mPads);
    mInputPorts.push_back(&mValue);
    mInputPorts.push_back(&mAxes);
    mOutputPorts.push_back(&mOutput);
    mOpPorts = {{ZUN_NN_PORT_INPUT, INPUT_DATA},
                {ZUN_NN_PORT_INPUT, INPUT_PADS},
                {ZUN_NN_PORT_INPUT, INPUT_VALUE},
                {ZUN_NN_PORT_INPUT, INPUT_AXES},
                {ZUN_NN_PORT_OUTPUT, 0}};
    return attach_default_record<zun_nn_pad_properties>();
}

// Rewrites negative axes in the tensor on the axes port, -1 becoming 3 for rank 4. No axes tensor
// counts as success, and when no value is negative nothing is written or copied, so a repeated
// call leaves converted axes alone.
int zun_nn_node_pad_dynamic::normalise_axes(int rank) {
    zun_nn_tensor* axes = get_tensor(ZUN_NN_PORT_INPUT, INPUT_AXES);
    if (axes == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_accessor<long> acc;
    const int bound = acc.set_tensor(axes);
    if (bound != ZUN_NN_SUCCESS || acc.ptr() == nullptr) {
        return bound;
    }
    uint32_t m = leading_entries(*axes);
    if (m > acc.count()) {
        m = acc.count();
    }
    bool negative = false;
    for (uint32_t i = 0; i < m && !negative; ++i) {
        negative = low32(acc.ptr()[i]) < 0;
    }
    if (!negative) {
        return bound;
    }
    zun_nn_tensor* own = nullptr;
    // Another consumer of these axes may have an input of a different rank, where -1 means a
    // different axis, so the values are changed only in a tensor private to this node.
    ZUN_RETURN_IF_ERROR(op_util::private_input_tensor(*this, INPUT_AXES, own));
    if (own != axes) {
        // The accessor still points at the shared tensor; without rebinding, the writes below
        // would land there.
        ZUN_RETURN_IF_ERROR(acc.set_tensor(own));
    }
    long* values = acc.ptr();
    for (uint32_t i = 0; i < m; ++i) {
        // The sign is judged on the low 32 bits, but the sum uses the whole value. With a 64-bit
        // long, 4294967295 reads as -1, and adding rank 4 gives 4294967299, which reads as 3.
        if (low32(values[i]) < 0) {
            // 64-bit sum, wrapping rather than overflowing for values near the top.
            values[i] = static_cast<long>(static_cast<uint64_t>(values[i]) + static_cast<uint64_t>(rank));
        }
    }
    return bound;
}

int zun_nn_node_pad_dynamic::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    ZUN_RETURN_IF_ERROR(op_util::require_valid_shape(input));
    const int rank = input->rank();
    // Runs even when the output shape is known, because forward needs the converted axes. The
    // status kept here matters only for the early return; past it the axes are read afresh, and a
    // failure there gives invalid.
    const int bound = normalise_axes(rank);
    if (output->valid_shape()) {
        return bound;
    }

    const zun_nn_tensor* pads = get_tensor(ZUN_NN_PORT_INPUT, INPUT_PADS);
    if (pads == nullptr || pads->storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> values;
    ZUN_RETURN_IF_ERROR(op_util::read_int64_as_int32(*pads, values));
    output->shape().resize(static_cast<size_t>(rank));

    const zun_nn_tensor_shape& in = input->shape();
    std::vector<int64_t> extents(in.begin(), in.end());
    // Fetched after normalise_axes, which may have put a copy on this port.
    const zun_nn_tensor* axes_tensor = get_tensor(ZUN_NN_PORT_INPUT, INPUT_AXES);
    int status = bound;
    if (axes_tensor != nullptr) {
        std::vector<int32_t> axes;
        if (read_leading<long>(*axes_tensor, leading_entries(*axes_tensor), axes) != ZUN_NN_SUCCESS ||
            !axes_usable(axes, values.size(), rank)) {
            return ZUN_NN_ERR_INVALID;
        }
        const size_t m = axes.size();
        // The "after" amounts start at m, the number of axes. Extents {2, 3, 4} with axes {2} and
        // pads {1, 1} become {2, 3, 6}.
        for (size_t j = 0; j < m; ++j) {
            extents[static_cast<size_t>(axes[j])] += static_cast<int64_t>(values[j]) + values[m + j];
        }
        status = ZUN_NN_SUCCESS;
    } else {
        if (values.size() / 2 != static_cast<size_t>(rank)) {
            return ZUN_NN_ERR_INVALID;
        }
        const size_t r = static_cast<size_t>(rank);
        for (size_t i = 0; i < r; ++i) {
            extents[i] += static_cast<int64_t>(values[i]) + values[r + i];
        }
    }
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, output->shape()));
    output->valid_shape() = true;
    changed = true;
    return status;
}

int zun_nn_node_pad_dynamic::forward(bool& done) {
    return zun_nn_node_pad::fold_padding(
        *this, done, [this](zun_nn_padding& padding) { return populate_zun_padding_properties(padding); });
}

int zun_nn_node_pad_dynamic::populate_zun_padding_properties(zun_nn_padding& padding) {
    const zun_nn_tensor* pads = get_tensor(ZUN_NN_PORT_INPUT, INPUT_PADS);
    if (pads == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!pads->valid_shape() || pads->storage().data == nullptr) {
        return ZUN_NN_ERR_NOT_READY;
    }
    std::vector<int32_t> values;
    ZUN_RETURN_IF_ERROR(op_util::read_int64_as_int32(*pads, values));
    const zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, INPUT_DATA);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank = input->rank();
    const size_t r = static_cast<size_t>(rank);

    const zun_nn_tensor* axes_tensor = get_tensor(ZUN_NN_PORT_INPUT, INPUT_AXES);
    if (axes_tensor != nullptr) {
        std::vector<int32_t> axes;
        int status = ZUN_NN_ERR_UNSUPPORTED;  // no reader for this type
        if (axes_tensor->get_data_type() == ZUN_NN_INT64) {
            status = read_leading<long>(*axes_tensor, axes_tensor->num_elements(), axes);
        } else if (axes_tensor->get_data_type() == ZUN_NN_INT32) {
            status = read_leading<int>(*axes_tensor, axes_tensor->num_elements(), axes);
        }
        if (status == ZUN_NN_ERR_INVALID || (status == ZUN_NN_SUCCESS && !axes_usable(axes, values.size(), rank))) {
            return ZUN_NN_ERR_INVALID;
        }
        if (status == ZUN_NN_SUCCESS) {
            // One pair per dimension, zero where no axis names it.
            std::vector<int32_t> full(2 * r, 0);
            const size_t m = axes.size();
            // Rank 3 with axes {2} and pads {1, 5} gives full = {0, 0, 1, 0, 0, 5}: dimension 2
            // gets the pair (1, 5). The full length matters because fold_padding refuses a pair
            // count other than the rank.
            for (size_t i = 0; i < m; ++i) {
                const size_t a = static_cast<size_t>(axes[i]);
                full[a] = values[i];
                full[r + a] = values[m + i];
            }
            values.swap(full);
        }
    } else if (values.size() != 2 * r) {
        return ZUN_NN_ERR_INVALID;
    }

    zun_nn_pad_properties::append_pairs(values, padding);
    return ZUN_NN_SUCCESS;
}
