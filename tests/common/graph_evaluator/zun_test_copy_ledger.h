#ifndef ZUN_TEST_COPY_LEDGER_H
#define ZUN_TEST_COPY_LEDGER_H

// The bookkeeping of one evaluation: what each tensor holds (values per
// tensor object, as the rewrites give several tensors one name: a layout
// copy keeps its source's), how each computed tensor is seen (its view:
// logical order, grid and range, and what kind of copy it is), and, in an
// evaluation continued from a reference, which values a copy hands on. A
// kernel hands its result to store(); the copy readings
// (zun_test_copy_readings) say what the copy then is.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/graph_evaluator/zun_test_copy_readings.h"
#include "tests/common/graph_evaluator/zun_test_node_context.h"

class zun_test_copy_ledger final : public zun_test::evaluation::zun_test_node_context {
public:
    using values = zun_test_graph_evaluator::values;

    // What an evaluation has computed so far, shared by the ledgers of its
    // nodes.
    struct books {
        zun_test_graph_evaluator::result& all;
        std::map<const zun_nn_tensor*, values> known;
        // A node's own values of a tensor whose reference values are handed
        // on (a graph output reports what its producer made).
        std::map<const zun_nn_tensor*, values> made;
        zun_test_copy_readings::layout_book layouts;  // logical dimensions of computed tensors
        const zun_test_graph_evaluator::tensor_values* sides;  // of ties; may be null
        const zun_test_graph_evaluator::result* reference;     // values handed on instead; may be null
        const zun_test_graph_evaluator::nudge* moved;          // added before rounding; may be null
        // Tensors whose values lie after an activation (see view::activated).
        std::set<const zun_nn_tensor*> activated;
        // The host's tensor each copy of one holds (its name) and where it
        // begins there (see view::origin), in an evaluation continued from
        // a reference (see zun_test_copy_readings::held_copy()).
        std::map<const zun_nn_tensor*, std::pair<std::string, std::vector<int32_t>>> held;
        // The range of each copy that saturates as its readers do (see
        // view::saturates_as_read), in its logical order: a copy of it
        // under the same name holds it too.
        std::map<const zun_nn_tensor*, std::pair<values, values>> saturated;
        // The copy of a name, per copy, on whose grid the values it holds
        // were last rounded where that grid is coarser than its own (one
        // of a per-tensor record): a conversion the stages moved ahead of a
        // TRANSPOSE under its operand's name, then requantized onto a
        // sum's finer grid, holds the conversion's roundings (row
        // OracleCheckReadingsFileTest/pad_mix_151545).
        std::map<const zun_nn_tensor*, const zun_nn_tensor*> rounded_on;
    };

    zun_test_copy_ledger(const zun_nn_node& node, books& kept) : zun_test_node_context(node), mBooks(kept) {}

    const values* value_of(const zun_nn_tensor* t) const override;
    const values* side_of(const zun_nn_tensor& t) const override;
    std::string store(int i, values v) const override;
    // Stores a constant's (or variable's) values as read from its data.
    void keep(const zun_nn_tensor& t, values v) const { mBooks.known[&t] = std::move(v); }
    // The values a graph output reading `t` takes: those its producer made,
    // where the reference's were handed on; null where none are known.
    const values* output_values(const zun_nn_tensor* t) const;

private:
    // Whether `n` only copies operands that all hold values after an
    // activation (see view::activated).
    bool copies_activated(const zun_nn_node& n) const;
    // Whether the node is a NOP that views, under the name of the host's
    // tensor `given`, the bytes of a copy of that name whose logical
    // extents are not given's (as many elements, other extents): the
    // stages' values before a relayout the host made, which a RELU moved
    // ahead of a RESHAPE and TRANSPOSE makes under the name of its host
    // result (row AReluMovedAheadOfAReshapeAndTransposeHoldsItsOperand).
    // Where that copy lies in the host's tensor the check cannot say, so
    // it cannot say where the NOP's output does either.
    bool views_unplaced_copy(const zun_test_graph_evaluator::view& given) const;
    // Whether the node, a copy that moves no value, holds another host's
    // tensor than `given` (seen as `seen`), or `given` elsewhere than its
    // readings say, by what its operand holds (see
    // zun_test_copy_readings::held_copy()): that tensor, `holds`, and where
    // the copy begins in it, `origin`.
    bool held_elsewhere(const zun_test_graph_evaluator::view& seen, const zun_test_graph_evaluator::view& given,
                        const zun_test_graph_evaluator::view*& holds, std::vector<int32_t>& origin) const;
    // Where the copy the node reads (input 0) begins in the host's tensor
    // of its name (see view::origin); empty where it holds another host's
    // tensor, or none.
    std::vector<int32_t> operand_origin() const;
    // The reference's tensor of `name` (its first copy of the host's
    // tensor), if any.
    const zun_test_graph_evaluator::view* reference_of(const std::string& name) const;

    books& mBooks;
};

#endif
