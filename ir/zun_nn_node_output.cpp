/*
 * Selects the output form of zun_nn_node_io, which supplies the port and init().
 */
#include "ir/zun_nn_node_output.h"

zun_nn_node_output::zun_nn_node_output() : zun_nn_node_io(false) {}
