/*
 * Implements what node kinds share: port lookup, walking to neighbouring nodes, cloning, shape
 * annotations, default inference steps and the node record. Ports sit in an input and an output
 * list, and operator ports are (direction, index) pairs that lead back into those lists. A shape
 * annotation belongs to the operator port at the same position and maps logical dimensions to
 * tensor dimensions, which the dimension accessors rely on. Neighbours are not stored but worked
 * out on each call from the owners of the paired ports. Ports have to be registered through
 * add_ports() before lookups or traversals find anything.
 */
#include "ir/zun_nn_node_base.h"

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_set>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_edits.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// Appends pair owners to a list, each once, in the order first met. Most
// nodes have a handful of neighbours, so a look through the ones appended so
// far beats a hash set and its allocation on every traversal; past a wide
// fan-out the owners go into a set, which keeps the walk linear.
class owner_appender {
public:
    // Remembers where the caller's list ended. Duplicates are looked for only past that point, so
    // a node the list already held can be appended once more.
    explicit owner_appender(zun_nn_node_list& list) : mList(list), mFirst(list.size()) {}

    void add(zun_nn_node* owner) {
        // A non-empty set means the walk has switched to hashing; from then on the set alone
        // decides whether an owner is new.
        if (!mSeen.empty()) {
            if (mSeen.insert(owner).second) {
                mList.push_back(owner);
            }
            return;
        }
        // Worked out afresh on each call, because a push_back() may move the list's storage and
        // leave an older iterator dangling.
        const auto appended = mList.begin() + static_cast<std::ptrdiff_t>(mFirst);
        if (std::find(appended, mList.end(), owner) != mList.end()) {
            return;
        }
        mList.push_back(owner);
        // The 17th distinct owner triggers the switch. All 17 go into the set at once, since an
        // owner left out would be appended a second time when met again.
        if (mList.size() - mFirst > kScanLimit) {
            mSeen.insert(mList.begin() + static_cast<std::ptrdiff_t>(mFirst), mList.end());
        }
    }

private:
    static constexpr size_t kScanLimit = 16;
    zun_nn_node_list& mList;
    size_t mFirst;
    std::unordered_set<const zun_nn_node*> mSeen;
};

// Annotation list of a node record: uint32 count, then that many lists of
// int32. The list is rebuilt as the annotations arrive, so a count running
// past the end of the stream costs no more than the bytes that are there.
int read_annotations(std::istream& stream, std::vector<zun_nn_shape_annotation>& annotations) {
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_serializer_util::deserialize(stream, count));
    // Cleared only once the count has been read, so a stream that ends before it leaves the old
    // annotations in place. A failure further on leaves the entries read so far.
    annotations.clear();
    try {
        for (uint32_t i = 0; i < count; ++i) {
            zun_nn_shape_annotation annotation;
            ZUN_RETURN_IF_ERROR(zun_nn_serializer_util::deserialize(stream, annotation.order));
            annotations.push_back(std::move(annotation));
        }
    } catch (const std::bad_alloc&) {
        return ZUN_NN_ERR_IO;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_base::zun_nn_node_base(zun_nn_node_type type, zun_nn_op_type op_type)
    : mType(type), mOpType(op_type), mOriginalOp(op_type) {}

zun_nn_node_base::~zun_nn_node_base() = default;

// Gives null for a type that is neither input nor output; port_count() and port_index() turn that
// into -1, get_port() into null.
const std::vector<zun_nn_port*>* zun_nn_node_base::ports_of(zun_nn_port_type type) const {
    switch (type) {
        case ZUN_NN_PORT_INPUT:
            return &mInputPorts;
        case ZUN_NN_PORT_OUTPUT:
            return &mOutputPorts;
        default:
            return nullptr;
    }
}

int zun_nn_node_base::port_count(zun_nn_port_type type) const {
    const std::vector<zun_nn_port*>* ports = ports_of(type);
    return ports != nullptr ? static_cast<int>(ports->size()) : -1;
}

zun_nn_port* zun_nn_node_base::get_port(zun_nn_port_type type, int index) const {
    const std::vector<zun_nn_port*>* ports = ports_of(type);
    // The sign is tested before the cast, as a negative index would become a huge unsigned value.
    if (ports == nullptr || index < 0 || static_cast<size_t>(index) >= ports->size()) {
        return nullptr;
    }
    return (*ports)[index];
}

zun_nn_tensor* zun_nn_node_base::get_tensor(zun_nn_port_type type, int index) const {
    zun_nn_port* port = get_port(type, index);
    return port != nullptr ? port->tensor() : nullptr;
}

zun_nn_port* zun_nn_node_base::get_op_port(unsigned i) const {
    if (i >= mOpPorts.size()) {
        return nullptr;
    }
    // The pair is resolved on each call, so the result is whatever port now stands at that
    // position, or null when the position no longer exists.
    return get_port(mOpPorts[i].first, mOpPorts[i].second);
}

zun_nn_tensor* zun_nn_node_base::get_op_tensor(unsigned i) const {
    zun_nn_port* port = get_op_port(i);
    return port != nullptr ? port->tensor() : nullptr;
}

int zun_nn_node_base::port_index(zun_nn_port_type type, zun_nn_port* port) const {
    const std::vector<zun_nn_port*>* ports = ports_of(type);
    if (ports == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < ports->size(); ++i) {
        if ((*ports)[i] == port) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int zun_nn_node_base::set_properties(zun_nn_properties* properties) {
    // Setting the record the node already holds must do nothing: reset() with the same pointer
    // would delete the record and keep a pointer to it.
    if (properties != mProperties.get()) {
        mProperties.reset(properties);
    }
    return ZUN_NN_SUCCESS;
}

// Ends quietly at the first null pair, or at a pair that has no owner and is not optional, and
// keeps the owners found before it. collect_all_pair_owners() reports the same two cases as an
// error.
void zun_nn_node_base::collect_pair_owners(const zun_nn_port& port, zun_nn_node_list& result) {
    owner_appender owners(result);
    for (unsigned k = 0; k < port.pair_count(); ++k) {
        zun_nn_port* pair = port.pair_port(k);
        if (pair == nullptr) {
            return;
        }
        zun_nn_node* owner = pair->owner();
        if (owner == nullptr) {
            if (pair->optional()) {
                continue;
            }
            return;
        }
        owners.add(owner);
    }
}

int zun_nn_node_base::collect_all_pair_owners(const std::vector<zun_nn_port*>& ports, zun_nn_node_list& list) {
    // One appender serves all the ports, so a node reached through two of them is listed once. On
    // an error the list still holds what was appended before it.
    owner_appender owners(list);
    for (const zun_nn_port* port : ports) {
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        for (unsigned k = 0; k < port->pair_count(); ++k) {
            zun_nn_port* pair = port->pair_port(k);
            if (pair == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_node* owner = pair->owner();
            if (owner == nullptr) {
                if (pair->optional()) {
                    continue;
                }
                return ZUN_NN_ERR_INVALID;
            }
            owners.add(owner);
        }
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_node_list zun_nn_node_base::children(int output_index) const {
    zun_nn_node_list result;
    if (output_index == -1) {
        // The status is dropped here, so a broken link gives a shorter list and not a failure.
        // Callers that must tell the two apart use get_children() directly.
        get_children(result);
        return result;
    }
    zun_nn_port* port = get_port(ZUN_NN_PORT_OUTPUT, output_index);
    if (port != nullptr) {
        collect_pair_owners(*port, result);
    }
    return result;
}

zun_nn_node_list zun_nn_node_base::parents(int input_index) const {
    zun_nn_node_list result;
    if (input_index == -1) {
        get_parents(result);
        return result;
    }
    // An index out of range, including a negative one other than -1, finds no port and gives an
    // empty list.
    zun_nn_port* port = get_port(ZUN_NN_PORT_INPUT, input_index);
    if (port != nullptr) {
        collect_pair_owners(*port, result);
    }
    return result;
}

int zun_nn_node_base::get_children(zun_nn_node_list& list) const { return collect_all_pair_owners(mOutputPorts, list); }

int zun_nn_node_base::get_parents(zun_nn_node_list& list) const { return collect_all_pair_owners(mInputPorts, list); }

zun_nn_node* zun_nn_node_base::clone() const {
    // The factory builds the same kind with the same port counts and runs its
    // init(); the attributes are then copied over its defaults.
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    zun_nn_node* copy = factory->create_node(mType, mOpType, static_cast<int>(mInputPorts.size()),
                                             static_cast<int>(mOutputPorts.size()));
    if (copy == nullptr) {
        return nullptr;
    }
    // Copying can stop halfway, when a property record or target information fails to clone. The
    // partly filled node is then deleted, so a caller gets either a complete copy or null.
    if (copy_attributes_to(*copy) != ZUN_NN_SUCCESS) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// Works through the public interface, since the factory hands back a plain node. The
// compiler-generated mark is not carried over, so the copy keeps the value it was built with.
int zun_nn_node_base::copy_attributes_to(zun_nn_node& copy) const {
    copy.name() = mName;
    copy.host_name() = mHostName;
    copy.host_op() = mHostOp;
    copy.id() = mId;
    copy.flags() = mFlags;
    copy.version() = mVersion;
    copy.set_original_op(mOriginalOp);
    // Without a record here, the copy keeps the default one its init() may have made. Otherwise
    // the clone replaces that default, and set_properties() takes ownership of it.
    if (mProperties != nullptr) {
        zun_nn_properties* properties = mProperties->clone();
        if (properties == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        copy.set_properties(properties);
    }
    if (mTargetInfo != nullptr) {
        zun_nn_target_info* info = mTargetInfo->clone();
        if (info == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        copy.set_target_info(info);
    }
    for (size_t i = 0; i < mShapeAnnotations.size(); ++i) {
        copy.set_shape_annotation(static_cast<int>(i), mShapeAnnotations[i]);
    }
    return ZUN_NN_SUCCESS;
}

// Reading can change the node: asking for entry 3 of an empty list creates entries 0 to 3, and
// serialize() will write all four. Growth may also move the list, so a reference from an earlier
// call must not be used after a call with a higher index.
zun_nn_shape_annotation& zun_nn_node_base::get_shape_annotation(int i) {
    if (i < 0) {
        // A negative index still needs something to refer to. The scratch entry is reset on each
        // such call, so nothing written through an earlier reference shows up, and it is not part
        // of the list.
        mScratchAnnotation = zun_nn_shape_annotation();
        return mScratchAnnotation;
    }
    if (mShapeAnnotations.size() < static_cast<size_t>(i) + 1) {
        mShapeAnnotations.resize(static_cast<size_t>(i) + 1);
    }
    return mShapeAnnotations[i];
}

int zun_nn_node_base::set_shape_annotation(int i, const zun_nn_shape_annotation& annotation) {
    // Refused here, because get_shape_annotation() would take the value into its scratch entry and
    // the caller would see success.
    if (i < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    get_shape_annotation(i) = annotation;
    return ZUN_NN_SUCCESS;
}

// Turns a port's direction and index into its operator port position, which is also its position
// in the annotation list. The first match wins.
int zun_nn_node_base::find_op_port(zun_nn_port_type type, int index) const {
    for (size_t i = 0; i < mOpPorts.size(); ++i) {
        if (mOpPorts[i].first == type && mOpPorts[i].second == index) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int zun_nn_node_base::get_shape_annotation(zun_nn_port_type type, int index, zun_nn_shape_annotation& out) {
    int position = find_op_port(type, index);
    if (position < 0) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    // Goes through the growing accessor, so an operator port with no annotation yet yields an
    // empty one and success.
    out = get_shape_annotation(position);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_base::set_shape_annotation(zun_nn_port_type type, int index,
                                           const zun_nn_shape_annotation& annotation) {
    int position = find_op_port(type, index);
    if (position < 0) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    return set_shape_annotation(position, annotation);
}

// Looks up the annotation's order and, unlike get_shape_annotation(), never grows the list.
// Entries of zero or more are returned as they are, even beyond the tensor's rank, which lets
// set_dim() address a dimension that does not exist yet. Negative entries count from the end: with
// rank 4, -1 gives 3 and -4 gives 0.
int zun_nn_node_base::get_dim_index(int op_port, int logical_dim) const {
    if (op_port < 0 || static_cast<size_t>(op_port) >= mOpPorts.size() ||
        static_cast<size_t>(op_port) >= mShapeAnnotations.size()) {
        return -1;
    }
    const zun_nn_tensor* tensor = get_op_tensor(static_cast<unsigned>(op_port));
    const std::vector<int32_t>& order = mShapeAnnotations[op_port].order;
    if (tensor == nullptr || logical_dim < 0 || static_cast<size_t>(logical_dim) >= order.size()) {
        return -1;
    }
    int64_t index = order[logical_dim];
    if (index >= 0) {
        return static_cast<int>(index);
    }
    index += tensor->rank();
    // The entry reaches back past the first dimension, as -5 does with rank 4.
    if (index < 0) {
        zun_nn_logging::error("ERROR: Negative index!");
        return -1;
    }
    return static_cast<int>(index);
}

int zun_nn_node_base::get_dim(int op_port, int logical_dim) const {
    if (op_port < 0) {
        return -1;
    }
    const zun_nn_tensor* tensor = get_op_tensor(static_cast<unsigned>(op_port));
    if (tensor == nullptr) {
        return -1;
    }
    int k = get_dim_index(op_port, logical_dim);
    // The upper bound has to be tested here, since get_dim_index() does not limit non-negative
    // entries to the rank.
    if (k < 0 || k >= tensor->rank()) {
        return -1;
    }
    return tensor->shape()[k];
}

int zun_nn_node_base::set_dim(int op_port, int logical_dim, int value) {
    zun_nn_tensor* tensor = op_port >= 0 ? get_op_tensor(static_cast<unsigned>(op_port)) : nullptr;
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int k = get_dim_index(op_port, logical_dim);
    // The cap keeps a large annotation entry from growing the shape without limit.
    if (k < 0 || k >= MAX_SET_DIM_RANK) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape& shape = tensor->shape();
    // Writing 7 to dimension 2 of shape {8} first gives {8, 0, 0} and then {8, 0, 7}. The
    // valid-shape mark is not set here, as the zeros may still need filling in.
    if (shape.size() < static_cast<size_t>(k) + 1) {
        shape.resize(static_cast<size_t>(k) + 1, 0);
    }
    shape[k] = value;
    return ZUN_NN_SUCCESS;
}

// Rows are taken in order, and that order fixes each port's index. With operator_ports set, two
// inputs followed by an output become operator ports (input, 0), (input, 1) and (output, 0);
// without it the ports join their lists but get no operator position.
void zun_nn_node_base::add_ports(std::initializer_list<port_row> rows, bool operator_ports) {
    zun_nn_graph_edits::note();
    for (const port_row& row : rows) {
        row.port->name() = row.name;
        row.port->port_id() = row.id;
        row.port->optional() = row.optional;
        const zun_nn_port_type type = row.port->type();
        std::vector<zun_nn_port*>& list = type == ZUN_NN_PORT_INPUT ? mInputPorts : mOutputPorts;
        if (operator_ports) {
            // Must come before the push_back() below: the list's size at this moment is the index
            // the new port is about to get.
            mOpPorts.emplace_back(type, static_cast<int32_t>(list.size()));
        }
        list.push_back(row.port);
    }
}

// Leaves an output that already has a valid shape alone, and then does not touch changed either,
// so callers clear that flag first.
int zun_nn_node_base::copy_input_shape(const zun_nn_tensor& input, zun_nn_tensor& output, bool wait_for_valid,
                                       bool& changed) {
    if (output.valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    // With wait_for_valid the input's shape must be marked valid. Without it a shape that merely
    // has dimensions is enough, and only an empty unmarked one makes the caller wait.
    if (!input.valid_shape() && (wait_for_valid || input.shape().empty())) {
        return ZUN_NN_ERR_NOT_READY;
    }
    output.shape() = input.shape();
    output.valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

// Default for kinds whose first output has the shape of their first input; other ports are not
// looked at.
int zun_nn_node_base::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* output = get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return copy_input_shape(*input, *output, false, changed);
}

// Default for kinds that cannot be folded; a kind with a reference implementation overrides it.
int zun_nn_node_base::forward(bool& changed) {
    changed = false;
    return ZUN_NN_ERR_UNSUPPORTED;
}

// Stops at the first tensor that is not constant, so a missing port or tensor after it goes
// unreported. An optional port without a tensor is skipped and does not count as non-constant. An
// empty list finds nothing.
int zun_nn_node_base::find_non_constant(const std::vector<zun_nn_port*>& ports, const char* operation,
                                        const char* direction, bool& found) const {
    found = false;
    for (size_t i = 0; i < ports.size(); ++i) {
        const zun_nn_port* port = ports[i];
        if (port == nullptr) {
            zun_nn_logging::error("%s : Missing %s port %d on node %s!", operation, direction, static_cast<int>(i),
                                  mName.c_str());
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_tensor* tensor = port->tensor();
        if (tensor == nullptr) {
            if (port->optional()) {
                continue;
            }
            zun_nn_logging::error("%s : Missing %s tensor %d on node %s!", operation, direction, static_cast<int>(i),
                                  mName.c_str());
            return ZUN_NN_ERR_INVALID;
        }
        if (!tensor->is_const()) {
            found = true;
            return ZUN_NN_SUCCESS;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_base::ready_for_inference(bool& ready) {
    ready = false;
    // Kept apart from ready so that an error leaves ready false. A node with no inputs has nothing
    // to wait for and comes out ready.
    bool waiting = false;
    ZUN_RETURN_IF_ERROR(find_non_constant(mInputPorts, "ready_for_inference", "input", waiting));
    ready = !waiting;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_base::inference_needed(bool& needed) {
    needed = false;
    return find_non_constant(mOutputPorts, "inference_needed", "output", needed);
}

// A looser test than ready_for_inference() in that tensors need not be constant, but a stricter
// one on presence: an optional input without a tensor is an error here too.
int zun_nn_node_base::ready_when_inputs_attached(bool& ready) const {
    ready = false;
    for (size_t i = 0; i < mInputPorts.size(); ++i) {
        if (mInputPorts[i] == nullptr || mInputPorts[i]->tensor() == nullptr) {
            zun_nn_logging::error("%s : Missing input tensor %d on node %s!", "ready_for_inference",
                                  static_cast<int>(i), mName.c_str());
            return ZUN_NN_ERR_INVALID;
        }
    }
    ready = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_base::init() {
    zun_nn_graph_edits::note();
    // Only the lists are emptied; the port objects they point to are not deleted here.
    mInputPorts.clear();
    mOutputPorts.clear();
    return ZUN_NN_SUCCESS;
}

// Node record: uint32 record version (always the newest when written), string
// name, uint32 id, bool compiler-generated mark, the property record in its own
// layout (only when the node has one), uint32 annotation count n, n lists of
// int32, and uint32 original operator (records above version 203).
//
// The property record carries no tag of its own: a reader makes the node
// through the factory from its node type, operator and port counts, which
// attaches the same kind of default record, and that record then reads its
// own layout. A new record class therefore needs nothing here.
int zun_nn_node_base::serialize(std::ostream& stream) {
    using util = zun_nn_serializer_util;
    // Checked before anything is written, because the count is stored in 32 bits and a truncated
    // one would make a reader stop too early.
    if (mShapeAnnotations.size() > std::numeric_limits<uint32_t>::max()) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(util::serialize(stream, ZUN_NN_NODE_VERSION));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mName));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(mId)));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mCompilerGenerated));
    // The stream does not say whether a property record follows. Reader and writer must agree on
    // having one, or each later field would be read from the wrong place.
    if (mProperties != nullptr) {
        ZUN_RETURN_IF_ERROR(mProperties->serialize(stream));
    }
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(mShapeAnnotations.size())));
    for (const zun_nn_shape_annotation& annotation : mShapeAnnotations) {
        ZUN_RETURN_IF_ERROR(util::serialize(stream, annotation.order));
    }
    return util::serialize(stream, static_cast<uint32_t>(mOriginalOp));
}

// `version` (the graph's) is not used: the record's own version governs.
int zun_nn_node_base::deserialize(std::istream& stream, unsigned /*version*/) {
    using util = zun_nn_serializer_util;
    uint32_t record_version = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, record_version));
    // A newer record may be laid out differently, so it is refused before any member is changed.
    if (record_version > ZUN_NN_NODE_VERSION) {
        zun_nn_logging::error("ERROR: Please update toolchain. Tool version [%d], graph version [%d].",
                              static_cast<int>(ZUN_NN_NODE_VERSION), static_cast<int>(record_version));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Keeps the version that was read. A node loaded from a version 203 record reports 203,
    // although serialize() would write it as 206.
    mVersion = record_version;
    uint32_t id = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mName));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, id));
    // The id is written as unsigned; the cast restores the sign, so a stored 4294967295 comes back
    // as -1.
    mId = static_cast<int32_t>(id);
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mCompilerGenerated));
    if (mProperties != nullptr) {
        ZUN_RETURN_IF_ERROR(mProperties->deserialize(stream, record_version));
    }
    ZUN_RETURN_IF_ERROR(read_annotations(stream, mShapeAnnotations));
    // A version 203 record ends after the annotations, so its node counts as never rewritten and
    // takes its own operator. From 204 on the field is there and has to be read, or the next
    // record would start in the wrong place.
    if (record_version > 203) {
        uint32_t original_op = 0;
        ZUN_RETURN_IF_ERROR(util::deserialize(stream, original_op));
        mOriginalOp = static_cast<zun_nn_op_type>(static_cast<int32_t>(original_op));
    } else {
        mOriginalOp = mOpType;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_base::set_original_op(zun_nn_op_type op) {
    mOriginalOp = op;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_base::set_target_info(zun_nn_target_info* info) {
    // Same guard as in set_properties(): passing the current annotation again must not delete it.
    if (info != mTargetInfo.get()) {
        mTargetInfo.reset(info);
    }
    return ZUN_NN_SUCCESS;
}
