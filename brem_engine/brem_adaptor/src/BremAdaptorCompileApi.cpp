// Exported C API: configuration, compilation, binary retrieval and release.

#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_meta_entry.h"

extern "C" {

// Turns a caller's graph handle into a compiled binary through C entry points that hold no state
// of their own. Every call first resolves the handle with find_graph, then hands the graph to
// brem_zun_to_ixo, which does the configuring, compiling and copying out. Finalize needs a zun
// graph that was already generated; the binary's size and bytes are fetched by separate calls, and
// deinit ends the sequence.
int32_t BremAdaptor_set_config(BremAdaptor_GraphHandle_t handle, uint32_t numOfConfigs,
                               const BremAdaptor_Config_t* configs) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    if (graph == nullptr) {
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    // Rejected even when numOfConfigs is 0, so a caller with nothing to set still has to pass a
    // non-null pointer.
    if (configs == nullptr) {
        BREM_ADAPTOR_REPORT("Adaptor config is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    return brem_zun_to_ixo::set_cfg(graph, numOfConfigs, configs);
}

int32_t BremAdaptor_finalize(BremAdaptor_GraphHandle_t handle) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    if (graph == nullptr) {
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    // The ixo graph is built from the zun graph, so calling this too early gets its own error
    // code, distinct from a bad handle.
    if (!brem_adaptor_to_zun::generated(graph)) {
        BREM_ADAPTOR_REPORT("Need to generate zun graph before generate ixo graph");
        return BREM_ADAPTOR_ERROR_NOT_GENERATED;
    }
    return brem_zun_to_ixo::generate_ixo(graph);
}

int32_t BremAdaptor_serialize_size(BremAdaptor_GraphHandle_t handle, uint32_t* size) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    if (graph == nullptr) {
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    if (size == nullptr) {
        BREM_ADAPTOR_REPORT("Buffer size pointer is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    return brem_zun_to_ixo::get_binary_size(graph, size);
}

int32_t BremAdaptor_serialize(BremAdaptor_GraphHandle_t handle, uint8_t* buffer, uint32_t size) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    if (graph == nullptr) {
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    if (buffer == nullptr) {
        BREM_ADAPTOR_REPORT("Binary buffer pointer is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    // The size is not checked here but passed on with the buffer; callers get the value to
    // allocate from BremAdaptor_serialize_size.
    return brem_zun_to_ixo::get_binary(graph, buffer, size);
}

int32_t BremAdaptor_deinit(BremAdaptor_GraphHandle_t handle) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    if (graph == nullptr) {
        return BREM_ADAPTOR_ERROR_INVALID_HANDLE;
    }
    // The compiler is deleted while its graph still exists. If that fails, the early return skips
    // the graph's own deinit.
    const int32_t status = brem_zun_to_ixo::delete_compiler(graph);
    if (status != BREM_ADAPTOR_SUCCESS) {
        BREM_ADAPTOR_REPORT("Failed to delete the compiler");
        return status;
    }
    return brem_adaptor_to_zun::deinit(graph);
}

} // extern "C"
