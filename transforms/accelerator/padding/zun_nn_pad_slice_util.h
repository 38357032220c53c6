#ifndef ZUN_NN_PAD_SLICE_UTIL_H
#define ZUN_NN_PAD_SLICE_UTIL_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"

class zun_nn_compiler_internal;
class zun_nn_graph;
class zun_nn_node;
class zun_nn_padding_interface;
class zun_nn_slice_properties;
class zun_nn_tensor;
struct zun_nn_padding;
struct zun_nn_slice_vectors;

// What the pad and slice fitting transforms (channel alignment, pad folding
// and merging, channel slice/pad folding, the offload padding search) ask and
// do alike. Static operations only; never instantiated, no state.
class zun_nn_pad_slice_util {
public:
    zun_nn_pad_slice_util() = delete;

    // The node's padding record (PAD, convolution or pool); null without.
    static zun_nn_padding_interface* padding_of(const zun_nn_node& node);
    // The node's slice record; null without.
    static zun_nn_slice_properties* slice_record_of(const zun_nn_node& node);

    // The padding of a node that may have no record: a node without one
    // counts as unpadded.
    static bool has_padding(const zun_nn_node& node);

    // A slice record fit to read against a tensor of `rank` dimensions: the
    // four lists of one length and every axis in 0 .. rank - 1. 5 otherwise.
    static int check_slice_vectors(const zun_nn_slice_vectors& vectors, int rank);

    // Takes a PAD out of the data path and the graph: the constant feeding
    // its input 1 goes first (its failure is returned, nothing else
    // changed), then the PAD is bypassed and removed with its edges.
    static int remove_pad_node(zun_nn_graph& graph, zun_nn_node& pad);

    // Grows dimension `logical_dim` of the tensor on op port `op_port`, at
    // the tensor dimension the node's annotation gives, by `by`. 5 without
    // tensor, for an index outside the tensor, or a size outside 0 .. INT32_MAX
    // (nothing changed then).
    static int grow_dim(zun_nn_node& node, int op_port, int logical_dim, int by);
    // The same for tensor dimension `index` of a tensor.
    static int grow_tensor_dim(zun_nn_tensor& tensor, int index, int by);

    // The bias and post-processing tensors of a node grow in place: a
    // constant another node also reads is first given to this node as a
    // private copy, so the other reader keeps its channel count and values
    // (the weight gets its own PAD instead). Status of the copy.
    static int own_grown_constants(zun_nn_graph& graph, zun_nn_node& node);

    // Runs `visit` (a callable taking zun_nn_node& and giving a status) on
    // every padded windowed operator (zun_nn_helper::get_pad_related_nodes),
    // in order. The listing's failure, 5 for a null entry, or the first
    // failing visit ends the walk with its status.
    template <class Visit>
    static int for_each_pad_related(const zun_nn_graph& graph, Visit visit) {
        std::vector<zun_nn_node*> nodes;
        ZUN_RETURN_IF_ERROR(zun_nn_helper::get_pad_related_nodes(graph, nodes));
        for (zun_nn_node* node : nodes) {
            if (node == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            ZUN_RETURN_IF_ERROR(visit(*node));
        }
        return ZUN_NN_SUCCESS;
    }

    // Whether the compile targets a fixed-point model (option 24 non-zero)
    // on accelerator version 2 or above (option 7, written to `version`),
    // the models channel alignment and the padding search work on. 5 without
    // compiler.
    static int read_offload_target(const zun_nn_compiler_internal* compiler, bool& fits, uint32_t& version);

    // The op port of the node's output: 3 for convolutions, 1 for pools; 2
    // for another op (op_port unchanged).
    static int output_op_port(const zun_nn_node& node, int& op_port);
};

#endif
