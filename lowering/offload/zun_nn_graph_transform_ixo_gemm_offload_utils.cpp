/*
 * Maps the operands of a matrix product to an input and a weight, and decides from its sizes and
 * neighbours whether offloading pays off. The weight is A when A is constant and B otherwise; M is
 * then the weight's outer size, N the input's outer size and K the size they share. The getters
 * for sizes, tensors, ports and dimension indices all follow this one rule, so a change to it must
 * reach each of them. get_splits feeds the sizes and element widths to a split calculator, and
 * surpasses_offloading_overhead weighs the multiply count, then the neighbouring nodes.
 */
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

constexpr zun_nn_op_type kMatrixProducts[] = {FUSED_GEMM, GEMM, MATMUL};
// The split calculators cannot size floating-point elements.
constexpr zun_nn_data_type kFloatTypes[] = {ZUN_NN_FLOAT32, ZUN_NN_FLOAT16, ZUN_NN_DOUBLE};
// The hardware limits of the overhead test, whatever the checker's version.
constexpr vorn_version kOverheadLimitsVersion = 4;
constexpr int kMatrixRank = 2;

// Logical dimensions of a matrix operand.
constexpr int kOuterDim = 0;
// A is laid out as (rows, K) and B as (K, columns), so the shared size is A's inner but B's outer
// dimension.
constexpr int kInnerDim = 1;

bool is_float(const zun_nn_tensor& tensor) {
    return std::find(std::begin(kFloatTypes), std::end(kFloatTypes), tensor.get_data_type()) != std::end(kFloatTypes);
}

// The node feeding input port `index`, or null.
zun_nn_node* producer_of(const zun_nn_node& node, int index) {
    // Walks from the input port to the first port paired with it and returns that port's owner; an
    // absent port or pair gives null.
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, index);
    const zun_nn_port* pair = port != nullptr ? port->pair_port(0) : nullptr;
    return pair != nullptr ? pair->owner() : nullptr;
}

// Frees the calculator that get_splits obtains from ixo_data_split_config::create.
struct split_config_deleter {
    void operator()(ixo_data_split_config* config) const { delete config; }
};

// One offload check: false when it fails to run (its status goes to
// `statuses`) or the node is not offloadable.
bool offloadable(const vorn_offload& checker, const zun_nn_node& node, int& statuses) {
    bool answer = false;
    bool needs_split = false;
    const int status = checker.check_offloadable(node, answer, needs_split);
    // Statuses gather over several calls, so the caller can tell a check that failed to run from
    // one that answered no.
    statuses |= status;
    return status == ZUN_NN_SUCCESS && answer;
}

}  // namespace

using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;

bool gemm_utils::is_matrix_product(const zun_nn_node& node) {
    return std::find(std::begin(kMatrixProducts), std::end(kMatrixProducts), node.op_type()) !=
           std::end(kMatrixProducts);
}

// Looks at A alone: with two constant operands A is the weight, with none B is. Callers that
// cannot accept two constants test operands_distinguishable as well.
bool gemm_utils::weight_is_a(const zun_nn_node& node) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A);
    return a != nullptr && a->is_const();
}

gemm_utils::operand_roles gemm_utils::roles_of(const zun_nn_node& node) {
    return weight_is_a(node) ? operand_roles{OP_PORT_B, OP_PORT_A} : operand_roles{OP_PORT_A, OP_PORT_B};
}

// Writes m, n and k only on success. A constant 64 x 128 A with a 128 x 10 B gives m = 64, n = 10,
// k = 128; a 10 x 128 A with a 128 x 64 weight B gives the same three values.
int gemm_utils::get_gemm_dimensions(const zun_nn_node& node, int& m, int& n, int& k) {
    if (!is_matrix_product(node) || node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int k_of_a = node.get_dim(OP_PORT_A, kInnerDim);
    const int k_of_b = node.get_dim(OP_PORT_B, kOuterDim);
    if (k_of_a != k_of_b) {
        zun_nn_logging::error("K dimension mismatch on gemm node : %s (id: %d)", node.name().c_str(),
                              static_cast<int>(node.id()));
        return ZUN_NN_ERR_INVALID;
    }
    // The weight's outer size is its row count as A and its column count as B.
    const bool a_is_weight = weight_is_a(node);
    const int weight_outer = a_is_weight ? node.get_dim(OP_PORT_A, kOuterDim) : node.get_dim(OP_PORT_B, kInnerDim);
    const int input_outer = a_is_weight ? node.get_dim(OP_PORT_B, kInnerDim) : node.get_dim(OP_PORT_A, kOuterDim);
    // A size the annotations cannot locate reads as -1: no size to report.
    if (weight_outer < 0 || input_outer < 0 || k_of_a < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    m = weight_outer;
    n = input_outer;
    k = k_of_a;
    return ZUN_NN_SUCCESS;
}

// bias and output are written even when the call fails, input and weight only on success. bias may
// be null, while a missing output is an error.
int gemm_utils::get_gemm_tensors(const zun_nn_node& node, zun_nn_tensor*& input, zun_nn_tensor*& weight,
                                 zun_nn_tensor*& bias, zun_nn_tensor*& output) {
    bias = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_BIAS);
    output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (!is_matrix_product(node)) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A);
    zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_B);
    if (a == nullptr || b == nullptr || output == nullptr || (a->is_const() && b->is_const())) {
        return ZUN_NN_ERR_INVALID;
    }
    const operand_roles roles = roles_of(node);
    input = roles.input == OP_PORT_A ? a : b;
    weight = roles.weight == OP_PORT_A ? a : b;
    return ZUN_NN_SUCCESS;
}

bool gemm_utils::is_gemm(const zun_nn_node& node) { return node.op_type() == FUSED_GEMM || node.op_type() == GEMM; }

// Two constant operands leave no activation input to tell from the weight. Two non-constant ones
// are accepted, and B then takes the weight's role.
bool gemm_utils::operands_distinguishable(const zun_nn_node& node) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_B);
    return a != nullptr && b != nullptr && !(a->is_const() && b->is_const());
}

int gemm_utils::check_operands(const zun_nn_node& node) {
    const bool usable = is_matrix_product(node) && operands_distinguishable(node) &&
                        node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) != nullptr;
    return usable ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// Returns where each logical size sits in the real tensor shapes, not the sizes themselves. The
// outputs are written only after the operands have passed.
int gemm_utils::get_gemm_dimension_indices(const zun_nn_node& node, int& weight_m, int& weight_k, int& input_n,
                                           int& input_k, int& output_m, int& output_n) {
    if (!is_matrix_product(node) || !operands_distinguishable(node)) {
        return ZUN_NN_ERR_INVALID;
    }
    // M is the weight's outer size: A's rows, or B's columns.
    const bool a_is_weight = weight_is_a(node);
    const operand_roles roles = roles_of(node);
    const int weight_outer = a_is_weight ? kOuterDim : kInnerDim;
    const int input_outer = a_is_weight ? kInnerDim : kOuterDim;
    weight_m = node.get_dim_index(static_cast<int>(roles.weight), weight_outer);
    // Logical dimensions are 0 and 1, so 1 minus the outer one gives the K dimension.
    weight_k = node.get_dim_index(static_cast<int>(roles.weight), 1 - weight_outer);
    input_n = node.get_dim_index(static_cast<int>(roles.input), input_outer);
    input_k = node.get_dim_index(static_cast<int>(roles.input), 1 - input_outer);
    // The output's logical dimensions follow the operands: (A rows, B columns).
    output_m = node.get_dim_index(OP_PORT_OUTPUT, a_is_weight ? kOuterDim : kInnerDim);
    // A weight A of 64 x 128 times a 128 x 10 input gives a 64 x 10 output, with M outer and N
    // inner. A 10 x 128 input times a weight B of 128 x 64 gives 10 x 64, with the two swapped.
    output_n = node.get_dim_index(OP_PORT_OUTPUT, a_is_weight ? kInnerDim : kOuterDim);
    return ZUN_NN_SUCCESS;
}

// Refuses MATMUL, unlike get_gemm_port_indices. Both ports are looked up into locals first, so the
// caller's pointers change only on success.
int gemm_utils::get_gemm_ports(const zun_nn_node& node, zun_nn_port*& input, zun_nn_port*& weight) {
    if (!is_gemm(node)) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_operands(node));
    const operand_roles roles = roles_of(node);
    zun_nn_port* input_port = node.get_port(ZUN_NN_PORT_INPUT, static_cast<int>(roles.input));
    zun_nn_port* weight_port = node.get_port(ZUN_NN_PORT_INPUT, static_cast<int>(roles.weight));
    if (input_port == nullptr || weight_port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    input = input_port;
    weight = weight_port;
    return ZUN_NN_SUCCESS;
}

int gemm_utils::get_gemm_port_indices(const zun_nn_node& node, int& input, int& weight) {
    ZUN_RETURN_IF_ERROR(check_operands(node));
    const operand_roles roles = roles_of(node);
    input = static_cast<int>(roles.input);
    weight = static_cast<int>(roles.weight);
    return ZUN_NN_SUCCESS;
}

// first and second are the producers of A and B in port order, not in the order of input and
// weight. The bias port must exist, but its producer may be absent; bias then keeps the caller's
// value, so set it to null before the call.
int gemm_utils::get_gemm_nodes(const zun_nn_node& node, zun_nn_node*& first, zun_nn_node*& second,
                               zun_nn_node*& bias) {
    if (!is_gemm(node)) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_operands(node));
    if (node.get_port(ZUN_NN_PORT_INPUT, OP_PORT_BIAS) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* a = producer_of(node, OP_PORT_A);
    zun_nn_node* b = producer_of(node, OP_PORT_B);
    if (a == nullptr || b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    first = a;
    second = b;
    zun_nn_node* c = producer_of(node, OP_PORT_BIAS);
    if (c != nullptr) {
        bias = c;
    }
    return ZUN_NN_SUCCESS;
}

// Checks the node, derives M, N and K, then lets a calculator of the given type fill both tile
// lists. The lists are handed over only in the last call, so an earlier error leaves them
// unchanged.
int gemm_utils::get_splits(const zun_nn_node& node, split_config_type type, ixo_split_config_list& mxk_tiles,
                           ixo_split_config_list& nxk_tiles) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_A);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, OP_PORT_B);
    const zun_nn_tensor* y = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (!is_matrix_product(node) || a == nullptr || b == nullptr || y == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // MATMUL is exempt from the rank-2 and property tests, so its operands may have a different
    // rank.
    if (node.op_type() != MATMUL) {
        const bool matrices = a->rank() == kMatrixRank && b->rank() == kMatrixRank && y->rank() == kMatrixRank;
        if (!matrices || dynamic_cast<const zun_nn_gemm_properties*>(node.properties()) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    int m = 0;
    int n = 0;
    int k = 0;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* bias = nullptr;
    zun_nn_tensor* output = nullptr;
    const int sizes = get_gemm_dimensions(node, m, n, k);
    const int tensors = get_gemm_tensors(node, input, weight, bias, output);
    if (sizes != ZUN_NN_SUCCESS || tensors != ZUN_NN_SUCCESS) {
        // Both helpers have run by now, and the OR reports a failure of either.
        return sizes | tensors;
    }
    if (is_float(*input) || is_float(*weight) || is_float(*output)) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::unique_ptr<ixo_data_split_config, split_config_deleter> calculator(
        ixo_data_split_config::create(type));
    if (calculator == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The argument order is m, k, n, then the bit widths of weight, input and output. The sizes
    // must be set before the splits are asked for.
    ZUN_RETURN_IF_ERROR(
        calculator->set_MKN(m, k, n, weight->element_bitsize(), input->element_bitsize(), output->element_bitsize()));
    return calculator->get_MKN_splits(mxk_tiles, nxk_tiles);
}

// A large enough product is worth offloading by itself. A smaller one needs an offloadable parent,
// or a sole child that is offloadable or a FUSED_GEMM. Sizes that cannot be read and missing
// limits give false.
bool gemm_utils::surpasses_offloading_overhead(const zun_nn_node& node, vorn_version version) {
    int m = 0;
    int n = 0;
    int k = 0;
    if (get_gemm_dimensions(node, m, n, k) != ZUN_NN_SUCCESS) {
        return false;
    }
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kOverheadLimitsVersion);
    if (limits == nullptr) {
        return false;
    }
    const std::unique_ptr<vorn_offload> checker = vorn_offload::create(version);
    // In 64 bits: three sizes overflow 32 bits long before any limit, and a
    // product beyond even 64 bits is above every threshold.
    int64_t macs = 0;
    // m is widened before it is multiplied by n. Sizes of 1024, 1024 and 4096 already make 2^32,
    // which 32 bits cannot hold. An exact match with the threshold does not pass.
    const bool beyond = __builtin_mul_overflow(static_cast<int64_t>(m) * n, static_cast<int64_t>(k), &macs);
    if (beyond || macs > limits->get_gemm_mac_threshold()) {
        return true;
    }
    // Tested only now because a product above the threshold needs no checker.
    if (checker == nullptr) {
        return false;
    }
    int statuses = ZUN_NN_SUCCESS;
    bool worth = false;
    for (const zun_nn_node* parent : node.parents(-1)) {
        if (offloadable(*checker, *parent, statuses)) {
            worth = true;
            // One offloadable parent is enough, and the parents after it add no status.
            break;
        }
    }
    const zun_nn_node_list children = node.children(-1);
    // With several children, or none, only the parents count.
    if (children.size() == 1) {
        const zun_nn_node& child = *children.front();
        // The check stands first so that it runs, and records its status, for a FUSED_GEMM child
        // too.
        const bool counts = offloadable(*checker, child, statuses) || child.op_type() == FUSED_GEMM;
        worth = worth || counts;
    }
    // One failed check outweighs a positive answer, even when an offloadable parent was found.
    return statuses == ZUN_NN_SUCCESS && worth;
}

// Separates two outcomes: INVALID for a missing operand or output or an operand of rank 0 or less,
// and UNSUPPORTED when a tensor is present but does not suit a gemm.
int zun_nn_graph_transform_ixo_gemm_offload_utils::check_matmul_for_gemm(const zun_nn_node& node) {
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (a == nullptr || b == nullptr || output == nullptr || a->rank() <= 0 || b->rank() <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    // The third input is optional, so a null bias is skipped; the other three are known to be
    // non-null here.
    for (const zun_nn_tensor* tensor : {a, b, output, bias}) {
        if (tensor != nullptr && !zun_nn_tensor_util::check_valid_tensor_for_gemm(*tensor)) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    return ZUN_NN_SUCCESS;
}
