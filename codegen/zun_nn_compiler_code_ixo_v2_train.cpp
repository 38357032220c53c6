/*
 * Writes a model binary for training: the base writer's sections plus one with the optimizer's
 * settings, the inference model, and the gradients and optimizer states. compile() fixes the
 * order, and each step uses what earlier ones left in the writer. Gathering fills the base class's
 * tensor lists, widened by gradients and states, and numbers the trainable records separately. The
 * training section then names tensors in two ways, by position among all listed tensors or among
 * the trainable ones. The training data comes from mTraining; when that is null, gathering fails
 * before any section is built.
 */
#include "codegen/zun_nn_compiler_code_ixo_v2_train.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "codegen/zun_nn_compiler_training_ixo.h"
#include "codegen/zun_nn_ixo_buf.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// Counts and indices of the training section are u16.
constexpr uint64_t kMaxCount = std::numeric_limits<uint16_t>::max();
// The training section stores sizes as u32, so 64-bit sums are held against this before they are
// narrowed.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
// Above any u16, so index_or_none turns it into 0xFFFF just as it does for find_pos.
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

// The fixed part of a train-to-inference record: 2 + 1 + 1 + 4 + 4 + 4 bytes of fields and the 8
// reserved ones. It enters the padding sum only, so it must follow any change to the fields
// written.
constexpr uint32_t kRecordHeadBytes = 24;
constexpr uint32_t kRecordReservedBytes = 8;
// An 8-byte step, a 2-byte count and 6 reserved bytes.
constexpr uint32_t kStateHeadBytes = 16;
constexpr uint32_t kStateReservedBytes = 6;
// Three u16 counts.
constexpr uint32_t kLayerHeadBytes = 6;

}  // namespace

zun_nn_compiler_code_ixo_v2_train::zun_nn_compiler_code_ixo_v2_train(zun_nn_compiler_internal& compiler,
                                                                     zun_nn_compiler_training_ixo* training)
    : zun_nn_compiler_code_ixo_v2(compiler, false), mTraining(training) {}

zun_nn_compiler_code_ixo_v2_train::~zun_nn_compiler_code_ixo_v2_train() = default;

// Empties the training numbering together with the base writer's state. Positions left from an
// earlier run would otherwise mix with new ones, since gathering only appends.
int zun_nn_compiler_code_ixo_v2_train::cleanup() {
    mTrainingTensors.clear();
    mTrainingPositions.clear();
    return zun_nn_compiler_code_ixo_v2::cleanup();
}

// Starts from a clean state and stops at the first step that fails. Layers are counted and tensors
// gathered before build_sections, as the sections need both the layer count and the tensor
// positions. The training section looks up the same positions, and save_ixo comes last, when all
// parts exist.
int zun_nn_compiler_code_ixo_v2_train::compile(zun_nn_graph_base& graph) {
    cleanup();
    ZUN_RETURN_IF_ERROR(step_status(add_layer_flag(), "Failed to gather ixo model info"));
    ZUN_RETURN_IF_ERROR(step_status(gather_ixo_tensors(graph), "Failed to gather ixo tensors"));
    ZUN_RETURN_IF_ERROR(build_sections());
    ZUN_RETURN_IF_ERROR(step_status(build_ixo_training_section(), "Failed to build ixo training section"));
    ZUN_RETURN_IF_ERROR(step_status(build_ixo_header(graph), "Failed to build ixo model header"));
    return step_status(save_ixo(), "Failed to generate ixo model");
}

// ---- gathering ------------------------------------------------------------------------

void zun_nn_compiler_code_ixo_v2_train::append_training_tensors(tensor_list& records) const {
    tensor_list added;
    // Drops repeats among the added tensors only. One that is already in `records` can still be
    // added, and the `taken` set in gather_ixo_tensors filters it out.
    std::unordered_set<const ixo_tensor*> seen;
    auto add = [&added, &seen](ixo_tensor* tensor) {
        if (tensor != nullptr && seen.insert(tensor).second) {
            added.push_back(tensor);
        }
    };
    // New tensors are collected in `added` because growing `records` inside this loop would
    // invalidate its iterators.
    for (const ixo_tensor* record : records) {
        if (record == nullptr) {
            continue;
        }
        add(mTraining->get_gradient(record));
        for (ixo_tensor* state : mTraining->get_optim_state_tensors(record)) {
            add(state);
        }
    }
    records.insert(records.end(), added.begin(), added.end());
}

// Takes its records from the targets, so the graph argument is not needed. Each distinct record is
// listed once, and a trainable one also gets the next number in mTrainingTensors.
int zun_nn_compiler_code_ixo_v2_train::gather_ixo_tensors(zun_nn_graph_base&) {
    if (mTraining == nullptr) {
        zun_nn_logging::error("The training model writer has no training information stage");
        return ZUN_NN_ERR_INVALID;
    }
    std::unordered_set<const ixo_tensor*> taken;
    return gather_from_targets([this](tensor_list& records) { append_training_tensors(records); },
                               [this, &taken](ixo_tensor* record) {
                                   // Covers buffers as well as constants, unlike the set in the
                                   // legacy gathering, which is why add_to_lists below can be
                                   // passed plain `true`. A second entry in mTrainingTensors is
                                   // ruled out in the same way.
                                   if (!taken.insert(record).second) {
                                       return;
                                   }
                                   add_to_lists(record, true);
                                   if ((record->flags & IXO_TENSOR_FLAG_TRAINABLE) != 0) {
                                       // This numbering is separate from find_pos: the first
                                       // trainable record met gets 0 here even if it is, say,
                                       // number 7 among all tensors. The size is read before the
                                       // push, so it is the record's own position.
                                       mTrainingPositions.emplace(record,
                                                                  static_cast<uint32_t>(mTrainingTensors.size()));
                                       mTrainingTensors.push_back(record);
                                   }
                               });
}

// A tensor that is null or not trainable gives kNoPosition.
uint32_t zun_nn_compiler_code_ixo_v2_train::find_optim_pos(const ixo_tensor* tensor) const {
    auto it = mTrainingPositions.find(tensor);
    return tensor != nullptr && it != mTrainingPositions.end() ? it->second : kNoPosition;
}

// ---- training section ---------------------------------------------------------------------

void zun_nn_compiler_code_ixo_v2_train::write_training_head(std::ostream& stream, uint32_t model_bytes,
                                                            uint32_t padded_model_bytes) {
    const ixo_optimizer_options_t& options = mTraining->get_optim_options();
    write_le<uint32_t>(stream, mTraining->get_optim_type());
    // The options are copied as they lie in memory, so the layout of ixo_optimizer_options_t is
    // part of the file format. The fields around them go through write_le.
    stream.write(reinterpret_cast<const char*>(&options), sizeof(options));
    write_le<uint32_t>(stream, model_bytes);
    write_le<uint32_t>(stream, padded_model_bytes);
    write_le<uint16_t>(stream, static_cast<uint16_t>(mTraining->get_train2infer_tensor_infos().size()));
    write_le<uint16_t>(stream, static_cast<uint16_t>(mTrainingTensors.size()));
}

// Lays out, in this order, the head, the inference model with its padding, the train-to-inference
// records, the optimizer states and the layer entries. Types and sizes are tested first, so that a
// rejected model leaves mTrainingBuffer as it was.
int zun_nn_compiler_code_ixo_v2_train::build_ixo_training_section() {
    if (mTraining == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const ixo_optimizer_type_t type = mTraining->get_optim_type();
    // Only these two optimizers are accepted; build_ixo_optim_state_io tells them apart by the
    // step value alone.
    if (type != IXO_OPTIMIZER_SGD && type != IXO_OPTIMIZER_ADAM) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t records = mTraining->get_train2infer_tensor_infos().size();
    if (records > kMaxCount || mTrainingTensors.size() > kMaxCount) {
        zun_nn_logging::error("The training section holds at most %d records and %d training tensors, "
                              "not %llu and %llu",
                              static_cast<int>(kMaxCount), static_cast<int>(kMaxCount),
                              static_cast<unsigned long long>(records),
                              static_cast<unsigned long long>(mTrainingTensors.size()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const std::vector<uint8_t>& model = mTraining->get_inference_model();
    const uint64_t padded = padded_length(model.size());
    // The padded size is the larger of the two stored, so this one test covers both u32 casts
    // below.
    if (padded > kMaxU32) {
        zun_nn_logging::error("An inference model of %llu bytes does not fit the training section",
                              static_cast<unsigned long long>(model.size()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }

    mTrainingBuffer.clear();
    zun_nn_ixo_buf buffer(mTrainingBuffer);
    std::ostream stream(&buffer);
    write_training_head(stream, static_cast<uint32_t>(model.size()), static_cast<uint32_t>(padded));
    stream.write(reinterpret_cast<const char*>(model.data()), static_cast<std::streamsize>(model.size()));
    serialize_padding(stream, static_cast<uint32_t>(padded - model.size()));
    ZUN_RETURN_IF_ERROR(build_ixo_train2infer_tensor_infos(stream));
    // The layer entries are written even if the states fail; OR-ing the results keeps any failure
    // for the return value.
    int status = build_ixo_optim_state_io(stream);
    status |= build_ixo_training_layer_io(stream);
    // The size of the later parts is known only once they are written, so the total is tested
    // here, before the section is closed.
    if (mTrainingBuffer.size() > kMaxU32) {
        zun_nn_logging::error("The training section outgrows 32-bit sizes");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return status | close_section(stream, IXO_SECTION_TRAINING, mTrainingBuffer);
}

// Each record is a 24-byte head, the name in `name_length` bytes and padding. The name is not of
// fixed size, so a reader has to use the stored length to find the next record.
int zun_nn_compiler_code_ixo_v2_train::build_ixo_train2infer_tensor_infos(std::ostream& stream) {
    if (mTraining == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const ixo_train2infer_tensor_info& info : mTraining->get_train2infer_tensor_infos()) {
        // Must come before the cast below, which would turn -1 into 4294967295 and ask for that
        // many bytes.
        if (info.name_length < 0) {
            zun_nn_logging::error("Train-to-inference name %s has a negative length", info.name.c_str());
            return ZUN_NN_ERR_INVALID;
        }
        const auto length = static_cast<uint32_t>(info.name_length);
        write_le<uint16_t>(stream, info.layer_index);
        write_le<uint8_t>(stream, info.port);
        write_le<uint8_t>(stream, 0);
        write_le<int32_t>(stream, info.sub_index);
        write_le<int32_t>(stream, info.name_length);
        write_le<uint32_t>(stream, 0);
        serialize_padding(stream, kRecordReservedBytes);
        // The name with its NUL; a length beyond them is filled with zeros.
        const uint64_t named = std::min<uint64_t>(length, info.name.size() + 1);
        stream.write(info.name.c_str(), static_cast<std::streamsize>(named));
        serialize_padding(stream, static_cast<uint32_t>(length - named));
        // A length of 3 gives 24 + 3 = 27 bytes before padding.
        const uint64_t written = uint64_t(kRecordHeadBytes) + length;
        serialize_padding(stream, static_cast<uint32_t>(padded_length(written) - written));
    }
    return ZUN_NN_SUCCESS;
}

// Writes one entry per training tensor in the order of mTrainingTensors, so a position from
// find_optim_pos is also the number of the entry here.
int zun_nn_compiler_code_ixo_v2_train::build_ixo_optim_state_io(std::ostream& stream) {
    if (mTraining == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool adam = mTraining->get_optim_type() == IXO_OPTIMIZER_ADAM;
    for (const ixo_tensor* tensor : mTrainingTensors) {
        const tensor_list states = mTraining->get_optim_state_tensors(tensor);
        // The step is asked for under Adam only; SGD entries carry 0, which keeps the layout the
        // same for both.
        write_le<int64_t>(stream, adam ? mTraining->get_optim_adam_step(tensor) : 0);
        write_le<uint16_t>(stream, static_cast<uint16_t>(states.size()));
        serialize_padding(stream, kStateReservedBytes);
        // States are named by their position among all tensors. They have one because
        // append_training_tensors brought them into the gathering; a state that entered no list is
        // written as 0xFFFF.
        fill_tensor_offset(stream, states);
        // Two states make 16 + 2 * 2 = 20 bytes before padding.
        const uint64_t written = kStateHeadBytes + sizeof(uint16_t) * uint64_t(states.size());
        serialize_padding(stream, static_cast<uint32_t>(padded_length(written) - written));
    }
    return ZUN_NN_SUCCESS;
}

// Goes through the op nodes in execution order and writes an entry for each, naming the gradients
// of what it reads, the gradients of what it writes, and the tensors it reads. The walk stops at
// the first target whose queries fail.
int zun_nn_compiler_code_ixo_v2_train::build_ixo_training_layer_io(std::ostream& stream) {
    if (mTraining == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return for_each_op_target([this, &stream](zun_nn_target_ixo& target) {
        tensor_list read;
        tensor_list written;
        const int read_status = target.get_ixo_tensors(read, IXO_TENSOR_KINDS_LAYER_INPUTS);
        ZUN_RETURN_IF_ERROR(read_status | target.get_ixo_tensors(written, IXO_TENSOR_KIND_OUTPUT));
        return build_ixo_training_layer_io_idx_entry(stream, mTraining->get_gradient(read),
                                                     mTraining->get_gradient(written), read);
    });
}

// The first two lists are written as positions among all tensors, the third as positions among the
// training tensors. An index from the third therefore points at an optimizer state entry, not at a
// tensor record.
int zun_nn_compiler_code_ixo_v2_train::build_ixo_training_layer_io_idx_entry(std::ostream& stream,
                                                                             const tensor_list& input_gradients,
                                                                             const tensor_list& output_gradients,
                                                                             const tensor_list& tensors) {
    // Tested before the first write, so the u16 counts below are exact and a refused entry leaves
    // nothing in the stream.
    if (input_gradients.size() > kMaxCount || output_gradients.size() > kMaxCount || tensors.size() > kMaxCount) {
        zun_nn_logging::error("A training layer entry lists at most %d tensors per list",
                              static_cast<int>(kMaxCount));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    write_le<uint16_t>(stream, static_cast<uint16_t>(input_gradients.size()));
    write_le<uint16_t>(stream, static_cast<uint16_t>(output_gradients.size()));
    write_le<uint16_t>(stream, static_cast<uint16_t>(tensors.size()));
    fill_tensor_offset(stream, input_gradients);
    fill_tensor_offset(stream, output_gradients);
    fill_optim_state_offset(stream, tensors);
    // With 2 input gradients, 1 output gradient and 2 tensors there are 5 slots, so the entry
    // takes 6 + 2 * 5 = 16 bytes before padding. The first cast makes the sum 64-bit.
    const uint64_t slots = uint64_t(input_gradients.size()) + output_gradients.size() + tensors.size();
    const uint64_t written = kLayerHeadBytes + sizeof(uint16_t) * slots;
    return serialize_padding(stream, static_cast<uint32_t>(padded_length(written) - written));
}

// The counterpart of fill_tensor_offset for the training numbering. A tensor that is not trainable
// keeps its slot as 0xFFFF, so the slots stay in line with the layer's inputs.
int zun_nn_compiler_code_ixo_v2_train::fill_optim_state_offset(std::ostream& stream, const tensor_list& tensors) {
    for (const ixo_tensor* tensor : tensors) {
        write_le<uint16_t>(stream, index_or_none(find_optim_pos(tensor)));
    }
    return ZUN_NN_SUCCESS;
}
