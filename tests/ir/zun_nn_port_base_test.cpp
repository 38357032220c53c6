/*
 * Checks the port, which ties a node to a tensor and to the ports at the other end of its
 * connections. Ports share a tensor by reference count, and the last one to let go deletes it;
 * attaching also adds a role flag chosen by the type of the owning node. Pair lists hold plain
 * pointers, and an entry may exist on one side only, so many tests destroy ports in different
 * orders and check that no list keeps a dead one. Copies, which take their own tensor reference,
 * and the empty serialization are covered as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "common/zun_nn_test_node.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_base.h"

namespace {

// A tensor that reports its own deletion.
class tracked_tensor : public zun_nn_tensor_base {
public:
    // The counter is borrowed and must outlive the tensor, so tests declare it before the ports
    // that hold the tensor.
    explicit tracked_tensor(int* deletions) : mDeletions(deletions) {}
    // Counts instead of setting a flag, so a leak shows as 0 and a double deletion as 2.
    ~tracked_tensor() override { ++*mDeletions; }

private:
    int* mDeletions;
};

TEST(PortBase, NewPortsHaveTheirDirectionsDefaults) {
    zun_nn_test_node node(OP_NODE, RELU, 0, 0);
    zun_nn_port_base in(ZUN_NN_PORT_INPUT, &node);
    EXPECT_EQ(in.type(), ZUN_NN_PORT_INPUT);
    EXPECT_EQ(in.name(), "Input");
    // A new port has no position yet; -1 cannot be mistaken for an index.
    EXPECT_EQ(in.port_id(), -1);
    EXPECT_EQ(in.owner(), &node);
    EXPECT_EQ(in.tensor(), nullptr);
    EXPECT_FALSE(in.optional());
    EXPECT_EQ(in.pair_count(), 0u);

    zun_nn_port_base out(ZUN_NN_PORT_OUTPUT, nullptr);
    EXPECT_EQ(out.name(), "Output");
    EXPECT_EQ(out.owner(), nullptr);
    EXPECT_EQ(out.set_owner(&node), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.owner(), &node);
}

TEST(PortBase, AccessorsAreWritable) {
    zun_nn_port_base port(ZUN_NN_PORT_INPUT, nullptr);
    port.name() = "bias";
    port.port_id() = 2;
    port.optional() = true;
    // Reading through a const reference selects the const accessors, which must see what the
    // writable ones stored.
    const zun_nn_port_base& view = port;
    EXPECT_EQ(view.name(), "bias");
    EXPECT_EQ(view.port_id(), 2);
    EXPECT_TRUE(view.optional());
}

TEST(PortBase, SettingTheSameTensorTwiceKeepsOneReference) {
    int deletions = 0;
    auto* a = new tracked_tensor(&deletions);
    {
        zun_nn_port_base port(ZUN_NN_PORT_OUTPUT, nullptr);
        EXPECT_EQ(port.set_tensor(a), ZUN_NN_SUCCESS);
        // Setting the held tensor again must neither raise the count to 2, which would leak it,
        // nor release it first, which would drop the count to 0 and delete a tensor still in use.
        EXPECT_EQ(port.set_tensor(a), ZUN_NN_SUCCESS);
        EXPECT_EQ(a->ref_count(), 1);
        EXPECT_EQ(port.tensor(), a);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(PortBase, TheLastPortToLetGoDeletesTheTensor) {
    int deletions = 0;
    auto* a = new tracked_tensor(&deletions);
    auto first = std::make_unique<zun_nn_port_base>(ZUN_NN_PORT_OUTPUT, nullptr);
    auto second = std::make_unique<zun_nn_port_base>(ZUN_NN_PORT_INPUT, nullptr);
    first->set_tensor(a);
    second->set_tensor(a);
    // Each port adds one reference; the creator holds none, so the test never deletes the tensor
    // itself.
    EXPECT_EQ(a->ref_count(), 2);
    first.reset();
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(a->ref_count(), 1);
    second.reset();
    EXPECT_EQ(deletions, 1);
}

TEST(PortBase, ReplacingTheOnlyHolderDeletesTheOldTensor) {
    int deletions_a = 0;
    int deletions_b = 0;
    auto* a = new tracked_tensor(&deletions_a);
    auto* b = new tracked_tensor(&deletions_b);
    zun_nn_port_base port(ZUN_NN_PORT_OUTPUT, nullptr);
    port.set_tensor(a);
    EXPECT_EQ(port.set_tensor(b), ZUN_NN_SUCCESS);
    // The port held the one reference to `a`, so replacing it brings the count to 0 at once. `b`
    // lives on until the port goes out of scope.
    EXPECT_EQ(deletions_a, 1);
    EXPECT_EQ(b->ref_count(), 1);
    EXPECT_EQ(port.tensor(), b);
}

TEST(PortBase, SettingNullReleasesTheTensor) {
    int deletions = 0;
    auto* a = new tracked_tensor(&deletions);
    zun_nn_port_base holder(ZUN_NN_PORT_OUTPUT, nullptr);
    zun_nn_port_base port(ZUN_NN_PORT_INPUT, nullptr);
    holder.set_tensor(a);
    port.set_tensor(a);
    // Only this port's reference goes; `holder` keeps the tensor alive, so reading its count below
    // is still valid.
    EXPECT_EQ(port.set_tensor(nullptr), ZUN_NN_SUCCESS);
    EXPECT_EQ(port.tensor(), nullptr);
    EXPECT_EQ(a->ref_count(), 1);
    EXPECT_EQ(deletions, 0);
    holder.set_tensor(nullptr);
    EXPECT_EQ(deletions, 1);
}

TEST(PortBase, AttachingSetsTheRoleFlagOfTheOwnersNodeType) {
    struct row {
        zun_nn_node_type type;
        uint32_t flag;
    };
    const row rows[] = {
        {INPUT_NODE, ZUN_NN_TENSOR_FLAG_GRAPH_INPUT}, {OUTPUT_NODE, 0},
        {OP_NODE, 0},
        {CONSTANT_NODE, ZUN_NN_TENSOR_FLAG_CONSTANT},
        {VARIABLE_NODE, ZUN_NN_TENSOR_FLAG_VARIABLE_BUFFER},
    };
    for (const row& r : rows) {
        zun_nn_test_node node(r.type, NOP, 1, 1);
        ASSERT_EQ(node.init(), ZUN_NN_SUCCESS);
        auto* t = new zun_nn_tensor_base();
        // An unrelated bit is preset to show that the role is or-ed in. For a constant node the
        // result is 0x100 with the constant bit added, and for an operator node it stays 0x100.
        t->flag() = 0x100;
        node.output(0).set_tensor(t);
        EXPECT_EQ(t->flag(), 0x100u | r.flag) << r.type;
    }
}

TEST(PortBase, FlagsAreOnlyEverAdded) {
    zun_nn_test_node constant(CONSTANT_NODE, NOP, 0, 1);
    zun_nn_test_node op(OP_NODE, RELU, 1, 1);
    auto* t = new zun_nn_tensor_base();
    op.input(0).set_tensor(t);
    EXPECT_EQ(t->flag(), 0u);
    constant.output(0).set_tensor(t);
    EXPECT_EQ(t->flag(), ZUN_NN_TENSOR_FLAG_CONSTANT);
    // The operator's input still holds the tensor, so it survives this detach. The constant flag
    // stays as well, and attaching to an operator's output afterwards neither adds to it nor
    // clears it.
    constant.output(0).set_tensor(nullptr);
    op.output(0).set_tensor(t);
    EXPECT_EQ(t->flag(), ZUN_NN_TENSOR_FLAG_CONSTANT);
}

TEST(PortBase, APortWithoutOwnerSetsNoFlag) {
    zun_nn_port_base port(ZUN_NN_PORT_OUTPUT, nullptr);
    auto* t = new zun_nn_tensor_base();
    port.set_tensor(t);
    // The role comes from the owner's node type, so without an owner there is nothing to add and
    // no owner may be dereferenced.
    EXPECT_EQ(t->flag(), 0u);
}

TEST(PortBase, PairListKeepsOrderAndRefusesDuplicates) {
    zun_nn_port_base out(ZUN_NN_PORT_OUTPUT, nullptr);
    zun_nn_port_base a(ZUN_NN_PORT_INPUT, nullptr), b(ZUN_NN_PORT_INPUT, nullptr), c(ZUN_NN_PORT_INPUT, nullptr);
    EXPECT_EQ(out.add_pair_port(&a), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.add_pair_port(&b), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.add_pair_port(&c), ZUN_NN_SUCCESS);
    // Duplicates and null are both refused with INVALID and leave the list at three entries.
    EXPECT_EQ(out.add_pair_port(&b), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out.add_pair_port(nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out.pair_count(), 3u);
    EXPECT_EQ(out.remove_pair_port(&b), ZUN_NN_SUCCESS);
    EXPECT_EQ(out.remove_pair_port(&b), ZUN_NN_ERR_NOT_FOUND);
    // Removing b closes the gap: c moves from index 2 to index 1, and indexes past the end give
    // null.
    EXPECT_EQ(out.pair_port(0), &a);
    EXPECT_EQ(out.pair_port(1), &c);
    EXPECT_EQ(out.pair_port(2), nullptr);
    EXPECT_EQ(out.pair_port(1000), nullptr);

    std::vector<zun_nn_port*> copy = out.pair_ports();
    // Emptying the returned list must not touch the port's own.
    copy.clear();
    EXPECT_EQ(out.pair_count(), 2u);
    const zun_nn_port_base& view = out;
    EXPECT_EQ(view.pair_ports(), (std::vector<zun_nn_port*>{&a, &c}));
    // a and c die first while only `out` lists them: out must not keep them.
}

// A producer with many consumers looks a new pair up on the pair's side,
// which names the ports that list it: listed by another producer, or
// listed once and removed, it is new here; listed here, it is refused.
TEST(PortBase, APairIsFoundOnEitherSide) {
    zun_nn_port_base wide(ZUN_NN_PORT_OUTPUT, nullptr), other(ZUN_NN_PORT_OUTPUT, nullptr);
    zun_nn_port_base a(ZUN_NN_PORT_INPUT, nullptr), b(ZUN_NN_PORT_INPUT, nullptr), c(ZUN_NN_PORT_INPUT, nullptr);
    zun_nn_port_base x(ZUN_NN_PORT_INPUT, nullptr);
    ASSERT_EQ(wide.add_pair_port(&a), ZUN_NN_SUCCESS);
    ASSERT_EQ(wide.add_pair_port(&b), ZUN_NN_SUCCESS);
    ASSERT_EQ(wide.add_pair_port(&c), ZUN_NN_SUCCESS);
    ASSERT_EQ(other.add_pair_port(&x), ZUN_NN_SUCCESS);
    EXPECT_EQ(wide.add_pair_port(&x), ZUN_NN_SUCCESS);  // x is listed by `other` only
    // Now x is listed by both producers, so each of them has to refuse it.
    EXPECT_EQ(wide.add_pair_port(&x), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(other.add_pair_port(&x), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(wide.remove_pair_port(&x), ZUN_NN_SUCCESS);
    EXPECT_EQ(wide.add_pair_port(&x), ZUN_NN_SUCCESS);
    // Order is that of adding; x was removed and added again, and so stands last.
    EXPECT_EQ(wide.pair_ports(), (std::vector<zun_nn_port*>{&a, &b, &c, &x}));
    // The long list of a consumer listed by many producers, looked up from
    // the producer's short side.
    zun_nn_port_base p1(ZUN_NN_PORT_OUTPUT, nullptr), p2(ZUN_NN_PORT_OUTPUT, nullptr);
    // `wide` already lists a, and that must not count as a pair of p1 or p2.
    ASSERT_EQ(p1.add_pair_port(&a), ZUN_NN_SUCCESS);
    ASSERT_EQ(p2.add_pair_port(&a), ZUN_NN_SUCCESS);
    EXPECT_EQ(p1.add_pair_port(&a), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(p2.add_pair_port(&b), ZUN_NN_SUCCESS);
}

TEST(PortBase, APairRecordedOnOneSideDoesNotOutliveEitherPort) {
    auto holder = std::make_unique<zun_nn_port_base>(ZUN_NN_PORT_OUTPUT, nullptr);
    auto listed = std::make_unique<zun_nn_port_base>(ZUN_NN_PORT_INPUT, nullptr);
    ASSERT_EQ(holder->add_pair_port(listed.get()), ZUN_NN_SUCCESS);
    // `listed` has no entry for `holder` in its own pair list, yet its destruction must still
    // remove the entry that `holder` keeps for it.
    listed.reset();
    EXPECT_EQ(holder->pair_count(), 0u);

    listed = std::make_unique<zun_nn_port_base>(ZUN_NN_PORT_INPUT, nullptr);
    ASSERT_EQ(holder->add_pair_port(listed.get()), ZUN_NN_SUCCESS);
    // The opposite order: the side that keeps the list dies first, and the survivor must stay
    // usable.
    holder.reset();  // the listed port holds no pointer to the holder
    EXPECT_EQ(listed->pair_count(), 0u);
}

TEST(PortBase, RemovingAPairForgetsIt) {
    auto holder = std::make_unique<zun_nn_port_base>(ZUN_NN_PORT_OUTPUT, nullptr);
    zun_nn_port_base listed(ZUN_NN_PORT_INPUT, nullptr);
    ASSERT_EQ(holder->add_pair_port(&listed), ZUN_NN_SUCCESS);
    ASSERT_EQ(holder->remove_pair_port(&listed), ZUN_NN_SUCCESS);
    holder.reset();  // listed must not try to reach the dead holder later
    // The port now lists itself, so its destructor has to cope with its own entry while it is
    // being taken apart.
    ASSERT_EQ(listed.add_pair_port(&listed), ZUN_NN_SUCCESS);  // a self pair is harmless too
}

TEST(PortBase, ACopyOfAPairedPortIsForgottenWhenItDies) {
    zun_nn_port_base out(ZUN_NN_PORT_OUTPUT, nullptr);
    zun_nn_port_base in(ZUN_NN_PORT_INPUT, nullptr);
    // Unlike a single add_pair_port(), this records the pair on both sides, as the checks below
    // rely on.
    zun_nn_test_connect(out, in);
    {
        // The copy takes over the pair list, but the far end is not told to list the copy.
        zun_nn_port_base copy(in);
        EXPECT_EQ(copy.pair_port(0), &out);
        EXPECT_EQ(out.pair_count(), 1u);  // out lists the original only
    }
    // The dying copy must not take the original's entry with it, although both name the same far
    // end.
    EXPECT_EQ(out.pair_port(0), &in);
    {
        zun_nn_port_base out_copy(out);  // lists `in`, which does not list it
        EXPECT_EQ(out_copy.pair_port(0), &in);
    }
    // The same holds from the other side: the copy of `out` is gone, and `in` still names the
    // original.
    EXPECT_EQ(in.pair_port(0), &out);
}

TEST(PortBase, ADestroyedPortUnpairsItselfFromTheFarEnds) {
    zun_nn_port_base out(ZUN_NN_PORT_OUTPUT, nullptr);
    zun_nn_port_base keep(ZUN_NN_PORT_INPUT, nullptr);
    {
        zun_nn_port_base gone(ZUN_NN_PORT_INPUT, nullptr);
        zun_nn_test_connect(out, keep);
        zun_nn_test_connect(out, gone);
        EXPECT_EQ(out.pair_count(), 2u);
    }
    // Only the entry for `gone` disappears; `keep` was paired first and remains at index 0.
    EXPECT_EQ(out.pair_count(), 1u);
    EXPECT_EQ(out.pair_port(0), &keep);
}

TEST(PortBase, ACopyHoldingATensorTakesItsOwnReference) {
    int deletions = 0;
    auto* a = new tracked_tensor(&deletions);
    {
        zun_nn_port_base original(ZUN_NN_PORT_OUTPUT, nullptr);
        original.set_tensor(a);
        zun_nn_port_base copy(original);
        EXPECT_EQ(copy.tensor(), a);
        EXPECT_EQ(a->ref_count(), 2);
        zun_nn_port_base assigned(ZUN_NN_PORT_INPUT, nullptr);
        // Assignment replaces the type too: `assigned` began as an input port and is an output
        // port afterwards.
        assigned = copy;
        EXPECT_EQ(a->ref_count(), 3);
        zun_nn_port_base& same = assigned;  // self-assignment through an alias, which compilers do not flag
        // Releasing the tensor before taking it again would be harmful if this were its last
        // holder; the count has to stay at 3.
        assigned = same;
        EXPECT_EQ(a->ref_count(), 3);
        EXPECT_EQ(assigned.type(), ZUN_NN_PORT_OUTPUT);
    }
    // Three ports held the tensor and all three are gone, yet it was deleted exactly once.
    EXPECT_EQ(deletions, 1);
}

TEST(PortBase, CopiesOfAFreshPrototypeAreIndependent) {
    zun_nn_port_base prototype(ZUN_NN_PORT_INPUT, nullptr);
    // The vector fills itself with copies of the prototype, so naming or filling one element must
    // not show in the others.
    std::vector<zun_nn_port_base> ports(3, prototype);
    ports[1].name() = "weight";
    ports[1].set_tensor(new zun_nn_tensor_base());
    EXPECT_EQ(ports[0].name(), "Input");
    EXPECT_EQ(ports[0].tensor(), nullptr);
    // Only the one element holds the tensor, so it frees it when the vector is destroyed.
    EXPECT_EQ(ports[1].tensor()->ref_count(), 1);
}

TEST(PortBase, SerializationWritesAndReadsNothing) {
    zun_nn_port_base port(ZUN_NN_PORT_INPUT, nullptr);
    std::ostringstream out;
    EXPECT_EQ(port.serialize(out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out.str().empty());
    std::istringstream in("xyz");
    EXPECT_EQ(port.deserialize(in, 206), ZUN_NN_SUCCESS);
    // The read position is still at the start, so the bytes remain for whoever reads next.
    EXPECT_EQ(in.tellg(), 0);
}

}  // namespace
