#ifndef ZUN_TEST_PLAN_CHECK_H
#define ZUN_TEST_PLAN_CHECK_H

// Checks a finished memory plan against what every plan must hold, whatever
// the order that produced it: rectangles of different memory tensors that are
// alive at a common layer share no byte; start address + header size + offset
// is a multiple of the alignment; the peak is the largest end offset. Header
// only and free of GoogleTest, so benchmarks use it too.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_mem_tensor.h"

struct zun_test_placement {
    uint32_t id;
    uint32_t offset;
    uint32_t alignment;
    uint32_t header_size;
    std::vector<zun_nn_mem_buffer> buffers;  // offsets relative to the tensor
};

// "" when the plan holds; otherwise the first fault found, in words.
inline std::string zun_test_check_plan(std::vector<zun_test_placement> const& plan, uint32_t start_address,
                                       uint32_t peak) {
    struct rect {
        uint32_t owner;
        zun_nn_mem_buffer b;  // absolute offsets
    };
    std::vector<rect> rects;
    uint64_t largest_end = 0;
    for (zun_test_placement const& p : plan) {
        std::string const name = "tensor " + std::to_string(p.id);
        if (p.offset == 0xFFFFFFFFu) {
            return name + " is not placed";
        }
        uint64_t const alignment = p.alignment == 0 ? 1 : p.alignment;
        if ((uint64_t(start_address) + p.header_size + p.offset) % alignment != 0) {
            return name + " is not aligned";
        }
        for (zun_nn_mem_buffer b : p.buffers) {
            uint64_t const end = uint64_t(p.offset) + b.end_offset;
            if (end > 0xFFFFFFFFu) {
                return name + " ends past 4 GiB";
            }
            largest_end = std::max(largest_end, end);
            b.start_offset += p.offset;
            b.end_offset += p.offset;
            rects.push_back({p.id, b});
        }
    }
    if (largest_end != peak) {
        return "peak " + std::to_string(peak) + " is not the largest end " + std::to_string(largest_end);
    }
    std::sort(rects.begin(), rects.end(),
              [](rect const& x, rect const& y) { return x.b.start_offset < y.b.start_offset; });
    for (size_t i = 0; i < rects.size(); ++i) {
        for (size_t j = i + 1; j < rects.size() && rects[j].b.start_offset < rects[i].b.end_offset; ++j) {
            zun_nn_mem_buffer const& x = rects[i].b;
            zun_nn_mem_buffer const& y = rects[j].b;
            bool const shares_layer = std::max(x.start_time, y.start_time) < std::min(x.end_time, y.end_time);
            bool const shares_byte = y.start_offset < y.end_offset;
            if (rects[i].owner != rects[j].owner && shares_layer && shares_byte) {
                return "tensors " + std::to_string(rects[i].owner) + " and " + std::to_string(rects[j].owner) +
                       " share bytes at layer " + std::to_string(std::max(x.start_time, y.start_time));
            }
        }
    }
    return "";
}

// The same for a packer holding these tensors, registered under their ids.
inline std::string zun_test_check_plan(zun_nn_2d_memory_packing const& packer,
                                       std::vector<zun_nn_mem_tensor> const& tensors, uint32_t start_address) {
    std::vector<zun_test_placement> plan;
    for (zun_nn_mem_tensor const& t : tensors) {
        uint32_t offset = 0xFFFFFFFFu;
        packer.get_tensor_offset(t.get_tensor_id(), offset);
        plan.push_back({t.get_tensor_id(), offset, t.get_alignment(), t.get_header_size(), t.get_buffers()});
    }
    uint32_t peak = 0;
    packer.get_peak_size(peak);
    return zun_test_check_plan(plan, start_address, peak);
}

#endif
