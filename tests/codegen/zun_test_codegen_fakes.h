#ifndef ZUN_TEST_CODEGEN_FAKES_H
#define ZUN_TEST_CODEGEN_FAKES_H

// Test-only stand-ins for what the model writer reads: a compiler with an
// execution order, targets and a binary-information record; targets with a
// fixed 16-byte layer record and hand-made tensor record lists; allocators
// that count and can hand out dirty memory; and a small lowered model built
// from them.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"
#include "compiler_interface/ixo_bin_info.h"
#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_buffer_linux.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

// An execution order given as a node list (nodes may repeat).
class zun_test_fixed_traverser : public zun_nn_graph_traverser_base {
public:
    zun_test_fixed_traverser(const zun_nn_graph& graph, zun_nn_node_list order)
        : zun_nn_graph_traverser_base(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT),
          mFixed(std::move(order)) {}
    int init() override {
        mOrder = mFixed;
        return ZUN_NN_SUCCESS;
    }

private:
    zun_nn_node_list mFixed;
};

// Counts what it hands out and takes back; fills every new buffer with
// `fill` (0 gives what the heap allocator gives).
class zun_test_counting_allocator : public zun_nn_allocator_linux {
public:
    explicit zun_test_counting_allocator(uint8_t fill = 0) : mFill(fill) {}

    zun_nn_buffer* alloc(unsigned size, unsigned alignment, unsigned request) override {
        ++allocs;
        last_size = size;
        last_alignment = alignment;
        last_request = request;
        zun_nn_buffer* buffer = zun_nn_allocator_linux::alloc(size, alignment, request);
        if (buffer != nullptr && size != 0) {
            std::memset(buffer->native(), mFill, size);
        }
        return buffer;
    }
    void free(zun_nn_buffer* buffer) override {
        ++frees;
        zun_nn_allocator_linux::free(buffer);
    }

    int allocs = 0;
    int frees = 0;
    unsigned last_size = 0;
    unsigned last_alignment = 0;
    unsigned last_request = 0;

private:
    uint8_t mFill;
};

// The compiler as the writer sees it: properties, an allocator, the
// execution order, a target per node and, unless switched off, a
// binary-information record. It frees the binary the record still owns.
class zun_test_codegen_compiler : public zun_nn_compiler_internal {
public:
    ~zun_test_codegen_compiler() override {
        if (allocator != nullptr && bin_info.buffer != nullptr && bin_info.owned) {
            allocator->free(bin_info.buffer);
        }
    }

    zun_nn_allocator* get_allocator() override { return allocator; }
    zun_nn_graph_traverser_base* get_graph_traverser() override { return traverser.get(); }
    int set_graph_traverser(zun_nn_graph_traverser_base* order) override {
        if (order != traverser.get()) {
            traverser.reset(order);
        }
        return ZUN_NN_SUCCESS;
    }
    zun_nn_target_ixo* get_target(zun_nn_node* node) override {
        auto it = targets.find(node);
        return it != targets.end() ? it->second : nullptr;
    }
    ixo_bin_info* get_bin_info() override { return has_bin_info ? &bin_info : nullptr; }
    zun_nn_perlayer_list& get_perlayers() override { return perlayers; }
    zun_nn_io_info_list& get_io_info() override { return io_info; }
    int set_internal_value(uint32_t index, uint32_t value) override {
        if (index >= ZUN_NN_COMPILER_PROPERTY_COUNT) {
            return ZUN_NN_ERR_INVALID;
        }
        properties[index] = value;
        return ZUN_NN_SUCCESS;
    }
    uint32_t get_compiling_option(uint32_t index) const override {
        return index < ZUN_NN_COMPILER_PROPERTY_COUNT ? properties[index] : uint32_t(ZUN_NN_ERR_INVALID);
    }

    std::array<uint32_t, ZUN_NN_COMPILER_PROPERTY_COUNT> properties{};
    zun_nn_allocator* allocator = nullptr;
    std::unique_ptr<zun_nn_graph_traverser_base> traverser;
    std::map<const zun_nn_node*, zun_nn_target_ixo*> targets;
    ixo_bin_info bin_info;
    bool has_bin_info = true;
    zun_nn_perlayer_list perlayers;
    zun_nn_io_info_list io_info;
};

// A layer record that is only the common header.
struct zun_test_layer16 {
    ixo_op_layer_offline header;
};

// A target with what a test gives it: whether it generates code, a 16-byte
// layer record, one record list per kind bit (listed in the order of the
// bits: inputs, outputs, weights, temporaries) and the statuses its queries
// and its code generation answer.
class zun_test_codegen_target : public zun_nn_target_ixo {
public:
    using zun_nn_target_ixo::zun_nn_target_ixo;

    bool can_generate_code() const override { return generates; }
    int generate_code(std::ostream& stream) override {
        return code_status != ZUN_NN_SUCCESS ? code_status : write_layer(stream);
    }
    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override {
        for (size_t bit = 0; bit < mLists.size(); ++bit) {
            if ((kinds & (1u << bit)) != 0) {
                list.insert(list.end(), mLists[bit].begin(), mLists[bit].end());
            }
        }
        return query_status;
    }

    // A 16-byte layer record with that op code and flag word, carrying the
    // target's index.
    ixo_op_layer_offline* give_layer(uint32_t op_code, uint32_t flags = 0) {
        zun_test_layer16* layer = create_layer<zun_test_layer16>();
        if (layer == nullptr) {
            return nullptr;
        }
        layer->header =
            ixo_op_layer_offline{op_code, sizeof(zun_test_layer16), flags, static_cast<int16_t>(get_index()), 0, 0};
        return &layer->header;
    }
    // The list of one kind bit (IXO_TENSOR_KIND_*).
    std::vector<ixo_tensor*>& list(uint32_t kind) {
        for (size_t bit = 0; bit < mLists.size(); ++bit) {
            if (kind == (1u << bit)) {
                return mLists[bit];
            }
        }
        return mLists[0];
    }

    bool generates = true;
    int code_status = ZUN_NN_SUCCESS;
    int query_status = ZUN_NN_SUCCESS;

private:
    std::array<std::vector<ixo_tensor*>, 4> mLists;
};

// The writer with its state open for inspection.
class zun_test_open_writer : public zun_nn_compiler_code_ixo_v2 {
public:
    using zun_nn_compiler_code_ixo_v2::index_tensors;
    using zun_nn_compiler_code_ixo_v2::mAlignments;
    using zun_nn_compiler_code_ixo_v2::mConstants;
    using zun_nn_compiler_code_ixo_v2::mExecTableBuffer;
    using zun_nn_compiler_code_ixo_v2::mGraphBuffer;
    using zun_nn_compiler_code_ixo_v2::mGraphInputs;
    using zun_nn_compiler_code_ixo_v2::mGraphOutputs;
    using zun_nn_compiler_code_ixo_v2::mHeaderBuffer;
    using zun_nn_compiler_code_ixo_v2::mLayerCount;
    using zun_nn_compiler_code_ixo_v2::mLayerIoBuffer;
    using zun_nn_compiler_code_ixo_v2::mPersistent;
    using zun_nn_compiler_code_ixo_v2::mScratch;
    using zun_nn_compiler_code_ixo_v2::mSections;
    using zun_nn_compiler_code_ixo_v2::mTensorIndex;
    using zun_nn_compiler_code_ixo_v2::mTensorMetaBuffer;
    using zun_nn_compiler_code_ixo_v2::mTotalSize;
    using zun_nn_compiler_code_ixo_v2::zun_nn_compiler_code_ixo_v2;
};

// An accelerator record as the tests make them: INT8 elements, alignment 16,
// mantissa 1, the plain dims form and the given flags, planned offset, byte
// size and dims. Null when memory runs out.
inline ixo_tensor_ptr zun_test_record(uint32_t flags, uint32_t offset, uint32_t size,
                                      const std::vector<uint32_t>& dims = {1, 4}) {
    ixo_tensor_ptr record(ixo_tensor_create());
    if (!record) {
        return record;
    }
    record->flags = flags;
    record->rank = static_cast<uint32_t>(dims.size()) & 0xF;
    record->dims_form = IXO_DIMS_FORM_PLAIN;
    for (size_t i = 0; i < dims.size() && i < 5; ++i) {
        record->dims[i] = dims[i];
    }
    record->offset = offset;
    record->descriptor.size = size;
    record->descriptor.elem_bytes = 1;
    record->descriptor.data_type = IXO_DT_INT8;
    record->descriptor.alignment = 16;
    record->descriptor.mantissa = 1;
    return record;
}

// A lowered model for the writer: a builder graph, the compiler stand-in, the
// tensor mapper (which owns the mapped records), one target per node in the
// execution order, and records that belong to no IR tensor.
struct zun_test_codegen_model {
    // `fill`: what the allocator fills new buffers with.
    explicit zun_test_codegen_model(zun_test_graph built, uint8_t fill = 0) : graph(std::move(built)), allocator(fill) {
        compiler.allocator = &allocator;
    }

    // The node's target, made (and registered) on first use; input and
    // output nodes' targets generate no code. Op nodes' targets are indexed
    // in the order they are made.
    zun_test_codegen_target& target(const std::string& node_name) {
        auto it = targets.find(node_name);
        if (it != targets.end()) {
            return *it->second;
        }
        zun_nn_node* node = graph[node_name];
        auto made = std::make_unique<zun_test_codegen_target>(*node, compiler);
        made->set_mapper(mapping);
        made->generates = node->type() == OP_NODE;
        made->set_index(made->generates ? next_layer++ : -1);
        compiler.targets[node] = made.get();
        return *targets.emplace(node_name, std::move(made)).first->second;
    }

    // A record (zun_test_record) for the node's output tensor `port` with
    // that memory kind, registered with `mapping`. Null when the node has no
    // such tensor.
    ixo_tensor* map_output(const std::string& node_name, int port, uint32_t memory_kind, uint32_t flags,
                           uint32_t offset, uint32_t size, const std::vector<uint32_t>& dims = {1, 4}) {
        zun_nn_tensor* tensor = graph[node_name]->get_tensor(ZUN_NN_PORT_OUTPUT, port);
        if (tensor == nullptr) {
            return nullptr;
        }
        tensor->storage().memory_kind = memory_kind;
        ixo_tensor_ptr record = zun_test_record(flags, offset, size, dims);
        if (!record || mapping->add(tensor, record.get()) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        return record.release();
    }

    // A record of no IR tensor, kept until the model goes.
    ixo_tensor* loose_record(uint32_t flags, uint32_t offset = 0, uint32_t size = 4) {
        loose.push_back(zun_test_record(flags, offset, size));
        return loose.back().get();
    }

    // Installs the execution order and makes each node's target.
    void order(std::initializer_list<const char*> names) {
        zun_nn_node_list nodes;
        for (const char* name : names) {
            nodes.push_back(graph[name]);
            target(name);
        }
        auto traverser = std::make_unique<zun_test_fixed_traverser>(*graph.graph, nodes);
        traverser->init();
        compiler.set_graph_traverser(traverser.release());
    }

    zun_test_graph graph;
    zun_test_counting_allocator allocator;
    zun_test_codegen_compiler compiler;
    zun_test_tensor_mapper mapper;
    // What the targets map through: `mapper`, unless a test hands them
    // another one before the first target is made.
    zun_nn_tensor_mapper* mapping = &mapper;
    std::vector<ixo_tensor_ptr> loose;
    std::map<std::string, std::unique_ptr<zun_test_codegen_target>> targets;
    int next_layer = 0;
};

// Bytes of the weight constant of zun_test_one_layer_model.
inline std::vector<uint8_t> zun_test_weight_bytes() {
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(0x10 + i);
    }
    return bytes;
}

// The graph of zun_test_one_layer_model: in(0) -> conv(2) input 0,
// constant w(1) -> conv input 1, conv -> out(3).
inline zun_test_graph zun_test_one_layer_graph(const std::string& name) {
    return zun_test_build(
        name,
        {{"in", 0, INPUT_NODE, 0}, {"w", 1, CONSTANT_NODE, 0}, {"conv", 2, OP_NODE, 2}, {"out", 3, OUTPUT_NODE, 1}},
        {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"conv", 0, "out", 0}});
}

// The lowering of zun_test_one_layer_model over the records of in, w and
// conv: order, target lists, conv's layer record and the properties. False
// when the layer record cannot be made.
inline bool zun_test_lower_one_layer(zun_test_codegen_model& model, ixo_tensor* in, ixo_tensor* w,
                                     ixo_tensor* conv) {
    model.order({"in", "conv", "out"});
    model.target("in").list(IXO_TENSOR_KIND_OUTPUT) = {in};
    zun_test_codegen_target& layer = model.target("conv");
    layer.list(IXO_TENSOR_KIND_INPUT) = {in};
    layer.list(IXO_TENSOR_KIND_WEIGHT) = {w};
    layer.list(IXO_TENSOR_KIND_OUTPUT) = {conv};
    model.target("out").list(IXO_TENSOR_KIND_INPUT) = {conv};
    auto& properties = model.compiler.properties;
    properties[IXO_CONFIG_TARGET] = 2;
    properties[IXO_CONFIG_VORN_VERSION] = 4;
    properties[IXO_SCRATCH_MEM_SIZE] = 32;
    properties[IXO_CONSTANT_MEM_SIZE] = 16;
    properties[IXO_TARGET_MODEL_TYPE] = 1;
    return layer.give_layer(IXO_OP_NOP) != nullptr;
}

// in(0) -> conv(2) input 0, constant w(1) -> conv input 1, conv -> out(3),
// lowered: conv has a 16-byte NOP layer record reading the records of in
// (scratch, offset 0, 4 bytes) and w (constant, offset 0, 16 bytes of
// zun_test_weight_bytes) and writing the record of conv (scratch, offset 16,
// 4 bytes); in's target lists in's record as its output and out's target
// conv's record as its input. Order in, conv, out. Properties: target 2,
// version 4, scratch pool 32, constant pool 16, fixed-point model; graph
// source 6. The allocator fills new buffers with `fill`. Null when anything
// cannot be made.
inline std::unique_ptr<zun_test_codegen_model> zun_test_one_layer_model(uint8_t fill = 0) {
    zun_test_graph graph = zun_test_one_layer_graph("one_layer");
    if (!graph) {
        return nullptr;
    }
    auto model = std::make_unique<zun_test_codegen_model>(std::move(graph), fill);
    model->graph.graph->graph_source() = 6;
    using storage = zun_nn_tensor_storage;
    ixo_tensor* in = model->map_output("in", 0, storage::MEMORY_GRAPH_INPUT,
                                       IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT, 0, 4);
    ixo_tensor* w = model->map_output("w", 0, storage::MEMORY_CONSTANT, IXO_TENSOR_FLAG_CONSTANT, 0, 16);
    ixo_tensor* conv = model->map_output("conv", 0, storage::MEMORY_GRAPH_OUTPUT,
                                         IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_OUTPUT, 16, 4);
    if (in == nullptr || w == nullptr || conv == nullptr || !ixo_tensor_alloc_data(*w, 16)) {
        return nullptr;
    }
    const std::vector<uint8_t> weights = zun_test_weight_bytes();
    std::memcpy(w->data, weights.data(), weights.size());
    if (!zun_test_lower_one_layer(*model, in, w, conv)) {
        return nullptr;
    }
    return model;
}

// The model binary the record holds; empty without one.
inline std::vector<uint8_t> zun_test_binary_of(const ixo_bin_info& info) {
    if (info.buffer == nullptr || info.buffer->native() == nullptr) {
        return {};
    }
    const auto* begin = static_cast<const uint8_t*>(info.buffer->native()) + info.offset;
    return std::vector<uint8_t>(begin, begin + info.size);
}

#endif
