/*
 * Drives a compile from start to end and holds the stages, the property table and the results that
 * stages and callers fetch through it. init() collects and initialises the stages, compile()
 * cleans them up and runs them in list order until one fails, and get_binary_size() and
 * get_binary() then give out what the meta stage recorded. Properties select the pipeline, so
 * those that do must be set before init(). mTargetStage and mMetaStage are shortcuts that hold
 * while the stage list lives; accessors that use them check for null first.
 */
#include "compiler/zun_nn_compiler_ixo.h"

#include <cstring>

#include "compiler/zun_nn_compiler_meta_ixo.h"
#include "compiler/zun_nn_compiler_pipelines.h"
#include "compiler/zun_nn_target_lookup.h"
#include "ir/zun_nn_buffer.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_profiling.h"
#include "ir/zun_nn_status.h"

namespace {

// Properties 17 and 18 start at "no incremental range".
constexpr uint32_t NO_INCREMENTAL_BOUND = 0xFFFFFFFFu;

// Object kinds that exist but cannot be handed out.
constexpr uint32_t UNSUPPORTED_OBJECT_KINDS = 2;

// (i + 1) / n x 100 in single precision, truncated: 33, 66, 100 for three
// stages.
int progress_percent(size_t index, size_t count) {
    const float fraction = static_cast<float>(index + 1) / static_cast<float>(count);
    return static_cast<int>(fraction * 100.0f);
}

// The name is taken by value because it is edited: index 2 and "a b" give compiler_2_a_b.zun.
std::string snapshot_name(size_t index, std::string stage_name) {
    for (char& c : stage_name) {
        if (c == ' ') {
            c = '_';
        }
    }
    return "compiler_" + std::to_string(index) + "_" + stage_name + ".zun";
}

}  // namespace

zun_nn_compiler_ixo::zun_nn_compiler_ixo() {
    mProperties[IXO_CONFIG_INCREMENTAL_START] = NO_INCREMENTAL_BOUND;
    mProperties[IXO_CONFIG_INCREMENTAL_END] = NO_INCREMENTAL_BOUND;
}

zun_nn_compiler_ixo::~zun_nn_compiler_ixo() {
    // Stages may still ask the compiler for its allocator while they go.
    deinit();
}

uint32_t zun_nn_compiler_ixo::version() { return mVersion; }

int zun_nn_compiler_ixo::init(zun_nn_allocator& allocator) {
    // A set allocator marks the compiler as initialised: a further call keeps the first allocator
    // and pipeline, whatever it is passed.
    if (mAllocator != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // Set before the stages are built so that get_allocator() can already answer them.
    mAllocator = &allocator;
    const int status = create_stage_pipeline();
    if (status != ZUN_NN_SUCCESS) {
        // A refused set-up leaves nothing behind: once the caller has changed
        // the properties, the next init builds the pipeline they select, as
        // on a new compiler.
        destroy_stage_pipeline();
        mAllocator = nullptr;
    }
    return status;
}

// The destructor runs this even after a caller has, so each step must cope with nothing left to
// release.
int zun_nn_compiler_ixo::deinit() {
    cleanup();
    destroy_stage_pipeline();
    destroy_perlayer();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::compile(zun_nn_graph& graph) {
    // A string, not a literal: a literal would pick the timer's bool constructor.
    zun_nn_profiling total_timer(std::string("====== Total compile time ======"));
    // Drops the traverser of an earlier compile, so get_graph_traverser() gives null until one is
    // set for this graph.
    mTraverser.reset();
    mGraph = &graph;
    // Every stage here works on the library's own graph class.
    auto* graph_base = dynamic_cast<zun_nn_graph_base*>(&graph);
    if (graph_base == nullptr) {
        zun_nn_logging::error("Cannot compile graph %s: not a zun_nn_graph_base", graph.name());
        return ZUN_NN_ERR_INVALID;
    }
    // The whole list is cleaned before the first stage runs; a null entry is passed over here and
    // makes run_stage() fail.
    for (const auto& stage : mStages) {
        if (stage) {
            stage->cleanup();  // a stage that cannot clean up is told again by its compile
        }
    }
    zun_nn_logging::user("Starting compilation - ixo_builder v%d.%d", ZUN_NN_BUILDER_VERSION_MAJOR,
                         ZUN_NN_BUILDER_VERSION_MINOR);
    for (size_t i = 0; i < mStages.size(); ++i) {
        ZUN_RETURN_IF_ERROR(run_stage(i, mStages[i].get(), *graph_base));
    }
    zun_nn_logging::user("Generated ixo model: %s", graph.name());
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::run_stage(size_t index, zun_nn_compiler_stage* stage, zun_nn_graph_base& graph) {
    static const std::string MISSING_STAGE = "(missing stage)";
    const std::string& name = stage != nullptr ? stage->name() : MISSING_STAGE;
    zun_nn_profiling stage_timer(name);
    zun_nn_logging::user("[%3d%%] Running compiler stage: %s", progress_percent(index, mStages.size()),
                         name.c_str());
    const int status = stage != nullptr ? stage->compile(graph) : ZUN_NN_ERR_FAILED;
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed compiler stage: %s", name);
    }
    // Also done for a failed stage, so the file shows the graph as that stage left it.
    if ((mProperties[ZUN_NN_COMPILE_PROP_DUMP] & ZUN_NN_DUMP_GRAPH_SNAPSHOTS) != 0) {
        save_stage_snapshot(index, name, graph);
    }
    return status;
}

void zun_nn_compiler_ixo::save_stage_snapshot(size_t index, const std::string& stage_name, zun_nn_graph& graph) {
    graph.save(snapshot_name(index, stage_name));  // a snapshot that cannot be written does not stop the compile
}

// The out pointer is checked but not written: kinds 0 and 1 give the unsupported status, and other
// values the invalid one.
int zun_nn_compiler_ixo::get_object(zun_nn_obj_type kind, void* out) {
    if (out == nullptr || mMetaStage == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return static_cast<uint32_t>(kind) < UNSUPPORTED_OBJECT_KINDS ? ZUN_NN_ERR_UNSUPPORTED : ZUN_NN_ERR_INVALID;
}

uint32_t zun_nn_compiler_ixo::get_binary_size() {
    return mMetaStage != nullptr ? mMetaStage->get_bin_info().size : 0;
}

int zun_nn_compiler_ixo::get_binary(void* destination, uint32_t capacity) {
    if (mMetaStage == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t size = get_binary_size();
    const ixo_bin_info& info = mMetaStage->get_bin_info();
    // The size check comes before the copy, so a short destination is refused and left untouched;
    // capacity may exceed the size.
    if (capacity < size || info.buffer == nullptr || destination == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const auto* memory = static_cast<const unsigned char*>(info.buffer->native());
    if (memory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The offset counts bytes from the start of the native memory: offset 16 and size 100 copy
    // bytes 16 to 115.
    std::memcpy(destination, memory + info.offset, size);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::set_property(uint32_t index, uint32_t value) {
    if (!valid_index(index)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    mProperties[index] = value;
    // The logger is told its level through a call of its own, so storing the value in the table is
    // not enough.
    if (index == ZUN_NN_COMPILE_PROP_DEBUG_LEVEL) {
        zun_nn_logging::set_level(value);
    }
    return ZUN_NN_SUCCESS;
}

// An index out of range comes back as the numeric value of the error status, which looks the same
// as a property holding that number.
uint32_t zun_nn_compiler_ixo::get_property(uint32_t index) const {
    return valid_index(index) ? mProperties[index] : static_cast<uint32_t>(ZUN_NN_ERR_INVALID);
}

zun_nn_allocator* zun_nn_compiler_ixo::get_allocator() { return mAllocator; }

zun_nn_graph_traverser_base* zun_nn_compiler_ixo::get_graph_traverser() { return mTraverser.get(); }

// Takes ownership: a different traverser replaces and deletes the one held, and null just drops
// it.
int zun_nn_compiler_ixo::set_graph_traverser(zun_nn_graph_traverser_base* traverser) {
    // Handing back the traverser already held must not delete it.
    if (traverser != mTraverser.get()) {
        mTraverser.reset(traverser);
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_target_ixo* zun_nn_compiler_ixo::get_target(zun_nn_node* node) {
    return mTargetStage != nullptr ? mTargetStage->get_target(node) : nullptr;
}

// Points at the meta stage's own record, so the pointer must not be used once the stages are
// destroyed.
ixo_bin_info* zun_nn_compiler_ixo::get_bin_info() {
    return mMetaStage != nullptr ? &mMetaStage->get_bin_info() : nullptr;
}

zun_nn_perlayer_list& zun_nn_compiler_ixo::get_perlayers() { return mPerlayers; }

zun_nn_io_info_list& zun_nn_compiler_ixo::get_io_info() { return mIoInfo; }

// Differs from set_property() in that a debug level written here is not passed to the logger, and
// a bad index gives the invalid status.
int zun_nn_compiler_ixo::set_internal_value(uint32_t index, uint32_t value) {
    if (!valid_index(index)) {
        return ZUN_NN_ERR_INVALID;
    }
    mProperties[index] = value;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_ixo::get_compiling_option(uint32_t index) const { return get_property(index); }

int zun_nn_compiler_ixo::set_noxel_json_file(const std::string& path) {
    mNoxelJsonFile = path;
    if (!path.empty()) {
        zun_nn_logging::user("NOXEL json provided: %s", path);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::set_cutting_file(const std::string& path) {
    mCuttingFile = path;
    if (!path.empty()) {
        zun_nn_logging::user("Cutting plan provided: %s", path);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::set_training_json_file(const std::string& path) {
    mTrainingJsonFile = path;
    if (!path.empty()) {
        // The message appears when the path switches the mode on, not when it was on already. An
        // empty path leaves the property as it is, even if an earlier path set it.
        if (mProperties[IXO_CONFIG_TRAINING_AWARE] == 0) {
            zun_nn_logging::user("Training config provided, compiling model as training aware");
        }
        mProperties[IXO_CONFIG_TRAINING_AWARE] = 1;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::create_stage_pipeline() {
    ZUN_RETURN_IF_ERROR(collect_stages());
    return init_stages();
}

int zun_nn_compiler_ixo::collect_stages() { return zun_nn_compiler_pipelines::collect(*this); }

// Stops at the first failure with earlier stages already initialised; init() then discards the
// whole list.
int zun_nn_compiler_ixo::init_stages() {
    for (const auto& stage : mStages) {
        if (!stage) {
            return ZUN_NN_ERR_FAILED;
        }
        const int status = stage->init();
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed to initialize %s", stage->name());
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::destroy_stage_pipeline() {
    // Forget the two shortcuts first: no stage may reach a deleted sibling
    // through the compiler while the list goes.
    mTargetStage = nullptr;
    mMetaStage = nullptr;
    // mStages is emptied before the stages die, so a stage destructor that comes back to the
    // compiler finds no half-destroyed entries there.
    stage_list doomed;
    doomed.swap(mStages);
    doomed.clear();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::cleanup() {
    mTraverser.reset();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_ixo::destroy_perlayer() {
    mPerlayers.clear();
    return ZUN_NN_SUCCESS;
}

// The position in the list is the run order. A null stage is accepted here and turned into a
// failure by init_stages().
void zun_nn_compiler_ixo::append_stage(std::unique_ptr<zun_nn_compiler_stage> stage) {
    mStages.push_back(std::move(stage));
}
