#ifndef ZUN_NN_NODE_TRANSPOSE_H
#define ZUN_NN_NODE_TRANSPOSE_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor.h"

// TRANSPOSE: reorders the dimensions of its input by the permutation in its
// record (zun_nn_transpose_properties::permute_order; output dimension i is
// input dimension permute_order[i]; empty means reversed, which shape
// inference stores). One input, one output, default names and ids, no
// operator ports.
class zun_nn_node_transpose : public zun_nn_node_base {
public:
    zun_nn_node_transpose();
    ~zun_nn_node_transpose() override;

    // Registers the ports and attaches an empty record; 0.
    int init() override;

    // 5 for a missing tensor or record, a permutation whose length is not the
    // input's rank or that is not a permutation of 0 .. rank-1; 7 while the
    // input shape is unknown (an empty permutation stays empty then).
    int infer_shape(bool& changed) override;

    // Folds through the reference permute kernel. 5 for a missing tensor or
    // record, input and output of different ranks, or a permutation of
    // another length; the kernel's status unchanged (2 above rank 4), the
    // output then not constant.
    int forward(bool& done) override;

    // Permutes `input` into `output` with the record's permutation and marks
    // the output constant on success. 5 for a missing tensor or record or a
    // permutation whose length differs from either rank; else the kernel's
    // status.
    int setup_output(const zun_nn_tensor* input, zun_nn_tensor* output);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
