#ifndef ZUN_BUILDER_H
#define ZUN_BUILDER_H

#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/nodes/properties/zun_nn_multi_scalars.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_graph;
class zun_nn_node;
class zun_nn_port;
class zun_nn_tensor;

// Construction API for tools: builds a whole graph in a few calls (nodes with
// their output tensors and property records, edges, shape inference and
// default layouts) without going through the host adaptor.
//
// Every operation logs its own failures (the first word of each message is the
// operation's name) and answers with a status code or a null pointer. A node
// whose creation fails part-way is removed from its graph again. Nodes belong
// to the graph they were added to. Single-threaded: the node-id counter is not
// guarded.
class zun_builder {
public:
    // Fill of a tensor the builder creates.
    enum tensor_t : int {
        EMPTY = 0,  // a factory tensor without data ("variable data")
        ZEROS = 1,
        ONES = 2,
        RANDOM = 3,
    };

    // --- graph, tensors, edges ---------------------------------------------
    // A new graph (owned by the caller) with "graph_source" set to 5, or null.
    static zun_nn_graph* create_graph(std::string const& name);
    // A new tensor (owned by the caller), or null.
    static zun_nn_tensor* create_tensor(std::string const& name, tensor_t kind, zun_nn_tensor_shape const& shape,
                                        zun_nn_data_type type);
    // Attaches the tensor to output port `index`; 11 when there is no such port.
    static int add_tensor(zun_nn_node& node, zun_nn_tensor& tensor, int index);
    static int add_edge(zun_nn_graph& graph, zun_nn_node& from, int out_index, zun_nn_node& to, int in_index);
    static int add_edge(zun_nn_graph& graph, zun_nn_port& out, zun_nn_port& in);
    static int remove_edge(zun_nn_graph& graph, zun_nn_node& from, int out_index, zun_nn_node& to, int in_index);
    // Removes the node from the graph and deletes it.
    static int delete_node(zun_nn_graph& graph, zun_nn_node& node);
    // The process-wide node-id counter before it advances; shared by every
    // graph, starts at 0, never reset.
    static int getNodeId();

    // --- nodes: each is returned already added to the graph, or null ---------
    static zun_nn_node* create_node_custom_tensors(zun_nn_graph& graph, std::string const& name,
                                                   zun_nn_node_type node_type, zun_nn_op_type op_type, int inputs,
                                                   int outputs, std::vector<zun_nn_tensor*> const& tensors);
    // `ports` == {-1}: a tensor on every output port; otherwise on the listed ones.
    static zun_nn_node* create_node(zun_nn_graph& graph, std::string const& name, zun_nn_node_type node_type,
                                    zun_nn_op_type op_type, tensor_t kind, zun_nn_tensor_shape const& shape,
                                    int inputs, int outputs, std::vector<int> const& ports);
    static zun_nn_node* create_generic_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                            int inputs, int outputs, std::vector<int> const& ports);
    static zun_nn_node* create_input_node(zun_nn_graph& graph, zun_nn_tensor_shape const& shape,
                                          std::string const& name);
    static zun_nn_node* create_output_node(zun_nn_graph& graph, std::string const& name);
    static zun_nn_node* create_const_node(zun_nn_graph& graph, std::string const& name,
                                          zun_nn_tensor_shape const& shape, tensor_t kind, zun_nn_data_type type,
                                          zun_nn_quant const& quant);
    // Instances: long, float, signed char, unsigned char, short,
    // unsigned short, int.
    template <typename T>
    static zun_nn_node* create_const_node(zun_nn_graph& graph, std::string const& name,
                                          zun_nn_tensor_shape const& shape, std::vector<T>& values);
    static zun_nn_node* create_transpose_node(zun_nn_graph& graph, std::string const& name,
                                              zun_nn_tensor_shape const& order);
    static zun_nn_node* create_conv_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                         zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding,
                                         zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                         int group, int channel_multiplier);
    static zun_nn_node* create_deconv_node(zun_nn_graph& graph, std::string const& name,
                                           zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding,
                                           zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                           zun_nn_tensor_shape const& output_padding);
    static zun_nn_node* create_clip_node(zun_nn_graph& graph, std::string const& name,
                                         zun_nn_float_range const& range);
    static zun_nn_node* create_elemwise_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                             zun_nn_fused_activation activation,
                                             zun_nn_multi_scalars const& scalars);
    static zun_nn_node* create_pad_node(zun_nn_graph& graph, std::string const& name,
                                        zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding);
    static zun_nn_node* create_pool_node(zun_nn_graph& graph, std::string const& name, zun_nn_op_type op_type,
                                         zun_nn_shape_annotation const& annotation, zun_nn_padding const& padding,
                                         zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                         zun_nn_tensor_shape const& kernel, zun_nn_fused_activation activation,
                                         bool include_padding, bool ceil_mode);
    static zun_nn_node* create_concat_node(zun_nn_graph& graph, std::string const& name, int inputs, int axis);
    static zun_nn_node* create_framer_node(zun_nn_graph& graph, std::string const& name, int width, bool transpose,
                                           int stride, int frame_pad,
                                           zun_nn_framer_properties::zun_nn_framer_block_mode block_mode);
    static zun_nn_node* create_gemm_node(zun_nn_graph& graph, std::string const& name, bool transA, bool transB,
                                         float alpha, float beta);

    // --- property setters: fill the node's existing record; 5 when the node
    // has no record of the kind named -------------------------------------------
    static int set_transpose_properties(zun_nn_node& node, zun_nn_tensor_shape const& order);
    static int set_conv_properties(zun_nn_node& node, zun_nn_padding const& padding,
                                   zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride, int group,
                                   int channel_multiplier);
    static int set_deconv_properties(zun_nn_node& node, zun_nn_padding const& padding,
                                     zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                     zun_nn_tensor_shape const& output_padding);
    static int set_clip_properties(zun_nn_node& node, zun_nn_float_range const& range);
    static int set_elemwise_properties(zun_nn_node& node, zun_nn_fused_activation activation,
                                       zun_nn_multi_scalars const& scalars);
    static int set_pad_properties(zun_nn_node& node, zun_nn_padding padding);
    static int set_pool_properties(zun_nn_node& node, zun_nn_padding const& padding,
                                   zun_nn_tensor_shape const& dilation, zun_nn_tensor_shape const& stride,
                                   zun_nn_tensor_shape const& kernel, zun_nn_fused_activation activation,
                                   bool include_padding, bool ceil_mode);
    static int set_concat_properties(zun_nn_node& node, int axis);
    static int set_framer_properties(zun_nn_node& node, int width, bool transpose, int stride, int frame_pad,
                                     zun_nn_framer_properties::zun_nn_framer_block_mode block_mode);
    static int set_gemm_properties(zun_nn_node& node, bool transA, bool transB, float alpha, float beta);

    // --- whole graph -------------------------------------------------------
    static int infer_output_shape(zun_nn_node& node);
    // Appends the op nodes in breadth-first topological order.
    static int get_nodes_in_order(zun_nn_graph& graph, std::vector<zun_nn_node*>& list);
    static int infer_all_shapes(zun_nn_graph& graph);
    // port -1: every output port. An empty order in `layout` means identity.
    static int set_custom_layout(zun_nn_node& node, zun_nn_data_layout const& layout, int port);
    static int set_all_layouts_default(zun_nn_graph& graph);
    // infer_all_shapes, then (on success) set_all_layouts_default.
    static int finalize_graph(zun_nn_graph& graph);
};

#endif
