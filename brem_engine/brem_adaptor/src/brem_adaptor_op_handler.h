#ifndef BREM_ADAPTOR_OP_HANDLER_H
#define BREM_ADAPTOR_OP_HANDLER_H

#include <cstdint>
#include <string>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_enums.h"

class zun_nn_graph;
class zun_nn_node;

// Checks a host operation without touching any graph: 0, 1002, 1013 or 1014.
using brem_adaptor_validate_func = int32_t (*)(const BremAdaptor_OpConfig_t* op);
// Builds the IR node(s) of a host operation; the last node created, or null.
using brem_adaptor_handle_func = zun_nn_node* (*)(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);

// One row of the dispatch table.
struct adaptor_node_handles {
    brem_adaptor_validate_func validate;
    brem_adaptor_handle_func handle;
};

// The validate and handle functions of every host operator. They are reached
// as static members of brem_adaptor_to_zun, which derives from this class;
// graph inputs and outputs live in brem_adaptor_to_zun.cpp, every other
// operator in brem_adaptor_op_handler.cpp.
//
// Validators look at the host record only. Handlers create their node with
// brem_adaptor_to_zun::handle_common_node, fill its property record from the
// host properties and set shape annotations; one that fails leaves what it
// already created in the graph and returns null.
class brem_adaptor_op_handler {
public:
    // The IR op type of the node the operator's handler creates; NOP for the
    // graph inputs and outputs and for a code without a handler.
    static zun_nn_op_type ir_op_type(BremAdaptor_OpType_t code);
    // The operation's name in refusal lines: a graph input or output is
    // called INPUT or OUTPUT, as the host calls it, every other operation by
    // its op code's name in the public header without the prefix
    // ("TRANSPOSE_CONV2D"); "NOP" for a code outside the table.
    static std::string op_name(const BremAdaptor_OpConfig_t& op);
    // The refusal line of a host operation refused before its node is built.
    static void refuse(const BremAdaptor_OpConfig_t& op, const std::string& rule);
    // The refusal line of an operation whose property count is above 0 and
    // whose property array is null, after the line the check logs itself.
    static void refuse_missing_properties(const BremAdaptor_OpConfig_t& op);
    // The most properties an operation of `code` takes, as its validator
    // counts them (0 for a code that reads none or is unknown).
    static int32_t largest_property_count(BremAdaptor_OpType_t code);
    // add_node reads the whole property array before any validator: a count
    // above largest_property_count() is refused (1002, with the refusal line
    // naming node and count) so that no outside count sizes that read. Which
    // counts an operation takes below it stays the validator's rule. A count
    // no larger than the most properties any operation takes, whose array
    // gives a key the operation does not read, passes: the host counted
    // right, and the property check refuses that key by name.
    static int32_t check_property_count(const BremAdaptor_OpConfig_t& op);
    // add_node builds no node of more inputs than its validator takes: an
    // input the operation does not read would be read as another (a model
    // file's output shape as a transposed convolution's data, its size as a
    // resize's region of interest). 1013 with validate_node's count line,
    // then the refusal line naming node, the count given and taken and, for
    // an operation whose model-file form holds such an input, what to do
    // with it; 0 otherwise (fewer inputs stay the handler's and validator's
    // rule).
    static int32_t check_input_count(const BremAdaptor_OpConfig_t& op);

    // Graph inputs (code 2) and outputs (code 3).
    static int32_t validate_input(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_input(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    static int32_t validate_output(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_output(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);

    // Codes 4, 5.
    static int32_t validate_arg_max_min(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_arg_max_min(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 6.
    static int32_t validate_batchnorm(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_batchnorm(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 7.
    static int32_t validate_cast(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_cast(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 8.
    static int32_t validate_concat(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_concat(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Codes 9, 11.
    static int32_t validate_conv(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_conv(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 10.
    static int32_t validate_convert(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_convert(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Codes 12 .. 20.
    static int32_t validate_elementwise(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_elementwise(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 21.
    static int32_t validate_fully_connected(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_fully_connected(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 22.
    static int32_t validate_gather(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_gather(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 23.
    static int32_t validate_gelu(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_gelu(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Codes 25, 32, 38, 39, 44, 47.
    static int32_t validate_activation(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_activation(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Codes 26, 45.
    static int32_t validate_softmax(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_softmax(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 28.
    static int32_t validate_matmul(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_matmul(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 29.
    static int32_t validate_pad(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_pad(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Codes 30, 31.
    static int32_t validate_pool(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_pool(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Codes 33 .. 37.
    static int32_t validate_reduce(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_reduce(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 40.
    static int32_t validate_reshape(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_reshape(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Codes 41, 42, 43.
    static int32_t validate_resize(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_resize(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 46.
    static int32_t validate_strided_slice(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_strided_slice(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 48.
    static int32_t validate_transpose(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_transpose(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
    // Code 49.
    static int32_t validate_convtranspose(const BremAdaptor_OpConfig_t* op);
    static zun_nn_node* handle_convtranspose(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);
};

#endif
