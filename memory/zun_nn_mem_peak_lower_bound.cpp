/*
 * Computes the bound with two sweeps over the layers. The first runs per tensor and feeds the
 * starts and ends of its rectangles to a coverage tree, giving the bytes it covers from each layer
 * of change on. The second merges these changes of all tensors in layer order, keeps a running sum
 * and remembers its maximum. Both sweeps apply everything that happens at one layer before they
 * read a result.
 */
#include "memory/zun_nn_mem_peak_lower_bound.h"

#include <algorithm>

namespace {

// Bytes covered by a changing set of byte ranges whose ends are all among
// fixed cut points: a segment tree over the gaps between the cuts.
class coverage {
public:
    // The counters are sized from mCuts because `cuts` has been moved from by then; this relies on
    // mCuts being declared first. Four nodes per cut are enough for a tree with its root at 1 and
    // children at 2n and 2n + 1.
    explicit coverage(std::vector<uint32_t> cuts)
        : mCuts(std::move(cuts)), mCount(4 * mCuts.size(), 0), mCovered(4 * mCuts.size(), 0) {}

    void change(uint32_t first, uint32_t last, int delta) {
        // Fewer than two cuts leave no gap to cover, and with none at all size() - 1 would wrap
        // around.
        if (mCuts.size() >= 2) {
            update(1, 0, mCuts.size() - 1, cut_of(first), cut_of(last), delta);
        }
    }
    uint64_t covered() const { return mCuts.size() >= 2 ? mCovered[1] : 0; }

private:
    // Exact only for offsets that are among the cuts; another one would be rounded up to the next
    // cut.
    size_t cut_of(uint32_t offset) const {
        return static_cast<size_t>(std::lower_bound(mCuts.begin(), mCuts.end(), offset) - mCuts.begin());
    }
    // Node covers the gaps lo .. hi - 1, that is the bytes [cuts[lo], cuts[hi]).
    void update(size_t node, size_t lo, size_t hi, size_t first, size_t last, int delta) {
        if (last <= lo || hi <= first) {
            return;
        }
        if (first <= lo && hi <= last) {
            // The count stays on this node and is not passed down. That works because a range is
            // removed with the same ends it was added with, so both calls reach the same nodes.
            mCount[node] += delta;
        } else {
            size_t const mid = (lo + hi) / 2;
            update(2 * node, lo, mid, first, last, delta);
            update(2 * node + 1, mid, hi, first, last, delta);
        }
        // A counted node is covered whole, whatever its children say. With cuts 0, 10, 30 and 40,
        // the ranges [0, 30) and [10, 40) cover 40 bytes; removing the first leaves 30.
        if (mCount[node] > 0) {
            mCovered[node] = uint64_t(mCuts[hi]) - mCuts[lo];
        } else {
            mCovered[node] = hi - lo == 1 ? 0 : mCovered[2 * node] + mCovered[2 * node + 1];
        }
    }

    std::vector<uint32_t> mCuts;
    std::vector<int> mCount;
    std::vector<uint64_t> mCovered;
};

// Drops empty and reversed rectangles, so every end edge lies at a later layer than its start edge
// and no count in the tree falls below zero.
bool counts(zun_nn_mem_buffer const& b) { return b.start_time < b.end_time && b.start_offset < b.end_offset; }

struct contribution {
    uint32_t layer;    // from this layer on
    uint32_t tensor;   // position in the list
    uint64_t bytes;    // the tensor covers this many bytes
};

// The layers where one tensor's covered bytes change, with the new amount.
void add_contributions(zun_nn_mem_tensor const& tensor, uint32_t position, std::vector<contribution>& out) {
    struct edge {
        uint32_t layer;
        int delta;
        zun_nn_mem_buffer const* buffer;
    };
    std::vector<edge> edges;
    std::vector<uint32_t> cuts;
    for (zun_nn_mem_buffer const& b : tensor.get_buffers()) {
        if (counts(b)) {
            edges.push_back({b.start_time, 1, &b});
            edges.push_back({b.end_time, -1, &b});
            cuts.push_back(b.start_offset);
            cuts.push_back(b.end_offset);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::sort(edges.begin(), edges.end(), [](edge const& a, edge const& b) { return a.layer < b.layer; });
    coverage alive(std::move(cuts));
    for (size_t i = 0; i < edges.size();) {
        uint32_t const layer = edges[i].layer;
        // A rectangle that ends at layer 5 and one that starts there are both applied before the
        // coverage is read, so they never count as alive together.
        for (; i < edges.size() && edges[i].layer == layer; ++i) {
            alive.change(edges[i].buffer->start_offset, edges[i].buffer->end_offset, edges[i].delta);
        }
        out.push_back({layer, position, alive.covered()});
    }
}

}  // namespace

uint64_t zun_nn_mem_peak_lower_bound(std::vector<zun_nn_mem_tensor> const& tensors) {
    std::vector<contribution> changes;
    for (uint32_t position = 0; position < tensors.size(); ++position) {
        add_contributions(tensors[position], position, changes);
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](contribution const& a, contribution const& b) { return a.layer < b.layer; });
    std::vector<uint64_t> current(tensors.size(), 0);
    uint64_t sum = 0;
    uint64_t bound = 0;
    for (size_t i = 0; i < changes.size();) {
        uint32_t const layer = changes[i].layer;
        // Suppose one tensor falls from 100 to 40 bytes at the layer where another rises from 0 to
        // 50. The sum ends at 90, but could pass through 150 on the way, so the bound is updated
        // only after the whole layer.
        for (; i < changes.size() && changes[i].layer == layer; ++i) {
            // The amounts are totals, not differences, so the old one is taken out first. It is
            // part of the sum, so the subtraction cannot wrap.
            sum = sum - current[changes[i].tensor] + changes[i].bytes;
            current[changes[i].tensor] = changes[i].bytes;
        }
        bound = std::max(bound, sum);
    }
    return bound;
}
