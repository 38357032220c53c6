#ifndef ZUN_TEST_LEGACY_MANAGERS_H
#define ZUN_TEST_LEGACY_MANAGERS_H

// What the legacy memory manager tests build on: accelerator records made by
// the test, targets with a name and an optional layer record, a way to feed
// a manager the events a simulation would, and the check every finished
// legacy plan must pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"
#include "memory/managers/zun_nn_mem_manager_ixo.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

constexpr uint32_t kScratch = IXO_TENSOR_FLAG_BUFFER;
constexpr uint32_t kPersist = IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT;
constexpr uint32_t kConst = IXO_TENSOR_FLAG_CONSTANT;

// Records the test owns: flag word, byte size and alignment.
struct zun_test_records {
    std::vector<ixo_tensor_ptr> owned;

    ixo_tensor* add(uint32_t flags, uint32_t size, uint32_t alignment = 1) {
        ixo_tensor_ptr record(ixo_tensor_create());
        record->flags = flags;
        record->desc->size = size;
        record->desc->alignment = alignment & 0xFFFF;
        owned.push_back(std::move(record));
        return owned.back().get();
    }
    std::vector<ixo_tensor*> all() const {
        std::vector<ixo_tensor*> list;
        for (ixo_tensor_ptr const& r : owned) {
            list.push_back(r.get());
        }
        return list;
    }
};

// A layer record that is only the common header.
struct zun_test_header_layer {
    ixo_op_layer_offline header;
};

// A target on a node of its own name, with a layer record when given an op
// code.
class zun_test_named_target : public zun_nn_target_ixo {
public:
    using zun_nn_target_ixo::zun_nn_target_ixo;

    void give_layer(uint32_t op_code, int16_t index) {
        zun_test_header_layer* layer = create_layer<zun_test_header_layer>();
        layer->header = ixo_op_layer_offline{op_code, sizeof(zun_test_header_layer), 0, index, 0, 0};
    }
};

struct zun_test_targets {
    zun_test_compiler compiler;
    zun_test_graph graph = zun_test_empty_graph();
    std::vector<std::unique_ptr<zun_test_named_target>> owned;

    zun_nn_target_ixo* add(std::string const& name, bool with_layer, uint32_t op_code = 0, int16_t index = 0) {
        zun_nn_node* node =
            zun_test_add_node(graph, name, static_cast<int32_t>(owned.size()) + 1, OP_NODE, NOP);
        owned.push_back(std::make_unique<zun_test_named_target>(*node, compiler));
        if (with_layer) {
            owned.back()->give_layer(op_code, index);
        }
        return owned.back().get();
    }
    std::vector<zun_nn_target_ixo*> list() const {
        std::vector<zun_nn_target_ixo*> l;
        for (auto const& t : owned) {
            l.push_back(t.get());
        }
        return l;
    }
};

// One executed target of a simulated run: the records allocated before it
// (index, references) and those released after it.
struct zun_test_step {
    std::vector<uint32_t> born;
    std::vector<uint32_t> dead;
};

// Feeds the manager the events of the steps, as a simulation would: each
// record gets one reference; 0 or the first failing status.
inline int zun_test_simulate(zun_nn_mem_manager_ixo& manager, std::vector<zun_test_step> const& steps) {
    for (zun_test_step const& step : steps) {
        for (uint32_t index : step.born) {
            ZUN_RETURN_IF_ERROR(manager.alloc_tensor(index, 1));
        }
        ZUN_RETURN_IF_ERROR(manager.check_peak_mem());
        for (uint32_t index : step.dead) {
            ZUN_RETURN_IF_ERROR(manager.free_tensor(index));
        }
    }
    return ZUN_NN_SUCCESS;
}

// "" when the manager's finished plan holds, else the first fault in words:
// records live at one peak event share no byte, nor do any two persistent
// or two constant records; every offset (but that of graph inputs and
// outputs kept out of the scratch pool) is aligned (a constant's data after
// its header); every record ends within its pool.
inline std::string zun_test_check_legacy_plan(zun_nn_mem_manager_ixo const& manager) {
    std::vector<TensorRecord> const& records = manager.records();
    auto shares = [&](uint32_t i, uint32_t j) {
        uint64_t const a = records[i].offset;
        uint64_t const c = records[j].offset;
        return a < c + records[j].size && c < a + records[i].size;
    };
    auto pair_fault = [&](std::vector<uint32_t> const& group, std::string const& where) -> std::string {
        for (size_t x = 0; x < group.size(); ++x) {
            for (size_t y = x + 1; y < group.size(); ++y) {
                if (shares(group[x], group[y])) {
                    return "records " + std::to_string(group[x]) + " and " + std::to_string(group[y]) +
                           " share bytes " + where;
                }
            }
        }
        return "";
    };
    std::vector<uint32_t> persistent;
    std::vector<uint32_t> constant;
    for (uint32_t i = 0; i < records.size(); ++i) {
        TensorRecord const& r = records[i];
        ixo_tensor const* t = i < manager.tensors().size() ? manager.tensors()[i] : nullptr;
        if (t == nullptr || r.fused_to != -1 || (r.flags & (kConst | IXO_TENSOR_FLAG_BUFFER)) == 0) {
            continue;
        }
        bool const is_const = (r.flags & kConst) != 0;
        bool const is_persist = !is_const && (r.flags & IXO_TENSOR_FLAG_PERSISTENT) != 0;
        uint32_t const limit = is_const     ? manager.constant_mem_size()
                               : is_persist ? manager.persistant_mem_size()
                                            : manager.scratch_mem_size();
        bool const io = (r.flags & (IXO_TENSOR_FLAG_GRAPH_INPUT | IXO_TENSOR_FLAG_GRAPH_OUTPUT)) != 0;
        if (r.offset == 0xFFFFFFFFu && io && !is_const && !is_persist) {
            continue;  // kept out of the scratch pool
        }
        if (r.offset == 0xFFFFFFFFu) {
            return "record " + std::to_string(i) + " is not placed";
        }
        uint64_t const header = is_const ? ixo_nn_helper::get_hal_header_size(*t) : 0;
        if ((r.offset + header) % r.alignment != 0) {
            return "record " + std::to_string(i) + " is not aligned";
        }
        if (uint64_t(r.offset) + r.size > limit) {
            return "record " + std::to_string(i) + " ends past its pool";
        }
        if (is_const) {
            constant.push_back(i);
        } else if (is_persist) {
            persistent.push_back(i);
        }
    }
    std::string fault = pair_fault(persistent, "in the persistent pool");
    if (fault.empty()) {
        fault = pair_fault(constant, "in the constant pool");
    }
    std::vector<uint32_t> live;
    size_t step = 0;
    for (MemEvent const& e : manager.events()) {
        if (!fault.empty()) {
            break;
        }
        if (e.kind == MEM_EVENT_ALLOC) {
            live.push_back(static_cast<uint32_t>(e.value));
        } else if (e.kind == MEM_EVENT_FREE) {
            live.erase(std::remove(live.begin(), live.end(), static_cast<uint32_t>(e.value)), live.end());
        } else {
            fault = pair_fault(live, "at peak " + std::to_string(step++));
        }
    }
    return fault;
}

#endif
