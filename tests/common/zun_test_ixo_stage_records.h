#ifndef ZUN_TEST_IXO_STAGE_RECORDS_H
#define ZUN_TEST_IXO_STAGE_RECORDS_H

// The layer records of a compiled model set against what the graph stages
// decided: layer k of the model is the k-th op node, in the compiler's
// execution order, whose target writes a layer. Where a record keeps a
// window (pools and convolutions) each entry must be the staged node's own
// value, so a value cut to its field's width, or a field filled from
// elsewhere, shows even where the dimensions still agree:
//
//   pools (fused, max, average)  kernel, stride, dilation and the pads of the
//                                pool's record, as (depth, height, width)
//                                triples of a one- or two-dimensional window
//   convolutions (fused, plain)  kernel (the weight's dimensions 1 to 3),
//                                stride, dilation, pads; the fused layer's
//                                group is the record's group
//   every layer                  its first input's and first output's
//                                dimensions are those of the node's input
//                                and output tensors
//
// Each fault is one line: "layer <k> (op code <n>) of node <name>: <field>
// <record's values>, staged <node's values>".

#include <string>
#include <vector>

#include "tests/common/zun_test_ixo_reader.h"

class zun_nn_compiler_internal;

// Every disagreement between the model's layer records and the compiler's
// staged nodes, in layer order; a count of layers other than the staged
// count is one fault of its own (and ends the comparison).
std::vector<std::string> zun_test_ixo_stage_faults(const zun_test_ixo_model& model, zun_nn_compiler_internal& compiler);

#endif
