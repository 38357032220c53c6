/*
 * Builds the recurrent node with six inputs and two outputs.
 */
#include "ir/nodes/zun_nn_node_gru.h"

zun_nn_node_gru::zun_nn_node_gru() : zun_nn_node_rnn(GRU, 6, 2) {}

zun_nn_node_gru::~zun_nn_node_gru() = default;
