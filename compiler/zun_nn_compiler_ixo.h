#ifndef ZUN_NN_COMPILER_IXO_H
#define ZUN_NN_COMPILER_IXO_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler.h"
#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage.h"
#include "compiler_interface/zun_nn_io_info.h"
#include "compiler_interface/zun_nn_perlayer_info.h"

class zun_nn_compiler_meta_ixo;
class zun_nn_graph_traverser_base;
class zun_nn_target_lookup;

// The compiler object. Callers set properties and the optional input-file
// paths, call init with an allocator (which builds and initialises the stage
// pipeline once), compile graphs, and copy the model binary out. Stages see
// the same object through zun_nn_compiler_internal.
//
// Lifecycle: created with every property at its start value (0, except 17 and
// 18 = 0xFFFFFFFF) and no pipeline. The first init stores the allocator and
// builds the pipeline; later inits return 0 and do nothing, also after deinit,
// which deletes the stages but keeps the allocator (a compile then runs no
// stage). An init that fails keeps neither allocator nor stages, so the next
// one starts afresh. Properties and paths may change at any time; stages read
// them when they run, and the pipeline builder when it runs.
//
// Ownership: the compiler owns its stages, the execution-order traverser, the
// per-layer records and the io list; it does not own the allocator or the
// graph. The target-lowering and metadata stages are also reachable through
// two non-owning pointers into the stage list. One caller thread.
class zun_nn_compiler_ixo : public zun_nn_compiler, public zun_nn_compiler_internal {
public:
    using stage_list = std::vector<std::unique_ptr<zun_nn_compiler_stage>>;

    zun_nn_compiler_ixo();
    ~zun_nn_compiler_ixo() override;

    zun_nn_compiler_ixo(const zun_nn_compiler_ixo&) = delete;
    zun_nn_compiler_ixo& operator=(const zun_nn_compiler_ixo&) = delete;

    // --- caller interface ---
    // 1.
    uint32_t version() override;
    // First call: stores the allocator and builds and initialises the
    // pipeline (create_stage_pipeline's result). Later calls: 0, nothing done.
    // On failure the stages are deleted and the allocator forgotten.
    int init(zun_nn_allocator& allocator) override;
    // Deletes traverser, stages and per-layer records; keeps allocator,
    // properties and paths; 0.
    int deinit() override;
    // Runs the stages in order on the graph with progress lines; the first
    // failing stage's status ends the compile. Bit 0 of property 1 saves
    // "compiler_<i>_<stage name, blanks as _>.zun" after each stage run.
    int compile(zun_nn_graph& graph) override;
    // 5 for a null out pointer or without metadata stage; else 2 for kinds 0
    // and 1 and 5 for any other. Writes nothing.
    int get_object(zun_nn_obj_type kind, void* out) override;
    // The model binary's size; 0 without metadata stage.
    uint32_t get_binary_size() override;
    // Copies the model binary; 5 without metadata stage, for a capacity below
    // the size, for a record without buffer or memory, or a null destination.
    int get_binary(void* destination, uint32_t capacity) override;
    // 2 for an index above 40 (nothing stored); index 0 also sets the
    // process-wide log level.
    int set_property(uint32_t index, uint32_t value) override;
    // The stored value; 5 for an index above 40.
    uint32_t get_property(uint32_t index) const override;

    // --- stage interface ---
    zun_nn_allocator* get_allocator() override;
    zun_nn_graph_traverser_base* get_graph_traverser() override;
    int set_graph_traverser(zun_nn_graph_traverser_base* traverser) override;
    zun_nn_target_ixo* get_target(zun_nn_node* node) override;
    ixo_bin_info* get_bin_info() override;
    zun_nn_perlayer_list& get_perlayers() override;
    zun_nn_io_info_list& get_io_info() override;
    int set_internal_value(uint32_t index, uint32_t value) override;
    uint32_t get_compiling_option(uint32_t index) const override;

    // --- input files (set them before init) ---
    int set_noxel_json_file(const std::string& path);
    int set_cutting_file(const std::string& path);
    // A non-empty path also switches the compile to training-aware (property 28).
    int set_training_json_file(const std::string& path);
    const std::string& noxel_json_file() const { return mNoxelJsonFile; }
    const std::string& cutting_file() const { return mCuttingFile; }
    const std::string& training_json_file() const { return mTrainingJsonFile; }

    // --- pipeline ---
    // Builds the pipeline the properties select (appending to the stage list)
    // and calls init() on every stage in order: 1 for a missing stage, the
    // first failing init's status (logged with the stage name), or the
    // builder's failure.
    int create_stage_pipeline();
    // Deletes every stage and forgets the target and metadata stages; 0.
    int destroy_stage_pipeline();
    // Deletes the traverser; 0.
    int cleanup();
    // Frees every per-layer record; 0.
    int destroy_perlayer();

    // For the pipeline builder: appends a stage (the list owns it; null is
    // kept as a missing stage, which init reports with 1) and registers the
    // pipeline's target-lowering and metadata stages, which must be in the
    // list.
    void append_stage(std::unique_ptr<zun_nn_compiler_stage> stage);
    void set_target_stage(zun_nn_target_lookup* stage) { mTargetStage = stage; }
    void set_meta_stage(zun_nn_compiler_meta_ixo* stage) { mMetaStage = stage; }
    const stage_list& stages() const { return mStages; }

protected:
    // Appends the stages of the pipeline the properties select; 0 or the
    // builder's failure. The stage pipelines builder by default; a tool or a
    // test may supply its own list.
    virtual int collect_stages();

private:
    int init_stages();
    int run_stage(size_t index, zun_nn_compiler_stage* stage, zun_nn_graph_base& graph);
    void save_stage_snapshot(size_t index, const std::string& stage_name, zun_nn_graph& graph);
    static bool valid_index(uint32_t index) { return index < ZUN_NN_COMPILER_PROPERTY_COUNT; }

    uint32_t mVersion = 1;
    zun_nn_allocator* mAllocator = nullptr;
    zun_nn_graph* mGraph = nullptr;
    std::unique_ptr<zun_nn_graph_traverser_base> mTraverser;
    zun_nn_io_info_list mIoInfo;
    zun_nn_perlayer_list mPerlayers;
    zun_nn_target_lookup* mTargetStage = nullptr;
    zun_nn_compiler_meta_ixo* mMetaStage = nullptr;
    stage_list mStages;
    std::array<uint32_t, ZUN_NN_COMPILER_PROPERTY_COUNT> mProperties{};
    std::string mCuttingFile;
    std::string mTrainingJsonFile;
    std::string mNoxelJsonFile;
};

#endif
