#include "ir/zun_nn_graph_traverser_base.h"

#include <array>
#include <cstdlib>

#include "ir/zun_nn_graph_edits.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// Mask bit per node type, indexed by zun_nn_node_type.
constexpr std::array<uint32_t, 5> kTypeBits = {
    ZUN_NN_TRAVERSE_INPUT,     // INPUT_NODE
    ZUN_NN_TRAVERSE_OUTPUT,    // OUTPUT_NODE
    ZUN_NN_TRAVERSE_OP,        // OP_NODE
    ZUN_NN_TRAVERSE_CONSTANT,  // CONSTANT_NODE
    ZUN_NN_TRAVERSE_VARIABLE,  // VARIABLE_NODE
};

// Heap priorities of the queue's tree: a fixed mix of the entry number, so the
// tree's shape (never the order it holds) is the same on every run.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

// ---- iterator ---------------------------------------------------------------

zun_nn_graph_traverser_base::iterator::iterator(zun_nn_graph_traverser_base& traverser, int position)
    : mPosition(position), mTraverser(&traverser) {}

zun_nn_node* zun_nn_graph_traverser_base::iterator::operator*() const { return (*mTraverser)[mPosition]; }

zun_nn_graph_traverser_base::iterator& zun_nn_graph_traverser_base::iterator::operator++() {
    ++mPosition;
    return *this;
}

zun_nn_graph_traverser_base::iterator& zun_nn_graph_traverser_base::iterator::operator++(int) {
    ++mPosition;
    return *this;
}

// ---- traverser --------------------------------------------------------------

zun_nn_graph_traverser_base::zun_nn_graph_traverser_base(const zun_nn_graph& graph, unsigned mask)
    : mGraph(graph), mMask(mask) {}

zun_nn_graph_traverser_base::~zun_nn_graph_traverser_base() = default;

int zun_nn_graph_traverser_base::count() const { return static_cast<int>(mOrder.size()); }

zun_nn_node*& zun_nn_graph_traverser_base::operator[](int i) {
    if (i < 0 || static_cast<size_t>(i) >= mOrder.size()) {
        zun_nn_logging::error("Traverser position %d is outside the order of %d nodes", i, count());
        mOutOfRange = nullptr;
        return mOutOfRange;
    }
    return mOrder[static_cast<size_t>(i)];
}

zun_nn_graph_traverser_base::iterator zun_nn_graph_traverser_base::begin() { return iterator(*this, 0); }

zun_nn_graph_traverser_base::iterator zun_nn_graph_traverser_base::end() { return iterator(*this, count()); }

uint32_t zun_nn_graph_traverser_base::type_bit(zun_nn_node_type type) {
    const auto t = static_cast<uint32_t>(type);
    return t < kTypeBits.size() ? kTypeBits[t] : 0;
}

void zun_nn_graph_traverser_base::emit(const node_table& table, uint32_t i, uint32_t mask_bits) {
    if (selects(mask_bits, table.types[i])) {
        mOrder.push_back(table.nodes[i]);
    }
}

void zun_nn_graph_traverser_base::append_numbers(const node_table& table, const zun_nn_node_list& list,
                                                 std::vector<uint32_t>& out) {
    for (const zun_nn_node* node : list) {
        const uint32_t number = node != nullptr ? table.number.at(node) : node_table::numbering::NONE;
        if (number != node_table::numbering::NONE) {
            out.push_back(number);
        }
    }
}

int zun_nn_graph_traverser_base::depth_first_order(const node_table& table, readiness& state,
                                                   const std::vector<uint32_t>& seeds, bool walk_children) {
    rotating_queue queue;
    queue.reset(table.size());
    // A queued node can make progress exactly when it is ready (a visited
    // node is ready too), so the ready ones are the queue's stoppers.
    for (uint32_t i = 0; i < table.size(); ++i) {
        if (state.ready(i)) {
            queue.set_stopper(i);
        }
    }
    auto became_ready = [&queue](uint32_t j) { queue.set_stopper(j); };
    const node_table::adjacency& walk = walk_children ? table.children : table.parents;

    struct frame {
        uint32_t node;
        size_t next;
    };
    std::vector<frame> stack;
    auto place = [&](uint32_t i) {
        state.mark_visited(i, became_ready);
        emit(table, i, mMask);
        stack.push_back({i, 0});
    };

    for (uint32_t seed : seeds) {
        queue.push_back(seed);
    }
    while (!queue.empty()) {
        const uint32_t n = queue.front();
        if (state.ready(n)) {
            queue.pop_front();
            if (state.visited(n)) {
                continue;
            }
            place(n);
            while (!stack.empty()) {
                frame& top = stack.back();
                if (top.next == walk[top.node].size()) {
                    stack.pop_back();
                    continue;
                }
                const uint32_t next = walk[top.node][top.next++];
                if (state.visited(next)) {
                    continue;
                }
                if (state.ready(next)) {
                    place(next);  // may reallocate the stack: `top` is not used past here
                } else {
                    queue.push_back(next);
                }
            }
            continue;
        }
        // Taking non-ready nodes from the front and queueing them again only
        // rotates the queue; do the whole run at once. With no ready node
        // anywhere in the queue, nothing can ever make progress.
        const uint32_t blocked = queue.non_stoppers_in_front();
        if (blocked == queue.size()) {
            return ZUN_NN_ERR_INVALID;
        }
        queue.rotate(blocked);
    }
    return ZUN_NN_SUCCESS;
}

// ---- node table -------------------------------------------------------------

zun_nn_graph_traverser_base::table_ptr zun_nn_graph_traverser_base::table_of(const zun_nn_graph& graph) {
    struct last_table {
        const zun_nn_graph* graph = nullptr;
        uint64_t edits = 0;
        table_ptr table;
    };
    thread_local last_table last;
    const uint64_t edits = zun_nn_graph_edits::count();
    if (last.table != nullptr && last.graph == &graph && last.edits == edits) {
#ifdef ZUN_CHECK_GRAPH_CACHES
        // Checked builds prove that every edit of a graph's shape is counted.
        node_table fresh;
        fresh.build(graph);
        if (!fresh.same_edges(*last.table)) {
            zun_nn_logging::error("Traverser node table reused after an edit that was not counted");
            std::abort();
        }
#endif
        return last.table;
    }
    auto table = std::make_shared<node_table>();
    table->build(graph);
    last.graph = &graph;
    last.edits = edits;
    last.table = table;
    return table;
}

void zun_nn_graph_traverser_base::node_table::build(const zun_nn_graph& graph) {
    nodes.clear();
    types.clear();
    parents.clear();
    children.clear();

    zun_nn_node_list listed;
    graph.get_all_nodes(listed);
    number.clear(listed.size());
    auto add = [this](zun_nn_node* node) {
        if (node != nullptr && number.emplace(node, static_cast<uint32_t>(nodes.size()))) {
            nodes.push_back(node);
            types.push_back(node->type());
        }
    };
    nodes.reserve(listed.size());
    types.reserve(listed.size());
    parents.reserve(listed.size());
    children.reserve(listed.size());
    for (zun_nn_node* node : listed) {
        add(node);
    }
    // Closure over the edges: a node the lists miss but an edge reaches is
    // walked like any other. `nodes` grows while it is scanned. The
    // neighbour lists are reused from node to node (parents(-1) and
    // children(-1) would hand out two new lists per node).
    zun_nn_node_list up;
    zun_nn_node_list down;
    std::vector<uint32_t> numbers;
    auto append = [this, &numbers](const zun_nn_node_list& neighbours, adjacency& to) {
        numbers.clear();
        for (zun_nn_node* node : neighbours) {
            if (node != nullptr) {
                numbers.push_back(number.at(node));
            }
        }
        to.push_back(numbers);
    };
    for (size_t i = 0; i < nodes.size(); ++i) {
        up.clear();
        down.clear();
        nodes[i]->get_parents(up);
        nodes[i]->get_children(down);
        for (zun_nn_node* node : up) {
            add(node);
        }
        for (zun_nn_node* node : down) {
            add(node);
        }
        append(up, parents);
        append(down, children);
    }
}

// Slots are a power of two in number and at most half full; a node's home
// slot comes from its address (heap addresses share their low bits, so
// they are mixed first), and a lookup walks forward to the node or to an
// empty slot.
void zun_nn_graph_traverser_base::node_table::numbering::clear(size_t nodes) {
    size_t slots = 16;
    while (slots < 2 * nodes) {
        slots *= 2;
    }
    mSlots.assign(slots, slot());
    mUsed = 0;
}

size_t zun_nn_graph_traverser_base::node_table::numbering::home(const zun_nn_node* node) const {
    auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node));
    bits ^= bits >> 33;
    bits *= 0xff51afd7ed558ccdULL;
    bits ^= bits >> 33;
    return static_cast<size_t>(bits) & (mSlots.size() - 1);
}

bool zun_nn_graph_traverser_base::node_table::numbering::emplace(const zun_nn_node* node, uint32_t value) {
    if (2 * (mUsed + 1) > mSlots.size()) {
        grow();
    }
    for (size_t k = home(node);; k = (k + 1) & (mSlots.size() - 1)) {
        if (mSlots[k].node == node) {
            return false;
        }
        if (mSlots[k].node == nullptr) {
            mSlots[k].node = node;
            mSlots[k].value = value;
            ++mUsed;
            return true;
        }
    }
}

uint32_t zun_nn_graph_traverser_base::node_table::numbering::at(const zun_nn_node* node) const {
    if (mSlots.empty()) {
        return NONE;
    }
    for (size_t k = home(node);; k = (k + 1) & (mSlots.size() - 1)) {
        if (mSlots[k].node == node) {
            return mSlots[k].value;
        }
        if (mSlots[k].node == nullptr) {
            return NONE;
        }
    }
}

void zun_nn_graph_traverser_base::node_table::numbering::grow() {
    std::vector<slot> old = std::move(mSlots);
    clear(old.size());
    for (const slot& s : old) {
        if (s.node != nullptr) {
            emplace(s.node, s.value);
        }
    }
}

// ---- rotating queue ---------------------------------------------------------
//
// An implicit treap: the in-order sequence of the tree is the queue, each
// subtree knows its size and how many stopper entries it holds, and each entry
// knows its parent so a node turning into a stopper can fix the counts above
// its queued entries.

void zun_nn_graph_traverser_base::rotating_queue::reset(uint32_t node_count) {
    mEntries.clear();
    mEntries.reserve(node_count);
    mRoot = NIL;
    mLastEntry.assign(node_count, NIL);
    mNodeStopper.assign(node_count, 0);
    mQueued.assign(node_count, 0);
}

uint32_t zun_nn_graph_traverser_base::rotating_queue::size() const { return sz(mRoot); }

void zun_nn_graph_traverser_base::rotating_queue::update(uint32_t t) {
    entry& e = mEntries[t];
    e.size = 1 + sz(e.left) + sz(e.right);
    e.stoppers = (e.stopper ? 1 : 0) + stoppers(e.left) + stoppers(e.right);
    if (e.left != NIL) {
        mEntries[e.left].parent = t;
    }
    if (e.right != NIL) {
        mEntries[e.right].parent = t;
    }
}

uint32_t zun_nn_graph_traverser_base::rotating_queue::merge(uint32_t a, uint32_t b) {
    if (a == NIL) {
        return b;
    }
    if (b == NIL) {
        return a;
    }
    if (mEntries[a].priority >= mEntries[b].priority) {
        const uint32_t right = merge(mEntries[a].right, b);
        mEntries[a].right = right;
        update(a);
        return a;
    }
    const uint32_t left = merge(a, mEntries[b].left);
    mEntries[b].left = left;
    update(b);
    return b;
}

void zun_nn_graph_traverser_base::rotating_queue::split(uint32_t t, uint32_t k, uint32_t& a, uint32_t& b) {
    if (t == NIL) {
        a = NIL;
        b = NIL;
        return;
    }
    const uint32_t left_size = sz(mEntries[t].left);
    if (k <= left_size) {
        uint32_t rest = NIL;
        split(mEntries[t].left, k, a, rest);
        mEntries[t].left = rest;
        update(t);
        b = t;
    } else {
        uint32_t rest = NIL;
        split(mEntries[t].right, k - left_size - 1, rest, b);
        mEntries[t].right = rest;
        update(t);
        a = t;
    }
}

uint32_t zun_nn_graph_traverser_base::rotating_queue::front() const {
    uint32_t t = mRoot;
    while (mEntries[t].left != NIL) {
        t = mEntries[t].left;
    }
    return mEntries[t].node;
}

void zun_nn_graph_traverser_base::rotating_queue::push_back(uint32_t node) {
    const auto index = static_cast<uint32_t>(mEntries.size());
    entry e;
    e.node = node;
    e.priority = mix(index);
    e.stopper = mNodeStopper[node] != 0;
    e.stoppers = e.stopper ? 1 : 0;
    e.earlier = mLastEntry[node];
    mEntries.push_back(e);
    mLastEntry[node] = index;
    ++mQueued[node];
    mRoot = merge(mRoot, index);
    mEntries[mRoot].parent = NIL;
}

void zun_nn_graph_traverser_base::rotating_queue::pop_front() {
    uint32_t first = NIL;
    uint32_t rest = NIL;
    split(mRoot, 1, first, rest);
    mRoot = rest;
    if (mRoot != NIL) {
        mEntries[mRoot].parent = NIL;
    }
    entry& e = mEntries[first];
    e.queued = false;
    --mQueued[e.node];
}

uint32_t zun_nn_graph_traverser_base::rotating_queue::non_stoppers_in_front() const {
    uint32_t t = mRoot;
    uint32_t before = 0;
    if (stoppers(t) == 0) {
        return sz(t);
    }
    while (true) {
        const entry& e = mEntries[t];
        if (stoppers(e.left) > 0) {
            t = e.left;
        } else if (e.stopper) {
            return before + sz(e.left);
        } else {
            before += sz(e.left) + 1;
            t = e.right;
        }
    }
}

void zun_nn_graph_traverser_base::rotating_queue::rotate(uint32_t k) {
    if (k == 0 || k >= size()) {
        return;
    }
    uint32_t head = NIL;
    uint32_t tail = NIL;
    split(mRoot, k, head, tail);
    mRoot = merge(tail, head);
    mEntries[mRoot].parent = NIL;
}

void zun_nn_graph_traverser_base::rotating_queue::set_stopper(uint32_t node) {
    if (mNodeStopper[node] != 0) {
        return;
    }
    mNodeStopper[node] = 1;
    for (uint32_t index = mLastEntry[node]; index != NIL; index = mEntries[index].earlier) {
        entry& e = mEntries[index];
        if (!e.queued || e.stopper) {
            continue;
        }
        e.stopper = true;
        for (uint32_t t = index; t != NIL; t = mEntries[t].parent) {
            ++mEntries[t].stoppers;
        }
    }
}
