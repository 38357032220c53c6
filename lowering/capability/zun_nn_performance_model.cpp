/*
 * Estimates what a node costs, as multiply-accumulates and as bytes held by its tensors.
 * get_macc_count looks the operator up in a constant table and calls the matching member function,
 * which multiplies dimensions and element counts through int_product. get_op_mem_transfer_size
 * works without the table and adds to the caller's running total. Both keep their results within
 * the int range by clamping, and no state outlives a call.
 */
#include "lowering/capability/zun_nn_performance_model.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The limits are held as int64_t so that comparisons and products with them stay in 64 bits.
constexpr int64_t kIntMin = std::numeric_limits<int>::min();
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

int64_t saturate(int64_t value) { return std::min(std::max(value, kIntMin), kIntMax); }

// A product saturated to the int range after every factor. A factor lies
// within int or uint32, so no step leaves 64 bits, and once saturated the
// product keeps the sign and saturation the exact product would have.
class int_product {
public:
    int_product& times(int64_t factor) {
        // Clamping after each step is what keeps the next multiplication in range: 100000 x 100000
        // becomes 2147483647 before another factor is applied.
        mValue = saturate(mValue * factor);
        return *this;
    }
    int value() const { return static_cast<int>(mValue); }

private:
    // Starting at 1 makes a product without factors 1, which is how an empty pooling kernel leaves
    // the element count unchanged.
    int64_t mValue = 1;
};

const zun_nn_tensor* output0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

using macc_operation = int (zun_nn_performance_model::*)(const zun_nn_node&, int&);
struct macc_row {
    zun_nn_op_type op;
    macc_operation operation;
};

// An operator missing from these rows still reports success in get_macc_count, so a newly
// supported one needs a row here to be counted.
constexpr macc_row kMaccRows[] = {
    {FUSED_CONVOLUTION, &zun_nn_performance_model::get_conv_macc},
    {FUSED_GEMM, &zun_nn_performance_model::get_gemm_macc},
    {FUSED_ELEM_ADD, &zun_nn_performance_model::get_elem_wise_macc},
    {FUSED_ELEM_SUB, &zun_nn_performance_model::get_elem_wise_macc},
    {FUSED_ELEM_MUL, &zun_nn_performance_model::get_elem_wise_macc},
    {FUSED_ELEM_DIV, &zun_nn_performance_model::get_elem_wise_macc},
    {FUSED_AVGPOOL, &zun_nn_performance_model::get_avgpool_macc},
};

}  // namespace

zun_nn_performance_model::~zun_nn_performance_model() = default;

int zun_nn_performance_model::get_macc_count(const zun_nn_node& node, int& count) {
    const zun_nn_op_type op = node.op_type();
    const macc_row* row =
        std::find_if(std::begin(kMaccRows), std::end(kMaccRows), [op](const macc_row& r) { return r.op == op; });
    return row != std::end(kMaccRows) ? (this->*(row->operation))(node, count) : ZUN_NN_SUCCESS;
}

int zun_nn_performance_model::get_op_mem_transfer_size(const zun_nn_node& node, int& size) {
    // Begins from the caller's value, so a size that was not initialised would spoil the sum. From
    // 100, a tensor of 10 elements at 4 bytes gives 140.
    int64_t total = size;
    for (zun_nn_port_type side : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        const int ports = node.port_count(side);
        for (int i = 0; i < ports; ++i) {
            const zun_nn_tensor* tensor = node.get_tensor(side, i);
            if (tensor != nullptr) {
                const int_product bytes =
                    int_product().times(tensor->num_elements()).times(tensor->storage().element_bytes);
                // The tensor's bytes are already clamped; the sum is clamped again because two int
                // values can add up to more than an int holds.
                total = saturate(total + bytes.value());
            }
        }
    }
    size = static_cast<int>(total);
    return ZUN_NN_SUCCESS;
}

int zun_nn_performance_model::get_conv_macc(const zun_nn_node& node, int& count) {
    const zun_nn_tensor* output = output0(node);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A 3 x 3 kernel with 16 input channels and 1000 output elements gives 144000.
    count = int_product()
                .times(node.get_dim(1, 3))
                .times(node.get_dim(1, 2))
                .times(node.get_dim(1, 1))
                .times(output->num_elements())
                .value();
    return ZUN_NN_SUCCESS;
}

int zun_nn_performance_model::get_gemm_macc(const zun_nn_node& node, int& count) {
    const int m = node.get_dim(0, 0);
    const int k = node.get_dim(0, 1);
    const int n = node.get_dim(1, 1);
    // Only 0 is refused; a -1 from get_dim passes this test and enters the product. For 2, 3 and 4
    // the count is 24.
    if (m == 0 || k == 0 || n == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    count = int_product().times(m).times(k).times(n).value();
    return ZUN_NN_SUCCESS;
}

int zun_nn_performance_model::get_elem_wise_macc(const zun_nn_node& node, int& count) {
    const zun_nn_tensor* output = output0(node);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A single factor still goes through int_product, so that an element count above the int range
    // is clamped.
    count = int_product().times(output->num_elements()).value();
    return ZUN_NN_SUCCESS;
}

int zun_nn_performance_model::get_avgpool_macc(const zun_nn_node& node, int& count) {
    const zun_nn_tensor* output = output0(node);
    const auto* pool = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    if (output == nullptr || pool == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int_product product;
    for (int entry : pool->kernel()) {
        // Replacing 0 by 1 keeps an unset entry from wiping out the product: kernel {3, 0} with
        // 100 output elements counts 300.
        product.times(entry != 0 ? entry : 1);
    }
    count = product.times(output->num_elements()).value();
    return ZUN_NN_SUCCESS;
}
