#ifndef ZUN_TEST_IXO_LAYER_VIEW_H
#define ZUN_TEST_IXO_LAYER_VIEW_H

// The layers of a model binary as a host reads them back: each layer's op
// code, whether it runs on the accelerator (layer flag 0x80) and the tensor
// indices of its layer IO entry, with the element count of every tensor
// record, so a test can follow a tensor from the layer that writes it to the
// layers that read it.

#include <cstdint>
#include <vector>

#include "tests/common/zun_test_ixo_reader.h"

class zun_test_ixo_layer_view {
public:
    struct layer {
        uint32_t op = 0;
        bool offloaded = false;
        std::vector<uint16_t> inputs;
        std::vector<uint16_t> outputs;
    };

    explicit zun_test_ixo_layer_view(const zun_test_ixo_model& model);

    const std::vector<layer>& layers() const { return mLayers; }
    // The op codes in execution order.
    std::vector<uint32_t> ops() const;
    // How many layers are of kind `op`.
    size_t count_of(uint32_t op) const;
    // The first layer of kind `op`, or null.
    const layer* first(uint32_t op) const;
    // The layer that writes tensor `index`, or null.
    const layer* writer(uint16_t index) const;
    // The layers that read tensor `index`, in execution order.
    std::vector<const layer*> readers(uint16_t index) const;
    // The element count of tensor `index`; 0 for an index past the records
    // (an IO entry's mark of an input it does not have).
    uint64_t elements(uint16_t index) const;
    // The element counts of the tensors `indices` names, in order, leaving
    // out the indices past the records.
    std::vector<uint64_t> elements(const std::vector<uint16_t>& indices) const;

private:
    std::vector<layer> mLayers;
    std::vector<uint64_t> mElements;
};

#endif
