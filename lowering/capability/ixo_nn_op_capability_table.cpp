#include "lowering/capability/ixo_nn_op_capability.h"

namespace {

constexpr dims_form VEC = DIMS_VECTOR;
constexpr dims_form NCWH = DIMS_NCWH;
constexpr dims_form NCW = DIMS_NCW;
constexpr dims_form NWC = DIMS_NWC;
constexpr dims_form CWN = DIMS_CWN;
constexpr dims_form WCN = DIMS_WCN;
constexpr dims_form ND = DIMS_ND;
constexpr dims_form NWHC = DIMS_NWHC;
constexpr dims_form HWNC = DIMS_HWNC;
constexpr dims_form CWHN = DIMS_CWHN;
constexpr dims_form C8 = DIMS_NWHC_C8;
constexpr dims_form CFULL = DIMS_NWHC_CFULL;

}  // namespace

// Port order behind the input lists: convolutions and DECONV take (input,
// weight, bias); the fused convolutions add (post-processing, 32-bit output,
// im2col buffer, update buffer); the fused pools take (input, bias,
// post-processing, 32-bit output); BATCHNORM and LAYERNORM take the data
// input and their parameter tensors.
constexpr std::array<ixo_nn_op_capability::cap_row, ixo_nn_op_capability::CAPABILITY_ROWS>
    ixo_nn_op_capability::capability_table = {{
        {CONV2D, {1, {NWHC, NWHC, VEC}, {NWHC}}},
        {CONV2D, {3, {NWHC, NWHC, VEC}, {NWHC}}},
        {CONV2D, {4, {NWHC, NWHC, VEC}, {NWHC}}},
        {CONV2D, {2, {NWHC, NWHC, VEC}, {NWHC}}},
        {CONV2D, {5, {NWC, NWC, VEC}, {NWC}}},
        {CONV2D, {6, {NWC, NWC, VEC}, {NWC}}},
        {FUSED_CONVOLUTION, {1, {NWHC, NWHC, VEC, ND, NWHC, NCWH, WCN}, {NWHC}}},
        {FUSED_CONVOLUTION, {8, {NWHC, NWHC, VEC, ND, NWHC, NCWH, WCN}, {NWHC}}},
        {FUSED_CONVOLUTION, {3, {NWHC, CWHN, VEC, ND, WCN, NCWH, NWHC}, {NWHC}}},
        {FUSED_CONVOLUTION, {4, {NWHC, NWHC, VEC, ND, NWHC, NCWH, WCN}, {NWHC}}},
        {FUSED_CONVOLUTION, {5, {NWHC, NWHC, VEC, ND, NWHC, NCWH, WCN}, {C8}}},
        {FUSED_CONVOLUTION, {6, {C8, NWHC, VEC, ND, NWHC, NCWH, WCN}, {C8}}},
        {FUSED_CONVOLUTION, {7, {CFULL, NWHC, VEC, ND, NWHC, NCWH, WCN}, {C8}}},
        {DECONV, {1, {NWHC, HWNC, VEC}, {NWHC}}},
        {DECONV, {2, {NWHC, NWHC, VEC}, {NWHC}}},
        {FUSED_DECONV, {1, {NWHC, HWNC, VEC, ND, NWHC, VEC, VEC}, {NWHC}}},
        {FUSED_DECONV, {5, {NWHC, NWHC, VEC, ND, NWHC, VEC, VEC}, {C8}}},
        {FUSED_DECONV, {6, {C8, NWHC, VEC, ND, C8, VEC, VEC}, {C8}}},
        {FUSED_DECONV, {7, {CFULL, NWHC, VEC, ND, NWHC, NCWH, WCN}, {C8}}},
        {DEPTHWISE_CONV2D, {1, {NWHC, CWHN, VEC}, {NWHC}}},
        {DEPTHWISE_CONV2D, {2, {NWHC, NWHC, VEC}, {NWHC}}},
        {DEPTHWISE_CONV2D, {6, {NWC, CWN, VEC}, {NWC}}},
        {MAXPOOL, {1, {NWHC}, {NWHC}}},
        {MAXPOOL, {2, {NWHC}, {NWHC}}},
        {MAXPOOL, {3, {C8}, {C8}}},
        {AVGPOOL, {1, {NWHC}, {NWHC}}},
        {AVGPOOL, {2, {NWHC}, {NWHC}}},
        {AVGPOOL, {3, {C8}, {C8}}},
        {GLOBAL_AVERAGE_POOL, {1, {NWHC}, {NWHC}}},
        {GLOBAL_AVERAGE_POOL, {2, {NWHC}, {NWHC}}},
        {GLOBAL_AVERAGE_POOL, {3, {C8}, {C8}}},
        {FUSED_MAXPOOL, {1, {NWHC, VEC, ND, NWHC}, {NWHC}}},
        {FUSED_MAXPOOL, {2, {C8, VEC, ND, C8}, {C8}}},
        {FUSED_AVGPOOL, {1, {NWHC, VEC, ND, NWHC}, {NWHC}}},
        {FUSED_AVGPOOL, {2, {C8, VEC, ND, C8}, {C8}}},
        {BATCHNORM, {1, {NWHC, VEC, VEC, VEC, VEC}, {NWHC}}},
        {SOFTMAX, {1, {ND}, {ND}}},
        {LOGSOFTMAX, {1, {ND}, {ND}}},
        {LAYERNORM, {1, {NCW, VEC, VEC, VEC}, {NCW}}},
    }};

namespace {

using table = std::array<ixo_nn_op_capability::cap_row, ixo_nn_op_capability::CAPABILITY_ROWS>;

// Lookups take the first row of an operator and walk on while the operator
// stays the same, so each operator's rows must stand together, and a second
// row with the same implementation number could never be reached.
constexpr bool rows_grouped_and_unique(const table& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].cap.inputs.count == 0 || rows[i].cap.outputs.count == 0) {
            return false;
        }
        for (size_t j = i + 1; j < rows.size(); ++j) {
            const bool same_op = rows[j].op == rows[i].op;
            if (same_op && (rows[j].cap.impl == rows[i].cap.impl || rows[j - 1].op != rows[i].op)) {
                return false;
            }
        }
    }
    return true;
}

static_assert(rows_grouped_and_unique(ixo_nn_op_capability::capability_table), "capability table rows");

}  // namespace
