// Element-wise and softmax checks of vorn_offload_v4.

#include <set>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/vorn_offload_window.h"

namespace {

// The operand pair (A, B) of a FUSED_ELEM_MUL the multiplier takes: the
// pair table, and an INT16 by INT32 product only with a scalar INT32.
int check_mul_types(const zun_nn_node& node, const zun_nn_tensor& a, const zun_nn_tensor& b, bool& ok) {
    // A refused pair leaves with a success status and ok false, while an error status means the
    // table lookup itself failed, so the caller has to test both.
    ok = false;
    std::set<std::vector<zun_nn_data_type>> pairs;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_supported_dt_combo(FUSED_ELEM_MUL, pairs));
    const zun_nn_data_type a_type = a.get_data_type();
    const zun_nn_data_type b_type = b.get_data_type();
    // The key is ordered (A, B), unlike the weight-first key of check_gemm, so swapping the two
    // types would look up a different pair.
    if (pairs.count({a_type, b_type}) == 0 ||
        (a_type == ZUN_NN_INT16 && b_type == ZUN_NN_INT32 && !b.has_one_element())) {
        zun_nn_logging::info("Input datatype to %s not supported.", node.name());
        return ZUN_NN_SUCCESS;
    }
    ok = true;
    return ZUN_NN_SUCCESS;
}

}  // namespace

int vorn_offload_v4::check_superelem(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (a == nullptr || b == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int min_elements = mLimits->get_elementwise_min_element_size();
    const int64_t a_count = a->num_elements();
    const int64_t b_count = b->num_elements();
    const bool a_single = a->has_one_element();
    const bool b_single = b->has_one_element();
    // A one-element B is exempt from the minimum, but A is not. With a minimum of 32, an A of 64
    // elements passes with a B of 1 or 64 and is turned away with a B of 16.
    if (a_count < min_elements || (!b_single && b_count < min_elements)) {
        zun_nn_logging::info(" Number of elements has to be more than %d for Elementwise Offloading.\n",
                             min_elements);
        return ZUN_NN_SUCCESS;
    }
    // Only a one-element B has to be constant; a larger B may be dynamic.
    if (b_single && !b->is_const()) {
        return refuse("dynamic scalar weight is not supported.\n");
    }
    int status = check_non_linear_activations(node, offloadable);
    if (status != ZUN_NN_SUCCESS || !offloadable) {
        return status;
    }
    // The activation check has just set offloadable to true through the same reference. Without
    // this reset, the early returns of the multiplication branch would report a refused node as
    // accepted.
    offloadable = false;

    const zun_nn_op_type op = node.op_type();
    if (op == FUSED_ELEM_MUL) {
        bool types_ok = false;
        status = check_mul_types(node, *a, *b, types_ok);
        if (status != ZUN_NN_SUCCESS || !types_ok) {
            return status;
        }
        // The pair lookup sees only A and B, so a rule that also depends on the output type needs
        // its own test after it.
        if (a->get_data_type() == ZUN_NN_INT16 && b->get_data_type() == ZUN_NN_INT8 &&
            out->get_data_type() == ZUN_NN_INT32) {
            return refuse("Fused mul with input/weight/output quantization type int16/int8/int32 cannot be offloaded.\n");
        }
    }
    if (op == FUSED_ELEM_SUB && a_single && !b_single) {
        return refuse("Fused sub with constant - vector cannot be offloaded for v4.\n");
    }
    // Equal counts are not enough: 2x8 and 4x4 both hold 16 elements but differ in shape. A
    // one-element operand on either side skips the comparison.
    if (!a_single && !b_single && (a_count != b_count || a->shape() != b->shape())) {
        return refuse("Input and Weight Tensor both have different dimensions\n");
    }
    offloadable = elementwise_offloadable(vorn_offload_window::to_int(a_count), a->element_bitsize(), b->element_bitsize(),
                                          out->element_bitsize());
    return ZUN_NN_SUCCESS;
}

// The factor is a lower bound here, not a divisor: with a factor of 16, a count of 20 passes and
// 15 fails. Limits that are not set give false, since this method does not call require_limits
// itself.
bool vorn_offload_v4::elementwise_offloadable(int count, int a_bits, int b_bits, int out_bits) const {
    return mLimits != nullptr && count >= mLimits->get_elementwise_k_factor(a_bits, b_bits, out_bits);
}

int vorn_offload_v4::check_softmax(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int K = 1;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_softmax_K(node, K));
    const int bits = input->element_bitsize();
    if (K < mLimits->get_softmax_min_element_size() || K > mLimits->get_softmax_max_element_size(bits)) {
        return ZUN_NN_SUCCESS;
    }
    // Rows of whole 16-byte lines and a multiple of 8 elements.
    const int64_t row_bytes = static_cast<int64_t>(K) * bits / 8;
    // K below 1 is stopped here because K divides the element count below. At 8 bits a K of 24
    // makes 24 bytes and fails the line rule; at 32 bits a K of 4 makes 16 bytes but fails the
    // multiple of 8.
    if (K < 1 || row_bytes % 16 != 0 || K % 8 != 0) {
        return ZUN_NN_SUCCESS;
    }
    // Everything outside the softmax length counts as rows: 384 elements with K = 64 are 6 rows.
    const int64_t rows = input->num_elements() / K;
    offloadable = rows <= mLimits->get_softmax_max_row_num();
    return ZUN_NN_SUCCESS;
}
