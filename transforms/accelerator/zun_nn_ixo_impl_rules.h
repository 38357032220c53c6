#ifndef ZUN_NN_IXO_IMPL_RULES_H
#define ZUN_NN_IXO_IMPL_RULES_H

#include <cstdint>
#include <memory>

class vorn_offload;
class zun_nn_node;

// What the two implementation choosers agree on: the compiler stage of the
// fixed-point pipelines (zun_nn_compiler_graph_ixo_impl) and the transform of
// the float and training pipelines (zun_nn_graph_ixo_impl). Their number
// tables differ; the numbers below, the keeping of the offload checker, the
// meaning of "accepted" and the pointwise window test are the same in both
// and live here once. Static operations only; never instantiated.
class zun_nn_ixo_impl_rules {
public:
    zun_nn_ixo_impl_rules() = delete;

    // Implementation numbers both choosers write (their meaning depends on the
    // operator; ixo_nn_helper::is_offloaded reads them).
    static constexpr uint32_t SOFTWARE = 1;
    static constexpr uint32_t ACCELERATOR = 2;
    static constexpr uint32_t CONV_IM2COL = 3;     // CONV2D through a column buffer
    static constexpr uint32_t CONV_1X1 = 4;        // pointwise CONV2D in software
    static constexpr uint32_t CONV1D = 6;          // rank-3 input
    static constexpr uint32_t RNN_ACCELERATOR = 1;  // recurrent ops read 1 and 2 the other way round
    static constexpr uint32_t RNN_SOFTWARE = 2;

    // The accelerator version without accelerator, and the one version whose
    // offload checker exists.
    static constexpr uint32_t NO_ACCELERATOR = 0;
    static constexpr uint32_t OFFLOAD_VERSION = 4;

    // Where a chooser gets its offload checker: vorn_offload::create unless a
    // test puts another in place.
    using offload_factory = std::unique_ptr<vorn_offload> (*)(int version);

    // The checker a chooser keeps for its lifetime: made by `create` on the
    // first call with a non-zero version, kept whatever the version says
    // later. 0 when one is held or none is needed (version 0); 1 when
    // `create` gives none for this version, with the configuration's refusal
    // line naming the version key.
    static int keep_checker(std::unique_ptr<vorn_offload>& checker, uint32_t version, offload_factory create);

    // Output 0, or an input that is not a constant, holds FLOAT32, FLOAT16 or
    // DOUBLE data. The accelerator computes in fixed point: such a layer runs
    // in software whatever its shape.
    static bool computes_in_float(const zun_nn_node& node);

    // The node does not compute in float, a checker exists, its check
    // returns 0 and says offloadable. A check that cannot answer is a "no",
    // not an error.
    static bool accepts(const vorn_offload* checker, const zun_nn_node& node);

    // The window test of a convolution, read from its record and its weight
    // (input 1), n being the length of the stride list:
    //  - pointwise: the strides at n - 1 and n - 2, the dilations at n - 1 and
    //    n - 2 and the last two kernel extents all 1. The stride at n - 2 and
    //    the dilations outside the list read as 1, as does the dilation at
    //    n - 2 of a list of fewer than two entries and the second-to-last
    //    extent when there is only one. The kernel extents are the weight's
    //    entries 0 .. n + 1 other than the positions of logical dimensions 0
    //    and 1 of op port 0.
    //  - weight_short: the weight has fewer than n + 2 dimensions (pointwise
    //    is then false, no extent read).
    //  - dilations_short: a dilation list of two or more entries, yet shorter
    //    than the stride list.
    // Each chooser decides what the two shortfalls mean. 5 without a
    // convolution record, with an empty stride list or without weight.
    struct window {
        bool pointwise = false;
        bool weight_short = false;
        bool dilations_short = false;
    };
    static int test_window(const zun_nn_node& node, window& out);
};

#endif
