#ifndef BREM_ADAPTOR_PROPERTY_CHECK_H
#define BREM_ADAPTOR_PROPERTY_CHECK_H

#include <cstdint>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_enums.h"

// Holds the properties of a host operation to the operator's property table
// before anything of the operation reaches a graph. The handlers convert
// whatever they are given: a key they do not list is skipped, a FLOAT32
// kernel reads as no kernel, the first four values of a 1,000-entry padding
// list are taken, a transpose flag or a shrink mask is never read. Here each
// property must be
//   - under a key the operator reads (once; padding pairs may come in parts),
//   - of the data type the key takes (integer types, or FLOAT32 only) with
//     the number of values it takes (a fixed count, or one value, pair or
//     triple per spatial axis or dimension of the first input),
//   - a value the compile reads as the host means it (a MATMUL transpose
//     flag 0, a transposed-convolution group 1, a clip bound that is a
//     number and not above the other, ...).
// Property counts per operator stay the validators' rule.
//
// check(): 0 when every property fits. Otherwise the refusal line naming
// node, `op`, key and the value (or the type or count given against the one
// expected), and BREM_ADAPTOR_ERROR_INVALID_ARGUMENT for a data type, a
// count or storage the key does not take, BREM_ADAPTOR_ERROR_NODE for a key
// the operator does not read or a value the compile would ignore or misread.
// The record itself (name, arrays, data pointers) is checked before.
class brem_adaptor_property_check {
public:
    static int32_t check(const BremAdaptor_OpConfig_t& op, zun_nn_op_type op_type);
    // Whether the operator reads property `key`. check() refuses any other
    // key, naming it, its value and the keys the operator reads.
    static bool reads_key(BremAdaptor_OpType_t code, uint32_t key);
};

#endif
