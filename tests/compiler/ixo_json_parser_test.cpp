/*
 * Checks how quantization encodings travel from JSON text to a quantization record. The fixture
 * writes a file, parse() stores its items in a parameter or an activation table, and the tests
 * then read them back raw with get_tensor_quant_info or converted with get_zun_nn_quant. The
 * stages fail separately: bad structure or field types fail the parse, while an unusable width,
 * range or scale is stored and fails at the converted lookup. Log text is part of what is checked,
 * and each fixture parse or lookup replaces the captured log, so errors() and warnings() describe
 * the latest call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "compiler/ixo_json_parser.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using json = nlohmann::json;
using lines = std::vector<std::string>;

// In a raw item, infinity in min, max or scale means that the file did not give the value.
constexpr float INF = std::numeric_limits<float>::infinity();
// Readable names for the bool that selects the table; true picks the activation table.
constexpr bool PARAM = false;
constexpr bool ACTIVATION = true;

// Each test works in its own directory: the files are written there.
class JsonParserTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, which would otherwise write its files into the
    // directory the test program was started in.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    // Writes `text` to a file and parses it; the log lands in log_.
    int parse_text(const std::string& text, const std::string& file = "enc.json") {
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before parse opens the file. The relative name lands in dir_, the current working
        // directory.
        std::ofstream(file, std::ios::binary) << text;
        zun_test_log_capture capture;
        const int status = parser_.parse(file);
        log_ = capture.take();
        return status;
    }
    // A file with one parameter tensor "t" holding these encodings.
    int parse_param(const json& encodings) {
        // The text is dumped from a json value and is therefore well-formed. Broken documents and
        // repeated keys have to go through parse_text, because a json value cannot hold them.
        return parse_text(json{{"param_encodings", {{"t", encodings}}}}.dump());
    }
    int lookup(bool is_activation, const std::string& name, zun_nn_quant& quant) {
        zun_test_log_capture capture;
        const int status = parser_.get_zun_nn_quant(is_activation, name, quant);
        log_ = capture.take();
        return status;
    }
    lines errors() const { return zun_test_lines_with(log_, "ERROR: "); }
    lines warnings() const { return zun_test_lines_with(log_, "WARNING: "); }

    zun_test_scoped_dir dir_;
    // Items handed in twice for one name pile up and lookup finds the first, so loops that store
    // "t" again and again assign a fresh parser for each round.
    ixo_json_parser parser_;
    std::string log_;
};

// ---------------------------------------------------------------- the Part's examples

TEST_F(JsonParserTest, CompleteEntryUsesMinAndMaxOnly) {
    // The file's scale 0.0156863 is about 14 float steps away from 4/255, more than the 4 that
    // EXPECT_FLOAT_EQ allows, so the scale check below tells which source was used.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "dtype": "int", "min": -1.0, "max": 3.0,
                                          "scale": 0.0156863, "offset": -64, "is_symmetric": "False"}])")),
              ZUN_NN_SUCCESS);
    zun_nn_quant q;
    ASSERT_EQ(lookup(PARAM, "t", q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF8);
    EXPECT_TRUE(q.is_signed);
    EXPECT_FALSE(q.per_channel);
    // Range [-1, 3] on the 255-step signed grid: scale 4/255, offset
    // round(-1 / scale) - (-128) = -64 + 128.
    EXPECT_FLOAT_EQ(q.encoding.scale, 4.0f / 255.0f);
    EXPECT_EQ(q.encoding.offset, 64);
    EXPECT_EQ(q.encoding.qmin, -128);
    EXPECT_EQ(q.encoding.qmax, 127);
    // -1 / scale is -63.75 and rounds to -64, which moves the whole range by a quarter step: the
    // ends become about -1.0039 and 2.9961 instead of -1 and 3.
    EXPECT_NEAR(q.encoding.fmin, -64.0f * 4.0f / 255.0f, 1e-6);
    EXPECT_NEAR(q.encoding.fmax, 191.0f * 4.0f / 255.0f, 1e-6);

    tensor_quant_info raw;
    // The raw item keeps the file's own numbers, including the scale and the offset of -64 that
    // the conversion passed over.
    ASSERT_EQ(parser_.get_tensor_quant_info(PARAM, "t", raw), ZUN_NN_SUCCESS);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].bitwidth, 8);
    EXPECT_EQ(raw[0].min, -1.0f);
    EXPECT_EQ(raw[0].max, 3.0f);
    EXPECT_EQ(raw[0].scale, 0.0156863f);
    EXPECT_EQ(raw[0].offset, -64);
    EXPECT_FALSE(raw[0].symmetric);

    // Not in the activation table.
    EXPECT_EQ(lookup(ACTIVATION, "t", q), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(parser_.get_tensor_quant_info(ACTIVATION, "t", raw), ZUN_NN_ERR_NOT_FOUND);
}

TEST_F(JsonParserTest, ScaleWithOffsetNegatesTheOffset) {
    // With no min and max, the scale and offset pair is used. The record computes a real value as
    // (q + offset) * scale, so the file's -3 is stored as +3.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "scale": 0.5, "offset": -3}])")), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    ASSERT_EQ(lookup(PARAM, "t", q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF8);
    EXPECT_EQ(q.encoding.scale, 0.5f);
    EXPECT_EQ(q.encoding.offset, 3);
    EXPECT_EQ(q.encoding.fmin, -62.5f);  // (-128 + 3) * 0.5
    EXPECT_EQ(q.encoding.fmax, 65.0f);   // (127 + 3) * 0.5
}

TEST_F(JsonParserTest, FileWithNeitherTable) {
    // Unknown keys at the top level are skipped and the parse succeeds, unlike unknown keys inside
    // an encoding, which refuse the tensor. Both tables are then simply empty.
    ASSERT_EQ(parse_text(R"({"version": "0.6.1", "other": [1, 2]})"), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    tensor_quant_info raw;
    for (bool table : {PARAM, ACTIVATION}) {
        EXPECT_EQ(lookup(table, "t", q), ZUN_NN_ERR_NOT_FOUND);
        EXPECT_EQ(parser_.get_tensor_quant_info(table, "", raw), ZUN_NN_ERR_NOT_FOUND);
    }
}

// The widened range [0, 2] would need offset 2^63 on the 64-bit grid; it is
// refused rather than clamped into [-1, 1].
TEST_F(JsonParserTest, SixtyFourBitsWarnsWhenTheRangeIsWidenedAndRefusesTheOffset) {
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 64, "min": 0.5, "max": 2.0}])")), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    // The parse succeeded because the range is judged at lookup. The lower end is first pulled
    // down from 0.5 to 0 so that the range contains zero, which explains the warning; the error
    // message still quotes the file's 0.5.
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(warnings(), (lines{"WARNING: Quant altered: fmin derived 0.000000, fmin specified: 0.500000"}));
    EXPECT_EQ(errors(), (lines{"ERROR: Quantization range needs an offset beyond 32 bits: min 0.500000, max 2.000000",
                               "ERROR: Bad or missing quantization for tensor: t"}));
}

TEST_F(JsonParserTest, FourBitsSymmetricDerivesTheLargerEnd) {
    // The end with the larger magnitude wins: 3 is mirrored to -3, so the lower end moves from -1
    // and a warning reports it. Leaving out the code -8 gives 14 steps, hence the scale 6 / 14.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 4, "min": -1.0, "max": 3.0, "symmetric": true}])")),
              ZUN_NN_SUCCESS);
    zun_nn_quant q;
    ASSERT_EQ(lookup(PARAM, "t", q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF4);
    // [-3, 3] over the symmetric grid -7 .. 7.
    EXPECT_EQ(q.encoding.qmin, -7);
    EXPECT_EQ(q.encoding.qmax, 7);
    EXPECT_FLOAT_EQ(q.encoding.scale, 6.0f / 14.0f);
    EXPECT_EQ(warnings(), (lines{"WARNING: Quant altered: fmin derived -3.000000, fmin specified: -1.000000"}));
}

TEST_F(JsonParserTest, UnknownBitWidthGivesNoQuantization) {
    // A width of 12 is stored without complaint, since parsing checks that the number fits its
    // field and not whether a quantization type exists for it.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 12, "min": -1.0, "max": 1.0}])")), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN);
    EXPECT_EQ(errors(), (lines{"ERROR: Bad or missing quantization for tensor: t"}));
}

TEST_F(JsonParserTest, RangeWithoutBitWidthIsSilentlyNotQuantized) {
    // The width keeps its default 0x7FFFFFFF, which matches no type. No message names the missing
    // width; the general line about the tensor is what gets logged.
    ASSERT_EQ(parse_param(json::parse(R"([{"min": -1.0, "max": 1.0}])")), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN);
    EXPECT_EQ(errors(), (lines{"ERROR: Bad or missing quantization for tensor: t"}));
}

TEST_F(JsonParserTest, EmptyObjectKeepsEveryDefault) {
    // An empty object and a null element both give an item with untouched defaults, so the array
    // still counts as two items.
    ASSERT_EQ(parse_param(json::parse(R"([{}, null])")), ZUN_NN_SUCCESS);
    tensor_quant_info raw;
    ASSERT_EQ(parser_.get_tensor_quant_info(PARAM, "t", raw), ZUN_NN_SUCCESS);
    ASSERT_EQ(raw.size(), 2u);
    for (const tensor_quant_item& item : raw) {
        EXPECT_EQ(item.bitwidth, 0x7FFFFFFF);
        EXPECT_EQ(item.min, INF);
        EXPECT_EQ(item.max, INF);
        EXPECT_EQ(item.scale, INF);
        EXPECT_EQ(item.offset, 0);
        EXPECT_FALSE(item.symmetric);
    }
    zun_nn_quant q;
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN);
    // Two items are empty but the first message appears once, as the lookup gives up at the first
    // bad channel.
    EXPECT_EQ(errors(), (lines{"ERROR: Missing quantization no min, max or scale, offset specified!",
                               "ERROR: Bad or missing quantization for tensor: t"}));
}

TEST_F(JsonParserTest, EmptyArrayOrNullGivesAnEntryWithoutEncodings) {
    ASSERT_EQ(parse_text(R"({"activation_encodings": {"a": [], "b": null}})"), ZUN_NN_SUCCESS);
    for (const char* name : {"a", "b"}) {
        // The vector starts with one item, so the check for an empty result also proves that the
        // call clears what the caller passed in.
        tensor_quant_info raw = {tensor_quant_item()};
        EXPECT_EQ(parser_.get_tensor_quant_info(ACTIVATION, name, raw), ZUN_NN_SUCCESS) << name;
        EXPECT_TRUE(raw.empty()) << name;
        zun_nn_quant q;
        // The name is known to the raw lookup, yet the converted lookup answers "not found",
        // because there is no encoding to convert.
        EXPECT_EQ(lookup(ACTIVATION, name, q), ZUN_NN_ERR_NOT_FOUND) << name;
    }
}

TEST_F(JsonParserTest, SameNameInBothTables) {
    // The two entries differ in width and in the way the scale is given, so a mix-up of the tables
    // would show in the type as well as in the scale.
    ASSERT_EQ(parse_text(R"({"param_encodings": {"x": [{"bitwidth": 16, "min": -2, "max": 2}]},
                             "activation_encodings": {"x": [{"bitwidth": 8, "scale": 0.25, "offset": 0}]}})"),
              ZUN_NN_SUCCESS);
    zun_nn_quant p;
    zun_nn_quant a;
    ASSERT_EQ(lookup(PARAM, "x", p), ZUN_NN_SUCCESS);
    ASSERT_EQ(lookup(ACTIVATION, "x", a), ZUN_NN_SUCCESS);
    EXPECT_EQ(p.type, ZUN_NN_QUANT_TF16);
    EXPECT_EQ(a.type, ZUN_NN_QUANT_TF8);
    EXPECT_EQ(a.encoding.scale, 0.25f);
}

TEST_F(JsonParserTest, NameWrittenTwiceKeepsTheLastValue) {
    // The JSON library keeps the last value of a repeated key, so the parser sees just the 16-bit
    // entry. This text must go through parse_text, as json::parse would already have dropped the
    // first one.
    ASSERT_EQ(parse_text(R"({"param_encodings": {"x": [{"bitwidth": 8, "min": 0, "max": 1}],
                                                  "x": [{"bitwidth": 16, "min": 0, "max": 1}]}})"),
              ZUN_NN_SUCCESS);
    zun_nn_quant q;
    ASSERT_EQ(lookup(PARAM, "x", q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF16);
}

TEST_F(JsonParserTest, ValueHandlerTwiceForOneNameFindsTheFirst) {
    // Direct calls add an entry each and lookup returns the first, the opposite of a key repeated
    // within one file. Scale alone is enough here: the default offset 0 counts as given.
    EXPECT_EQ(parser_.value_handler(json::parse(R"([{"bitwidth": 8, "scale": 1.0}])"), PARAM, "w"), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser_.value_handler(json::parse(R"([{"bitwidth": 16, "scale": 1.0}])"), PARAM, "w"), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    ASSERT_EQ(lookup(PARAM, "w", q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF8);
}

// ---------------------------------------------------------------- per channel

TEST_F(JsonParserTest, ThreeElementsGiveAPerChannelRecord) {
    // More than one element makes the record per channel. The shared encoding is then a
    // placeholder with NaN scale and ends, and the real numbers sit in channel_encodings in file
    // order. The axis stays -1 because the file does not name one.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "min": -1, "max": 1},
                                          {"bitwidth": 8, "min": -2, "max": 2},
                                          {"bitwidth": 8, "min": -4, "max": 4}])")),
              ZUN_NN_SUCCESS);
    zun_nn_quant q;
    ASSERT_EQ(lookup(PARAM, "t", q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF8);
    EXPECT_TRUE(q.per_channel);
    EXPECT_EQ(q.axis, -1);
    EXPECT_EQ(q.encoding.offset, 0);
    EXPECT_TRUE(std::isnan(q.encoding.scale));
    EXPECT_TRUE(std::isnan(q.encoding.fmin));
    EXPECT_EQ(q.encoding.qmin, 0);
    EXPECT_EQ(q.encoding.qmax, 0);
    ASSERT_EQ(q.channel_encodings.size(), 3u);
    EXPECT_FLOAT_EQ(q.channel_encodings[0].scale, 2.0f / 255.0f);
    EXPECT_FLOAT_EQ(q.channel_encodings[1].scale, 4.0f / 255.0f);
    EXPECT_FLOAT_EQ(q.channel_encodings[2].scale, 8.0f / 255.0f);
}

TEST_F(JsonParserTest, ChannelsOfMixedTypeGive2) {
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "min": -1, "max": 1},
                                          {"bitwidth": 16, "min": -1, "max": 1}])")),
              ZUN_NN_SUCCESS);
    zun_nn_quant q;
    // Channels must share one type. The second, 16-bit channel stops the conversion without a log
    // line, and q keeps the first channel, so a caller has to go by the status and not by what q
    // contains.
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(q.channel_encodings.size(), 1u);  // what was filled so far
}

TEST_F(JsonParserTest, BadChannelGives6) {
    // The first channel converts and the second has a width with no type. As with mixed types, q
    // is left partly filled, but this failure is logged.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "min": -1, "max": 1}, {"bitwidth": 3}])")),
              ZUN_NN_SUCCESS);
    zun_nn_quant q;
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN);
    EXPECT_EQ(errors(), (lines{"ERROR: Bad or missing quantization for tensor: t"}));
    EXPECT_TRUE(q.per_channel);
    EXPECT_EQ(q.channel_encodings.size(), 1u);
}

TEST_F(JsonParserTest, PerChannelConversionForTools) {
    tensor_quant_item range8;
    range8.bitwidth = 8;
    range8.min = -1.0f;
    range8.max = 3.0f;
    tensor_quant_item scale16;
    scale16.bitwidth = 16;
    scale16.scale = 0.25f;
    scale16.offset = -3;
    tensor_quant_item four_bits = range8;
    four_bits.bitwidth = 4;

    // This conversion follows other rules than the lookup: mixed widths are accepted, and the
    // 4-bit item is skipped. Three items therefore give two channels, and a channel's index need
    // not equal its position in the input.
    const zun_nn_quant q = parser_.convert_to_per_channel_zun_q({range8, four_bits, scale16});
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF16);  // the last item of a used width decides
    EXPECT_TRUE(q.per_channel);
    EXPECT_TRUE(q.is_signed);
    EXPECT_EQ(q.axis, -1);
    ASSERT_EQ(q.channel_encodings.size(), 2u);
    // [-1, 3] on the 8-bit grid: scale 4/255, offset round(-63.75) + 128.
    EXPECT_FLOAT_EQ(q.channel_encodings[0].scale, 4.0f / 255.0f);
    EXPECT_EQ(q.channel_encodings[0].offset, 64);
    EXPECT_EQ(q.channel_encodings[0].qmax, 127);
    // The offset is taken as given.
    EXPECT_EQ(q.channel_encodings[1].scale, 0.25f);
    // The lookup would have negated this offset to 3; here -3 is kept.
    EXPECT_EQ(q.channel_encodings[1].offset, -3);
    EXPECT_EQ(q.channel_encodings[1].qmax, 32767);

    // No items at all still gives a per-channel record of the default 8-bit type, just without
    // channels.
    const zun_nn_quant empty = parser_.convert_to_per_channel_zun_q({});
    EXPECT_EQ(empty.type, ZUN_NN_QUANT_TF8);
    EXPECT_TRUE(empty.per_channel);
    EXPECT_TRUE(empty.channel_encodings.empty());

    // A skipped width costs one channel, but an item with neither a range nor a scale empties the
    // whole result, although range8 before it is usable.
    const zun_nn_quant none = parser_.convert_to_per_channel_zun_q({range8, tensor_quant_item()});
    EXPECT_EQ(none.type, ZUN_NN_QUANT_NONE);
    EXPECT_FALSE(none.per_channel);
    EXPECT_TRUE(none.channel_encodings.empty());
}

TEST_F(JsonParserTest, PerChannelConversionRefusesAScaleThatIsNotPositive) {
    tensor_quant_item zero;
    zero.bitwidth = 8;
    zero.scale = 0.0f;
    zun_test_log_capture capture;
    EXPECT_EQ(parser_.convert_to_per_channel_zun_q({zero}).type, ZUN_NN_QUANT_NONE);
    // The range [1, 1] is not widened to include zero here, so its scale is (1 - 1) / 255 = 0 and
    // is refused like the zero given outright above.
    tensor_quant_item flat;
    flat.bitwidth = 8;
    flat.min = 1.0f;
    flat.max = 1.0f;
    EXPECT_EQ(parser_.convert_to_per_channel_zun_q({flat}).type, ZUN_NN_QUANT_NONE);
    // One capture spans both calls, so two lines mean one error for each.
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR").size(), 2u);
}

// ---------------------------------------------------------------- symmetric keys

TEST_F(JsonParserTest, SymmetricDecision) {
    struct row {
        const char* keys;
        int status;
        bool symmetric;
    };
    // An item is symmetric when "is_symmetric" is the string "True" or "symmetric" is the boolean
    // true; either one is enough. Other strings pass only beside a boolean "symmetric": "maybe"
    // with false is accepted, while "false" alone is refused. Status 5 is ZUN_NN_ERR_INVALID.
    const row rows[] = {
        {R"({})", 0, false},
        {R"({"is_symmetric": "True"})", 0, true},
        {R"({"is_symmetric": "False"})", 0, false},
        {R"({"symmetric": true})", 0, true},
        {R"({"symmetric": false})", 0, false},
        {R"({"is_symmetric": "False", "symmetric": true})", 0, true},
        {R"({"is_symmetric": "True", "symmetric": false})", 0, true},
        {R"({"is_symmetric": "maybe", "symmetric": false})", 0, false},
        {R"({"is_symmetric": "false"})", 5, false},
        {R"({"is_symmetric": true})", 5, false},
        {R"({"symmetric": "True"})", 5, false},
        {R"({"symmetric": 1})", 5, false},
        {R"({"is_symmetric": null, "symmetric": null})", 5, false},
    };
    int n = 0;
    for (const row& r : rows) {
        // Each row gets its own name, t0, t1 and so on, because the parser keeps the entries of
        // earlier rows and a repeated name would find the first one.
        const std::string name = "t" + std::to_string(n++);
        json element = json::parse(r.keys);
        element["bitwidth"] = 8;
        zun_test_log_capture capture;
        EXPECT_EQ(parser_.value_handler(json::array({element}), PARAM, name), r.status) << r.keys;
        const std::string log = capture.take();
        tensor_quant_info raw;
        if (r.status == ZUN_NN_SUCCESS) {
            ASSERT_EQ(parser_.get_tensor_quant_info(PARAM, name, raw), ZUN_NN_SUCCESS) << r.keys;
            EXPECT_EQ(raw.at(0).symmetric, r.symmetric) << r.keys;
        } else {
            // A refused item must leave no entry behind, not even one filled with defaults.
            EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, name, raw), ZUN_NN_ERR_NOT_FOUND) << r.keys;
            EXPECT_EQ(log, "ERROR: is_symmetric value must be type String and symmetric must be type Boolean\n")
                << r.keys;
        }
    }
}

TEST_F(JsonParserTest, SymmetricBooleanIsSymmetricFailsTheTensorOnly) {
    // The failure of "a" sets the status of the whole parse, yet "b" is still read and stored. A
    // caller that sees the error may therefore find part of the file in the tables.
    EXPECT_EQ(parse_text(R"({"param_encodings": {"a": [{"bitwidth": 8, "is_symmetric": true}],
                                                  "b": [{"bitwidth": 8, "scale": 1.0}]}})"),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), (lines{"ERROR: is_symmetric value must be type String and symmetric must be type Boolean"}));
    tensor_quant_info raw;
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "a", raw), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "b", raw), ZUN_NN_SUCCESS);
}

// ---------------------------------------------------------------- refused content

TEST_F(JsonParserTest, UnknownKeyIsRefused) {
    // Key names are case-sensitive, so "Scale" is unknown. It refuses the whole tensor, including
    // the valid bitwidth beside it.
    EXPECT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "Scale": 0.5}])")), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), (lines{"ERROR: Invalid quantization tensor info key Scale"}));
    tensor_quant_info raw;
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "t", raw), ZUN_NN_ERR_NOT_FOUND);
}

TEST_F(JsonParserTest, KeyTextIsNotAFormat) {
    // The key holds printf conversions and has to come out letter for letter. Used as a format
    // string it would read arguments that were not passed, and %n would write through one of them.
    EXPECT_EQ(parse_param(json::parse(R"([{"%s%n%s": 1}])")), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors(), (lines{"ERROR: Invalid quantization tensor info key %s%n%s"}));
}

TEST_F(JsonParserTest, DtypeOtherThanIntIsRefusedSilently) {
    EXPECT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "dtype": "float", "scale": 1.0}])")), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(errors().empty());
    // A dtype that is not a string is refused with the same status as the string "float".
    EXPECT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "dtype": 1, "scale": 1.0}])")), ZUN_NN_ERR_INVALID);
    tensor_quant_info raw;
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "t", raw), ZUN_NN_ERR_NOT_FOUND);
}

TEST_F(JsonParserTest, ParseReadsOnAndReturnsTheFirstFailure) {
    // Tensors are read in name order: "a" fails, "b" and "c" are fine.
    EXPECT_EQ(parse_text(R"({"param_encodings": {"c": [{"bitwidth": 8, "scale": 1.0}],
                                                  "a": [{"bitwidth": 8, "bad": 1}],
                                                  "b": [{"bitwidth": 8, "scale": 1.0}]},
                             "activation_encodings": {"d": [{"bitwidth": 8, "scale": 1.0}]}})"),
              ZUN_NN_ERR_INVALID);
    tensor_quant_info raw;
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "a", raw), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "b", raw), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "c", raw), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser_.get_tensor_quant_info(ACTIVATION, "d", raw), ZUN_NN_SUCCESS);
}

TEST_F(JsonParserTest, MissingFile) {
    zun_test_log_capture capture;
    // Calls parse directly, since parse_text would create the file first. A file that cannot be
    // opened has its own status, ZUN_NN_ERR_IO, apart from the one for bad content.
    EXPECT_EQ(parser_.parse("no_such_file.json"), ZUN_NN_ERR_IO);
    EXPECT_EQ(capture.take(), "ERROR: Failed to open the JSON file no_such_file.json\n");
}

TEST_F(JsonParserTest, WrongTypeIsAJsonErrorWithTheLibraryText) {
    EXPECT_EQ(parse_param(json::parse(R"([{"bitwidth": "8"}])")), ZUN_NN_ERR_INVALID);
    // The library's text follows the file name with no separator, and the expected string repeats
    // that exactly.
    EXPECT_EQ(errors(), (lines{"ERROR: Failed to parse the JSON file enc.json"
                               "[json.exception.type_error.302] type must be number, but is string"}));
}

// Malformed documents: each is refused with 5 and the parse-failure message.
TEST_F(JsonParserTest, MalformedFiles) {
    // The list runs from text that is not JSON (empty, unclosed, a comment, trailing words, a
    // stray 0xFF byte), over tables and tensors of the wrong kind, to fields of the wrong type. A
    // null scale is refused although a null element is accepted, and 1e400 is too large for a
    // double.
    const char* const documents[] = {
        "",
        "{",
        "// comment\n{}",
        "{} trailing",
        "[]",
        "null",
        "42",
        R"({"param_encodings": []})",
        R"({"param_encodings": null})",
        R"({"activation_encodings": "x"})",
        R"({"param_encodings": {"t": 5}})",
        R"({"param_encodings": {"t": {"bitwidth": 8}}})",
        R"({"param_encodings": {"t": [5]}})",
        R"({"param_encodings": {"t": [[{"bitwidth": 8}]]}})",
        R"({"param_encodings": {"t": [{"bitwidth": true}]}})",
        R"({"param_encodings": {"t": [{"bitwidth": 8, "min": "0"}]}})",
        R"({"param_encodings": {"t": [{"bitwidth": 8, "offset": [1]}]}})",
        R"({"param_encodings": {"t": [{"bitwidth": 8, "scale": null}]}})",
        "{\"param_encodings\": {\"t\": [{\"bitwidth\": 8\xff}]}}",
        R"({"param_encodings": {"t": [{"bitwidth": 8, "min": 1e400}]}})",
    };
    for (const char* text : documents) {
        EXPECT_EQ(parse_text(text), ZUN_NN_ERR_INVALID) << text;
        const lines e = errors();
        ASSERT_EQ(e.size(), 1u) << text;
        // Searching backwards from position 0 can match at the start only, so this is a prefix
        // test. The exception number and its text differ from one document to the next.
        EXPECT_EQ(e[0].rfind("ERROR: Failed to parse the JSON file enc.json[json.exception.", 0), 0u) << e[0];
    }
}

TEST_F(JsonParserTest, DeeplyNestedDocumentIsRefused) {
    // The brackets are balanced, so the text is well-formed and just very deep. Code that recursed
    // once per level could run out of stack at 100,000 levels; the test expects an ordinary
    // refusal with a single error line.
    const size_t depth = 100000;
    const std::string text =
        R"({"param_encodings": {"t": )" + std::string(depth, '[') + std::string(depth, ']') + "}}";
    EXPECT_EQ(parse_text(text), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(errors().size(), 1u);
}

TEST_F(JsonParserTest, EntriesReadBeforeAJsonErrorStay) {
    // A wrong field type ends the whole parse, while an unknown key costs one tensor only. "a" was
    // stored before "b" failed and stays, so a failed parse does not roll back.
    EXPECT_EQ(parse_text(R"({"param_encodings": {"a": [{"bitwidth": 8, "scale": 1.0}], "b": [{"bitwidth": "8"}]},
                             "activation_encodings": {"c": [{"bitwidth": 8, "scale": 1.0}]}})"),
              ZUN_NN_ERR_INVALID);
    tensor_quant_info raw;
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "a", raw), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "b", raw), ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(parser_.get_tensor_quant_info(ACTIVATION, "c", raw), ZUN_NN_ERR_NOT_FOUND);  // never reached
}

TEST_F(JsonParserTest, NumbersMustFitTheirField) {
    struct row {
        const char* element;
        const char* key;
    };
    // The first two widths lie one past each end of a 32-bit int. A plain cast would hide some of
    // the others: 18446744073709551615 would turn into -1 and the offset 4294967296 into 0. The
    // values 1e39 and -3.5e38 exceed the largest float, about 3.4e38.
    const row rows[] = {
        {R"({"bitwidth": 2147483648})", "bitwidth"},
        {R"({"bitwidth": -2147483649})", "bitwidth"},
        {R"({"bitwidth": 1e300})", "bitwidth"},
        {R"({"bitwidth": 18446744073709551615})", "bitwidth"},
        {R"({"offset": 4294967296})", "offset"},
        {R"({"offset": -1e10})", "offset"},
        {R"({"min": 1e39})", "min"},
        {R"({"max": -3.5e38})", "max"},
        {R"({"scale": 1e300})", "scale"},
    };
    for (const row& r : rows) {
        // The same name can be used for every row without a fresh parser, because a refused tensor
        // leaves no entry.
        EXPECT_EQ(parse_param(json::array({json::parse(r.element)})), ZUN_NN_ERR_INVALID) << r.element;
        EXPECT_EQ(errors(), (lines{std::string("ERROR: Quantization value out of range for key ") + r.key +
                                   " of tensor t"}))
            << r.element;
        tensor_quant_info raw;
        EXPECT_EQ(parser_.get_tensor_quant_info(PARAM, "t", raw), ZUN_NN_ERR_NOT_FOUND) << r.element;
    }
}

TEST_F(JsonParserTest, NumbersAtTheEdgesOfTheirFieldsAreRead) {
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8.9, "offset": -2147483648, "min": -3.4e38,
                                          "max": 3.4e38, "scale": 1e-30}])")),
              ZUN_NN_SUCCESS);
    tensor_quant_info raw;
    ASSERT_EQ(parser_.get_tensor_quant_info(PARAM, "t", raw), ZUN_NN_SUCCESS);
    EXPECT_EQ(raw[0].bitwidth, 8);  // a fraction is cut off, as the JSON library converts
    // The lowest offset is readable as a raw value; it is refused later, when a lookup has to
    // negate it.
    EXPECT_EQ(raw[0].offset, INT32_MIN);
    EXPECT_EQ(raw[0].min, -3.4e38f);
    EXPECT_EQ(raw[0].max, 3.4e38f);
    EXPECT_EQ(raw[0].scale, 1e-30f);
}

// A scale that later divides values must be positive.
TEST_F(JsonParserTest, ScaleThatIsNotPositiveGivesNoQuantization) {
    // The range [0, 0] gives scale 0 at either width. In the last row each end fits a float, but
    // the span of 6.8e38 does not, so no finite scale comes out.
    const char* const encodings[] = {
        R"([{"bitwidth": 8, "scale": 0, "offset": 0}])",
        R"([{"bitwidth": 8, "scale": -0.5, "offset": 1}])",
        R"([{"bitwidth": 8, "min": 0, "max": 0}])",
        R"([{"bitwidth": 64, "min": 0, "max": 0}])",
        R"([{"bitwidth": 8, "min": -3.4e38, "max": 3.4e38}])",
    };
    for (const char* text : encodings) {
        ASSERT_EQ(parse_param(json::parse(text)), ZUN_NN_SUCCESS) << text;
        zun_nn_quant q;
        EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN) << text;
        const lines e = errors();
        // The first line gives the specific reason and the second the general one; the loop checks
        // the wording of the second, which is the same for every row.
        ASSERT_EQ(e.size(), 2u) << text;
        EXPECT_EQ(e[1], "ERROR: Bad or missing quantization for tensor: t") << text;
        // These encodings were parsed and stored, so without a new parser the next round would
        // look up this round's "t" again.
        parser_ = ixo_json_parser();
    }
}

// The offset counts the steps from the grid's bottom to the range's lower end;
// it must fit the record's 32 bits exactly, never be clamped.
TEST_F(JsonParserTest, RangeOffsetMustFitThirtyTwoBits) {
    struct row {
        const char* name;
        const char* encodings;
        int status;
        int32_t offset;  // when accepted
    };
    // The offset is min / scale - qmin, taken after the range has been widened to contain zero.
    // [-3, -1] becomes [-3, 0] with scale 3 / 2^64, so -3 / scale is -2^64. With symmetric set,
    // [0.5, 2] becomes [-2, 2] instead, which needs offset 0.
    const row rows[] = {
        // Refused: [0, 2] needs 2^63; [-1, 3] needs -2^62 + 2^63; [-3, 0]
        // needs -2^64 + 2^63.
        {"SixtyFourBitsFromZero", R"([{"bitwidth": 64, "min": 0, "max": 2}])", ZUN_NN_ERR_NAN, 0},
        {"SixtyFourBitsLopsided", R"([{"bitwidth": 64, "min": -1, "max": 3}])", ZUN_NN_ERR_NAN, 0},
        {"SixtyFourBitsBelowZero", R"([{"bitwidth": 64, "min": -3, "max": -1}])", ZUN_NN_ERR_NAN, 0},
        // A signed 32-bit grid whose range starts at zero needs 2^31.
        {"ThirtyTwoBitsFromZero", R"([{"bitwidth": 32, "min": 0, "max": 2}])", ZUN_NN_ERR_NAN, 0},
        {"ThirtyTwoBitsAboveZero", R"([{"bitwidth": 32, "min": 0.5, "max": 2}])", ZUN_NN_ERR_NAN, 0},
        // Accepted: [-2, 2] on the 64-bit grid: -2 / 2^-62 + 2^63 = 0.
        {"SixtyFourBitsEven", R"([{"bitwidth": 64, "min": -2, "max": 2}])", ZUN_NN_SUCCESS, 0},
        {"SixtyFourBitsSymmetric", R"([{"bitwidth": 64, "min": 0.5, "max": 2, "symmetric": true}])",
         ZUN_NN_SUCCESS, 0},
        // [-1, 3] on the 32-bit grid: scale 2^-30, offset -2^30 + 2^31.
        {"ThirtyTwoBitsStraddling", R"([{"bitwidth": 32, "min": -1, "max": 3}])", ZUN_NN_SUCCESS, 1073741824},
        {"ThirtyTwoBitsSymmetric", R"([{"bitwidth": 32, "min": 0, "max": 2, "is_symmetric": "True"}])",
         ZUN_NN_SUCCESS, 0},
        // [0, 2] on the 4-bit grid: offset 0 + 8.
        {"FourBitsFromZero", R"([{"bitwidth": 4, "min": 0, "max": 2}])", ZUN_NN_SUCCESS, 8},
    };
    for (const row& r : rows) {
        parser_ = ixo_json_parser();
        ASSERT_EQ(parse_param(json::parse(r.encodings)), ZUN_NN_SUCCESS) << r.name;
        zun_nn_quant q;
        EXPECT_EQ(lookup(PARAM, "t", q), r.status) << r.name;
        const lines e = errors();
        if (r.status == ZUN_NN_SUCCESS) {
            EXPECT_TRUE(e.empty()) << r.name;
            EXPECT_EQ(q.encoding.offset, r.offset) << r.name;
            EXPECT_TRUE(std::isfinite(q.encoding.fmin) && std::isfinite(q.encoding.fmax)) << r.name;
        } else {
            // A refused range leaves the record marked as not quantized, besides the status.
            EXPECT_EQ(q.type, ZUN_NN_QUANT_NONE) << r.name;
            ASSERT_EQ(e.size(), 2u) << r.name;
            // Only the start of the message is compared, since the numbers after it depend on the
            // row.
            EXPECT_EQ(e[0].rfind("ERROR: Quantization range needs an offset beyond 32 bits: min ", 0), 0u) << e[0];
        }
    }
}

TEST_F(JsonParserTest, SixtyFourBitsEvenRangeKeepsItsEnds) {
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 64, "min": -2, "max": 2}])")), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    ASSERT_EQ(lookup(PARAM, "t", q), ZUN_NN_SUCCESS);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF64);
    // The span 4 over 2^64 - 1 steps rounds to 2^-62 in float, and -2^63 * 2^-62 gives back
    // exactly -2.
    EXPECT_EQ(q.encoding.scale, 0x1p-62f);
    EXPECT_EQ(q.encoding.fmin, -2.0f);
    EXPECT_EQ(q.encoding.fmax, 2.0f);  // (2^63 - 1) rounds to 2^63 in float
}

TEST_F(JsonParserTest, PerChannelConversionRefusesAnOffsetBeyondThirtyTwoBits) {
    tensor_quant_item item;
    // The lookup would pull the lower end down to 0; this conversion keeps 0.5, as the offsets
    // below show.
    item.bitwidth = 32;
    item.min = 0.5f;
    item.max = 2.0f;
    zun_test_log_capture capture;
    // Not widened: 0.5 / (1.5 / 2^32) + 2^31 is far past 2^31.
    EXPECT_EQ(parser_.convert_to_per_channel_zun_q({item}).type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: "),
              (lines{"ERROR: Quantization range needs an offset beyond 32 bits: min 0.500000, max 2.000000"}));
    // The same range on the 8-bit grid: 0.5 / (1.5 / 255) + 128.
    item.bitwidth = 8;
    const zun_nn_quant q = parser_.convert_to_per_channel_zun_q({item});
    ASSERT_EQ(q.channel_encodings.size(), 1u);
    // 0.5 / (1.5 / 255) is 85, and 85 + 128 = 213. A range widened to [0, 2] would have given 128.
    EXPECT_EQ(q.channel_encodings[0].offset, 213);
}

TEST_F(JsonParserTest, OffsetWhoseNegationDoesNotFitGivesNoQuantization) {
    // Negating -2147483648 gives 2147483648, one more than a 32-bit int can hold, so the lookup
    // refuses it instead of letting it overflow.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "scale": 1.0, "offset": -2147483648}])")), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN);
    EXPECT_EQ(errors(), (lines{"ERROR: Quantization offset out of range: -2147483648",
                               "ERROR: Bad or missing quantization for tensor: t"}));
}

TEST_F(JsonParserTest, OffsetMarkerCountsAsNotGiven) {
    // The largest 32-bit int marks an offset as not given. Writing it in the file makes the scale
    // and offset pair incomplete, whereas leaving the key out gives 0 and works.
    ASSERT_EQ(parse_param(json::parse(R"([{"bitwidth": 8, "scale": 1.0, "offset": 2147483647}])")), ZUN_NN_SUCCESS);
    zun_nn_quant q;
    EXPECT_EQ(lookup(PARAM, "t", q), ZUN_NN_ERR_NAN);
    EXPECT_EQ(errors(), (lines{"ERROR: Missing quantization no min, max or scale, offset specified!",
                               "ERROR: Bad or missing quantization for tensor: t"}));
}

TEST_F(JsonParserTest, ValueHandlerNeverThrows) {
    // Covers a number, a string, an object outside an array, an array of a boolean and a field
    // holding an array. The library throws for such types, and value_handler has to turn that into
    // a status itself, since here no parse call stands around it. Its message names the tensor
    // instead of the file.
    const json values[] = {json(5), json("x"), json::object({{"bitwidth", 8}}), json::array({true}),
                           json::array({json::object({{"bitwidth", json::array()}})})};
    for (const json& v : values) {
        zun_test_log_capture capture;
        EXPECT_EQ(parser_.value_handler(v, ACTIVATION, "v"), ZUN_NN_ERR_INVALID) << v.dump();
        const lines e = zun_test_lines_with(capture.take(), "ERROR: ");
        ASSERT_EQ(e.size(), 1u) << v.dump();
        EXPECT_EQ(e[0].rfind("ERROR: Failed to read the quantization encodings of tensor v: [json.exception.", 0),
                  0u)
            << e[0];
    }
    tensor_quant_info raw;
    EXPECT_EQ(parser_.get_tensor_quant_info(ACTIVATION, "v", raw), ZUN_NN_ERR_NOT_FOUND);
}

TEST_F(JsonParserTest, ConvertOneEncodingDirectly) {
    tensor_quant_item item;
    item.bitwidth = 16;
    item.min = -1.0f;
    item.max = 3.0f;
    item.symmetric = true;
    // The direct conversion returns a record and no status, so a caller recognises failure by the
    // type ZUN_NN_QUANT_NONE, as for the width 99 below.
    const zun_nn_quant q = parser_.convert_to_zun_q(item);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF16);
    EXPECT_EQ(q.encoding.offset, 0);  // symmetric signed: offset 0
    item.bitwidth = 99;
    EXPECT_EQ(parser_.convert_to_zun_q(item).type, ZUN_NN_QUANT_NONE);
}

}  // namespace
