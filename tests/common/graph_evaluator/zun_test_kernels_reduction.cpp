#include "tests/common/graph_evaluator/zun_test_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_properties.h"
#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_softmax_properties.h"

// The kernels of the reductions along an axis: softmax and log softmax, the
// reductions, arg max and arg min.

namespace zun_test::evaluation {

namespace {

// The steps of its operand by which a value may miss an arg max/min's
// extreme and still be the index another evaluation took (see eval_arg).
constexpr double kArgSideSteps = 2.0;

// Walks every line of `axis` of a tensor of `shape`: f(first index, stride,
// length).
template <typename F>
void for_each_line(const zun_nn_tensor_shape& shape, size_t axis, F f) {
    const std::vector<size_t> strides = row_major_strides(shape);
    const size_t length = static_cast<size_t>(shape[axis]);
    size_t total = 1;
    for (int64_t d : shape) total *= static_cast<size_t>(d);
    for (size_t flat = 0; flat < total; ++flat) {
        if ((flat / strides[axis]) % length == 0) {
            f(flat, strides[axis], length);
        }
    }
}

}  // namespace

// Softmax (and log softmax) along the record's axis, with its beta, of the
// input times the record's fused multiplication scalar.
std::string eval_softmax(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_softmax_properties*>(e.node.properties());
    if (a == nullptr || record == nullptr || input->rank() < 1) {
        return "softmax without operand or record";
    }
    const size_t axis = normal_axis(record->axis(), static_cast<size_t>(input->rank()));
    if (axis >= static_cast<size_t>(input->rank())) {
        return "softmax axis outside the operand";
    }
    const double beta = (record->beta() != 0.0f ? static_cast<double>(record->beta()) : 1.0) *
                        static_cast<double>(record->fused_mul_scalar());
    const bool log = e.node.op_type() == LOGSOFTMAX;
    values y(*a);
    for_each_line(input->shape(), axis, [&](size_t first, size_t stride, size_t length) {
        double top = -HUGE_VAL;
        for (size_t i = 0; i < length; ++i) top = std::max(top, (*a)[first + i * stride]);
        double sum = 0.0;
        for (size_t i = 0; i < length; ++i) sum += std::exp(beta * ((*a)[first + i * stride] - top));
        for (size_t i = 0; i < length; ++i) {
            const double z = beta * ((*a)[first + i * stride] - top);
            y[first + i * stride] = log ? z - std::log(sum) : std::exp(z) / sum;
        }
    });
    return e.store(0, std::move(y));
}

// Reductions over the record's axes (all when none): 0 mean, 3 sum, and
// the maximum, minimum and product kinds.
std::string eval_reduce(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_reduce_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr) {
        return "reduction without operand, output or record";
    }
    struct reduce_row {
        int32_t kind;
        double start;
        double (*step)(double, double);
        bool mean;
    };
    static constexpr reduce_row kKinds[] = {
        {0, 0.0, [](double s, double v) { return s + v; }, true},
        {1, -HUGE_VAL, [](double s, double v) { return std::max(s, v); }, false},
        {2, HUGE_VAL, [](double s, double v) { return std::min(s, v); }, false},
        {3, 0.0, [](double s, double v) { return s + v; }, false},
        {4, 1.0, [](double s, double v) { return s * v; }, false},
    };
    const reduce_row* kind = nullptr;
    for (const reduce_row& row : kKinds) {
        if (row.kind == record->reduce_type()) kind = &row;
    }
    if (kind == nullptr) {
        return std::string(zun_test_graph_evaluator::kNoEvaluator) + " reduction kind " +
               std::to_string(record->reduce_type());
    }
    const size_t rank = input->shape().size();
    std::vector<bool> reduced(rank, record->multi_axis().empty());
    for (int32_t axis : record->multi_axis()) {
        const size_t d = normal_axis(axis, rank);
        if (d < rank) reduced[d] = true;
    }
    zun_nn_tensor_shape kept;
    for (size_t d = 0; d < rank; ++d) kept.push_back(reduced[d] ? 1 : input->shape()[d]);
    const std::vector<size_t> kept_strides = row_major_strides(kept);
    const std::vector<size_t> strides = row_major_strides(input->shape());
    values sums(output->num_elements(), kind->start);
    std::vector<size_t> counts(sums.size(), 0);
    for (size_t flat = 0; flat < a->size(); ++flat) {
        size_t target = 0;
        for (size_t d = 0; d < rank; ++d) {
            if (!reduced[d]) target += ((flat / strides[d]) % static_cast<size_t>(input->shape()[d])) * kept_strides[d];
        }
        if (target >= sums.size()) {
            return "reduction output smaller than the kept dimensions";
        }
        sums[target] = kind->step(sums[target], (*a)[flat]);
        ++counts[target];
    }
    if (kind->mean) {
        for (size_t i = 0; i < sums.size(); ++i) sums[i] /= static_cast<double>(std::max<size_t>(counts[i], 1));
    }
    return e.store(0, std::move(sums));
}

// Arg max / arg min along the record's axis: the index of the first
// largest (smallest) value, the last one where the record selects it.
std::string eval_arg(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_arg_min_max_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr || input->rank() < 1) {
        return "arg max/min without operand, output or record";
    }
    const size_t axis = normal_axis(record->axis(), static_cast<size_t>(input->rank()));
    if (axis >= static_cast<size_t>(input->rank())) {
        return "arg max/min axis outside the operand";
    }
    const bool max = e.node.op_type() == ARGMAX;
    const bool last = record->select_last_index();
    // Given the sides of another evaluation, a line takes that evaluation's
    // index where the operand holds a value there within two of its steps
    // of the extreme: a rewrite may move each of two values by a step, and
    // the index of the extreme moves with them.
    const values* side = e.side_of(*output);
    const double near = kArgSideSteps * zun_test_graph_evaluator::step(*input) * (1.0 + 1e-9);
    values y;
    y.reserve(output->num_elements());
    // Lines of the axis in row-major order of the other dimensions: the
    // order of the output (with or without the kept dimension of 1).
    for_each_line(input->shape(), axis, [&](size_t first, size_t stride, size_t length) {
        size_t best = 0;
        for (size_t i = 1; i < length; ++i) {
            const double v = (*a)[first + i * stride];
            const double b = (*a)[first + best * stride];
            const bool better = max ? (v > b || (last && v == b)) : (v < b || (last && v == b));
            if (better) best = i;
        }
        const double taken = side != nullptr ? (*side)[y.size()] : -1.0;
        if (taken >= 0.0 && taken < static_cast<double>(length) && taken == std::floor(taken) &&
            std::fabs((*a)[first + static_cast<size_t>(taken) * stride] - (*a)[first + best * stride]) <= near) {
            best = static_cast<size_t>(taken);
        }
        y.push_back(static_cast<double>(best));
    });
    return e.store(0, std::move(y));
}

}  // namespace zun_test::evaluation
