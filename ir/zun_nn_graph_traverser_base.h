#ifndef ZUN_NN_GRAPH_TRAVERSER_BASE_H
#define ZUN_NN_GRAPH_TRAVERSER_BASE_H

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"

// Node-type bits of a traverser mask: which node types are written into the
// order. Every traverser walks all node types; the mask only filters.
constexpr uint32_t ZUN_NN_TRAVERSE_OP = 0x1;
constexpr uint32_t ZUN_NN_TRAVERSE_INPUT = 0x2;
constexpr uint32_t ZUN_NN_TRAVERSE_OUTPUT = 0x4;
constexpr uint32_t ZUN_NN_TRAVERSE_CONSTANT = 0x8;
constexpr uint32_t ZUN_NN_TRAVERSE_VARIABLE = 0x10;

// One ordering of a graph's nodes, handed out by index or by iterator.
//
// The constructor only records the graph and the mask; init() computes the
// order. The order holds plain node pointers: it is valid until the graph
// changes, and a caller that edits the graph runs init() again. A traverser
// never changes the graph. Single-threaded.
//
// Every variant takes one snapshot of the graph's edges per init() and keeps,
// per node, the number of producers (or consumers) it still waits for, so a
// readiness test costs O(1) instead of a walk over the node's neighbours; the
// orders are exactly those of the per-attempt neighbour checks.
class zun_nn_graph_traverser_base {
public:
    // Position-based iterator over the order. Both increments advance the
    // position and return the iterator itself (already advanced); equality
    // compares positions only.
    class iterator {
    public:
        iterator(zun_nn_graph_traverser_base& traverser, int position);
        zun_nn_node* operator*() const;
        iterator& operator++();
        iterator& operator++(int);
        bool operator==(const iterator& other) const { return mPosition == other.mPosition; }
        bool operator!=(const iterator& other) const { return mPosition != other.mPosition; }

    private:
        int mPosition;
        zun_nn_graph_traverser_base* mTraverser;
    };

    zun_nn_graph_traverser_base(const zun_nn_graph& graph, unsigned mask);
    virtual ~zun_nn_graph_traverser_base();

    zun_nn_graph_traverser_base(const zun_nn_graph_traverser_base&) = delete;
    zun_nn_graph_traverser_base& operator=(const zun_nn_graph_traverser_base&) = delete;

    // Computes the order, dropping any previous order and state; 0 or a
    // status of the variant.
    virtual int init() = 0;
    // Number of nodes in the order.
    virtual int count() const;
    // The i-th node of the order. A position outside 0..count()-1 logs an
    // error and yields a reference to a null pointer that is not part of the
    // order.
    virtual zun_nn_node*& operator[](int i);
    virtual iterator begin();
    virtual iterator end();

    unsigned mask() const { return mMask; }
    // The mask bit that selects nodes of this type; 0 for a type outside the
    // five node types.
    static uint32_t type_bit(zun_nn_node_type type);
    // Whether `mask` selects nodes of this type.
    static bool selects(uint32_t mask, zun_nn_node_type type) { return (mask & type_bit(type)) != 0; }

protected:
    // The nodes reachable from the graph's lists (the lists first, in graph
    // order, then any node their edges lead to), numbered densely, with their
    // producers and consumers as numbers. One snapshot per init().
    //
    // A table is rebuilt after every edit, and on a graph of tens of
    // thousands of nodes what it costs is memory traffic, not work: so it
    // holds everything in a few flat arrays rather than an allocation per
    // node or per entry.
    struct node_table {
        // The neighbour lists of all nodes in one array: node i's list is
        // items[first[i]] up to items[first[i + 1]], in the nodes' order.
        class adjacency {
        public:
            class range {
            public:
                range(const uint32_t* from, const uint32_t* to) : mFrom(from), mTo(to) {}
                const uint32_t* begin() const { return mFrom; }
                const uint32_t* end() const { return mTo; }
                size_t size() const { return static_cast<size_t>(mTo - mFrom); }
                uint32_t operator[](size_t k) const { return mFrom[k]; }

            private:
                const uint32_t* mFrom;
                const uint32_t* mTo;
            };
            range operator[](uint32_t i) const {
                return range(mItems.data() + mFirst[i], mItems.data() + mFirst[i + 1]);
            }
            void clear() {
                mFirst.assign(1, 0);
                mItems.clear();
            }
            void reserve(size_t nodes) { mFirst.reserve(nodes + 1); }
            // Appends one node's list (after the previous node's).
            void push_back(const std::vector<uint32_t>& list) {
                mItems.insert(mItems.end(), list.begin(), list.end());
                mFirst.push_back(static_cast<uint32_t>(mItems.size()));
            }
            bool operator==(const adjacency& other) const {
                return mFirst == other.mFirst && mItems == other.mItems;
            }

        private:
            std::vector<uint32_t> mFirst{0};
            std::vector<uint32_t> mItems;
        };

        // Node numbers by node: open addressing over one array, so that a
        // lookup reads one run of slots instead of a bucket and an entry
        // allocated on its own.
        class numbering {
        public:
            static constexpr uint32_t NONE = 0xFFFFFFFFu;
            // Empties it, with room for `nodes` nodes before it grows.
            void clear(size_t nodes);
            // Gives `node` the number `value` unless it has one; whether it
            // was new.
            bool emplace(const zun_nn_node* node, uint32_t value);
            // The node's number; NONE when it has none.
            uint32_t at(const zun_nn_node* node) const;

        private:
            struct slot {
                const zun_nn_node* node = nullptr;
                uint32_t value = NONE;
            };
            size_t home(const zun_nn_node* node) const;
            void grow();
            std::vector<slot> mSlots;
            size_t mUsed = 0;
        };

        std::vector<zun_nn_node*> nodes;
        // Node types, beside the nodes: a node's type never changes, and
        // reading it here spares the walks a visit to every node.
        std::vector<zun_nn_node_type> types;
        adjacency parents;   // parents(-1), in its order
        adjacency children;  // children(-1), in its order
        numbering number;

        void build(const zun_nn_graph& graph);
        uint32_t size() const { return static_cast<uint32_t>(nodes.size()); }
        zun_nn_node& node(uint32_t i) const { return *nodes[i]; }
        bool same_edges(const node_table& other) const {
            return nodes == other.nodes && types == other.types && parents == other.parents &&
                   children == other.children;
        }
    };
    using table_ptr = std::shared_ptr<const node_table>;

    // The node table of `graph`. Transforms run several traversals over a
    // graph they have not edited in between; the walk over every port it
    // takes to build a table is the costly part of a traversal on a large
    // graph (it leaves the cache), so the last table built on this thread is
    // handed out again while no graph has been edited since.
    static table_ptr table_of(const zun_nn_graph& graph);

    // Visited marks and readiness: a node is ready when every one of its
    // dependencies (producers, or consumers for the reverse order, of the
    // selected node types) is visited. Readiness only ever turns on.
    class readiness {
    public:
        // Dependencies of node i: its consumers when `on_children`, else its
        // producers; only neighbours for which `counts(neighbour's type)` holds.
        template <typename Pred>
        void build(const node_table& table, bool on_children, Pred counts);
        bool ready(uint32_t i) const { return mWaiting[i] == 0; }
        bool visited(uint32_t i) const { return mVisited[i] != 0; }
        // Marks node i visited and calls became_ready(j) for every node j
        // that is ready from now on because of it.
        template <typename Fn>
        void mark_visited(uint32_t i, Fn&& became_ready);

    private:
        std::vector<uint32_t> mWaiting;  // dependencies not yet visited
        // Who waits for node i: mDependents[mFirstDependent[i]] up to
        // mDependents[mFirstDependent[i + 1]], in node order. One array for
        // all nodes: a traversal builds this anew every time.
        std::vector<uint32_t> mFirstDependent;
        std::vector<uint32_t> mDependents;
        std::vector<char> mVisited;
    };

    // The work queue of the queue-driven orders: a FIFO of node numbers
    // (a node may be queued several times) that can also move the run of
    // entries in front of the first "stopper" to its back in one step, which
    // is what repeated take-front-and-requeue does to nodes that cannot make
    // progress. A node becomes a stopper once, for good (set_stopper); all its
    // entries, queued or still to come, are stoppers from then on.
    // Every operation is logarithmic in the queue length.
    class rotating_queue {
    public:
        void reset(uint32_t node_count);
        bool empty() const { return mRoot == NIL; }
        uint32_t size() const;
        uint32_t front() const;
        void push_back(uint32_t node);
        void pop_front();
        // Entries in front of the first stopper; size() when there is none.
        uint32_t non_stoppers_in_front() const;
        // Moves the first k entries to the back, keeping their order.
        void rotate(uint32_t k);
        void set_stopper(uint32_t node);
        bool is_stopper(uint32_t node) const { return mNodeStopper[node] != 0; }
        // Number of queued entries of that node.
        uint32_t queued(uint32_t node) const { return mQueued[node]; }

    private:
        static constexpr uint32_t NIL = 0xFFFFFFFFu;
        struct entry {
            uint32_t node;
            uint32_t priority;
            uint32_t left = NIL, right = NIL, parent = NIL;
            uint32_t size = 1;
            uint32_t stoppers = 0;  // stopper entries in this subtree
            uint32_t earlier = NIL;  // the same node's previous entry
            bool stopper = false;
            bool queued = true;
        };
        void update(uint32_t t);
        uint32_t merge(uint32_t a, uint32_t b);
        void split(uint32_t t, uint32_t k, uint32_t& a, uint32_t& b);
        uint32_t sz(uint32_t t) const { return t == NIL ? 0 : mEntries[t].size; }
        uint32_t stoppers(uint32_t t) const { return t == NIL ? 0 : mEntries[t].stoppers; }

        std::vector<entry> mEntries;
        uint32_t mRoot = NIL;
        // Entries ever queued, by node, as a list through the entries
        // (entry.earlier): one array for all nodes rather than a list each.
        std::vector<uint32_t> mLastEntry;
        std::vector<char> mNodeStopper;
        std::vector<uint32_t> mQueued;
    };

    // Appends node i to the order when the mask selects its type.
    void emit(const node_table& table, uint32_t i, uint32_t mask_bits);
    // Numbers of the listed nodes, in list order; null entries are skipped.
    static void append_numbers(const node_table& table, const zun_nn_node_list& list, std::vector<uint32_t>& out);

    // The queue-driven depth-first walk of the depth-first orders. The queue
    // starts with `seeds`. The front node, when ready and not yet visited, is
    // placed: marked visited, written to the order (by the mask), and then
    // each of its walk neighbours (consumers when `walk_children`, else
    // producers) is visited the same way, depth first; a neighbour that is
    // not ready goes to the back of the queue. A front node that is not ready
    // goes to the back as well. The walk ends with 0 when the queue empties
    // and with 5 when no queued node can make progress (a cycle, or a
    // dependency that is never reached); the order keeps what was placed.
    int depth_first_order(const node_table& table, readiness& state, const std::vector<uint32_t>& seeds,
                          bool walk_children);

    const zun_nn_graph& mGraph;
    uint32_t mMask;
    zun_nn_node_list mOrder;

private:
    zun_nn_node* mOutOfRange = nullptr;
};

template <typename Pred>
void zun_nn_graph_traverser_base::readiness::build(const node_table& table, bool on_children, Pred counts) {
    const uint32_t n = table.size();
    mWaiting.assign(n, 0);
    mVisited.assign(n, 0);
    mFirstDependent.assign(n + 1, 0);
    const node_table::adjacency& deps = on_children ? table.children : table.parents;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t d : deps[i]) {
            if (counts(table.types[d])) {
                ++mWaiting[i];
                ++mFirstDependent[d + 1];
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        mFirstDependent[i + 1] += mFirstDependent[i];
    }
    mDependents.resize(mFirstDependent[n]);
    std::vector<uint32_t> next(mFirstDependent.begin(), mFirstDependent.end() - 1);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t d : deps[i]) {
            if (counts(table.types[d])) {
                mDependents[next[d]++] = i;
            }
        }
    }
}

template <typename Fn>
void zun_nn_graph_traverser_base::readiness::mark_visited(uint32_t i, Fn&& became_ready) {
    if (mVisited[i] != 0) {
        return;
    }
    mVisited[i] = 1;
    for (uint32_t k = mFirstDependent[i]; k < mFirstDependent[i + 1]; ++k) {
        const uint32_t d = mDependents[k];
        if (--mWaiting[d] == 0) {
            became_ready(d);
        }
    }
}

#endif
