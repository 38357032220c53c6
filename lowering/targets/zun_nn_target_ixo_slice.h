#ifndef ZUN_NN_TARGET_IXO_SLICE_H
#define ZUN_NN_TARGET_IXO_SLICE_H

#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/targets/zun_nn_target_ixo_unary.h"

// Slice layer (op code 24): the header, then four blocks of B = (4 n + 15)
// rounded down to a multiple of 8 bytes, for n listed axes: axes, begins,
// ends, strides. A block is uint32 n, uint32 0, the n int32 values in the
// order of the axis list, zero to its end; so the record is 16 + 4 B bytes.
struct ixo_slice_layer {
    ixo_op_layer_offline header;
};

// The bytes of one block of a slice layer over n axes.
constexpr uint32_t ixo_slice_block_bytes(uint32_t n) { return (4 * n + 15) & ~7u; }

// The target of SLICE: one layer listing the axes the slice really cuts; an
// axis kept whole (begin 0, end its extent, stride 1) is left out unless every
// axis is. The output record carries the input's quantization. Records and
// code as zun_nn_target_ixo_unary gives them.
class zun_nn_target_ixo_slice : public zun_nn_target_ixo_unary {
public:
    zun_nn_target_ixo_slice(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_slice() override;

    // No memory of its own: both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Builds the layer from the node's slice vectors. An end that shape
    // inference left as -(dim + 1) (a backward walk through index 0) is
    // written as -1. 5 without input 0, output 0 or slice record, for lists
    // of unequal lengths or an axis outside [0, input rank); 2 (the layer
    // still built) for an end before its begin with a stride other than -1;
    // the header's status is ORed in.
    int populate_slice();

protected:
    // 5 without input 0 or output 0. Takes the input's record from the mapper
    // and registers a new output record with the input's quantization; 1 when
    // either record is missing (nothing registered), else the builder's
    // status ORed with the registration's.
    int do_process() override;
};

#endif
