#ifndef ZUN_NN_TENSOR_H
#define ZUN_NN_TENSOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_serializer.h"
#include "ir/zun_nn_tensor_shape.h"
#include "ir/zun_nn_tensor_storage.h"

class zun_nn_quant;
class zun_nn_tensor;

using zun_nn_tensor_list = std::vector<zun_nn_tensor*>;

// Bits of a tensor's flag word. The tensor only stores the word; ports, the
// graph and the stages set the bits.
constexpr uint32_t ZUN_NN_TENSOR_FLAG_GRAPH_INPUT = 0x1;      // attached to an input node's port
constexpr uint32_t ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT = 0x2;     // feeds an output node (set by the graph)
constexpr uint32_t ZUN_NN_TENSOR_FLAG_CONSTANT = 0x4;         // attached to a constant node's port
constexpr uint32_t ZUN_NN_TENSOR_FLAG_PERSISTENT = 0x10;      // kept between invocations
constexpr uint32_t ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER = 0x20; // attached to a variable node's port
constexpr uint32_t ZUN_NN_TENSOR_FLAG_INTERLEAVED = 0x40;     // weight data interleaved by weight formatting
constexpr uint32_t ZUN_NN_TENSOR_FLAG_TILED = 0x80;           // weight data preceded by a tile header
constexpr uint32_t ZUN_NN_TENSOR_FLAG_SLICED = 0x100;         // weight data preceded by a slice header

// The value that travels along an edge: name, element type, shape, quantization
// record and a storage block. Tensors are shared by the ports at both ends of an
// edge and kept alive by a reference count those ports maintain; the last port
// that lets go deletes the tensor. A tensor may be a view into one larger
// tensor (its super tensor), which then lists it among its sub tensors.
//
// Status codes: 0 success, 2 state conflict, 3 file not open, 5 missing argument
// or data, 11 entry not found.
class zun_nn_tensor : public zun_nn_serializer {
public:
    ~zun_nn_tensor() override = default;

    virtual std::string& name() = 0;
    virtual const std::string& name() const = 0;
    virtual zun_nn_tensor_shape& shape() = 0;
    virtual const zun_nn_tensor_shape& shape() const = 0;
    // Set once the shape is known; shape inference fills shapes later.
    virtual bool& valid_shape() = 0;
    virtual bool valid_shape() const = 0;
    virtual zun_nn_quant& quantization() = 0;
    virtual const zun_nn_quant& quantization() const = 0;
    // Stores the type; for FLOAT32 .. INT4 also sets storage().element_bytes
    // and storage().layout.element_bits. Other values leave both alone. Returns 0.
    virtual int set_data_type(zun_nn_data_type data_type) = 0;
    virtual zun_nn_data_type get_data_type() const = 0;
    virtual zun_nn_tensor_storage& storage() = 0;
    virtual const zun_nn_tensor_storage& storage() const = 0;
    // Set when the tensor owns storage().data and frees it.
    virtual bool& data_ownership() = 0;
    virtual bool data_ownership() const = 0;
    virtual uint32_t& flag() = 0;
    virtual uint32_t flag() const = 0;
    virtual uint32_t& id() = 0;
    virtual uint32_t id() const = 0;

    // Links to the one tensor this is a view into, and to the views into this
    // one. Neither side owns the other.
    virtual int add_super_tensor(zun_nn_tensor* tensor) = 0;
    virtual int remove_super_tensor(zun_nn_tensor* tensor) = 0;
    virtual int add_sub_tensor(zun_nn_tensor* tensor) = 0;
    virtual int remove_sub_tensor(zun_nn_tensor* tensor) = 0;
    // Replace the caller's list by a copy of the links; 0.
    virtual int get_super_tensors(zun_nn_tensor_list& list) const = 0;
    virtual int get_sub_tensors(zun_nn_tensor_list& list) const = 0;
    virtual uint32_t get_sub_tensor_count() const = 0;
    virtual uint32_t get_super_tensor_count() const = 0;

    virtual int rank() const = 0;
    // Bits per element by data type; -1 for a type that is not set.
    virtual int element_bitsize() const = 0;
    // Product of the dimensions; an empty shape gives 1 for a scalar, else 0.
    virtual uint32_t num_elements() const = 0;
    // Constant flag set and data present (non-null, non-zero size).
    virtual bool is_const() const = 0;
    // Rank 0 with a valid shape.
    virtual bool is_scalar() const = 0;
    virtual bool has_one_element() const = 0;
    virtual bool is_variable_buffer() const = 0;
    // At least one element, rank at least 1 and at most one dimension above 1.
    virtual bool is_1d_tensor() const = 0;
    // A new tensor from the factory with the same name, type, shape,
    // quantization and storage description. `shallow` shares this tensor's
    // bytes (which must then outlive the copy); otherwise the copy owns its own
    // bytes at offset 0. Null on failure.
    virtual zun_nn_tensor* clone(bool shallow) const = 0;

    // Reference count kept by the ports that hold the tensor.
    virtual int add_ref() = 0;
    virtual int remove_ref() = 0;
    virtual int ref_count() const = 0;

    // Frees owned data, then allocates zero-filled, owned storage of
    // element_bytes x num_elements() bytes at offset 0.
    virtual int alloc_storage() = 0;
    virtual int free_storage() = 0;
    // Raw bytes of the tensor (from data + byte_offset) to and from a file.
    virtual int save_to_file(const std::string& path) const = 0;
    virtual int load_from_file(const std::string& path) = 0;

    int serialize(std::ostream& stream) override = 0;
    int deserialize(std::istream& stream, unsigned version) override = 0;

    // Deletes a tensor that no port holds (count 0); 5 and nothing happens
    // while ports still hold it.
    virtual int destroy_and_delete() = 0;

    zun_nn_data_type data_type() const { return get_data_type(); }
};

#endif
