#ifndef ZUN_NN_TEST_NODE_H
#define ZUN_NN_TEST_NODE_H

// Small node kinds and records for tests that need nodes without the factory
// or the operator node library.

#include <cstddef>
#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"

// A node of any node type with a fixed number of input and output ports, held
// as members the way node kinds hold them. init() registers them in order.
class zun_nn_test_node : public zun_nn_node_base {
public:
    zun_nn_test_node(zun_nn_node_type type, zun_nn_op_type op, size_t inputs, size_t outputs)
        : zun_nn_node_base(type, op),
          mInputs(inputs, zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
          mOutputs(outputs, zun_nn_port_base(ZUN_NN_PORT_OUTPUT, this)) {}

    int init() override {
        ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
        for (zun_nn_port_base& port : mInputs) {
            mInputPorts.push_back(&port);
        }
        for (zun_nn_port_base& port : mOutputs) {
            mOutputPorts.push_back(&port);
        }
        return ZUN_NN_SUCCESS;
    }

    zun_nn_port_base& input(size_t i) { return mInputs[i]; }
    zun_nn_port_base& output(size_t i) { return mOutputs[i]; }
    void set_op_ports(const std::vector<zun_nn_op_port>& op_ports) { mOpPorts = op_ports; }
    // Lets tests put broken entries (null ports) into the registered lists.
    std::vector<zun_nn_port*>& registered_inputs() { return mInputPorts; }
    std::vector<zun_nn_port*>& registered_outputs() { return mOutputPorts; }

private:
    std::vector<zun_nn_port_base> mInputs;
    std::vector<zun_nn_port_base> mOutputs;
};

// A property record with one value; clone() copies it, or fails on request.
class zun_nn_test_properties : public zun_nn_properties {
public:
    explicit zun_nn_test_properties(int value = 0, bool clone_fails = false)
        : mValue(value), mCloneFails(clone_fails) {}
    int serialize(std::ostream&) override { return ZUN_NN_SUCCESS; }
    int deserialize(std::istream&, unsigned) override { return ZUN_NN_SUCCESS; }
    zun_nn_properties* clone() const override {
        return mCloneFails ? nullptr : new zun_nn_test_properties(mValue, mCloneFails);
    }
    int value() const { return mValue; }

private:
    int mValue;
    bool mCloneFails;
};

// Joins an output port to an input port the way the graph does: both sides
// record the pairing and the input port takes the producer's tensor.
inline void zun_nn_test_connect(zun_nn_port& out, zun_nn_port& in) {
    out.add_pair_port(&in);
    in.add_pair_port(&out);
    in.set_tensor(out.tensor());
}

#endif
