#ifndef ZUN_NN_COMPILER_PIPELINES_H
#define ZUN_NN_COMPILER_PIPELINES_H

class zun_nn_compiler_ixo;

// Chooses the stage pipeline from the compiler's properties and appends its
// stages, in run order, to the compiler's stage list (append_stage), then
// registers the pipeline's target-lowering and metadata stages
// (set_target_stage, set_meta_stage).
//
// Five pipelines: training (property 28 exactly 1), float (layer fusion off,
// property 22 = 0), hardware configuration and HAL (accelerator version 5,
// with and without property 39), and fixed point (everything else). Each is
// a table of rows: a stage maker and the condition under which it is added;
// the code-generation check (property 29 must be 2) is a row of its own.
class zun_nn_compiler_pipelines {
public:
    // 0, or the status that stops the collection (stages appended so far stay
    // in the list; the target and metadata stages are then not registered).
    static int collect(zun_nn_compiler_ixo& compiler);
};

#endif
