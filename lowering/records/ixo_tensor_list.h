#ifndef IXO_TENSOR_LIST_H
#define IXO_TENSOR_LIST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lowering/records/ixo_tensor.h"

// The ordered tensor slots of a layer: each a record (possibly empty, where a
// layer keeps a slot for an absent tensor) and the kinds (IXO_TENSOR_KIND_*)
// it is listed under. The records are not owned.
class ixo_tensor_list {
public:
    struct entry {
        ixo_tensor* tensor;
        uint32_t kinds;
    };

    void append(ixo_tensor* tensor, uint32_t kinds) { mEntries.push_back({tensor, kinds}); }
    // Every slot holding `old` holds `record` instead.
    void replace(const ixo_tensor* old, ixo_tensor* record);
    // Drops the empty slots at the end.
    void trim();
    void clear() { mEntries.clear(); }
    size_t size() const { return mEntries.size(); }

    // Appends to `out`, in slot order, every record (empty ones as null)
    // sharing a kind with `kinds`, then `output` when `kinds` asks for
    // outputs.
    void list(std::vector<ixo_tensor*>& out, uint32_t kinds, ixo_tensor* output) const;

private:
    std::vector<entry> mEntries;
};

#endif
