#include "tests/common/zun_test_ixo_stage_records.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

using values = std::vector<int64_t>;

// Three record entries of `width` bytes (4 and 2 signed, 1 unsigned), `step`
// bytes apart from byte `at`.
struct field {
    const char* name;
    uint8_t at;
    uint8_t step;
    uint8_t width;
};

// Which window the record keeps: a pool's or a convolution's.
enum class window_kind : uint8_t { pool, convolution };

// What the staged node gives a field: its window list as a triple, a pad
// side, the weight's dimensions 1 to 3, or the group.
enum class source : uint8_t { kernel, stride, dilation, before, after, weight, group };

struct checked_field {
    field at;
    source from;
};

// Pads a pool record leaves 0 for NONE and VALID padding: the average pool
// and the fused pools; the max pool writes the pairs whatever the type.
struct layer_fields {
    uint32_t op_code;
    window_kind kind;
    bool pads_need_custom;
    checked_field fields[6];
    size_t count;
};

constexpr field i32s(const char* name, uint8_t at) { return {name, at, 4, 4}; }
constexpr field bytes3(const char* name, uint8_t at) { return {name, at, 1, 1}; }

constexpr checked_field kFusedPoolFields[] = {
    {bytes3("kernel", 44), source::kernel},     {bytes3("stride", 47), source::stride},
    {bytes3("dilation", 50), source::dilation}, {bytes3("pad before", 53), source::before},
    {bytes3("pad after", 56), source::after},
};

// One row per layer op code whose record keeps a window.
const layer_fields kLayers[] = {
    {5,  // MAXPOOL: (before, after) int16 pairs
     window_kind::pool,
     false,
     {{i32s("kernel", 20), source::kernel},
      {i32s("stride", 32), source::stride},
      {i32s("dilation", 44), source::dilation},
      {{"pad before", 56, 4, 2}, source::before},
      {{"pad after", 58, 4, 2}, source::after}},
     5},
    {53,  // AVGPOOL
     window_kind::pool,
     true,
     {{i32s("kernel", 32), source::kernel},
      {i32s("stride", 44), source::stride},
      {i32s("pad before", 56), source::before},
      {i32s("pad after", 68), source::after}},
     4},
    {69,  // FUSED_AVGPOOL
     window_kind::pool,
     true,
     {kFusedPoolFields[0], kFusedPoolFields[1], kFusedPoolFields[2], kFusedPoolFields[3], kFusedPoolFields[4]},
     5},
    {70,  // FUSED_MAXPOOL
     window_kind::pool,
     true,
     {kFusedPoolFields[0], kFusedPoolFields[1], kFusedPoolFields[2], kFusedPoolFields[3], kFusedPoolFields[4]},
     5},
    {0,  // CONV: its group follows the layer kind (fully connected, depthwise)
     window_kind::convolution,
     false,
     {{i32s("kernel", 28), source::weight},
      {i32s("stride", 40), source::stride},
      {i32s("dilation", 52), source::dilation},
      {i32s("pad before", 64), source::before},
      {i32s("pad after", 76), source::after}},
     5},
    {61,  // FUSED_CONVOLUTION
     window_kind::convolution,
     false,
     {{i32s("kernel", 20), source::weight},
      {i32s("stride", 32), source::stride},
      {i32s("dilation", 44), source::dilation},
      {i32s("pad before", 56), source::before},
      {i32s("pad after", 68), source::after},
      {{"group", 18, 0, 2}, source::group}},
     6},
};

const layer_fields* fields_of(uint32_t op_code) {
    for (const layer_fields& row : kLayers) {
        if (row.op_code == op_code) {
            return &row;
        }
    }
    return nullptr;
}

int64_t record_value(const std::vector<uint8_t>& bytes, size_t at, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width && at + i < bytes.size(); ++i) {
        value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    }
    if (width == 4) {
        return static_cast<int32_t>(value);
    }
    return width == 2 ? static_cast<int16_t>(value) : static_cast<int64_t>(value);
}

values read_field(const zun_test_ixo_layer& layer, const field& f) {
    const size_t entries = f.step == 0 ? 1 : 3;
    values out;
    for (size_t i = 0; i < entries; ++i) {
        out.push_back(record_value(layer.bytes, f.at + size_t{f.step} * i, f.width));
    }
    // The group is unsigned.
    if (f.step == 0) {
        out[0] &= 0xFFFF;
    }
    return out;
}

int64_t entry(const std::vector<int>& list, size_t i, int64_t absent) {
    return i < list.size() ? list[i] : absent;
}

// A pool's list as the (depth, height, width) triple of its window of `n`
// entries: the depth 1, a missing height 1.
values pool_triple(const std::vector<int>& list, size_t n) {
    return {1, n >= 2 && list.size() >= 2 ? entry(list, n - 2, 1) : 1, entry(list, n - 1, 1)};
}

// A convolution's two-entry list behind a depth of `depth`.
values conv_triple(const std::vector<int>& list, int64_t depth, int64_t absent) {
    return {depth, entry(list, 0, absent), entry(list, 1, absent)};
}

// The pads of one side from the last three pairs, a missing pair 0.
values pool_pads(const zun_nn_padding& padding, bool before) {
    values pads(3, 0);
    const size_t count = padding.pads.size();
    for (size_t p = 0; p < 3; ++p) {
        if (count + p >= 3) {
            const auto& pair = padding.pads[count + p - 3];
            pads[p] = before ? pair.first : pair.second;
        }
    }
    return pads;
}

values conv_pads(const zun_nn_padding& padding, bool before) {
    values pads{0};
    for (size_t p = 0; p < 2; ++p) {
        pads.push_back(p < padding.pads.size() ? (before ? padding.pads[p].first : padding.pads[p].second) : 0);
    }
    return pads;
}

// What the staged node holds for `from`; false when it holds nothing to set
// the record against (a window list missing, a weight of another rank).
bool staged_value(const zun_nn_node& node, const layer_fields& row, source from, values& out) {
    const auto* window = dynamic_cast<const zun_nn_window_properties*>(node.properties());
    if (window == nullptr) {
        return false;
    }
    const bool pool = row.kind == window_kind::pool;
    const size_t n = window->kernel().size();
    if (pool && (n == 0 || n > 2)) {
        return false;
    }
    const zun_nn_padding& padding = window->padding();
    const bool pads_written = !row.pads_need_custom || padding.type == ZUN_NN_PADDING_CUSTOM;
    switch (from) {
        case source::kernel:
            out = pool_triple(window->kernel(), n);
            return true;
        case source::stride:
            out = pool ? pool_triple(window->stride(), n) : conv_triple(window->stride(), 1, 1);
            return pool || window->stride().size() == 2;
        case source::dilation:
            out = pool ? pool_triple(window->dilation(), n) : conv_triple(window->dilation(), 1, 1);
            return pool || window->dilation().size() == 2;
        case source::before:
        case source::after:
            out = pool ? (pads_written ? pool_pads(padding, from == source::before) : values(3, 0))
                       : conv_pads(padding, from == source::before);
            return true;
        case source::weight: {
            const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
            if (weight == nullptr || weight->shape().size() != 4) {
                return false;
            }
            out = {weight->shape()[1], weight->shape()[2], weight->shape()[3]};
            return true;
        }
        case source::group: {
            const auto* conv = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
            out = {conv != nullptr ? conv->group() : 0};
            return conv != nullptr;
        }
    }
    return false;
}

std::string text(const values& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(list[i]);
    }
    return list.size() == 1 ? out : "(" + out + ")";
}

// One tensor of the layer's IO entry (`list`, slot 0) against the node's
// tensor `staged`.
void compare_tensor(const zun_test_ixo_model& model, const std::vector<uint16_t>& list, const zun_nn_tensor* staged,
                    const std::string& what, std::vector<std::string>& faults) {
    if (staged == nullptr || list.empty() || list[0] >= model.tensors.size()) {
        return;
    }
    const zun_test_ixo_tensor_shape& record = model.tensors[list[0]];
    const values dims(record.dims, record.dims + std::min<uint32_t>(record.rank, 5));
    const values shape(staged->shape().begin(), staged->shape().end());
    if (dims != shape) {
        faults.push_back(what + " dimensions " + text(dims) + ", staged " + text(shape));
    }
}

// The layer's first input and first output against the node's.
void compare_shapes(const zun_test_ixo_model& model, size_t entry, const zun_nn_node& node, const std::string& lead,
                    std::vector<std::string>& faults) {
    if (entry >= model.io.size()) {
        return;
    }
    compare_tensor(model, model.io[entry].inputs, zun_nn_helper::get_input_tensor(node), lead + "input", faults);
    compare_tensor(model, model.io[entry].outputs, zun_nn_helper::get_output_tensor(node), lead + "output", faults);
}

void compare_layer(const zun_test_ixo_model& model, size_t k, const zun_nn_node& node,
                   std::vector<std::string>& faults) {
    const zun_test_ixo_layer& layer = model.layers[k];
    const std::string lead =
        "layer " + std::to_string(k) + " (op code " + std::to_string(layer.op_code) + ") of node " + node.name() + ": ";
    // Layer IO entry 0 is the graph's; layer k's is entry k + 1.
    compare_shapes(model, k + 1, node, lead, faults);
    const layer_fields* row = fields_of(layer.op_code);
    if (row == nullptr) {
        return;
    }
    for (size_t i = 0; i < row->count; ++i) {
        const checked_field& f = row->fields[i];
        values staged;
        if (!staged_value(node, *row, f.from, staged)) {
            continue;
        }
        const values held = read_field(layer, f.at);
        if (held != staged) {
            faults.push_back(lead + f.at.name + " " + text(held) + ", staged " + text(staged));
        }
    }
}

}  // namespace

std::vector<std::string> zun_test_ixo_stage_faults(const zun_test_ixo_model& model,
                                                   zun_nn_compiler_internal& compiler) {
    std::vector<std::string> faults;
    std::vector<const zun_nn_node*> staged;
    zun_nn_graph_traverser_base* order = compiler.get_graph_traverser();
    for (int n = 0; order != nullptr && n < order->count(); ++n) {
        zun_nn_node* node = (*order)[n];
        zun_nn_target_ixo* target = node != nullptr && node->type() == OP_NODE ? compiler.get_target(node) : nullptr;
        if (target != nullptr && target->can_generate_code()) {
            staged.push_back(node);
        }
    }
    if (staged.size() != model.layers.size()) {
        faults.push_back(std::to_string(model.layers.size()) + " layers written, " + std::to_string(staged.size()) +
                         " staged op nodes write one");
        return faults;
    }
    for (size_t k = 0; k < staged.size(); ++k) {
        compare_layer(model, k, *staged[k], faults);
    }
    return faults;
}
