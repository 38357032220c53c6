#ifndef ZUN_NN_TARGET_IXO_SUPERNODE_LAYER_H
#define ZUN_NN_TARGET_IXO_SUPERNODE_LAYER_H

#include <cstdint>
#include <ostream>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/targets/zun_nn_target_ixo_supernode_base.h"

// What every fused target does alike with its one layer record of type
// Layer (a plain struct that starts with `ixo_op_layer_offline header` and
// embeds `ixo_superlayer_prop superlayer`): it can always generate code,
// writes the record's bytes, reports the record's header, and frees it on
// cleanup. The concrete fused targets derive from it and add their
// do_process and create_supernode_layer.
//
// Ownership: the layer record is owned through zun_nn_target_ixo; mLayer
// only points at it.
template <class Layer>
class zun_nn_target_ixo_supernode_layer : public zun_nn_target_ixo_supernode_base {
public:
    ~zun_nn_target_ixo_supernode_layer() override = default;

    // True.
    bool can_generate_code() const override { return true; }
    // The record's bytes; 5 without layer record, 3 when the stream fails.
    int generate_code(std::ostream& stream) override { return write_layer(stream); }
    // The record's header; null while there is no record.
    ixo_op_layer_offline* get_ixo_layer() const override { return mLayer != nullptr ? &mLayer->header : nullptr; }
    // The base cleanup, then the layer record is freed. 0.
    int cleanup() override {
        zun_nn_target_ixo_supernode_base::cleanup();
        zun_nn_target_ixo::cleanup();
        mLayer = nullptr;
        return ZUN_NN_SUCCESS;
    }

protected:
    zun_nn_target_ixo_supernode_layer(zun_nn_node& node, zun_nn_compiler_internal& compiler)
        : zun_nn_target_ixo_supernode_base(node, compiler) {}

    // A fresh zero-filled record (replacing any earlier one) whose header
    // names `op_code`, the record's size, no extra flags, the target's index
    // and `variant`, and the superlayer record built for it (not yet copied
    // in): the ORed statuses of header and superlayer record, 5 (no record)
    // when memory runs out.
    int make_layer(uint32_t op_code, int variant) {
        mLayer = create_layer<Layer>();
        if (mLayer == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const int header = zun_nn_ixo_translation::populate_layer(get_node(), mLayer->header, op_code, sizeof(Layer),
                                                                  0, get_index(), variant);
        return header | create_superlayer_prop();
    }

    Layer* mLayer = nullptr;
};

#endif
