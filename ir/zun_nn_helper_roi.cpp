/*
 * Follows the links between sub tensors and super tensors and turns a view into byte ranges of the
 * tensor it lies in. propagate_roi carries a sub tensor's region up the chain of single super
 * tensors, and region_to_mem_1d_buffers then cuts the result into offsets by the super tensor's
 * layout. The walks keep a set of the tensors they have met, so a loop in the links ends in an
 * error or a null result. The is_roied pair answers a narrower question: whether two tensors, or a
 * node's inputs and its output, are linked directly.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

using tensor_set = std::unordered_set<const zun_nn_tensor*>;

// The one super tensor of t in `super`; false when t has none or several.
bool single_super(const zun_nn_tensor& t, zun_nn_tensor*& super) {
    zun_nn_tensor_list supers;
    if (t.get_super_tensors(supers) != ZUN_NN_SUCCESS || supers.size() != 1 || supers.front() == nullptr) {
        return false;
    }
    super = supers.front();
    return true;
}

// One level of a depth-first walk below a tensor: its sub tensors and the
// next one to expand.
struct walk_frame {
    zun_nn_tensor_list subs;
    size_t next = 0;
};

// The sub tensors of t, each checked against the tensors the walk has met.
int subs_of(const zun_nn_tensor& t, tensor_set& seen, walk_frame& frame) {
    ZUN_RETURN_IF_ERROR(t.get_sub_tensors(frame.subs));
    for (const zun_nn_tensor* sub : frame.subs) {
        // A tensor met twice is refused even where there is no loop, for example one listed under
        // two parents, so the walks accept only a tree.
        if (sub == nullptr || !seen.insert(sub).second) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---- byte ranges of a channel-blocked view ----

constexpr size_t kBlockedRank = 4;
const std::vector<int32_t> kBlockedOrder = {0, 3, 2, 1};
// Up to this many channels a tensor is one block of all of them.
constexpr int64_t kSmallChannels = 4;
constexpr int64_t kChannelAlign = 8;

// Indexes the shape by the region's dimensions, so the caller must have checked that both have the
// same rank.
bool covers_whole(const zun_nn_data_roi& roi, const zun_nn_tensor_shape& shape) {
    for (size_t i = 0; i < roi.size(); ++i) {
        if (roi[i].start != 0 || static_cast<int64_t>(roi[i].end) != shape[i]) {
            return false;
        }
    }
    return true;
}

// Needs equal ranks like covers_whole. An empty interval, with start equal to end, is accepted.
bool fits(const zun_nn_data_roi& roi, const zun_nn_tensor_shape& shape) {
    for (size_t i = 0; i < roi.size(); ++i) {
        if (shape[i] < 0 || roi[i].start > roi[i].end || static_cast<int64_t>(roi[i].end) > shape[i]) {
            return false;
        }
    }
    return true;
}

// a x b when it stays within 32 bits unsigned (byte offsets of the storage).
bool product_fits(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out) && out <= std::numeric_limits<uint32_t>::max();
}

// Ends are exclusive. Only the last range can grow, so merging depends on offsets arriving in
// rising order: [0, 32) followed by [32, 64) becomes [0, 64). The casts rely on the caller having
// bounded the byte count to 32 bits.
void append_range(std::vector<std::pair<unsigned, unsigned>>& ranges, uint64_t start, uint64_t end) {
    if (!ranges.empty() && ranges.back().second == start) {
        ranges.back().second = static_cast<unsigned>(end);
    } else {
        ranges.emplace_back(static_cast<unsigned>(start), static_cast<unsigned>(end));
    }
}

// The channel block of a (0, 3, 2, 1) layout with C channels that take
// `channel_bytes` bytes per column (C x H x element size); a status.
int channel_block_of(const zun_nn_tensor& super, int64_t C, uint64_t channel_bytes, int64_t& block) {
    // The layout's channel_block is not read here. Three one-byte channels of height 8 make 24
    // bytes per column and pass; height 5 makes 15 and is refused.
    if (C <= kSmallChannels) {
        block = C;
        if (block == 0) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        return channel_bytes % kChannelAlign == 0 ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    }
    block = super.storage().layout.channel_block;
    // 16 channels in blocks of 8 make 2 whole blocks, while 12 channels are refused with any block
    // size because 12 is no multiple of 8.
    if (block <= 0 || C % block != 0 || C % kChannelAlign != 0 || channel_bytes % kChannelAlign != 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

// Returns t itself when it has no super tensor. Null stands for a failed lookup, several super
// tensors at one level, a null link or a loop, and the caller cannot tell which.
zun_nn_tensor* zun_nn_helper::get_root_super_tensor(const zun_nn_tensor& t) {
    tensor_set seen{&t};
    const zun_nn_tensor* current = &t;
    zun_nn_tensor_list supers;
    while (true) {
        if (current->get_super_tensors(supers) != ZUN_NN_SUCCESS || supers.size() > 1) {
            return nullptr;
        }
        if (supers.empty()) {
            return const_cast<zun_nn_tensor*>(current);
        }
        current = supers.front();
        if (current == nullptr || !seen.insert(current).second) {
            return nullptr;
        }
    }
}

// The list is appended to and t itself is left out. With A and B under t, C under A, E under C and
// D under B, the order is A, B, C, E, D. After an error the blocks already appended stay in the
// list.
int zun_nn_helper::get_all_sub_tensors(const zun_nn_tensor& t, std::vector<zun_nn_tensor*>& list) {
    // Depth-first with an explicit stack: each tensor's sub tensors are
    // appended as one block when the tensor is expanded.
    tensor_set seen{&t};
    std::vector<walk_frame> stack(1);
    ZUN_RETURN_IF_ERROR(subs_of(t, seen, stack.back()));
    list.insert(list.end(), stack.back().subs.begin(), stack.back().subs.end());
    while (!stack.empty()) {
        walk_frame& top = stack.back();
        if (top.next == top.subs.size()) {
            stack.pop_back();
            continue;
        }
        // Copied out of the frame before the push below, which can move the frames and leave top
        // dangling.
        const zun_nn_tensor* child = top.subs[top.next++];
        walk_frame frame;
        ZUN_RETURN_IF_ERROR(subs_of(*child, seen, frame));
        list.insert(list.end(), frame.subs.begin(), frame.subs.end());
        stack.push_back(std::move(frame));
    }
    return ZUN_NN_SUCCESS;
}

// Appends only tensors without sub tensors, in depth-first order: with A and B under t and C under
// A, that is C, B. If t has no sub tensors, nothing is added, not even t.
int zun_nn_helper::get_all_leaf_sub_tensors(const zun_nn_tensor& t, std::vector<zun_nn_tensor*>& list) {
    tensor_set seen{&t};
    std::vector<walk_frame> stack(1);
    ZUN_RETURN_IF_ERROR(subs_of(t, seen, stack.back()));
    while (!stack.empty()) {
        walk_frame& top = stack.back();
        if (top.next == top.subs.size()) {
            stack.pop_back();
            continue;
        }
        zun_nn_tensor* child = top.subs[top.next++];
        if (child->get_sub_tensor_count() == 0) {
            list.push_back(child);
            continue;
        }
        walk_frame frame;
        ZUN_RETURN_IF_ERROR(subs_of(*child, seen, frame));
        stack.push_back(std::move(frame));
    }
    return ZUN_NN_SUCCESS;
}

// A region is relative to the direct super tensor, so each step up adds the parent's own start:
// [2, 4) in a parent that occupies [10, 20) becomes [12, 14). super must lie above sub on the
// chain; if the chain ends first, the result is ZUN_NN_ERR_INVALID. roi is overwritten even when
// the call fails.
int zun_nn_helper::propagate_roi(const zun_nn_tensor& super, const zun_nn_tensor& sub, zun_nn_data_roi& roi) {
    roi = sub.storage().regions;
    zun_nn_tensor* parent = nullptr;
    if (!single_super(sub, parent)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (parent == &super) {
        return ZUN_NN_SUCCESS;
    }
    tensor_set seen{&sub};
    const zun_nn_tensor* child = &sub;
    while (true) {
        // Comparing with super alone would not end a loop that super is not part of.
        if (!seen.insert(parent).second) {
            return ZUN_NN_ERR_INVALID;
        }
        if (parent->storage().byte_size < sub.storage().byte_size) {
            zun_nn_logging::error("Subtensor %s id : %d is a greater size than Supertensor %s id : %d",
                                  sub.name().c_str(), static_cast<int>(sub.id()), parent->name().c_str(),
                                  static_cast<int>(parent->id()));
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_data_roi& outer = parent->storage().regions;
        // A view of all of its parent (a NOP's output, also one that reads
        // only the start of its input) lies where the parent lies.
        const bool whole_parent = roi.size() == parent->shape().size() && covers_whole(roi, parent->shape());
        if (whole_parent || parent->num_elements() == child->num_elements() || outer.size() != roi.size()) {
            roi = outer;
        } else {
            for (size_t i = 0; i < roi.size(); ++i) {
                const uint32_t ps = outer[i].start;
                const uint32_t pe = outer[i].end;
                // Measured against the parent's length, so the sums below stay at or under pe and
                // cannot wrap around 32 bits.
                if (ps > pe || roi[i].start > pe - ps || roi[i].end > pe - ps) {
                    return ZUN_NN_ERR_INVALID;
                }
                roi[i].start += ps;
                roi[i].end += ps;
            }
        }
        zun_nn_tensor* next = nullptr;
        if (!single_super(*parent, next)) {
            return ZUN_NN_ERR_INVALID;
        }
        if (next == &super) {
            return ZUN_NN_SUCCESS;
        }
        child = parent;
        parent = next;
    }
}

int zun_nn_helper::convert_roi_to_mem_1d_buffers(const zun_nn_tensor& super, const zun_nn_tensor& sub,
                                                 std::vector<std::pair<unsigned, unsigned>>& ranges) {
    zun_nn_data_roi roi;
    ZUN_RETURN_IF_ERROR(propagate_roi(super, sub, roi));
    return region_to_mem_1d_buffers(super, roi, sub.storage().layout.order, ranges);
}

// Appends to ranges without clearing it. Take shape {1, 16, 4, 4}, one-byte elements and blocks of
// 8: row is 8 bytes, plane 32, column 64 and batch 256. Channels 8 to 16, heights 1 to 3 and
// widths 0 to 2 then give [40, 56) and [104, 120).
int zun_nn_helper::region_to_mem_1d_buffers(const zun_nn_tensor& super, const zun_nn_data_roi& roi,
                                            const std::vector<int32_t>& view_order,
                                            std::vector<std::pair<unsigned, unsigned>>& ranges) {
    const zun_nn_tensor_shape& shape = super.shape();
    if (roi.size() != shape.size()) {
        return ZUN_NN_ERR_SIZE;
    }
    // Byte ranges past the super tensor's extents would overlap whatever
    // memory planning puts next to it.
    if (!fits(roi, shape)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Tested before the layout, because a whole tensor is a single range however its elements are
    // arranged.
    if (covers_whole(roi, shape)) {
        ranges.emplace_back(0u, super.storage().byte_size);
        return ZUN_NN_SUCCESS;
    }
    if (super.storage().layout.order != view_order || shape.size() != kBlockedRank ||
        super.storage().layout.order != kBlockedOrder) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Elements narrower than a byte have no byte stride.
    const int64_t element = super.element_bitsize() / 8;
    if (element <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int64_t N = shape[0];
    const int64_t C = shape[1];
    const int64_t H = shape[2];
    const int64_t W = shape[3];
    // Every offset below is at most the tensor's byte count; it must fit the
    // 32-bit ranges.
    uint64_t channel_bytes = 0;
    uint64_t image_bytes = 0;
    uint64_t total_bytes = 0;
    if (!product_fits(static_cast<uint64_t>(C) * static_cast<uint64_t>(element), static_cast<uint64_t>(H),
                      channel_bytes) ||
        !product_fits(channel_bytes, static_cast<uint64_t>(W), image_bytes) ||
        !product_fits(image_bytes, static_cast<uint64_t>(N), total_bytes)) {
        return ZUN_NN_ERR_INVALID;
    }
    int64_t block = 0;
    ZUN_RETURN_IF_ERROR(channel_block_of(super, C, channel_bytes, block));
    // A channel range that starts or ends inside a block cannot be described
    // by whole blocks.
    if (roi[1].start % block != 0 || roi[1].end % block != 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Memory nests as batch, width, channel block, height and then the channels of one block. Each
    // stride is the size of all that is nested inside it.
    const uint64_t row = static_cast<uint64_t>(element * block);
    const uint64_t plane = static_cast<uint64_t>(H) * row;
    const uint64_t column = static_cast<uint64_t>(C / block) * plane;
    const uint64_t batch = static_cast<uint64_t>(W) * column;
    const uint64_t block_start = roi[1].start / static_cast<uint64_t>(block);
    const uint64_t block_end = roi[1].end / static_cast<uint64_t>(block);
    // Looping from the largest stride inward yields rising offsets, which append_range can join.
    // Height needs no loop because the rows of a block lie back to back.
    for (uint64_t n = roi[0].start; n < roi[0].end; ++n) {
        for (uint64_t w = roi[3].start; w < roi[3].end; ++w) {
            for (uint64_t b = block_start; b < block_end; ++b) {
                const uint64_t base = n * batch + w * column + b * plane;
                append_range(ranges, base + roi[2].start * row, base + roi[2].end * row);
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// Looks at direct links only, so a view of a view of a is not found. A link is recorded on both
// sides; when both lists have entries and just one of them names the other tensor, the graph
// contradicts itself and the call fails.
int zun_nn_helper::is_roied(const zun_nn_tensor& a, const zun_nn_tensor& b, bool& flag) {
    flag = false;
    zun_nn_tensor_list subs_of_a;
    zun_nn_tensor_list supers_of_b;
    if (a.get_sub_tensors(subs_of_a) != ZUN_NN_SUCCESS || b.get_super_tensors(supers_of_b) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (subs_of_a.empty() || supers_of_b.empty()) {
        return ZUN_NN_SUCCESS;
    }
    const bool x = std::find(subs_of_a.begin(), subs_of_a.end(), &b) != subs_of_a.end();
    const bool y = std::find(supers_of_b.begin(), supers_of_b.end(), &a) != supers_of_b.end();
    if (x != y) {
        return ZUN_NN_ERR_INVALID;
    }
    flag = x && y;
    return ZUN_NN_SUCCESS;
}

// The link may run either way: the output can be a view of the input, or the input a view of the
// output. Null and constant inputs do not affect the answer, and a node without exactly one output
// gives false, not an error.
int zun_nn_helper::is_roied(const zun_nn_node& node, bool& flag) {
    if (node.port_count(ZUN_NN_PORT_OUTPUT) != 1) {
        flag = false;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    flag = inputs >= 1;
    for (int i = 0; i < inputs; ++i) {
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (input == nullptr || input->is_const()) {
            continue;
        }
        bool view_of_input = false;
        bool input_is_view = false;
        int status = is_roied(*input, *output, view_of_input);
        // The tensor overload fails only with ZUN_NN_ERR_INVALID, so combining the two results
        // cannot mix different error codes.
        status |= is_roied(*output, *input, input_is_view);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        flag = flag && (view_of_input || input_is_view);
    }
    return ZUN_NN_SUCCESS;
}
