#ifndef ZUN_TEST_SOFTMAX_H
#define ZUN_TEST_SOFTMAX_H

// Graphs and checks of the softmax transform tests.
//
//   in {1, 8} -> sm SOFTMAX {1, 8} -> out
//
// Records come from the scale-and-offset constructor (TF8, signed, not
// symmetric), so scales and offsets are exactly the ones given.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "ir/zun_nn_softmax_io_requant.h"
#include "ir/zun_nn_softmax_properties.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace zun_test_softmax {

inline zun_test_tensor_desc int8_desc(float scale, int offset) {
    return {{1, 8}, ZUN_NN_INT8, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, scale, offset)};
}

inline zun_test_tensor_desc int16_desc(float scale, int offset) {
    return {{1, 8}, ZUN_NN_INT16, zun_test_accel::scaled(ZUN_NN_QUANT_TF16, scale, offset)};
}

inline zun_test_graph softmax_graph(float in_scale, int in_offset, float out_scale, int out_offset) {
    return zun_test_accel::fixed_point(
        zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(in_scale, in_offset)},
                            {"sm", 1, OP_NODE, SOFTMAX, int8_desc(out_scale, out_offset)},
                            {"out", 2, OUTPUT_NODE}},
                           {{"in", "sm", "out"}}));
}

inline zun_nn_softmax_properties* record(const zun_test_graph& g, const std::string& name = "sm") {
    return zun_test_record<zun_nn_softmax_properties>(g, name);
}

inline zun_nn_softmax_io_requant requant(uint32_t multiplier, int32_t shift, int32_t offset) {
    zun_nn_softmax_io_requant r;
    r.scale = multiplier;
    r.shift = shift;
    r.offset = offset;
    return r;
}

}  // namespace zun_test_softmax

// Readable failure output for the requantization triples.
inline void PrintTo(const zun_nn_softmax_io_requant& r, std::ostream* os) {
    *os << "(" << r.scale << ", " << r.shift << ", " << r.offset << ")";
}

#endif
