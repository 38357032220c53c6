#ifndef ZUN_TEST_GRAPH_STAGE_COMPILER_H
#define ZUN_TEST_GRAPH_STAGE_COMPILER_H

// A compiler that runs its pipeline only as far as the graph rewrites go:
// every stage up to and including the last graph-transform stage
// ("final_gt"), before execution ordering, weight formatting and target
// lowering. The pipeline is the one the properties select, built by the
// library's own pipeline builder, so the stages are exactly those a full
// compile runs first. Free of GoogleTest (the fuzz harnesses link it).

#include <cstdint>
#include <string>

#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"

class zun_test_graph_stage_compiler : public zun_nn_compiler_ixo {
public:
    // The stage after which graph rewriting is over in every pipeline that
    // has graph stages.
    static constexpr const char* kLastGraphStage = "final_gt";

    // Takes over every property and input-file path of `source` (a host's
    // configured compiler, say).
    explicit zun_test_graph_stage_compiler(const zun_nn_compiler_ixo& source) {
        // The debug level is the process's one log level: copying it would
        // leave every later compile in the process logging at the level the
        // source compiler was created with, whatever the host set since.
        for (uint32_t i = 0; i < ZUN_NN_COMPILER_PROPERTY_COUNT; ++i) {
            if (i != ZUN_NN_COMPILE_PROP_DEBUG_LEVEL) {
                set_property(i, source.get_property(i));
            }
        }
        set_noxel_json_file(source.noxel_json_file());
        set_cutting_file(source.cutting_file());
        if (!source.training_json_file().empty()) {
            set_training_json_file(source.training_json_file());
        }
    }
    ~zun_test_graph_stage_compiler() override { deinit(); }

    // Runs the graph stages on `graph` in place: 0, the first failing
    // stage's status, or 5 when the pipeline has no last graph stage.
    int run_graph_stages(zun_nn_graph& graph) {
        ZUN_RETURN_IF_ERROR(init(mAllocator));
        auto* base = dynamic_cast<zun_nn_graph_base*>(&graph);
        if (base == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        size_t last = stages().size();
        for (size_t i = 0; i < stages().size(); ++i) {
            if (stages()[i] && stages()[i]->name() == kLastGraphStage) {
                last = i;
            }
        }
        if (last == stages().size()) {
            return ZUN_NN_ERR_INVALID;
        }
        for (const auto& stage : stages()) {
            if (stage) {
                stage->cleanup();
            }
        }
        for (size_t i = 0; i <= last; ++i) {
            if (!stages()[i]) {
                return ZUN_NN_ERR_FAILED;
            }
            ZUN_RETURN_IF_ERROR(stages()[i]->compile(*base));
        }
        return ZUN_NN_SUCCESS;
    }

private:
    // Declared in the base's lifetime terms: deinit() in the destructor
    // leaves nothing that still points into it.
    zun_nn_allocator_linux mAllocator;
};

#endif
