#ifndef ZUN_TEST_PLAN_GRAPH_H
#define ZUN_TEST_PLAN_GRAPH_H

// Builder graphs for memory planning, and the check of a planned graph. Every
// node carries one tensor per output port, named after the node, whose
// storage kind, byte size and alignment the caller chooses the way the
// tensor-metadata stage would set them. Header only and free of GoogleTest,
// so benchmarks use it too.
//
//   zun_test_plan_graph g;
//   g.input("in", {64});
//   g.op("a", {"in"}, {32});
//   g.output("out", "a");
//   g.install_order(compiler);   // the execution order a compile would use

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_builder.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "memory/zun_nn_compiler_mem_planning.h"
#include "tests/memory/zun_test_plan_check.h"

// What the tensor-metadata stage gives a tensor.
struct zun_test_mem_desc {
    uint32_t size;
    uint32_t kind = zun_nn_tensor_storage::MEMORY_SCRATCH;
    uint32_t alignment = 16;
};

class zun_test_plan_graph {
public:
    explicit zun_test_plan_graph(const std::string& name = "plan") : mGraph(as_base(zun_builder::create_graph(name))) {
        mOk = mGraph != nullptr;
    }

    // False once anything failed to build.
    bool ok() const { return mOk; }
    zun_nn_graph_base& graph() { return *mGraph; }
    zun_nn_node* node(const std::string& name) const {
        auto it = mNodes.find(name);
        return it != mNodes.end() ? it->second : nullptr;
    }
    // Output port `port` of the named node.
    zun_nn_tensor* tensor(const std::string& name, int port = 0) const {
        zun_nn_node* n = node(name);
        return n != nullptr ? n->get_tensor(ZUN_NN_PORT_OUTPUT, port) : nullptr;
    }

    zun_nn_tensor* input(const std::string& name, zun_test_mem_desc desc) {
        return add(zun_builder::create_input_node(*mGraph, {1}, name), name, desc);
    }
    // An op node reading output 0 of each named node, in port order.
    zun_nn_tensor* op(const std::string& name, const std::vector<std::string>& inputs, zun_test_mem_desc desc,
                      zun_nn_op_type op_type = NOP) {
        zun_nn_node* n = zun_builder::create_node(*mGraph, name, OP_NODE, op_type, zun_builder::EMPTY, {1},
                                                  static_cast<int>(inputs.size()), 1, {-1});
        zun_nn_tensor* t = add(n, name, desc);
        connect(inputs, name);
        return t;
    }
    // A constant holding `desc.size` zero bytes (INT8 [size]).
    zun_nn_tensor* constant(const std::string& name, zun_test_mem_desc desc) {
        desc.kind = zun_nn_tensor_storage::MEMORY_CONSTANT;
        return add(zun_builder::create_const_node(*mGraph, name, {static_cast<int>(desc.size)}, zun_builder::ZEROS,
                                                  ZUN_NN_INT8, zun_nn_quant()),
                   name, desc);
    }
    zun_nn_tensor* variable(const std::string& name, zun_test_mem_desc desc) {
        zun_nn_tensor* t = add(
            zun_builder::create_node(*mGraph, name, VARIABLE_NODE, NOP, zun_builder::EMPTY, {1}, -1, -1, {-1}), name,
            desc);
        if (t != nullptr) {
            t->flag() |= ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER;
        }
        return t;
    }
    void output(const std::string& name, const std::string& from) {
        zun_nn_node* n = zun_builder::create_output_node(*mGraph, name);
        mOk = mOk && n != nullptr;
        if (n != nullptr) {
            mNodes[name] = n;
            connect({from}, name);
        }
    }
    // Output 0 of `from` into input `index` of `to`.
    void connect(const std::string& from, const std::string& to, int index) {
        zun_nn_node* f = node(from);
        zun_nn_node* t = node(to);
        mOk = mOk && f != nullptr && t != nullptr && zun_builder::add_edge(*mGraph, *f, 0, *t, index) == ZUN_NN_SUCCESS;
    }

    // Installs the execution order of a compile: breadth-first topological,
    // op, input and output nodes. 0 or the traverser's status.
    int install_order(zun_nn_compiler_internal& compiler) {
        auto* order = new zun_nn_graph_traverser_bftop(*mGraph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT |
                                                                     ZUN_NN_TRAVERSE_OUTPUT);
        compiler.set_graph_traverser(order);
        return order->init();
    }

private:
    static zun_nn_graph_base* as_base(zun_nn_graph* graph) {
        auto* base = dynamic_cast<zun_nn_graph_base*>(graph);
        if (base == nullptr) {
            delete graph;
        }
        return base;
    }
    zun_nn_tensor* add(zun_nn_node* n, const std::string& name, const zun_test_mem_desc& desc) {
        zun_nn_tensor* t = n != nullptr ? n->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        mOk = mOk && t != nullptr;
        if (t == nullptr) {
            return nullptr;
        }
        mNodes[name] = n;
        t->storage().memory_kind = desc.kind;
        t->storage().byte_size = desc.size;
        t->storage().alignment = desc.alignment;
        return t;
    }
    void connect(const std::vector<std::string>& inputs, const std::string& to) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            connect(inputs[i], to, static_cast<int>(i));
        }
    }

    std::unique_ptr<zun_nn_graph_base> mGraph;
    std::map<std::string, zun_nn_node*> mNodes;
    bool mOk = false;
};

// ---- checks of a planned graph ------------------------------------------------

// The plan check of one pool's packer over the memory tensors the stage
// generates for it again (its maps stay after compile); "" when it holds.
inline std::string zun_test_check_pools(zun_nn_compiler_mem_planning& stage, zun_nn_graph_base& graph) {
    using generator = uint32_t (zun_nn_compiler_mem_planning::*)(zun_nn_graph_base&,
                                                                  std::vector<zun_nn_mem_tensor>&) const;
    struct pool {
        const char* name;
        generator generate;
        const zun_nn_2d_memory_packing* packer;
    };
    const pool pools[] = {
        {"scratch", &zun_nn_compiler_mem_planning::generate_scratch_mem_tensors, stage.scratch_packer()},
        {"persistent", &zun_nn_compiler_mem_planning::generate_persistent_mem_tensors, stage.persistent_packer()},
        {"constant", &zun_nn_compiler_mem_planning::generate_constant_mem_tensors, stage.constant_packer()},
    };
    for (const pool& p : pools) {
        std::vector<zun_nn_mem_tensor> tensors;
        if ((stage.*p.generate)(graph, tensors) != ZUN_NN_SUCCESS || p.packer == nullptr) {
            return std::string(p.name) + " pool cannot be generated again";
        }
        std::string fault = tensors.empty() ? "" : zun_test_check_plan(*p.packer, tensors, 16);
        if (!fault.empty()) {
            return std::string(p.name) + " pool: " + fault;
        }
    }
    return "";
}

// The absolute byte ranges the memory tensor of `root` (placed at `offset`)
// gives `id`: its own rectangles, or, where it has none (a view in the
// coarse lifetimes), all of the root's.
inline std::vector<std::pair<uint64_t, uint64_t>> zun_test_bytes_of(const zun_nn_mem_tensor& root, uint32_t offset,
                                                                    uint32_t id) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const zun_nn_mem_buffer& b : root.get_buffers()) {
        if (b.tensor_id == id) {
            ranges.emplace_back(uint64_t{offset} + b.start_offset, uint64_t{offset} + b.end_offset);
        }
    }
    if (ranges.empty()) {
        ranges.emplace_back(offset, uint64_t{offset} + root.get_total_size());
    }
    return ranges;
}

// Every read of a scratch tensor against the plan: where a node that moves
// data (not a view-making node) at layer L reads a tensor, no memory tensor
// but the one of the tensor's root has a rectangle alive at L on the bytes
// the plan gives that tensor. Variable buffers, which live at their first
// reader only, and tensors outside the scratch pool are left out. "" when
// it holds.
inline std::string zun_test_check_reads(const zun_nn_compiler_mem_planning& stage, zun_nn_graph_base& graph) {
    const zun_nn_2d_memory_packing* packer = stage.scratch_packer();
    std::vector<zun_nn_mem_tensor> tensors;
    if (packer == nullptr || stage.generate_scratch_mem_tensors(graph, tensors) != ZUN_NN_SUCCESS) {
        return "scratch pool cannot be generated again";
    }
    std::map<uint32_t, std::pair<const zun_nn_mem_tensor*, uint32_t>> placed;  // by root id: tensor, offset
    for (const zun_nn_mem_tensor& m : tensors) {
        uint32_t offset = 0;
        if (packer->get_tensor_offset(m.get_tensor_id(), offset) != ZUN_NN_SUCCESS) {
            return "tensor " + std::to_string(m.get_tensor_id()) + " is not placed";
        }
        placed[m.get_tensor_id()] = {&m, offset};
    }
    for (const auto& entry : stage.node_layer_index()) {
        bool view = false;
        if (zun_nn_helper::is_roied(*entry.first, view) != ZUN_NN_SUCCESS || view) {
            continue;
        }
        const uint32_t layer = entry.second;
        for (int i = 0; i < entry.first->port_count(ZUN_NN_PORT_INPUT); ++i) {
            const zun_nn_tensor* t = entry.first->get_tensor(ZUN_NN_PORT_INPUT, i);
            if (t == nullptr || t->storage().memory_kind != zun_nn_tensor_storage::MEMORY_SCRATCH ||
                (t->flag() & ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER) != 0) {
                continue;
            }
            // A view of an excluded graph input or output lies in the host's
            // buffer with its root.
            const zun_nn_tensor* root = zun_nn_helper::get_root_super_tensor(*t);
            if (root != nullptr && root->storage().memory_kind != zun_nn_tensor_storage::MEMORY_SCRATCH) {
                continue;
            }
            auto own = root != nullptr ? placed.find(root->id()) : placed.end();
            if (own == placed.end()) {
                return "tensor " + t->name() + " has no placed root";
            }
            for (const auto& range : zun_test_bytes_of(*own->second.first, own->second.second, t->id())) {
                for (const auto& other : placed) {
                    if (other.first == own->first) {
                        continue;
                    }
                    for (const zun_nn_mem_buffer& b : other.second.first->get_buffers()) {
                        const uint64_t first = uint64_t{other.second.second} + b.start_offset;
                        const uint64_t end = uint64_t{other.second.second} + b.end_offset;
                        if (b.start_time <= layer && layer < b.end_time && first < range.second &&
                            range.first < end) {
                            return "layer " + std::to_string(layer) + " (" + entry.first->name() + ") reads " +
                                   t->name() + " at [" + std::to_string(range.first) + "," +
                                   std::to_string(range.second) + ") while tensor " + std::to_string(b.tensor_id) +
                                   " holds [" + std::to_string(first) + "," + std::to_string(end) + ")";
                        }
                    }
                }
            }
        }
    }
    return "";
}

// Every written address of the graph, against the pool sizes in properties
// 20, 19 and 21: a root of a pool kind is aligned behind its header counting
// from the pool start 16 and ends inside its pool; a view lies inside its
// root; an excluded graph input or output reads 0xFFFFFFFF. "" when it holds.
inline std::string zun_test_check_addresses(zun_nn_compiler_internal& compiler, zun_nn_graph_base& graph,
                                            bool exclude_io) {
    const std::map<uint32_t, uint32_t> pool_size = {
        {zun_nn_tensor_storage::MEMORY_PERSISTENT, compiler.get_compiling_option(IXO_PERSIST_MEM_SIZE)},
        {zun_nn_tensor_storage::MEMORY_SCRATCH, compiler.get_compiling_option(IXO_SCRATCH_MEM_SIZE)},
        {zun_nn_tensor_storage::MEMORY_CONSTANT, compiler.get_compiling_option(IXO_CONSTANT_MEM_SIZE)},
    };
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (const zun_nn_node* n : nodes) {
        for (int i = 0; i < n->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* t = n->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (t == nullptr || t->get_super_tensor_count() != 0) {
                continue;
            }
            const std::string name = "tensor " + t->name();
            const zun_nn_tensor_storage& s = t->storage();
            auto size = pool_size.find(s.memory_kind);
            if (size == pool_size.end()) {
                const bool outside = exclude_io && (t->flag() & (ZUN_NN_TENSOR_FLAG_GRAPH_INPUT |
                                                                 ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT)) != 0;
                if (!outside || s.planned_offset != zun_nn_tensor_storage::PLANNED_OUTSIDE_POOLS) {
                    return name + " has no pool";
                }
                continue;
            }
            const uint64_t header = s.memory_kind == zun_nn_tensor_storage::MEMORY_CONSTANT
                                        ? static_cast<uint64_t>(ixo_nn_helper::get_hal_header_size(*t))
                                        : 0;
            if (s.alignment == 0 || (16 + header + s.planned_offset) % s.alignment != 0) {
                return name + " is not aligned";
            }
            if (uint64_t{s.planned_offset} + s.byte_size > size->second) {
                return name + " ends past its pool";
            }
            std::vector<zun_nn_tensor*> subs;
            zun_nn_helper::get_all_sub_tensors(*t, subs);
            for (const zun_nn_tensor* sub : subs) {
                const uint32_t at = sub->storage().planned_offset;
                if (at < s.planned_offset || uint64_t{at} > uint64_t{s.planned_offset} + s.byte_size) {
                    return "view " + sub->name() + " lies outside its root";
                }
            }
        }
    }
    return "";
}

#endif
