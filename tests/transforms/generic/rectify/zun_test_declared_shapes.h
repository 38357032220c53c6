#ifndef ZUN_TEST_DECLARED_SHAPES_H
#define ZUN_TEST_DECLARED_SHAPES_H

// Running the declared-shapes check over a kit graph and what a test of it
// looks at afterwards.

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "transforms/generic/rectify/zun_nn_declared_shapes.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"

// The check over the whole graph and what it logs at error level.
inline int zun_test_check_declared(zun_test_graph& g, std::string& log) {
    zun_nn_graph_transform_rectify rectify(*zun_nn_factory::get());
    int status = ZUN_NN_SUCCESS;
    log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                           [&] { status = zun_nn_declared_shapes::check(*g.graph, rectify); });
    return status;
}

// Checks the graph and expects `status`: nothing logged for 0, else a line
// holding "refused: " + `line`. Whatever the answer, the output of node "n"
// keeps its declared shape, known. The log.
inline std::string zun_test_expect_declared(zun_test_graph& g, const zun_nn_tensor_shape& declared, int status,
                                     const std::string& line) {
    std::string log;
    EXPECT_EQ(zun_test_check_declared(g, log), status);
    const zun_nn_tensor* output = g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(output->shape(), declared);
    EXPECT_TRUE(output->valid_shape());
    if (status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_TRUE(zun_test::has_text(log, "refused: " + line)) << log;
    }
    return log;
}

#endif
