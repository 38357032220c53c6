#include "compiler/stages/zun_nn_compiler_shape.h"

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/rectify/zun_nn_declared_shapes.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"

zun_nn_compiler_shape::zun_nn_compiler_shape(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "shape_inference") {}

zun_nn_compiler_shape::~zun_nn_compiler_shape() = default;

int zun_nn_compiler_shape::compile(zun_nn_graph_base& graph) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_graph_matcher matcher(graph);
    zun_nn_graph_transform_rectify rectify(*factory);
    // Shapes the graph arrives with must be the ones its ops give before
    // inference is allowed to keep them.
    ZUN_RETURN_IF_ERROR(zun_nn_declared_shapes::check(graph, rectify));
    bool changed = false;
    return rectify.transform(graph, matcher, changed);
}
