/*
 * Supplies the guards and tensor edits that operator nodes put around shape inference and constant
 * folding. The functions keep no state of their own: results come back through status codes and
 * reference arguments, so callers test the status before using them. A fold obtains its tensors,
 * checks that data blocks are long enough, writes the output and ends with finish_fold. A shape
 * computed from data passes through checked_shape before it is stored, and private_input_tensor
 * hands out a tensor that can be rewritten without disturbing other consumers.
 */
#include "ir/nodes/zun_nn_node_op_util.h"

#include <cstring>
#include <limits>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"

int zun_nn_node_op_util::get_input_output(const zun_nn_node& node, zun_nn_tensor*& input, zun_nn_tensor*& output,
                                          const char* op_name) {
    input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr) {
        zun_nn_logging::error("%s : Missing input or output tensor!", op_name);
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_op_util::require_tensors(const zun_nn_node& node, const std::vector<int>& inputs,
                                         const std::vector<int>& outputs) {
    for (int i : inputs) {
        if (node.get_tensor(ZUN_NN_PORT_INPUT, i) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    for (int i : outputs) {
        if (node.get_tensor(ZUN_NN_PORT_OUTPUT, i) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_op_util::require_valid_shape(const zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return tensor->valid_shape() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_READY;
}

bool zun_nn_node_op_util::output_shape_known(const zun_nn_tensor* output) {
    return output != nullptr && output->valid_shape();
}

bool zun_nn_node_op_util::same_shape(const zun_nn_tensor& a, const zun_nn_tensor& b) {
    return a.shape() == b.shape();
}

int zun_nn_node_op_util::check_same_shape(const zun_nn_tensor& a, const zun_nn_tensor& b, const char* op_name) {
    if (same_shape(a, b)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_logging::error("%s : Shape mismatch between tensors %s and %s!", op_name, a.name().c_str(),
                          b.name().c_str());
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_node_op_util::unsupported_data_type(zun_nn_data_type type, const char* op_name) {
    zun_nn_logging::error("%s : Unsupported data type (%d)!", op_name, static_cast<int>(type));
    return ZUN_NN_ERR_UNSUPPORTED;
}

bool zun_nn_node_op_util::all_positive(const std::vector<int>& values, size_t n) {
    // With n = 0 the answer is true, and entries past n are not looked at: {2, 1, 0} passes for n
    // = 2.
    if (values.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (values[i] <= 0) {
            return false;
        }
    }
    return true;
}

bool zun_nn_node_op_util::holds_elements(const zun_nn_tensor& tensor, uint32_t element_bytes) {
    const zun_nn_tensor_storage& s = tensor.storage();
    if (s.data == nullptr) {
        return false;
    }
    // Widened to 64 bits before multiplying: 2^30 elements of 8 bytes need 2^33 bytes, which a
    // 32-bit product would wrap to 0.
    const uint64_t needed = static_cast<uint64_t>(tensor.num_elements()) * element_bytes;
    return static_cast<uint64_t>(s.byte_size) >= needed;
}

int zun_nn_node_op_util::read_int64_as_int32(const zun_nn_tensor& tensor, std::vector<int32_t>& values) {
    if (!holds_elements(tensor, sizeof(int64_t))) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t count = tensor.num_elements();
    const uint8_t* bytes = tensor.storage().data + tensor.storage().byte_offset;
    values.clear();
    values.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        int64_t v = 0;
        // Copied bytewise because the address need not be aligned for a 64-bit read. A stored
        // 4294967298 (2^32 + 2) comes out as 2, and 4294967295 as -1.
        std::memcpy(&v, bytes + static_cast<size_t>(i) * sizeof(int64_t), sizeof(v));
        // Keep the low 32 bits, reinterpreted as a signed value.
        values.push_back(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu)));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_op_util::alloc_output(zun_nn_tensor& output, zun_nn_data_type type) {
    output.set_data_type(type);
    return output.alloc_storage();
}

void zun_nn_node_op_util::set_default_layout(zun_nn_tensor& output) {
    output.storage().layout.set_default(output.rank());
}

void zun_nn_node_op_util::copy_layout_order(const zun_nn_tensor& from, zun_nn_tensor& to) {
    to.storage().layout.order = from.storage().layout.order;
}

void zun_nn_node_op_util::copy_memory_kind(const zun_nn_tensor& from, zun_nn_tensor& to) {
    to.storage().memory_kind = from.storage().memory_kind;
}

void zun_nn_node_op_util::mark_constant(zun_nn_tensor& tensor) {
    // The OR leaves the other flag bits as they are.
    tensor.flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
}

int zun_nn_node_op_util::finish_fold(zun_nn_tensor& output, bool& done) {
    mark_constant(output);
    done = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_op_util::checked_shape(const std::vector<int64_t>& extents, zun_nn_tensor_shape& shape) {
    bool has_zero = false;
    uint64_t count = 1;
    bool too_many = false;
    // The walk goes on after the count has become too large, since a later zero makes the shape
    // acceptable and a later negative extent must still be refused. {65536, 65536} counts 2^32 and
    // fails by one; {65536, 65536, 0} passes. An empty list passes as well, with a count of 1.
    for (int64_t extent : extents) {
        if (extent < 0 || extent > std::numeric_limits<int32_t>::max()) {
            return ZUN_NN_ERR_INVALID;
        }
        if (extent == 0) {
            has_zero = true;
        } else if (!too_many) {
            count *= static_cast<uint64_t>(extent);  // both factors below 2^32: no wrap
            // Once this is set no further factor is multiplied in, so count cannot wrap back into
            // range.
            too_many = count > std::numeric_limits<uint32_t>::max();
        }
    }
    // A shape without elements is fine whatever its other extents.
    if (too_many && !has_zero) {
        return ZUN_NN_ERR_INVALID;
    }
    shape.assign(extents.begin(), extents.end());
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_op_util::private_input_tensor(zun_nn_node& node, int index, zun_nn_tensor*& tensor) {
    tensor = nullptr;
    zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, index);
    if (port == nullptr || port->tensor() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* shared = port->tensor();
    // The holders that are not another consumer: this node's own input ports
    // and the producer's output port (when it carries the same tensor: the
    // constant itself).
    int own = 0;
    // Each input port of this node that carries the tensor is counted, not just the one at index.
    // With the tensor on two inputs and on the producer's output, own is 3: a reference count of 3
    // returns the tensor itself, 4 leads to a copy.
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        own += node.get_tensor(ZUN_NN_PORT_INPUT, i) == shared ? 1 : 0;
    }
    const zun_nn_port* producer = port->pair_port(0);
    own += (producer != nullptr && producer->tensor() == shared) ? 1 : 0;
    if (shared->ref_count() <= own) {
        tensor = shared;
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* copy = shared->clone(false);
    if (copy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Flags and shape validity are set by hand so that a constant stays marked constant on the
    // copy and its shape still counts as known.
    copy->flag() = shared->flag();
    copy->valid_shape() = shared->valid_shape();
    port->set_tensor(copy);
    tensor = copy;
    return ZUN_NN_SUCCESS;
}
