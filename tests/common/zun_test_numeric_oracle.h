#ifndef ZUN_TEST_NUMERIC_ORACLE_H
#define ZUN_TEST_NUMERIC_ORACLE_H

// The numeric check over the whole chain of graph rewrites: the graph as
// generated and the graph after the last graph-transform stage (before
// target lowering) must compute the same outputs from the same inputs.
// Free of GoogleTest: the fuzz harnesses use it as an invariant.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/common/zun_test_graph_evaluator.h"

class zun_nn_compiler_ixo;
class zun_nn_graph;
class zun_nn_node;

class zun_test_numeric_oracle {
public:
    // Relative tolerance of float outputs, and the number of output grid
    // steps a fixed-point output may be off (the rewrites may move a
    // rounding, never more): in the whole network's evaluation, the wider
    // of that and the spread the host's own roundings give the output (see
    // zun_test_network_allowance), drawn where the output lies further off.
    static constexpr double kFloatTolerance = 1e-4;
    static constexpr double kGridSteps = 2.0;
    // The steps of its grid by which a tensor inside the network may be off
    // before a mismatch names it: the first to lie further off is where a
    // drift begins that the layers after it carry on.
    static constexpr double kDriftSteps = 1.0;
    // The float error of the evaluation, relative to the values compared: a
    // bound of so many steps admits a difference beyond it by that much of
    // the larger value, in steps. Float32 scales and multipliers read as
    // reals miss a value by up to a relative 1e-3 of it, and a bound of one
    // step that named 1.00339 steps between values of a few steps named
    // that error, not a rounding the stages moved.
    static constexpr double kEvaluationError = 1e-3;
    // How far from 0 the mean signed difference of a fixed-point tensor, in
    // steps, may lie: kMeanSteps, plus kMeanErrors standard errors of the
    // mean of differences as often up as down (the root of their mean square
    // over the element count). The roundings a rewrite moves either way
    // average out; a stage that rounds one way on every value (half a step
    // up, say) keeps every element within kDriftSteps and still moves the
    // mean by far more. A copy the graph stores again on a coarser grid
    // leans as that storing of the host's values does (see drift::lean):
    // its mean is bounded about that lean instead of 0.
    static constexpr double kMeanSteps = 0.125;
    static constexpr double kMeanErrors = 4.0;

    // Draws the graph inputs from `seed` (see inputs()), evaluates `graph`,
    // runs the graph stages of a compiler configured like `configured` on
    // it (in place), and evaluates it again stage by stage (see
    // evaluate_stagewise()). Empty when every shared tensor and every output
    // agree (see compare_stages()); otherwise what failed: for a mismatch
    // the first tensor, in evaluation order, that the stages move beyond its
    // bounds, with the name of the node that made it after the stages (or
    // an output only the whole network's evaluation finds beyond its
    // bound), then how far the outputs of the whole network lie apart when
    // the graph after the stages is evaluated on its own (see
    // whole_network()).
    // Each graph output of the graph after the stages is compared as the
    // host reads it: the bytes its tensor writes read on the type and
    // record the host declared for it (see as_declared()), in every
    // evaluation of that graph this class gives (evaluate(),
    // evaluate_stagewise()). Inside the network a tensor is compared on its
    // own record.
    // `skipped`, where given, receives the copies the stage-by-stage
    // comparison left out because it cannot tell which host's tensor each
    // holds (see zun_test_graph_evaluator::result::skipped).
    static std::string check(zun_nn_graph& graph, const zun_nn_compiler_ixo& configured, uint32_t seed,
                             std::vector<std::string>* skipped = nullptr);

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

    // The evaluations check() compares: `before` as evaluate() gives it, and
    // `stagewise`, of `staged`, continued at every shared tensor (one both
    // graphs compute, by name and logical extents) from its value in
    // `before` put on its layout and grid after the stages. A difference of
    // a tensor in `stagewise` is then the doing of the stages between it and
    // the shared tensors it is made from, not a rounding carried through the
    // network's gain from upstream. `whole`, where given, receives the
    // evaluation of `staged` on its own, as evaluate() gives it. Empty, or
    // what failed.
    static std::string evaluate_stagewise(const zun_nn_graph& generated, const zun_nn_graph& staged, uint32_t seed,
                                          zun_test_graph_evaluator::result& before,
                                          zun_test_graph_evaluator::result& stagewise,
                                          zun_test_graph_evaluator::result* whole = nullptr);

    // Whether a report of check() says a graph holds a node kind the
    // evaluator has no arithmetic for (rather than a mismatch or a failed
    // stage): such a graph can be skipped.
    static bool unevaluable(const std::string& report);

    // The comparison check() makes of two evaluations (listing aside):
    // empty when every output of `before` agrees with `after`'s.
    static std::string compare(const zun_test_graph_evaluator::result& before,
                               const zun_test_graph_evaluator::result& after);

    // The comparison check() makes of `before` and a stage-by-stage
    // evaluation (see evaluate_stagewise()): empty when every shared tensor
    // inside the network lies within kDriftSteps of its grid and its mean
    // signed difference within mean_bound(), and every graph output within
    // kGridSteps (its mean bounded alike); otherwise the first, in
    // evaluation order, that does not, and by how much. A tensor whose
    // operands the graph holds on coarser grids than the host's is bounded
    // by its parts instead of its own share: one step for its own rounding
    // plus its grid slack (see grid_slack()); the slack widens its mean's
    // bound as well, since an operand on a coarser grid misses the host's
    // value by one amount wherever it repeats a value. Where `whole`, the
    // evaluation of the whole graph after the stages, is given, a tensor is
    // named only if it lies beyond its bounds there too: a stage's fault
    // shows in both, while a layout the evaluator reads one way in one graph
    // and another way in the other moves values only where they are handed
    // on. An output `whole` finds beyond kGridSteps and its grid slack (its
    // largest difference; a mean a fold leans is judged stage by stage) is
    // named even where nothing is stage by stage (a node that computes under
    // a name the comparison leaves uncompared hands the host's values on):
    // the report says the stage-by-stage comparison names nothing and lists
    // the uncompared copies made before the output. Where `stagewise` holds
    // the output's spread (result::output_spread, which evaluate_stagewise()
    // draws where an output lies beyond kGridSteps) and it is the wider,
    // the output is judged against it, and the report says how it was
    // drawn.
    static std::string compare_stages(const zun_test_graph_evaluator::result& before,
                                      const zun_test_graph_evaluator::result& stagewise,
                                      const zun_test_graph_evaluator::result* whole = nullptr);

    // How far the outputs of two evaluations of the whole network lie apart,
    // output by output: the largest difference in output steps and where.
    static std::string whole_network(const zun_test_graph_evaluator::result& before,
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
        // The largest difference in steps less the float error its values
        // admit (see kEvaluationError): what a bound is held against.
        double excess = 0.0;
        size_t elements = 0;  // the logical element count
        // The first logical element more than kDriftSteps steps off (beyond
        // the float tolerance for float); `elements` when none is.
        size_t first_beyond = 0;
        double before = 0.0, after = 0.0;  // the values at first_beyond (at largest_at when none)
        // The mean of the signed differences (after - before) in steps, and
        // of their squares; 0 for float.
        double mean = 0.0;
        double mean_square = 0.0;
        // The mean signed difference, in steps, that a copy's storing of the
        // host's values on its own coarser grid makes by itself (see
        // zun_test_copy_readings::restoring_lean()); the mean is bounded
        // about it. 0 for a copy on the host's grid or a finer one.
        double lean = 0.0;
    };
    // How far (a real value) `node`, of a graph after the stages, may make
    // its result lie from the host's arithmetic because it reads operands
    // on coarser grids than the host's: half the step at `node` of each
    // operand whose tensor of that name `generated` holds on a finer grid
    // (on any channel: a per-channel constant stored again on one grid)
    // (an operand requantized onto the grid a sum's operands agree on, a
    // constant stored again on it, a mean kept on its input's grid and
    // requantized after it), for the nodes whose result moves by no more
    // than an operand does (sums, differences, means, maxima, minima,
    // requantizations); 0 for every other node. `generated_steps` maps each
    // tensor name of `generated` to its grid step (its finest channel's),
    // and each operand a sum reads under a name of the stages' own to the
    // step of the host's operand it copies (see
    // zun_test_copy_readings::copied_operand() and renamed_operand()).
    static double grid_slack(const zun_nn_node& node, const std::map<std::string, double>& generated_steps);
    // How far from 0 the mean signed difference of `d` may lie (see
    // kMeanSteps); unbounded for float.
    static double mean_bound(const drift& d);
    // The values a graph output takes where the host reads its bytes:
    // `staged`, the values of `written` (the output's tensor as the graph
    // after the stages writes it, in the row-major order of its shape) on
    // its own type and record, stored as its integers (or floats), and
    // those bytes read as `declared`, the host's tensor of the output, on
    // the host's type and record: a raw integer read with the host's scale
    // and offset. An element both read alike (one type, and the same scale
    // and offset at it, or an integer the host declared without a record,
    // which takes the stages' record) keeps its value; an element past the
    // bytes the graph writes reads as not-a-number. `staged` as it is where
    // the element counts differ or either type has no element reading here
    // (FLOAT16, DOUBLE, 64-bit unsigned).
    static zun_test_graph_evaluator::values as_declared(const zun_nn_tensor& written, const zun_nn_tensor& declared,
                                                        const zun_test_graph_evaluator::values& staged);
    // The grid step an output of carried step `carried` (see
    // zun_test_graph_evaluator::carried_step()) written as `written` takes
    // where the host reads it as `declared`: a step of the written grid is
    // one integer, and an integer is a step of the declared grid. 0 where
    // either is float (the host's own step then bounds the comparison).
    static double declared_step(const zun_nn_tensor& written, const zun_nn_tensor& declared, double carried);

    // One drift for every tensor after the stages that carries the name of
    // a computed tensor before them and has its logical extents (a tensor
    // the stages copied, onto another grid say, counts once per copy), in
    // the first evaluation's order.
    static std::vector<drift> drifts(const zun_test_graph_evaluator::result& before,
                                     const zun_test_graph_evaluator::result& after);
};

#endif
