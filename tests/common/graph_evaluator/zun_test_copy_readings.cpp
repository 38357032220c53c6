#include "tests/common/graph_evaluator/zun_test_copy_readings.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>

#include "ir/zun_nn_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "tests/common/graph_evaluator/zun_test_kernels.h"
#include "tests/common/graph_evaluator/zun_test_post_process.h"

namespace {

using namespace zun_test::evaluation;
using readings = zun_test_copy_readings;
using layout_book = readings::layout_book;

// ---- Layouts.

// Tensor dimension of each logical dimension of the tensor of `rank` on
// port (type, index) of `node`, by the node's annotation of that port (a
// negative entry counts from the end); empty where the annotation does not
// name every dimension once.
std::vector<int32_t> annotated_dims(const zun_nn_node& node, zun_nn_port_type type, int index, size_t rank) {
    const auto* base = dynamic_cast<const zun_nn_node_base*>(&node);
    if (base == nullptr) {
        return {};
    }
    const std::vector<zun_nn_op_port>& ports = base->op_ports();
    const std::vector<zun_nn_shape_annotation>& annotations = base->shape_annotations();
    for (size_t p = 0; p < ports.size() && p < annotations.size(); ++p) {
        if (ports[p].first != type || ports[p].second != index) {
            continue;
        }
        std::vector<int32_t> dims = annotations[p].order;
        std::vector<bool> seen(rank, false);
        if (dims.size() != rank) {
            return {};
        }
        for (int32_t& d : dims) {
            d = d < 0 ? d + static_cast<int32_t>(rank) : d;
            if (d < 0 || static_cast<size_t>(d) >= rank || seen[static_cast<size_t>(d)]) {
                return {};
            }
            seen[static_cast<size_t>(d)] = true;
        }
        return dims;
    }
    return {};
}

// The logical dimensions of a tensor that nothing around it annotates: a
// map of rank 4 in the host's channel-last order (N, H, W, C), as the
// operators read one (see zun_test_nchw_view), anything else in its own
// order. The stages lay maps out channel-first through transposes, which
// carry these dimensions with them: a map whose H, W and C are equal reads
// the same before and after (row ASquareConcatenationBehindALayoutTransposePasses).
std::vector<int32_t> unannotated_dims(size_t rank) {
    return rank == 4 ? std::vector<int32_t>{0, 3, 1, 2} : readings::identity_dims(rank);
}

// The logical dimensions of the first operand of `node` of `rank` whose are
// known.
// An operand that a NOP raised from a lower rank (a sum's operand of
// [256] broadcast as [1, 256, 1, 1]) says least: its wide dimension lies
// wherever the labels of the NOP guessed it. The stages label a sum after
// such an operand and the convolution reading it was handed the sum's own
// values in place of the host's, [1, 1, 256, 1] where the host's are [1,
// 256, 1, 1] (row OracleCheckReadingsFileTest/conv_gain_requant_add_132138).
bool raised_from_lower_rank(const zun_nn_node& node, int k) {
    const zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_INPUT, k);
    for (const zun_nn_node* maker : node.parents(k)) {
        const zun_nn_tensor* source = maker != nullptr && maker->type() == OP_NODE && maker->op_type() == NOP
                                          ? maker->get_tensor(ZUN_NN_PORT_INPUT, 0)
                                          : nullptr;
        if (t != nullptr && source != nullptr && source->shape().size() < t->shape().size()) {
            return true;
        }
    }
    return false;
}

// Whether `node` is a PAD of a single value or of a vector (one dimension
// wider than 1): its operand's labels say nothing (the host's value of
// [1, 1, 1, 1], labelled by the TRANSPOSE that made it, padded to
// [1, 3, 3, 3]: read so, the PAD's rows were its columns and its copy
// after the stages lay 56 steps off), or say the vector lies along the
// dimension it came from (t2's two channels, turned into rows [1, 2, 1, 1]
// by the host's RESHAPEs: read with the channels' labels the NOP for them
// keeps, the PAD's copy lay 51 steps off). The host's PAD of its name says
// which dimensions it pads, and so does the host's own annotation; the
// stages annotate a PAD they leave on a channel-last map as channel-first
// (rows OracleCheckReadingsFileTest/pad_mix_152160 and pad_mix_151512).
bool pads_a_vector(const zun_nn_node& node) {
    const zun_nn_tensor* operand = node.op_type() == PAD ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    return operand != nullptr && std::count_if(operand->shape().begin(), operand->shape().end(),
                                               [](auto extent) { return extent != 1; }) <= 1;
}

std::vector<int32_t> operand_dims(const zun_nn_node& node, size_t rank, const layout_book& layouts) {
    std::vector<int32_t> raised;
    for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
        const zun_nn_tensor* operand = node.get_tensor(ZUN_NN_PORT_INPUT, k);
        auto known_dims = operand != nullptr ? layouts.find(operand) : layouts.end();
        if (known_dims == layouts.end() || known_dims->second.size() != rank) {
            continue;
        }
        if (!raised_from_lower_rank(node, k)) {
            return known_dims->second;
        }
        raised = raised.empty() ? known_dims->second : raised;
    }
    return raised;
}

// The storage order of `x` (its dimensions, outermost first): its layout's
// where that names each dimension once, else its shape's own.
std::vector<int32_t> storage_order(const zun_nn_tensor& x) {
    const std::vector<int32_t> identity = readings::identity_dims(x.shape().size());
    std::vector<int32_t> order = x.storage().layout.order;
    std::vector<int32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    return sorted == identity ? order : identity;
}

// The stages lay a channel-last map [N, H, W, C] (the identity order) out
// channel-first as [N, C, H, W] in the order 0, 3, 2, 1 by the transpose
// (0, 3, 1, 2), and back by its inverse.
constexpr int32_t kChannelFirstOrder[] = {0, 3, 2, 1};
constexpr int32_t kToChannelFirst[] = {0, 3, 1, 2};
constexpr int32_t kToChannelLast[] = {0, 2, 3, 1};

// The dimension of a NOP's output (in storage order `to`) that its
// operand's dimension `d` (in storage order `from`) becomes where the NOP
// stands for one of those two transposes: output dimension k is operand
// dimension perm[k]. -1 where the orders are not those two.
int32_t relaid_dim(const std::vector<int32_t>& from, const std::vector<int32_t>& to, int32_t d) {
    const std::vector<int32_t> channel_first(std::begin(kChannelFirstOrder), std::end(kChannelFirstOrder));
    const std::vector<int32_t> channel_last = readings::identity_dims(channel_first.size());
    const int32_t* perm = from == channel_last && to == channel_first   ? kToChannelFirst
                          : from == channel_first && to == channel_last ? kToChannelLast
                                                                        : nullptr;
    if (perm == nullptr) {
        return -1;
    }
    const int32_t* end = perm + channel_first.size();
    const int32_t* at = std::find(perm, end, d);
    return at == end ? -1 : static_cast<int32_t>(at - perm);
}

// The dimensions of `t` of extent above 1 in the order `dims` lists them.
std::vector<int32_t> wide_order(const zun_nn_tensor& t, const std::vector<int32_t>& dims) {
    std::vector<int32_t> wide;
    for (int32_t d : dims) {
        if (d >= 0 && static_cast<size_t>(d) < t.shape().size() && t.shape()[static_cast<size_t>(d)] != 1) {
            wide.push_back(d);
        }
    }
    return wide;
}

// The logical dimensions of a NOP's output `t` that holds its operand's
// bytes under another storage order (a transpose the stages turned into
// a relabelling): the storage levels of extent above 1 hold the same
// extents in the same nesting, and each logical dimension of such an
// extent stays at its level. A dimension of extent 1 moves no byte, so
// the two orders may nest those anywhere ([1, 64, 1, 2] under the order
// 0, 3, 2, 1 holds the bytes of [1, 1, 2, 64]), and its level says
// nothing of where the stages' later nodes take it: where the NOP stands
// for the transpose between a channel-last map and its channel-first
// layout, one goes where that transpose takes it (the literal levels of
// the order 0, 3, 2, 1 nest W outside H: a PAD behind a NOP of [1, 1, 1, 1]
// grows H on dimension 2, row ANopOfOneValueAheadOfAPadKeepsRowsAndColumns);
// otherwise it stays at its level. Either only where the output's
// dimension there has extent 1 too; the others take the output's
// remaining dimensions of extent 1 in order. Empty where the operand's
// are not known or the levels' extents differ (a NOP that reshapes or
// cuts).
std::vector<int32_t> restored_dims(const zun_nn_node& node, const zun_nn_tensor& t, const layout_book& layouts) {
    const zun_nn_tensor* operand = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    auto known_dims = operand != nullptr ? layouts.find(operand) : layouts.end();
    const size_t rank = t.shape().size();
    if (known_dims == layouts.end() || known_dims->second.size() != rank ||
        operand->shape().size() != rank || operand->num_elements() != t.num_elements()) {
        return {};
    }
    // The tensor dimensions of extent above 1, outermost level first.
    const std::vector<int32_t> from = storage_order(*operand);
    const std::vector<int32_t> to = storage_order(t);
    const std::vector<int32_t> wide_from = wide_order(*operand, from);
    const std::vector<int32_t> wide_to = wide_order(t, to);
    if (wide_from.size() != wide_to.size()) {
        return {};
    }
    std::vector<int32_t> dims(rank, -1);
    std::vector<bool> taken(rank, false);
    for (size_t l = 0; l < rank; ++l) {
        const int32_t source = known_dims->second[l];
        const auto wide = std::find(wide_from.begin(), wide_from.end(), source);
        if (wide != wide_from.end()) {
            const int32_t d = wide_to[static_cast<size_t>(wide - wide_from.begin())];
            if (operand->shape()[static_cast<size_t>(source)] != t.shape()[static_cast<size_t>(d)]) {
                return {};
            }
            dims[l] = d;
            taken[static_cast<size_t>(d)] = true;
        }
    }
    for (size_t l = 0; l < rank; ++l) {
        const int32_t source = known_dims->second[l];
        const auto level = std::find(from.begin(), from.end(), source) - from.begin();
        const int32_t relaid = relaid_dim(from, to, source);
        const int32_t d = relaid >= 0 ? relaid : to[static_cast<size_t>(level)];
        if (dims[l] < 0 && t.shape()[static_cast<size_t>(d)] == 1 && !taken[static_cast<size_t>(d)]) {
            dims[l] = d;
            taken[static_cast<size_t>(d)] = true;
        }
    }
    for (size_t l = 0; l < rank; ++l) {
        for (size_t d = 0; dims[l] < 0 && d < rank; ++d) {
            if (!taken[d] && t.shape()[d] == 1) {
                dims[l] = static_cast<int32_t>(d);
                taken[d] = true;
            }
        }
    }
    return dims;
}

// The host's logical dimensions `dims` of a channel-last map, where the
// stages hold its copy `t` laid out channel-first (the order 0, 3, 2, 1):
// each where the transpose to that layout takes it. The stages raise a
// vector [1, 1, 1, 4] by a NOP to [1, 4, 1, 1] in that layout and pad it
// there to [1, 4, 4, 4], its channels on dimension 1; read with the host's
// PAD's own labels (channels last), the rows of the copy were its channels
// and it lay 82 steps off (row APadOfAVectorLaidOutChannelFirstPadsTheHostsRows).
std::vector<int32_t> as_laid_out(const zun_nn_tensor& t, std::vector<int32_t> dims) {
    const std::vector<int32_t> channel_first(std::begin(kChannelFirstOrder), std::end(kChannelFirstOrder));
    if (dims.size() != channel_first.size() || storage_order(t) != channel_first) {
        return dims;
    }
    const std::vector<int32_t> channel_last = readings::identity_dims(channel_first.size());
    for (int32_t& d : dims) {
        d = relaid_dim(channel_last, channel_first, d);
    }
    return std::find(dims.begin(), dims.end(), -1) == dims.end() ? dims : std::vector<int32_t>();
}

bool leading_shift(const zun_nn_node& node, const zun_nn_tensor& t, const zun_nn_tensor& made,
                   std::vector<int32_t>& shift);

// The logical dimensions of `t`, made by `node`, the host's own PAD of t's
// name (`host`) where it pads one value: `dims` where under them each
// dimension has the extent and leading amount of the host's, else the
// first labels under which each has (dimensions alike in both hold the same
// values in either order, so any such labels read the PAD as the host's).
// A PAD of one value holds nothing of its operand's order that labels could
// carry: the stages move the host's TRANSPOSE (0, 2, 1, 3) after t3, one
// value padded by a row after it and a channel before it onto [1, 2, 1, 2],
// ahead of the PAD, where a NOP stands for it, and pad the value
// channel-first, its channels on dimension 1 and the host's rows on 3; read
// as a channel-last map, its channel before the value was a row after it,
// and the copy lay 37 steps off (row APadOfOneValueReadsByItsAmounts).
// `dims` also where no labels pad so (the host's PAD crops, or the amounts
// differ). A PAD of a vector reads so too, its one wide dimension under the
// one host's dimension that pads as it does (where two could, `dims`): the
// stages move the host's TRANSPOSE (0, 2, 1, 3) after t3 ahead of the PAD
// of t2 [1, 1, 3, 1] by a row after and a channel before, and pad the
// vector's rows [1, 3, 1, 1] by a channel before and a column after onto
// [1, 3, 2, 2]; read by no labels of the host's, its rows were channels,
// and the uncropped PAD of it after lay 41 steps off (row
// ACropAfterATransposeOfAPaddedVectorLiesWhereItsPadCuts).
std::vector<int32_t> amounts_labelled(const zun_nn_node& node, const zun_nn_tensor& t, std::vector<int32_t> dims,
                                      const view& host, const std::vector<int32_t>& operand_labels) {
    const zun_nn_tensor* operand = node.op_type() == PAD ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const size_t rank = t.shape().size();
    std::vector<int32_t> before;
    if (operand == nullptr || (operand->num_elements() != 1 && !pads_a_vector(node)) ||
        operand->shape().size() != rank || host.producer != node.name() ||
        host.whole_at.size() != rank || host.extent.size() != rank || dims.size() != rank ||
        !leading_shift(node, *operand, t, before)) {
        return dims;
    }
    // Whether tensor dimension d pads as the host's logical dimension l.
    const auto pads_as = [&](size_t l, int32_t d) {
        const auto at = static_cast<size_t>(d);
        return d >= 0 && at < rank && host.extent[l] == static_cast<int32_t>(t.shape()[at]) &&
               host.whole_at[l] == before[at];
    };
    bool already = true;
    for (size_t l = 0; l < rank; ++l) already = already && pads_as(l, dims[l]);
    if (already) {
        return dims;
    }
    std::vector<int32_t> labelled(rank, -1);
    std::vector<bool> taken(rank, false);
    if (operand->num_elements() != 1) {
        const auto& extents = operand->shape();
        const auto wide = static_cast<int32_t>(
            std::find_if(extents.begin(), extents.end(), [](auto extent) { return extent != 1; }) - extents.begin());
        size_t candidates = 0;
        for (size_t l = 0; l < rank; ++l) {
            if (pads_as(l, wide)) {
                labelled[l] = wide;
                ++candidates;
            }
        }
        if (candidates != 1) {
            return dims;
        }
        taken[static_cast<size_t>(wide)] = true;
        // Dimensions that pad alike hold the same values here, not in what
        // later nodes cut from them: where the operand's labels pad as the
        // host's, they decide (a row and a channel after the vector, then
        // only t4's rows cropped: labelled by the first alike, the slice of
        // that crop read t4's channels as its columns, 41 steps off, row
        // ACropAfterATransposeOfAVectorPaddedAlikeKeepsItsOperandsLabels).
        for (size_t l = 0; operand_labels.size() == rank && l < rank; ++l) {
            const int32_t d = operand_labels[l];
            if (labelled[l] < 0 && d >= 0 && static_cast<size_t>(d) < rank && !taken[static_cast<size_t>(d)] &&
                pads_as(l, d)) {
                labelled[l] = d;
                taken[static_cast<size_t>(d)] = true;
            }
        }
    }
    for (size_t l = 0; l < rank; ++l) {
        for (size_t d = 0; labelled[l] < 0 && d < rank; ++d) {
            if (!taken[d] && pads_as(l, static_cast<int32_t>(d))) {
                labelled[l] = static_cast<int32_t>(d);
                taken[d] = true;
            }
        }
        if (labelled[l] < 0) {
            return dims;
        }
    }
    return labelled;
}

// Whether a NOP's output `t` holds its operand's elements under another
// shape: as many of them, grouped into other extents than 1 (the stages
// turn a host RESHAPE into a NOP, [1, 5, 9, 2] read as [1, 45, 1, 2]). Its
// operand's logical dimensions say nothing of its own then, as a RESHAPE's
// do not of its output: carried over, they read a pad after it with its
// rows and channels crossed, a fill where the host holds data (row
// APadBehindAReshapeTheStagesRelabelReadsAsTheHostsReshape).
bool regroups_its_operand(const zun_nn_node& node, const zun_nn_tensor& t) {
    const zun_nn_tensor* operand = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (node.op_type() != NOP || operand == nullptr || operand->num_elements() != t.num_elements()) {
        return false;
    }
    const auto wide_extents = [](const zun_nn_tensor& x) {
        std::vector<int64_t> wide;
        for (const auto extent : x.shape()) {
            if (extent != 1) wide.push_back(static_cast<int64_t>(extent));
        }
        std::sort(wide.begin(), wide.end());
        return wide;
    };
    return wide_extents(*operand) != wide_extents(t);
}

// Whether `node` is a RESHAPE of a tensor in its shape's own order onto one
// of the same rank in its own. Where it moves no element (it only moves
// dimensions of extent 1 around its operand's wider ones, which keep their
// extents and order: restored_dims() finds that), each wide dimension keeps
// its meaning, as in the NOP the stages make of such a RESHAPE, or where
// they drop it with a TRANSPOSE after it that moves it back. Labelled
// afresh as a channel-last map, the host's output took another history
// than the stages' copies of it, and a PAD after it widened a dimension of
// extent 1 the two label apart: the host's RESHAPE of t3 [1, 2, 1, 4] to
// [1, 1, 2, 4] called t3's rows columns, its TRANSPOSE back kept that, and
// the copy of t6 under the PAD's name, placed in the PAD's result by the
// stages' labels, lay 2288 steps off; the host's RESHAPE of [1, 1, 5, 2] to
// [1, 5, 1, 2] called its columns channels, the stages' NOP for it kept
// them columns, and the slice of the crop behind it lay 10 steps off (rows
// OracleCheckReadingsFileTest/pad_mix_151672 and pad_mix_151701).
bool moves_no_element(const zun_nn_node& node, const zun_nn_tensor& t) {
    const zun_nn_tensor* operand = node.op_type() == RESHAPE ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    return operand != nullptr && operand->shape().size() == t.shape().size() &&
           storage_order(*operand) == readings::identity_dims(operand->shape().size()) &&
           storage_order(t) == readings::identity_dims(t.shape().size());
}

// The logical dimensions of a TRANSPOSE's output: each where the
// permutation moves its operand's (output dimension d is operand
// dimension perm[d]); empty where the operand's are not known.
std::vector<int32_t> transposed_dims(const zun_nn_node& node, size_t rank, const layout_book& layouts) {
    const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(node.properties());
    const zun_nn_tensor* operand = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    auto known_dims = operand != nullptr ? layouts.find(operand) : layouts.end();
    if (record == nullptr || known_dims == layouts.end() || known_dims->second.size() != rank) {
        return {};
    }
    std::vector<int32_t> perm = record->permute_order();
    if (perm.empty()) {
        for (size_t d = rank; d-- > 0;) perm.push_back(static_cast<int32_t>(d));
    }
    if (perm.size() != rank) {
        return {};
    }
    std::vector<int32_t> dims;
    for (int32_t source : known_dims->second) {
        auto at = std::find(perm.begin(), perm.end(), source);
        if (at == perm.end()) {
            return {};
        }
        dims.push_back(static_cast<int32_t>(at - perm.begin()));
    }
    return dims;
}

// Whether a NOP that adds or drops dimensions of extent 1 puts its
// operand's dimensions of extent above 1 where the logical dimensions `dims`
// of its output `t` say: each in the same logical turn, of the same extent,
// nested in storage as in the operand (a NOP moves no byte).
bool keeps_wide_dims(const zun_nn_node& node, const zun_nn_tensor& t, const std::vector<int32_t>& dims,
                     const layout_book& layouts) {
    const zun_nn_tensor* operand = node.op_type() == NOP ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    auto known_dims = operand != nullptr ? layouts.find(operand) : layouts.end();
    if (known_dims == layouts.end() || known_dims->second.size() != operand->shape().size() ||
        operand->num_elements() != t.num_elements()) {
        return false;
    }
    // Each wide dimension in logical turn: its extent and storage level.
    const auto wide = [](const zun_nn_tensor& x, const std::vector<int32_t>& logical) {
        const std::vector<int32_t> order = storage_order(x);
        std::vector<std::pair<int32_t, int32_t>> held;
        for (int32_t d : logical) {
            const int32_t extent = x.shape()[static_cast<size_t>(d)];
            const auto level = std::find(order.begin(), order.end(), d) - order.begin();
            if (extent != 1) held.emplace_back(extent, static_cast<int32_t>(level));
        }
        return held;
    };
    const auto from = wide(*operand, known_dims->second);
    const auto to = wide(t, dims);
    if (from.size() != to.size()) {
        return false;
    }
    for (size_t a = 0; a < from.size(); ++a) {
        if (from[a].first != to[a].first) {
            return false;
        }
        for (size_t b = 0; b < from.size(); ++b) {
            if ((from[a].second < from[b].second) != (to[a].second < to[b].second)) {
                return false;
            }
        }
    }
    return true;
}

// The logical dimensions of a NOP's output `t` that keeps the leading part
// of its operand, where both are vectors (one dimension wider than 1): the
// leading part of a vector is its first elements along that dimension,
// which keeps its label, whatever tensor dimension the NOP puts it on; the
// dimensions of extent 1 take the others in order. The stages cut a
// layer's padded channels back with a NOP where its map is one pixel (eight
// channels first, [1, 8, 1, 1], to the host's two, [1, 1, 1, 2]): labelled
// as its operand's tensor dimensions, its two channels were two columns,
// and the PAD after it read them so (row
// ANopCuttingALayersChannelsBackKeepsThemChannels: 11 steps off). Empty
// where the NOP keeps all its operand's elements, or either is no vector.
std::vector<int32_t> cut_vector_dims(const zun_nn_node& node, const zun_nn_tensor& t, const layout_book& layouts) {
    const zun_nn_tensor* operand = node.op_type() == NOP ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    auto known_dims = operand != nullptr ? layouts.find(operand) : layouts.end();
    const size_t rank = t.shape().size();
    if (known_dims == layouts.end() || known_dims->second.size() != rank || operand->shape().size() != rank ||
        t.num_elements() >= operand->num_elements()) {
        return {};
    }
    const std::vector<int32_t> wide_from = wide_order(*operand, readings::identity_dims(rank));
    const std::vector<int32_t> wide_to = wide_order(t, readings::identity_dims(rank));
    if (wide_from.size() != 1 || wide_to.size() != 1) {
        return {};
    }
    std::vector<int32_t> dims(rank, -1);
    std::vector<bool> taken(rank, false);
    for (size_t l = 0; l < rank; ++l) {
        if (known_dims->second[l] == wide_from.front()) {
            dims[l] = wide_to.front();
            taken[static_cast<size_t>(wide_to.front())] = true;
        }
    }
    size_t next = 0;
    for (int32_t& d : dims) {
        while (d < 0 && next < rank && taken[next]) ++next;
        if (d < 0 && next < rank) {
            d = static_cast<int32_t>(next);
            taken[next] = true;
        }
    }
    return std::find(dims.begin(), dims.end(), -1) == dims.end() ? dims : std::vector<int32_t>();
}

// `dims` of `t`, the output of a NOP that `cuts` its operand or not and
// holds a host's tensor of the extents of `host` (see holds_extents_of()),
// relabelled as the host's tensor `host` of t's name labels its extents,
// where both hold their dimensions of extent above 1 in the same order with
// the same extents (so every element keeps its logical place). A NOP takes
// its labels from its operand, or keeps their levels where it only moves
// dimensions of extent 1; the host's tensor of its name may label them
// otherwise, and the copies of the name after it (a PAD, a slice of its
// crop) are of the host's:
// - a NOP that stands for a host's RESHAPE and the stages' relayout after
//   it, from [1, 1, 2, 8] to [1, 8, 2, 1] in the order 0, 3, 2, 1, keeps
//   the operand's columns as columns, where the host's RESHAPE made them
//   rows (row ACropAfterAReshapeTheStagesRelabelPadsTheHostsChannels: read
//   with the operand's labels, the slice lay up to 88 steps off), and one
//   from [1, 8, 10, 4] to [1, 4, 80, 1] in that order labels the 80 as
//   the operand's columns (row AnEdgeCropAfterAFlatteningReshapePadsTheHostsColumns);
// - a NOP that cuts a flattened map's padded channels back to the map's
//   shape [1, 9, 9, 1] takes the flattened map's labels, under which a PAD
//   after it pads rows where the host's pads channels (row
//   APadAfterANopThatCutsAFlattenedMapPadsTheHostsChannels: 127 steps).
// A NOP that holds a copy of its operand of other extents under the name
// of the PAD it feeds (two channels under the name of a PAD's two rows:
// row ACopyNamedAfterThePadItFeedsKeepsItsOperandsLabels) keeps its labels,
// as does one whose wide extents are alike. Else `dims` as they are.
std::vector<int32_t> host_labelled(const zun_nn_tensor& t, const std::vector<int32_t>& dims, const view& host,
                                   bool cuts) {
    const size_t rank = t.shape().size();
    if (dims.size() != rank || host.extent.size() != rank) {
        return dims;
    }
    std::vector<size_t> wide_logical;
    for (size_t l = 0; l < rank; ++l) {
        if (host.extent[l] != 1) wide_logical.push_back(l);
    }
    const std::vector<int32_t> wide = wide_order(t, dims);
    if (wide.size() != wide_logical.size()) {
        return dims;
    }
    // Two wide dimensions of one extent (a [1, 1, 5, 5] outer product) say
    // nothing by their extents of which is which: the NOP keeps its labels,
    // unless it cuts its operand, whose labels then say nothing either.
    std::vector<int64_t> extents;
    for (int32_t d : wide) extents.push_back(static_cast<int64_t>(t.shape()[static_cast<size_t>(d)]));
    std::sort(extents.begin(), extents.end());
    if (!cuts && std::adjacent_find(extents.begin(), extents.end()) != extents.end()) {
        return dims;
    }
    std::vector<int32_t> labelled(rank, -1);
    std::vector<bool> taken(rank, false);
    for (size_t k = 0; k < wide.size(); ++k) {
        const auto d = static_cast<size_t>(wide[k]);
        if (static_cast<int64_t>(t.shape()[d]) != host.extent[wide_logical[k]]) {
            return dims;
        }
        labelled[wide_logical[k]] = wide[k];
        taken[d] = true;
    }
    // The dimensions of extent 1 keep their order.
    size_t next = 0;
    for (int32_t d : dims) {
        if (d < 0 || static_cast<size_t>(d) >= rank || taken[static_cast<size_t>(d)]) {
            continue;
        }
        while (next < rank && labelled[next] >= 0) ++next;
        if (next == rank) {
            return dims;
        }
        labelled[next] = d;
    }
    return labelled;
}

// `dims` of `t`, the output of a NOP of as many elements as its operand
// that holds the host's tensor `host` of its name, or the labels that
// tensor gives its dimensions where `dims` give t other extents: a NOP
// keeps its values in the order they lie in, so its dimensions of extent
// above 1 are the host's, in the same order of tensor dimensions; those of
// extent 1 follow in their order. The stages view a pool's result [1, 2,
// 2, 8] as [1, 1, 8, 4] for the host's RESHAPE to [1, 4, 1, 8] and its
// TRANSPOSE to t4 [1, 8, 4, 1], which holds its values in that order and
// labels the 8 channels; labelled as a channel-last map of 4 channels, the
// NOP and the PAD of it lay 14 steps off over the 4 positions they shared
// with the host's result (row OracleCheckPadReadingsFileTest/pad_mix_157475).
std::vector<int32_t> stored_as_host(const zun_nn_tensor& t, const std::vector<int32_t>& dims, const view& host) {
    const size_t rank = t.shape().size();
    if (dims.size() != rank || host.extent.size() != rank || host.dims.size() != rank ||
        static_cast<size_t>(std::count(host.extent.begin(), host.extent.end(), 1)) == rank) {
        return dims;
    }
    std::vector<int32_t> extent;
    for (int32_t d : dims) extent.push_back(t.shape()[static_cast<size_t>(d)]);
    if (extent == host.extent) {
        return dims;
    }
    // The host's logical dimension of each of its tensor dimensions.
    std::vector<int32_t> label_of(rank, -1);
    for (size_t l = 0; l < rank; ++l) {
        const int32_t d = host.dims[l];
        if (d < 0 || static_cast<size_t>(d) >= rank || label_of[static_cast<size_t>(d)] >= 0) {
            return dims;
        }
        label_of[static_cast<size_t>(d)] = static_cast<int32_t>(l);
    }
    std::vector<size_t> host_wide, own_wide;
    for (size_t d = 0; d < rank; ++d) {
        if (host.extent[static_cast<size_t>(label_of[d])] != 1) host_wide.push_back(d);
        if (t.shape()[d] != 1) own_wide.push_back(d);
    }
    if (host_wide.size() != own_wide.size()) {
        return dims;
    }
    std::vector<int32_t> labelled(rank, -1);
    std::vector<bool> taken(rank, false);
    for (size_t k = 0; k < own_wide.size(); ++k) {
        const auto l = static_cast<size_t>(label_of[host_wide[k]]);
        if (static_cast<int64_t>(t.shape()[own_wide[k]]) != host.extent[l]) {
            return dims;
        }
        labelled[l] = static_cast<int32_t>(own_wide[k]);
        taken[own_wide[k]] = true;
    }
    size_t next = 0;
    for (size_t d = 0; d < rank; ++d) {
        if (taken[d]) continue;
        while (next < rank && labelled[next] >= 0) ++next;
        if (next == rank) {
            return dims;
        }
        labelled[next] = static_cast<int32_t>(d);
    }
    return labelled;
}

// `dims` of `t`, output i of a NOP, or the labels the PAD that reads it
// gives its operand, where those differ only in dimensions of extent 1:
// such labels say nothing by the NOP's own elements, and the PAD pads those
// dimensions by its own. The stages raise t1 [1, 1, 1, 16] to [1, 16, 1, 1]
// by a NOP named after the PAD of t1's rows and columns and pad it there in
// the host's TRANSPOSE's order; labelled with rows and columns the other
// way round, the NOP was placed in the PAD's result a column and a row off
// its amounts, on the fill, 147 steps off (row
// OracleCheckPadReadingsFileTest/pad_mix_156736).
std::vector<int32_t> padded_reader_labels(const zun_nn_node& node, int i, const zun_nn_tensor& t,
                                          const std::vector<int32_t>& dims) {
    const size_t rank = t.shape().size();
    for (const zun_nn_node* reader : node.children(i)) {
        if (reader == nullptr || reader->op_type() != PAD || reader->get_tensor(ZUN_NN_PORT_INPUT, 0) != &t ||
            dims.size() != rank) {
            continue;
        }
        const std::vector<int32_t> padded = annotated_dims(*reader, ZUN_NN_PORT_INPUT, 0, rank);
        bool alike = !padded.empty();
        for (size_t l = 0; alike && l < rank; ++l) {
            alike = padded[l] == dims[l] || (t.shape()[static_cast<size_t>(padded[l])] == 1 &&
                                             t.shape()[static_cast<size_t>(dims[l])] == 1);
        }
        if (alike) {
            return padded;
        }
    }
    return dims;
}

// The tensor shape of the host's tensor `host` of rank `rank`, from its
// logical dimensions and extents; empty where they do not name each
// dimension.
std::vector<int64_t> host_shape(const view& host, size_t rank) {
    if (host.dims.size() != rank || host.extent.size() != rank) {
        return {};
    }
    std::vector<int64_t> shape(rank, -1);
    for (size_t l = 0; l < rank; ++l) {
        const int32_t d = host.dims[l];
        if (d < 0 || static_cast<size_t>(d) >= rank) {
            return {};
        }
        shape[static_cast<size_t>(d)] = host.extent[l];
    }
    return shape;
}

// Whether the host's tensor `host` has t's shape under its own logical
// dimensions.
bool has_host_shape(const zun_nn_tensor& t, const view& host) {
    const size_t rank = t.shape().size();
    const std::vector<int64_t> shape = host_shape(host, rank);
    if (shape.empty()) {
        return false;
    }
    for (size_t d = 0; d < rank; ++d) {
        if (shape[d] != static_cast<int64_t>(t.shape()[d])) {
            return false;
        }
    }
    return true;
}

// The logical dimensions of the host's tensor `host` for output `t` of the
// host's own PAD `node` of a vector (see pads_a_vector()) whose crop the
// stages moved into a slice after it: as wide as the host's result or wider
// in each tensor dimension, it pads the host's dimensions (x [1, 1, 1, 8]
// padded by two rows and two columns before, one channel cropped before
// and two added after: the stages pad [1, 3, 3, 10] and slice the first
// channel away; labelled as tensor dimensions, its eight values were rows,
// and the slice of it lay 127 steps off, row
// APadOfAVectorWhoseCropTheStagesSliceKeepsTheHostsLabels; read by their
// channel-first annotation, the rows of t1 [1, 8, 1, 1] the host crops were
// channels, and the slice of the crop was compared with 2 of the host's 21
// values, up to 124 steps off, row
// ACropOfAVectorThePadLeavesToASliceKeepsTheHostsLabels). Empty where not.
std::vector<int32_t> uncropped_host_dims(const zun_nn_node& node, const zun_nn_tensor& t, const view& host) {
    const size_t rank = t.shape().size();
    const std::vector<int64_t> shape = host.producer == node.name() ? host_shape(host, rank) : std::vector<int64_t>();
    if (shape.empty()) {
        return {};
    }
    for (size_t d = 0; d < rank; ++d) {
        if (static_cast<int64_t>(t.shape()[d]) < shape[d]) {
            return {};
        }
    }
    return host.dims;
}

// The logical dimensions of the host's tensor `host` for output `t` of
// `node`, where nothing around t states its own and t has the host's
// shape: a node the stages left as the host's (its name) computes the
// host's values in the host's order, whose dimensions the host's readers
// stated; a NOP that only adds or drops dimensions of extent 1 holds them
// so where its operand's wide dimensions land as the host's say (see
// keeps_wide_dims()). The stages relabel a reduction's [1, 12, 12] for a
// batch norm through a NOP alone, and the reduction's own output, read by
// nothing but that copy, took its own order against the host's (0, 2, 1):
// transposed, it lay up to 1.08 relative off; the NOPs that squeeze a
// pool's [1, 8, 1, 8], or a batch norm's [1, 12, 12, 1] stored in the order
// 0, 3, 2, 1, back to the host's [1, 8, 8] and [1, 12, 12] likewise (rows
// OracleFloatCopiesTest). Empty where neither holds.
std::vector<int32_t> host_node_dims(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                    const layout_book& layouts) {
    // A graph input the stages keep holds what the host hands it, in the
    // host's order: a rank-3 batch norm's [1, 8, 8] of (0, 2, 1), read by
    // the stages' requantization alone, took its own order, and that copy,
    // compared transposed, lay 217 steps off (row
    // OracleCheckReadings2FileTest/se_mix_159037).
    if (node.type() == INPUT_NODE && has_host_shape(t, host) && host.producer == node.name()) {
        return host.dims;
    }
    if (node.type() != OP_NODE || !has_host_shape(t, host)) {
        return {};
    }
    return host.producer == node.name() || keeps_wide_dims(node, t, host.dims, layouts) ? host.dims
                                                                                       : std::vector<int32_t>();
}

// Position in a tensor of `shape` of each element of its logical row-major
// order.
std::vector<size_t> logical_positions(const std::vector<int32_t>& shape, const std::vector<int32_t>& dims) {
    const std::vector<size_t> strides = row_major_strides(shape);
    size_t count = 1;
    for (int32_t extent : shape) count *= static_cast<size_t>(extent);
    std::vector<size_t> positions(count);
    std::vector<size_t> pos(dims.size(), 0);
    for (size_t flat = 0; flat < count; ++flat) {
        size_t at = 0;
        for (size_t l = 0; l < dims.size(); ++l) at += pos[l] * strides[static_cast<size_t>(dims[l])];
        positions[flat] = at;
        for (size_t l = dims.size(); l-- > 0;) {
            if (++pos[l] < static_cast<size_t>(shape[static_cast<size_t>(dims[l])])) break;
            pos[l] = 0;
        }
    }
    return positions;
}

// ---- What a copy is and holds.

// The node kinds that only copy their operand onto another shape, layout,
// storage order or grid (a requantization is an addition of zero), or pad
// or cut it: a tensor they make under their operand's name is a copy of it.
constexpr zun_nn_op_type kCopyKinds[] = {NOP,     RESHAPE,    SQUEEZE,  UNSQUEEZE,  FLATTEN,        TRANSPOSE,
                                         PERMUTE, LAYOUT_CONVERT, PAD, SLICE,    QUANTIZE,   REQUANTIZE,
                                         DEQUANTIZE, CAST, CONCAT, FUSED_ELEM_ADD};

// The activations of a slope: a PReLU's (its slopes in the post-process
// tensor, or the node's own operand) and a leaky ReLU's. A node that
// applies one is the host's PReLU itself, where the stages fold the copies
// after it (a conversion onto another record) into it under their name: it
// makes that name's host values, slopes and all (row
// APReluFoldedWithTheConversionAfterItKeepsItsSlopes); no activation the
// stages moved.
constexpr zun_nn_fused_activation kSlopeActivations[] = {ZUN_NN_ACT_PRELU, ZUN_NN_ACT_CUSTOM_PRELU,
                                                         ZUN_NN_ACT_LEAKYRELU};

// Whether `n` reads a tensor of the name it makes: a node the stages run
// in place.
bool in_place(const zun_nn_node& n) {
    const zun_nn_tensor* operand = n.type() == OP_NODE ? n.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? n.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    return made != nullptr && made->name() == operand->name();
}

// Whether `n` applies an activation without a slope in its record to a
// name whose host tensor (`host`) no activation made (a log, a function of
// its operand, is none: row AReluFoldedInPlaceBehindALog), nor a copy of
// an activation's output (a CONVERT after an EXP: the layer applies the
// EXP the host applied before that copy, row
// AnExpFoldedWithTheConversionAfterItIsTheHostsTensor). A node run in
// place applies its activation to the host's tensor of that name whatever
// made it: a RELU the stages run in place on a PAD's result holds the PAD
// of a CLIP's output, negative values and all, after the RELU (row
// OracleMovedReluTest/RunInPlaceOnAPaddedClip), and so does a node that
// makes the name of a copy of its own operand: the host's activation ran
// before that operand, so the node's own is a reader's the stages moved
// ahead of the copy (a RELU moved ahead of a PAD of nothing after a CLIP:
// row OracleMovedReluTest/MovedAheadOfACopyOfAClip).
bool folds_activation(const zun_nn_node& n, const view& host) {
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(n.properties());
    const zun_nn_tensor* operand = n.type() == OP_NODE ? n.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const bool copies_operand =
        operand != nullptr && (host.copied_from == operand->name() || host.whole_of == operand->name());
    if (record == nullptr || (host.activated && !in_place(n) && !copies_operand)) {
        return false;
    }
    const zun_nn_fused_activation act = record->get_fused_activation();
    return act != ZUN_NN_ACT_NONE &&
           std::find(std::begin(kSlopeActivations), std::end(kSlopeActivations), act) == std::end(kSlopeActivations);
}

// The host's tensor of `name` in `reference` (its first copy of the
// host's tensor), if any.
const view* host_tensor(const result& reference, const std::string& name) {
    auto found = reference.views.find(name);
    return found == reference.views.end() ? nullptr : zun_test_graph_evaluator::host_copy(found->second);
}

// Whether the range of the host's tensor `host` lies within low .. high.
bool within(const view& host, double low, double high) {
    return !host.low.empty() && *std::min_element(host.low.begin(), host.low.end()) >= low &&
           *std::max_element(host.high.begin(), host.high.end()) <= high;
}

// ---- The comparison of a copy with the host's tensor.

// The values of `copy`, put on a coarser grid of `step` where its own is
// finer: a copy the stages hold on a finer grid than the host's (a quotient
// on a power of two) says no more than it does once it is requantized onto
// the host's grid, which the stages do after it (row
// StagewiseGridTest.AFinerCopyIsComparedOnTheHostsGrid).
values on_coarser_grid(values v, double own, double step) {
    if (!(own > 0.0) || !(step > own)) {
        return v;
    }
    for (double& x : v) {
        if (std::isfinite(x)) x = std::nearbyint(x / step) * step;
    }
    return v;
}

// For each logical position of the copy `now`, the position of `was` it
// shares (the leading part of each dimension, or was's part from now's
// origin on), or a negative number; false where the ranks differ.
bool shared_positions(const view& was, const view& now, values& index) {
    // Positions are marked by their index in the view, overlaid by was's
    // own positions: each shared position then names both.
    index.resize(now.logical.size());
    for (size_t k = 0; k < index.size(); ++k) index[k] = -1.0 - static_cast<double>(k);
    view numbered = was;
    for (size_t k = 0; k < numbered.logical.size(); ++k) numbered.logical[k] = static_cast<double>(k);
    return zun_test_graph_evaluator::overlay(numbered, now.extent, index, now.origin);
}

// The logical positions that the copy `now` shares with `was` (see
// shared_positions()): was's values there, returned, and now's, in `part`;
// both empty where the ranks differ.
values shared_part(const view& was, const view& now, values& part) {
    const values& logical = now.logical;
    part.clear();
    values shared;
    values index;
    if (!shared_positions(was, now, index)) {
        return shared;
    }
    for (size_t k = 0; k < index.size(); ++k) {
        if (index[k] >= 0.0) {
            shared.push_back(was.logical[static_cast<size_t>(index[k])]);
            part.push_back(logical[k]);
        }
    }
    return shared;
}

// The range of the host's tensor `was` (`low` .. `high`) at the logical
// positions a copy `now` shares with it, in compared_values()'s order;
// both empty where the host's tensor holds no range.
void host_range(const view& was, const view& now, values& low, values& high) {
    low.clear();
    high.clear();
    if (was.low.empty()) {
        return;
    }
    if (was.extent == now.extent && now.origin.empty()) {
        low = was.low;
        high = was.high;
        return;
    }
    values unused;
    view limit = was;
    limit.logical = was.low;
    low = shared_part(limit, now, unused);
    limit.logical = was.high;
    high = shared_part(limit, now, unused);
}

}  // namespace

std::vector<int32_t> zun_test_copy_readings::identity_dims(size_t rank) {
    std::vector<int32_t> dims(rank);
    for (size_t d = 0; d < rank; ++d) dims[d] = static_cast<int32_t>(d);
    return dims;
}

bool zun_test_copy_readings::holds_extents_of(const zun_nn_node& node, const view& host, const result& reference) {
    const zun_nn_tensor* operand = node.type() == OP_NODE && node.op_type() == NOP
                                       ? node.get_tensor(ZUN_NN_PORT_INPUT, 0)
                                       : nullptr;
    if (operand == nullptr) {
        return false;
    }
    for (const auto& [name, views] : reference.views) {
        const view* held = zun_test_graph_evaluator::host_copy(views);
        if (held != nullptr && (name == operand->name() || held->copied_from == operand->name()) &&
            held->extent == host.extent) {
            return true;
        }
    }
    return false;
}

// The stages make a host's RESHAPE a NOP and name it after the PAD that
// reads the RESHAPE's result: the NOP holds the PAD's operand, of other
// extents than the PAD's result where the PAD widens the map, and its
// labels are that operand's. Labelled from its own operand's map [1, 8, 8,
// 4] as a regrouped channel-last map, the NOP of [1, 64, 1, 4] under the
// order 0, 3, 2, 1 read the 4 channels as rows and the 64 rows as
// columns, and the slice of the PAD's crop after it lay up to 215 steps off
// (row ACropAfterAReshapeOfTwoWideDimensionsPadsTheHostsChannels).
const zun_test_copy_readings::view* zun_test_copy_readings::padded_operand(const zun_nn_node& node, const view& host,
                                                                            const result& reference) {
    const view* operand = node.type() == OP_NODE && node.op_type() == NOP && !host.cut_from.empty()
                              ? host_tensor(reference, host.cut_from)
                              : nullptr;
    return operand != nullptr && holds_extents_of(node, *operand, reference) ? operand : nullptr;
}

std::vector<int32_t> zun_test_copy_readings::logical_dims(const zun_nn_node& node, int i, const zun_nn_tensor& t,
                                                          const layout_book& layouts, const view* host,
                                                          bool labelled_as_host) {
    const size_t rank = t.shape().size();
    // A node that keeps its operand's dimensions where they are (an
    // element-wise one, a pad, a slice, a copy onto another grid or
    // storage order) keeps its layout, whatever the extents; one that
    // reads its operand's elements under another shape does not. A
    // copy of its operand keeps it before its own annotation: the
    // stages annotate a pad they leave on a channel-last map as
    // channel-first, and pad it all the same by the tensor's
    // dimensions (row APadAnnotatedChannelFirstOnAChannelLastMap).
    const bool reshapes = node.op_type() == RESHAPE || node.op_type() == SQUEEZE ||
                          node.op_type() == UNSQUEEZE || node.op_type() == FLATTEN || node.op_type() == TRANSPOSE ||
                          regroups_its_operand(node, t);
    const bool relabels = node.op_type() == NOP || node.op_type() == PERMUTE || node.op_type() == LAYOUT_CONVERT;
    std::vector<int32_t> dims;
    const bool widens = pads_a_vector(node);
    if (!reshapes && !relabels && copies_its_operand(node) && !widens) {
        dims = operand_dims(node, rank, layouts);
    }
    if (widens && host != nullptr) {
        view laid_out = *host;
        laid_out.dims = as_laid_out(t, host->dims);
        dims = host_node_dims(node, t, laid_out, layouts);
        // The PAD the stages leave uncropped holds the vector in that layout
        // too: t1 [1, 1, 1, 2] raised to [1, 2, 1, 1] channel-first and
        // padded there a row and a column to [1, 2, 2, 2] for the host's
        // crop of its only row and edge row after it. Labelled channel-last,
        // the copy's channels were read as columns, and the slice that cuts
        // the row away, placed a column on, lay 32 steps off (row
        // AnEdgeCropOfAVectorLaidOutChannelFirstKeepsItsChannels).
        if (dims.empty()) {
            dims = uncropped_host_dims(node, t, laid_out);
        }
    }
    if (dims.empty()) {
        dims = cut_vector_dims(node, t, layouts);
    }
    if (dims.empty()) {
        dims = annotated_dims(node, ZUN_NN_PORT_OUTPUT, i, rank);
    }
    if (dims.empty() && node.op_type() == TRANSPOSE) {
        dims = transposed_dims(node, rank, layouts);
    }
    if (dims.empty() && (node.op_type() == NOP || moves_no_element(node, t))) {
        dims = restored_dims(node, t, layouts);
    }
    // Readers' annotations come after the operand's dimensions: behind a
    // transpose the host wrote, a reader takes the map as its own (N, H,
    // W, C), while the logical dimensions stay those the transpose
    // carried, as they do where the stages move that transpose below
    // the node (row AHostTransposeMergedWithARelayoutReadsAsItsOwnTensor).
    // A reader that only copies says nothing by its annotation (see
    // above).
    if (dims.empty() && !reshapes) {
        dims = operand_dims(node, rank, layouts);
    }
    for (const zun_nn_node* consumer : node.children(i)) {
        for (int k = 0; dims.empty() && !copies_its_operand(*consumer) && k < consumer->port_count(ZUN_NN_PORT_INPUT);
             ++k) {
            if (consumer->get_tensor(ZUN_NN_PORT_INPUT, k) == &t) {
                dims = annotated_dims(*consumer, ZUN_NN_PORT_INPUT, k, rank);
            }
        }
    }
    if (dims.empty() && host != nullptr) {
        dims = host_node_dims(node, t, *host, layouts);
    }
    if (dims.empty()) {
        dims = unannotated_dims(rank);
    }
    // A PAD of one value pads where its amounts say (see amounts_labelled()).
    if (host != nullptr) {
        dims = amounts_labelled(node, t, dims, *host, operand_dims(node, rank, layouts));
    }
    // A NOP holds its elements in the order of its operand's, under the
    // name of a host's tensor (see host_labelled()).
    const zun_nn_tensor* operand = node.type() == OP_NODE ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const bool cuts = operand != nullptr && operand->num_elements() != t.num_elements();
    if (node.op_type() == NOP && host != nullptr && labelled_as_host) {
        dims = host_labelled(t, dims, *host, cuts);
        if (!cuts) {
            dims = stored_as_host(t, dims, *host);
        }
    }
    return node.op_type() == NOP ? padded_reader_labels(node, i, t, dims) : dims;
}

// A node of the copy kinds that applies an activation (an addition of zero
// the stages fused an activation into) computes: a channel slice whose
// name a fused CLIP makes again in place holds the PReLU's values, not the
// CLIP's output (row AClipAfterAChannelSliceComputesOnIt).
bool zun_test_copy_readings::copies_its_operand(const zun_nn_node& node) {
    if (std::find(std::begin(kCopyKinds), std::end(kCopyKinds), node.op_type()) == std::end(kCopyKinds)) {
        return false;
    }
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    return record == nullptr || record->get_fused_activation() == ZUN_NN_ACT_NONE;
}

// The stages run an activation they split off a layer in place, or move a
// relayout that keeps its output's name ahead of the activations that made
// that name, and t holds the values before them: no copy of the host's
// tensor (rows CopyOnAnotherGridTest and AClipAfterAChannelSliceComputesOnIt).
bool zun_test_copy_readings::computed_in_place(const zun_nn_node& node, int i, const zun_nn_tensor& t) {
    std::vector<std::pair<const zun_nn_node*, bool>> next;
    for (const zun_nn_node* child : node.children(i)) {
        next.emplace_back(child, false);
    }
    std::set<std::pair<const zun_nn_node*, bool>> seen_nodes;
    while (!next.empty()) {
        const auto [consumer, after_compute] = next.back();
        next.pop_back();
        if (consumer == nullptr || !seen_nodes.insert({consumer, after_compute}).second) {
            continue;
        }
        const bool computed = after_compute || !copies_its_operand(*consumer);
        for (int k = 0; k < consumer->port_count(ZUN_NN_PORT_OUTPUT); ++k) {
            const zun_nn_tensor* made = consumer->get_tensor(ZUN_NN_PORT_OUTPUT, k);
            if (made == nullptr) {
                continue;
            }
            if (made->name() == t.name() && computed) {
                return true;
            }
            for (const zun_nn_node* child : consumer->children(k)) {
                next.emplace_back(child, computed);
            }
        }
    }
    return false;
}

// The stages fold the activation that reads a name into the node that
// makes it (a quantization of a float input, a log-softmax), where a layer
// whose activation they split off makes its host tensor with it: the copy
// holds the host's values after that activation, the next node reads them
// so, and the graph outputs show whether it was the stages' to move (rows
// AnActivationFoldedIntoTheQuantizationOfItsOperand,
// AnActivationFoldedInPlaceBehindALogSoftmax and
// AReluFoldedInPlaceBehindALog). Activations of a slope are not moved so.
bool zun_test_copy_readings::moved_activation(const zun_nn_node& node, const view& given, view& activated) {
    if (!folds_activation(node, given)) {
        return false;
    }
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    activated = given;
    for (double& x : activated.logical) {
        x = activate(record->get_fused_activation(), record->get_clip_range(), x);
    }
    return true;
}

// The stages cut a channel-padded layer's result back onto the name of the
// SIGMOID after it and run the SIGMOID in place there: that copy holds the
// layer's result (see copied_before_activation()), and the SIGMOID on it
// makes the host's tensor of the name. Read as an activation moved onto
// the host's tensor of the name, it applied the SIGMOID twice, sigmoid(0.5)
// = 0.6225 where the host holds 0.5, 245 steps off (row
// AGateSlicedBackFromAPaddedLayerHoldsItsOperand).
bool zun_test_copy_readings::activates_as_host(const zun_nn_node& node, const view& given,
                                               const std::string& operand_holds, const result& reference) {
    const zun_nn_tensor* made = in_place(node) ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (made == nullptr || !given.activated || operand_holds.empty() || operand_holds == made->name()) {
        return false;
    }
    const auto host_reads = reference.operands.find(made->name());
    return host_reads != reference.operands.end() && host_reads->second == std::vector<std::string>{operand_holds};
}

namespace {

// Whether `node`, a node of the stages that is no copy, reads a tensor of
// `name` where the host's node of its result reads another host tensor,
// whose range (in `reference`) lies within low .. high: the stages moved
// the copies between the two (the host's conversion onto a reader's record,
// behind a TRANSPOSE) ahead of the host's copies of `name`, and its reader
// takes what the host's did (row
// ACopyMovedAheadOfATransposeSaturatesAsItsReadersOperand).
bool reads_in_place_of(const zun_nn_node& node, const std::string& name, const result& reference, double low,
                       double high) {
    const zun_nn_tensor* made = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    auto host_reads = made != nullptr ? reference.operands.find(made->name()) : reference.operands.end();
    if (host_reads == reference.operands.end()) {
        return false;
    }
    for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
        const zun_nn_tensor* operand = node.get_tensor(ZUN_NN_PORT_INPUT, k);
        if (operand == nullptr || operand->name() != name || static_cast<size_t>(k) >= host_reads->second.size() ||
            host_reads->second[static_cast<size_t>(k)] == name) {
            continue;
        }
        const view* host = host_tensor(reference, host_reads->second[static_cast<size_t>(k)]);
        return host != nullptr && within(*host, low, high);
    }
    return false;
}

}  // namespace

// Every path from output i through copies meets a host's tensor whose
// range (in `reference`) lies within `seen`'s, half a step either side: a
// graph output's, or a tensor of another name the host makes by a copy on a
// record as narrow, or one a node reads where the host's node reads another
// tensor (see reads_in_place_of()); false
// where a path meets another node first. A requantization onto a
// transposed output's grid that the stages moved ahead of the transpose,
// under the operand's name, saturates where the output does (row
// ARequantizationMovedAheadOfATransposeSaturatesAsItsOutput); an operand
// requantized onto the record of the concatenation it feeds saturates
// where the concatenation does (row
// AnOperandRequantizedOntoANarrowerConcatenationSaturatesAsIt).
bool zun_test_copy_readings::saturates_as_read(const zun_nn_node& node, int i, const view& seen,
                                               const result& reference) {
    if (seen.low.empty()) {
        return false;
    }
    const std::string& name = node.get_tensor(ZUN_NN_PORT_OUTPUT, i)->name();
    const double low = *std::min_element(seen.low.begin(), seen.low.end()) - seen.step / 2;
    const double high = *std::max_element(seen.high.begin(), seen.high.end()) + seen.step / 2;
    // Each node on the way, with the name of the copy it reads: a NOP
    // that reshapes the copy names it after the host's RESHAPE, and the
    // sum after it reads that name where the host's sum reads the
    // conversion (row OracleCheckReadingsFileTest/c_convert_add_reshape28).
    std::vector<std::pair<const zun_nn_node*, std::string>> next;
    for (const zun_nn_node* child : node.children(i)) next.emplace_back(child, name);
    std::set<const zun_nn_node*> visited;
    bool reached = false;
    while (!next.empty()) {
        const auto [consumer, read] = next.back();
        next.pop_back();
        if (consumer == nullptr || !visited.insert(consumer).second) {
            continue;
        }
        if (consumer->type() == OUTPUT_NODE) {
            auto tensor = reference.output_tensor.find(consumer->name());
            const view* host =
                tensor == reference.output_tensor.end() ? nullptr : host_tensor(reference, tensor->second);
            if (host == nullptr || !within(*host, low, high)) {
                return false;
            }
            reached = true;
            continue;
        }
        // A sum the stages count among the copies (a requantization is one
        // with zeros) reads its operand in place of the host's as any
        // other node does.
        const zun_nn_tensor* result =
            consumer->type() == OP_NODE ? consumer->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        const bool copy = consumer->type() == OP_NODE && copies_its_operand(*consumer);
        if (result != nullptr && (!copy || result->name() != read) &&
            reads_in_place_of(*consumer, read, reference, low, high)) {
            reached = true;
            continue;
        }
        if (consumer->type() != OP_NODE || !copies_its_operand(*consumer)) {
            return false;
        }
        for (int k = 0; k < consumer->port_count(ZUN_NN_PORT_OUTPUT); ++k) {
            const zun_nn_tensor* made = consumer->get_tensor(ZUN_NN_PORT_OUTPUT, k);
            const view* host = made != nullptr && made->name() != name ? host_tensor(reference, made->name()) : nullptr;
            if (host != nullptr && within(*host, low, high)) {
                reached = true;
                continue;
            }
            for (const zun_nn_node* child : consumer->children(k)) {
                next.emplace_back(child, made != nullptr ? made->name() : read);
            }
        }
    }
    return reached;
}

// The stages move a CONVERT ahead of the host's RESHAPE as a
// requantization under the RESHAPE's operand's name, requantize that onto
// the grid of the sum that reads it, and make the RESHAPE a NOP that names
// the result after the RESHAPE's: t10 converted onto 0.0165478 (its range
// -2.23 .. 1.99), then onto 0.0239083 (-3.06 .. 3.04), viewed as t11, which
// the sum reads where the host's reads t12, the conversion (row
// OracleCheckReadingsFileTest/pad_mix_151782: read unsaturated, t11's
// -2.985 lay 7 steps from the -2.23 it holds). The NOP holds each value of
// its operand, saturated as that is; where the sum's host operand holds
// that range too, so does the NOP's copy.
bool zun_test_copy_readings::renamed_keeps_saturation(const zun_nn_node& node, int i, const view& seen,
                                                      const values& low, const values& high,
                                                      const result& reference) {
    const zun_nn_tensor* operand =
        node.type() == OP_NODE && node.op_type() == NOP ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, i) : nullptr;
    // One range for every element: a NOP of another shape holds its
    // operand's elements in another logical order.
    const auto one_range = [](const values& v) {
        return !v.empty() && std::all_of(v.begin(), v.end(), [&](double x) { return x == v.front(); });
    };
    if (made == nullptr || operand->name() == made->name() || operand->num_elements() != made->num_elements() ||
        low.size() != seen.low.size() || high.size() != seen.high.size() || !one_range(low) || !one_range(high)) {
        return false;
    }
    view narrowed = seen;
    for (size_t k = 0; k < narrowed.low.size(); ++k) {
        narrowed.low[k] = std::max(narrowed.low[k], low[k]);
        narrowed.high[k] = std::min(narrowed.high[k], high[k]);
    }
    return saturates_as_read(node, i, narrowed, reference);
}

namespace {

// Whether `t` is a constant of zeros (the addend of a requantization the
// stages run as a sum).
bool zeros(const zun_nn_tensor* t) {
    if (t == nullptr || !t->is_const()) {
        return false;
    }
    const zun_test_graph_evaluator::values v = zun_test_graph_evaluator::read(*t);
    return !v.empty() && std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

// Whether `node` copies its first operand alone: a copy kind (no
// concatenation) whose other operands, if a sum, are zeros.
bool copies_first_operand(const zun_nn_node& node) {
    if (node.type() != OP_NODE || !zun_test_copy_readings::copies_its_operand(node) || node.op_type() == CONCAT) {
        return false;
    }
    for (int k = 1; node.op_type() == FUSED_ELEM_ADD && k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
        const zun_nn_tensor* addend = node.get_tensor(ZUN_NN_PORT_INPUT, k);
        if (addend != nullptr && !zeros(addend)) {
            return false;
        }
    }
    return true;
}

// Whether entry k of a slice record walks its axis of `made` (the
// slice's result) forward by stride 1, or takes a single element there,
// which no stride moves from its begin: the stages move a slice of one
// channel of three (stride 3) behind the concatenation that read it, and
// the concatenation's copy under its name holds the host's result in its
// channel 1 (row OracleCheckReadingsFileTest/pad_mix_151900: read from
// its channel 0, it lay 35 steps off); and element 1 of three taken by a
// stride of 3 ahead of two CLIPs holds the host's tensor before them (row
// OracleCheckReadingsFileTest/pad_mix_151580: read as no cut, the slice
// was compared with the CLIPs' result, and lay 40 steps off).
bool walks_forward(const zun_nn_slice_vectors& box, size_t k, const zun_nn_tensor& made, size_t axis) {
    const int32_t stride = k < box.strides.size() ? box.strides[k] : 1;
    return stride == 1 || stride == 0 || (axis < made.shape().size() && made.shape()[axis] == 1);
}

// The leading amount by which `node`, a PAD or forward SLICE reading `t`,
// moves t's first element along each tensor dimension: a PAD's leading
// amounts (-1 for a crop), minus a slice's begins. False for any other node
// (a copy of t's shape moves nothing: true, all 0), or a slice that walks
// an axis by another stride (see walks_forward()).
bool leading_shift(const zun_nn_node& node, const zun_nn_tensor& t, const zun_nn_tensor& made,
                   std::vector<int32_t>& shift) {
    const size_t rank = t.shape().size();
    shift.assign(rank, 0);
    if (const auto* pad = node.op_type() == PAD ? dynamic_cast<const zun_nn_pad_properties*>(node.properties())
                                                : nullptr) {
        if (pad->padding().pads.size() != rank) {
            return false;
        }
        for (size_t d = 0; d < rank; ++d) shift[d] = pad->padding().pads[d].first;
        return true;
    }
    if (const auto* slice = node.op_type() == SLICE ? dynamic_cast<const zun_nn_slice_properties*>(node.properties())
                                                    : nullptr) {
        const zun_nn_slice_vectors& box = slice->slice_vectors();
        for (size_t k = 0; k < box.begins.size(); ++k) {
            const size_t axis = k < box.axes.size() ? normal_axis(box.axes[k], rank) : k;
            if (axis >= rank || !walks_forward(box, k, made, axis)) {
                return false;
            }
            const int32_t b = box.begins[k];
            shift[axis] = -(b < 0 ? b + t.shape()[axis] : b);
        }
        return true;
    }
    return made.shape() == t.shape();
}

// Where `node` is a TRANSPOSE of the name its operand has (a relayout the
// stages make between a layer's channel-first layout and the host's
// order), the tensor dimension of `made` that each logical dimension, at
// tensor dimension dims[l] of the operand, moves to, in `dims`: output
// dimension k is operand dimension perm[k]. False for any other node.
bool relaid_dims(const zun_nn_node& node, const zun_nn_tensor& made, std::vector<int32_t>& dims) {
    const auto* record = node.op_type() == TRANSPOSE
                             ? dynamic_cast<const zun_nn_transpose_properties*>(node.properties())
                             : nullptr;
    const zun_nn_tensor* operand = record != nullptr ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    if (operand == nullptr || operand->name() != made.name() || record->permute_order().size() != dims.size()) {
        return false;
    }
    const std::vector<int32_t>& perm = record->permute_order();
    for (int32_t& d : dims) {
        const auto at = std::find(perm.begin(), perm.end(), d);
        if (at == perm.end()) {
            return false;
        }
        d = static_cast<int32_t>(at - perm.begin());
    }
    return true;
}

// The node kinds that move no value of their operand: a relayout, a
// reshape, a slice. A copy they make holds what their operand holds.
constexpr zun_nn_op_type kValueKeepingKinds[] = {NOP,     RESHAPE, SQUEEZE,        UNSQUEEZE, FLATTEN,
                                                 TRANSPOSE, PERMUTE, LAYOUT_CONVERT, SLICE};

// Whether `node` is a PAD that adds after its operand alone (the stages'
// padding of a layer's channels): its operand lies at its first element.
bool pads_after(const zun_nn_node& node) {
    const auto* pad =
        node.op_type() == PAD ? dynamic_cast<const zun_nn_pad_properties*>(node.properties()) : nullptr;
    return pad != nullptr && std::all_of(pad->padding().pads.begin(), pad->padding().pads.end(),
                                         [](const auto& amounts) { return amounts.first == 0 && amounts.second >= 0; });
}

// Whether `node` is a PAD that crops (an amount below 0).
bool crops(const zun_nn_node& node) {
    const auto* pad =
        node.op_type() == PAD ? dynamic_cast<const zun_nn_pad_properties*>(node.properties()) : nullptr;
    return pad != nullptr && std::any_of(pad->padding().pads.begin(), pad->padding().pads.end(),
                                         [](const auto& amounts) { return amounts.first < 0 || amounts.second < 0; });
}

// Whether a PAD reads `made`, output 0 of `node`, into a tensor of its name.
bool feeds_pad_of_its_name(const zun_nn_node& node, const zun_nn_tensor& made) {
    for (const zun_nn_node* child : node.children(0)) {
        const zun_nn_tensor* padded =
            child != nullptr && child->op_type() == PAD ? child->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (padded != nullptr && padded->name() == made.name()) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The stages move an activation behind a copy of its operand and leave
// each node its name: a PAD of nothing after a RELU goes ahead of it, and
// the slice that cuts a crop away before them names its result after the
// PAD's (row ACopyRenamedAheadOfAMovedReluHoldsItsOperand: the crop's
// result t3 under the name t5, 45 of t3's steps from the host's t5, which
// the RELU then made). A copy of no activated tensor whose host tensor an
// activation made holds the values before it: those of the host's tensor it
// copies (its operand's name), where the host holds that name with the
// copy's extents; else no host's tensor.
bool zun_test_copy_readings::copied_before_activation(const zun_nn_node& node, const view& seen, const view& given,
                                                      const result& reference, const view*& holds) {
    holds = nullptr;
    const zun_nn_tensor* operand = node.type() == OP_NODE ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (made == nullptr || seen.activated || !given.activated || operand->name() == made->name() ||
        !copies_first_operand(node)) {
        return false;
    }
    const view* source = host_tensor(reference, operand->name());
    holds = source != nullptr && !source->activated && source->extent == seen.extent ? source : nullptr;
    return true;
}

// The stages run a host's PAD in place: the layer before it (or a slice or
// relayout after that layer) makes the PAD's name with the operand's
// extents, and the PAD copies that into the host's extents after its
// leading amounts. The operand's copy holds the host's tensor from those
// amounts on, not its leading part (row
// AnInPlacePadsOperandBeginsAfterTheLeadingPad); a PAD of the stages' own
// that widens a copy of the host's extents leaves that copy as it is. A PAD
// that crops (an amount of -1) they may run as a PAD of the rest and a slice
// after it that cuts the cropped elements away (requantizing in between),
// all under the PAD's name: a copy before the slice holds the host's tensor
// from the slice's begins on (row ACopyBeforeACropBeginsBeforeTheHostsTensor:
// a row before a crop of -1 read as the host's first lay 266 steps off), and
// one before a PAD that crops as much as it pads has the host's extents and
// still begins before it (row ACopyBeforeAnInPlaceCropAndPadBeginsBeforeIt).
// So the copies of the name after t are followed (and a slice that ends
// them under another name), each PAD and slice moving t's first element by
// its leading amount, to the first of the host's extents; where t's first
// element then lies is its origin.
std::vector<int32_t> zun_test_copy_readings::origin_in(const zun_nn_node& node, int i, const zun_nn_tensor& t,
                                                       const view& seen, const view& given) {
    const size_t rank = seen.dims.size();
    // Each path carries where t's first element lies and the tensor
    // dimension of each logical one: a relayout of the name on the way
    // moves the dimensions, not the element (row
    // AnEdgePadsCopyBeforeARelayoutBeginsBeforeTheHostsTensor).
    struct step_on {
        const zun_nn_node* consumer;
        std::vector<int32_t> at;
        std::vector<int32_t> dims;
    };
    std::vector<step_on> next;
    for (const zun_nn_node* child : node.children(i)) next.push_back({child, std::vector<int32_t>(rank, 0), seen.dims});
    // Each copy is followed once: a chain of copies, no recursion.
    std::set<const zun_nn_node*> seen_nodes;
    while (!next.empty()) {
        const step_on path = next.back();
        const zun_nn_node* consumer = path.consumer;
        next.pop_back();
        const zun_nn_tensor* operand = consumer != nullptr ? consumer->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
        const zun_nn_tensor* made = operand != nullptr ? consumer->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        std::vector<int32_t> shift;
        std::vector<int32_t> dims = path.dims;
        if (made == nullptr || !seen_nodes.insert(consumer).second || !copies_first_operand(*consumer) ||
            operand->name() != t.name() ||
            (made->name() != t.name() && consumer->op_type() != SLICE) || made->shape().size() != rank ||
            operand->shape().size() != rank ||
            (!relaid_dims(*consumer, *made, dims) && !leading_shift(*consumer, *operand, *made, shift))) {
            continue;
        }
        std::vector<int32_t> extent, origin = path.at;
        bool moved = false;
        for (size_t l = 0; l < rank; ++l) {
            const auto d = static_cast<size_t>(path.dims[l]);
            extent.push_back(made->shape()[static_cast<size_t>(dims[l])]);
            origin[l] += shift.empty() ? 0 : shift[d];
            moved = moved || origin[l] != 0;
        }
        if (extent == given.extent) {
            if (moved || (seen.extent != given.extent && made->name() == t.name())) {
                return origin;
            }
            continue;
        }
        // The slice may name its result after the next tensor (the crop's
        // slice names the next PAD's): the chain of the name ends there.
        for (const zun_nn_node* child : consumer->children(0)) {
            if (made->name() == t.name()) next.push_back({child, origin, dims});
        }
    }
    return {};
}

std::string zun_test_copy_readings::copied_from(const zun_nn_node& node) {
    const zun_nn_tensor* operand = node.type() == OP_NODE ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    const bool one_to_one = made != nullptr && (node.op_type() == PAD ? pads_after(node)
                                                : node.op_type() == SLICE ||
                                                      operand->num_elements() == made->num_elements());
    return one_to_one && copies_first_operand(node) ? operand->name() : std::string();
}

// A copy that moves no value holds what its operand holds, whatever its
// name: the stages name a layer's channel slice after the tensor its
// reader made in the host (t6, where the host's t6 is t3 requantized onto
// a grid 9.4 times coarser and back: row
// AChannelSliceNamedAfterALaterTensorHoldsItsOperand), a relayout of an
// input after the PAD that reads it (row
// ARelayoutNamedAfterThePadBehindItHoldsItsOperand), the slice that cuts
// an in-place crop away after the next crop's result (row
// ACropsSliceNamedAfterTheNextCropHoldsTheFirst); and a channel slice that
// the stages merged with the host's crop after it begins where that crop
// does (row AChannelSliceMergedWithACropBeginsAtTheCrop). So the host's
// tensor its operand holds is the copy's, read from where the operand
// begins there, plus where a slice begins in the operand; the host's
// tensor of its own name only where the host makes that name of the
// operand's by such copies too (a host's RESHAPE the stages make a NOP).
// The stages' padding of the channels after a copy holds it too.
bool zun_test_copy_readings::held_copy(const zun_nn_node& node, const view& seen, const view& given,
                                       const std::string& operand_holds,
                                       const std::vector<int32_t>& operand_origin, const result& reference,
                                       const view*& holds, std::vector<int32_t>& origin) {
    holds = nullptr;
    origin.clear();
    const zun_nn_tensor* operand = node.type() == OP_NODE ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    const size_t rank = seen.extent.size();
    const bool renamed = made != nullptr && operand->name() != made->name();
    // A relayout holds its operand's elements one to one; a NOP of more
    // elements views a buffer others write too (a concatenation the
    // stages make in place).
    const bool keeps = (made != nullptr &&
                        (std::find(std::begin(kValueKeepingKinds), std::end(kValueKeepingKinds), node.op_type()) !=
                             std::end(kValueKeepingKinds) &&
                         copies_first_operand(node) &&
                         (node.op_type() == SLICE || operand->num_elements() == made->num_elements()))) ||
                       (!renamed && pads_after(node));
    const bool slice = node.op_type() == SLICE;
    if (made == nullptr || operand_holds.empty() || !keeps || (slice && seen.cut_at.size() != rank) ||
        (!operand_origin.empty() && operand_origin.size() != rank) || given.extent.size() != rank) {
        return false;
    }
    // A copy that shares no position with the name's host tensor as its
    // readings have it (other extents than a map's channels) is compared
    // with nothing there, and stays so; unless the host's copies lead from
    // the name back to the tensor the operand holds, whose extents it has
    // (a relayout named after a PAD behind the next one holds that PAD's
    // operand: row ARelayoutNamedAfterAPadTwoPadsOnHoldsItsOperand).
    const view* held = renamed ? host_tensor(reference, operand_holds) : nullptr;
    const bool whole_of_held = held != nullptr && held->extent == seen.extent;
    // A NOP that regroups the elements of a part of a host's tensor (its
    // operand begins inside it, or holds fewer of its elements) lays them
    // out in no box of that tensor: the host's crop of x [1, 3, 12, 7] to
    // [1, 2, 11, 6] read as [1, 22, 1, 6] puts the crop's rows of two
    // channels in one row (row ANopRegroupingACropHoldsTheHostsReshape: read
    // as x from the crop's first element, it lay 206 steps off). It holds the
    // host's tensor of its name, where the host's RESHAPE made that.
    const bool part = !operand_origin.empty() || (held != nullptr && held->logical.size() != made->num_elements());
    if (renamed && part && regroups_its_operand(node, *made)) {
        return false;
    }
    for (size_t l = 0; !slice && !whole_of_held && l < rank; ++l) {
        if (seen.extent[l] != given.extent[l] && (rank != 4 || l != 1)) {
            return false;
        }
    }
    // The host's own copies from the operand's tensor to the name, none on
    // a coarser grid than the name's (then the name holds the operand's
    // values on its own grid).
    const view* host = &given;
    bool coarser = false;
    for (size_t hops = 0; renamed && host != nullptr && !host->copied_from.empty() && hops < 1024; ++hops) {
        if (host->copied_from == operand_holds) {
            if (!coarser) return false;
            break;
        }
        host = host_tensor(reference, host->copied_from);
        coarser = coarser || (host != nullptr && host->step > given.step * (1.0 + 1e-6));
    }
    if (!renamed && operand_holds == made->name() && !slice) {
        return false;
    }
    origin = operand_origin.empty() ? std::vector<int32_t>(rank, 0) : operand_origin;
    for (size_t l = 0; slice && l < rank; ++l) origin[l] += seen.cut_at[l];
    if (std::all_of(origin.begin(), origin.end(), [](int32_t at) { return at == 0; })) {
        origin.clear();
        if (operand_holds == made->name() && !renamed) {
            return false;
        }
    }
    holds = operand_holds == made->name() ? &given : host_tensor(reference, operand_holds);
    return holds != nullptr;
}

const zun_test_copy_readings::view* zun_test_copy_readings::cut_back_operand(const zun_nn_node& node,
                                                                             const view& seen, const view& given,
                                                                             const std::string& operand_holds,
                                                                             const result& reference) {
    const zun_nn_tensor* operand = node.type() == OP_NODE && node.op_type() == NOP
                                       ? node.get_tensor(ZUN_NN_PORT_INPUT, 0)
                                       : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (made == nullptr || operand->name() == made->name() || operand_holds.empty() ||
        made->num_elements() >= operand->num_elements() || given.logical.size() == made->num_elements() ||
        !feeds_pad_of_its_name(node, *made)) {
        return nullptr;
    }
    const view* held = host_tensor(reference, operand_holds);
    return held != nullptr && held->extent == seen.extent ? held : nullptr;
}

bool zun_test_copy_readings::pads_into_held(const zun_nn_node& node, const view& seen, const view& holds,
                                            const std::vector<int32_t>& origin) {
    const zun_nn_tensor* operand = node.type() == OP_NODE && pads_after(node) ? node.get_tensor(ZUN_NN_PORT_INPUT, 0)
                                                                               : nullptr;
    // A map's channels (logical dimension 1 of N, C, H, W) alone.
    constexpr size_t kChannels = 1;
    const size_t rank = seen.dims.size();
    if (operand == nullptr || rank != 4 || operand->shape().size() != rank || holds.extent.size() != rank ||
        (!origin.empty() && origin.size() != rank)) {
        return false;
    }
    for (size_t l = 0; l < rank; ++l) {
        const int32_t own = operand->shape()[static_cast<size_t>(seen.dims[l])];
        if ((l == kChannels) != (seen.extent[l] > own)) {
            return false;
        }
    }
    const int32_t channels = operand->shape()[static_cast<size_t>(seen.dims[kChannels])];
    return (origin.empty() ? 0 : origin[kChannels]) + channels < holds.extent[kChannels];
}

const zun_test_copy_readings::view* zun_test_copy_readings::cut_before_activation(const zun_nn_node& node,
                                                                                  const view& seen,
                                                                                  const view& given,
                                                                                  const result& reference,
                                                                                  std::string& name) {
    const zun_nn_tensor* operand =
        node.type() == OP_NODE && node.op_type() == SLICE ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (made == nullptr || !given.activated || operand->name() == made->name()) {
        return nullptr;
    }
    const auto host_reads = reference.operands.find(made->name());
    if (host_reads == reference.operands.end() || host_reads->second.empty()) {
        return nullptr;
    }
    // The same cut: the host's own slice, of the same operand.
    const view* cut = host_tensor(reference, host_reads->second[0]);
    const auto cut_reads = reference.operands.find(host_reads->second[0]);
    if (cut == nullptr || cut->extent != seen.extent || cut->producer != node.name() ||
        cut_reads == reference.operands.end() || cut_reads->second.empty() ||
        cut_reads->second[0] != operand->name()) {
        return nullptr;
    }
    name = host_reads->second[0];
    return cut;
}

bool zun_test_copy_readings::slice_begin(const zun_nn_node& node, const layout_book& layouts,
                                         std::vector<int32_t>& at) {
    const zun_nn_tensor* operand = node.type() == OP_NODE && (node.op_type() == SLICE || node.op_type() == PAD)
                                       ? node.get_tensor(ZUN_NN_PORT_INPUT, 0)
                                       : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    auto known_dims = made != nullptr ? layouts.find(operand) : layouts.end();
    std::vector<int32_t> shift;
    if (known_dims == layouts.end() || known_dims->second.size() != operand->shape().size() ||
        made->shape().size() != operand->shape().size() || !leading_shift(node, *operand, *made, shift)) {
        return false;
    }
    at.clear();
    for (int32_t d : known_dims->second) at.push_back(-shift[static_cast<size_t>(d)]);
    return true;
}

namespace {

// Where the PAD `node` of a vector (see pads_a_vector()), whose result the
// check labels as the host's PAD of its name `given` labels its own (see
// logical_dims()), begins in `given`, its operand beginning at
// `operand_origin` in the host's PAD's operand `padded`: `origin`, true. A
// vector's labels say nothing of where a PAD pads, and the host's cut of
// `given` is by its operand's labels, not its result's (t2 [1, 8, 1, 1]
// labelled as x [1, 1, 1, 8] before the host's TRANSPOSE, its rows as
// channels: with the stages' amounts read by the result's labels, the PAD
// of a NOP of x lay two rows and two columns off, 66 steps, row
// OracleNopViewsTest.ANopOfTransposedChannelsHoldsThePadsOperand); so both
// PADs' leading amounts are taken by tensor dimension, where the two
// results' labels meet, and read by given's labels. The
// stages pad t2 [1, 1, 9, 1] by a row and two channels before, uncropped,
// under t5's name, and cut the column the host crops, with the crops of
// the PAD after it, in one slice of t5 from row 1, column 2 and channel 1:
// left at the host t5's first element, the PAD put the slice a column on,
// and it lay 124 steps off (row
// OracleCropsTest.AVectorsCropSliceNamedAfterItsPadHoldsTheNextCrop).
// False where its result is labelled otherwise.
bool vector_pad_origin(const zun_nn_node& node, const layout_book& layouts, const view& given, const view& padded,
                       const std::vector<int32_t>& operand_origin, std::vector<int32_t>& origin) {
    const zun_nn_tensor* operand = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    auto own_dims = made != nullptr ? layouts.find(made) : layouts.end();
    const size_t rank = given.dims.size();
    std::vector<int32_t> shift;
    if (own_dims == layouts.end() || own_dims->second != given.dims || padded.dims.size() != rank ||
        given.cut_at.size() != rank || made->shape().size() != rank || operand->shape().size() != rank ||
        !leading_shift(node, *operand, *made, shift)) {
        return false;
    }
    // Where the first element of the stages' PAD lies in the host's
    // result, by tensor dimension: its operand's place in the host's
    // operand, plus the host's leading amount, less its own.
    std::vector<int32_t> at(rank, 0);
    for (size_t l = 0; l < rank; ++l) {
        const int32_t d = padded.dims[l];
        if (d < 0 || static_cast<size_t>(d) >= rank) {
            return false;
        }
        at[static_cast<size_t>(d)] = (operand_origin.empty() ? 0 : operand_origin[l]) - given.cut_at[l];
    }
    origin.clear();
    for (int32_t d : given.dims) origin.push_back(at[static_cast<size_t>(d)] - shift[static_cast<size_t>(d)]);
    return true;
}

}  // namespace

namespace {

// Whether the host's tensor `name` is a relayout of the host's tensor
// `source` onto its logical extents, each element in its logical place: a
// copy of `source` holds it as well, under the labels the relayout carries.
// The stages run the host's TRANSPOSE of t1 onto t2 ahead of the PAD of t2,
// under the PAD's name; its copy holds t1, and the PAD of it, left
// uncropped, was read from the host's first channel where it holds the one
// the host crops: 247 steps off (row
// OracleCheckPadReadingsFileTest/pad_mix_157545).
bool relays_whole(const zun_test_graph_evaluator::result& reference, const std::string& name,
                  const std::string& source) {
    const zun_test_graph_evaluator::view* relaid = host_tensor(reference, name);
    const zun_test_graph_evaluator::view* held = host_tensor(reference, source);
    return relaid != nullptr && held != nullptr && relaid->whole_of == source && relaid->extent == held->extent &&
           std::all_of(relaid->whole_at.begin(), relaid->whole_at.end(), [](int32_t at) { return at == 0; });
}

}  // namespace

// The stages leave the host's crops to slices after its PAD and merge
// them with the crops of the PADs after that: the slice after the PAD t4
// [1, 4, 5, 4] of t2 then cuts the host's t5 [1, 2, 3, 3], the crop of a
// crop, and no copy of the name has the host's t4's extents to place the
// PAD's by. The PAD placed at the host's t4's first element, the slice
// from its row 2, column 2 and channel 1 was compared with the host's t4
// from there, where it holds it from row 1, column 1 and channel 1, 57
// steps off (row ACropsSliceNamedAfterItsPadHoldsTheNextCrop). The host's
// PAD and the stages' read the same tensor: each begins where its own
// amounts put its first element in it, by the labels of that tensor. Not
// so a vector's PAD, whose operand's labels in the host and after the
// stages each say nothing of where it pads (see pads_a_vector(); the PAD
// of one value cut back from a layer's padded channels, row
// OracleCheckReadingsFileTest/pad_mix_152844, was placed a row and a
// column off its own copy, 126 steps off): it begins by its result's
// labels, where those are the host's (see vector_pad_origin()).
bool zun_test_copy_readings::uncropped_origin(const zun_nn_node& node, const layout_book& layouts,
                                              const view& given, const std::string& operand_holds,
                                              const std::vector<int32_t>& operand_origin, const result& reference,
                                              std::vector<int32_t>& origin) {
    const size_t rank = given.cut_at.size();
    std::vector<int32_t> at;
    const bool vector = pads_a_vector(node);
    if (node.type() != OP_NODE || node.op_type() != PAD || node.name() != given.producer ||
        given.cut_from.empty() ||
        (given.cut_from != operand_holds && !relays_whole(reference, given.cut_from, operand_holds)) ||
        (!vector && !slice_begin(node, layouts, at)) ||
        (!vector && at.size() != rank) || (!operand_origin.empty() && operand_origin.size() != rank)) {
        return false;
    }
    if (vector) {
        const view* padded = host_tensor(reference, given.cut_from);
        return padded != nullptr && vector_pad_origin(node, layouts, given, *padded, operand_origin, origin) &&
               std::any_of(origin.begin(), origin.end(), [](int32_t at_l) { return at_l != 0; });
    }
    origin.clear();
    bool moved = false;
    for (size_t l = 0; l < rank; ++l) {
        origin.push_back(at[l] + (operand_origin.empty() ? 0 : operand_origin[l]) - given.cut_at[l]);
        moved = moved || origin.back() != 0;
    }
    return moved;
}

// The stages move a host's TRANSPOSE that makes the operand of a PAD of a
// vector behind that PAD, and pad its operand in its own order: the host
// turns t1 [1, 1, 1, 5] into rows [1, 5, 1, 1] and pads them by two
// columns before and two channels on each side, cropping the first row;
// the stages pad t1 itself by two rows before and two columns on each
// side onto t3 [1, 3, 5, 5] (the host's columns, channels and rows), and
// cut the crop away from its last dimension's element 1. Read in its own
// tensor order, as its annotation has it, its columns were channels, its
// channels rows and its rows columns, and the slice lay 123 steps off (row
// OracleCropsTest.AVectorsPadRunBeforeTheHostsTransposePadsInItsOrder).
// The host's relayout carries its operand's labels (see
// transposed_dims()): where those of the PAD's operand lie in the
// relayout's operand says where each of the PAD's result's does.
namespace {

// The operand of `node` where it is the host's own PAD of a vector, its
// result's host tensor being `host`; else null.
const zun_nn_tensor* own_vector_pad_operand(const zun_nn_node& node, const zun_test_graph_evaluator::view& host) {
    return node.type() == OP_NODE && node.op_type() == PAD && pads_a_vector(node) && host.producer == node.name()
               ? node.get_tensor(ZUN_NN_PORT_INPUT, 0)
               : nullptr;
}

}  // namespace

// The stages move the host's TRANSPOSE (0, 2, 3, 1) after the PAD of t4
// [1, 1, 5, 1] ahead of it, pad the vector raised to [1, 5, 1, 1] in that
// order and leave the PAD's crop of a column to a slice: [1, 7, 4, 6] holds
// the host's columns (2 before, uncropped), channels and rows. The host's
// rows and columns both have 6 and 2 before, so the amounts alone leave
// them open; the operand's 5 are the host's columns. Read under the PAD's
// own channel-first annotation, the copies after it lay up to 997 steps off
// (row OracleCheckPadReadingsFileTest/pad_mix_157430).
bool zun_test_copy_readings::padded_vector_dims(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                                const result& reference, std::vector<int32_t>& dims) {
    const zun_nn_tensor* operand = own_vector_pad_operand(node, host);
    // The host's PAD's operand, and where it begins in it: before the
    // PAD's leading amounts (see slice_begin()).
    const view* source = operand != nullptr ? host_tensor(reference, host.cut_from) : nullptr;
    const size_t rank = t.shape().size();
    std::vector<int32_t> before;
    if (source == nullptr || operand->shape().size() != rank || source->extent.size() != rank ||
        host.extent.size() != rank || host.cut_at.size() != rank || dims.size() != rank ||
        !leading_shift(node, *operand, t, before)) {
        return false;
    }
    bool already = true;
    for (size_t l = 0; l < rank; ++l) {
        const int32_t d = dims[l];
        already = already && d >= 0 && static_cast<size_t>(d) < rank &&
                  static_cast<int64_t>(t.shape()[static_cast<size_t>(d)]) == host.extent[l];
    }
    if (already) {
        return false;
    }
    std::vector<int32_t> labelled(rank, -1);
    std::vector<bool> taken(rank, false);
    for (size_t l = 0; l < rank; ++l) {
        int32_t exact = -1, wider = -1;
        size_t exacts = 0, widers = 0;
        for (size_t d = 0; d < rank; ++d) {
            const auto extent = static_cast<int64_t>(t.shape()[d]);
            if (taken[d] || static_cast<int64_t>(operand->shape()[d]) != source->extent[l] ||
                before[d] != -host.cut_at[l] || extent < host.extent[l]) {
                continue;
            }
            if (extent == host.extent[l]) {
                exact = static_cast<int32_t>(d);
                ++exacts;
            } else {
                wider = static_cast<int32_t>(d);
                ++widers;
            }
        }
        const int32_t d = exacts == 1 ? exact : exacts == 0 && widers == 1 ? wider : -1;
        if (d < 0) {
            return false;
        }
        labelled[l] = d;
        taken[static_cast<size_t>(d)] = true;
    }
    dims = labelled;
    return true;
}

bool zun_test_copy_readings::relaid_pad_dims(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                             const result& reference, std::vector<int32_t>& dims) {
    const zun_nn_tensor* operand = own_vector_pad_operand(node, host);
    const auto read = operand != nullptr ? reference.operands.find(t.name()) : reference.operands.end();
    if (read == reference.operands.end() || read->second.empty() || read->second.front() == operand->name()) {
        return false;
    }
    // The host PAD's operand, a relayout of the stages' PAD's operand onto
    // its logical extents.
    const view* padded = host_tensor(reference, read->second.front());
    const view* source = host_tensor(reference, operand->name());
    const size_t rank = t.shape().size();
    if (padded == nullptr || source == nullptr || padded->whole_of != operand->name() ||
        padded->extent != source->extent || padded->dims.size() != rank || host.dims.size() != rank ||
        host.extent.size() != rank ||
        std::any_of(padded->whole_at.begin(), padded->whole_at.end(), [](int32_t at) { return at != 0; })) {
        return false;
    }
    const std::vector<int64_t> source_shape = host_shape(*source, rank);
    if (source_shape.size() != operand->shape().size() ||
        !std::equal(source_shape.begin(), source_shape.end(), operand->shape().begin())) {
        return false;
    }
    // The tensor dimension of the relayout's operand each of its own holds.
    std::vector<int32_t> from(rank, -1);
    for (size_t l = 0; l < rank; ++l) {
        const int32_t d = padded->dims[l];
        if (d < 0 || static_cast<size_t>(d) >= rank) {
            return false;
        }
        from[static_cast<size_t>(d)] = source->dims[l];
    }
    std::vector<int32_t> relaid;
    for (size_t l = 0; l < rank; ++l) {
        const int32_t h = host.dims[l];
        const int32_t d = h >= 0 && static_cast<size_t>(h) < rank ? from[static_cast<size_t>(h)] : -1;
        if (d < 0 || t.shape()[static_cast<size_t>(d)] < host.extent[l]) {
            return false;
        }
        relaid.push_back(d);
    }
    dims = relaid;
    return true;
}

namespace {

// The node kinds that copy their operand onto another grid or type alone
// (a requantization is an addition of zero).
constexpr zun_nn_op_type kRegridKinds[] = {QUANTIZE, REQUANTIZE, DEQUANTIZE, CAST, FUSED_ELEM_ADD};

}  // namespace

// The stages fold the host's CONVERT of a float graph input onto 0.05
// into the input, which is handed over on that grid: it holds the host's
// converted tensor, and so do its copies (a requantization of it under its
// name onto a sum's finer grid). Compared with the host's float input,
// that requantization lay up to 82 steps of 0.000194553 off, every output
// agreeing (row
// OracleHeldOperandsTest.AnInputStoredOnItsConversionsGridHoldsTheConversion).
std::string zun_test_copy_readings::converted_input(const zun_nn_tensor& t, const view& seen,
                                                    const result& reference) {
    const view* host = host_tensor(reference, t.name());
    const auto same_step = [](double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(a, b); };
    if (host == nullptr || !(seen.step > 0.0) || same_step(host->step, seen.step)) {
        return t.name();
    }
    for (const auto& [name, views] : reference.views) {
        const view* converted = zun_test_graph_evaluator::host_copy(views);
        if (converted != nullptr && converted->copied_from == t.name() && !converted->activated &&
            converted->extent == host->extent && same_step(converted->step, seen.step) &&
            converted->low == seen.low && converted->high == seen.high) {
            return name;
        }
    }
    return t.name();
}

// The requantization of the converted input in place under its name
// holds the conversion too.
const zun_test_copy_readings::view* zun_test_copy_readings::regridded_input(const zun_nn_node& node,
                                                                            const std::string& operand_holds,
                                                                            const result& reference) {
    const zun_nn_tensor* operand = regrids_in_place(node) ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_node_list makers = operand != nullptr ? node.parents(0) : zun_nn_node_list();
    const bool of_input = makers.size() == 1 && makers.front() != nullptr && makers.front()->type() == INPUT_NODE;
    return of_input && operand_holds != operand->name() ? host_tensor(reference, operand_holds) : nullptr;
}

// The stages requantize the result of a PAD they leave uncropped in place
// (see uncropped_origin()), and cut the crops from that copy: read at the
// host's tensor's first element, the slices of the crops after it were
// compared a row and a column on, up to 77 steps off (row
// ACropsOfARequantizedCropHoldTheNextCrops).
// The stages pad t1 (on 0.138697) on its own grid and requantize the
// result onto the host's PAD's 0.132448 after: the PAD's copy under t2's
// name lies on a coarser grid than t2's, but holds t1's values, each on that
// grid already. Taken for a grid t2's values were rounded onto, it had the
// concatenation after it handed t2's -13 steps (-1.72182) as -12 steps of
// 0.138697 (-1.66436), 3 steps of 0.016224 off the host's (row
// OracleCheckPadReadingsFileTest/pad_mix_157166).
bool zun_test_copy_readings::keeps_operand_grid(const zun_nn_node& node, const zun_nn_tensor& t) {
    const zun_nn_tensor* operand = node.type() == OP_NODE && copies_its_operand(node)
                                       ? node.get_tensor(ZUN_NN_PORT_INPUT, 0)
                                       : nullptr;
    if (operand == nullptr || operand->name() == t.name() || operand->quantization().per_channel ||
        t.quantization().per_channel) {
        return false;
    }
    const zun_nn_quant_tf& was = operand->quantization().encoding;
    const zun_nn_quant_tf& now = t.quantization().encoding;
    return was.scale > 0.0f && was.scale == now.scale && was.offset == now.offset;
}

bool zun_test_copy_readings::regrids_in_place(const zun_nn_node& node) {
    const zun_nn_tensor* operand = node.type() == OP_NODE && in_place(node) ? node.get_tensor(ZUN_NN_PORT_INPUT, 0)
                                                                            : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    return made != nullptr &&
           std::find(std::begin(kRegridKinds), std::end(kRegridKinds), node.op_type()) != std::end(kRegridKinds) &&
           copies_its_operand(node) && operand->shape() == made->shape() &&
           storage_order(*operand) == storage_order(*made);
}

// The stages merge a slice of a slice into one slice of the first one's
// operand, under the first one's name: two slices of x, the second taking
// element 3 of the first's four, become one taking x's element 5, named as
// the first's result (row AMergedSliceHoldsThePartItCuts: read from the
// first of the host's four, it lay 151 steps off). They merge the crops of
// two PADs alike (a crop of rows, then one of channels, become one slice
// named after the first PAD's result), and name the slice that makes a
// crop after the PAD behind it, whose host tensor is that crop requantized
// (row ACropSliceNamedAfterTheNextPadHoldsTheCrop: a crop onto a grid that
// saturates at 2.39, read as the next PAD's on a wider one, lay 54 steps
// off). Each host tensor cut from another records where its cut begins
// there; so the host's cuts are followed back from `given` to the one of
// the tensor the copy is cut from, and where the copy's cut begins less
// where that one's does says where the copy lies in it. The copy's cut is
// of the stages' tensor of that name, which begins before the host's
// where the stages leave a PAD's crop to the slice and name the slice
// after the PAD behind it (row AnEdgeCropsSliceNamedAfterTheNextPadHoldsTheCrop:
// read a column on, it lay up to 127 steps off): it begins where its
// operand does, plus its cut.
const zun_test_copy_readings::view* zun_test_copy_readings::recut_source(const view& seen, const view& given,
                                                                         const result& reference,
                                                                         const std::vector<int32_t>& operand_origin,
                                                                         std::string& name,
                                                                         std::vector<int32_t>& origin) {
    const size_t rank = seen.extent.size();
    if (seen.cut_from.empty() || seen.cut_at.size() != rank ||
        (!operand_origin.empty() && operand_origin.size() != rank)) {
        return nullptr;
    }
    const view* host = &given;
    std::string held = name;
    // Each host tensor is followed once: a chain of cuts, no recursion.
    for (size_t followed = 0; host->cut_from != seen.cut_from; ++followed) {
        if (host->cut_from.empty() || followed >= reference.views.size()) {
            return nullptr;
        }
        held = host->cut_from;
        host = host_tensor(reference, held);
        if (host == nullptr) {
            return nullptr;
        }
    }
    if (host->cut_at.size() != rank || host->extent.size() != rank) {
        return nullptr;
    }
    origin.clear();
    for (size_t l = 0; l < rank; ++l) {
        const int32_t at = seen.cut_at[l] + (operand_origin.empty() ? 0 : operand_origin[l]) - host->cut_at[l];
        if (at < 0 || at + seen.extent[l] > host->extent[l]) {
            return nullptr;
        }
        origin.push_back(at);
    }
    name = held;
    return host;
}

namespace {

// The node kinds that move their operand's elements without a rounding.
constexpr zun_nn_op_type kRelayoutKinds[] = {NOP,       RESHAPE, SQUEEZE, UNSQUEEZE,
                                             FLATTEN,   TRANSPOSE, PERMUTE, LAYOUT_CONVERT};

}  // namespace

bool zun_test_copy_readings::whole_operand_at(const zun_nn_node& node, const view& seen, const layout_book& layouts,
                                              std::vector<int32_t>& at) {
    const zun_nn_tensor* operand = node.type() == OP_NODE ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* made = operand != nullptr ? node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    auto known_dims = made != nullptr ? layouts.find(operand) : layouts.end();
    const size_t rank = seen.dims.size();
    if (known_dims == layouts.end() || known_dims->second.size() != rank || !copies_first_operand(node)) {
        return false;
    }
    std::vector<int32_t> shift;
    if (node.op_type() == PAD) {
        // A crop holds no element it cuts: a relayout of its operand placed
        // in a PAD after it by the amounts alone would be compared with the
        // fill that PAD puts where the cut column was (row
        // ARelayoutNamedAfterAPadBehindACropHoldsItsOperand: 0.98 relative).
        if (made->shape().size() != rank || crops(node) || !leading_shift(node, *operand, *made, shift)) {
            return false;
        }
        at.clear();
        for (int32_t d : seen.dims) at.push_back(shift[static_cast<size_t>(d)]);
        return true;
    }
    std::vector<int32_t> extent;
    for (int32_t d : known_dims->second) extent.push_back(operand->shape()[static_cast<size_t>(d)]);
    if (std::find(std::begin(kRelayoutKinds), std::end(kRelayoutKinds), node.op_type()) == std::end(kRelayoutKinds) ||
        operand->num_elements() != made->num_elements() || extent != seen.extent) {
        return false;
    }
    at.assign(rank, 0);
    return true;
}

// The stages fold a PAD into the channel padding of the layer that reads it
// and relay its operand out for that layer under the PAD's name: x [1, 1,
// 1, 7] padded by one channel before and two after onto t3 [1, 1, 1, 10]
// becomes x relaid as t3 [1, 7, 1, 1], padded by one channel before and
// eight after onto t3 [1, 16, 1, 1] (row
// ARelayoutOfAPadsOperandLiesAfterItsLeadingAmounts; read as t3's first
// seven channels, it lay 123 steps off in the compile harness's network,
// whose outputs all agreed). The PAD may instead go into the
// layer's own padding, leaving no copy of the name behind the relayout, or
// stay behind a relayout the stages merged with the host's TRANSPOSE ahead
// of it. The relayout holds each element of the host's tensor the PAD (and
// the host's relayouts before it) copied, and lies in the PAD's result
// where those copies put that tensor's first element.
bool zun_test_copy_readings::relaid_origin(const view& seen, const view& given, const result& reference,
                                           std::vector<int32_t>& origin) {
    const size_t rank = seen.extent.size();
    if (seen.whole_of.empty() || seen.whole_at != std::vector<int32_t>(rank, 0)) {
        return false;
    }
    origin.assign(rank, 0);
    const view* copy = &given;
    // A chain of the host's copies, walked without recursion and at most
    // as long as the host's graph has tensors.
    for (size_t hops = 0; hops <= reference.views.size(); ++hops) {
        if (copy->whole_of.empty() || copy->whole_at.size() != rank) {
            return false;
        }
        for (size_t l = 0; l < rank; ++l) origin[l] += copy->whole_at[l];
        const view* source = host_tensor(reference, copy->whole_of);
        if (source == nullptr) {
            return false;
        }
        // A copy onto a narrower range than its source's holds it saturated,
        // which the relayout does not (row
        // ARelayoutNamedAfterAPadTwoPadsOnHoldsItsOperand: a PAD of nothing
        // onto 0.003115 holds -1.85 as -0.399).
        if (!copy->low.empty() && !within(*source, *std::min_element(copy->low.begin(), copy->low.end()) - copy->step / 2,
                                           *std::max_element(copy->high.begin(), copy->high.end()) + copy->step / 2)) {
            return false;
        }
        if (copy->whole_of == seen.whole_of) {
            return source->extent == seen.extent &&
                   std::any_of(origin.begin(), origin.end(), [](int32_t at) { return at != 0; });
        }
        copy = source;
    }
    return false;
}

namespace {

// Where the copy `seen` holds the host's `given` at an end of given's range
// by its own value, at that end or beyond it: 1 there, 0 elsewhere, in
// seen's logical order. `logical` holds seen's values with given's written
// over them where both hold a position (see
// zun_test_graph_evaluator::overlay()); those positions are set to the
// copy's own values. A host's value at an end of its range is every value
// beyond it that the host saturates there: a copy on a coarser grid with a
// wider range (a PAD's fill of 2 on 0.0005, which the requantization after
// it saturates at 1.02069 on 3.115e-05, as the host's PAD does) holds it
// already. The host's end put on the coarser grid would lie inside it
// instead (1.0205, where the requantization no longer saturates), and so
// would the host's end put on a coarser grid the values passed through
// (row AFillTheHostSaturatesIsHandedOnUnsaturated).
values held_at_host_ends(const zun_test_graph_evaluator::view& given, const zun_test_graph_evaluator::view& seen,
                         values& logical) {
    values kept(logical.size(), 0.0);
    if (given.low.size() != given.logical.size() || given.high.size() != given.logical.size() ||
        seen.logical.size() != logical.size()) {
        return kept;
    }
    values low(logical.size(), -HUGE_VAL), high(logical.size(), HUGE_VAL);
    zun_test_graph_evaluator::view ends = given;
    ends.logical = given.low;
    const bool placed = zun_test_graph_evaluator::overlay(ends, seen.extent, low, seen.origin);
    ends.logical = given.high;
    if (!placed || !zun_test_graph_evaluator::overlay(ends, seen.extent, high, seen.origin)) {
        return kept;
    }
    for (size_t k = 0; k < logical.size(); ++k) {
        const double own = seen.logical[k];
        if ((logical[k] == low[k] && own <= low[k]) || (logical[k] == high[k] && own >= high[k])) {
            logical[k] = own;
            kept[k] = 1.0;
        }
    }
    return kept;
}

}  // namespace

// The host's TRANSPOSE of x [1, 1, 1, 8] onto t2 [1, 8, 1, 1] keeps x's
// labels (eight channels), and the host's PAD of that vector onto t3 [1,
// 11, 4, 3] takes its own (eight rows, two rows and two columns before
// them). The stages view x as t3 [1, 8, 1, 1] with a NOP ahead of the PAD,
// which keeps x's labels too; placed in t3 by the PAD's amounts under
// those labels, its eight channels would lie where t3 holds three, the
// PAD's fill (row ANopOfTransposedChannelsHoldsThePadsOperand: 15 steps of
// 0.1355 off in the compile harness's network, every output agreeing).
// Where the host's labels of a PAD's operand do not fit its result after
// the amounts, the labels are not the PAD's, and where its operand's
// elements lie there is not read from them; the relayout holds that
// operand whole, where it has the relayout's extents and the host's copies
// from the relayout's source to it move nothing; wherever a PAD the stages
// run in place after it puts it by those labels: t1 [1, 2, 1, 1]
// transposed by the host onto t2 [1, 1, 2, 1] keeps t1's labels, two rows,
// where the host's PAD of a row before it onto t3 [1, 2, 2, 1] holds them
// as columns; the stages' NOP of t1 named t3 and padded by a row in place
// was placed a row on under t2's labels, a column on in t3, and compared
// with the fill (row
// OracleHeldOperandsTest.ANopOfATransposeOfOnesNamedAfterThePadHoldsItsOperand:
// 0.17 relative off, in the compile harness's network 0.29, every output
// agreeing).
namespace {

// Whether the host's PAD that made `padded` labels its operand `operand`
// otherwise than the operand's own labels, where that moves an extent: the
// PAD pads its operand's tensor dimensions under its result's labels. The
// PAD may fit the operand under its own labels after its amounts all the
// same: t1 [1, 2, 1, 1] transposed by the host by 0, 3, 2, 1 onto t2 [1,
// 1, 1, 2] keeps t1's two rows, and the host's PAD of a row on each side,
// a column before and two after, a channel on each side onto t3 [1, 3, 4,
// 4] holds them as two channels, though two rows fit in t3's three after
// its one; the stages' NOP of t1 named t3 and padded in place was placed
// as two rows and compared with the fill (row
// OracleHeldOperandsTest.ANopOfATransposeOfOnesNamedAfterAWidePadHoldsItsOperand:
// 45 steps of 0.05 off in the compile harness's network, every output
// agreeing).
bool labelled_apart(const zun_test_graph_evaluator::view& padded, const zun_test_graph_evaluator::view& operand) {
    const size_t rank = operand.extent.size();
    if (padded.cut_from.empty() || padded.dims.size() != rank || operand.dims.size() != rank) {
        return false;
    }
    for (size_t l = 0; l < rank; ++l) {
        auto at = std::find(operand.dims.begin(), operand.dims.end(), padded.dims[l]);
        if (at == operand.dims.end()) {
            return false;
        }
        if (operand.extent[static_cast<size_t>(at - operand.dims.begin())] != operand.extent[l]) {
            return true;
        }
    }
    return false;
}

}  // namespace

const zun_test_copy_readings::view* zun_test_copy_readings::relabelled_pad_operand(const view& seen,
                                                                                   const view& given,
                                                                                   const result& reference,
                                                                                   std::string& name) {
    const size_t rank = seen.extent.size();
    if (seen.whole_of.empty() || seen.whole_at != std::vector<int32_t>(rank, 0)) {
        return nullptr;
    }
    const view* copy = &given;
    const view* relabelled = nullptr;
    // A chain of the host's copies, walked without recursion and at most
    // as long as the host's graph has tensors.
    for (size_t hops = 0; hops <= reference.views.size(); ++hops) {
        if (copy->whole_of.empty() || copy->whole_at.size() != rank || copy->extent.size() != rank) {
            return nullptr;
        }
        const view* source = host_tensor(reference, copy->whole_of);
        if (source == nullptr || source->extent.size() != rank) {
            return nullptr;
        }
        // A copy onto a narrower range than its source's holds it saturated
        // (see relaid_origin()).
        if (!copy->low.empty() && !within(*source, *std::min_element(copy->low.begin(), copy->low.end()) - copy->step / 2,
                                           *std::max_element(copy->high.begin(), copy->high.end()) + copy->step / 2)) {
            return nullptr;
        }
        bool fits = true;
        for (size_t l = 0; l < rank; ++l) {
            fits = fits && copy->whole_at[l] + source->extent[l] <= copy->extent[l];
        }
        if (relabelled != nullptr && copy->whole_at != std::vector<int32_t>(rank, 0)) {
            return nullptr;
        }
        if (relabelled == nullptr && (!fits || labelled_apart(*copy, *source))) {
            relabelled = source;
            name = copy->whole_of;
        }
        if (copy->whole_of == seen.whole_of) {
            return relabelled != nullptr && relabelled->extent == seen.extent ? relabelled : nullptr;
        }
        copy = source;
    }
    return nullptr;
}

// A copy of more channels than the reference (the padding of a layer to the
// accelerator's channel multiple) keeps its own values beyond them; a copy
// of fewer (a slice) takes the leading part (rows
// ChannelPaddedChainPassesOnAHundredInputs, AFaultInTheSlicedCopyIsNamed),
// one that begins further in (see origin_in()) the part from there on. A
// copy of another rank keeps its own values.
zun_test_copy_readings::values zun_test_copy_readings::hand_on(const view& given, const zun_nn_tensor& t,
                                                               const view& seen, const values& v,
                                                               const zun_nn_tensor* rounded) {
    values logical = seen.logical;
    if (!zun_test_graph_evaluator::overlay(given, seen.extent, logical, seen.origin)) {
        return v;
    }
    const values own_ends = held_at_host_ends(given, seen, logical);
    // The coarser grid the copies before it rounded onto comes before the
    // range the copy saturates to as read: the host's PAD of t1 onto
    // 0.132448 at -110 steps (-14.57), which the stages pad on t1's coarser
    // 0.138697 and requantize onto the concatenation's 0.016224, saturates
    // there at -115 steps (-1.86576); saturated first and put on 0.138697
    // after, it was handed on as -13 steps of that (-1.80306), 4 steps of
    // 0.016224 inside the range, and the concatenation lay 4 steps off (row
    // OracleCheckPadReadingsFileTest/pad_mix_157166).
    const bool saturated = seen.saturates_as_read && seen.low.size() == logical.size();
    for (size_t k = 0; saturated && rounded != nullptr && k < logical.size(); ++k) {
        logical[k] = own_ends[k] != 0.0 ? logical[k] : on_grid_toward(*rounded, 0, logical[k], nullptr);
    }
    for (size_t k = 0; saturated && k < logical.size(); ++k) {
        logical[k] = std::clamp(logical[k], seen.low[k], seen.high[k]);
    }
    values handed = zun_test_graph_evaluator::from_logical(logical, t.shape(), seen.dims);
    const values kept = zun_test_graph_evaluator::from_logical(own_ends, t.shape(), seen.dims);
    const std::vector<size_t> strides = row_major_strides(t.shape());
    for (size_t k = 0; k < handed.size(); ++k) {
        if (k < kept.size() && kept[k] != 0.0) {
            continue;
        }
        const double held =
            rounded != nullptr && !saturated ? on_grid_toward(*rounded, 0, handed[k], nullptr) : handed[k];
        handed[k] = on_grid_toward(t, quant_channel(t, strides, k), held, nullptr);
    }
    return handed;
}

namespace {

// Whether the host's tensor `ancestor` is among those the host makes
// `name` from (`name` itself included), by the operands in `reference`.
bool made_from(const result& reference, const std::string& name, const std::string& ancestor) {
    std::vector<std::string> next{name};
    std::set<std::string> seen;
    while (!next.empty()) {
        const std::string at = next.back();
        next.pop_back();
        if (at == ancestor) {
            return true;
        }
        auto reads = seen.insert(at).second ? reference.operands.find(at) : reference.operands.end();
        if (reads != reference.operands.end()) {
            next.insert(next.end(), reads->second.begin(), reads->second.end());
        }
    }
    return false;
}

// The host's TRANSPOSE among `n` and the copies of t's name it reads
// (upstream, `up`) or that read it (downstream): a node named as a host's
// node that makes another name than t's; its host result in `host_name`.
const zun_nn_node* moved_host_transpose(const zun_nn_node& n, int i, const zun_nn_tensor& t, bool up,
                                        const std::map<std::string, std::string>& host_made, std::string& host_name) {
    std::vector<const zun_nn_node*> next;
    if (up) {
        next.push_back(&n);
    } else {
        for (const zun_nn_node* child : n.children(i)) next.push_back(child);
    }
    std::set<const zun_nn_node*> visited;
    while (!next.empty()) {
        const zun_nn_node* at = next.back();
        next.pop_back();
        const zun_nn_tensor* made = at != nullptr && at->type() == OP_NODE ? at->get_tensor(ZUN_NN_PORT_OUTPUT, 0)
                                                                           : nullptr;
        if (made == nullptr || made->name() != t.name() || !zun_test_copy_readings::copies_its_operand(*at) ||
            !visited.insert(at).second) {
            continue;
        }
        auto host = host_made.find(at->name());
        if (at->op_type() == TRANSPOSE && host != host_made.end() && host->second != t.name()) {
            host_name = host->second;
            return at;
        }
        if (up) {
            for (const zun_nn_node* parent : at->parents(0)) next.push_back(parent);
        } else {
            for (const zun_nn_node* child : at->children(0)) next.push_back(child);
        }
    }
    return nullptr;
}

}  // namespace

bool zun_test_copy_readings::lays_out_as_host(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                              const result& reference) {
    if (node.type() != OP_NODE || node.op_type() != TRANSPOSE || host.dims.size() != t.shape().size()) {
        return false;
    }
    for (size_t l = 0; l < host.dims.size(); ++l) {
        if (t.shape()[static_cast<size_t>(host.dims[l])] != host.extent[l]) {
            return false;
        }
    }
    for (const auto& [name, views] : reference.views) {
        for (const view& v : views) {
            if (v.producer == node.name() && name != t.name()) {
                return made_from(reference, t.name(), name);
            }
        }
    }
    return false;
}

bool zun_test_copy_readings::regroups_as_host(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                              const result& reference, const layout_book& layouts) {
    const zun_nn_tensor* operand =
        node.type() == OP_NODE && node.op_type() == NOP ? node.get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    if (operand == nullptr || operand->name() == t.name() || operand->num_elements() != t.num_elements() ||
        operand->shape() == t.shape() || !has_host_shape(t, host)) {
        return false;
    }
    const auto host_reads = reference.operands.find(t.name());
    const view* source = host_tensor(reference, operand->name());
    const auto known = layouts.find(operand);
    const std::vector<int32_t> identity = identity_dims(t.shape().size());
    return host_reads != reference.operands.end() && !host_reads->second.empty() &&
           host_reads->second[0] == operand->name() && source != nullptr && known != layouts.end() &&
           known->second == source->dims && has_host_shape(*operand, *source) && storage_order(*operand) == identity &&
           storage_order(t) == identity;
}

std::string zun_test_copy_readings::unplaced_copy(const zun_nn_node& node, int i, const zun_nn_tensor& t,
                                                  const result& reference) {
    // The host's nodes by name, and the names they make.
    std::map<std::string, std::string> host_made;
    for (const auto& [name, views] : reference.views) {
        for (const view& v : views) host_made.emplace(v.producer, name);
    }
    std::string host_name;
    // A TRANSPOSE the host made of the name, moved ahead of the copies of
    // it after it: those copies, and the TRANSPOSE's own, hold the host's
    // later tensor's order.
    const zun_nn_node* transpose = moved_host_transpose(node, i, t, true, host_made, host_name);
    if (transpose != nullptr && made_from(reference, host_name, t.name())) {
        return "the host's " + transpose->name() + " (of " + host_name + ") lays it out as " + host_name +
               " under its name";
    }
    // A TRANSPOSE the host made before the name, moved behind the copies
    // of it: those copies hold its values in the order before it.
    transpose = moved_host_transpose(node, i, t, false, host_made, host_name);
    if (transpose != nullptr && !made_from(reference, host_name, t.name())) {
        return "the host's " + transpose->name() + " (of " + host_name + ") lays it out after it under its name";
    }
    return "";
}

void zun_test_copy_readings::compared_values(const view& was, const view& now, values& host, values& copy) {
    // The part both hold: a copy padded to more channels than the host's
    // tensor is compared on the host's channels, a slice or a copy that
    // begins further in (see view::origin) on its part.
    const bool whole = was.extent == now.extent && now.origin.empty();
    if (whole) {
        host = was.logical;
        copy = now.logical;
    } else {
        host = shared_part(was, now, copy);
    }
    // A copy on a finer grid than the host's says no more than it does
    // once it is on the host's grid, where the stages requantize it after.
    copy = on_coarser_grid(copy, now.step, was.step);
    // A copy on a wider grid than the host's tensor (an accumulator the
    // stages requantize to the host's type after it) holds what the host
    // saturates: it is compared as the host's type would hold it (row
    // CopyOnAnotherGridTest; a copy that saturates alone is still named).
    values low, high;
    host_range(was, now, low, high);
    for (size_t i = 0; i < copy.size() && i < low.size() && i < high.size(); ++i) {
        copy[i] = std::clamp(copy[i], low[i], high[i]);
    }
    // A copy whose own range every reader holds anyway holds the host's
    // values saturated there (see saturates_as_read()), read as the copy
    // is: a copy on a finer grid than the host's saturates at a value off
    // the host's grid, and is read back on it, so the host's value held
    // there is too (row
    // ASaturatedFinerConcatenationCopyIsReadOnTheHostsGridOnBothSides: the
    // bottom -1.80894 of a copy on 0.0126499 read as -1.71717 on 0.24531).
    // A copy the stages pad in its channels is read so on the part it
    // shares with the host's tensor: a layer computed straight onto a
    // concatenation's narrower record writes its channel-padded copy there
    // (row ALayerComputedOntoANarrowerConcatenationIsReadOnItsRecord).
    values own_low = now.low, own_high = now.high;
    if (!whole && now.saturates_as_read) {
        view limit = now;
        limit.logical = now.low;
        shared_part(was, limit, own_low);
        limit.logical = now.high;
        shared_part(was, limit, own_high);
    }
    if (now.saturates_as_read && own_low.size() == host.size() && own_high.size() == host.size()) {
        for (size_t i = 0; i < host.size(); ++i) {
            host[i] = std::clamp(host[i], own_low[i], own_high[i]);
        }
        host = on_coarser_grid(host, now.step, was.step);
    }
}

// A copy whose channels the stages padded holds the host's every value in
// its leading channels, and decides the host's ties there as a copy of the
// host's shape does: a depthwise layer that carries a batch norm rounds its
// offset onto its accumulator's finer grid first, and an exact tie of the
// host's (0.035 on 0.07, which the host's own float32 arithmetic rounds
// either way) lands on the other side of the half in every element of a
// channel, the one copy its padded reader leaves (row
// AHostTieTakesTheStagesSideInAChannelPaddedCopy).
bool zun_test_copy_readings::covering_values(const view& was, const view& now, values& covered) {
    if (was.extent == now.extent && now.origin.empty()) {
        covered = now.logical;
        return true;
    }
    values index;
    if (!shared_positions(was, now, index)) {
        return false;
    }
    covered.assign(was.logical.size(), 0.0);
    size_t held = 0;
    for (size_t k = 0; k < index.size(); ++k) {
        if (index[k] >= 0.0 && static_cast<size_t>(index[k]) < covered.size()) {
            covered[static_cast<size_t>(index[k])] = now.logical[k];
            ++held;
        }
    }
    return held == covered.size();
}

// A copy stored again on an agreed grid leans by the two grids' ratio: a
// ReLU6 output on 6/255 stored on 0.0472504 before a residual sum puts odd
// multiples of 6/255 just under half a step above a grid point, and they
// round down (row ACopyStoredOnAnAgreedGridLeansByTheGridsRatio). The
// lean is what that rounding of the host's values gives, not a rounding
// either way, read as compared_values() reads the copy: within the host's
// range. A host's value saturated at its record's top that the coarser grid
// stores past it (0.396875 on 0.01 as 0.40) is compared as the top again
// and leans nothing (row ASaturatedTopStoredPastItOnTheAgreedGridLeansNothing).
// An element both sides hold at the same end of the host's range leans
// nothing either: a layer the stages compute straight onto the coarser grid
// saturates there on its own (a log of 0 at the copy's bottom, read as the
// host's bottom), whatever the host's end rounds to on that grid (row
// ASaturatedElementLeansNothing).
double zun_test_copy_readings::restoring_lean(const view& was, const view& now, const values& host,
                                              const values& copy) {
    // A step that differs from the host's in its float32 last bits is the
    // host's grid.
    if (!(was.step > 0.0) || !(now.step > was.step * (1.0 + 1e-6)) || now.low.size() != host.size() ||
        host.empty()) {
        return 0.0;
    }
    values low, high;
    host_range(was, now, low, high);
    double sum = 0.0;
    for (size_t i = 0; i < host.size(); ++i) {
        double stored = std::clamp(std::round(host[i] / now.step) * now.step, now.low[i], now.high[i]);
        bool saturated = false;
        if (i < low.size() && i < high.size()) {
            stored = std::clamp(stored, low[i], high[i]);
            saturated = i < copy.size() && host[i] == copy[i] && (host[i] == low[i] || host[i] == high[i]);
        }
        sum += std::isfinite(host[i]) && !saturated ? (stored - host[i]) / now.step : 0.0;
    }
    return sum / static_cast<double>(host.size());
}

// Row AnOperandReadUnderANameOfTheStagesIsTracedToItsSource: a sum of a
// pooled map and a constant, both read through NOPs of the stages' own
// names, the constant stored again on the agreed grid before.
const zun_nn_tensor* zun_test_copy_readings::copied_operand(const zun_nn_node& node, int port,
                                                            const std::map<std::string, double>& host_steps) {
    const zun_nn_node* reader = &node;
    const zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_INPUT, port);
    // A chain of copies, walked without recursion and at most as long as
    // the graph has nodes (a cycle stops it).
    for (size_t hops = 0; t != nullptr && hops < 1024; ++hops) {
        if (host_steps.count(t->name()) != 0) {
            return t;
        }
        const zun_nn_node_list producers = reader->parents(port);
        const zun_nn_node* producer = producers.empty() ? nullptr : producers.front();
        if (producer == nullptr || !copies_first_operand(*producer)) {
            return nullptr;
        }
        reader = producer;
        port = 0;
        t = producer->get_tensor(ZUN_NN_PORT_INPUT, 0);
    }
    return nullptr;
}

// The stages store a constant operand of a sum again on the agreed grid and
// fold the transpose they move ahead of the sum into it, under a name of
// their own: the sum reads a copy of the host's constant on a coarser grid
// all the same (row AConstantStoredAgainAndTransposedIsBoundedByItsParts).
// The operands the sum reads under the host's names (or copies of them
// under names of the stages' own, see copied_operand()) pair up by name; the
// one left on each side is the copy and its source.
const zun_nn_tensor* zun_test_copy_readings::renamed_operand(const zun_nn_node& node, const zun_nn_node& host,
                                                             const std::map<std::string, double>& host_steps,
                                                             std::string& renamed) {
    std::set<std::string> read;
    std::set<std::string> unnamed;
    for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
        if (const zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_INPUT, k)) {
            // An operand traced through copies to a host's name reads that
            // name.
            const zun_nn_tensor* source = copied_operand(node, k, host_steps);
            read.insert(source != nullptr ? source->name() : t->name());
            if (source == nullptr) unnamed.insert(t->name());
        }
    }
    const zun_nn_tensor* unread = nullptr;
    for (int k = 0; k < host.port_count(ZUN_NN_PORT_INPUT); ++k) {
        const zun_nn_tensor* t = host.get_tensor(ZUN_NN_PORT_INPUT, k);
        if (t == nullptr || read.count(t->name()) != 0 || (unread != nullptr && unread->name() == t->name())) {
            continue;
        }
        if (unread != nullptr) {
            return nullptr;
        }
        unread = t;
    }
    if (unread == nullptr || unnamed.size() != 1) {
        return nullptr;
    }
    renamed = *unnamed.begin();
    return unread;
}

zun_test_graph_evaluator::values zun_test_graph_evaluator::to_logical(const values& v,
                                                                      const std::vector<int32_t>& shape,
                                                                      const std::vector<int32_t>& dims) {
    const std::vector<size_t> positions = logical_positions(shape, dims);
    values out(positions.size());
    for (size_t k = 0; k < positions.size() && positions[k] < v.size(); ++k) out[k] = v[positions[k]];
    return out;
}

zun_test_graph_evaluator::values zun_test_graph_evaluator::from_logical(const values& v,
                                                                        const std::vector<int32_t>& shape,
                                                                        const std::vector<int32_t>& dims) {
    const std::vector<size_t> positions = logical_positions(shape, dims);
    values out(positions.size());
    for (size_t k = 0; k < positions.size() && k < v.size(); ++k) out[positions[k]] = v[k];
    return out;
}

bool zun_test_graph_evaluator::overlay(const view& given, const std::vector<int32_t>& extent, values& logical,
                                       const std::vector<int32_t>& origin) {
    const size_t rank = extent.size();
    const auto count_of = [](const std::vector<int32_t>& e) {
        size_t n = 1;
        for (int32_t x : e) n *= static_cast<size_t>(std::max(x, 0));
        return n;
    };
    if (given.extent.size() != rank || rank == 0 || given.logical.size() != count_of(given.extent) ||
        logical.size() != count_of(extent) || (!origin.empty() && origin.size() != rank)) {
        return false;
    }
    // A map padded or cut in its channels (logical dimension 1) holds the
    // leading ones; a copy of other extents elsewhere (a halo the stages
    // pad around a map, whose values begin inside it) is another tensor,
    // unless where it begins is known.
    for (size_t l = 0; l < rank; ++l) {
        if (given.extent[l] != extent[l] && (rank != 4 || l != 1) && origin.empty()) {
            return false;
        }
    }
    // The view's positions first .. first + shared in each dimension hold
    // given's from first + origin on.
    std::vector<size_t> first(rank, 0), shared(rank, 0);
    size_t count = 1;
    for (size_t l = 0; l < rank; ++l) {
        const int32_t at = origin.empty() ? 0 : origin[l];
        const int32_t begin = std::max(0, -at);
        const int32_t end = std::min(extent[l], given.extent[l] - at);
        first[l] = static_cast<size_t>(begin);
        shared[l] = end > begin ? static_cast<size_t>(end - begin) : 0;
        count *= shared[l];
    }
    const auto strides_of = [rank](const std::vector<int32_t>& e) {
        std::vector<size_t> strides(rank, 1);
        for (size_t l = rank; l-- > 1;) strides[l - 1] = strides[l] * static_cast<size_t>(e[l]);
        return strides;
    };
    const std::vector<size_t> from = strides_of(given.extent);
    const std::vector<size_t> to = strides_of(extent);
    std::vector<size_t> pos(rank, 0);
    for (size_t n = 0; n < count; ++n) {
        size_t a = 0, b = 0;
        for (size_t l = 0; l < rank; ++l) {
            const size_t at = first[l] + pos[l];
            a += static_cast<size_t>(static_cast<int64_t>(at) + (origin.empty() ? 0 : origin[l])) * from[l];
            b += at * to[l];
        }
        logical[b] = given.logical[a];
        for (size_t l = rank; l-- > 0;) {
            if (++pos[l] < shared[l]) break;
            pos[l] = 0;
        }
    }
    return true;
}
