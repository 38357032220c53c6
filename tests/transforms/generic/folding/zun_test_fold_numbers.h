/*
 * Evaluates a small graph by pulling values backwards from a named output node: an input asks the
 * port it is paired with, that port's node is computed from its own inputs, and input and constant
 * nodes end the recursion. Results are remembered per output port, so a producer read twice is
 * computed once. A failure travels back as false until it becomes a test failure with empty
 * values. The row check evaluates the built graph, runs the transform on that same graph and
 * evaluates again with a fresh evaluator, holding both results against one list of numbers.
 */
#ifndef ZUN_TEST_FOLD_NUMBERS_H
#define ZUN_TEST_FOLD_NUMBERS_H

// What a small FLOAT32 graph computes, worked out by hand formulas, so a fold
// test can compare the numbers of the graph before and after the fold. The
// graph is read through its ports (the tensor an input reads is whatever its
// producer's output port computes); the ops are the ones the activation and
// layer-norm folds produce or consume:
//   elementwise ADD, SUB, MUL, DIV and POW (broadcast as numpy does), ERF,
//   SQRT, CLIP (the record's bounds), REDUCE (mean = kind 0, sum = kind 3;
//   the record's axes and keepdims), GELU, HARDSIGMOID, HSWISH, LAYERNORM
//   (the record's axis and epsilon; gamma and beta on inputs 1 and 2), RELU,
//   NEG, CUSTOM_PRELU (x, a, b on inputs 0 to 2: RELU(x a) - RELU(-(x b))).
// Anything else fails the evaluation (an empty result and a test failure).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_graphs.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

namespace zun_test_fold_numbers {

// A tensor's value: `data` is row-major and holds count_of(shape) elements. A feed must keep that
// itself, because input values are taken as given. A rank-0 value has an empty shape and one
// element.
struct values {
    zun_nn_tensor_shape shape;
    std::vector<float> data;
};

using feed = std::map<std::string, values>;

// The product starts at 1, so a rank-0 shape counts one element; an extent of 0 makes the count 0.
// Extents must not be negative, since they are cast to size_t.
inline size_t count_of(const zun_nn_tensor_shape& shape) {
    size_t n = 1;
    for (int32_t d : shape) {
        n *= static_cast<size_t>(d);
    }
    return n;
}

// Row-major strides of `shape`.
inline std::vector<size_t> strides_of(const zun_nn_tensor_shape& shape) {
    std::vector<size_t> strides(shape.size(), 1);
    // The test compares k before lowering it, so the body sees size - 1 down to 1 and is skipped
    // for ranks 0 and 1. {2, 3, 4} gives strides[1] = 4, then strides[0] = 4 x 3 = 12: {12, 4, 1}.
    for (size_t k = shape.size(); k-- > 1;) {
        strides[k - 1] = strides[k] * static_cast<size_t>(shape[k]);
    }
    return strides;
}

// The exact form built on erf, not the tanh approximation; the two differ by more than the
// tolerance of expect_values.
inline float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }
// x + 3 clamped to [0, 6], then divided by 6: -3 and below give 0, 0 gives 0.5, 3 and above give
// 1.
inline float hardsigmoid(float x) { return std::min(std::max(x + 3.0f, 0.0f), 6.0f) / 6.0f; }

// Serves one state of one graph: the graph is held by reference and results are keyed by port
// address, so the graph must outlive the evaluator and stay unchanged while it is used.
class evaluator {
public:
    evaluator(const zun_test_graph& g, feed inputs) : mGraph(g), mInputs(std::move(inputs)) {}

    // The values arriving at the named output node; empty (with a test
    // failure) when some node cannot be evaluated.
    values output(const std::string& name) {
        const zun_nn_node* node = mGraph[name];
        if (node == nullptr) {
            ADD_FAILURE() << "no node " << name;
            return {};
        }
        values v;
        // An output node computes nothing itself; its value is whatever arrives at its input 0.
        if (!input(*node, 0, v)) {
            ADD_FAILURE() << "cannot evaluate what reaches " << name;
            return {};
        }
        return v;
    }

private:
    bool input(const zun_nn_node& node, int index, values& v) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, index);
        // Exactly one producer must be connected. The count is checked before pair_port(0) is
        // asked for, so an open input fails instead of being read.
        return port != nullptr && port->pair_count() == 1 && produce(*port->pair_port(0), v);
    }

    // Looks the port up first and computes its owner only on a miss. The entry is stored after
    // compute succeeds, so the graph must be free of cycles, and a node is taken to have one
    // result whichever output port is asked.
    bool produce(const zun_nn_port& out, values& v) {
        const auto known = mDone.find(&out);
        if (known != mDone.end()) {
            v = known->second;
            return true;
        }
        const zun_nn_node* node = out.owner();
        if (node == nullptr || !compute(*node, v)) {
            return false;
        }
        mDone[&out] = v;
        return true;
    }

    bool compute(const zun_nn_node& node, values& v) {
        if (node.type() == INPUT_NODE) {
            // Fed values are found by node name, so the feed's keys must match the names of the
            // input nodes; one that is not fed fails the evaluation.
            const auto given = mInputs.find(node.name());
            if (given == mInputs.end()) {
                return false;
            }
            v = given->second;
            return true;
        }
        if (node.type() == CONSTANT_NODE) {
            const zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            // The bytes are copied as floats below, so another data type or a constant without
            // storage must be turned away here.
            if (t == nullptr || t->get_data_type() != ZUN_NN_FLOAT32 || t->storage().data == nullptr) {
                return false;
            }
            v.shape = t->shape();
            v.data.resize(count_of(v.shape));
            // The element count comes from the shape, so the storage must hold at least that many
            // floats after the offset. Copying bytes puts no alignment demand on the source.
            std::memcpy(v.data.data(), t->storage().data + t->storage().byte_offset, v.data.size() * sizeof(float));
            return true;
        }
        values a;
        // Input 0 is fetched before the op type is looked at, so an op with nothing connected
        // there fails whatever its type.
        if (!input(node, 0, a)) {
            return false;
        }
        switch (node.op_type()) {
            // `a`, from input 0, is the left operand in each of these; the order matters for SUB,
            // DIV and POW.
            case ELEMENTWISE_ADD:
                return binary(node, a, v, [](float p, float q) { return p + q; });
            case ELEMENTWISE_SUB:
                return binary(node, a, v, [](float p, float q) { return p - q; });
            case ELEMENTWISE_MUL:
                return binary(node, a, v, [](float p, float q) { return p * q; });
            case ELEMENTWISE_DIV:
                return binary(node, a, v, [](float p, float q) { return p / q; });
            case POW:
                return binary(node, a, v, [](float p, float q) { return std::pow(p, q); });
            case ERF:
                return unary(a, v, [](float p) { return std::erf(p); });
            case SQRT:
                return unary(a, v, [](float p) { return std::sqrt(p); });
            case GELU:
                return unary(a, v, gelu);
            case HARDSIGMOID:
                return unary(a, v, hardsigmoid);
            case HSWISH:
                return unary(a, v, [](float p) { return p * hardsigmoid(p); });
            case CLIP: {
                // The cast gives null for a missing record as well as for one of another type, so
                // both end the evaluation.
                const auto* record = dynamic_cast<const zun_nn_clip_properties*>(node.properties());
                if (record == nullptr) {
                    return false;
                }
                const float lo = record->clip_range().min;
                const float hi = record->clip_range().max;
                return unary(a, v, [lo, hi](float p) { return std::min(std::max(p, lo), hi); });
            }
            case RELU:
                return unary(a, v, [](float p) { return std::max(p, 0.0f); });
            case NEG:
                return unary(a, v, [](float p) { return -p; });
            case CUSTOM_PRELU:
                return custom_prelu(node, a, v);
            case REDUCE:
                return reduce(node, a, v);
            case LAYERNORM:
                return layernorm(node, a, v);
            default:
                return false;
        }
    }

    template <typename F>
    static bool unary(const values& a, values& v, F f) {
        v.shape = a.shape;
        // std::transform writes over existing elements, so the result must have its full size
        // first.
        v.data.resize(a.data.size());
        std::transform(a.data.begin(), a.data.end(), v.data.begin(), f);
        return true;
    }

    bool custom_prelu(const zun_nn_node& node, const values& x, values& v) {
        values up;
        values down;
        auto times = [](float p, float q) { return p * q; };
        // The loop below pairs the two products by position, so both must have broadcast to the
        // same shape.
        if (!binary(node, x, up, times, 1) || !binary(node, x, down, times, 2) || up.shape != down.shape) {
            return false;
        }
        v = up;
        for (size_t k = 0; k < v.data.size(); ++k) {
            // With a = 1 and b = 0.25, x = 3 gives 3 - 0 = 3, and x = -2 gives 0 - max(0.5, 0) =
            // -0.5. For positive a and b, a is thus the slope above zero and b the slope below.
            v.data[k] = std::max(up.data[k], 0.0f) - std::max(-down.data[k], 0.0f);
        }
        return true;
    }

    // `a` with whatever reaches input `other` of `node`, broadcast.
    template <typename F>
    bool binary(const zun_nn_node& node, const values& a, values& v, F f, int other = 1) {
        values b;
        if (!input(node, other, b)) {
            return false;
        }
        const size_t rank = std::max(a.shape.size(), b.shape.size());
        // Pads the shorter shape with leading 1s so axes line up from the right: {4} beside a
        // rank-3 shape becomes {1, 1, 4}.
        auto aligned = [rank](const zun_nn_tensor_shape& s) {
            zun_nn_tensor_shape r(rank - s.size(), 1);
            r.insert(r.end(), s.begin(), s.end());
            return r;
        };
        const zun_nn_tensor_shape sa = aligned(a.shape);
        const zun_nn_tensor_shape sb = aligned(b.shape);
        v.shape.assign(rank, 1);
        for (size_t k = 0; k < rank; ++k) {
            // Two extents fit when they are equal or one of them is 1; anything else cannot be
            // broadcast.
            if (sa[k] != sb[k] && sa[k] != 1 && sb[k] != 1) {
                return false;
            }
            v.shape[k] = std::max(sa[k], sb[k]);
        }
        const std::vector<size_t> st = strides_of(v.shape);
        const std::vector<size_t> sta = strides_of(sa);
        const std::vector<size_t> stb = strides_of(sb);
        v.data.assign(count_of(v.shape), 0.0f);
        for (size_t i = 0; i < v.data.size(); ++i) {
            size_t ia = 0;
            size_t ib = 0;
            for (size_t k = 0; k < rank; ++k) {
                // Recovers the coordinate along axis k from the flat index. For an output of {2,
                // 3} with strides {3, 1}, i = 5 is at 5 / 3 % 2 = 1 and 5 % 3 = 2.
                const size_t at = (i / st[k]) % static_cast<size_t>(v.shape[k]);
                // An operand of extent 1 repeats its only element along that axis, so the
                // coordinate must not move its index. With sb = {1, 3}, the i = 5 above reads
                // b.data[2].
                ia += sa[k] == 1 ? 0 : at * sta[k];
                ib += sb[k] == 1 ? 0 : at * stb[k];
            }
            v.data[i] = f(a.data[ia], b.data[ib]);
        }
        return true;
    }

    static bool reduce(const zun_nn_node& node, const values& a, values& v) {
        const auto* record = dynamic_cast<const zun_nn_reduce_properties*>(node.properties());
        if (record == nullptr || (record->reduce_type() != 0 && record->reduce_type() != 3)) {
            return false;
        }
        const int rank = static_cast<int>(a.shape.size());
        // An empty axis list means every axis is reduced.
        std::vector<bool> reduced(a.shape.size(), record->multi_axis().empty());
        for (int32_t axis : record->multi_axis()) {
            // Negative axes count from the end: -1 at rank 3 is axis 2. Naming an axis twice does
            // no harm, as it only sets a flag again.
            const int k = axis < 0 ? axis + rank : axis;
            if (k < 0 || k >= rank) {
                return false;
            }
            reduced[static_cast<size_t>(k)] = true;
        }
        // Keeps the input's rank with extent 1 on reduced axes, so that the strides of both shapes
        // can be walked with one axis index.
        zun_nn_tensor_shape kept = a.shape;
        for (size_t k = 0; k < kept.size(); ++k) {
            kept[k] = reduced[k] ? 1 : kept[k];
        }
        const std::vector<size_t> st = strides_of(a.shape);
        const std::vector<size_t> stk = strides_of(kept);
        std::vector<float> sums(count_of(kept), 0.0f);
        for (size_t i = 0; i < a.data.size(); ++i) {
            size_t j = 0;
            for (size_t k = 0; k < kept.size(); ++k) {
                // Drops the reduced coordinates. For {2, 3} summed over axis 1, element 4 has
                // coordinate 4 / 3 % 2 = 1 on axis 0 and lands in sums[1].
                j += reduced[k] ? 0 : ((i / st[k]) % static_cast<size_t>(a.shape[k])) * stk[k];
            }
            sums[j] += a.data[i];
        }
        // How many inputs went into each sum: 6 elements over 2 sums makes 3.
        const float n = static_cast<float>(a.data.size() / sums.size());
        v.data = sums;
        if (record->reduce_type() == 0) {
            for (float& s : v.data) {
                s /= n;
            }
        }
        // Only the shape depends on keepdims: {2, 3} over axis 1 becomes {2, 1} or {2}. Dropping
        // axes of extent 1 leaves the element order alone.
        v.shape.clear();
        for (size_t k = 0; k < kept.size(); ++k) {
            if (!reduced[k] || record->keepdims()) {
                v.shape.push_back(kept[k]);
            }
        }
        return true;
    }

    bool layernorm(const zun_nn_node& node, const values& a, values& v) {
        const auto* record = dynamic_cast<const zun_nn_layernorm_properties*>(node.properties());
        values gamma;
        values beta;
        // Only normalization over the last axis is evaluated, and the record must give it as rank
        // - 1; an axis of -1 is refused. The empty shape is ruled out here because back() is
        // called on it next.
        if (record == nullptr || !input(node, 1, gamma) || !input(node, 2, beta) || a.shape.empty() ||
            record->get_axis() != static_cast<int>(a.shape.size()) - 1) {
            return false;
        }
        const size_t width = static_cast<size_t>(a.shape.back());
        // Gamma and beta are matched by element count, not shape, so {4} and {1, 4} both serve a
        // width of 4.
        if (gamma.data.size() != width || beta.data.size() != width) {
            return false;
        }
        v.shape = a.shape;
        v.data.resize(a.data.size());
        // The last axis is contiguous in row-major order, so each run of `width` floats is
        // normalized on its own.
        for (size_t row = 0; row < a.data.size(); row += width) {
            float mean = 0.0f;
            for (size_t k = 0; k < width; ++k) {
                mean += a.data[row + k];
            }
            mean /= static_cast<float>(width);
            float variance = 0.0f;
            for (size_t k = 0; k < width; ++k) {
                variance += (a.data[row + k] - mean) * (a.data[row + k] - mean);
            }
            variance /= static_cast<float>(width);
            // The variance is divided by the width, not width - 1, and epsilon is added under the
            // root. A row {1, 3} has mean 2 and variance 1, so with a negligible epsilon it
            // becomes {-1, 1} before gamma and beta.
            const float root = std::sqrt(variance + record->get_epsilon());
            for (size_t k = 0; k < width; ++k) {
                v.data[row + k] = (a.data[row + k] - mean) / root * gamma.data[k] + beta.data[k];
            }
        }
        return true;
    }

    const zun_test_graph& mGraph;
    feed mInputs;
    std::map<const zun_nn_port*, values> mDone;
};

// The values reaching output node `output` when the input nodes are fed
// `inputs`.
inline values evaluate(const zun_test_graph& g, const feed& inputs, const std::string& output) {
    // A new evaluator for each call: results remembered before a transform must not answer for the
    // graph it leaves.
    return evaluator(g, inputs).output(output);
}

// One numbers row: the graph `build` makes computes `expected` (worked out by
// hand) at output node "out" for `inputs`, before `transform` runs and
// after; the graph holds a node of `replacement` afterwards exactly when
// `folds`.
struct numbers_row {
    const char* name;
    std::function<zun_test_graph()> build;
    // Keyed by input node name; the same values are fed before and after the transform.
    feed inputs;
    std::vector<float> expected;
    // Also what the transform must report as `changed`.
    bool folds;
};
inline void PrintTo(const numbers_row& row, std::ostream* os) { *os << row.name; }

inline void expect_values(const values& got, const std::vector<float>& expected, const char* when) {
    // The assertion leaves only this function, before the loop could index past the end; the
    // caller carries on. Shapes are not compared, only the number of elements.
    ASSERT_EQ(got.data.size(), expected.size()) << when;
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(got.data[k], expected[k], 1e-5f) << when << ", element " << k;
    }
}

inline void expect_numbers_kept(zun_nn_graph_transform_base& transform, const numbers_row& row,
                                zun_nn_op_type replacement) {
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    // Checking the untouched graph first ties the hand-worked numbers to the chain itself, so a
    // later mismatch points at the transform.
    expect_values(evaluate(g, row.inputs, "out"), row.expected, "before");
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.folds);
    // Counts the replacement op in the whole graph, so a row that does not fold must not build a
    // node of that type itself.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, replacement) != 0, row.folds);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    expect_values(evaluate(g, row.inputs, "out"), row.expected, "after");
}

}  // namespace zun_test_fold_numbers

#endif
