#include "ir/nodes/zun_nn_node_batchnorm.h"

#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int kOpPortData = 0;
constexpr int kOpPortOutput = 5;
constexpr int kFirstOptionalInput = 3;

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
