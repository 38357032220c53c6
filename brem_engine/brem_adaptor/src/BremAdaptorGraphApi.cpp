// Exported C API: graph building, version, logger and supported operations.

#include <cstring>

#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_property_check.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"

namespace {

constexpr BremAdaptor_Version_t kAdaptorVersion = {1, 1, 0};
constexpr BremAdaptor_Version_t kBuilderVersion = {3, 17, 0};
constexpr int32_t kMaxLogLevel = 3;

} // namespace

extern "C" {

int32_t BremAdaptor_init(const char* graphName, BremAdaptor_GraphHandle_t* graph) {
    if (graphName == nullptr) {
        BREM_ADAPTOR_REPORT("graph name is null ");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    if (graph == nullptr) {
        BREM_ADAPTOR_REPORT("graph handle pointer is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    if (brem_adaptor_helper::check_graph_name(graphName) != BREM_ADAPTOR_SUCCESS) {
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    zun_nn_graph* created = brem_adaptor_to_zun::init(graphName);
    if (created == nullptr) {
        BREM_ADAPTOR_REPORT("fail to create zun graph!");
        return BREM_ADAPTOR_ERROR_GRAPH_CREATE;
    }
    *graph = created;
    return BREM_ADAPTOR_SUCCESS;
}

int32_t BremAdaptor_validate_node(const BremAdaptor_OpConfig_t* opConfig) {
    if (opConfig == nullptr) {
        BREM_ADAPTOR_REPORT("adaptor node is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    // The operator's own checks come first, in their order, and decide the
    // status; the soundness checks of the record that they do not make
    // follow. Only the name goes before them, since every message prints it;
    // they read no property array whose count they have not checked.
    ZUN_RETURN_IF_ERROR(brem_adaptor_helper::check_op_name(*opConfig));
    ZUN_RETURN_IF_ERROR(brem_adaptor_to_zun::valid_node(opConfig));
    return brem_adaptor_helper::check_op(*opConfig);
}

int32_t BremAdaptor_add_node(BremAdaptor_GraphHandle_t handle, const BremAdaptor_OpConfig_t* opConfig) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    if (graph == nullptr) {
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    if (opConfig == nullptr) {
        BREM_ADAPTOR_REPORT("Adaptor node is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    if (graph->graph_type() != ZUN_NN_GRAPH_TYPE_UNDETERMINED) {
        BREM_ADAPTOR_REPORT("Can't add node after generate the zun graph");
        return BREM_ADAPTOR_ERROR_ALREADY_GENERATED;
    }
    // The whole record is checked before any of it reaches the graph: its
    // form, then its properties against the operator's table. The form's
    // check reads every property, so their count is bounded first.
    ZUN_RETURN_IF_ERROR(brem_adaptor_helper::check_op_name(*opConfig));
    ZUN_RETURN_IF_ERROR(brem_adaptor_to_zun::check_property_count(*opConfig));
    ZUN_RETURN_IF_ERROR(brem_adaptor_to_zun::check_input_count(*opConfig));
    ZUN_RETURN_IF_ERROR(brem_adaptor_helper::check_op(*opConfig));
    ZUN_RETURN_IF_ERROR(
        brem_adaptor_property_check::check(*opConfig, brem_adaptor_to_zun::ir_op_type(opConfig->opType)));
    return brem_adaptor_to_zun::add_node(graph, opConfig);
}

int32_t BremAdaptor_graph_generate(BremAdaptor_GraphHandle_t handle) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    if (graph == nullptr) {
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    return brem_adaptor_to_zun::generate_zun(graph);
}

int32_t BremAdaptor_set_logger(void* logger, uint32_t /*reserved*/, int32_t level) {
    if (logger == nullptr) {
        BREM_ADAPTOR_REPORT("Graph handle is empty");
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    if (level > kMaxLogLevel) {
        BREM_ADAPTOR_REPORT("unsupported log level: %d", level);
        return BREM_ADAPTOR_ERROR_UNSUPPORTED;
    }
    // A negative level, taken as unsigned, lets every message through.
    zun_nn_logging::set_level(static_cast<unsigned>(level));
    return BREM_ADAPTOR_SUCCESS;
}

int32_t BremAdaptor_get_version(int32_t kind, BremAdaptor_Version_t* version) {
    if (version == nullptr) {
        BREM_ADAPTOR_REPORT("version is empty!");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    *version = kAdaptorVersion;
    if (kind == BREM_ADAPTOR_VERSION_BUILDER) {
        *version = kBuilderVersion;
    } else if (kind != BREM_ADAPTOR_VERSION_ADAPTOR) {
        BREM_ADAPTOR_REPORT("unsupported version!");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    return BREM_ADAPTOR_SUCCESS;
}

int32_t BremAdaptor_get_supported_ops(int32_t* ops, uint32_t capacity) {
    if (ops == nullptr) {
        BREM_ADAPTOR_REPORT("Supported ops buffer pointer is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    const std::vector<int32_t> codes = brem_adaptor_to_zun::get_supported_ops();
    if (capacity < codes.size()) {
        BREM_ADAPTOR_REPORT("Number of supported ops exceeds size of provided buffer");
        return BREM_ADAPTOR_ERROR_RESOURCE;
    }
    std::memcpy(ops, codes.data(), codes.size() * sizeof(int32_t));
    return BREM_ADAPTOR_SUCCESS;
}

} // extern "C"
