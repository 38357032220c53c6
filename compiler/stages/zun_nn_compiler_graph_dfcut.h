#ifndef ZUN_NN_COMPILER_GRAPH_DFCUT_H
#define ZUN_NN_COMPILER_GRAPH_DFCUT_H

#include <string>

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "dfcut_gt": the depth-first cut of the graph along a cutting
// plan. It keeps its own copy of the plan path (empty: nothing to cut), so
// the caller's string may go away; id 0 is the cut on that path.
class zun_nn_compiler_graph_dfcut : public zun_nn_compiler_graph_table<zun_nn_compiler_graph_dfcut> {
public:
    static constexpr int ID_COUNT = 1;

    zun_nn_compiler_graph_dfcut(zun_nn_compiler_internal& compiler, const std::string& plan_path);

    // Adds id 0; its status.
    int init() override;

    const std::string& plan_path() const { return mPlanPath; }

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_graph_dfcut>;
    static const maker TABLE[ID_COUNT];

    static transform_ptr make_cut(zun_nn_factory& factory, zun_nn_compiler_graph_dfcut& stage);

    std::string mPlanPath;
};

#endif
