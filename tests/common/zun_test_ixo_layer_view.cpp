/*
 * Flattens a parsed model into per-layer entries and per-tensor element counts, all copied in the
 * constructor, so later queries never go back to the model. The queries are linear scans over
 * those two lists. Layer pointers they return point into the view's own list, so they must not
 * outlive the view.
 */
#include "tests/common/zun_test_ixo_layer_view.h"

#include <algorithm>

namespace {

// The layer flag of a layer the accelerator runs.
constexpr uint32_t kOffloadedLayer = 0x80;

bool names(const std::vector<uint16_t>& indices, uint16_t index) {
    return std::find(indices.begin(), indices.end(), index) != indices.end();
}

}  // namespace

zun_test_ixo_layer_view::zun_test_ixo_layer_view(const zun_test_ixo_model& model) {
    for (size_t i = 0; i < model.layers.size(); ++i) {
        layer entry;
        entry.op = model.layers[i].op_code;
        // A layer without a flag word counts as not offloaded.
        entry.offloaded = i < model.layer_flags.size() && (model.layer_flags[i] & kOffloadedLayer) != 0;
        // The graph's own IO entry comes first.
        if (i + 1 < model.io.size()) {
            // Layer i therefore takes entry i + 1; without one its lists stay empty and no tensor
            // search finds it.
            entry.inputs = model.io[i + 1].inputs;
            entry.outputs = model.io[i + 1].outputs;
        }
        mLayers.push_back(entry);
    }
    for (const zun_test_ixo_tensor_shape& shape : model.tensors) {
        uint64_t count = 1;
        // The rank can exceed the five stored dimensions, hence the second bound. Dimensions [1,
        // 8, 4, 4] give 128; rank 0 gives 1.
        for (uint32_t d = 0; d < shape.rank && d < 5; ++d) {
            count *= shape.dims[d];
        }
        mElements.push_back(count);
    }
}

std::vector<uint32_t> zun_test_ixo_layer_view::ops() const {
    std::vector<uint32_t> codes;
    for (const layer& entry : mLayers) {
        codes.push_back(entry.op);
    }
    return codes;
}

size_t zun_test_ixo_layer_view::count_of(uint32_t op) const {
    return static_cast<size_t>(
        std::count_if(mLayers.begin(), mLayers.end(), [op](const layer& entry) { return entry.op == op; }));
}

const zun_test_ixo_layer_view::layer* zun_test_ixo_layer_view::first(uint32_t op) const {
    const auto found = std::find_if(mLayers.begin(), mLayers.end(), [op](const layer& entry) { return entry.op == op; });
    return found != mLayers.end() ? &*found : nullptr;
}

const zun_test_ixo_layer_view::layer* zun_test_ixo_layer_view::writer(uint16_t index) const {
    // A graph input that no layer writes gives null, since the graph's own entry is not among the
    // layers.
    const auto found = std::find_if(mLayers.begin(), mLayers.end(),
                                    [index](const layer& entry) { return names(entry.outputs, index); });
    return found != mLayers.end() ? &*found : nullptr;
}

std::vector<const zun_test_ixo_layer_view::layer*> zun_test_ixo_layer_view::readers(uint16_t index) const {
    std::vector<const layer*> found;
    for (const layer& entry : mLayers) {
        // A layer naming the tensor twice is still listed once.
        if (names(entry.inputs, index)) {
            found.push_back(&entry);
        }
    }
    return found;
}

uint64_t zun_test_ixo_layer_view::elements(uint16_t index) const {
    return index < mElements.size() ? mElements[index] : 0;
}

std::vector<uint64_t> zun_test_ixo_layer_view::elements(const std::vector<uint16_t>& indices) const {
    std::vector<uint64_t> counts;
    for (uint16_t index : indices) {
        // Skipping shifts later positions: with three tensors, {0, 0xFFFF, 2} gives two counts.
        if (index < mElements.size()) {
            counts.push_back(mElements[index]);
        }
    }
    return counts;
}
