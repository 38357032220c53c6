#ifndef ZUN_NN_COMPILER_MEM_PLANNING_H
#define ZUN_NN_COMPILER_MEM_PLANNING_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_graph_base.h"
#include "memory/zun_nn_2d_memory_packing.h"
#include "memory/zun_nn_mem_tensor.h"

class zun_nn_node;
class zun_nn_tensor;

// The fixed-point memory planner ("memory_planning_v2"): gives every tensor a
// pool (scratch 2, persistent 1, constant 3, from its storage kind) and an
// offset in it, written into storage().planned_offset, and stores the pool
// sizes in properties 20 (scratch), 19 (persistent) and 21 (constant).
//
// compile(graph):
//   1. Lifetimes. Every node of the compiler's traversal gets a layer index
//      (its position), every tensor it produces a half-open range of layers,
//      by the mode in property 26:
//        0 fine: [producer layer, last consumer layer + 1); a view that a
//          later node gathers into its root lives until that node, or until
//          its own last reader where a layer reads it directly later still;
//        1 no reuse: every tensor [0, 1), so nothing shares memory;
//        2 coarse: a root and all its views are one block, from the earliest
//          producer to the latest consumer (of the root or of any view).
//      So the bytes a tensor's readers read stay its own until its last
//      reader has run, whether its own rectangle or a view's covers them.
//      Nodes that only make a view of their input (region-of-interest nodes)
//      move no data and do not extend a lifetime. A variable buffer lives at
//      the first node that reads it. Without property 30 a graph input lives
//      from layer 0 and a graph output to the layer count; with it, neither
//      gets a lifetime nor a pool (planned offset 0xFFFFFFFF).
//   2. Every root tensor of a pool becomes one memory tensor: its own lifetime
//      and one rectangle per byte range a view of it uses, so views keep their
//      place inside the root. Persistent and constant tensors live [0, 1) and
//      never share; a constant read by several nodes is placed once, aligned
//      behind the header of its formatted blob.
//   3. The scratch pool is packed in registration order, then on a copy with
//      strategies 1 to 20 and with random orders, keeping the first order that
//      reaches the lowest peak. The random phase ends when its trials run out
//      (n^3 in 32 bits, so none for n a multiple of 2048), when the best peak
//      reaches the lower bound (no order can do better), or after the first
//      trial at whose end the search clock reads more than 3 whole seconds.
//      The clock counts R x R units per trial (R = rectangles registered) at
//      a fixed rate, so the plan does not depend on the machine. An empty
//      scratch pool fails. The persistent and constant pools are packed once
//      in registration order, and only when not empty.
//   4. Offsets are written back and checked against the pool sizes. A
//      failure keeps the addresses written so far; the pool-size properties
//      are written only when everything succeeded.
//
// What it does not guarantee: the smallest possible pool (every order is a
// first fit); that a pool fits any particular memory.
//
// Ownership: the stage owns its three packers (made by init) and keeps the
// chosen placement in them after compile; the node pointers in its maps are
// the graph's. cleanup() empties the maps and starts the packers afresh
// (generator seeded again), so a second compile plans the same way.
//
// Statuses (u32, also as int from the stage interface): 0 success; 2 mode 3
// or above, a port with other than one producer, a tensor without pool; 5 no
// traversal, a node or tensor met twice, a missing port or tensor, a second
// lifetime, a failed view conversion, an offset past its pool, a view larger
// than its root; 11 an unread constant or a scratch variable buffer without
// lifetime; 1 an unplaced tensor; a packer's status.
class zun_nn_compiler_mem_planning : public zun_nn_compiler_stage {
public:
    using lifetime = std::pair<uint32_t, uint32_t>;  // start inclusive, end exclusive

    explicit zun_nn_compiler_mem_planning(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_mem_planning() override;

    // Makes the three packers; 5 when one cannot be made.
    int init() override;
    // Empties the packers and the maps; 0.
    int cleanup() override;
    // Steps 1 to 4 above; properties only on success.
    int compile(zun_nn_graph_base& graph) override;

    // Lifetimes by mode 0, 1 and 2 (fill the four maps).
    uint32_t generate_tensor_life_singlecore_fine(zun_nn_graph_base& graph);
    uint32_t generate_tensor_life_no_reuse(zun_nn_graph_base& graph);
    uint32_t generate_tensor_life_singlecore_coarse(zun_nn_graph_base& graph);
    // 1 + the largest of the producer's and the consumers' layers (the
    // producer's + 1 without consumers); 0xFFFFFFFF without a producer layer.
    uint32_t get_max_consumer_node_idx(const zun_nn_tensor* tensor) const;

    // Append the memory tensors of one pool.
    uint32_t generate_scratch_mem_tensors(zun_nn_graph_base& graph, std::vector<zun_nn_mem_tensor>& out) const;
    uint32_t generate_persistent_mem_tensors(zun_nn_graph_base& graph, std::vector<zun_nn_mem_tensor>& out) const;
    uint32_t generate_constant_mem_tensors(zun_nn_graph_base& graph, std::vector<zun_nn_mem_tensor>& out) const;
    // One rectangle (sub id, start, end, range) per byte range of root that
    // sub uses; 5 when the ranges cannot be worked out.
    uint32_t add_roi_to_mem_tensor(const zun_nn_tensor& root, const zun_nn_tensor& sub, zun_nn_mem_tensor& mem_tensor,
                                   uint32_t start, uint32_t end) const;
    // Registers the tensors with the packer and packs them (step 3); a
    // negative time limit counts as 0. first_only: strategy 0 only.
    uint32_t pack_mem_tensors(zun_nn_2d_memory_packing& packer, const std::vector<zun_nn_mem_tensor>& tensors,
                              uint32_t start_addr, int32_t timeout_seconds, bool first_only);
    // Names the tensor the packer found no room for, and its producer.
    void refuse_unplaced(const zun_nn_2d_memory_packing& packer) const;
    // Writes the planned offsets of every node's output tensors (step 4).
    uint32_t populate_tensor_offsets(zun_nn_graph_base& graph);

    // Info lines: every node by layer, then every lifetime by tensor id; 0.
    uint32_t print_tensor_lifes() const;
    // Standard output: per memory tensor "id start end size", then per
    // rectangle "  id start end first_byte end_byte"; 0.
    uint32_t print_buffers(const std::vector<zun_nn_mem_tensor>& tensors) const;

    bool exclude_io() const { return mExcludeIo; }
    const std::map<const zun_nn_node*, uint32_t>& node_layer_index() const { return mNodeLayerIndex; }
    const std::map<uint32_t, lifetime>& tensor_lifetime() const { return mTensorLifetime; }
    // The packers (null before init).
    const zun_nn_2d_memory_packing* scratch_packer() const { return mScratchPacker.get(); }
    const zun_nn_2d_memory_packing* constant_packer() const { return mConstantPacker.get(); }
    const zun_nn_2d_memory_packing* persistent_packer() const { return mPersistentPacker.get(); }

private:
    enum class life_mode { fine, no_reuse, coarse };
    using pool_generator = uint32_t (zun_nn_compiler_mem_planning::*)(zun_nn_graph_base&,
                                                                       std::vector<zun_nn_mem_tensor>&) const;

    // The lifetime of one listed tensor, given the layer count.
    using lifetime_rule = uint32_t (zun_nn_compiler_mem_planning::*)(zun_nn_tensor&, uint32_t);

    // The common traversal, then the mode's rule for every listed tensor.
    uint32_t generate_lifetimes(life_mode mode, lifetime_rule rule);
    uint32_t trace_lifetimes(life_mode mode, std::vector<zun_nn_tensor*>& work, uint32_t& layer_count);
    uint32_t fine_lifetime(zun_nn_tensor& tensor, uint32_t layer_count);
    uint32_t no_reuse_lifetime(zun_nn_tensor& tensor, uint32_t layer_count);
    uint32_t coarse_lifetime(zun_nn_tensor& root, uint32_t layer_count);
    uint32_t record_output(zun_nn_node& node, int index, life_mode mode, std::vector<zun_nn_tensor*>& work);
    void record_variable_buffers(const zun_nn_node& node, uint32_t layer, life_mode mode);
    // A graph input or output that property 30 leaves outside the pools, or
    // a view of one (its root is one).
    bool excluded_io(const zun_nn_tensor& tensor) const;
    // Applies the input/output rules to the tensor's lifetime; false when it
    // gets none.
    bool apply_io_rules(const zun_nn_tensor& tensor, uint32_t layer_count, lifetime& life) const;
    uint32_t enter_lifetime(const zun_nn_tensor& tensor, lifetime life);
    // The producer's layer; 0 without one.
    uint32_t producer_layer(const zun_nn_tensor& tensor) const;
    bool find_layer(const zun_nn_node* node, uint32_t& layer) const;

    // Scratch (kind 2, lifetimes from the map) or persistent (kind 1, [0, 1)).
    uint32_t generate_pool_mem_tensors(zun_nn_graph_base& graph, uint32_t kind,
                                       std::vector<zun_nn_mem_tensor>& out) const;
    uint32_t add_root_mem_tensor(zun_nn_tensor& root, uint32_t kind, std::vector<zun_nn_mem_tensor>& out) const;
    bool pool_lifetime(uint32_t kind, uint32_t id, lifetime& life) const;
    // An empty scratch pool fails its packing: one refusal line for every op
    // node of the traversal says why.
    void refuse_empty_scratch_pool() const;
    // Persistent or constant pool: generated and, when not empty, packed once.
    uint32_t plan_fixed_pool(zun_nn_graph_base& graph, pool_generator generate, zun_nn_2d_memory_packing& packer,
                             const char* failure);
    uint32_t publish_pool_sizes();

    // The packer of a storage kind; null for kinds without a pool.
    zun_nn_2d_memory_packing* packer_for(uint32_t kind) const;
    uint32_t place_root(zun_nn_tensor& root);
    uint32_t place_subs(const zun_nn_tensor& root, const std::vector<zun_nn_tensor*>& subs,
                        const zun_nn_2d_memory_packing& packer, uint32_t offset, uint32_t size) const;

    bool mExcludeIo = true;
    std::unique_ptr<zun_nn_2d_memory_packing> mScratchPacker;
    std::unique_ptr<zun_nn_2d_memory_packing> mConstantPacker;
    std::unique_ptr<zun_nn_2d_memory_packing> mPersistentPacker;
    std::map<const zun_nn_node*, uint32_t> mNodeLayerIndex;
    std::map<uint32_t, zun_nn_node*> mTensorProducer;
    std::map<uint32_t, std::set<const zun_nn_node*>> mTensorConsumers;
    std::map<uint32_t, lifetime> mTensorLifetime;
};

#endif
