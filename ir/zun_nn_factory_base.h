#ifndef ZUN_NN_FACTORY_BASE_H
#define ZUN_NN_FACTORY_BASE_H

#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_unique_id.h"

class zun_nn_node_base;

// The one implementation of zun_nn_factory. zun_nn_factory::get() hands out
// the process-wide instance; a separately constructed factory has id
// allocators of its own (tests use one to start from a fresh state).
//
// Which class an operator node is built from is decided by the routing table
// of zun_nn_factory_ops.h, one row per operator.
class zun_nn_factory_base : public zun_nn_factory {
public:
    zun_nn_factory_base();
    ~zun_nn_factory_base() override;

    zun_nn_factory_base(const zun_nn_factory_base&) = delete;
    zun_nn_factory_base& operator=(const zun_nn_factory_base&) = delete;

    zun_nn_graph* create_graph(const std::string& name) override;
    zun_nn_node* create_node(zun_nn_node_type type, zun_nn_op_type op, int inputs, int outputs) override;
    zun_nn_node* create_node(const std::string& name, zun_nn_node_type type, zun_nn_op_type op, int inputs,
                             int outputs) override;
    zun_nn_tensor* create_tensor(const std::string& name, zun_nn_data_type data_type,
                                 const zun_nn_tensor_shape& shape, const zun_nn_quant& quant) override;
    zun_nn_tensor* create_tensor() override;
    int add_reserve_id(unsigned id) override;
    int reset_reserved_id() override;

    // A constructed operator node of the class the routing table names for
    // `op`, with its property record attached but neither target information
    // nor init(); owned by the caller. A count of -1 means 1. Null for an
    // operator without a class: "not supported op code" is logged, except for
    // PERMUTE, which gives null silently. A negative count (other than -1)
    // for an operator that takes counts is refused with null.
    zun_nn_node_base* create_op_node(zun_nn_op_type op, int inputs, int outputs);
    // Attaches a new default zun_nn_target_info_ixo; 5 when the node already
    // has target information (it is left as it is).
    int create_target_info(zun_nn_node_base& node);

private:
    zun_nn_unique_id mTensorIds{0};
    // Receives every reserved id as well; node ids are set by the nodes'
    // creators, so nothing draws from it.
    zun_nn_unique_id mNodeIds{0};
};

#endif
