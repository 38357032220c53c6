#ifndef ZUN_TEST_LEGACY_PLANNING_H
#define ZUN_TEST_LEGACY_PLANNING_H

// What the tests of the legacy planning stage and its allocation simulators
// build on: a lowered model made by hand (graph nodes in execution order,
// each with a target that lists test-owned accelerator records by kind and
// may carry an in-place layer record), the events a manager recorded written
// as text, and the check that a plan the stage wrote into the records holds.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "memory/managers/zun_nn_mem_manager_ixo.h"
#include "memory/zun_nn_compiler_mem_ixo.h"
#include "memory/zun_nn_mem_alloc_simulator.h"
#include "memory/zun_nn_mem_alloc_simulator_train.h"
#include "tests/codegen/zun_test_codegen_fakes.h"
#include "tests/memory/managers/zun_test_legacy_managers.h"

constexpr uint32_t kGraphInput = IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT;
constexpr uint32_t kGraphOutput = IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_OUTPUT;

// What a node's target lists, by kind.
struct zun_test_lists {
    std::vector<ixo_tensor*> inputs;
    std::vector<ixo_tensor*> outputs;
    std::vector<ixo_tensor*> weights;
    std::vector<ixo_tensor*> temps;
};

// A lowered model: nodes in execution order (the traverser's), one target
// each, records owned by the model. Node ids count from 0 in the order made.
struct zun_test_lowered {
    zun_test_graph graph = zun_test_empty_graph("legacy");
    zun_test_codegen_compiler compiler;
    zun_test_records records;
    std::vector<std::unique_ptr<zun_test_codegen_target>> targets;
    zun_nn_node_list order;

    // A node of that type whose target lists `lists`; an op node's target
    // gets a 16-byte layer record (in place when asked) and the next layer
    // index.
    zun_test_codegen_target& node(std::string const& name, zun_nn_node_type type, zun_test_lists const& lists,
                                  bool in_place = false) {
        zun_nn_node* made = zun_test_add_node(graph, name, static_cast<int32_t>(order.size()), type);
        EXPECT_NE(made, nullptr) << name;
        targets.push_back(std::make_unique<zun_test_codegen_target>(*made, compiler));
        zun_test_codegen_target& target = *targets.back();
        target.set_index(static_cast<int>(order.size()));
        target.list(IXO_TENSOR_KIND_INPUT) = lists.inputs;
        target.list(IXO_TENSOR_KIND_OUTPUT) = lists.outputs;
        target.list(IXO_TENSOR_KIND_WEIGHT) = lists.weights;
        target.list(IXO_TENSOR_KIND_TEMP) = lists.temps;
        if (type == OP_NODE) {
            target.give_layer(IXO_OP_NOP, in_place ? IXO_LAYER_FLAG_INPLACE : 0);
        }
        compiler.targets[made] = &target;
        order.push_back(made);
        return target;
    }
    zun_test_codegen_target& op(std::string const& name, zun_test_lists const& lists, bool in_place = false) {
        return node(name, OP_NODE, lists, in_place);
    }
    // A graph input node writing `record`.
    void input(std::string const& name, ixo_tensor* record) { node(name, INPUT_NODE, {{}, {record}, {}, {}}); }
    // A graph output node reading `record`.
    void output(std::string const& name, ixo_tensor* record) { node(name, OUTPUT_NODE, {{record}, {}, {}, {}}); }

    // Installs the execution order as the compiler's traverser.
    void install() {
        auto traverser = std::make_unique<zun_test_fixed_traverser>(*graph.graph, order);
        traverser->init();
        compiler.set_graph_traverser(traverser.release());
    }
    // The targets as the stage lists them: graph output nodes left out.
    std::vector<zun_nn_target_ixo*> planned_targets() const {
        std::vector<zun_nn_target_ixo*> list;
        for (auto const& target : targets) {
            if (target->get_node().type() != OUTPUT_NODE) {
                list.push_back(target.get());
            }
        }
        return list;
    }
    uint32_t& property(uint32_t index) { return compiler.properties[index]; }

    // A record of `size` INT8 elements [1, size], alignment 1 unless given,
    // so that the training stage can make its gradient (alignment 8).
    ixo_tensor* record(uint32_t flags, uint32_t size, uint32_t alignment = 1) {
        ixo_tensor* made = records.add(flags, size, alignment);
        made->rank = 2;
        made->dims[0] = 1;
        made->dims[1] = size;
        made->dims_form = IXO_DIMS_FORM_PLAIN;
        made->desc->elem_bytes = 1;
        made->desc->data_type = IXO_DT_INT8;
        made->desc->mantissa = 1;
        return made;
    }
};

// What a graph builder hands a manager's registration.
struct zun_test_registration {
    std::vector<ixo_tensor*> all;
    std::vector<ixo_tensor*> inputs;
    std::vector<ixo_tensor*> outputs;
};

// in writes x (64, graph input); a writes y (32) from x; r, in place,
// writes y2 (32) from y; c reads y2 and writes z (16, graph output); out
// reads z. Records x0 y1 y2 z3; node ids in this order from 0.
inline zun_test_registration zun_test_in_place_chain(zun_test_lowered& m) {
    ixo_tensor* x = m.record(kGraphInput, 64);
    ixo_tensor* y = m.record(kScratch, 32);
    ixo_tensor* y2 = m.record(kScratch, 32);
    ixo_tensor* z = m.record(kGraphOutput, 16);
    m.input("in", x);
    m.op("a", {{x}, {y}, {}, {}});
    m.op("r", {{y}, {y2}, {}, {}}, true);
    m.op("c", {{y2}, {z}, {}, {}});
    m.output("out", z);
    return {{x, y, y2, z}, {x}, {z}};
}

// The events as text: "a<index>" alloc, "f<index>" free, "p<size>" peak,
// separated by blanks.
inline std::string zun_test_event_text(zun_nn_mem_manager_ixo const& manager) {
    static char const kKinds[] = {'a', 'f', 'p'};
    std::string text;
    for (MemEvent const& e : manager.events()) {
        if (!text.empty()) {
            text += ' ';
        }
        text += (e.kind >= 0 && e.kind < 3) ? kKinds[e.kind] : '?';
        text += std::to_string(e.value);
    }
    return text;
}

// A manager whose plan is the one written into the records: each record's
// planned offset and the pool sizes given. It lets zun_test_check_legacy_plan
// judge what a stage left behind.
class zun_test_written_plan : public zun_nn_mem_manager_ixo {
public:
    explicit zun_test_written_plan(zun_nn_pool_sizes sizes) : mGiven(sizes) {}

    int plan_allocations() override {
        for (size_t i = 0; i < mRecords.size(); ++i) {
            mRecords[i].offset = mTensors[i] != nullptr ? mTensors[i]->offset : kUnplaced;
        }
        mScratchSize = mGiven.scratch;
        mPersistentSize = mGiven.persistent;
        mConstantSize = mGiven.constant;
        return ZUN_NN_SUCCESS;
    }

private:
    zun_nn_pool_sizes mGiven;
};

// "" when the offsets the stage wrote and the pool sizes it published hold
// (zun_test_check_legacy_plan over the live sets of a fresh simulation of
// the stage's lists), else the fault in words.
inline std::string zun_test_check_stage_plan(zun_nn_compiler_mem_ixo const& stage,
                                             zun_test_codegen_compiler const& compiler) {
    auto const& p = compiler.properties;
    zun_test_written_plan plan(
        zun_nn_pool_sizes{p[IXO_SCRATCH_MEM_SIZE], p[IXO_PERSIST_MEM_SIZE], p[IXO_CONSTANT_MEM_SIZE]});
    std::unique_ptr<zun_nn_mem_alloc_simulator> simulator;
    if (stage.training()) {
        simulator = std::make_unique<zun_nn_mem_alloc_simulator_train>(stage.training_stage());
    } else {
        simulator = std::make_unique<zun_nn_mem_alloc_simulator>();
    }
    if (plan.register_all_tensors(stage.tensors(), stage.inputs(), stage.outputs()) != ZUN_NN_SUCCESS ||
        simulator->simulate_allocations(stage.targets(), stage.exclude_io(), plan) != ZUN_NN_SUCCESS) {
        return "the stage's lists do not simulate";
    }
    plan.plan_allocations();
    return zun_test_check_legacy_plan(plan);
}

// The records of zun_test_stage_model.
struct zun_test_stage_records {
    ixo_tensor* w;  // constant, 16
    ixo_tensor* x;  // graph input, 64
    ixo_tensor* y;  // 32
    ixo_tensor* q;  // 16
    ixo_tensor* t;  // b's temporary, 8
    ixo_tensor* z;  // graph output, 16
    ixo_tensor* u;  // c's temporary, 8
    ixo_tensor* p;  // a's persistent temporary, 24
};

// in writes x; a reads x and the weight w, writes y, uses p; b reads y,
// writes q, uses t; c reads q, writes z, uses u; out reads z. Alignment 1.
// The stage lists w x y q t z u p (records 0 to 7); traverser order in, a,
// b, c, out (5 nodes). Installed.
inline zun_test_stage_records zun_test_stage_model(zun_test_lowered& m) {
    zun_test_stage_records r{};
    r.w = m.record(kConst, 16);
    r.x = m.record(kGraphInput, 64);
    r.y = m.record(kScratch, 32);
    r.q = m.record(kScratch, 16);
    r.t = m.record(kScratch, 8);
    r.z = m.record(kGraphOutput, 16);
    r.u = m.record(kScratch, 8);
    r.p = m.record(kPersist, 24);
    m.input("in", r.x);
    m.op("a", {{r.x}, {r.y}, {r.w}, {r.p}});
    m.op("b", {{r.y}, {r.q}, {}, {r.t}});
    m.op("c", {{r.q}, {r.z}, {}, {r.u}});
    m.output("out", r.z);
    m.install();
    return r;
}

#endif
