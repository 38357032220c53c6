/*
 * Lists, swaps and trims a layer's tensor slots without shifting the remaining ones.
 */
#include "lowering/records/ixo_tensor_list.h"

void ixo_tensor_list::trim() {
    // Inner gaps stay: A, null, B, null becomes A, null, B.
    while (!mEntries.empty() && mEntries.back().tensor == nullptr) {
        mEntries.pop_back();
    }
}

void ixo_tensor_list::list(std::vector<ixo_tensor*>& out, uint32_t kinds, ixo_tensor* output) const {
    for (const entry& e : mEntries) {
        if ((e.kinds & kinds) != 0) {
            out.push_back(e.tensor);
        }
    }
    if ((kinds & IXO_TENSOR_KIND_OUTPUT) != 0) {
        out.push_back(output);
    }
}

void ixo_tensor_list::replace(const ixo_tensor* old, ixo_tensor* record) {
    for (entry& e : mEntries) {
        // A null old fills every empty slot.
        if (e.tensor == old) {
            e.tensor = record;
        }
    }
}
