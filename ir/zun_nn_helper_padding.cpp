/*
 * Turns a symbolic padding type into explicit (before, after) amounts and answers yes/no questions
 * about padding and slice records. compute_padding picks the operator's row in a constant table,
 * reads kernel, stride and dilation per spatial dimension through window_of, and lets padding_pair
 * split the total that total_padding works out. calculate_same_padding and
 * calculate_custom_padding offer the same arithmetic for plain numbers. The arithmetic runs in 64
 * bits and is compared with the int range before narrowing. No state is kept between calls.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// Held in 64 bits so that totals are compared with it before they are narrowed to int.
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

// (out - 1) x s + (k - 1) x d + 1 - in, at least 0. False when a step leaves
// the 64-bit range (only extreme extents from a damaged record get there).
bool total_padding(int64_t out, int64_t in, int64_t k, int64_t d, int64_t s, int64_t& total) {
    // With in 8, k 3, d 1, s 2 and out 4: strided is 6, dilated 2, and 6 + 2 + (1 - 8) gives 1.
    // The builtins report overflow by returning true, and total is then left unwritten.
    int64_t strided = 0;
    int64_t dilated = 0;
    int64_t sum = 0;
    if (__builtin_mul_overflow(out - 1, s, &strided) || __builtin_mul_overflow(k - 1, d, &dilated) ||
        __builtin_add_overflow(strided, dilated, &sum) || __builtin_add_overflow(sum, 1 - in, &sum)) {
        return false;
    }
    total = sum > 0 ? sum : 0;
    return true;
}

bool is_same_type(zun_nn_padding_type type) {
    return type == ZUN_NN_PADDING_SAME_UPPER || type == ZUN_NN_PADDING_SAME_LOWER;
}

// The pair of one dimension for a type up to SAME_LOWER; 5 for a zero stride
// or a total beyond the int range under SAME.
int padding_pair(int in, int k, int s, int d, zun_nn_padding_type type, std::pair<int, int>& pair) {
    // NONE and VALID leave here before the stride is looked at, so a zero stride is an error under
    // SAME alone.
    if (!is_same_type(type)) {
        pair = {0, 0};
        return ZUN_NN_SUCCESS;
    }
    // The stride divides the extent below.
    if (s == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // ceil(in / s) in single precision; |in / s| stays within 2^31, so the
    // 64-bit conversion is exact.
    const int64_t out = static_cast<int64_t>(std::ceil(static_cast<float>(in) / static_cast<float>(s)));
    int64_t total = 0;
    if (!total_padding(out, in, k, d, s, total) || total > kIntMax) {
        return ZUN_NN_ERR_INVALID;
    }
    // The total is at least 0 and within the int range here, so the casts lose nothing. rest takes
    // the odd unit: a total of 1 gives half 0 and rest 1, hence (0, 1) for SAME_UPPER and (1, 0)
    // for SAME_LOWER.
    const int half = static_cast<int>(total / 2);
    const int rest = static_cast<int>(total) - half;
    pair = type == ZUN_NN_PADDING_SAME_UPPER ? std::make_pair(half, rest) : std::make_pair(rest, half);
    return ZUN_NN_SUCCESS;
}

// ---- operators whose padding compute_padding derives ----

enum class window_kind { CONVOLUTION, POOLING };

struct padded_op_row {
    zun_nn_op_type op;
    window_kind kind;
    int size_op_port;       // op port whose spatial extents are the padded sizes
    bool record_dilation;   // pooling: the record's dilation, else 1
};

// An operator without a row makes compute_padding give 2, unless its padding is CUSTOM already.
// The set differs from kPadRelatedOps: CONV1D appears just here, GLOBAL_AVERAGE_POOL just there.
constexpr padded_op_row kPaddedOps[] = {
    {CONV2D, window_kind::CONVOLUTION, 0, true},
    {DEPTHWISE_CONV2D, window_kind::CONVOLUTION, 0, true},
    {DECONV, window_kind::CONVOLUTION, 3, true},
    {CONV1D, window_kind::CONVOLUTION, 0, true},
    {FUSED_CONVOLUTION, window_kind::CONVOLUTION, 0, true},
    {FUSED_DECONV, window_kind::CONVOLUTION, 3, true},
    {AVGPOOL, window_kind::POOLING, 0, false},
    {MAXPOOL, window_kind::POOLING, 0, true},
    {FUSED_MAXPOOL, window_kind::POOLING, 0, true},
    {FUSED_AVGPOOL, window_kind::POOLING, 0, false},
};

constexpr int kWeightOpPort = 1;
// Logical dimensions 0 and 1 are the batch and channel that compute_padding skips, so spatial
// dimension j is logical dimension 2 + j.
constexpr int kFirstSpatialDim = 2;

// The operators get_pad_related_nodes collects, in its order.
constexpr zun_nn_op_type kPadRelatedOps[] = {CONV2D,  DECONV,  DEPTHWISE_CONV2D,  MAXPOOL,       AVGPOOL,
                                             GLOBAL_AVERAGE_POOL, FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL,
                                             FUSED_AVGPOOL};

const padded_op_row* padded_op_of(zun_nn_op_type op) {
    for (const padded_op_row& row : kPaddedOps) {
        if (row.op == op) {
            return &row;
        }
    }
    return nullptr;
}

// Kernel, stride and dilation of spatial dimension j; false when a list is
// too short.
bool window_of(const zun_nn_node& node, const zun_nn_common_interface& record, const padded_op_row& row, size_t j,
               int& k, int& s, int& d) {
    // On false, some of k, s and d may already be written, so the caller must discard them.
    const std::vector<int>& stride = record.stride();
    if (j >= stride.size()) {
        return false;
    }
    s = stride[j];
    const int logical = kFirstSpatialDim + static_cast<int>(j);
    // Convolutions take the kernel extent from the weight's shape and pooling from the record's
    // kernel list, so a short kernel list matters to pooling alone.
    if (row.kind == window_kind::CONVOLUTION) {
        k = node.get_dim(kWeightOpPort, logical);
    } else {
        if (j >= record.kernel().size()) {
            return false;
        }
        k = record.kernel()[j];
    }
    // The record's dilation list is not consulted for these rows, so it may be empty.
    if (!row.record_dilation) {
        d = 1;
        return true;
    }
    if (j >= record.dilation().size()) {
        return false;
    }
    d = record.dilation()[j];
    return true;
}

}  // namespace

int calculate_same_padding(int out, int in, int k, int d, int s) {
    int64_t total = 0;
    // Both an overflow in 64 bits and a total above the int range end in the largest int. No lower
    // bound is needed, as total_padding never yields a negative total.
    if (!total_padding(out, in, k, d, s, total) || total > kIntMax) {
        return static_cast<int>(kIntMax);
    }
    return static_cast<int>(total);
}

int calculate_custom_padding(int in, int k, int s, int d, zun_nn_padding_type type, std::pair<int, int>& pair) {
    if (type == ZUN_NN_PADDING_CUSTOM) {
        zun_nn_logging::error("Error: attempting to custom padding for custom padding type.\n");
        return ZUN_NN_ERR_INVALID;
    }
    // As unsigned, a negative raw value becomes a large one, so this single comparison rejects it
    // too.
    if (static_cast<uint32_t>(type) > ZUN_NN_PADDING_CUSTOM) {
        return ZUN_NN_ERR_INVALID;
    }
    return padding_pair(in, k, s, d, type, pair);
}

bool zun_nn_helper::has_no_padding(const zun_nn_padding& padding) {
    // Relies on NONE and VALID being numbered below SAME_UPPER. Pairs stored with these types are
    // ignored, and a SAME type answers false even where its computed total would be 0.
    if (static_cast<uint32_t>(padding.type) < ZUN_NN_PADDING_SAME_UPPER) {
        return true;
    }
    if (padding.type != ZUN_NN_PADDING_CUSTOM) {
        return false;
    }
    for (const auto& pair : padding.pads) {
        if (pair.first != 0 || pair.second != 0) {
            return false;
        }
    }
    return true;
}

bool zun_nn_helper::is_pad_channel_end(const zun_nn_padding& padding) {
    // The four pairs include batch and channel, unlike the list compute_padding writes, which has
    // two pairs for a rank-4 input. Pairs (0,0), (0,3), (0,0), (0,0) match, and so do four zero
    // pairs.
    constexpr size_t kPairs = 4;
    constexpr size_t kChannel = 1;
    if (padding.type != ZUN_NN_PADDING_CUSTOM || padding.pads.size() != kPairs) {
        return false;
    }
    for (size_t i = 0; i < kPairs; ++i) {
        const auto& pair = padding.pads[i];
        if (pair.first != 0 || pair.second < 0 || (i != kChannel && pair.second != 0)) {
            return false;
        }
    }
    return true;
}

bool zun_nn_helper::has_negative_padding(const zun_nn_padding& padding) {
    // Pairs count under CUSTOM alone; with another type, stored values are not read.
    if (padding.type != ZUN_NN_PADDING_CUSTOM) {
        return false;
    }
    for (const auto& pair : padding.pads) {
        if (pair.first < 0 || pair.second < 0) {
            return true;
        }
    }
    return false;
}

int zun_nn_helper::compute_padding(zun_nn_node& node, zun_nn_padding& padding) {
    // The cast also gives null for a node without properties. This test comes before the CUSTOM
    // shortcut, so even explicit padding needs such a record.
    const auto* record = dynamic_cast<const zun_nn_common_interface*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (padding.type == ZUN_NN_PADDING_CUSTOM) {
        return ZUN_NN_SUCCESS;
    }
    const padded_op_row* row = padded_op_of(node.op_type());
    if (row == nullptr) {
        zun_nn_logging::error("op_type %d not supported for padding computation\n", static_cast<int>(node.op_type()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // window_of reads the kernel extent from the weight, so a convolution cannot go on without it.
    if (row->kind == window_kind::CONVOLUTION &&
        (node.get_tensor(ZUN_NN_PORT_INPUT, 1) == nullptr || node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr)) {
        return ZUN_NN_ERR_INVALID;
    }

    // The loop walks tensor dimensions, whatever the layout. With batch at 0 and channel at 3 of a
    // rank-4 input, dimensions 1 and 2 remain and become j 0 and 1. j advances for spatial
    // dimensions alone, because the stride, kernel and dilation lists are indexed by it.
    const int batch_index = node.get_dim_index(0, 0);
    const int channel_index = node.get_dim_index(0, 1);
    std::vector<std::pair<int32_t, int32_t>> pads;
    size_t j = 0;
    for (int index = 0; index < input->rank(); ++index) {
        if (index == batch_index || index == channel_index) {
            continue;
        }
        if (static_cast<uint32_t>(padding.type) > ZUN_NN_PADDING_CUSTOM) {
            return ZUN_NN_ERR_INVALID;
        }
        std::pair<int, int> pair(0, 0);
        // Other types keep the (0, 0) pair and need neither window lists nor a stride.
        if (is_same_type(padding.type)) {
            int k = 0;
            int s = 0;
            int d = 0;
            if (!window_of(node, *record, *row, j, k, s, d)) {
                return ZUN_NN_ERR_INVALID;
            }
            const int in = node.get_dim(row->size_op_port, kFirstSpatialDim + static_cast<int>(j));
            ZUN_RETURN_IF_ERROR(padding_pair(in, k, s, d, padding.type, pair));
        }
        pads.push_back(pair);
        ++j;
    }
    // Written after the whole loop has succeeded, so an early return leaves the caller's padding
    // as it was. With the type now CUSTOM, a repeated call returns early and keeps these pairs.
    padding.pads = std::move(pads);
    padding.type = ZUN_NN_PADDING_CUSTOM;
    return ZUN_NN_SUCCESS;
}

int zun_nn_helper::get_pad_related_nodes(const zun_nn_graph& graph, std::vector<zun_nn_node*>& list) {
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_op_type op : kPadRelatedOps) {
        // A failed lookup does not stop the loop. Since statuses are ORed, several failures can
        // merge into another code (1 and 4 give 5), so test the result against 0 rather than for a
        // particular code.
        status |= graph.get_op_nodes(list, op);
    }
    return status;
}

bool zun_nn_helper::has_no_slice(const zun_nn_slice_vectors& slice, const zun_nn_tensor_shape& shape) {
    // Ends are compared literally with the extent: for an axis of 8, an end of 8 is whole, while
    // -1 or 100 counts as a cut. A negative axis is not wrapped round and counts as a cut too.
    const int64_t rank = static_cast<int64_t>(shape.size());
    for (size_t i = 0; i < slice.axes.size(); ++i) {
        const int64_t axis = slice.axes[i];
        if (i >= slice.begins.size() || i >= slice.ends.size() || axis < 0 || axis >= rank) {
            return false;
        }
        if (slice.begins[i] != 0 || slice.ends[i] != shape[static_cast<size_t>(axis)]) {
            return false;
        }
    }
    return true;
}

bool zun_nn_helper::is_slice_channel_end(const zun_nn_slice_vectors& slice, const zun_nn_tensor_shape& shape) {
    constexpr int64_t kRank = 4;
    constexpr int64_t kChannelAxis = 1;
    if (static_cast<int64_t>(shape.size()) != kRank || slice.axes.empty()) {
        return false;
    }
    // Entries that cover a whole non-channel axis are tolerated. For shape (1, 8, 4, 4), axis 1
    // from 0 to 6 gives true; adding axis 2 from 0 to 4 keeps it true, but from 0 to 3 makes it
    // false. A channel entry ending at 8 gives false, since it cuts nothing.
    bool channel_cut = false;
    for (size_t i = 0; i < slice.axes.size(); ++i) {
        const int64_t axis = slice.axes[i];
        if (i >= slice.begins.size() || i >= slice.ends.size() || axis < 0 || axis >= kRank ||
            slice.begins[i] != 0) {
            return false;
        }
        const bool whole = slice.ends[i] == shape[static_cast<size_t>(axis)];
        if (axis == kChannelAxis) {
            if (whole) {
                return false;
            }
            channel_cut = true;
        } else if (!whole) {
            return false;
        }
    }
    return channel_cut;
}

std::string zun_nn_helper::padding_fault(size_t axis, int64_t before, int64_t after, int64_t extent) {
    const std::string given = "padding (" + std::to_string(before) + ", " + std::to_string(after) +
                              ") given on spatial axis " + std::to_string(axis);
    if (before < 0 || after < 0) {
        return given + "; a pad is at least 0";
    }
    // Summed in 64 bits so that a result past the 32-bit limit can be seen and printed. An extent
    // of 2147483640 with pads 3 and 4 reaches exactly 2147483647 and passes; pads 4 and 4 are
    // reported.
    const int64_t padded = extent + before + after;
    if (padded > std::numeric_limits<int32_t>::max()) {
        return given + "; the padded input of " + std::to_string(padded) + " is past 32 bits";
    }
    return "";
}
