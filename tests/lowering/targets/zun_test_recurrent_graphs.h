#ifndef ZUN_TEST_RECURRENT_GRAPHS_H
#define ZUN_TEST_RECURRENT_GRAPHS_H

// Small graphs around one recurrent node from the factory (LSTM_IXO,
// GRU_IXO, LSTM or GRU) for the recurrent lowering targets: an input node
// "x", constant nodes for weights, biases and initial states, variable nodes
// for the accelerator's work buffers and output nodes, every tensor named
// after its role (below). Op ports 0 and 1 carry identity annotations, so
// logical dimensions are tensor dimensions.
//
// Shapes, G the gate count (4 LSTM, 3 GRU), T steps, B batch, I input size,
// H hidden size:
//   x [T, B, I]; w [1, G*H, I]; r [1, G*H, H]; b, rb [1, G*H];
//   h0, c0 [1, B, H]; y [T, 1, B, H]; yh, yc [1, B, H];
//   LSTM_IXO: out_w, out_r [B, G*H], cell [B, 1, H] (persistent), out32
//   [T, 1, B, H]; GRU_IXO: gx, gh [B, G*H], out32 [T, 1, B, H].
// The accelerator kinds are quantized (x, w, r, h0, y, yh INT8, c0 INT16,
// yc INT8, b, rb and the buffers INT32); the plain kinds are FLOAT32.

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_enums.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_ixo.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

struct zun_test_rnn_desc {
    zun_nn_op_type op = LSTM_IXO;
    int32_t direction = ZUN_NN_RNN_FORWARD;
    bool linear_before_reset = true;
    int steps = 3;
    int batch = 2;
    int input_size = 8;
    int hidden = 4;
    bool biases = true;
    bool initial_h = true;
    bool initial_c = true;        // LSTM kinds only
    bool constant_states = true;  // else the states come from input nodes
    bool output = true;
    bool output_h = true;
    bool output_c = false;        // LSTM kinds only
    bool work_buffers = true;     // out_w, out_r, cell or gx, gh (accelerator kinds)
    bool output32 = true;         // accelerator kinds
    // Per-tensor scales of the accelerator kinds: 2^20 x input x weight is
    // 0.75 and 2^20 x recurrent x output is 0.625 with the defaults.
    float input_scale = 1.0f / 4096.0f;           // 2^-12
    float weight_scale = 3.0f / 1024.0f;          // 3 x 2^-10
    float recurrent_scale = 5.0f / 32768.0f;      // 5 x 2^-15
    float output_scale = 1.0f / 256.0f;           // 2^-8
    int32_t output_offset = -3;
    bool quantized_outputs = true;  // else y, yh, yc carry no quantization (scale NaN)
    uint32_t implementation = 1;  // offloaded for every recurrent kind
};

struct zun_test_rnn_graph {
    zun_test_graph g;
    zun_nn_node* node = nullptr;                    // the recurrent node "rnn" (id 20)
    std::map<std::string, zun_nn_tensor*> tensors;  // by role name

    explicit operator bool() const { return node != nullptr; }
    // The tensor of that role; null when the desc left it out.
    zun_nn_tensor* operator[](const std::string& role) const;

    // Registers a record for every tensor an input node produces (what their
    // producers' targets would have done), made by `target`.
    void map_graph_inputs(zun_test_lowering& env, const zun_nn_target_ixo& target) const;

    // The list as text, entries separated by blanks: "-" for null, the role
    // of a tensor whose mapped record it is, else "buf:<flags hex>:<data type
    // code>:<dims joined by x>".
    std::string describe(const std::vector<ixo_tensor*>& list, const zun_test_tensor_mapper& mapper) const;
};

// The graph of the desc; a null node when anything cannot be made.
zun_test_rnn_graph zun_test_recurrent_graph(const zun_test_rnn_desc& desc);

// "buf:<flags hex>:<data type code>:<dims joined by x>" of a record.
std::string zun_test_record_text(const ixo_tensor& record);

// The default desc for `op` (implementation 1, offloaded, for the
// accelerator kinds; 0 for the plain kinds of float models), changed by
// `edit` when one is given.
zun_test_rnn_desc zun_test_rnn_of(zun_nn_op_type op, void (*edit)(zun_test_rnn_desc&) = nullptr);

// The model type a compile with that kind has: 1 (fixed-point) for the
// accelerator kinds, 0 (float) for the plain kinds.
uint32_t zun_test_rnn_model_type(zun_nn_op_type op);

// ---- rows of the tables the recurrent target tests share -------------------

// A node whose layer record differs from the default one only in its flag
// byte (GRU kinds).
struct zun_test_rnn_record_row {
    const char* name;
    zun_test_rnn_desc desc;
    uint8_t flag_byte;
};

// A lowering that stops (or passes) with a status and a message.
struct zun_test_rnn_stop_row {
    const char* name;
    zun_test_rnn_desc desc;
    uint32_t model_type;  // IXO_TARGET_MODEL_TYPE
    int status;
    const char* message;  // logged at info level or above ("" for nothing to look for)
    bool map_inputs = true;
};

// A tensor list (as zun_test_rnn_graph::describe gives it) after processing.
struct zun_test_rnn_list_row {
    const char* name;
    zun_test_rnn_desc desc;
    int process_status;
    uint32_t kinds;
    const char* expected;
    int list_status = 0;
    bool training = false;  // IXO_CONFIG_TRAINING_AWARE
};

// An output scale of a fixed-point node and what it leads to.
struct zun_test_rnn_scale_row {
    const char* name;
    float output_scale;  // of a TF8 grid with offset -3; NaN for outputs without quantization
    int status;
    const char* message;
    int initial_mantissa;  // of initial_h when the node passes
};

inline void PrintTo(const zun_test_rnn_record_row& row, std::ostream* os) { *os << row.name; }
inline void PrintTo(const zun_test_rnn_stop_row& row, std::ostream* os) { *os << row.name; }
inline void PrintTo(const zun_test_rnn_list_row& row, std::ostream* os) { *os << row.name; }
inline void PrintTo(const zun_test_rnn_scale_row& row, std::ostream* os) { *os << row.name; }

// The 16-byte common header of a recurrent layer record (variant 1) with the
// index zun_test_recurrent_case gives its targets, spelled out field by field.
inline zun_le zun_test_rnn_header(uint32_t op_code, uint32_t size, uint32_t flags) {
    return zun_le().u32(op_code).u32(size).u32(flags).i16(3).u8(1).u8(0);
}

// A recurrent graph, the stage stand-ins and a Target on the graph's node.
// Members are destroyed target first, then the mapper with its records, then
// the graph.
template <class Target>
struct zun_test_recurrent_case {
    static constexpr int kIndex = 3;

    zun_test_rnn_graph graph;
    zun_test_lowering env;
    std::unique_ptr<Target> target;
    std::string log;  // what the last lower() logged at info level or above

    // The graph of the desc and a target on its node with index kIndex, in a
    // compile of that model type (IXO_TARGET_MODEL_TYPE); the records of the
    // graph inputs are registered first unless told otherwise. False when
    // the graph cannot be made.
    bool build(const zun_test_rnn_desc& desc, uint32_t model_type, bool map_inputs = true) {
        target.reset();
        graph = zun_test_recurrent_graph(desc);
        if (!graph) {
            return false;
        }
        env.compiler.set_property(IXO_TARGET_MODEL_TYPE, model_type);
        target = env.make_target<Target>(*graph.node, kIndex);
        if (map_inputs) {
            graph.map_graph_inputs(env, *target);
        }
        return true;
    }

    // build, then process in a compile that is training-aware or not; the
    // status of process.
    int lower(const zun_test_rnn_desc& desc, uint32_t model_type, bool map_inputs = true, bool training = false) {
        EXPECT_TRUE(build(desc, model_type, map_inputs));
        env.compiler.set_property(IXO_CONFIG_TRAINING_AWARE, training ? 1 : 0);
        int status = -1;
        log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = target->process(); });
        return status;
    }

    // What generate_code writes, and its status.
    std::string code(int& status) {
        std::ostringstream stream;
        status = target->generate_code(stream);
        return stream.str();
    }

    // The target's list for the kinds as graph.describe gives it, and the
    // status of get_ixo_tensors.
    std::string list(uint32_t kinds, int& status) const {
        std::vector<ixo_tensor*> records;
        status = target->get_ixo_tensors(records, kinds);
        return graph.describe(records, env.mapper);
    }

    // The record registered for the tensor of that role.
    ixo_tensor* record(const std::string& role) const { return env.mapper.get_ixo_tensor(graph[role]); }

    void expect_stop(const zun_test_rnn_stop_row& row) {
        EXPECT_EQ(lower(row.desc, row.model_type, row.map_inputs), row.status) << log;
        EXPECT_TRUE(zun_test::has_text(log, row.message)) << log;
    }

    void expect_list(const zun_test_rnn_list_row& row) {
        ASSERT_EQ(lower(row.desc, zun_test_rnn_model_type(row.desc.op), true, row.training), row.process_status) << log;
        int status = -1;
        EXPECT_EQ(list(row.kinds, status), row.expected);
        EXPECT_EQ(status, row.list_status);
    }

    // For the fixed-point kinds: the status, the message and, when the node
    // passes, initial_h's record: (20, the row's mantissa, -(-3)) whatever
    // its own grid, shape {1, batch, hidden}.
    void expect_scale(zun_test_rnn_desc desc, const zun_test_rnn_scale_row& row) {
        desc.output_scale = row.output_scale;
        desc.quantized_outputs = row.output_scale == row.output_scale;
        EXPECT_EQ(lower(desc, 1), row.status) << log;
        EXPECT_TRUE(zun_test::has_text(log, row.message)) << log;
        if (row.status != 0) {
            return;
        }
        const ixo_tensor* h0 = record("h0");
        ASSERT_NE(h0, nullptr);
        EXPECT_EQ(h0->desc->shift, 20u);
        EXPECT_EQ(h0->desc->mantissa, row.initial_mantissa);
        EXPECT_EQ(h0->desc->zero, 3);
        EXPECT_EQ(std::vector<uint32_t>(h0->dims, h0->dims + h0->rank),
                  (std::vector<uint32_t>{1, static_cast<uint32_t>(desc.batch), static_cast<uint32_t>(desc.hidden)}));
    }
};

#endif
