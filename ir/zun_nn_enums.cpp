/*
 * Holds the text names of the shared enumerations and the stream operators that print them. Six
 * printers pass their table, the last value they may look up and a fallback text to one helper,
 * which does the range check. The data type and compiler property tables have no printer here, so
 * code that indexes them must check the range itself.
 */
#include "ir/zun_nn_enums.h"

// Position is the only link between a name and its value, so the strings must stay in enumerator
// order. Too many strings fail to compile, but too few compile and leave null pointers at the end.
const char* const zun_node_type_table[ZUN_NODE_TYPE_TABLE_SIZE] = {
    "INPUT_NODE", "OUTPUT_NODE", "OP_NODE", "CONSTANT_NODE", "INVALID",
};

// Entries 0 to 105 name operators. Entry 106 is the text of the count enumerator and entry 107 is
// "INVALID", which makes 108 in all.
const char* const zun_op_type_table[ZUN_OP_TYPE_TABLE_SIZE] = {
    "UNKNOWN", "NOP", "CONV2D", "DEPTHWISE_CONV2D", "DECONV", "DEPTHWISE_DECONV",
    "AVGPOOL", "MAXPOOL", "CONCAT", "ELEMENTWISE_ADD", "ELEMENTWISE_SUB",
    "ELEMENTWISE_MUL", "FULLY_CONNECTED", "RESIZE_BILINEAR", "RESHAPE", "RELU", "PRELU",
    "SOFTMAX", "QUANTIZE", "REQUANTIZE", "DEQUANTIZE", "BIAS_ADD", "PAD", "MIN", "MAX",
    "DEPTH2SPACE", "CLAMP", "BATCHNORM", "RESIZE_NEAREST_NEIGHBOR", "RELUX", "SIGMOID",
    "TANH", "SWISH", "HSWISH", "PERMUTE", "ARGMAX", "ARGMIN", "LEAKYRELU", "REDUCE",
    "LAYOUT_CONVERT", "LOG", "POW", "SQRT", "EXP", "SQUEEZE", "SLICE", "RNN", "UNSQUEEZE",
    "GRU", "ELEMENTWISE_DIV", "TRANSPOSE", "LSTM", "MATMUL", "GEMM", "SPACE2DEPTH",
    "LOGSOFTMAX", "HARDTANH", "MAXOUT", "FRAMER", "GATHER", "INNER_PRODUCT",
    "INPUT_NORMALIZE", "FEATURE_NORMALIZE", "CONSTANT", "FEATURE", "SHAPE", "ACCUMULATE",
    "CONV1D", "CLIP", "SVDRNN", "CONSTANT_FILL", "SMMOP", "FSTOP", "HMMOP", "CLP", "PCEN",
    "GLOBAL_AVERAGE_POOL", "CONSTANT_OF_SHAPE", "FLATTEN", "CAST", "RANGE", "NEG",
    "CUSTOM_PRELU", "FUSED_CONVOLUTION", "EXPAND", "FUSED_GEMM", "FUSED_ELEM_ADD",
    "FUSED_ELEM_SUB", "FUSED_ELEM_MUL", "FUSED_ELEM_DIV", "FUSED_DECONV", "FUSED_MAXPOOL",
    "FUSED_AVGPOOL", "FLOW_CONTROL", "GELU", "ERF", "SPLIT", "LSTM_IXO", "GRU_IXO",
    "LAYERNORM", "HARDSIGMOID", "RELU_N1_TO_1", "PAD_DYNAMIC", "SLICE_DYNAMIC",
    "SQUEEZE_DYNAMIC", "UNSQUEEZE_DYNAMIC", "ZUN_NN_OP_COUNT", "INVALID",
};

const char* const zun_port_type_table[ZUN_PORT_TYPE_TABLE_SIZE] = {
    "INPUT", "OUTPUT", "INVALID",
};

const char* const zun_quantization_type_table[ZUN_QUANTIZATION_TYPE_TABLE_SIZE] = {
    "NONE", "TF8", "TF16", "TF32", "TF64", "INVALID",
};

// These strings carry the full enumerator names, prefix included, unlike the shorter names in the
// other enumeration tables.
const char* const zun_padding_type_table[ZUN_PADDING_TYPE_TABLE_SIZE] = {
    "ZUN_NN_PADDING_NONE", "ZUN_NN_PADDING_VALID", "ZUN_NN_PADDING_SAME_UPPER",
    "ZUN_NN_PADDING_SAME_LOWER", "ZUN_NN_PADDING_CUSTOM", "INVALID",
};

// Entry 7 is spelled "CUSTOM PRELU" with a space, whereas the operator table has "CUSTOM_PRELU",
// so text from one table cannot be matched against the other.
const char* const zun_fused_activation_table[ZUN_FUSED_ACTIVATION_TABLE_SIZE] = {
    "NONE", "RELU", "RELU1", "RELU6", "TANH", "SIGMOID", "PRELU", "CUSTOM PRELU", "CLIP",
    "CLAMP", "SWISH", "HSWISH", "LEAKYRELU", "GELU", "EXP", "RELU_N1_TO_1", "INVALID",
};

// Has no "INVALID" entry: the last index is 12, and ZUN_NN_DATA_TYPE_NOT_SET (13) lies past the
// end.
const char* const zun_data_type_table[ZUN_DATA_TYPE_TABLE_SIZE] = {
    "FLOAT32", "FLOAT16", "DOUBLE", "UINT8", "UINT16", "UINT32", "UINT64", "INT8",
    "INT16", "INT32", "INT64", "UINT4", "INT4",
};

// Indexed by property position, so inserting a string in the middle renumbers all those after it.
const char* const zun_nn_compiler_properties[ZUN_NN_COMPILER_PROPERTIES_TABLE_SIZE] = {
    "ZUN_NN_COMPILE_PROP_DEBUG_LEVEL", "ZUN_NN_COMPILE_PROP_DUMP",
    "ZUN_NN_COMPILE_PROP_TRAVERSER", "ZUN_NN_COMPILE_PROP_PERLAYER",
    "IXO_CONFIG_INCREMENTAL", "IXO_CONFIG_ENABLE_INPLACE", "IXO_CONFIG_TARGET",
    "IXO_CONFIG_VORN_VERSION", "IXO_CONFIG_MODEL_SOURCE", "IXO_CONFIG_ENABLE_BN_FOLD",
    "IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD", "IXO_CONFIG_ENABLE_ANALYZER",
    "IXO_CONFIG_ENABLE_CHANNEL_ALIGN", "IXO_QUANT_STATIC_BITWIDTH",
    "IXO_QUANT_ACTIVATION_BITWIDTH", "IXO_QUANT_SYMMETRY", "IXO_CONFIG_ENABLE_IM2COL",
    "IXO_CONFIG_INCREMENTAL_START", "IXO_CONFIG_INCREMENTAL_END", "IXO_PERSIST_MEM_SIZE",
    "IXO_SCRATCH_MEM_SIZE", "IXO_CONSTANT_MEM_SIZE", "IXO_ENABLE_LAYER_FUSION",
    "IXO_CONFIG_LIMIT_Q_SCALE", "IXO_TARGET_MODEL_TYPE", "IXO_CONFIG_PER_TILE_INTERLEAVE",
    "IXO_CONFIG_MEM_PLANNING", "IXO_CONFIG_PAD_SPLIT", "IXO_CONFIG_TRAINING_AWARE",
    "IXO_CONFIG_CODE_GENERATION", "IXO_CONFIG_EXCLUDE_IO", "IXO_ENABLE_NOXEL_QUANT",
    "IXO_ENABLE_FORCE_NHWC_LAYOUT", "IXO_CONFIG_COMPRESSION_MODE",
    "IXO_CONFIG_FORCE_OFFLOAD_ALL", "IXO_CONFIG_TENSOR_BROADCAST", "IXO_CONFIG_ENABLE_ROI",
    "IXO_CONFIG_OPTIMIZATION", "IXO_CONFIG_ENABLE_ROW_ALIGN",
};

namespace {

// Prints table[v] for 0 <= v <= last_printable, the fallback text otherwise.
std::ostream& print_name(std::ostream& os, int32_t v, const char* const* table,
                         int32_t last_printable, const char* fallback) {
    // Both bounds are needed because v is signed and may hold a number with no enumerator. The
    // limit is inclusive and comes from the caller, not from the table size.
    if (v >= 0 && v <= last_printable) {
        return os << table[v];
    }
    return os << fallback;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, zun_nn_node_type& v) {
    return print_name(os, v, zun_node_type_table, VARIABLE_NODE, "INVALID zun_nn_node_type");
}

std::ostream& operator<<(std::ostream& os, zun_nn_op_type& v) {
    // The limit is 105, so 68 prints "CLIP" while 106 prints the fallback, even though the table
    // has text for 106.
    return print_name(os, v, zun_op_type_table, ZUN_NN_OP_COUNT - 1, "INVALID zun_nn_op_type");
}

std::ostream& operator<<(std::ostream& os, zun_nn_port_type& v) {
    // ZUN_NN_PORT_INVALID (2) is above the limit and gives the fallback text, not the table's
    // "INVALID".
    return print_name(os, v, zun_port_type_table, ZUN_NN_PORT_OUTPUT, "INVALID zun_nn_port_type");
}

std::ostream& operator<<(std::ostream& os, zun_nn_quant_type& v) {
    return print_name(os, v, zun_quantization_type_table, ZUN_NN_QUANT_TF4,
                      "INVALID zun_nn_quant_type");
}

std::ostream& operator<<(std::ostream& os, zun_nn_padding_type& v) {
    return print_name(os, v, zun_padding_type_table, ZUN_NN_PADDING_CUSTOM,
                      "INVALID zun_nn_padding_type");
}

std::ostream& operator<<(std::ostream& os, zun_nn_fused_activation& v) {
    return print_name(os, v, zun_fused_activation_table, ZUN_NN_ACT_RELU_N1_TO_1,
                      "INVALID zun_nn_fused_activation");
}
