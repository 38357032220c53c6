/*
 * Builds pattern nodes, moving the by-value lists into the members so whole subtrees are not
 * copied again.
 */
#include "ir/zun_nn_graph_pattern.h"

zun_nn_graph_pattern::zun_nn_graph_pattern() = default;

zun_nn_graph_pattern::zun_nn_graph_pattern(std::vector<alternative> alternatives,
                                           std::vector<zun_nn_graph_pattern> inputs)
    : alternatives(std::move(alternatives)), inputs(std::move(inputs)) {}
