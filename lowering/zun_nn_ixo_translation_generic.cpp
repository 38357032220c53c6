// The layer builders of the simple operators (zun_nn_target_ixo_generic).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_generic_layers.h"
#include "lowering/records/ixo_layer_record.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/targets/zun_nn_target_ixo_generic.h"

namespace {

using translation = zun_nn_ixo_translation;
using builder = int (*)(zun_nn_target_ixo_generic& target, const zun_nn_node& node);

// Declared ahead of its definition because header_only calls it, while the table behind it can
// only be written once header_only and the other builders are known.
uint32_t layer_code(zun_nn_op_type op);

// ---- records ----

template <class Record>
const Record* properties_of(const zun_nn_node& node) {
    // The cast gives null both for a node without a property record and for one whose record has
    // another type, so one null test in a builder covers both cases and ends in
    // ZUN_NN_ERR_INVALID.
    return dynamic_cast<const Record*>(node.properties());
}

// The builders that need a tensor test this result for null before using it; reduce_a_layer and
// reduce_b_layer dereference it directly and rely on convert_to_reduce having made that test.
const zun_nn_tensor* input0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_INPUT, 0); }
const zun_nn_tensor* output0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

// A zero-filled Layer handed to the target as its layer record; null when
// memory runs out.
template <class Layer>
Layer* new_layer(zun_nn_target_ixo_generic& target) {
    ixo_layer_record record;
    Layer* layer = record.create<Layer>();
    if (layer != nullptr) {
        // The target owns the record from here on, while the builder keeps writing through
        // `layer`; this works only as long as moving a record does not relocate the layer inside
        // it. The target's previous layer is replaced at this point, which is why builders make
        // their input checks before calling new_layer wherever they can.
        target.set_ixo_layer(std::move(record));
    }
    return layer;
}

// The header of a layer of `code` for the target's node and index.
int fill_header(const zun_nn_target_ixo_generic& target, const zun_nn_node& node, ixo_op_layer_offline& header,
                uint32_t code, uint32_t n = 0) {
    // No extra flags are passed, so the header's flags come from the node and its annotation
    // alone. Of the builders here only convert_to_pad passes an `n`, the input rank; the others
    // leave it at 0.
    return translation::populate_layer_kind(node, header, code, n, 0, target.get_index());
}

// ---- values ----

bool quantized(const zun_nn_tensor& tensor) { return tensor.quantization().type != ZUN_NN_QUANT_NONE; }

template <class T>
uint32_t bits_of(T value) {
    static_assert(sizeof(T) == sizeof(uint32_t), "a four-byte value");
    uint32_t bits = 0;
    // Copying the bytes keeps the exact bit pattern without breaking the aliasing rules: 1.0f
    // gives 0x3F800000.
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The Q factors of the input's and the output's scales when the input is
// quantized (the failures ORed); both 0 and 0 for an unquantized input.
int io_q_factors(const zun_nn_tensor& input, const zun_nn_tensor& output, uint8_t& input_q, uint8_t& output_q) {
    input_q = 0;
    output_q = 0;
    // The input alone decides: a quantized output behind an unquantized input still gets factor 0,
    // and a quantized input makes the output's scale be converted too.
    if (!quantized(input)) {
        return ZUN_NN_SUCCESS;
    }
    // The plain | runs both conversions even when the first fails. A combined status can be a mix
    // of codes (2 | 5 gives 7), so callers should compare it with ZUN_NN_SUCCESS and not with one
    // particular error.
    return ixo_nn_helper::convert_quant_to_q_factor(input.quantization(), input_q) |
           ixo_nn_helper::convert_quant_to_q_factor(output.quantization(), output_q);
}

// Bit (axis mod 32, the non-negative remainder) for every axis; false for an
// axis above 31.
bool axis_mask(const std::vector<int32_t>& axes, uint32_t& mask) {
    mask = 0;
    for (int32_t axis : axes) {
        // On this exit `mask` may already hold the bits of earlier axes, so it must not be used
        // after false.
        if (axis > 31) {
            return false;
        }
        // Going through unsigned makes the remainder of a negative axis well defined: -2 becomes
        // 0xFFFFFFFE, and its low five bits are 30. Axes {1, 3} give 0b1010, a repeated axis sets
        // the same bit again, and an empty list leaves 0.
        mask |= 1u << (static_cast<uint32_t>(axis) & 31u);
    }
    return true;
}

// The fill value on the input's grid. A clamped value warns and counts as
// success; any other failure leaves `q` alone and is returned.
int fill_on_grid(const zun_nn_quant& quant, float value, int& q) {
    const int status = quant.quantize(value, q);
    if (status == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn("pad value saturation!");
        return ZUN_NN_SUCCESS;
    }
    return status;
}

// A clip bound on the input's grid: value / scale - offset in single
// precision, rounded half away from zero and saturated to int32 (an infinite
// bound stays the end of the range). False for NaN.
bool clip_on_grid(const zun_nn_quant_tf& encoding, float value, uint32_t& bits) {
    // The offset is the negated zero point, hence the subtraction: with scale 0.5 and offset -10,
    // the bound 6.0 becomes 12 + 10 = 22.
    const float grid = std::round(value / encoding.scale - static_cast<float>(encoding.offset));
    if (std::isnan(grid)) {
        return false;
    }
    int32_t q = 0;
    // The range is tested in float before the cast, because converting an out-of-range float to
    // int32 is undefined. 2^31 is exact in float but the largest int32 is not, so the upper test
    // is >= 2^31; -2^31 itself fits, so the lower test is strict.
    if (grid >= 2147483648.0f) {
        q = std::numeric_limits<int32_t>::max();
    } else if (grid < -2147483648.0f) {
        q = std::numeric_limits<int32_t>::min();
    } else {
        q = static_cast<int32_t>(grid);
    }
    bits = static_cast<uint32_t>(q);
    return true;
}

// ---- builders ----

int header_only(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    // Needs neither tensors nor a property record. The operators sharing this builder differ only
    // in their code, which is looked up from the node's operator.
    ixo_header_layer* layer = new_layer<ixo_header_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return fill_header(target, node, layer->header, layer_code(node.op_type()));
}

// Shared by ARGMAX and ARGMIN, whose layers differ only in the header's code. The property record
// is checked first, so a node without one leaves the target's layer alone.
int arg_layer(zun_nn_target_ixo_generic& target, const zun_nn_node& node, uint32_t code) {
    const auto* arg = properties_of<zun_nn_arg_min_max_properties>(node);
    if (arg == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_arg_layer* layer = new_layer<ixo_arg_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->axis = arg->axis();
    layer->keepdims = arg->keepdims() ? 1 : 0;
    return fill_header(target, node, layer->header, code);
}

// Shared by SQUEEZE and UNSQUEEZE. The mask is built into a local before the layer exists, so an
// axis above 31 is refused without replacing the target's layer.
int axis_mask_layer(zun_nn_target_ixo_generic& target, const zun_nn_node& node, uint32_t code) {
    const auto* squeeze = properties_of<zun_nn_squeeze_properties>(node);
    uint32_t mask = 0;
    if (squeeze == nullptr || !axis_mask(squeeze->multi_axis(), mask)) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_axis_mask_layer* layer = new_layer<ixo_axis_mask_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->axis_mask = mask;
    return fill_header(target, node, layer->header, code);
}

// Reduce types 2 to 7 and the accelerator's kind of each; 0 for the types
// the second reduce layer does not take.
constexpr uint8_t kReduceSubKinds[] = {0, 0, 6, 3, 5, 1, 2, 4};
// convert_to_reduce sends this type to reduce_a_layer before it looks at kReduceSubKinds, so the
// table's entry 0 does not decide its fate.
constexpr int32_t kReduceTypeA = 0;
constexpr int32_t kReduceSumOfSquares = 6;  // keeps the Q factor of the squared range
// The last index of kReduceSubKinds and the bound tested before the table is read; the two must
// change together.
constexpr int32_t kReduceMax = 7;

// The caller has checked that input 0 and output 0 exist and has built the mask. The layer belongs
// to the target before the Q factors are computed, so a refusal below leaves a layer whose header
// has not been filled.
int reduce_a_layer(zun_nn_target_ixo_generic& target, const zun_nn_node& node, uint32_t mask, bool keepdims) {
    ixo_reduce_a_layer* layer = new_layer<ixo_reduce_a_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->axis_mask = mask;
    layer->keepdims = keepdims ? 1 : 0;
    const zun_nn_tensor& input = *input0(node);
    const zun_nn_tensor& output = *output0(node);
    if (io_q_factors(input, output, layer->input_q, layer->output_q) != ZUN_NN_SUCCESS) {
        // Only the pipeline for float data reaches here: it cannot requantize
        // the mean's 32-bit operands onto the power of two.
        uint8_t q = 0;
        // The combined status does not tell which tensor failed, so the input is converted once
        // more into a scratch value. If that succeeds, the output must be the one to name in the
        // message.
        const bool input_held = ixo_nn_helper::convert_quant_to_q_factor(input.quantization(), q) == ZUN_NN_SUCCESS;
        const zun_nn_tensor& off = input_held ? output : input;
        const zun_nn_quant_tf& grid = off.quantization().encoding;
        return target.refuse("the mean's layer reads and writes a power-of-two scale with offset 0, and its " +
                             std::string(input_held ? "output " : "input ") + off.name() + " is " +
                             zun_nn_refusal::data_type_name(off.get_data_type()) + " on scale " +
                             zun_nn_refusal::value_text(grid.scale) + " with offset " +
                             std::to_string(grid.offset) +
                             ", which the float pipeline cannot requantize; hand the network's float inputs over "
                             "quantized");
    }
    return fill_header(target, node, layer->header, IXO_OP_REDUCE_A);
}

// `type` must already have passed convert_to_reduce's check, since it indexes kReduceSubKinds
// without another test; the caller has also checked both tensors.
int reduce_b_layer(zun_nn_target_ixo_generic& target, const zun_nn_node& node, uint32_t mask, bool keepdims,
                   int32_t type) {
    ixo_reduce_b_layer* layer = new_layer<ixo_reduce_b_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const zun_nn_tensor& input = *input0(node);
    const zun_nn_tensor& output = *output0(node);
    layer->axis_mask = mask;
    layer->sub_kind = kReduceSubKinds[type];
    layer->keepdims = keepdims ? 1 : 0;
    int status = ZUN_NN_SUCCESS;
    // Only types 6 and 7 carry Q factors. For types 2 to 5 the fields keep the zeros of the
    // zero-filled record, even on quantized input.
    if (type >= kReduceSumOfSquares && quantized(input)) {
        status |= io_q_factors(input, output, layer->input_q, layer->output_q);
    }
    // The default for the square's factor is the output's own, which is also what type 7 keeps; a
    // quantized type 6 replaces it below.
    layer->square_q = layer->output_q;
    if (type == kReduceSumOfSquares && quantized(input)) {
        const zun_nn_quant& quant = output.quantization();
        const float fmin = quant.encoding.fmin;
        const float fmax = quant.encoding.fmax;
        float q = 1.0f;
        status |= zun_nn_helper::get_optimal_q_factor(quant.get_data_type(), fmin * fmin, fmax * fmax, q);
        // `q` is a step size and the record stores its negative exponent: a step of 1/128 gives
        // log2(128) = 7. The initial 1.0 corresponds to exponent 0. The cast to int drops any
        // fraction, so the result is exact only for powers of two.
        layer->square_q = static_cast<uint8_t>(static_cast<int>(std::log2(1.0 / static_cast<double>(q))));
    }
    return status | fill_header(target, node, layer->header, IXO_OP_REDUCE_B);
}

// Whether an edge pad leaves the batch and the channels alone: the layer
// repeats borders of a rank-4 tensor's spatial dimensions only. Batch and
// channels are where the input's annotation places them (a host graph keeps
// its channels last); without an annotation, dimensions 0 and 1.
bool edge_pads_spatial_only(const zun_nn_node& node, const zun_nn_padding& padding, int rank) {
    // The rank test comes first because the lookups below index the pad list. convert_to_pad has
    // already made sure that the list has one pair per dimension.
    if (rank != IXO_PAD_LAYER_MAX_RANK) {
        return false;
    }
    constexpr int kDataPort = 0;
    for (int logical : {0, 1}) {
        const int annotated = node.get_dim_index(kDataPort, logical);
        // A missing or out-of-range annotation falls back to the logical index. With channels
        // last, logical 1 sits at position 3, so pairs 0 and 3 must be zero and pads (0,0), (1,1),
        // (1,1), (0,0) are accepted.
        const int index = annotated >= 0 && annotated < rank ? annotated : logical;
        if (padding.pads[static_cast<size_t>(index)] != std::make_pair(0, 0)) {
            return false;
        }
    }
    return true;
}

// ---- the routing table ----

struct convert_row {
    zun_nn_op_type op;
    uint32_t code;  // the layer op code
    builder build;
};

// One row per operator that gets a layer here. The code column is read only through layer_code, by
// header_only and convert_to_qmn; the other builders name their code themselves, so changing their
// row's code alone does not change the layer they write.
constexpr convert_row kConvertRows[] = {
    {NOP, IXO_OP_NOP, header_only},
    {RELU, IXO_OP_RELU, header_only},
    {SIGMOID, IXO_OP_SIGMOID, header_only},
    {TANH, IXO_OP_TANH, header_only},
    {GLOBAL_AVERAGE_POOL, IXO_OP_GLOBAL_AVERAGE_POOL, header_only},
    {AVGPOOL, IXO_OP_AVGPOOL, &translation::convert_to_avgpool},
    {MAXPOOL, IXO_OP_MAXPOOL, &translation::convert_to_maxpool},
    {LOGSOFTMAX, IXO_OP_LOGSOFTMAX, &translation::convert_to_softmax},
    {LOG, IXO_OP_LOG, &translation::convert_to_qmn},
    {SQRT, IXO_OP_SQRT, &translation::convert_to_qmn},
    {EXP, IXO_OP_EXP, &translation::convert_to_qmn},
    {ARGMAX, IXO_OP_ARGMAX, &translation::convert_to_argmax},
    {ARGMIN, IXO_OP_ARGMIN, &translation::convert_to_argmin},
    {SQUEEZE, IXO_OP_SQUEEZE, &translation::convert_to_squeeze},
    {UNSQUEEZE, IXO_OP_UNSQUEEZE, &translation::convert_to_unsqueeze},
    {CLIP, IXO_OP_CLIP, &translation::convert_to_clip},
    // IXO_OP_REDUCE_B for reduce types 2 to 7.
    {REDUCE, IXO_OP_REDUCE_A, &translation::convert_to_reduce},
    {PAD, IXO_OP_PAD, &translation::convert_to_pad},
};

// Lookup is by operator, so a second row for the same one would be ambiguous; this stops it at
// compile time.
static_assert(zun_nn_op_rows_distinct(kConvertRows), "every convert row must name a distinct operator");

// Both lookups are derived from the same rows, so an operator's builder and code cannot drift
// apart.
constexpr zun_nn_op_index<builder> kBuilders = zun_nn_op_rows_index(kConvertRows, &convert_row::build);
constexpr zun_nn_op_index<uint32_t> kCodes = zun_nn_op_rows_index(kConvertRows, &convert_row::code);

uint32_t layer_code(zun_nn_op_type op) { return zun_nn_op_rows_find(kCodes, op); }

}  // namespace

int zun_nn_ixo_translation::convert(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    const builder build = zun_nn_op_rows_find(kBuilders, node.op_type());
    // Success does not prove that a layer was made: for an operator without a row the target keeps
    // whatever layer it had.
    return build != nullptr ? build(target, node) : ZUN_NN_SUCCESS;
}

int zun_nn_ixo_translation::convert_to_avgpool(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    const auto* pool = properties_of<zun_nn_pool_properties>(node);
    if (input0(node) == nullptr || output0(node) == nullptr || pool == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape kernel;
    zun_nn_tensor_shape stride;
    zun_nn_tensor_shape dilation;
    // get_pool_properties leaves the pads untouched for NONE and VALID padding, yet the loop below
    // reads three entries of each, so they must start as three zeros.
    zun_nn_tensor_shape before(3, 0);
    zun_nn_tensor_shape after(3, 0);
    ZUN_RETURN_IF_ERROR(get_pool_properties(*pool, kernel, stride, dilation, before, after));
    ixo_avgpool_layer* layer = new_layer<ixo_avgpool_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The number of window dimensions comes from the original list, because the filled-up triple
    // always has three entries: a kernel {3, 2} is stored as 1, 3, 2 with kernel_dims 2.
    layer->kernel_dims = static_cast<uint32_t>(pool->kernel().size());
    layer->include_padding = pool->include_padding() ? 1 : 0;
    for (size_t i = 0; i < 3; ++i) {
        layer->kernel[i] = static_cast<uint32_t>(kernel[i]);
        layer->stride[i] = static_cast<uint32_t>(stride[i]);
        layer->pad_before[i] = static_cast<uint32_t>(before[i]);
        layer->pad_after[i] = static_cast<uint32_t>(after[i]);
    }
    return fill_header(target, node, layer->header, IXO_OP_AVGPOOL);
}

int zun_nn_ixo_translation::convert_to_maxpool(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    const auto* pool = properties_of<zun_nn_pool_properties>(node);
    const zun_nn_tensor* input = input0(node);
    if (input == nullptr || output0(node) == nullptr || pool == nullptr || pool->kernel().empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Tested before the window is copied and read, so the message names max pooling.
    if (pool->kernel().size() > 2) {
        zun_nn_logging::error("3D maxpool is not supported");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The pad pairs count whatever the padding type: read them as custom
    // pads, from the end of the list.
    zun_nn_pool_properties window = *pool;
    // Only the copy is changed; the node keeps its padding type. Reading as CUSTOM also means that
    // SAME is not refused here and that both pad triples are always written, so unlike in
    // convert_to_avgpool they can start empty. Pairs (1,1), (2,2) give before = (0, 1, 2).
    window.padding().type = ZUN_NN_PADDING_CUSTOM;
    zun_nn_tensor_shape kernel;
    zun_nn_tensor_shape stride;
    zun_nn_tensor_shape dilation;
    zun_nn_tensor_shape before;
    zun_nn_tensor_shape after;
    ZUN_RETURN_IF_ERROR(get_pool_properties(window, kernel, stride, dilation, before, after));
    // The record's pad pairs are 16-bit: a wider pad is refused, never cut.
    for (size_t i = 0; i < 3; ++i) {
        // Widening to 64 bits first keeps std::abs defined for the smallest int. The test is
        // symmetric, so a pad of -32768 is refused as well.
        const int64_t widest = std::max(std::abs(int64_t{before[i]}), std::abs(int64_t{after[i]}));
        if (widest > std::numeric_limits<int16_t>::max()) {
            return zun_nn_refusal::unheld(
                node, "its max pool record holds pads up to " + std::to_string(std::numeric_limits<int16_t>::max()),
                "pad", widest);
        }
    }
    ixo_maxpool_layer* layer = new_layer<ixo_maxpool_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The header's status is kept rather than returned at once, so the body is filled in either
    // case and the status is merged into the result at the end.
    const int header = fill_header(target, node, layer->header, IXO_OP_MAXPOOL);
    layer->kernel_dims = static_cast<uint32_t>(pool->kernel().size());
    for (size_t i = 0; i < 3; ++i) {
        layer->kernel[i] = static_cast<uint32_t>(kernel[i]);
        layer->stride[i] = static_cast<uint32_t>(stride[i]);
        layer->dilation[i] = static_cast<uint32_t>(dilation[i]);
        layer->pads[i] = {static_cast<int16_t>(before[i]), static_cast<int16_t>(after[i])};
    }
    const float fill = pool->padding().value;
    // The fill field has two forms, chosen by the input: four bytes of float for unquantized data,
    // or a 16-bit grid value in the first two bytes, with the bytes after it left zero by the
    // zero-filled record.
    if (!quantized(*input)) {
        std::memcpy(layer->pad_value, &fill, sizeof(fill));
        return header;
    }
    int q = 0;
    const int status = fill_on_grid(input->quantization(), fill, q);
    const int16_t q16 = static_cast<int16_t>(q);
    std::memcpy(layer->pad_value, &q16, sizeof(q16));
    return status | header;
}

int zun_nn_ixo_translation::convert_to_softmax(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    const auto* softmax = properties_of<zun_nn_softmax_properties>(node);
    const zun_nn_tensor* input = input0(node);
    const zun_nn_tensor* output = output0(node);
    if (input == nullptr || output == nullptr || softmax == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The sum is done in 64 bits so that no axis can overflow it. With rank 4, axis -1 becomes 3,
    // while -5 becomes -1 and is refused below; the upper limit of 255 is what the cast to one
    // byte can hold.
    const int64_t axis = softmax->axis() < 0 ? int64_t{softmax->axis()} + output->rank() : softmax->axis();
    if (axis < 0 || axis > 255) {
        return ZUN_NN_ERR_INVALID;
    }
    // The comparison is exact, so 0.999 is refused, and so is NaN. It comes before new_layer, so
    // the refusal leaves the target's layer alone.
    if (softmax->scaling() != 1.0f) {
        return target.refuse(zun_nn_softmax_properties::beta_without_field(softmax->scaling(), "log-softmax"));
    }
    ixo_softmax_layer* layer = new_layer<ixo_softmax_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->axis = static_cast<uint8_t>(axis);
    const int status = io_q_factors(*input, *output, layer->input_q, layer->output_q);
    // The header is filled even when a Q factor failed, and the ORed result still reports that
    // failure.
    return status | fill_header(target, node, layer->header, IXO_OP_LOGSOFTMAX);
}

int zun_nn_ixo_translation::convert_to_qmn(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    const zun_nn_tensor* input = input0(node);
    const zun_nn_tensor* output = output0(node);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t code = layer_code(node.op_type());
    // The code comes from the routing table by operator. The method is public and can be called
    // with any node, so this keeps operators of other layer kinds from getting a Q-factor record.
    if (code != IXO_OP_LOG && code != IXO_OP_SQRT && code != IXO_OP_EXP) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ixo_qfactor_layer* layer = new_layer<ixo_qfactor_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const int status = io_q_factors(*input, *output, layer->input_q, layer->output_q);
    return status | fill_header(target, node, layer->header, code);
}

int zun_nn_ixo_translation::convert_to_argmax(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    return arg_layer(target, node, IXO_OP_ARGMAX);
}

int zun_nn_ixo_translation::convert_to_argmin(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    return arg_layer(target, node, IXO_OP_ARGMIN);
}

int zun_nn_ixo_translation::convert_to_squeeze(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    return axis_mask_layer(target, node, IXO_OP_SQUEEZE);
}

int zun_nn_ixo_translation::convert_to_unsqueeze(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    return axis_mask_layer(target, node, IXO_OP_UNSQUEEZE);
}

int zun_nn_ixo_translation::convert_to_clip(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    const auto* clip = properties_of<zun_nn_clip_properties>(node);
    const zun_nn_tensor* input = input0(node);
    if (clip == nullptr || input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_float_range& range = clip->clip_range();
    // The float patterns are the default and both are replaced for a quantized input. No field set
    // here tells the two forms apart; the input's quantization decides how the bits are to be
    // read.
    uint32_t min_bits = bits_of(range.min);
    uint32_t max_bits = bits_of(range.max);
    if (quantized(*input)) {
        const zun_nn_quant_tf& encoding = input->quantization().encoding;
        // With scale 0.5 and offset 0, the range 0 to 6 becomes 0 to 12. Both bounds are settled
        // before the layer is made, so a NaN leaves the target's layer alone.
        if (!clip_on_grid(encoding, range.min, min_bits) || !clip_on_grid(encoding, range.max, max_bits)) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    ixo_clip_layer* layer = new_layer<ixo_clip_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->min_bits = min_bits;
    layer->max_bits = max_bits;
    return fill_header(target, node, layer->header, IXO_OP_CLIP);
}

int zun_nn_ixo_translation::convert_to_reduce(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    const auto* reduce = properties_of<zun_nn_reduce_properties>(node);
    uint32_t mask = 0;
    // The order matters: axis_mask reads from `reduce` and may run only after the null test.
    if (input0(node) == nullptr || output0(node) == nullptr || reduce == nullptr ||
        !axis_mask(reduce->multi_axis(), mask)) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t type = reduce->reduce_type();
    if (type == kReduceTypeA) {
        return reduce_a_layer(target, node, mask, reduce->keepdims());
    }
    // The bounds must be tested before the table is read. Type 1 lies within them but has entry 0,
    // so it is refused like -1 or 8.
    if (type < 0 || type > kReduceMax || kReduceSubKinds[type] == 0) {
        return target.refuse("the model format has no layer for reduce type " + std::to_string(type));
    }
    return reduce_b_layer(target, node, mask, reduce->keepdims(), type);
}

int zun_nn_ixo_translation::convert_to_pad(zun_nn_target_ixo_generic& target, const zun_nn_node& node) {
    // The cast goes to the interface and not to one concrete record, so any property record that
    // implements it can supply the padding.
    const auto* padded = dynamic_cast<const zun_nn_padding_interface*>(node.properties());
    const zun_nn_tensor* input = input0(node);
    if (input == nullptr || output0(node) == nullptr || padded == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_padding& padding = padded->padding();
    const int rank = input->rank();
    // The equal-length test is what lets the loop below and edge_pads_spatial_only index the pad
    // list by dimension.
    if (rank < 1 || rank > IXO_PAD_LAYER_MAX_RANK || padding.pads.size() != static_cast<size_t>(rank)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    constexpr int32_t kConstantMode = 0;
    constexpr int32_t kMode2 = 2;
    if (padding.mode != kConstantMode && padding.mode != kMode2) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Must stay after the rank and length checks, because the helper indexes the pad list.
    if (padding.mode == kMode2 && !edge_pads_spatial_only(node, padding, rank)) {
        return target.refuse("edge padding repeats the border of the spatial dimensions only; it cannot pad "
                             "the batch or the channels, nor a tensor of rank other than 4");
    }
    ixo_pad_layer* layer = new_layer<ixo_pad_layer>(target);
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The layer numbers its modes differently from the IR: IR mode 2 is stored as 1, and constant
    // mode as 0.
    layer->mode = padding.mode == kMode2 ? 1 : 0;
    int status = ZUN_NN_SUCCESS;
    if (quantized(*input)) {
        int q = 0;
        status = fill_on_grid(input->quantization(), padding.value, q);
        // The cast keeps the two's complement pattern, so a grid value of -5 is stored as
        // 0xFFFFFFFB.
        layer->value_bits = static_cast<uint32_t>(q);
    } else {
        layer->value_bits = bits_of(padding.value);
    }
    // Pairs stay in the tensor's own dimension order, and only the first `rank` of them are
    // written; the same rank goes to fill_header below, where it can determine the record size.
    for (int i = 0; i < rank; ++i) {
        layer->pads[i][0] = padding.pads[static_cast<size_t>(i)].first;
        layer->pads[i][1] = padding.pads[static_cast<size_t>(i)].second;
    }
    return status | fill_header(target, node, layer->header, IXO_OP_PAD, static_cast<uint32_t>(rank));
}
