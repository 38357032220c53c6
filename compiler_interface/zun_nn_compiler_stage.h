#ifndef ZUN_NN_COMPILER_STAGE_H
#define ZUN_NN_COMPILER_STAGE_H

#include <string>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "ir/zun_nn_graph_base.h"

// One step of a compiler pipeline. The compiler creates its stages once (each
// with a fixed stage name), calls init() on each once, then for every
// compilation calls cleanup() on all of them and compile() on each in order,
// stopping at the first failure.
//
// The stage name appears in the progress log and in snapshot file names
// ("target optimization", "shape_inference", ...). A stage keeps a reference
// to the compiler's internal interface; it does not own the compiler.
class zun_nn_compiler_stage {
public:
    zun_nn_compiler_stage(zun_nn_compiler_internal& compiler, const std::string& name);
    virtual ~zun_nn_compiler_stage();

    zun_nn_compiler_stage(const zun_nn_compiler_stage&) = delete;
    zun_nn_compiler_stage& operator=(const zun_nn_compiler_stage&) = delete;

    // Once, when the pipeline is built; 0 by default.
    virtual int init();
    // Before every compilation, so one stage list can compile several graphs;
    // 0 by default.
    virtual int cleanup();
    virtual int compile(zun_nn_graph_base& graph) = 0;

    const std::string& name() const { return mName; }

protected:
    zun_nn_compiler_internal& compiler() const { return mCompiler; }

    // Subclasses of a shared stage class replace the name with their own.
    std::string mName;

private:
    zun_nn_compiler_internal& mCompiler;
};

#endif
