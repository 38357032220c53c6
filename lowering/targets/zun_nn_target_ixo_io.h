#ifndef ZUN_NN_TARGET_IXO_IO_H
#define ZUN_NN_TARGET_IXO_IO_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "lowering/zun_nn_target_ixo.h"

// The target of a graph input or output node: no layer, but the records the
// runtime must know as the model's inputs and outputs. An input node's target
// creates the record of the graph input tensor and marks it (flag bit 30);
// an output node's target finds the record the producing layer registered and
// marks it (bit 31). A graph output fed straight by a graph input gets both
// bits on one record. The target stage processes these targets in traversal
// order with the others, so a producer has registered its record before the
// output node's target looks for it.
//
// Ownership: neither reference is owned. The input node's record is
// registered with the mapper, which then owns it.
//
// Status codes: 0 success; 1 a record that cannot be created (input node) or
// found (output node); 5 a missing tensor, or a missing record in
// get_ixo_tensors; otherwise the mapper's status.
class zun_nn_target_ixo_io : public zun_nn_target_ixo {
public:
    zun_nn_target_ixo_io(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_io() override;

    // False: the model gets no layer for a graph input or output.
    bool can_generate_code() const override;
    // Writes nothing; 0.
    int generate_code(std::ostream& stream) override;
    // An output node with kind 1 asked: its input's record; an input node
    // with kind 2 asked: its output's record (5 when the record is missing).
    // Anything else appends nothing and gives 0.
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override;
    // Null: no layer.
    ixo_op_layer_offline* get_ixo_layer() const override;
    // Both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Clears both references; deletes nothing. 0.
    int cleanup();

protected:
    // Input node: creates, marks and registers the output tensor's record.
    // Output node: marks the record the mapper holds for the input tensor.
    // Other node types: 0, nothing changed.
    int do_process() override;

private:
    int process_input_node(const zun_nn_tensor& output);
    int process_output_node(const zun_nn_tensor& input);

    ixo_tensor* mInputRecord = nullptr;   // an output node's input
    ixo_tensor* mOutputRecord = nullptr;  // an input node's output
};

#endif
