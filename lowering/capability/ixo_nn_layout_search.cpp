/*
 * Stores answers under the node's address and gives one back only while the layouts it was based
 * on still hold. Answers are appended, so one node can hold several for different surrounding
 * layouts, and the first match wins. Readings keep plain tensor pointers, so the tensors must
 * outlive this object.
 */
#include "lowering/capability/ixo_nn_layout_search.h"

#include <algorithm>
#include <utility>

#include "ir/zun_nn_tensor.h"

namespace {

bool holds(const ixo_nn_layout_search::reading& r) {
    return ixo_nn_layout_search::same(r.tensor->storage().layout, r.layout);
}

}  // namespace

bool ixo_nn_layout_search::same(const zun_nn_data_layout& a, const zun_nn_data_layout& b) {
    return a.order == b.order && a.channel_block == b.channel_block && a.element_bits == b.element_bits;
}

const ixo_nn_layout_search::answer* ixo_nn_layout_search::find(const zun_nn_node& node) const {
    const auto found = mAnswers.find(&node);
    if (found == mAnswers.end()) {
        return nullptr;
    }
    for (const answer& a : found->second) {
        if (std::all_of(a.readings.begin(), a.readings.end(), holds)) {
            return &a;
        }
    }
    return nullptr;
}

void ixo_nn_layout_search::keep(const zun_nn_node& node, answer found) {
    // May move the node's earlier answers in memory, so a pointer from find must not be used after
    // this.
    mAnswers[&node].push_back(std::move(found));
}

bool ixo_nn_layout_search::running(const zun_nn_node& node) const { return mRunning.count(&node) != 0; }

void ixo_nn_layout_search::start(const zun_nn_node& node) { mRunning.insert(&node); }

void ixo_nn_layout_search::finish(const zun_nn_node& node) { mRunning.erase(&node); }
