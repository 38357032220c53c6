/*
 * Appends node pointers without null or duplicate checks; root() relies on the matched root being
 * added last.
 */
#include "ir/zun_nn_sub_graph.h"

zun_nn_sub_graph::zun_nn_sub_graph() = default;

zun_nn_node* zun_nn_sub_graph::operator[](size_t i) const { return i < mNodes.size() ? mNodes[i] : nullptr; }

zun_nn_node* zun_nn_sub_graph::root() const { return mNodes.empty() ? nullptr : mNodes.back(); }

void zun_nn_sub_graph::add(zun_nn_node* node) { mNodes.push_back(node); }
