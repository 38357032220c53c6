#include "tests/common/graph_evaluator/zun_test_copy_ledger.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tests/common/graph_evaluator/zun_test_kernels.h"

using namespace zun_test::evaluation;

const zun_test_copy_ledger::values* zun_test_copy_ledger::value_of(const zun_nn_tensor* t) const {
    if (t == nullptr) {
        return nullptr;
    }
    auto found = mBooks.known.find(t);
    return found == mBooks.known.end() ? nullptr : &found->second;
}

const zun_test_copy_ledger::values* zun_test_copy_ledger::side_of(const zun_nn_tensor& t) const {
    if (mBooks.sides == nullptr) {
        return nullptr;
    }
    auto found = mBooks.sides->find(t.name());
    return found != mBooks.sides->end() && found->second.size() == t.num_elements() ? &found->second : nullptr;
}

const zun_test_copy_ledger::values* zun_test_copy_ledger::output_values(const zun_nn_tensor* t) const {
    auto own = mBooks.made.find(t);
    return own != mBooks.made.end() ? &own->second : value_of(t);
}

bool zun_test_copy_ledger::copies_activated(const zun_nn_node& n) const {
    if (!zun_test_copy_readings::copies_its_operand(n)) {
        return false;
    }
    bool copied = false;
    for (int k = 0; k < n.port_count(ZUN_NN_PORT_INPUT); ++k) {
        const zun_nn_tensor* operand = n.get_tensor(ZUN_NN_PORT_INPUT, k);
        if (operand == nullptr || operand->is_const()) {
            continue;
        }
        if (mBooks.activated.count(operand) == 0) {
            return false;
        }
        copied = true;
    }
    return copied;
}

bool zun_test_copy_ledger::views_unplaced_copy(const zun_test_graph_evaluator::view& given) const {
    const zun_nn_tensor* operand = node.type() == OP_NODE && node.op_type() == NOP ? in(0) : nullptr;
    const zun_nn_tensor* t = operand != nullptr ? out(0) : nullptr;
    auto known_dims = t != nullptr && operand->name() == t->name() ? mBooks.layouts.find(operand)
                                                                  : mBooks.layouts.end();
    if (known_dims == mBooks.layouts.end() || known_dims->second.size() != given.extent.size() ||
        operand->num_elements() != t->num_elements()) {
        return false;
    }
    // A copy of more or fewer elements (a padded layer, a slice) lies in
    // the host's tensor where its readings say.
    if (operand->num_elements() != given.logical.size()) {
        return false;
    }
    std::vector<int32_t> extent;
    for (int32_t d : known_dims->second) extent.push_back(operand->shape()[static_cast<size_t>(d)]);
    return extent != given.extent;
}

std::vector<int32_t> zun_test_copy_ledger::operand_origin() const {
    const auto operand = in(0) != nullptr ? mBooks.held.find(in(0)) : mBooks.held.end();
    return operand != mBooks.held.end() && operand->second.first == in(0)->name() ? operand->second.second
                                                                                   : std::vector<int32_t>();
}

bool zun_test_copy_ledger::held_elsewhere(const zun_test_graph_evaluator::view& seen,
                                          const zun_test_graph_evaluator::view& given,
                                          const zun_test_graph_evaluator::view*& holds,
                                          std::vector<int32_t>& origin) const {
    const auto operand = in(0) != nullptr ? mBooks.held.find(in(0)) : mBooks.held.end();
    return operand != mBooks.held.end() &&
           zun_test_copy_readings::held_copy(node, seen, given, operand->second.first, operand->second.second,
                                             *mBooks.reference, holds, origin);
}

const zun_test_graph_evaluator::view* zun_test_copy_ledger::reference_of(const std::string& name) const {
    if (mBooks.reference == nullptr) {
        return nullptr;
    }
    auto found = mBooks.reference->views.find(name);
    return found == mBooks.reference->views.end() ? nullptr : zun_test_graph_evaluator::host_copy(found->second);
}

std::string zun_test_copy_ledger::store(int i, values v) const {
    const zun_nn_tensor* t = out(i);
    if (t == nullptr) {
        return "no output tensor";
    }
    if (v.size() != t->num_elements()) {
        return "result of " + std::to_string(v.size()) + " values for an output of " +
               std::to_string(t->num_elements());
    }
    const std::vector<size_t> strides = row_major_strides(t->shape());
    const values* side = side_of(*t);
    const bool nudged = mBooks.moved != nullptr && node.type() == OP_NODE && !is_float(*t);
    for (size_t k = 0; k < v.size(); ++k) {
        const size_t channel = quant_channel(*t, strides, k);
        const zun_nn_quant_tf* e = nudged ? encoding(*t, channel) : nullptr;
        const double moved =
            e != nullptr && e->scale > 0.0f ? (*mBooks.moved)(*t, k, static_cast<double>(e->scale)) : 0.0;
        v[k] = on_grid_toward(*t, channel, v[k] + moved, side != nullptr ? &(*side)[k] : nullptr);
    }
    zun_test_graph_evaluator::view seen;
    const zun_test_graph_evaluator::view* host = reference_of(t->name());
    const bool holds_host = host != nullptr && zun_test_copy_readings::holds_extents_of(node, *host, *mBooks.reference);
    // A NOP named after a PAD may hold the PAD's operand, labelled as it
    // (see padded_operand()).
    const zun_test_graph_evaluator::view* padded =
        host != nullptr && !holds_host ? zun_test_copy_readings::padded_operand(node, *host, *mBooks.reference) : nullptr;
    seen.dims = zun_test_copy_readings::logical_dims(node, i, *t, mBooks.layouts, padded != nullptr ? padded : host,
                                                     holds_host || padded != nullptr);
    // A host's TRANSPOSE the stages moved behind the node that makes the
    // name lays the name out as the host's tensor of it, whose labels it
    // takes (see zun_test_copy_readings::unplaced_copy()).
    if (host != nullptr && zun_test_copy_readings::lays_out_as_host(node, *t, *host, *mBooks.reference)) {
        seen.dims = host->dims;
    }
    // A NOP for a host's RESHAPE that regroups the elements takes the
    // host's labels (see zun_test_copy_readings::regroups_as_host()).
    if (host != nullptr &&
        zun_test_copy_readings::regroups_as_host(node, *t, *host, *mBooks.reference, mBooks.layouts)) {
        seen.dims = host->dims;
    }
    // A host's PAD of a vector the stages run before the host's relayout
    // that makes its operand pads in the relayout's operand's order (see
    // zun_test_copy_readings::relaid_pad_dims()).
    std::vector<int32_t> relaid;
    if (host != nullptr && zun_test_copy_readings::relaid_pad_dims(node, *t, *host, *mBooks.reference, relaid)) {
        seen.dims = relaid;
    }
    // A host's PAD of a vector the stages run in another order still, by
    // the host operand's extents and the amounts (see
    // zun_test_copy_readings::padded_vector_dims()).
    relaid = seen.dims;
    if (host != nullptr && zun_test_copy_readings::padded_vector_dims(node, *t, *host, *mBooks.reference, relaid)) {
        seen.dims = relaid;
    }
    for (int32_t d : seen.dims) seen.extent.push_back(t->shape()[static_cast<size_t>(d)]);
    seen.logical = zun_test_graph_evaluator::to_logical(v, t->shape(), seen.dims);
    seen.step = zun_test_graph_evaluator::step(*t);
    seen.producer = node.name();
    if (!is_float(*t)) {
        values low(v.size()), high(v.size());
        for (size_t k = 0; k < v.size(); ++k) {
            const zun_nn_quant_tf* e = encoding(*t, quant_channel(*t, strides, k));
            const double scale = e != nullptr ? static_cast<double>(e->scale) : 0.0;
            low[k] = e != nullptr && scale > 0.0 ? (e->qmin + e->offset) * scale : -HUGE_VAL;
            high[k] = e != nullptr && scale > 0.0 ? (e->qmax + e->offset) * scale : HUGE_VAL;
        }
        seen.low = zun_test_graph_evaluator::to_logical(low, t->shape(), seen.dims);
        seen.high = zun_test_graph_evaluator::to_logical(high, t->shape(), seen.dims);
    }
    // A graph input holds what was handed in, in its own order, in
    // every evaluation. Every later copy of a name (a relayout, a
    // requantization, a channel padding or slice) is compared on its
    // own and hands the reference's values on: whatever made it, its
    // consumers read no rounding carried from upstream.
    seen.given = node.type() == INPUT_NODE;
    seen.interim = !seen.given && zun_test_copy_readings::computed_in_place(node, i, *t);
    // The host's cuts are its slices and PADs; the stages' own PADs that
    // crop in place are read by where the copies after them begin instead
    // (see origin_in()).
    if ((mBooks.reference == nullptr || node.op_type() == SLICE) &&
        zun_test_copy_readings::slice_begin(node, mBooks.layouts, seen.cut_at)) {
        seen.cut_from = in(0)->name();
    }
    seen.copied_from = zun_test_copy_readings::copied_from(node);
    if (zun_test_copy_readings::whole_operand_at(node, seen, mBooks.layouts, seen.whole_at)) {
        seen.whole_of = in(0)->name();
    }
    seen.activated = node.type() == OP_NODE && (applies_activation(node) || copies_activated(node));
    if (seen.activated) {
        mBooks.activated.insert(t);
    }
    mBooks.layouts[t] = seen.dims;
    // What the node of each name reads: a reader of a copy of the stages
    // may read it where the host's node reads another tensor (see
    // zun_test_copy_readings::saturates_as_read()).
    if (mBooks.all.operands.count(t->name()) == 0) {
        std::vector<std::string>& read = mBooks.all.operands[t->name()];
        for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
            read.push_back(in(k) != nullptr ? in(k)->name() : "");
        }
    }
    // The name of the host's tensor the copy holds, and where: its own from
    // its first element, but for a copy the stages moved ahead of an
    // activation (see copied_before_activation()), its operand's, or none;
    // for a relayout of what a PAD pads, after the PAD's leading amounts
    // (relaid_origin()); for a copy that moves no value, its operand's
    // (held_copy()); for a slice, the part of the host's cut it holds
    // (recut_source()).
    std::string name = t->name();
    std::vector<int32_t> placed, recut;
    bool placed_here = false;
    const zun_test_graph_evaluator::view* given = seen.given || seen.interim ? nullptr : reference_of(name);
    const zun_test_graph_evaluator::view* holds = nullptr;
    // A copy the activation of its name then runs on in place holds the
    // host's tensor before that activation where the check can tell which
    // (see copied_before_activation()): no interim values of its own (a
    // layer's result cut back from padded channels under its SIGMOID's
    // name, row AGateSlicedBackFromAPaddedLayerHoldsItsOperand).
    const zun_test_graph_evaluator::view* own = seen.interim ? reference_of(name) : nullptr;
    // A slice named after the activation it feeds holds the host's slice
    // (see cut_before_activation()).
    std::string cut_name;
    const zun_test_graph_evaluator::view* cut =
        own != nullptr ? zun_test_copy_readings::cut_before_activation(node, seen, *own, *mBooks.reference, cut_name)
                       : nullptr;
    if (own != nullptr &&
        (cut != nullptr ||
         (zun_test_copy_readings::copied_before_activation(node, seen, *own, *mBooks.reference, holds) &&
          holds != nullptr))) {
        seen.interim = false;
        given = own;
    }
    // The host's tensor the operand holds: its own name's where the
    // ledger places it nowhere (a layer whose activation is split off).
    const auto operand_held = in(0) != nullptr ? mBooks.held.find(in(0)) : mBooks.held.end();
    const std::string operand_holds = operand_held != mBooks.held.end() ? operand_held->second.first
                                      : in(0) != nullptr                ? in(0)->name()
                                                                        : std::string();
    if (given != nullptr && (holds = zun_test_copy_readings::cut_back_operand(node, seen, *given, operand_holds,
                                                                              *mBooks.reference)) != nullptr) {
        // A copy of the operand cut back from padded channels, named after
        // the PAD of it (see cut_back_operand()).
        given = holds;
        name = operand_holds;
        placed_here = true;
    } else if (cut != nullptr) {
        given = cut;
        name = cut_name;
        placed_here = true;
    } else if (given != nullptr &&
        zun_test_copy_readings::copied_before_activation(node, seen, *given, *mBooks.reference, holds)) {
        seen.interim = holds == nullptr;
        given = holds;
        name = holds != nullptr ? in(0)->name() : name;
    } else if (given != nullptr &&
               // A relayout of a tensor the host pads into the name's tensor
               // under other labels holds the PAD's operand (see
               // relabelled_pad_operand()), wherever the copies of the name
               // after it put it by those labels.
               (holds = zun_test_copy_readings::relabelled_pad_operand(seen, *given, *mBooks.reference, name)) !=
                   nullptr) {
        given = holds;
        placed_here = true;
    } else if (given != nullptr && zun_test_copy_readings::origin_in(node, i, *t, seen, *given).empty() &&
               // A relayout of a tensor the host pads into the name's tensor
               // lies after the PAD's leading amounts (see relaid_origin()).
               zun_test_copy_readings::relaid_origin(seen, *given, *mBooks.reference, placed)) {
        placed_here = true;
    } else if (given != nullptr &&
               // A copy of a converted graph input onto another grid holds the
               // conversion (see regridded_input()).
               (holds = zun_test_copy_readings::regridded_input(node, operand_holds, *mBooks.reference)) !=
                   nullptr) {
        given = holds;
        name = operand_holds;
        placed_here = true;
    } else if (given != nullptr &&
               // A copy that moves no value holds what its operand holds (see
               // held_copy()), where the copies of the name after it do not
               // place it in the name's host tensor (see origin_in()).
               zun_test_copy_readings::origin_in(node, i, *t, seen, *given).empty() &&
               held_elsewhere(seen, *given, holds, placed) &&
               // A channel padding of a part of it holds the tensor it pads.
               !zun_test_copy_readings::pads_into_held(node, seen, *holds, placed)) {
        given = holds;
        name = mBooks.held.at(in(0)).first;
        placed_here = true;
    } else if (given != nullptr &&
               // A slice the stages merged with another, or named after a
               // tensor the host makes from its result, holds a part of the
               // host's tensor its cut is of (see recut_source()).
               (holds = zun_test_copy_readings::recut_source(seen, *given, *mBooks.reference, operand_origin(),
                                                             name, recut)) !=
                   nullptr) {
        given = holds;
    }
    if (given != nullptr && !placed_here &&
        !(seen.unplaced = zun_test_copy_readings::unplaced_copy(node, i, *t, *mBooks.reference)).empty()) {
        mBooks.all.skipped.push_back("\"" + name + "\" (made by " + node.name() + "): " + seen.unplaced);
        given = nullptr;
    }
    if (given != nullptr && !placed_here && views_unplaced_copy(*given)) {
        seen.interim = true;
        given = nullptr;
    }
    if (given != nullptr) {
        const bool moved = std::any_of(recut.begin(), recut.end(), [](int32_t at) { return at != 0; });
        seen.origin = placed_here ? placed
                      : moved     ? recut
                                  : zun_test_copy_readings::origin_in(node, i, *t, seen, *given);
        // The host's own PAD, left uncropped, where no copy after it has
        // the host's extents (see uncropped_origin()).
        std::vector<int32_t> uncropped;
        if (!placed_here && !moved && seen.origin.empty() && operand_held != mBooks.held.end() &&
            zun_test_copy_readings::uncropped_origin(node, mBooks.layouts, *given, operand_holds,
                                                     operand_held->second.second, *mBooks.reference, uncropped)) {
            seen.origin = uncropped;
        }
        // A copy onto another grid in place after it lies where it does
        // (see regrids_in_place()).
        if (!placed_here && !moved && seen.origin.empty() && operand_held != mBooks.held.end() &&
            operand_held->second.first == name && zun_test_copy_readings::regrids_in_place(node)) {
            seen.origin = operand_held->second.second;
        }
        seen.saturates_as_read = zun_test_copy_readings::saturates_as_read(node, i, seen, *mBooks.reference);
        // A copy of such a copy under its name holds its saturation on a
        // wider grid too: the stages requantize the conversion they moved
        // ahead of a TRANSPOSE onto a sum's agreed grid, and the TRANSPOSE
        // after both, named after the host's operand, was compared with
        // and handed that operand unsaturated (row
        // OracleCheckReadingsFileTest/gain_pad_136664).
        const bool same_name = in(0) != nullptr && in(0)->name() == t->name();
        auto narrowed = same_name && zun_test_copy_readings::copies_its_operand(node) ? mBooks.saturated.find(in(0))
                                                                                     : mBooks.saturated.end();
        // So does a NOP that names such a copy after the host's RESHAPE of
        // it, where its readers hold that range (see
        // zun_test_copy_readings::renamed_keeps_saturation()).
        if (narrowed == mBooks.saturated.end() && !same_name && in(0) != nullptr) {
            auto operand = mBooks.saturated.find(in(0));
            if (operand != mBooks.saturated.end() &&
                zun_test_copy_readings::renamed_keeps_saturation(node, i, seen, operand->second.first,
                                                                 operand->second.second, *mBooks.reference)) {
                narrowed = operand;
            }
        }
        if (narrowed != mBooks.saturated.end() && narrowed->second.first.size() == seen.low.size()) {
            for (size_t k = 0; k < seen.low.size(); ++k) {
                seen.low[k] = std::max(seen.low[k], narrowed->second.first[k]);
                seen.high[k] = std::min(seen.high[k], narrowed->second.second[k]);
            }
            seen.saturates_as_read = true;
        }
        if (seen.saturates_as_read) {
            mBooks.saturated[t] = {seen.low, seen.high};
        }
        // Every copy of the name takes the reference's values through
        // its own layout and grid (see hand_on()): a padded copy in its
        // first channels, a slice its part.
        zun_test_graph_evaluator::view activated;
        if (!zun_test_copy_readings::activates_as_host(node, *given, operand_holds, *mBooks.reference) &&
            zun_test_copy_readings::moved_activation(node, *given, activated)) {
            seen.interim = true;
            given = &activated;
        }
        // The coarsest per-tensor grid the copies of the name before it
        // rounded onto, where coarser than its own and than the host's.
        const zun_nn_tensor* rounded = nullptr;
        auto before = in(0) != nullptr && in(0)->name() == t->name() && zun_test_copy_readings::copies_its_operand(node)
                          ? mBooks.rounded_on.find(in(0))
                          : mBooks.rounded_on.end();
        if (before != mBooks.rounded_on.end()) {
            rounded = before->second;
        }
        const double own = zun_test_graph_evaluator::step(*t);
        // A copy of its operand on the operand's own grid rounds nothing
        // (see zun_test_copy_readings::keeps_operand_grid()).
        if (!t->quantization().per_channel && own > given->step * (1.0 + 1e-6) &&
            !zun_test_copy_readings::keeps_operand_grid(node, *t) &&
            (rounded == nullptr || own >= zun_test_graph_evaluator::step(*rounded))) {
            rounded = t;
        }
        if (rounded != nullptr) {
            mBooks.rounded_on[t] = rounded;
        }
        mBooks.made[t] = std::exchange(
            v, zun_test_copy_readings::hand_on(*given, *t, seen, v,
                                               rounded != nullptr && zun_test_graph_evaluator::step(*rounded) > own
                                                   ? rounded
                                                   : nullptr));
        if (!seen.interim) {
            mBooks.held[t] = {name, seen.origin};
        }
    } else if (seen.given) {
        // An input the stages store on the grid of the host's conversion
        // of it holds that conversion (see converted_input()).
        mBooks.held[t] = {mBooks.reference != nullptr
                              ? zun_test_copy_readings::converted_input(*t, seen, *mBooks.reference)
                              : name,
                          {}};
    }
    mBooks.all.views[name].push_back(std::move(seen));
    mBooks.all.order.push_back(name);
    mBooks.known[t] = std::move(v);
    return "";
}
