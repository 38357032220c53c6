// The numeric check compares each graph output as the host reads it: the
// bytes the graph after the stages writes for the output, on that graph's
// type and record, read on the type and record the host declared. A
// pass-through layer that leaves its input's record on a graph output is
// named even where nothing saturates; inside the network a tensor may lie
// on a record of the stages' own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;

// --- The reading itself -----------------------------------------------------

// A per-tensor record of `scale` and `offset` (the negated zero point) of
// `bits`, signed or not.
zun_nn_quant record(float scale, int offset, int bits = 8, bool is_signed = true) {
    return zun_nn_quant(zun_nn_quant::get_quant_type(bits), scale, offset, is_signed, false);
}

struct reading_row {
    const char* name;
    zun_nn_data_type written_type;
    zun_nn_quant written;
    zun_nn_data_type declared_type;
    zun_nn_quant declared;
    std::vector<double> staged;  // the values on the written record
    std::vector<double> read;    // as the host reads them, worked by hand
};
void PrintTo(const reading_row& row, std::ostream* os) { *os << row.name; }

class DeclaredOutputReadingTest : public ::testing::TestWithParam<reading_row> {};

TEST_P(DeclaredOutputReadingTest, ReadsTheWrittenBytesOnTheDeclaredRecord) {
    const reading_row& row = GetParam();
    const zun_nn_tensor_shape shape{1, static_cast<int32_t>(row.staged.size())};
    const zun_test::tensor_ptr written = zun_test::make_empty_tensor(row.written_type, shape, row.written);
    const zun_test::tensor_ptr declared = zun_test::make_empty_tensor(row.declared_type, shape, row.declared);
    ASSERT_NE(written, nullptr);
    ASSERT_NE(declared, nullptr);
    const evaluator::values read = zun_test_numeric_oracle::as_declared(*written, *declared, row.staged);
    ASSERT_EQ(read.size(), row.read.size());
    for (size_t i = 0; i < read.size(); ++i) {
        if (std::isnan(row.read[i])) {
            EXPECT_TRUE(std::isnan(read[i])) << "element " << i << ": " << read[i];
        } else {
            EXPECT_NEAR(read[i], row.read[i], 1e-6) << "element " << i;
        }
    }
}

const double kNan = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Rows, DeclaredOutputReadingTest,
    ::testing::Values(
        // Onto a coarser record: -1.0 is -20 steps of 0.05, read on 0.1 as
        // -2.0; 0.35 is 7 steps, read as 0.7.
        reading_row{"CoarserRecord", ZUN_NN_INT8, record(0.05f, 0), ZUN_NN_INT8, record(0.1f, 0), {-1.0, 0.35},
                    {-2.0, 0.7}},
        // Onto a finer record: 1.0 is 20 steps of 0.05, read on 0.0125 as
        // 0.25, a quarter.
        reading_row{"FinerRecord", ZUN_NN_INT8, record(0.05f, 0), ZUN_NN_INT8, record(0.0125f, 0), {1.0, -0.5},
                    {0.25, -0.125}},
        // Offsets: 0.5 on 0.0125, offset -5 is stored as 45 ((45 - 5) x
        // 0.0125), read on 0.003125, offset -5 as (45 - 5) x 0.003125 =
        // 0.125; -0.0625 is stored as 0, read as -0.015625.
        reading_row{"FinerRecordWithAnOffset", ZUN_NN_INT8, record(0.0125f, -5), ZUN_NN_INT8, record(0.003125f, -5),
                    {0.5, -0.0625}, {0.125, -0.015625}},
        // An INT8 output the host declared without a record takes the
        // stages' (a pool's output takes its input's step): -4.1 on 0.05
        // is read as it is, not as the integer -82.
        reading_row{"DeclaredWithoutARecord", ZUN_NN_INT8, record(0.05f, 0), ZUN_NN_INT8, zun_nn_quant(), {-4.1},
                    {-4.1}},
        // Declared FLOAT32 where the graph writes INT8 on 0.05: -1.0 is the
        // byte EC of -20, and the host's one float holds four bytes.
        reading_row{"FloatDeclaredReadPastIntegerBytes", ZUN_NN_INT8, record(0.05f, 0), ZUN_NN_FLOAT32, zun_nn_quant(),
                    {-1.0}, {kNan}},
        // One record: the values as they are, even off the grid.
        reading_row{"SameRecord", ZUN_NN_INT8, record(0.05f, 0), ZUN_NN_INT8, record(0.05f, 0), {-1.0, 0.123},
                    {-1.0, 0.123}},
        // Written as INT16 on 0.05, read as INT8 on 0.05: -1.0 and 0 are
        // stored as -20 and 0, the bytes EC FF 00 00; the host's two
        // elements are the bytes EC (-20, -1.0) and FF (-1, -0.05).
        reading_row{"WiderTypeReadAsItsBytes", ZUN_NN_INT16, record(0.05f, 0, 16), ZUN_NN_INT8, record(0.05f, 0),
                    {-1.0, 0.0}, {-1.0, -0.05}},
        // Written as INT8 on 0.05, read as INT16 on 0.05: -1.0 and 0.05 are
        // the bytes EC 01; the host's first element is 0x01EC = 492 (24.6),
        // its second lies past the bytes written.
        reading_row{"NarrowerTypeReadPastItsBytes", ZUN_NN_INT8, record(0.05f, 0), ZUN_NN_INT16,
                    record(0.05f, 0, 16), {-1.0, 0.05}, {24.6, kNan}},
        // Written as UINT8 on 0.05 of zero point 128 (offset -128), read as
        // INT8 on 0.05: 1.0 is stored as 148, the byte 0x94, -108 as INT8
        // (-5.4); 0 is stored as 128, 0x80, -128 (-6.4).
        reading_row{"UnsignedBytesReadAsSigned", ZUN_NN_UINT8, record(0.05f, -128, 8, false), ZUN_NN_INT8,
                    record(0.05f, 0), {1.0, 0.0}, {-5.4, -6.4}}),
    ::testing::PrintToStringParamName());

TEST(DeclaredOutputStepTest, AStepOfTheWrittenGridIsAStepOfTheDeclaredOne) {
    const zun_nn_tensor_shape shape{1, 4};
    const zun_test::tensor_ptr on_5 = zun_test::make_empty_tensor(ZUN_NN_INT8, shape, record(0.05f, 0));
    const zun_test::tensor_ptr on_10 = zun_test::make_empty_tensor(ZUN_NN_INT8, shape, record(0.1f, 0));
    const zun_test::tensor_ptr on_125 = zun_test::make_empty_tensor(ZUN_NN_INT8, shape, record(0.0125f, 0));
    const zun_test::tensor_ptr real = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, shape);
    // A carried step of 0.05 written on 0.05: one integer, 0.1 on 0.1 and
    // 0.0125 on 0.0125; a carried 0.2 (four integers) is 0.4 on 0.1.
    EXPECT_NEAR(zun_test_numeric_oracle::declared_step(*on_5, *on_10, 0.05), 0.1, 1e-7);
    EXPECT_NEAR(zun_test_numeric_oracle::declared_step(*on_5, *on_125, 0.05), 0.0125, 1e-8);
    EXPECT_NEAR(zun_test_numeric_oracle::declared_step(*on_5, *on_10, 0.2), 0.4, 1e-7);
    // One record: the carried step as it is; float on either side: none.
    EXPECT_EQ(zun_test_numeric_oracle::declared_step(*on_5, *on_5, 0.2), 0.2);
    EXPECT_EQ(zun_test_numeric_oracle::declared_step(*real, *on_10, 0.0), 0.0);
    EXPECT_EQ(zun_test_numeric_oracle::declared_step(*on_10, *real, 0.1), 0.0);
}

// --- The check on staged graphs ---------------------------------------------

// The tensor of `name` a node of `graph` makes; null where none does.
const zun_nn_tensor* made_tensor(const zun_nn_graph& graph, const std::string& name) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (t != nullptr && t->name() == name) return t;
        }
    }
    return nullptr;
}

class DeclaredOutputCheckTest : public brem_test::staged_graph_test {
protected:
    // Reads tests/data/float-data/<name>.json and stages it with the file's
    // configuration.
    void stage_file(const std::string& name) {
        const zun_test_host_records_file file =
            zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/float-data/" + name + ".json");
        ASSERT_EQ(file.error(), "") << name;
        ASSERT_NO_FATAL_FAILURE(stage(file.host_ops(), file.config()));
    }
    // A fault planted after the stages: the tensor graph output `output`
    // writes takes the record of the host's tensor `source` (the record a
    // pass-through layer keeps), whatever the stages gave it.
    void leave_on_record_of(const std::string& output, const std::string& source) {
        const zun_nn_tensor* kept = made_tensor(*mGenerated, source);
        ASSERT_NE(kept, nullptr) << source;
        zun_nn_node_list outputs;
        staged().get_output_nodes(outputs);
        bool planted = false;
        for (zun_nn_node* node : outputs) {
            zun_nn_tensor* written = node->name() == output ? node->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
            if (written != nullptr) {
                written->quantization() = kept->quantization();
                planted = true;
            }
        }
        ASSERT_TRUE(planted) << output;
    }
};

// A MAX_POOL 1x1 of stride 1 without padding: each value as it is.
host_op pool_1x1(const host_tensor& in, const host_tensor& out) {
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "maxpool_2", in, out);
    pool.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    return pool;
}

// FLOAT32 x [1, 2, 2, 4] -> CONVERT onto INT8 0.05 (t2) -> MAX_POOL 1x1 ->
// t3 INT8 on `scale`, a graph output; version 0 (the float-data pipeline).
std::vector<host_op> pool_of_a_conversion(float scale) {
    const host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 2, 4});
    const host_tensor t2 = brem_test::grid(2, "t2", {1, 2, 2, 4}, 0.05f);
    const host_tensor t3 = brem_test::grid(3, "t3", {1, 2, 2, 4}, scale);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", x, t2);
    convert.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(x), convert, pool_1x1(t2, t3), brem_test::graph_output(t3)};
}

// INT8 x [1, 2, 2, 4] on 0.05 -> MAX_POOL 1x1 -> t3 INT8 on 0.1, a graph
// output; version 4 (the fixed-point pipeline).
std::vector<host_op> pool_onto_a_coarser_record() {
    const host_tensor x = brem_test::grid(1, "x", {1, 2, 2, 4}, 0.05f);
    const host_tensor t3 = brem_test::grid(3, "t3", {1, 2, 2, 4}, 0.1f);
    return {brem_test::graph_input(x), pool_1x1(x, t3), brem_test::graph_output(t3)};
}

const std::vector<BremAdaptor_Config_t> kVersion0{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}};

// The seeds the rows are worked on (seed 1 by hand), and two more.
constexpr uint32_t kSeeds[] = {1, 81, 2};

// The pool's output left on t2's record 0.05 where the host declared
// another, and the start of the report at seed 1.
struct left_on_input_row {
    const char* name;
    float scale;  // the host's record of t3
    const char* at_seed_1;
};
void PrintTo(const left_on_input_row& row, std::ostream* os) { *os << row.name; }

class DeclaredOutputLeftOnInputTest : public DeclaredOutputCheckTest,
                                      public ::testing::WithParamInterface<left_on_input_row> {};

// Nothing saturates: stage by stage every copy of t3 holds the host's
// values, and only the output's reading shows it.
TEST_P(DeclaredOutputLeftOnInputTest, IsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(pool_of_a_conversion(GetParam().scale), kVersion0));
    ASSERT_NO_FATAL_FAILURE(leave_on_record_of("t3", "t2"));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind(GetParam().at_seed_1, 0), 0u) << report;
    for (uint32_t seed : kSeeds) {
        EXPECT_EQ(compared(staged(), seed).rfind("the graph stages move output t3 by up to ", 0), 0u)
            << "seed " << seed;
    }
}

// At seed 1 x holds -0.165956, 0.994370, 0.440649, 0.865115, -0.999771,
// -0.743751, -0.395335, 0.998081, -0.706488, -0.527822, -0.815323,
// -0.206839, -0.627480, -0.224179, -0.308879, 0.339492: on 0.05 -3, 20, 9,
// 17, -20, -15, -8, 20, -14, -11, -16, -4, -13, -4, -6, 7 steps.
INSTANTIATE_TEST_SUITE_P(
    Records, DeclaredOutputLeftOnInputTest,
    ::testing::Values(
        // Onto 0.1: element 1, x = 0.994370, is 20 steps of 0.05 (1.0); the
        // host's t3 holds 1.0 as 10 steps of 0.1; the graph writes 20, which
        // the host reads on 0.1 as 2.0: 10 steps off (so are elements 4 and
        // 7, -20 and 20 steps; no element lies further).
        left_on_input_row{"Coarser", 0.1f, "the graph stages move output t3 by up to 10 steps of 0.1 (2 allowed)"},
        // Onto 0.0125 the host's t3 holds each step of t2's 0.05 as four
        // steps (|x| <= 1 is at most 80 steps: nothing saturates), and the
        // graph's integer read on 0.0125 is a quarter of that: element 1,
        // 20 steps of 0.05, is 80 steps for the host and 20 as read: 60
        // steps off.
        left_on_input_row{"Finer", 0.0125f,
                          "the graph stages move output t3 by up to 60 steps of 0.0125 (2 allowed)"}),
    ::testing::PrintToStringParamName());

// The twin: the host declares t3 on t2's own record, which the pool keeps;
// the output reads as the host's.
TEST_F(DeclaredOutputCheckTest, AnOutputOnTheRecordTheHostDeclaredPasses) {
    ASSERT_NO_FATAL_FAILURE(stage(pool_of_a_conversion(0.05f), kVersion0));
    for (uint32_t seed : kSeeds) {
        EXPECT_EQ(compared(staged(), seed), "") << "seed " << seed;
    }
}

// The fixed-point pipeline requantizes the pool onto t3's 0.1 and passes;
// its output planted on x's 0.05 is named. At seed 1 x is drawn within 128
// steps of 0.05: element 4, -0.999771 x 128 = -127.97 steps, held as -128
// (-6.4); the host's t3 holds -6.4 as -64 steps of 0.1; the graph writes
// -128, read on 0.1 as -12.8: 64 steps off, the most an element of 128
// steps can lie.
TEST_F(DeclaredOutputCheckTest, AFixedPointOutputPlantedOnItsInputsRecordIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(pool_onto_a_coarser_record()));
    for (uint32_t seed : kSeeds) {
        EXPECT_EQ(compared(staged(), seed), "") << "seed " << seed;
    }
    ASSERT_NO_FATAL_FAILURE(leave_on_record_of("t3", "x"));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move output t3 by up to 64 steps of 0.1 (2 allowed)", 0), 0u)
        << report;
}

// The recorded float-data networks (tests/data/float-data/, README there),
// each with its graph output planted on the record of the CONVERT's t2 (a
// pass-through layer's): named at that output, whether or not the library
// leaves it there itself.
struct recorded_row {
    const char* file;
    const char* output;
    // How far the output lies at seed 1, worked by hand, where the library
    // cannot change it: the output's layer the last, its values rounded
    // once onto t2's record from the host's operands, whatever the stages
    // make before it; empty where a saturation inside the network moves it.
    const char* at_seed_1;
};
void PrintTo(const recorded_row& row, std::ostream* os) { *os << row.file; }

class DeclaredOutputRecordedTest : public DeclaredOutputCheckTest,
                                   public ::testing::WithParamInterface<recorded_row> {};

TEST_P(DeclaredOutputRecordedTest, AnOutputLeftOnTheConversionsRecordIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage_file(GetParam().file));
    ASSERT_NO_FATAL_FAILURE(leave_on_record_of(GetParam().output, "t2"));
    const std::string named = std::string("the graph stages move output ") + GetParam().output + " by up to ";
    for (uint32_t seed : kSeeds) {
        const std::string report = compared(staged(), seed);
        EXPECT_EQ(report.rfind(named, 0), 0u) << "seed " << seed << ": " << report;
        if (seed == 1) {
            EXPECT_EQ(report.rfind(named + GetParam().at_seed_1, 0), 0u) << report;
        }
    }
}

// Worked at seed 1 (x as above, in the file's shape; "steps" of the grid
// the report reads them in: the host's, or the coarsest a conversion leads
// the output through):
INSTANTIATE_TEST_SUITE_P(
    Recorded, DeclaredOutputRecordedTest,
    ::testing::Values(
        // t3 on 0.0125: element 1, 20 steps of 0.05, is 80 steps for the
        // host, 20 as read: 60 steps off.
        recorded_row{"passthrough_maxpool_fine", "t3", "60 steps of 0.0125 (2 allowed)"},
        // t3 on 0.1: element 1, 1.0, is 10 steps for the host, read as 2.0:
        // 10 steps off. The GATHER takes the channels in the order 3, 2,
        // 1, 0: x's -20 and 20 steps lie 10 off wherever they go.
        recorded_row{"passthrough_avgpool_coarse", "t3", "10 steps of 0.1 (2 allowed)"},
        recorded_row{"passthrough_slice_coarse", "t3", "10 steps of 0.1 (2 allowed)"},
        recorded_row{"passthrough_gather_coarse", "t3", "10 steps of 0.1 (2 allowed)"},
        recorded_row{"passthrough_maxpool_coarse", "t3", "10 steps of 0.1 (2 allowed)"},
        // t3 [1, 16] on 0.0125 made by a RESHAPE, a conversion: the output
        // is read in steps of t2's 0.05, and element 1's 60 steps of
        // 0.0125 are 15.
        recorded_row{"passthrough_reshape_fine", "t3", "15 steps of 0.05 (2 allowed)"},
        // t3 [1, 4, 2, 2] on 0.0125: element 1 is x's element 4 (channel
        // 1 of the first position), -20 steps of 0.05: -80 steps for the
        // host, -20 as read: 60 steps off.
        recorded_row{"passthrough_transpose_fine", "t3", "60 steps of 0.0125 (2 allowed)"},
        // t3 [1, 5, 5, 3] on 0.003125 (its range -0.4 .. 0.396875).
        // Element 45 (row 3, column 0, channel 0): the window holds -74,
        // -71, 30 and -14 steps of t2's 0.0125, a mean of -32.25 steps
        // (-0.403125); the host's t3 saturates at -0.4 (-128 steps); the
        // graph writes -32 (the mean held on 0.0125), read on 0.003125 as
        // -0.1: 96 steps off.
        recorded_row{"mix_159009", "t3", "96 steps of 0.003125 (2 allowed)"},
        // t3 on 0.003125, offset -5 (its range -0.415625 .. 0.38125): an
        // integer of t2 read on t3's record is a quarter as far from the
        // offset. Element 24 (t3's [0, 3, 0, 0], t2's [0, 0, 3, 0]): x =
        // -0.395335 is -31.6 steps of 0.0125, held as -32 (-0.4, stored as
        // -27); the host's t3 holds -0.4 (-128 steps of 0.003125); the
        // graph's -27 read on t3's record is (-27 - 5) x 0.003125 = -0.1:
        // 96 steps off.
        recorded_row{"mix_159042", "t3", "96 steps of 0.003125 (2 allowed)"},
        // t5 on 0.003125 after a slice, a pool onto 0.00078125 and a
        // transpose; beside it t2, an output on its own record, reads as
        // the host's. Element 0 is x's element 1, 0.994370, 80 steps of
        // 0.0125 (1.0): the host's t4 saturates at 0.0992 (127 steps of
        // 0.00078125) and t5 holds 0.1 (32 steps of 0.003125); a library
        // that keeps t2's record throughout writes 80, read on 0.003125 as
        // 0.25: 48 steps off; one that saturates t4 as the host does
        // writes 8 (0.0992 on 0.0125), read as 0.025: 24 steps off.
        recorded_row{"mix_159193", "t5", ""},
        // t5 on 0.00234375, offset 3, after two slices and a pool, each
        // onto a record of its own (t4's range -0.195 .. 0.203): as above,
        // how far depends on where the library saturates.
        recorded_row{"mix_159450", "t5", ""}),
    ::testing::PrintToStringParamName());

}  // namespace
