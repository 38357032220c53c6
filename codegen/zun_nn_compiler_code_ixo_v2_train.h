#ifndef ZUN_NN_COMPILER_CODE_IXO_V2_TRAIN_H
#define ZUN_NN_COMPILER_CODE_IXO_V2_TRAIN_H

#include <cstdint>
#include <ostream>
#include <unordered_map>

#include "codegen/zun_nn_compiler_code_ixo_v2.h"

class zun_nn_compiler_training_ixo;

// The model writer of the training pipeline ("ixo_code_gen_v2"). It writes
// the base writer's five sections, a sixth one, Training (type 6, alignment
// 16), and a header whose failure stops the compile. Its gathering walks the
// targets' own lists like the legacy one, adds each listed record's gradient
// and optimizer-state records from the training information stage (in order
// of first appearance), takes every record once whatever its kind, and keeps
// the records flagged trainable in the training tensor list, whose
// positions are the training indices.
//
// Training section, little-endian, offsets from its first byte; M model
// bytes, Mp = M rounded up to 8, R train-to-inference records, T training
// tensors:
//   0  u32 optimizer type (1 SGD, 2 ADAM)   4 the 24-byte options record
//   28 u32 M   32 u32 Mp   36 u16 R   38 u16 T
//   40 the model bytes, zeros up to Mp; then
//   R records:  u16 layer, u8 port, u8 0, i32 sub-index, i32 L, u32 0,
//               8 zero bytes, the name and its NUL (L bytes), zeros to 8;
//   T entries:  i64 step (ADAM; SGD 0), u16 S, 6 zero bytes, S u16 tensor
//               indices of the state records, zeros to 8;
//   per op node in execution order, with A records listed as inputs,
//   weights and temporaries and B outputs: u16 A, u16 B, u16 A, the tensor
//   index of each of their gradients (A, then B), the training index of each
//   of the A records, zeros to 8.
// An index is 0xFFFF for none.
//
// Statuses: those of the base writer; 5 without training stage, and from
// the training section for an optimizer type other than SGD or ADAM
// (nothing written); 2 for more than 65535 train-to-inference records or
// training tensors, or a section beyond 32 bits.
//
// Ownership: the training stage is not owned; the training tensor list only
// references records.
class zun_nn_compiler_code_ixo_v2_train : public zun_nn_compiler_code_ixo_v2 {
public:
    zun_nn_compiler_code_ixo_v2_train(zun_nn_compiler_internal& compiler, zun_nn_compiler_training_ixo* training);
    ~zun_nn_compiler_code_ixo_v2_train() override;

    zun_nn_compiler_training_ixo* training_stage() const { return mTraining; }

    // The base writer's cleanup and the training tensor list; 0.
    int cleanup() override;
    // cleanup, layer flags, gathering, the five base sections, the training
    // section, the header, save; the first failing step's status, after its
    // message.
    int compile(zun_nn_graph_base& graph) override;
    int gather_ixo_tensors(zun_nn_graph_base& graph) override;

    // Fills the training buffer and appends its section table entry.
    int build_ixo_training_section();
    // One optimizer-state entry per training tensor.
    int build_ixo_optim_state_io(std::ostream& stream);
    // One layer entry per op node; 5 without traverser or target, else the
    // target queries' statuses ORed.
    int build_ixo_training_layer_io(std::ostream& stream);
    // One layer entry; 2 (nothing written) for lists longer than 65535.
    int build_ixo_training_layer_io_idx_entry(std::ostream& stream, const tensor_list& input_gradients,
                                              const tensor_list& output_gradients, const tensor_list& tensors);
    // The train-to-inference records of the training stage; 5 for a record
    // with a negative name length (nothing more written).
    int build_ixo_train2infer_tensor_infos(std::ostream& stream);
    // A u16 training index per record, 0xFFFF for none; 0.
    int fill_optim_state_offset(std::ostream& stream, const tensor_list& tensors);
    // The training index; 0xFFFFFFFF for a null or absent record.
    uint32_t find_optim_pos(const ixo_tensor* tensor) const;

protected:
    // Appends, without repeats, the gradient and the optimizer-state records
    // of the list's records, in order of first appearance.
    void append_training_tensors(tensor_list& records) const;
    // The 40-byte head of the training section.
    void write_training_head(std::ostream& stream, uint32_t model_bytes, uint32_t padded_model_bytes);

    zun_nn_compiler_training_ixo* mTraining;
    tensor_list mTrainingTensors;  // flagged trainable, in gathering order
    std::unordered_map<const ixo_tensor*, uint32_t> mTrainingPositions;
};

#endif
