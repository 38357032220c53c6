#ifndef BREM_ADAPTOR_TO_ZUN_H
#define BREM_ADAPTOR_TO_ZUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_op_handler.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_enums.h"

class zun_nn_graph;
class zun_nn_node;
class zun_nn_port;
class zun_nn_tensor;

// The static core that turns the host's operation-by-operation description
// into an IR graph. Host tensors are linked only by their 32-bit id: every
// recorded port waits in the graph's pending-edge map until generate_zun
// connects producer to consumers.
//
// Node ids run 0, 1, 2, ... in creation order (the graph's node count before
// the node was made); tensor ids are the host's ids. Both are entered in the
// factory's reserved ids so that later nodes and tensors never take them.
//
// Nothing is undone on failure: nodes, tensors and recorded ports made before
// a failing step stay in the graph.
class brem_adaptor_to_zun : public brem_adaptor_op_handler {
public:
    // A new empty graph of that name (graph type 3, not yet generated); null
    // when the factory cannot make one.
    static zun_nn_graph* init(const std::string& name);
    // Erases the graph's pending edges and deletes the graph; 1004 for null
    // or a graph init did not make.
    static int32_t deinit(zun_nn_graph* graph);
    // The graph behind a live handle handed out by init; null, reported as
    // "Graph handle is empty", for any other pointer (never dereferenced).
    static zun_nn_graph* find_graph(const void* handle);

    // Dispatch through the table: the validator's status, or 0 when the
    // handler built a node; 1013 for an unknown op type or a failed handler.
    static int32_t valid_node(const BremAdaptor_OpConfig_t* op);
    static int32_t add_node(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op);

    enum func_kind : int32_t { VALID = 0, PARSE = 1 };
    // kind 0: the validate function, kind 1: the handle function (cast to
    // void (*)()); null for an unknown op type or kind.
    using any_func = void (*)();
    static any_func get_func_handle(BremAdaptor_OpType_t op_type, int32_t kind);
    // The supported op-type codes, ascending.
    static std::vector<int32_t> get_supported_ops();

    static zun_nn_node* create_zun_node(zun_nn_graph* graph, zun_nn_node_type node_type, zun_nn_op_type op_type,
                                        const std::string& name, int inputs, int outputs);
    // `weight`: the tensor is a constant weight, whose bitwidth may be
    // narrower than its data type (see brem_adaptor_helper::quant_fault).
    static zun_nn_tensor* create_zun_tensor(const BremAdaptor_Tensor_t& tensor, bool weight = false);
    // `host` is the record the port's operation gave for the tensor, kept
    // for connect_edges to compare; null records nothing to compare.
    static int32_t add_edges(zun_nn_graph* graph, uint32_t tensor_id, zun_nn_port* port,
                             const BremAdaptor_Tensor_t* host = nullptr);
    static int32_t setup_input_edge(zun_nn_graph* graph, zun_nn_node* node, uint32_t tensor_id, int i,
                                    const BremAdaptor_Tensor_t* host = nullptr);
    static int32_t setup_output_tensor(zun_nn_graph* graph, zun_nn_node* node, zun_nn_tensor* tensor, int i,
                                       const BremAdaptor_Tensor_t* host = nullptr);

    // The op node of a host operation: creates the node, a constant node for
    // each constant host input, records every input as a consumer of its id,
    // creates every output tensor and records its producer. Null on failure.
    static zun_nn_node* handle_common_node(zun_nn_graph* graph, const BremAdaptor_OpConfig_t* op,
                                           zun_nn_node_type node_type, zun_nn_op_type op_type, int inputs,
                                           int outputs);
    // A graph input (or constant, when the tensor carries data) producing the
    // tensor's id, or a graph output consuming it. Null on failure. `weight`
    // as for create_zun_tensor.
    static zun_nn_node* handle_io(zun_nn_graph* graph, const BremAdaptor_Tensor_t& tensor, bool as_input,
                                  bool weight = false);
    // Whether a constant already produces the tensor id: one given with its
    // data by an INPUT operation or at an earlier reader, which a later
    // reader names by the id alone.
    static bool produced_by_constant(const zun_nn_graph* graph, uint32_t id);

    // Called before the graph is first handed to the compiler, which edits it
    // in place: the recorded ports are dropped, and from then on
    // connect_edges and generate_zun refuse the graph with 1008 (generate_zun
    // then neither updates the graph nor writes the parsed file).
    static void release_edges(zun_nn_graph* graph);
    // Connects every recorded producer to its consumers in ascending tensor
    // id; 1008 for an id without producer or consumer, and for a consumer
    // whose record differs from the producer's (data type, shape,
    // quantization), named with both nodes and the field.
    static int32_t connect_edges(zun_nn_graph* graph);
    // Connects the edges, sets the metadata and writes the parsed graph: the
    // edge status (1008 also for a graph holding nodes of a refused
    // add_node, and for nodes on a cycle, named along it), else 1005 when
    // the parsed graph cannot be written.
    static int32_t generate_zun(zun_nn_graph* graph);
    static void set_graph_metadata(zun_nn_graph* graph);
    // Whether a generate of the graph succeeded. A failed one (an edge that
    // cannot be connected, a node of a refused add_node, a parsed file that
    // cannot be written) leaves the graph ungenerated for finalize, though
    // its type is set and the parsed file written.
    static bool generated(const zun_nn_graph* graph);
};

#endif
