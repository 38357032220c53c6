#ifndef ZUN_NN_TARGET_IXO_LAYER_H
#define ZUN_NN_TARGET_IXO_LAYER_H

#include <cstdint>
#include <ostream>

#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/zun_nn_target_ixo.h"

// What a target with one layer record of type Layer (a plain struct that
// starts with `ixo_op_layer_offline header`) does alike: it can always
// generate code, writes the header's `size` bytes of the record, reports the
// record's header, and frees it with the target's temporaries. The concrete
// targets add their do_process, listing and cleanup.
//
// Ownership: the layer record is owned through zun_nn_target_ixo; mLayer
// only points at it.
template <class Layer>
class zun_nn_target_ixo_layer : public zun_nn_target_ixo {
public:
    ~zun_nn_target_ixo_layer() override = default;

    // True.
    bool can_generate_code() const override { return true; }
    // The record's `size` bytes; 5 without layer record, 3 when the stream
    // fails.
    int generate_code(std::ostream& stream) override { return write_layer(stream); }
    // The record's header; null while there is no record.
    ixo_op_layer_offline* get_ixo_layer() const override { return mLayer != nullptr ? &mLayer->header : nullptr; }

protected:
    zun_nn_target_ixo_layer(zun_nn_node& node, zun_nn_compiler_internal& compiler) : zun_nn_target_ixo(node, compiler) {}

    // A fresh zero-filled record in place of any earlier one; null (and no
    // record) when memory runs out.
    Layer* make_layer() {
        mLayer = create_layer<Layer>();
        return mLayer;
    }
    // make_layer with the header filled for `op_code` (the size and variant
    // of its layer kind): the header's status; 5 without record.
    int make_header_layer(uint32_t op_code) {
        if (make_layer() == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        return fill_layer_header(mLayer->header, op_code);
    }
    // Frees the layer record and the temporaries.
    void release_layer() {
        zun_nn_target_ixo::cleanup();
        mLayer = nullptr;
    }

    Layer* mLayer = nullptr;
};

#endif
