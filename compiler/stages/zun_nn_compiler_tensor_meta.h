#ifndef ZUN_NN_COMPILER_TENSOR_META_H
#define ZUN_NN_COMPILER_TENSOR_META_H

#include <cstdint>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_enums.h"

class zun_nn_node;
class zun_nn_tensor;

// The stage "configure_tensor_meta": prepares every tensor's storage block
// for memory planning and lowering.
//   - alignment: the largest requirement of the nodes that read or write the
//     tensor, 16 bytes for an offloaded node on versions 3 and 4
//     (IXO_CONFIG_VORN_VERSION), 8 for a software node; raised, never
//     lowered. An in-place NOP shares one buffer between input and output,
//     so each of its tensors takes the larger of its own previous alignment
//     and the other one's.
//   - byte_size: elements x element bytes for every output of a node of the
//     execution order, ceil(elements x bits / 8) for a variable buffer;
//     counted in 64 bits from the shape, so a size beyond 32 bits is refused
//     (2) instead of wrapping. A constant keeps its size (a formatted weight
//     keeps its blob length).
//   - memory_kind: MEMORY_CONSTANT for constants; with IXO_CONFIG_EXCLUDE_IO
//     set, MEMORY_GRAPH_INPUT / MEMORY_GRAPH_OUTPUT for the graph's
//     interface; otherwise MEMORY_PERSISTENT for persistent tensors and
//     MEMORY_SCRATCH for the rest (variable buffers included).
//   - offloaded FUSED_ELEM_ADD / SUB / MUL: the accelerator works on whole
//     16-element blocks, so their non-constant operands and result grow to
//     the element count rounded up to 16 (75 INT8 elements: 80 bytes), and
//     the tensors they are views of grow with them.
//
// Statuses: 0; 5 without execution order, for a missing port or a
// non-optional one without tensor, a missing output of an in-place NOP, a
// constant or variable node's tensor not flagged as such, a negative
// dimension, offloaded element-wise inputs of different shapes, and a chain
// of super tensors that forks or comes back on itself; 2 for an op output
// whose elements are not whole bytes or that is flagged constant, and for a
// byte size beyond 32 bits. compile() logs each failure once with the
// message of its step. Values written before a failure stay. init() is the
// base's, cleanup() returns 0.
class zun_nn_compiler_tensor_meta : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_tensor_meta(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_tensor_meta() override;

    int cleanup() override;
    int compile(zun_nn_graph_base& graph) override;

    // Alignment, over the compiler's order: a backward pass over input
    // ports, then a forward pass over output ports.
    int populate_tensor_alignment() const;
    // Byte sizes and memory kinds.
    int populate_tensor_storage(zun_nn_graph_base& graph) const;
    // The 16-element blocks of offloaded element-wise operations.
    int adjust_element_size(zun_nn_graph_base& graph) const;
    // Grows every super tensor above `tensor` to at least its byte size.
    int adjust_element_size_helper(zun_nn_tensor& tensor) const;

private:
    // The alignment the node needs of its buffers.
    uint32_t requirement(const zun_nn_node& node) const;
    // Raises the alignment of the tensors on the node's ports of `direction`.
    int align_ports(const zun_nn_node& node, zun_nn_port_type direction) const;
    // Size and kind of one output of a node of the execution order.
    int store_output(zun_nn_tensor& tensor, bool exclude_io) const;
    int store_constant(zun_nn_tensor* tensor) const;
    int store_variable(zun_nn_tensor* tensor) const;
    // Grows the tensor to whole 16-element blocks; 5 for a negative
    // dimension, 2 for a size beyond 32 bits.
    int adjust_to_blocks(zun_nn_tensor& tensor) const;
};

#endif
