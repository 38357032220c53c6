#ifndef ZUN_TEST_COPY_READINGS_H
#define ZUN_TEST_COPY_READINGS_H

// How the numeric check reads a copy the graph stages make of a host's
// tensor: in what order its elements lie (its logical dimensions), whether
// it is a copy at all, what of the host's values it holds (a node's
// activation the stages moved, a range it saturates to as its readers do),
// what it hands on, and how the comparison reads it against the host's
// tensor (on which grid, clamped to which range). Each reading is stated
// once here, with the row that motivates it; the evaluator's bookkeeping
// (zun_test_copy_ledger) and the comparison (zun_test_numeric_oracle)
// apply them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/common/graph_evaluator/zun_test_evaluator_tensors.h"

class zun_nn_node;

class zun_test_copy_readings {
public:
    using values = zun_test_graph_evaluator::values;
    using view = zun_test_graph_evaluator::view;
    using result = zun_test_graph_evaluator::result;
    // Logical dimensions of the tensors an evaluation has computed so far.
    using layout_book = std::map<const zun_nn_tensor*, std::vector<int32_t>>;

    // ---- Layouts.

    static std::vector<int32_t> identity_dims(size_t rank);
    // The logical dimensions of output i (`t`) of `node`, its operands'
    // being `layouts` (see the header of zun_test_graph_evaluator); where
    // nothing around t states them, those of `host`, the host's tensor of
    // t's name (may be null), where t has its shape and is the host's own
    // node's or a NOP's that only adds or drops dimensions of extent 1.
    // A NOP whose values are a host's tensor of the extents of `host` (see
    // holds_extents_of()) is labelled as `host` labels them.
    static std::vector<int32_t> logical_dims(const zun_nn_node& node, int i, const zun_nn_tensor& t,
                                             const layout_book& layouts, const view* host = nullptr,
                                             bool labelled_as_host = false);
    // Whether the values of the NOP `node` are those of a host's tensor in
    // `reference` of the logical extents of `host`: its operand's, or one
    // the host copies one to one from its operand (a RESHAPE of it).
    static bool holds_extents_of(const zun_nn_node& node, const view& host, const result& reference);

    // The host's tensor the NOP `node` holds under the name of the host's
    // PAD result `host`: that PAD's operand, where `node` holds a tensor of
    // its extents (see holds_extents_of()); else null.
    static const view* padded_operand(const zun_nn_node& node, const view& host, const result& reference);

    // ---- What a copy is and holds.

    // Whether `node` only copies its operand (onto another shape, layout,
    // storage order or grid, or pads or cuts it): a tensor it makes under
    // its operand's name is a copy of it.
    static bool copies_its_operand(const zun_nn_node& node);
    // Whether a node after output i (`t`) of `node` makes a tensor of t's
    // name from values some node on the way computed (see view::interim).
    static bool computed_in_place(const zun_nn_node& node, int i, const zun_nn_tensor& t);
    // Whether `node` applies an activation the stages moved into it, to a
    // name whose host tensor `given` no activation made (nor a copy of
    // one's output: view::activated); then `activated`
    // is `given` after that activation.
    static bool moved_activation(const zun_nn_node& node, const view& given, view& activated);
    // Whether `node`, run in place on a copy that holds the host's tensor
    // `operand_holds` under the name of `given`, the host's tensor an
    // activation makes of that one alone, is that activation: it makes
    // `given` itself (no activation the stages moved).
    static bool activates_as_host(const zun_nn_node& node, const view& given, const std::string& operand_holds,
                                  const result& reference);
    // Whether output i of `node`, seen as `seen`, saturates as its readers
    // do (see view::saturates_as_read), the host's tensors being those of
    // `reference`.
    static bool saturates_as_read(const zun_nn_node& node, int i, const view& seen, const result& reference);
    // Whether output i of `node`, seen as `seen`, a NOP under another name
    // than its operand's that keeps each of its values, holds the
    // saturation its operand's copy holds, `low` .. `high` (one range):
    // where that range saturates as read too (see saturates_as_read()), the
    // host's tensors being those of `reference`.
    static bool renamed_keeps_saturation(const zun_nn_node& node, int i, const view& seen, const values& low,
                                         const values& high, const result& reference);
    // Whether `node`, a copy under the name of the host's tensor `given`
    // (seen as `seen`), holds the values before the activation that made
    // `given`: a copy of no activated tensor under a name other than its
    // operand's (the stages moved the activation behind it); then `holds`
    // is the host's tensor of its operand's name in `reference`, where that
    // has the copy's extents, else null.
    static bool copied_before_activation(const zun_nn_node& node, const view& seen, const view& given,
                                         const result& reference, const view*& holds);
    // Where a copy `seen` (output i, `t`, of `node`) of the host's tensor
    // `given` begins in it (see view::origin): empty for the leading part.
    static std::vector<int32_t> origin_in(const zun_nn_node& node, int i, const zun_nn_tensor& t, const view& seen,
                                          const view& given);
    // Where the forward slice `node` of stride 1, or the PAD `node`, begins
    // in its operand: that operand's logical position (its logical
    // dimensions being in `layouts`) of its first element (before it where
    // the PAD pads), in `at`; false for any other node.
    static bool slice_begin(const zun_nn_node& node, const layout_book& layouts, std::vector<int32_t>& at);
    // Where the PAD `node`, the host's own of its result `given`, reading
    // the host's tensor `operand_holds` that the host's PAD reads (from
    // `operand_origin` on, see view::origin), begins in `given`, where no
    // copy of the name after it says (see origin_in()): `origin`, true;
    // false for any other node, or where it begins at given's first
    // element. The host's tensors are those of `reference`.
    static bool uncropped_origin(const zun_nn_node& node, const layout_book& layouts, const view& given,
                                 const std::string& operand_holds, const std::vector<int32_t>& operand_origin,
                                 const result& reference, std::vector<int32_t>& origin);
    // The logical dimensions of output `t` of `node`, the host's own PAD of
    // a vector (`host` the host's tensor of t's name), where the stages run
    // it on the tensor the host's relayout before it reads, and so pad in
    // that tensor's order: each of the host's where that relayout took it
    // from, in `dims`. False for any other node.
    static bool relaid_pad_dims(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                const result& reference, std::vector<int32_t>& dims);
    // The logical dimensions of output `t` of `node`, the host's own PAD of
    // a vector (`host` the host's tensor of t's name) that the stages run in
    // another order than `dims` say, maybe leaving its crop to a slice
    // after it: each of the host's dimensions under the one tensor
    // dimension where the operand has the extent the host's operand has
    // there, the PAD the host's leading amount, and t the host's extent (or
    // more, uncropped), one of the same extent first; in `dims`. False
    // where `dims` already give t the host's extents, or where the host's
    // tensors (those of `reference`) leave the choice open.
    static bool padded_vector_dims(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                   const result& reference, std::vector<int32_t>& dims);
    // The name of the host's tensor that the graph input `t` (seen as
    // `seen`) holds where the stages store it on another grid than the
    // host's tensor of its name: the host's conversion of that input onto
    // the grid and range of t's record (a copy of it alone, of its
    // extents), where the host makes one; else t's own name. The host's
    // tensors are those of `reference`.
    static std::string converted_input(const zun_nn_tensor& t, const view& seen, const result& reference);
    // The host's tensor a copy onto another grid in place (see
    // regrids_in_place()) of a graph input holds, where that input holds
    // the host's tensor `operand_holds` of another name (see
    // converted_input()); else null.
    static const view* regridded_input(const zun_nn_node& node, const std::string& operand_holds,
                                       const result& reference);
    // Whether output `t` of `node`, a copy of its operand under another
    // name, holds the operand's values on the operand's own grid: then a
    // coarser grid than the host's tensor of t's name is the operand's, no
    // rounding of that tensor's values a later copy of the name carries.
    static bool keeps_operand_grid(const zun_nn_node& node, const zun_nn_tensor& t);
    // Whether `node` copies its operand onto another grid in place: under
    // its name, of its shape and storage order, each value where it was.
    static bool regrids_in_place(const zun_nn_node& node);
    // The host's tensor of which a copy `seen`, cut from a tensor (see
    // view::cut_from), holds a part: `given`, the host's tensor of its name,
    // where the host cuts that from the same tensor, else the first tensor
    // of `reference` that the host's cuts lead back to from `given` and
    // that is cut from it, its name in `name`; and where the copy begins in
    // it, in `origin`, the copy's operand beginning at `operand_origin` in
    // the host's tensor of its name (see view::origin; empty where at its
    // first element). Null where no host's cut leads there, or where the
    // copy's cut reaches beyond that tensor.
    static const view* recut_source(const view& seen, const view& given, const result& reference,
                                    const std::vector<int32_t>& operand_origin, std::string& name,
                                    std::vector<int32_t>& origin);
    // Whether `node`, a copy that moves no value of its operand, holds
    // another host's tensor than `given`, the host's tensor of its own name
    // (seen as `seen`), or holds `given` elsewhere than where its readings
    // say: its operand holding the host's tensor of the name `operand_holds`
    // from `operand_origin` on (see view::origin), `holds` is that tensor
    // in `reference` and `origin` where the copy begins in it.
    static bool held_copy(const zun_nn_node& node, const view& seen, const view& given,
                          const std::string& operand_holds, const std::vector<int32_t>& operand_origin,
                          const result& reference, const view*& holds, std::vector<int32_t>& origin);
    // The host's tensor `node`, a NOP that cuts its operand's padded
    // channels back, holds where a PAD reads it into a tensor of its name:
    // the host's tensor `operand_holds` its operand holds, whole, where the
    // copy (seen as `seen`) has its extents and the name's host tensor
    // `given` has other elements, of which it is no part (one value of a
    // depthwise layer padded to eight channels, cut back under the name of
    // the PAD of it to [1, 3, 3, 3]: read as that PAD's first element, the
    // fill, it lay 126 steps off; row
    // OracleCheckReadingsFileTest/pad_mix_152844). Else null.
    static const view* cut_back_operand(const zun_nn_node& node, const view& seen, const view& given,
                                        const std::string& operand_holds, const result& reference);
    // Whether `node`, a PAD of the stages after its operand alone (a
    // layer's channels padded), pads where the host's tensor `holds`, which
    // its operand holds from `origin` on (see view::origin; empty at its
    // first element), has values of its own: the padding is no part of it,
    // and the copy is read as the tensor it pads, its first channels
    // compared (a crop of 12 channels to 11 padded to 16: read as the 12,
    // channel 11 held the padding's 0 where the host holds a value, 125
    // steps off; row OracleCheckReadings2FileTest/se_mix_159040).
    static bool pads_into_held(const zun_nn_node& node, const view& seen, const view& holds,
                               const std::vector<int32_t>& origin);
    // The host's tensor that `node`, a slice the stages name after the
    // host's activation of `given` (seen as `seen`) and run that activation
    // on in place, holds: the host's slice that activation reads, where it
    // is the same cut of the same tensor (the host's slice node of that
    // name, reading the same operand), its name in `name`; else null.
    // Read as a copy of no host's tensor, its activation was read as moved
    // onto the host's activated values, and the tanh applied twice (row
    // OracleCheckReadings2FileTest/wide_155268).
    static const view* cut_before_activation(const zun_nn_node& node, const view& seen, const view& given,
                                             const result& reference, std::string& name);
    // Why the check cannot tell which host's tensor output i (`t`) of
    // `node` holds, the host's tensors being those of `reference`; empty
    // where it can. A host's TRANSPOSE the stages make under another name
    // than the host's (one of the copies of that name) lays it out in the
    // host's order of another tensor: where the host makes t's name before
    // the TRANSPOSE's own (a conversion moved ahead of it), the TRANSPOSE's
    // copy and those after it hold that later tensor's order; where after
    // it (a RELU moved ahead of a RESHAPE and the TRANSPOSE), the copies
    // before the TRANSPOSE hold t's values in the order before it. Neither
    // is a host's tensor of the name (rows
    // OracleCheckReadingsFileTest/gain_pad_136664 and
    // b_reshape_nop_transpose).
    static std::string unplaced_copy(const zun_nn_node& node, int i, const zun_nn_tensor& t, const result& reference);
    // Whether `node` is a host's TRANSPOSE the stages moved behind the node
    // that makes t's name, and t has the shape of `host`, the host's tensor
    // of the name: it makes the host's tensor in the host's order (row
    // OracleCheckReadingsFileTest/b_reshape_nop_transpose).
    static bool lays_out_as_host(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                 const result& reference);
    // Whether `node` is a NOP that regroups its operand's elements under
    // the name of the host's tensor `host` made from the tensor of the
    // operand's name (a host's RESHAPE the stages made a NOP), both in the
    // host's shapes, in their own storage order, the operand labelled as
    // the host labels it (`layouts`): it holds the host's tensor in the
    // host's order, whose labels it takes. Labelled after its operand, a
    // RESHAPE of a transposed [1, 5, 6, 60] into [1, 6, 5, 60] read its
    // rows as columns, and every copy after it, the PAD's, its slice and
    // the output, lay up to 88 steps off (row
    // OracleCheckReadings2FileTest/pad_mix_157380).
    static bool regroups_as_host(const zun_nn_node& node, const zun_nn_tensor& t, const view& host,
                                 const result& reference, const layout_book& layouts);
    // The name of `node`'s operand where `node` keeps its values from its
    // first element on (see view::copied_from), else empty.
    static std::string copied_from(const zun_nn_node& node);
    // Where output 0 of `node`, seen as `seen`, holds each element of its
    // operand (see view::whole_of): a PAD's leading amounts, or 0 for a
    // relayout onto the operand's logical extents (those in `layouts`), in
    // each of seen's logical dimensions, in `at`; false for any other node.
    static bool whole_operand_at(const zun_nn_node& node, const view& seen, const layout_book& layouts,
                                 std::vector<int32_t>& at);
    // Where a relayout `seen` of a host's tensor lies in the host's tensor
    // `given` of another name, which the host's PADs and relayouts made of
    // that same tensor (see view::whole_of; the host's tensors being those
    // of `reference`): `origin`, true; false where given is no such copy or
    // the relayout lies at given's first element.
    static bool relaid_origin(const view& seen, const view& given, const result& reference,
                              std::vector<int32_t>& origin);
    // The host's tensor a relayout `seen` of a host's tensor holds whole
    // where the host's PADs and relayouts made `given` of that same tensor
    // through a PAD whose operand, as the host labels it, does not fit in
    // its result after its leading amounts, or whose own labels of that
    // operand give it other extents (the PAD's labels are not its
    // operand's), and nothing moves from that operand to the relayout's
    // source: that operand, of seen's extents, its name in `name`; else
    // null.
    static const view* relabelled_pad_operand(const view& seen, const view& given, const result& reference,
                                              std::string& name);
    // The values a copy `t` (its own `v`, seen as `seen`) hands on: the
    // host's `given` at every position both hold, on t's grid (within
    // seen's range where it saturates as read).
    // Where `rounded` is given (a coarser per-tensor grid the copy's values
    // passed through), the host's values are put on it first.
    static values hand_on(const view& given, const zun_nn_tensor& t, const view& seen, const values& v,
                          const zun_nn_tensor* rounded = nullptr);

    // ---- The comparison of a copy with the host's tensor.

    // The values `was` (the host's tensor) and `now` (a copy of it after
    // the stages) hold at the logical positions both hold, as the
    // comparison reads them: `host` and `copy`, in the same order; both
    // empty where they share none.
    static void compared_values(const view& was, const view& now, values& host, values& copy);
    // The values the copy `now` holds at every logical position of the
    // host's tensor `was`, in was's logical order, to take the sides of the
    // host's ties from: a copy of the host's shape, or one whose channels
    // the stages padded. False where it holds fewer.
    static bool covering_values(const view& was, const view& now, values& covered);
    // The mean signed difference, in steps of now's grid, that storing the
    // host's values `host` (as compared_values() gives them) on the grid of
    // `now`, a copy on a coarser grid than `was`, makes by itself, read
    // within the host's range as compared_values() reads the copy; 0 where
    // the copy is on no coarser grid. An element that both sides hold at
    // the same end of the host's range (`copy` as compared_values() gives
    // it) leans nothing.
    static double restoring_lean(const view& was, const view& now, const values& host, const values& copy);

    // ---- Operands the stages read under another name.

    // The tensor under a name of `host_steps` (the host's tensor names)
    // that operand `port` of `node` copies: the operand itself where the
    // host holds its name; else, through the copies that made it (each
    // reading one operand, a sum only with constants of zeros: a
    // requantization), the first tensor whose name the host holds (a NOP the
    // stages make of a map under a name of their own, a constant stored
    // again on an agreed grid and relabelled). Null where none is.
    static const zun_nn_tensor* copied_operand(const zun_nn_node& node, int port,
                                               const std::map<std::string, double>& host_steps);
    // The operand of `host`, the node of the host's graph that makes a
    // tensor of a name `node` (a node after the stages) makes, that `node`
    // reads as a copy under a name no tensor of the host's graph holds
    // (`host_steps` maps the host's tensor names to their steps), and
    // that name, in `renamed`: where exactly one operand of `node` is read
    // under such a name and exactly one operand of `host` is not read by
    // `node`. Null where not.
    static const zun_nn_tensor* renamed_operand(const zun_nn_node& node, const zun_nn_node& host,
                                                const std::map<std::string, double>& host_steps,
                                                std::string& renamed);
};

#endif
