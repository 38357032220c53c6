/*
 * Writes epsilon in every case but reads it through a version gate, so older files with an empty
 * record still load.
 */
#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"

#include <new>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_serializer_util.h"

zun_nn_batchnorm_properties::~zun_nn_batchnorm_properties() = default;

int zun_nn_batchnorm_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mEpsilon);
}

// With version 200 nothing is read and a new record keeps 1e-5; with 201 the stored float replaces
// it.
int zun_nn_batchnorm_properties::deserialize(std::istream& stream, unsigned version) {
    return zun_nn_node_op_util::deserialize_since(stream, version, LAST_VERSION_WITHOUT_EPSILON, mEpsilon);
}

zun_nn_batchnorm_properties* zun_nn_batchnorm_properties::clone() const {
    return new (std::nothrow) zun_nn_batchnorm_properties(*this);
}
