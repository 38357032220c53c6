#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_OFFLOAD_UTILS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_OFFLOAD_UTILS_H

#include "lowering/limits/vorn_limits.h"
#include "lowering/tiling/ixo_data_split_config.h"
#include "lowering/tiling/ixo_split_config.h"

class zun_nn_node;
class zun_nn_port;
class zun_nn_tensor;

// What every accelerator-side treatment of a matrix product (FUSED_GEMM,
// GEMM, MATMUL) asks alike: which operand is the data input and which the
// weight, the sizes M, K and N and where they sit in the tensors, the
// operands' producers, the tiling the weight-format split calculators give,
// and whether offloading a small product is worth moving its data.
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
// Tiles (ixo_split_config): the M x K list tiles the weight (rows along M,
// columns along K), the N x K list the input (rows along N); the pads of the
// last tile say how far M, N and K must grow for the accelerator.
//
// Holds no data and is never instantiated. Statuses: 0 success, 5 refused
// or missing data. Of these operations only get_gemm_dimensions logs a
// message of its own (the calculators and checkers they call log theirs).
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

    // Tensor dimension indices (get_dim_index) of M and K in the weight, of N
    // and K in the input and of M and N in the output (output logical
    // dimensions (N, M) when the input is A, (M, N) when the weight is A). An
    // index the annotations cannot locate reads -1. 5 for another op type, a
    // missing operand tensor or two constant operands; nothing written then.
    static int get_gemm_dimension_indices(const zun_nn_node& node, int& weight_m, int& weight_k, int& input_n,
                                          int& input_k, int& output_m, int& output_n);

    // 0 when a MATMUL is computed as a GEMM: inputs 0 and 1, the output and
    // a connected bias are plain matrices (rank below 3, or every leading
    // dimension 1); 2 when one is not (the product stays a MATMUL); 5
    // without input 0, input 1 or output, or for an operand of rank 0.
    static int check_matmul_for_gemm(const zun_nn_node& node);

    // The input ports of the input and of the weight. FUSED_GEMM and GEMM
    // only (MATMUL: 5); 5 as get_gemm_tensors, or for a missing port.
    static int get_gemm_ports(const zun_nn_node& node, zun_nn_port*& input, zun_nn_port*& weight);

    // The input port indices of input and weight: 1 and 0 when A is
    // constant, else 0 and 1. 5 as get_gemm_tensors.
    static int get_gemm_port_indices(const zun_nn_node& node, int& input, int& weight);

    // The producers of input ports 0 (`first`) and 1 (`second`), whichever
    // is the weight, and of input port 2 (`bias`, left as it is when that
    // port has no producer). FUSED_GEMM and GEMM only; 5 as get_gemm_tensors,
    // for a missing input port 0, 1 or 2, or an operand port without
    // producer. Written on success only.
    static int get_gemm_nodes(const zun_nn_node& node, zun_nn_node*& first, zun_nn_node*& second,
                              zun_nn_node*& bias);

    // Appends the tiles of the `type` calculator (created for the version-4
    // limits and destroyed before returning) to the two lists. 5 for another
    // op type, a missing operand or output tensor, a GEMM or FUSED_GEMM whose
    // three tensors are not all of rank 2 or whose record is not a GEMM
    // record, a non-integer operand or output type, or a refused calculator
    // type; the OR of the two statuses when the sizes or the tensors cannot
    // be read; else the calculator's status.
    static int get_splits(const zun_nn_node& node, split_config_type type, ixo_split_config_list& mxk_tiles,
                          ixo_split_config_list& nxk_tiles);

    // Whether offloading the product is worth moving its data: M x N x K
    // (64 bits) above the version-4 GEMM MAC threshold; otherwise an
    // offloadable parent (parents checked in order until one is) or a single
    // child that is offloadable or a FUSED_GEMM, every check answering 0.
    // The checker is that of `version`; without one (every version but 4) a
    // product at or below the threshold answers false, as do missing sizes or
    // limits.
    static bool surpasses_offloading_overhead(const zun_nn_node& node, vorn_version version);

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
    // Both operand tensors present and not both constant.
    static bool operands_distinguishable(const zun_nn_node& node);
    // get_gemm_tensors' checks without the tensors.
    static int check_operands(const zun_nn_node& node);
    // FUSED_GEMM or GEMM.
    static bool is_gemm(const zun_nn_node& node);
};

#endif
