#ifndef ZUN_NN_REQUANT_UTIL_H
#define ZUN_NN_REQUANT_UTIL_H

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "lowering/limits/vorn_limits.h"

class zun_nn_compiler_internal;
class zun_nn_graph;

// What the requantization transforms do alike. Static operations only; never
// instantiated, no state.
class zun_nn_requant_util {
public:
    zun_nn_requant_util() = delete;

    // IXO_CONFIG_VORN_VERSION of the compiler, as read (0 stays 0); 5
    // without compiler. `version` is written on success only.
    static int read_version(const zun_nn_compiler_internal* compiler, vorn_version& version);

    // Output `output` of the node is retyped to `quant` and `data_type`; with `keep_consumers` a QUANTIZE "requant_after"
    // carrying the former record follows it, so its consumers keep reading
    // what they read before. 5 without tensor; the insertion's status.
    // Whether a value requantized to `first` and then to `second` comes out
    // within one step of `second` of the same value requantized to `second`
    // alone, so that the first requantization may be dropped: both records
    // per-tensor and quantized with a positive finite scale, first's real
    // range (qmin + offset) x scale .. (qmax + offset) x scale holds
    // second's (first clamps nothing second would keep), and first's scale
    // is not coarser than second's. False wherever that cannot be shown.
    static bool first_covers_second(const zun_nn_quant& first, const zun_nn_quant& second);

    static int retype_output(zun_nn_graph& graph, zun_nn_node& node, int output, const zun_nn_quant& quant,
                             zun_nn_data_type data_type, bool keep_consumers);
};

#endif
