#ifndef ZUN_TEST_DATA_FORMAT_H
#define ZUN_TEST_DATA_FORMAT_H

// Fixture of the data-format stage tests: the stage with its offload checker
// replaced by a table checker, a compiler that answers options, and small
// graphs of operators fed by input and constant nodes.
//
//   add_operand(g, "x", 1, {{1, 4, 4, 4}, false});       // input node
//   add_operand(g, "w", 2, {{2, 4, 1, 1}, true});        // constant 1, 2, ...
//   add_op(g, "c", 10, FUSED_CONVOLUTION, {"x", "w"}, {{1, 2, 4, 4}}, 5);

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_annotations.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_offload_table.h"
#include "tests/common/zun_test_options_compiler.h"
#include "weight_format/zun_nn_compiler_data_format.h"

namespace zun_test_df {

using zun_test::bytes_t;

// The stage whose offload answers come from a table, set after init (which
// makes the real checker).
class stage_under_test : public zun_nn_compiler_data_format {
public:
    using zun_nn_compiler_data_format::zun_nn_compiler_data_format;

    void answer_from(const std::shared_ptr<zun_test_offload_table::state>& state) {
        mOffloadChecker = std::make_unique<zun_test_offload_table>(state);
    }
    void drop_checker() { mOffloadChecker.reset(); }
    bool has_checker() const { return mOffloadChecker != nullptr; }
};

struct operand {
    zun_nn_tensor_shape shape;
    bool constant = false;
    zun_nn_data_type type = ZUN_NN_INT8;
};

// Adds an input node (or a constant node, whose bytes are 1, 2, 3, ...) with
// one output tensor as described; the tensor, or null.
inline zun_nn_tensor* add_operand(zun_test_graph& g, const std::string& name, int32_t id, const operand& o) {
    zun_nn_node* node = zun_test_add_node(g, name, id, o.constant ? CONSTANT_NODE : INPUT_NODE, NOP, 0, 1);
    zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (tensor == nullptr) {
        return nullptr;
    }
    tensor->set_data_type(o.type);
    tensor->shape() = o.shape;
    tensor->storage().layout.set_default(static_cast<int>(o.shape.size()));
    if (o.constant) {
        if (tensor->alloc_storage() != ZUN_NN_SUCCESS) {
            return nullptr;
        }
        for (uint32_t i = 0; i < tensor->storage().byte_size; ++i) {
            tensor->storage().data[i] = static_cast<uint8_t>(i + 1);
        }
    }
    return tensor;
}

// Adds an operator fed on input port i by the i-th named producer (an empty
// name leaves the port alone), its output ports shaped as `output`, every
// port annotated, and the implementation number set; null on failure.
inline zun_nn_node* add_op(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_op_type op,
                           const std::vector<std::string>& inputs, const operand& output, uint32_t implementation) {
    zun_nn_node* node = zun_test_add_node(g, name, id, OP_NODE, op, -1, -1);
    if (node == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].empty() && zun_test_connect(g, inputs[i], 0, name, static_cast<int>(i)) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
    }
    for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        zun_nn_tensor* tensor = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
        tensor->set_data_type(output.type);
        tensor->shape() = output.shape;
    }
    zun_test_annotate_ports(*node);
    auto* info = dynamic_cast<zun_nn_target_info_ixo*>(node->target_info());
    if (info == nullptr) {
        return nullptr;
    }
    info->set_implementation(implementation);
    return node;
}

inline zun_nn_tensor* output_of(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

inline bytes_t tensor_bytes(const zun_nn_tensor& t) {
    const uint8_t* data = t.storage().data;
    return data != nullptr ? bytes_t(data, data + t.storage().byte_size) : bytes_t();
}

constexpr uint32_t kMarks = ZUN_NN_TENSOR_FLAG_INTERLEAVED | ZUN_NN_TENSOR_FLAG_TILED | ZUN_NN_TENSOR_FLAG_SLICED;

inline uint32_t marks(const zun_nn_tensor& t) { return t.flag() & kMarks; }

struct run_result {
    int status = -1;
    std::string log;  // everything written at info level and above
};

// A fixed-point version-4 compile (compression off); the stage's checker
// answers from `table` once prepare() has run.
class DataFormat : public ::testing::Test {
protected:
    void SetUp() override { set_options(1, 4); }

    void set_options(uint32_t model_type, uint32_t version, uint32_t mode = 0) {
        compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, model_type);
        compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, version);
        compiler.set_internal_value(IXO_CONFIG_COMPRESSION_MODE, mode);
    }
    // init, then the table checker in place of the real one.
    int prepare() {
        const int status = stage.init();
        stage.answer_from(state);
        return status;
    }
    run_result run(zun_test_graph& g) {
        run_result r;
        r.log = zun_test::captured_log([&] { r.status = stage.compile(*g.graph); }, zun_nn_logging::LEVEL_INFO);
        return r;
    }

    zun_test_options_compiler compiler;
    std::shared_ptr<zun_test_offload_table::state> state = std::make_shared<zun_test_offload_table::state>();
    zun_test_offload_table table{state};
    stage_under_test stage{compiler};
};

}  // namespace zun_test_df

#endif
