/*
 * Computes the output shape of windowed and global poolings and folds rank-4 ones through the
 * reference kernels. Shape inference first completes a global pooling's record, then walks the
 * spatial dimensions in tensor order, checking each window before computing its extent, and sets
 * the output's valid flag only once every dimension has passed. Both inference and folding find N,
 * C and the spatial dimensions through the annotation of the input's operator port, so that
 * annotation has to be settled before kernels or extents are read. Average poolings that leave
 * padding out of the count get a further check that each window reaches real input.
 */
#include "ir/nodes/zun_nn_node_pool.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "tensor_math/zun_nn_pool_kernel.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"

using op_util = zun_nn_node_op_util;

namespace {

// Operator ports: the input, then the output.
enum pool_op_port : int { OP_PORT_INPUT = 0, OP_PORT_OUTPUT = 1 };
// Logical positions, not tensor positions: get_dim_index and get_dim translate them through the
// port's annotation, so an input with its channels last goes through the same code.
enum logical_dim : int { DIM_N = 0, DIM_C = 1, DIM_H = 2, DIM_W = 3 };

constexpr int kFoldRank = 4;

// The ceil-mode refusals. The last one is longer than the logger's format
// buffer, so it goes out as a ready string.
const char kCeilAsymmetric[] = "Ceiling mode with asymmetric padding is not supported: (%i, %i)";
// The two values are the kernel and then the pad, whereas the asymmetric message takes the two
// pads.
const char kCeilHalfKernel[] =
    "Ceiling mode with pad greater than or equal to half of kernel size is not supported: (%i, %i)";
const char kCeilOutside[] =
    "Ceiling mode with (output_dim - 1) * stride >= input_dim + padding is currently not supported. Under this "
    "condition, current ONNX behavior results in kernels pooling in padding regions (operating completely outside "
    "of the original data)";

// One spatial dimension's extent. in, k, s, dil and the pads come from the
// tensor and the record; s and k are already known to be positive.
int pooled_extent(int64_t in, int64_t k, int64_t s, int64_t dil, int64_t p0, int64_t p1, bool ceil_mode,
                  int64_t& out) {
    // Ceil mode takes one pad for both sides, so unequal pads are refused before p0 can stand for
    // both in the formula below.
    if (ceil_mode) {
        if (p0 != p1) {
            zun_nn_logging::error(kCeilAsymmetric, static_cast<int>(p0), static_cast<int>(p1));
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // Compared as doubles so that odd kernels keep their half: with k = 3 a pad of 1 passes (1
        // is not above 1.5) and a pad of 2 is refused.
        if (static_cast<double>(p0) > 0.5 * static_cast<double>(k)) {
            zun_nn_logging::error(kCeilHalfKernel, static_cast<int>(k), static_cast<int>(p0));
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    // A window wider than its padded input has no position to start from.
    // 64-bit arithmetic: the 32-bit results wherever those do not overflow.
    const int64_t span = (k - 1) * dil + 1;
    if (span > in + p0 + p1) {
        return ZUN_NN_ERR_INVALID;
    }
    // The span check above keeps the dividend at 0 or more, so truncation rounds down. For in = 7,
    // k = 3, s = 2, dil = 1 and no pads this is (7 - 2 - 1) / 2 + 1 = 3.
    out = (in + p0 + p1 - (k - 1) * dil - 1) / s + 1;
    // With stride 1 the division is exact and there is nothing to round up, so the result above
    // stands. For in = 6, k = 3, s = 2 and no pads, the rule above gives 2 and this one gives
    // ceil(1.5) + 1 = 3.
    if (ceil_mode && s != 1) {
        out = static_cast<int64_t>(std::ceil(static_cast<double>(in + 2 * p0 - k) / static_cast<double>(s)) + 1);
        // (out - 1) * s is where the last window starts, counted from the start of the leading
        // pad. For in = 5, k = 1, s = 3 and no pads, out is ceil(4 / 3) + 1 = 3, and the last
        // start 6 is not below 5, so the pooling is refused.
        if ((out - 1) * s >= in + p0) {
            zun_nn_logging::error(std::string(kCeilOutside));
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    // Shapes store 32-bit extents. This bound is what lets pooled_shape narrow the result without
    // losing bits.
    if (out < 0 || out > std::numeric_limits<int32_t>::max()) {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Whether the window of `k` taps `dil` apart starting at `start` meets an
// element of an extent `in`: its first tap at 0 or beyond must lie before
// `in`.
bool holds_element(int64_t start, int64_t k, int64_t dil, int64_t in) {
    // The number of steps from a negative start to 0, rounded up: start = -3 with dil = 2 gives (3
    // + 1) / 2 = 2, the tap at 1. A window of k = 2 has only the taps -3 and -1 and so holds
    // nothing. Dilation can also step right over a short input: start = -1, k = 2, dil = 3, in = 2
    // taps -1 and 2.
    const int64_t first = start >= 0 ? 0 : (-start + dil - 1) / dil;
    return first < k && start + first * dil < in;
}

}  // namespace

zun_nn_node_pool::zun_nn_node_pool(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_pool::~zun_nn_node_pool() = default;

int zun_nn_node_pool::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    // The entries must stay in the order of pool_op_port, since those values index both this list
    // and the annotations.
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_OUTPUT, 0}};

    // Inference and folding both refuse a node without a pooling record, so one is attached from
    // the start.
    return attach_default_record<zun_nn_pool_properties>();
}

// The order of the tests matters: the reach is computed only from a positive kernel and dilation,
// and the pads are checked before they enter the padded extent. pooled_shape calls this ahead of
// pooled_extent, which divides by the stride.
int zun_nn_node_pool::check_window(size_t axis, int64_t in, int64_t k, int64_t s, int64_t dil, int64_t p0,
                                   int64_t p1) const {
    const std::string where = " given on spatial axis " + std::to_string(static_cast<int64_t>(axis));
    if (k < 1) {
        return zun_nn_refusal::invalid(*this, "kernel " + std::to_string(k) + where + "; a kernel is at least 1");
    }
    if (s < 1) {
        return zun_nn_refusal::invalid(*this, "stride " + std::to_string(s) + where + "; a stride is at least 1");
    }
    if (dil < 1) {
        return zun_nn_refusal::invalid(*this, "dilation " + std::to_string(dil) + where + "; a dilation is at least 1");
    }
    // The distance from the first tap to the last. A kernel of 3 with dilation 2 reaches 4 and so
    // covers 5 elements.
    const int64_t reach = (k - 1) * dil;
    const std::string pad_fault = zun_nn_helper::padding_fault(axis, p0, p1, in);
    if (!pad_fault.empty()) {
        return zun_nn_refusal::invalid(*this, pad_fault);
    }
    if (reach + 1 > in + p0 + p1) {
        return zun_nn_refusal::invalid(*this, "kernel of " + std::to_string(k) + " (" + std::to_string(reach + 1) +
                                                  " dilated)" + where + "; it must fit the padded input of " +
                                                  std::to_string(in + p0 + p1));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pool::check_counted_windows(const zun_nn_pool_properties& record, const zun_nn_tensor& input,
                                            const zun_nn_tensor_shape& pooled) const {
    // Only an average pooling that excludes padding and has pad pairs can end up with an element
    // count of zero here. The rank comparison also protects the indexing of `pooled`, which may be
    // a shape supplied from outside.
    const auto& pairs = record.padding().pads;
    if ((op_type() != AVGPOOL && op_type() != FUSED_AVGPOOL) || record.include_padding() || pairs.empty() ||
        !input.valid_shape() || pooled.size() != input.shape().size()) {
        return ZUN_NN_SUCCESS;
    }
    const int b = get_dim_index(OP_PORT_INPUT, DIM_N);
    const int c = get_dim_index(OP_PORT_INPUT, DIM_C);
    size_t i = 0;
    for (int d = 0; d < input.rank(); ++d) {
        if (d == b || d == c) {
            continue;
        }
        // Lists too short for the dimensions are the shape rule's to refuse.
        if (i >= record.kernel().size() || i >= record.stride().size() || i >= pairs.size()) {
            return ZUN_NN_SUCCESS;
        }
        // A missing dilation entry counts as 1 here, while pooled_shape refuses a dilation list
        // that is too short.
        const int64_t dil = i < record.dilation().size() ? record.dilation()[i] : 1;
        const int64_t k = record.kernel()[i];
        const int64_t s = record.stride()[i];
        // Leaves before holds_element would divide by a dilation of 0. When the shape is being
        // computed, check_window has already refused such values.
        if (k < 1 || s < 1 || dil < 1) {
            return ZUN_NN_SUCCESS;
        }
        const int64_t in = input.shape()[static_cast<size_t>(d)];
        const int64_t out = pooled[static_cast<size_t>(d)];
        // Tries each output position in turn. With in = 4, k = 2, s = 2 and pads (2, 0), window 0
        // starts at -2 and taps only -2 and -1, so the pooling is refused.
        for (int64_t o = 0; o < out; ++o) {
            if (!holds_element(o * s - pairs[i].first, k, dil, in)) {
                return zun_nn_refusal::invalid(*this, "average pool window " + std::to_string(o) +
                                                          " along spatial axis " + std::to_string(i) +
                                                          " lies wholly in the padding and include_padding is "
                                                          "false: it averages no element");
            }
        }
        // `i` counts spatial dimensions and indexes the record's lists, while `d` counts tensor
        // dimensions. It must not advance for N or C.
        ++i;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pool::pooled_shape(const zun_nn_pool_properties& record, const zun_nn_tensor& input, int b, int c,
                                   zun_nn_tensor_shape& shape) const {
    const std::vector<int>& kernel = record.kernel();
    const std::vector<int>& stride = record.stride();
    const std::vector<int>& dilation = record.dilation();
    const auto& pairs = record.padding().pads;
    const int rank = input.rank();
    // Strides share the kernel's length from here on, which is why the bounds test in the loop
    // leaves them out.
    if (kernel.empty() || stride.size() != kernel.size() || static_cast<size_t>(rank) != kernel.size() + 2) {
        return ZUN_NN_ERR_INVALID;
    }
    size_t i = 0;
    for (int d = 0; d < rank; ++d) {
        if (d == b || d == c) {
            continue;
        }
        // An annotation that does not single out N and C leaves more spatial
        // dimensions than kernel entries; short lists come from files.
        if (i >= kernel.size() || i >= dilation.size() || (!pairs.empty() && i >= pairs.size())) {
            return ZUN_NN_ERR_INVALID;
        }
        const int64_t p0 = pairs.empty() ? 0 : pairs[i].first;
        const int64_t p1 = pairs.empty() ? 0 : pairs[i].second;
        // Has to come first: pooled_extent relies on a positive kernel and stride, and this
        // refusal names the node and the offending value.
        ZUN_RETURN_IF_ERROR(check_window(i, input.shape()[static_cast<size_t>(d)], kernel[i], stride[i], dilation[i],
                                         p0, p1));
        int64_t out = 0;
        ZUN_RETURN_IF_ERROR(pooled_extent(input.shape()[static_cast<size_t>(d)], kernel[i], stride[i], dilation[i], p0,
                                          p1, record.ceil_mode(), out));
        shape[static_cast<size_t>(d)] = static_cast<int32_t>(out);
        ++i;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pool::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    // The global window is the input's spatial extent: completing the record
    // before that is known would store a kernel that is never revised.
    if (op_type() == GLOBAL_AVERAGE_POOL && input->valid_shape()) {
        ZUN_RETURN_IF_ERROR(set_global_average_pool_properties(input->rank()));
    }
    // Fetched after the completion above, because that step may replace the record and leave an
    // earlier pointer stale.
    const auto* record = op_util::record_of<zun_nn_pool_properties>(*this);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Checked on every inference: the output's shape may come ready from
    // the host, and a constant input is folded right after.
    if (output->valid_shape()) {
        return check_counted_windows(*record, *input, output->shape());
    }
    ZUN_RETURN_IF_ERROR(op_util::require_valid_shape(input));

    const int b = get_dim_index(OP_PORT_INPUT, DIM_N);
    const int c = get_dim_index(OP_PORT_INPUT, DIM_C);
    // The output receives the input's extents while its valid flag is still unset. The pooled
    // extents are built in a separate copy, so a refusal halfway through never leaves a partly
    // pooled shape behind.
    output->shape() = input->shape();
    zun_nn_tensor_shape shape = input->shape();
    if (op_type() == GLOBAL_AVERAGE_POOL) {
        for (int d = 0; d < input->rank(); ++d) {
            if (d != b && d != c) {
                shape[static_cast<size_t>(d)] = 1;
            }
        }
    } else {
        ZUN_RETURN_IF_ERROR(pooled_shape(*record, *input, b, c, shape));
        // Runs before the valid flag is set, so a pooling with an empty window does not publish
        // its shape.
        ZUN_RETURN_IF_ERROR(check_counted_windows(*record, *input, shape));
    }
    output->shape() = shape;
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pool::set_global_average_pool_properties(int rank) {
    if (rank <= 2) {
        zun_nn_logging::error("Minimum input tensor dimensions for global average pool is 3");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const auto& annotations = shape_annotations();
    zun_nn_shape_annotation annotation;
    if (!annotations.empty()) {
        annotation = annotations[OP_PORT_INPUT];
    }
    // An annotation of another length is replaced only if it is empty or counts 0, 1, 2 and so on.
    // For rank 3, {0, 1, 2, 3} becomes the default, while {0, 2, 3, 1} is a real permutation that
    // cannot be shortened and is refused.
    if (annotation.order.size() != static_cast<size_t>(rank)) {
        for (size_t i = 0; i < annotation.order.size(); ++i) {
            if (annotation.order[i] != static_cast<int32_t>(i)) {
                return ZUN_NN_ERR_INVALID;
            }
        }
        annotation.set_default(rank);
        ZUN_RETURN_IF_ERROR(set_shape_annotation(OP_PORT_INPUT, annotation));
        ZUN_RETURN_IF_ERROR(set_shape_annotation(OP_PORT_OUTPUT, annotation));
    }

    const auto* record = op_util::record_of<zun_nn_pool_properties>(*this);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both lists being set marks the record as complete, so repeated inference returns here and
    // keeps the stored kernel.
    if (!record->stride().empty() && !record->dilation().empty()) {
        return ZUN_NN_SUCCESS;
    }
    // The work is done on a clone, so the attached record stays unchanged until set_properties
    // installs the finished one.
    std::unique_ptr<zun_nn_properties> copy(record->clone());
    auto* completed = dynamic_cast<zun_nn_pool_properties*>(copy.get());
    if (completed == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    completed->kernel().clear();
    // get_dim goes through the annotation, which is why that was settled first. A logical N, C, H,
    // W input of 1, 8, 7, 5 gives the kernel {7, 5}, wherever H and W lie in the tensor.
    for (int d = DIM_H; d < rank; ++d) {
        completed->kernel().push_back(get_dim(OP_PORT_INPUT, d));
    }
    completed->stride().assign(static_cast<size_t>(rank - 2), 1);
    completed->dilation().assign(static_cast<size_t>(rank - 2), 1);
    // release() gives up the clone, so the unique_ptr does not delete the record that the node now
    // uses.
    return set_properties(copy.release());
}

int zun_nn_node_pool::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_pool_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    // Written into the record itself, so the default outlives this call. It also lets the
    // two-entry kernel test below pass.
    if (record->kernel().empty()) {
        record->kernel() = {1, 1};
    }
    const std::vector<int> pads = record->kernel_pads();
    const auto& annotations = shape_annotations();
    const zun_nn_shape_annotation annotation =
        annotations.empty() ? zun_nn_shape_annotation() : annotations[OP_PORT_INPUT];
    // The kernels are two-dimensional, so anything but two spatial dimensions with a full
    // annotation stops here, before the output is touched.
    if (input->rank() != output->rank() || input->rank() != kFoldRank || record->kernel().size() != 2 ||
        pads.size() != 4 || annotation.order.size() != static_cast<size_t>(kFoldRank)) {
        return ZUN_NN_ERR_INVALID;
    }

    int status = ZUN_NN_SUCCESS;
    switch (op_type()) {
        case MAXPOOL:
            status = maxpool2d(*input, *output, record->kernel(), record->stride(), record->dilation(), pads,
                               annotation);
            break;
        case AVGPOOL:
            status = avgpool2d(*input, *output, record->kernel(), record->stride(), pads, annotation,
                               record->include_padding());
            break;
        case GLOBAL_AVERAGE_POOL:
            // The window comes from the input's logical H and W rather than from the record's
            // kernel, and the record's include_padding setting is not consulted.
            status = avgpool2d(*input, *output, {get_dim(OP_PORT_INPUT, DIM_H), get_dim(OP_PORT_INPUT, DIM_W)}, {1, 1},
                               pads, annotation, true);
            break;
        default:
            return ZUN_NN_ERR_INVALID;
    }
    // A failed kernel returns here, before finish_fold, so `done` stays false.
    ZUN_RETURN_IF_ERROR(status);
    return op_util::finish_fold(*output, done);
}
