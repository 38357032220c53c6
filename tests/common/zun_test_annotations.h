#ifndef ZUN_TEST_ANNOTATIONS_H
#define ZUN_TEST_ANNOTATIONS_H

// Shape annotations as shape inference leaves them on nodes a test builds by
// hand.

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"

// The default annotation of its rank on every port of the node that holds a
// tensor.
inline void zun_test_annotate_ports(zun_nn_node& node) {
    for (zun_nn_port_type direction : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        for (int i = 0; i < node.port_count(direction); ++i) {
            if (const zun_nn_tensor* tensor = node.get_tensor(direction, i)) {
                zun_nn_shape_annotation annotation;
                annotation.set_default(tensor->rank());
                node.set_shape_annotation(direction, i, annotation);
            }
        }
    }
}

#endif
