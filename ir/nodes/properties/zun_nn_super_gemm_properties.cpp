/*
 * Stores, loads and copies the fused GEMM's record; the two base parts share one stream in turn.
 */
#include "ir/nodes/properties/zun_nn_super_gemm_properties.h"

#include <cstdint>
#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_super_gemm_properties::zun_nn_super_gemm_properties(const zun_nn_gemm_properties& gemm)
    : zun_nn_gemm_properties(gemm) {}

zun_nn_super_gemm_properties::~zun_nn_super_gemm_properties() = default;

int zun_nn_super_gemm_properties::serialize(std::ostream& stream) {
    // Two statements: the parts must be written in this order.
    const int status = zun_nn_gemm_properties::serialize(stream);
    return status | zun_nn_postprocess_properties::serialize(stream);
}

int zun_nn_super_gemm_properties::deserialize(std::istream& stream, unsigned version) {
    int status = zun_nn_gemm_properties::deserialize(stream, version);
    status |= zun_nn_postprocess_properties::deserialize(stream, version);
    // Version 203 still takes the extra uint32, 204 does not. Left unread, it would be taken as
    // the start of whatever follows the record.
    if (version <= LAST_VERSION_WITH_TRAILER) {
        uint32_t dropped = 0;
        // The value is dropped but its status counts, so a failed read here still shows in the
        // result.
        status |= zun_nn_serializer_util::deserialize(stream, dropped);
    }
    return status;
}

zun_nn_super_gemm_properties* zun_nn_super_gemm_properties::clone() const {
    return new (std::nothrow) zun_nn_super_gemm_properties(*this);
}
