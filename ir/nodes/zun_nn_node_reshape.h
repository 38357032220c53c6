#ifndef ZUN_NN_NODE_RESHAPE_H
#define ZUN_NN_NODE_RESHAPE_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// RESHAPE: the input's bytes under another shape. The target shape comes
// from the optional input "shape" (64-bit integers, each used as a 32-bit
// int; INT32 values, as a host hands them over, as they are): 0 keeps the
// input dimension at that position, -1 takes what is left.
// Without that input the output keeps the input shape.
//
//   2x3x4 with [4, -1]: 4x6;  with [0, -1]: 2x12;  with [6, 4]: 6x4
//
// Ports (name, id): input 0 "input" (0), input 1 "shape" (1, optional),
// output 0 "output" (0). No operator ports, no record.
class zun_nn_node_reshape : public zun_nn_node_base {
public:
    zun_nn_node_reshape();
    ~zun_nn_node_reshape() override;

    // Names and registers the three ports; 0.
    int init() override;

    // A known output is left as it is. Without a shape input the output takes
    // the input shape, and an unknown input shape is an error (5, not 7).
    // With one: 7 until both shapes are known and the shape values are
    // there (constant); an empty shape tensor marks the output's own shape
    // valid. 5: a missing tensor, more than one -1, a value below -1, a 0
    // beyond the input's rank, a -1 with nothing to divide by, products past
    // 32 bits, or a shape tensor whose block does not hold its values. The
    // element counts of input and output are not compared here.
    int infer_shape(bool& changed) override;

    // Copies the input's bytes into fresh output storage and marks the output
    // constant. An output that is already constant: 0 and nothing done.
    // 5: a missing tensor or input data; 4: input and output blocks of
    // different byte sizes (nothing copied, not constant); the allocation's
    // status unchanged.
    int forward(bool& done) override;

    // The values of a shape input as inference reads them: INT32 elements as
    // they are, any other type as 64-bit integers cut to their low 32 bits.
    // 5 when the tensor's block does not hold them; `values` is replaced.
    static int read_shape_values(const zun_nn_tensor& shape, std::vector<int32_t>& values);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mShape;
    zun_nn_port_base mOutput;
};

#endif
