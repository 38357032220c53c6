/*
 * Walks the graph in topological order and marks supported op nodes inside a configured index
 * range as incremental. Two values travel along with the walk: the running source-node index, and
 * the block mode of the last FRAMER passed, which is handed to each node as it is marked. With the
 * feature off the walk still runs, but only checks the FRAMER records.
 */
#include "compiler/stages/zun_nn_compiler_incremental_ixo.h"

#include <cstdint>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// A range bound that was never set.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

constexpr zun_nn_op_type kIncrementalOps[] = {CONV2D,         MAXPOOL,        FULLY_CONNECTED, QUANTIZE,      MAXOUT,
                                              FRAMER,         CLIP,           FUSED_CONVOLUTION, FUSED_ELEM_ADD,
                                              FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV,  FUSED_MAXPOOL};

// A FRAMER's record; 5 when it has another or none.
int framer_record(const zun_nn_node& node, const zun_nn_framer_properties*& record) {
    record = dynamic_cast<const zun_nn_framer_properties*>(node.properties());
    return record != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

}  // namespace

zun_nn_compiler_incremental_ixo::zun_nn_compiler_incremental_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "configure_incremental_ops") {}

zun_nn_compiler_incremental_ixo::~zun_nn_compiler_incremental_ixo() = default;

int zun_nn_compiler_incremental_ixo::cleanup() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_incremental_ixo::compile(zun_nn_graph_base& graph) {
    bool incremental = compiler().get_compiling_option(IXO_CONFIG_INCREMENTAL) != 0;
    const uint32_t start = compiler().get_compiling_option(IXO_CONFIG_INCREMENTAL_START);
    const uint32_t end = compiler().get_compiling_option(IXO_CONFIG_INCREMENTAL_END);
    // Only the unset marker is caught here. A range whose start lies above its end passes this
    // test and then matches no node.
    if (incremental && (start == kUnset || end == kUnset)) {
        zun_nn_logging::warn("Invalid incremental node range, disable incremental");
        incremental = false;
    }
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT);
    ZUN_RETURN_IF_ERROR(order.init());
    uint32_t index = 0;
    bool block = false;
    for (zun_nn_node* node : order) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (node->type() != OP_NODE) {
            continue;
        }
        // Runs before the range test, so a FRAMER outside the range still sets the mode for the
        // nodes after it, and one inside the range is marked with its own mode.
        if (node->op_type() == FRAMER) {
            const zun_nn_framer_properties* record = nullptr;
            ZUN_RETURN_IF_ERROR(framer_record(*node, record));
            block = record->block_mode() == zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_2;
        }
        if (!incremental) {
            continue;
        }
        // The index advances before the operator filter, so unsupported operators use up a number
        // too. With source nodes A, B, C and a generated G between B and C, the positions are A 0,
        // B 1, G 2, C 2; a range of 2 to 2 covers both G and C.
        const uint32_t position = index;
        if (!node->compiler_generated()) {
            ++index;
        }
        if (position < start || position > end ||
            !zun_nn_compiler_stage_util::is_one_of(node->op_type(), kIncrementalOps)) {
            continue;
        }
        // The annotation is looked up only for nodes about to be marked, so a node outside the
        // range may lack one without failing the stage.
        zun_nn_target_info_ixo* info = zun_nn_compiler_stage_util::target_info(*node);
        if (info == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        info->incremental() = true;
        ZUN_RETURN_IF_ERROR(ixo_nn_helper::set_block_mode2(*node, block));
    }
    return ZUN_NN_SUCCESS;
}
