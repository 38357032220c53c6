/*
 * Plans three memory pools (scratch, persistent, constant) directly on the graph's tensors. A walk
 * over the traverser numbers the nodes as layers and records who makes and who reads each tensor;
 * a rule chosen by the mode turns that into half-open layer spans kept by tensor id. Root tensors
 * and their views then become rectangles in time and offset, a packer per pool places them, and
 * the addresses are written back into each tensor's storage. init must run before compile, and
 * cleanup before another compile, because the walk refuses nodes it has already numbered.
 */
#include "memory/zun_nn_compiler_mem_planning.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_set>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "memory/zun_nn_mem_peak_lower_bound.h"
#include "memory/zun_nn_pool_sizes.h"
#include "memory/zun_nn_search_clock.h"

namespace {

constexpr char kStageName[] = "memory_planning_v2";
// Marks "no last reader can be told". It is also the largest 32-bit value, so it must be tested
// before it enters a maximum, where it would win and stretch a lifetime without end.
constexpr uint32_t kNoLayer = 0xFFFFFFFFu;
constexpr uint32_t kPoolStartAddress = 16;
constexpr int32_t kScratchSearchSeconds = 3;
// The most random orders one scratch search tries, whatever its clock says:
// the clock counts a small pool's trial at fewer units than the trial costs,
// so a small pool that never reaches its bound ran its whole count of
// orders for many times its limit. 4,096 is n^3 for 16 memory tensors.
constexpr uint32_t kRandomPhaseTrials = 4096;
constexpr uint32_t kHighestMode = 4;
constexpr uint32_t kGraphIo = ZUN_NN_TENSOR_FLAG_GRAPH_INPUT | ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT;

using storage = zun_nn_tensor_storage;
using life_generator = uint32_t (zun_nn_compiler_mem_planning::*)(zun_nn_graph_base&);

// The lifetime modes of property 26 that exist; 3 and 4 are reserved.
constexpr life_generator kLifeModes[] = {
    &zun_nn_compiler_mem_planning::generate_tensor_life_singlecore_fine,
    &zun_nn_compiler_mem_planning::generate_tensor_life_no_reuse,
    &zun_nn_compiler_mem_planning::generate_tensor_life_singlecore_coarse,
};
// Three modes exist while kHighestMode is 4: 3 and 4 pass the first check in compile and fail with
// the lifetime message, 5 and above are refused without one.
constexpr uint32_t kModeCount = sizeof(kLifeModes) / sizeof(kLifeModes[0]);

// The tensor on port `index`; null (status 0) for an optional port left
// empty, 5 for a missing port or an empty port that is not optional.
int port_tensor(const zun_nn_node& node, zun_nn_port_type type, int index, zun_nn_tensor*& tensor) {
    // Cleared first, so a caller sees null and not an old pointer when the port is missing.
    tensor = nullptr;
    const zun_nn_port* port = node.get_port(type, index);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor = port->tensor();
    return tensor != nullptr || port->optional() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// A root owns its bytes. A tensor with a super tensor is a view and is addressed inside its root.
bool is_root(const zun_nn_tensor& tensor) { return tensor.get_super_tensor_count() == 0; }

// The first byte of a view's first rectangle and the end of its last one.
struct view_span {
    uint32_t start;
    uint32_t end;
};

// Joins the rectangles of one view into a single span: the first one met sets the start, each
// later one replaces the end. Rectangles 0-64 and 128-192 of one id give 0-192. This relies on the
// rectangles of a view being stored in rising address order.
std::map<uint32_t, view_span> view_spans(const zun_nn_mem_tensor& mem_tensor) {
    std::map<uint32_t, view_span> spans;
    for (const zun_nn_mem_buffer& b : mem_tensor.get_buffers()) {
        auto it = spans.emplace(b.tensor_id, view_span{b.start_offset, b.end_offset}).first;
        it->second.end = b.end_offset;
    }
    return spans;
}

// The info line of a placed tensor, or of a view placed with its root.
void log_placement(bool view, uint32_t id, uint32_t address, uint32_t end, uint32_t alignment) {
    if (view) {
        zun_nn_logging::info(" SubTensor: %u Addr: %u - %u, Alignment: %d", id, address, end,
                             static_cast<int>(alignment));
    } else {
        zun_nn_logging::info("Tensor: %u Addr: %u - %u, Alignment: %d", id, address, end, static_cast<int>(alignment));
    }
}

// `packer` holds the best plan so far, `trial` is the scratch copy packed again for each order,
// and `best` goes in and out.
uint32_t try_strategy(zun_nn_2d_memory_packing& packer, zun_nn_2d_memory_packing& trial, zun_nn_alloc_strategy strategy,
                      uint32_t& best) {
    // The trial is compared (and kept when strictly better) before its status
    // is looked at; a failure ends the compile, so the kept copy is unused.
    uint32_t status = trial.pack_tensors(strategy);
    uint32_t peak = 0;
    status |= trial.get_peak_size(peak);
    const char* name = zun_nn_alloc_strategy_name(strategy);
    // Strictly smaller, so on a tie the earlier order stays. Losing random orders are not logged,
    // as there can be thousands of them.
    if (peak < best) {
        zun_nn_logging::info("*Packing strategy: %s : %d", name, static_cast<int>(peak));
        best = peak;
        packer = trial;
    } else if (strategy != STRAT_RANDOM) {
        zun_nn_logging::info("Packing strategy: %s : %d", name, static_cast<int>(peak));
    }
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to pack tensors.");
    }
    return status;
}

uint32_t random_phase(zun_nn_2d_memory_packing& packer, zun_nn_2d_memory_packing& trial,
                      const std::vector<zun_nn_mem_tensor>& tensors, int32_t timeout_seconds, uint32_t best) {
    // n^3 trials counted in 32 bits: the count wraps, to 0 (no trial) for n a
    // multiple of 2048.
    const uint32_t n = static_cast<uint32_t>(tensors.size());
    // 10 tensors get 1,000 trials; 20 would ask for 8,000 and get 4,096.
    const uint32_t trials = std::min(n * n * n, kRandomPhaseTrials);
    // A negative limit counts as zero seconds.
    const uint64_t limit = timeout_seconds < 0 ? 0 : static_cast<uint64_t>(timeout_seconds);
    // No order packs below the bound, so a search that reached it is over.
    const uint64_t bound = zun_nn_mem_peak_lower_bound(tensors);
    uint64_t rectangles = 0;
    for (const zun_nn_mem_tensor& tensor : tensors) {
        rectangles += tensor.get_buffers().size();
    }
    // The estimated cost of one trial: the square of the rectangle count, with a linear minimum
    // that decides for small pools. Views count too, since each of their rectangles has to be
    // placed.
    const uint64_t trial_units =
        std::max(rectangles * rectangles, zun_nn_search_clock::kRandomPhaseUnitsPerRectangle * rectangles);
    // Advanced by the units charged below for each trial, so the point where the search stops
    // follows from the pool's size.
    zun_nn_search_clock clock(zun_nn_search_clock::kRandomPhaseUnitsPerSecond);
    clock.start();
    // The sorted orders may have reached the bound already, in which case no random order is
    // tried.
    for (uint32_t i = 0; i < trials && best != bound; ++i) {
        ZUN_RETURN_IF_ERROR(try_strategy(packer, trial, STRAT_RANDOM, best));
        if (best == bound) {
            break;
        }
        clock.add_units(trial_units);
        // Tested after the trial, so even a limit of zero allows one random order.
        if (clock.elapsed_seconds() > limit) {
            // Running out of time is no failure: `packer` still holds the best plan found, and
            // success is returned.
            zun_nn_logging::warn("Exiting memory planning search exceeded timeout");
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_compiler_mem_planning::zun_nn_compiler_mem_planning(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, kStageName) {}

zun_nn_compiler_mem_planning::~zun_nn_compiler_mem_planning() = default;

int zun_nn_compiler_mem_planning::init() {
    // The nothrow form turns a failed allocation of the packer object into a null pointer, which
    // the return below reports as a status.
    mScratchPacker.reset(new (std::nothrow) zun_nn_2d_memory_packing());
    mConstantPacker.reset(new (std::nothrow) zun_nn_2d_memory_packing());
    mPersistentPacker.reset(new (std::nothrow) zun_nn_2d_memory_packing());
    return mScratchPacker && mConstantPacker && mPersistentPacker ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_compiler_mem_planning::cleanup() {
    // A fresh packer rather than reset() alone: reset() keeps the random
    // generator where the last search left it, and a second compile of the
    // same graph would then try other orders and could give another plan.
    for (zun_nn_2d_memory_packing* packer : {mScratchPacker.get(), mConstantPacker.get(), mPersistentPacker.get()}) {
        if (packer != nullptr) {
            *packer = zun_nn_2d_memory_packing();
        }
    }
    // The maps hold raw node pointers of the graph just compiled, so they must not outlive it.
    // Entries left here would also make the next walk fail on a node it has numbered before.
    mNodeLayerIndex.clear();
    mTensorProducer.clear();
    mTensorConsumers.clear();
    mTensorLifetime.clear();
    return ZUN_NN_SUCCESS;
}

// ---- compile ------------------------------------------------------------------

int zun_nn_compiler_mem_planning::compile(zun_nn_graph_base& graph) {
    // Without init there is nowhere to pack into.
    if (!mScratchPacker || !mConstantPacker || !mPersistentPacker) {
        return ZUN_NN_ERR_INVALID;
    }
    // Read before any lifetime is made, because excluded_io and apply_io_rules depend on it, and
    // place_root asks again at the end.
    mExcludeIo = compiler().get_compiling_option(IXO_CONFIG_EXCLUDE_IO) != 0;
    const uint32_t mode = compiler().get_compiling_option(IXO_CONFIG_MEM_PLANNING);
    if (mode > kHighestMode) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Modes 3 and 4 are reserved: refused with the lifetime message.
    uint32_t life_status = ZUN_NN_ERR_UNSUPPORTED;
    if (mode < kModeCount) {
        life_status = (this->*kLifeModes[mode])(graph);
    }
    if (life_status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to generate tensor lifetimes.");
        return life_status;
    }
    print_tensor_lifes();

    std::vector<zun_nn_mem_tensor> scratch;
    uint32_t status = generate_scratch_mem_tensors(graph, scratch);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to generate scratch tensors.");
        return status;
    }
    if (scratch.empty()) {
        // This only logs the reason; control goes on to pack_mem_tensors, and its status decides
        // whether the compile stops.
        refuse_empty_scratch_pool();
    }
    // The scratch pool is the one with real lifetimes, so it is the one worth searching: the first
    // plan, the sorted orders, then random ones.
    status = pack_mem_tensors(*mScratchPacker, scratch, kPoolStartAddress, kScratchSearchSeconds, false);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to pack scratch tensors.");
        return status;
    }
    ZUN_RETURN_IF_ERROR(plan_fixed_pool(graph, &zun_nn_compiler_mem_planning::generate_persistent_mem_tensors,
                                        *mPersistentPacker, "Failed to memory plan persistent tensors."));
    ZUN_RETURN_IF_ERROR(plan_fixed_pool(graph, &zun_nn_compiler_mem_planning::generate_constant_mem_tensors,
                                        *mConstantPacker, "Failed to memory plan constant tensors."));
    // Must wait until all three packers hold their final plan, since one walk over the graph
    // writes the tensors of all pools.
    status = populate_tensor_offsets(graph);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to populate relocation offsets.");
        return status;
    }
    // Last, so that a compile which fails earlier publishes no pool size.
    return publish_pool_sizes();
}

void zun_nn_compiler_mem_planning::refuse_empty_scratch_pool() const {
    const std::string rule =
        mExcludeIo ? "the scratch pool has no tensor to plan: every tensor of the network is a graph input or "
                     "output, which IXO_CONFIG_EXCLUDE_IO leaves out of the pools, or a constant"
                   : "the scratch pool has no tensor to plan";
    zun_nn_graph_traverser_base* traverser = compiler().get_graph_traverser();
    bool named = false;
    // Every operator node gets its own line, because no single layer is to blame for an empty
    // pool.
    for (int i = 0; traverser != nullptr && i < traverser->count(); ++i) {
        const zun_nn_node* node = (*traverser)[i];
        if (node != nullptr && node->type() == OP_NODE) {
            zun_nn_refusal::log(*node, rule);
            named = true;
        }
    }
    // Without a layer left, folding made every output a constant.
    for (int i = 0; !named && traverser != nullptr && i < traverser->count(); ++i) {
        const zun_nn_node* node = (*traverser)[i];
        const zun_nn_tensor* input =
            node != nullptr && node->type() == OUTPUT_NODE ? node->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
        // Only an output fed by a constant is named in this second pass; it runs when the first
        // found no operator node.
        if (input != nullptr && input->is_const()) {
            zun_nn_refusal::log(*node, "the graph output " + input->name() +
                                           " holds a constant after folding: no layer computes it, so the model has "
                                           "no tensor to mark as its output");
        }
    }
}

// Persistent and constant tensors all live from 0 to 1, so they overlap in time and can't share
// bytes in any order. One plan in the given order is therefore enough, with no search and no time
// limit.
uint32_t zun_nn_compiler_mem_planning::plan_fixed_pool(zun_nn_graph_base& graph, pool_generator generate,
                                                       zun_nn_2d_memory_packing& packer, const char* failure) {
    std::vector<zun_nn_mem_tensor> tensors;
    uint32_t status = (this->*generate)(graph, tensors);
    // A model may have no persistent or constant tensors. The packer is then left unpacked and the
    // generator's status stands alone.
    if (!tensors.empty()) {
        status |= pack_mem_tensors(packer, tensors, kPoolStartAddress, 0, true);
    }
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s", failure);
    }
    return status;
}

uint32_t zun_nn_compiler_mem_planning::publish_pool_sizes() {
    uint32_t scratch = 0;
    uint32_t constant = 0;
    uint32_t persistent = 0;
    // All three peaks are asked for before the joined status is tested, so nothing is published
    // unless each of them could be read.
    const uint32_t status = mScratchPacker->get_peak_size(scratch) | mConstantPacker->get_peak_size(constant) |
                            mPersistentPacker->get_peak_size(persistent);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to get peak sizes for required buffers.");
        return status;
    }
    // The order here is scratch, persistent, constant, which differs from the order of the reads
    // above.
    zun_nn_pool_sizes{scratch, persistent, constant}.publish(compiler());
    return ZUN_NN_SUCCESS;
}

// ---- lifetimes ----------------------------------------------------------------

bool zun_nn_compiler_mem_planning::find_layer(const zun_nn_node* node, uint32_t& layer) const {
    auto it = mNodeLayerIndex.find(node);
    if (it == mNodeLayerIndex.end()) {
        return false;
    }
    layer = it->second;
    return true;
}

// A tensor without a recorded producer counts as made in layer 0, so a caller can't tell it from
// one that the first node really makes.
uint32_t zun_nn_compiler_mem_planning::producer_layer(const zun_nn_tensor& tensor) const {
    auto it = mTensorProducer.find(tensor.id());
    uint32_t layer = 0;
    if (it == mTensorProducer.end() || !find_layer(it->second, layer)) {
        return 0;
    }
    return layer;
}

// Returns an exclusive end: made in layer 2 and read by layers 3 and 5 gives 6. Without readers it
// gives 3, so an output always covers at least the layer that writes it. All layers must be
// numbered before this is called.
uint32_t zun_nn_compiler_mem_planning::get_max_consumer_node_idx(const zun_nn_tensor* tensor) const {
    if (tensor == nullptr) {
        return kNoLayer;
    }
    auto producer = mTensorProducer.find(tensor->id());
    uint32_t last = 0;
    if (producer == mTensorProducer.end() || !find_layer(producer->second, last)) {
        return kNoLayer;
    }
    auto consumers = mTensorConsumers.find(tensor->id());
    if (consumers != mTensorConsumers.end()) {
        for (const zun_nn_node* consumer : consumers->second) {
            uint32_t layer = 0;
            // A reader outside the traversal has no layer and doesn't extend the lifetime.
            if (find_layer(consumer, layer)) {
                last = std::max(last, layer);
            }
        }
    }
    return last + 1;
}

// One pass that numbers the nodes, fills the producer and consumer maps, and collects in `work`
// the tensors needing a lifetime. Lifetimes can't be computed along the way, because a tensor's
// readers get their layer numbers later in the same walk.
uint32_t zun_nn_compiler_mem_planning::trace_lifetimes(life_mode mode, std::vector<zun_nn_tensor*>& work,
                                                       uint32_t& layer_count) {
    zun_nn_graph_traverser_base* traverser = compiler().get_graph_traverser();
    if (traverser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t layer = 0;
    for (int i = 0; i < traverser->count(); ++i, ++layer) {
        zun_nn_node* node = (*traverser)[i];
        // A null node, or one met twice, ends the walk, so each node has exactly one layer.
        if (node == nullptr || !mNodeLayerIndex.emplace(node, layer).second) {
            return ZUN_NN_ERR_INVALID;
        }
        for (int output = 0; output < node->port_count(ZUN_NN_PORT_OUTPUT); ++output) {
            ZUN_RETURN_IF_ERROR(record_output(*node, output, mode, work));
        }
        record_variable_buffers(*node, layer, mode);
    }
    // One past the last layer, used as the end for graph outputs that stay in the pool.
    layer_count = layer;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_mem_planning::record_output(zun_nn_node& node, int index, life_mode mode,
                                                     std::vector<zun_nn_tensor*>& work) {
    zun_nn_tensor* tensor = nullptr;
    ZUN_RETURN_IF_ERROR(port_tensor(node, ZUN_NN_PORT_OUTPUT, index, tensor));
    if (tensor == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // A tensor id may have only one producer; a second one is refused and doesn't replace the
    // first.
    if (!mTensorProducer.emplace(tensor->id(), &node).second) {
        return ZUN_NN_ERR_INVALID;
    }
    // A node that only makes a view moves no data: its output is listed only
    // when a node that does read it follows.
    bool listed = false;
    // Coarse mode skips this question, since it sets `listed` by another rule below.
    if (mode != life_mode::coarse) {
        bool view = false;
        ZUN_RETURN_IF_ERROR(zun_nn_helper::is_roied(node, view));
        listed = !view;
    }
    // A child that only makes a view is not recorded as a reader. The nodes that read its output
    // are recorded under the view's own id, and the lifetime rules bring the two together.
    for (zun_nn_node* child : node.children(index)) {
        bool view = false;
        if (child == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(zun_nn_helper::is_roied(*child, view));
        if (!view) {
            mTensorConsumers[tensor->id()].insert(child);
            listed = true;
        }
    }
    // Replaces whatever the loop found: coarse mode lists roots alone, and coarse_lifetime
    // collects their views itself.
    if (mode == life_mode::coarse) {
        listed = is_root(*tensor);
    }
    if (listed) {
        work.push_back(tensor);
    }
    return ZUN_NN_SUCCESS;
}

// A scratch variable buffer read by layer 4 gets the span 4 to 5, or 0 to 1 in the no-reuse mode
// like everything else there. Persistent ones are passed over, because pool_lifetime gives that
// pool a fixed span.
void zun_nn_compiler_mem_planning::record_variable_buffers(const zun_nn_node& node, uint32_t layer,
                                                           life_mode mode) {
    const lifetime life = mode == life_mode::no_reuse ? lifetime(0, 1) : lifetime(layer, layer + 1);
    for (int input = 0; input < node.port_count(ZUN_NN_PORT_INPUT); ++input) {
        const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, input);
        if (tensor != nullptr && (tensor->flag() & ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER) != 0 &&
            tensor->storage().memory_kind == storage::MEMORY_SCRATCH) {
            // emplace leaves an existing entry untouched.
            mTensorLifetime.emplace(tensor->id(), life);
        }
    }
}

bool zun_nn_compiler_mem_planning::excluded_io(const zun_nn_tensor& tensor) const {
    if (!mExcludeIo) {
        // With the option off, graph inputs and outputs are planned like other tensors, so nothing
        // is excluded.
        return false;
    }
    if ((tensor.flag() & kGraphIo) != 0) {
        return true;
    }
    // A view addresses its root's bytes: a view of a graph input or output
    // kept in the host's buffer lives there with it.
    const zun_nn_tensor* root = zun_nn_helper::get_root_super_tensor(tensor);
    return root != nullptr && (root->storage().memory_kind == storage::MEMORY_GRAPH_INPUT ||
                               root->storage().memory_kind == storage::MEMORY_GRAPH_OUTPUT);
}

// False means the tensor gets no lifetime at all. Otherwise a graph input is stretched back to
// layer 0, as its data is there before the first layer, and a graph output to the end. In a graph
// of 10 nodes an output with the span 6 to 7 becomes 6 to 10.
bool zun_nn_compiler_mem_planning::apply_io_rules(const zun_nn_tensor& tensor, uint32_t layer_count,
                                                  lifetime& life) const {
    if (excluded_io(tensor)) {
        return false;
    }
    if (!mExcludeIo && (tensor.flag() & ZUN_NN_TENSOR_FLAG_GRAPH_INPUT) != 0) {
        life.first = 0;
    }
    if (!mExcludeIo && (tensor.flag() & ZUN_NN_TENSOR_FLAG_GRAPH_OUTPUT) != 0) {
        life.second = layer_count;
    }
    return true;
}

// A second entry for one id is an error here. Coarse mode doesn't come through this method,
// because there a root may be met again.
uint32_t zun_nn_compiler_mem_planning::enter_lifetime(const zun_nn_tensor& tensor, lifetime life) {
    if (!mTensorLifetime.emplace(tensor.id(), life).second) {
        zun_nn_logging::error("Lifetime of tensor %d already exits.", static_cast<int>(tensor.id()));
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// The graph argument is unused in all three modes: the nodes come from the traverser.
uint32_t zun_nn_compiler_mem_planning::generate_tensor_life_singlecore_fine(zun_nn_graph_base& /*graph*/) {
    return generate_lifetimes(life_mode::fine, &zun_nn_compiler_mem_planning::fine_lifetime);
}

uint32_t zun_nn_compiler_mem_planning::generate_tensor_life_no_reuse(zun_nn_graph_base& /*graph*/) {
    return generate_lifetimes(life_mode::no_reuse, &zun_nn_compiler_mem_planning::no_reuse_lifetime);
}

uint32_t zun_nn_compiler_mem_planning::generate_tensor_life_singlecore_coarse(zun_nn_graph_base& /*graph*/) {
    return generate_lifetimes(life_mode::coarse, &zun_nn_compiler_mem_planning::coarse_lifetime);
}

// The walk has to finish before any rule runs, since the rules look up layers of nodes that come
// after the tensor's producer.
uint32_t zun_nn_compiler_mem_planning::generate_lifetimes(life_mode mode, lifetime_rule rule) {
    std::vector<zun_nn_tensor*> work;
    uint32_t layer_count = 0;
    ZUN_RETURN_IF_ERROR(trace_lifetimes(mode, work, layer_count));
    for (zun_nn_tensor* tensor : work) {
        ZUN_RETURN_IF_ERROR((this->*rule)(*tensor, layer_count));
    }
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_mem_planning::fine_lifetime(zun_nn_tensor& tensor, uint32_t layer_count) {
    const zun_nn_tensor* root = zun_nn_helper::get_root_super_tensor(tensor);
    if (root == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t root_layer = producer_layer(*root);
    const uint32_t own_layer = producer_layer(tensor);
    const uint32_t last_read = get_max_consumer_node_idx(&tensor);
    // A root produced later gathers this view into itself (a concatenation
    // writing its inputs in place, a NOP whose output holds its input): the
    // view lives until then, and on to its own last reader where a layer
    // reads it directly after that (nothing else keeps those bytes).
    const uint32_t gathered_until = last_read == kNoLayer ? root_layer : std::max(root_layer, last_read);
    // A view's bytes are written with its root, so a view made in layer 4 and last read in 6, of a
    // root made in 2, lives from 2 to 7. If instead the view is made in 3 and the root in 5, it
    // lives from 3 to 5, or from 3 to 9 when layer 8 still reads the view directly.
    lifetime life = root_layer <= own_layer ? lifetime(root_layer, last_read) : lifetime(own_layer, gathered_until);
    // A tensor left with an empty span is dropped without an error; it simply adds no rectangle to
    // its root.
    if (!apply_io_rules(tensor, layer_count, life) || life.first >= life.second) {
        return ZUN_NN_SUCCESS;
    }
    return enter_lifetime(tensor, life);
}

// Giving every tensor the same span makes them all overlap in time, which is what keeps the packer
// from sharing bytes between them.
uint32_t zun_nn_compiler_mem_planning::no_reuse_lifetime(zun_nn_tensor& tensor, uint32_t /*layer_count*/) {
    if (excluded_io(tensor)) {
        return ZUN_NN_SUCCESS;
    }
    return enter_lifetime(tensor, lifetime(0, 1));
}

// One span covers the root and all its views. A root made in 5 and last read in 7 starts as 5 to
// 8; a view made in 3 and read in 9 widens it to 3 to 10. The views get no entry of their own, so
// later steps see just the root's rectangle.
uint32_t zun_nn_compiler_mem_planning::coarse_lifetime(zun_nn_tensor& root, uint32_t layer_count) {
    std::vector<zun_nn_tensor*> subs;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_all_sub_tensors(root, subs));
    // Kept apart from life.first, which may move down in the loop: every view must be compared
    // with the root's own layer.
    const uint32_t first = producer_layer(root);
    lifetime life(first, get_max_consumer_node_idx(&root));
    for (const zun_nn_tensor* sub : subs) {
        const uint32_t layer = producer_layer(*sub);
        const uint32_t last_read = get_max_consumer_node_idx(sub);
        if (layer < first) {
            life.first = std::min(life.first, layer);
            // A view made before its root may still be read directly after
            // the root's last reader.
            if (last_read != kNoLayer) {
                life.second = std::max(life.second, last_read);
            }
        } else {
            life.second = std::max(life.second, last_read);
        }
    }
    // An empty span is an error here, whereas fine mode drops such a tensor.
    if (life.first >= life.second) {
        return ZUN_NN_ERR_INVALID;
    }
    // A root met again keeps its first lifetime.
    if (apply_io_rules(root, layer_count, life)) {
        mTensorLifetime.emplace(root.id(), life);
    }
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_mem_planning::print_tensor_lifes() const {
    // By layer, not by the map's pointer keys, so the log reads the same on
    // every run.
    std::vector<const zun_nn_node*> by_layer(mNodeLayerIndex.size(), nullptr);
    for (const auto& entry : mNodeLayerIndex) {
        // The walk gives out layers 0, 1, 2 and so on without gaps, so a vector as long as the map
        // has a slot for each of them.
        if (entry.second < by_layer.size()) {
            by_layer[entry.second] = entry.first;
        }
    }
    for (size_t layer = 0; layer < by_layer.size(); ++layer) {
        if (by_layer[layer] != nullptr) {
            zun_nn_logging::info("Node : %d, %s", static_cast<int>(layer), by_layer[layer]->name().c_str());
        }
    }
    for (const auto& entry : mTensorLifetime) {
        zun_nn_logging::info("Tensor: %d, %d - %d", static_cast<int>(entry.first), static_cast<int>(entry.second.first),
                             static_cast<int>(entry.second.second));
    }
    return ZUN_NN_SUCCESS;
}

// ---- memory tensors -----------------------------------------------------------

bool zun_nn_compiler_mem_planning::pool_lifetime(uint32_t kind, uint32_t id, lifetime& life) const {
    // Persistent data must outlive any single layer, so all of it shares one span, and no entry in
    // the lifetime map is needed.
    if (kind == storage::MEMORY_PERSISTENT) {
        life = lifetime(0, 1);
        return true;
    }
    auto it = mTensorLifetime.find(id);
    if (it == mTensorLifetime.end()) {
        // `life` is left as it was, so callers must skip the tensor and not use the value.
        return false;
    }
    life = it->second;
    return true;
}

// A view that is not contiguous in its root becomes several rectangles with the same id and span,
// for example one per row. view_spans joins them again at write-back.
uint32_t zun_nn_compiler_mem_planning::add_roi_to_mem_tensor(const zun_nn_tensor& root, const zun_nn_tensor& sub,
                                                             zun_nn_mem_tensor& mem_tensor, uint32_t start,
                                                             uint32_t end) const {
    std::vector<std::pair<unsigned, unsigned>> ranges;
    if (zun_nn_helper::convert_roi_to_mem_1d_buffers(root, sub, ranges) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const auto& range : ranges) {
        mem_tensor.add_buffer(sub.id(), start, end, range.first, range.second);
    }
    return ZUN_NN_SUCCESS;
}

// Describes a root and its views as one memory tensor, which the packer moves as a whole, so the
// views keep their distance from the root's first byte. All offsets in it count from there.
uint32_t zun_nn_compiler_mem_planning::add_root_mem_tensor(zun_nn_tensor& root, uint32_t kind,
                                                           std::vector<zun_nn_mem_tensor>& out) const {
    std::vector<zun_nn_tensor*> subs;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_all_sub_tensors(root, subs));
    zun_nn_mem_tensor mem_tensor(root.id(), root.storage().alignment, 0);
    lifetime life;
    // In fine mode a root may have no lifetime while its views do. The memory tensor then holds
    // the views' rectangles alone, and the bytes between them are not claimed.
    if (pool_lifetime(kind, root.id(), life)) {
        mem_tensor.add_buffer(root.id(), life.first, life.second, 0, root.storage().byte_size);
    }
    for (const zun_nn_tensor* sub : subs) {
        if (!pool_lifetime(kind, sub->id(), life)) {
            // No rectangle is added for such a view; place_subs later gives it the root's own
            // address.
            continue;
        }
        const uint32_t status = add_roi_to_mem_tensor(root, *sub, mem_tensor, life.first, life.second);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Failed to populate roi on tensor: %d", static_cast<int>(root.id()));
            return status;
        }
    }
    // Added even when it holds no rectangle, because place_root asks the packer for the offset of
    // every root in the pool.
    out.push_back(std::move(mem_tensor));
    return ZUN_NN_SUCCESS;
}

// Serves the scratch and persistent pools: first the roots among the outputs of the traversed
// nodes, then the graph's variables.
uint32_t zun_nn_compiler_mem_planning::generate_pool_mem_tensors(zun_nn_graph_base& graph, uint32_t kind,
                                                                 std::vector<zun_nn_mem_tensor>& out) const {
    zun_nn_graph_traverser_base* traverser = compiler().get_graph_traverser();
    if (traverser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int i = 0; i < traverser->count(); ++i) {
        const zun_nn_node* node = (*traverser)[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        for (int output = 0; output < node->port_count(ZUN_NN_PORT_OUTPUT); ++output) {
            zun_nn_tensor* tensor = nullptr;
            ZUN_RETURN_IF_ERROR(port_tensor(*node, ZUN_NN_PORT_OUTPUT, output, tensor));
            // Views are left out here, as add_root_mem_tensor adds them with their root.
            if (tensor != nullptr && is_root(*tensor) && tensor->storage().memory_kind == kind) {
                ZUN_RETURN_IF_ERROR(add_root_mem_tensor(*tensor, kind, out));
            }
        }
    }
    // Variables come from the graph's own list, in a second pass after the node outputs.
    zun_nn_node_list variables;
    ZUN_RETURN_IF_ERROR(graph.get_variable_nodes(variables));
    for (const zun_nn_node* node : variables) {
        const zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (tensor->storage().memory_kind != kind) {
            continue;
        }
        lifetime life;
        // Stricter than for the roots above: a scratch variable for which the walk recorded no
        // lifetime fails the whole pool.
        if (!pool_lifetime(kind, tensor->id(), life)) {
            return ZUN_NN_ERR_NOT_FOUND;
        }
        zun_nn_mem_tensor mem_tensor(tensor->id(), tensor->storage().alignment, 0);
        // A variable is one rectangle over all its bytes; its views are not looked up.
        mem_tensor.add_buffer(tensor->id(), life.first, life.second, 0, tensor->storage().byte_size);
        out.push_back(std::move(mem_tensor));
    }
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_mem_planning::generate_scratch_mem_tensors(zun_nn_graph_base& graph,
                                                                    std::vector<zun_nn_mem_tensor>& out) const {
    return generate_pool_mem_tensors(graph, storage::MEMORY_SCRATCH, out);
}

uint32_t zun_nn_compiler_mem_planning::generate_persistent_mem_tensors(zun_nn_graph_base& graph,
                                                                       std::vector<zun_nn_mem_tensor>& out) const {
    return generate_pool_mem_tensors(graph, storage::MEMORY_PERSISTENT, out);
}

// Finds the constants through the inputs that read them, so a constant that no traversed node
// reads takes no room in the pool.
uint32_t zun_nn_compiler_mem_planning::generate_constant_mem_tensors(zun_nn_graph_base& /*graph*/,
                                                                     std::vector<zun_nn_mem_tensor>& out) const {
    zun_nn_graph_traverser_base* traverser = compiler().get_graph_traverser();
    if (traverser == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::unordered_set<const zun_nn_tensor*> met;
    for (int i = 0; i < traverser->count(); ++i) {
        const zun_nn_node* node = (*traverser)[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        for (int input = 0; input < node->port_count(ZUN_NN_PORT_INPUT); ++input) {
            zun_nn_tensor* tensor = nullptr;
            ZUN_RETURN_IF_ERROR(port_tensor(*node, ZUN_NN_PORT_INPUT, input, tensor));
            if (tensor == nullptr) {
                continue;
            }
            const zun_nn_node_list parents = node->parents(input);
            // Checked for every connected input, not just constant ones: an input with no parent
            // or several parents can't be classified.
            if (parents.size() != 1 || parents.front() == nullptr) {
                return ZUN_NN_ERR_UNSUPPORTED;
            }
            if (parents.front()->type() != CONSTANT_NODE) {
                continue;
            }
            // The storage kind must be assigned before this stage; a constant still marked for
            // another pool is refused and not moved.
            if (tensor->storage().memory_kind != storage::MEMORY_CONSTANT) {
                return ZUN_NN_ERR_INVALID;
            }
            // A constant shared by several nodes is planned once, at its first reader.
            if (!met.insert(tensor).second) {
                continue;
            }
            // The header size makes the packer align the data behind a
            // formatted blob's header, not the header itself.
            const int header = ixo_nn_helper::get_hal_header_size(*tensor);
            // A negative header size is raised to 0, because the unsigned cast would otherwise
            // turn it into a huge number.
            zun_nn_mem_tensor mem_tensor(tensor->id(), tensor->storage().alignment,
                                         static_cast<uint32_t>(std::max(header, 0)));
            // All constants are given the same span, so no two of them can share bytes.
            mem_tensor.add_buffer(tensor->id(), 0, 1, 0, tensor->storage().byte_size);
            out.push_back(std::move(mem_tensor));
        }
    }
    return ZUN_NN_SUCCESS;
}

// Writes to standard output and not to the log. Each memory tensor is a line with id, start time,
// end time and total size, followed by an indented line per rectangle with its id, times and
// offsets.
uint32_t zun_nn_compiler_mem_planning::print_buffers(const std::vector<zun_nn_mem_tensor>& tensors) const {
    for (const zun_nn_mem_tensor& t : tensors) {
        std::printf("%u %u %u %u\n", t.get_tensor_id(), t.get_start_time(), t.get_end_time(), t.get_total_size());
        for (const zun_nn_mem_buffer& b : t.get_buffers()) {
            std::printf("  %u %u %u %u %u\n", b.tensor_id, b.start_time, b.end_time, b.start_offset, b.end_offset);
        }
    }
    std::fflush(stdout);
    return ZUN_NN_SUCCESS;
}

// ---- packing ------------------------------------------------------------------

uint32_t zun_nn_compiler_mem_planning::pack_mem_tensors(zun_nn_2d_memory_packing& packer,
                                                        const std::vector<zun_nn_mem_tensor>& tensors,
                                                        uint32_t start_addr, int32_t timeout_seconds,
                                                        bool first_only) {
    zun_nn_logging::info("Start packing ...");
    uint32_t status = ZUN_NN_SUCCESS;
    // The statuses up to the first peak are joined and tested once, so a failure to add a tensor
    // is reported together with the packing.
    for (const zun_nn_mem_tensor& tensor : tensors) {
        status |= packer.add_tensor(tensor.get_tensor_id(), tensor);
    }
    status |= packer.configure_start_addr(start_addr);
    // The given order is the baseline: it must succeed, and its peak is what the later orders have
    // to beat.
    status |= packer.pack_tensors(STRAT_KEEP_ORDER);
    uint32_t best = 0;
    status |= packer.get_peak_size(best);
    if (status != ZUN_NN_SUCCESS) {
        // Called while the packer still knows which tensor it could not place, so the log can name
        // the layer behind it.
        refuse_unplaced(packer);
        zun_nn_logging::error("Failed to pack tensors.");
        return status;
    }
    zun_nn_logging::info("Packing strategy: %s : %d", zun_nn_alloc_strategy_name(STRAT_KEEP_ORDER),
                         static_cast<int>(best));
    if (first_only) {
        return ZUN_NN_SUCCESS;
    }
    // Copied after the tensors and the start address are in, so later orders only pack again. From
    // here on `packer` changes only when a trial beats it.
    zun_nn_2d_memory_packing trial = packer;
    // Runs the sorted orders 1 to 20 once each; 21, the random order, is left to random_phase,
    // which repeats it.
    for (uint32_t strategy = STRAT_ASCEND_LIFE; strategy < STRAT_RANDOM; ++strategy) {
        ZUN_RETURN_IF_ERROR(try_strategy(packer, trial, static_cast<zun_nn_alloc_strategy>(strategy), best));
    }
    return random_phase(packer, trial, tensors, timeout_seconds, best);
}

// Adds a readable reason to the log and changes nothing else. It stays silent when the packer
// names no tensor or when the walk recorded no producer for the id.
void zun_nn_compiler_mem_planning::refuse_unplaced(const zun_nn_2d_memory_packing& packer) const {
    const uint32_t id = packer.get_unplaced_tensor_id();
    auto producer = mTensorProducer.find(id);
    if (id == zun_nn_2d_memory_packing::kNotPlaced || producer == mTensorProducer.end()) {
        return;
    }
    const zun_nn_node& node = *producer->second;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        // The producer may have several outputs, so the ports are searched for the one with this
        // id to get its name and size.
        if (tensor != nullptr && static_cast<uint32_t>(tensor->id()) == id) {
            zun_nn_refusal::log(node, "output " + tensor->name() + " (tensor id " + std::to_string(id) + ", " +
                                          std::to_string(tensor->storage().byte_size) +
                                          " bytes) does not fit below 4 GiB beside the tensors alive with it");
            return;
        }
    }
}

// ---- write-back ---------------------------------------------------------------

zun_nn_2d_memory_packing* zun_nn_compiler_mem_planning::packer_for(uint32_t kind) const {
    switch (kind) {
        case storage::MEMORY_CONSTANT:
            return mConstantPacker.get();
        case storage::MEMORY_PERSISTENT:
            return mPersistentPacker.get();
        case storage::MEMORY_SCRATCH:
            return mScratchPacker.get();
        // Any kind outside the three pools, such as a graph input or output kept in the host's
        // buffer. place_root decides whether that is allowed.
        default:
            return nullptr;
    }
}

// Writes the planned address of a root and passes its views on to place_subs. The storage is
// updated before the bounds check, so a failing tensor keeps the address that was refused.
uint32_t zun_nn_compiler_mem_planning::place_root(zun_nn_tensor& root) {
    std::vector<zun_nn_tensor*> subs;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_all_sub_tensors(root, subs));
    storage& block = root.storage();
    const zun_nn_2d_memory_packing* packer = packer_for(block.memory_kind);
    if (packer == nullptr) {
        // Having no pool is accepted only for excluded graph inputs and outputs. The root and all
        // its views then get the same marker in place of an address.
        if (excluded_io(root)) {
            block.planned_offset = storage::PLANNED_OUTSIDE_POOLS;
            for (zun_nn_tensor* sub : subs) {
                sub->storage().planned_offset = storage::PLANNED_OUTSIDE_POOLS;
            }
            return ZUN_NN_SUCCESS;
        }
        zun_nn_logging::error("Tensor doesn't belong to any buffer : %d", static_cast<int>(root.id()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint32_t size = 0;
    uint32_t offset = 0;
    packer->get_peak_size(size);
    ZUN_RETURN_IF_ERROR(packer->get_tensor_offset(root.id(), offset));
    block.planned_offset = offset;
    const uint64_t end = uint64_t{offset} + block.byte_size;
    // Logged before the bounds check, so the log also shows the placement that is about to be
    // refused.
    log_placement(false, root.id(), offset, static_cast<uint32_t>(end),
                  block.alignment);
    // In 64 bits: a 32-bit sum could wrap below the pool size.
    if (end > size) {
        zun_nn_logging::error("Tensor: %u out of bounds!", root.id());
        return ZUN_NN_ERR_INVALID;
    }
    return place_subs(root, subs, *packer, offset, size);
}

// Turns the spans of the views, which count from the root's first byte, into pool addresses. The
// views are the list place_root collected, and `size` is the pool's peak.
uint32_t zun_nn_compiler_mem_planning::place_subs(const zun_nn_tensor& root, const std::vector<zun_nn_tensor*>& subs,
                                                  const zun_nn_2d_memory_packing& packer, uint32_t offset,
                                                  uint32_t size) const {
    std::map<uint32_t, view_span> spans;
    bool fetched = false;
    for (zun_nn_tensor* sub : subs) {
        // A view can't hold more bytes than its root, so a larger one points to inconsistent
        // shapes and ends the write-back.
        if (sub->storage().byte_size > root.storage().byte_size) {
            zun_nn_logging::error("Subtensor %s id : %d is a greater size than Supertensor %s id : %d",
                                  sub->name().c_str(), static_cast<int>(sub->id()), root.name().c_str(),
                                  static_cast<int>(root.id()));
            return ZUN_NN_ERR_INVALID;
        }
        // The packer's copy of the memory tensor is fetched for the first view and reused for the
        // others; a root without views never asks for it.
        if (!fetched) {
            zun_nn_mem_tensor mem_tensor(root.id(), 0, 0);
            ZUN_RETURN_IF_ERROR(packer.get_tensor(root.id(), mem_tensor));
            spans = view_spans(mem_tensor);
            fetched = true;
        }
        // With the root at 4096 and a view spanning 256 to 512, the view starts at 4352 and ends
        // at 4608. The sums are 64 bits wide, so they can't wrap before the comparison with the
        // pool size.
        uint64_t address = offset;
        uint64_t end = offset;
        auto span = spans.find(sub->id());
        if (span != spans.end()) {
            address += span->second.start;
            end += span->second.end;
        } else {
            // Expected for views without a lifetime, as in coarse mode. Such a view takes the
            // root's address, its end equals its start, and the compile goes on.
            zun_nn_logging::warn("Tensor: %u not found in memory plan", sub->id());
        }
        sub->storage().planned_offset = static_cast<uint32_t>(address);
        log_placement(true, sub->id(), static_cast<uint32_t>(address),
                      static_cast<uint32_t>(end), sub->storage().alignment);
        if (end > size) {
            zun_nn_logging::error("Tensor: %u out of bounds!", sub->id());
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

// Walks all nodes of the graph and not just the traversed ones, so outputs of constant nodes get
// their addresses here too. Variables follow in a second pass.
uint32_t zun_nn_compiler_mem_planning::populate_tensor_offsets(zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_all_nodes(nodes));
    for (const zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        for (int output = 0; output < node->port_count(ZUN_NN_PORT_OUTPUT); ++output) {
            zun_nn_tensor* tensor = nullptr;
            ZUN_RETURN_IF_ERROR(port_tensor(*node, ZUN_NN_PORT_OUTPUT, output, tensor));
            // A view is placed with its root.
            if (tensor != nullptr && is_root(*tensor)) {
                ZUN_RETURN_IF_ERROR(place_root(*tensor));
            }
        }
    }
    zun_nn_node_list variables;
    ZUN_RETURN_IF_ERROR(graph.get_variable_nodes(variables));
    for (const zun_nn_node* node : variables) {
        zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (tensor == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const uint32_t kind = tensor->storage().memory_kind;
        // A variable may live only in these two pools. The check also guarantees that packer_for
        // below returns a packer and not null.
        if (kind != storage::MEMORY_PERSISTENT && kind != storage::MEMORY_SCRATCH) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        uint32_t offset = 0;
        ZUN_RETURN_IF_ERROR(packer_for(kind)->get_tensor_offset(tensor->id(), offset));
        tensor->storage().planned_offset = offset;
        log_placement(false, tensor->id(), offset,
                      offset + tensor->storage().byte_size, tensor->storage().alignment);
    }
    return ZUN_NN_SUCCESS;
}
