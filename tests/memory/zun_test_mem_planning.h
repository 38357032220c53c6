#ifndef ZUN_TEST_MEM_PLANNING_H
#define ZUN_TEST_MEM_PLANNING_H

// A memory planning stage on a real compiler, a builder graph to plan, and
// the graphs several tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "memory/zun_nn_compiler_mem_planning.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/memory/zun_test_plan_graph.h"

using zun_test_storage = zun_nn_tensor_storage;

struct zun_test_planner {
    zun_test_compiler compiler;
    zun_nn_compiler_mem_planning stage{compiler};
    zun_test_plan_graph g;

    zun_test_planner() { stage.init(); }

    // What a compile does around the stage: properties 26 and 30, the
    // execution order, cleanup, then the stage's compile.
    int plan(uint32_t mode = 0, bool exclude_io = false) {
        compiler.set_property(IXO_CONFIG_MEM_PLANNING, mode);
        compiler.set_property(IXO_CONFIG_EXCLUDE_IO, exclude_io ? 1 : 0);
        if (!g.ok() || g.install_order(compiler) != ZUN_NN_SUCCESS) {
            return -1;
        }
        stage.cleanup();
        return stage.compile(g.graph());
    }

    // "start-end", or "none" without a lifetime.
    std::string life(const std::string& name) const {
        const zun_nn_tensor* t = g.tensor(name);
        if (t == nullptr) {
            return "no tensor";
        }
        auto it = stage.tensor_lifetime().find(t->id());
        if (it == stage.tensor_lifetime().end()) {
            return "none";
        }
        return std::to_string(it->second.first) + "-" + std::to_string(it->second.second);
    }
    uint32_t address(const std::string& name) const {
        const zun_nn_tensor* t = g.tensor(name);
        return t != nullptr ? t->storage().planned_offset : 0xBADu;
    }
    uint32_t id(const std::string& name) const {
        const zun_nn_tensor* t = g.tensor(name);
        return t != nullptr ? t->id() : 0xBADu;
    }
    uint32_t property(uint32_t index) const { return compiler.get_property(index); }

    // The plan checks: the pools' packers, the written addresses and the
    // bytes every reader reads.
    void expect_sound_plan(bool exclude_io = false) {
        EXPECT_EQ(zun_test_check_pools(stage, g.graph()), "");
        EXPECT_EQ(zun_test_check_addresses(compiler, g.graph(), exclude_io), "");
        EXPECT_EQ(zun_test_check_reads(stage, g.graph()), "");
    }
};

// Makes `sub` a view into `super` with these regions, on both sides.
inline void zun_test_link_view(zun_nn_tensor& super, zun_nn_tensor& sub, const zun_nn_data_roi& regions) {
    ASSERT_EQ(sub.add_super_tensor(&super), ZUN_NN_SUCCESS);
    ASSERT_EQ(super.add_sub_tensor(&sub), ZUN_NN_SUCCESS);
    sub.storage().regions = regions;
}

// An INT8 tensor of this shape stored channels innermost in blocks of 8
// (0, 3, 2, 1), byte size the element count.
inline void zun_test_blocked_int8(zun_nn_tensor& t, const zun_nn_tensor_shape& shape) {
    t.set_data_type(ZUN_NN_INT8);
    t.shape() = shape;
    t.storage().layout.order = {0, 3, 2, 1};
    t.storage().layout.channel_block = 8;
    t.storage().byte_size = t.num_elements();
}

// a and b (INT8 [1, 8, 4, 2], 64 bytes) become the two channel blocks of c
// (INT8 [1, 16, 4, 2], 128 bytes, blocks of 8): a is block 0 of each column
// (bytes 0-32 and 64-96), b block 1 (32-64 and 96-128).
inline void zun_test_concatenate_in_place(zun_nn_tensor& a, zun_nn_tensor& b, zun_nn_tensor& c) {
    zun_test_blocked_int8(a, {1, 8, 4, 2});
    zun_test_blocked_int8(b, {1, 8, 4, 2});
    zun_test_blocked_int8(c, {1, 16, 4, 2});
    zun_test_link_view(c, a, {{0, 1}, {0, 8}, {0, 4}, {0, 2}});
    zun_test_link_view(c, b, {{0, 1}, {8, 16}, {0, 4}, {0, 2}});
}

// in(64) -> a(32) -> b(64) -> c(32) -> out, alignment 16. Layers in 0, a 1,
// b 2, c 3, out 4.
inline void zun_test_build_chain(zun_test_plan_graph& g) {
    g.input("in", {64});
    g.op("a", {"in"}, {32});
    g.op("b", {"a"}, {64});
    g.op("c", {"b"}, {32});
    g.output("out", "c");
}

// in(32) feeds a and b, which a channel concatenation c writes in place
// (zun_test_concatenate_in_place). c -> d(32) -> out. Layers in 0, a 1, b 2,
// c 3, d 4, out 5.
inline void zun_test_build_concat(zun_test_plan_graph& g) {
    g.input("in", {32});
    zun_nn_tensor* a = g.op("a", {"in"}, {64});
    zun_nn_tensor* b = g.op("b", {"in"}, {64});
    zun_nn_tensor* c = g.op("c", {"a", "b"}, {128}, CONCAT);
    g.op("d", {"c"}, {32});
    g.output("out", "d");
    ASSERT_TRUE(g.ok());
    zun_test_concatenate_in_place(*a, *b, *c);
}

#endif
