#ifndef BREM_ADAPTOR_STAGED_GRAPH_TEST_H
#define BREM_ADAPTOR_STAGED_GRAPH_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_tensors.h"

namespace brem_test {

// A fixed-point record of `scale`: INT8 (INT16 for `bits` 16) of offset 0,
// or UINT8 where `offset` is not 0.
inline host_tensor grid(uint32_t id, const std::string& name, dims_t dims, float scale, int bits = 8,
                        int32_t offset = 0) {
    const int32_t type = offset != 0 ? BREM_ADAPTOR_DATATYPE_UINT_8
                         : bits == 16 ? BREM_ADAPTOR_DATATYPE_INT_16
                                      : BREM_ADAPTOR_DATATYPE_INT_8;
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(scale, offset, bits);
    return t;
}

// The last constant operand of `node`; null where it has none.
inline zun_nn_tensor* constant_operand(const zun_nn_node& node) {
    zun_nn_tensor* constant = nullptr;
    for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
        zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_INPUT, k);
        constant = t != nullptr && t->is_const() ? t : constant;
    }
    return constant;
}

// Raises every value stored in the constant `t` of element type T by
// `steps` of its grid (a fault planted after the stages); false where `t`
// cannot be written so.
template <typename T>
bool raise_stored(zun_nn_tensor& t, int steps) {
    std::vector<T> stored = zun_test::read_values<T>(t);
    for (T& v : stored) v = static_cast<T>(v + steps);
    return !stored.empty() && zun_test::write_raw(t, stored);
}

// The requantization's addend of zeros raised by 20 of its steps (a fault
// planted after the stages): every value of the copy moves 20 steps of the
// addend's grid.
inline void raised_by_twenty(zun_nn_node& node) {
    zun_nn_tensor* addend = constant_operand(node);
    ASSERT_NE(addend, nullptr);
    if (addend->data_type() == ZUN_NN_INT16) {
        ASSERT_TRUE(raise_stored<int16_t>(*addend, 20));
    } else {
        ASSERT_TRUE(raise_stored<int8_t>(*addend, 20));
    }
}

// The slice taking the element before the one it takes on each axis it
// takes one element of (whatever its stride there; a fault planted after
// the stages).
inline void cut_one_before(zun_nn_node& node) {
    zun_nn_slice_vectors& box = dynamic_cast<zun_nn_slice_properties*>(node.properties())->slice_vectors();
    const std::vector<int32_t>& made = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape();
    bool moved = false;
    for (size_t k = 0; k < box.begins.size() && k < box.ends.size(); ++k) {
        const size_t axis = k < box.axes.size() ? static_cast<size_t>(box.axes[k]) : k;
        if (axis < made.size() && made[axis] == 1 && box.begins[k] > 0) {
            --box.begins[k];
            --box.ends[k];
            moved = true;
        }
    }
    ASSERT_TRUE(moved);
}

// The PAD filling with 0.75 instead (a fault planted after the stages).
inline void filled_with_three_quarters(zun_nn_node& node) {
    zun_nn_padding& padding = dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding();
    padding.mode = 0;
    padding.value = 0.75f;
}

// The result's record narrowed to a bottom of -10 steps (a fault planted
// after the stages): every value below saturates there.
inline void bottom_raised_to_minus_ten(zun_nn_node& node) {
    zun_nn_tensor* result = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(result, nullptr);
    zun_nn_quant_tf& encoding = result->quantization().encoding;
    ASSERT_FALSE(result->quantization().per_channel);
    encoding.qmin = -10 - encoding.offset;
    encoding.fmin = static_cast<float>(-10) * encoding.scale;
}

// A test of the numeric check on a network it builds through the C API:
// the graph as generated is kept and the graph stages run on the graph
// itself.
class staged_graph_test : public graph_test {
protected:
    // Builds `ops`, generates them and configures them with `config`
    // (version 4 unless given), keeps a copy of the graph as generated and
    // runs the graph stages on the graph itself.
    void stage(std::vector<host_op> ops,
               const std::vector<BremAdaptor_Config_t>& config = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}) {
        stage_at(std::move(ops), config, -1);
    }

    // As stage(), under the compiler's optimization option `optimization`
    // where it is not negative: a tool driving the compiler class sets it,
    // the C API leaves it at 0.
    void stage_at(std::vector<host_op> ops, const std::vector<BremAdaptor_Config_t>& config, int optimization) {
        for (host_op& op : ops) {
            ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS) << op.config()->name;
        }
        ASSERT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_SUCCESS);
        ASSERT_EQ(BremAdaptor_set_config(mGraph, static_cast<uint32_t>(config.size()), config.data()),
                  BREM_ADAPTOR_SUCCESS);
        mGenerated.reset(staged().clone());
        ASSERT_NE(mGenerated, nullptr);
        zun_test_graph_stage_compiler compiler(*brem_zun_to_ixo::get_compiler(&staged()));
        if (optimization >= 0) {
            ASSERT_EQ(compiler.set_property(IXO_CONFIG_OPTIMIZATION, static_cast<uint32_t>(optimization)), 0);
        }
        ASSERT_EQ(compiler.run_graph_stages(staged()), 0);
    }
    zun_nn_graph& staged() { return *brem_adaptor_to_zun::find_graph(mGraph); }
    // The stage-by-stage comparison of the staged graph on `seed`.
    std::string compared(const zun_nn_graph& staged, uint32_t seed) {
        zun_test_graph_evaluator::result before, stagewise, whole;
        const std::string failure =
            zun_test_numeric_oracle::evaluate_stagewise(*mGenerated, staged, seed, before, stagewise, &whole);
        return failure.empty() ? zun_test_numeric_oracle::compare_stages(before, stagewise, &whole) : failure;
    }
    // The stage-by-stage comparison of the staged graph passes on inputs 1
    // to `inputs`.
    void expect_passes(uint32_t inputs) {
        for (uint32_t seed = 1; seed <= inputs; ++seed) {
            EXPECT_EQ(compared(staged(), seed), "") << "seed " << seed;
        }
    }
    // The graph as generated and the staged graph both give `output` the
    // value `expected` at each of its (element, value) pairs on `given`.
    void expect_both_give(const zun_test_graph_evaluator::tensor_values& given, const std::string& output,
                          const std::vector<std::pair<size_t, double>>& expected) {
        for (const zun_nn_graph* graph : {static_cast<const zun_nn_graph*>(mGenerated.get()),
                                          static_cast<const zun_nn_graph*>(&staged())}) {
            zun_test_graph_evaluator::result run;
            ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph, given, run), "");
            const zun_test_graph_evaluator::values& values = run.outputs.at(output);
            for (const auto& [element, value] : expected) {
                ASSERT_LT(element, values.size());
                EXPECT_NEAR(values[element], value, 1e-6) << output << " element " << element;
            }
        }
    }
    // The op node of the staged graph named `name` (of `op`, where given);
    // null where none is.
    zun_nn_node* staged_node(const std::string& name) { return find_staged(name, nullptr); }
    zun_nn_node* staged_node(const std::string& name, zun_nn_op_type op) { return find_staged(name, &op); }
    // Changes every node of the staged graph named `name`, of `op`, by
    // `plant` (a fault planted after the stages); false where none is.
    template <typename Plant>
    bool plant(const std::string& name, zun_nn_op_type op, Plant plant) {
        zun_nn_node_list nodes;
        staged().get_all_nodes(nodes);
        bool planted = false;
        for (zun_nn_node* node : nodes) {
            if (node->type() == OP_NODE && node->op_type() == op && node->name() == name) {
                plant(*node);
                planted = true;
            }
        }
        return planted;
    }
    std::unique_ptr<zun_nn_graph> mGenerated;

private:
    zun_nn_node* find_staged(const std::string& name, const zun_nn_op_type* op) {
        zun_nn_node_list nodes;
        staged().get_all_nodes(nodes);
        for (zun_nn_node* node : nodes) {
            if (node->type() == OP_NODE && node->name() == name && (op == nullptr || node->op_type() == *op)) {
                return node;
            }
        }
        return nullptr;
    }
};

}  // namespace brem_test

#endif
