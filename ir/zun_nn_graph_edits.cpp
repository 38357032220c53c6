/*
 * Defines the single counter behind every note() and count() call.
 */
#include "ir/zun_nn_graph_edits.h"

std::atomic<uint64_t> zun_nn_graph_edits::sCount{0};
