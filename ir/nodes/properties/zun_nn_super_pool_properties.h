#ifndef ZUN_NN_SUPER_POOL_PROPERTIES_H
#define ZUN_NN_SUPER_POOL_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_postprocess_properties.h"

// Record of a fused pooling (FUSED_MAXPOOL, FUSED_AVGPOOL): the pooling
// attributes and the post-processing folded into it.
//
// Record in graph files: the pooling record, then the post-processing block
// (read with the node record's version), nothing between them.
class zun_nn_super_pool_properties : public zun_nn_pool_properties, public zun_nn_postprocess_properties {
public:
    zun_nn_super_pool_properties() = default;
    // Fusing a plain pooling: a member-wise copy of its attributes (both
    // flags included), default post-processing.
    explicit zun_nn_super_pool_properties(const zun_nn_pool_properties& pool);
    zun_nn_super_pool_properties(const zun_nn_super_pool_properties&) = default;
    zun_nn_super_pool_properties& operator=(const zun_nn_super_pool_properties&) = default;
    ~zun_nn_super_pool_properties() override;

    // Both parts; the OR of their statuses.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_super_pool_properties* clone() const override;
};

#endif
