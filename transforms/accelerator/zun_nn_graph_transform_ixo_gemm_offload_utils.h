#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_OFFLOAD_UTILS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_OFFLOAD_UTILS_H

class zun_nn_node;
class zun_nn_tensor;

// What every accelerator-side treatment of a matrix product (FUSED_GEMM,
// GEMM, MATMUL) asks alike: which operand is the data input and which the
// weight, and the sizes M, K and N.
//
// Ports: input 0 carries operand A, input 1 operand B, input 2 the bias
// (GEMM, FUSED_GEMM) or the addend (MATMUL), output 0 the result; as op ports
// 0 = A, 1 = B, 2 = bias, 3 = output.
//
// Weight rule: the weight is the constant operand. When the tensor on input
// port 0 is constant the weight is A and the input B; in every other case
// (neither constant included) the input is A and the weight B. Operations
// that need both operand tensors refuse two constant operands.
//
// Sizes, read through the node's logical dimensions (get_dim: a GEMM's
// transA / transB exchange an operand's dimensions 0 and 1):
//   weight B:  M = B dim 1, N = A dim 0, K = A dim 1 = B dim 0
//   weight A:  M = A dim 0, N = B dim 1, K = A dim 1 = B dim 0
// So M is the weight's outer size, N the input's outer size and K the shared
// inner size; the output's logical dimensions are (N, M) when the input is A
// and (M, N) when the weight is A.
//
// Holds no data and is never instantiated. Statuses: 0 success, 5 refused
// or missing data.
class zun_nn_graph_transform_ixo_gemm_offload_utils {
public:
    zun_nn_graph_transform_ixo_gemm_offload_utils() = delete;

    // Positions of the operands and the bias, as input ports and as op ports
    // alike; the output is output port 0 and op port 3.
    static constexpr unsigned OP_PORT_A = 0;
    static constexpr unsigned OP_PORT_B = 1;
    static constexpr unsigned OP_PORT_BIAS = 2;
    static constexpr unsigned OP_PORT_OUTPUT = 3;

    // M, N and K by the table above (all three written on success only). 5
    // for another op type, no tensor on input port 0, or a size that the
    // annotations cannot locate; 5 with the error "K dimension mismatch on
    // gemm node : %s (id: %d)" (node name, id) when A's and B's K differ.
    static int get_gemm_dimensions(const zun_nn_node& node, int& m, int& n, int& k);

    // The input, weight, bias (input port 2, may be null) and output
    // tensors. Bias and output are stored before any check; input and weight
    // only on success. 5 for another op type, a missing operand or output
    // tensor, or two constant operands.
    static int get_gemm_tensors(const zun_nn_node& node, zun_nn_tensor*& input, zun_nn_tensor*& weight,
                                zun_nn_tensor*& bias, zun_nn_tensor*& output);

private:
    // The input and weight positions (0 = A, 1 = B) by the weight rule.
    struct operand_roles {
        unsigned input;
        unsigned weight;
    };

    // FUSED_GEMM, GEMM or MATMUL.
    static bool is_matrix_product(const zun_nn_node& node);
    // Whether the tensor on input port 0 (A) is constant: then A is the
    // weight.
    static bool weight_is_a(const zun_nn_node& node);
    static operand_roles roles_of(const zun_nn_node& node);
};

#endif
