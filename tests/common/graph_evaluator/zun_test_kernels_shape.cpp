#include "tests/common/graph_evaluator/zun_test_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"

// The kernels of the shape operators: copies onto another grid or shape,
// NOPs, transposes, concatenations, slices, pads, gathers and casts, over the
// tensors' own dimension order.

namespace zun_test::evaluation {

namespace {

// Storage position of each element, in the tensor's row-major element
// order: its storage order (outermost first) read as a nesting of the
// dimensions. A tensor without a full order is stored row-major.
std::vector<size_t> storage_positions(const zun_nn_tensor& t) {
    const zun_nn_tensor_shape& shape = t.shape();
    const size_t rank = shape.size();
    const std::vector<int32_t>& order = t.storage().layout.order;
    std::vector<size_t> strides = row_major_strides(shape);
    std::vector<bool> seen(rank, false);
    bool full = order.size() == rank;
    for (size_t k = 0; full && k < rank; ++k) {
        full = order[k] >= 0 && static_cast<size_t>(order[k]) < rank && !seen[static_cast<size_t>(order[k])];
        if (full) seen[static_cast<size_t>(order[k])] = true;
    }
    if (full) {
        size_t running = 1;
        for (size_t k = rank; k-- > 0;) {
            strides[static_cast<size_t>(order[k])] = running;
            running *= static_cast<size_t>(shape[static_cast<size_t>(order[k])]);
        }
    }
    std::vector<size_t> positions(t.num_elements());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < positions.size(); ++flat) {
        size_t at = 0;
        for (size_t d = 0; d < rank; ++d) at += pos[d] * strides[d];
        positions[flat] = at;
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return positions;
}

// A NOP of several inputs, each a region of its output (a concatenation
// whose parts were written in place): each input's values fill its region,
// and together they fill the output once.
std::string eval_nop_regions(const zun_test_node_context& e, const std::vector<const zun_nn_tensor*>& inputs) {
    const zun_nn_tensor* output = e.out(0);
    const size_t rank = output->shape().size();
    const std::vector<size_t> strides = row_major_strides(output->shape());
    values y(output->num_elements(), 0.0);
    std::vector<uint8_t> filled(y.size(), 0);
    for (const zun_nn_tensor* input : inputs) {
        const values* a = e.value_of(input);
        const zun_nn_data_roi& region = input->storage().regions;
        if (a == nullptr || region.size() != rank || input->shape().size() != rank) {
            return "input " + input->name() + " of a NOP of several inputs is no region of its output";
        }
        size_t base = 0;
        for (size_t d = 0; d < rank; ++d) {
            if (region[d].end < region[d].start ||
                region[d].end - region[d].start != static_cast<uint32_t>(input->shape()[d]) ||
                region[d].end > static_cast<uint32_t>(output->shape()[d])) {
                return "region of " + input->name() + " does not match its shape inside the output";
            }
            base += region[d].start * strides[d];
        }
        std::vector<size_t> pos(rank, 0);
        for (size_t i = 0; i < a->size(); ++i) {
            size_t at = base;
            for (size_t d = 0; d < rank; ++d) at += pos[d] * strides[d];
            if (filled[at]++ != 0) {
                return "regions of a NOP's inputs overlap at element " + std::to_string(at);
            }
            y[at] = (*a)[i];
            for (size_t d = rank; d-- > 0;) {
                if (++pos[d] < static_cast<size_t>(input->shape()[d])) break;
                pos[d] = 0;
            }
        }
    }
    if (std::find(filled.begin(), filled.end(), 0) != filled.end()) {
        return "regions of a NOP's inputs leave part of its output unwritten";
    }
    return e.store(0, std::move(y));
}

}  // namespace

// Same values on the output's own grid: requantization, quantization,
// dequantization, and the element-order-keeping shape operators.
std::string eval_copy(const zun_test_node_context& e) {
    const values* a = e.value_of(e.in(0));
    if (a == nullptr) {
        return "operand without values";
    }
    return e.store(0, *a);
}

// A NOP whose output is a region of its one input (a slice the stages turn
// into a view of its operand's bytes, its part of them given per dimension
// of their shapes): the input's values in that region. False where the
// output is no such region (another tensor's, or one given in another
// order than the shapes').
bool eval_nop_region_of(const zun_test_node_context& e, const values& a, values& y) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const zun_nn_data_roi& region = output->storage().regions;
    const size_t rank = input->shape().size();
    zun_nn_tensor_list supers;
    output->get_super_tensors(supers);
    // A region of another tensor (a concatenation the output is written
    // into) says nothing of where the output lies in its input, and a view
    // of all of it under another storage order reorders it (see eval_nop()).
    if (region.size() != rank || output->shape().size() != rank || supers.size() != 1 || supers.front() != input ||
        output->num_elements() >= input->num_elements() ||
        output->storage().layout.order != input->storage().layout.order) {
        return false;
    }
    const std::vector<size_t> strides = row_major_strides(input->shape());
    size_t base = 0;
    for (size_t d = 0; d < rank; ++d) {
        if (region[d].end < region[d].start ||
            region[d].end - region[d].start != static_cast<uint32_t>(output->shape()[d]) ||
            region[d].end > static_cast<uint32_t>(input->shape()[d])) {
            return false;
        }
        base += region[d].start * strides[d];
    }
    y.assign(output->num_elements(), 0.0);
    std::vector<size_t> pos(rank, 0);
    for (double& value : y) {
        size_t at = base;
        for (size_t d = 0; d < rank; ++d) at += pos[d] * strides[d];
        value = a[at];
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(output->shape()[d])) break;
            pos[d] = 0;
        }
    }
    return true;
}

// A NOP moves no bytes: its output reads the input's storage under its own
// shape and storage order, so a NOP between two storage orders of the same
// bytes (a transpose that moves nothing) reorders the row-major values, and
// a NOP of fewer elements (a slice of a leading part, the channel slice after
// a padded layer, say [1, 1, 1, 8] -> [1, 1, 1, 1]) reads the start of that
// storage; one whose output is a region of its input reads that region (a
// crop of a map's first column, [1, 8, 10, 9] -> [1, 8, 10, 8] from column
// 1: row ACropViewedAsARegionReadsItsRegion).
std::string eval_nop(const zun_test_node_context& e) {
    std::vector<const zun_nn_tensor*> viewed;
    for (int i = 0; i < e.node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        if (e.in(i) != nullptr && !e.in(i)->is_const()) {
            viewed.push_back(e.in(i));
        }
    }
    if (viewed.size() > 1 && e.out(0) != nullptr) {
        return eval_nop_regions(e, viewed);
    }
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    if (a == nullptr || output == nullptr) {
        return "operand without values";
    }
    if (a->size() < output->num_elements()) {
        return "NOP output of " + std::to_string(output->num_elements()) + " elements reads beyond its input of " +
               std::to_string(a->size());
    }
    values part;
    if (eval_nop_region_of(e, *a, part)) {
        return e.store(0, std::move(part));
    }
    const std::vector<size_t> from = storage_positions(*input);
    const std::vector<size_t> to = storage_positions(*output);
    values stored(a->size());
    for (size_t i = 0; i < from.size(); ++i) stored[from[i]] = (*a)[i];
    values y(to.size());
    for (size_t i = 0; i < to.size(); ++i) y[i] = stored[to[i]];
    return e.store(0, std::move(y));
}

// Output dimension d is input dimension perm[d] (the reversed order for an
// empty permutation).
std::string eval_transpose(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr) {
        return "transpose without operand, output or record";
    }
    const size_t rank = input->shape().size();
    std::vector<int32_t> perm = record->permute_order();
    if (perm.empty()) {
        for (size_t d = rank; d-- > 0;) perm.push_back(static_cast<int32_t>(d));
    }
    if (perm.size() != rank || output->shape().size() != rank || a->size() != output->num_elements()) {
        return "transpose permutation does not fit its tensors";
    }
    const std::vector<size_t> in_strides = row_major_strides(input->shape());
    const zun_nn_tensor_shape& out_shape = output->shape();
    values y(a->size());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        size_t source = 0;
        for (size_t d = 0; d < rank; ++d) {
            source += pos[d] * in_strides[static_cast<size_t>(perm[d])];
        }
        y[flat] = (*a)[source];
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(out_shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// Concatenation along the record's axis.
std::string eval_concat(const zun_test_node_context& e) {
    const zun_nn_tensor* output = e.out(0);
    const auto* record = dynamic_cast<const zun_nn_axis_properties*>(e.node.properties());
    if (output == nullptr || record == nullptr) {
        return "concatenation without output or record";
    }
    const size_t rank = output->shape().size();
    const size_t axis = normal_axis(record->axis(), rank);
    if (axis >= rank) {
        return "concatenation axis outside the output";
    }
    size_t outer = 1;
    for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(output->shape()[d]);
    values y;
    y.reserve(output->num_elements());
    std::vector<std::pair<const values*, size_t>> parts;  // values, block per outer index
    for (int i = 0; i < e.node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const values* v = e.value_of(e.in(i));
        if (v == nullptr) {
            return "concatenation operand without values";
        }
        parts.emplace_back(v, v->size() / std::max<size_t>(outer, 1));
    }
    for (size_t o = 0; o < outer; ++o) {
        for (const auto& [v, block] : parts) {
            y.insert(y.end(), v->begin() + static_cast<long>(o * block), v->begin() + static_cast<long>((o + 1) * block));
        }
    }
    return e.store(0, std::move(y));
}

// Strided slice: each output position walks its axis from the begin in
// steps of the stride.
std::string eval_slice(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_slice_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr || output->rank() != input->rank()) {
        return "slice without operand, output or record";
    }
    const zun_nn_slice_vectors& box = record->slice_vectors();
    const size_t rank = input->shape().size();
    std::vector<int64_t> begin(rank, 0), step(rank, 1);
    for (size_t i = 0; i < box.begins.size(); ++i) {
        const size_t axis = i < box.axes.size() ? normal_axis(box.axes[i], rank) : i;
        if (axis >= rank) continue;
        const int64_t dim = input->shape()[axis];
        int64_t b = box.begins[i];
        if (b < 0) b += dim;
        begin[axis] = std::clamp<int64_t>(b, 0, dim - 1);
        step[axis] = i < box.strides.size() && box.strides[i] != 0 ? box.strides[i] : 1;
    }
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const zun_nn_tensor_shape& shape = output->shape();
    // The fill is a constant, not a computed value near a tie: it lies on
    // the nearest step of the output's grid whatever side of a tie the
    // stages' copy takes there (row APadsFillTakesTheNearestStepOfItsGrid:
    // 0.5 on 0.0765568 is 6.53 steps, held as 7).
    const std::vector<size_t> out_strides = row_major_strides(shape);
    values y(output->num_elements());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        size_t source = 0;
        for (size_t d = 0; d < rank; ++d) {
            source += static_cast<size_t>(begin[d] + static_cast<int64_t>(pos[d]) * step[d]) * strides[d];
        }
        y[flat] = source < a->size() ? (*a)[source] : 0.0;
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// Pad: the (before, after) pairs per dimension of the tensor's own order;
// the fill value for constant mode, the nearest edge value otherwise.
std::string eval_pad(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_pad_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr || output->rank() != input->rank()) {
        return "pad without operand, output or record";
    }
    const zun_nn_padding& padding = record->padding();
    const size_t rank = input->shape().size();
    std::vector<int64_t> before(rank, 0);
    for (size_t d = 0; d < rank && d < padding.pads.size(); ++d) before[d] = padding.pads[d].first;
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const zun_nn_tensor_shape& shape = output->shape();
    // The fill is a constant, not a computed value near a tie: it lies on
    // the nearest step of the output's grid whatever side of a tie the
    // stages' copy takes there (row APadsFillTakesTheNearestStepOfItsGrid:
    // 0.5 on 0.0765568 is 6.53 steps, held as 7).
    const std::vector<size_t> out_strides = row_major_strides(shape);
    values y(output->num_elements());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        size_t source = 0;
        bool outside = false;
        for (size_t d = 0; d < rank; ++d) {
            int64_t p = static_cast<int64_t>(pos[d]) - before[d];
            const int64_t dim = input->shape()[d];
            if (p < 0 || p >= dim) {
                outside = true;
                p = std::clamp<int64_t>(p, 0, dim - 1);
            }
            source += static_cast<size_t>(p) * strides[d];
        }
        y[flat] = outside && padding.mode == 0
                      ? on_grid_toward(*output, quant_channel(*output, out_strides, flat),
                                       static_cast<double>(padding.value), nullptr)
                      : (*a)[source];
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// Gather along the record's axis: output (outer, j, inner) is input (outer,
// index j, inner); a negative index counts from the end.
std::string eval_gather(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const values* indices = e.value_of(e.in(1));
    const auto* record = dynamic_cast<const zun_nn_axis_properties*>(e.node.properties());
    if (a == nullptr || indices == nullptr || output == nullptr || record == nullptr || input->rank() < 1) {
        return "gather without operand, indices, output or record";
    }
    const size_t rank = static_cast<size_t>(input->rank());
    const size_t axis = normal_axis(record->axis(), rank);
    if (axis >= rank) {
        return "gather axis outside the operand";
    }
    size_t outer = 1, inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(input->shape()[d]);
    for (size_t d = axis + 1; d < rank; ++d) inner *= static_cast<size_t>(input->shape()[d]);
    const int64_t extent = input->shape()[axis];
    values y;
    y.reserve(outer * indices->size() * inner);
    for (size_t o = 0; o < outer; ++o) {
        for (double index : *indices) {
            int64_t k = static_cast<int64_t>(index);
            if (k < 0) k += extent;
            if (k < 0 || k >= extent) {
                return "gather index outside the axis";
            }
            const size_t from = (o * static_cast<size_t>(extent) + static_cast<size_t>(k)) * inner;
            y.insert(y.end(), a->begin() + static_cast<long>(from), a->begin() + static_cast<long>(from + inner));
        }
    }
    return e.store(0, std::move(y));
}

// Cast: a float or fixed-point destination keeps the value (on its grid);
// an integer destination without a grid takes it rounded toward zero and
// saturated to the type.
std::string eval_cast(const zun_test_node_context& e) {
    const values* a = e.value_of(e.in(0));
    const zun_nn_tensor* output = e.out(0);
    if (a == nullptr || output == nullptr) {
        return "operand without values";
    }
    struct limits_row {
        zun_nn_data_type type;
        double low, high;
    };
    static constexpr limits_row kLimits[] = {
        {ZUN_NN_INT8, -128.0, 127.0},         {ZUN_NN_UINT8, 0.0, 255.0},
        {ZUN_NN_INT16, -32768.0, 32767.0},    {ZUN_NN_UINT16, 0.0, 65535.0},
        {ZUN_NN_INT32, -2147483648.0, 2147483647.0},
    };
    values y(*a);
    if (output->quantization().type == ZUN_NN_QUANT_NONE) {
        for (const limits_row& row : kLimits) {
            if (row.type != output->data_type()) continue;
            for (double& v : y) v = std::clamp(std::trunc(v), row.low, row.high);
        }
    }
    return e.store(0, std::move(y));
}

}  // namespace zun_test::evaluation
