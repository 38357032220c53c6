#include "brem_engine/brem_adaptor/src/brem_adaptor_op_handler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_axis_check.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_property_check.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_resize_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

using helper = brem_adaptor_helper;
using core = brem_adaptor_to_zun;
using op_config = BremAdaptor_OpConfig_t;
using property = BremAdaptor_Property_t;

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr int32_t kInvalidArgument = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kNodeError = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kUnsupported = BREM_ADAPTOR_ERROR_UNSUPPORTED;
// A step that has already reported its own failure; never a host status.
constexpr int32_t kReported = -1;

constexpr int32_t kAnyMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kAnyMax = std::numeric_limits<int32_t>::max();

// ---------------------------------------------------------------------------
// The operator table: the IR node of each host code, the input port count it
// asks the factory for, and the counts its validator accepts.

enum class port_count : uint8_t {
    one,   // the node class has fixed ports: ask for 1
    host,  // as many input ports as the host gives inputs
};

// Which messages a wrong tensor count gets.
enum class count_message : uint8_t {
    general,       // one message for inputs and outputs
    outputs_only,  // inputs are not checked (concatenation)
    split,         // separate input and output messages (element-wise)
};

struct op_row {
    BremAdaptor_OpType_t code;
    // The code's name in the public header without its prefix: what the
    // host calls the operation, and what messages call it.
    const char* name;
    zun_nn_op_type ir_op;
    port_count ports;
    int32_t in_min, in_max;
    bool in_not_zero;  // any input count but 0
    int32_t out_min, out_max;
    // The property count is compared as a signed value.
    int32_t prop_min, prop_max;
    count_message message;
};

constexpr port_count kOne = port_count::one;
constexpr port_count kHost = port_count::host;
constexpr count_message kGeneral = count_message::general;

// Rows of every operator whose pair lives in this file.
constexpr op_row kOpRows[] = {
    {BREM_ADAPTOR_OP_ARGMAX, "ARGMAX", ARGMAX, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_ARGMIN, "ARGMIN", ARGMIN, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_BATCHNORM, "BATCHNORM", BATCHNORM, kOne, 3, 5, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_CAST, "CAST", CAST, kOne, 1, 1, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_CONCAT, "CONCAT", CONCAT, kHost, kAnyMin, kAnyMax, false, 1, 1, 0, 1, count_message::outputs_only},
    {BREM_ADAPTOR_OP_CONV2D, "CONV2D", CONV2D, kOne, 2, 3, false, 1, 1, 0, 4, kGeneral},
    {BREM_ADAPTOR_OP_CONVERT, "CONVERT", QUANTIZE, kOne, 1, 1, false, 1, 1, 2, 2, kGeneral},
    {BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "DEPTHWISE_CONV2D", DEPTHWISE_CONV2D, kOne, 2, 3, false, 1, 1, 0, 4, kGeneral},
    {BREM_ADAPTOR_OP_ADD, "ADD", ELEMENTWISE_ADD, kHost, 2, 3, false, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_DIVIDE, "DIVIDE", ELEMENTWISE_DIV, kHost, 2, 3, false, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_EXP, "EXP", EXP, kHost, 1, 1, false, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_LOG, "LOG", LOG, kHost, 1, 1, false, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_MAXIMUM, "MAXIMUM", MAX, kHost, kAnyMin, kAnyMax, true, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_MINIMUM, "MINIMUM", MIN, kHost, kAnyMin, kAnyMax, true, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_MULTIPLY, "MULTIPLY", ELEMENTWISE_MUL, kHost, 2, 3, false, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_SQRT, "SQRT", SQRT, kHost, 1, 1, false, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_SUBTRACT, "SUBTRACT", ELEMENTWISE_SUB, kHost, 2, 3, false, 1, 1, 0, 0, count_message::split},
    {BREM_ADAPTOR_OP_FULLY_CONNECTED, "FULLY_CONNECTED", FULLY_CONNECTED, kOne, 2, 3, false, 1, 1, 1, 1, kGeneral},
    {BREM_ADAPTOR_OP_GATHER, "GATHER", GATHER, kHost, 2, 2, false, 1, 1, 0, 1, kGeneral},
    {BREM_ADAPTOR_OP_GELU, "GELU", GELU, kOne, 1, 1, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_HARD_SWISH, "HARD_SWISH", HSWISH, kHost, 1, 1, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_LOG_SOFTMAX, "LOG_SOFTMAX", LOGSOFTMAX, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_MATMUL, "MATMUL", MATMUL, kHost, 2, 3, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_PAD, "PAD", PAD, kOne, 1, 1, false, 1, 1, 0, 3, kGeneral},
    {BREM_ADAPTOR_OP_AVG_POOL, "AVG_POOL", AVGPOOL, kOne, 1, 1, false, 1, 1, kAnyMin, 5, kGeneral},
    {BREM_ADAPTOR_OP_MAX_POOL, "MAX_POOL", MAXPOOL, kOne, 1, 1, false, 1, 1, kAnyMin, 4, kGeneral},
    {BREM_ADAPTOR_OP_PRELU, "PRELU", PRELU, kHost, 2, 2, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_REDUCE_2, "REDUCE_2", REDUCE, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_REDUCE_0, "REDUCE_0", REDUCE, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_REDUCE_4, "REDUCE_4", REDUCE, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_REDUCE_1, "REDUCE_1", REDUCE, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_REDUCE_SUM, "REDUCE_SUM", REDUCE, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_RELU, "RELU", RELU, kHost, 1, 1, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_CLIP, "CLIP", CLIP, kHost, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_RESHAPE, "RESHAPE", RESHAPE, kOne, 1, 2, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_RESIZE, "RESIZE", RESIZE_BILINEAR, kOne, 1, 1, false, 1, 1, kAnyMin, 4, kGeneral},
    {BREM_ADAPTOR_OP_RESIZE_BILINEAR, "RESIZE_BILINEAR", RESIZE_BILINEAR, kOne, 1, 1, false, 1, 1, kAnyMin, 2, kGeneral},
    // The third resize form is refused by its validator whatever it carries.
    {BREM_ADAPTOR_OP_RESIZE_3, "RESIZE_3", RESIZE_BILINEAR, kOne, 1, 1, false, 1, 1, kAnyMin, kAnyMax, kGeneral},
    {BREM_ADAPTOR_OP_SIGMOID, "SIGMOID", SIGMOID, kHost, 1, 1, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_SOFTMAX, "SOFTMAX", SOFTMAX, kOne, 1, 1, false, 1, 1, 0, 2, kGeneral},
    {BREM_ADAPTOR_OP_STRIDED_SLICE, "STRIDED_SLICE", SLICE, kOne, 1, 1, false, 1, 1, 0, 5, kGeneral},
    {BREM_ADAPTOR_OP_TANH, "TANH", TANH, kHost, 1, 1, false, 1, 1, 0, 0, kGeneral},
    {BREM_ADAPTOR_OP_TRANSPOSE, "TRANSPOSE", TRANSPOSE, kOne, 1, 1, false, 1, 1, 0, 1, kGeneral},
    {BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "TRANSPOSE_CONV2D", DECONV, kOne, 2, 3, false, 1, 1, 0, 4, kGeneral},
};

const op_row* find_row(BremAdaptor_OpType_t code) {
    for (const op_row& row : kOpRows) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

int32_t property_count(const op_config& op) { return helper::property_count(op); }

bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// ---------------------------------------------------------------------------
// Validation

bool properties_missing(const op_config& op) { return property_count(op) > 0 && op.properties == nullptr; }

// The line a check logs for a missing array, then the refusal line naming
// the node; false when the array is there.
bool report_missing_properties(const op_config& op, const char* message) {
    if (!properties_missing(op)) {
        return false;
    }
    BREM_ADAPTOR_REPORT(message, op.name);
    brem_adaptor_op_handler::refuse_missing_properties(op);
    return true;
}

// ---- Tensor counts

// What a converter does with an input of the model file's form of an
// operation that the record carries elsewhere.
struct extra_input_fix {
    BremAdaptor_OpType_t code;
    const char* fix;
};

constexpr const char* kResizeSizeFix =
    "leave the model file's size input out, read here as a region of interest: declare the size as the output's shape";

// Kept short: the line holds 255 bytes, the node's name included.
constexpr extra_input_fix kExtraInputFixes[] = {
    {BREM_ADAPTOR_OP_TRANSPOSE_CONV2D,
     "leave the model file's output-shape input out: give data, weight, bias, and declare that shape as the output's"},
    {BREM_ADAPTOR_OP_RESIZE, kResizeSizeFix},
    {BREM_ADAPTOR_OP_RESIZE_BILINEAR, kResizeSizeFix},
};

const char* extra_input_fix_of(BremAdaptor_OpType_t code) {
    for (const extra_input_fix& row : kExtraInputFixes) {
        if (row.code == code) {
            return row.fix;
        }
    }
    return nullptr;
}

std::string count_text(int64_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "1 input", "2 to 3 inputs", "at least 1 input", "any number of inputs".
std::string range_text(int32_t low, int32_t high, bool not_zero, const char* noun) {
    if (high == kAnyMax) {
        return not_zero || low > 0 ? "at least " + count_text(std::max(low, 1), noun)
                                   : std::string("any number of ") + noun + "s";
    }
    return low == high ? count_text(low, noun) : std::to_string(low) + " to " + count_text(high, noun);
}

// The rule a tensor count outside the row breaks, with the fix for more
// inputs than the operation reads where the model file's form is known.
std::string counts_rule(const op_config& op, const op_row& row, int32_t inputs_taken, bool name_outputs) {
    const bool too_many = op.numOfInputs > inputs_taken;
    const char* fix = too_many ? extra_input_fix_of(op.opType) : nullptr;
    const std::string outputs_given = name_outputs ? ", " + count_text(op.numOfOutputs, "output") : "";
    const std::string outputs_taken = name_outputs ? ", " + range_text(row.out_min, row.out_max, false, "output") : "";
    const bool vowel = std::strchr("AEIOU", row.name[0]) != nullptr;
    return count_text(op.numOfInputs, "input") + outputs_given + " given; " + (vowel ? "an " : "a ") + row.name +
           " takes " + range_text(row.in_min, inputs_taken, row.in_not_zero, "input") + outputs_taken +
           (fix != nullptr ? std::string(": ") + fix : "");
}

// The Parts' line for a count outside the row, then the refusal line naming
// the counts given and taken.
int32_t refuse_counts(const op_config& op, const op_row& row, const char* message) {
    BREM_ADAPTOR_REPORT(message, op.name);
    brem_adaptor_op_handler::refuse(op, counts_rule(op, row, row.in_max, true));
    return kNodeError;
}

// Tensor and property counts of the shared validation pattern.
int32_t check_counts(const op_config& op, const op_row& row) {
    const bool inputs_ok =
        in_range(op.numOfInputs, row.in_min, row.in_max) && !(row.in_not_zero && op.numOfInputs == 0);
    const bool outputs_ok = in_range(op.numOfOutputs, row.out_min, row.out_max);
    switch (row.message) {
    case count_message::general:
        if (!inputs_ok || !outputs_ok) {
            return refuse_counts(op, row, "invalid adaptor inputs or outputs number, node name: %s!");
        }
        break;
    case count_message::outputs_only:
        if (!outputs_ok) {
            return refuse_counts(op, row, "invalid adaptor outputs number, node name: %s!");
        }
        break;
    case count_message::split:
        if (!inputs_ok) {
            return refuse_counts(op, row, "invalid adaptor inputs number, node name: %s!");
        }
        if (!outputs_ok) {
            return refuse_counts(op, row, "invalid adaptor outputs number, node name: %s!");
        }
        break;
    }
    if (!in_range(property_count(op), row.prop_min, row.prop_max)) {
        BREM_ADAPTOR_REPORT("invalid property number, node name: %s!", op.name);
        if (properties_missing(op)) {
            brem_adaptor_op_handler::refuse_missing_properties(op);
        }
        return kInvalidArgument;
    }
    return kOk;
}

// The counts of the operator's row; an op code without a row is not one the
// validator knows.
int32_t check_op_counts(const op_config& op) {
    const op_row* row = find_row(op.opType);
    if (row == nullptr) {
        BREM_ADAPTOR_REPORT("invalid opType, node name: %s!", op.name);
        return kNodeError;
    }
    return check_counts(op, *row);
}

// Calls visit(property) on every property in array order and stops at the
// first non-zero status. The array must be present when the count is above 0.
template <class Visit>
int32_t for_each_property(const op_config& op, Visit visit) {
    const int32_t count = property_count(op);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t status = visit(op.properties[i]);
        if (status != kOk) {
            return status;
        }
    }
    return kOk;
}

// A validator's reading of chosen keys as bools; every flag starts false.
struct bool_key {
    uint32_t key;
    bool* flag;
};

int32_t read_bool_keys(const op_config& op, std::initializer_list<bool_key> keys) {
    const int32_t status = for_each_property(op, [&](const property& p) {
        for (const bool_key& k : keys) {
            if (p.key == k.key) {
                return helper::to_zun_property(p, *k.flag);
            }
        }
        return kOk;
    });
    if (status != kOk) {
        BREM_ADAPTOR_REPORT("setup properties failed, node name: %s!", op.name);
    }
    return status;
}

// Counts, then two bool keys that the accelerator path does not support when
// either is true.
int32_t validate_unsupported_flags(const op_config& op, uint32_t key_a, uint32_t key_b, const char* message) {
    ZUN_RETURN_IF_ERROR(check_op_counts(op));
    if (report_missing_properties(op, "Invalid properties! node name: %s!")) {
        return kInvalidArgument;
    }
    bool a = false;
    bool b = false;
    ZUN_RETURN_IF_ERROR(read_bool_keys(op, {{key_a, &a}, {key_b, &b}}));
    if (a || b) {
        BREM_ADAPTOR_REPORT(message, op.name);
        return kUnsupported;
    }
    return kOk;
}

// ---------------------------------------------------------------------------
// Handling

// The op node of the operator's row, with its outputs and recorded ports.
zun_nn_node* create_op_node(zun_nn_graph* graph, const op_config& op) {
    const op_row* row = find_row(op.opType);
    if (row == nullptr) {
        BREM_ADAPTOR_REPORT("unsupported op type, op type: %d!", static_cast<int>(op.opType));
        return nullptr;
    }
    const int inputs = row->ports == port_count::host ? op.numOfInputs : 1;
    zun_nn_node* node = core::handle_common_node(graph, &op, OP_NODE, row->ir_op, inputs, 1);
    if (node == nullptr) {
        BREM_ADAPTOR_REPORT("create zun node failed, node name: %s!", op.name);
    }
    return node;
}

// Whether the operation reads float data: it then computes with its float
// parameters as they are, NaN included.
bool reads_float_data(const BremAdaptor_OpConfig_t& op) {
    const zun_nn_data_type data = helper::to_zun_dt(op.inputs[0].dataType);
    return data == ZUN_NN_FLOAT32 || data == ZUN_NN_FLOAT16 || data == ZUN_NN_DOUBLE;
}

// A fixed-point layer stores a FLOAT32 bias as integers on its input step
// times its weight step: NaN has none. The rule the first NaN breaks, as a
// batch norm's breaks it; empty when there is none.
std::string bias_nan_fault(const BremAdaptor_OpConfig_t& op) {
    constexpr int32_t kBias = 2;
    if (op.numOfInputs <= kBias || op.inputs == nullptr || reads_float_data(op)) {
        return "";
    }
    const BremAdaptor_Tensor_t& bias = op.inputs[kBias];
    uint32_t bytes = 0;
    const void* values = helper::to_zun_dt(bias.dataType) == ZUN_NN_FLOAT32 && helper::is_constant(bias)
                             ? helper::to_zun_data(sizeof(float), bias.data, bytes)
                             : nullptr;
    if (values == nullptr) {
        return "";
    }
    const std::vector<float> floats = helper::data_to_float_vector(values, ZUN_NN_FLOAT32, bytes / sizeof(float));
    for (size_t e = 0; e < floats.size(); ++e) {
        if (std::isnan(floats[e])) {
            return zun_nn_refusal::non_finite_rule("bias", bias.name != nullptr ? bias.name : "",
                                                   "channel " + std::to_string(e), floats[e]);
        }
    }
    return "";
}

// Creates the node of a layer with a bias, or refuses the operation where
// its bias holds NaN.
zun_nn_node* create_biased_node(zun_nn_graph* graph, const BremAdaptor_OpConfig_t& op) {
    const std::string fault = bias_nan_fault(op);
    if (!fault.empty()) {
        brem_adaptor_op_handler::refuse(op, fault);
        return nullptr;
    }
    return create_op_node(graph, op);
}

// The node's property record as class Record, or null with `message`.
template <class Record>
Record* record_of(zun_nn_node& node, const op_config& op, const char* message) {
    auto* record = dynamic_cast<Record*>(node.properties());
    if (record == nullptr) {
        BREM_ADAPTOR_REPORT(message, op.name);
    }
    return record;
}

// The refusal line of a property the handler could not convert.
void refuse_property(const op_config& op, const property& p) {
    const std::string fault = helper::property_data_fault(p);
    brem_adaptor_op_handler::refuse(
        op, "property key " + std::to_string(p.key) + " " +
                (fault.empty() ? "cannot be read as the values its operation takes (see the message above)"
                               : fault + "; give every property, and every part of one, its values"));
}

// One key of a handler's key table: converts the property into the target.
template <class Target>
struct key_row {
    uint32_t key;
    int32_t (*apply)(const property&, Target&);
};

// Walks the host properties through the key table (keys not in the table are
// ignored; later properties overwrite earlier ones). A missing array with a
// count above 0 and a failing conversion are reported; false on failure.
template <class Target>
bool setup_properties(const op_config& op, const key_row<Target>* keys, size_t key_count, Target& target,
                      const char* failed_message) {
    if (report_missing_properties(op, "Invalid properties! node name: %s!")) {
        return false;
    }
    const property* failed = nullptr;
    const int32_t status = for_each_property(op, [&](const property& p) {
        failed = &p;
        for (size_t i = 0; i < key_count; ++i) {
            if (keys[i].key == p.key) {
                return keys[i].apply(p, target);
            }
        }
        return kOk;
    });
    if (status == kOk) {
        return true;
    }
    if (status != kReported) {
        BREM_ADAPTOR_REPORT(failed_message, op.name);
        refuse_property(op, *failed);
    }
    return false;
}

template <class Target, size_t N>
bool setup_properties(const op_config& op, const key_row<Target> (&keys)[N], Target& target,
                      const char* failed_message) {
    return setup_properties(op, keys, N, target, failed_message);
}

// Sets the same annotation on each of the listed operator ports.
bool annotate(zun_nn_node& node, std::initializer_list<int> op_ports, const std::vector<int32_t>& order) {
    zun_nn_shape_annotation annotation;
    annotation.order = order;
    for (int port : op_ports) {
        if (node.set_shape_annotation(port, annotation) != ZUN_NN_SUCCESS) {
            BREM_ADAPTOR_REPORT("set shape annotation failed, node name: %s!", node.name().c_str());
            return false;
        }
    }
    return true;
}

// Rank of the node's output tensor, which must exist with a valid shape; -1
// (reported) otherwise.
int output_rank(const zun_nn_node& node, const op_config& op) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr || !output->valid_shape()) {
        BREM_ADAPTOR_REPORT("output tensor is null or is not valid shape! node name: %s!", op.name);
        return -1;
    }
    return output->rank();
}

// Shape annotations of the convolution family for n - 2 spatial axes: data
// ports channel-last, weight H, W, I, O, bias one dimension.
bool annotate_conv(zun_nn_node& node, int n) {
    return annotate(node, {0, 3}, helper::default_shape_annotation(n)) &&
           annotate(node, {1}, helper::get_conv_weight_annotation(n)) && annotate(node, {2}, {0});
}

// The host's depthwise weight is (kernel height, kernel width, 1, output
// channels): one input channel per filter, one filter per output channel.
// Any other weight of a four-dimensional depthwise convolution would be
// read as filters over several channels, and the compiled layers would
// disagree on their channel counts.
bool depthwise_weight_fits(const BremAdaptor_OpConfig_t& op) {
    const std::string rule = brem_adaptor_axis_check::depthwise_shape_rule(op);
    if (rule.empty()) {
        return true;
    }
    const BremAdaptor_Shape_t& weight = op.inputs[1].shape;
    BREM_ADAPTOR_REPORT(
        "invalid depthwise weight: shape [%u, %u, %u, %u] is not [kernel height, kernel width, 1, output channels %u], "
        "node name: %s (DEPTHWISE_CONV2D)!",
        weight.dimensions[0], weight.dimensions[1], weight.dimensions[2], weight.dimensions[3],
        op.outputs[0].shape.dimensions[3], op.name != nullptr ? op.name : "");
    brem_adaptor_op_handler::refuse(op, rule);
    return false;
}

// Conversion shorthands for the key tables.
int32_t to_ints(const property& p, std::vector<int32_t>& out) { return helper::to_zun_property(p, out); }
int32_t to_int(const property& p, int32_t& out) { return helper::to_zun_property(p, out); }
int32_t to_bool(const property& p, bool& out) { return helper::to_zun_property(p, out); }
int32_t to_float(const property& p, float& out) { return helper::to_zun_property(p, out); }
int32_t to_pads(const property& p, zun_nn_padding& out) { return helper::to_zun_property(p, out); }

// ---- Convolution family

// The convolution's record, and the operation for the refusal of a stride
// list that is not two strides.
struct conv_target {
    const op_config& op;
    zun_nn_conv_properties& record;
};

int32_t conv_stride(const property& p, conv_target& t) {
    std::vector<int32_t>& stride = t.record.stride();
    const int32_t status = to_ints(p, stride);
    // The spatial rank is checked before the conversion's own status.
    if (stride.size() != 2) {
        BREM_ADAPTOR_REPORT("invalid filter size, not 2D spatial axes!");
        const bool has_input = t.op.numOfInputs >= 1 && t.op.inputs != nullptr;
        const std::string input =
            has_input ? "; input " + zun_nn_refusal::named(t.op.inputs[0].name != nullptr ? t.op.inputs[0].name : "") +
                            " is rank " + std::to_string(t.op.inputs[0].shape.rank)
                      : "";
        brem_adaptor_op_handler::refuse(
            t.op, "property key 0 (stride) holds " + std::to_string(stride.size()) +
                      (stride.size() == 1 ? " value" : " values") + input +
                      "; a convolution strides over 2 spatial axes: give rank-4 data [batch, height, width, "
                      "channels] and 2 strides");
        return kReported;
    }
    return status;
}
int32_t conv_padding(const property& p, conv_target& t) { return to_pads(p, t.record.padding()); }
int32_t conv_group(const property& p, conv_target& t) { return to_int(p, t.record.group()); }
int32_t conv_dilation(const property& p, conv_target& t) { return to_ints(p, t.record.dilation()); }

// Without a stride the convolution has no window geometry: every size the
// compile derives from it would divide by nothing.
bool has_stride(const op_config& op, const zun_nn_conv_properties& record, zun_nn_op_type op_type) {
    if (!record.stride().empty()) {
        return true;
    }
    BREM_ADAPTOR_REPORT("convolution without stride, node name: %s!", op.name);
    zun_nn_refusal::log(op.name, op_type, "no stride list: give property key 0 with one stride per spatial axis");
    return false;
}

constexpr key_row<conv_target> kConvKeys[] = {
    {0, conv_stride}, {1, conv_padding}, {2, conv_group}, {3, conv_dilation}};
// The depthwise form has no group: key 2 is ignored.
constexpr key_row<conv_target> kDepthwiseKeys[] = {
    {0, conv_stride}, {1, conv_padding}, {3, conv_dilation}};

int32_t deconv_stride(const property& p, zun_nn_deconv_properties& r) { return to_ints(p, r.stride()); }
int32_t deconv_padding(const property& p, zun_nn_deconv_properties& r) { return to_pads(p, r.padding()); }
int32_t deconv_group(const property& p, zun_nn_deconv_properties& r) { return to_int(p, r.group()); }
int32_t deconv_output_padding(const property& p, zun_nn_deconv_properties& r) {
    return to_ints(p, r.output_padding());
}

// A negative output padding shortens the output at its end: it is the same
// crop as that much more end padding, which is how both pipelines' layers
// take it (their output padding field adds rows, below the stride).
void crop_negative_output_padding(zun_nn_deconv_properties& r) {
    std::vector<int32_t>& output_padding = r.output_padding();
    auto& pads = r.padding().pads;
    for (size_t i = 0; i < output_padding.size(); ++i) {
        if (output_padding[i] >= 0) {
            continue;
        }
        if (pads.size() <= i) {
            // No pairs given: no padding, as the padding type none means.
            pads.resize(output_padding.size(), {0, 0});
            r.padding().type = ZUN_NN_PADDING_CUSTOM;
        }
        const int64_t after = static_cast<int64_t>(pads[i].second) - output_padding[i];
        if (after > std::numeric_limits<int32_t>::max()) {
            continue;  // beyond every output the add_node checks let through
        }
        pads[i].second = static_cast<int32_t>(after);
        output_padding[i] = 0;
    }
}

constexpr key_row<zun_nn_deconv_properties> kDeconvKeys[] = {
    {0, deconv_stride}, {1, deconv_padding}, {2, deconv_group}, {3, deconv_output_padding}};

// ---- Pooling

int32_t pool_kernel(const property& p, zun_nn_pool_properties& r) { return to_ints(p, r.kernel()); }
int32_t pool_stride(const property& p, zun_nn_pool_properties& r) { return to_ints(p, r.stride()); }
int32_t pool_padding(const property& p, zun_nn_pool_properties& r) { return to_pads(p, r.padding()); }
int32_t pool_include_padding(const property& p, zun_nn_pool_properties& r) {
    return to_bool(p, r.include_padding());
}
int32_t pool_ceil_mode(const property& p, zun_nn_pool_properties& r) { return to_bool(p, r.ceil_mode()); }

constexpr key_row<zun_nn_pool_properties> kAvgPoolKeys[] = {
    {0, pool_kernel}, {1, pool_stride}, {2, pool_padding}, {3, pool_include_padding}, {4, pool_ceil_mode}};
constexpr key_row<zun_nn_pool_properties> kMaxPoolKeys[] = {
    {0, pool_kernel}, {1, pool_stride}, {2, pool_padding}, {3, pool_ceil_mode}};

// Key of the ceil-mode flag: 4 for the average pool, 3 for the max pool.
uint32_t pool_ceil_key(BremAdaptor_OpType_t code) { return code == BREM_ADAPTOR_OP_AVG_POOL ? 4u : 3u; }

constexpr int kMaxPoolSpatialAxes = 2;

// ---- Pad

struct pad_target {
    zun_nn_pad_properties* record;
    int32_t scheme = 0;
};

constexpr int32_t kPadSchemeConstant = 0;
constexpr int32_t kPadSchemeEdge = 3;
constexpr int32_t kPaddingModeEdge = 2;

int32_t pad_scheme(const property& p, pad_target& t) { return to_int(p, t.scheme); }
int32_t pad_pairs(const property& p, pad_target& t) { return to_pads(p, t.record->padding()); }
int32_t pad_fill_value(const property& p, pad_target& t) { return to_float(p, t.record->padding().value); }

constexpr key_row<pad_target> kPadKeys[] = {{0, pad_scheme}, {1, pad_pairs}, {2, pad_fill_value}};

// ---- Resize

struct resize_target {
    int32_t exclude_outside = 0;
    int32_t transformation_mode = 0;
    int32_t interpolation_mode = 0;
    int32_t nearest_mode = 0;
    bool align_corners = false;
    bool second_flag = false;
};

int32_t resize_exclude_outside(const property& p, resize_target& t) { return to_int(p, t.exclude_outside); }
int32_t resize_transformation(const property& p, resize_target& t) { return to_int(p, t.transformation_mode); }
int32_t resize_interpolation(const property& p, resize_target& t) { return to_int(p, t.interpolation_mode); }
int32_t resize_nearest(const property& p, resize_target& t) { return to_int(p, t.nearest_mode); }
int32_t resize_align_corners(const property& p, resize_target& t) { return to_bool(p, t.align_corners); }
int32_t resize_second_flag(const property& p, resize_target& t) { return to_bool(p, t.second_flag); }

constexpr key_row<resize_target> kResizeKeys[] = {
    {0, resize_exclude_outside}, {1, resize_transformation}, {2, resize_interpolation}, {3, resize_nearest}};
constexpr key_row<resize_target> kResizeBilinearKeys[] = {{0, resize_align_corners}, {1, resize_second_flag}};

struct transformation_mode_row {
    int32_t host;
    uint32_t ir;
};

// Host transformation mode -> IR coordinate transformation mode; others: 0.
constexpr transformation_mode_row kTransformationModes[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}};

zun_nn_resize_transformation_mode to_coordinate_mode(int32_t host) {
    for (const transformation_mode_row& row : kTransformationModes) {
        if (row.host == host) {
            return static_cast<zun_nn_resize_transformation_mode>(row.ir);
        }
    }
    return ZUN_NN_RESIZE_HALF_PIXEL;
}

// ---- Strided slice

struct slice_target {
    std::vector<int32_t> ranges;  // (begin, end, stride) triples
    int32_t begin_mask = 0;
    int32_t end_mask = 0;
};

int32_t slice_ranges(const property& p, slice_target& t) { return to_ints(p, t.ranges); }
int32_t slice_begin_mask(const property& p, slice_target& t) { return to_int(p, t.begin_mask); }
int32_t slice_end_mask(const property& p, slice_target& t) { return to_int(p, t.end_mask); }

constexpr key_row<slice_target> kSliceKeys[] = {{0, slice_ranges}, {1, slice_begin_mask}, {2, slice_end_mask}};

bool mask_bit(int32_t mask, int k) { return ((static_cast<uint32_t>(mask) >> (k % 32)) & 1u) != 0; }

// Splits the ranges into (begin, end, stride) triples and applies the masks
// for each dimension of `shape` (the ranges hold at least one triple per
// dimension); the box's begins, ends and strides are replaced.
//   stride > 0: begin-mask bit -> begin 0,  end-mask bit -> end = dim
//   stride < 0: begin-mask bit -> begin -1, end-mask bit -> end = -dim - 1
//   stride 0:   unchanged
void resolve_slice_box(const slice_target& t, const zun_nn_tensor_shape& shape, zun_nn_slice_vectors& box) {
    const size_t triples = t.ranges.size() / 3;
    std::vector<int32_t> begins(triples);
    std::vector<int32_t> ends(triples);
    std::vector<int32_t> strides(triples);
    for (size_t i = 0; i < triples; ++i) {
        begins[i] = t.ranges[3 * i];
        ends[i] = t.ranges[3 * i + 1];
        strides[i] = t.ranges[3 * i + 2];
    }
    for (size_t k = 0; k < shape.size(); ++k) {
        const int bit = static_cast<int>(k);
        // Dimensions are at most INT32_MAX, so -dim - 1 stays in range.
        if (strides[k] > 0) {
            if (mask_bit(t.begin_mask, bit)) {
                begins[k] = 0;
            }
            if (mask_bit(t.end_mask, bit)) {
                ends[k] = shape[k];
            }
        } else if (strides[k] < 0) {
            if (mask_bit(t.begin_mask, bit)) {
                begins[k] = -1;
            }
            if (mask_bit(t.end_mask, bit)) {
                ends[k] = -shape[k] - 1;
            }
        }
    }
    box.begins = std::move(begins);
    box.ends = std::move(ends);
    box.strides = std::move(strides);
}

// ---- Records with an axis, a permutation, softmax, reduce, arg min/max, clip

int32_t axis_axis(const property& p, zun_nn_axis_properties& r) { return to_int(p, r.axis()); }
constexpr key_row<zun_nn_axis_properties> kAxisKeys[] = {{0, axis_axis}};

int32_t transpose_order(const property& p, zun_nn_transpose_properties& r) { return to_ints(p, r.permute_order()); }
constexpr key_row<zun_nn_transpose_properties> kTransposeKeys[] = {{0, transpose_order}};

// A host that gives no permutation means the dimensions in reversed order.
// It is written out for the rank of the input, so that the axis check and
// every stage that reads the record see the order the host means.
void default_permutation(const op_config& op, zun_nn_transpose_properties& r) {
    if (!r.permute_order().empty() || op.numOfInputs < 1 || op.inputs == nullptr) {
        return;
    }
    for (int32_t axis = op.inputs[0].shape.rank - 1; axis >= 0; --axis) {
        r.permute_order().push_back(axis);
    }
}

// ---- Element-wise arithmetic

// Their nodes compute on their first two inputs only: a third one would be
// joined to the node and never read.
constexpr int32_t kArithmeticOperands = 2;
constexpr BremAdaptor_OpType_t kTwoOperandCodes[] = {BREM_ADAPTOR_OP_ADD, BREM_ADAPTOR_OP_DIVIDE,
                                                     BREM_ADAPTOR_OP_MULTIPLY, BREM_ADAPTOR_OP_SUBTRACT};

bool takes_two_operands(BremAdaptor_OpType_t code) {
    for (BremAdaptor_OpType_t two : kTwoOperandCodes) {
        if (two == code) {
            return true;
        }
    }
    return false;
}

// Operands broadcast as the host's frameworks broadcast them, in either
// order: aligned at their last dimension, each pair of extents equal or one
// of them 1. The rule that operands `op` hands over break, naming the
// first pair that does not; empty when they broadcast (or a record gives no
// dimensions, which the record checks answer).
std::string broadcast_rule(const BremAdaptor_OpConfig_t& op) {
    if (op.numOfInputs < 2 || op.inputs == nullptr) {
        return "";
    }
    const auto dims_of = [](const BremAdaptor_Tensor_t& t, std::vector<int32_t>& dims) {
        const BremAdaptor_Shape_t& s = t.shape;
        if (s.rank < 0 || (s.rank > 0 && s.dimensions == nullptr)) {
            return false;
        }
        dims.assign(s.dimensions, s.dimensions + s.rank);
        return true;
    };
    std::vector<int32_t> shape;
    if (!dims_of(op.inputs[0], shape)) {
        return "";
    }
    for (int32_t i = 1; i < op.numOfInputs; ++i) {
        std::vector<int32_t> next;
        if (!dims_of(op.inputs[i], next)) {
            return "";
        }
        const std::vector<int32_t> before = shape;
        if (next.size() > shape.size()) {
            shape.insert(shape.begin(), next.size() - shape.size(), 1);
        }
        for (size_t k = 1; k <= next.size(); ++k) {
            int32_t& into = shape[shape.size() - k];
            const int32_t other = next[next.size() - k];
            if (into != other && into != 1 && other != 1) {
                const char* name = op.inputs[i].name != nullptr ? op.inputs[i].name : "";
                return "operand " + zun_nn_refusal::named(name) + " " + zun_nn_refusal::shape_text(next) +
                       " does not broadcast with " + zun_nn_refusal::shape_text(before) +
                       ": aligned at their last dimension, each pair of extents must be equal or one of them 1";
            }
            into = into == 1 ? other : into;
        }
    }
    return "";
}

// The softmax record, and the node a refused beta names.
struct softmax_target {
    const zun_nn_node* node;
    zun_nn_softmax_properties* record;
};

int32_t softmax_axis(const property& p, softmax_target& t) { return to_int(p, t.record->axis()); }
// Beta multiplies every input value: one that is not finite leaves nothing
// to compute with.
int32_t softmax_beta(const property& p, softmax_target& t) {
    float beta = 1.0f;
    const int32_t converted = to_float(p, beta);
    if (converted != kOk) {
        return converted;
    }
    if (!std::isfinite(beta)) {
        BREM_ADAPTOR_REPORT("invalid softmax beta %g, node name: %s!", static_cast<double>(beta),
                            t.node->name().c_str());
        zun_nn_refusal::log(*t.node, zun_nn_softmax_properties::beta_text(beta) + " given; beta is a finite number");
        return kReported;
    }
    t.record->beta() = beta;
    return kOk;
}
constexpr key_row<softmax_target> kSoftmaxKeys[] = {{0, softmax_axis}, {1, softmax_beta}};

// Records whose keepdims flag comes from an int held aside during the walk.
template <class Record>
struct keepdims_target {
    Record* record;
    int32_t keepdims = 0;
};

using reduce_target = keepdims_target<zun_nn_reduce_properties>;
int32_t reduce_axes(const property& p, reduce_target& t) { return to_ints(p, t.record->multi_axis()); }
int32_t reduce_keepdims(const property& p, reduce_target& t) { return to_int(p, t.keepdims); }
constexpr key_row<reduce_target> kReduceKeys[] = {{0, reduce_axes}, {1, reduce_keepdims}};

using arg_target = keepdims_target<zun_nn_arg_min_max_properties>;
int32_t arg_axis(const property& p, arg_target& t) { return to_int(p, t.record->axis()); }
int32_t arg_keepdims(const property& p, arg_target& t) { return to_int(p, t.keepdims); }
constexpr key_row<arg_target> kArgKeys[] = {{0, arg_axis}, {1, arg_keepdims}};

int32_t clip_min(const property& p, zun_nn_clip_properties& r) { return to_float(p, r.clip_range().min); }
int32_t clip_max(const property& p, zun_nn_clip_properties& r) { return to_float(p, r.clip_range().max); }
constexpr key_row<zun_nn_clip_properties> kClipKeys[] = {{0, clip_min}, {1, clip_max}};

// A node with a property record filled by a key table and nothing after the
// walk: concatenation, gather, transpose, softmax.
template <class Record, size_t N>
zun_nn_node* handle_with_keys(zun_nn_graph* graph, const op_config& op, const key_row<Record> (&keys)[N],
                              const char* record_message, const char* failed_message) {
    zun_nn_node* node = create_op_node(graph, op);
    if (node == nullptr) {
        return nullptr;
    }
    Record* record = record_of<Record>(*node, op, record_message);
    if (record == nullptr || !setup_properties(op, keys, *record, failed_message)) {
        return nullptr;
    }
    return node;
}

}  // namespace

zun_nn_op_type brem_adaptor_op_handler::ir_op_type(BremAdaptor_OpType_t code) {
    const op_row* row = find_row(code);
    return row != nullptr ? row->ir_op : NOP;
}

std::string brem_adaptor_op_handler::op_name(const BremAdaptor_OpConfig_t& op) {
    switch (op.opType) {
    case BREM_ADAPTOR_OP_INPUT:
        return "INPUT";
    case BREM_ADAPTOR_OP_OUTPUT:
        return "OUTPUT";
    default: {
        const op_row* row = find_row(op.opType);
        return row != nullptr ? row->name : zun_nn_refusal::op_name(NOP);
    }
    }
}

void brem_adaptor_op_handler::refuse(const BremAdaptor_OpConfig_t& op, const std::string& rule) {
    zun_nn_refusal::log(op.name != nullptr ? op.name : "", op_name(op), rule);
}

void brem_adaptor_op_handler::refuse_missing_properties(const BremAdaptor_OpConfig_t& op) {
    refuse(op, "property count " + std::to_string(op.numOfProperties) +
                   " given without a property table (a null array): give the table, or a count of 0");
}

int32_t brem_adaptor_op_handler::largest_property_count(BremAdaptor_OpType_t code) {
    const op_row* row = find_row(code);
    // The third resize form leaves its count open since nothing compiles it;
    // it reads no key, as graph inputs, outputs and unknown codes read none.
    return row != nullptr && row->prop_max != kAnyMax ? row->prop_max : 0;
}

namespace {

// The most properties any operation takes: a count above it is past any
// array a host builds for one operation.
constexpr int32_t most_properties() {
    int32_t most = 0;
    for (const op_row& row : kOpRows) {
        most = row.prop_max != kAnyMax && row.prop_max > most ? row.prop_max : most;
    }
    return most;
}

// A count up to most_properties() above the operation's own largest: a
// host that gave a key the operation does not read counted right, and the
// property check names that key, its value and the keys the operation reads.
bool names_a_key_not_read(const op_config& op, int32_t count) {
    if (count > most_properties() || op.properties == nullptr) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!brem_adaptor_property_check::reads_key(op.opType, op.properties[i].key)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int32_t brem_adaptor_op_handler::check_input_count(const BremAdaptor_OpConfig_t& op) {
    const op_row* row = find_row(op.opType);
    if (row == nullptr || op.numOfInputs <= row->in_max) {
        return kOk;
    }
    // The handler of a two-operand code refuses a third input in its own
    // words; past the validator's count, the line names the two it reads.
    const int32_t taken = takes_two_operands(op.opType) ? kArithmeticOperands : row->in_max;
    // validate_node's line comes first, as a host that validated would meet it.
    BREM_ADAPTOR_REPORT(row->message == count_message::split ? "invalid adaptor inputs number, node name: %s!"
                                                             : "invalid adaptor inputs or outputs number, node name: %s!",
                        op.name);
    refuse(op, counts_rule(op, *row, taken, false));
    return kNodeError;
}

int32_t brem_adaptor_op_handler::check_property_count(const BremAdaptor_OpConfig_t& op) {
    const int32_t count = property_count(op);
    const int32_t largest = largest_property_count(op.opType);
    // A negative count (the top bit set) is refused by the record's own check.
    if (count <= largest || names_a_key_not_read(op, count)) {
        return kOk;
    }
    const std::string name = op_name(op);
    BREM_ADAPTOR_REPORT("property count %d is above the %d properties of %s, node name: %s!", count, largest,
                        name.c_str(), op.name);
    refuse(op, "property count " + std::to_string(count) + " is above the " + std::to_string(largest) +
                   " properties a " + name + " takes at most: give the number of entries in the property array");
    return kInvalidArgument;
}

// ===========================================================================
// Validators

int32_t brem_adaptor_op_handler::validate_arg_max_min(const BremAdaptor_OpConfig_t* op) {
    return check_op_counts(*op);
}

int32_t brem_adaptor_op_handler::validate_batchnorm(const BremAdaptor_OpConfig_t* op) {
    return check_op_counts(*op);
}

int32_t brem_adaptor_op_handler::validate_cast(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

int32_t brem_adaptor_op_handler::validate_concat(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

// Property values are not read.
int32_t brem_adaptor_op_handler::validate_conv(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

int32_t brem_adaptor_op_handler::validate_convert(const BremAdaptor_OpConfig_t* op) {
    return validate_unsupported_flags(
        *op, 0, 1,
        "invalid CONVERT properties: dynamic input and output data are not supported, node name: %s!");
}

int32_t brem_adaptor_op_handler::validate_elementwise(const BremAdaptor_OpConfig_t* op) {
    return check_op_counts(*op);
}

// The one property is not read.
int32_t brem_adaptor_op_handler::validate_fully_connected(const BremAdaptor_OpConfig_t* op) {
    return check_op_counts(*op);
}

int32_t brem_adaptor_op_handler::validate_gather(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

int32_t brem_adaptor_op_handler::validate_gelu(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

int32_t brem_adaptor_op_handler::validate_activation(const BremAdaptor_OpConfig_t* op) {
    return check_op_counts(*op);
}

int32_t brem_adaptor_op_handler::validate_softmax(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

int32_t brem_adaptor_op_handler::validate_matmul(const BremAdaptor_OpConfig_t* op) {
    return validate_unsupported_flags(
        *op, 0, 1, "invalid MATMUL properties: transpose_in0 and transpose_in1 not supported, node name: %s!");
}

int32_t brem_adaptor_op_handler::validate_pad(const BremAdaptor_OpConfig_t* op) {
    ZUN_RETURN_IF_ERROR(check_op_counts(*op));
    if (report_missing_properties(*op, "Invalid properties! node name: %s!")) {
        return kInvalidArgument;
    }
    int32_t scheme = kPadSchemeConstant;
    const int32_t status =
        for_each_property(*op, [&](const property& p) { return p.key == 0 ? to_int(p, scheme) : kOk; });
    if (status != kOk) {
        BREM_ADAPTOR_REPORT("setup properties failed, node name: %s!", op->name);
        return status;
    }
    if (scheme != kPadSchemeConstant && scheme != kPadSchemeEdge) {
        BREM_ADAPTOR_REPORT(
            "invalid PAD properties: only CONSTANT and EDGE padding schemes are supported, node name: %s!",
            op->name);
        return kUnsupported;
    }
    return kOk;
}

int32_t brem_adaptor_op_handler::validate_pool(const BremAdaptor_OpConfig_t* op) {
    ZUN_RETURN_IF_ERROR(check_op_counts(*op));
    if (op->properties == nullptr) {
        BREM_ADAPTOR_REPORT("pool properties are empty! node name: %s!", op->name);
        return kNodeError;
    }
    const uint32_t ceil_key = pool_ceil_key(op->opType);
    std::vector<int32_t> kernel;
    bool ceil_mode = false;
    const int32_t status = for_each_property(*op, [&](const property& p) {
        if (p.key == 0) {
            return to_ints(p, kernel);
        }
        return p.key == ceil_key ? to_bool(p, ceil_mode) : kOk;
    });
    if (status != kOk) {
        BREM_ADAPTOR_REPORT("setup properties failed, node name: %s!", op->name);
        return status;
    }
    if (kernel.size() > static_cast<size_t>(kMaxPoolSpatialAxes)) {
        BREM_ADAPTOR_REPORT("invalid pool properties: filter size is bigger than %d! node name: %s!",
                            kMaxPoolSpatialAxes, op->name);
        return kInvalidArgument;
    }
    if (ceil_mode) {
        BREM_ADAPTOR_REPORT("invalid pool properties: ceil mode is not supported by BREM! node name: %s!", op->name);
        return kInvalidArgument;
    }
    return kOk;
}

int32_t brem_adaptor_op_handler::validate_reduce(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

int32_t brem_adaptor_op_handler::validate_reshape(const BremAdaptor_OpConfig_t* op) { return check_op_counts(*op); }

int32_t brem_adaptor_op_handler::validate_resize(const BremAdaptor_OpConfig_t* op) {
    ZUN_RETURN_IF_ERROR(check_op_counts(*op));
    if (op->opType == BREM_ADAPTOR_OP_RESIZE_BILINEAR) {
        if (report_missing_properties(*op, "setup conv properties failed, node name: %s!")) {
            return kInvalidArgument;
        }
        bool align_corners = false;
        const int32_t status =
            for_each_property(*op, [&](const property& p) { return p.key == 0 ? to_bool(p, align_corners) : kOk; });
        if (status != kOk) {
            BREM_ADAPTOR_REPORT("setup properties failed, node name: %s!", op->name);
            return status;
        }
        if (align_corners) {
            BREM_ADAPTOR_REPORT(
                "invalid RESIZE BILINEAR properties: align corners mode is not supported, node name: %s!", op->name);
            return kUnsupported;
        }
        return kOk;
    }
    if (op->opType == BREM_ADAPTOR_OP_RESIZE) {
        if (report_missing_properties(*op, "Invalid properties! node name: %s!")) {
            return kInvalidArgument;
        }
        resize_target t;
        bool interpolation_given = false;
        const int32_t status = for_each_property(*op, [&](const property& p) {
            if (p.key == 2) {
                interpolation_given = true;
                return resize_interpolation(p, t);
            }
            return p.key == 1 ? resize_transformation(p, t) : kOk;
        });
        if (status != kOk) {
            BREM_ADAPTOR_REPORT("setup properties failed, node name: %s!", op->name);
            return status;
        }
        if (t.interpolation_mode != 1) {
            BREM_ADAPTOR_REPORT("invalid RESIZE properties: interpolation mode must be linear, node name: %s!",
                                op->name);
            refuse(*op, std::string("property key 2 (interpolation) ") +
                            (interpolation_given ? "is " + std::to_string(t.interpolation_mode) : "is not given") +
                            "; only linear interpolation has a layer: give key 2 = 1 (linear), or map a nearest "
                            "resize as the host reference's guide to converting says");
            return kUnsupported;
        }
        if (static_cast<uint32_t>(t.transformation_mode) >= 2u) {
            BREM_ADAPTOR_REPORT(
                "invalid RESIZE properties: transformation mode only supports half pixel and pytorch half pixel, "
                "node name: %s!",
                op->name);
            return kUnsupported;
        }
        return kOk;
    }
    BREM_ADAPTOR_REPORT("invalid opType, node name: %s!", op->name);
    return kNodeError;
}

int32_t brem_adaptor_op_handler::validate_strided_slice(const BremAdaptor_OpConfig_t* op) {
    ZUN_RETURN_IF_ERROR(check_op_counts(*op));
    if (report_missing_properties(*op, "invalid property number, node name: %s!")) {
        return kInvalidArgument;
    }
    bool shrink_axes = false;
    bool new_axes = false;
    ZUN_RETURN_IF_ERROR(read_bool_keys(*op, {{3, &shrink_axes}, {4, &new_axes}}));
    if (shrink_axes || new_axes) {
        BREM_ADAPTOR_REPORT(
            "invalid STRIDED_SLICE properties: shrink axes and new axes mask parameters are not supported by BREM, "
            "node name: %s!",
            op->name);
        return kUnsupported;
    }
    return kOk;
}

int32_t brem_adaptor_op_handler::validate_transpose(const BremAdaptor_OpConfig_t* op) {
    return check_op_counts(*op);
}

int32_t brem_adaptor_op_handler::validate_convtranspose(const BremAdaptor_OpConfig_t* op) {
    return check_op_counts(*op);
}

// ===========================================================================
// Handlers that only create the node

zun_nn_node* brem_adaptor_op_handler::handle_cast(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    return create_op_node(graph, *op);
}

zun_nn_node* brem_adaptor_op_handler::handle_convert(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    return create_op_node(graph, *op);
}

zun_nn_node* brem_adaptor_op_handler::handle_elementwise(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    if (takes_two_operands(op->opType) && op->numOfInputs > kArithmeticOperands) {
        refuse(*op, "a third input is not supported");
        return nullptr;
    }
    // add_node does not count inputs, and shape inference would refuse an
    // operation of none without naming it.
    if (op->numOfInputs < 1) {
        refuse(*op, "no input given; an element-wise operation reads at least one");
        return nullptr;
    }
    const std::string rule = broadcast_rule(*op);
    if (!rule.empty()) {
        refuse(*op, rule);
        return nullptr;
    }
    return create_op_node(graph, *op);
}

// The one host property is not read.
zun_nn_node* brem_adaptor_op_handler::handle_fully_connected(zun_nn_graph* graph,
                                                             const BremAdaptor_OpConfig_t* op) {
    return create_biased_node(graph, *op);
}

zun_nn_node* brem_adaptor_op_handler::handle_gelu(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    return create_op_node(graph, *op);
}

// A second host input lands on the node's optional shape port. The shape is
// fixed when the network compiles, so it must be constant integer data the
// node can read (given here, or a constant given before that this reshape
// names by its id, as reshapes sharing one shape list do); anything else
// would leave the declared output shape standing in for a shape nobody
// checked.
zun_nn_node* brem_adaptor_op_handler::handle_reshape(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    if (op->numOfInputs >= 2 && op->inputs != nullptr) {
        const BremAdaptor_Tensor_t& shape = op->inputs[1];
        const zun_nn_data_type type = helper::to_zun_dt(shape.dataType);
        const std::string given = "shape input " + std::string(shape.name != nullptr ? shape.name : "");
        const char* needed = "; a reshape reads its shape from a constant INT32 or INT64 list";
        std::string rule;
        if (!helper::is_constant(shape) && !core::produced_by_constant(graph, shape.id)) {
            rule = given + " is not constant data given by pointer" + needed +
                   " (given here, or given once before under its id, at an INPUT operation or an earlier reader)";
        } else if (type != ZUN_NN_INT32 && type != ZUN_NN_INT64) {
            rule = given + " is " + zun_nn_refusal::data_type_name(type) + needed;
        }
        if (!rule.empty()) {
            refuse(*op, rule);
            return nullptr;
        }
    }
    return create_op_node(graph, *op);
}

// A fixed-point PReLU stores its slopes as 16-bit integers with 11
// fraction bits: NaN has none, and a real slope of 16 or more in magnitude
// (an infinity among them) would be clamped to 15.9995 and shrink the
// negative outputs. The slopes are read as the host means them, a FLOAT32
// value as it is and an integer through its record; the rule the first
// slope the grid cannot hold breaks, empty when there is none.
namespace {

// The rule of a FLOAT16 slope, which the fixed-point compile does not
// convert; named here by the PRELU reading it rather than later by the
// constant alone.
constexpr const char* kHalfSlopeRule =
    " is FLOAT16, and a fixed-point model takes FLOAT32, signed integers, or UINT4, UINT8 and UINT16 it converts "
    "there: give the slopes as FLOAT32";

// The real value of element `e` of a quantized slope: scale x (q + offset),
// the encoding that of e's channel where there is one per channel.
double real_slope(const BremAdaptor_Tensor_t& slope, size_t e, double q) {
    const BremAdaptor_QuantizeParams_t& quant = slope.quantizeParams;
    if (quant.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        const BremAdaptor_ScaleOffset_t& so = quant.u.scaleOffsetEncoding;
        return static_cast<double>(so.scale) * (q + so.offset);
    }
    // The record's checks have held the axis to the rank and the encodings
    // to its dimension.
    const BremAdaptor_AxisScaleOffset_t& axis = quant.u.axisScaleOffsetEncoding;
    if (axis.numScaleOffsets == 0 || axis.scaleOffset == nullptr) {
        return 0.0;
    }
    size_t inner = 1;
    for (int32_t d = axis.axis + 1; d < slope.shape.rank; ++d) {
        inner *= slope.shape.dimensions[d];
    }
    if (inner == 0) {
        return 0.0;
    }
    const BremAdaptor_ScaleOffset_t& so = axis.scaleOffset[e / inner % axis.numScaleOffsets];
    return static_cast<double>(so.scale) * (q + so.offset);
}

std::string prelu_slope_fault(const BremAdaptor_OpConfig_t& op) {
    if (op.numOfInputs < 2 || op.inputs == nullptr || reads_float_data(op)) {
        return "";
    }
    const BremAdaptor_Tensor_t& slope = op.inputs[1];
    const zun_nn_data_type type = helper::to_zun_dt(slope.dataType);
    const std::string name = slope.name != nullptr ? slope.name : "";
    if (type == ZUN_NN_FLOAT16) {
        return "slope " + zun_nn_refusal::named(name) + kHalfSlopeRule;
    }
    const int32_t encoding = slope.quantizeParams.encoding;
    const bool quantized =
        encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET || encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET;
    const uint32_t width = helper::get_byte_width(type);
    if (type != ZUN_NN_FLOAT32 && (!quantized || width == 0 || type == ZUN_NN_DOUBLE)) {
        return "";
    }
    uint32_t bytes = 0;
    const void* values = helper::to_zun_data(width, slope.data, bytes);
    if (values == nullptr || !helper::is_constant(slope)) {
        return "";
    }
    const size_t count = bytes / width;
    // One of the two readings holds the slopes, by their type; the other is
    // empty (as both are for a type neither reads).
    const std::vector<float> floats = helper::data_to_float_vector(values, type, count);
    const std::vector<int32_t> ints = helper::data_to_int_vector(values, type, count);
    std::vector<double> reals(floats.begin(), floats.end());
    for (size_t e = 0; e < ints.size(); ++e) {
        reals.push_back(real_slope(slope, e, static_cast<double>(ints[e])));
    }
    for (size_t e = 0; e < reals.size(); ++e) {
        const std::string rule = zun_nn_refusal::slope_rule(name, "channel " + std::to_string(e), reals[e]);
        if (!rule.empty()) {
            return rule;
        }
    }
    return "";
}

}  // namespace

// ===========================================================================
// Handlers with a property record

zun_nn_node* brem_adaptor_op_handler::handle_activation(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    if (op->opType == BREM_ADAPTOR_OP_PRELU) {
        const std::string fault = prelu_slope_fault(*op);
        if (!fault.empty()) {
            refuse(*op, fault);
            return nullptr;
        }
    }
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr || op->opType != BREM_ADAPTOR_OP_CLIP) {
        return node;
    }
    auto* record = record_of<zun_nn_clip_properties>(*node, *op, "Failed to get clip properties! node name: %s!");
    if (record == nullptr) {
        return nullptr;
    }
    // Unclipped until the host says otherwise: the widest finite range.
    record->clip_range() = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};
    if (!setup_properties(*op, kClipKeys, *record, "setup clip properties failed, node name: %s!")) {
        return nullptr;
    }
    return node;
}

// The arg max and arg min layers write INT32 indices whatever the output's
// record says: an output of another type would be handed to the host in a
// buffer of another size (an INT8 one four times too small).
zun_nn_node* brem_adaptor_op_handler::handle_arg_max_min(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    if (op->numOfOutputs >= 1 && op->outputs != nullptr && op->outputs[0].dataType != BREM_ADAPTOR_DATATYPE_INT_32) {
        const BremAdaptor_Tensor_t& out = op->outputs[0];
        refuse(*op, "output " + zun_nn_refusal::named(out.name != nullptr ? out.name : "") + " is " +
                   zun_nn_refusal::data_type_name(helper::to_zun_dt(out.dataType)) +
                   "; the layer writes INT32 indices: declare the output INT32");
        return nullptr;
    }
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    arg_target target{record_of<zun_nn_arg_min_max_properties>(
        *node, *op, "Failed to get arg_min_max properties! node name: %s!")};
    if (target.record == nullptr ||
        !setup_properties(*op, kArgKeys, target, "setup arg_min_max properties failed, node name: %s!")) {
        return nullptr;
    }
    target.record->keepdims() = target.keepdims == 1;
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_concat(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    // The validator leaves the input count open; the node joins two inputs
    // or more, and shape inference would refuse fewer without saying why.
    if (op->numOfInputs < 2) {
        refuse(*op, std::to_string(op->numOfInputs) + (op->numOfInputs == 1 ? " input given" : " inputs given") +
                   "; a concatenation joins at least two");
        return nullptr;
    }
    return handle_with_keys(graph, *op, kAxisKeys, "Failed to get axis properties! node name: %s!",
                            "setup axis properties failed, node name: %s!");
}

// Gather indices are positions. The layer reads INT32 and INT64 ones as they
// are: indices that are not constant (a graph input, or another operation's
// output) keep their declared type, so another type would have the host's
// buffer read at another width. No layer rescales a position either, so a
// record other than the identity would be ignored. Constant INT16 indices
// are widened by the fixed-point compile, and their range is checked by
// shape inference.
namespace {
std::string gather_indices_fault(const BremAdaptor_Tensor_t& indices) {
    const std::string name = "indices " + std::string(indices.name != nullptr ? indices.name : "");
    const zun_nn_data_type type = helper::to_zun_dt(indices.dataType);
    if (!helper::is_constant(indices) && type != ZUN_NN_INT32 && type != ZUN_NN_INT64) {
        return name + " are " + zun_nn_refusal::data_type_name(type) +
               " and not constant; the gather layer reads INT32 or INT64 indices as the host hands them over";
    }
    const char* identity = "; positions are not rescaled: give indices no record, or scale 1 and offset 0";
    const BremAdaptor_QuantizeParams_t& quant = indices.quantizeParams;
    if (quant.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
        return name + " carry encoding 1 (one scale and offset per channel)" + identity;
    }
    if (quant.encoding != BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        return "";
    }
    const BremAdaptor_ScaleOffset_t& encoding = quant.u.scaleOffsetEncoding;
    if (encoding.scale != 1.0f) {
        return name + " carry scale " + helper::float_text(encoding.scale) + identity;
    }
    if (encoding.offset != 0) {
        return name + " carry offset " + std::to_string(encoding.offset) + identity;
    }
    return "";
}
}  // namespace

zun_nn_node* brem_adaptor_op_handler::handle_gather(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    if (op->numOfInputs >= 2 && op->inputs != nullptr) {
        const std::string fault = gather_indices_fault(op->inputs[1]);
        if (!fault.empty()) {
            refuse(*op, fault);
            return nullptr;
        }
    }
    return handle_with_keys(graph, *op, kAxisKeys, "Failed to get axis properties! node name: %s!",
                            "setup axis properties failed, node name: %s!");
}

zun_nn_node* brem_adaptor_op_handler::handle_transpose(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    const char* record_message = "Failed to get transpose properties! node name: %s!";
    zun_nn_node* node = handle_with_keys(graph, *op, kTransposeKeys, record_message,
                                         "setup transpose properties failed, node name: %s!");
    if (node == nullptr) {
        return nullptr;
    }
    default_permutation(*op, *record_of<zun_nn_transpose_properties>(*node, *op, record_message));
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_softmax(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    softmax_target target{
        node, record_of<zun_nn_softmax_properties>(*node, *op, "Failed to get softmax properties! node name: %s!")};
    if (target.record == nullptr ||
        !setup_properties(*op, kSoftmaxKeys, target, "setup softmax properties failed, node name: %s!")) {
        return nullptr;
    }
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_reduce(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    reduce_target target{
        record_of<zun_nn_reduce_properties>(*node, *op, "Failed to get reduce properties! node name: %s!")};
    if (target.record == nullptr ||
        !setup_properties(*op, kReduceKeys, target, "setup reduce properties failed, node name: %s!")) {
        return nullptr;
    }
    target.record->keepdims() = target.keepdims != 0;
    target.record->reduce_type() = helper::get_reduce_type(op->opType);
    return node;
}

// ===========================================================================
// Handlers that set shape annotations

// Row and column are the last two tensor dimensions of both operands and the
// result; the optional third input is one-dimensional.
zun_nn_node* brem_adaptor_op_handler::handle_matmul(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr || !annotate(*node, {0, 1, 3}, {-2, -1}) || !annotate(*node, {2}, {0})) {
        return nullptr;
    }
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_batchnorm(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    const int rank = output_rank(*node, *op);
    // Data input and output; the statistics ports keep their identity order.
    if (rank < 0 || !annotate(*node, {0, 5}, helper::default_shape_annotation(rank))) {
        return nullptr;
    }
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_conv(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    if (op->opType != BREM_ADAPTOR_OP_CONV2D && op->opType != BREM_ADAPTOR_OP_DEPTHWISE_CONV2D) {
        BREM_ADAPTOR_REPORT("unsupported op type, op type: %d!", static_cast<int>(op->opType));
        return nullptr;
    }
    if (op->opType == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D && !depthwise_weight_fits(*op)) {
        return nullptr;
    }
    zun_nn_node* node = create_biased_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    auto* record = record_of<zun_nn_conv_properties>(*node, *op, "Failed to get conv properties! node name: %s!");
    if (record == nullptr) {
        return nullptr;
    }
    conv_target target{*op, *record};
    const bool ok = op->opType == BREM_ADAPTOR_OP_CONV2D
                        ? setup_properties(*op, kConvKeys, target, "setup conv properties failed, node name: %s!")
                        : setup_properties(*op, kDepthwiseKeys, target,
                                           "setup conv properties failed, node name: %s!");
    if (!ok || !has_stride(*op, *record, node->op_type())) {
        return nullptr;
    }
    // A host that leaves the dilation out means no dilation.
    if (record->dilation().empty()) {
        record->dilation().assign(record->stride().size(), 1);
    }
    if (!annotate_conv(*node, static_cast<int>(record->stride().size()) + 2)) {
        return nullptr;
    }
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_convtranspose(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_biased_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    auto* record =
        record_of<zun_nn_deconv_properties>(*node, *op, "Failed to get deconv properties! node name: %s!");
    if (record == nullptr ||
        !setup_properties(*op, kDeconvKeys, *record, "setup deconv properties failed, node name: %s!")) {
        return nullptr;
    }
    // The host gives no dilation for this operator: all ones.
    record->dilation().insert(record->dilation().end(), record->stride().size(), 1);
    crop_negative_output_padding(*record);
    if (!annotate_conv(*node, static_cast<int>(record->stride().size()) + 2)) {
        return nullptr;
    }
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_pool(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    if (op->opType != BREM_ADAPTOR_OP_AVG_POOL && op->opType != BREM_ADAPTOR_OP_MAX_POOL) {
        BREM_ADAPTOR_REPORT("create zun node failed, node name: %s!", op->name);
        return nullptr;
    }
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    auto* record = record_of<zun_nn_pool_properties>(*node, *op, "Failed to get pool properties! node name: %s!");
    if (record == nullptr) {
        return nullptr;
    }
    const bool ok = op->opType == BREM_ADAPTOR_OP_AVG_POOL
                        ? setup_properties(*op, kAvgPoolKeys, *record, "setup pool properties failed, node name: %s!")
                        : setup_properties(*op, kMaxPoolKeys, *record, "setup pool properties failed, node name: %s!");
    if (!ok) {
        return nullptr;
    }
    if (op->opType == BREM_ADAPTOR_OP_MAX_POOL) {
        // The host's max pool never lets a padded tap win: padding holds the
        // lowest value, not the record's default zero, which would beat every
        // negative input at the borders.
        record->padding().value = std::numeric_limits<float>::lowest();
    }
    record->dilation().insert(record->dilation().end(), record->kernel().size(), 1);
    if (!annotate(*node, {0, 1}, helper::default_shape_annotation(static_cast<int>(record->kernel().size()) + 2))) {
        return nullptr;
    }
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_pad(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    pad_target target{record_of<zun_nn_pad_properties>(*node, *op, "Failed to get pad properties! node name: %s!")};
    if (target.record == nullptr ||
        !setup_properties(*op, kPadKeys, target, "setup pad properties failed, node name: %s!")) {
        return nullptr;
    }
    if (target.scheme == kPadSchemeEdge) {
        target.record->padding().mode = kPaddingModeEdge;
    }
    const int rank = output_rank(*node, *op);
    if (rank < 0 || !annotate(*node, {0, 2}, helper::default_shape_annotation(rank))) {
        return nullptr;
    }
    return node;
}

zun_nn_node* brem_adaptor_op_handler::handle_resize(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    auto* record =
        record_of<zun_nn_resize_properties>(*node, *op, "Failed to get resize properties! node name: %s!");
    if (record == nullptr) {
        return nullptr;
    }
    resize_target t;
    const char* failed = "setup resize properties failed, node name: %s!";
    bool ok = true;
    zun_nn_resize_transformation_mode coordinate_mode = ZUN_NN_RESIZE_HALF_PIXEL;
    zun_nn_resize_mode mode = ZUN_NN_RESIZE_MODE_BILINEAR;
    switch (op->opType) {
    case BREM_ADAPTOR_OP_RESIZE:
        ok = setup_properties(*op, kResizeKeys, t, failed);
        coordinate_mode = to_coordinate_mode(t.transformation_mode);
        mode = t.interpolation_mode != 0 ? ZUN_NN_RESIZE_MODE_BILINEAR : ZUN_NN_RESIZE_MODE_NEAREST;
        break;
    case BREM_ADAPTOR_OP_RESIZE_BILINEAR:
        ok = setup_properties(*op, kResizeBilinearKeys, t, failed);
        if (ok && t.align_corners && t.second_flag) {
            BREM_ADAPTOR_REPORT("unsupport transformation mode, node name: %s!", op->name);
            refuse(*op, "property key 0 (align corners) and key 1 (second transformation flag) are both true, and each "
                   "chooses its own coordinate rule: set at most one");
            return nullptr;
        }
        coordinate_mode = t.align_corners ? ZUN_NN_RESIZE_ALIGN_CORNERS : ZUN_NN_RESIZE_HALF_PIXEL;
        break;
    default:
        // The third form reads no key.
        ok = setup_properties<resize_target>(*op, nullptr, 0, t, failed);
        break;
    }
    if (!ok) {
        return nullptr;
    }
    record->set_exclude_outside(t.exclude_outside);
    record->set_coordinate_transformation_mode(coordinate_mode);
    record->set_mode(mode);
    record->set_nearest_mode(static_cast<zun_nn_resize_nearest_mode>(t.nearest_mode));
    const int rank = output_rank(*node, *op);
    if (rank < 0 || !annotate(*node, {0, 4}, helper::default_shape_annotation(rank))) {
        return nullptr;
    }
    return node;
}

// Resolves the host's (begin, end, stride) triples and masks against the
// input shape into the slice box, with axes 0 .. rank - 1.
zun_nn_node* brem_adaptor_op_handler::handle_strided_slice(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op) {
    zun_nn_node* node = create_op_node(graph, *op);
    if (node == nullptr) {
        return nullptr;
    }
    auto* record = record_of<zun_nn_slice_properties>(*node, *op, "Failed to get slice properties! node name: %s!");
    if (record == nullptr) {
        return nullptr;
    }
    slice_target t;
    // A property that does not convert leaves the box unknown: refuse it
    // rather than slice with half the host's values.
    if (!setup_properties(*op, kSliceKeys, t, "setup slice properties failed, node name: %s!")) {
        return nullptr;
    }
    zun_nn_tensor_shape shape;
    if (op->numOfInputs < 1 || op->inputs == nullptr ||
        helper::to_zun_shape(op->inputs[0].shape, shape) != BREM_ADAPTOR_SUCCESS) {
        BREM_ADAPTOR_REPORT("adaptor shape to zun shape fail, node name: %s", op->name);
        return nullptr;
    }
    const size_t rank = shape.size();
    if (t.ranges.size() % 3 != 0 || t.ranges.size() / 3 < rank) {
        BREM_ADAPTOR_REPORT("invalid strided slice ranges: %zu values for rank %zu, node name: %s!", t.ranges.size(),
                            rank, op->name);
        return nullptr;
    }
    zun_nn_slice_vectors& box = record->slice_vectors();
    for (size_t k = 0; k < rank; ++k) {
        box.axes.push_back(static_cast<int32_t>(k));
    }
    resolve_slice_box(t, shape, box);
    return node;
}
