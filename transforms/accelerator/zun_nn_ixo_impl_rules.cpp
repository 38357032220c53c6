/*
 * Decides whether a layer may go to the accelerator and whether a convolution's window is
 * pointwise. keep_checker fills the caller's unique_ptr with an offload checker, and accepts
 * consults that checker for one node at a time; without one it turns every node down. test_window
 * is independent of both and reads only the node's convolution record, weight shape and dimension
 * positions. No state lives here, so the checker's lifetime is the caller's affair.
 */
#include "transforms/accelerator/zun_nn_ixo_impl_rules.h"

#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_host_config_keys.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload.h"

namespace {

// The entry at `index`; 1 for an index outside the list.
int entry_or_one(const std::vector<int>& list, int index) {
    // With a single stride, index n - 2 is -1 and reads as 1, so a one-axis window passes the
    // tests for the second axis it does not have.
    return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)] : 1;
}

bool is_float(const zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return false;
    }
    const zun_nn_data_type type = tensor->get_data_type();
    return type == ZUN_NN_FLOAT32 || type == ZUN_NN_FLOAT16 || type == ZUN_NN_DOUBLE;
}

}  // namespace

int zun_nn_ixo_impl_rules::keep_checker(std::unique_ptr<vorn_offload>& checker, uint32_t version,
                                        offload_factory create) {
    if (version == NO_ACCELERATOR || checker != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // A null factory ends in the same refusal as a factory that returns nothing.
    if (create != nullptr) {
        checker = create(static_cast<int>(version));
    }
    if (checker == nullptr) {
        // A setting of the whole compile, not of a node: the host changes the
        // version it set.
        zun_nn_host_config_keys::refuse(IXO_CONFIG_VORN_VERSION, version,
                                        "implementations can be chosen only at version 0 (no accelerator) or 4, "
                                        "the version with an offload checker (5 stands for 4 in fixed-point "
                                        "models only)");
        return ZUN_NN_ERR_FAILED;
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_ixo_impl_rules::computes_in_float(const zun_nn_node& node) {
    if (is_float(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0))) {
        return true;
    }
    // Constants are passed over, so a float weight alone does not make a fixed-point layer count
    // as float.
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (input != nullptr && !input->is_const() && is_float(input)) {
            return true;
        }
    }
    return false;
}

bool zun_nn_ixo_impl_rules::accepts(const vorn_offload* checker, const zun_nn_node& node) {
    // Tested first, so the checker is not asked about a float layer.
    if (computes_in_float(node)) {
        return false;
    }
    bool offloadable = false;
    // Filled by the check but not used in the answer: a node that needs splitting is still
    // accepted if it is offloadable.
    bool needs_split = false;
    return checker != nullptr && checker->check_offloadable(node, offloadable, needs_split) == ZUN_NN_SUCCESS &&
           offloadable;
}

int zun_nn_ixo_impl_rules::test_window(const zun_nn_node& node, window& out) {
    // Clears flags left from an earlier call, so even a refused node leaves all three false.
    out = window();
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(node.properties());
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (record == nullptr || record->stride().empty() || weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int>& stride = record->stride();
    const std::vector<int>& dilation = record->dilation();
    const int n = static_cast<int>(stride.size());
    // Three strides with two dilations set the flag; three strides with one dilation or none do
    // not.
    out.dilations_short = dilation.size() >= 2 && dilation.size() < stride.size();
    // The kernel extents lie among the weight's first n + 2 entries.
    if (weight->shape().size() < static_cast<size_t>(n) + 2) {
        out.weight_short = true;
        return ZUN_NN_SUCCESS;
    }
    // These positions come from op port 0 but are applied to the weight's shape, so the weight
    // must keep its two non-kernel dimensions at the same places. For n = 2, shape {64, 1, 1, 32}
    // with positions 0 and 3 leaves the extents {1, 1}.
    const int batch_position = node.get_dim_index(0, 0);
    const int channel_position = node.get_dim_index(0, 1);
    std::vector<int> extents;
    for (int p = 0; p < n + 2; ++p) {
        if (p != batch_position && p != channel_position) {
            extents.push_back(weight->shape()[static_cast<size_t>(p)]);
        }
    }
    // n + 2 >= 3 positions of which at most two are skipped.
    const int last_extent = extents.back();
    const int previous_extent = extents.size() < 2 ? 1 : extents[extents.size() - 2];
    const int previous_dilation = dilation.size() < 2 ? 1 : entry_or_one(dilation, n - 2);
    // Strides {1, 1}, no dilations and extents {1, 1} give true; strides {2, 1} fail on the entry
    // at n - 2.
    out.pointwise = stride[static_cast<size_t>(n) - 1] == 1 && entry_or_one(stride, n - 2) == 1 &&
                    entry_or_one(dilation, n - 1) == 1 && previous_dilation == 1 && last_extent == 1 &&
                    previous_extent == 1;
    return ZUN_NN_SUCCESS;
}
