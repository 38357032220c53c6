/*
 * Turns IR tensors into hardware records through a lowering target and checks the flags, sizes,
 * types and quantization written, the inputs refused and who frees the result. The fixture
 * supplies a small node chain and one mapper shared by its targets. Creating a hardware tensor
 * looks in that mapper first and adds a record if none is there, while the other create calls hand
 * the record to the caller, which the tests hold in ixo_tensor_ptr. Many results are compared as
 * whole file images. The last tests cover the layer record and temporaries, which the target owns.
 */
#include "lowering/zun_nn_target_ixo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// The base target, with its subclass helpers opened up.
class open_target : public zun_nn_target_ixo {
public:
    using zun_nn_target_ixo::zun_nn_target_ixo;
    using zun_nn_target_ixo::cleanup;
    using zun_nn_target_ixo::create_layer;
    using zun_nn_target_ixo::keep_temporary;
    using zun_nn_target_ixo::write_layer;
};

// A layer kind for the layer helpers: header and an 8-byte body.
struct test_layer {
    // The header comes first so that a pointer to the layer is also a pointer to its header. It
    // takes 16 bytes, which makes the whole record 24.
    ixo_op_layer_offline header;
    uint8_t body[8];
};

// Copies the image into a string so that it can be compared directly with the bytes that
// record_fields builds.
std::string image_of(const ixo_tensor& record) {
    const ixo_tensor_image image = ixo_tensor_file_image(record);
    return std::string(image.begin(), image.end());
}

// The 80 bytes of a record file image, field by field.
struct record_fields {
    // The defaults describe a plain, unquantized record with no size, so a test sets just the
    // fields it expects to differ. The mantissa starts at 1, not 0, because that is what a record
    // without quantization carries.
    uint32_t flags = 0;
    uint32_t rank_word = 0;  // rank | roi_offset << 4 | roi_pad << 8
    uint16_t slice_stride = 0;
    uint16_t row_stride = 0;
    uint32_t dims_form = IXO_DIMS_FORM_PLAIN;
    std::vector<uint32_t> dims;  // up to five
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t type_word = 0;  // elem_bytes | data_type << 4 | alignment << 12
    uint8_t shift = 0;
    int32_t mantissa = 1;
    int16_t zero = 0;
    uint16_t qmin = 0;
    uint16_t qmax = 0;

    // Lays the fields out in file order: 24 bytes up to the dims form, 20 of dims, 4 of offset, 8
    // of zeros, 8 for size and type word, then 16 of quantization, 80 in all. The two 8-byte words
    // are zero even for a constant that has a data block in memory.
    std::string bytes() const {
        zun_le le;
        le.u64(0).u32(flags).u32(rank_word).u16(slice_stride).u16(row_stride).u32(dims_form);
        // Five dims are written whatever the rank, with zeros after the last one in use, so stale
        // dims in a record would show up as a mismatch.
        for (size_t i = 0; i < 5; ++i) {
            le.u32(i < dims.size() ? dims[i] : 0);
        }
        le.u32(offset).u64(0).u32(size).u32(type_word).u8(shift).u8(0).u8(0).u8(0);
        return le.i32(mantissa).i16(zero).u16(qmin).u16(qmax).u16(0).bytes;
    }
};

class TargetIxo : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(graph); }

    // Builds the target through the environment, which connects it to env.mapper. A test that
    // needs a target without a mapper constructs one directly instead.
    std::unique_ptr<open_target> target_on(const std::string& node, int index = 0) {
        return env.make_target<open_target>(*graph[node], index);
    }

    // The graph is declared before the environment, so it is destroyed after it and the nodes
    // outlive whatever the environment still holds.
    zun_test_graph graph = zun_test_chain();  // in -> a -> b -> out
    zun_test_lowering env;
};

// ---- the base slots ----

TEST_F(TargetIxo, BaseSlotsProduceNothing) {
    // Constructed directly, so no index has been assigned and get_index still gives -1.
    zun_nn_target_ixo target(*graph["a"], env.compiler);
    EXPECT_EQ(target.get_index(), -1);
    EXPECT_TRUE(target.can_generate_code());
    std::ostringstream code;
    EXPECT_EQ(target.generate_code(code), ZUN_NN_SUCCESS);
    EXPECT_TRUE(code.str().empty());
    // The list starts with one null entry, so a size of 1 after the call shows that nothing was
    // appended and nothing was cleared.
    std::vector<ixo_tensor*> list{nullptr};
    EXPECT_EQ(target.get_ixo_tensors(list, 15), ZUN_NN_SUCCESS);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(target.get_ixo_layer(), nullptr);
    EXPECT_EQ(target.process(), ZUN_NN_SUCCESS);
    // The base process step has no work to do but still moves the status to done.
    EXPECT_EQ(target.status(), zun_nn_target::STATUS_DONE);
    target.set_index(4);
    EXPECT_EQ(target.get_index(), 4);
}

TEST_F(TargetIxo, InterleaveFollowsTheCompileTarget) {
    auto target = target_on("a");
    // Of the values tried, just 2 asks for interleaving. The same target is queried after each
    // change, so the property has to be read at the time of the call and not cached at
    // construction.
    for (uint32_t value : {0u, 1u, 2u, 3u}) {
        ASSERT_EQ(env.compiler.set_property(IXO_CONFIG_TARGET, value), ZUN_NN_SUCCESS);
        EXPECT_EQ(target->require_interleave(), value == 2) << value;
    }
}

TEST_F(TargetIxo, PersistentFollowsTheFirstOutputTensor) {
    auto on_a = target_on("a");
    EXPECT_FALSE(on_a->is_persistent());
    // The flag is set on the IR tensor after the target was made, and the same target must see it.
    graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
    EXPECT_TRUE(on_a->is_persistent());
    // An output node has no output tensor.
    auto on_out = target_on("out");
    EXPECT_FALSE(on_out->is_persistent());
}

TEST_F(TargetIxo, ParentMeansTheOtherNodeConsumesThisOne) {
    auto a = target_on("a");
    auto b = target_on("b", 1);
    // The receiver is the parent and the argument the consumer: a feeds b, so a is the parent of
    // b. The relation does not hold in reverse, nor between a node and itself.
    EXPECT_TRUE(a->is_parent(*b));
    EXPECT_FALSE(b->is_parent(*a));
    EXPECT_FALSE(a->is_parent(*a));
}

// ---- record flags ----

struct flag_case {
    const char* name;
    // IR flags and record flags are separate bit sets. The value 0x4 marks a constant in the IR
    // but a buffer in a record, so the bits cannot be copied across.
    uint32_t ir;
    uint32_t record;
};

// GoogleTest calls this to print the parameter in a failure message, which would otherwise be a
// dump of raw bytes.
void PrintTo(const flag_case& c, std::ostream* os) { *os << c.name; }

class RecordFlags : public TargetIxo, public ::testing::WithParamInterface<flag_case> {};

// Constant and buffer exclude each other: IR bit 0x4 gives record bit 0x1, and without it the
// record gets 0x4. Persistent (0x10) adds 0x80 to a buffer but is dropped for a constant, so 0x10
// gives 0x84 while 0x14 gives 0x1. The format bits carry over for both kinds, as in 0x190, which
// becomes 0x18000084.
TEST_P(RecordFlags, FollowTheIrFlags) {
    const flag_case& c = GetParam();
    auto tensor = zun_test_ir_tensor("t", 1, ZUN_NN_FLOAT32, {4}, zun_nn_quant(), c.ir);
    EXPECT_EQ(target_on("a")->get_ixo_tensor_flag(*tensor), c.record);
}

INSTANTIATE_TEST_SUITE_P(
    TargetIxo, RecordFlags,
    ::testing::Values(flag_case{"activation", 0, 0x4}, flag_case{"graph_input", 0x1, 0x4},
                      flag_case{"variable_buffer", 0x20, 0x4}, flag_case{"persistent", 0x10, 0x84},
                      flag_case{"constant", 0x4, 0x1}, flag_case{"constant_persistent", 0x14, 0x1},
                      flag_case{"constant_interleaved", 0x44, 0x1000001},
                      flag_case{"persistent_tiled_sliced", 0x190, 0x18000084},
                      flag_case{"constant_all_formats", 0x1C4, 0x19000001}),
    zun_test_row_name());

// ---- records from IR tensors: file images ----

TEST_F(TargetIxo, BufferRecordOfABlockedQuantizedActivation) {
    auto tensor = zun_test_ir_tensor("act", 11, ZUN_NN_UINT8, {1, 16, 4, 4},
                                     zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, -128, false, false));
    // Sets up channel blocks of 8. The 16 channels fill two whole blocks, so the blocked form
    // needs no padding and the size stays 1 * 16 * 4 * 4 = 256 bytes.
    zun_test_channel_last_layout(*tensor, 8);
    tensor->storage().alignment = 16;
    tensor->storage().planned_offset = 0x400;
    auto target = target_on("a");

    // The mapper takes ownership of this record, so the test keeps a raw pointer and must not free
    // it.
    ixo_tensor* record = target->create_hw_tensor(tensor.get());

    ASSERT_NE(record, nullptr);
    record_fields expected;
    expected.flags = IXO_TENSOR_FLAG_BUFFER;
    expected.rank_word = 4;
    expected.dims_form = 0x823410;
    expected.dims = {1, 16, 4, 4};
    expected.offset = 0x400;
    expected.size = 256;
    expected.type_word = 1 | 2 << 4 | 16 << 12;
    // The scale is stored as mantissa * 2^-shift with the mantissa at 2^30: 2^30 * 2^-31 = 0.5.
    expected.shift = 31;
    expected.mantissa = 1 << 30;
    // The zero point has the opposite sign of the IR offset, so -128 becomes 128.
    expected.zero = 128;
    expected.qmax = 255;
    EXPECT_EQ(image_of(*record), expected.bytes());
    EXPECT_EQ(record->desc, &record->descriptor);
    EXPECT_EQ(record->data, nullptr);
    EXPECT_EQ(env.mapper.get_ixo_tensor(tensor.get()), record);
}

TEST_F(TargetIxo, ConstantRecordCopiesItsBytesFromTheTensorOffset) {
    auto tensor = zun_test_ir_tensor("w", 12, ZUN_NN_INT8, {2, 3}, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false),
                                     ZUN_NN_TENSOR_FLAG_CONSTANT);
    // The tensor's six bytes start at offset 2. The two 0xEE bytes in front lie outside it and
    // must not reach the record.
    std::vector<uint8_t> block{0xEE, 0xEE, 1, 2, 3, 4, 5, 0xFA};
    zun_test::borrow_storage(*tensor, block, 2, 6);
    tensor->storage().alignment = 0x10010;  // only the low 16 bits are kept
    auto target = target_on("a");

    // This call does not register the record with the mapper, so the caller has to free it.
    ixo_tensor_ptr record(target->create_ixo_tensor(tensor.get(), target->get_ixo_tensor_flag(*tensor), nullptr));

    ASSERT_NE(record, nullptr);
    record_fields expected;
    expected.flags = IXO_TENSOR_FLAG_CONSTANT;
    expected.rank_word = 2;
    expected.dims = {2, 3};
    expected.size = 6;
    expected.type_word = 1 | 3 << 4 | 0x10 << 12;
    // For a scale of 0.25 the mantissa stays at 2^30 and the shift grows by one compared with 0.5:
    // 2^30 * 2^-32 = 0.25.
    expected.shift = 32;
    expected.mantissa = 1 << 30;
    // The limits are 16-bit fields, so -128 is stored sign-extended as 0xFF80 and 127 as 0x007F.
    expected.qmin = 0xFF80;
    expected.qmax = 0x007F;
    EXPECT_EQ(image_of(*record), expected.bytes());
    ASSERT_NE(record->data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(record->data, record->data + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xFA}));
    EXPECT_NE(record->data, block.data() + 2);  // a copy, not the tensor's block
}

TEST_F(TargetIxo, UnquantizedScalarRecordHasRankOne) {
    auto tensor = zun_test_ir_tensor("s", 13, ZUN_NN_FLOAT32, {});
    // A tensor placed outside the pools has no usable planned offset, and the record shows this as
    // an offset with all bits set.
    tensor->storage().planned_offset = zun_nn_tensor_storage::PLANNED_OUTSIDE_POOLS;
    auto target = target_on("a");

    ixo_tensor_ptr record(target->create_ixo_tensor(tensor.get(), IXO_TENSOR_FLAG_BUFFER, nullptr));

    ASSERT_NE(record, nullptr);
    record_fields expected;
    expected.flags = IXO_TENSOR_FLAG_BUFFER;
    // A scalar has an empty shape, but its record gets one dim of 1, which keeps the size at one
    // element, 4 bytes.
    expected.rank_word = 1;
    expected.dims = {1};
    expected.offset = 0xFFFFFFFF;
    expected.size = 4;
    expected.type_word = 4 | 1 << 4;
    EXPECT_EQ(image_of(*record), expected.bytes());
}

TEST_F(TargetIxo, EmptyFourBitConstantRecordHasNoBytesButABlock) {
    auto target = target_on("a");
    // A 4-bit element counts as 0 whole bytes, so the size is 2 * 8 * 0 = 0. The constant flag
    // still yields a non-null data pointer, so code that tests data for null sees a constant here
    // too.
    ixo_tensor_ptr record(target->create_ixo_tensor_empty(IXO_TENSOR_FLAG_CONSTANT, IXO_DT_UINT4, {2, 8}, 8,
                                                          IXO_DIMS_FORM_PLAIN));
    ASSERT_NE(record, nullptr);
    record_fields expected;
    expected.flags = IXO_TENSOR_FLAG_CONSTANT;
    expected.rank_word = 2;
    expected.dims = {2, 8};
    expected.type_word = 0 | 15 << 4 | 8 << 12;
    EXPECT_EQ(image_of(*record), expected.bytes());
    EXPECT_NE(record->data, nullptr);
}

TEST_F(TargetIxo, TemplateQuantizationReplacesTheTensorsOwn) {
    auto tensor = zun_test_ir_tensor("q", 14, ZUN_NN_INT16, {3}, zun_nn_quant(ZUN_NN_QUANT_TF16, 0.5f, 4, true, false));
    auto target = target_on("a");
    ixo_tensor_ptr model(target->create_ixo_tensor_empty(0, IXO_DT_INT16, {3}, 8, IXO_DIMS_FORM_PLAIN));
    ASSERT_NE(model, nullptr);
    // These values differ from what the tensor's own scale of 0.5 and offset of 4 would give, so
    // the checks below can tell which source was used.
    ASSERT_EQ(target->set_ixo_tensor_quant(model.get(), 9, 12345, -6), ZUN_NN_SUCCESS);

    // The template supplies shift, mantissa and zero point. It is only read here, and the test
    // goes on owning both records.
    ixo_tensor_ptr record(target->create_ixo_tensor(tensor.get(), IXO_TENSOR_FLAG_BUFFER, model.get()));

    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->desc->shift, 9);
    EXPECT_EQ(record->desc->mantissa, 12345);
    EXPECT_EQ(record->desc->zero, -6);
    // The limits still come from the tensor.
    EXPECT_EQ(record->desc->qmin, 0x8000);
    EXPECT_EQ(record->desc->qmax, 0x7FFF);
}

TEST_F(TargetIxo, LimitsOnlyForNarrowTypes) {
    auto target = target_on("a");
    const std::pair<zun_nn_data_type, bool> cases[] = {
        {ZUN_NN_UINT16, false}, {ZUN_NN_INT32, false}, {ZUN_NN_INT8, true}, {ZUN_NN_INT16, true}, {ZUN_NN_INT4, true}};
    for (const auto& c : cases) {
        // Because the same limits go into each case, a difference in the record can come only from
        // the data type. Unsigned 16-bit and 32-bit elements get zeros in both fields, while the
        // 4-, 8- and 16-bit signed ones get 0xFF80 and 0x7F.
        zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);  // qmin -128, qmax 127 whatever the type
        auto tensor = zun_test_ir_tensor("t", 15, c.first, {2}, quant);
        ixo_tensor_ptr record(target->create_ixo_tensor(tensor.get(), IXO_TENSOR_FLAG_BUFFER, nullptr));
        ASSERT_NE(record, nullptr) << c.first;
        EXPECT_EQ(record->desc->qmin, c.second ? 0xFF80 : 0) << c.first;
        EXPECT_EQ(record->desc->qmax, c.second ? 0x7F : 0) << c.first;
    }
}

// ---- records from IR tensors: refusals ----

struct refusal_case {
    const char* name;
    // Starts from a tensor that is otherwise set up in full and breaks one property, so that each
    // row aims at a single refusal.
    std::function<void(zun_nn_tensor&)> spoil;
    const char* log;  // expected error text, or ""
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class RecordRefusals : public TargetIxo, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(RecordRefusals, LeaveNoRecord) {
    const refusal_case& c = GetParam();
    auto tensor = zun_test_ir_tensor("t", 21, ZUN_NN_UINT8, {1, 16, 2, 2},
                                     zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, false, false));
    c.spoil(*tensor);
    auto target = target_on("a");
    // A non-null start value, so the null check below passes only if the call really returned
    // null.
    ixo_tensor* record = reinterpret_cast<ixo_tensor*>(1);
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        // The flags are computed after the tensor was spoiled, so a row that turns it into a
        // constant takes the constant path.
        record = target->create_ixo_tensor(tensor.get(), target->get_ixo_tensor_flag(*tensor), nullptr);
    });
    EXPECT_EQ(record, nullptr);
    // Rows that give no expected text are checked for the null result alone, whether or not
    // something was logged.
    if (*c.log != '\0') {
        EXPECT_TRUE(zun_test::has_text(log, c.log)) << log;
    }
}

// Turns on per-channel quantization without adding parameters for the channels.
void per_channel_without_channels(zun_nn_tensor& t) { t.quantization().per_channel = true; }

INSTANTIATE_TEST_SUITE_P(
    TargetIxo, RecordRefusals,
    ::testing::Values(
        refusal_case{"double_type", [](zun_nn_tensor& t) { t.set_data_type(ZUN_NN_DOUBLE); },
                     "Tried to convert invalid ZUN datatype to iXO!"},
        refusal_case{"nan_scale", [](zun_nn_tensor& t) { t.quantization().encoding.scale = NAN; },
                     "Invalid quantization scale"},
        refusal_case{"per_channel_without_channels", per_channel_without_channels, ""},
        refusal_case{"layout_shorter_than_shape", [](zun_nn_tensor& t) { t.storage().layout.order = {0, 1}; },
                     "Shape dims does not match layout dims for ZUN tensor t!"},
        refusal_case{"six_dims",
                     [](zun_nn_tensor& t) {
                         t.shape() = {1, 1, 1, 1, 1, 1};
                         // The layout order grows along with the shape. With a shorter order the
                         // length mismatch would be reported first, and the rank limit of five
                         // would not be reached.
                         t.storage().layout.order = {0, 1, 2, 3, 4, 5};
                     },
                     "Not support! ndim 6 is greater than max rank 5 !"},
        refusal_case{"blocked_12_channels",
                     [](zun_nn_tensor& t) {
                         // Twelve channels leave the second block of 8 half empty (12 = 8 + 4),
                         // and such a blocked layout is refused.
                         t.shape() = {1, 12, 2, 2};
                         zun_test_channel_last_layout(t, 8);
                     },
                     ""},
        refusal_case{"constant_without_data",
                     [](zun_nn_tensor& t) {
                         t.flag() = ZUN_NN_TENSOR_FLAG_CONSTANT;
                         t.free_storage();
                     },
                     ""},
        refusal_case{"constant_of_no_bytes",
                     [](zun_nn_tensor& t) {
                         t.flag() = ZUN_NN_TENSOR_FLAG_CONSTANT;
                         // A constant tensor must bring at least one byte. This differs from
                         // create_ixo_tensor_empty, which accepts a constant whose computed size
                         // is 0.
                         t.storage().byte_size = 0;
                     },
                     ""}),
    zun_test_row_name());

TEST_F(TargetIxo, NullTensorGivesNoRecord) {
    auto target = target_on("a");
    // Null is answered with null by each of the three calls, so a missing tensor can be passed on
    // without a check of its own.
    EXPECT_EQ(target->create_ixo_tensor(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(target->create_hw_tensor(nullptr), nullptr);
    EXPECT_EQ(target->map_tensor(nullptr), nullptr);
}

// ---- records through the mapper ----

TEST_F(TargetIxo, HardwareTensorIsMadeOnceAndSharedByItsConsumer) {
    zun_nn_tensor* edge = graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // A tensor whose layout order and shape differ in length is refused, so the edge is given a
    // layout for its two dims first.
    edge->storage().layout.set_default(2);
    auto producer = target_on("a");
    auto consumer = target_on("b", 1);

    // The first request makes the record and adds it to the mapper. Later requests, from this
    // target or from the consumer, find it there and return the same pointer, which is why
    // add_calls stays at 1.
    ixo_tensor* made = producer->create_hw_tensor(edge);

    ASSERT_NE(made, nullptr);
    EXPECT_EQ(producer->create_hw_tensor(edge), made);
    EXPECT_EQ(consumer->create_hw_tensor(graph["b"]->get_tensor(ZUN_NN_PORT_INPUT, 0)), made);
    EXPECT_EQ(consumer->map_tensor(edge), made);
    EXPECT_EQ(env.mapper.add_calls(), 1);
    EXPECT_EQ(env.mapper.size(), 1u);
    EXPECT_EQ(made->flags, IXO_TENSOR_FLAG_BUFFER);
}

TEST_F(TargetIxo, HardwareTensorFailuresAreLoggedAndLeaveNothing) {
    auto tensor = zun_test_ir_tensor("act", 31, ZUN_NN_FLOAT32, {4});
    auto target = target_on("a");

    // No mapper.
    zun_nn_target_ixo unmapped(*graph["a"], env.compiler);
    std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                       [&] { EXPECT_EQ(unmapped.create_hw_tensor(tensor.get()), nullptr); });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create ixo tensor: act")) << log;

    // A record that cannot be made.
    tensor->set_data_type(ZUN_NN_UINT64);
    log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                           [&] { EXPECT_EQ(target->create_hw_tensor(tensor.get()), nullptr); });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create ixo tensor: act")) << log;

    // A record the mapper refuses is freed, not left to anyone.
    tensor->set_data_type(ZUN_NN_FLOAT32);
    // The tensor itself is valid again at this point, so the failure comes from the mapper's
    // refusal and not from building the record.
    env.mapper.refuse_adds(true);
    EXPECT_EQ(target->create_hw_tensor(tensor.get()), nullptr);
    EXPECT_EQ(env.mapper.size(), 0u);

    // An id mapped to no record.
    env.mapper.refuse_adds(false);
    // A mapped null counts as a failure. The target reports it and does not put a new record in
    // its place.
    ASSERT_EQ(env.mapper.add(tensor.get(), nullptr), ZUN_NN_SUCCESS);
    log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                           [&] { EXPECT_EQ(target->create_hw_tensor(tensor.get()), nullptr); });
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create ixo tensor: act")) << log;
}

// A layout without a dims form (16-bit elements in channel blocks of 8) is
// named with the reason, after which the layer cannot be written.
TEST_F(TargetIxo, LayoutWithoutDimsFormSaysWhy) {
    // Eight channels fill exactly one block of 8, so the channel count is not the obstacle. The
    // combination of that block size with 16-bit elements is, since 8-bit elements in blocks of 8
    // do have a form.
    auto tensor = zun_test_ir_tensor("act", 32, ZUN_NN_INT16, {1, 8, 1, 1});
    zun_nn_data_layout& layout = tensor->storage().layout;
    layout.order = {0, 3, 2, 1};
    layout.channel_block = 8;
    layout.element_bits = 16;
    auto target = target_on("a");
    // Two messages are expected from one call: the specific reason first, then the general failure
    // that names the tensor.
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                             [&] { EXPECT_EQ(target->create_hw_tensor(tensor.get()), nullptr); });
    EXPECT_TRUE(zun_test::has_text(log, "Tensor act: the model format has no dims form for its layout (order 0 3 2 "
                                        "1, channel block 8, 16-bit elements, 8 channels)"))
        << log;
    EXPECT_TRUE(zun_test::has_text(log, "Failed to create ixo tensor: act")) << log;
    EXPECT_EQ(env.mapper.size(), 0u);
}

TEST_F(TargetIxo, ReplaceFreesTheOldRecordOnlyWhenTheMapperTookTheNewOne) {
    auto tensor = zun_test_ir_tensor("act", 41, ZUN_NN_FLOAT32, {4});
    auto target = target_on("a");
    ixo_tensor* first = target->create_hw_tensor(tensor.get());
    ASSERT_NE(first, nullptr);

    // The record it already holds: nothing happens.
    EXPECT_EQ(target->replace_tensor(tensor.get(), first), ZUN_NN_SUCCESS);
    EXPECT_EQ(env.mapper.replace_calls(), 0);
    EXPECT_EQ(env.mapper.get_ixo_tensor(tensor.get()), first);

    // A refused replacement keeps the old record alive and mapped.
    ixo_tensor_ptr second(target->create_ixo_tensor_empty_like(first, IXO_TENSOR_FLAG_BUFFER));
    ASSERT_NE(second, nullptr);
    env.mapper.refuse_replaces(true);
    EXPECT_EQ(target->replace_tensor(tensor.get(), second.get()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(env.mapper.get_ixo_tensor(tensor.get()), first);
    // Reads through the old record to show that it is still alive; a sanitizer run would report
    // the access if it had been freed.
    EXPECT_EQ(first->desc, &first->descriptor);

    // Accepted: the mapper holds the new record, the old one is freed (the
    // sanitizer reports it otherwise, or a double free at the mapper's end).
    env.mapper.refuse_replaces(false);
    EXPECT_EQ(target->replace_tensor(tensor.get(), second.get()), ZUN_NN_SUCCESS);
    // The mapper owns the new record now, so release gives up the test's claim and prevents a
    // second free. The pointer in first is dangling from here on.
    EXPECT_EQ(env.mapper.get_ixo_tensor(tensor.get()), second.release());
}

TEST_F(TargetIxo, ReplaceNeedsAMapperThatHoldsARecord) {
    auto tensor = zun_test_ir_tensor("act", 42, ZUN_NN_FLOAT32, {4});
    auto target = target_on("a");
    // This record is never registered, so the mapper has nothing to replace for the tensor. Both
    // attempts fail before the mapper's replace is called, and the record stays with the test.
    ixo_tensor_ptr record(target->create_ixo_tensor(tensor.get(), IXO_TENSOR_FLAG_BUFFER, nullptr));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(target->replace_tensor(tensor.get(), record.get()), ZUN_NN_ERR_INVALID);
    zun_nn_target_ixo unmapped(*graph["a"], env.compiler);
    EXPECT_EQ(unmapped.replace_tensor(tensor.get(), record.get()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(env.mapper.replace_calls(), 0);
}

// ---- explicitly made records ----

TEST_F(TargetIxo, EmptyRecordSizesTypesAndBlocks) {
    auto target = target_on("a");
    // The size is 2 * 3 elements of 2 bytes, 12 in all. The alignment keeps its low 16 bits, so
    // 0x10010 becomes 0x10. A buffer gets no data block.
    ixo_tensor_ptr buffer(target->create_ixo_tensor_empty(IXO_TENSOR_FLAG_BUFFER, IXO_DT_INT16, {2, 3}, 0x10010,
                                                          IXO_DIMS_FORM_CHANNEL_INNERMOST));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->desc->size, 12u);
    EXPECT_EQ(buffer->desc->elem_bytes, 2u);
    EXPECT_EQ(buffer->desc->data_type, IXO_DT_INT16);
    EXPECT_EQ(buffer->desc->alignment, 0x10u);
    EXPECT_EQ(buffer->desc->mantissa, 1);
    EXPECT_EQ(buffer->dims_form, IXO_DIMS_FORM_CHANNEL_INNERMOST);
    EXPECT_EQ(buffer->data, nullptr);

    // A constant does get a block, here 5 * 4 = 20 bytes, and it starts out zeroed so that
    // unpopulated data is still defined.
    ixo_tensor_ptr table(target->create_ixo_tensor_empty(IXO_TENSOR_FLAG_CONSTANT, IXO_DT_INT32, {5}, 8, 0));
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(table->data, table->data + 20), std::vector<uint8_t>(20, 0));

    // The largest size that fits 32 bits, and the first that does not.
    ixo_tensor_ptr large(target->create_ixo_tensor_empty(0, IXO_DT_UINT8, {65536, 65535}, 8, 0));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->desc->size, 0xFFFF0000u);
    EXPECT_EQ(target->create_ixo_tensor_empty(0, IXO_DT_UINT8, {65536, 65536}, 8, 0), nullptr);
    // Here the element count, 2^31, fits in 32 bits, but at 4 bytes each the size is 2^33. The
    // limit therefore has to apply to bytes and not just to elements.
    EXPECT_EQ(target->create_ixo_tensor_empty(0, IXO_DT_FLOAT32, {65536, 16384, 1, 1, 2}, 8, 0), nullptr);
    EXPECT_EQ(target->create_ixo_tensor_empty(0, IXO_DT_UINT8, {1, 1, 1, 1, 1, 1}, 8, 0), nullptr);
    EXPECT_EQ(target->create_ixo_tensor_empty(0, IXO_DT_UINT8, {4, -1}, 8, 0), nullptr);
}

TEST_F(TargetIxo, EmptyLikeTakesTypeDimsAndFormWithAlignmentEight) {
    auto target = target_on("a");
    ixo_tensor_ptr source(target->create_ixo_tensor_empty(IXO_TENSOR_FLAG_BUFFER, IXO_DT_INT16, {1, 4, 2, 2}, 32,
                                                          IXO_DIMS_FORM_CHANNEL_BLOCK_4));
    ASSERT_NE(source, nullptr);
    // The flags come from the argument and the alignment is reset to 8, so neither the source's
    // buffer flag nor its 32 carries over.
    ixo_tensor_ptr like(target->create_ixo_tensor_empty_like(source.get(), IXO_TENSOR_FLAG_CONSTANT));
    ASSERT_NE(like, nullptr);
    record_fields expected;
    expected.flags = IXO_TENSOR_FLAG_CONSTANT;
    expected.rank_word = 4;
    expected.dims_form = IXO_DIMS_FORM_CHANNEL_BLOCK_4;
    expected.dims = {1, 4, 2, 2};
    // 1 * 4 * 2 * 2 elements of 2 bytes make 32 bytes, the same as the source.
    expected.size = 32;
    expected.type_word = 2 | 5 << 4 | 8 << 12;
    EXPECT_EQ(image_of(*like), expected.bytes());
    EXPECT_NE(like->data, nullptr);
    EXPECT_EQ(target->create_ixo_tensor_empty_like(nullptr, 0), nullptr);
}

// ---- editing records ----

class RecordEdits : public TargetIxo {
protected:
    // Gives each test a fresh constant of six 16-bit elements with a 12-byte block. The base setup
    // runs first because the target needs the graph.
    void SetUp() override {
        TargetIxo::SetUp();
        target = target_on("a");
        record.reset(target->create_ixo_tensor_empty(IXO_TENSOR_FLAG_CONSTANT, IXO_DT_INT16, {2, 3}, 8, 0));
        ASSERT_NE(record, nullptr);
    }

    std::unique_ptr<open_target> target;
    // Stays outside the mapper, so this pointer frees it.
    ixo_tensor_ptr record;
};

TEST_F(RecordEdits, DataMustMatchTheElementsAndFitTheBlock) {
    const std::vector<int16_t> values{1, -2, 3, -4, 5, -6};
    EXPECT_EQ(target->populate_ixo_tensor_data(record.get(), values.data(), 12), ZUN_NN_SUCCESS);
    EXPECT_EQ(std::memcmp(record->data, values.data(), 12), 0);

    // Ten bytes would fit the block, but six elements of 2 bytes need exactly 12, so a partial
    // fill is refused.
    EXPECT_EQ(target->populate_ixo_tensor_data(record.get(), values.data(), 10), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->populate_ixo_tensor_data(record.get(), nullptr, 12), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->populate_ixo_tensor_data(nullptr, values.data(), 12), ZUN_NN_ERR_INVALID);
    // A shape grown after creation does not grow the block.
    ASSERT_EQ(target->set_ixo_tensor_shape(record.get(), {2, 4}), ZUN_NN_SUCCESS);
    const std::vector<int16_t> more(8, 7);
    EXPECT_EQ(target->populate_ixo_tensor_data(record.get(), more.data(), 16), ZUN_NN_ERR_INVALID);
    // The refused call must not have written a part of its data, so the earlier values are still
    // there.
    EXPECT_EQ(std::memcmp(record->data, values.data(), 12), 0);
    // No block at all.
    ixo_tensor_ptr buffer(target->create_ixo_tensor_empty(IXO_TENSOR_FLAG_BUFFER, IXO_DT_INT16, {2, 3}, 8, 0));
    EXPECT_EQ(target->populate_ixo_tensor_data(buffer.get(), values.data(), 12), ZUN_NN_ERR_INVALID);
    // No descriptor.
    record->desc = nullptr;
    EXPECT_EQ(target->populate_ixo_tensor_data(record.get(), values.data(), 12), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->set_ixo_tensor_dt(record.get(), IXO_DT_INT8), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->set_ixo_tensor_shape(record.get(), {1}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->set_ixo_tensor_quant(record.get(), 1, 1, 1), ZUN_NN_ERR_INVALID);
    // Restores the link to the record's own descriptor before the fixture frees the record.
    record->desc = &record->descriptor;
}

TEST_F(RecordEdits, TypeChangeKeepsTheSize) {
    EXPECT_EQ(target->set_ixo_tensor_dt(record.get(), IXO_DT_INT4), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->desc->data_type, IXO_DT_INT4);
    EXPECT_EQ(record->desc->elem_bytes, 0u);
    // The element width follows the type, 0 for 4-bit and 8 for 64-bit, but the size stays at the
    // 12 bytes set on creation. Six 64-bit elements would take 48, so size and type can disagree
    // after this call.
    EXPECT_EQ(record->desc->size, 12u);
    EXPECT_EQ(target->set_ixo_tensor_dt(record.get(), IXO_DT_INT64), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->desc->elem_bytes, 8u);
    EXPECT_EQ(record->desc->size, 12u);
}

TEST_F(RecordEdits, ShapeClearsOldDimsAndRefusesSix) {
    // A longer shape goes in first, so that the 2 and 9 in the last places have to be cleared when
    // the shorter one follows.
    ASSERT_EQ(target->set_ixo_tensor_shape(record.get(), {7, 1, 2, 9}), ZUN_NN_SUCCESS);
    ASSERT_EQ(target->set_ixo_tensor_shape(record.get(), {5, 6}), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->rank, 2u);
    EXPECT_EQ(std::vector<uint32_t>(record->dims, record->dims + 5), (std::vector<uint32_t>{5, 6, 0, 0, 0}));
    // Like the type change, a new shape leaves the size alone: 5 * 6 elements of 2 bytes would be
    // 60, but it remains 12.
    EXPECT_EQ(record->desc->size, 12u);
    // The rank is checked before anything is written, so the refused call leaves rank and dims as
    // they were.
    EXPECT_EQ(target->set_ixo_tensor_shape(record.get(), {1, 2, 3, 4, 5, 6}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(record->rank, 2u);
    EXPECT_EQ(std::vector<uint32_t>(record->dims, record->dims + 5), (std::vector<uint32_t>{5, 6, 0, 0, 0}));
}

TEST_F(RecordEdits, QuantFlagsAndFormKeepTheirLowBits) {
    // The shift keeps 8 bits, so 0x1FF becomes 0xFF. The zero point keeps 16 and is read as
    // signed, so 0x18001 becomes 0x8001, which is -32767.
    EXPECT_EQ(target->set_ixo_tensor_quant(record.get(), 0x1FF, -7, 0x18001), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->desc->shift, 0xFF);
    EXPECT_EQ(record->desc->mantissa, -7);
    EXPECT_EQ(record->desc->zero, -32767);

    // The last argument chooses between adding and replacing: false ORs the bits into the existing
    // flags, true discards the old flags first.
    EXPECT_EQ(target->set_ixo_tensor_flags(record.get(), IXO_TENSOR_FLAG_PERSISTENT, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->flags, IXO_TENSOR_FLAG_CONSTANT | IXO_TENSOR_FLAG_PERSISTENT);
    EXPECT_EQ(target->set_ixo_tensor_flags(record.get(), IXO_TENSOR_FLAG_BUFFER, true), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->flags, IXO_TENSOR_FLAG_BUFFER);

    EXPECT_EQ(target->set_ixo_tensor_dims_form(record.get(), 0x34210), ZUN_NN_SUCCESS);
    EXPECT_EQ(record->dims_form, 0x34210u);

    EXPECT_EQ(target->set_ixo_tensor_flags(nullptr, 1, true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->set_ixo_tensor_dims_form(nullptr, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->set_ixo_tensor_quant(nullptr, 1, 1, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->set_ixo_tensor_dt(nullptr, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target->set_ixo_tensor_shape(nullptr, {1}), ZUN_NN_ERR_INVALID);
}

// ---- what subclasses share: layer record and temporaries ----

TEST_F(TargetIxo, LayerRecordIsOwnedAndWrittenToItsSize) {
    auto target = target_on("a");
    std::ostringstream none;
    // Writing before a layer exists is an error and not an empty success.
    EXPECT_EQ(target->write_layer(none), ZUN_NN_ERR_INVALID);

    ASSERT_NE(target->create_layer<test_layer>(), nullptr);
    test_layer* layer = target->create_layer<test_layer>();  // the first one is freed
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(target->get_ixo_layer(), &layer->header);
    // A new layer starts with size 0. Its maker has to set the size, because write_layer takes the
    // number of bytes to write from there.
    EXPECT_EQ(layer->header.size, 0u);
    layer->header.op_code = IXO_OP_RELU;
    layer->header.size = sizeof(test_layer);
    layer->body[7] = 0x5C;

    std::ostringstream code;
    EXPECT_EQ(target->write_layer(code), ZUN_NN_SUCCESS);
    // The zeros in the middle are fields the test never set, so the record must start out zeroed.
    // In little-endian order 0x5C, the top byte of the last word, lands at the very end, where
    // body[7] is.
    EXPECT_EQ(code.str(), zun_le().u32(2).u32(24).u32(0).u32(0).u64(0x5C00000000000000ull).bytes);

    // A size beyond the record is refused rather than read past it.
    layer->header.size = 32;
    std::ostringstream too_long;
    EXPECT_EQ(target->write_layer(too_long), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(too_long.str().empty());

    std::ostringstream failed;
    failed.setstate(std::ios::badbit);
    // A size of 16 covers just the header and is valid for this record, so the error can come only
    // from the failed stream. That keeps ZUN_NN_ERR_IO distinct from the refusal of a bad size.
    layer->header.size = 16;
    EXPECT_EQ(target->write_layer(failed), ZUN_NN_ERR_IO);

    // Cleanup drops the layer early, and the getter must return null afterwards and not a stale
    // pointer.
    target->cleanup();
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

TEST_F(TargetIxo, TemporariesDieWithTheTarget) {
    auto target = target_on("a");
    // The constant flag gives the temporary a data block of 16 * 4 = 64 bytes, so the block has to
    // be freed along with the record.
    ixo_tensor* temp = target->create_ixo_tensor_empty(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY |
                                                           IXO_TENSOR_FLAG_CONSTANT,
                                                       IXO_DT_INT32, {16}, 8, 0);
    ASSERT_NE(temp, nullptr);
    // The target takes ownership and returns the same pointer, so a create call can be wrapped
    // directly. Null passes through, which lets a failed creation be handed over unchecked. The
    // test must not free temp itself.
    EXPECT_EQ(target->keep_temporary(temp), temp);
    EXPECT_EQ(target->keep_temporary(nullptr), nullptr);
    // Temporaries are not registered with the mapper, so the target alone is responsible for
    // freeing them.
    EXPECT_EQ(env.mapper.size(), 0u);
    // The leak checker fails the run if the target does not free it.
}

}  // namespace
