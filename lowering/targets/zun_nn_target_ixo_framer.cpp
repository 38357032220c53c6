/*
 * Turns the properties of a framer node into one layer record. do_process hands populate_framer to
 * the base class, which calls it once the input and output records are in place. populate_framer
 * checks its operands and value ranges before it creates anything, so a refused node gets no layer
 * from it. The header is filled last, and its status becomes the result.
 */
#include "lowering/targets/zun_nn_target_ixo_framer.h"

#include <cstdint>
#include <string>

#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"

zun_nn_target_ixo_framer::zun_nn_target_ixo_framer(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_unary(node, compiler) {}

zun_nn_target_ixo_framer::~zun_nn_target_ixo_framer() { cleanup(); }

int zun_nn_target_ixo_framer::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_framer::populate_framer() {
    const auto* framer = dynamic_cast<const zun_nn_framer_properties*>(get_node().properties());
    if (input_tensor(0) == nullptr || output_tensor(0) == nullptr || framer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The record keeps the frame pad in 16 bits and the dimension in 8: a
    // wider value is refused, never cut.
    const int64_t frame_pad = framer->frame_pad();
    const int64_t dim_index = framer->dim_index();
    // Both values are compared as int64_t, before any narrowing. A frame pad of 65536 would become
    // 0 in the 16-bit field and a dimension of 256 would become 0 in the 8-bit one, while 65535
    // and 255 still fit. Negative values are refused as well, since -1 would turn into 65535 or
    // 255.
    if (frame_pad < 0 || frame_pad > UINT16_MAX || dim_index < 0 || dim_index > UINT8_MAX) {
        zun_nn_refusal::log(get_node(), "its framer record holds a frame pad up to " + std::to_string(UINT16_MAX) +
                                            " and a dimension up to " + std::to_string(UINT8_MAX) + " (frame pad " +
                                            std::to_string(frame_pad) + ", dimension " + std::to_string(dim_index) +
                                            ")");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ixo_framer_layer* layer = create_layer<ixo_framer_layer>();
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->width = static_cast<uint32_t>(framer->width());
    layer->stride = static_cast<uint32_t>(framer->stride());
    layer->transpose = framer->transpose() ? 1 : 0;
    layer->block_mode = static_cast<uint32_t>(framer->block_mode());
    layer->frame_pad = static_cast<uint16_t>(framer->frame_pad());
    layer->dim_index = static_cast<uint8_t>(framer->dim_index());
    return fill_layer_header(layer->header, IXO_OP_FRAMER);
}

int zun_nn_target_ixo_framer::do_process() { return build_after_records(&zun_nn_target_ixo_framer::populate_framer); }
