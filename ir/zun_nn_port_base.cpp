#include "ir/zun_nn_port_base.h"

#include <algorithm>

#include "ir/zun_nn_graph_edits.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// Flag a tensor gains when it is attached to a port of a node of this type.
uint32_t role_flag(zun_nn_node_type type) {
    switch (type) {
        case INPUT_NODE:
            return ZUN_NN_TENSOR_FLAG_GRAPH_INPUT;
        case CONSTANT_NODE:
            return ZUN_NN_TENSOR_FLAG_CONSTANT;
        case VARIABLE_NODE:
            return ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER;
        default:
            // The graph sets the graph-output flag when it connects an output node.
            return 0;
    }
}

}  // namespace

zun_nn_port_base::zun_nn_port_base(zun_nn_port_type type, zun_nn_node* owner)
    : mType(type), mName(type == ZUN_NN_PORT_INPUT ? "Input" : "Output"), mOwner(owner) {}

zun_nn_port_base::zun_nn_port_base(const zun_nn_port_base& other)
    : zun_nn_port(other),
      mType(other.mType),
      mName(other.mName),
      mPortId(other.mPortId),
      mOwner(other.mOwner),
      mTensor(other.mTensor),
      mOptional(other.mOptional) {
    if (mTensor != nullptr) {
        mTensor->add_ref();
    }
    for (zun_nn_port* pair : other.mPairPorts) {
        list_pair(pair);
    }
}

zun_nn_port_base& zun_nn_port_base::operator=(const zun_nn_port_base& other) {
    if (this == &other) {
        return *this;
    }
    zun_nn_graph_edits::note();
    detach_pairs();
    if (other.mTensor != nullptr) {
        other.mTensor->add_ref();  // before releasing ours: both may be the same tensor
    }
    release_tensor();
    mType = other.mType;
    mName = other.mName;
    mPortId = other.mPortId;
    mOwner = other.mOwner;
    mTensor = other.mTensor;
    mOptional = other.mOptional;
    for (zun_nn_port* pair : other.mPairPorts) {
        list_pair(pair);
    }
    return *this;
}

zun_nn_port_base::~zun_nn_port_base() {
    release_tensor();
    detach_pairs();
}

void zun_nn_port_base::release_tensor() {
    zun_nn_tensor* old = mTensor;
    mTensor = nullptr;
    if (old != nullptr && old->remove_ref() == ZUN_NN_SUCCESS && old->ref_count() == 0) {
        delete old;
    }
}

void zun_nn_port_base::list_pair(zun_nn_port* port) {
    zun_nn_graph_edits::note();
    mPairPorts.push_back(port);
    if (auto* other = dynamic_cast<zun_nn_port_base*>(port)) {
        other->mListedBy.push_back(this);
    }
}

void zun_nn_port_base::note_unlisted_by(const zun_nn_port_base* holder) {
    auto it = std::find(mListedBy.begin(), mListedBy.end(), holder);
    if (it != mListedBy.end()) {
        mListedBy.erase(it);
    }
}

void zun_nn_port_base::detach_pairs() {
    if (mPairPorts.empty() && mListedBy.empty()) {
        return;
    }
    zun_nn_graph_edits::note();
    // Every port in the pair list is alive: a port that dies drops itself from
    // the lists of every port that holds it (loop below).
    for (zun_nn_port* pair : mPairPorts) {
        if (auto* other = dynamic_cast<zun_nn_port_base*>(pair)) {
            other->note_unlisted_by(this);
        }
    }
    mPairPorts.clear();
    for (zun_nn_port_base* holder : mListedBy) {
        std::vector<zun_nn_port*>& pairs = holder->mPairPorts;
        pairs.erase(std::remove(pairs.begin(), pairs.end(), this), pairs.end());
    }
    mListedBy.clear();
}

int zun_nn_port_base::set_tensor(zun_nn_tensor* tensor) {
    if (tensor == mTensor) {
        return ZUN_NN_SUCCESS;
    }
    release_tensor();
    mTensor = tensor;
    if (tensor == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    tensor->add_ref();
    if (mOwner != nullptr) {
        tensor->flag() |= role_flag(mOwner->type());
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_port_base::set_owner(zun_nn_node* owner) {
    if (owner != mOwner) {
        zun_nn_graph_edits::note();
    }
    mOwner = owner;
    return ZUN_NN_SUCCESS;
}

unsigned zun_nn_port_base::pair_count() const { return static_cast<unsigned>(mPairPorts.size()); }

int zun_nn_port_base::add_pair_port(zun_nn_port* port) {
    if (port == nullptr || holds(port)) {
        return ZUN_NN_ERR_INVALID;
    }
    list_pair(port);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_port_base::holds(const zun_nn_port* port) const {
    // A port of this class is listed by this one exactly as often as its
    // holders name this one, so the shorter list answers: a producer that
    // feeds thousands of consumers is asked once per new consumer, whose
    // own list names its one producer.
    const auto* other = dynamic_cast<const zun_nn_port_base*>(port);
    if (other != nullptr && other->mListedBy.size() < mPairPorts.size()) {
        return std::find(other->mListedBy.begin(), other->mListedBy.end(), this) != other->mListedBy.end();
    }
    return std::find(mPairPorts.begin(), mPairPorts.end(), port) != mPairPorts.end();
}

int zun_nn_port_base::remove_pair_port(zun_nn_port* port) {
    auto it = std::find(mPairPorts.begin(), mPairPorts.end(), port);
    if (it == mPairPorts.end()) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    zun_nn_graph_edits::note();
    mPairPorts.erase(it);
    if (auto* other = dynamic_cast<zun_nn_port_base*>(port)) {
        other->note_unlisted_by(this);
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_port* zun_nn_port_base::pair_port(unsigned index) const {
    return index < mPairPorts.size() ? mPairPorts[index] : nullptr;
}

int zun_nn_port_base::serialize(std::ostream& /*stream*/) { return ZUN_NN_SUCCESS; }

int zun_nn_port_base::deserialize(std::istream& /*stream*/, unsigned /*version*/) { return ZUN_NN_SUCCESS; }
