/*
 * Checks how the shared property records are written to and read from a byte stream, on defaults,
 * errors, cloning and layout versions. A table built by record_cases() holds one row per sample
 * record, and the parameterized tests run each row through writing, reading, truncation, a failed
 * stream and cloning. Expected bytes are spelled out next to the samples, so a field that moved in
 * both writer and reader would still be caught. The plain tests after the table cover what one
 * record does alone. The post-processing block is tested last and apart from the table, because
 * its reader picks a layout from the version number.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_clamp_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_constfill_properties.h"
#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

// Takes ints rather than chars because a constant such as 0xFF does not fit a signed char and
// would be refused as a narrowing conversion inside braces. The cast keeps the low eight bits, so
// 0xFE becomes the byte FE. Building the string byte by byte also keeps embedded zeros, where a
// string made from a plain literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Joins the pieces of a long record, so that its header, each channel and the trailing axis can be
// written and labelled separately.
std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        out += part;
    }
    return out;
}

// The status check is non-fatal, so a failed write is reported and the bytes that did get out are
// still returned for the caller to compare.
std::string written(zun_nn_serializer& record) {
    std::ostringstream os;
    EXPECT_EQ(record.serialize(os), ZUN_NN_SUCCESS);
    return os.str();
}

// Tells whether a read stopped exactly at the end of the data, which shows that the reader left no
// bytes for the next record to trip over. Since peek() also returns eof on a stream that has gone
// bad, badbit is ruled out separately. Callers check the status returned by deserialize as well.
bool fully_consumed(std::istream& is) {
    return is.peek() == std::char_traits<char>::eof() && !is.bad();
}

// ---------------------------------------------------------------------------
// Sample records with every field away from its default, and the bytes each
// one must be written as (worked out by hand from the record layouts).

zun_nn_quant sample_per_tensor_quant() {
    // The axis is left at its default here. A per-tensor record stores no axis and its reader sets
    // -1, so the round-trip comparison passes only while the default is -1 as well.
    zun_nn_quant q;
    q.type = ZUN_NN_QUANT_TF8;
    q.is_signed = true;
    q.per_channel = false;
    q.encoding.offset = -3;
    // This and the other sample floats have exact binary forms, so the tests can compare them with
    // plain equality and their bytes are easy to derive.
    q.encoding.scale = 0.5f;
    q.encoding.qmin = -128;
    q.encoding.qmax = 127;
    q.encoding.fmin = -2.0f;
    q.encoding.fmax = 4.0f;
    return q;
}

// type TF8, signed, per-tensor, encoding {-3, 0.5, -128, 127, -2, 4}, no channels.
const std::string kPerTensorQuantBytes = bytes({
    0x01, 0x00, 0x00, 0x00,                          // type TF8
    0x01,                                            // is_signed
    0x00,                                            // per_channel
    0xFD, 0xFF, 0xFF, 0xFF,                          // offset -3
    0x00, 0x00, 0x00, 0x3F,                          // scale 0.5
    0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // qmin -128
    0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // qmax 127
    0x00, 0x00, 0x00, 0xC0,                          // fmin -2
    0x00, 0x00, 0x80, 0x40,                          // fmax 4
    0x00, 0x00, 0x00, 0x00,                          // no channel encodings
});

// The offset and qmin of the main encoding are not set, and the expected bytes hold zeros for
// them, so this sample also relies on those defaults being 0.
zun_nn_quant sample_per_channel_quant() {
    zun_nn_quant q;
    q.type = ZUN_NN_QUANT_TF8;
    q.is_signed = false;
    q.per_channel = true;
    q.encoding.scale = 1.0f;
    q.encoding.fmin = 0.0f;
    q.encoding.fmax = 255.0f;
    q.encoding.qmax = 255;
    // Gives each channel its own offset and scale, so that swapped or repeated channels show up:
    // offsets 0, -1, -2 and scales 0.25, 0.5, 0.75.
    for (int c = 0; c < 3; ++c) {
        zun_nn_quant_tf e;
        e.offset = -c;
        e.scale = 0.25f * static_cast<float>(c + 1);
        e.qmin = 0;
        e.qmax = 255;
        e.fmin = 0.0f;
        e.fmax = 1.0f;
        q.channel_encodings.push_back(e);
    }
    // The axis is stored only in per-channel records, as a last word after the channel encodings.
    q.axis = 2;
    return q;
}

// Compares field by field, so a field added to the quantization struct has to be added here too or
// a lost value will go unnoticed.
void expect_same_quant(const zun_nn_quant& a, const zun_nn_quant& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.is_signed, b.is_signed);
    EXPECT_EQ(a.per_channel, b.per_channel);
    EXPECT_EQ(a.axis, b.axis);
    EXPECT_TRUE(a.encoding == b.encoding);
    // Has to be fatal: the loop below indexes both vectors with the size of the first. A failed
    // ASSERT returns from this helper only, and the calling test carries on.
    ASSERT_EQ(a.channel_encodings.size(), b.channel_encodings.size());
    for (size_t i = 0; i < a.channel_encodings.size(); ++i) {
        EXPECT_TRUE(a.channel_encodings[i] == b.channel_encodings[i]) << "channel " << i;
    }
}

// One row per property record: how to make a blank one and the sample, the
// sample's bytes, and a field-by-field comparison.
struct record_case {
    // Labels the row in printed values and is not used to choose any behaviour.
    const char* name;
    // Both factories return a fresh object on each call, so one test can change or read into a
    // record without affecting another.
    std::function<std::unique_ptr<zun_nn_properties>()> make_default;
    std::function<std::unique_ptr<zun_nn_properties>()> make_sample;
    // The exact output for the sample. It serves in both directions, as the expected result of
    // writing and as input for reading, and its prefixes serve as truncated input.
    std::string sample_bytes;
    // Receives base references, so each row casts back to its own class through as<T>() before it
    // compares fields.
    std::function<void(const zun_nn_properties&, const zun_nn_properties&)> expect_equal;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of a dump of the struct's raw bytes.
void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

// Casts a base reference to the class that a row expects. A wrong class is recorded as a failure
// and a blank record is returned in its place, so the comparison continues without following a
// null pointer. ASSERT_NE cannot be used, as it needs a function returning void. The blank is
// static so that the returned reference outlives the call.
template <typename T>
const T& as(const zun_nn_properties& p) {
    const T* t = dynamic_cast<const T*>(&p);
    EXPECT_NE(t, nullptr);
    static const T blank;
    return t != nullptr ? *t : blank;
}

// Adding a row here is enough to run the new record through all the record_test checks. Each row
// lists its name, blank factory, sample factory, bytes and comparison, in the order of the
// struct's members, because the rows are filled by aggregate initialization.
std::vector<record_case> record_cases() {
    std::vector<record_case> cases;

    cases.push_back({"axis",
                     [] { return std::make_unique<zun_nn_axis_properties>(); },
                     [] {
                         auto r = std::make_unique<zun_nn_axis_properties>();
                         // Negative on purpose: -2 is stored as a little-endian two's complement
                         // word, FE FF FF FF, which checks the sign as well as the byte order.
                         r->axis() = -2;
                         return r;
                     },
                     bytes({0xFE, 0xFF, 0xFF, 0xFF}),
                     [](const zun_nn_properties& a, const zun_nn_properties& b) {
                         EXPECT_EQ(as<zun_nn_axis_properties>(a).axis(),
                                   as<zun_nn_axis_properties>(b).axis());
                     }});

    cases.push_back({"clip",
                     [] { return std::make_unique<zun_nn_clip_properties>(); },
                     [] {
                         auto r = std::make_unique<zun_nn_clip_properties>();
                         // The range is stored as a counted list, so a word holding 2 comes before
                         // the two floats and the record takes 12 bytes.
                         r->clip_range() = {-1.0f, 6.0f};
                         return r;
                     },
                     bytes({0x02, 0x00, 0x00, 0x00,     // two values
                            0x00, 0x00, 0x80, 0xBF,     // -1
                            0x00, 0x00, 0xC0, 0x40}),   // 6
                     [](const zun_nn_properties& a, const zun_nn_properties& b) {
                         EXPECT_EQ(as<zun_nn_clip_properties>(a).clip_range(),
                                   as<zun_nn_clip_properties>(b).clip_range());
                     }});

    cases.push_back({"clamp",
                     [] { return std::make_unique<zun_nn_clamp_properties>(); },
                     [] {
                         auto r = std::make_unique<zun_nn_clamp_properties>();
                         // The clamp record consists of its quantization alone, so the
                         // quantization bytes serve unchanged as the expected record.
                         r->quantization() = sample_per_tensor_quant();
                         return r;
                     },
                     kPerTensorQuantBytes,
                     [](const zun_nn_properties& a, const zun_nn_properties& b) {
                         expect_same_quant(as<zun_nn_clamp_properties>(a).quantization(),
                                           as<zun_nn_clamp_properties>(b).quantization());
                     }});

    cases.push_back({"clamp per-channel",
                     [] { return std::make_unique<zun_nn_clamp_properties>(); },
                     [] {
                         auto r = std::make_unique<zun_nn_clamp_properties>();
                         // Same class as the row above, but this sample makes the writer emit
                         // channel encodings and the axis. The expected bytes are a 42-byte head
                         // ending in the channel count, three blocks of 32 bytes and the 4-byte
                         // axis.
                         r->quantization() = sample_per_channel_quant();
                         return r;
                     },
                     cat({bytes({0x01, 0x00, 0x00, 0x00,   // TF8
                                 0x00, 0x01,               // unsigned, per-channel
                                 0x00, 0x00, 0x00, 0x00,   // offset 0
                                 0x00, 0x00, 0x80, 0x3F,   // scale 1
                                 0, 0, 0, 0, 0, 0, 0, 0,   // qmin 0
                                 0xFF, 0, 0, 0, 0, 0, 0, 0,// qmax 255
                                 0x00, 0x00, 0x00, 0x00,   // fmin 0
                                 0x00, 0x00, 0x7F, 0x43,   // fmax 255
                                 0x03, 0x00, 0x00, 0x00}), // three channels
                          // channel 0: offset 0, scale 0.25
                          bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3E,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F}),
                          // channel 1: offset -1, scale 0.5
                          bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x3F,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F}),
                          // channel 2: offset -2, scale 0.75
                          bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x3F,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F}),
                          bytes({0x02, 0x00, 0x00, 0x00})}),  // axis 2
                     [](const zun_nn_properties& a, const zun_nn_properties& b) {
                         expect_same_quant(as<zun_nn_clamp_properties>(a).quantization(),
                                           as<zun_nn_clamp_properties>(b).quantization());
                     }});

    cases.push_back({"constfill",
                     [] { return std::make_unique<zun_nn_constfill_properties>(); },
                     [] {
                         auto r = std::make_unique<zun_nn_constfill_properties>();
                         // The three fields are stored as 4-byte words in the order they are set
                         // here, 12 bytes in all.
                         r->data_type() = ZUN_NN_INT8;
                         r->value() = 2.5f;
                         r->input_as_shape() = 1;
                         return r;
                     },
                     bytes({0x07, 0x00, 0x00, 0x00,     // INT8
                            0x00, 0x00, 0x20, 0x40,     // 2.5
                            0x01, 0x00, 0x00, 0x00}),   // input_as_shape
                     [](const zun_nn_properties& a, const zun_nn_properties& b) {
                         const auto& x = as<zun_nn_constfill_properties>(a);
                         const auto& y = as<zun_nn_constfill_properties>(b);
                         EXPECT_EQ(x.data_type(), y.data_type());
                         EXPECT_EQ(x.value(), y.value());
                         EXPECT_EQ(x.input_as_shape(), y.input_as_shape());
                     }});

    cases.push_back({"softmax",
                     [] { return std::make_unique<zun_nn_softmax_properties>(); },
                     [] {
                         auto r = std::make_unique<zun_nn_softmax_properties>();
                         r->beta() = 0.5f;
                         r->axis() = 1;
                         r->input_requant() = {3, -2, 5};
                         // A scale of 0x80000000 has only the top bit set, so it would come back
                         // negative if it passed through a signed 32-bit value. The three members
                         // are scale, shift and offset, each stored as its own word.
                         r->output_requant() = {0x80000000u, 7, -1};
                         r->fused_mul_scalar() = 2.0f;
                         return r;
                     },
                     bytes({0x00, 0x00, 0x00, 0x3F,     // beta 0.5
                            0x01, 0x00, 0x00, 0x00,     // axis 1
                            0x03, 0x00, 0x00, 0x00,     // input scale 3
                            0xFE, 0xFF, 0xFF, 0xFF,     // input shift -2
                            0x05, 0x00, 0x00, 0x00,     // input offset 5
                            0x00, 0x00, 0x00, 0x80,     // output scale 2^31
                            0x07, 0x00, 0x00, 0x00,     // output shift 7
                            0xFF, 0xFF, 0xFF, 0xFF,     // output offset -1
                            0x00, 0x00, 0x00, 0x40}),   // fused_mul_scalar 2
                     [](const zun_nn_properties& a, const zun_nn_properties& b) {
                         const auto& x = as<zun_nn_softmax_properties>(a);
                         const auto& y = as<zun_nn_softmax_properties>(b);
                         EXPECT_EQ(x.beta(), y.beta());
                         EXPECT_EQ(x.axis(), y.axis());
                         EXPECT_EQ(x.input_requant(), y.input_requant());
                         EXPECT_EQ(x.output_requant(), y.output_requant());
                         EXPECT_EQ(x.fused_mul_scalar(), y.fused_mul_scalar());
                     }});

    cases.push_back({"incremental",
                     [] { return std::make_unique<zun_nn_incremental_properties>(); },
                     [] {
                         auto r = std::make_unique<zun_nn_incremental_properties>();
                         // Goes through the setters, which can refuse a value. EXPECT is needed
                         // here because this lambda returns a value, which a fatal ASSERT does not
                         // allow.
                         EXPECT_EQ(r->set_delay(2), ZUN_NN_SUCCESS);
                         EXPECT_EQ(r->set_stride(3), ZUN_NN_SUCCESS);
                         return r;
                     },
                     bytes({0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}),
                     [](const zun_nn_properties& a, const zun_nn_properties& b) {
                         const auto& x = as<zun_nn_incremental_properties>(a);
                         const auto& y = as<zun_nn_incremental_properties>(b);
                         EXPECT_EQ(x.delay(), y.delay());
                         EXPECT_EQ(x.stride(), y.stride());
                     }});

    return cases;
}

// Holds no state of its own. Tests get everything from GetParam(), so each of them starts from
// newly made records.
class record_test : public ::testing::TestWithParam<record_case> {};

// Pins the stored format itself. If this fails after a change to a writer, data already stored in
// the old layout may no longer read correctly.
TEST_P(record_test, WritesTheExactLayout) {
    auto record = GetParam().make_sample();
    EXPECT_EQ(written(*record), GetParam().sample_bytes);
}

// Writes and reads through one stringstream, whose write and read positions are separate, so no
// rewind is needed between the two steps. A field order changed in both directions would still
// pass here; the tests against fixed bytes catch that.
TEST_P(record_test, RoundTripsThroughAStream) {
    auto original = GetParam().make_sample();
    std::stringstream ss;
    ASSERT_EQ(original->serialize(ss), ZUN_NN_SUCCESS);
    auto restored = GetParam().make_default();
    EXPECT_EQ(restored->deserialize(ss, 206), ZUN_NN_SUCCESS);
    EXPECT_TRUE(fully_consumed(ss));
    GetParam().expect_equal(*original, *restored);
}

// Exercises the reader without the writer, so an error in one cannot hide a matching error in the
// other.
TEST_P(record_test, ReadsTheHandWrittenBytes) {
    std::istringstream is(GetParam().sample_bytes);
    auto restored = GetParam().make_default();
    EXPECT_EQ(restored->deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_TRUE(fully_consumed(is));
    GetParam().expect_equal(*GetParam().make_sample(), *restored);
}

// These records have a single layout, and the version passed to deserialize must not change how
// many bytes are taken. The list includes 0 and a number far above the others to show that there
// is no lower or upper limit.
TEST_P(record_test, ReadsTheSameWhateverTheVersion) {
    for (unsigned version : {0u, 200u, 201u, 203u, 204u, 206u, 1000u}) {
        std::istringstream is(GetParam().sample_bytes);
        auto restored = GetParam().make_default();
        EXPECT_EQ(restored->deserialize(is, version), ZUN_NN_SUCCESS) << version;
        EXPECT_TRUE(fully_consumed(is)) << version;
    }
}

// Cuts the sample at each possible length, from an empty stream to one byte short. The cuts
// between fields matter too: the clip sample cut after 4 bytes has a valid count of 2 but no
// values, and the per-channel clamp sample cut after 138 bytes lacks only its axis. Both must give
// a stream error.
TEST_P(record_test, EveryTruncationFailsWithAStreamError) {
    const std::string& full = GetParam().sample_bytes;
    for (size_t n = 0; n < full.size(); ++n) {
        std::istringstream is(full.substr(0, n));
        auto restored = GetParam().make_default();
        EXPECT_EQ(restored->deserialize(is, 206), ZUN_NN_ERR_IO) << "prefix of " << n << " bytes";
    }
}

// With badbit set beforehand no write can succeed, so the writer has to look at the stream's state
// before it reports success.
TEST_P(record_test, AFailedStreamGivesAStreamError) {
    auto record = GetParam().make_sample();
    std::ostringstream os;
    os.setstate(std::ios::badbit);
    EXPECT_EQ(record->serialize(os), ZUN_NN_ERR_IO);
}

TEST_P(record_test, CloneIsAnEqualRecordOfTheSameClass) {
    std::unique_ptr<zun_nn_properties> original = GetParam().make_sample();
    // clone() hands back a raw pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<zun_nn_properties> copy(original->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), original.get());
    // typeid applied to a reference to a polymorphic class gives the class of the actual object. A
    // derived class that inherited its parent's clone() would be caught here.
    const zun_nn_properties& c = *copy;
    const zun_nn_properties& o = *original;
    EXPECT_EQ(typeid(c), typeid(o));
    GetParam().expect_equal(*original, *copy);
    // The copy writes the same bytes.
    EXPECT_EQ(written(*copy), GetParam().sample_bytes);
}

// Creates one test per row for each TEST_P above: seven rows and seven tests make 49. The last
// argument supplies the name suffix for each row.
INSTANTIATE_TEST_SUITE_P(shared_records, record_test, ::testing::ValuesIn(record_cases()), zun_test_row_name());

// ---------------------------------------------------------------------------
// Defaults: every field has a value, so a new record always writes the same
// bytes.

TEST(shared_records_defaults, NewRecordsHaveTheirDefaults) {
    EXPECT_EQ(zun_nn_axis_properties().axis(), 0);

    const zun_nn_clip_properties clip;
    EXPECT_EQ(clip.clip_range().min, 0.0f);
    EXPECT_EQ(clip.clip_range().max, 0.0f);

    const zun_nn_clamp_properties clamp;
    EXPECT_EQ(clamp.quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_FALSE(clamp.quantization().per_channel);

    const zun_nn_constfill_properties fill;
    EXPECT_EQ(fill.data_type(), ZUN_NN_DATA_TYPE_NOT_SET);
    EXPECT_EQ(fill.value(), 0.0f);
    EXPECT_EQ(fill.input_as_shape(), 0);

    const zun_nn_incremental_properties inc;
    EXPECT_EQ(inc.delay(), 1);
    EXPECT_EQ(inc.stride(), 1);
}

// The 36 bytes are nine 4-byte words: beta, axis, two groups of three for the requant values, and
// the multiplier. The default requant {1, 0, 0} is a scale of 1 with no shift or offset.
TEST(shared_records_defaults, NewSoftmaxRecordIs36Bytes) {
    zun_nn_softmax_properties softmax;
    EXPECT_EQ(softmax.beta(), 1.0f);
    EXPECT_EQ(softmax.axis(), -1);
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas into more macro arguments.
    EXPECT_EQ(softmax.input_requant(), (zun_nn_softmax_io_requant{1, 0, 0}));
    EXPECT_EQ(softmax.output_requant(), (zun_nn_softmax_io_requant{1, 0, 0}));
    EXPECT_EQ(softmax.fused_mul_scalar(), 1.0f);
    EXPECT_EQ(written(softmax), bytes({0x00, 0x00, 0x80, 0x3F,   // beta 1
                                       0xFF, 0xFF, 0xFF, 0xFF,   // axis -1
                                       0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x00, 0x00, 0x80, 0x3F}));  // multiplier 1
}

// An uninitialized member would make these bytes vary from run to run. Not all defaults are zero:
// a new clip still writes its count of 2, a new constfill writes 0D for the unset data type, and a
// new incremental record writes 1 and 1.
TEST(shared_records_defaults, NewRecordsWriteDeterministicBytes) {
    zun_nn_clip_properties clip;
    EXPECT_EQ(written(clip), bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    zun_nn_constfill_properties fill;
    EXPECT_EQ(written(fill), bytes({0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    zun_nn_axis_properties axis;
    EXPECT_EQ(written(axis), bytes({0, 0, 0, 0}));
    zun_nn_incremental_properties inc;
    EXPECT_EQ(written(inc), bytes({1, 0, 0, 0, 1, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Clip

TEST(clip_properties, TakesTheFirstTwoValuesOfALongerList) {
    std::istringstream is(bytes({0x03, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x80, 0xBF,    // -1
                                 0x00, 0x00, 0x80, 0x3F,    // 1
                                 0x00, 0x00, 0x00, 0x40})); // 2, ignored
    zun_nn_clip_properties clip;
    EXPECT_EQ(clip.deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(clip.clip_range(), (zun_nn_float_range{-1.0f, 1.0f}));
    EXPECT_TRUE(fully_consumed(is));
}

// Both streams are complete for the count they state, 0 and 1, so the error is about the content
// and not about the stream.
TEST(clip_properties, RefusesAListOfFewerThanTwoValues) {
    const std::string short_lists[] = {
        bytes({0x00, 0x00, 0x00, 0x00}),
        bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xBF}),
    };
    for (const std::string& list : short_lists) {
        std::istringstream is(list);
        zun_nn_clip_properties clip;
        // Starts from a range other than the default, so that a refused read which cleared or
        // half-filled it would be noticed.
        clip.clip_range() = {0.0f, 6.0f};
        EXPECT_EQ(clip.deserialize(is, 206), ZUN_NN_ERR_INVALID);
        EXPECT_EQ(clip.clip_range(), (zun_nn_float_range{0.0f, 6.0f}));
    }
}

// The count reads as 4294967295 while only one float follows. The reader must run out of data and
// report that, and the value it did read must not reach the stored range.
TEST(clip_properties, AHugeCountWithoutValuesIsAStreamError) {
    std::istringstream is(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0xBF}));
    zun_nn_clip_properties clip;
    clip.clip_range() = {0.0f, 6.0f};
    EXPECT_EQ(clip.deserialize(is, 206), ZUN_NN_ERR_IO);
    EXPECT_EQ(clip.clip_range(), (zun_nn_float_range{0.0f, 6.0f}));
}

// ---------------------------------------------------------------------------
// Clamp

TEST(clamp_properties, PerTensorRecordIs42BytesAndPerChannelWithThreeIs142) {
    zun_nn_clamp_properties clamp;
    clamp.quantization() = sample_per_tensor_quant();
    EXPECT_EQ(written(clamp).size(), 42u);
    clamp.quantization() = sample_per_channel_quant();
    EXPECT_EQ(written(clamp).size(), 142u);
}

// Reading into a record that already holds per-channel data shows that the reader replaces the old
// state: the flag, the channel list and the axis, although the per-tensor bytes contain no axis.
TEST(clamp_properties, PerTensorReadSetsAxisToMinusOne) {
    zun_nn_clamp_properties clamp;
    clamp.quantization() = sample_per_channel_quant();  // axis 2
    std::istringstream is(kPerTensorQuantBytes);
    EXPECT_EQ(clamp.deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(clamp.quantization().axis, -1);
    EXPECT_FALSE(clamp.quantization().per_channel);
    EXPECT_TRUE(clamp.quantization().channel_encodings.empty());
}

TEST(clamp_properties, AHugeChannelCountIsAStreamErrorWithoutAHugeAllocation) {
    std::string data = kPerTensorQuantBytes;
    // The channel count is the last word of the per-tensor record, so replacing the final four
    // bytes changes nothing else. At 32 stored bytes per channel the new count would stand for
    // about 128 GiB, so memory cannot be set aside from the count alone.
    data.replace(data.size() - 4, 4, bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    std::istringstream is(data);
    zun_nn_clamp_properties clamp;
    EXPECT_EQ(clamp.deserialize(is, 206), ZUN_NN_ERR_IO);
    EXPECT_TRUE(clamp.quantization().channel_encodings.empty());
}

// Changes the original after cloning, both a value inside the list and the list's length. A clone
// that shared the list would show 9.0 or two channels instead of 0.5 and three.
TEST(clamp_properties, CloneHasItsOwnChannelEncodings) {
    zun_nn_clamp_properties clamp;
    clamp.quantization() = sample_per_channel_quant();
    // No cast is needed, because clone() called on the concrete class already returns a pointer to
    // that class.
    std::unique_ptr<zun_nn_clamp_properties> copy(clamp.clone());
    ASSERT_NE(copy, nullptr);
    clamp.quantization().channel_encodings[1].scale = 9.0f;
    clamp.quantization().channel_encodings.pop_back();
    ASSERT_EQ(copy->quantization().channel_encodings.size(), 3u);
    EXPECT_EQ(copy->quantization().channel_encodings[1].scale, 0.5f);
    EXPECT_EQ(copy->quantization().axis, 2);
}

// ---------------------------------------------------------------------------
// Incremental

TEST(incremental_properties, SettersRefuseValuesNotAboveZero) {
    zun_nn_incremental_properties inc;
    EXPECT_EQ(inc.set_delay(0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(inc.delay(), 1);
    EXPECT_EQ(inc.set_delay(-4), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(inc.delay(), 1);
    EXPECT_EQ(inc.set_stride(0), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(inc.stride(), 1);
    EXPECT_EQ(inc.set_delay(5), ZUN_NN_SUCCESS);
    EXPECT_EQ(inc.delay(), 5);
    EXPECT_EQ(inc.set_stride(1), ZUN_NN_SUCCESS);
    EXPECT_EQ(inc.stride(), 1);
}

// Unlike the setters, the reader does no range check: 0 and -3 are stored and success is returned.
// Code that uses a record after reading it cannot count on delay and stride being above zero.
TEST(incremental_properties, ReaderStoresWhatTheFileHolds) {
    std::istringstream is(bytes({0x00, 0x00, 0x00, 0x00, 0xFD, 0xFF, 0xFF, 0xFF}));
    zun_nn_incremental_properties inc;
    EXPECT_EQ(inc.deserialize(is, 206), ZUN_NN_SUCCESS);
    EXPECT_EQ(inc.delay(), 0);
    EXPECT_EQ(inc.stride(), -3);
}

// ---------------------------------------------------------------------------
// Post-processing block

zun_nn_postprocess_properties sample_postprocess() {
    // Each field gets a value other than its default, apart from the lower clip bound of 0, so a
    // field that a reader skips or resets stands out in the tests that start from this sample.
    zun_nn_postprocess_properties pp;
    EXPECT_EQ(pp.set_fused_bn(true), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_fused_pooling_type(MAXPOOL), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_fused_pooling_shape({2, 2}), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_clip_range({0.0f, 6.0f}), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_batch_norm_shift(3), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_fused_activation(ZUN_NN_ACT_RELU6), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_post_cu_accum_scale(0.5f), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_post_bn_accum_scale(0.25f), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_post_act_accum_scale(2.0f), ZUN_NN_SUCCESS);
    EXPECT_EQ(pp.set_cu_out_r_shift(4), ZUN_NN_SUCCESS);
    return pp;
}

const std::string kSamplePostprocessBytes = bytes({
    0x01,                                            // fused_bn
    0x07, 0x00, 0x00, 0x00,                          // pooling type MAXPOOL
    0x02, 0x00, 0x00, 0x00,                          // pooling shape [2, 2]
    0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00,                          // clip min 0
    0x00, 0x00, 0xC0, 0x40,                          // clip max 6
    0x03,                                            // batch-norm shift
    0x03, 0x00, 0x00, 0x00,                          // activation RELU6
    0x00, 0x00, 0x00, 0x3F,                          // cu scale 0.5
    0x00, 0x00, 0x80, 0x3E,                          // bn scale 0.25
    0x00, 0x00, 0x00, 0x40,                          // act scale 2
    0x04,                                            // cu_out_r_shift
});

// Covers the ten fields one by one. A new field needs a line here, or the round-trip and copy
// tests will pass without looking at it.
void expect_same_postprocess(const zun_nn_postprocess_properties& a,
                             const zun_nn_postprocess_properties& b) {
    EXPECT_EQ(a.get_fused_bn(), b.get_fused_bn());
    EXPECT_EQ(a.get_batch_norm_shift(), b.get_batch_norm_shift());
    EXPECT_EQ(a.get_fused_activation(), b.get_fused_activation());
    EXPECT_EQ(a.get_post_cu_accum_scale(), b.get_post_cu_accum_scale());
    EXPECT_EQ(a.get_post_bn_accum_scale(), b.get_post_bn_accum_scale());
    EXPECT_EQ(a.get_post_act_accum_scale(), b.get_post_act_accum_scale());
    EXPECT_EQ(a.get_fused_pooling_shape(), b.get_fused_pooling_shape());
    EXPECT_EQ(a.get_fused_pooling_type(), b.get_fused_pooling_type());
    EXPECT_EQ(a.get_clip_range(), b.get_clip_range());
    EXPECT_EQ(a.get_cu_out_r_shift(), b.get_cu_out_r_shift());
}

// The neutral pooling shape is [0, 0], a shape with two dimensions, and not an empty one. The
// scales are neutral at 1 and not 0.
TEST(postprocess_properties, NewRecordHasTheNeutralValues) {
    const zun_nn_postprocess_properties pp;
    EXPECT_FALSE(pp.get_fused_bn());
    EXPECT_EQ(pp.get_batch_norm_shift(), 0);
    EXPECT_EQ(pp.get_post_cu_accum_scale(), 1.0f);
    EXPECT_EQ(pp.get_post_bn_accum_scale(), 1.0f);
    EXPECT_EQ(pp.get_post_act_accum_scale(), 1.0f);
    EXPECT_EQ(pp.get_fused_pooling_shape(), (zun_nn_tensor_shape{0, 0}));
    EXPECT_EQ(pp.get_fused_pooling_type(), NOP);
    EXPECT_EQ(pp.get_clip_range(), (zun_nn_float_range{0.0f, 0.0f}));
    EXPECT_EQ(pp.get_fused_activation(), ZUN_NN_ACT_NONE);
    EXPECT_EQ(pp.get_cu_out_r_shift(), 0);
}

// The default shape is written as a count of 2 followed by two zeros, and NOP is stored as 1, so a
// new block is not all zeros. It takes 43 bytes, the same as the sample, since both shapes have
// two dimensions.
TEST(postprocess_properties, NewRecordWritesTheNeutralBytes) {
    zun_nn_postprocess_properties pp;
    std::ostringstream os;
    EXPECT_EQ(pp.serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), bytes({0x00,
                               0x01, 0x00, 0x00, 0x00,                     // NOP
                               0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,      // [0, 0]
                               0, 0, 0, 0, 0, 0, 0, 0,                     // clip 0, 0
                               0x00,                                       // bn shift
                               0, 0, 0, 0,                                 // NONE
                               0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F,
                               0x00, 0x00, 0x80, 0x3F,                     // scales 1
                               0x00}));
}

TEST(postprocess_properties, WritesTheNewestLayout) {
    zun_nn_postprocess_properties pp = sample_postprocess();
    std::ostringstream os;
    EXPECT_EQ(pp.serialize(os), ZUN_NN_SUCCESS);
    EXPECT_EQ(os.str(), kSamplePostprocessBytes);
}

// serialize() takes no version and writes the newest layout, which readers told 204 or higher
// expect. Version 999 shows that later numbers are treated like the newest known one.
TEST(postprocess_properties, RoundTripsAtTheNewestVersions) {
    for (unsigned version : {204u, 205u, 206u, 999u}) {
        zun_nn_postprocess_properties original = sample_postprocess();
        std::stringstream ss;
        ASSERT_EQ(original.serialize(ss), ZUN_NN_SUCCESS);
        zun_nn_postprocess_properties restored;
        EXPECT_EQ(restored.deserialize(ss, version), ZUN_NN_SUCCESS) << version;
        EXPECT_TRUE(fully_consumed(ss)) << version;
        expect_same_postprocess(original, restored);
    }
}

TEST(postprocess_properties, Versions202And203HaveNoRightShift) {
    for (unsigned version : {202u, 203u}) {
        // The right shift is the last byte of the newest layout, so dropping it gives exactly what
        // versions 202 and 203 read.
        std::istringstream is(kSamplePostprocessBytes.substr(0, kSamplePostprocessBytes.size() - 1));
        zun_nn_postprocess_properties pp;
        // Set beforehand to show that a field absent from the layout keeps its old value and is
        // not reset to 0. The expected record gets the same 9 below.
        pp.set_cu_out_r_shift(9);
        EXPECT_EQ(pp.deserialize(is, version), ZUN_NN_SUCCESS) << version;
        EXPECT_TRUE(fully_consumed(is));
        zun_nn_postprocess_properties expected = sample_postprocess();
        expected.set_cu_out_r_shift(9);
        expect_same_postprocess(expected, pp);
    }
}

// The 201 layout has no activation, cu scale, act scale or right shift. The reader treats them
// differently: the activation is cleared to NONE, while the other three keep what the record held.
// Starting from the filled sample makes this visible, as a new record would show defaults either
// way.
TEST(postprocess_properties, Version201TakesOnlyItsFieldsAndClearsTheActivation) {
    std::istringstream is(bytes({0x01,                                 // fused_bn
                                 0x06, 0x00, 0x00, 0x00,               // AVGPOOL
                                 0x01, 0x00, 0x00, 0x00,               // shape [5]
                                 0x05, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x80, 0xBF,               // clip -1
                                 0x00, 0x00, 0x80, 0x3F,               // clip 1
                                 0x02,                                 // bn shift
                                 0x00, 0x00, 0x40, 0x40}));            // bn scale 3
    zun_nn_postprocess_properties pp = sample_postprocess();
    EXPECT_EQ(pp.deserialize(is, 201), ZUN_NN_SUCCESS);
    EXPECT_TRUE(fully_consumed(is));
    EXPECT_TRUE(pp.get_fused_bn());
    EXPECT_EQ(pp.get_fused_pooling_type(), AVGPOOL);
    EXPECT_EQ(pp.get_fused_pooling_shape(), (zun_nn_tensor_shape{5}));
    EXPECT_EQ(pp.get_clip_range(), (zun_nn_float_range{-1.0f, 1.0f}));
    EXPECT_EQ(pp.get_batch_norm_shift(), 2);
    EXPECT_EQ(pp.get_post_bn_accum_scale(), 3.0f);
    EXPECT_EQ(pp.get_fused_activation(), ZUN_NN_ACT_NONE);
    // Not in the layout: kept.
    EXPECT_EQ(pp.get_post_cu_accum_scale(), 0.5f);
    EXPECT_EQ(pp.get_post_act_accum_scale(), 2.0f);
    EXPECT_EQ(pp.get_cu_out_r_shift(), 4);
}

// Reads newest-layout bytes as version 201. The two layouts agree for the first 26 bytes, up to
// and including the batch-norm shift, and then part. Since 30 of the 43 bytes are taken, 13 stay
// unread and the success status gives no sign of it, so the caller has to pass the version that
// matches the data.
TEST(postprocess_properties, Version201ReadOfANewRecordTakesOnlyThe201Fields) {
    zun_nn_postprocess_properties original = sample_postprocess();
    std::stringstream ss;
    ASSERT_EQ(original.serialize(ss), ZUN_NN_SUCCESS);
    zun_nn_postprocess_properties pp;
    EXPECT_EQ(pp.deserialize(ss, 201), ZUN_NN_SUCCESS);
    EXPECT_TRUE(pp.get_fused_bn());
    EXPECT_EQ(pp.get_fused_pooling_type(), MAXPOOL);
    EXPECT_EQ(pp.get_fused_pooling_shape(), (zun_nn_tensor_shape{2, 2}));
    EXPECT_EQ(pp.get_clip_range(), (zun_nn_float_range{0.0f, 6.0f}));
    EXPECT_EQ(pp.get_batch_norm_shift(), 3);
    EXPECT_EQ(pp.get_fused_activation(), ZUN_NN_ACT_NONE);
    // The float after the shift is the stored activation word (RELU6 = 3):
    // this layout takes its bits as the bn scale.
    const float scale = pp.get_post_bn_accum_scale();
    uint32_t scale_bits = 0;
    // Compares bits and not values, because the word 3 seen as a float is a tiny subnormal number.
    // Copying with memcpy avoids reading a float through an integer pointer.
    std::memcpy(&scale_bits, &scale, sizeof scale_bits);
    EXPECT_EQ(scale_bits, 3u);
    EXPECT_EQ(pp.get_post_cu_accum_scale(), 1.0f);
    EXPECT_EQ(pp.get_post_act_accum_scale(), 1.0f);
    EXPECT_EQ(pp.get_cu_out_r_shift(), 0);
}

// Up to version 200 the layout is 13 bytes here: the flag, the shape and the clip range. The
// pooling type is missing from it and is forced to NOP, and the activation to NONE, even though
// the sample held other values. The batch-norm shift, the bn scale and the right shift are missing
// too but are kept.
TEST(postprocess_properties, OldestLayoutKeepsPoolingTypeAtNop) {
    for (unsigned version : {0u, 199u, 200u}) {
        std::istringstream is(bytes({0x00,                            // fused_bn
                                     0x00, 0x00, 0x00, 0x00,          // empty shape
                                     0x00, 0x00, 0x00, 0x00,          // clip 0
                                     0x00, 0x00, 0x80, 0x3F}));       // clip 1
        zun_nn_postprocess_properties pp = sample_postprocess();
        EXPECT_EQ(pp.deserialize(is, version), ZUN_NN_SUCCESS) << version;
        EXPECT_TRUE(fully_consumed(is));
        EXPECT_FALSE(pp.get_fused_bn());
        EXPECT_EQ(pp.get_fused_pooling_type(), NOP);
        EXPECT_EQ(pp.get_fused_activation(), ZUN_NN_ACT_NONE);
        EXPECT_TRUE(pp.get_fused_pooling_shape().empty());
        EXPECT_EQ(pp.get_clip_range(), (zun_nn_float_range{0.0f, 1.0f}));
        EXPECT_EQ(pp.get_batch_norm_shift(), 3);
        EXPECT_EQ(pp.get_post_bn_accum_scale(), 0.25f);
        EXPECT_EQ(pp.get_cu_out_r_shift(), 4);
    }
}

// The last prefix, 42 bytes, lacks only the right shift. The same bytes are a complete record for
// versions 202 and 203, so it is the version, 206 here, that makes them too short.
TEST(postprocess_properties, EveryTruncationFailsWithAStreamError) {
    for (size_t n = 0; n < kSamplePostprocessBytes.size(); ++n) {
        std::istringstream is(kSamplePostprocessBytes.substr(0, n));
        zun_nn_postprocess_properties pp;
        EXPECT_EQ(pp.deserialize(is, 206), ZUN_NN_ERR_IO) << "prefix of " << n << " bytes";
    }
}

TEST(postprocess_properties, AFailedStreamGivesAStreamError) {
    zun_nn_postprocess_properties pp = sample_postprocess();
    std::ostringstream os;
    os.setstate(std::ios::badbit);
    EXPECT_EQ(pp.serialize(os), ZUN_NN_ERR_IO);
}

// Changing the copy's shape afterwards checks that the two objects do not share the storage behind
// it.
TEST(postprocess_properties, CopyConstructorCopiesEveryField) {
    const zun_nn_postprocess_properties original = sample_postprocess();
    zun_nn_postprocess_properties copy(original);
    expect_same_postprocess(original, copy);
    copy.set_fused_pooling_shape({7});
    EXPECT_EQ(original.get_fused_pooling_shape(), (zun_nn_tensor_shape{2, 2}));
}

}  // namespace
