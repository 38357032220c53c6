#ifndef ZUN_NN_PORT_H
#define ZUN_NN_PORT_H

#include <string>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_serializer.h"

class zun_nn_node;
class zun_nn_tensor;

// One connection point of a node. An output port lists the input ports that
// consume it, an input port the output port that feeds it (the graph keeps both
// sides in step). The port holds one reference on the tensor attached to it and
// deletes the tensor when it lets go of the last reference.
class zun_nn_port : public zun_nn_serializer {
public:
    ~zun_nn_port() override = default;

    virtual zun_nn_port_type& type() = 0;
    virtual zun_nn_port_type type() const = 0;
    virtual std::string& name() = 0;
    virtual const std::string& name() const = 0;
    virtual int32_t& port_id() = 0;
    virtual int32_t port_id() const = 0;
    // Attaches a tensor (null detaches): the old one loses this port's
    // reference and is deleted when none is left; the new one gains a reference
    // and, by the owner's node type, the graph-input, constant or
    // variable-buffer flag. Always 0.
    virtual int set_tensor(zun_nn_tensor* tensor) = 0;
    virtual zun_nn_tensor* tensor() const = 0;
    virtual int set_owner(zun_nn_node* owner) = 0;
    virtual zun_nn_node* owner() const = 0;
    // The port may be left without a tensor or an edge.
    virtual bool& optional() = 0;
    virtual bool optional() const = 0;
    // Ports on the far side of this port's edges, in the order they were added.
    virtual unsigned pair_count() const = 0;
    virtual int add_pair_port(zun_nn_port* port) = 0;     // 5 for a duplicate or null
    virtual int remove_pair_port(zun_nn_port* port) = 0;  // 11 when absent
    virtual zun_nn_port* pair_port(unsigned index) const = 0;  // null past the end
};

#endif
