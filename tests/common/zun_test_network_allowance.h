#ifndef ZUN_TEST_NETWORK_ALLOWANCE_H
#define ZUN_TEST_NETWORK_ALLOWANCE_H

// How far a network's outputs may lie from the host's graph evaluated
// exactly when every node of the compiled network holds: the spread the
// host's own graph shows when each node's rounding moves within what the
// stage-by-stage comparison allows a node. A later layer's gain turns one
// step of an earlier layer into many of its own (a 3 x 3 convolution over
// 256 channels onto a finer grid, a transposed convolution), so no fixed
// count of output steps fits every network; the network itself says how
// far its roundings carry.
//
// The spread is sampled: the host's graph is evaluated again kSamples
// times, each value every operation computes on a grid moved before it is
// put there, within what the comparison allows the node: in the first
// sample as the stages move it stage by stage (the copy of its tensor after
// the stages less the host's value, at most a step plus the node's grid
// slack, see zun_test_numeric_oracle::grid_slack()); in the others by just
// under half a step (kRoundingMove: the rounding takes the other grid point
// wherever it can) plus the grid slack, every value up in the second, every
// value down in the third (the moves a re-stored operand makes lean one
// way, and a layer of weights of one sign adds them all), up or down as a
// generator seeded with the check's seed draws in the rest. The largest
// difference of each output from the host's is its spread. Free of
// GoogleTest: the fuzz harnesses link it too.

#include <cstdint>
#include <map>
#include <string>

#include "tests/common/zun_test_graph_evaluator.h"

class zun_nn_graph;

class zun_test_network_allowance {
public:
    // The evaluations drawn per check, each one evaluation of the host's
    // graph: the stages' moves, every value up, every value down, and
    // kSamples - 3 drawn.
    static constexpr int kSamples = 6;
    // Just under half a step: a value on the grid stays there, any other
    // may take either neighbour. A value within a thousandth of a step of a
    // grid point counts as on it: the host's float32 scales put a product
    // of grid values that far off it (a weight of 100 steps of 0.01 is
    // 0.99999998).
    static constexpr double kRoundingMove = 0.5 - 1e-3;

    // What a report says of an allowance drawn so.
    static std::string how_drawn();

    // Draws into `spread`, for every graph output of `host` (`generated`
    // evaluated on `inputs`) on a grid, the largest difference in its
    // output steps that kSamples evaluations of `generated`, moved as above
    // from `seed`, show from `host`; `stagewise` is the evaluation of the
    // graph after the stages stage by stage (see
    // zun_test_numeric_oracle::evaluate_stagewise()), with its grid slack.
    // Empty, or what stopped an evaluation.
    static std::string draw(const zun_nn_graph& generated, const zun_test_graph_evaluator::tensor_values& inputs,
                            const zun_test_graph_evaluator::result& host,
                            const zun_test_graph_evaluator::result& stagewise, uint32_t seed,
                            std::map<std::string, double>& spread);
};

#endif
