#ifndef ZUN_TEST_TRAINING_FIXTURE_H
#define ZUN_TEST_TRAINING_FIXTURE_H

// A lowered model for the training information stage and the training model
// writer: the codegen model whose records are registered with a real target
// stage (so records map back to their IR tensors), a configuration file in a
// scratch directory, the stage reading it and the writer.
//
// Float hex used below: 3f800000 1.0  40000000 2.0  40400000 3.0
// 40800000 4.0  40a00000 5.0  40c00000 6.0  3f000000 0.5  3e800000 0.25
// 3e000000 0.125.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codegen/zun_nn_compiler_code_ixo_v2_train.h"
#include "codegen/zun_nn_compiler_training_ixo.h"
#include "compiler/stages/zun_nn_compiler_target_ixo.h"
#include "ir/zun_nn_tensor.h"
#include "tests/codegen/zun_test_codegen_fakes.h"
#include "tests/common/zun_test_scoped_dir.h"

// State entries of the weight "w": SGD momentum 5.0 6.0; ADAM step 7,
// exp_avg 1.0 2.0, exp_avg_sq 3.0 4.0.
constexpr char kZunTestSgdW[] =
    R"("w": {"trainable": true, "initialized": true,
       "momentum_buffer": {"num_elem": 2, "data_in_hex": "40a0000040c00000"}})";
constexpr char kZunTestAdamW[] =
    R"("w": {"trainable": true, "initialized": true, "step": 7,
       "exp_avg": {"num_elem": 2, "data_in_hex": "3f80000040000000"},
       "exp_avg_sq": {"num_elem": 2, "data_in_hex": "4040000040800000"}})";

// The stage with its state open, so tests can fill what a configuration
// cannot give.
class zun_test_open_training : public zun_nn_compiler_training_ixo {
public:
    using zun_nn_compiler_training_ixo::mInferenceModel;
    using zun_nn_compiler_training_ixo::mMade;
    using zun_nn_compiler_training_ixo::mOptimType;
    using zun_nn_compiler_training_ixo::mPath;
    using zun_nn_compiler_training_ixo::mTrain2InferInfos;
    using zun_nn_compiler_training_ixo::zun_nn_compiler_training_ixo;
};

// The writer with its lists open.
class zun_test_open_train_writer : public zun_nn_compiler_code_ixo_v2_train {
public:
    using zun_nn_compiler_code_ixo_v2_train::mConstants;
    using zun_nn_compiler_code_ixo_v2_train::mPersistent;
    using zun_nn_compiler_code_ixo_v2_train::mScratch;
    using zun_nn_compiler_code_ixo_v2_train::mSections;
    using zun_nn_compiler_code_ixo_v2_train::mTrainingBuffer;
    using zun_nn_compiler_code_ixo_v2_train::mTrainingTensors;
    using zun_nn_compiler_code_ixo_v2_train::zun_nn_compiler_code_ixo_v2_train;
};

struct zun_test_training_model {
    explicit zun_test_training_model(zun_test_graph built) : model(std::move(built)), target_stage(model.compiler) {
        model.mapping = &target_stage;
    }

    // A FLOAT32 record of the node's output tensor `port` (renamed to
    // `tensor_name` when given) with that flag word and dims, registered
    // with the target stage; a constant gets a data block of 1.0, 2.0, ...
    // Null when the node has no such tensor.
    ixo_tensor* record(const std::string& node, int port, uint32_t flags, const std::vector<uint32_t>& dims,
                       const std::string& tensor_name = "") {
        zun_nn_tensor* tensor = model.graph[node]->get_tensor(ZUN_NN_PORT_OUTPUT, port);
        if (tensor == nullptr) {
            return nullptr;
        }
        if (!tensor_name.empty()) {
            tensor->name() = tensor_name;
        }
        uint32_t count = 1;
        for (uint32_t dim : dims) {
            count *= dim;
        }
        const bool constant = (flags & IXO_TENSOR_FLAG_CONSTANT) != 0;
        using storage = zun_nn_tensor_storage;
        ixo_tensor* made = model.map_output(node, port, constant ? storage::MEMORY_CONSTANT : storage::MEMORY_SCRATCH,
                                            flags, 0, 4 * count, dims);
        if (made == nullptr) {
            return nullptr;
        }
        made->descriptor.elem_bytes = 4;
        made->descriptor.data_type = IXO_DT_FLOAT32;
        if (constant) {
            tensor->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
            if (!ixo_tensor_alloc_data(*made, 4 * count)) {
                return nullptr;
            }
            for (uint32_t i = 0; i < count; ++i) {
                const float value = static_cast<float>(i + 1);
                std::memcpy(made->data + 4 * i, &value, 4);
            }
        }
        return made;
    }

    // Writes the configuration and makes the stage reading it and the
    // writer given that stage.
    bool configure(const std::string& text) {
        const std::string path = dir.write_file("train.json", text);
        training = std::make_unique<zun_test_open_training>(model.compiler, path, &target_stage);
        writer = std::make_unique<zun_test_open_train_writer>(model.compiler, training.get());
        return !path.empty();
    }

    // The stage's cleanup and compile, as the compiler runs them.
    int run_training() {
        training->cleanup();
        return training->compile(*model.graph.graph);
    }

    zun_test_codegen_model model;
    zun_nn_compiler_target_ixo target_stage;
    zun_test_scoped_dir dir;
    std::unique_ptr<zun_test_open_training> training;
    std::unique_ptr<zun_test_open_train_writer> writer;
};

// The records of zun_test_one_layer_training.
struct zun_test_one_layer_records {
    ixo_tensor* in = nullptr;    // scratch buffer, graph input, [1, 4]
    ixo_tensor* w = nullptr;     // constant weight "w", [1, 2], data 1.0 2.0
    ixo_tensor* conv = nullptr;  // scratch buffer, graph output, [1, 4]
};

// in(0) -> conv(2) input 0, constant w(1) -> conv input 1, conv -> out(3);
// conv's target lists in as input, w as weight, conv as output and has a
// 16-byte NOP layer record; in's target lists in as output, out's target
// conv as input. Order in, conv, out. Properties: target 2, version 4,
// scratch pool 32, constant pool 16, fixed-point, training-aware. The
// configuration is written and the stage and writer made. Null when
// anything cannot be made.
inline std::unique_ptr<zun_test_training_model> zun_test_one_layer_training(const std::string& config,
                                                                            zun_test_one_layer_records& records) {
    zun_test_graph graph = zun_test_one_layer_graph("train_one_layer");
    if (!graph) {
        return nullptr;
    }
    auto t = std::make_unique<zun_test_training_model>(std::move(graph));
    records.in = t->record("in", 0, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT, {1, 4});
    records.w = t->record("w", 0, IXO_TENSOR_FLAG_CONSTANT, {1, 2}, "w");
    records.conv = t->record("conv", 0, IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_OUTPUT, {1, 4});
    if (records.in == nullptr || records.w == nullptr || records.conv == nullptr || !t->configure(config) ||
        !zun_test_lower_one_layer(t->model, records.in, records.w, records.conv)) {
        return nullptr;
    }
    t->model.compiler.properties[IXO_CONFIG_TRAINING_AWARE] = 1;
    return t;
}

// in(0) -> c1(2) -> c2(3) -> out(4), constant w(1) feeding both c1 and c2
// on input 1; each c lists its input, w and its output. Records in, w
// ([1, 2], IR name "w"), c1, c2, all but w scratch buffers; t null when
// anything cannot be made.
struct zun_test_shared_weight {
    std::unique_ptr<zun_test_training_model> t;
    ixo_tensor* w = nullptr;
    ixo_tensor* c1 = nullptr;
};

inline zun_test_shared_weight zun_test_shared_weight_training(const std::string& config) {
    zun_test_shared_weight s;
    zun_test_graph graph = zun_test_build("shared",
                                          {{"in", 0, INPUT_NODE, 0},
                                           {"w", 1, CONSTANT_NODE, 0},
                                           {"c1", 2, OP_NODE, 2},
                                           {"c2", 3, OP_NODE, 2},
                                           {"out", 4, OUTPUT_NODE, 1}},
                                          {{"in", 0, "c1", 0},
                                           {"w", 0, "c1", 1},
                                           {"c1", 0, "c2", 0},
                                           {"w", 0, "c2", 1},
                                           {"c2", 0, "out", 0}});
    if (!graph) {
        return s;
    }
    auto t = std::make_unique<zun_test_training_model>(std::move(graph));
    ixo_tensor* in = t->record("in", 0, IXO_TENSOR_FLAG_BUFFER, {1, 4});
    s.w = t->record("w", 0, IXO_TENSOR_FLAG_CONSTANT, {1, 2}, "w");
    s.c1 = t->record("c1", 0, IXO_TENSOR_FLAG_BUFFER, {1, 4});
    ixo_tensor* c2 = t->record("c2", 0, IXO_TENSOR_FLAG_BUFFER, {1, 4});
    if (in == nullptr || s.w == nullptr || s.c1 == nullptr || c2 == nullptr || !t->configure(config)) {
        return s;
    }
    t->model.order({"in", "c1", "c2", "out"});
    t->model.target("in").list(IXO_TENSOR_KIND_OUTPUT) = {in};
    const std::pair<const char*, std::pair<ixo_tensor*, ixo_tensor*>> layers[] = {{"c1", {in, s.c1}},
                                                                                  {"c2", {s.c1, c2}}};
    for (const auto& layer : layers) {
        zun_test_codegen_target& target = t->model.target(layer.first);
        target.list(IXO_TENSOR_KIND_INPUT) = {layer.second.first};
        target.list(IXO_TENSOR_KIND_WEIGHT) = {s.w};
        target.list(IXO_TENSOR_KIND_OUTPUT) = {layer.second.second};
    }
    t->model.target("out").list(IXO_TENSOR_KIND_INPUT) = {c2};
    s.t = std::move(t);
    return s;
}

#endif
