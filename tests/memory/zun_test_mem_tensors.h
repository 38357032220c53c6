#ifndef ZUN_TEST_MEM_TENSORS_H
#define ZUN_TEST_MEM_TENSORS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_mem_tensor.h"
#include "tests/memory/zun_test_plan_check.h"

// A memory tensor with one rectangle: layers [start, end), bytes [0, size).
inline zun_nn_mem_tensor zun_test_rect_tensor(uint32_t id, uint32_t start, uint32_t end, uint32_t size,
                                              uint32_t alignment = 1, uint32_t header_size = 0) {
    zun_nn_mem_tensor t(id, alignment, header_size);
    t.add_buffer(id, start, end, 0, size);
    return t;
}

// A memory tensor with the given rectangles (relative offsets).
inline zun_nn_mem_tensor zun_test_mem_tensor(uint32_t id, uint32_t alignment,
                                             std::vector<zun_nn_mem_buffer> const& rects) {
    zun_nn_mem_tensor t(id, alignment, 0);
    for (zun_nn_mem_buffer const& b : rects) {
        t.add_buffer(b.tensor_id, b.start_time, b.end_time, b.start_offset, b.end_offset);
    }
    return t;
}

// Registers every tensor under its own id; the OR of the statuses.
inline uint32_t zun_test_register(zun_nn_2d_memory_packing& packer, std::vector<zun_nn_mem_tensor> const& tensors) {
    uint32_t status = 0;
    for (zun_nn_mem_tensor const& t : tensors) {
        status |= packer.add_tensor(t.get_tensor_id(), t);
    }
    return status;
}

// The placed offsets of the tensors, in list order (0xFFFFFFFF when not placed).
inline std::vector<uint32_t> zun_test_offsets(zun_nn_2d_memory_packing const& packer,
                                              std::vector<zun_nn_mem_tensor> const& tensors) {
    std::vector<uint32_t> offsets;
    for (zun_nn_mem_tensor const& t : tensors) {
        uint32_t offset = 0xFFFFFFFFu;
        packer.get_tensor_offset(t.get_tensor_id(), offset);
        offsets.push_back(offset);
    }
    return offsets;
}

inline uint32_t zun_test_peak(zun_nn_2d_memory_packing const& packer) {
    uint32_t peak = 0;
    packer.get_peak_size(peak);
    return peak;
}

// What one packing gives: its status, each tensor's offset in list order, the
// peak, and the plan check's verdict ("" when the plan holds).
struct zun_test_packing {
    uint32_t status;
    std::vector<uint32_t> offsets;
    uint32_t peak;
    std::string plan_check;

    bool operator==(zun_test_packing const& o) const {
        return status == o.status && offsets == o.offsets && peak == o.peak && plan_check == o.plan_check;
    }
};

inline void PrintTo(zun_test_packing const& p, std::ostream* os) {
    *os << "status " << p.status << ", offsets {";
    for (uint32_t o : p.offsets) {
        *os << " " << o;
    }
    *os << " }, peak " << p.peak << ", check \"" << p.plan_check << "\"";
}

inline zun_test_packing zun_test_result(zun_nn_2d_memory_packing const& packer, uint32_t status,
                                        std::vector<zun_nn_mem_tensor> const& tensors, uint32_t start_address) {
    return {status, zun_test_offsets(packer, tensors), zun_test_peak(packer),
            zun_test_check_plan(packer, tensors, start_address)};
}

// A fresh packer registers the tensors, takes the start address and packs.
inline zun_test_packing zun_test_pack(std::vector<zun_nn_mem_tensor> const& tensors,
                                      zun_nn_alloc_strategy strategy = STRAT_KEEP_ORDER, uint32_t start_address = 0) {
    zun_nn_2d_memory_packing packer;
    uint32_t status = zun_test_register(packer, tensors);
    packer.configure_start_addr(start_address);
    status |= packer.pack_tensors(strategy);
    return zun_test_result(packer, status, tensors, start_address);
}

// One row of a table of hand-packed cases: the tensors, packed in registration
// order from the start address, and what the packing must give.
struct zun_test_packing_case {
    char const* name;
    std::vector<zun_nn_mem_tensor> tensors;
    uint32_t start_address;
    zun_test_packing expected;
};

inline void PrintTo(zun_test_packing_case const& c, std::ostream* os) { *os << c.name; }

// Tables of zun_test_packing_case rows instantiate this suite in any test file.
class PackingTableTest : public ::testing::TestWithParam<zun_test_packing_case> {};

#endif
