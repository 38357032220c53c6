#ifndef ZUN_NN_COMPILER_DUMP_IXO_H
#define ZUN_NN_COMPILER_DUMP_IXO_H

#include "compiler_interface/zun_nn_compiler_stage.h"

class zun_nn_node;

// The stage "info dump": with compile property ZUN_NN_COMPILE_PROP_PERLAYER
// set, writes "<graph name less 4 characters>_per_layer.csv" in the working
// directory, mapping each tensor of the source model to the accelerator
// layer that produces it: its layer id, its tensor index in the model
// binary, its shape and its source and accelerator layouts. The per-layer
// entries it reports are filled in as it goes. A source name that holds a
// comma, a quote or a line break is written as a quoted field (RFC 4180).
class zun_nn_compiler_dump_ixo : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_dump_ixo(zun_nn_compiler_internal& compiler);

    // dump_per_layer_csv when the property is non-zero, else 0.
    int compile(zun_nn_graph_base& graph) override;

    // 0 with nothing written for an empty per-layer list, and with only the
    // header written when there is no model binary ("No IXO generated!"
    // warning). 5 for a graph name unfit for a file (nothing written), for
    // an op node without output tensor, target, layer record or tensor
    // record, and for a model binary too short for what is read from it
    // (layer IO offset, entry offsets, counts, the first output index) or a
    // layer without outputs; the rows written before stay. 3 when the file
    // cannot be opened or written.
    int dump_per_layer_csv(zun_nn_graph_base& graph);

    // Whether the node, or a consumer on any of its outputs, is an AVGPOOL,
    // MAXPOOL, PAD, FUSED_CONVOLUTION or FUSED_DECONV: their source layout
    // is channels-last. False at the first missing consumer.
    static bool is_meaningful_op(zun_nn_node& node);
};

#endif
