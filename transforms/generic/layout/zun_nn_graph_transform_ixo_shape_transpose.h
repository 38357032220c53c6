#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SHAPE_TRANSPOSE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SHAPE_TRANSPOSE_H

#include <string>
#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Makes the shape annotations of windowed operators explicit: wherever a
// port's annotation A is not the identity, the operator gets a tensor in its
// own dimension order (shape s[A[0]], s[A[1]], ...) and a TRANSPOSE on the
// edge converts between that tensor and the original one; the annotation
// becomes the identity and the padding pairs follow the operator's order.
//
//   x [1,8,8,3] -> CONV2D "conv1" (input annotation 0,3,1,2) -> ...
//   becomes
//   x [1,8,8,3] -> TRANSPOSE "conv1_reshape_before_0" (0,3,1,2)
//               -> [1,3,8,8] -> CONV2D "conv1" (annotation 0,1,2,3) -> ...
// and on an output with the same annotation a TRANSPOSE
// "conv1_reshape_after_0" with the inverse permutation 0,2,3,1 restores the
// original tensor for the consumers. The tensor the operator now reads or
// writes keeps the original name, type and quantization; its storage order
// follows from the original one (setup_layout).
//
// Matched nodes: zun_nn_generic_patterns::shape_transpose. Ports without a
// tensor that are optional, tensors of rank below 3 and identity annotations
// are left alone, so a second run changes nothing.
//
// Statuses: 0; 5 for a missing port, tensor or node, an annotation whose
// length is not the tensor's rank or that is not a permutation of 0..rank-1,
// an empty operator-order shape, or a storage order that does not fit the
// permutation; 1 when the new tensor cannot be made; codes of the matcher,
// the annotation lookup, the graph and the helpers unchanged. The first
// failing match ends the pass; ports handled before keep their edits.
class zun_nn_graph_transform_ixo_shape_transpose : public zun_nn_graph_transform_base {
public:
    // Name "shape_transpose", info "insert shape transpose with permutation
    // for tflite/ostrale model".
    explicit zun_nn_graph_transform_ixo_shape_transpose(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The match's node: padding first, then every input port and every
    // output port in index order; the first non-zero status.
    int transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph_base& graph, bool& changed);

    // Under a non-identity annotation A of input port 0, explicit padding
    // with one pair per input dimension becomes pair k = old pair A[k]; 0
    // without record, padding interface, padding, or with another pair
    // count. 5 without input tensor or for an A that is not a permutation of
    // the pairs.
    int transform_properties_data(zun_nn_node& node);

    // One port as described above; `changed` is set once a transpose was
    // attempted, and the annotation is the identity afterwards whatever the
    // splice answered.
    int transform_edges(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_port_type type, int index, bool& changed);

    // s[A[k]] for each k, for a tensor of rank above 1; empty otherwise and
    // for an entry that is not a dimension of the tensor.
    zun_nn_tensor_shape generate_ixo_shape(const zun_nn_tensor& tensor, const zun_nn_shape_annotation& annotation);

    // The transpose permutation: A itself on an input port, its inverse
    // (perm[i] = j with A[j] = i) on an output port. 0; 5 (perm empty) when A
    // is not a permutation.
    int calculate_permute(std::vector<int>& perm, const zun_nn_shape_annotation& annotation, zun_nn_port_type type);

    // A compiler-generated TRANSPOSE named `name` with `perm`, held by the
    // graph (its id is the node default); null when it cannot be made or the
    // graph refuses it.
    zun_nn_node* create_transpose_node(zun_nn_graph_base& graph, std::string& name, const std::vector<int>& perm);

    // The storage order of the new tensor: on an output port each entry e of
    // from's order becomes perm[e]; on an input port it becomes the position
    // j with perm[j] = e. Channel block and bit width of `to` stay. 5 for an
    // empty perm or order, lengths that differ, or an entry without image.
    int setup_layout(const zun_nn_data_layout& from, const std::vector<int>& perm, zun_nn_data_layout& to,
                     zun_nn_port_type type);
};

#endif
