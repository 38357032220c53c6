#ifndef ZUN_TEST_SIDE_OUTPUT_MODELS_H
#define ZUN_TEST_SIDE_OUTPUT_MODELS_H

// Lowered models for the side-output stages: in -> a -> b -> out with a
// 16-byte layer record on a and b, their output records mapped, and a
// hand-made model binary holding only what the stages read of it (the Layer
// IO offset at byte 80 and the Layer IO section).

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_tensor.h"
#include "tests/codegen/zun_test_codegen_fakes.h"
#include "tests/common/zun_test_graphs.h"

// One Layer IO entry: its input and output tensor indices.
struct zun_test_io_entry {
    std::vector<uint16_t> inputs;
    std::vector<uint16_t> outputs;
};

// `size` bytes (at least what the section needs) with the Layer IO offset
// `layer_io` at byte 80 and the section there: E, the entry offsets, the
// header padded to (4E + 11) & ~7, each entry padded to (2(I + O) + 11) & ~7.
inline std::vector<uint8_t> zun_test_layer_io_binary(uint32_t layer_io, const std::vector<zun_test_io_entry>& entries,
                                                     size_t size = 0) {
    std::vector<uint8_t> section;
    const auto put16 = [&section](size_t at, uint16_t v) { std::memcpy(section.data() + at, &v, 2); };
    const auto put32 = [&section](size_t at, uint32_t v) { std::memcpy(section.data() + at, &v, 4); };
    const uint32_t count = static_cast<uint32_t>(entries.size());
    section.resize((4 * count + 11) & ~7u, 0);
    put32(0, count);
    for (uint32_t k = 0; k < count; ++k) {
        const zun_test_io_entry& entry = entries[k];
        const size_t at = section.size();
        put32(4 + 4 * k, static_cast<uint32_t>(at));
        section.resize(at + ((2 * (entry.inputs.size() + entry.outputs.size()) + 11) & ~size_t{7}), 0);
        put16(at, static_cast<uint16_t>(entry.inputs.size()));
        put16(at + 2, static_cast<uint16_t>(entry.outputs.size()));
        size_t slot = at + 4;
        for (uint16_t index : entry.inputs) {
            put16(slot, index);
            slot += 2;
        }
        for (uint16_t index : entry.outputs) {
            put16(slot, index);
            slot += 2;
        }
    }
    std::vector<uint8_t> binary(std::max<size_t>(size, layer_io + section.size()), 0);
    std::memcpy(binary.data() + 80, &layer_io, 4);
    std::memcpy(binary.data() + layer_io, section.data(), std::min(section.size(), binary.size() - layer_io));
    return binary;
}

// Hands the bytes to the compiler's binary-information record as the model
// binary (freed with the compiler), in place of any earlier one.
inline bool zun_test_install_binary(zun_test_codegen_model& model, const std::vector<uint8_t>& bytes) {
    zun_nn_buffer* buffer = model.allocator.alloc(static_cast<unsigned>(bytes.size()), 16, 0);
    if (buffer == nullptr || buffer->native() == nullptr) {
        return false;
    }
    std::memcpy(buffer->native(), bytes.data(), bytes.size());
    if (model.compiler.bin_info.buffer != nullptr) {
        model.allocator.free(model.compiler.bin_info.buffer);
    }
    model.compiler.bin_info.buffer = buffer;
    model.compiler.bin_info.offset = 0;
    model.compiler.bin_info.size = static_cast<uint32_t>(bytes.size());
    return true;
}

// The standard binary of zun_test_two_layers: graph in (0) -> out (2),
// layer a reads 0 and writes 5, layer b reads 5 and writes 7.
inline std::vector<uint8_t> zun_test_two_layer_binary() {
    return zun_test_layer_io_binary(96, {{{0}, {2}}, {{0}, {5}}, {{5}, {7}}});
}

// in(0) -> a(1) -> b(2) -> out(3) named `name`, a RELU and b of `b_op`, both
// with [1, 4] outputs laid out 0 1 with channel block 8; their targets carry
// layer records 0 and 1 (op code NOP) and their output records (scratch,
// offsets 0 and 16, 16 bytes each; `map_a` false leaves a's unmapped); the
// standard binary installed; per-layer property 1. Null when anything
// cannot be made.
inline std::unique_ptr<zun_test_codegen_model> zun_test_two_layers(const std::string& name, zun_nn_op_type b_op = RELU,
                                                                   bool map_a = true) {
    zun_test_graph graph =
        zun_test_build(name,
                       {{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE, 1, RELU}, {"b", 2, OP_NODE, 1, b_op}, {"out", 3, OUTPUT_NODE}},
                       {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "out", 0}});
    if (!graph) {
        return nullptr;
    }
    auto model = std::make_unique<zun_test_codegen_model>(std::move(graph));
    using storage = zun_nn_tensor_storage;
    if ((map_a && model->map_output("a", 0, storage::MEMORY_SCRATCH, IXO_TENSOR_FLAG_BUFFER, 0, 16) == nullptr) ||
        model->map_output("b", 0, storage::MEMORY_SCRATCH, IXO_TENSOR_FLAG_BUFFER, 16, 16) == nullptr) {
        return nullptr;
    }
    model->order({"in", "a", "b", "out"});
    for (const char* layer : {"a", "b"}) {
        zun_nn_tensor* tensor = model->graph[layer]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        tensor->storage().layout.order = {0, 1};
        tensor->storage().layout.channel_block = 8;
        if (model->target(layer).give_layer(IXO_OP_NOP) == nullptr) {
            return nullptr;
        }
    }
    model->compiler.properties[ZUN_NN_COMPILE_PROP_PERLAYER] = 1;
    if (!zun_test_install_binary(*model, zun_test_two_layer_binary())) {
        return nullptr;
    }
    return model;
}

// Adds a per-layer entry as "layer_mapping" leaves it.
inline void zun_test_add_perlayer(zun_test_codegen_model& model, const std::string& source,
                                  std::vector<int32_t> source_shape) {
    auto entry = std::make_unique<zun_nn_perlayer_info>();
    entry->src_data = source;
    entry->src_shape = std::move(source_shape);
    model.compiler.perlayers.push_back(std::move(entry));
}

#endif
