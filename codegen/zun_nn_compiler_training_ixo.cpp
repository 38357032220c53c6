/*
 * Turns a training configuration and the lowered accelerator records of a graph into gradient
 * records, optimizer-state records and name links to the inference model. The configuration is
 * read first, because it decides which weights are trainable and which states they get. The
 * targets are then visited in execution order, and one map keyed by record address collects the
 * results, so a tensor shared by several targets gets one gradient and one set of states. That map
 * holds plain pointers, while a separate list owns the new records. The getters look results up in
 * the map, so they are of use between compile and cleanup.
 */
#include "codegen/zun_nn_compiler_training_ixo.h"

#include <cstring>
#include <functional>
#include <utility>

#include "codegen/ixo_train_config_parser.h"
#include "codegen/zun_nn_tensor_lookup.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_ixo.h"

namespace {

// Matched in two ways: state lookup strips it only at the end of a name, while the
// train-to-inference lookup cuts at its first occurrence.
const std::string kTransposedSuffix = "_transposed";

// What a gradient's flag word drops of its tensor's before it becomes a
// buffer. The graph input and output bits go too: a gradient is no tensor the
// host binds, and a loader that finds the graph's inputs by flag would bind
// the host's data to it.
constexpr uint32_t kGradientCleared = IXO_TENSOR_FLAG_CONSTANT | IXO_TENSOR_FLAG_BUFFER |
                                      IXO_TENSOR_FLAG_GRAPH_INPUT | IXO_TENSOR_FLAG_GRAPH_OUTPUT;
// Gradients and states are no trainable weights, even when made from a
// weight that kept the bit from an earlier compile over the same records.
constexpr uint32_t kNotTrainable = ~IXO_TENSOR_FLAG_TRAINABLE;

// The configuration values are 32-bit floats.
constexpr uint32_t kValueBytes = sizeof(float);

// The four-dimensional form whose transposition the configuration knows.
constexpr uint32_t kTransposable4dForm = IXO_DIMS_FORM_CHANNEL_INNERMOST;

// GRU inputs whose training port and parameter part differ from the
// inference graph's; every other input keeps its index and part 0.
struct gru_port_row {
    int input;
    uint8_t port;
    int32_t sub_index;
};
// Inputs 2 and 3 swap ports: input 2 becomes port 3 part 0, and input 3 becomes port 2 part 2.
// Input 4 keeps its port but refers to part 4.
constexpr gru_port_row kGruPorts[] = {{2, 3, 0}, {3, 2, 2}, {4, 4, 4}};

// The size test must come first: with a text shorter than the suffix the unsigned subtraction
// would wrap to a huge position and compare would throw.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Without SGD or ADAM nothing is stored in the record, so this stays false even for a trainable
// weight. A shared weight then passes through add_optim_state again, which merely sets its flag
// bit once more.
bool has_state(const ixo_training_tensors& record) {
    return record.first_state != nullptr || record.second_state != nullptr || record.step != 0;
}

// The index counts elements, not bytes: index 3 writes bytes 12 to 15. The caller must have
// checked the bounds. Copying the bytes puts no alignment demand on the data block.
void put_value(ixo_tensor& tensor, uint64_t index, float value) {
    std::memcpy(tensor.data + index * kValueBytes, &value, kValueBytes);
}

// Layer and input are narrowed to 16 and 8 bits, so both must fit those widths.
ixo_train2infer_tensor_info make_info(uint32_t layer, zun_nn_op_type op, int input, const std::string& name) {
    ixo_train2infer_tensor_info info;
    info.layer_index = static_cast<uint16_t>(layer);
    info.port = static_cast<uint8_t>(input);
    if (op == GRU) {
        for (const gru_port_row& row : kGruPorts) {
            if (row.input == input) {
                info.port = row.port;
                info.sub_index = row.sub_index;
            }
        }
    }
    info.name = name;
    // The length includes the terminating zero: a name of 3 characters gives 4.
    info.name_length = static_cast<int32_t>(name.size() + 1);
    return info;
}

}  // namespace

zun_nn_compiler_training_ixo::zun_nn_compiler_training_ixo(zun_nn_compiler_internal& compiler,
                                                           const std::string& path,
                                                           zun_nn_tensor_lookup* target_stage)
    : zun_nn_compiler_stage(compiler, "generating training-related information"),
      mPath(path),
      mTargetStage(target_stage) {}

zun_nn_compiler_training_ixo::~zun_nn_compiler_training_ixo() = default;

int zun_nn_compiler_training_ixo::cleanup() {
    mTrain2InferInfos.clear();
    // The map's pointers into the owned records go before the records themselves, so no entry is
    // left pointing at freed memory.
    mTrainingTensors.clear();
    mMade.clear();
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_training_ixo::compile(zun_nn_graph_base& graph) {
    // Everything below depends on the parsed fields: the state entries decide which weights get a
    // gradient, and the optimizer type decides which states are made.
    ZUN_RETURN_IF_ERROR(parse_training_config(graph));
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int n = 0; n < order->count(); ++n) {
        zun_nn_node* node = (*order)[n];
        zun_nn_target_ixo* target = node != nullptr ? compiler().get_target(node) : nullptr;
        if (target == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // A failure here or in the next call ends the stage at once. Records made for earlier
        // nodes stay owned by the stage until cleanup or destruction.
        ZUN_RETURN_IF_ERROR(create_gradient_tensors(*target));
        ZUN_RETURN_IF_ERROR(create_optim_tensors(*target));
    }
    return create_train2infer_tensor_infos();
}

int zun_nn_compiler_training_ixo::parse_training_config(zun_nn_graph_base& graph) {
    ixo_train_config_parser parser;
    std::pair<ixo_train_config, int> parsed = parser.parse(mPath, graph);
    if (parsed.second != ZUN_NN_SUCCESS) {
        zun_nn_logging::print(zun_nn_logging::LEVEL_USER, "Parsing training config failed\n");
        return parsed.second;
    }
    // The fields are assigned only after the status check, so a failed read cannot leave a mix of
    // old and new settings. The parsed result is local, so its maps and model bytes can be moved
    // out instead of copied.
    ixo_train_config& config = parsed.first;
    mOptimType = config.optim_type;
    mOptimOptions = config.optim_options;
    mStateParams = std::move(config.state_params);
    mTrain2InferMap = std::move(config.train2infer_tensor_map);
    mInferenceModel = std::move(config.inference_model);
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_training_ixo::construct_training_tensors(zun_nn_target_ixo& target) {
    ZUN_RETURN_IF_ERROR(create_gradient_tensors(target));
    return create_optim_tensors(target);
}

// ---- configuration names ----------------------------------------------------------

const zun_nn_tensor* zun_nn_compiler_training_ixo::ir_tensor(const ixo_tensor* tensor) const {
    return mTargetStage != nullptr ? mTargetStage->get_zun_tensor(tensor) : nullptr;
}

ixo_tensor_optim_state zun_nn_compiler_training_ixo::config_entry(const ixo_tensor* tensor) const {
    const zun_nn_tensor* ir = ir_tensor(tensor);
    if (ir == nullptr) {
        return {};
    }
    // The name is copied because it may be shortened: "fc_weight_transposed" is looked up as
    // "fc_weight". Only one trailing suffix is removed.
    std::string name = ir->name();
    if (ends_with(name, kTransposedSuffix)) {
        name.resize(name.size() - kTransposedSuffix.size());
    }
    auto it = mStateParams.find(name);
    return it != mStateParams.end() ? it->second : ixo_tensor_optim_state{};
}

// ---- gradients and optimizer states ---------------------------------------------------

ixo_tensor* zun_nn_compiler_training_ixo::make_like(const zun_nn_target_ixo& target, const ixo_tensor& source,
                                                    uint32_t flags) {
    ixo_tensor_ptr made(target.create_ixo_tensor_empty_like(&source, flags));
    if (!made) {
        zun_nn_logging::error("Failed to create a training tensor for target %s", target.name().c_str());
        return nullptr;
    }
    // The list owns the record from here on. When the list grows only the owning pointers move,
    // not the records, so the plain pointer returned below stays valid.
    mMade.push_back(std::move(made));
    return mMade.back().get();
}

int zun_nn_compiler_training_ixo::add_gradient(const zun_nn_target_ixo& target, const ixo_tensor& tensor,
                                               ixo_training_tensors& record) {
    // The output of one node is often the input of a later one, so the second visit finds the
    // gradient already there. Both nodes then share the same gradient record.
    if (record.gradient != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // The buffer bit is cleared with the others and then set again, so the result is a buffer
    // whether the source was a constant weight or an activation.
    const uint32_t flags = (tensor.flags & ~kGradientCleared & kNotTrainable) | IXO_TENSOR_FLAG_BUFFER;
    record.gradient = make_like(target, tensor, flags);
    return record.gradient != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

int zun_nn_compiler_training_ixo::for_each_listed(const zun_nn_target_ixo& target, uint32_t kinds,
                                                  const std::function<int(ixo_tensor&, ixo_training_tensors&)>& fn) {
    tensor_list listed;
    ZUN_RETURN_IF_ERROR(target.get_ixo_tensors(listed, kinds));
    for (ixo_tensor* tensor : listed) {
        if (tensor != nullptr) {
            // The lookup inserts an empty entry for a new tensor, so even a constant that ends up
            // with neither gradient nor state is known to the getters. References to map entries
            // survive later inserts, so the callback may hold its record while it works.
            ZUN_RETURN_IF_ERROR(fn(*tensor, mTrainingTensors[tensor]));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_training_ixo::create_gradient_tensors(zun_nn_target_ixo& target) {
    ZUN_RETURN_IF_ERROR(for_each_listed(target, IXO_TENSOR_KINDS_LAYER_INPUTS,
                                        [this, &target](ixo_tensor& tensor, ixo_training_tensors& record) {
                                            // The tests run from cheap to costly: the
                                            // configuration is searched only for a constant that
                                            // has no state yet. A constant that fails all three
                                            // gets no gradient.
                                            const bool wanted = (tensor.flags & IXO_TENSOR_FLAG_CONSTANT) == 0 ||
                                                                has_state(record) ||
                                                                is_trainable(config_entry(&tensor));
                                            return wanted ? add_gradient(target, tensor, record)
                                                          : static_cast<int>(ZUN_NN_SUCCESS);
                                        }));
    return for_each_listed(target, IXO_TENSOR_KIND_OUTPUT,
                           [this, &target](ixo_tensor& tensor, ixo_training_tensors& record) {
                               // Outputs are not filtered: even one flagged constant gets a
                               // gradient.
                               return add_gradient(target, tensor, record);
                           });
}

int zun_nn_compiler_training_ixo::add_optim_state(const zun_nn_target_ixo& target, ixo_tensor& weight,
                                                  const ixo_tensor_optim_state& entry, ixo_training_tensors& record) {
    const zun_nn_tensor* ir = ir_tensor(&weight);
    // config_entry has already dropped the suffix for its lookup, so the full name is tested again
    // here to learn whether the saved values need transposing.
    const bool transposed = ir != nullptr && ends_with(ir->name(), kTransposedSuffix);
    // Unlike a gradient, a state record keeps the weight's other flag bits and is constant, since
    // it carries initial values.
    const uint32_t flags = (weight.flags & kNotTrainable) | IXO_TENSOR_FLAG_CONSTANT;
    if (mOptimType == IXO_OPTIMIZER_ADAM) {
        const ixo_adam_optim_state state = get_adam_optim_state(entry);
        ixo_tensor* exp_avg = make_like(target, weight, flags);
        ixo_tensor* exp_avg_sq = make_like(target, weight, flags);
        // Both records are checked before the weight's entry is touched, so the entry never holds
        // just one of the two ADAM states. If one was made, the stage's list still owns and frees
        // it.
        if (exp_avg == nullptr || exp_avg_sq == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        copy_data(exp_avg, std::get<1>(state), transposed);  // a failed copy keeps the zero fill
        copy_data(exp_avg_sq, std::get<2>(state), transposed);
        record.first_state = exp_avg;
        record.second_state = exp_avg_sq;
        // The tuple holds the step first, then the two averages. A step of 0 does not hide the
        // state from has_state, because the two pointers are set as well.
        record.step = std::get<0>(state);
    } else if (mOptimType == IXO_OPTIMIZER_SGD) {
        ixo_tensor* momentum = make_like(target, weight, flags);
        if (momentum == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        copy_data(momentum, get_sgd_optim_state(entry), transposed);
        // The second state stays null, which is how get_optim_state_tensors knows to return a
        // single entry.
        record.first_state = momentum;
    }
    // Set last, so a weight whose state records could not be made is not marked by this call.
    weight.flags |= IXO_TENSOR_FLAG_TRAINABLE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_training_ixo::create_optim_tensors(zun_nn_target_ixo& target) {
    return for_each_listed(target, IXO_TENSOR_KIND_WEIGHT,
                           [this, &target](ixo_tensor& weight, ixo_training_tensors& record) {
                               if (has_state(record)) {
                                   return static_cast<int>(ZUN_NN_SUCCESS);  // shared with an earlier node
                               }
                               const ixo_tensor_optim_state entry = config_entry(&weight);
                               return is_trainable(entry) ? add_optim_state(target, weight, entry, record)
                                                          : static_cast<int>(ZUN_NN_SUCCESS);
                           });
}

// ---- state values ------------------------------------------------------------------

int zun_nn_compiler_training_ixo::copy_data(ixo_tensor* tensor, const std::vector<float>& values, bool transposed) {
    if (tensor == nullptr || tensor->desc == nullptr || tensor->data == nullptr) {
        zun_nn_logging::error("Copy data tensor/data is null\n");
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t rank = tensor->rank;
    // The extra bound keeps the loop inside the dims array even if the rank is larger than the
    // array.
    for (uint32_t i = 0; i < rank && i < IXO_TENSOR_MAX_RANK; ++i) {
        // The dimension is read as signed, so a word such as 0xFFFFFFFF counts as -1 and ends the
        // copy with success, just as 0 does. This must precede the count check, which would report
        // an error for the same record.
        if (static_cast<int32_t>(tensor->dims[i]) < 1) {
            return ZUN_NN_SUCCESS;  // nothing to fill
        }
    }
    uint64_t n = 0;
    // The counts must match exactly: a 2 x 3 record takes 6 values, and 5 or 7 are refused. The
    // transposing loops rely on this to stay inside the values.
    if (values.empty() || !ixo_tensor_element_count(*tensor, n) || values.size() != n) {
        zun_nn_logging::error("Num of elems don't match\n");
        return ZUN_NN_ERR_INVALID;
    }
    // The values are 32-bit words: anything else would overrun the record.
    if (tensor->desc->elem_bytes != kValueBytes || tensor->desc->size < n * kValueBytes) {
        zun_nn_logging::error("Copy data needs %llu elements of 4 bytes, the tensor has %u-byte elements in %u bytes\n",
                              static_cast<unsigned long long>(n), static_cast<unsigned>(tensor->desc->elem_bytes),
                              tensor->desc->size);
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t* d = tensor->dims;
    if (!transposed) {
        std::memcpy(tensor->data, values.data(), n * kValueBytes);
    } else if (rank == 2) {
        // The product is formed in 64 bits so it cannot wrap, and it proves that the two
        // dimensions alone span all n elements the loops index.
        if (uint64_t(d[0]) * d[1] != n) {
            zun_nn_logging::error("Tried to transpose 2D tensor but the number of elems does not match\n");
            return ZUN_NN_ERR_INVALID;
        }
        for (uint64_t i = 0; i < d[0]; ++i) {
            for (uint64_t j = 0; j < d[1]; ++j) {
                // The record is d[0] x d[1] and the values are its transpose, d[1] x d[0]. For a 2
                // x 3 record, element (1, 0) is slot 3 and comes from values[1], while element (0,
                // 2) is slot 2 and comes from values[4].
                put_value(*tensor, i * d[1] + j, values[j * d[0] + i]);
            }
        }
    } else if (rank == 4 && tensor->dims_form == kTransposable4dForm) {
        if (uint64_t(d[0]) * d[1] * d[2] * d[3] != n) {
            zun_nn_logging::error("Tried to transpose 4D tensor but the number of elems does not match\n");
            return ZUN_NN_ERR_INVALID;
        }
        for (uint64_t i = 0; i < d[0]; ++i) {
            for (uint64_t j = 0; j < d[1]; ++j) {
                for (uint64_t k = 0; k < d[2]; ++k) {
                    for (uint64_t l = 0; l < d[3]; ++l) {
                        // Axes 1 and 3 trade places and axes 0 and 2 stay. The values are laid out
                        // in the order d[0], d[1], d[2], d[3], the record as d[0], d[3], d[2],
                        // d[1]. With dimensions 1, 2, 1, 3 and only j at 1, slot 1 takes
                        // values[3].
                        put_value(*tensor, ((i * d[3] + l) * d[2] + k) * d[1] + j,
                                  values[((i * d[1] + j) * d[2] + k) * d[3] + l]);
                    }
                }
            }
        }
    } else {
        zun_nn_logging::error("Supposed to transpose a tensor but unsupported case. ndim: %d, dims_form: %d\n",
                              static_cast<int>(rank), static_cast<int>(tensor->dims_form));
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// ---- train-to-inference records ------------------------------------------------------

int zun_nn_compiler_training_ixo::create_train2infer_tensor_infos() {
    zun_nn_graph_traverser_base* order = compiler().get_graph_traverser();
    if (order == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Counts the nodes that are neither graph input nor output: for input, A, B, output in
    // execution order, A is layer 0 and B is layer 1.
    uint32_t layer = 0;
    for (int n = 0; n < order->count(); ++n) {
        const zun_nn_node* node = (*order)[n];
        if (node == nullptr || node->type() == INPUT_NODE || node->type() == OUTPUT_NODE) {
            continue;
        }
        // The first missing input ends the loop, so inputs are expected without gaps. Non-constant
        // inputs are skipped but still use up an index, which keeps i equal to the node's real
        // input number.
        for (int i = 0;; ++i) {
            const zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_INPUT, i);
            if (tensor == nullptr) {
                break;
            }
            if ((tensor->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT) == 0) {
                continue;
            }
            const std::string& name = tensor->name();
            // Without the suffix, find returns npos and the whole name is used. A name like
            // "w_transposed_1" is looked up as "w".
            auto it = mTrain2InferMap.find(name.substr(0, name.find(kTransposedSuffix)));
            if (it != mTrain2InferMap.end()) {
                mTrain2InferInfos.push_back(make_info(layer, node->op_type(), i, it->second));
            }
        }
        // Advances for each op node, also one with no matching input, so layer numbers do not
        // depend on the configuration.
        ++layer;
    }
    return ZUN_NN_SUCCESS;
}

// ---- getters ---------------------------------------------------------------------------

ixo_tensor* zun_nn_compiler_training_ixo::get_gradient(const ixo_tensor* tensor) const {
    // Uses find rather than the subscript operator, so asking about an unknown record adds no
    // entry to the map.
    auto it = mTrainingTensors.find(tensor);
    return tensor != nullptr && it != mTrainingTensors.end() ? it->second.gradient : nullptr;
}

zun_nn_compiler_training_ixo::tensor_list zun_nn_compiler_training_ixo::get_gradient(
    const tensor_list& tensors) const {
    tensor_list gradients;
    gradients.reserve(tensors.size());
    for (const ixo_tensor* tensor : tensors) {
        // Null results are kept, so entry i of the result belongs to entry i of the argument.
        gradients.push_back(get_gradient(tensor));
    }
    return gradients;
}

zun_nn_compiler_training_ixo::tensor_list zun_nn_compiler_training_ixo::get_optim_state_tensors(
    const ixo_tensor* tensor) const {
    auto it = mTrainingTensors.find(tensor);
    if (tensor == nullptr || it == mTrainingTensors.end()) {
        return {};
    }
    // The first state goes in unchecked: a tensor the stage saw but gave no state yields a list of
    // one null, not an empty list.
    tensor_list states{it->second.first_state};
    if (it->second.second_state != nullptr) {
        states.push_back(it->second.second_state);
    }
    return states;
}

// SGD leaves the step untouched, so a weight with momentum also reports 0.
int64_t zun_nn_compiler_training_ixo::get_optim_adam_step(const ixo_tensor* tensor) const {
    auto it = mTrainingTensors.find(tensor);
    return tensor != nullptr && it != mTrainingTensors.end() ? it->second.step : 0;
}
