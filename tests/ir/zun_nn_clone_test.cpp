/*
 * Pins down what survives the cloning of tensors and nodes. The tensor tests build one source
 * whose data starts at a non-zero offset, clone it deep or shallow, compare both through a shared
 * helper and then check who owns the bytes. The node tests change a source's record, target
 * information or annotations, clone it and look for equal values behind different pointers. The
 * last tests make one step of the clone fail and expect null instead of a partial node.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "common/zun_nn_test_node.h"
#include "ir/zun_nn_clamp_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_base.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

// ---- tensor clone ---------------------------------------------------------------

// A float tensor [2, 3] whose 24 bytes start at offset 16 of a 48-byte block,
// with every storage field set to something recognisable.
std::unique_ptr<zun_nn_tensor> make_source() {
    zun_nn_quant quant(ZUN_NN_QUANT_TF8, -1.0f, 1.0f, true, false);
    quant.per_channel = true;
    // Two entries, both equal to the tensor-wide encoding. expect_same_description checks for
    // exactly two, so the numbers must change together.
    quant.channel_encodings.resize(2, quant.encoding);
    quant.axis = 1;
    std::unique_ptr<zun_nn_tensor> t(zun_nn_factory::get()->create_tensor("src", ZUN_NN_FLOAT32, {2, 3}, quant));
    zun_nn_tensor_storage& s = t->storage();
    s.data = new uint8_t[48];
    // Each byte holds its own index, so a copied byte tells which offset it came from.
    for (int i = 0; i < 48; ++i) {
        s.data[i] = static_cast<uint8_t>(i);
    }
    // Hands the block to the tensor, which then frees it; the tests never delete the bytes
    // themselves.
    t->data_ownership() = true;
    s.byte_offset = 16;
    // 2 x 3 floats of 4 bytes make 24, so the tensor covers bytes 16 to 39 and leaves 8 unused
    // bytes behind it.
    s.byte_size = 24;
    s.memory_kind = 3;
    s.alignment = 64;
    s.planned_offset = 4096;
    s.layout.order = {1, 0};
    s.layout.channel_block = 8;
    s.regions = {{0, 2}, {1, 4}};
    // Non-zero flags on the source give the helper's check for empty flags its meaning: a clone
    // that copied them would fail there.
    t->flag() = ZUN_NN_TENSOR_FLAG_CONSTANT | ZUN_NN_TENSOR_FLAG_PERSISTENT;
    return t;
}

// Checks what deep and shallow clones have in common. Data pointer, byte offset and ownership are
// left to the callers, because they differ: a deep copy owns its bytes at offset 0, a shallow one
// borrows them at offset 16.
void expect_same_description(const zun_nn_tensor& copy, const zun_nn_tensor& source) {
    EXPECT_EQ(copy.name(), source.name());
    EXPECT_EQ(copy.get_data_type(), source.get_data_type());
    EXPECT_EQ(copy.shape(), source.shape());
    EXPECT_TRUE(copy.valid_shape());
    EXPECT_TRUE(copy.quantization() == source.quantization());
    // States the count outright, so the check does not rest on operator== looking at the
    // per-channel list.
    EXPECT_EQ(copy.quantization().channel_encodings.size(), 2u);
    const zun_nn_tensor_storage& c = copy.storage();
    const zun_nn_tensor_storage& s = source.storage();
    EXPECT_EQ(c.memory_kind, s.memory_kind);
    EXPECT_EQ(c.byte_size, s.byte_size);
    EXPECT_EQ(c.element_bytes, s.element_bytes);
    EXPECT_EQ(c.alignment, s.alignment);
    EXPECT_EQ(c.planned_offset, s.planned_offset);
    EXPECT_EQ(c.layout.order, s.layout.order);
    EXPECT_EQ(c.layout.channel_block, s.layout.channel_block);
    EXPECT_EQ(c.layout.element_bits, s.layout.element_bits);
    EXPECT_EQ(c.regions, s.regions);
    // Flags, references and links start empty; the id is fresh.
    EXPECT_EQ(copy.flag(), 0u);
    EXPECT_EQ(copy.ref_count(), 0);
    EXPECT_EQ(copy.get_super_tensor_count(), 0u);
    EXPECT_EQ(copy.get_sub_tensor_count(), 0u);
    EXPECT_NE(copy.id(), source.id());
}

// The described bytes move to the front of a new block, so the offset drops from 16 to 0 while
// byte_size stays 24. Copy byte i must therefore be 16 + i: 16 at index 0 and 39 at index 23.
TEST(TensorClone, DeepCopiesOnlyTheBytesFromTheOffset) {
    std::unique_ptr<zun_nn_tensor> source = make_source();
    std::unique_ptr<zun_nn_tensor> copy(source->clone(false));
    ASSERT_NE(copy, nullptr);
    expect_same_description(*copy, *source);
    EXPECT_TRUE(copy->data_ownership());
    EXPECT_EQ(copy->storage().byte_offset, 0u);
    ASSERT_NE(copy->storage().data, nullptr);
    EXPECT_NE(copy->storage().data, source->storage().data);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(copy->storage().data[i], 16 + i) << i;
    }
    // The copy is independent of the source.
    copy->storage().data[0] = 0xEE;
    EXPECT_EQ(source->storage().data[16], 16);
}

// The copy borrows the pointer and so has to keep the offset as well, or it would start reading at
// byte 0 of the block. The source must outlive any use of the copy's data, since only the source
// owns it.
TEST(TensorClone, ShallowCopySharesTheSourceBytes) {
    std::unique_ptr<zun_nn_tensor> source = make_source();
    std::unique_ptr<zun_nn_tensor> copy(source->clone(true));
    ASSERT_NE(copy, nullptr);
    expect_same_description(*copy, *source);
    EXPECT_FALSE(copy->data_ownership());
    EXPECT_EQ(copy->storage().data, source->storage().data);
    EXPECT_EQ(copy->storage().byte_offset, 16u);
    copy.reset();  // must not free the source's bytes
    EXPECT_EQ(source->storage().data[16], 16);
}

// With no data pointer there is nothing to duplicate: the deep clone makes no block and claims no
// ownership, yet it carries over the declared size of 5 bytes.
TEST(TensorClone, DeepCopyOfATensorWithoutDataKeepsItsSize) {
    std::unique_ptr<zun_nn_tensor> source(zun_nn_factory::get()->create_tensor("empty", ZUN_NN_INT8, {5}, zun_nn_quant()));
    source->storage().byte_size = 5;
    std::unique_ptr<zun_nn_tensor> copy(source->clone(false));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->storage().data, nullptr);
    EXPECT_EQ(copy->storage().byte_size, 5u);
    EXPECT_FALSE(copy->data_ownership());
}

// The source has neither type nor dimensions. Its clone ends up with a valid shape of no
// dimensions, which reads as a scalar.
TEST(TensorClone, CopyOfAnEmptyTensorGetsAValidShape) {
    std::unique_ptr<zun_nn_tensor> source(zun_nn_factory::get()->create_tensor());
    std::unique_ptr<zun_nn_tensor> copy(source->clone(false));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->get_data_type(), ZUN_NN_DATA_TYPE_NOT_SET);
    EXPECT_TRUE(copy->valid_shape());
    EXPECT_TRUE(copy->is_scalar());
}

// Sharing bytes does not mean sharing identity: even shallow copies of one source get their own
// ids. Only the order is compared, so tensors created by earlier tests in the same process do not
// matter.
TEST(TensorClone, EachCopyDrawsTheNextId) {
    std::unique_ptr<zun_nn_tensor> source = make_source();
    std::unique_ptr<zun_nn_tensor> a(source->clone(true));
    std::unique_ptr<zun_nn_tensor> b(source->clone(true));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(a->id(), source->id());
    EXPECT_GT(b->id(), a->id());
}

// ---- node clone ----------------------------------------------------------------------

zun_nn_node* create(zun_nn_node_type type, zun_nn_op_type op, int inputs, int outputs) {
    // The result is an owning raw pointer and may be null, so callers wrap it in a unique_ptr and
    // assert before use. They pass -1 as port count for kinds that bring their own ports.
    return zun_nn_factory::get()->create_node(type, op, inputs, outputs);
}

// Plain fields are copied by value, the record and the target information become objects of the
// copy's own, and ports are present but empty. compiler_generated is the exception among the plain
// fields: true on the source, false on the copy.
TEST(NodeClone, CopiesIdentityRecordsAndAnnotationsButNoTensors) {
    std::unique_ptr<zun_nn_node> source(create(OP_NODE, CLAMP, 3, 2));
    ASSERT_NE(source, nullptr);
    source->name() = "clamp_1";
    source->host_name() = "clip_op";
    source->id() = 42;
    source->flags() = 0x30;
    source->version() = 204;
    source->set_original_op(CLIP);
    source->compiler_generated() = true;
    // properties() returns a base pointer; the cast confirms that this CLAMP node came with its
    // own record type before the test writes to it.
    auto* record = dynamic_cast<zun_nn_clamp_properties*>(source->properties());
    ASSERT_NE(record, nullptr);
    record->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF16, -2.0f, 2.0f, true, true);
    auto* info = dynamic_cast<zun_nn_target_info_ixo*>(source->target_info());
    ASSERT_NE(info, nullptr);
    info->set_implementation(7);
    info->inplace() = true;
    info->set_target_engine(ZUN_NN_TARGET_ENGINE_IXO);
    zun_nn_shape_annotation annotation;
    annotation.order = {0, 2, 1};
    // Setting index 2 alone makes the list grow to 3 entries, with 0 and 1 left empty. The copy is
    // checked for the same gap.
    source->set_shape_annotation(2, annotation);
    // The port takes the tensor over, so nothing here deletes it. A clone that copied connections
    // would show it on input 0.
    source->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(
        zun_nn_factory::get()->create_tensor("x", ZUN_NN_FLOAT32, {1}, zun_nn_quant()));

    std::unique_ptr<zun_nn_node> copy(source->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type(), OP_NODE);
    EXPECT_EQ(copy->op_type(), CLAMP);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_INPUT), 3);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_OUTPUT), 2);
    EXPECT_EQ(copy->name(), "clamp_1");
    EXPECT_EQ(copy->host_name(), "clip_op");
    EXPECT_EQ(copy->id(), 42);
    EXPECT_EQ(copy->flags(), 0x30u);
    EXPECT_EQ(copy->version(), 204u);
    EXPECT_EQ(copy->get_original_op(), CLIP);
    EXPECT_FALSE(copy->compiler_generated());

    // A different pointer with equal contents means a real copy; with a shared pointer, two nodes
    // would own one record.
    auto* copied_record = dynamic_cast<zun_nn_clamp_properties*>(copy->properties());
    ASSERT_NE(copied_record, nullptr);
    EXPECT_NE(copied_record, record);
    EXPECT_TRUE(copied_record->quantization() == record->quantization());

    auto* copied_info = dynamic_cast<zun_nn_target_info_ixo*>(copy->target_info());
    ASSERT_NE(copied_info, nullptr);
    EXPECT_NE(copied_info, info);
    EXPECT_EQ(copied_info->get_implementation(), 7u);
    EXPECT_TRUE(copied_info->inplace());
    EXPECT_EQ(copied_info->get_target_engine(), ZUN_NN_TARGET_ENGINE_IXO);

    auto* copied_base = dynamic_cast<zun_nn_node_base*>(copy.get());
    ASSERT_NE(copied_base, nullptr);
    ASSERT_EQ(copied_base->shape_annotations().size(), 3u);
    EXPECT_TRUE(copied_base->shape_annotations()[0].order.empty());
    EXPECT_EQ(copied_base->shape_annotations()[2].order, annotation.order);

    // Each port must name the copy as its owner. One that still named the source would be left
    // with a dangling pointer once the source is gone.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, i), nullptr);
        EXPECT_EQ(copy->get_port(ZUN_NN_PORT_INPUT, i)->owner(), copy.get());
    }
}

// The sources are made with -1 for both counts, so the counts compared here come from the kind
// itself: an input node has no inputs and one output.
TEST(NodeClone, CoreKindsKeepTheirKind) {
    const zun_nn_node_type types[] = {INPUT_NODE, OUTPUT_NODE, CONSTANT_NODE, VARIABLE_NODE};
    for (zun_nn_node_type type : types) {
        std::unique_ptr<zun_nn_node> source(create(type, NOP, -1, -1));
        ASSERT_NE(source, nullptr);
        std::unique_ptr<zun_nn_node> copy(source->clone());
        ASSERT_NE(copy, nullptr) << type;
        // typeid reports the dynamic class only for an object of a polymorphic class. Applied to
        // the pointers it would compare static types, which are equal for any pair of nodes.
        const zun_nn_node& copied = *copy;
        const zun_nn_node& original = *source;
        EXPECT_EQ(typeid(copied), typeid(original));
        EXPECT_EQ(copy->port_count(ZUN_NN_PORT_INPUT), source->port_count(ZUN_NN_PORT_INPUT));
        EXPECT_EQ(copy->port_count(ZUN_NN_PORT_OUTPUT), source->port_count(ZUN_NN_PORT_OUTPUT));
    }
}

// Delay 4 and stride 2 both differ from the 1 and 1 of a fresh flow-control node, so a copy left
// with the default record would fail.
TEST(NodeClone, FlowControlKeepsItsStreamingParameters) {
    std::unique_ptr<zun_nn_node> source(create(OP_NODE, FLOW_CONTROL, -1, -1));
    ASSERT_NE(source, nullptr);
    auto* record = dynamic_cast<zun_nn_incremental_properties*>(source->properties());
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->set_delay(4), ZUN_NN_SUCCESS);
    ASSERT_EQ(record->set_stride(2), ZUN_NN_SUCCESS);
    std::unique_ptr<zun_nn_node> copy(source->clone());
    ASSERT_NE(copy, nullptr);
    auto* copied = dynamic_cast<zun_nn_incremental_properties*>(copy->properties());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, record);
    EXPECT_EQ(copied->delay(), 4);
    EXPECT_EQ(copied->stride(), 2);
}

// Unlike -1, zero is a real port count, and the clone must keep it instead of falling back to some
// default number of inputs.
TEST(NodeClone, GenericNodeWithoutPortsOnOneSide) {
    std::unique_ptr<zun_nn_node> source(create(OP_NODE, CONSTANT, 0, 2));
    ASSERT_NE(source, nullptr);
    std::unique_ptr<zun_nn_node> copy(source->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_INPUT), 0);
    EXPECT_EQ(copy->port_count(ZUN_NN_PORT_OUTPUT), 2);
}

// A part that is null on the source is not copied as null. The copy keeps the target information
// the factory gave it, while its properties stay null because a NOP node gets no record.
TEST(NodeClone, SourceWithoutRecordKeepsTheFactoryDefaults) {
    std::unique_ptr<zun_nn_node> source(create(OP_NODE, NOP, 1, 1));
    ASSERT_NE(source, nullptr);
    source->set_target_info(nullptr);
    std::unique_ptr<zun_nn_node> copy(source->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->properties(), nullptr);
    ASSERT_NE(dynamic_cast<zun_nn_target_info_ixo*>(copy->target_info()), nullptr);
}

// A clone is all or nothing: if the record cannot be copied, the caller gets null and not a node
// that lacks its record.
TEST(NodeClone, FailedRecordCloneGivesNull) {
    std::unique_ptr<zun_nn_node> source(create(OP_NODE, NOP, 1, 1));
    ASSERT_NE(source, nullptr);
    source->set_properties(new zun_nn_test_properties(3, /*clone_fails=*/true));
    EXPECT_EQ(source->clone(), nullptr);  // the half-made copy is deleted (checked by the leak sanitizer)
}

// A target annotation whose copy cannot be made.
class failing_target_info : public zun_nn_target_info {
public:
    // Null means failure here. The node clone must tell it apart from a source with no target
    // information, which still gives a usable copy.
    zun_nn_target_info* clone() const override { return nullptr; }
};

// This NOP source has no record, so the target information is the part that makes the clone fail.
TEST(NodeClone, FailedTargetInformationCloneGivesNull) {
    std::unique_ptr<zun_nn_node> source(create(OP_NODE, NOP, 1, 1));
    ASSERT_NE(source, nullptr);
    source->set_target_info(new failing_target_info());
    EXPECT_EQ(source->clone(), nullptr);
}

// The source is built directly, because the factory cannot make this type and operator, and the
// clone depends on the factory. init() is asserted first, so the null cannot be blamed on a source
// that failed to set up.
TEST(NodeClone, KindTheFactoryCannotMakeGivesNull) {
    zun_nn_test_node source(OP_NODE, PERMUTE, 1, 1);
    ASSERT_EQ(source.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(source.clone(), nullptr);
}

}  // namespace
