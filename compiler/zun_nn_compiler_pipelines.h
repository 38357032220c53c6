#ifndef ZUN_NN_COMPILER_PIPELINES_H
#define ZUN_NN_COMPILER_PIPELINES_H

class zun_nn_compiler_ixo;

// Chooses the stage pipeline from the compiler's properties and appends its
// stages, in run order, to the compiler's stage list (append_stage), then
// registers the pipeline's target-lowering and metadata stages
// (set_target_stage, set_meta_stage).
class zun_nn_compiler_pipelines {
public:
    // 0, or the status that stops the collection (stages appended so far stay
    // in the list).
    static int collect(zun_nn_compiler_ixo& compiler);
};

#endif
