// The graph file: byte-exact layout of a small graph and of an empty one,
// round trips, the older layouts the reader accepts, and the reader's and
// writer's refusals.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_file_size_limit.h"
#include "tests/common/zun_test_graph_files.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "tests/common/zun_test_small_file.h"

namespace {

// Builds in memory the graph that zun_test_small_file describes in bytes. The creation hour and
// the tensor ids are overwritten with the values of the file, because the byte comparisons would
// otherwise depend on the clock and on how many tensors were made before.
std::unique_ptr<zun_nn_graph_base> small_graph_for_golden() {
    std::unique_ptr<zun_nn_graph_base> g = zun_test_small_file_graph();
    if (g == nullptr) return nullptr;
    g->creation_time() = 480000;
    // These ids must match the ones in the hand-written bytes: 10 for the output of in, 11 for the
    // output of a.
    g->get_node_by_name("in")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id() = 10;
    g->get_node_by_name("a")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->id() = 11;
    return g;
}

// Quiet logging for a scope; tests that look at messages capture them instead.
struct quiet_logging {
    // Member initialisers run before the constructor body, so this reads the old level before the
    // body changes it.
    unsigned saved = zun_nn_logging::level();
    quiet_logging() { zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER); }
    ~quiet_logging() { zun_nn_logging::set_level(saved); }
};

TEST(GraphFile, SmallGraphIsWrittenByteForByte) {
    std::unique_ptr<zun_nn_graph_base> g = small_graph_for_golden();
    ASSERT_NE(g, nullptr);
    // Tests the writer alone against bytes built without it. A round trip would not notice the
    // writer and the reader making the same mistake.
    EXPECT_EQ(zun_test_write_graph(*g), zun_test_small_file().bytes());
}

// The reader's half of the pair: it starts from the independent bytes, so it does not rely on the
// writer.
TEST(GraphFile, SmallGraphIsReadFromTheHandWrittenBytes) {
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(zun_test_small_file().bytes(), read), ZUN_NN_SUCCESS);
    std::unique_ptr<zun_nn_graph_base> expected = small_graph_for_golden();
    // The helper returns a description of the first thing it finds different, so an empty string
    // means equal and a failure prints the reason.
    EXPECT_EQ(zun_test_graph_difference(*expected, *read), "");
    EXPECT_EQ(read->version(), 206);
    // Restored nodes are in the id and name maps.
    EXPECT_EQ(read->find_node_by_id(1), read->get_node_by_name("a"));
    EXPECT_EQ(read->find_node_by_name("out"), read->get_node_by_name("out"));
}

TEST(GraphFile, EmptyGraphIsHeaderMetadataSeparatorCountZeroAndFourSeparators) {
    std::unique_ptr<zun_nn_graph_base> g = zun_test_empty_file_graph("e");
    ASSERT_NE(g, nullptr);
    // A new graph comes with metadata entries. Clearing them makes the metadata count zero, as the
    // expected bytes have it.
    g->metadata().clear();
    // Numbers are little-endian: ce 00 00 00 is 206. The name "e" has length 2 because the closing
    // zero byte is counted. Then come a metadata count of 0, a separator of eight ff bytes, a node
    // count of 0 and four more separators, 58 bytes in all.
    const std::string expected = zun_hex(
        "ce 00 00 00  02 00 00 00 65 00  00 00 00 00"
        "ff ff ff ff ff ff ff ff  00 00 00 00"
        "ff ff ff ff ff ff ff ff  ff ff ff ff ff ff ff ff"
        "ff ff ff ff ff ff ff ff  ff ff ff ff ff ff ff ff");
    EXPECT_EQ(zun_test_write_graph(*g), expected);
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(expected, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->name(), "e");
    EXPECT_EQ(read->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

TEST(GraphFile, RecordGraphRoundTripsThroughAStream) {
    std::unique_ptr<zun_nn_graph_base> g = zun_test_record_graph();
    ASSERT_NE(g, nullptr);
    const std::string bytes = zun_test_write_graph(*g);
    // The helper gives an empty string when the writer refuses, so this stops the test before the
    // reader gets nothing to read.
    ASSERT_FALSE(bytes.empty());
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(bytes, read), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_graph_difference(*g, *read), "");
    // Writing the restored graph gives the same bytes.
    EXPECT_EQ(zun_test_write_graph(*read), bytes);
}

TEST(GraphFile, RecordGraphDetailsAfterARestore) {
    std::unique_ptr<zun_nn_graph_base> g = zun_test_record_graph();
    ASSERT_NE(g, nullptr);
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(zun_test_write_graph(*g), read), ZUN_NN_SUCCESS);
    // Node flags are not part of the format.
    EXPECT_EQ(g->get_node_by_name("clip")->flags(), ZUN_NN_NODE_FLAG_PATH_SPLIT);
    EXPECT_EQ(read->get_node_by_name("clip")->flags(), 0u);
    // The view into the middle of its block comes back as its own bytes.
    const zun_nn_tensor* v = read->get_node_by_name("v")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(v, nullptr);
    // The file carries the bytes the view covers, not its place in the larger block, so the
    // restored tensor starts at offset 0 of storage of its own.
    EXPECT_EQ(v->storage().byte_offset, 0u);
    ASSERT_EQ(v->storage().byte_size, 8u);
    // First and last of the eight bytes, enough to show that the right stretch of the block was
    // written.
    EXPECT_EQ(v->storage().data[0], 0x48);
    EXPECT_EQ(v->storage().data[7], 0x4F);
    // The views know their super tensor.
    const zun_nn_node* split = read->get_node_by_name("split");
    const zun_nn_tensor* clamp = read->get_node_by_name("clamp")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor_list supers;
    split->get_tensor(ZUN_NN_PORT_OUTPUT, 2)->get_super_tensors(supers);
    // Stops the test if the list is empty, since front() on an empty list is undefined.
    ASSERT_EQ(supers.size(), 1u);
    EXPECT_EQ(supers.front(), clamp);
    EXPECT_EQ(clamp->get_sub_tensor_count(), 2u);
    // The consumer takes its producer's tensor.
    EXPECT_EQ(read->get_node_by_name("soft")->get_tensor(ZUN_NN_PORT_INPUT, 0), clamp);
    // Metadata accessors see the stored values.
    EXPECT_EQ(read->graph_description(), "record graph");
    // The order 3, 1, 4 shows that the list comes back as stored and is not sorted.
    EXPECT_EQ(read->transform_passes_run(), (std::vector<uint32_t>{3, 1, 4}));
}

TEST(GraphFile, SaveAndRestoreThroughAFile) {
    std::unique_ptr<zun_nn_graph_base> g = zun_test_record_graph();
    ASSERT_NE(g, nullptr);
    // TempDir() ends with a path separator, so the file name can be appended directly.
    const std::string path = ::testing::TempDir() + "zun_graph_file_test.zun";
    ASSERT_EQ(g->save(path), ZUN_NN_SUCCESS);
    std::unique_ptr<zun_nn_graph_base> read = zun_test_empty_file_graph("");
    // Cleared so that entries found after the restore can only have come from the file.
    read->metadata().clear();
    ASSERT_EQ(read->restore(path), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_graph_difference(*g, *read), "");
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // save() must put the same bytes on disk as the stream writer gives. The file is opened in
    // binary mode so that no line ending is translated on the way.
    EXPECT_EQ(bytes, zun_test_write_graph(*g));
    std::remove(path.c_str());
}

TEST(GraphFile, SaveAndRestoreReportFilesThatCannotBeOpened) {
    quiet_logging quiet;
    std::unique_ptr<zun_nn_graph_base> g = zun_test_empty_file_graph("g");
    // The directory does not exist, so neither opening for reading nor creating for writing can
    // succeed, and both give the same status.
    EXPECT_EQ(g->restore(::testing::TempDir() + "no_such_dir/none.zun"), ZUN_NN_ERR_IO);
    EXPECT_EQ(g->save(::testing::TempDir() + "no_such_dir/none.zun"), ZUN_NN_ERR_IO);
}

// A graph file the file system refuses part of is left empty, not cut: a
// limit of 256 bytes (the record graph takes more, checked first) or a
// directory in the file's place. Each says which path failed and why, after
// the save's own line.
struct refused_save_case {
    const char* name;
    bool directory;  // else a file size limit of 256 bytes
    // The whole expected output, compared for equality, so an extra or missing line fails as well.
    const char* log;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const refused_save_case& c, std::ostream* os) { *os << c.name; }

class GraphFileRefusedSave : public ::testing::TestWithParam<refused_save_case> {};

TEST_P(GraphFileRefusedSave, LeavesNoCutGraph) {
    const refused_save_case& c = GetParam();
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    std::unique_ptr<zun_nn_graph_base> g = zun_test_record_graph();
    ASSERT_NE(g, nullptr);
    // Without this check a record graph that shrank to 256 bytes or less would fit under the
    // limit, and the save would rightly succeed.
    ASSERT_GT(zun_test_write_graph(*g).size(), 256u);
    std::string log;
    int status = ZUN_NN_SUCCESS;
    if (c.directory) {
        ASSERT_TRUE(std::filesystem::create_directory("g.zun"));
        ::testing::internal::CaptureStdout();
        // The relative name matters, because the expected log contains "g.zun" exactly as passed.
        // Only the save runs under the capture; the checks come after it so that their failure
        // messages reach the real output.
        status = g->save("g.zun");
        log = ::testing::internal::GetCapturedStdout();
        // A failed save must not remove or replace what was already at the path.
        EXPECT_TRUE(std::filesystem::is_directory("g.zun"));
    } else {
        // Lives just for this block, so the checks further down run after the limit object is
        // gone.
        zun_test_file_size_limit limit(256);
        ASSERT_TRUE(limit.ok());
        ::testing::internal::CaptureStdout();
        status = g->save("g.zun");
        log = ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(status, ZUN_NN_ERR_IO);
    EXPECT_EQ(log, c.log);
    if (!c.directory) {
        // This overload of file_size() throws if the file is missing, so the line also demands
        // that the file is still there, with no bytes in it.
        EXPECT_EQ(std::filesystem::file_size("g.zun"), 0u);
    }
}

// In both rows the save's own line comes first, followed by a line with the path and the system's
// error text, here the POSIX wording for a file over the size limit and for opening a directory.
INSTANTIATE_TEST_SUITE_P(
    Rows, GraphFileRefusedSave,
    ::testing::Values(refused_save_case{"file_size_limit", false,
                                        "ERROR: Writing g.zun failed\n"
                                        "ERROR: cannot write g.zun: File too large; the file is left empty\n"},
                      refused_save_case{"directory_in_its_place", true,
                                        "ERROR: Cannot open g.zun for writing\n"
                                        "ERROR: cannot open g.zun: Is a directory\n"}),
    [](const ::testing::TestParamInfo<refused_save_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Older layouts

TEST(GraphFile, Version204IsReadWithoutTensorMarkersOrSubTensorSection) {
    zun_test_small_file f;
    f.version = 204;
    // A node record carries its own version apart from the graph's. Here the record of out says
    // 203 inside a file of version 204, and both numbers are checked after reading.
    f.out_record_version = 203;
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(f.bytes(), read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->version(), 204);
    const zun_nn_node* a = read->get_node_by_name("a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    EXPECT_EQ(a->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "y");
    EXPECT_EQ(read->get_node_by_name("out")->version(), 203u);
    EXPECT_EQ(read->get_node_by_name("out")->get_original_op(), NOP);
    // Reading the edges must still join out to the tensor of a, although this layout has no
    // markers in front of the tensors.
    EXPECT_EQ(read->get_node_by_name("out")->get_tensor(ZUN_NN_PORT_INPUT, 0), a->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

TEST(GraphFile, Version202StoresOneEdgePerConsumerEntry) {
    zun_test_small_file f;
    f.version = 202;
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(f.bytes(), read), ZUN_NN_SUCCESS);
    std::unique_ptr<zun_nn_graph_base> expected = small_graph_for_golden();
    // The edges are stored differently in this version, yet the result must equal the same graph
    // that the newest layout gives.
    EXPECT_EQ(zun_test_graph_difference(*expected, *read), "");
}

TEST(GraphFile, VersionsAbove206AreReadWithTheNewestLayout) {
    zun_test_small_file f;
    // A graph version above 206 is accepted and its number kept, while a single node record above
    // 206 is refused, as the row with 207 further down shows.
    f.version = 300;
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(f.bytes(), read), ZUN_NN_SUCCESS);
    EXPECT_EQ(read->version(), 300);
}

TEST(GraphFile, Version199IsRefusedWithTheVersionMessage) {
    zun_test_small_file f;
    // One below the lowest accepted version, 200.
    f.version = 199;
    std::unique_ptr<zun_nn_graph_base> read;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zun_test_read_graph(f.bytes(), read), ZUN_NN_ERR_IO);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERROR: Toolchain does not support graph version less than [200]"), std::string::npos) << log;
    // read is used after a failure, so the helper must leave a graph there even then. It has no
    // nodes because the version is refused before any are read.
    EXPECT_EQ(read->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 0u);
}

// ---------------------------------------------------------------------------
// Bad files

struct bad_file_case {
    const char* name;
    std::function<void(zun_test_small_file&)> change;
    int status;
};

class GraphFileReaderRefusalTest : public ::testing::TestWithParam<bad_file_case> {};
void PrintTo(const bad_file_case& c, std::ostream* os) { *os << c.name; }

TEST_P(GraphFileReaderRefusalTest, RefusesWithStatus) {
    quiet_logging quiet;
    zun_test_small_file f;
    // The change must come before bytes(), which builds the file from the fields as they stand at
    // that moment.
    GetParam().change(f);
    std::unique_ptr<zun_nn_graph_base> read;
    EXPECT_EQ(zun_test_read_graph(f.bytes(), read), GetParam().status);
    // Whatever was read stays with the graph, which frees it.
    read.reset();
}

// An unknown node type, an unknown operator and a negative port count give FAILED, a node record
// of version 207 gives UNSUPPORTED, and the other rows give INVALID. Indices count from 0: the
// nodes are 0 to 2, so edge node 3 is the first out of range, and the tensors are x (0) and y (1),
// so sub tensor 2 does not exist and x listing 0 would contain itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphFileReaderRefusalTest,
    ::testing::Values(
        bad_file_case{"separator_after_metadata_missing", [](zun_test_small_file& f) { f.separator_word = 0; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"node_record_newer_than_206", [](zun_test_small_file& f) { f.out_record_version = 207; },
                      ZUN_NN_ERR_UNSUPPORTED},
        bad_file_case{"unknown_node_type", [](zun_test_small_file& f) { f.a_type = 9; }, ZUN_NN_ERR_FAILED},
        bad_file_case{"unknown_operator", [](zun_test_small_file& f) { f.a_op = 200; }, ZUN_NN_ERR_FAILED},
        bad_file_case{"negative_port_count", [](zun_test_small_file& f) { f.a_inputs = -5; }, ZUN_NN_ERR_FAILED},
        bad_file_case{"port_count_above_the_node_maximum", [](zun_test_small_file& f) { f.a_inputs = 0x7FFFFFFF; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"required_output_without_tensor", [](zun_test_small_file& f) { f.a_marker = 0; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"unknown_marker_on_required_output", [](zun_test_small_file& f) { f.a_marker = 7; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"data_past_its_block",
                      [](zun_test_small_file& f) {
                          f.x_has_data = true;
                          // x holds two float32 values, 8 bytes. Starting at offset 4 they would
                          // end at byte 12, past the end of their block.
                          f.x_offset = 4;
                      },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"sub_tensor_index_out_of_range", [](zun_test_small_file& f) { f.x_subs = {2}; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"sub_tensor_of_itself", [](zun_test_small_file& f) { f.x_subs = {0}; }, ZUN_NN_ERR_INVALID},
        bad_file_case{"sub_tensor_cycle",
                      [](zun_test_small_file& f) {
                          // Both indices are in range and neither tensor lists itself, so the loop
                          // from x to y and back is the one thing left to refuse.
                          f.x_subs = {1};
                          f.y_subs = {0};
                      },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"sub_tensor_listed_twice", [](zun_test_small_file& f) { f.x_subs = {1, 1}; }, ZUN_NN_ERR_INVALID},
        bad_file_case{"edge_from_node_out_of_range", [](zun_test_small_file& f) { f.first_edge_node = 3; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"edge_to_node_out_of_range", [](zun_test_small_file& f) { f.in_consumer = 0xFFFFFFFFu; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"output_port_out_of_range", [](zun_test_small_file& f) { f.in_pairs = {{1, 0}}; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"input_port_beyond_int_range", [](zun_test_small_file& f) { f.in_pairs = {{0, 0x80000000u}}; },
                      ZUN_NN_ERR_INVALID},
        bad_file_case{"edge_listed_twice", [](zun_test_small_file& f) { f.in_pairs = {{0, 0}, {0, 0}}; },
                      ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

TEST(GraphFile, ValidSubTensorLinkIsRestored) {
    zun_test_small_file f;
    // The same link as in the cycle row, but without the way back from y, which makes it valid.
    f.x_subs = {1};
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(f.bytes(), read), ZUN_NN_SUCCESS);
    const zun_nn_tensor* x = read->get_node_by_name("in")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* y = read->get_node_by_name("a")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor_list list;
    x->get_sub_tensors(list);
    // The list type holds non-const pointers. The cast is there for the comparison and nothing is
    // changed through it.
    EXPECT_EQ(list, (zun_nn_tensor_list{const_cast<zun_nn_tensor*>(y)}));
    // The list still holds y from the call above. Expecting x alone also checks that the call
    // replaces the contents instead of adding to them.
    y->get_super_tensors(list);
    EXPECT_EQ(list, (zun_nn_tensor_list{const_cast<zun_nn_tensor*>(x)}));
}

TEST(GraphFile, OptionalOutputWithoutTensorIsWrittenAsMarkerZero) {
    quiet_logging quiet;
    std::unique_ptr<zun_nn_graph_base> g = zun_test_empty_file_graph("small");
    ASSERT_NE(g, nullptr);
    g->creation_time() = 480000;
    zun_nn_factory* factory = zun_nn_factory::get();
    // in and out pass -1 for both port counts and still have the one port each that is used below.
    // a asks for one input and two outputs, the second of which stays empty.
    zun_nn_node* in = factory->create_node("in", INPUT_NODE, NOP, -1, -1);
    zun_nn_node* a = factory->create_node("a", OP_NODE, NOP, 1, 2);
    zun_nn_node* out = factory->create_node("out", OUTPUT_NODE, NOP, -1, -1);
    for (zun_nn_node* n : {in, a, out}) ASSERT_EQ(g->add_node(n), ZUN_NN_SUCCESS);
    // Ids are set by hand after add_node() so that the records match the small file whatever ids
    // the nodes had before.
    in->id() = 0;
    a->id() = 1;
    out->id() = 2;
    zun_nn_tensor* x = factory->create_tensor("x", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    zun_nn_tensor* y = factory->create_tensor("y", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    x->id() = 10;
    y->id() = 11;
    in->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(x);
    a->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(y);
    // Without this the writer would refuse the graph, as the row required_output_without_tensor
    // shows, because output 1 never gets a tensor.
    a->get_port(ZUN_NN_PORT_OUTPUT, 1)->optional() = true;
    ASSERT_EQ(g->add_edge(*in, 0, *a, 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(g->add_edge(*a, 0, *out, 0), ZUN_NN_SUCCESS);
    zun_test_small_file f;
    // The small file with a second output on a describes the graph built above, so its bytes are
    // the expected result.
    f.a_outputs = 2;
    EXPECT_EQ(zun_test_write_graph(*g), f.bytes());
    // Optionality belongs to the node kind, not to the file: a generic node's
    // outputs are required, so its empty second output is refused on reading.
    std::unique_ptr<zun_nn_graph_base> read;
    EXPECT_EQ(zun_test_read_graph(f.bytes(), read), ZUN_NN_ERR_INVALID);
}

TEST(GraphFile, EveryTruncationIsAStreamFailure) {
    quiet_logging quiet;
    const std::string bytes = zun_test_small_file().bytes();
    // n runs from 0, an empty stream, up to one byte short of the whole file.
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::unique_ptr<zun_nn_graph_base> read;
        EXPECT_EQ(zun_test_read_graph(bytes.substr(0, n), read), ZUN_NN_ERR_IO) << "prefix of " << n << " bytes";
    }
}

TEST(GraphFile, RestoredGraphWithoutMetadataKeepsItsAccessorsSafe) {
    quiet_logging quiet;
    zun_le b;
    // The same layout as the empty graph file above: version, name, a metadata count of 0,
    // separator, a node count of 0 and four separators.
    b.u32(206).str("bare").u32(0).sep().u32(0).sep().sep().sep().sep();
    std::unique_ptr<zun_nn_graph_base> read;
    ASSERT_EQ(zun_test_read_graph(b.bytes, read), ZUN_NN_SUCCESS);
    EXPECT_TRUE(read->metadata().empty());
    EXPECT_EQ(read->get_graph_meta(ZUN_NN_META_GRAPH_TYPE), nullptr);
    // The accessor returns a reference, so it needs something to refer to even when the entry is
    // missing. The next check makes sure that writing through it does not add an entry.
    read->graph_type() = 1;  // a scratch value, not part of the graph
    EXPECT_TRUE(read->metadata().empty());
}

// ---------------------------------------------------------------------------
// Port counts: ports take no bytes in the file, so they are bounded by fixed
// maxima and a file gets the same verdict through every kind of stream.

struct port_count_case {
    const char* name;
    int32_t a_inputs;
    int32_t a_outputs;
    int status;
};

// The rows 65536 and 65537 fix the input limit of a node exactly, one on each side. The larger
// counts show that a file of a few bytes cannot make the reader create as many ports as it claims,
// up to 2,147,483,647.
const port_count_case kPortCountCases[] = {
    {"one_input", 1, 1, ZUN_NN_SUCCESS},
    {"node_maximum_of_inputs", 65536, 1, ZUN_NN_SUCCESS},
    {"one_input_above_the_node_maximum", 65537, 1, ZUN_NN_ERR_INVALID},
    {"hundred_thousand_inputs", 100000, 1, ZUN_NN_ERR_INVALID},
    {"a_million_inputs", 1000000, 1, ZUN_NN_ERR_INVALID},
    {"largest_int32_inputs", 0x7FFFFFFF, 1, ZUN_NN_ERR_INVALID},
    {"one_output_above_the_node_maximum", 1, 65537, ZUN_NN_ERR_INVALID},
};

void PrintTo(const port_count_case& c, std::ostream* os) { *os << c.name; }

// Each row of counts is paired with each kind of stream. A pipe cannot be asked how many bytes are
// left, so a limit worked out from the remaining file size would give different verdicts here.
class GraphFilePortCountTest
    : public ::testing::TestWithParam<std::tuple<port_count_case, zun_test_graph_stream>> {};

TEST_P(GraphFilePortCountTest, SameVerdictThroughEveryStream) {
    quiet_logging quiet;
    const port_count_case& c = std::get<0>(GetParam());
    zun_test_small_file f;
    f.a_inputs = c.a_inputs;
    f.a_outputs = c.a_outputs;
    std::unique_ptr<zun_nn_graph_base> read;
    // Stops the test on a wrong status, because the checks below differ for accepted and refused
    // files.
    ASSERT_EQ(zun_test_read_graph_through(std::get<1>(GetParam()), f.bytes(), read), c.status);
    if (c.status != ZUN_NN_SUCCESS) {
        // Refused before the node was made: only "in" and "out" were read.
        EXPECT_EQ(read->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 2u);
        return;
    }
    const zun_nn_node* a = read->get_node_by_name("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->port_count(ZUN_NN_PORT_INPUT), c.a_inputs);
    // Just input 0 is connected, also in the row with 65536 inputs, so in must be its one parent.
    EXPECT_EQ(a->parents(0), (zun_nn_node_list{read->get_node_by_name("in")}));
}

// Seven rows times three streams make 21 tests.
INSTANTIATE_TEST_SUITE_P(Cases, GraphFilePortCountTest,
                         ::testing::Combine(::testing::ValuesIn(kPortCountCases),
                                            ::testing::Values(zun_test_graph_stream::memory,
                                                              zun_test_graph_stream::pipe,
                                                              zun_test_graph_stream::file)),
                         [](const auto& info) {
                             // GoogleTest needs unique test names, so the stream is appended to
                             // the row name to tell the three tests of a row apart.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    zun_test_graph_stream_name(std::get<1>(info.param));
                         });

// `nodes` generic nodes of 65,536 unconnected inputs and no output: a file of
// a few kilobytes whose ports fill the whole graph maximum of 2^20 at 16.
std::string file_of_wide_nodes(uint32_t nodes) {
    // Used only for its node_record() helper; the rest of the file is written by hand below.
    const zun_test_small_file records;
    zun_le b;
    b.u32(206).str("wide").u32(0).sep().u32(nodes);
    for (uint32_t i = 0; i < nodes; ++i) {
        // The last two words are the input and output counts. With no outputs a node needs no
        // tensor, which keeps the file small however many ports it asks for.
        b.u32(2).u32(1).i32(65536).i32(0);
        records.node_record(b, 206, "n" + std::to_string(i), i);
    }
    b.sep().sep().sep();  // no tensors, no sub tensors
    // The edge section: each node index followed by a consumer count of 0.
    for (uint32_t i = 0; i < nodes; ++i) {
        b.u32(i).u32(0);
    }
    // The fourth separator after the nodes, which closes the file as in the empty graph.
    b.sep();
    return b.bytes;
}

// One read only: reaching the maximum means making 2^20 ports.
TEST(GraphFile, PortsOfTheWholeGraphAreBounded) {
    quiet_logging quiet;
    std::unique_ptr<zun_nn_graph_base> read;
    // Each node stays at the limit for a single node, 65536, so that check passes and only the
    // total can refuse. 16 times 65536 is 1,048,576, exactly 2^20, and the 17th node goes over it.
    ASSERT_EQ(zun_test_read_graph_through(zun_test_graph_stream::pipe, file_of_wide_nodes(17), read),
              ZUN_NN_ERR_INVALID);
    // The first 16 fill the maximum exactly and are made; the 17th is not.
    EXPECT_EQ(read->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), 16u);
    // Names count from 0, so n15 is the 16th node and the last one that fits, with all its ports.
    EXPECT_EQ(read->get_node_by_name("n15")->port_count(ZUN_NN_PORT_INPUT), 65536);
}

// ---------------------------------------------------------------------------
// Writer refusals: nothing is written for a graph the format cannot describe.

struct writer_case {
    const char* name;
    std::function<void(zun_nn_graph_base&, std::vector<std::unique_ptr<zun_nn_tensor>>&,
                       std::vector<std::unique_ptr<zun_nn_node>>&)>
        change;
};

class GraphFileWriterRefusalTest : public ::testing::TestWithParam<writer_case> {};
void PrintTo(const writer_case& c, std::ostream* os) { *os << c.name; }

TEST_P(GraphFileWriterRefusalTest, RefusesWithInvalidAndWritesNothing) {
    quiet_logging quiet;
    // Declared before the graph: the graph's nodes may point at these.
    std::vector<std::unique_ptr<zun_nn_tensor>> loose_tensors;
    std::vector<std::unique_ptr<zun_nn_node>> loose_nodes;
    std::unique_ptr<zun_nn_graph_base> g = zun_test_small_file_graph();
    ASSERT_NE(g, nullptr);
    GetParam().change(*g, loose_tensors, loose_nodes);
    std::ostringstream os;
    EXPECT_EQ(g->serialize(os), ZUN_NN_ERR_INVALID);
    // An empty stream means the graph was checked before the first byte went out. A writer that
    // found the problem halfway would leave part of a file here.
    EXPECT_TRUE(os.str().empty());
    // Deletes the changed graph while the loose objects are still alive, since its ports and
    // tensors may refer to them.
    g.reset();
}

// In each row the rest of the graph stays valid, so INVALID can be put down to the one change
// made.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphFileWriterRefusalTest,
    ::testing::Values(
        writer_case{"tensor_on_two_output_ports",
                    [](zun_nn_graph_base& g, auto&, auto&) {
                        zun_nn_tensor* x = g.get_node_by_name("in")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
                        // Now in and a both claim x as their output, so one tensor has two
                        // producers.
                        g.get_node_by_name("a")->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(x);
                    }},
        writer_case{"required_output_without_tensor",
                    [](zun_nn_graph_base& g, auto&, auto&) {
                        // The port is not marked optional, so the writer may not put marker zero
                        // for it as it does for an empty optional output.
                        g.get_node_by_name("a")->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
                    }},
        writer_case{"sub_tensor_on_no_output_port",
                    [](zun_nn_graph_base& g, auto& tensors, auto&) {
                        tensors.emplace_back(zun_nn_factory::get()->create_tensor());
                        zun_nn_tensor* x = g.get_node_by_name("in")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
                        // The link is made in both directions, so what remains wrong is that no
                        // output port of the graph holds the new tensor.
                        x->add_sub_tensor(tensors.back().get());
                        tensors.back()->add_super_tensor(x);
                    }},
        writer_case{"sub_tensor_without_its_super_link",
                    [](zun_nn_graph_base& g, auto&, auto&) {
                        zun_nn_tensor* x = g.get_node_by_name("in")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
                        zun_nn_tensor* y = g.get_node_by_name("a")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
                        // y sits on an output port of a, so the tensor itself can be written. The
                        // fault is that x lists y while y does not name x as its super tensor.
                        x->add_sub_tensor(y);
                    }},
        writer_case{"consumer_outside_the_graph",
                    [](zun_nn_graph_base& g, auto&, auto& nodes) {
                        // The node is never added to the graph, so the edge made next leads to a
                        // consumer that has no index in the file. The vector owns the node.
                        nodes.emplace_back(zun_nn_factory::get()->create_node(OUTPUT_NODE, NOP, 1, 0));
                        g.add_edge(*g.get_node_by_name("a"), 0, *nodes.back(), 0);
                    }}),
    zun_test_row_name());

}  // namespace
