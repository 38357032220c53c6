/*
 * Maps a recurrent node's tensors to records in numbered work slots, lists those records by kind,
 * and fits the factors a fixed-point layer rescales with. The mapping helpers fill mWork and
 * mOutputs, and get_ixo_tensors reads them back together with the port plan, which tells parameter
 * ports from state ports. The work list must therefore have its planned size before a slot is
 * mapped or the records are listed. For rescaling, q20_output_factor yields q, the two fit methods
 * turn factors into mantissa and shift pairs, and store_rescaling packs the pairs into the layer's
 * fields.
 */
#include "lowering/targets/zun_nn_target_ixo_recurrent.h"

#include <cmath>
#include <limits>

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/capability/ixo_nn_op_capability.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/zun_nn_tensor_mapper.h"

namespace {

// A power of two is exact in float, and the next float below it is 2147483520, so a "not below"
// test against it separates exactly the values that fit an int.
constexpr float kIntRange = 2147483648.0f;  // 2^31
constexpr int kInputOpPort = 0;
constexpr int kWeightOpPort = 1;
constexpr int kBatchDim = 1;
constexpr int kGateRowsDim = 1;

}  // namespace

// The plan is held by reference, not copied, so it has to outlive the target.
zun_nn_target_ixo_recurrent::zun_nn_target_ixo_recurrent(zun_nn_node& node, zun_nn_compiler_internal& compiler,
                                                         const port_plan& plan)
    : zun_nn_target_ixo(node, compiler), mPlan(plan) {}

zun_nn_target_ixo_recurrent::~zun_nn_target_ixo_recurrent() = default;

int zun_nn_target_ixo_recurrent::generate_code(std::ostream& stream) {
    // A header that populate_layer refused was never filled: writing its
    // size of 0 would leave the layer out of the model silently.
    const ixo_op_layer_offline* header = get_ixo_layer();
    if (header == nullptr || header->size == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    return write_layer(stream);
}

int zun_nn_target_ixo_recurrent::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    // The size test also guards the read of slot 0 below, given a plan with at least one slot.
    // After cleanup the list is empty and such a listing is refused.
    if (mWork.size() != mPlan.work_slots) {
        return ZUN_NN_ERR_INVALID;
    }
    if ((kinds & IXO_TENSOR_KIND_INPUT) != 0) {
        if (mWork[0] == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        list.push_back(mWork[0]);
    }
    // One test sorts the states for both groups below, so a state port lands in exactly one of
    // them. An unconnected state counts as constant and holds its place among the weights.
    const auto constant_or_absent = [this](int port) {
        const zun_nn_tensor* state = input(port);
        return state == nullptr || state->is_const();
    };
    if ((kinds & IXO_TENSOR_KIND_WEIGHT) != 0) {
        for (int port : mPlan.parameters) {
            list.push_back(map_tensor(input(port)));
        }
        for (int port : mPlan.states) {
            if (port >= 0 && constant_or_absent(port)) {
                list.push_back(map_tensor(input(port)));
            }
        }
    }
    // Input kinds are handled a second time here because the variable states follow the weights.
    // Asking for inputs and weights together gives slot 0, the parameters, the constant or absent
    // states, then the variable states.
    if ((kinds & IXO_TENSOR_KIND_INPUT) != 0) {
        for (int port : mPlan.states) {
            if (port >= 0 && !constant_or_absent(port)) {
                list.push_back(map_tensor(input(port)));
            }
        }
    }
    if ((kinds & IXO_TENSOR_KIND_TEMP) != 0) {
        append_temporaries(list);
        list.insert(list.end(), mExtra.begin(), mExtra.end());
    }
    if ((kinds & IXO_TENSOR_KIND_OUTPUT) != 0) {
        if (mOutputs.empty()) {
            return ZUN_NN_ERR_INVALID;
        }
        list.insert(list.end(), mOutputs.begin(), mOutputs.end());
    }
    return ZUN_NN_SUCCESS;
}

// The base class frees the layer and the target's own records first. The three lists hold plain
// pointers, some of them to records just freed, so they must be emptied too. mBatch and mHidden
// keep their values until read_sizes sets them again.
int zun_nn_target_ixo_recurrent::cleanup() {
    zun_nn_target_ixo::cleanup();
    mWork.clear();
    mOutputs.clear();
    mExtra.clear();
    return ZUN_NN_SUCCESS;
}

// ---- the node ----

zun_nn_tensor* zun_nn_target_ixo_recurrent::input(int port) const {
    return get_node().get_tensor(ZUN_NN_PORT_INPUT, port);
}

zun_nn_tensor* zun_nn_target_ixo_recurrent::output(int port) const {
    return get_node().get_tensor(ZUN_NN_PORT_OUTPUT, port);
}

// The cast gives null both for a node without properties and for properties of another type, so
// callers have to test the result.
const zun_nn_rnn_properties* zun_nn_target_ixo_recurrent::rnn_properties() const {
    return dynamic_cast<const zun_nn_rnn_properties*>(get_node().properties());
}

bool zun_nn_target_ixo_recurrent::single_direction(const zun_nn_rnn_properties& properties) {
    return properties.direction() == ZUN_NN_RNN_FORWARD || properties.direction() == ZUN_NN_RNN_REVERSE;
}

const zun_nn_tensor* zun_nn_target_ixo_recurrent::state_output() const {
    const zun_nn_tensor* first = output(0);
    return first != nullptr ? first : output(1);
}

int zun_nn_target_ixo_recurrent::read_sizes(int gates) {
    const zun_nn_node& node = get_node();
    const int batch = node.get_dim(kInputOpPort, kBatchDim);
    const int rows = node.get_dim(kWeightOpPort, kGateRowsDim);
    // An unknown dimension reads as -1 and would reach the records as a
    // huge size.
    if (batch < 0 || rows < 0) {
        zun_nn_logging::error("Failed to get recurrent dimensions on node %s (id: %d)", node.name().c_str(),
                              node.id());
        return ZUN_NN_ERR_INVALID;
    }
    mBatch = batch;
    // The weight rows of the gates are stacked, so 512 rows with 4 gates give a hidden size of
    // 128. `gates` must not be 0.
    mHidden = rows / gates;
    return ZUN_NN_SUCCESS;
}

// ---- records ----

ixo_tensor* zun_nn_target_ixo_recurrent::find_or_create(const zun_nn_tensor* tensor) {
    zun_nn_tensor_mapper* map = mapper();
    if (tensor == nullptr || map == nullptr) {
        return nullptr;
    }
    // A tensor that is already mapped keeps its record, so two ports fed by one tensor share it.
    // Anything done to that record, such as the new shape in map_state, shows for both.
    if (map->exists(tensor)) {
        return map->get_ixo_tensor(tensor);
    }
    ixo_tensor* record = create_ixo_tensor(tensor, get_ixo_tensor_flag(*tensor), nullptr);
    if (record == nullptr || register_record(tensor, record) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return record;
}

ixo_tensor* zun_nn_target_ixo_recurrent::create_logged(const zun_nn_tensor* tensor, const char* failure) {
    ixo_tensor* record = find_or_create(tensor);
    if (record == nullptr) {
        zun_nn_logging::error(failure, get_node().name().c_str());
    }
    return record;
}

// Unlike find_or_create this does not ask the mapper for an existing record first. The slot is
// filled before registration, so it keeps the record even when the mapper's status is an error.
int zun_nn_target_ixo_recurrent::map_intermediate(const zun_nn_tensor* tensor, size_t slot) {
    ixo_tensor* record = tensor != nullptr ? create_ixo_tensor(tensor, get_ixo_tensor_flag(*tensor), nullptr) : nullptr;
    mWork[slot] = record;
    // A missing record would reach the model as tensor index -1 while the
    // layer needs the buffer.
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return register_record(tensor, record);
}

int zun_nn_target_ixo_recurrent::map_state(int port, size_t slot, const std::vector<int>& shape,
                                           const char* not_constant, const char* failure, int& shape_status) {
    const zun_nn_tensor* state = input(port);
    if (state == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    if (!state->is_const()) {
        zun_nn_logging::error(not_constant, state->name().c_str());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    mWork[slot] = create_logged(state, failure);
    if (mWork[slot] == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A failed shape does not stop the mapping: its status is collected, and the caller has to
    // check shape_status as well as the return value.
    shape_status |= set_ixo_tensor_shape(mWork[slot], shape);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_recurrent::create_output_records() {
    const int count = get_node().port_count(ZUN_NN_PORT_OUTPUT);
    // The list gets its full length before the loop, so entry i belongs to port i and an
    // unconnected port stays null instead of moving later outputs forward.
    mOutputs.assign(static_cast<size_t>(count > 0 ? count : 0), nullptr);
    for (int i = 0; i < count; ++i) {
        const zun_nn_tensor* tensor = output(i);
        if (tensor == nullptr) {
            continue;
        }
        ixo_tensor* record = create_ixo_tensor(tensor, get_ixo_tensor_flag(*tensor), nullptr);
        if (record == nullptr) {
            log_output_failure(i);
            return ZUN_NN_ERR_INVALID;
        }
        mOutputs[static_cast<size_t>(i)] = record;
        register_record(tensor, record);
    }
    return ZUN_NN_SUCCESS;
}

ixo_tensor* zun_nn_target_ixo_recurrent::create_work_buffer(uint32_t flags, uint32_t data_type,
                                                            const std::vector<int>& dims) {
    const int alignment = static_cast<int>(ixo_nn_op_capability::get_required_alignment(accelerator_version()));
    return keep_temporary(create_ixo_tensor_empty(flags, data_type, dims, alignment, IXO_DIMS_FORM_PLAIN));
}

// ---- fixed-point rescaling ----

const vorn_limits* zun_nn_target_ixo_recurrent::limits() const {
    return vorn_limits::get_vorn_limits(accelerator_version());
}

// q is the number of Q20 steps in one output step: a scale of 0.5 gives 524288. Scales from 2048
// upward fail, since 2^20 x 2048 is already 2^31.
int zun_nn_target_ixo_recurrent::q20_output_factor(float output_scale, float& q) const {
    q = Q20_ONE * output_scale;
    // roundf of anything outside the int range has no int value.
    if (!std::isfinite(q) || std::fabs(q) >= kIntRange) {
        zun_nn_logging::error("Output scale %f of node %s cannot be expressed in Q20", output_scale,
                              get_node().name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// A Q20 value divided by q is the value in output steps. With scale 2^-7, q is 8192, and one in
// Q20 (1048576) becomes 1048576 / 8192 = 128, which is 1 / 2^-7.
int zun_nn_target_ixo_recurrent::fit_q20_to_output(const vorn_limits& limits, float q,
                                                   std::vector<scale_fit>& fits) const {
    // A zero q (output scale 0) has no finite inverse; no mantissa fits it.
    const float inverse = q != 0.0f ? 1.0f / q : std::numeric_limits<float>::infinity();
    const int status = fit_factors(limits, {{inverse, "rescaling from its 2^-20 grid to its output"}}, fits);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to find proper scale/shift when converting Q20 to output scale, node name: %s",
                              get_node().name().c_str());
    }
    return status;
}

int zun_nn_target_ixo_recurrent::fit_factors(const vorn_limits& limits, const std::vector<named_factor>& factors,
                                             std::vector<scale_fit>& fits) const {
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    limits.get_requant_scale_max(max_mantissa);
    limits.get_requant_shift_allowable(shifts);
    int status = ZUN_NN_SUCCESS;
    for (const named_factor& factor : factors) {
        scale_fit fit;
        // The loop goes on after a failed fit and still appends an entry, so the fits stay in step
        // with the factors. Callers must look at the status before they use them.
        status |= ixo_nn_helper::approximate_scale(fit, factor.factor, max_mantissa, shifts, get_node(), factor.step);
        fits.push_back(fit);
    }
    return status;
}

// The position in `fits` alone decides which mantissa and shift field a pair goes to, so the fits
// must be appended in the layer's field order. Both arrays need at least as many entries as
// `fits`.
void zun_nn_target_ixo_recurrent::store_rescaling(const std::vector<scale_fit>& fits, uint16_t* mantissas,
                                                  const ixo_bit_field* shifts, ixo_bit_field q20_field,
                                                  ixo_bit_field field_15, uint32_t& word) {
    for (size_t i = 0; i < fits.size(); ++i) {
        mantissas[i] = static_cast<uint16_t>(fits[i].first);
        word = shifts[i].place(word, static_cast<uint32_t>(fits[i].second));
    }
    word = q20_field.place(word, IXO_RNN_Q20_FRACTION_BITS);
    word = field_15.place(word, IXO_RNN_FIXED_FIELD_15);
}
