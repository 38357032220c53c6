#ifndef ZUN_TEST_GRAPHS_H
#define ZUN_TEST_GRAPHS_H

// Small graphs built through the factory, shared by the graph, traverser,
// matcher and clone tests. Every node that is not an output node carries a
// FLOAT32 [1, 4] tensor named "<node name>:<port>" on each output port; op
// nodes are generic nodes (NOP unless stated). Node ids are given below in
// parentheses.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor_shape.h"

struct zun_test_graph {
    std::unique_ptr<zun_nn_graph_base> graph;
    std::map<std::string, zun_nn_node*> nodes;  // by name, as built

    // The node built under that name; null if there is none.
    zun_nn_node* operator[](const std::string& name) const;
    explicit operator bool() const { return graph != nullptr; }
};

// An empty graph from the factory (null graph on failure).
zun_test_graph zun_test_empty_graph(const std::string& name = "test_graph");

// Adds a factory node with that name and id and tensors on its output ports;
// null on failure. Counts of -1 mean 1.
zun_nn_node* zun_test_add_node(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_node_type type,
                               zun_nn_op_type op = NOP, int inputs = -1, int outputs = -1);
// The graph's add_edge between named nodes.
int zun_test_connect(zun_test_graph& g, const std::string& from, int output_index, const std::string& to,
                     int input_index);

// One node of zun_test_build: a factory node with one output port and, for
// op nodes, that operator and input count (-1: the operator's default).
struct zun_test_node_desc {
    const char* name;
    int32_t id;
    zun_nn_node_type type;
    int inputs = -1;
    zun_nn_op_type op = NOP;
};
struct zun_test_edge_desc {
    const char* from;
    int output_index;
    const char* to;
    int input_index;
};
// The nodes, in list order, joined by the edges; a null graph when a node
// cannot be made or an edge cannot be added.
zun_test_graph zun_test_build(const std::string& name, const std::vector<zun_test_node_desc>& nodes,
                              const std::vector<zun_test_edge_desc>& edges);

// in(0) -> a(1) -> b(2) -> out(3)
zun_test_graph zun_test_chain();
// in(0) -> a(1); a -> b(2) and a -> c(3) from one output; b -> d(4) input 0,
// c -> d input 1; d -> out(5)
zun_test_graph zun_test_diamond();
// in(0) -> a(1) input 0; a -> b(2); b -> a input 1; b -> out(3): a and b on a
// cycle between the input and the output.
zun_test_graph zun_test_cycle();
// in(0) -> a(1) input 0; a's input 1 is optional and left unconnected;
// a -> out(2)
zun_test_graph zun_test_optional_port();
// in(0) feeds y(5) and z(3) (in that order); y -> x(9) input 0, z -> x
// input 1; x -> out(10)
zun_test_graph zun_test_xyz();
// in(0) -> a(2) input 0, constant k(1) -> a input 1; a -> out(3)
zun_test_graph zun_test_with_constant();

// One operand of zun_test_matrix_product and zun_test_single_op: its shape,
// its element type and whether a constant node (holding zero-filled data, so
// the tensor is constant) or an input node produces it; zun_test_single_op
// also gives it the quantization.
struct zun_test_operand {
    zun_nn_tensor_shape shape;
    bool constant = false;
    zun_nn_data_type type = ZUN_NN_INT8;
    zun_nn_quant quant = zun_nn_quant();
};

// A matrix product "mm"(3) of `op` (GEMM, FUSED_GEMM or MATMUL): a(1) -> mm
// input 0, b(2) -> mm input 1, with a bias a constant bias(4) -> mm input 2;
// mm -> out(5). Tensors are named after their producers ("a:0", "mm:0");
// mm's output tensor has `output`'s shape and type. Op ports 0 to 3 of mm
// carry the rank-2 identity annotation [0, 1], as shape inference would give
// a matrix. A null graph when anything cannot be made.
zun_test_graph zun_test_matrix_product(zun_nn_op_type op, const zun_test_operand& a, const zun_test_operand& b,
                                       const zun_test_operand& output, const zun_test_operand* bias = nullptr);

// One operator "op"(10) of `op` with `inputs.size()` input ports requested
// (`input_ports` when not -1; operators with fixed ports keep theirs): input
// port i is fed by "p<i>"(i + 1), a constant node for a constant operand, else
// an input node; op -> "out"(20). Tensors are named after their producers
// ("p0:0", "op:0") and take their operand's shape with the identity layout,
// type and quantization; op's output tensor is `output`'s. A null graph when
// anything cannot be made.
zun_test_graph zun_test_single_op(zun_nn_op_type op, const std::vector<zun_test_operand>& inputs,
                                  const zun_test_operand& output, int input_ports = -1);

#endif
