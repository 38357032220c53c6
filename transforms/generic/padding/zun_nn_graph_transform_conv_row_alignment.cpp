/*
 * Makes the rows that convolutions read end on the accelerator's byte alignment, or refuses the
 * graph where it will not repair them. transform gathers the convolutions, classes each input's
 * storage with form_of and tests the byte size of one row. Forms listed in kCheckedForms settle
 * the whole pass with success or an error, while a misaligned narrow-slice input gets a PAD and
 * then a SLICE. The PAD must go in first, because insert_row_slice_node works out its cut from the
 * widened extent it finds on input 0.
 */
#include "transforms/generic/padding/zun_nn_graph_transform_conv_row_alignment.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

namespace {

// The alignment rules are those of this version, whatever the compile
// targets.
constexpr int kLimitsVersion = 4;
// Lowest IXO_CONFIG_VORN_VERSION value for which the transform does its work; it is compared with
// the compile option, whereas kLimitsVersion selects the table of limits.
constexpr uint32_t kFirstAlignedVersion = 4;
// Index of the rows in the input's shape, used both for the pad entry and for the slice axis. Each
// inserter checks the number of dimensions before it indexes with this value.
constexpr int kRowDimension = 2;

// The order counts: nodes are examined kind by kind, and the first one in a checked form ends the
// pass, so the kinds listed early decide the outcome for those after them.
constexpr zun_nn_op_type kConvOps[] = {CONV2D, DEPTHWISE_CONV2D, DECONV, FUSED_CONVOLUTION, FUSED_DECONV};

enum class storage_form { channel_first, native_slices, narrow_slices, other };

// The layout is tested from the most specific form down. An 8-bit layout in blocks of 4 is narrow,
// a 16-bit one in blocks of 4 is already native, and an 8-bit one in blocks of 5 matches nothing
// and becomes other, which transform skips.
storage_form form_of(const zun_nn_data_layout& layout) {
    const int32_t block = layout.channel_block;
    const int32_t bits = layout.element_bits;
    if (block == 0 && layout.order == std::vector<int32_t>{0, 3, 2, 1}) {
        return storage_form::channel_first;
    }
    if (ixo_nn_op_capability::is_channel_blocked(layout)) {
        return storage_form::native_slices;
    }
    if ((bits == 8 && block >= 1 && block <= 4) || (bits == 16 && block >= 1 && block <= 3)) {
        return storage_form::narrow_slices;
    }
    return storage_form::other;
}

// The forms that are only checked: the first such convolution ends the pass.
struct checked_form {
    storage_form form;
    // A pointer to the getter rather than a number, so the table can be constexpr while the
    // alignment is read from the limits object found at run time.
    int (vorn_limits::*alignment)() const;
    const char* misaligned;
};
constexpr checked_form kCheckedForms[] = {
    {storage_form::channel_first, &vorn_limits::get_cf_row_alignment,
     "Conv in Channel First format is not 16B row aligned."},
    {storage_form::native_slices, &vorn_limits::get_cs_row_alignment,
     "Conv in Channel Slice First format is not 8B row aligned."},
};

// An alignment of zero or less counts as misaligned, which also keeps the remainder from dividing
// by zero. A checked form then ends in its error, and a narrow one reaches the explicit test on
// slice_alignment.
bool is_multiple(uint32_t value, int alignment) {
    return alignment > 0 && value % static_cast<uint32_t>(alignment) == 0;
}

}  // namespace

zun_nn_graph_transform_conv_row_alignment::zun_nn_graph_transform_conv_row_alignment(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "conv_row_alignment") {
    mInfo = "ensure row alignment for conv";
}

int zun_nn_graph_transform_conv_row_alignment::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                         bool& changed) {
    changed = false;
    if (compiler() == nullptr) {
        zun_nn_logging::error("%s: no compiler to read the row-alignment options from", name());
        return ZUN_NN_ERR_INVALID;
    }
    if (compiler()->get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0 ||
        compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION) < kFirstAlignedVersion ||
        compiler()->get_compiling_option(IXO_CONFIG_ENABLE_ROW_ALIGN) == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list convs;
    int status = ZUN_NN_SUCCESS;
    for (const zun_nn_op_type op : kConvOps) {
        // The statuses are OR-ed and tested once after the loop, so a failed listing of one kind
        // does not keep the others from being listed.
        status |= graph.get_op_nodes(convs, op);
    }
    ZUN_RETURN_IF_ERROR(status);
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int slice_alignment = limits->get_cs_row_alignment();
    for (zun_nn_node* conv : convs) {
        const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(*conv);
        if (input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        int channels = -1;
        int rows = -1;
        status = zun_nn_helper::get_input_channel_dim(*conv, channels) | zun_nn_helper::get_input_row_dim(*conv, rows);
        if (status != ZUN_NN_SUCCESS || channels == -1 || rows == -1) {
            return status;
        }
        // Unsigned 32-bit on purpose: the accelerator's row registers wrap the
        // same way.
        const uint32_t row_size =
            static_cast<uint32_t>(channels) * static_cast<uint32_t>(rows) * input->storage().element_bytes;
        const storage_form form = form_of(input->storage().layout);
        // A matching entry returns in both cases. Narrow slices and other forms have no entry and
        // fall through to the repair test.
        for (const checked_form& checked : kCheckedForms) {
            if (checked.form == form) {
                if (is_multiple(row_size, (limits->*checked.alignment)())) {
                    return ZUN_NN_SUCCESS;
                }
                zun_nn_logging::error("%s", checked.misaligned);
                return ZUN_NN_ERR_INVALID;
            }
        }
        if (form != storage_form::narrow_slices || is_multiple(row_size, slice_alignment)) {
            continue;
        }
        // is_multiple is also false for a non-positive alignment, so without this test the
        // rounding below could divide by zero.
        if (slice_alignment <= 0) {
            return ZUN_NN_ERR_INVALID;
        }
        // In 64 bits: rows near the int limit would overflow on the way.
        const int64_t a = slice_alignment;
        // Rounds the rows alone up to a multiple of a, which is enough because channels and
        // element size only multiply the result. With a = 8, 3 channels, 10 rows and 1-byte
        // elements a row takes 30 bytes; the pad is 17 / 8 * 8 - 10 = 6, and 16 rows take 48
        // bytes, a multiple of 8.
        const auto pad = static_cast<int>((rows + a - 1) / a * a - rows);
        ZUN_RETURN_IF_ERROR(insert_row_pad_node(graph, *conv, pad));
        ZUN_RETURN_IF_ERROR(insert_row_slice_node(graph, *conv, pad));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_conv_row_alignment::insert_row_pad_node(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                   int pad) {
    zun_nn_shape_annotation annotation;
    ZUN_RETURN_IF_ERROR(node.get_shape_annotation(ZUN_NN_PORT_INPUT, 0, annotation));
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr || input->shape().size() < 3) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_padding padding;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.value = 0.0f;
    padding.mode = 0;
    // Starting from all-zero pairs leaves the other dimensions alone. For a four-dimensional input
    // and a pad of 6 the list becomes (0, 0), (0, 0), (0, 6), (0, 0).
    padding.pads.assign(input->shape().size(), {0, 0});
    padding.pads[kRowDimension] = {0, pad};
    return helper::insert_pad_before(graph, node, 0, padding, annotation);
}

int zun_nn_graph_transform_conv_row_alignment::insert_row_slice_node(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                     int pad) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr || input->shape().size() != 4) {
        return ZUN_NN_ERR_INVALID;
    }
    // Reads the extent as the PAD left it: 16 rows less a pad of 6 give an end of 10, the former
    // row count. Subtracting in 64 bits lets the range test see a result that int32 arithmetic
    // would have overflowed.
    const int64_t end = static_cast<int64_t>(input->shape()[kRowDimension]) - pad;
    if (end < std::numeric_limits<int32_t>::min() || end > std::numeric_limits<int32_t>::max()) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_slice_vectors slice;
    slice.begins = {0};
    slice.ends = {static_cast<int32_t>(end)};
    slice.axes = {kRowDimension};
    slice.strides = {1};
    return helper::insert_slice_before(graph, node, 0, slice);
}
