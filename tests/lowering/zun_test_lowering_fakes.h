#ifndef ZUN_TEST_LOWERING_FAKES_H
#define ZUN_TEST_LOWERING_FAKES_H

// Test-only stand-ins for what the target stage gives a lowering target (its
// tensor mapper, its compiler, its index), so that a target can be built on a
// node and processed without the stage; and for what the stage gives the
// compiler (targets listing hand-made records, found by node), so that code
// walking a lowered graph runs without any real target.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "compiler/zun_nn_target_lookup.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"
#include "lowering/zun_nn_tensor_mapper.h"

// A tensor mapper keyed by tensor id, with the stage's contract: it owns the
// records registered with it and frees every distinct one once when it goes;
// a record it was asked to replace is no longer its own. It can be told to
// refuse adds or replacements, and counts the calls it gets.
class zun_test_tensor_mapper : public zun_nn_tensor_mapper {
public:
    zun_test_tensor_mapper() = default;
    zun_test_tensor_mapper(const zun_test_tensor_mapper&) = delete;
    zun_test_tensor_mapper& operator=(const zun_test_tensor_mapper&) = delete;
    ~zun_test_tensor_mapper() {
        std::set<ixo_tensor*> distinct;
        for (const auto& entry : mById) {
            distinct.insert(entry.second);
        }
        for (ixo_tensor* record : distinct) {
            ixo_tensor_destroy(record);
        }
    }

    ixo_tensor* get_ixo_tensor(const zun_nn_tensor* tensor) const override {
        if (tensor == nullptr) {
            return nullptr;
        }
        auto it = mById.find(tensor->id());
        return it != mById.end() ? it->second : nullptr;
    }
    int add(const zun_nn_tensor* tensor, ixo_tensor* record) override {
        ++mAddCalls;
        if (tensor == nullptr || mRefuseAdds || mRefusedIds.count(tensor->id()) != 0) {
            return ZUN_NN_ERR_INVALID;
        }
        if (mById.count(tensor->id()) != 0) {
            zun_nn_logging::error("Failed to map tensor as it has already been mapped: %s, %d",
                                  tensor->name().c_str(), static_cast<int>(tensor->id()));
            return ZUN_NN_ERR_INVALID;
        }
        mById[tensor->id()] = record;
        return ZUN_NN_SUCCESS;
    }
    int replace(const zun_nn_tensor* tensor, ixo_tensor* record) override {
        ++mReplaceCalls;
        if (tensor == nullptr || mRefuseReplaces || mById.count(tensor->id()) == 0) {
            return ZUN_NN_ERR_INVALID;
        }
        mById[tensor->id()] = record;
        return ZUN_NN_SUCCESS;
    }
    bool exists(const zun_nn_tensor* tensor) const override {
        return tensor != nullptr && mById.count(tensor->id()) != 0;
    }

    // From now on add or replace answers 5 and takes nothing over.
    void refuse_adds(bool refuse) { mRefuseAdds = refuse; }
    void refuse_replaces(bool refuse) { mRefuseReplaces = refuse; }
    // From now on add answers 5 for that tensor id, and takes nothing over.
    void refuse_adds_for(uint32_t id) { mRefusedIds.insert(id); }

    size_t size() const { return mById.size(); }
    int add_calls() const { return mAddCalls; }
    int replace_calls() const { return mReplaceCalls; }

private:
    std::map<uint32_t, ixo_tensor*> mById;
    bool mRefuseAdds = false;
    std::set<uint32_t> mRefusedIds;
    bool mRefuseReplaces = false;
    int mAddCalls = 0;
    int mReplaceCalls = 0;
};

// What a target under test needs from the stage: a compiler whose options
// the test sets (set_property) and a mapper.
struct zun_test_lowering {
    zun_test_compiler compiler;
    zun_test_tensor_mapper mapper;

    // A Target on the node, given this mapper and the index as the stage would.
    template <class Target>
    std::unique_ptr<Target> make_target(zun_nn_node& node, int index = 0) {
        auto target = std::make_unique<Target>(node, compiler);
        target->set_mapper(&mapper);
        target->set_index(index);
        return target;
    }

    // The record of the producer's output 0, registered with this mapper as
    // the producer's own target would have made it; null when it cannot be
    // made.
    ixo_tensor* map_output(zun_nn_node& producer) {
        zun_nn_target_ixo target(producer, compiler);
        target.set_mapper(&mapper);
        return target.create_hw_tensor(producer.get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    }

    // The record this mapper holds for the node's output 0; null without.
    ixo_tensor* record_of(const zun_nn_node& node) const {
        return mapper.get_ixo_tensor(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    }

    // A Target on "op" of graph = zun_test_single_op(op, inputs, output),
    // set up as the stage would, after the record of every activation input
    // was mapped by its producer (unless `map_inputs` is false: producers not
    // lowered yet). Null (and a failed test) when anything cannot be made.
    template <class Target>
    std::unique_ptr<Target> single_op_target(zun_test_graph& graph, zun_nn_op_type op,
                                             const std::vector<zun_test_operand>& inputs,
                                             const zun_test_operand& output, int index = 0, bool map_inputs = true) {
        graph = zun_test_single_op(op, inputs, output);
        if (!graph) {
            ADD_FAILURE() << "the graph of " << zun_test_op_name(op) << " cannot be built";
            return nullptr;
        }
        for (size_t i = 0; map_inputs && i < inputs.size(); ++i) {
            if (!inputs[i].constant && map_output(*graph["p" + std::to_string(i)]) == nullptr) {
                ADD_FAILURE() << "input " << i << " has no record";
                return nullptr;
            }
        }
        return make_target<Target>(*graph["op"], index);
    }
};

// A target that lists records the test made, under the kinds (kind-mask
// bits) it was given them, kind by kind from inputs to temporaries and in the
// order given within a kind; a null record lists as an empty slot. A listing
// that asks for a kind told to fail appends nothing and returns that status.
// The records stay the test's.
class zun_test_listing_target : public zun_nn_target_ixo {
public:
    using zun_nn_target_ixo::zun_nn_target_ixo;

    zun_test_listing_target& list(uint32_t kinds, ixo_tensor* record) {
        mEntries.push_back({kinds, record});
        return *this;
    }
    zun_test_listing_target& fail(uint32_t kinds, int status) {
        mFailures.push_back({kinds, status});
        return *this;
    }

    int get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const override {
        for (const failure& f : mFailures) {
            if ((f.kinds & kinds) != 0) {
                return f.status;
            }
        }
        for (uint32_t kind = IXO_TENSOR_KIND_INPUT; kind <= IXO_TENSOR_KIND_TEMP; kind <<= 1) {
            for (const entry& e : mEntries) {
                if ((kinds & kind) != 0 && (e.kinds & kind) != 0) {
                    list.push_back(e.record);
                }
            }
        }
        return ZUN_NN_SUCCESS;
    }

private:
    struct entry {
        uint32_t kinds;
        ixo_tensor* record;
    };
    struct failure {
        uint32_t kinds;
        int status;
    };
    std::vector<entry> mEntries;
    std::vector<failure> mFailures;
};

// The target stage's answer to get_target, as a table the test fills.
class zun_test_target_lookup : public zun_nn_target_lookup {
public:
    void set(const zun_nn_node* node, zun_nn_target_ixo* target) { mTargets[node] = target; }
    zun_nn_target_ixo* get_target(zun_nn_node* node) override {
        auto it = mTargets.find(node);
        return it != mTargets.end() ? it->second : nullptr;
    }

private:
    std::map<const zun_nn_node*, zun_nn_target_ixo*> mTargets;
};

// An IR tensor for lowering tests: zun_test::make_tensor's identity layout and
// zero-filled storage (none for a shape without elements), with a name, an id
// (the mapper's key) and a flag word. Null when the storage cannot be made.
inline zun_test::tensor_ptr zun_test_ir_tensor(const std::string& name, uint32_t id, zun_nn_data_type type,
                                               const zun_nn_tensor_shape& shape,
                                               const zun_nn_quant& quant = zun_nn_quant(), uint32_t flags = 0) {
    zun_test::tensor_ptr tensor = zun_test::make_empty_tensor(type, shape, quant);
    if (tensor->num_elements() > 0 && tensor->alloc_storage() != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    tensor->name() = name;
    tensor->id() = id;
    tensor->flag() = flags;
    return tensor;
}

// A buffer tensor (identity layout, no data) from the factory, so its id is
// one no other tensor has, put straight on input port `port` of the node,
// which then holds it; null when it cannot be made or the node has no such
// port.
inline zun_nn_tensor* zun_test_put_buffer(zun_nn_node& node, int port, const std::string& name,
                                          zun_nn_data_type type, const zun_nn_tensor_shape& shape) {
    zun_nn_factory* factory = zun_nn_factory::get();
    zun_nn_port* target = node.get_port(ZUN_NN_PORT_INPUT, port);
    zun_nn_tensor* tensor =
        factory != nullptr && target != nullptr ? factory->create_tensor(name, type, shape, zun_nn_quant()) : nullptr;
    if (tensor == nullptr) {
        return nullptr;
    }
    zun_nn_data_layout& layout = tensor->storage().layout;
    const int32_t bits = layout.element_bits;
    layout.set_default(static_cast<int>(shape.size()));
    layout.element_bits = bits;
    target->set_tensor(tensor);
    return tensor;
}

// Channels innermost (0, 3, 2, 1) in blocks of `block` (0 for none).
inline void zun_test_channel_last_layout(zun_nn_tensor& tensor, int32_t block) {
    tensor.storage().layout.order = {0, 3, 2, 1};
    tensor.storage().layout.channel_block = block;
}

#endif
