/*
 * Maps the target and version options to one engine through a small table, then writes that engine
 * into the target information of the graph's op nodes. The table is searched before the graph is
 * queried, so a refused combination is reported without touching a node. When the search fails, a
 * second look at the table decides which of the two options the message blames.
 */
#include "compiler/stages/zun_nn_compiler_target_info.h"

#include <cstdint>
#include <string>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_host_config_keys.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info.h"

namespace {

// Any accelerator version.
constexpr uint32_t kAnyVersion = 0xFFFFFFFFu;

struct engine_row {
    uint32_t target;   // IXO_CONFIG_TARGET
    uint32_t version;  // IXO_CONFIG_VORN_VERSION, or kAnyVersion
    zun_nn_target_engine_type engine;
};

// The refusal texts in compile() spell out these targets and versions by hand, so a new row needs
// them changed too.
constexpr engine_row kEngineRows[] = {
    {0, kAnyVersion, ZUN_NN_TARGET_ENGINE_TARGET_0},
    {1, kAnyVersion, ZUN_NN_TARGET_ENGINE_TARGET_1},
    {2, 0, ZUN_NN_TARGET_ENGINE_IXO_V0},
    {2, 4, ZUN_NN_TARGET_ENGINE_IXO},
};

// Target 1 with version 7 matches through the wildcard row; target 2 with version 3 matches
// nothing and gives null. The result points into the static table, so nobody frees it.
const engine_row* find_engine(uint32_t target, uint32_t version) {
    for (const engine_row& row : kEngineRows) {
        if (row.target == target && (row.version == kAnyVersion || row.version == version)) {
            return &row;
        }
    }
    return nullptr;
}

bool known_target(uint32_t target) {
    for (const engine_row& row : kEngineRows) {
        if (row.target == target) {
            return true;
        }
    }
    return false;
}

}  // namespace

zun_nn_compiler_target_info::zun_nn_compiler_target_info(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "configure_target_info") {}

zun_nn_compiler_target_info::~zun_nn_compiler_target_info() = default;

int zun_nn_compiler_target_info::compile(zun_nn_graph_base& graph) {
    const uint32_t target = compiler().get_compiling_option(IXO_CONFIG_TARGET);
    const uint32_t version = compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION);
    const engine_row* row = find_engine(target, version);
    if (row == nullptr) {
        // Target 5 is in no row, so the target is blamed. Targets 0 and 1 accept any version,
        // which leaves target 2 as the one that can reach the version message.
        if (!known_target(target)) {
            zun_nn_host_config_keys::refuse(IXO_CONFIG_TARGET, target, "the targets are 0, 1 and 2");
        } else {
            zun_nn_host_config_keys::refuse(IXO_CONFIG_VORN_VERSION, version,
                                            "target " + std::to_string(target) +
                                                " builds for accelerator version 0 or 4 only");
        }
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, ZUN_NN_ANY_OP));
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            break;
        }
        zun_nn_target_info* info = node->target_info();
        if (info == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        info->set_target_engine(row->engine);
    }
    return ZUN_NN_SUCCESS;
}
