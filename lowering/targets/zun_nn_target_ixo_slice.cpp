/*
 * Lowers a slice to one layer: a header followed by four equally long blocks of axes, begins, ends
 * and strides. do_process registers the records first and builds the layer only when they exist.
 * populate_slice sorts the node's axes into two candidate lists, picks one, sizes the record from
 * its length and writes the blocks before the header.
 */
#include "lowering/targets/zun_nn_target_ixo_slice.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_layer_record.h"

namespace {

// The four lists of the layer, in block order.
enum slice_list : size_t { AXES, BEGINS, ENDS, STRIDES, LIST_COUNT };
using slice_lists = std::array<std::vector<int32_t>, LIST_COUNT>;

// Pushing to all four lists together keeps them equally long, which put_blocks relies on when it
// takes n from the axes alone.
void append_entry(slice_lists& lists, int32_t axis, int32_t begin, int32_t end, int32_t stride) {
    lists[AXES].push_back(axis);
    lists[BEGINS].push_back(begin);
    lists[ENDS].push_back(end);
    lists[STRIDES].push_back(stride);
}

// Writes the four blocks after the header; false when they do not fit.
bool put_blocks(ixo_layer_record& record, const slice_lists& lists) {
    const uint32_t n = static_cast<uint32_t>(lists[AXES].size());
    // Three axes give (12 + 15) & ~7 = 24 bytes: 8 for the count and the zero, 12 for the values,
    // 4 of padding. With the 16-byte header the blocks start at 16, 40, 64 and 88.
    const size_t block = ixo_slice_block_bytes(n);
    bool fits = true;
    for (size_t list = 0; list < LIST_COUNT; ++list) {
        const size_t at = sizeof(ixo_op_layer_offline) + list * block;
        fits = fits && record.put(at, n) && record.put(at + 4, uint32_t{0});
        for (size_t i = 0; i < lists[list].size(); ++i) {
            fits = fits && record.put(at + 8 + 4 * i, lists[list][i]);
        }
    }
    return fits;
}

}  // namespace

zun_nn_target_ixo_slice::zun_nn_target_ixo_slice(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_unary(node, compiler) {}

zun_nn_target_ixo_slice::~zun_nn_target_ixo_slice() { cleanup(); }

int zun_nn_target_ixo_slice::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_slice::populate_slice() {
    const auto* slice = dynamic_cast<const zun_nn_slice_properties*>(get_node().properties());
    const zun_nn_tensor* input = input_tensor(0);
    if (input == nullptr || output_tensor(0) == nullptr || slice == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_slice_vectors& vectors = slice->slice_vectors();
    const size_t count = vectors.axes.size();
    if (vectors.begins.size() != count || vectors.ends.size() != count || vectors.strides.size() != count) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t rank = input->rank();
    slice_lists all;
    slice_lists cutting;
    int64_t kept_whole = 0;
    int status = ZUN_NN_SUCCESS;
    for (size_t i = 0; i < count; ++i) {
        const int32_t axis = vectors.axes[i];
        // Must come before the shape lookup below, where a negative axis cast to size_t would
        // index far out of range.
        if (axis < 0 || axis >= rank) {
            return ZUN_NN_ERR_INVALID;
        }
        // With dim 10, a backward walk from 9 through index 0 arrives with end -11, which equals
        // -(10 + 1) and is stored as -1.
        const int64_t dim = input->shape()[static_cast<size_t>(axis)];
        const int32_t begin = vectors.begins[i];
        const int32_t stride = vectors.strides[i];
        // "One before index 0" is -1 in the layer.
        const int32_t end = vectors.ends[i] == -(dim + 1) ? -1 : vectors.ends[i];
        append_entry(all, axis, begin, end, stride);
        if (end == dim && begin == 0 && stride == 1) {
            ++kept_whole;
            continue;
        }
        append_entry(cutting, axis, begin, end, stride);
        // From begin 9 to end -1, stride -1 passes and stride -2 is refused. The loop goes on, so
        // each offending axis gets its own log entry.
        if (end < begin && stride != -1) {
            zun_nn_refusal::log(get_node(), "the slice layer walks an axis backwards by -1 only (stride " +
                                                std::to_string(stride) + " on axis " + std::to_string(axis) + ")");
            status = ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    // On a rank-4 input, two whole axes and two cut ones list the two cut; four whole axes list
    // all four, so the layer is not left without axes.
    const slice_lists& listed = kept_whole == rank ? all : cutting;
    const uint32_t n = static_cast<uint32_t>(listed[AXES].size());
    ixo_layer_record record;
    ixo_slice_layer* layer = record.create<ixo_slice_layer>(ixo_find_layer_kind(IXO_OP_SLICE)->record_size(n));
    if (layer == nullptr || !put_blocks(record, listed)) {
        return ZUN_NN_ERR_FAILED;
    }
    // An unsupported stride (2) ORed with an invalid header (5) gives 7, so callers should test
    // for nonzero rather than for one code.
    status |= fill_layer_header(layer->header, IXO_OP_SLICE, n);
    // The layer pointer came from this record, so the header has to be filled before the move.
    set_layer(std::move(record));
    return status;
}

int zun_nn_target_ixo_slice::do_process() {
    if (input_tensor(0) == nullptr || output_tensor(0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    cleanup();
    const int added = map_records(true);
    return has_records() ? populate_slice() | added : ZUN_NN_ERR_FAILED;
}
