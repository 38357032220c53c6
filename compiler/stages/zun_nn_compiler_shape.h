#ifndef ZUN_NN_COMPILER_SHAPE_H
#define ZUN_NN_COMPILER_SHAPE_H

#include "compiler_interface/zun_nn_compiler_stage.h"

// The stage "shape_inference", first of every pipeline: the output shapes
// the graph arrives with are held to what each op gives
// (zun_nn_declared_shapes), then one run of the graph rectification
// transform infers every tensor shape, gives outputs their default layout
// and folds constant sub-graphs. Keeps nothing between runs; init() and
// cleanup() are the base's (0).
//
// Statuses: 0; 5 without node factory or for a refused declared shape;
// otherwise the check's or the rectification's status (its changed flag is
// not looked at).
class zun_nn_compiler_shape : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_shape(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_shape() override;

    int compile(zun_nn_graph_base& graph) override;
};

#endif
