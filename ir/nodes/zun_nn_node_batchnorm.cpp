#include "ir/nodes/zun_nn_node_batchnorm.h"

#include <string>

#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int kOpPortData = 0;
constexpr int kOpPortOutput = 5;
constexpr int kFirstOptionalInput = 3;
constexpr int kFirstParameter = 1;
constexpr int kLogicalChannels = 1;

// Whether every entry names its own position (an empty list does).
bool is_identity(const zun_nn_shape_annotation& annotation) {
    for (size_t i = 0; i < annotation.order.size(); ++i) {
        if (annotation.order[i] != static_cast<int32_t>(i)) {
            return false;
        }
    }
    return true;
}

}  // namespace

zun_nn_node_batchnorm::zun_nn_node_batchnorm() : zun_nn_node_normalisation(BATCHNORM, INPUT_COUNT) {}

zun_nn_node_batchnorm::~zun_nn_node_batchnorm() = default;

int zun_nn_node_batchnorm::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    register_ports(kFirstOptionalInput);
    mOpPorts.clear();
    for (int i = 0; i < INPUT_COUNT; ++i) {
        mOpPorts.emplace_back(ZUN_NN_PORT_INPUT, i);
    }
    mOpPorts.emplace_back(ZUN_NN_PORT_OUTPUT, 0);
    return attach_default_record<zun_nn_batchnorm_properties>();
}

int zun_nn_node_batchnorm::prepare_shape(const zun_nn_tensor& input) {
    zun_nn_shape_annotation annotation = get_shape_annotation(kOpPortData);
    if (is_identity(annotation)) {
        annotation.set_default(input.rank());
    }
    ZUN_RETURN_IF_ERROR(set_shape_annotation(kOpPortData, annotation));
    return set_shape_annotation(kOpPortOutput, annotation);
}

int zun_nn_node_batchnorm::infer_shape(bool& changed) {
    ZUN_RETURN_IF_ERROR(zun_nn_node_normalisation::infer_shape(changed));
    const zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, 0);
    const int channel_dim = get_dim_index(kOpPortData, kLogicalChannels);
    if (input == nullptr || !input->valid_shape() || channel_dim < 0 || channel_dim >= input->rank()) {
        return ZUN_NN_SUCCESS;
    }
    const int64_t channels = input->shape()[static_cast<size_t>(channel_dim)];
    for (int i = kFirstParameter; i < INPUT_COUNT; ++i) {
        const zun_nn_tensor* parameter = get_tensor(ZUN_NN_PORT_INPUT, i);
        if (parameter == nullptr || !parameter->valid_shape()) {
            continue;
        }
        const int64_t values = parameter->num_elements();
        if (values != 1 && values != channels) {
            return zun_nn_refusal::invalid(
                *this, "parameter " + parameter->name() + " " + zun_nn_refusal::shape_text(parameter->shape()) +
                           " holds " + std::to_string(values) + " values for data of " + std::to_string(channels) +
                           " channels; one per channel, or one for all");
        }
    }
    return ZUN_NN_SUCCESS;
}
