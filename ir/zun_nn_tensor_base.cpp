/*
 * Keeps a tensor's description, its bytes and its links to other tensors consistent while these
 * are created, copied, stored to streams and destroyed. Element type and shape decide how many
 * bytes the storage needs, and an ownership flag decides whether the destructor frees them or
 * leaves them to another holder. Super and sub links are plain pointers, backed by a reverse list
 * that lets a dying tensor remove itself from its holders. The stream writer and reader must agree
 * field by field, because the record carries no field tags. Cloning and file loading build on the
 * same storage steps.
 */
#include "ir/zun_nn_tensor_base.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

namespace {

// Storage size and value width are kept apart because they differ for four-bit types: an INT4
// element has 4 bits but takes 1 byte.
struct element_size {
    uint32_t bytes;
    uint32_t bits;
};

// Indexed by zun_nn_data_type. Four-bit values take one byte each until weight
// formatting packs them.
constexpr element_size kElementSizes[] = {
    {4, 32},  // FLOAT32
    {2, 16},  // FLOAT16
    {8, 64},  // DOUBLE
    {1, 8},   // UINT8
    {2, 16},  // UINT16
    {4, 32},  // UINT32
    {8, 64},  // UINT64
    {1, 8},   // INT8
    {2, 16},  // INT16
    {4, 32},  // INT32
    {8, 64},  // INT64
    {1, 4},   // UINT4
    {1, 4},   // INT4
};
// Ties the number of rows to the enum, so a type added without a row fails to compile. It cannot
// notice rows in the wrong order.
static_assert(sizeof(kElementSizes) / sizeof(kElementSizes[0]) == ZUN_NN_DATA_TYPE_NOT_SET,
              "one element size per data type");

// Held in 64 bits so that comparisons and kMaxU32 + 1 are done without wrapping to 0.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Region list of a tensor record: uint32 count, then (start, end) pairs of
// uint32. Appended as the pairs arrive, so a count running past the end of
// the stream costs no more than the bytes that are there.
int read_regions(std::istream& stream, zun_nn_data_roi& regions) {
    using util = zun_nn_serializer_util;
    // Regions read before a failure stay in the list, so after an error the caller holds a partial
    // list.
    uint32_t count = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, count));
    try {
        for (uint32_t i = 0; i < count; ++i) {
            zun_nn_data_1d_roi region;
            ZUN_RETURN_IF_ERROR(util::deserialize(stream, region.start));
            ZUN_RETURN_IF_ERROR(util::deserialize(stream, region.end));
            regions.push_back(region);
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like a bad stream, since the count comes from the
        // stream; the exception does not leave this function.
        return ZUN_NN_ERR_IO;
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_tensor_base::zun_nn_tensor_base() = default;

// The type is set in the body because it also fills the element size in the storage. With the
// shape marked valid, an empty shape here means a scalar with one element, not an unknown shape.
zun_nn_tensor_base::zun_nn_tensor_base(const std::string& name, zun_nn_data_type data_type,
                                       const zun_nn_tensor_shape& shape, const zun_nn_quant& quant)
    : mName(name), mShape(shape), mQuantization(quant), mValidShape(true) {
    set_data_type(data_type);
}

// Borrowed bytes are left alone here; owned ones are freed. Links are then cut in both directions,
// so no tensor keeps a pointer to this one.
zun_nn_tensor_base::~zun_nn_tensor_base() {
    release_owned_data();
    detach_links();
}

void zun_nn_tensor_base::note_listed_by(zun_nn_tensor_base* holder) { mListedBy.push_back(holder); }

// Removes a single entry, not all matches: a holder that has this tensor in both its lists is
// recorded twice, and dropping one link must leave the other on record.
void zun_nn_tensor_base::note_unlisted_by(const zun_nn_tensor_base* holder) {
    auto it = std::find(mListedBy.begin(), mListedBy.end(), holder);
    if (it != mListedBy.end()) {
        mListedBy.erase(it);
    }
}

// Works in two directions: first the tensors listed here forget this one as a holder, then the
// tensors that hold this one lose it from their lists. Skipping the first half would leave them
// with a dangling holder pointer to follow in their own destructor.
void zun_nn_tensor_base::detach_links() {
    // Everything in this tensor's lists is alive: a tensor that dies drops
    // itself from the lists of every tensor that holds it (loop below).
    for (zun_nn_tensor* listed : mSuperTensors) {
        if (auto* other = dynamic_cast<zun_nn_tensor_base*>(listed)) {
            other->note_unlisted_by(this);
        }
    }
    for (zun_nn_tensor* listed : mSubTensors) {
        if (auto* other = dynamic_cast<zun_nn_tensor_base*>(listed)) {
            other->note_unlisted_by(this);
        }
    }
    mSuperTensors.clear();
    mSubTensors.clear();
    // A holder recorded twice is visited twice; the second pass finds nothing to erase and does no
    // harm.
    for (zun_nn_tensor_base* holder : mListedBy) {
        zun_nn_tensor_list& supers = holder->mSuperTensors;
        supers.erase(std::remove(supers.begin(), supers.end(), this), supers.end());
        zun_nn_tensor_list& subs = holder->mSubTensors;
        subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
    }
    mListedBy.clear();
}

bool zun_nn_tensor_base::element_size_of(zun_nn_data_type data_type, uint32_t& bytes, uint32_t& bits) {
    // The lower bound matters for types read from a stream: a stored 0xFFFFFFFF becomes -1 and
    // would otherwise index before the table.
    if (data_type < 0 || data_type >= ZUN_NN_DATA_TYPE_NOT_SET) {
        return false;
    }
    bytes = kElementSizes[data_type].bytes;
    bits = kElementSizes[data_type].bits;
    return true;
}

// The type is stored even when it has no table row, and success is still returned; in that case
// the element size keeps its previous value. Code that needs a usable type has to check the range
// itself, as alloc_storage does.
int zun_nn_tensor_base::set_data_type(zun_nn_data_type data_type) {
    mDataType = data_type;
    uint32_t bytes = 0;
    uint32_t bits = 0;
    if (element_size_of(data_type, bytes, bits)) {
        mStorage.element_bytes = bytes;
        mStorage.layout.element_bits = static_cast<int32_t>(bits);
    }
    return ZUN_NN_SUCCESS;
}

// Follows the first super tensor upwards until the target or a tensor without a super is met.
// Taking the front entry is enough because add_super_tensor admits only one. The walk ends only if
// the chain has no cycle, which the add methods check before they link.
bool zun_nn_tensor_base::in_super_chain(const zun_nn_tensor* start, const zun_nn_tensor* target) {
    zun_nn_tensor_list supers;
    for (const zun_nn_tensor* t = start; t != nullptr;) {
        if (t == target) {
            return true;
        }
        if (t->get_super_tensor_count() == 0) {
            break;
        }
        t->get_super_tensors(supers);
        t = supers.front();
    }
    return false;
}

int zun_nn_tensor_base::add_super_tensor(zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A second super is refused even if it is the same tensor; the old one has to be removed
    // first.
    if (!mSuperTensors.empty()) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // A view of itself, directly or through its own views, would make every
    // walk along the links endless.
    if (in_super_chain(tensor, this)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Changes this side only: the super's sub list is not touched, so a link seen from both ends
    // takes a matching add_sub_tensor call on the super. As an example of the check above, if A
    // has super B, then B adding A walks A, B, meets itself and is refused.
    mSuperTensors.push_back(tensor);
    if (auto* other = dynamic_cast<zun_nn_tensor_base*>(tensor)) {
        other->note_listed_by(this);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::remove_super_tensor(zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Having no super at all also ends here, so that case gives the unsupported status rather than
    // not found.
    if (mSuperTensors.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (mSuperTensors.front() != tensor) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    mSuperTensors.clear();
    if (auto* other = dynamic_cast<zun_nn_tensor_base*>(tensor)) {
        other->note_unlisted_by(this);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::add_sub_tensor(zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (std::find(mSubTensors.begin(), mSubTensors.end(), tensor) != mSubTensors.end()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Refuses this tensor itself and any tensor above it in its super chain, since a tensor cannot
    // be a view of its own view.
    if (in_super_chain(this, tensor)) {
        return ZUN_NN_ERR_INVALID;
    }
    mSubTensors.push_back(tensor);
    if (auto* other = dynamic_cast<zun_nn_tensor_base*>(tensor)) {
        other->note_listed_by(this);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::remove_sub_tensor(zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    auto it = std::find(mSubTensors.begin(), mSubTensors.end(), tensor);
    if (it == mSubTensors.end()) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    mSubTensors.erase(it);
    if (auto* other = dynamic_cast<zun_nn_tensor_base*>(tensor)) {
        other->note_unlisted_by(this);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::get_super_tensors(zun_nn_tensor_list& list) const {
    list = mSuperTensors;
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::get_sub_tensors(zun_nn_tensor_list& list) const {
    list = mSubTensors;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_tensor_base::get_sub_tensor_count() const { return static_cast<uint32_t>(mSubTensors.size()); }

uint32_t zun_nn_tensor_base::get_super_tensor_count() const { return static_cast<uint32_t>(mSuperTensors.size()); }

int zun_nn_tensor_base::rank() const { return static_cast<int>(mShape.size()); }

int zun_nn_tensor_base::element_bitsize() const {
    uint32_t bytes = 0;
    uint32_t bits = 0;
    return element_size_of(mDataType, bytes, bits) ? static_cast<int>(bits) : -1;
}

// Counts in 64 bits so that callers can tell too large from valid. For {65536, 65536, 2} the count
// reaches 2^32 after the second dimension and is held there after the third. The loop still runs
// to the end, so a later 0 brings the count to 0 and a later negative dimension is still reported.
bool zun_nn_tensor_base::element_count(uint64_t& count) const {
    if (mShape.empty()) {
        // An empty shape is ambiguous: marked valid it is a scalar with one element, otherwise the
        // shape is unknown and counts as 0.
        count = is_scalar() ? 1 : 0;
        return true;
    }
    count = 1;
    for (int32_t dim : mShape) {
        if (dim < 0) {
            return false;
        }
        // count stays at most 2^32 and dim below 2^31, so this cannot wrap.
        count *= static_cast<uint64_t>(dim);
        if (count > kMaxU32) {
            count = kMaxU32 + 1;  // saturate: callers only ask whether it fits
        }
    }
    return true;
}

// Returns 0 for three different cases: a real zero dimension, an unknown shape and a shape that
// cannot be counted. Callers that must tell them apart need element_count.
uint32_t zun_nn_tensor_base::num_elements() const {
    uint64_t count = 0;
    // A shape with a negative dimension or more elements than 32 bits can count
    // has no addressable elements.
    if (!element_count(count) || count > kMaxU32) {
        return 0;
    }
    return static_cast<uint32_t>(count);
}

// The flag alone is not enough: a tensor flagged constant counts as one only once it has bytes.
bool zun_nn_tensor_base::is_const() const {
    return (mFlag & ZUN_NN_TENSOR_FLAG_CONSTANT) != 0 && mStorage.data != nullptr && mStorage.byte_size != 0;
}

bool zun_nn_tensor_base::is_scalar() const { return mShape.empty() && mValidShape; }

bool zun_nn_tensor_base::has_one_element() const { return num_elements() == 1; }

bool zun_nn_tensor_base::is_variable_buffer() const { return (mFlag & ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER) != 0; }

// True when at most one dimension differs from 1. For {1, 6, 1} the count is 6 and each dimension
// is 1 or 6, so it holds; for {2, 3} neither 2 nor 3 equals 6. Scalars and tensors without
// elements are excluded.
bool zun_nn_tensor_base::is_1d_tensor() const {
    uint32_t count = num_elements();
    if (count == 0 || mShape.empty()) {
        return false;
    }
    return std::all_of(mShape.begin(), mShape.end(), [count](int32_t dim) {
        return dim == 1 || static_cast<uint32_t>(dim) == count;
    });
}

zun_nn_tensor* zun_nn_tensor_base::clone(bool shallow) const {
    // The factory gives the copy its fresh id; flags, references and tensor
    // links start empty.
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    zun_nn_tensor* copy = factory->create_tensor(mName, mDataType, mShape, mQuantization);
    if (copy == nullptr) {
        return nullptr;
    }
    if (copy_storage_to(*copy, shallow) != ZUN_NN_SUCCESS) {
        // The copy is not yet attached to anything, so it can be deleted directly.
        delete copy;
        return nullptr;
    }
    return copy;
}

int zun_nn_tensor_base::copy_storage_to(zun_nn_tensor& copy, bool shallow) const {
    // Bytes the copy owns must go before its storage block is overwritten, because the assignment
    // below replaces the only pointer to them.
    if (copy.data_ownership()) {
        copy.free_storage();
    }
    zun_nn_tensor_storage& target = copy.storage();
    target = mStorage;
    // After the assignment both tensors point at the same bytes, so the copy must not own them or
    // they would be freed twice. A shallow copy therefore stays usable only while this tensor's
    // bytes do.
    copy.data_ownership() = false;
    if (shallow) {
        return ZUN_NN_SUCCESS;
    }
    // Cleared before allocating, so that a failed allocation does not leave a supposedly deep copy
    // pointing at this tensor's bytes.
    target.data = nullptr;
    if (mStorage.data == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    uint8_t* bytes = new (std::nothrow) uint8_t[mStorage.byte_size];
    if (bytes == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Only the tensor's own window is copied: with offset 16 and size 8, bytes 16 to 23 land at 0
    // to 7 of the new block, which is why the offset becomes 0.
    std::memcpy(bytes, mStorage.data + mStorage.byte_offset, mStorage.byte_size);
    target.data = bytes;
    target.byte_offset = 0;
    copy.data_ownership() = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::add_ref() {
    ++mRefCount;
    return ZUN_NN_SUCCESS;
}

// Dropping the last reference does not delete the tensor; that takes a separate destroy_and_delete
// call. A count already at zero is refused, so it never goes negative.
int zun_nn_tensor_base::remove_ref() {
    if (mRefCount <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    --mRefCount;
    return ZUN_NN_SUCCESS;
}

// Acts on owned bytes only and leaves a borrowed pointer in place, so callers that replace the
// data also clear the pointer themselves.
void zun_nn_tensor_base::release_owned_data() {
    if (mDataOwnership) {
        delete[] mStorage.data;
        mStorage.data = nullptr;
        mDataOwnership = false;
    }
}

// Gives the tensor a new zero-filled block sized from its type and shape. The old data is dropped
// first, so after any failure the tensor has no data.
int zun_nn_tensor_base::alloc_storage() {
    release_owned_data();
    // Borrowed bytes are not ours to free, but they are no longer the tensor's either.
    mStorage.data = nullptr;
    if (mDataType < 0 || mDataType >= ZUN_NN_DATA_TYPE_NOT_SET) {
        return ZUN_NN_ERR_INVALID;
    }
    // Sets the element size again because free_storage resets it to 0, which would make the size
    // below 0 bytes.
    set_data_type(mDataType);
    uint64_t count = 0;
    if (!element_count(count)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Cannot wrap: the count is at most 2^32 and an element at most 8 bytes. Both limits are
    // needed, since 2^30 FLOAT32 elements can be counted in 32 bits but take 2^32 bytes, one more
    // than byte_size can hold.
    uint64_t bytes = count * mStorage.element_bytes;
    if (count > kMaxU32 || bytes > kMaxU32) {
        return ZUN_NN_ERR_INVALID;
    }
    // The trailing parentheses zero the block; load_from_file relies on that when the file does
    // not fit.
    uint8_t* data = new (std::nothrow) uint8_t[bytes]();
    if (data == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    mStorage.byte_offset = 0;
    mStorage.byte_size = static_cast<uint32_t>(bytes);
    mStorage.data = data;
    mDataOwnership = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::free_storage() {
    // Borrowed data is refused and stays attached, since only the owner may free it.
    if (!mDataOwnership || mStorage.data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    release_owned_data();
    mStorage.memory_kind = zun_nn_tensor_storage::MEMORY_NOT_PLACED;
    mStorage.byte_offset = 0;
    mStorage.byte_size = 0;
    mStorage.element_bytes = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::save_to_file(const std::string& path) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        return ZUN_NN_ERR_IO;
    }
    if (mStorage.data == nullptr || mStorage.byte_size == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    file.write(reinterpret_cast<const char*>(mStorage.data + mStorage.byte_offset), mStorage.byte_size);
    // Closed before the check so that an error while flushing buffered bytes is also reported.
    file.close();
    return file.fail() ? ZUN_NN_ERR_IO : ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::load_from_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        return ZUN_NN_ERR_IO;
    }
    file.seekg(0, std::ios::end);
    std::streamoff length = file.tellg();
    file.seekg(0, std::ios::beg);
    if (length < 0 || file.fail()) {
        return ZUN_NN_ERR_IO;
    }
    // Replaces whatever storage the tensor had, and must come before the size check, which uses
    // the element size and byte size set here.
    ZUN_RETURN_IF_ERROR(alloc_storage());
    // A FLOAT32 tensor of shape {2, 3} expects 6 * 4 = 24 bytes, with no header in the file.
    uint64_t expected = static_cast<uint64_t>(num_elements()) * mStorage.element_bytes;
    // A file of another length leaves the storage zero-filled, and that is not
    // an error: callers use it to start from zeros.
    if (static_cast<uint64_t>(length) != expected || expected != mStorage.byte_size) {
        return ZUN_NN_SUCCESS;
    }
    file.read(reinterpret_cast<char*>(mStorage.data + mStorage.byte_offset), mStorage.byte_size);
    return file.fail() ? ZUN_NN_ERR_IO : ZUN_NN_SUCCESS;
}

int zun_nn_tensor_base::serialize(std::ostream& stream) { return serialize(stream, true); }


// Tensor record: string name, uint32 id, uint32 data type, list of int32
// shape, quantization record, uint32 flag, bool valid shape, uint32 memory
// kind, uint32 byte offset, list of int32 layout order, uint32 channel block,
// uint32 region count n and n (start, end) pairs of uint32 (graph version
// 205 on), uint8 data marker, and after marker 1 the byte array.
//
// The bytes written are the tensor's own byte_size bytes from data +
// byte_offset, stored with offset 0: a view into a larger block reads back as
// a tensor holding exactly its values.
int zun_nn_tensor_base::serialize(std::ostream& stream, bool with_data) {
    using util = zun_nn_serializer_util;
    // Decides both the stored offset and the marker, which have to agree: the reader rejects a
    // record that has data and an offset other than 0.
    const bool data_follows = with_data && mStorage.data != nullptr;
    // The region count is written as a uint32, so a longer list could not be read back correctly.
    if (mStorage.regions.size() > kMaxU32) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mName));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mId));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(mDataType)));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mShape));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mQuantization));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mFlag));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mValidShape));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mStorage.memory_kind));
    // Without data the real offset is kept, as it still describes where the tensor lies in its
    // block.
    ZUN_RETURN_IF_ERROR(util::serialize(stream, data_follows ? uint32_t(0) : mStorage.byte_offset));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, mStorage.layout.order));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(mStorage.layout.channel_block)));
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint32_t>(mStorage.regions.size())));
    for (const zun_nn_data_1d_roi& region : mStorage.regions) {
        ZUN_RETURN_IF_ERROR(util::serialize(stream, region.start));
        ZUN_RETURN_IF_ERROR(util::serialize(stream, region.end));
    }
    ZUN_RETURN_IF_ERROR(util::serialize(stream, static_cast<uint8_t>(data_follows ? 1 : 0)));
    if (!data_follows) {
        return ZUN_NN_SUCCESS;
    }
    return util::serialize(stream, mStorage.data + mStorage.byte_offset, mStorage.byte_size);
}

// Reads the fields in the order serialize writes them. An error part way through leaves the fields
// read so far changed, while the old bytes stay attached until the data marker has been read.
int zun_nn_tensor_base::deserialize(std::istream& stream, unsigned version) {
    using util = zun_nn_serializer_util;
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t data_type = 0;
    uint32_t channel_block = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mName));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mId));
    // Tensors made later must not receive the id this one keeps.
    factory->add_reserve_id(mId);
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, data_type));
    // An unknown type does not fail the read; it is kept as it is and rejected later where an
    // element size is needed.
    set_data_type(static_cast<zun_nn_data_type>(static_cast<int32_t>(data_type)));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mShape));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mQuantization));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mFlag));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mValidShape));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mStorage.memory_kind));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mStorage.byte_offset));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mStorage.layout.order));
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, channel_block));
    mStorage.layout.channel_block = static_cast<int32_t>(channel_block);
    // Needed even for records that have no region list, otherwise regions from before the read
    // would survive; read_regions also appends rather than replaces.
    mStorage.regions.clear();
    if (version > 204) {
        ZUN_RETURN_IF_ERROR(read_regions(stream, mStorage.regions));
    }
    uint8_t marker = 0;
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, marker));
    // Old bytes are dropped before the new pointer is read over them. Without data in the record,
    // the tensor ends with a null pointer and size 0.
    release_owned_data();
    mStorage.data = nullptr;
    mStorage.byte_size = 0;
    if (marker == 0) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(util::deserialize(stream, mStorage.data, &mStorage.byte_size));
    // Set before the offset check, so that when the record is refused the destructor still frees
    // the block.
    mDataOwnership = true;
    // The block read is all the tensor has: its bytes must lie inside it.
    if (mStorage.byte_offset != 0) {
        zun_nn_logging::error("Tensor %s: stored byte offset %u lies outside the %u bytes stored with it",
                              mName.c_str(), mStorage.byte_offset, mStorage.byte_size);
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Refused while references remain. On success the object is gone, so the caller must not use the
// pointer again, and the tensor must have been created with new.
int zun_nn_tensor_base::destroy_and_delete() {
    if (mRefCount > 0) {
        return ZUN_NN_ERR_INVALID;
    }
    delete this;
    return ZUN_NN_SUCCESS;
}
