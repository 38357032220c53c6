/*
 * Decides whether a resize is one that can be carried out and computes the output shape for those
 * that are. refusal_rule runs all the checks, logs the detail and returns a sentence for the rule
 * that failed, or null. is_supported reduces that to a yes or no, and infer_shape asks it before
 * reading the scales or sizes itself. The checks on scales and on a full size list walk the
 * dimensions in logical order N, C, H, W and look up where each one sits in the input, whereas the
 * shape computation works directly in the tensor's own order.
 */
#include "ir/nodes/zun_nn_node_resize.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_resize_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using op_util = zun_nn_node_op_util;
using log_ = zun_nn_logging;

namespace {

// These indices have to match the order in which init adds the input ports.
constexpr int kInputIndex = 0;
constexpr int kRoiIndex = 1;
constexpr int kScalesIndex = 2;
constexpr int kSizesIndex = 3;
constexpr int kInputOpPort = 0;
constexpr int kSupportedRank = 4;
constexpr int kLogicalDims = 4;   // N, C, H, W
// The loops over logical dimensions split here: indices below 2 must keep their extent, the
// remaining two must grow.
constexpr int kKeptDims = 2;      // N and C keep their size
constexpr uint32_t kFullSizes = 4;   // one 64-bit size per dimension
constexpr uint32_t kSpatialSizes = 2; // 32-bit H and W of an N, H, W, C input

const char* const kUpscaleOnly = "Only support scale being an integer greater than 1";
// What the scales and sizes checks refuse, their messages telling which axis
// and factor.
const char* const kFactorRule =
    "only height and width are resized, each by a whole factor of 2 or more, with batch and channels kept";

// A whole factor above one: the target is a multiple of a non-zero source.
bool is_integer_upscale(int64_t target, int64_t source) {
    // The test for a positive source comes first because a remainder by zero is undefined. 5 to 10
    // passes, 5 to 12 leaves a rest of 2, and 5 to 5 fails the strict comparison.
    return source > 0 && target > source && target % source == 0;
}

// A present scales or sizes tensor whose values are still to come: shape
// inference waits for them instead of reading a block that is not there.
bool values_pending(const zun_nn_tensor* values) {
    // An empty tensor is not pending, as there is nothing to wait for. It goes on to the support
    // test, which refuses its element count.
    return values != nullptr && values->num_elements() > 0 && !values->is_const();
}

}  // namespace

zun_nn_node_resize::zun_nn_node_resize(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op),
      mInput(ZUN_NN_PORT_INPUT, this),
      mRoi(ZUN_NN_PORT_INPUT, this),
      mScales(ZUN_NN_PORT_INPUT, this),
      mSizes(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_resize::~zun_nn_node_resize() = default;

int zun_nn_node_resize::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    add_ports({{&mInput, "input", 0, false},
               {&mRoi, "roi", 1, true},
               {&mScales, "scales", 2, true},
               {&mSizes, "sizes", 3, true},
               {&mOutput, "output", 0, false}});
    // Entry 0 is the input, the one kInputOpPort refers to in input_dim_index, so it has to stay
    // first.
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0},
                {ZUN_NN_PORT_INPUT, 1},
                {ZUN_NN_PORT_INPUT, 2},
                {ZUN_NN_PORT_INPUT, 3},
                {ZUN_NN_PORT_OUTPUT, 0}};
    return attach_default_record<zun_nn_resize_properties>();
}

int zun_nn_node_resize::input_dim_index(int logical_dim, int rank) const {
    // Going through the port's annotation lets one loop serve different layouts: on an N, H, W, C
    // input, C (logical 1) is found at 3 and H (logical 2) at 1. Callers take -1 as a refusal.
    const int t = get_dim_index(kInputOpPort, logical_dim);
    // An annotation entry past the rank has no value to check either.
    if (t < 0 || t >= rank) {
        log_::error("Could not find index of dim %d on input tensor", logical_dim);
        return -1;
    }
    return t;
}

bool zun_nn_node_resize::scales_supported(const zun_nn_tensor& in, const zun_nn_tensor& scales) const {
    if (scales.num_elements() != kSupportedRank) {
        log_::error("The number of elements of 'scales' should be the same as the rank or the length of "
                    "'axes'(default is still rank)");
        return false;
    }
    std::vector<float> factors;
    if (op_util::read_elements(scales, factors) != ZUN_NN_SUCCESS) {
        log_::error("Resize %s tensor holds no data", "scales");
        return false;
    }
    for (int l = 0; l < kLogicalDims; ++l) {
        const int t = input_dim_index(l, in.rank());
        if (t < 0) {
            return false;
        }
        // In range because t is below the rank, refusal_rule has already fixed the rank at 4, and
        // the count check above has matched the factors to 4.
        const float s = factors[static_cast<size_t>(t)];
        // Truncation in floating point: the same answer as through an int
        // for every representable factor, and none of the undefined ones.
        const float whole = std::trunc(s);
        if (l < kKeptDims) {
            // Compared after truncation, the way infer_shape later multiplies, so 1.25 counts as 1
            // and leaves the extent unchanged.
            if (whole != 1.0f) {
                log_::error("Only support the scale of N and C to be 1, now the scale is : %f", s);
                return false;
            }
        } else if (!(s > 1.0f) || s - whole != 0.0f) {
            // 2.5 ends here through its rest of 0.5. NaN does because it is not greater than 1,
            // and infinity because infinity minus infinity is NaN, which is unequal to zero.
            log_::error("Only support scale being an integer greater than 1, now the scale is : %f", s);
            return false;
        }
    }
    return true;
}

bool zun_nn_node_resize::sizes_supported(const zun_nn_tensor& in, const zun_nn_tensor& sizes) const {
    const uint32_t count = sizes.num_elements();
    const zun_nn_tensor_shape& dims = in.shape();
    if (count == kFullSizes) {
        std::vector<int64_t> target;
        if (op_util::read_elements(sizes, target) != ZUN_NN_SUCCESS) {
            log_::error("Resize %s tensor holds no data", "sizes");
            return false;
        }
        for (int l = 0; l < kLogicalDims; ++l) {
            const int t = input_dim_index(l, in.rank());
            if (t < 0) {
                return false;
            }
            // A full size list follows the tensor's own order, so the same t picks the target and
            // the input extent it is compared with.
            const int64_t size = target[static_cast<size_t>(t)];
            if (l < kKeptDims) {
                if (dims[t] != size) {
                    log_::error("Input size does not equal output size for N/C");
                    return false;
                }
            } else if (!is_integer_upscale(size, dims[t])) {
                log_::error("%s", kUpscaleOnly);
                return false;
            }
        }
        return true;
    }
    if (count == kSpatialSizes) {
        std::vector<int32_t> target;
        if (op_util::read_elements(sizes, target) != ZUN_NN_SUCCESS) {
            log_::error("Resize %s tensor holds no data", "sizes");
            return false;
        }
        // Two sizes skip the layout lookup and are matched to positions 1 and 2. For a 1x8x8x3
        // input, [16, 24] passes with factors 2 and 3.
        for (size_t i = 0; i < kSpatialSizes; ++i) {
            if (!is_integer_upscale(target[i], dims[i + 1])) {
                log_::error("%s", kUpscaleOnly);
                return false;
            }
        }
        return true;
    }
    log_::error("Only support sizes number is equal to 2 or 4, now the sizes number is : %d", static_cast<int>(count));
    return false;
}

bool zun_nn_node_resize::is_supported() const { return refusal_rule() == nullptr; }

const char* zun_nn_node_resize::refusal_rule() const {
    const zun_nn_tensor* in = get_tensor(ZUN_NN_PORT_INPUT, kInputIndex);
    const zun_nn_tensor* roi = get_tensor(ZUN_NN_PORT_INPUT, kRoiIndex);
    const zun_nn_tensor* scales = get_tensor(ZUN_NN_PORT_INPUT, kScalesIndex);
    const zun_nn_tensor* sizes = get_tensor(ZUN_NN_PORT_INPUT, kSizesIndex);
    const zun_nn_tensor* out = get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (roi != nullptr || in == nullptr || out == nullptr || (scales != nullptr && sizes != nullptr)) {
        log_::error("Roi tesor should be null, scale tensor and sizes tensor only one exists");
        return "a resize takes an input and an output, no region of interest, and scales or sizes but not both";
    }
    // Has to precede the scales and sizes checks, which index four dimensions without testing the
    // rank themselves.
    if (in->rank() != kSupportedRank) {
        log_::error("Only support rank is 4, now the rank is : %d", in->rank());
        return "only a 4-D input can be resized";
    }
    // A resize with neither tensor skips both checks and can still be accepted. infer_shape then
    // keeps the extents already on the output.
    if ((scales != nullptr && !scales_supported(*in, *scales)) ||
        (sizes != nullptr && !sizes_supported(*in, *sizes))) {
        return kFactorRule;
    }
    const auto* record = op_util::record_of<zun_nn_resize_properties>(*this);
    if (record == nullptr) {
        log_::error("Resize properties is null");
        return "it carries no resize record";
    }
    // The unsigned cast makes negative values large, so only modes 0 and 1 get past.
    if (static_cast<uint32_t>(record->get_coordinate_transformation_mode()) >= 2u) {
        log_::error("Don't support align corner is true and only support half pixel or pytorch half pixel");
        return "only half-pixel coordinates have a layer (aligned corners and the other modes do not)";
    }
    if (record->get_mode() != ZUN_NN_RESIZE_MODE_BILINEAR) {
        log_::error("Only support bilinear mode");
        return "only bilinear interpolation has a layer (nearest and the other modes do not)";
    }
    if (record->get_keep_aspect_ratio_policy() != ZUN_NN_RESIZE_STRETCH) {
        log_::error("Only support resize stretch policy");
        return "only the stretch policy has a layer";
    }
    if (record->get_antialias()) {
        log_::error("Only support upsampling, antialias should be false");
        return "an antialiased resize has no layer";
    }
    return nullptr;
}

int zun_nn_node_resize::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* in = nullptr;
    zun_nn_tensor* out = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, in, out));
    const zun_nn_tensor* scales = get_tensor(ZUN_NN_PORT_INPUT, kScalesIndex);
    const zun_nn_tensor* sizes = get_tensor(ZUN_NN_PORT_INPUT, kSizesIndex);
    if (out->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    // Waiting comes before the support test, which would otherwise find no data in a pending block
    // and turn a delay into a final refusal.
    if (!in->valid_shape() || values_pending(scales) || values_pending(sizes)) {
        return ZUN_NN_ERR_NOT_READY;
    }
    if (!is_supported()) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (op_util::record_of<zun_nn_resize_properties>(*this) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& dims = in->shape();
    const size_t rank = dims.size();
    // Starts from the output's own extents, cut or padded with 0 to the input's rank. They are the
    // result when neither scales nor sizes is given.
    zun_nn_tensor_shape current = out->shape();
    current.resize(rank, 0);
    std::vector<int64_t> extents(current.begin(), current.end());
    // The support test has read both value lists already, so their blocks
    // hold what is read here.
    if (scales != nullptr) {
        std::vector<float> factors;
        ZUN_RETURN_IF_ERROR(op_util::read_elements(*scales, factors));
        for (size_t i = 0; i < rank; ++i) {
            const float whole = std::trunc(factors[i]);
            // Written so that NaN is refused as well. The bound keeps the conversion to int64_t
            // defined, and the product with a 32-bit extent then fits in 64 bits.
            if (!(whole >= 0.0f && whole <= static_cast<float>(std::numeric_limits<int32_t>::max()))) {
                return ZUN_NN_ERR_INVALID;
            }
            // Factors are already in tensor order, so no lookup is needed: 1x8x8x3 with 1, 2, 2, 1
            // gives 1x16x16x3.
            extents[i] = static_cast<int64_t>(whole) * dims[i];
        }
    } else if (sizes != nullptr) {
        std::vector<int32_t> low;
        if (sizes->num_elements() == rank) {
            ZUN_RETURN_IF_ERROR(op_util::read_int64_as_int32(*sizes, low));
            extents.assign(low.begin(), low.end());
        } else if (sizes->num_elements() + 2 == rank) {
            ZUN_RETURN_IF_ERROR(op_util::read_elements(*sizes, low));
            // The first and last extents come from the input and the two sizes fill the middle:
            // 1x8x8x3 with [16, 24] gives 1x16x24x3.
            extents[0] = dims[0];
            for (size_t i = 0; i < low.size(); ++i) {
                extents[i + 1] = low[i];
            }
            extents[rank - 1] = dims[rank - 1];
        }
    }
    ZUN_RETURN_IF_ERROR(op_util::checked_shape(extents, out->shape()));
    // Set only after the extents passed checked_shape, so a failure leaves the output unknown and
    // changed false.
    out->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}
