// The records loader (tests/common/zun_test_host_records_file.h): a records
// JSON and its blob read into the C API's op records as the file gives them,
// a file that breaks the form refused with a message naming where, and a
// file compiled through validate_node, add_node, graph_generate, its
// "config" and finalize.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

// Exercises a loader at three depths. Files from the data folder are read and their records
// compared field by field, with an empty error() asserted first, because a refused file holds no
// ops to index. Texts built in memory share one valid input op, which refusal rows break in a
// chosen spot, and the whole message is compared. The compile tests then hand a loaded file to
// zun_test_compile_records, which gives back a status, the model bytes and, through the caller's
// string, the step that failed.
const std::string kData = ZUN_TEST_DATA_DIR;

// Follows the op's own inputs pointer without any bounds check, so a caller has to know that op
// and k exist; the test below asserts the op count before calling this.
const BremAdaptor_Tensor_t& input_of(const zun_test_host_records_file& file, size_t op, size_t k) {
    return file.ops()[op].inputs[k];
}

// The element count comes from the byte size, so 16 bytes give 4 values. The copy uses the byte
// size itself, so dataSize must be a whole multiple of four. The data type is not looked at: call
// this on INT32 properties only.
std::vector<int32_t> int_values(const BremAdaptor_Property_t& p) {
    std::vector<int32_t> values(p.value.data.dataSize / sizeof(int32_t));
    std::memcpy(values.data(), p.value.data.value.ptr, p.value.data.dataSize);
    return values;
}

// A check-readings network: input -> RESHAPE -> TRANSPOSE (0, 2, 3, 1) ->
// RESHAPE -> RELU -> output, its "config" [[2, 4]], no constants.
TEST(RecordsFile, ReadsOpsTensorsPropertiesAndConfig) {
    const zun_test_host_records_file file = zun_test_host_records_file::read(
        kData + "/check-readings/b_reshape_nop_transpose.json");
    ASSERT_EQ(file.error(), "");
    EXPECT_EQ(file.name(), "b_reshape_nop_transpose");
    // Fatal on purpose: the checks below index op 2 and the last op. Ops keep the file's order,
    // which puts the TRANSPOSE at index 2, after the input and the first RESHAPE.
    ASSERT_EQ(file.ops().size(), 6u);
    const BremAdaptor_OpConfig_t& transpose = file.ops()[2];
    EXPECT_STREQ(transpose.name, "transpose_2");
    EXPECT_EQ(transpose.opType, BREM_ADAPTOR_OP_TRANSPOSE);
    ASSERT_EQ(transpose.numOfProperties, 1u);
    EXPECT_EQ(transpose.properties[0].key, 0u);
    EXPECT_EQ(transpose.properties[0].value.dataType, BREM_ADAPTOR_DATATYPE_INT_32);
    // The four permutation values are described as a rank 1 shape [4]. The rank is asserted before
    // dimensions[0] is read through the pointer.
    ASSERT_EQ(transpose.properties[0].value.shape.rank, 1);
    EXPECT_EQ(transpose.properties[0].value.shape.dimensions[0], 4u);
    EXPECT_EQ(int_values(transpose.properties[0]), (std::vector<int32_t>{0, 2, 3, 1}));
    const BremAdaptor_Tensor_t& t2 = transpose.inputs[0];
    EXPECT_EQ(t2.id, 2u);
    EXPECT_STREQ(t2.name, "t2");
    EXPECT_EQ(t2.dataType, BREM_ADAPTOR_DATATYPE_INT_8);
    ASSERT_EQ(t2.shape.rank, 4);
    EXPECT_EQ(std::vector<uint32_t>(t2.shape.dimensions, t2.shape.dimensions + 4), (std::vector<uint32_t>{1, 2, 1, 2}));
    EXPECT_EQ(t2.quantizeParams.encoding, BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET);
    // An exact float comparison: the decimal in the file has to arrive as the same float as the
    // literal 0.05f, with no tolerance.
    EXPECT_EQ(t2.quantizeParams.u.scaleOffsetEncoding.scale, 0.05f);
    EXPECT_EQ(t2.quantizeParams.u.scaleOffsetEncoding.offset, 3);
    EXPECT_EQ(t2.quantizeParams.u.scaleOffsetEncoding.bitwidth, 8);
    EXPECT_EQ(t2.data.storageType, BREM_ADAPTOR_STORAGE_TYPE_NONE);
    EXPECT_EQ(file.ops().front().opType, BREM_ADAPTOR_OP_INPUT);
    EXPECT_EQ(file.ops().back().opType, BREM_ADAPTOR_OP_OUTPUT);
    ASSERT_EQ(file.config().size(), 1u);
    EXPECT_EQ(file.config()[0].key, BREM_ADAPTOR_CONFIG_VORN_VERSION);
    EXPECT_EQ(file.config()[0].value, 4u);
}

// The keyword spotter's first convolution: a weight [10, 4, 1, 64] of 64
// encodings along dimension 3 on the blob's bytes 0 .. 2560, whose first
// four bytes are fa 10 12 10 (read off the blob with a hex dump): -6, 16,
// 18, 16. No "config": version 4 alone.
TEST(RecordsFile, ReadsPerChannelRecordsAndBlobBytes) {
    const zun_test_host_records_file file = zun_test_host_records_file::read(kData + "/mlperf-tiny/kws_ref_model.json");
    ASSERT_EQ(file.error(), "");
    ASSERT_EQ(file.ops().size(), 24u);
    EXPECT_STREQ(file.ops()[1].name, "conv_2d_0");
    const BremAdaptor_Tensor_t& w = input_of(file, 1, 1);
    EXPECT_STREQ(w.name, "functional_1/conv2d/Conv2D");
    EXPECT_EQ(w.quantizeParams.encoding, BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET);
    const BremAdaptor_AxisScaleOffset_t& axis = w.quantizeParams.u.axisScaleOffsetEncoding;
    EXPECT_EQ(axis.axis, 3);
    // Asserted before entry 1 is read. One encoding per index of dimension 3, whose extent is 64.
    ASSERT_EQ(axis.numScaleOffsets, 64u);
    EXPECT_EQ(axis.scaleOffset[1].scale, 0.0007400733884423971f);
    EXPECT_EQ(axis.scaleOffset[1].offset, 0);
    EXPECT_EQ(axis.scaleOffset[1].bitwidth, 8);
    EXPECT_EQ(w.data.storageType, BREM_ADAPTOR_STORAGE_TYPE_RAW);
    // The size follows from the shape at one byte per element: 10 * 4 * 1 * 64 = 2560.
    ASSERT_EQ(w.data.dataSize, 2560u);
    // Read as signed bytes, so the blob's 0xfa comes out as 250 - 256 = -6.
    const auto* bytes = static_cast<const int8_t*>(w.data.value.ptr);
    EXPECT_EQ(std::vector<int8_t>(bytes, bytes + 4), (std::vector<int8_t>{-6, 16, 18, 16}));
    const BremAdaptor_Tensor_t& bias = input_of(file, 1, 2);
    EXPECT_EQ(bias.dataType, BREM_ADAPTOR_DATATYPE_INT_32);
    // 64 INT32 values of 4 bytes, one for each of the weight's 64 encodings: 64 * 4 = 256.
    EXPECT_EQ(bias.data.dataSize, 256u);
    EXPECT_EQ(bias.quantizeParams.u.axisScaleOffsetEncoding.axis, 0);
    EXPECT_EQ(int_values(file.ops()[1].properties[1]), (std::vector<int32_t>{4, 5, 1, 1}));
    // The file has no such key, yet the list is not empty: the loader supplies the one version
    // pair itself.
    ASSERT_EQ(file.config().size(), 1u);
    EXPECT_EQ(file.config()[0].key, BREM_ADAPTOR_CONFIG_VORN_VERSION);
    EXPECT_EQ(file.config()[0].value, 4u);
    // The copy the C API fixtures take holds the same records.
    std::vector<brem_test::host_op> ops = file.host_ops();
    ASSERT_EQ(ops.size(), 24u);
    // Copying the struct copies only its pointers, so the bytes compared below are still those
    // config() handed out for ops[1].
    const BremAdaptor_Tensor_t copied = ops[1].config()->inputs[1];
    EXPECT_EQ(copied.data.dataSize, 2560u);
    EXPECT_EQ(std::memcmp(copied.data.value.ptr, w.data.value.ptr, 2560), 0);
    // Equal bytes at a different address show that the host op has its own buffer and does not
    // borrow the file's.
    EXPECT_NE(copied.data.value.ptr, w.data.value.ptr);
}

// ---- files that break the form

// One graph input x [1, 4] on 0.5, its record to be broken by a row.
const char* const kInputOp =
    R"({"name": "input", "code": 2, "inputs": [], "props": [],
        "outputs": [{"id": 1, "name": "x", "dtype": 8, "shape": [1, 4],
                     "q": {"kind": 0, "scale": 0.5, "offset": 0, "bw": 8}, "data": null}]})";

// Text in `more` lands between two members, so it must bring its own trailing comma, as in
// "config": 4 followed by a comma. `op` may hold several ops already joined by commas.
std::string file_text(const std::string& op, const std::string& more = "") {
    return R"({"name": "n", "blob": "n.bin", )" + more + R"("ops": [)" + op + "]}";
}

// Changes the first match only. When `from` is missing, the result is a marker that is not JSON,
// so a row whose pattern no longer fits the op text fails on its message instead of testing an
// unbroken file.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    return at == std::string::npos ? "<" + from + " not in the text>" : text.replace(at, from.size(), to);
}

// The baseline for the refusal rows: the unedited op loads, so a row's error comes from its own
// edit and not from the shared text.
TEST(RecordsFile, ParsesAWellFormedText) {
    const zun_test_host_records_file file = zun_test_host_records_file::parse(file_text(kInputOp), {1, 2, 3, 4});
    ASSERT_EQ(file.error(), "");
    ASSERT_EQ(file.ops().size(), 1u);
    EXPECT_EQ(file.ops()[0].numOfOutputs, 1);
    EXPECT_EQ(file.ops()[0].numOfInputs, 0);
}

struct bad_row {
    const char* name;
    std::string text;
    std::string message;
};
// Found by GoogleTest through the row's namespace, so a failing case prints its short name and not
// the whole JSON text.
void PrintTo(const bad_row& row, std::ostream* os) { *os << row.name; }

class RecordsFileRefuses : public ::testing::TestWithParam<bad_row> {};

// The blob holds 4 bytes.
TEST_P(RecordsFileRefuses, NamingWhere) {
    // The row's text is parsed straight from memory with these bytes as the blob, so no file is
    // touched.
    const zun_test_host_records_file file = zun_test_host_records_file::parse(GetParam().text, {1, 2, 3, 4});
    EXPECT_EQ(file.error(), GetParam().message);
    // A refusal leaves no partial result. In config_entry_not_a_pair the op and the first pair [2,
    // 4] are well formed, yet both lists must be empty.
    EXPECT_TRUE(file.ops().empty());
    EXPECT_TRUE(file.config().empty());
}

const std::string kOp = kInputOp;

// Messages give the place with zero-based indices, and add a name in brackets once it is known: a
// numeric op name leaves just "op 0". Limits are tried just past the edge, such as id 4294967296
// against 4294967295. Data [2, 3] ends at 2 + 3 = 5, past the blob's 4 bytes. The offset
// 18446744073709551615 is refused by its own range, since adding the count 1 in unsigned 64 bits
// would wrap to 0 and seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordsFileRefuses,
    ::testing::Values(
        bad_row{"not_json", "{\"name\": ", "the file: is not JSON"},
        bad_row{"no_ops", R"({"name": "n", "blob": "n.bin"})", "the file: has no \"ops\""},
        bad_row{"ops_not_a_list", R"({"name": "n", "ops": {}})", "the file: \"ops\" is not a list"},
        bad_row{"op_without_code", file_text(replaced(kOp, R"("code": 2,)", "")), "op 0 (input): has no \"code\""},
        bad_row{"op_name_a_number", file_text(replaced(kOp, R"("name": "input")", R"("name": 5)")),
                "op 0: \"name\" is not a string"},
        bad_row{"dtype_a_string", file_text(replaced(kOp, R"("dtype": 8)", R"("dtype": "int8")")),
                "op 0 (input) output 0 (x): \"dtype\" is not an integer"},
        bad_row{"negative_dimension", file_text(replaced(kOp, "[1, 4]", "[1, -4]")),
                "op 0 (input) output 0 (x): \"shape\" entry 1 -4 is out of range 0 .. 4294967295"},
        bad_row{"id_past_32_bits", file_text(replaced(kOp, R"("id": 1)", R"("id": 4294967296)")),
                "op 0 (input) output 0: \"id\" 4294967296 is out of range 0 .. 4294967295"},
        bad_row{"data_past_the_blob", file_text(replaced(kOp, R"("data": null)", R"("data": [2, 3])")),
                "op 0 (input) output 0 (x) \"data\": bytes 2 .. 5 lie past the blob's 4"},
        bad_row{"data_offset_past_64_bits",
                file_text(replaced(kOp, R"("data": null)", R"("data": [18446744073709551615, 1])")),
                "op 0 (input) output 0 (x) \"data\": byte offset 18446744073709551615 is out of range 0 .. "
                "9223372036854775807"},
        bad_row{"data_not_a_pair", file_text(replaced(kOp, R"("data": null)", R"("data": [0])")),
                "op 0 (input) output 0 (x) \"data\": is not null or a [byte offset, byte count] pair"},
        bad_row{"unknown_encoding_kind", file_text(replaced(kOp, R"("kind": 0)", R"("kind": 2)")),
                "op 0 (input) output 0 (x) \"q\": \"kind\" 2 is out of range 0 .. 1"},
        bad_row{"scale_a_string", file_text(replaced(kOp, R"("scale": 0.5)", R"("scale": "0.5")")),
                "op 0 (input) output 0 (x) \"q\": \"scale\" is not a number"},
        bad_row{"per_axis_entry_not_a_triple",
                file_text(replaced(kOp, R"({"kind": 0, "scale": 0.5, "offset": 0, "bw": 8})",
                                   R"({"kind": 1, "axis": 1, "entries": [[0.5, 0, 8], [0.5, 0]]})")),
                "op 0 (input) output 0 (x) \"q\" entry 1: is not a [scale, offset, bw] triple"},
        bad_row{"property_of_both_types",
                file_text(replaced(kOp, R"("props": [])", R"("props": [{"key": 0, "i32": [1], "f32": [1.0]}])")),
                "op 0 (input) property 0: needs exactly one of \"i32\" and \"f32\""},
        bad_row{"property_value_past_32_bits",
                file_text(replaced(kOp, R"("props": [])", R"("props": [{"key": 0, "i32": [2147483648]}])")),
                "op 0 (input) property 0: value 0 2147483648 is out of range -2147483648 .. 2147483647"},
        bad_row{"config_entry_not_a_pair", file_text(kOp, R"("config": [[2, 4], [3]], )"),
                "\"config\" entry 1: is not a [key, value] pair"},
        bad_row{"config_not_a_list", file_text(kOp, R"("config": 4, )"), "the file: \"config\" is not a list"}),
    [](const ::testing::TestParamInfo<bad_row>& info) { return std::string(info.param.name); });

// Errors from read start with the path it was given, where parse says "the file". The blob's name
// is looked for first, so text that is not JSON is reported here as having no "blob" string.
TEST(RecordsFile, ReadRefusesAMissingFileOrBlob) {
    EXPECT_EQ(zun_test_host_records_file::read(kData + "/no_such.json").error(),
              kData + "/no_such.json: cannot be read (or is empty)");
    // A records JSON whose blob is not beside it: the MLPerf Tiny README is
    // no JSON at all.
    EXPECT_EQ(zun_test_host_records_file::read(kData + "/mlperf-tiny/README.md").error(),
              kData + "/mlperf-tiny/README.md: has no \"blob\" string");
}

// ---- compiling a file

class RecordsFileCompile : public brem_test::sandbox_test {};

TEST_F(RecordsFileCompile, CompilesThroughTheCApi) {
    const zun_test_host_records_file file = zun_test_host_records_file::read(
        kData + "/check-readings/b_reshape_nop_transpose.json");
    ASSERT_EQ(file.error(), "");
    // A starting value that success must overwrite: the check for an empty string below would
    // prove nothing if the string began empty.
    std::string failed = "untouched";
    ::testing::internal::CaptureStdout();
    const zun_test_compiled compiled = zun_test_compile_records(file, "records", &failed);
    // Taken before the first assertion, which could leave the test early: this ends the capture
    // and puts the compile's output into the failure message.
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(compiled.status, BREM_ADAPTOR_SUCCESS) << failed << "\n" << log;
    EXPECT_EQ(failed, "");
    // Reads the model back from the bytes alone, so a success status with a malformed binary still
    // fails.
    const zun_test_ixo_model model = zun_test_read_ixo(compiled.bytes);
    EXPECT_EQ(model.faults_text(), "");
    EXPECT_GE(model.graph_layers, 1u);
}

// An op of no known code: validate_node refuses it (1013) before any
// add_node, and the step names it.
TEST_F(RecordsFileCompile, NamesTheRefusedStep) {
    // Two ops joined into one list: the valid input, then "mystery", which reads x under the same
    // id 1 and record. Only its code is wrong.
    const std::string relu_as_unknown =
        file_text(kInputOp + std::string(", ") +
                  R"({"name": "mystery", "code": 1, "inputs": [{"id": 1, "name": "x", "dtype": 8, "shape": [1, 4],
                       "q": {"kind": 0, "scale": 0.5, "offset": 0, "bw": 8}, "data": null}],
                       "outputs": [{"id": 2, "name": "y", "dtype": 8, "shape": [1, 4],
                       "q": {"kind": 0, "scale": 0.5, "offset": 0, "bw": 8}, "data": null}], "props": []})");
    const zun_test_host_records_file file = zun_test_host_records_file::parse(relu_as_unknown, {});
    // The loader accepts the unknown code, since it checks the form of the file and not the
    // meaning of an op. The refusal therefore has to come from the compile. An empty blob is
    // enough, as every "data" is null.
    ASSERT_EQ(file.error(), "");
    std::string failed;
    ::testing::internal::CaptureStdout();
    const zun_test_compiled compiled = zun_test_compile_records(file, "records", &failed);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(compiled.status, BREM_ADAPTOR_ERROR_NODE);
    EXPECT_EQ(failed, "validate_node of mystery");
    EXPECT_TRUE(compiled.bytes.empty());
    // A refused file adds nothing.
    const zun_test_host_records_file broken = zun_test_host_records_file::parse("[", {});
    // `failed` still holds the previous step's name here, so the next check also shows that it is
    // replaced. The unclosed list is refused while parsing, and the compile turns that error into
    // an invalid argument status.
    EXPECT_EQ(zun_test_compile_records(broken, "records", &failed).status, BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(failed, "reading the file");
}

}  // namespace
