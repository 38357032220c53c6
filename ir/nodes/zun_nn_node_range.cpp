/*
 * Works out the extent and then the contents of an arithmetic sequence whose bounds are tensor
 * data. infer_shape and forward look up the start's type in one table and call the matching member
 * template through a pointer, so shape and data are computed for the same T. The shape step reads
 * start, limit and delta and stores the count as the single extent. The data step is not given the
 * limit: it fills as many elements as the output's shape has, so the shape must be settled before
 * forward runs.
 */
#include "ir/nodes/zun_nn_node_range.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

using op_util = zun_nn_node_op_util;

namespace {

// The largest extent a shape can store, as extents are int32_t. It is held in 64 bits so that the
// comparison with the 64-bit count needs no narrowing.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// The value of a one-element tensor that holds a T; 5 otherwise.
template <typename T>
int scalar_value(const zun_nn_tensor* tensor, T& value) {
    if (tensor == nullptr || tensor->num_elements() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<T> values;
    ZUN_RETURN_IF_ERROR(op_util::read_elements(*tensor, values));
    value = values[0];
    return ZUN_NN_SUCCESS;
}

// Element counts of the sequence. The bounds are data, so a count that is
// negative, not a number or too large for an extent is refused (5) rather
// than turned into an extent or an allocation.
int sequence_length(float start, float limit, float delta, int64_t& count) {
    // Rounding up gives a partial last step its own element: 0 to 1 by 0.3 is about 3.33, hence 4
    // elements. A quotient between -1 and 0 rounds to zero, which passes below as an empty
    // sequence.
    const float steps = std::ceil((limit - start) / delta);
    // Written as a negated test because NaN fails both comparisons and so lands in the refusal. As
    // a float, kMaxCount rounds up to 2^31 and adding 1 leaves it there, so what passes is
    // strictly below 2^31 and the conversion to int64_t is well defined.
    if (!(steps >= 0.0f && steps < static_cast<float>(kMaxCount) + 1.0f)) {
        return ZUN_NN_ERR_INVALID;
    }
    count = static_cast<int64_t>(steps);
    return count <= kMaxCount ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// The integer overload stays exact instead of going through floating point. It divides by delta
// unchecked and relies on setup_output_shape having refused zero.
int sequence_length(int64_t start, int64_t limit, int64_t delta, int64_t& count) {
    int64_t span = 0;
    // Two cases have no 64-bit answer: a difference that overflows, and the smallest int64_t
    // divided by -1, which is undefined in C++.
    if (__builtin_sub_overflow(limit, start, &span) ||
        (delta == -1 && span == std::numeric_limits<int64_t>::min())) {
        return ZUN_NN_ERR_INVALID;
    }
    // The ceiling, as for the float bounds: 0 to 5 by 2 holds 0, 2 and 4.
    count = span / delta;
    // Division truncates toward zero and the remainder takes the sign of the span, so one is added
    // only when remainder and delta agree in sign. 0 to 5 by 2: quotient 2, rest 1, count 3. 0 to
    // -1 by 2: quotient 0, rest -1, count stays 0. The increment cannot overflow, since a non-zero
    // rest needs a delta of magnitude 2 or more.
    const int64_t rest = span % delta;
    if (rest != 0 && (rest > 0) == (delta > 0)) {
        ++count;
    }
    return count >= 0 && count <= kMaxCount ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// Each float element is computed from its index rather than by repeated addition, so rounding
// errors do not pile up along the sequence. The unused reference only gives both overloads the
// same call form.
float element(float start, float delta, uint32_t i, float&) { return static_cast<float>(i) * delta + start; }

// The running value of the integer sequence: delta added once per element,
// wrapping past the ends of the type instead of overflowing.
int64_t element(int64_t, int64_t delta, uint32_t, int64_t& running) {
    // Hands out the value from before the addition, so element 0 is the start itself: 2 by 2
    // yields 2, 4, 6. The index is ignored, so the result is right only when the calls come once
    // per element, in order, with the same running variable.
    const int64_t value = running;
    running = static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(delta));
    return value;
}

using shape_setup = int (zun_nn_node_range::*)(const zun_nn_tensor*, const zun_nn_tensor*, const zun_nn_tensor*,
                                               zun_nn_tensor*);
using data_setup = int (zun_nn_node_range::*)(const zun_nn_tensor*, const zun_nn_tensor*, zun_nn_tensor*);

// One row keeps the shape and data instantiations of a type together, so they cannot be picked for
// different types.
struct range_kernels {
    zun_nn_data_type type;
    shape_setup shape;
    data_setup data;
};

// A start type without a row is reported as unsupported. A new row also needs its explicit
// instantiations at the end of this file and the extern declarations in the header.
const range_kernels kKernels[] = {
    {ZUN_NN_FLOAT32, &zun_nn_node_range::setup_output_shape<float>, &zun_nn_node_range::setup_output_data<float>},
    {ZUN_NN_INT64, &zun_nn_node_range::setup_output_shape<int64_t>,
     &zun_nn_node_range::setup_output_data<int64_t>},
};

const range_kernels* kernels_for(zun_nn_data_type type) {
    for (const range_kernels& k : kKernels) {
        if (k.type == type) {
            return &k;
        }
    }
    return nullptr;
}

}  // namespace

zun_nn_node_range::zun_nn_node_range()
    : zun_nn_node_base(OP_NODE, RANGE),
      mStart(ZUN_NN_PORT_INPUT, this),
      mLimit(ZUN_NN_PORT_INPUT, this),
      mDelta(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_range::~zun_nn_node_range() = default;

int zun_nn_node_range::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // The list order gives the input indices and has to stay start, limit, delta, the order in
    // which infer_shape and forward ask for the tensors.
    mInputPorts = {&mStart, &mLimit, &mDelta};
    mOutputPorts = {&mOutput};
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_range::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* start = nullptr;
    const zun_nn_tensor* limit = nullptr;
    const zun_nn_tensor* delta = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, start, limit, delta));
    // Tested before the constant check, so an output whose extent is already known does not wait
    // for its bounds.
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!start->is_const() || !limit->is_const() || !delta->is_const()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const range_kernels* kernels = kernels_for(start->get_data_type());
    if (kernels == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR((this->*kernels->shape)(start, limit, delta, output));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_range::forward(bool& done) {
    done = false;
    const zun_nn_tensor* start = nullptr;
    const zun_nn_tensor* limit = nullptr;
    const zun_nn_tensor* delta = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, start, limit, delta));
    // Set before the kernel lookup, so the output carries the start's type even when that type is
    // then refused.
    output->set_data_type(start->get_data_type());
    const range_kernels* kernels = kernels_for(start->get_data_type());
    if (kernels == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR((this->*kernels->data)(start, delta, output));
    done = true;
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_node_range::setup_output_shape(const zun_nn_tensor* start, const zun_nn_tensor* limit,
                                          const zun_nn_tensor* delta, zun_nn_tensor* output) {
    T a{};
    T b{};
    T c{};
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(scalar_value(start, a));
    ZUN_RETURN_IF_ERROR(scalar_value(limit, b));
    ZUN_RETURN_IF_ERROR(scalar_value(delta, c));
    // A zero step would divide by zero in the integer overload and give infinity or NaN in the
    // float one, so both are stopped here.
    if (c == T(0)) {
        return ZUN_NN_ERR_INVALID;
    }
    int64_t count = 0;
    ZUN_RETURN_IF_ERROR(sequence_length(a, b, c, count));
    // The narrowing loses nothing because sequence_length lets only 0 to INT32_MAX through. Equal
    // start and limit give the shape [0].
    output->shape() = {static_cast<int32_t>(count)};
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_node_range::setup_output_data(const zun_nn_tensor* start, const zun_nn_tensor* delta,
                                         zun_nn_tensor* output) {
    if (start == nullptr || delta == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Allocation comes before the scalars are read, so a refusal further down leaves the output
    // with its new block but never reaches mark_constant.
    ZUN_RETURN_IF_ERROR(output->alloc_storage());
    op_util::set_default_layout(*output);
    op_util::copy_memory_kind(*start, *output);
    T first{};
    T step{};
    ZUN_RETURN_IF_ERROR(scalar_value(start, first));
    ZUN_RETURN_IF_ERROR(scalar_value(delta, step));
    // The loop below writes without bounds checks, so this test is what keeps it inside the block.
    if (!op_util::holds_elements(*output, sizeof(T))) {
        return ZUN_NN_ERR_INVALID;
    }
    uint8_t* bytes = output->storage().data + output->storage().byte_offset;
    const uint32_t count = output->num_elements();
    T running = first;
    for (uint32_t i = 0; i < count; ++i) {
        const T value = element(first, step, i, running);
        // A byte copy works whatever alignment the byte offset leaves, and widening the index
        // first keeps the position from wrapping in 32 bits.
        std::memcpy(bytes + static_cast<size_t>(i) * sizeof(T), &value, sizeof(T));
    }
    op_util::mark_constant(*output);
    return ZUN_NN_SUCCESS;
}

// The template bodies exist only in this file, and the header declares these instances extern, so
// other translation units link against the ones made here.
template int zun_nn_node_range::setup_output_shape<float>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                          const zun_nn_tensor*, zun_nn_tensor*);
template int zun_nn_node_range::setup_output_shape<int64_t>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                            const zun_nn_tensor*, zun_nn_tensor*);
template int zun_nn_node_range::setup_output_data<float>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                         zun_nn_tensor*);
template int zun_nn_node_range::setup_output_data<int64_t>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                           zun_nn_tensor*);
