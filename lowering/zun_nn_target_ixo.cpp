/*
 * Turns IR tensors into accelerator tensor records and gives the per-operator targets their common
 * base. A tensor is checked and translated in full before its record is allocated, then the record
 * is handed to the mapper, which keeps one record per tensor; a record the mapper refuses is
 * either destroyed or kept by the target as a temporary. Tensors that view part of a larger one
 * also get strides, computed from the root tensor's layout. The do_process, generate_code and
 * get_ixo_tensors given here do nothing and succeed, so a subclass overrides what its operator
 * needs. cleanup drops the layer record and the temporaries together.
 */
#include "lowering/zun_nn_target_ixo.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "lowering/zun_nn_tensor_mapper.h"

namespace {

using translation = zun_nn_ixo_translation;

// IR tensor flag -> record flag, added whatever else the record is.
struct flag_row {
    uint32_t ir;
    uint32_t record;
};

constexpr flag_row kWeightFormatFlags[] = {
    {ZUN_NN_TENSOR_FLAG_INTERLEAVED, IXO_TENSOR_FLAG_INTERLEAVED},
    {ZUN_NN_TENSOR_FLAG_TILED, IXO_TENSOR_FLAG_TILED},
    {ZUN_NN_TENSOR_FLAG_SLICED, IXO_TENSOR_FLAG_SLICED},
};

// The codes whose records carry the IR quantization limits.
constexpr uint32_t kCodesWithLimits[] = {IXO_DT_UINT8, IXO_DT_INT8, IXO_DT_INT16, IXO_DT_INT4, IXO_DT_UINT4};

// Records with other codes keep the qmin and qmax that ixo_tensor_create gave them.
bool carries_limits(uint32_t code) {
    return std::find(std::begin(kCodesWithLimits), std::end(kCodesWithLimits), code) != std::end(kCodesWithLimits);
}

constexpr uint32_t kTargetInterleaved = 2;  // IXO_CONFIG_TARGET value with interleaved weights
constexpr int kLikeAlignment = 8;  // of records made like another, and of work buffers
// There is no constant flag here, so create_ixo_tensor_empty allocates no data for a work buffer.
constexpr uint32_t kWorkBufferFlags = IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY;
constexpr int kDefaultVersion = 4;  // what a version option of 0 stands for
constexpr uint32_t kTrainingAwareOn = 1;
constexpr uint32_t kLow4 = 0xF;
constexpr uint32_t kLow8 = 0xFF;
constexpr uint32_t kLow16 = 0xFFFF;
// A record's byte size is a 32-bit field, so sizes are computed in 64 bits and compared with this
// before they are narrowed.
constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();

// Why a record cannot be made of the tensor: its storage layout has no
// dims form in the model format.
void log_no_dims_form(const zun_nn_tensor& tensor) {
    const zun_nn_data_layout& layout = tensor.storage().layout;
    std::string order;
    for (int32_t d : layout.order) {
        order += (order.empty() ? "" : " ") + std::to_string(d);
    }
    zun_nn_logging::error("Tensor %s: the model format has no dims form for its layout (order %s, channel block %d, "
                          "%d-bit elements, %d channels)",
                          tensor.name().c_str(), order.c_str(), static_cast<int>(layout.channel_block),
                          static_cast<int>(layout.element_bits),
                          static_cast<int>(tensor.shape().size() > 1 ? tensor.shape()[1] : 0));
}

// ---- region strides ----

const std::vector<int32_t> kRegionOrder = {0, 3, 2, 1};  // channels innermost
constexpr int64_t kRegionRank = 4;
constexpr int64_t kUnblockedChannels = 4;  // up to this many channels need no block

// Every region lies inside its root dimension.
bool regions_fit(const zun_nn_data_roi& roi, const zun_nn_tensor_shape& shape) {
    // Indexes shape by the region's dimensions, so the caller must first check that both have the
    // same rank. Refusing start > end here is what lets extent subtract without wrapping.
    for (size_t i = 0; i < roi.size(); ++i) {
        if (roi[i].start > roi[i].end || static_cast<int64_t>(roi[i].end) > shape[i]) {
            return false;
        }
    }
    return true;
}

// Such a view needs no strides: compute_roi_config succeeds with all four values at zero. One
// dimension that starts late or ends early is enough to make the region a proper one.
bool covers_whole(const zun_nn_data_roi& roi, const zun_nn_tensor_shape& shape) {
    for (size_t i = 0; i < roi.size(); ++i) {
        if (roi[i].start != 0 || static_cast<int64_t>(roi[i].end) != shape[i]) {
            return false;
        }
    }
    return true;
}

uint64_t extent(const zun_nn_data_1d_roi& region) { return region.end - region.start; }

// a x b x c, false when it leaves 64 bits.
bool product3(uint64_t a, uint64_t b, uint64_t c, uint64_t& result) {
    return !__builtin_mul_overflow(a, b, &result) && !__builtin_mul_overflow(result, c, &result);
}

// The widest region stride, in units of 8 bytes, a tensor record holds.
constexpr uint64_t kMaxRegionStride = 0xFFFF;

struct region_fields {
    uint64_t slice_stride = 0;
    uint64_t row_stride = 0;
    uint64_t roi_offset = 0;
    uint64_t roi_pad = 0;
};

// The strides of a proper region inside a rank-4 root stored as (0, 3, 2, 1).
int region_strides(const zun_nn_tensor& tensor, const zun_nn_tensor& root, const zun_nn_data_roi& roi,
                   region_fields& fields) {
    // Works on the root's shape, because a view steps through memory laid out for the whole root;
    // only the padding depends on the region's own extent. The layout test comes first, since the
    // fixed positions below mean rows and channels only for this rank and order.
    const zun_nn_tensor_shape& shape = root.shape();
    const zun_nn_data_layout& layout = root.storage().layout;
    if (static_cast<int64_t>(shape.size()) != kRegionRank || layout.order != kRegionOrder) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Storage positions 2 and 3 hold logical dimensions 2 (rows) and 1
    // (channels, innermost).
    const size_t rows_dim = static_cast<size_t>(kRegionOrder[2]);
    const size_t channel_dim = static_cast<size_t>(kRegionOrder[3]);
    // Whole bytes per element; the max keeps a negative bit count from turning into a huge
    // unsigned value.
    const uint64_t element = static_cast<uint64_t>(std::max(layout.element_bits, 0) / 8);
    const uint64_t rows = static_cast<uint64_t>(shape[rows_dim]);
    const uint64_t channels = static_cast<uint64_t>(shape[channel_dim]);
    // A row of no channels has no block to divide it into.
    if (channels == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t offset = tensor.storage().planned_offset;
    // With few channels the row is one block, so the division further down yields 1 and the row
    // stride equals the slice size.
    uint64_t block = channels;
    uint64_t row_bytes = 0;
    if (!product3(element, rows, channels, row_bytes)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Blocked case: strides are stored in units of 8 bytes, so the channel count, the row size and
    // the planned offset must all be multiples of 8. A root without a channel block cannot be
    // expressed and is refused as unsupported rather than invalid.
    if (channels > kUnblockedChannels) {
        if (layout.channel_block <= 0) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        block = static_cast<uint64_t>(layout.channel_block);
        if (channels % 8 != 0 || row_bytes % 8 != 0) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        if (offset % 8 != 0) {
            zun_nn_logging::error("In CSF mode activation tensor must be 8 byte aligned.");
            return ZUN_NN_ERR_INVALID;
        }
    } else if (row_bytes % 8 != 0) {
        // A small-channel row is never split, so only its total size matters: 3 channels by 8 rows
        // of 1-byte elements is 24 bytes and passes, while 3 by 5 is 15 and fails.
        return ZUN_NN_ERR_INVALID;
    }
    const uint64_t alignment = tensor.storage().alignment;
    uint64_t region_bytes = 0;
    uint64_t slice = 0;
    // The alignment test must stay first: both formulas below take a remainder by it, and zero
    // would divide by zero. The two products are the bytes the region covers and the bytes of one
    // channel block over all rows of the root.
    if (alignment == 0 || !product3(element, extent(roi[rows_dim]), extent(roi[channel_dim]), region_bytes) ||
        !product3(element, rows, block, slice)) {
        return ZUN_NN_ERR_INVALID;
    }
    fields.roi_offset = offset % alignment;
    // Bytes that bring the region up to the next multiple of the alignment. With alignment 8 and
    // 20 region bytes: 7 + 20 = 27, 27 % 8 = 3, 7 - 3 = 4, and 20 + 4 = 24. A region of 24 bytes
    // gives 31 % 8 = 7 and so no padding.
    fields.roi_pad = alignment - 1 - ((alignment - 1 + region_bytes) % alignment);
    // Only blocked layouts store a slice stride; for up to 4 channels it stays 0.
    if (channels > kUnblockedChannels) {
        if (slice % 8 != 0) {
            zun_nn_logging::error("slice stride value must be 8 byte aligned");
            return ZUN_NN_ERR_INVALID;
        }
        fields.slice_stride = slice / 8;
    }
    // One slice per channel block. For 1-byte elements, 10 rows, 32 channels and a block of 16,
    // the slice is 160 bytes (stride 20) and the row is 160 * 2 = 320 bytes (stride 40).
    uint64_t row = 0;
    if (__builtin_mul_overflow(slice, channels / block, &row)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (row % 8 != 0) {
        zun_nn_logging::error("Row stride value must be 8 byte aligned.");
        return ZUN_NN_ERR_INVALID;
    }
    fields.row_stride = row / 8;
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_target_ixo::zun_nn_target_ixo(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target(node, compiler) {}

zun_nn_target_ixo::~zun_nn_target_ixo() = default;

// ---- overridable behaviour ----

bool zun_nn_target_ixo::can_generate_code() const { return true; }

int zun_nn_target_ixo::generate_code(std::ostream& /*stream*/) { return ZUN_NN_SUCCESS; }

int zun_nn_target_ixo::do_process() { return ZUN_NN_SUCCESS; }

// Records which rule turned the node down and hands back the unsupported status, so a check can
// refuse and return in a single statement.
int zun_nn_target_ixo::refuse(const std::string& rule) {
    mRefusalRule = rule;
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_target_ixo::get_ixo_tensors(std::vector<ixo_tensor*>& /*list*/, uint32_t /*kinds*/) const {
    return ZUN_NN_SUCCESS;
}

ixo_op_layer_offline* zun_nn_target_ixo::get_ixo_layer() const { return mLayer.header(); }

bool zun_nn_target_ixo::require_interleave() const {
    return compiler().get_compiling_option(IXO_CONFIG_TARGET) == kTargetInterleaved;
}

// Judged by output 0 alone; a node without that output counts as not persistent.
bool zun_nn_target_ixo::is_persistent() const {
    const zun_nn_tensor* output = get_node().get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return output != nullptr && (output->flag() & ZUN_NN_TENSOR_FLAG_PERSISTENT) != 0;
}

// ---- records of IR tensors ----

ixo_tensor* zun_nn_target_ixo::map_tensor(const zun_nn_tensor* tensor) const {
    // Having no mapper looks the same as an unmapped tensor. replace_tensor relies on this: once
    // it gets a non-null record back, it knows that mMapper is set.
    return mMapper != nullptr ? mMapper->get_ixo_tensor(tensor) : nullptr;
}

uint32_t zun_nn_target_ixo::get_ixo_tensor_flag(const zun_nn_tensor& tensor) const {
    const uint32_t ir = tensor.flag();
    // A record is either constant or a buffer, never both, and the persistent bit is passed on for
    // buffers only. The weight format bits are then added in either case.
    uint32_t flags = IXO_TENSOR_FLAG_CONSTANT;
    if ((ir & ZUN_NN_TENSOR_FLAG_CONSTANT) == 0) {
        flags = IXO_TENSOR_FLAG_BUFFER | ((ir & ZUN_NN_TENSOR_FLAG_PERSISTENT) != 0 ? IXO_TENSOR_FLAG_PERSISTENT : 0);
    }
    for (const flag_row& row : kWeightFormatFlags) {
        flags |= (ir & row.ir) != 0 ? row.record : 0;
    }
    return flags;
}

ixo_tensor* zun_nn_target_ixo::create_ixo_tensor(const zun_nn_tensor* tensor, uint32_t flags,
                                                 const ixo_tensor* quant_template) const {
    // Every step that can refuse the tensor runs before the allocation, and the smart pointer owns
    // the record until release(), so an early return leaks nothing. The caller receives an
    // unregistered record and must hand it to the mapper, keep it as a temporary or destroy it.
    if (tensor == nullptr) {
        return nullptr;
    }
    uint32_t code = 0;
    if (translation::convert_to_ixo_dt(tensor->get_data_type(), code) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    int zero = 0;
    int mantissa = 1;
    int shift = 0;
    // A template overrides the tensor's own quantization, which is then not even converted, so a
    // tensor whose parameters have no record form can still be given a record this way.
    if (quant_template != nullptr) {
        if (quant_template->desc == nullptr) {
            return nullptr;
        }
        zero = quant_template->desc->zero;
        mantissa = quant_template->desc->mantissa;
        shift = quant_template->desc->shift;
    } else if (translation::convert_to_ixo_quant(tensor->quantization(), zero, mantissa, shift) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    std::vector<uint32_t> dims;
    uint32_t rank = 0;
    if (translation::convert_to_ixo_tensor_dims(*tensor, dims, rank) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    const zun_nn_tensor_storage& storage = tensor->storage();
    if (tensor->shape().size() != storage.layout.order.size()) {
        zun_nn_logging::error("Shape dims does not match layout dims for ZUN tensor %s!", tensor->name().c_str());
        return nullptr;
    }
    uint32_t dims_form = IXO_DIMS_FORM_PLAIN;
    if (translation::get_ixo_dims_form(*tensor, dims_form) != ZUN_NN_SUCCESS) {
        log_no_dims_form(*tensor);
        return nullptr;
    }
    // The record's dims array has a fixed size; this bound is what keeps the copy below inside it.
    if (dims.size() > IXO_TENSOR_MAX_RANK) {
        return nullptr;
    }
    uint32_t slice_stride = 0;
    uint32_t row_stride = 0;
    uint32_t roi_offset = 0;
    uint32_t roi_pad = 0;
    // Root tensors skip this and keep all four values at zero, which is also what a view covering
    // its whole root gets.
    if (tensor->get_super_tensor_count() > 0 &&
        compute_roi_config(*tensor, slice_stride, row_stride, roi_offset, roi_pad) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Invalid ROI configuration on tensor %s", tensor->name().c_str());
        return nullptr;
    }
    // The constant flag decides, not is_const(): a constant without data
    // must fail here rather than pass as a buffer.
    const bool constant = (tensor->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT) != 0;
    if (constant && (storage.data == nullptr || storage.byte_size == 0)) {
        return nullptr;
    }

    ixo_tensor_ptr record(ixo_tensor_create());
    if (record == nullptr || (constant && !ixo_tensor_alloc_data(*record, storage.byte_size))) {
        return nullptr;
    }
    ixo_tensor_desc& desc = *record->desc;
    if (carries_limits(code)) {
        // Limits are stored as raw 16-bit patterns: an integer limit of -128 becomes 0xFF80, and
        // the data type tells a reader how to take the bits.
        desc.qmin = static_cast<uint16_t>(tensor->quantization().encoding.qmin);
        desc.qmax = static_cast<uint16_t>(tensor->quantization().encoding.qmax);
    }
    desc.size = storage.byte_size;
    desc.elem_bytes = translation::get_ixo_elem_size(code);
    desc.data_type = code;
    desc.shift = static_cast<uint8_t>(shift);
    desc.mantissa = mantissa;
    desc.zero = static_cast<int16_t>(zero);
    desc.alignment = storage.alignment & kLow16;
    // The caller's flags are stored as given and do not decide whether data is copied; the
    // tensor's own constant flag did that above.
    record->flags = flags;
    std::copy(dims.begin(), dims.end(), record->dims);
    record->rank = rank;
    // The record keeps the low 4 bits of both region values.
    record->roi_offset = roi_offset & kLow4;
    record->roi_pad = roi_pad & kLow4;
    record->slice_stride = static_cast<uint16_t>(slice_stride);
    record->row_stride = static_cast<uint16_t>(row_stride);
    record->dims_form = dims_form;
    record->offset = storage.planned_offset;
    if (constant) {
        // Copies into the buffer allocated for exactly byte_size bytes, so the record does not
        // depend on the tensor's storage afterwards.
        std::memcpy(record->data, storage.data + storage.byte_offset, storage.byte_size);
    }
    return record.release();
}

ixo_tensor* zun_nn_target_ixo::create_ixo_tensor_empty(uint32_t flags, uint32_t data_type,
                                                       const std::vector<int>& dims, int alignment,
                                                       uint32_t dims_form) const {
    // Negative dimensions are refused here because the copy into the unsigned dims array would
    // turn them into very large ones.
    if (dims.size() > IXO_TENSOR_MAX_RANK ||
        std::any_of(dims.begin(), dims.end(), [](int dim) { return dim < 0; })) {
        return nullptr;
    }
    ixo_tensor_ptr record(ixo_tensor_create());
    if (record == nullptr) {
        return nullptr;
    }
    std::copy(dims.begin(), dims.end(), record->dims);
    record->rank = static_cast<uint32_t>(dims.size()) & kLow4;
    const uint32_t element = translation::get_ixo_creation_elem_size(data_type);
    uint64_t count = 0;
    uint64_t bytes = 0;
    // The count is read from the record, so dims and rank must already be filled in. A count of 24
    // with 4-byte elements gives 96 bytes; a product that overflows 64 bits or exceeds the 32-bit
    // size field is refused.
    if (!ixo_tensor_element_count(*record, count) || __builtin_mul_overflow(count, element, &bytes) ||
        bytes > kMaxBytes) {
        return nullptr;
    }
    ixo_tensor_desc& desc = *record->desc;
    desc.data_type = data_type & kLow8;
    desc.elem_bytes = element;
    desc.size = static_cast<uint32_t>(bytes);
    desc.alignment = static_cast<uint32_t>(alignment) & kLow16;
    // A mantissa of 1 is also what create_ixo_tensor starts from; callers that need other
    // parameters use set_ixo_tensor_quant.
    desc.mantissa = 1;
    record->flags = flags;
    record->dims_form = dims_form;
    // Runs after desc.size is set, since that is the amount allocated. The data is not filled
    // here; populate_ixo_tensor_data does that.
    if ((flags & IXO_TENSOR_FLAG_CONSTANT) != 0 && !ixo_tensor_alloc_data(*record, desc.size)) {
        return nullptr;
    }
    return record.release();
}

ixo_tensor* zun_nn_target_ixo::create_ixo_tensor_empty_like(const ixo_tensor* source, uint32_t flags) const {
    // Carries over the shape, data type and dims form only. Quantization, strides and data are not
    // copied, and the alignment is fixed at 8 whatever the source has. The rank is checked before
    // it is used to index the source's dims.
    if (source == nullptr || source->desc == nullptr || source->rank > IXO_TENSOR_MAX_RANK) {
        return nullptr;
    }
    std::vector<int> dims;
    for (uint32_t i = 0; i < source->rank; ++i) {
        // A dimension beyond the int range turns negative and is refused.
        dims.push_back(static_cast<int>(source->dims[i]));
    }
    return create_ixo_tensor_empty(flags, source->desc->data_type, dims, kLikeAlignment, source->dims_form);
}

ixo_tensor* zun_nn_target_ixo::create_hw_tensor(const zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return nullptr;
    }
    ixo_tensor* record = nullptr;
    // Asking twice for the same tensor returns the same record, so operators sharing a tensor
    // share its record. Without a mapper there is nobody to own a new record, so none is made and
    // the error below is logged.
    if (mMapper != nullptr && mMapper->exists(tensor)) {
        record = mMapper->get_ixo_tensor(tensor);
    } else if (mMapper != nullptr) {
        record = create_ixo_tensor(tensor, get_ixo_tensor_flag(*tensor), nullptr);
        if (record != nullptr && mMapper->add(tensor, record) != ZUN_NN_SUCCESS) {
            // Refused records would otherwise belong to no one.
            ixo_tensor_destroy(record);
            return nullptr;
        }
    }
    if (record == nullptr) {
        zun_nn_logging::error("Failed to create ixo tensor: %s", tensor->name().c_str());
    }
    return record;
}

int zun_nn_target_ixo::replace_tensor(const zun_nn_tensor* tensor, ixo_tensor* record) {
    ixo_tensor* old = map_tensor(tensor);
    if (old == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Replacing a record by itself must stop here: going on would destroy the record that is still
    // mapped.
    if (old == record) {
        return ZUN_NN_SUCCESS;
    }
    const int status = mMapper->replace(tensor, record);
    // A refused replacement leaves the old record mapped: it must stay alive.
    if (status == ZUN_NN_SUCCESS) {
        // The subclass repoints its own fields before the old record is destroyed, so none of them
        // is left dangling. A target that stores record pointers must therefore override
        // replace_record; the default below changes nothing.
        replace_record(old, record);
        ixo_tensor_destroy(old);
    }
    return status;
}

void zun_nn_target_ixo::replace_record(const ixo_tensor* /*old*/, ixo_tensor* /*record*/) {}

void zun_nn_target_ixo::repoint(const ixo_tensor* old, ixo_tensor* record, std::initializer_list<ixo_tensor**> slots) {
    // Compares addresses only and leaves slots holding another record alone, so an override of
    // replace_record can pass all its record fields without first finding out which one is
    // affected.
    for (ixo_tensor** slot : slots) {
        if (*slot == old) {
            *slot = record;
        }
    }
}

int zun_nn_target_ixo::compute_roi_config(const zun_nn_tensor& tensor, uint32_t& slice_stride,
                                          uint32_t& row_stride, uint32_t& roi_offset, uint32_t& roi_pad) const {
    // Cleared first, so the outputs are zero on every failure and for a view that covers its root;
    // they are assigned only once all checks have passed.
    slice_stride = 0;
    row_stride = 0;
    roi_offset = 0;
    roi_pad = 0;
    const zun_nn_tensor* root = zun_nn_helper::get_root_super_tensor(tensor);
    if (root == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_data_roi roi;
    // Expresses the view's region in the coordinates of the outermost tensor, so views nested
    // several levels deep are measured against the root's memory and not against their direct
    // parent.
    const int status = zun_nn_helper::propagate_roi(*root, tensor, roi);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to propogate roi on tensor : %s", tensor.name().c_str());
        return status;
    }
    const zun_nn_tensor_shape& shape = root->shape();
    // Must precede the two region checks, which index the shape by the region's rank.
    if (roi.size() != shape.size()) {
        return ZUN_NN_ERR_SIZE;
    }
    if (!regions_fit(roi, shape)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (covers_whole(roi, shape)) {
        return ZUN_NN_SUCCESS;
    }
    region_fields fields;
    ZUN_RETURN_IF_ERROR(region_strides(tensor, *root, roi, fields));
    // The record keeps both strides in 16 bits: wider ones are refused,
    // never cut.
    if (fields.slice_stride > kMaxRegionStride || fields.row_stride > kMaxRegionStride) {
        zun_nn_logging::error("Region strides of tensor %s are %llu and %llu units of 8 bytes: the tensor record "
                              "holds region strides up to %llu",
                              tensor.name().c_str(), static_cast<unsigned long long>(fields.slice_stride),
                              static_cast<unsigned long long>(fields.row_stride),
                              static_cast<unsigned long long>(kMaxRegionStride));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    slice_stride = static_cast<uint32_t>(fields.slice_stride);
    row_stride = static_cast<uint32_t>(fields.row_stride);
    roi_offset = static_cast<uint32_t>(fields.roi_offset);
    roi_pad = static_cast<uint32_t>(fields.roi_pad);
    return ZUN_NN_SUCCESS;
}

// ---- editing records ----

int zun_nn_target_ixo::populate_ixo_tensor_data(ixo_tensor* record, const void* source, uint32_t length) const {
    uint64_t count = 0;
    uint64_t bytes = 0;
    // Two separate size rules apply. The length must match the current shape and element size
    // exactly, and it must also fit desc->size, the amount allocated, because the shape and type
    // setters leave that size alone. A 96-byte record reshaped to 12 elements of 4 bytes takes
    // exactly 48 bytes. A null source is accepted only for length 0.
    if (record == nullptr || record->desc == nullptr || record->data == nullptr ||
        !ixo_tensor_element_count(*record, count) ||
        __builtin_mul_overflow(count, static_cast<uint64_t>(record->desc->elem_bytes), &bytes) || bytes != length ||
        length > record->desc->size || (length > 0 && source == nullptr)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (length > 0) {
        std::memcpy(record->data, source, length);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo::set_ixo_tensor_dims_form(ixo_tensor* record, uint32_t dims_form) const {
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->dims_form = dims_form;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo::set_ixo_tensor_dt(ixo_tensor* record, uint32_t data_type) const {
    if (record == nullptr || record->desc == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Type and element size change together so that later length checks agree with the new type.
    // The stored byte size and any existing data stay as they were.
    record->desc->data_type = data_type & kLow8;
    record->desc->elem_bytes = translation::get_ixo_creation_elem_size(data_type);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo::set_ixo_tensor_flags(ixo_tensor* record, uint32_t flags, bool replace) const {
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Without replace, bits can only be added; clearing one takes a call with replace set and the
    // full new value.
    record->flags = replace ? flags : record->flags | flags;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo::set_ixo_tensor_shape(ixo_tensor* record, const std::vector<int>& shape) const {
    if (record == nullptr || record->desc == nullptr || shape.size() > IXO_TENSOR_MAX_RANK) {
        return ZUN_NN_ERR_INVALID;
    }
    // Zeroes the whole array first, so going from four dimensions to two leaves no stale values
    // behind the new rank. Neither the data nor the byte size is adjusted.
    std::fill(std::begin(record->dims), std::end(record->dims), 0u);
    std::copy(shape.begin(), shape.end(), record->dims);
    record->rank = static_cast<uint32_t>(shape.size()) & kLow4;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo::set_ixo_tensor_quant(ixo_tensor* record, int shift, int mantissa, int zero) const {
    if (record == nullptr || record->desc == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->desc->shift = static_cast<uint8_t>(shift);
    record->desc->mantissa = mantissa;
    record->desc->zero = static_cast<int16_t>(zero);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_target_ixo::is_parent(const zun_nn_target& other) const {
    // True when this target's node feeds the other's, not the reverse. Nodes are compared by
    // address, so a clone of a child does not match.
    const zun_nn_node_list children = get_node().children(-1);
    return std::find(children.begin(), children.end(), &other.get_node()) != children.end();
}

// ---- shared steps of the per-operator targets ----

zun_nn_tensor* zun_nn_target_ixo::input_tensor(int index) const {
    return get_node().get_tensor(ZUN_NN_PORT_INPUT, index);
}

zun_nn_tensor* zun_nn_target_ixo::output_tensor(int index) const {
    return get_node().get_tensor(ZUN_NN_PORT_OUTPUT, index);
}

int zun_nn_target_ixo::add_new_record(const zun_nn_tensor* tensor, const ixo_tensor* quant_template,
                                      ixo_tensor*& record) {
    // The tensor is tested here because its flags are read before the call; the overload below
    // takes its flags from the caller and leaves the null test to create_ixo_tensor.
    record = tensor != nullptr ? create_ixo_tensor(tensor, get_ixo_tensor_flag(*tensor), quant_template) : nullptr;
    return register_record(tensor, record);
}

int zun_nn_target_ixo::add_new_record(const zun_nn_tensor* tensor, uint32_t flags, ixo_tensor*& record) {
    record = create_ixo_tensor(tensor, flags, nullptr);
    return register_record(tensor, record);
}

int zun_nn_target_ixo::register_record(const zun_nn_tensor* tensor, ixo_tensor* record) {
    // A record that could not be made still yields success, so callers of add_new_record must test
    // the record itself as well as the status.
    if (record == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const int status = mMapper != nullptr ? mMapper->add(tensor, record) : ZUN_NN_ERR_INVALID;
    // Unlike create_hw_tensor, which destroys a refused record and returns null, the caller here
    // already holds the pointer, so the record has to stay valid until cleanup.
    if (status != ZUN_NN_SUCCESS) {
        // The mapper did not take it over: the target keeps it alive for as
        // long as it lists it.
        keep_temporary(record);
    }
    return status;
}

ixo_tensor* zun_nn_target_ixo::create_training_buffer(const zun_nn_tensor& typed,
                                                      const zun_nn_tensor_shape& shape) const {
    uint32_t code = IXO_DT_FLOAT32;
    if (translation::convert_to_ixo_dt(typed.get_data_type(), code) != ZUN_NN_SUCCESS) {
        // Set again because a failed conversion may have written to code; a type without a record
        // code falls back to 32-bit float.
        code = IXO_DT_FLOAT32;
    }
    const std::vector<int> dims(shape.begin(), shape.end());
    return create_ixo_tensor_empty(kWorkBufferFlags, code, dims, kLikeAlignment, IXO_DIMS_FORM_PLAIN);
}

// ---- compile options ----

uint32_t zun_nn_target_ixo::model_type() const { return compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE); }

int zun_nn_target_ixo::accelerator_version() const {
    const uint32_t version = compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION);
    return version == 0 ? kDefaultVersion : static_cast<int>(version);
}

bool zun_nn_target_ixo::training_aware() const {
    return compiler().get_compiling_option(IXO_CONFIG_TRAINING_AWARE) == kTrainingAwareOn;
}

int zun_nn_target_ixo::append_record(std::vector<ixo_tensor*>& list, uint32_t kinds, uint32_t kind,
                                     ixo_tensor* record) {
    // A kind that was not asked for succeeds even with a null record, so targets can list optional
    // records without testing them. Null is an error only when its kind is requested.
    if ((kinds & kind) == 0) {
        return ZUN_NN_SUCCESS;
    }
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    list.push_back(record);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo::append_records(std::vector<ixo_tensor*>& list, uint32_t kinds, uint32_t kind,
                                      const std::vector<ixo_tensor*>& records) {
    // Stops at the first failure; records appended before it remain in the list.
    for (ixo_tensor* record : records) {
        ZUN_RETURN_IF_ERROR(append_record(list, kinds, kind, record));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo::append_operand_records(std::vector<ixo_tensor*>& list, uint32_t kinds,
                                              const std::vector<ixo_tensor*>& records) const {
    for (size_t port = 0; port < records.size(); ++port) {
        const ixo_tensor* record = records[port];
        // Stricter than append_record: a missing operand fails whatever kinds are requested.
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if ((kinds & IXO_TENSOR_KIND_INPUT) != 0 && (record->flags & IXO_TENSOR_FLAG_BUFFER) != 0) {
            list.push_back(records[port]);
        }
        if ((kinds & IXO_TENSOR_KIND_WEIGHT) != 0 && (record->flags & IXO_TENSOR_FLAG_CONSTANT) != 0) {
            // The position in records doubles as the input port number, so the vector must follow
            // the node's input order. Weights are looked up through the mapper, while buffers are
            // taken from the vector directly.
            list.push_back(map_tensor(input_tensor(static_cast<int>(port))));
        }
    }
    return ZUN_NN_SUCCESS;
}

// ---- layer record and temporaries ----

int zun_nn_target_ixo::fill_layer_header(ixo_op_layer_offline& header, uint32_t op_code, uint32_t n,
                                         uint32_t extra_flags) const {
    return translation::populate_layer_kind(get_node(), header, op_code, n, extra_flags, mIndex);
}

int zun_nn_target_ixo::write_layer(std::ostream& stream) const { return mLayer.write(stream); }

ixo_tensor* zun_nn_target_ixo::keep_temporary(ixo_tensor* record) {
    if (record != nullptr) {
        // Passes ownership to the target and returns the same pointer, so a newly created record
        // can be kept and used in one expression. Null is passed through without being listed.
        mTemporaries.emplace_back(record);
    }
    return record;
}

void zun_nn_target_ixo::cleanup() {
    // Pointers obtained earlier from get_ixo_layer or keep_temporary must not be used after this.
    // Records owned by the mapper are not touched.
    mLayer.reset();
    mTemporaries.clear();
}
