#ifndef ZUN_TEST_GRAPH_EVALUATOR_H
#define ZUN_TEST_GRAPH_EVALUATOR_H

// Runs a graph on given input values, in real terms, so that the graph a
// host hands over and the graph the rewrites leave behind can be compared
// number by number. Free of GoogleTest: the fuzz harnesses link it too.
//
// Every tensor is held as real values in the row-major order of its own
// shape. Constant tensors are read from their data and dequantized; every
// computed fixed-point tensor is put on its own grid (rounded half away from
// zero, a value within float precision of a half step counting as the half,
// saturated to the grid's limits), which is what the accelerator's integer
// requantization does with the exact accumulator; float tensors keep
// the real result. Operators are addressed through their nodes' shape
// annotations, so any layout the rewrites choose reads back by logical
// position. Each computed tensor is also given in the order of its logical
// dimensions (a view): a node that only copies its operand (a pad, a slice,
// a requantization) keeps its operand's; otherwise those its producer's
// annotation of it names (a transpose carries its operand's where its
// permutation puts them), else those of its producer's first input of the
// same rank (an element-wise node keeps its operand's layout), else a
// consumer's annotation (one that does more than copy), else the host's
// channel-last order of a map, or its own order.
//
// Node kinds are a table (op type -> evaluator): the plain operators and the
// fused nodes of the same arithmetic. A fused node is read the way the
// accelerator reads it: the stored integers of its weights and bias on the
// one accumulator scale, then the post-process tensor's per-channel terms
// and multipliers (float, or integer mantissas over the record's shift) or
// PReLU slopes, then the fused activation and clip range of its record. A
// node of any other kind stops the evaluation and is named (kNoEvaluator).
// A PReLU of fixed-point data takes its slopes in steps of 1/2048, the only
// precision the accelerator holds them in, whichever way it is lowered.
//
// Real arithmetic with one rounding per tensor: the accelerator's integer
// multipliers and shifts are read as the real factors they stand for, so
// results agree with its integer pipeline to about one output step.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class zun_nn_graph;
class zun_nn_node;
class zun_nn_tensor;

class zun_test_graph_evaluator {
public:
    using values = std::vector<double>;
    using tensor_values = std::map<std::string, values>;

    // One computed tensor as its layout means it: the values in row-major
    // order of its logical dimensions (N, C, H, W for a map), whichever
    // order the tensor holds them in, so that a tensor the rewrites laid out
    // anew reads the same as before.
    struct view {
        values logical;
        std::vector<int32_t> extent;  // size of each logical dimension
        std::vector<int32_t> dims;    // tensor dimension of each logical one
        double step = 0.0;            // grid step (largest channel's); 0 for float
        std::string producer;         // its node's name
        bool given = false;           // a graph input's: the values handed in
        // A copy a later node of its name computes from in place (an
        // activation the stages split off a layer): the layer's values
        // before that node, no copy of the host's tensor. It is neither
        // compared nor handed the reference's values.
        bool interim = false;
        // Where the check cannot tell which host's tensor the copy holds:
        // why. Like an interim copy it is neither compared nor handed the
        // reference's values (its readers take its own), and the
        // comparison counts it as a skip (see result::skipped).
        std::string unplaced{};
        // The least and greatest value the grid holds at each logical
        // position (of its channel's encoding); empty for float.
        values low{}, high{};
        // Made by a node that applies an activation (an activation node, or
        // a layer with a fused one; a log, square root, negation or hard
        // sigmoid is a function of its operand, no activation), or copied
        // from such a tensor by copies alone: a CONVERT after an EXP holds
        // the EXP's values on its own grid, and a layer the stages make of
        // both applies the EXP before it makes that name (row
        // AnExpFoldedWithTheConversionAfterItIsTheHostsTensor).
        bool activated = false;
        // A copy whose own range is one every path it feeds holds anyway:
        // each leads through copies only to a graph output, to a tensor of
        // another name a copy makes, or to a node that reads it where the
        // host's reads a tensor of another name, whose host tensor's range
        // lies within it (a requantization onto a transposed output's grid
        // the stages moved ahead of the transpose, an operand requantized
        // onto the record of the concatenation it feeds, a conversion moved
        // ahead of a transpose under its operand's name). Where the host's
        // values lie beyond it, the copy holds them saturated.
        bool saturates_as_read = false;
        // Where the copy holds a part of the host's tensor that begins
        // elsewhere than at the host's first position: the host's logical
        // position of its first element, in each logical dimension; empty
        // for the leading part (a channel-padded copy, a slice).
        std::vector<int32_t> origin{};
        // Made by a forward slice of stride 1 or a PAD: the name of the
        // tensor it cuts, and the logical position there of its first
        // element (see zun_test_copy_readings::recut_source()); empty for
        // any other node.
        std::string cut_from{};
        std::vector<int32_t> cut_at{};
        // Made by a copy of one operand that keeps its values from its
        // first element on (a relayout, a reshape, a slice, a
        // requantization, a PAD after it alone): the operand's name (see
        // zun_test_copy_readings::held_copy()); empty for any other node.
        std::string copied_from{};
        // Made by a node that holds each of its operand's elements (a PAD,
        // or a relayout onto the operand's logical extents): the operand's
        // name, and the logical position here of its first element (a
        // PAD's leading amounts, 0 for a relayout; see
        // zun_test_copy_readings::relaid_origin()); empty for any other node.
        std::string whole_of{};
        std::vector<int32_t> whole_at{};
    };

    // What one evaluation gives.
    struct result {
        std::vector<std::string> order;  // computed tensor names in evaluation order
        // Every computed tensor by name, each tensor carrying the name in
        // evaluation order: the rewrites give a tensor's layout copy and its
        // requantized copy the name of their source.
        std::map<std::string, std::vector<view>> views;
        // Graph output node name -> the values it takes, and their grid step:
        // the coarsest grid of the conversions that lead to it, as a finer
        // grid holds no more than its source gave.
        tensor_values outputs;
        std::map<std::string, double> output_step;
        std::map<std::string, std::string> output_tensor;  // graph output node name -> the tensor it reads
        // Computed tensor name -> the names of its first maker's operands, by
        // port ("" for an empty port).
        std::map<std::string, std::vector<std::string>> operands;
        // Tensor name -> how far (a real value) the grids a graph holds a
        // tensor's operands on let it lie from the host's arithmetic, beyond
        // its own rounding; filled by the numeric check (see
        // zun_test_numeric_oracle::grid_slack()), absent for none.
        std::map<std::string, double> grid_slack;
        // Tensor name -> how far (a real value) the host's roundings a fold
        // of the stages drops may have moved the host's value of it; it
        // widens the bound of its largest difference, not of its mean (a
        // dropped rounding goes either way). Filled by the numeric check.
        std::map<std::string, double> dropped_roundings;
        // Graph output node name -> the steps of its grid by which the
        // host's own roundings, each moved within what the comparison
        // allows a node, spread it (see zun_test_network_allowance); filled
        // by the numeric check where it judges the whole network, absent
        // where it drew none.
        std::map<std::string, double> output_spread;
        // The copies left uncompared because the check cannot tell which
        // host's tensor each holds (see view::unplaced): "<name>" (made by
        // <node>): why, in evaluation order.
        std::vector<std::string> skipped;
    };

    // What an evaluation adds to each value a node computes on a grid of
    // step `step` (its channel's) before putting it there, for element
    // `element` (in t's own row-major order) of tensor `t`: a rounding moved
    // on purpose.
    using nudge = std::function<double(const zun_nn_tensor& t, size_t element, double step)>;

    // Values `v` of a tensor of `shape` whose logical dimension l is tensor
    // dimension dims[l], in row-major order of the logical dimensions; and
    // back.
    static values to_logical(const values& v, const std::vector<int32_t>& shape, const std::vector<int32_t>& dims);
    static values from_logical(const values& v, const std::vector<int32_t>& shape, const std::vector<int32_t>& dims);

    // The first view of `views` that is no interim copy (see view::interim);
    // null where there is none.
    static const view* host_copy(const std::vector<view>& views);

    // Writes the values of `given` into `logical`, the values of a view of
    // `extent` of the same name, at every logical position both hold: of a
    // map whose channels (logical dimension 1 of N, C, H, W) the stages
    // padded or cut, the leading channels; of a view that begins at
    // `origin` (see view::origin), given's positions from there on in every
    // dimension. False, `logical` untouched, where the ranks differ or,
    // without an origin, the extents differ in another dimension.
    static bool overlay(const view& given, const std::vector<int32_t>& extent, values& logical,
                        const std::vector<int32_t>& origin = {});

    // Begins the reason of a failed evaluation that met a node kind (or a
    // record kind) the evaluator has no arithmetic for: a caller may skip
    // such a graph rather than count it as a mismatch.
    static constexpr const char* kNoEvaluator = "no evaluator for";

    // Evaluates every node of `graph` with the graph inputs' tensors (by
    // tensor name) set to `inputs`. Empty on success, else what stopped it
    // (node and reason).
    static std::string evaluate(const zun_nn_graph& graph, const tensor_values& inputs, result& out);
    // As above, except at a tie: where a computed value lies within 1/16
    // step of half way between two grid points and `sides` holds the same
    // tensor (name, element count), the value takes the grid point nearer to
    // the one given there. The host's scales are float32, so its own
    // evaluation of an exact tie may land on either side, and a layer that
    // rounds onto a finer grid first decides a near tie either way; another
    // evaluation's choice is as good as the convention. Likewise an arg
    // max/min takes the index given there where the operand's value at it
    // is within two steps of the extreme: the rounding a rewrite may move by
    // a step decides between such values.
    static std::string evaluate(const zun_nn_graph& graph, const tensor_values& inputs, result& out,
                                const tensor_values& sides);

    // As the first form, except that a computed tensor of a name and
    // logical extents that `reference` holds (its first tensor of the name)
    // hands that tensor's values, put on its own layout and grid, on to its
    // consumers instead of its own: each tensor's values in `out` (and each
    // graph output's) are then what its node alone makes of the reference's
    // operands, so that a drift from `reference` is that node's own, none
    // carried over from upstream.
    static std::string evaluate_alone(const zun_nn_graph& graph, const tensor_values& inputs, result& out,
                                      const result& reference);

    // As the first form, every value an operation computes on a grid moved
    // by `moved` before it is put there (graph inputs and constants keep
    // their values).
    static std::string evaluate_nudged(const zun_nn_graph& graph, const tensor_values& inputs, result& out,
                                       const nudge& moved);

    // One line per node in evaluation order: name, op type, the input and
    // output tensors with their shapes, and what decides how the node reads
    // their dimensions (a transpose's permutation, an axis record, its
    // ports' annotations) and its fused activation (for failure reports).
    static std::string listing(const zun_nn_graph& graph);

    // The grid step of a tensor (the largest of its channels'); 0 for float.
    static double step(const zun_nn_tensor& tensor);
    // The step of what graph output `output` takes: the coarsest grid along
    // the conversions (quantize, dequantize, requantize, a reshape) that lead to it, so
    // that a rounding of the source is not read as many steps of a finer one.
    static double carried_step(const zun_nn_node& output);

    // The tensor's stored values, dequantized, in row-major order of its
    // shape; empty when it has no data of a known type.
    static values read(const zun_nn_tensor& tensor);
    // `v` put on the tensor's grid (unchanged for a float tensor).
    static double on_grid(const zun_nn_tensor& tensor, size_t channel, double v);

private:
    static std::string evaluate_with(const zun_nn_graph& graph, const tensor_values& inputs, result& out,
                                     const tensor_values* sides, const result* reference,
                                     const nudge* moved = nullptr);
};

#endif
