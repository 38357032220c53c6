#include "tests/common/zun_test_ixo_dimensions.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

using dims_list = std::vector<int64_t>;

// Three window values (depth, height, width), or one for a one-dimensional
// layer, `step` bytes apart from byte `at` of the record, each `width`
// bytes: 4 and 2 signed, 1 unsigned. `at` 0: the record keeps no such field.
struct triple {
    uint8_t at;
    uint8_t step;
    uint8_t width;
    uint8_t entries;
};

constexpr triple kNone{0, 0, 0, 0};
constexpr triple int32s(uint8_t at) { return {at, 4, 4, 3}; }
constexpr triple int32s_1d(uint8_t at) { return {at, 4, 4, 1}; }
constexpr triple bytes3(uint8_t at) { return {at, 1, 1, 3}; }

// Where a windowed layer keeps its fields. `group_at` (uint16) 0: the record
// keeps no group. `pool_flags_at`: the superlayer flag word of a fused
// layer, whose pool mode folds a 2:1 pooling into the output. `kernel_depth`:
// the kernel's first entry is the weight's depth (the weight's dimensions 1
// to 3 are the kernel), not 1.
struct window {
    triple kernel;
    triple stride;
    triple dilation;
    triple before;
    triple after;
    triple output_padding;
    uint8_t group_at;
    uint8_t pool_flags_at;
    bool kernel_depth;
};

constexpr window kConvolution{int32s(28), int32s(40), int32s(52), int32s(64), int32s(76), kNone, 26, 0, true};
constexpr window kConvolution1d{int32s_1d(16), int32s_1d(20), int32s_1d(24), int32s_1d(28), int32s_1d(32), kNone,
                                0, 0, false};
constexpr window kFusedConvolution{int32s(20), int32s(32), int32s(44), int32s(56), int32s(68), kNone, 18, 92, true};
constexpr window kTransposedConvolution{int32s(28), int32s(40), int32s(52), int32s(64),
                                        int32s(76), int32s(88), 26, 0, false};
constexpr window kFusedTransposedConvolution{int32s(20), int32s(32), int32s(44), int32s(56),
                                             int32s(68), int32s(80), 18, 108, true};
constexpr window kAveragePool{int32s(32), int32s(44), kNone, int32s(56), int32s(68), kNone, 0, 0, false};
// (before, after) int16 pairs, one pair per window entry.
constexpr window kMaxPool{int32s(20), int32s(32), int32s(44), {56, 4, 2, 3}, {58, 4, 2, 3}, kNone, 0, 0, false};
constexpr window kFusedPool{bytes3(44), bytes3(47), bytes3(50), bytes3(53), bytes3(56), kNone, 0, 28, false};
constexpr window kNoWindow{kNone, kNone, kNone, kNone, kNone, kNone, 0, 0, false};

struct layer_view;
using dimension_check = void (*)(layer_view&);

// One row per layer op code that the format relates to its tensors.
struct layer_dimensions {
    uint32_t op_code;
    const char* name;
    dimension_check check;
    const window* fields;
};

uint32_t record_word(const zun_test_ixo_layer& layer, uint64_t at, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width && at + i < layer.bytes.size(); ++i) {
        value |= static_cast<uint32_t>(layer.bytes[at + i]) << (8 * i);
    }
    return value;
}

int64_t record_signed(const zun_test_ixo_layer& layer, uint64_t at, unsigned width) {
    const uint32_t value = record_word(layer, at, width);
    if (width == 4) {
        return static_cast<int32_t>(value);
    }
    return width == 2 ? static_cast<int16_t>(value) : static_cast<int64_t>(value);
}

dims_list dims_of(const zun_test_ixo_tensor_shape& shape) {
    return dims_list(shape.dims, shape.dims + std::min<uint32_t>(shape.rank, 5));
}

std::string text(const dims_list& dims) {
    std::string out = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(dims[i]);
    }
    return out + "]";
}

int64_t product(const dims_list& dims, size_t from = 0) {
    int64_t count = 1;
    for (size_t i = from; i < dims.size(); ++i) {
        count *= dims[i];
    }
    return count;
}

// An axis as a record stores it, counted from the end when negative; -1
// when it names no dimension of `rank`.
int64_t axis_of(int64_t axis, size_t rank) {
    const int64_t r = static_cast<int64_t>(rank);
    const int64_t a = axis < 0 ? axis + r : axis;
    return a >= 0 && a < r ? a : -1;
}

// A layer with its IO entry, its tensors' dimensions and its faults.
struct layer_view {
    const zun_test_ixo_model& model;
    size_t index;
    const zun_test_ixo_layer& layer;
    const zun_test_ixo_io_entry& io;
    const layer_dimensions& row;
    std::vector<std::string>& faults;

    // Dimensions of the tensor at `at` of the list; false for an empty slot,
    // an index past the model's tensors or a record without dimensions.
    bool tensor(const std::vector<uint16_t>& list, size_t at, dims_list& dims) const {
        if (at >= list.size() || list[at] >= model.tensors.size() || model.tensors[list[at]].rank == 0) {
            return false;
        }
        dims = dims_of(model.tensors[list[at]]);
        return true;
    }
    bool input(size_t at, dims_list& dims) const { return tensor(io.inputs, at, dims); }
    bool output(dims_list& dims) const { return tensor(io.outputs, 0, dims); }
    bool constant_input(size_t at) const {
        constexpr uint32_t kConstantTensor = 0x1;
        return at < io.inputs.size() && io.inputs[at] < model.tensors.size() &&
               (model.tensors[io.inputs[at]].flags & kConstantTensor) != 0;
    }

    int64_t field(uint64_t at, unsigned width) const { return record_signed(layer, at, width); }
    // Entry `i` of a triple; `absent` when the record keeps no such field.
    int64_t entry(const triple& t, size_t i, int64_t absent) const {
        return t.at == 0 ? absent : field(t.at + uint64_t{t.step} * i, t.width);
    }

    void fault(const std::string& found, const std::string& needed) const {
        faults.push_back("layer " + std::to_string(index) + " (op code " + std::to_string(row.op_code) + " " +
                         row.name + "): " + found + ", needed " + needed);
    }
};

// ---- Element counts.

void same_elements(layer_view& v) {
    dims_list in;
    dims_list out;
    if (v.input(0, in) && v.output(out) && product(out) != product(in)) {
        v.fault("output " + text(out) + " holds " + std::to_string(product(out)) + " elements",
                std::to_string(product(in)) + " as input " + text(in));
    }
}

void view_no_larger(layer_view& v) {
    dims_list in;
    dims_list out;
    if (v.input(0, in) && v.output(out) && product(out) > product(in)) {
        v.fault("output " + text(out) + " views " + std::to_string(product(out)) + " elements",
                "at most the " + std::to_string(product(in)) + " of its base " + text(in));
    }
}

// A concatenation made in place views its non-constant inputs as one.
void view_no_larger_than_all(layer_view& v) {
    dims_list out;
    if (!v.output(out)) {
        return;
    }
    int64_t all = 0;
    for (size_t at = 0; at < v.io.inputs.size(); ++at) {
        dims_list in;
        if (v.input(at, in) && !v.constant_input(at)) {
            all += product(in);
        }
    }
    if (product(out) > all) {
        v.fault("output " + text(out) + " views " + std::to_string(product(out)) + " elements",
                "at most the " + std::to_string(all) + " its inputs hold together");
    }
}

// ---- Windows.

// The window walk's count over `in` padded by `pads`: floored, or ceiled.
int64_t walk(int64_t in, int64_t pads, int64_t kernel, int64_t stride, int64_t dilation, bool ceiled) {
    const int64_t span = in + pads - dilation * (kernel - 1) - 1;
    if (span < 0 || stride <= 0) {
        return -1;
    }
    return (ceiled ? (span + stride - 1) / stride : span / stride) + 1;
}

// The fused 2:1 pooling factor of spatial dimension `s` (height 0, width 1).
int64_t fused_pool_factor(const layer_view& v, size_t s) {
    if (v.row.fields->pool_flags_at == 0) {
        return 1;
    }
    const uint32_t mode = (static_cast<uint32_t>(v.field(v.row.fields->pool_flags_at, 2)) >> 11) & 0x7;
    const bool halves_height = mode == 1 || mode == 2 || mode == 5 || mode == 6;
    const bool halves_width = mode == 3 || mode == 4 || mode == 5 || mode == 6;
    return (s == 0 ? halves_height : halves_width) ? 2 : 1;
}

enum class walk_kind : uint8_t { convolution, pool, transposed };

// Every spatial extent of the output (dimensions 2 on) against the window.
void check_spatial(const layer_view& v, const dims_list& in, const dims_list& out, walk_kind kind) {
    const window& w = *v.row.fields;
    const size_t spatial = in.size() - 2;
    for (size_t s = 0; s < spatial; ++s) {
        const size_t i = w.kernel.entries - spatial + s;  // the triple's entry
        if (w.kernel.entries < spatial) {
            return;
        }
        const int64_t k = v.entry(w.kernel, i, 1);
        const int64_t stride = v.entry(w.stride, i, 1);
        const int64_t dilation = v.entry(w.dilation, i, 1);
        const int64_t pads = v.entry(w.before, i, 0) + v.entry(w.after, i, 0);
        const int64_t x = in[2 + s];
        int64_t needed = -1;
        int64_t ceiled = -1;
        if (kind == walk_kind::transposed) {
            needed = stride * (x - 1) + dilation * (k - 1) - pads + v.entry(w.output_padding, i, 0) + 1;
            ceiled = needed;
        } else {
            const int64_t factor = spatial == 2 ? fused_pool_factor(v, s) : 1;
            needed = walk(x, pads, k, stride, dilation, false);
            ceiled = kind == walk_kind::pool ? walk(x, pads, k, stride, dilation, true) : needed;
            needed = needed < 0 ? needed : needed / factor;
            ceiled = ceiled < 0 ? ceiled : ceiled / factor;
        }
        if (out[2 + s] != needed && out[2 + s] != ceiled) {
            v.fault("output dimension " + std::to_string(2 + s) + " is " + std::to_string(out[2 + s]),
                    (needed < 0 ? std::string("a window that fits its padded input")
                                : std::to_string(needed) + (ceiled != needed ? " or " + std::to_string(ceiled) : "")) +
                        " from input " + std::to_string(x) + ", kernel " + std::to_string(k) + ", stride " +
                        std::to_string(stride) + ", dilation " + std::to_string(dilation) + ", pads " +
                        std::to_string(v.entry(w.before, i, 0)) + " and " + std::to_string(v.entry(w.after, i, 0)));
        }
    }
}

// Input, output and weight agree in rank (3 or 4) and batch.
bool maps_agree(const layer_view& v, const dims_list& in, const dims_list& out) {
    if (in.size() < 3 || in.size() > 4 || out.size() != in.size()) {
        v.fault("input " + text(in) + " and output " + text(out), "two maps of one rank, 3 or 4");
        return false;
    }
    if (in[0] != out[0]) {
        v.fault("output batch " + std::to_string(out[0]), std::to_string(in[0]) + " as the input's");
    }
    return true;
}

void fully_connected(const layer_view& v, const dims_list& in, const dims_list& weight, const dims_list& out) {
    if (in.empty() || out.empty() || product(in, 1) != weight[1] || product(out, 1) != weight[0] ||
        in[0] != out[0]) {
        v.fault("input " + text(in) + ", weight " + text(weight) + ", output " + text(out),
                "input features = weight columns and output features = weight rows, batch kept");
    }
}

void convolution_like(layer_view& v, walk_kind kind) {
    const window& w = *v.row.fields;
    dims_list in;
    dims_list weight;
    dims_list out;
    if (!v.input(0, in) || !v.input(1, weight) || !v.output(out)) {
        return;
    }
    if (weight.size() == 2 && kind == walk_kind::convolution) {
        fully_connected(v, in, weight, out);
        return;
    }
    if (!maps_agree(v, in, out)) {
        return;
    }
    if (weight.size() != in.size()) {
        v.fault("weight " + text(weight), "a weight of the input's rank " + std::to_string(in.size()));
        return;
    }
    const int64_t depth = w.kernel_depth ? v.entry(w.kernel, 0, 0) : weight[1];
    const int64_t group = w.group_at != 0 ? static_cast<int64_t>(record_word(v.layer, w.group_at, 2)) : 0;
    const std::string operands = "input channels " + std::to_string(in[1]) + ", weight " + text(weight) +
                                 ", output channels " + std::to_string(out[1]) + ", group " +
                                 (group == 0 ? std::string("unrecorded") : std::to_string(group)) +
                                 ", kernel depth " + std::to_string(depth);
    const bool input_fits = group != 0 ? in[1] == depth * group : depth != 0 && in[1] % depth == 0;
    if (weight[1] != depth || !input_fits || weight[0] != out[1]) {
        v.fault(operands, "input channels = kernel depth x group, weight [filters = output channels, depth, ...]");
    }
    // The kernel's spatial entries are the weight's spatial extents.
    const size_t spatial = in.size() - 2;
    for (size_t s = 0; s < spatial && w.kernel.entries >= spatial; ++s) {
        const int64_t k = v.entry(w.kernel, w.kernel.entries - spatial + s, 0);
        if (k != weight[2 + s]) {
            v.fault("kernel extent " + std::to_string(k) + " for weight " + text(weight),
                    "the weight's dimension " + std::to_string(2 + s) + ", " + std::to_string(weight[2 + s]));
        }
    }
    check_spatial(v, in, out, kind);
}

void convolution(layer_view& v) { convolution_like(v, walk_kind::convolution); }
void transposed_convolution(layer_view& v) { convolution_like(v, walk_kind::transposed); }

void pool(layer_view& v) {
    dims_list in;
    dims_list out;
    if (!v.input(0, in) || !v.output(out) || !maps_agree(v, in, out)) {
        return;
    }
    if (in[1] != out[1]) {
        v.fault("output channels " + std::to_string(out[1]), std::to_string(in[1]) + " as the input's");
    }
    check_spatial(v, in, out, walk_kind::pool);
}

void global_pool(layer_view& v) {
    dims_list in;
    dims_list out;
    if (!v.input(0, in) || !v.output(out) || !maps_agree(v, in, out)) {
        return;
    }
    dims_list needed(in.size(), 1);
    needed[0] = in[0];
    needed[1] = in[1];
    if (out != needed) {
        v.fault("output " + text(out), text(needed) + " from input " + text(in));
    }
}

// ---- Matrix products.

// A tensor read as matrices: the last two dimensions after its batch ones.
struct matrices {
    dims_list batch;
    int64_t rows;
    int64_t cols;
};

matrices as_matrices(const dims_list& d) {
    if (d.size() < 2) {
        return {{}, 1, d.empty() ? 1 : d[0]};
    }
    return {dims_list(d.begin(), d.end() - 2), d[d.size() - 2], d.back()};
}

// The broadcast of two right-aligned shapes; false when they do not broadcast.
bool broadcast(const dims_list& a, const dims_list& b, dims_list& out) {
    const size_t rank = std::max(a.size(), b.size());
    out.assign(rank, 1);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
        const int64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
        if (x != y && x != 1 && y != 1) {
            return false;
        }
        out[rank - 1 - i] = x == 1 ? y : x;
    }
    return true;
}

// Whether a x b, each taken as it is or transposed, gives `out`.
bool multiplies_to(const matrices& a, const matrices& b, const matrices& out, bool transposes) {
    dims_list batch;
    if (!broadcast(a.batch, b.batch, batch) || product(batch) != product(out.batch)) {
        return false;
    }
    for (int ta = 0; ta < (transposes ? 2 : 1); ++ta) {
        for (int tb = 0; tb < (transposes ? 2 : 1); ++tb) {
            const int64_t m = ta ? a.cols : a.rows;
            const int64_t k = ta ? a.rows : a.cols;
            const int64_t k2 = tb ? b.cols : b.rows;
            const int64_t n = tb ? b.rows : b.cols;
            if (k == k2 && m == out.rows && n == out.cols) {
                return true;
            }
        }
    }
    return false;
}

// The first two inputs and the output as stacks of matrices, or as one
// matrix each of their first dimension by the rest (a fully connected
// layer's [1, C, 1, 1] input is one row of C).
void matrix_product(layer_view& v) {
    dims_list a;
    dims_list b;
    dims_list out;
    if (!v.input(0, a) || !v.input(1, b) || !v.output(out)) {
        return;
    }
    const auto flat = [](const dims_list& d) { return matrices{{}, d.empty() ? 1 : d[0], product(d, 1)}; };
    const bool transposes = v.row.op_code != 17;  // MATMUL has none
    if (!multiplies_to(as_matrices(a), as_matrices(b), as_matrices(out), transposes) &&
        !multiplies_to(flat(a), flat(b), flat(out), transposes)) {
        v.fault("operands " + text(a) + " and " + text(b) + " with output " + text(out),
                std::string("an output that their product gives") + (transposes ? " (either taken transposed)" : ""));
    }
}

// ---- Element-wise layers of several inputs.

void broadcast_operands(layer_view& v, size_t count) {
    dims_list out;
    dims_list shape;
    if (!v.output(out) || count == 0 || !v.input(0, shape)) {
        return;
    }
    std::string operands = text(shape);
    bool fits = true;
    for (size_t at = 1; at < count; ++at) {
        dims_list next;
        if (!v.input(at, next)) {
            v.fault("inputs " + operands + " with output " + text(out), std::to_string(count) + " operands");
            return;
        }
        operands += " and " + text(next);
        fits = fits && broadcast(dims_list(shape), next, shape);
    }
    if (!fits || shape != out) {
        v.fault("operands " + operands + " with output " + text(out),
                fits ? "their broadcast shape " + text(shape) : std::string("operands that broadcast"));
    }
}

void two_operands(layer_view& v) { broadcast_operands(v, 2); }

// MIN and MAX keep their input count at byte 16.
void counted_operands(layer_view& v) {
    const int64_t count = v.field(16, 4);
    if (count < 2 || static_cast<uint64_t>(count) != v.io.inputs.size()) {
        v.fault("input count " + std::to_string(count) + " for " + std::to_string(v.io.inputs.size()) + " inputs",
                "the count of its inputs, at least 2");
        return;
    }
    broadcast_operands(v, static_cast<size_t>(count));
}

// PRELU: element-wise on its data, its slopes (input 1) in the paired
// layout: the data's rank, one dimension of twice the data's extent there
// (the C slopes, then C ones), every other dimension 1.
void paired_slopes(layer_view& v) {
    dims_list data;
    dims_list slopes;
    dims_list out;
    if (!v.input(0, data) || !v.input(1, slopes) || !v.output(out)) {
        return;
    }
    size_t along = 0;
    for (size_t d = 0; d < slopes.size(); ++d) {
        along = slopes[d] != 1 ? d : along;
    }
    dims_list paired(data.size(), 1);
    if (along < paired.size()) {
        paired[along] = 2 * data[along];
    }
    if (slopes != paired || out != data) {
        v.fault("data " + text(data) + ", slopes " + text(slopes) + ", output " + text(out),
                "an output of the data's shape and slopes paired along one of its dimensions, " + text(paired));
    }
}

// ---- Data movement.

// Axis at byte 16 (int32), input count at byte 20.
void concat(layer_view& v) {
    dims_list out;
    if (!v.output(out)) {
        return;
    }
    const int64_t count = v.field(20, 4);
    const int64_t axis = axis_of(v.field(16, 4), out.size());
    if (count != static_cast<int64_t>(v.io.inputs.size()) || axis < 0) {
        v.fault("axis " + std::to_string(v.field(16, 4)) + " and input count " + std::to_string(count) +
                    " for output " + text(out) + " and " + std::to_string(v.io.inputs.size()) + " inputs",
                "an axis of the output and the count of its inputs");
        return;
    }
    dims_list needed;
    std::string parts;
    for (size_t at = 0; at < v.io.inputs.size(); ++at) {
        dims_list in;
        if (!v.input(at, in)) {
            return;
        }
        parts += (at == 0 ? "" : " + ") + text(in);
        if (at == 0) {
            needed = in;
        } else if (in.size() != needed.size() || static_cast<size_t>(axis) >= in.size()) {
            needed.clear();
        } else {
            for (size_t d = 0; d < in.size(); ++d) {
                needed[d] = d == static_cast<size_t>(axis) ? needed[d] + in[d] : (needed[d] == in[d] ? in[d] : -1);
            }
        }
    }
    if (needed != out) {
        v.fault("output " + text(out) + " from " + parts + " on axis " + std::to_string(axis),
                "inputs equal off the axis and an output of their sum along it");
    }
}

// The element count of a slice walk from begin towards end, both indices
// of the axis as the record holds them (end -1: one before index 0), or -1
// when a walk of any element leaves the axis's `dim` elements.
int64_t slice_extent(int64_t begin, int64_t end, int64_t stride, int64_t dim) {
    const int64_t span = stride > 0 ? end - begin : begin - end;
    const int64_t step = stride > 0 ? stride : -stride;
    const int64_t n = span <= 0 ? 0 : (span + step - 1) / step;
    const int64_t last = begin + stride * (n - 1);
    return n > 0 && (begin < 0 || begin >= dim || last < 0 || last >= dim) ? -1 : n;
}

// Four blocks of B = (4n + 15) & ~7 bytes (axes, begins, ends, strides),
// each the count n, a 0 word and n int32 values.
void slice(layer_view& v) {
    dims_list in;
    dims_list out;
    if (!v.input(0, in) || !v.output(out)) {
        return;
    }
    const int64_t n = v.field(16, 4);
    const uint64_t block = (4 * static_cast<uint64_t>(std::max<int64_t>(n, 0)) + 15) & ~uint64_t{7};
    if (n < 0 || n > 5 || 16 + 4 * block > v.layer.bytes.size()) {
        v.fault(std::to_string(n) + " sliced axes in a record of " + std::to_string(v.layer.bytes.size()) + " bytes",
                "at most 5 axes, whose four blocks fit the record");
        return;
    }
    dims_list needed = in;
    std::string entries;
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
        const auto value = [&v, block, i](uint64_t b) { return v.field(16 + b * block + 8 + 4 * i, 4); };
        entries += std::string(i == 0 ? "" : "; ") + "axis " + std::to_string(value(0)) + " from " +
                   std::to_string(value(1)) + " to " + std::to_string(value(2)) + " step " + std::to_string(value(3));
        const int64_t axis = axis_of(value(0), in.size());
        if (axis < 0 || value(3) == 0) {
            v.fault("axis " + std::to_string(value(0)) + " stride " + std::to_string(value(3)) + " on input " +
                        text(in),
                    "an axis of the input and a stride other than 0");
            return;
        }
        needed[static_cast<size_t>(axis)] = slice_extent(value(1), value(2), value(3), in[static_cast<size_t>(axis)]);
        if (needed[static_cast<size_t>(axis)] < 0) {
            v.fault("axis " + std::to_string(value(0)) + " walked from " + std::to_string(value(1)) + " to " +
                        std::to_string(value(2)) + " step " + std::to_string(value(3)) + " on input " + text(in),
                    "a walk within the axis's " + std::to_string(in[static_cast<size_t>(axis)]) + " elements");
            return;
        }
    }
    if (needed != out) {
        v.fault("output " + text(out) + " sliced from " + text(in) + " (" + entries + ")", text(needed));
    }
}

// Mode at 16, pad value at 20, then (before, after) int32 pairs per input
// dimension; a negative amount crops.
void pad(layer_view& v) {
    dims_list in;
    dims_list out;
    if (!v.input(0, in) || !v.output(out)) {
        return;
    }
    const uint64_t rank = v.layer.bytes.size() >= 24 ? (v.layer.bytes.size() - 24) / 8 : 0;
    if (rank != in.size()) {
        v.fault("pads for " + std::to_string(rank) + " dimensions on input " + text(in),
                "one pair per input dimension");
        return;
    }
    dims_list needed = in;
    for (size_t d = 0; d < in.size(); ++d) {
        needed[d] += v.field(24 + 8 * d, 4) + v.field(28 + 8 * d, 4);
    }
    if (needed != out) {
        v.fault("output " + text(out) + " padded from " + text(in), text(needed));
    }
}

// Rank at 32, the permutation from 40. A record without its permutation
// (rank 0) is held to the element count alone.
void transpose(layer_view& v) {
    same_elements(v);
    dims_list in;
    dims_list out;
    const int64_t rank = v.field(32, 4);
    if (rank == 0 || !v.input(0, in) || !v.output(out)) {
        return;
    }
    if (rank != static_cast<int64_t>(in.size()) || 40 + 4 * static_cast<uint64_t>(rank) > v.layer.bytes.size()) {
        v.fault("permutation of rank " + std::to_string(rank) + " on input " + text(in),
                "one entry per input dimension, within the record");
        return;
    }
    dims_list needed(in.size(), -1);
    for (size_t d = 0; d < in.size(); ++d) {
        const int64_t from = axis_of(v.field(40 + 4 * d, 4), in.size());
        needed[d] = from < 0 ? -1 : in[static_cast<size_t>(from)];
    }
    if (needed != out) {
        v.fault("output " + text(out) + " transposed from " + text(in), text(needed));
    }
}

// Axis at 16: the data's dimensions with the axis replaced by the indices'
// (one index kept as a scalar drops the axis).
void gather(layer_view& v) {
    dims_list data;
    dims_list indices;
    dims_list out;
    if (!v.input(0, data) || !v.input(1, indices) || !v.output(out)) {
        return;
    }
    const int64_t axis = axis_of(v.field(16, 4), data.size());
    if (axis < 0) {
        v.fault("axis " + std::to_string(v.field(16, 4)) + " on data " + text(data), "an axis of the data");
        return;
    }
    const auto a = data.begin() + axis;
    dims_list needed(data.begin(), a);
    needed.insert(needed.end(), indices.begin(), indices.end());
    needed.insert(needed.end(), a + 1, data.end());
    dims_list scalar(data.begin(), a);
    scalar.insert(scalar.end(), a + 1, data.end());
    if (out != needed && !(product(indices) == 1 && out == scalar)) {
        v.fault("output " + text(out) + " gathered from " + text(data) + " by indices " + text(indices),
                text(needed));
    }
}

// The input with the axes of `mask` (bit a mod 32 for axis a) set to 1 or
// dropped.
void reduced(layer_view& v, uint32_t mask, bool keep) {
    dims_list in;
    dims_list out;
    if (!v.input(0, in) || !v.output(out)) {
        return;
    }
    dims_list needed;
    for (size_t d = 0; d < in.size(); ++d) {
        const uint32_t from_end = (32 - static_cast<uint32_t>(in.size() - d)) % 32;
        const bool reduced_axis = ((mask >> d) & 1) != 0 || ((mask >> from_end) & 1) != 0;
        if (!reduced_axis) {
            needed.push_back(in[d]);
        } else if (keep) {
            needed.push_back(1);
        }
    }
    // Every axis reduced without keeping them leaves one element.
    if (needed.empty()) {
        needed.push_back(1);
    }
    if (needed != out && !(product(needed) == 1 && product(out) == 1)) {
        v.fault("output " + text(out) + " reduced from " + text(in), text(needed));
    }
}

// Axis mask at 16; keepdims at 20 (reduce type 0) or 21 (types 2 to 7).
void reduce_a(layer_view& v) { reduced(v, static_cast<uint32_t>(v.field(16, 4)), v.field(20, 1) != 0); }
void reduce_b(layer_view& v) { reduced(v, static_cast<uint32_t>(v.field(16, 4)), v.field(21, 1) != 0); }

// Axis (int32) at 16, keepdims (uint32) at 20.
void arg(layer_view& v) {
    dims_list in;
    if (!v.input(0, in)) {
        return;
    }
    const int64_t axis = axis_of(v.field(16, 4), in.size());
    if (axis < 0) {
        v.fault("axis " + std::to_string(v.field(16, 4)) + " on input " + text(in), "an axis of the input");
        return;
    }
    reduced(v, 1u << axis, v.field(20, 4) != 0);
}

// Op codes as the layer op code table has them. Layers not listed here are
// not checked: LSTM (8) and GRU (10), whose records keep no shapes of their
// gates; FRAMER (23) and FLOW_CONTROL (68), incremental layers whose output
// walks a stream frame by frame.
constexpr layer_dimensions kLayerDimensions[] = {
    {0, "CONV", convolution, &kConvolution},
    {2, "RELU", same_elements, &kNoWindow},
    {3, "LOGSOFTMAX", same_elements, &kNoWindow},
    {5, "MAXPOOL", pool, &kMaxPool},
    {7, "RESHAPE", view_no_larger, &kNoWindow},
    {12, "TRANSPOSE", transpose, &kNoWindow},
    {14, "BATCHNORM", same_elements, &kNoWindow},
    {15, "QUANTIZE", same_elements, &kNoWindow},
    {16, "ELEMENTWISE_ADD", two_operands, &kNoWindow},
    {17, "MATMUL", matrix_product, &kNoWindow},
    {18, "ELEMENTWISE_DIV", two_operands, &kNoWindow},
    {20, "NOP", view_no_larger_than_all, &kNoWindow},
    {21, "REDUCE", reduce_a, &kNoWindow},
    {24, "SLICE", slice, &kNoWindow},
    {26, "SQUEEZE", view_no_larger, &kNoWindow},
    {27, "UNSQUEEZE", view_no_larger, &kNoWindow},
    {28, "ELEMENTWISE_MUL", two_operands, &kNoWindow},
    {29, "MAX", counted_operands, &kNoWindow},
    {30, "CONCAT", concat, &kNoWindow},
    {32, "SOFTMAX", same_elements, &kNoWindow},
    {33, "TANH", same_elements, &kNoWindow},
    {34, "REDUCE", reduce_b, &kNoWindow},
    {35, "CONV1D", convolution, &kConvolution1d},
    {36, "ELEMENTWISE_SUB", two_operands, &kNoWindow},
    {37, "POW", two_operands, &kNoWindow},
    {38, "CLIP", same_elements, &kNoWindow},
    {39, "SIGMOID", same_elements, &kNoWindow},
    {41, "GATHER", gather, &kNoWindow},
    {42, "LOG", same_elements, &kNoWindow},
    {43, "SQRT", same_elements, &kNoWindow},
    {47, "EXP", same_elements, &kNoWindow},
    {50, "GEMM", matrix_product, &kNoWindow},
    {52, "GLOBAL_AVERAGE_POOL", global_pool, &kNoWindow},
    {53, "AVGPOOL", pool, &kAveragePool},
    {54, "ARGMAX", arg, &kNoWindow},
    {55, "ARGMIN", arg, &kNoWindow},
    {57, "DECONV", transposed_convolution, &kTransposedConvolution},
    {58, "PAD", pad, &kNoWindow},
    {59, "PRELU", paired_slopes, &kNoWindow},
    {60, "MIN", counted_operands, &kNoWindow},
    {61, "FUSED_CONVOLUTION", convolution, &kFusedConvolution},
    {62, "FUSED_GEMM", matrix_product, &kNoWindow},
    {63, "FUSED_ELEM_ADD", two_operands, &kNoWindow},
    {64, "FUSED_ELEM_SUB", two_operands, &kNoWindow},
    {65, "FUSED_ELEM_MUL", two_operands, &kNoWindow},
    {66, "FUSED_ELEM_DIV", two_operands, &kNoWindow},
    {67, "FUSED_DECONV", transposed_convolution, &kFusedTransposedConvolution},
    {69, "FUSED_AVGPOOL", pool, &kFusedPool},
    {70, "FUSED_MAXPOOL", pool, &kFusedPool},
    {71, "LAYERNORM", same_elements, &kNoWindow},
};

// The faults of the layers whose row `taken` accepts, in layer order.
template <class Taken>
std::vector<std::string> faults_of(const zun_test_ixo_model& model, Taken taken) {
    std::vector<std::string> faults;
    for (size_t k = 0; k < model.layers.size() && k + 1 < model.io.size(); ++k) {
        const uint32_t op = model.layers[k].op_code;
        const auto row = std::find_if(std::begin(kLayerDimensions), std::end(kLayerDimensions),
                                      [op](const layer_dimensions& r) { return r.op_code == op; });
        if (row != std::end(kLayerDimensions) && taken(*row)) {
            layer_view view{model, k, model.layers[k], model.io[k + 1], *row, faults};
            row->check(view);
        }
    }
    return faults;
}

} // namespace

std::vector<std::string> zun_test_ixo_dimension_faults(const zun_test_ixo_model& model) {
    return faults_of(model, [](const layer_dimensions&) { return true; });
}

std::vector<std::string> zun_test_ixo_elementwise_faults(const zun_test_ixo_model& model) {
    return faults_of(model, [](const layer_dimensions& r) {
        return r.check == two_operands || r.check == counted_operands;
    });
}
