#ifndef ZUN_TEST_FOLDING_H
#define ZUN_TEST_FOLDING_H

// Shared pieces of the activation fold tests: single-value operands, the
// node that a fold leaves behind the chain, and a graph built step by step.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace zun_test_folding {

using zun_test_movement::shaped;

// The FLOAT32 activation every chain works on.
inline const zun_nn_tensor_shape kActivation = {1, 4};

// A graph built step by step; any failing step leaves it null, so a broken
// fixture shows up as a failed ASSERT_TRUE in the test, not as a crash.
class builder {
public:
    builder() : mGraph(zun_test_kit_graph()) {}

    builder& input(const std::string& name, int32_t id) {
        mOk = mOk && zun_test_add_input(mGraph, name, id, shaped(kActivation)) != nullptr;
        return *this;
    }
    builder& output(const std::string& name, int32_t id) {
        mOk = mOk && zun_test_add_output(mGraph, name, id) != nullptr;
        return *this;
    }
    builder& op(const std::string& name, int32_t id, zun_nn_op_type type) {
        mOk = mOk && zun_test_add_op(mGraph, name, id, type, shaped(kActivation)) != nullptr;
        return *this;
    }
    // A CLIP node whose record holds the bounds [lo, hi].
    builder& clip(const std::string& name, int32_t id, float lo, float hi) {
        op(name, id, CLIP);
        auto* record = mOk ? dynamic_cast<zun_nn_clip_properties*>(mGraph[name]->properties()) : nullptr;
        mOk = record != nullptr;
        if (mOk) {
            record->clip_range().min = lo;
            record->clip_range().max = hi;
        }
        return *this;
    }
    // A constant holding one value, rank 0 unless `shape` says otherwise.
    builder& constant(const std::string& name, int32_t id, float value, const zun_nn_tensor_shape& shape = {}) {
        mOk = mOk && zun_test_add_constant<float>(mGraph, name, id, shaped(shape), {value}) != nullptr;
        return *this;
    }
    // A rank-0 INT8 constant holding `stored` on a grid of `scale`, as a
    // fixed-point network holds its scalars.
    builder& int8_constant(const std::string& name, int32_t id, int8_t stored, float scale) {
        zun_test_tensor_desc desc = shaped({});
        desc.type = ZUN_NN_INT8;
        desc.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, false);
        mOk = mOk && zun_test_add_constant<int8_t>(mGraph, name, id, desc, {stored}) != nullptr;
        return *this;
    }
    // An op node without inputs whose output is a single value, as a
    // constant would hold it.
    builder& computed_value(const std::string& name, int32_t id, float value) {
        zun_nn_node* node = mOk ? zun_test_add_op(mGraph, name, id, NOP, shaped({})) : nullptr;
        zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        mOk = tensor != nullptr && tensor->alloc_storage() == ZUN_NN_SUCCESS &&
              tensor->storage().byte_size == sizeof value;
        if (mOk) {
            std::memcpy(tensor->storage().data + tensor->storage().byte_offset, &value, sizeof value);
        }
        return *this;
    }
    builder& edge(const std::string& from, const std::string& to, int input = 0) {
        mOk = mOk && zun_test_connect(mGraph, from, 0, to, input) == ZUN_NN_SUCCESS;
        return *this;
    }
    // The node that replaces a chain: made by the factory, unnamed, with the
    // node default id, compiler-generated, writing the chain's last tensor.
    builder& replacement(zun_nn_op_type type, const std::string& tensor) {
        mOk = mOk && zun_test_add_op(mGraph, "", -1, type, shaped(kActivation)) != nullptr;
        if (mOk) {
            mGraph[""]->compiler_generated() = true;
            mGraph[""]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = tensor;
        }
        return *this;
    }

    zun_test_graph done() {
        if (!mOk) {
            mGraph.graph.reset();
        }
        return std::move(mGraph);
    }

private:
    zun_test_graph mGraph;
    bool mOk = true;
};

}  // namespace zun_test_folding

#endif
