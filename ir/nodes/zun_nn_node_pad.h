#ifndef ZUN_NN_NODE_PAD_H
#define ZUN_NN_NODE_PAD_H

#include <functional>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port_base.h"

// PAD: frames its input with a border whose (before, after) amounts per
// dimension live in the record, or arrive once on the optional second input
// (64-bit integers: every "before" amount, then every "after" amount).
// Ports keep their default names and ids: input 0 data, input 1 pads
// (optional), output 0. Operator ports: input 0, input 1, output 0.
// Record: zun_nn_pad_properties.
class zun_nn_node_pad : public zun_nn_node_base {
public:
    zun_nn_node_pad();
    ~zun_nn_node_pad() override;

    // Registers the ports and operator ports, attaches a default record; 0.
    int init() override;

    // While the record holds no pairs, a pads tensor on input 1 is read into
    // it (low 32 bits of each value; an odd last value is ignored; no values
    // at all leave type NONE and no pairs). Then the pair count, taken
    // modulo 256, must be 0 or the input's rank. Output extent i = input
    // extent i + before_i + after_i. Both steps run on every call.
    //  - 5: missing data or output tensor or record, a pair count that does
    //    not match, a pads block shorter than its 64-bit elements, or an
    //    extent below 0 or beyond 32 bits;
    //  - 7: input shape unknown, or pads without a valid shape or data yet.
    int infer_shape(bool& changed) override;

    // Pads the input with its quantized zero through the pad kernel. 5 for a
    // missing tensor or record, ranks that differ, or a pair count other than
    // the rank; kernel statuses unchanged.
    int forward(bool& done) override;

    // The fold of PAD and PAD_DYNAMIC: input 0 padded into output 0 with
    // the pairs of the node's pad record, once `prepare` (when given) has
    // filled them; done on success. 5 for a missing tensor or record or
    // ranks that differ (checked before `prepare` runs), or a pair count
    // other than the rank; statuses of `prepare` and of the kernel
    // unchanged.
    static int fold_padding(const zun_nn_node& node, bool& done,
                            const std::function<int(zun_nn_padding&)>& prepare = nullptr);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mPads;
    zun_nn_port_base mOutput;
};

#endif
