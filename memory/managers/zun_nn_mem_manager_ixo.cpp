/*
 * Keeps one record per registered tensor, turns reference-counted allocations and releases into an
 * event list, and replays that list to place scratch memory and to check the result. Registration
 * comes first, because the simulator's calls name records by index; those calls share mActive,
 * mCurrentSize and mEvents. Scratch offsets come from replaying the events on a heap, while
 * persistent and constant records are placed in one pass each, without events. Writing offsets
 * back comes last, since it checks each range against the pool sizes that planning leaves behind.
 */
#include "memory/managers/zun_nn_mem_manager_ixo.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/zun_nn_target_ixo.h"
#include "memory/managers/zun_nn_heap_manager.h"
#include "memory/managers/zun_nn_heap_manager_custom_ixo.h"
#include "memory/managers/zun_nn_heap_manager_no_reuse.h"

namespace {

constexpr uint32_t kConstant = IXO_TENSOR_FLAG_CONSTANT;
constexpr uint32_t kBuffer = IXO_TENSOR_FLAG_BUFFER;
constexpr uint32_t kPersistent = IXO_TENSOR_FLAG_PERSISTENT;
// Largest scratch total that the 32-bit mCurrentSize can hold.
constexpr uint64_t kLimit = 0xFFFFFFFFu;

uint32_t bit(uint32_t flags, uint32_t n) { return (flags >> n) & 1u; }

// An offset as the signed value the overlap test compares.
int64_t signed_offset(uint32_t offset) { return static_cast<int32_t>(offset); }

// The remaining fields keep their defaults, so the record counts as unplaced (offset 0xFFFFFFFF),
// unfused and with alignment 1.
TensorRecord empty_record(uint32_t id) {
    TensorRecord record;
    record.id = id;
    return record;
}

void append_list(std::string& text, char const* title, std::vector<uint32_t> const& list) {
    text += title;
    for (uint32_t index : list) {
        text += std::to_string(index) + " ";
    }
}

// Born joins the live list in order; every occurrence of a dead index leaves.
void apply_step(std::vector<uint32_t>& active, std::vector<uint32_t> const& born, std::vector<uint32_t> const& dead) {
    // Births go in before deaths come out, so a record allocated and freed within one step does
    // not stay listed: active {1}, born {2}, dead {1, 2} leaves nothing.
    active.insert(active.end(), born.begin(), born.end());
    for (uint32_t index : dead) {
        active.erase(std::remove(active.begin(), active.end(), index), active.end());
    }
}

}  // namespace

bool overlap_check(int64_t a_start, int64_t a_end, int64_t b_start, int64_t b_end) {
    // Two identical empty intervals, such as [8, 8) twice, would fail the strict comparisons
    // below, so equality is settled first.
    if (a_start == b_start && a_end == b_end) {
        return true;
    }
    // Touching intervals do not overlap: for [0, 16) and [16, 32) the test is 16 < 16, which is
    // false.
    return b_start < a_start ? a_start < b_end : b_start < a_end;
}

bool overlaps(uint32_t a, uint32_t b) { return b < a; }

zun_nn_mem_manager_ixo::zun_nn_mem_manager_ixo() : zun_nn_mem_manager_ixo("default") {}

zun_nn_mem_manager_ixo::zun_nn_mem_manager_ixo(std::string name) : mName(std::move(name)) {}

zun_nn_mem_manager_ixo::~zun_nn_mem_manager_ixo() = default;

// Records are packed: i advances only past non-null entries, so {A, null, B} gives A index 0 and B
// index 1 and leaves record 2 empty. An error returns at once and keeps what was registered before
// it.
int zun_nn_mem_manager_ixo::register_all_tensors(std::vector<ixo_tensor*> const& all,
                                                 std::vector<ixo_tensor*> const& inputs,
                                                 std::vector<ixo_tensor*> const& outputs) {
    // Every record has a tensor slot, null where none was registered, so
    // that walks over the records never read past the tensor list.
    size_t const previous = mRecords.size();
    mRecords.resize(all.size());
    for (size_t i = previous; i < mRecords.size(); ++i) {
        mRecords[i] = empty_record(static_cast<uint32_t>(i));
    }
    mTensors.resize(mRecords.size(), nullptr);

    uint32_t i = 0;
    for (ixo_tensor* t : all) {
        if (t == nullptr) {
            continue;
        }
        // A descriptor behind the pointer takes precedence over the one embedded in the tensor;
        // set_ixo_offsets makes the same choice.
        ixo_tensor_desc const& desc = t->desc != nullptr ? *t->desc : t->descriptor;
        if (desc.alignment == 0) {
            return ZUN_NN_ERR_INVALID;
        }
        TensorRecord& record = mRecords[i];
        record = empty_record(i);
        record.size = desc.size;
        record.flags = t->flags;
        record.alignment = desc.alignment;
        // A tensor listed twice would own two records while the map could name just one of them,
        // so it is refused.
        if (mRecordMap.count(t) != 0) {
            return ZUN_NN_ERR_INVALID;
        }
        mTensors[i] = t;
        mRecordMap[t] = i;
        ++i;
    }
    // Pointers to members let one loop set either mark.
    std::pair<std::vector<ixo_tensor*> const*, bool TensorRecord::*> const marks[] = {
        {&inputs, &TensorRecord::input}, {&outputs, &TensorRecord::output}};
    for (auto const& mark : marks) {
        for (ixo_tensor* t : *mark.first) {
            auto it = mRecordMap.find(t);
            // A null input or output ends here too, since null never enters the map. The range
            // test matters after a second registration with a shorter list, which shrinks the
            // records but keeps the old map entries.
            if (it == mRecordMap.end() || it->second >= mRecords.size()) {
                return ZUN_NN_ERR_INVALID;
            }
            mRecords[it->second].*mark.second = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

uint64_t zun_nn_mem_manager_ixo::rounded_size(TensorRecord const& record) {
    uint64_t const alignment = record.alignment == 0 ? 1 : record.alignment;
    // For size 100 and alignment 64, y is 163 and 163 % 64 is 35, giving 128. The remainder also
    // works for alignments that are not powers of two, and 64 bits keep a size near 4 GiB from
    // wrapping.
    uint64_t const y = uint64_t(record.size) + alignment - 1;
    return y - y % alignment;
}

// Follows fused_to until a record has none; root is written only on success.
bool zun_nn_mem_manager_ixo::find_root(uint32_t index, uint32_t& root) const {
    if (index >= mRecords.size()) {
        return false;
    }
    uint32_t at = index;
    for (uint32_t links = 0; mRecords[at].fused_to != -1; ++links) {
        int32_t const next = mRecords[at].fused_to;
        // The link limit is what ends a cycle. A chain of exactly 101 links still resolves,
        // because the loop condition is tested before this line; a negative link other than -1 is
        // refused.
        if (links == kMaxFusedLinks || next < 0 || static_cast<uint32_t>(next) >= mRecords.size()) {
            return false;
        }
        at = static_cast<uint32_t>(next);
    }
    root = at;
    return true;
}

// A false result has two meanings, told apart by status: an error for a broken chain, or success
// when there is simply nothing to record. The root's flags decide, so a scratch tensor fused to a
// persistent one makes no event.
bool zun_nn_mem_manager_ixo::event_root(uint32_t index, uint32_t& root, int& status) const {
    status = ZUN_NN_SUCCESS;
    if (!find_root(index, root)) {
        status = ZUN_NN_ERR_INVALID;
        return false;
    }
    return (mRecords[root].flags & (kConstant | kPersistent)) == 0;
}

// Adds refs pending references to the root, so fused tensors are counted together. Just the step
// up from zero makes an event: after a call with refs 2, a further call with refs 1 raises the
// count to 3 silently, and the third release frees the root.
int zun_nn_mem_manager_ixo::alloc_tensor(uint32_t index, uint32_t refs) {
    int status = ZUN_NN_SUCCESS;
    uint32_t r = 0;
    if (!event_root(index, r, status)) {
        return status;
    }
    TensorRecord& root = mRecords[r];
    if ((root.flags & kBuffer) == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    uint64_t const grown = mCurrentSize + rounded_size(root);
    // Both limits are tested before anything changes, so a refused call leaves the counts and
    // events as they were. The size limit applies just to a root that is not yet live, as a live
    // one is already in mCurrentSize.
    if (int64_t(root.ref_count) + refs > std::numeric_limits<int32_t>::max() ||
        (root.ref_count == 0 && grown > kLimit)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (root.ref_count == 0) {
        mActive.push_back(r);
        mEvents.push_back(MemEvent{MEM_EVENT_ALLOC, static_cast<int32_t>(r)});
        mCurrentSize = static_cast<uint32_t>(grown);
    }
    root.ref_count += static_cast<int32_t>(refs);
    return ZUN_NN_SUCCESS;
}

int zun_nn_mem_manager_ixo::free_tensor(uint32_t index) {
    int status = ZUN_NN_SUCCESS;
    uint32_t r = 0;
    if (event_root(index, r, status)) {
        return free_root(r);
    }
    return status;
}

// Expects r to be a valid root index, as event_root delivers it.
int zun_nn_mem_manager_ixo::free_root(uint32_t r) {
    TensorRecord& root = mRecords[r];
    if ((root.flags & kBuffer) == 0 || root.ref_count <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    if (--root.ref_count == 0) {
        mActive.erase(std::remove(mActive.begin(), mActive.end(), r), mActive.end());
        mEvents.push_back(MemEvent{MEM_EVENT_FREE, static_cast<int32_t>(r)});
        uint64_t const size = rounded_size(root);
        // The same rounded size that alloc_tensor added is taken off again; stopping at 0 keeps
        // the unsigned total from wrapping.
        mCurrentSize = size < mCurrentSize ? static_cast<uint32_t>(mCurrentSize - size) : 0;
    }
    return ZUN_NN_SUCCESS;
}

// Called once per executed target, so that the k-th peak event, mPeaks[k] and the k-th target
// belong together, which validate_memory_plan relies on. The scratch size kept here is a sum of
// live sizes, until replay_on_heap replaces it with the heap's peak.
int zun_nn_mem_manager_ixo::check_peak_mem() {
    mEvents.push_back(MemEvent{MEM_EVENT_PEAK, static_cast<int32_t>(mCurrentSize)});
    mScratchSize = std::max(mScratchSize, mCurrentSize);
    mPeaks.push_back(mCurrentSize);
    return ZUN_NN_SUCCESS;
}

// An unplaced offset reads as -1, so an unplaced record of 16 bytes spans -1 to 15 and collides
// with a record placed at 0. Both indices must be in range.
bool zun_nn_mem_manager_ixo::records_overlap(uint32_t first, uint32_t second) const {
    TensorRecord const& x = mRecords[first];
    TensorRecord const& y = mRecords[second];
    int64_t const a = signed_offset(x.offset);
    int64_t const c = signed_offset(y.offset);
    return overlap_check(a, a + x.size, c, c + y.size);
}

int zun_nn_mem_manager_ixo::check_active_tensor_dont_overlap(std::vector<uint32_t> const& list) const {
    // An index listed twice is reported as overlapping itself. A list with a single entry passes
    // without its index being tested, which is why validate_memory_plan tests the range on its
    // own.
    for (size_t i = 0; i < list.size(); ++i) {
        for (size_t j = i + 1; j < list.size(); ++j) {
            if (list[i] >= mRecords.size() || list[j] >= mRecords.size()) {
                return ZUN_NN_ERR_INVALID;
            }
            if (records_overlap(list[i], list[j])) {
                zun_nn_logging::error("%d overlaps with %d", static_cast<int>(mRecords[list[i]].id),
                                      static_cast<int>(mRecords[list[j]].id));
                return ZUN_NN_ERR_INVALID;
            }
        }
    }
    return ZUN_NN_SUCCESS;
}

// Rebuilds the live list step by step. A release that follows a target's peak belongs to the next
// step, so the record still counts as live while that target runs. The trace is logged only if the
// whole plan passes.
int zun_nn_mem_manager_ixo::validate_memory_plan(std::vector<zun_nn_target_ixo*> const& targets) {
    std::vector<uint32_t> active;
    std::string text;
    size_t k = 0;
    int const status = for_each_step([&](std::vector<uint32_t> const& born, std::vector<uint32_t> const& dead,
                                         bool last) -> int {
        std::string node = "Node: -2 Type: -2 ";
        uint32_t size = 0;
        if (!last) {
            // More peaks than targets is an error; surplus targets are not looked at.
            if (k >= targets.size() || k >= mPeaks.size()) {
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_target_ixo const* target = targets[k];
            ixo_op_layer_offline const* layer = target != nullptr ? target->get_ixo_layer() : nullptr;
            node = "Node: -1 Type: -1 Name: -1 ";
            if (layer != nullptr) {
                node = "Node: " + std::to_string(layer->index) + " Type: " + std::to_string(layer->op_code) +
                       " Name: " + target->name() + " ";
            }
            size = mPeaks[k++];
        }
        text += node;
        append_list(text, "Born: [ ", born);
        append_list(text, "] Dead: [ ", dead);
        text += "] Size: " + std::to_string(size) + " ";
        apply_step(active, born, dead);
        append_list(text, "Active: [ ", active);
        text += "]\n";
        // Runs for the closing step as well, which has no overlap test to catch a bad index.
        for (uint32_t index : active) {
            if (index >= mRecords.size()) {
                return ZUN_NN_ERR_INVALID;
            }
        }
        // The live set changes only at a peak, so only there can a new
        // overlap appear; the closing step is not tested.
        return last ? ZUN_NN_SUCCESS : check_active_tensor_dont_overlap(active);
    });
    if (status != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    text += "Peak Pool Size: " + std::to_string(mScratchSize) + "\n";
    text += "Peak Persistant Size: " + std::to_string(mPersistentSize) + "\n";
    text += "Peak Constant Size: " + std::to_string(mConstantSize) + "\n";
    zun_nn_logging::info(text);
    return ZUN_NN_SUCCESS;
}

int zun_nn_mem_manager_ixo::set_ixo_flags() {
    for (size_t i = 0; i < mRecords.size() && i < mTensors.size(); ++i) {
        ixo_tensor* t = mTensors[i];
        if (t != nullptr && (t->flags & (kConstant | kPersistent)) == 0) {
            // Bits are added and never cleared, which carries a placement bit set on the record
            // during the search over to the tensor.
            t->flags |= mRecords[i].flags;
        }
    }
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_mem_manager_ixo::get_parent_offset(uint32_t index) const {
    uint32_t root = 0;
    // A broken chain gives the same value as an unplaced root, so callers need a single test for
    // both.
    return find_root(index, root) ? mRecords[root].offset : kUnplaced;
}

// Works tensor by tensor and stops at the first failure, by which time the offsets of that tensor
// and the earlier ones are already written.
int zun_nn_mem_manager_ixo::set_ixo_offsets(bool exclude_io) {
    for (uint32_t i = 0; i < mRecords.size(); ++i) {
        ixo_tensor* t = i < mTensors.size() ? mTensors[i] : nullptr;
        if (t == nullptr) {
            zun_nn_logging::info("NULL Tensor");
            continue;
        }
        TensorRecord const& record = mRecords[i];
        ixo_tensor_desc const& desc = t->desc != nullptr ? *t->desc : t->descriptor;
        // A fused tensor takes its root's offset but is checked below with its own size and
        // alignment.
        uint32_t const start = get_parent_offset(i);
        t->offset = start;
        uint32_t const f = t->flags;
        zun_nn_logging::info(
            "Id: %d, Top: %d, Buffer: %d, Persist: %d, Const: %d, Start: %d, End %d, Fused_to: %d, Size: %d, "
            "Alignment: %d, Input: %d, Output: %d",
            static_cast<int>(i), bit(f, 22), bit(f, 2), bit(f, 7), bit(f, 0), static_cast<int>(start),
            static_cast<int>(start + record.size), record.fused_to, static_cast<int>(record.size),
            static_cast<int>(desc.alignment), bit(f, 30), bit(f, 31));
        if (start == kUnplaced) {
            bool const io = (f & (IXO_TENSOR_FLAG_GRAPH_INPUT | IXO_TENSOR_FLAG_GRAPH_OUTPUT)) != 0;
            // With exclude_io set, graph inputs and outputs may stay unplaced; they keep
            // 0xFFFFFFFF as their offset and skip the pool checks.
            if (!(exclude_io && io)) {
                return ZUN_NN_ERR_FAILED;
            }
            continue;
        }
        // In 32 bits, start 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 and pass the limit.
        uint64_t const end = uint64_t(start) + record.size;
        // The order matters: the persistent bit wins over the buffer bit, and a tensor with
        // neither is measured against the constant pool.
        uint32_t const limit = (f & kPersistent) != 0 ? mPersistentSize
                               : (f & kBuffer) != 0   ? mScratchSize
                                                      : mConstantSize;
        if (end > limit) {
            return ZUN_NN_ERR_FAILED;
        }
        int64_t const header = ixo_nn_helper::get_hal_header_size(*t);
        int64_t const alignment = desc.alignment == 0 ? 1 : desc.alignment;
        // The data behind the header must be aligned, not the start of the block: with a 16-byte
        // header and alignment 64, start 48 passes and start 64 fails.
        if ((header + start) % alignment != 0) {
            zun_nn_logging::info("Tensor %d alignment is invalid", static_cast<int>(i));
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_mem_manager_ixo::set_timeout_secs(uint32_t seconds) {
    mTimeoutSecs = seconds;
    return ZUN_NN_SUCCESS;
}

// Persistent records make no events and so have no lifetimes to share memory by; each root gets a
// range of its own. Fused records are skipped because get_parent_offset finds their root's offset.
int zun_nn_mem_manager_ixo::plan_persistent_tensors() {
    zun_nn_heap_manager_no_reuse heap(0);
    for (TensorRecord& record : mRecords) {
        if ((record.flags & kPersistent) == 0 || record.fused_to != -1) {
            continue;
        }
        record.offset = heap.allocate(record.size, record.alignment);
        if (record.offset == zun_nn_heap_manager::kRefused) {
            return ZUN_NN_ERR_FAILED;
        }
    }
    mPersistentSize = heap.peak_size();
    return ZUN_NN_SUCCESS;
}

int zun_nn_mem_manager_ixo::plan_constant_tensors() {
    zun_nn_heap_manager_custom_ixo heap(0);
    for (TensorRecord& record : mRecords) {
        if ((record.flags & kConstant) == 0) {
            continue;
        }
        ixo_tensor const* t = record.id < mTensors.size() ? mTensors[record.id] : nullptr;
        if (t == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        int const header = ixo_nn_helper::get_hal_header_size(*t);
        // A record no larger than its header holds no data: refused, as the
        // heap refuses an empty block.
        if (header < 0 || record.size <= static_cast<uint32_t>(header)) {
            return ZUN_NN_ERR_FAILED;
        }
        uint32_t const h = static_cast<uint32_t>(header);
        // Data size and header are passed apart, 80 bytes with a 16-byte header as 64 and 16,
        // because alignment concerns the data, as set_ixo_offsets checks later.
        record.offset = heap.allocate(record.size - h, record.alignment, h);
        if (record.offset == zun_nn_heap_manager::kRefused) {
            return ZUN_NN_ERR_FAILED;
        }
    }
    mConstantSize = heap.peak_size();
    return ZUN_NN_SUCCESS;
}

// The bitwise OR runs both passes even if the first fails, and the result is zero only when both
// succeed.
int zun_nn_mem_manager_ixo::plan_other_pools() { return plan_persistent_tensors() | plan_constant_tensors(); }

// Each record keeps its offset after its release, since validation and set_ixo_offsets read it
// once the replay is over.
int zun_nn_mem_manager_ixo::replay_on_heap(zun_nn_heap_manager& heap) {
    int const status = replay_events(
        [&](TensorRecord& record) {
            record.offset = heap.allocate(record.size, record.alignment);
            return record.offset == zun_nn_heap_manager::kRefused ? ZUN_NN_ERR_FAILED : ZUN_NN_SUCCESS;
        },
        [&](TensorRecord& record) { return heap.deallocate(record.offset, record.size); });
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    // Gaps between blocks can push the heap's peak above the simulated sum, and set_ixo_offsets
    // uses this value as the scratch limit.
    mScratchSize = heap.peak_size();
    return plan_other_pools();
}
