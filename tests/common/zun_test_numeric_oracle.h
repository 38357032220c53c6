#ifndef ZUN_TEST_NUMERIC_ORACLE_H
#define ZUN_TEST_NUMERIC_ORACLE_H

// The numeric check over the whole chain of graph rewrites: the graph as
// generated and the graph after the last graph-transform stage (before
// target lowering) must compute the same outputs from the same inputs.
// Free of GoogleTest: the fuzz harnesses use it as an invariant.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/zun_test_graph_evaluator.h"

class zun_nn_compiler_ixo;
class zun_nn_graph;

class zun_test_numeric_oracle {
public:
    // Relative tolerance of float outputs, and the number of output grid
    // steps a fixed-point output may be off (the rewrites may move a
    // rounding, never more).
    static constexpr double kFloatTolerance = 1e-4;
    static constexpr double kGridSteps = 2.0;
    // The steps of its grid by which a tensor inside the network may be off
    // before a mismatch names it: the first to lie further off is where a
    // drift begins that the layers after it carry on.
    static constexpr double kDriftSteps = 1.0;

    // Draws the graph inputs from `seed` (see inputs()), evaluates `graph`,
    // runs the graph stages of a compiler configured like `configured` on
    // it (in place), and evaluates it again. Empty when every output
    // agrees; otherwise what failed, and for a mismatch the first tensor,
    // in evaluation order, that both graphs hold under the same name and
    // that lies more than kDriftSteps off (see drifts()), with the name of
    // the node that made it after the stages.
    static std::string check(zun_nn_graph& graph, const zun_nn_compiler_ixo& configured, uint32_t seed);

    // The graph inputs check() draws from `seed`: fixed-point ones on their
    // own grid within 128 steps of its middle, float ones in [-1, 1].
    static zun_test_graph_evaluator::tensor_values inputs(const zun_nn_graph& graph, uint32_t seed);

    // The two evaluations check() compares, for a caller that measures
    // drifts: `before` of `generated`, the graph as generated, taking the
    // sides of ties that `after`, of `staged`, the same graph after the
    // graph stages, took; the inputs drawn from `seed`. Empty, or what
    // failed.
    static std::string evaluate(const zun_nn_graph& generated, const zun_nn_graph& staged, uint32_t seed,
                                zun_test_graph_evaluator::result& before, zun_test_graph_evaluator::result& after);

    // Whether a report of check() says a graph holds a node kind the
    // evaluator has no arithmetic for (rather than a mismatch or a failed
    // stage): such a graph can be skipped.
    static bool unevaluable(const std::string& report);

    // The comparison check() makes of two evaluations (listing aside):
    // empty when every output of `before` agrees with `after`'s.
    static std::string compare(const zun_test_graph_evaluator::result& before,
                               const zun_test_graph_evaluator::result& after);

    // How far a tensor after the graph stages lies from the tensor of its
    // name before them, both read by logical position (a layout the stages
    // chose undone) as real values (a requantization undone).
    struct drift {
        std::string tensor;    // the name
        std::string producer;  // the node that made it after the stages
        double step = 0.0;     // the coarser of the two grids' steps; 0 for float
        // The largest difference in steps of `step` (for float, relative to
        // the larger magnitude, at least 1), and its logical element.
        double steps = 0.0;
        size_t largest_at = 0;
        size_t elements = 0;  // the logical element count
        // The first logical element more than kDriftSteps steps off (beyond
        // the float tolerance for float); `elements` when none is.
        size_t first_beyond = 0;
        double before = 0.0, after = 0.0;  // the values at first_beyond (at largest_at when none)
    };
    // One drift for every tensor after the stages that carries the name of
    // a computed tensor before them and has its logical extents (a tensor
    // the stages copied, onto another grid say, counts once per copy), in
    // the first evaluation's order.
    static std::vector<drift> drifts(const zun_test_graph_evaluator::result& before,
                                     const zun_test_graph_evaluator::result& after);
};

#endif
