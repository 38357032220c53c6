#ifndef ZUN_NN_NODE_OP_UTIL_H
#define ZUN_NN_NODE_OP_UTIL_H

// Steps that many operator nodes share: finding their tensors and records,
// the readiness and shape checks in front of a shape rule, preparing an output
// for constant folding and marking it folded, reading shape data held as
// 64-bit integers, and the version-gated read of a record field.
//
// Every function returns a status (or a plain answer) and logs only where its
// comment says so; operation names in messages ("forward", "infer_shape") are
// passed by the caller.

#include <cstdint>
#include <cstring>
#include <istream>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

class zun_nn_node_op_util {
public:
    // ---- records ----

    // The node's record as R (the record class or one of the mix-ins); null
    // when the node has no record or one of another type.
    template <class R>
    static R* record_of(const zun_nn_node& node) {
        return dynamic_cast<R*>(node.properties());
    }

    // ---- tensors and readiness ----

    // Input 0 and output 0 for folding. When either is missing, logs
    // "%s : Missing input or output tensor!" with `op_name` and gives 5.
    static int get_input_output(const zun_nn_node& node, zun_nn_tensor*& input, zun_nn_tensor*& output,
                                const char* op_name = "forward");

    // 5 unless every listed input and output port has a tensor; no message.
    static int require_tensors(const zun_nn_node& node, const std::vector<int>& inputs,
                               const std::vector<int>& outputs);

    // Output 0 and the input tensors 0, 1, ... (one for each pointer passed,
    // in port order), every one of which must be there: 5 without a message
    // otherwise (each pointer then holds what its port has).
    template <typename... In>
    static int require_output_inputs(const zun_nn_node& node, zun_nn_tensor*& output, In*&... inputs) {
        output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        bool complete = output != nullptr;
        int index = 0;
        ((inputs = node.get_tensor(ZUN_NN_PORT_INPUT, index++), complete = complete && inputs != nullptr), ...);
        return complete ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }

    // Input 0 and output 0, both of which must be there: 5 without a message
    // otherwise.
    template <typename In>
    static int require_input_output(const zun_nn_node& node, In*& input, zun_nn_tensor*& output) {
        return require_output_inputs(node, output, input);
    }

    // The same, and the node's record as R, which must be there as well.
    template <typename In, class R>
    static int require_input_output(const zun_nn_node& node, In*& input, zun_nn_tensor*& output, R*& record) {
        const int status = require_record(node, record);
        return status | require_output_inputs(node, output, input);
    }

    // The node's record as R: 5 without a message when it has none of that
    // type.
    template <class R>
    static int require_record(const zun_nn_node& node, R*& record) {
        record = record_of<R>(node);
        return record != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }

    // The readiness test in front of a shape rule: 5 for a missing tensor, 7
    // while its shape is not known yet, else 0.
    static int require_valid_shape(const zun_nn_tensor* tensor);

    // Whether the output shape is already known (shape inference then does
    // nothing more); false for a missing tensor.
    static bool output_shape_known(const zun_nn_tensor* output);

    // Same rank and same extents.
    static bool same_shape(const zun_nn_tensor& a, const zun_nn_tensor& b);

    // 2 with "%s : Shape mismatch between tensors %s and %s!" (op_name, a's
    // name, b's name) when the shapes differ; else 0.
    static int check_same_shape(const zun_nn_tensor& a, const zun_nn_tensor& b, const char* op_name = "forward");

    // 2 with "%s : Unsupported data type (%d)!" (op_name, the type).
    static int unsupported_data_type(zun_nn_data_type type, const char* op_name = "forward");

    // Whether the first n entries exist and are all above 0 (strides, kernel
    // extents, dilations that a shape rule divides by or steps with).
    static bool all_positive(const std::vector<int>& values, size_t n);

    // ---- data held by tensors ----

    // Whether the tensor has a data block that holds all of its elements at
    // `element_bytes` each (byte_size >= num_elements x element_bytes). Checked
    // before any fold reads or writes a block directly.
    static bool holds_elements(const zun_nn_tensor& tensor, uint32_t element_bytes);

    // The tensor's elements read as 64-bit integers in storage order, each
    // cut to its low 32 bits (how shapes, pads and axes held as data are
    // read). 5 when the tensor has no data or its block is shorter than
    // num_elements() 64-bit values; `values` is replaced.
    static int read_int64_as_int32(const zun_nn_tensor& tensor, std::vector<int32_t>& values);

    // ---- preparing and finishing a folded output ----

    // Sets the output's data type and gives it fresh, zero-filled storage; the
    // allocation's status.
    static int alloc_output(zun_nn_tensor& output, zun_nn_data_type type);

    // Layout of a prepared output: the default for its rank (order 0..rank-1,
    // channel block 0, bit width 0) ...
    static void set_default_layout(zun_nn_tensor& output);
    // ... or the input storage's dimension order.
    static void copy_layout_order(const zun_nn_tensor& from, zun_nn_tensor& to);
    // The input storage's memory (pool) kind.
    static void copy_memory_kind(const zun_nn_tensor& from, zun_nn_tensor& to);

    // Sets the constant bit (0x4) in the tensor's flag word.
    static void mark_constant(zun_nn_tensor& tensor);

    // The last step of every successful fold: marks the output constant, sets
    // done and gives 0.
    static int finish_fold(zun_nn_tensor& output, bool& done);

    // ---- records in graph files ----

    // Reads a field that was added to a record after `last_version_without`:
    // read only when the record's version is above it, otherwise the field
    // keeps its current (constructor) value and 0 is returned.
    template <typename T>
    static int deserialize_since(std::istream& stream, unsigned version, unsigned last_version_without, T& value) {
        if (version <= last_version_without) {
            return ZUN_NN_SUCCESS;
        }
        return zun_nn_serializer_util::deserialize(stream, value);
    }

    // ---- shapes from data, and constants rewritten in place ----

    // Writes `extents` into `shape` when every extent lies in 0 .. INT32_MAX
    // and their product (the element count) fits 32 bits unsigned; otherwise
    // 5 and `shape` is untouched. Shapes computed from data or from sums and
    // products of extents go through here before anything is sized by them.
    static int checked_shape(const std::vector<int64_t>& extents, zun_nn_tensor_shape& shape);

    // The tensor on input port `index` in a form the node may rewrite in
    // place: the attached tensor itself when no other node consumes it (its
    // producer and this node's other input ports do not count), else a deep
    // copy (same flags and shape validity, fresh id) that replaces it on this
    // port only, so the other consumers keep the original values and
    // quantization. 5 for a missing port or tensor, 1 when the copy cannot be
    // made.
    static int private_input_tensor(zun_nn_node& node, int index, zun_nn_tensor*& tensor);

    // ---- values held as data ----

    // The tensor's num_elements() elements as raw T values in storage order
    // (from data + byte_offset), for scalars and short lists held as data
    // (scales, sizes, range bounds). 5 when the tensor has no data or its
    // block is shorter than that many T values; `values` is replaced.
    template <typename T>
    static int read_elements(const zun_nn_tensor& tensor, std::vector<T>& values) {
        if (!holds_elements(tensor, sizeof(T))) {
            return ZUN_NN_ERR_INVALID;
        }
        const uint8_t* bytes = tensor.storage().data + tensor.storage().byte_offset;
        values.resize(tensor.num_elements());
        if (!values.empty()) {
            std::memcpy(values.data(), bytes, values.size() * sizeof(T));
        }
        return ZUN_NN_SUCCESS;
    }
};

#endif
