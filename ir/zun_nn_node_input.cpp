/*
 * Selects the input form of zun_nn_node_io, which supplies the port and init().
 */
#include "ir/zun_nn_node_input.h"

zun_nn_node_input::zun_nn_node_input() : zun_nn_node_io(true) {}
