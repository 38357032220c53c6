/*
 * Keeps one compiler per graph in a process-wide map and takes it from configuration to a finished
 * model binary. set_cfg makes the entry and applies the options, generate_ixo supplies the
 * allocator, compiles the graph and writes the file, and the binary getters then read the result
 * from the compiler. The entry is found by the graph's address, so set_cfg has to come first, and
 * delete_compiler ends the entry's life.
 */
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "compiler_interface/ixo_bin_info.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_host_config_keys.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_buffer.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_meta_entry.h"

namespace {

// One set_property call as data, so that the defaults can be a table walked in order.
struct property_value {
    uint32_t index;
    uint32_t value;
};

// The adaptor's defaults, applied in this order to every new compiler.
constexpr property_value kDefaults[] = {
    {IXO_CONFIG_ENABLE_ANALYZER, 0},
    {IXO_CONFIG_TARGET, 2},
    {IXO_CONFIG_VORN_VERSION, 0},
    {40, 0},
    {IXO_CONFIG_ENABLE_BN_FOLD, 0},
    {IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD, 1},
    {IXO_CONFIG_ENABLE_CHANNEL_ALIGN, 0},
    {IXO_CONFIG_PAD_SPLIT, 0},
    {IXO_CONFIG_FORCE_OFFLOAD_ALL, 0},
    {IXO_CONFIG_ENABLE_ROI, 1},
    {IXO_CONFIG_TENSOR_BROADCAST, 0},
    {IXO_CONFIG_ENABLE_ROW_ALIGN, 0},
    {IXO_CONFIG_MEM_PLANNING, 0},
    {IXO_CONFIG_INCREMENTAL, 0},
    {IXO_CONFIG_ENABLE_INPLACE, 1},
    {IXO_CONFIG_ENABLE_IM2COL, 0},
    {IXO_CONFIG_PER_TILE_INTERLEAVE, 1},
    {IXO_CONFIG_COMPRESSION_MODE, 3},
    {IXO_CONFIG_LIMIT_Q_SCALE, 0},
    {IXO_CONFIG_TRAINING_AWARE, 0},
    {IXO_CONFIG_CODE_GENERATION, 2},
    {IXO_CONFIG_EXCLUDE_IO, 0},
    {ZUN_NN_COMPILE_PROP_DUMP, 0},
    {ZUN_NN_COMPILE_PROP_PERLAYER, 0},
    {ZUN_NN_COMPILE_PROP_TRAVERSER, 3},
    {IXO_CONFIG_MODEL_SOURCE, 6},
    {IXO_ENABLE_FORCE_NHWC_LAYOUT, 0},
    {IXO_ENABLE_NOXEL_QUANT, 0},
    {IXO_ENABLE_LAYER_FUSION, 1},
    {IXO_CONFIG_OPTIMIZATION, 0},
    {39, 0},
    {IXO_TARGET_MODEL_TYPE, 0},
};
// A row added or dropped stops the build here until the count is changed too; the class comment in
// the header also speaks of 32 defaults.
static_assert(sizeof(kDefaults) / sizeof(kDefaults[0]) == 32, "32 adaptor defaults");

// The allocator is declared first so that it is destroyed last: the compiler
// returns its buffers to it while it goes.
struct compiler_entry {
    // Null until generate_ixo first needs it, so a graph that is only configured has none.
    std::unique_ptr<zun_nn_allocator_linux> allocator;
    // Stored by set_cfg only after the defaults and the model kind were accepted.
    std::unique_ptr<zun_nn_compiler_ixo> compiler;
    // A compile succeeded and its model was written: the graph it left is
    // lowered, so compiling it again would only spoil that model.
    bool compiled = false;
};

// The map is built on the first call, so it does not depend on the order in which static objects
// are set up. Keys are addresses, not graph contents: an entry left behind would be found by a new
// graph that happens to get the same address.
std::map<const zun_nn_graph*, compiler_entry>& compilers() {
    static std::map<const zun_nn_graph*, compiler_entry> mZunToCompiler;
    return mZunToCompiler;
}

constexpr const char* kNoEntry = "can't find graph in the zun graph map to compiler";
constexpr const char* kNoCompiler = "the compiler is empty";

// The graph's compiler entry; 1006 (or 1015 for an entry without compiler)
// when there is none.
int32_t find_entry(const zun_nn_graph* graph, compiler_entry*& entry) {
    // The lookup does not insert, so asking about an unknown graph leaves the map as it was.
    auto found = compilers().find(graph);
    if (found == compilers().end()) {
        BREM_ADAPTOR_REPORT("%s", kNoEntry);
        return BREM_ADAPTOR_ERROR_NO_COMPILER;
    }
    if (found->second.compiler == nullptr) {
        BREM_ADAPTOR_REPORT("%s", kNoCompiler);
        return BREM_ADAPTOR_ERROR_RESOURCE;
    }
    // Points into the map's own node. Inserting other graphs does not move it, but delete_compiler
    // for this graph makes it dangle.
    entry = &found->second;
    return BREM_ADAPTOR_SUCCESS;
}

// A new compiler with the defaults and the model kind of the graph's current
// type; null (nothing kept) when any property is refused.
std::unique_ptr<zun_nn_compiler_ixo> new_compiler(zun_nn_graph* graph) {
    auto compiler = std::make_unique<zun_nn_compiler_ixo>();
    // Statuses are gathered with OR, so a later success cannot clear an earlier refusal.
    int32_t status = brem_zun_to_ixo::set_default_cfg(compiler.get());
    // These settings must follow the defaults because they replace some of them: a fixed-point
    // graph changes the model type from 0 to 1, while any other graph turns im2col from 0 to 1 and
    // layer fusion from 1 to 0.
    if (graph->graph_type() == ZUN_NN_GRAPH_FIXED_POINT) {
        status |= compiler->set_property(IXO_TARGET_MODEL_TYPE, 1);
    } else {
        status |= compiler->set_property(IXO_CONFIG_ENABLE_IM2COL, 1);
        status |= compiler->set_property(IXO_ENABLE_LAYER_FUSION, 0);
    }
    if (status != ZUN_NN_SUCCESS) {
        BREM_ADAPTOR_REPORT("set property fail");
        return nullptr;
    }
    return compiler;
}

// Writes the compiler's binary, whatever compile left there; 1005 when there
// is none or the file cannot be opened, written or closed.
int32_t write_ixo_file(zun_nn_compiler_ixo& compiler, const std::string& path) {
    int32_t status = BREM_ADAPTOR_SUCCESS;
    // Cleared so that an error left by an earlier call is not given as the reason for this one.
    errno = 0;
    // Opening empties an existing file before the binary is looked at, so a compiler without a
    // binary leaves an empty file and not the previous model.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        // Saved at once, because the report below may itself change errno.
        const int reason = errno;
        BREM_ADAPTOR_REPORT("fail to open the ixo file");
        BREM_ADAPTOR_REPORT("cannot open the model file %s for writing: %s", path.c_str(),
                            reason != 0 ? std::strerror(reason) : "the system gives no reason");
        // No return yet: the check for a missing binary still runs, so one call can report both
        // problems.
        status = BREM_ADAPTOR_ERROR_COMPILE;
    }
    const ixo_bin_info* info = compiler.get_bin_info();
    const uint8_t* memory =
        (info != nullptr && info->buffer != nullptr) ? static_cast<const uint8_t*>(info->buffer->native()) : nullptr;
    if (memory == nullptr) {
        BREM_ADAPTOR_REPORT("don't generate the ixo model");
        return BREM_ADAPTOR_ERROR_COMPILE;
    }
    if (file.is_open()) {
        // The model starts info->offset bytes into the native memory and not at its beginning.
        file.write(reinterpret_cast<const char*>(memory + info->offset), static_cast<std::streamsize>(info->size));
        // A full disk shows only when the buffered bytes reach it, at the
        // write or at the close: either leaves a cut model behind.
        file.close();
        // One test covers both steps, since a failed write leaves its error bit set through the
        // close.
        if (file.fail()) {
            BREM_ADAPTOR_REPORT("fail to write the ixo file %s", path.c_str());
            status = BREM_ADAPTOR_ERROR_COMPILE;
        }
    }
    return status;
}

} // namespace

// A negative result means that the key sets no property; set_cfg relies on this to skip it.
int32_t brem_zun_to_ixo::config_property(int32_t key) {
    return zun_nn_host_config_keys::property_of(key);
}

// Goes on after a refused property, so the remaining defaults are still applied. Several refusals
// are mixed into one number, which is therefore good for comparing with ZUN_NN_SUCCESS but not for
// telling which error occurred.
int32_t brem_zun_to_ixo::set_default_cfg(zun_nn_compiler_ixo* compiler) {
    int32_t status = ZUN_NN_SUCCESS;
    for (const property_value& entry : kDefaults) {
        status |= compiler->set_property(entry.index, entry.value);
    }
    return status;
}

// The first call for a graph creates its compiler even when count is 0, in which case configs may
// be null. Later calls reuse that compiler and apply the given options without setting the
// defaults again.
int32_t brem_zun_to_ixo::set_cfg(zun_nn_graph* graph, uint32_t count, const BremAdaptor_Config_t* configs) {
    if (count > 0 && configs == nullptr) {
        BREM_ADAPTOR_REPORT("the config is empty");
        return BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
    }
    auto& map = compilers();
    auto found = map.find(graph);
    zun_nn_compiler_ixo* compiler = nullptr;
    if (found != map.end()) {
        compiler = found->second.compiler.get();
        if (compiler == nullptr) {
            BREM_ADAPTOR_REPORT("%s", kNoCompiler);
            return BREM_ADAPTOR_ERROR_RESOURCE;
        }
    } else {
        std::unique_ptr<zun_nn_compiler_ixo> created = new_compiler(graph);
        if (created == nullptr) {
            return BREM_ADAPTOR_ERROR_UNSUPPORTED;
        }
        // Taken before the move, which leaves `created` null; the compiler object itself stays at
        // the same address.
        compiler = created.get();
        // Reached only with a fully set compiler, so a refused default leaves no entry and the
        // next call starts afresh.
        map[graph].compiler = std::move(created);
    }
    // The test asks the compiler for its binary and does not look at the entry's `compiled` flag.
    if (compiler->get_binary_size() != 0) {
        BREM_ADAPTOR_REPORT("can't set config after generate ixo");
        return BREM_ADAPTOR_ERROR_CONFIG_AFTER_BINARY;
    }
    int32_t status = ZUN_NN_SUCCESS;
    for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
        const int32_t property = config_property(configs[i].key);
        // A key without a property is passed over and does not affect the status: of three options
        // with one such key, two reach the compiler.
        if (property >= 0) {
            status |= compiler->set_property(static_cast<uint32_t>(property), configs[i].value);
        }
    }
    return status;
}

int32_t brem_zun_to_ixo::generate_ixo(zun_nn_graph* graph) {
    compiler_entry* entry = nullptr;
    ZUN_RETURN_IF_ERROR(find_entry(graph, entry));
    // A second finalize keeps the first model and writes its file again:
    // another graph of the same name may have written over it since.
    if (entry->compiled) {
        // The path is relative to the working directory unless the graph's name says otherwise: a
        // graph named "net" gives "net.ixo". `compiled` stays set whatever the write returns, so a
        // failed rewrite can be tried again.
        return write_ixo_file(*entry->compiler, graph->name() + ".ixo");
    }
    // An allocator from an earlier call is kept, because replacing it would destroy the one the
    // compiler already holds.
    if (entry->allocator == nullptr) {
        entry->allocator = std::make_unique<zun_nn_allocator_linux>();
    }
    // A failure here returns before the edges are released and before a file is opened.
    if (entry->compiler->init(*entry->allocator) != ZUN_NN_SUCCESS) {
        BREM_ADAPTOR_REPORT("the compiler init is error");
        return BREM_ADAPTOR_ERROR_UNSUPPORTED;
    }
    int32_t status = BREM_ADAPTOR_SUCCESS;
    brem_adaptor_to_zun::release_edges(graph);
    if (entry->compiler->compile(*graph) != ZUN_NN_SUCCESS) {
        BREM_ADAPTOR_REPORT("the compiler compiler is error");
        status = BREM_ADAPTOR_ERROR_COMPILE;
    }
    if (write_ixo_file(*entry->compiler, graph->name() + ".ixo") != BREM_ADAPTOR_SUCCESS) {
        status = BREM_ADAPTOR_ERROR_COMPILE;
    }
    entry->compiled = status == BREM_ADAPTOR_SUCCESS;
    return status;
}

// `size` must not be null. It is set to 0 when the compiler has no binary, and that case is still
// an error.
int32_t brem_zun_to_ixo::get_binary_size(zun_nn_graph* graph, uint32_t* size) {
    compiler_entry* entry = nullptr;
    ZUN_RETURN_IF_ERROR(find_entry(graph, entry));
    *size = entry->compiler->get_binary_size();
    if (*size == 0) {
        BREM_ADAPTOR_REPORT("the ixo size is 0");
        return BREM_ADAPTOR_ERROR_BINARY_SIZE;
    }
    return BREM_ADAPTOR_SUCCESS;
}

// The emptiness check comes first, so a compiler that has not produced a model is told apart from
// a copy that the compiler refuses, for which BREM_ADAPTOR_ERROR_BINARY_COPY is returned.
int32_t brem_zun_to_ixo::get_binary(zun_nn_graph* graph, uint8_t* buffer, uint32_t size) {
    compiler_entry* entry = nullptr;
    ZUN_RETURN_IF_ERROR(find_entry(graph, entry));
    if (entry->compiler->get_binary_size() == 0) {
        BREM_ADAPTOR_REPORT("the ixo size is 0");
        return BREM_ADAPTOR_ERROR_NO_COMPILER;
    }
    if (entry->compiler->get_binary(buffer, size) != ZUN_NN_SUCCESS) {
        BREM_ADAPTOR_REPORT("get ixo buffer fail");
        return BREM_ADAPTOR_ERROR_BINARY_COPY;
    }
    return BREM_ADAPTOR_SUCCESS;
}

// Looks the graph up itself instead of using find_entry, because a missing entry has its own error
// code here and an entry without a compiler can still be removed.
int32_t brem_zun_to_ixo::delete_compiler(zun_nn_graph* graph) {
    auto& map = compilers();
    auto found = map.find(graph);
    if (found == map.end()) {
        BREM_ADAPTOR_REPORT("%s", kNoEntry);
        return BREM_ADAPTOR_ERROR_NO_COMPILER_DELETE;
    }
    // Destroys the compiler and then its allocator, so pointers obtained from get_compiler are
    // invalid from here on.
    map.erase(found);
    return BREM_ADAPTOR_SUCCESS;
}

// The map keeps ownership, and a miss is answered with null without a report.
zun_nn_compiler_ixo* brem_zun_to_ixo::get_compiler(const zun_nn_graph* graph) {
    auto found = compilers().find(graph);
    return found != compilers().end() ? found->second.compiler.get() : nullptr;
}
