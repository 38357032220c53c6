#ifndef ZUN_NN_SUPER_GEMM_PROPERTIES_H
#define ZUN_NN_SUPER_GEMM_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_postprocess_properties.h"

// Record of a fused GEMM (FUSED_GEMM): the GEMM's attributes and the
// post-processing folded into it.
//
// Record in graph files: the GEMM record, then the post-processing block
// (read with the node record's version). Graphs of version 203 and older
// carry one more uint32 after the block, which is read and dropped.
class zun_nn_super_gemm_properties : public zun_nn_gemm_properties, public zun_nn_postprocess_properties {
public:
    // The last record version that ends with the dropped uint32.
    static constexpr unsigned LAST_VERSION_WITH_TRAILER = 203;

    zun_nn_super_gemm_properties() = default;
    // Fusing a plain GEMM: its attributes, default post-processing.
    explicit zun_nn_super_gemm_properties(const zun_nn_gemm_properties& gemm);
    zun_nn_super_gemm_properties(const zun_nn_super_gemm_properties&) = default;
    zun_nn_super_gemm_properties& operator=(const zun_nn_super_gemm_properties&) = default;
    ~zun_nn_super_gemm_properties() override;

    // Both parts; the OR of their statuses.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_super_gemm_properties* clone() const override;
};

#endif
