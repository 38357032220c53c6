#ifndef ZUN_TEST_SMALL_FILE_H
#define ZUN_TEST_SMALL_FILE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/zun_test_bytes.h"

// The file of the small graph in(0) -> a(1) -> out(2) (zun_test_small_file_graph
// with creation time 480000 and tensor ids 10 and 11), spelled out by hand
// field by field. Graph order puts the output node before the op node, so the
// node indices are in 0, out 1, a 2; the tensors are x (on in, id 10) and y
// (on a, id 11). The members change single fields for the tests of bad and
// older files.

struct zun_test_small_file {
    uint32_t version = 206;
    uint32_t separator_word = 0xFFFFFFFFu;  // first word of the separator after the metadata
    uint32_t a_type = 2;
    uint32_t a_op = 1;
    int32_t a_inputs = 1;
    int32_t a_outputs = 1;  // a second output is left empty (marker 0)
    uint32_t out_record_version = 206;
    uint8_t a_marker = 255;
    uint32_t x_offset = 0;
    bool x_has_data = false;
    std::vector<uint32_t> x_subs;
    std::vector<uint32_t> y_subs;
    uint32_t first_edge_node = 0;
    uint32_t in_consumer = 2;
    std::vector<std::pair<uint32_t, uint32_t>> in_pairs{{0, 0}};

    bool markers() const { return version >= 205; }

    void node_record(zun_le& b, uint32_t record_version, const std::string& name, uint32_t id) const {
        b.u32(record_version).str(name).u32(id).u8(0).u32(0);
        if (record_version > 203) b.u32(1);  // original operator NOP
    }

    void tensor_record(zun_le& b, const std::string& name, uint32_t id, uint32_t flag, uint32_t offset,
                       bool data) const {
        b.str(name).u32(id).u32(0).u32(1).i32(2).default_quant().u32(flag).u8(1).u32(0).u32(offset);
        b.u32(0).u32(0);                 // empty order, no channel block
        if (markers()) b.u32(0);         // no regions
        if (data) {
            b.u8(1).u32(8).f32(0x3F800000).f32(0x40000000);  // [1.0, 2.0]
        } else {
            b.u8(0);
        }
    }

    std::string bytes() const {
        zun_le b;
        b.u32(version).str("small");
        b.u32(7)
            .str("creation_time").u32(1).i32(480000)
            .str("graph_description").u32(4).str("")
            .str("graph_source").u32(1).i32(0)
            .str("tool_version").u32(1).i32(0)
            .str("transform_passes").u32(6).u32(0)
            .str("graph_type").u32(1).i32(3)
            .str("graph_hw_swap").u32(1).i32(0);
        b.u32(separator_word).u32(0xFFFFFFFFu);
        b.u32(3);
        b.u32(0).u32(1).i32(0).i32(1);
        node_record(b, 206, "in", 0);
        b.u32(1).u32(1).i32(1).i32(0);
        node_record(b, out_record_version, "out", 2);
        b.u32(a_type).u32(a_op).i32(a_inputs).i32(a_outputs);
        node_record(b, 206, "a", 1);
        b.sep();
        if (markers()) b.u8(255);
        tensor_record(b, "x", 10, 0x1, x_offset, x_has_data);
        if (markers()) b.u8(a_marker);
        if (!markers() || a_marker == 255) tensor_record(b, "y", 11, 0x2, 0, false);
        if (a_outputs == 2) b.u8(0);
        b.sep();
        if (markers()) {
            b.u32(static_cast<uint32_t>(x_subs.size()));
            for (uint32_t s : x_subs) b.u32(s);
            b.u32(static_cast<uint32_t>(y_subs.size()));
            for (uint32_t s : y_subs) b.u32(s);
            b.sep();
        }
        // in -> a
        b.u32(first_edge_node).u32(1).u32(in_consumer);
        if (version >= 203) {
            b.u32(static_cast<uint32_t>(in_pairs.size()));
            for (const auto& p : in_pairs) b.u32(p.first).u32(p.second);
        } else {
            b.u32(in_pairs.front().first).u32(in_pairs.front().second);
        }
        // out feeds nothing
        b.u32(1).u32(0);
        // a -> out
        b.u32(2).u32(1).u32(1);
        if (version >= 203) b.u32(1);
        b.u32(0).u32(0);
        b.sep();
        return b.bytes;
    }
};

#endif
