#ifndef ZUN_NN_TARGET_IXO_FRAMER_H
#define ZUN_NN_TARGET_IXO_FRAMER_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/targets/zun_nn_target_ixo_unary.h"

// Framer layer (op code 23, 40 bytes), from the node's framer record.
struct ixo_framer_layer {
    ixo_op_layer_offline header;
    uint32_t width;
    uint32_t stride;
    uint32_t transpose;  // 0 or 1
    uint32_t block_mode;
    uint16_t frame_pad;  // a wider one is refused
    uint8_t dim_index;   // likewise
    uint8_t reserved[5];
};
static_assert(sizeof(ixo_framer_layer) == 40, "framer layer layout");
static_assert(offsetof(ixo_framer_layer, width) == 16, "framer layer layout");
static_assert(offsetof(ixo_framer_layer, stride) == 20, "framer layer layout");
static_assert(offsetof(ixo_framer_layer, transpose) == 24, "framer layer layout");
static_assert(offsetof(ixo_framer_layer, block_mode) == 28, "framer layer layout");
static_assert(offsetof(ixo_framer_layer, frame_pad) == 32, "framer layer layout");
static_assert(offsetof(ixo_framer_layer, dim_index) == 34, "framer layer layout");

// The target of FRAMER: cuts a stream into overlapping frames in one layer.
// Records and code as zun_nn_target_ixo_unary gives them.
class zun_nn_target_ixo_framer : public zun_nn_target_ixo_unary {
public:
    zun_nn_target_ixo_framer(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_framer() override;

    // No memory of its own: both 0; 0.
    virtual int get_mem_size(uint32_t& first, uint32_t& second) const;

    // Builds the layer. 5 without input 0, output 0 or framer record; else
    // the header's status.
    int populate_framer();

protected:
    // 5 without input 0 or output 0. Takes the input's record from the mapper
    // and registers a new output record (the registration's status is not
    // used); 1 when either record is missing, else the builder's status.
    int do_process() override;
};

#endif
