/*
 * Builds one target object per node of the execution order, then runs process() on each, stopping
 * at the first failure with a logged refusal. The stage passes itself to the targets as their
 * mapper and so holds two maps: mById from tensor id to record, and mByRecord from record back to
 * a tensor, with a count of the ids using it. add(), replace() and delete_ixo_tensor() keep the
 * two in step. Records still mapped are destroyed by cleanup(). The compiler must already have a
 * traverser when compile() runs.
 */
#include "compiler/stages/zun_nn_compiler_target_ixo.h"

#include <set>
#include <string>
#include <typeinfo>
#include <utility>

#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_log_text.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/zun_nn_target_ixo.h"
#include "lowering/targets/zun_nn_target_ixo_generic.h"
#include "lowering/targets/zun_nn_target_ixo_io.h"
#include "lowering/zun_nn_target_registry.h"

zun_nn_compiler_target_ixo::zun_nn_compiler_target_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_stage(compiler, "target optimization") {}

zun_nn_compiler_target_ixo::~zun_nn_compiler_target_ixo() { cleanup(); }

int zun_nn_compiler_target_ixo::init() { return ZUN_NN_SUCCESS; }

int zun_nn_compiler_target_ixo::cleanup() {
    // Targets first: while they go they may still look at the records.
    mTargets.clear();
    // Several tensor ids may share one record. With ids 4 and 9 on the same record, the set holds
    // it once, so it is destroyed once and not twice.
    std::set<ixo_tensor*> distinct;
    for (const auto& entry : mById) {
        distinct.insert(entry.second);
    }
    for (ixo_tensor* record : distinct) {
        ixo_tensor_destroy(record);
    }
    mById.clear();
    mByRecord.clear();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_target_ixo::compile(zun_nn_graph_base& /*graph*/) {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // All targets are made before the first one is processed, so during processing get_target()
    // can answer for any node of the order, also one that comes later.
    ZUN_RETURN_IF_ERROR(create_targets(*order));
    return process_targets(*order);
}

int zun_nn_compiler_target_ixo::create_targets(zun_nn_graph_traverser_base& order) {
    int op_index = 0;
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node* node = order[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        std::unique_ptr<zun_nn_target_ixo> target;
        const int status = create_target(*node, op_index, target);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("handling Target Error: %s", node->name());
            return status;
        }
        // Op layers are numbered without gaps: input, op, op, output get -1, 0, 1, -1.
        if (target->get_index() >= 0) {  // inputs and outputs stand at -1
            ++op_index;
        }
        mTargets[node] = std::move(target);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_target_ixo::create_target(zun_nn_node& node, int op_index,
                                              std::unique_ptr<zun_nn_target_ixo>& target) {
    if (node.type() == INPUT_NODE || node.type() == OUTPUT_NODE) {
        target = std::make_unique<zun_nn_target_ixo_io>(node, compiler());
        target->set_mapper(this);
        target->set_index(-1);
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_target_creator create = zun_nn_find_target_creator(node.op_type());
    target = create != nullptr ? create(node, compiler()) : nullptr;
    std::string rule;
    // A node left to the base target writes no layer, so whatever reads its
    // output would find no record: it is refused here, naming it, rather
    // than at its consumer.
    if (target != nullptr) {
        // typeid on a reference to the object gives its dynamic type, so this matches the plain
        // base class alone and lets derived targets through.
        const zun_nn_target_ixo& made = *target;
        if (typeid(made) == typeid(zun_nn_target_ixo)) {
            target.reset();
        }
    }
    if (target != nullptr) {
        // A simple operator's layer is built before the target sees the mapper.
        if (auto* generic = dynamic_cast<zun_nn_target_ixo_generic*>(target.get())) {
            // The index is set ahead of the common set_index() below because convert() runs before
            // that point.
            generic->set_index(op_index);
            if (zun_nn_ixo_translation::convert(*generic, node) != ZUN_NN_SUCCESS) {
                // The rule is copied out first, since reset() destroys the object that holds it.
                rule = generic->refusal_rule();
                target.reset();
            }
        }
    }
    if (target == nullptr) {
        zun_nn_logging::error("Could not process target: " + zun_nn_log_text::printable(node.name()));
        // An empty rule means there was no creator, the creator gave nothing usable, or the
        // conversion failed without naming a reason. Without a creator the op itself is blamed,
        // otherwise the op on its output's data type.
        if (rule.empty()) {
            const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            const std::string type =
                output != nullptr ? zun_nn_refusal::data_type_name(output->get_data_type()) : "";
            rule = create == nullptr ? "the model format has no layer for this op"
                                     : "the model format has no layer for this op on " + type + " data";
        }
        zun_nn_refusal::log(node, rule);
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    target->set_mapper(this);
    target->set_index(op_index);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_target_ixo::process_targets(zun_nn_graph_traverser_base& order) {
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node* node = order[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_target_ixo* target = get_target(node);
        // The count of refusal lines is taken before process() and compared after a failure. If it
        // went from 3 to 4, the target logged its own reason and a second refusal line is left
        // out.
        const size_t named = zun_nn_refusal::logged_lines();
        const int status = target != nullptr ? target->process() : ZUN_NN_ERR_INVALID;
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Process Target Error: node %s, id: %d", node->name().c_str(),
                                  static_cast<int>(node->id()));
            // A layer that named its own rule (a value its record cannot
            // hold) has its refusal line already.
            if (zun_nn_refusal::logged_lines() != named) {
                return status;
            }
            const std::string rule = target != nullptr ? target->refusal_rule() : std::string();
            zun_nn_refusal::log(*node, !rule.empty() ? rule
                                                     : "its layer cannot be written (status " +
                                                           std::to_string(status) + "; the lines above say why)");
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_target_ixo* zun_nn_compiler_target_ixo::get_target(zun_nn_node* node) {
    auto it = mTargets.find(node);
    return it != mTargets.end() ? it->second.get() : nullptr;
}

zun_nn_tensor* zun_nn_compiler_target_ixo::get_zun_tensor(const ixo_tensor* record) const {
    auto it = record != nullptr ? mByRecord.find(record) : mByRecord.end();
    return it != mByRecord.end() ? it->second.tensor : nullptr;
}

// The lookup goes by tensor id, not by address. Null means either no mapping or a mapping to a
// null record; exists() tells the two apart.
ixo_tensor* zun_nn_compiler_target_ixo::get_ixo_tensor(const zun_nn_tensor* tensor) const {
    auto it = tensor != nullptr ? mById.find(tensor->id()) : mById.end();
    return it != mById.end() ? it->second : nullptr;
}

bool zun_nn_compiler_target_ixo::exists(const zun_nn_tensor* tensor) const {
    return tensor != nullptr && mById.count(tensor->id()) != 0;
}

// A tensor can be mapped once, while one record may serve many tensors. Changing an existing
// mapping takes replace().
int zun_nn_compiler_target_ixo::add(const zun_nn_tensor* tensor, ixo_tensor* record) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (exists(tensor)) {
        zun_nn_logging::error("Failed to map tensor as it has already been mapped: %s, %d", tensor->name().c_str(),
                              static_cast<int>(tensor->id()));
        return ZUN_NN_ERR_INVALID;
    }
    hold(*tensor, record);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_target_ixo::replace(const zun_nn_tensor* tensor, ixo_tensor* record) {
    auto it = tensor != nullptr ? mById.find(tensor->id()) : mById.end();
    if (it == mById.end()) {
        return ZUN_NN_ERR_INVALID;
    }
    // The old record is unlinked here but not destroyed. Once no id names it, cleanup() no longer
    // reaches it, so its lifetime rests with the caller.
    release_id(it->second);
    hold(*tensor, record);
    return ZUN_NN_SUCCESS;
}

// A null record is stored under the id but gets no reverse entry. When tensors share a record,
// get_zun_tensor() returns the one held last.
void zun_nn_compiler_target_ixo::hold(const zun_nn_tensor& tensor, ixo_tensor* record) {
    mById[tensor.id()] = record;
    if (record != nullptr) {
        record_entry& entry = mByRecord[record];
        // The mapper's interface promises not to change the tensor; the stage
        // only hands it back to whoever owns the graph.
        entry.tensor = const_cast<zun_nn_tensor*>(&tensor);
        ++entry.ids;
    }
}

// Drops one id's use of the record. With two tensors on it the count goes from 2 to 1 and the
// reverse entry stays; the next release reaches 0 and erases it.
void zun_nn_compiler_target_ixo::release_id(ixo_tensor* record) {
    auto it = record != nullptr ? mByRecord.find(record) : mByRecord.end();
    if (it != mByRecord.end() && --it->second.ids == 0) {
        mByRecord.erase(it);
    }
}

int zun_nn_compiler_target_ixo::delete_ixo_tensor(ixo_tensor* record) {
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Every id that names the record must go before it is destroyed, or cleanup() would destroy it
    // again. A record that was never mapped skips the scan and is just destroyed.
    if (mByRecord.erase(record) != 0) {
        for (auto it = mById.begin(); it != mById.end();) {
            it = it->second == record ? mById.erase(it) : std::next(it);
        }
    }
    ixo_tensor_destroy(record);
    return ZUN_NN_SUCCESS;
}
