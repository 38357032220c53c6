#ifndef ZUN_NN_COMPILER_TRAINING_IXO_H
#define ZUN_NN_COMPILER_TRAINING_IXO_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codegen/ixo_optimizer_options.h"
#include "codegen/ixo_train2infer_tensor_info.h"
#include "codegen/ixo_train_config.h"
#include "codegen/ixo_training_tensors.h"
#include "compiler_interface/zun_nn_compiler_stage.h"
#include "lowering/records/ixo_tensor.h"
#include "memory/zun_nn_mem_training_records.h"

class zun_nn_tensor_lookup;
class zun_nn_target_ixo;
class zun_nn_tensor;

// The stage "generating training-related information" of the training
// pipeline. After target lowering it reads the training configuration and,
// for the accelerator records of every node, makes what on-device training
// needs:
//   - a gradient (a non-constant buffer shaped like the tensor) for every
//     activation, every output and every trainable weight;
//   - for every trainable weight its optimizer state, constants filled from
//     the configuration (SGD: the momentum buffer; ADAM: exp_avg and
//     exp_avg_sq and the step), and the trainable flag bit on the weight
//     (whatever the optimizer, also none);
//   - the train-to-inference records of the constant inputs the
//     configuration names, for the training section of the model binary.
// The memory planner (as zun_nn_mem_training_records) and the training model
// writer read the results through the getters, keyed by record address.
// Gradient and state records never carry the trainable bit, also when the
// stage runs again over records that an earlier compile flagged.
//
// Configuration names: a weight's state entry is looked up under its IR
// tensor's name with a trailing "_transposed" removed (its state was saved
// for the untransposed weight and is written transposed); a constant input's
// train-to-inference name is its IR tensor's name cut at the first
// "_transposed".
//
// Ownership: the stage owns every gradient and optimizer-state record it
// made (nobody else knows them) and frees each once, data block first, at
// cleanup and destruction; so stages that hold their addresses must not
// dereference them in their own cleanup or destructor. The records of the
// targets, the targets and the target stage are not owned.
//
// Statuses: 0; the configuration reader's status (2 without path); 5 without
// execution order, for a node without target or a null record handed to
// copy_data; 1 when a gradient or state record cannot be made; a target's
// failing query status. copy_data's own failures (5) are logged and leave
// the state zero-filled; they do not fail the stage.
class zun_nn_compiler_training_ixo : public zun_nn_compiler_stage, public zun_nn_mem_training_records {
public:
    using tensor_list = std::vector<ixo_tensor*>;
    using info_list = std::vector<ixo_train2infer_tensor_info>;

    // `target_stage` maps records back to IR tensors; null leaves every
    // record without configuration name.
    zun_nn_compiler_training_ixo(zun_nn_compiler_internal& compiler, const std::string& path,
                                 zun_nn_tensor_lookup* target_stage);
    ~zun_nn_compiler_training_ixo() override;

    // Configuration, then gradients and optimizer states node by node in
    // execution order, then the train-to-inference records.
    int compile(zun_nn_graph_base& graph) override;
    // Frees the records the stage made and empties the record map and the
    // train-to-inference list; the configuration stays. 0.
    int cleanup() override;

    // Reads the configuration file into the stage; on failure logs "Parsing
    // training config failed\n" (level 0) and keeps the earlier fields.
    int parse_training_config(zun_nn_graph_base& graph);
    // Gradients, then optimizer states, of one target; nothing in the
    // pipeline calls it.
    int construct_training_tensors(zun_nn_target_ixo& target);
    // A gradient for each input, weight and temporary that is not constant,
    // already has optimizer state or is configured trainable, then for each
    // output; one per record, however many targets list it.
    int create_gradient_tensors(zun_nn_target_ixo& target);
    // The optimizer state of each trainable weight without one yet, and the
    // trainable flag bit.
    int create_optim_tensors(zun_nn_target_ixo& target);
    // The train-to-inference records of the execution order's op nodes.
    int create_train2infer_tensor_infos();
    // Fills a state record from configuration values: a plain copy, or
    // transposed for a 2-D record and a 4-D record of dims form 0x23410.
    // 5 (logged) for a null record, a count that is not the record's element
    // count, elements that are not 4 bytes or data too short for them, and a
    // transposition of another shape; 0, nothing copied, when a dimension is
    // below 1.
    int copy_data(ixo_tensor* tensor, const std::vector<float>& values, bool transposed);

    // ---- results, by record address --------------------------------------------

    // The gradient; null for null or a record the stage never saw.
    ixo_tensor* get_gradient(const ixo_tensor* tensor) const override;
    // The gradient of each record, in list order.
    tensor_list get_gradient(const tensor_list& tensors) const;
    // Empty for null or an unseen record; else the first state (possibly
    // null: callers skip null entries), then the second when there is one.
    tensor_list get_optim_state_tensors(const ixo_tensor* tensor) const override;
    // The ADAM step; 0 for anything else.
    int64_t get_optim_adam_step(const ixo_tensor* tensor) const;

    // ---- configuration, for the training model writer ---------------------------
    ixo_optimizer_type_t get_optim_type() const { return mOptimType; }
    const ixo_optimizer_options_t& get_optim_options() const { return mOptimOptions; }
    const std::vector<uint8_t>& get_inference_model() const { return mInferenceModel; }
    // The configuration path and the target stage it was built with.
    const std::string& path() const { return mPath; }
    zun_nn_tensor_lookup* target_stage() const { return mTargetStage; }
    const info_list& get_train2infer_tensor_infos() const { return mTrain2InferInfos; }

protected:
    // The IR tensor behind a record; null without target stage or mapping.
    const zun_nn_tensor* ir_tensor(const ixo_tensor* tensor) const;
    // The state entry of the record's configuration name, or an empty one.
    ixo_tensor_optim_state config_entry(const ixo_tensor* tensor) const;
    // A new record like `source` with `flags`, owned by the stage; null
    // (logged) when it cannot be made.
    ixo_tensor* make_like(const zun_nn_target_ixo& target, const ixo_tensor& source, uint32_t flags);
    // Calls fn(tensor, its record) for each non-null tensor the target lists
    // for `kinds`, in order, making an empty record for a tensor without
    // one; the query's status, else fn's first non-zero one.
    int for_each_listed(const zun_nn_target_ixo& target, uint32_t kinds,
                        const std::function<int(ixo_tensor&, ixo_training_tensors&)>& fn);
    // Gives the record a gradient unless it has one; 1 when none can be made.
    int add_gradient(const zun_nn_target_ixo& target, const ixo_tensor& tensor, ixo_training_tensors& record);
    // The weight's state records, filled from its configuration entry.
    int add_optim_state(const zun_nn_target_ixo& target, ixo_tensor& weight, const ixo_tensor_optim_state& entry,
                        ixo_training_tensors& record);

    info_list mTrain2InferInfos;
    std::string mPath;
    ixo_optimizer_type_t mOptimType = IXO_OPTIMIZER_NONE;
    ixo_optimizer_options_t mOptimOptions{};
    ixo_train_config::state_map mStateParams;
    ixo_train_config::name_map mTrain2InferMap;
    std::vector<uint8_t> mInferenceModel;
    std::map<const ixo_tensor*, ixo_training_tensors> mTrainingTensors;
    zun_nn_tensor_lookup* mTargetStage;
    std::vector<ixo_tensor_ptr> mMade;  // gradient and state records, in order of making
};

#endif
