#ifndef ZUN_TEST_NUMERIC_ORACLE_H
#define ZUN_TEST_NUMERIC_ORACLE_H

// The numeric check over the whole chain of graph rewrites: the graph as
// generated and the graph after the last graph-transform stage (before
// target lowering) must compute the same outputs from the same inputs.
// Free of GoogleTest: the fuzz harnesses use it as an invariant.

#include <cstdint>
#include <string>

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

    // Draws the graph inputs from `seed` (fixed-point inputs on their own
    // grid, float inputs in [-1, 1]), evaluates `graph`, runs the graph
    // stages of a compiler configured like `configured` on it (in place),
    // and evaluates it again. Empty when every output agrees; otherwise what
    // failed, and for a mismatch the first tensor, in evaluation order,
    // that both graphs hold under the same name and that differs, with its
    // producer's name.
    static std::string check(zun_nn_graph& graph, const zun_nn_compiler_ixo& configured, uint32_t seed);

    // Whether a report of check() says a graph holds a node kind the
    // evaluator has no arithmetic for (rather than a mismatch or a failed
    // stage): such a graph can be skipped.
    static bool unevaluable(const std::string& report);

    // The comparison check() makes of two evaluations (listing aside):
    // empty when every output of `before` agrees with `after`'s.
    static std::string compare(const zun_test_graph_evaluator::result& before,
                               const zun_test_graph_evaluator::result& after);
};

#endif
