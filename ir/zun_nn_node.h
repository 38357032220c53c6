#ifndef ZUN_NN_NODE_H
#define ZUN_NN_NODE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_serializer.h"
#include "ir/zun_nn_shape_annotation.h"

class zun_nn_node;
class zun_nn_port;
class zun_nn_properties;
class zun_nn_target_info;
class zun_nn_tensor;

using zun_nn_node_list = std::vector<zun_nn_node*>;
// One operand or result of the operator: a port named by direction and index.
using zun_nn_op_port = std::pair<zun_nn_port_type, int32_t>;

// Bits of a node's flag word, set by the layer-flag stages and copied into the
// accelerator's layer record. The node only stores the word.
constexpr uint32_t ZUN_NN_NODE_FLAG_BLOCK_MODE_2 = 0x4;
constexpr uint32_t ZUN_NN_NODE_FLAG_OUTPUT_TRANSPOSED = 0x8;
constexpr uint32_t ZUN_NN_NODE_FLAG_PATH_SPLIT = 0x10;     // the output feeds more than one consumer
constexpr uint32_t ZUN_NN_NODE_FLAG_NO_CONNECTION = 0x20;  // the next op node does not consume it

// Format version of node records this library writes.
constexpr uint32_t ZUN_NN_NODE_VERSION = 206;

// A node of the graph, whatever its operator. Status codes: 0 success,
// 2 unsupported, 5 missing port, tensor or property, 7 input shape not yet
// known, 11 not found.
class zun_nn_node : public zun_nn_serializer {
public:
    ~zun_nn_node() override = default;

    virtual zun_nn_node_type type() const = 0;
    virtual zun_nn_op_type op_type() const = 0;
    virtual uint32_t& version() = 0;
    virtual uint32_t version() const = 0;
    virtual std::string& name() = 0;
    virtual const std::string& name() const = 0;
    virtual int32_t& id() = 0;
    virtual int32_t id() const = 0;
    virtual uint32_t& flags() = 0;
    virtual uint32_t flags() const = 0;

    // Number of input or output ports; -1 for another type.
    virtual int port_count(zun_nn_port_type type) const = 0;
    // Null for another type or an index out of range.
    virtual zun_nn_port* get_port(zun_nn_port_type type, int index) const = 0;
    virtual zun_nn_tensor* get_tensor(zun_nn_port_type type, int index) const = 0;
    // The port that operator port i names, or null.
    virtual zun_nn_port* get_op_port(unsigned i) const = 0;
    virtual zun_nn_tensor* get_op_tensor(unsigned i) const = 0;
    // Position of the port among the node's ports of that type; -1 when absent.
    virtual int port_index(zun_nn_port_type type, zun_nn_port* port) const = 0;
    virtual zun_nn_properties* properties() const = 0;
    // Takes ownership of the record (null allowed) and deletes the old one; 0.
    virtual int set_properties(zun_nn_properties* properties) = 0;
    // Distinct consumer nodes of output port i (of every output port for -1),
    // in order of first appearance.
    virtual zun_nn_node_list children(int output_index) const = 0;
    // Distinct producer nodes of input port i (of every input port for -1).
    virtual zun_nn_node_list parents(int input_index) const = 0;
    // A detached copy from the factory: same node type, operator and port
    // counts, name, host name, id, flags, version, original operator, a copy
    // of the property record, target information and annotations; no
    // tensors, no edges. Null on failure.
    virtual zun_nn_node* clone() const = 0;

    // Annotation of operator port i; the list first grows with empty
    // annotations to at least i + 1 entries.
    virtual zun_nn_shape_annotation& get_shape_annotation(int i) = 0;
    virtual int set_shape_annotation(int i, const zun_nn_shape_annotation& annotation) = 0;
    // The same addressed by the port; 11 when no operator port names it.
    virtual int get_shape_annotation(zun_nn_port_type type, int index, zun_nn_shape_annotation& out) = 0;
    virtual int set_shape_annotation(zun_nn_port_type type, int index, const zun_nn_shape_annotation& annotation) = 0;
    // Tensor dimension that holds logical dimension d of operator port p; -1
    // when there is none.
    virtual int get_dim_index(int op_port, int logical_dim) const = 0;
    // Size of that dimension; -1 when there is none.
    virtual int get_dim(int op_port, int logical_dim) const = 0;
    // Writes that dimension, growing the shape with zeros first; 0 or 5.
    virtual int set_dim(int op_port, int logical_dim, int value) = 0;

    virtual int infer_shape(bool& changed) = 0;
    // Reference execution on constant inputs (constant folding).
    virtual int forward(bool& changed) = 0;
    // Whether every input is constant.
    virtual int ready_for_inference(bool& ready) = 0;
    // Whether some output is not yet constant.
    virtual int inference_needed(bool& needed) = 0;
    // Registers the node kind's ports, operator ports and property record.
    virtual int init() = 0;

    int serialize(std::ostream& stream) override = 0;
    // The node record's own version governs; the graph version is not used.
    int deserialize(std::istream& stream, unsigned version) override = 0;

    // The following are implemented once by zun_nn_node_base.
    virtual bool& compiler_generated() = 0;
    virtual bool compiler_generated() const = 0;
    // Append the distinct consumers (producers) over all output (input) ports;
    // 5 for a missing port, a null pair or an owner-less non-optional pair.
    virtual int get_children(zun_nn_node_list& list) const = 0;
    virtual int get_parents(zun_nn_node_list& list) const = 0;
    virtual int set_original_op(zun_nn_op_type op) = 0;
    // The operator before any rewrite.
    virtual zun_nn_op_type get_original_op() const = 0;
    // The host's name of the operation the node stands for, where the node
    // is named otherwise (a graph input or output is named after its
    // tensor); empty when the node's name is the host's. Messages name the
    // node by it; no record or model binary holds it.
    virtual std::string& host_name() = 0;
    virtual const std::string& host_name() const = 0;
    // The host's operation the node stands for, as the public header names
    // its op code without the prefix ("TRANSPOSE_CONV2D"); empty for a node
    // no host operation gave. A node the compiler makes in a host node's
    // place takes the host's name (host_name()) and this operation, so that
    // messages name what the host gave. No record or model binary holds it.
    virtual std::string& host_op() = 0;
    virtual const std::string& host_op() const = 0;
    // Takes ownership (null allowed) and deletes the old annotation; 0.
    virtual int set_target_info(zun_nn_target_info* info) = 0;
    virtual zun_nn_target_info* target_info() = 0;
    virtual const zun_nn_target_info* target_info() const = 0;
};

#endif
