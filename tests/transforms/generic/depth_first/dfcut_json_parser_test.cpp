/*
 * Checks how a JSON cutting plan becomes a list of segments, with node names and cut counts for
 * height and width, and how refused plans are reported. The fixture writes plan text to a file,
 * parses it, keeps the log of that parse and reads the segments back from the parser for
 * comparison. One table holds plans that read with an empty log, another holds plans that give the
 * invalid-plan status and a single error line. Segments add up inside a parser from one parse to
 * the next, so the mutation test takes a new parser per variant. The last tests use the segment
 * record directly.
 */
#include "transforms/generic/depth_first/dfcut_json_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "transforms/generic/depth_first/dfcut_segment.h"

namespace {

using names = std::vector<std::string>;

constexpr const char* kPlanFile = "plan.json";
// Compared as a whole line, unlike kParseMessage, which is only the start of one: the file path
// and the JSON library's text follow it.
constexpr const char* kCountMessage = "ERROR: number of branches must be a positive integer";
constexpr const char* kParseMessage = "ERROR: Failed to parse the JSON cutting plan file ";

// A segment as the reader should have read it.
struct expected_segment {
    names nodes;
    int h;
    int w;
};

// Each test works in its own directory: the plan files are written there.
class DfcutJsonParserTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes a plan into
    // a directory that could not be set up.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    // Writes `text` to a plan file and parses it into parser_; the log lands
    // in log_.
    int parse_text(const std::string& text, const std::string& file = kPlanFile) {
        path_ = dir_.write_file(file, text);
        return parse_path(path_);
    }
    int parse_path(const std::string& path) {
        // The capture has to be open before parse runs. log_ is overwritten each time, so after
        // two parses it holds the messages of the second only.
        zun_test_log_capture capture;
        const int status = parser_.parse(path);
        log_ = capture.take();
        return status;
    }
    // Uses EXPECT because the ASSERT macros need a function returning void. The pointers still
    // belong to the parser, so callers must not delete them.
    std::vector<dfcut_segment*> plan() const {
        std::vector<dfcut_segment*> segments;
        EXPECT_EQ(parser_.get_cutting_plan(segments), ZUN_NN_SUCCESS);
        return segments;
    }
    void expect_plan(const std::vector<expected_segment>& expected) const {
        const std::vector<dfcut_segment*> segments = plan();
        // The sizes must agree before the loop indexes both lists. A fatal failure here leaves
        // only this helper, and the calling test runs on.
        ASSERT_EQ(segments.size(), expected.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            ASSERT_NE(segments[i], nullptr);
            // Zero is a count no plan may hold, so a get_num_cut that reported success without
            // writing its result would fail the comparison below.
            int h = 0;
            int w = 0;
            EXPECT_EQ(segments[i]->get_node_names(), expected[i].nodes) << "segment " << i;
            EXPECT_EQ(segments[i]->get_num_cut(DFCUT_SEG_DIM_H, h), ZUN_NN_SUCCESS);
            EXPECT_EQ(segments[i]->get_num_cut(DFCUT_SEG_DIM_W, w), ZUN_NN_SUCCESS);
            EXPECT_EQ(h, expected[i].h) << "segment " << i;
            EXPECT_EQ(w, expected[i].w) << "segment " << i;
        }
    }
    std::vector<std::string> errors() const { return zun_test_lines_with(log_, "ERROR: "); }

    zun_test_scoped_dir dir_;
    // GoogleTest builds a new fixture for each test and each table row, so segments pile up within
    // one test but not between tests.
    dfcut_json_parser parser_;
    std::string path_;
    std::string log_;
};

// ---------------------------------------------------------------- plans that read

struct plan_row {
    const char* name;
    const char* text;
    std::vector<expected_segment> segments;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages.
void PrintTo(const plan_row& row, std::ostream* os) { *os << row.name; }

class DfcutPlanFormsTest : public DfcutJsonParserTest, public ::testing::WithParamInterface<plan_row> {};

TEST_P(DfcutPlanFormsTest, ReadsEverySegmentInOrder) {
    EXPECT_EQ(parse_text(GetParam().text), ZUN_NN_SUCCESS);
    // The whole log is compared, not just its error lines, so even an informational message on a
    // plan that reads would fail the row.
    EXPECT_EQ(log_, "");
    expect_plan(GetParam().segments);
}

// An array keeps its order, but an object is walked by sorted member name: "b" stands first in the
// text, yet the segment under "a" comes out first. A null, an empty array and an empty object are
// valid plans with no segments. Counts may be written as floating-point numbers if they are whole,
// so 2.0 reads as 2 and 1e1 as 10. The upper limit is 2147483647, the largest 32-bit int. An empty
// node list is accepted by the reader.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutPlanFormsTest,
    ::testing::Values(
        plan_row{"array_in_array_order",
                 R"([{"nodes": ["conv", "relu"], "h_branches": 2, "w_branches": 3},
                     {"nodes": ["pool"], "h_branches": 1, "w_branches": 4}])",
                 {{{"conv", "relu"}, 2, 3}, {{"pool"}, 1, 4}}},
        plan_row{"object_in_member_name_order",
                 R"({"b": {"nodes": ["x"], "h_branches": 1, "w_branches": 2},
                     "a": {"nodes": ["y"], "h_branches": 3, "w_branches": 1}})",
                 {{{"y"}, 3, 1}, {{"x"}, 1, 2}}},
        plan_row{"null_top_value", "null", {}}, plan_row{"empty_array", " [ ] ", {}},
        plan_row{"empty_object", "{}", {}},
        plan_row{"whole_float_counts", R"([{"nodes": ["a"], "h_branches": 2.0, "w_branches": 1e1}])", {{{"a"}, 2, 10}}},
        plan_row{"other_keys_ignored",
                 R"([{"why": [1, {}], "nodes": ["a"], "h_branches": 1, "w_branches": 1}])",
                 {{{"a"}, 1, 1}}},
        plan_row{"empty_node_list", R"([{"nodes": [], "h_branches": 2, "w_branches": 2}])", {{{}, 2, 2}}},
        plan_row{"largest_count",
                 R"([{"nodes": ["a"], "h_branches": 2147483647, "w_branches": 1}])",
                 {{{"a"}, 2147483647, 1}}}),
    zun_test_row_name());

// ---------------------------------------------------------------- plans that do not

struct bad_plan_row {
    const char* name;
    const char* text;
    bool count_message;  // else the parse message
    // Segments that stood before the bad one: they stay in the parser although parse reports a
    // failure.
    std::vector<expected_segment> kept;
};

void PrintTo(const bad_plan_row& row, std::ostream* os) { *os << row.name; }

class DfcutBadPlanTest : public DfcutJsonParserTest, public ::testing::WithParamInterface<bad_plan_row> {};

TEST_P(DfcutBadPlanTest, GivesTwoWithOneMessage) {
    const bad_plan_row& row = GetParam();
    EXPECT_EQ(parse_text(row.text), dfcut_json_parser::STATUS_INVALID_PLAN);
    const std::vector<std::string> logged = errors();
    // Exactly one line is required, and the check is fatal because logged[0] is read next.
    ASSERT_EQ(logged.size(), 1u) << log_;
    if (row.count_message) {
        EXPECT_EQ(logged[0], kCountMessage);
    } else {
        // The path, then directly the JSON library's own text.
        EXPECT_EQ(logged[0].rfind(kParseMessage + path_ + "[json.exception.", 0), 0u) << logged[0];
    }
    expect_plan(row.kept);
}

// A count must be a whole number from 1 to 2147483647, and each row breaks that for one of the two
// counts. Plain narrowing to int would hide some of them: the largest uint64 would become -1 and
// the smallest int64 would become 0. In the last row "a" is kept, 0.5 stops the reading at "b",
// and the valid "c" is not reached.
INSTANTIATE_TEST_SUITE_P(
    Counts, DfcutBadPlanTest,
    ::testing::Values(
        bad_plan_row{"fraction", R"([{"nodes": ["a"], "h_branches": 2.5, "w_branches": 1}])", true, {}},
        bad_plan_row{
            "zero_width_with_valid_height", R"([{"nodes": ["a"], "h_branches": 2, "w_branches": 0}])", true, {}},
        bad_plan_row{"negative", R"([{"nodes": ["a"], "h_branches": -1, "w_branches": 1}])", true, {}},
        bad_plan_row{"huge_float", R"([{"nodes": ["a"], "h_branches": 1, "w_branches": 1e300}])", true, {}},
        bad_plan_row{"two_to_the_31", R"([{"nodes": ["a"], "h_branches": 2147483648, "w_branches": 1}])", true, {}},
        bad_plan_row{
            "largest_uint64", R"([{"nodes": ["a"], "h_branches": 18446744073709551615, "w_branches": 1}])", true, {}},
        bad_plan_row{
            "smallest_int64", R"([{"nodes": ["a"], "h_branches": -9223372036854775808, "w_branches": 1}])", true, {}},
        bad_plan_row{"tiny_fraction", R"([{"nodes": ["a"], "h_branches": 1.0000001, "w_branches": 1}])", true, {}},
        bad_plan_row{"earlier_segments_stay",
                     R"([{"nodes": ["a"], "h_branches": 1, "w_branches": 2},
                         {"nodes": ["b"], "h_branches": 0.5, "w_branches": 2},
                         {"nodes": ["c"], "h_branches": 1, "w_branches": 2}])",
                     true,
                     {{{"a"}, 1, 2}}}),
    zun_test_row_name());

// These rows fail in the JSON library, either on syntax or on a key or type that does not fit, so
// they carry the parse message. 1e400 does not fit a double and is refused while parsing, whereas
// 1e300 in the table above parses and fails as a count. In the lone segment object the members
// come sorted, so the first "segment" is the number under h_branches.
INSTANTIATE_TEST_SUITE_P(
    Json, DfcutBadPlanTest,
    ::testing::Values(
        bad_plan_row{"truncated", R"([{"nodes": ["a"], "h_bran)", false, {}}, bad_plan_row{"empty_file", "", false, {}},
        bad_plan_row{"comment", "// no plan\n[]", false, {}}, bad_plan_row{"trailing_text", "[] []", false, {}},
        bad_plan_row{"number_beyond_double", R"([{"nodes": ["a"], "h_branches": 1e400, "w_branches": 1}])", false, {}},
        bad_plan_row{"missing_w_after_a_segment",
                     R"([{"nodes": ["a"], "h_branches": 1, "w_branches": 2}, {"nodes": ["b"], "h_branches": 2}])",
                     false,
                     {{{"a"}, 1, 2}}},
        bad_plan_row{"missing_nodes", R"([{"h_branches": 1, "w_branches": 2}])", false, {}},
        bad_plan_row{"nodes_as_one_string", R"([{"nodes": "a", "h_branches": 1, "w_branches": 2}])", false, {}},
        bad_plan_row{"node_name_not_a_string", R"([{"nodes": ["a", 7], "h_branches": 1, "w_branches": 2}])", false, {}},
        bad_plan_row{"count_as_string", R"([{"nodes": ["a"], "h_branches": "2", "w_branches": 2}])", false, {}},
        bad_plan_row{"count_as_boolean", R"([{"nodes": ["a"], "h_branches": 1, "w_branches": true}])", false, {}},
        bad_plan_row{"count_null", R"([{"nodes": ["a"], "h_branches": null, "w_branches": 2}])", false, {}},
        // Every key is read before a count is judged.
        bad_plan_row{"bad_count_then_missing_key", R"([{"nodes": ["a"], "h_branches": 2.5}])", false, {}},
        bad_plan_row{"segment_not_an_object", "[[1, 2]]", false, {}},
        bad_plan_row{"top_number_is_one_segment", "5", false, {}},
        bad_plan_row{"top_string_is_one_segment", R"("plan")", false, {}},
        // A lone segment object is read as an object of segments.
        bad_plan_row{"lone_segment_object", R"({"nodes": ["a"], "h_branches": 1, "w_branches": 2})", false, {}},
        bad_plan_row{"null_segment_after_a_segment",
                     R"([{"nodes": ["a"], "h_branches": 1, "w_branches": 2}, null])",
                     false,
                     {{{"a"}, 1, 2}}}),
    zun_test_row_name());

// ---------------------------------------------------------------- files

TEST_F(DfcutJsonParserTest, UnopenableFileGivesOneAndNoSegment) {
    // The directory exists but nothing writes this file, so opening it fails. The status differs
    // from that of an invalid plan, which lets a caller tell the two apart.
    const std::string missing = dir_.path() + "/absent.json";
    EXPECT_EQ(parse_path(missing), dfcut_json_parser::STATUS_NO_FILE);
    EXPECT_EQ(errors(), (std::vector<std::string>{"ERROR: Failed to open the JSON cutting plan file " + missing}));
    expect_plan({});
}

TEST_F(DfcutJsonParserTest, SecondPlanAppendsToTheFirst) {
    ASSERT_EQ(parse_text(R"([{"nodes": ["a"], "h_branches": 2, "w_branches": 1}])", "one.json"), ZUN_NN_SUCCESS);
    ASSERT_EQ(parse_text(R"([{"nodes": ["b"], "h_branches": 1, "w_branches": 3}])", "two.json"), ZUN_NN_SUCCESS);
    expect_plan({{{"a"}, 2, 1}, {{"b"}, 1, 3}});
}

TEST_F(DfcutJsonParserTest, CuttingPlanReplacesTheListAndKeepsOwnership) {
    ASSERT_EQ(parse_text(R"([{"nodes": ["a"], "h_branches": 2, "w_branches": 1}])"), ZUN_NN_SUCCESS);
    std::vector<dfcut_segment*> first;
    // Three null entries make the outcomes distinct: appending would give four entries and
    // overwriting in place would leave three, while replacing the list gives one.
    std::vector<dfcut_segment*> list = {nullptr, nullptr, nullptr};
    EXPECT_EQ(parser_.get_cutting_plan(first), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser_.get_cutting_plan(list), ZUN_NN_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0], nullptr);
    EXPECT_EQ(list, first);  // the same segments each time, not copies
}

// Every single-byte change and every truncation of a valid plan reads or is
// refused with 2; nothing crashes, leaks or converts an out-of-range count
// (the sanitizers watch), and whatever reads carries counts of at least 1.
TEST_F(DfcutJsonParserTest, MutatedPlansGiveOnlyZeroOrTwo) {
    const std::string valid = R"([{"nodes": ["conv", "relu"], "h_branches": 2, "w_branches": 31}, )"
                              R"({"nodes": ["x"], "h_branches": 1.0, "w_branches": 4}])";
    // With these 15 bytes and one truncation, every position gives 16 variants. Changing the 1 of
    // 31 to 9 gives 39, which reads; changing the 3 to a minus gives -1, which is refused. A
    // replacement equal to the original byte gives the valid plan again.
    const char replacements[] = {'\0', '"', '{', '}', '[', ']', ',', ':', '9', '-', '.', 'e', 'n', ' ', '\xff'};
    std::vector<std::string> variants;
    for (size_t at = 0; at < valid.size(); ++at) {
        variants.push_back(valid.substr(0, at));
        for (char byte : replacements) {
            std::string mutated = valid;
            mutated[at] = byte;
            variants.push_back(mutated);
        }
    }
    for (const std::string& text : variants) {
        // A shared parser would keep the segments of earlier variants and check them again under
        // the wrong text.
        dfcut_json_parser parser;
        const std::string path = dir_.write_file(kPlanFile, text);
        zun_test_log_capture capture;
        const int status = parser.parse(path);
        capture.take();
        ASSERT_TRUE(status == ZUN_NN_SUCCESS || status == dfcut_json_parser::STATUS_INVALID_PLAN) << text;
        std::vector<dfcut_segment*> segments;
        // Read after a refusal too, so segments kept from before the bad one must also have counts
        // of at least 1.
        parser.get_cutting_plan(segments);
        for (const dfcut_segment* segment : segments) {
            int h = 0;
            int w = 0;
            segment->get_num_cut(DFCUT_SEG_DIM_H, h);
            segment->get_num_cut(DFCUT_SEG_DIM_W, w);
            EXPECT_GE(h, 1) << text;
            EXPECT_GE(w, 1) << text;
        }
    }
}

// ---------------------------------------------------------------- the segment

struct num_cut_row {
    const char* name;
    int dimension;
    int status;
    int count;  // -7: left as it was
};

void PrintTo(const num_cut_row& row, std::ostream* os) { *os << row.name; }

class DfcutSegmentNumCutTest : public ::testing::TestWithParam<num_cut_row> {};

TEST_P(DfcutSegmentNumCutTest, GivesTheCountOfTheDimension) {
    const num_cut_row& row = GetParam();
    // The two counts differ, so an implementation that swapped height and width would fail.
    const dfcut_segment segment({"a", "b"}, 3, 5);
    int count = -7;
    zun_test_log_capture capture;
    EXPECT_EQ(segment.get_num_cut(static_cast<dfcut_seg_dims>(row.dimension), count), row.status);
    const std::string log = capture.take();
    EXPECT_EQ(count, row.count);
    if (row.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_EQ(log, "ERROR: dimension requested to get number of cuts for is invalid\n");
    }
}

// The plain 0 and 1 also pin the numeric values that stand for height and width.
INSTANTIATE_TEST_SUITE_P(Rows, DfcutSegmentNumCutTest,
                         ::testing::Values(num_cut_row{"height", 0, ZUN_NN_SUCCESS, 3},
                                           num_cut_row{"width", 1, ZUN_NN_SUCCESS, 5},
                                           num_cut_row{"two", 2, ZUN_NN_ERR_UNSUPPORTED, -7},
                                           num_cut_row{"minus_one", -1, ZUN_NN_ERR_UNSUPPORTED, -7}),
                         zun_test_row_name());

TEST(DfcutSegmentTest, KeepsItsOwnCopyOfTheNames) {
    names given = {"conv", "relu"};
    dfcut_segment segment(given, 2, 2);
    // Changing the caller's list after construction would show through if the segment held a
    // reference to it.
    given[0] = "changed";
    EXPECT_EQ(segment.get_node_names(), (names{"conv", "relu"}));
    segment.set_node_names({"relu", "conv", "pool"});
    EXPECT_EQ(segment.get_node_names(), (names{"relu", "conv", "pool"}));
}

}  // namespace
