#ifndef ZUN_NN_PORT_BASE_H
#define ZUN_NN_PORT_BASE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_port.h"

// The one implementation of zun_nn_port. Ports are members of their node and
// live exactly as long as it.
//
// A port that is destroyed releases its tensor and drops itself from the pair
// list of every port that lists it (each port remembers who lists it), so no
// pair list is left pointing at a dead port, even when an edge was only
// recorded on one side. Copying a port (node kinds fill port arrays from one
// fresh prototype) copies every field; a copy that holds a tensor takes a
// reference of its own.
class zun_nn_port_base : public zun_nn_port {
public:
    // Named "Input" or "Output" by direction, id -1, no tensor, no pairs, not optional.
    zun_nn_port_base(zun_nn_port_type type, zun_nn_node* owner);
    zun_nn_port_base(const zun_nn_port_base& other);
    zun_nn_port_base& operator=(const zun_nn_port_base& other);
    ~zun_nn_port_base() override;

    zun_nn_port_type& type() override { return mType; }
    zun_nn_port_type type() const override { return mType; }
    std::string& name() override { return mName; }
    const std::string& name() const override { return mName; }
    int32_t& port_id() override { return mPortId; }
    int32_t port_id() const override { return mPortId; }
    int set_tensor(zun_nn_tensor* tensor) override;
    zun_nn_tensor* tensor() const override { return mTensor; }
    int set_owner(zun_nn_node* owner) override;
    zun_nn_node* owner() const override { return mOwner; }
    bool& optional() override { return mOptional; }
    bool optional() const override { return mOptional; }
    unsigned pair_count() const override;
    int add_pair_port(zun_nn_port* port) override;
    int remove_pair_port(zun_nn_port* port) override;
    zun_nn_port* pair_port(unsigned index) const override;

    // A port writes no record of its own: the graph writes its edges.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;

    std::vector<zun_nn_port*> pair_ports() { return mPairPorts; }
    const std::vector<zun_nn_port*>& pair_ports() const { return mPairPorts; }

private:
    void release_tensor();
    // Whether the pair list holds `port`.
    bool holds(const zun_nn_port* port) const;
    // Empties this port's pair list and removes it from every list that holds it.
    void detach_pairs();
    // Bookkeeping of who lists whom; only between zun_nn_port_base objects.
    void list_pair(zun_nn_port* port);
    void note_unlisted_by(const zun_nn_port_base* holder);

    zun_nn_port_type mType;
    std::string mName;
    int32_t mPortId = -1;
    zun_nn_node* mOwner;
    std::vector<zun_nn_port*> mPairPorts;
    zun_nn_tensor* mTensor = nullptr;
    bool mOptional = false;
    // Ports whose pair list holds this port, once per holding entry.
    std::vector<zun_nn_port_base*> mListedBy;
};

#endif
