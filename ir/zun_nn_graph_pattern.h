#ifndef ZUN_NN_GRAPH_PATTERN_H
#define ZUN_NN_GRAPH_PATTERN_H

#include <cstdint>
#include <utility>
#include <vector>

// One node of a pattern tree for the graph matcher; a value type that copies
// and destroys its whole tree.
//
// `alternatives` lists the (node type, op type) pairs the pattern node
// accepts; -1 in either place accepts any value, except in the alternatives of
// a root pattern, where the matcher refuses it. `inputs[i]` is the pattern for
// the sole producer of the matched node's input port i; further input ports
// of the node are not examined.
//
//   // a transpose fed directly by a graph input:
//   zun_nn_graph_pattern p({{OP_NODE, TRANSPOSE}}, {zun_nn_graph_pattern({{INPUT_NODE, NOP}})});
class zun_nn_graph_pattern {
public:
    using alternative = std::pair<int32_t, int32_t>;  // (node type, op type)

    // Any node type or op type, in a child pattern.
    static constexpr int32_t ANY = -1;

    zun_nn_graph_pattern();
    explicit zun_nn_graph_pattern(std::vector<alternative> alternatives,
                                  std::vector<zun_nn_graph_pattern> inputs = {});

    std::vector<alternative> alternatives;
    std::vector<zun_nn_graph_pattern> inputs;
};

#endif
