#ifndef ZUN_NN_FACTORY_H
#define ZUN_NN_FACTORY_H

#include <string>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_graph;
class zun_nn_node;
class zun_nn_quant;
class zun_nn_tensor;

// The one object that creates every graph, node and tensor of the process.
// Nodes come out of it as the right class for their node and operator type,
// with their property record (where the class needs one), a default
// accelerator target annotation and their ports registered by init(); tensors
// come out with the next tensor id nobody has reserved.
//
// Everything it returns is owned by the caller: a node until a graph's
// add_node takes it, a tensor until a port takes a reference on it.
//
// Single-threaded: the id allocators are changed without locking.
class zun_nn_factory {
public:
    // The process-wide factory (a zun_nn_factory_base). Never null in
    // practice; callers still treat null as failure (status 5 or null).
    static zun_nn_factory* get();

    // A new graph with that name and its initial metadata; null when its
    // init() fails.
    virtual zun_nn_graph* create_graph(const std::string& name) = 0;
    // A ready node, or null: node type 0 input, 1 output, 3 constant,
    // 4 variable (the operator and the counts are ignored for these), 2 an
    // operator node of class by `op`. A port count of -1 means 1; the counts
    // matter only for the operators that take them (generic nodes, CONCAT,
    // MIN, MAX, SPLIT). The node's name is empty and its id the node default.
    virtual zun_nn_node* create_node(zun_nn_node_type type, zun_nn_op_type op, int inputs, int outputs) = 0;
    // The same, then the node is given `name`; null (and nothing named) when
    // the node cannot be made.
    virtual zun_nn_node* create_node(const std::string& name, zun_nn_node_type type, zun_nn_op_type op, int inputs,
                                     int outputs) = 0;
    // A new tensor (a zun_nn_tensor_base) with these properties, a valid
    // shape and the next tensor id.
    virtual zun_nn_tensor* create_tensor(const std::string& name, zun_nn_data_type data_type,
                                         const zun_nn_tensor_shape& shape, const zun_nn_quant& quant) = 0;
    // A new empty tensor (data type not set, shape not valid) with the next
    // tensor id.
    virtual zun_nn_tensor* create_tensor() = 0;
    // Keeps `id` from ever being handed to a later tensor (ids that callers
    // take from elsewhere: the host's tensor ids, ids read from a file); 0.
    virtual int add_reserve_id(unsigned id) = 0;
    // Forgets every reserved id and restarts the tensor ids at 0; tensors made
    // afterwards may receive ids that older tensors hold. 0.
    virtual int reset_reserved_id() = 0;

    virtual ~zun_nn_factory();
};

#endif
