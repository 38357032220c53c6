#ifndef ZUN_NN_NODE_BASE_H
#define ZUN_NN_NODE_BASE_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info.h"

// The common implementation of every node. Node kinds derive from it, hold
// their ports as members, and in init() call this init() first, then append
// their ports to mInputPorts / mOutputPorts (add_ports() names, numbers and
// flags them from a table of rows), fill mOpPorts and attach their property
// record (attach_default_record()).
//
// Ownership: the node deletes its property record and its target information
// when it is destroyed or when either is replaced. Its ports die with the node
// kind, each releasing its tensor and unpairing itself from the far ends of its
// edges; removing edges properly is the graph's business.
class zun_nn_node_base : public zun_nn_node {
public:
    zun_nn_node_base(zun_nn_node_type type, zun_nn_op_type op_type);
    ~zun_nn_node_base() override;

    zun_nn_node_base(const zun_nn_node_base&) = delete;
    zun_nn_node_base& operator=(const zun_nn_node_base&) = delete;

    zun_nn_node_type type() const override { return mType; }
    zun_nn_op_type op_type() const override { return mOpType; }
    uint32_t& version() override { return mVersion; }
    uint32_t version() const override { return mVersion; }
    std::string& name() override { return mName; }
    const std::string& name() const override { return mName; }
    int32_t& id() override { return mId; }
    int32_t id() const override { return mId; }
    uint32_t& flags() override { return mFlags; }
    uint32_t flags() const override { return mFlags; }

    int port_count(zun_nn_port_type type) const override;
    zun_nn_port* get_port(zun_nn_port_type type, int index) const override;
    zun_nn_tensor* get_tensor(zun_nn_port_type type, int index) const override;
    zun_nn_port* get_op_port(unsigned i) const override;
    zun_nn_tensor* get_op_tensor(unsigned i) const override;
    int port_index(zun_nn_port_type type, zun_nn_port* port) const override;
    zun_nn_properties* properties() const override { return mProperties.get(); }
    int set_properties(zun_nn_properties* properties) override;
    zun_nn_node_list children(int output_index) const override;
    zun_nn_node_list parents(int input_index) const override;
    zun_nn_node* clone() const override;

    // A negative position is refused: the get form then hands out an empty
    // scratch annotation that is not part of the node, the set form returns 5.
    zun_nn_shape_annotation& get_shape_annotation(int i) override;
    int set_shape_annotation(int i, const zun_nn_shape_annotation& annotation) override;
    int get_shape_annotation(zun_nn_port_type type, int index, zun_nn_shape_annotation& out) override;
    int set_shape_annotation(zun_nn_port_type type, int index, const zun_nn_shape_annotation& annotation) override;
    int get_dim_index(int op_port, int logical_dim) const override;
    int get_dim(int op_port, int logical_dim) const override;
    // Refuses (5) a dimension index of MAX_SET_DIM_RANK or more, which only a
    // broken annotation can produce.
    int set_dim(int op_port, int logical_dim, int value) override;

    // Copies input 0's shape to output 0 while the output's is not valid.
    int infer_shape(bool& changed) override;
    // The base folds nothing: changed = false, 2.
    int forward(bool& changed) override;
    int ready_for_inference(bool& ready) override;
    int inference_needed(bool& needed) override;
    // Empties the input and output port lists; 0.
    int init() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;

    bool& compiler_generated() override { return mCompilerGenerated; }
    bool compiler_generated() const override { return mCompilerGenerated; }
    int get_children(zun_nn_node_list& list) const override;
    int get_parents(zun_nn_node_list& list) const override;
    int set_original_op(zun_nn_op_type op) override;
    zun_nn_op_type get_original_op() const override { return mOriginalOp; }
    std::string& host_name() override { return mHostName; }
    const std::string& host_name() const override { return mHostName; }
    std::string& host_op() override { return mHostOp; }
    const std::string& host_op() const override { return mHostOp; }
    int set_target_info(zun_nn_target_info* info) override;
    zun_nn_target_info* target_info() override { return mTargetInfo.get(); }
    const zun_nn_target_info* target_info() const override { return mTargetInfo.get(); }

    const std::vector<zun_nn_op_port>& op_ports() const { return mOpPorts; }
    const std::vector<zun_nn_shape_annotation>& shape_annotations() const { return mShapeAnnotations; }

    // The attribute part of clone(): gives `copy` (a fresh node of the same
    // kind from the factory) this node's name, id, flags, version and original
    // operator, clones of its property record and target information (where
    // this node has them) and its shape annotations at the same positions. The
    // compiler-generated mark, tensors and edges are not copied. 1 when a
    // record or annotation cannot be cloned.
    int copy_attributes_to(zun_nn_node& copy) const;

    static constexpr int MAX_SET_DIM_RANK = 64;

protected:
    void set_op_type(zun_nn_op_type op_type) { mOpType = op_type; }

    // How a node kind presents one of its ports: its name, its port id and
    // whether it may stay unconnected.
    struct port_row {
        zun_nn_port* port;
        const char* name;
        int32_t id;
        bool optional;
    };
    // Gives each port its row's name, id and flag and appends it to the input
    // or the output list (by the port's direction), in row order; with
    // `operator_ports`, each is also appended to the operator ports. Called
    // from init() after the base init().
    void add_ports(std::initializer_list<port_row> rows, bool operator_ports = false);

    // Replaces the record by a default R; 1 when it cannot be made.
    template <class R>
    int attach_default_record() {
        R* record = new (std::nothrow) R();
        return record != nullptr ? set_properties(record) : ZUN_NN_ERR_FAILED;
    }

    // The shape rule of the base infer_shape() on tensors already fetched: a
    // known output is left alone (0); an input whose shape is still to come
    // gives 7; otherwise the output takes the input's shape, is marked valid
    // and `changed` is set. The input's shape is still to come when it is
    // not marked valid and, unless `wait_for_valid`, also empty.
    static int copy_input_shape(const zun_nn_tensor& input, zun_nn_tensor& output, bool wait_for_valid,
                                bool& changed);

    // The readiness of a node whose result depends only on the shapes of its
    // inputs: ready once every input port holds a tensor, constant or not;
    // otherwise "%s : Missing input tensor %d on node %s!" with
    // "ready_for_inference", ready false and 5.
    int ready_when_inputs_attached(bool& ready) const;

    zun_nn_node_type mType;
    zun_nn_op_type mOpType;
    uint32_t mVersion = ZUN_NN_NODE_VERSION;
    std::string mName;
    std::string mHostName;
    std::string mHostOp;
    int32_t mId = -1;
    uint32_t mFlags = 0;
    bool mCompilerGenerated = false;
    std::unique_ptr<zun_nn_properties> mProperties;
    std::vector<zun_nn_shape_annotation> mShapeAnnotations;  // by operator-port position
    std::vector<zun_nn_op_port> mOpPorts;                    // operands and results in operator order
    std::vector<zun_nn_port*> mInputPorts;                   // members of the node kind, not owned
    std::vector<zun_nn_port*> mOutputPorts;
    std::unique_ptr<zun_nn_target_info> mTargetInfo;
    zun_nn_op_type mOriginalOp;

private:
    const std::vector<zun_nn_port*>* ports_of(zun_nn_port_type type) const;
    // Shared walk of children()/parents() over one port's pairs.
    static void collect_pair_owners(const zun_nn_port& port, zun_nn_node_list& result);
    // Shared walk of get_children()/get_parents() over every port of a list.
    static int collect_all_pair_owners(const std::vector<zun_nn_port*>& ports, zun_nn_node_list& list);
    int find_op_port(zun_nn_port_type type, int index) const;
    // The walk of ready_for_inference() and inference_needed() over one port
    // list, in order: a missing port, or a missing tensor on a port that is
    // not optional, logs "<operation> : Missing <direction> port|tensor %d on
    // node <name>!" and gives 5; the walk ends at the first tensor that is
    // not constant, with `found` set.
    int find_non_constant(const std::vector<zun_nn_port*>& ports, const char* operation, const char* direction,
                          bool& found) const;

    zun_nn_shape_annotation mScratchAnnotation;
};

#endif
