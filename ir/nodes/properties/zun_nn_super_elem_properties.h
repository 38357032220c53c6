#ifndef ZUN_NN_SUPER_ELEM_PROPERTIES_H
#define ZUN_NN_SUPER_ELEM_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_elementwise_properties.h"
#include "ir/zun_nn_postprocess_properties.h"

// Record of a fused two-input element-wise operation (FUSED_ELEM_ADD ..
// FUSED_ELEM_DIV): the element-wise attributes and the post-processing
// folded into it.
//
// Record in graph files: the element-wise record, then the post-processing
// block (read with the node record's version), nothing between them.
class zun_nn_super_elem_properties : public zun_nn_elementwise_properties, public zun_nn_postprocess_properties {
public:
    zun_nn_super_elem_properties() = default;
    // Fusing a plain element-wise operation: its attributes, default
    // post-processing.
    explicit zun_nn_super_elem_properties(const zun_nn_elementwise_properties& elem);
    zun_nn_super_elem_properties(const zun_nn_super_elem_properties&) = default;
    zun_nn_super_elem_properties& operator=(const zun_nn_super_elem_properties&) = default;
    ~zun_nn_super_elem_properties() override;

    // Both parts; the OR of their statuses.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_super_elem_properties* clone() const override;
};

#endif
