/*
 * Defines the numeric vocabulary of the IR and declares the name tables and printers that turn it
 * into text. The enumerations are unscoped, so their values convert to int32_t without a cast and
 * serve directly as table indexes. The fixed int32_t base also lets a variable hold a number that
 * has no enumerator, which is why a value needs a range check before it is used as an index.
 */
#ifndef ZUN_NN_ENUMS_H
#define ZUN_NN_ENUMS_H

// The enumerations the whole IR shares. Their values are stored as they are in
// saved graphs, so they never change.

#include <cstdint>
#include <ostream>

// The factory also indexes its table of node kinds with these values, so the order here and there
// must agree.
enum zun_nn_node_type : int32_t {
    INPUT_NODE = 0,
    OUTPUT_NODE = 1,
    // The one kind whose class depends on the operator type as well; the factory routes it
    // separately.
    OP_NODE = 2,
    CONSTANT_NODE = 3,
    VARIABLE_NODE = 4,
};

// The names have no prefix and land in the global namespace, so a macro or global called MIN, MAX
// or EXP would clash with them.
enum zun_nn_op_type : int32_t {
    UNKNOWN = 0, NOP = 1, CONV2D = 2, DEPTHWISE_CONV2D = 3, DECONV = 4,
    DEPTHWISE_DECONV = 5, AVGPOOL = 6, MAXPOOL = 7, CONCAT = 8, ELEMENTWISE_ADD = 9,
    ELEMENTWISE_SUB = 10, ELEMENTWISE_MUL = 11, FULLY_CONNECTED = 12, RESIZE_BILINEAR = 13,
    RESHAPE = 14, RELU = 15, PRELU = 16, SOFTMAX = 17, QUANTIZE = 18, REQUANTIZE = 19,
    DEQUANTIZE = 20, BIAS_ADD = 21, PAD = 22, MIN = 23, MAX = 24, DEPTH2SPACE = 25,
    CLAMP = 26, BATCHNORM = 27, RESIZE_NEAREST_NEIGHBOR = 28, RELUX = 29, SIGMOID = 30,
    TANH = 31, SWISH = 32, HSWISH = 33, PERMUTE = 34, ARGMAX = 35, ARGMIN = 36,
    LEAKYRELU = 37, REDUCE = 38, LAYOUT_CONVERT = 39, LOG = 40, POW = 41, SQRT = 42,
    EXP = 43, SQUEEZE = 44, SLICE = 45, RNN = 46, UNSQUEEZE = 47, GRU = 48,
    ELEMENTWISE_DIV = 49, TRANSPOSE = 50, LSTM = 51, MATMUL = 52, GEMM = 53,
    SPACE2DEPTH = 54, LOGSOFTMAX = 55, HARDTANH = 56, MAXOUT = 57, FRAMER = 58,
    GATHER = 59, INNER_PRODUCT = 60, INPUT_NORMALIZE = 61, FEATURE_NORMALIZE = 62,
    CONSTANT = 63, FEATURE = 64, SHAPE = 65, ACCUMULATE = 66, CONV1D = 67, CLIP = 68,
    SVDRNN = 69, CONSTANT_FILL = 70, SMMOP = 71, FSTOP = 72, HMMOP = 73, CLP = 74,
    PCEN = 75, GLOBAL_AVERAGE_POOL = 76, CONSTANT_OF_SHAPE = 77, FLATTEN = 78, CAST = 79,
    RANGE = 80, NEG = 81, CUSTOM_PRELU = 82, FUSED_CONVOLUTION = 83, EXPAND = 84,
    FUSED_GEMM = 85, FUSED_ELEM_ADD = 86, FUSED_ELEM_SUB = 87, FUSED_ELEM_MUL = 88,
    FUSED_ELEM_DIV = 89, FUSED_DECONV = 90, FUSED_MAXPOOL = 91, FUSED_AVGPOOL = 92,
    FLOW_CONTROL = 93, GELU = 94, ERF = 95, SPLIT = 96, LSTM_IXO = 97, GRU_IXO = 98,
    LAYERNORM = 99, HARDSIGMOID = 100, RELU_N1_TO_1 = 101, PAD_DYNAMIC = 102,
    SLICE_DYNAMIC = 103, SQUEEZE_DYNAMIC = 104, UNSQUEEZE_DYNAMIC = 105,
    // Not an operator but the number of them, valid values being 0 to 105. An appended operator
    // would take 106, moving the count to 107 and the name table size to 109, with its name
    // inserted before the last two strings.
    ZUN_NN_OP_COUNT = 106,
};

enum zun_nn_port_type : int32_t {
    ZUN_NN_PORT_INPUT = 0,
    ZUN_NN_PORT_OUTPUT = 1,
    ZUN_NN_PORT_INVALID = 2,
};

// Values do not follow the number in the name: ZUN_NN_QUANT_TF4 is 5, after ZUN_NN_QUANT_TF64 at
// 4. Do not compare them with < to rank them.
enum zun_nn_quant_type : int32_t {
    ZUN_NN_QUANT_NONE = 0,
    ZUN_NN_QUANT_TF8 = 1,
    ZUN_NN_QUANT_TF16 = 2,
    ZUN_NN_QUANT_TF32 = 3,
    ZUN_NN_QUANT_TF64 = 4,
    ZUN_NN_QUANT_TF4 = 5,
    ZUN_NN_QUANT_INVALID = 6,
};

enum zun_nn_padding_type : int32_t {
    ZUN_NN_PADDING_NONE = 0,
    ZUN_NN_PADDING_VALID = 1,
    ZUN_NN_PADDING_SAME_UPPER = 2,
    ZUN_NN_PADDING_SAME_LOWER = 3,
    ZUN_NN_PADDING_CUSTOM = 4,
    ZUN_NN_PADDING_INVALID = 5,
};

// Numbered independently of the operators: RELU is 15 as an operator but ZUN_NN_ACT_RELU is 1, so
// converting between the two needs a mapping, not a cast.
enum zun_nn_fused_activation : int32_t {
    ZUN_NN_ACT_NONE = 0, ZUN_NN_ACT_RELU = 1, ZUN_NN_ACT_RELU1 = 2, ZUN_NN_ACT_RELU6 = 3,
    ZUN_NN_ACT_TANH = 4, ZUN_NN_ACT_SIGMOID = 5, ZUN_NN_ACT_PRELU = 6,
    ZUN_NN_ACT_CUSTOM_PRELU = 7, ZUN_NN_ACT_CLIP = 8, ZUN_NN_ACT_CLAMP = 9,
    ZUN_NN_ACT_SWISH = 10, ZUN_NN_ACT_HSWISH = 11, ZUN_NN_ACT_LEAKYRELU = 12,
    ZUN_NN_ACT_GELU = 13, ZUN_NN_ACT_EXP = 14, ZUN_NN_ACT_RELU_N1_TO_1 = 15,
    ZUN_NN_ACT_INVALID = 16,
};

enum zun_nn_data_type : int32_t {
    ZUN_NN_FLOAT32 = 0, ZUN_NN_FLOAT16 = 1, ZUN_NN_DOUBLE = 2, ZUN_NN_UINT8 = 3,
    ZUN_NN_UINT16 = 4, ZUN_NN_UINT32 = 5, ZUN_NN_UINT64 = 6, ZUN_NN_INT8 = 7,
    ZUN_NN_INT16 = 8, ZUN_NN_INT32 = 9, ZUN_NN_INT64 = 10, ZUN_NN_UINT4 = 11,
    ZUN_NN_INT4 = 12,
    // Marks a type nobody has chosen yet, and is the starting value of a constant-fill record. It
    // is no valid index into zun_data_type_table.
    ZUN_NN_DATA_TYPE_NOT_SET = 13,
};

// Sizes of the exported name tables.
constexpr int ZUN_NODE_TYPE_TABLE_SIZE = 5;
// ZUN_NN_OP_COUNT plus two: 106 operators, the count's own name and "INVALID".
constexpr int ZUN_OP_TYPE_TABLE_SIZE = 108;
constexpr int ZUN_PORT_TYPE_TABLE_SIZE = 3;
constexpr int ZUN_QUANTIZATION_TYPE_TABLE_SIZE = 6;
constexpr int ZUN_PADDING_TYPE_TABLE_SIZE = 6;
constexpr int ZUN_FUSED_ACTIVATION_TABLE_SIZE = 17;
// Covers 0 to 12 only, without an entry for the not-set value.
constexpr int ZUN_DATA_TYPE_TABLE_SIZE = 13;
constexpr int ZUN_NN_COMPILER_PROPERTIES_TABLE_SIZE = 39;

// Name tables, indexed by value. Constant-initialised, so they are complete
// before any code of the library can run.

extern const char* const zun_node_type_table[ZUN_NODE_TYPE_TABLE_SIZE];
// The extern matters: a const array at namespace scope otherwise has internal linkage, and the
// definitions would be invisible to other source files.
extern const char* const zun_op_type_table[ZUN_OP_TYPE_TABLE_SIZE];
extern const char* const zun_port_type_table[ZUN_PORT_TYPE_TABLE_SIZE];
extern const char* const zun_quantization_type_table[ZUN_QUANTIZATION_TYPE_TABLE_SIZE];
extern const char* const zun_padding_type_table[ZUN_PADDING_TYPE_TABLE_SIZE];
extern const char* const zun_fused_activation_table[ZUN_FUSED_ACTIVATION_TABLE_SIZE];
extern const char* const zun_data_type_table[ZUN_DATA_TYPE_TABLE_SIZE];
extern const char* const zun_nn_compiler_properties[ZUN_NN_COMPILER_PROPERTIES_TABLE_SIZE];


// Printers: the table name for values in range, a fixed fallback text otherwise.
std::ostream& operator<<(std::ostream& os, zun_nn_node_type& v);
// The parameter is a non-const reference, so only a modifiable variable selects this printer; the
// bare enumerator CONV2D goes to the standard integer output and prints 2.
std::ostream& operator<<(std::ostream& os, zun_nn_op_type& v);
std::ostream& operator<<(std::ostream& os, zun_nn_port_type& v);
std::ostream& operator<<(std::ostream& os, zun_nn_quant_type& v);
std::ostream& operator<<(std::ostream& os, zun_nn_padding_type& v);
std::ostream& operator<<(std::ostream& os, zun_nn_fused_activation& v);

#endif
