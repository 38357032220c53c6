/*
 * Removes a generated node that was not kept when its guard is destroyed.
 */
#include "transforms/generic/zun_nn_generated_node_guard.h"

#include "transforms/generic/zun_nn_transform_helper.h"

zun_nn_generated_node_guard::~zun_nn_generated_node_guard() {
    if (mNode != nullptr) {
        zun_nn_transform_helper::remove_node_with_edges(mGraph, *mNode);
    }
}
