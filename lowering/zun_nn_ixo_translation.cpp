/*
 * Converts IR tensors, quantization, shapes, pooling windows and nodes into the codes and fields
 * that iXO records use. The conversions keep no state: they consult the constant tables below,
 * write through reference arguments and report a status, while the small lookups return their
 * value directly. populate_layer_kind finds a record's size and variant and passes them to
 * populate_layer. get_ixo_dims_form and holds_channel_block consult the same table of blocked
 * layouts, so a check made in advance agrees with the later conversion.
 */
#include "lowering/zun_nn_ixo_translation.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// ---- data types ----

struct data_type_row {
    zun_nn_data_type ir;
    ixo_data_type code;
};

// The codes on the right also index kElementBytes, so a type added here needs an entry there, or
// its element size reads as 0.
constexpr data_type_row kDataTypeRows[] = {
    {ZUN_NN_FLOAT32, IXO_DT_FLOAT32}, {ZUN_NN_UINT8, IXO_DT_UINT8},   {ZUN_NN_INT8, IXO_DT_INT8},
    {ZUN_NN_UINT16, IXO_DT_UINT16},   {ZUN_NN_INT16, IXO_DT_INT16},   {ZUN_NN_INT32, IXO_DT_INT32},
    {ZUN_NN_INT64, IXO_DT_INT64},     {ZUN_NN_FLOAT16, IXO_DT_FLOAT16}, {ZUN_NN_INT4, IXO_DT_INT4},
    {ZUN_NN_UINT4, IXO_DT_UINT4},
};

// Element bytes by code: as a record made from an IR tensor stores them, and
// as an explicitly made record does (four-bit codes have no byte size there).
struct element_bytes_row {
    uint8_t from_tensor;
    uint8_t created;
};

// The position in the table is the code, so rows cannot be reordered or dropped; codes without a
// size keep a row of zeros to hold their place.
constexpr element_bytes_row kElementBytes[] = {
    {0, 0},  // 0: no type
    {4, 4},  // 1 FLOAT32
    {1, 1},  // 2 UINT8
    {1, 1},  // 3 INT8
    {2, 2},  // 4 UINT16
    {2, 2},  // 5 INT16
    {4, 4},  // 6 INT32
    {8, 8},  // 7 INT64
    {0, 0},  // 8
    {0, 0},  // 9
    {2, 2},  // 10 FLOAT16
    {8, 8},  // 11
    {4, 4},  // 12
    {8, 8},  // 13
    {1, 0},  // 14 INT4
    {1, 0},  // 15 UINT4
};
constexpr uint32_t kCodeCount = sizeof(kElementBytes) / sizeof(kElementBytes[0]);

// ---- channel-blocked dims forms ----

enum channel_rule : uint8_t {
    CHANNELS_EQUAL_BLOCK,  // the channel count equals the block size
    CHANNELS_MULTIPLE_OF_8,
};

// A blocked layout of `bits`-wide elements with a block size in
// [block_min, block_max] gets `code` when its channel count follows `rule`;
// rows of one width are tried in order.
struct blocked_form_row {
    int32_t bits;
    int32_t block_min;
    int32_t block_max;
    channel_rule rule;
    uint32_t code;
};

// Two 16-bit rows share block 4 and are told apart by the channel count: 8 channels match the
// multiple-of-8 row, while 4 channels fail it and match the equal-block row after it.
constexpr blocked_form_row kBlockedForms[] = {
    {32, 8, 8, CHANNELS_MULTIPLE_OF_8, IXO_DIMS_FORM_CHANNEL_BLOCK_8},
    {16, 1, 3, CHANNELS_EQUAL_BLOCK, IXO_DIMS_FORM_CHANNEL_INNERMOST},
    {16, 4, 4, CHANNELS_MULTIPLE_OF_8, IXO_DIMS_FORM_CHANNEL_BLOCK_4},
    {16, 4, 4, CHANNELS_EQUAL_BLOCK, IXO_DIMS_FORM_CHANNEL_INNERMOST},
    {8, 1, 4, CHANNELS_EQUAL_BLOCK, IXO_DIMS_FORM_CHANNEL_INNERMOST},
    {8, 8, 8, CHANNELS_MULTIPLE_OF_8, IXO_DIMS_FORM_CHANNEL_BLOCK_8},
};

bool blocked_width(int32_t bits) { return bits == 8 || bits == 16 || bits == 32; }

// What the rows above accept, per width, for the refusal of a blocked
// layout they do not.
struct blocked_width_row {
    int32_t bits;
    const char* accepted;
};

// These texts restate kBlockedForms by hand, so a change to that table needs the same change here,
// or the error message names the wrong blocks.
constexpr blocked_width_row kBlockedWidths[] = {
    {32, "a block of 8 over a multiple of 8 channels"},
    {16, "a block of 1 to 4 holding all the channels, or of 4 over a multiple of 8 channels"},
    {8, "a block of 1 to 4 holding all the channels, or of 8 over a multiple of 8 channels"},
};

const char* accepted_blocks(int32_t bits) {
    for (const blocked_width_row& row : kBlockedWidths) {
        if (row.bits == bits) {
            return row.accepted;
        }
    }
    return "no channel block";
}

std::string order_text(const std::vector<int32_t>& order) {
    std::string text;
    for (int32_t entry : order) {
        // The separator goes in front of later entries only, so the order 0, 2, 3, 1 prints as (0
        // 2 3 1) and an empty order as ().
        text += (text.empty() ? "" : " ") + std::to_string(entry);
    }
    return "(" + text + ")";
}

// Says which tensor has a blocked layout no record can hold, and why.
int refuse_blocked_layout(const zun_nn_tensor& tensor, int64_t channels) {
    const zun_nn_data_layout& layout = tensor.storage().layout;
    const std::string held =
        channels < 0 ? std::string("no channel dimension") : std::to_string(channels) + " channels";
    zun_nn_logging::error(
        "tensor %s cannot be written in layout %s with channel block %d of %d-bit elements: it has %s, and "
        "%d-bit elements take %s",
        tensor.name().c_str(), order_text(layout.order).c_str(), static_cast<int>(layout.channel_block),
        static_cast<int>(layout.element_bits), held.c_str(), static_cast<int>(layout.element_bits),
        accepted_blocks(layout.element_bits));
    return ZUN_NN_ERR_UNSUPPORTED;
}

bool channels_follow(channel_rule rule, int64_t channels, int32_t block) {
    return rule == CHANNELS_EQUAL_BLOCK ? channels == block : channels % 8 == 0;
}

// The row of a blocked layout the record takes; null for none.
const blocked_form_row* blocked_form(int32_t bits, int32_t block, int64_t channels) {
    for (const blocked_form_row& row : kBlockedForms) {
        if (row.bits == bits && block >= row.block_min && block <= row.block_max &&
            channels_follow(row.rule, channels, block)) {
            return &row;
        }
    }
    return nullptr;
}

// ---- quantization ----

constexpr float kMantissaTarget = 1073741824.0f;  // 2^30

// Mantissa 1 with shift 0 stands for a scale of exactly 1, that is 1 / 2^0.
void unscaled(int& mantissa, int& shift) {
    mantissa = 1;
    shift = 0;
}

// ---- shapes ----

template <class Element>
int copy_shape(Element* array, int n, const zun_nn_tensor_shape& shape) {
    // The shape may be longer than n, in which case its first n entries are taken. A negative n
    // passes this test and is caught by the range check after it.
    if (static_cast<int64_t>(shape.size()) < n) {
        return ZUN_NN_ERR_INVALID;
    }
    if (n < 1 || n > IXO_TENSOR_MAX_RANK) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (array == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A value the element cannot hold is refused, never stored cut.
    for (int i = 0; i < n; ++i) {
        const int32_t value = shape[static_cast<size_t>(i)];
        if (value < std::numeric_limits<Element>::min() || value > std::numeric_limits<Element>::max()) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    // Writing starts only once all n values have passed, so a refusal leaves the array as it was:
    // {1, 300} into uint8_t elements stores nothing, not even the 1.
    for (int i = 0; i < n; ++i) {
        array[i] = static_cast<Element>(shape[static_cast<size_t>(i)]);
    }
    return ZUN_NN_SUCCESS;
}

// The dimension of the port's tensor (of rank `rank`) that holds the logical
// dimension, by the port's shape annotation (a negative entry counts from the
// rank); -1 when the annotation has none.
int annotated_dim(zun_nn_node& node, zun_nn_port_type type, int index, size_t logical_dim, int rank) {
    zun_nn_shape_annotation annotation;
    if (node.get_shape_annotation(type, index, annotation) != ZUN_NN_SUCCESS ||
        logical_dim >= annotation.order.size()) {
        return -1;
    }
    const int64_t dim = annotation.order[logical_dim];
    // With rank 4 an entry of -1 resolves to 3, while -5 resolves to -1 and so reads as absent.
    const int64_t resolved = dim < 0 ? dim + rank : dim;
    return resolved >= 0 ? static_cast<int>(resolved) : -1;
}

// The product of the shape's first `rank` entries, skipping the dimensions
// `skip_a` and `skip_b`, times `start`; false when it leaves the int range.
bool product_except(int64_t start, const zun_nn_tensor_shape& shape, int rank, int skip_a, int skip_b,
                    int& result) {
    int64_t product = start;
    for (int i = 0; i < rank; ++i) {
        // A skip index of -1 matches no dimension, so one the annotation lacks leaves the product
        // whole.
        if (i == skip_a || i == skip_b) {
            continue;
        }
        // The range is tested after each factor, so a later 0 cannot rescue a product that has
        // already left it: 70000 x 70000 x 0 is refused. On failure `result` is not written.
        if (__builtin_mul_overflow(product, static_cast<int64_t>(shape[static_cast<size_t>(i)]), &product) ||
            product > std::numeric_limits<int>::max() || product < std::numeric_limits<int>::min()) {
            return false;
        }
    }
    result = static_cast<int>(product);
    return true;
}

// ---- pooling ----

// The entry at `index`, or 1 where the list has none.
int32_t entry_or_one(const std::vector<int>& list, int64_t index) {
    return index >= 0 && index < static_cast<int64_t>(list.size()) ? list[static_cast<size_t>(index)] : 1;
}

// (1, list[n-2] when the list has two or more entries else 1, list[n-1])
// for a window of n dimensions.
zun_nn_tensor_shape window_triple(const std::vector<int>& list, int64_t n) {
    // A one-dimensional window {3} becomes (1, 1, 3) and a two-dimensional {2, 3} becomes (1, 2,
    // 3). An empty stride or dilation list becomes (1, 1, 1), which means no effect.
    return {1, list.size() >= 2 ? entry_or_one(list, n - 2) : 1, entry_or_one(list, n - 1)};
}

using pad_pairs = std::vector<std::pair<int32_t, int32_t>>;

// The (depth, height, width) pads of one side, from the end of the pair list;
// a missing pair gives 0.
template <class Side>
zun_nn_tensor_shape pads_from_end(const pad_pairs& pairs, Side side) {
    zun_nn_tensor_shape pads(3, 0);
    const int64_t count = static_cast<int64_t>(pairs.size());
    for (int64_t p = 0; p < 3; ++p) {
        // Aligning at the end makes the last pair the width. Pairs (1, 2) and (3, 4) give (0, 1,
        // 3) for the first side and (0, 2, 4) for the second; with more than three pairs the
        // leading ones are ignored.
        const int64_t index = count - 3 + p;
        if (index >= 0) {
            pads[static_cast<size_t>(p)] = side(pairs[static_cast<size_t>(index)]);
        }
    }
    return pads;
}

}  // namespace

const zun_nn_op_type zun_nn_ixo_translation::super_ops[8] = {
    FUSED_CONVOLUTION, FUSED_GEMM, FUSED_ELEM_MUL, FUSED_ELEM_DIV,
    FUSED_ELEM_ADD,    FUSED_ELEM_SUB, FUSED_AVGPOOL, FUSED_MAXPOOL,
};

// ---- data types ----

int zun_nn_ixo_translation::convert_to_ixo_dt(zun_nn_data_type type, uint32_t& code) {
    for (const data_type_row& row : kDataTypeRows) {
        if (row.ir == type) {
            code = row.code;
            return ZUN_NN_SUCCESS;
        }
    }
    // No row matched and `code` keeps its earlier value, so the status has to be checked before
    // the code is used.
    zun_nn_logging::error("Tried to convert invalid ZUN datatype to iXO!");
    return ZUN_NN_ERR_INVALID;
}

uint32_t zun_nn_ixo_translation::get_ixo_elem_size(uint32_t code) {
    // A 4-bit type counts as one byte here but as 0 in get_ixo_creation_elem_size, so the two are
    // not interchangeable. Codes past the table give 0 instead of reading beyond it.
    return code < kCodeCount ? kElementBytes[code].from_tensor : 0;
}

uint32_t zun_nn_ixo_translation::get_ixo_creation_elem_size(uint32_t code) {
    return code < kCodeCount ? kElementBytes[code].created : 0;
}

// ---- quantization ----

int zun_nn_ixo_translation::convert_to_ixo_quant(const zun_nn_quant& quant, int& zero, int& mantissa, int& shift) {
    // An unquantized tensor's encoding holds NaN: it must never reach the
    // scale arithmetic below.
    if (quant.type == ZUN_NN_QUANT_NONE) {
        zero = 0;
        unscaled(mantissa, shift);
        return ZUN_NN_SUCCESS;
    }
    if (quant.per_channel) {
        if (quant.channel_encodings.empty()) {
            return ZUN_NN_ERR_INVALID;
        }
        // One zero point stands for all channels, taken from the first encoding. The channel
        // scales are not converted, which is why mantissa and shift are set to the unscaled pair.
        zero = get_zero_from_offset(quant.channel_encodings.front().offset);
        unscaled(mantissa, shift);
        return ZUN_NN_SUCCESS;
    }
    const float scale = quant.encoding.scale;
    const int32_t offset = quant.encoding.offset;
    // Without this shortcut a scale of 1 would come out as mantissa 2^30 with shift 30: the same
    // value, but not the 1 and 0 that unquantized tensors get.
    if (quant.type == ZUN_NN_QUANT_TF32 && scale == 1.0f && offset == 0) {
        zero = 0;
        unscaled(mantissa, shift);
        return ZUN_NN_SUCCESS;
    }
    // log2 of a NaN, infinite or negative quotient has no integer value.
    if (!std::isfinite(scale) || scale < 0.0f) {
        zun_nn_logging::error("Invalid quantization scale: %f", static_cast<double>(scale));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Set ahead of the test on the ratio, so that an encoding written with mantissa 0 still
    // carries its zero point.
    zero = get_zero_from_offset(offset);
    // A zero scale, or one whose reciprocal overflows, has no shift either;
    // it is written as mantissa 0.
    const float ratio = scale == 0.0f ? 0.0f : kMantissaTarget / scale;
    // A scale of 1e-30 ends here, since 2^30 / 1e-30 is about 1.07e39 and exceeds the float range.
    if (!(ratio > 0.0f) || !std::isfinite(ratio)) {
        mantissa = 0;
        shift = 0;
        return ZUN_NN_SUCCESS;
    }
    // Picks the largest power of two that keeps the mantissa at or below 2^30, so it fits an int,
    // and scale is about mantissa / 2^shift. A scale of 0.5 gives shift 31 and mantissa 2^30; 0.1
    // gives shift 33 and mantissa 858993472.
    const int exponent = static_cast<int>(std::floor(std::log2(static_cast<double>(ratio))));
    const double scaled = std::ldexp(1.0, exponent) * static_cast<double>(scale);
    mantissa = static_cast<int>(std::round(static_cast<float>(scaled)));
    shift = exponent;
    return ZUN_NN_SUCCESS;
}

int16_t zun_nn_ixo_translation::get_zero_from_offset(int offset) {
    if (offset > std::numeric_limits<int16_t>::max()) {
        return std::numeric_limits<int16_t>::min();
    }
    // The bound is -32767 rather than the type's minimum because negating -32768 gives 32768,
    // which int16_t cannot hold; that offset is clamped to 32767. At the other end 40000 is
    // clamped to -32768.
    if (offset < -std::numeric_limits<int16_t>::max()) {
        return std::numeric_limits<int16_t>::max();
    }
    return static_cast<int16_t>(-offset);
}

// ---- shapes and layouts ----

int zun_nn_ixo_translation::convert_to_ixo_tensor_dims(const zun_nn_tensor& tensor, std::vector<uint32_t>& dims,
                                                       uint32_t& rank) {
    // A scalar is written as one dimension of size 1. Dimensions are appended while `rank` counts
    // this tensor's alone, so the two agree only if the caller passes an empty vector.
    if (tensor.is_scalar()) {
        dims.push_back(1);
        rank = 1;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_shape& shape = tensor.shape();
    if (shape.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    rank = static_cast<uint32_t>(shape.size());
    for (int32_t dim : shape) {
        dims.push_back(static_cast<uint32_t>(dim));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_ixo_translation::convert_to_ixo_shape(int* array, int n, const zun_nn_tensor_shape& shape) {
    return copy_shape(array, n, shape);
}

int zun_nn_ixo_translation::convert_to_ixo_shape(uint8_t* array, int n, const zun_nn_tensor_shape& shape) {
    return copy_shape(array, n, shape);
}

int zun_nn_ixo_translation::get_ixo_dims_form(const zun_nn_tensor& tensor, uint32_t& code) {
    const zun_nn_data_layout& layout = tensor.storage().layout;
    const int n = static_cast<int>(layout.order.size());
    // The rank limit is checked ahead of the channel block, so it holds for plain and blocked
    // layouts alike.
    if (n > IXO_TENSOR_MAX_RANK) {
        zun_nn_logging::error("Not support! ndim %d is greater than max rank %d !", n, IXO_TENSOR_MAX_RANK);
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int32_t block = layout.channel_block;
    if (block == 0) {
        // An order entry outside 0 .. n-1 names no nibble.
        return ixo_dims_form_of_order(layout.order.data(), n, code) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }
    // For other element widths the block is ignored: the call succeeds and `code` keeps what the
    // caller put there, so it needs a value beforehand.
    if (!blocked_width(layout.element_bits)) {
        return ZUN_NN_SUCCESS;
    }
    // The channel count is shape entry 1; without one nothing can be blocked.
    const zun_nn_tensor_shape& shape = tensor.shape();
    if (shape.size() < 2) {
        return refuse_blocked_layout(tensor, -1);
    }
    const blocked_form_row* row = blocked_form(layout.element_bits, block, shape[1]);
    if (row == nullptr) {
        return refuse_blocked_layout(tensor, shape[1]);
    }
    code = row->code;
    return ZUN_NN_SUCCESS;
}

// The yes-or-no counterpart of get_ixo_dims_form for the block alone. It neither logs nor looks at
// the order or its length, so a true result does not promise that the whole layout converts.
bool zun_nn_ixo_translation::holds_channel_block(int32_t bits, int32_t block, int64_t channels) {
    return block == 0 || !blocked_width(bits) || blocked_form(bits, block, channels) != nullptr;
}

int zun_nn_ixo_translation::znchw_form_2_dims_form(const std::vector<int>& form, uint32_t& code) {
    if (form.size() != IXO_TENSOR_MAX_RANK) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < form.size(); ++i) {
        // Entry i fills bits 4i to 4i + 3, so leading entries 3 and 1 contribute 0x13. The values
        // are added without masking, so each has to lie in 0 to 15 or it spills into its
        // neighbours.
        sum += static_cast<uint32_t>(form[i]) << (4 * i);
    }
    code = sum;
    return ZUN_NN_SUCCESS;
}

// ---- layer records ----

int zun_nn_ixo_translation::populate_layer(const zun_nn_node& node, ixo_op_layer_offline& layer, uint32_t op_code,
                                           int size, uint32_t extra_flags, int index, int variant) {
    // The cast gives null both for a node without target info and for one holding another kind, so
    // either is refused before the record is touched.
    const auto* info = dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
    if (info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t node_flags = node.flags();
    // The caller's flags are the starting value and the node's own are added on top; nothing below
    // clears a bit.
    uint32_t flags = extra_flags;
    flags |= info->incremental() ? IXO_LAYER_FLAG_INCREMENTAL : 0;
    flags |= ixo_nn_helper::get_output_transposed(node) ? IXO_LAYER_FLAG_OUTPUT_TRANSPOSED : 0;
    flags |= ixo_nn_helper::is_offloaded(node) ? IXO_LAYER_FLAG_OFFLOADED : 0;
    flags |= info->inplace() ? IXO_LAYER_FLAG_INPLACE : 0;
    flags |= (node_flags & ZUN_NN_NODE_FLAG_PATH_SPLIT) != 0 ? IXO_LAYER_FLAG_PATH_SPLIT : 0;
    flags |= (node_flags & ZUN_NN_NODE_FLAG_NO_CONNECTION) != 0 ? IXO_LAYER_FLAG_NO_CONNECTION : 0;
    flags |= ixo_nn_helper::get_block_mode2(node) ? IXO_LAYER_FLAG_BLOCK_MODE : 0;

    const zun_nn_node_list parents = node.parents(-1);
    int data_producers = 0;
    for (const zun_nn_node* parent : parents) {
        // Constants do not count as producers: a node fed by one computed tensor and one constant
        // is no join, while one adding two computed tensors is. Null parents are skipped too.
        data_producers += parent != nullptr && parent->type() != CONSTANT_NODE ? 1 : 0;
    }
    if (parents.size() >= 2 && data_producers > 1) {
        flags |= IXO_LAYER_FLAG_JOIN;
    }

    layer.op_code = op_code;
    layer.size = static_cast<uint32_t>(size);
    layer.flags = flags;
    // These fields are narrower than the arguments and the casts do not check, so the index has to
    // fit int16_t and the variant 0 to 255.
    layer.index = static_cast<int16_t>(index);
    layer.variant = static_cast<uint8_t>(variant);
    layer.reserved = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_ixo_translation::populate_layer_kind(const zun_nn_node& node, ixo_op_layer_offline& layer,
                                                uint32_t op_code, uint32_t n, uint32_t extra_flags, int index) {
    // Taking the size and variant from the kind's entry keeps them consistent with the op code. An
    // op code without an entry is refused with the record left unchanged.
    const ixo_layer_kind* kind = ixo_find_layer_kind(op_code);
    if (kind == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return populate_layer(node, layer, op_code, static_cast<int>(kind->record_size(n)), extra_flags, index,
                          kind->variant);
}

int zun_nn_ixo_translation::get_pool_properties(const zun_nn_pool_properties& pool, zun_nn_tensor_shape& kernel,
                                                zun_nn_tensor_shape& stride, zun_nn_tensor_shape& dilation,
                                                zun_nn_tensor_shape& pads_before, zun_nn_tensor_shape& pads_after) {
    // The kernel alone decides the number of dimensions; stride and dilation are then read at the
    // kernel's positions, with 1 for entries they lack.
    const int64_t n = static_cast<int64_t>(pool.kernel().size());
    if (n == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    if (n > 2) {
        zun_nn_logging::error("3D avgpool is not supported");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    kernel = window_triple(pool.kernel(), n);
    stride = window_triple(pool.stride(), n);
    dilation = window_triple(pool.dilation(), n);

    const zun_nn_padding& padding = pool.padding();
    switch (padding.type) {
        case ZUN_NN_PADDING_NONE:
        case ZUN_NN_PADDING_VALID:
            // The pad arguments are not written for these types, so the caller has to preset them.
            return ZUN_NN_SUCCESS;
        case ZUN_NN_PADDING_CUSTOM:
            pads_before = pads_from_end(padding.pads, [](const std::pair<int32_t, int32_t>& p) { return p.first; });
            pads_after = pads_from_end(padding.pads, [](const std::pair<int32_t, int32_t>& p) { return p.second; });
            return ZUN_NN_SUCCESS;
        default:
            // By this point kernel, stride and dilation have already been overwritten, so they
            // hold new values even though the call fails.
            return ZUN_NN_ERR_UNSUPPORTED;
    }
}

int zun_nn_ixo_translation::get_col_tensor_dims(const zun_nn_tensor_shape& out_shape,
                                                const zun_nn_tensor_shape& weight_shape, zun_nn_node& node,
                                                std::vector<int>& dims) {
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (weight == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int out_rank = output->rank();
    const int weight_rank = weight->rank();
    // product_except reads as many entries as the tensor's rank, so a shorter shape would be read
    // past its end; a longer one is accepted and its tail ignored.
    if (static_cast<int64_t>(out_shape.size()) < out_rank ||
        static_cast<int64_t>(weight_shape.size()) < weight_rank) {
        return ZUN_NN_ERR_INVALID;
    }
    const int out_batch = annotated_dim(node, ZUN_NN_PORT_OUTPUT, 0, 0, out_rank);
    const int out_channel = annotated_dim(node, ZUN_NN_PORT_OUTPUT, 0, 1, out_rank);
    const int weight_outer = annotated_dim(node, ZUN_NN_PORT_INPUT, 1, 0, weight_rank);
    int rows = 0;
    int k = 0;
    // Say the annotations follow the order 0 1 2 3 and get_dim(0, 0) is 2: output {2, 64, 10, 10}
    // gives rows = 2 x 10 x 10 = 200, and weight {64, 32, 3, 3} gives k = 32 x 3 x 3 = 288. The
    // weight skips one dimension only, hence the same index twice.
    if (!product_except(node.get_dim(0, 0), out_shape, out_rank, out_batch, out_channel, rows) ||
        !product_except(1, weight_shape, weight_rank, weight_outer, weight_outer, k)) {
        return ZUN_NN_ERR_INVALID;
    }
    dims = {k, rows};
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_ixo_translation::get_ixo_layer(zun_nn_op_type /*op*/) { return 0x3FFFFFFFu; }
