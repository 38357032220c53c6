#ifndef ZUN_NN_COMPILER_TARGET_IXO_H
#define ZUN_NN_COMPILER_TARGET_IXO_H

#include <cstdint>
#include <map>
#include <memory>

#include "codegen/zun_nn_tensor_lookup.h"
#include "compiler/zun_nn_target_lookup.h"
#include "compiler_interface/zun_nn_compiler_stage.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_tensor_mapper.h"

class zun_nn_graph_traverser_base;
class zun_nn_node;
class zun_nn_target_ixo;
class zun_nn_tensor;

// The stage "target optimization": lowers the graph to the accelerator. In
// the compiler's execution order it makes one lowering target per node (graph
// inputs and outputs get the input/output target with index -1, every op node
// the target its operator's row of the target registry names, with index 0,
// 1, 2, ... among the op nodes), then lets every target process its node in
// the same order. All targets exist before the first one runs, so a target may
// look at its neighbours' targets while it processes.
//
// The stage is also the run's tensor mapper: the targets register the record
// of each IR tensor here (keyed by tensor id), so a consumer finds the record
// its producer made. The compiler reaches the targets through get_target once
// the pipeline builder registered the stage (set_target_stage).
//
// Ownership: the stage owns the targets and every record registered with it,
// each distinct record once, until the next cleanup or its destruction; the
// IR tensors are not owned. A record replaced by `replace` goes back to the
// caller, which frees it.
//
// Statuses: 0; 5 without execution order, for a null entry in it, a node
// without target when processing, or a mapping refused as below; 2 for a node
// whose operator has no target (or whose simple-op layer cannot be built);
// otherwise the status of the target that failed. Targets made before a
// failure stay until cleanup.
class zun_nn_compiler_target_ixo : public zun_nn_compiler_stage,
                                   public zun_nn_tensor_mapper,
                                   public zun_nn_target_lookup,
                                   public zun_nn_tensor_lookup {
public:
    explicit zun_nn_compiler_target_ixo(zun_nn_compiler_internal& compiler);
    // Runs cleanup.
    ~zun_nn_compiler_target_ixo() override;

    // 0.
    int init() override;
    // Deletes every target, then every distinct registered record once; 0.
    int cleanup() override;
    // The two passes above.
    int compile(zun_nn_graph_base& graph) override;

    // The node's target; null for a node that was never lowered.
    zun_nn_target_ixo* get_target(zun_nn_node* node) override;
    // The IR tensor a record was registered for; null for null or an unknown
    // record.
    zun_nn_tensor* get_zun_tensor(const ixo_tensor* record) const override;

    // ---- tensor mapper ----
    ixo_tensor* get_ixo_tensor(const zun_nn_tensor* tensor) const override;
    // 5 for a null tensor, and (logged "Failed to map tensor as it has already
    // been mapped: %s, %d") for an id that has a record already, which stays.
    int add(const zun_nn_tensor* tensor, ixo_tensor* record) override;
    // 5 for a null tensor or an id without record. The previous record is
    // handed back to the caller: once no id maps to it any more, the stage
    // forgets it entirely (the caller frees it, and its address may come
    // back for a new record).
    int replace(const zun_nn_tensor* tensor, ixo_tensor* record) override;
    bool exists(const zun_nn_tensor* tensor) const override;

    // Frees the record and its data block; 5 for null. A record still
    // registered is unregistered first (every id mapping to it then has no
    // record), so cleanup never frees it a second time.
    int delete_ixo_tensor(ixo_tensor* record);

private:
    // What the stage knows of one registered record.
    struct record_entry {
        zun_nn_tensor* tensor = nullptr;  // the IR tensor it was last registered for
        uint32_t ids = 0;                 // tensor ids mapping to it
    };

    int create_targets(zun_nn_graph_traverser_base& order);
    int process_targets(zun_nn_graph_traverser_base& order);
    // The target of one node of the execution order, set up as the first
    // pass sets it up; `op_index` is the node's index among the op nodes.
    int create_target(zun_nn_node& node, int op_index, std::unique_ptr<zun_nn_target_ixo>& target);
    // Maps the tensor's id to `record` (a null record gets no reverse entry).
    void hold(const zun_nn_tensor& tensor, ixo_tensor* record);
    // One id fewer maps to `record`; the last one makes the stage forget it.
    void release_id(ixo_tensor* record);

    std::map<const zun_nn_node*, std::unique_ptr<zun_nn_target_ixo>> mTargets;
    std::map<uint32_t, ixo_tensor*> mById;
    std::map<const ixo_tensor*, record_entry> mByRecord;
};

#endif
