/*
 * Saves and reloads a framer's six fields in file order, which is not the order the members are
 * declared in. Only the last field depends on the version.
 */
#include "ir/nodes/properties/zun_nn_framer_properties.h"

#include <new>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_framer_properties::~zun_nn_framer_properties() = default;

int zun_nn_framer_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mWidth);
    status |= util::serialize(stream, mTranspose);
    status |= util::serialize(stream, mStride);
    status |= util::serialize(stream, static_cast<int32_t>(mBlockMode));
    status |= util::serialize(stream, mFramePad);
    // Written without a version test, so the file must carry a version above 205 for the reader to
    // consume it.
    status |= util::serialize(stream, mDimIndex);
    return status;
}

int zun_nn_framer_properties::deserialize(std::istream& stream, unsigned version) {
    // Read through an integer of the stored width and cast back once the reads are done.
    int32_t block_mode = static_cast<int32_t>(mBlockMode);
    int status = util::deserialize(stream, mWidth);
    status |= util::deserialize(stream, mTranspose);
    status |= util::deserialize(stream, mStride);
    status |= util::deserialize(stream, block_mode);
    status |= util::deserialize(stream, mFramePad);
    // Version 205 leaves mDimIndex alone, 206 reads it. As the last field, its absence shifts no
    // other field of the record.
    status |= zun_nn_node_op_util::deserialize_since(stream, version, LAST_VERSION_WITHOUT_DIM_INDEX, mDimIndex);
    // Any stored value is kept as it is: only the lowering interprets it.
    mBlockMode = static_cast<zun_nn_framer_block_mode>(block_mode);
    return status;
}

zun_nn_framer_properties* zun_nn_framer_properties::clone() const {
    return new (std::nothrow) zun_nn_framer_properties(*this);
}
