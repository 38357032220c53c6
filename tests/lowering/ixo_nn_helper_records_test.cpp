/*
 * Tests two groups of helpers. The gathering ones walk a compiler's traverser, look up the
 * lowering target of the nodes they visit, and collect those targets or the tensor records they
 * list. The fixture builds a four-node chain with known records, and some tests alter a target or
 * a lookup entry before gathering. The raw-file tests write a small record's data to a file and
 * read it back, then try bad paths, sizes and pointers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_scoped_dir.h"
#include "ir/zun_nn_graph_traverser_base.h"
#include "ir/zun_nn_graph_traverser_id.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/records/ixo_tensor.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

using record_list = std::vector<ixo_tensor*>;

// The kinds are bit masks and can be ORed: the node out lists one record as input and output at
// once.
constexpr uint32_t kInput = IXO_TENSOR_KIND_INPUT;
constexpr uint32_t kOutput = IXO_TENSOR_KIND_OUTPUT;
constexpr uint32_t kWeight = IXO_TENSOR_KIND_WEIGHT;
constexpr uint32_t kTemp = IXO_TENSOR_KIND_TEMP;

// The chain in(0) -> a(1) -> b(2) -> out(3) lowered by hand: a listing
// target per node over records the fixture owns, found through a lookup
// registered with the compiler, whose traversal is by id.
//   in:  output  graph_in                       (buffer)
//   a:   input   graph_in; output a_out (buffer); weight a_w (constant);
//        temporary a_tmp (buffer, temporary)
//   b:   input   a_out; output b_out (buffer, persistent); weight b_w
//        (constant and buffer); an empty temporary slot
//   out: input   b_out, and b_out again as its output
class IxoGathering : public ::testing::Test {
protected:
    void SetUp() override {
        g = zun_test_chain();
        ASSERT_TRUE(g);
        graph_in = record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT);
        a_out = record(IXO_TENSOR_FLAG_BUFFER);
        a_w = record(IXO_TENSOR_FLAG_CONSTANT);
        a_tmp = record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY);
        b_out = record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT);
        b_w = record(IXO_TENSOR_FLAG_CONSTANT | IXO_TENSOR_FLAG_BUFFER);
        target("in").list(kOutput, graph_in);
        target("a").list(kInput, graph_in).list(kOutput, a_out).list(kWeight, a_w).list(kTemp, a_tmp);
        // The null entry is a slot without a record; gathering must pass over it, as a null in a
        // list would fail the comparison in RecordsByPool.
        target("b").list(kInput, a_out).list(kOutput, b_out).list(kWeight, b_w).list(kTemp, nullptr);
        target("out").list(kInput | kOutput, b_out);
        compiler().set_target_stage(&lookup);
        auto* traverser = new zun_nn_graph_traverser_id(*g.graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT |
                                                                        ZUN_NN_TRAVERSE_OUTPUT);
        compiler().set_graph_traverser(traverser);
        ASSERT_EQ(traverser->init(), ZUN_NN_SUCCESS);
        ASSERT_EQ(traverser->count(), 4);
    }

    zun_test_compiler& compiler() { return lowering.compiler; }

    // The vector holds pointers, so the address returned here stays valid when later calls make
    // the vector grow.
    ixo_tensor* record(uint32_t flags) {
        records.emplace_back(ixo_tensor_create());
        records.back()->flags = flags;
        return records.back().get();
    }

    // The lookup gets a raw pointer while the map owns the target, so the entry must stay in the
    // map as long as the lookup is used. Moving the owner does not move the target, which keeps
    // the returned reference good.
    zun_test_listing_target& target(const std::string& name) {
        auto made = lowering.make_target<zun_test_listing_target>(*g[name]);
        zun_test_listing_target& kept = *made;
        lookup.set(g[name], &kept);
        targets[name] = std::move(made);
        return kept;
    }

    // Destruction runs backwards: the targets go first, then the records they list, then the
    // lowering with its compiler, and last the lookup and graph.
    zun_test_graph g;
    zun_test_target_lookup lookup;
    zun_test_lowering lowering;
    std::vector<ixo_tensor_ptr> records;
    std::map<std::string, std::unique_ptr<zun_test_listing_target>> targets;
    ixo_tensor* graph_in = nullptr;
    ixo_tensor* a_out = nullptr;
    ixo_tensor* a_w = nullptr;
    ixo_tensor* a_tmp = nullptr;
    ixo_tensor* b_out = nullptr;
    ixo_tensor* b_w = nullptr;
};

TEST_F(IxoGathering, TargetsOfEveryNodeButGraphOutputs) {
    std::vector<zun_nn_target_ixo*> found;
    EXPECT_EQ(ixo_nn_helper::get_ixo_targets(compiler(), found), ZUN_NN_SUCCESS);
    // The target of out is registered as well, so its absence comes from the kind of node and not
    // from a failed lookup.
    EXPECT_EQ(found, (std::vector<zun_nn_target_ixo*>{targets["in"].get(), targets["a"].get(), targets["b"].get()}));
}

TEST_F(IxoGathering, GraphInputAndOutputRecords) {
    record_list inputs{a_w};  // appended to, not replaced
    record_list outputs;
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors_io(compiler(), inputs, outputs), ZUN_NN_SUCCESS);
    EXPECT_EQ(inputs, (record_list{a_w, graph_in}));
    EXPECT_EQ(outputs, (record_list{b_out}));
}

// Each record is filed once, in traversal and listing order; a record both
// constant and buffer lands in two lists; inputs are not asked for.
TEST_F(IxoGathering, RecordsByPool) {
    record_list scratch;
    record_list persistent;
    record_list constant;
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors(compiler(), scratch, persistent, constant), ZUN_NN_SUCCESS);
    // Flags decide the pool, not the kind a record is listed under: a buffer is scratch unless it
    // is persistent, the temporary flag of a_tmp changes nothing, and b_w is both here and in
    // constant.
    EXPECT_EQ(scratch, (record_list{graph_in, a_out, a_tmp, b_w}));
    EXPECT_EQ(persistent, (record_list{b_out}));
    EXPECT_EQ(constant, (record_list{a_w, b_w}));
}

TEST_F(IxoGathering, RecordSharedByTwoTargetsFiledOnce) {
    // Both records were already filed when a was visited, so listing them again on b, under other
    // kinds, must leave the lists as in RecordsByPool.
    targets["b"]->list(kTemp, a_out).list(kOutput, a_w);
    record_list scratch;
    record_list persistent;
    record_list constant;
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors(compiler(), scratch, persistent, constant), ZUN_NN_SUCCESS);
    EXPECT_EQ(scratch, (record_list{graph_in, a_out, a_tmp, b_w}));
    EXPECT_EQ(constant, (record_list{a_w, b_w}));
}

TEST_F(IxoGathering, WithoutTraverser) {
    zun_test_compiler bare;
    bare.set_target_stage(&lookup);
    std::vector<zun_nn_target_ixo*> found;
    record_list a;
    record_list b;
    record_list c;
    EXPECT_EQ(ixo_nn_helper::get_ixo_targets(bare, found), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors_io(bare, a, b), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors(bare, a, b, c), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(found.empty() && a.empty() && b.empty() && c.empty());
}

// What was gathered before the node without target stays.
TEST_F(IxoGathering, NodeWithoutTargetStopsTheWalk) {
    lookup.set(g["b"], nullptr);
    std::vector<zun_nn_target_ixo*> found;
    EXPECT_EQ(ixo_nn_helper::get_ixo_targets(compiler(), found), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(found, (std::vector<zun_nn_target_ixo*>{targets["in"].get(), targets["a"].get()}));
    record_list inputs;
    record_list outputs;
    // b is neither a graph input nor a graph output, yet its missing target fails this helper too.
    // The walk ends before out is reached, so outputs stays empty.
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors_io(compiler(), inputs, outputs), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(inputs, (record_list{graph_in}));
    EXPECT_TRUE(outputs.empty());
    record_list scratch;
    record_list persistent;
    record_list constant;
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors(compiler(), scratch, persistent, constant), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(scratch, (record_list{graph_in, a_out, a_tmp}));
    EXPECT_EQ(constant, (record_list{a_w}));
}

// Both listings are asked for, and their statuses ORed.
TEST_F(IxoGathering, FailingListingEndsRecordGathering) {
    targets["b"]->fail(kOutput, ZUN_NN_ERR_UNSUPPORTED).fail(kWeight, ZUN_NN_ERR_SIZE);
    record_list scratch;
    record_list persistent;
    record_list constant;
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors(compiler(), scratch, persistent, constant),
              ZUN_NN_ERR_UNSUPPORTED | ZUN_NN_ERR_SIZE);
    // Nothing of b is filed: b_w is missing here and b_out below, while what in and a gave stays.
    EXPECT_EQ(scratch, (record_list{graph_in, a_out, a_tmp}));
    EXPECT_TRUE(persistent.empty());
}

TEST_F(IxoGathering, FailingListingOfAGraphOutputIsInvalid) {
    targets["out"]->fail(kInput, ZUN_NN_ERR_UNSUPPORTED);
    record_list inputs;
    record_list outputs;
    // Unlike get_ixo_tensors, which hands on the listing's own status, this helper reports the
    // failure as ZUN_NN_ERR_INVALID.
    EXPECT_EQ(ixo_nn_helper::get_ixo_tensors_io(compiler(), inputs, outputs), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(inputs, (record_list{graph_in}));
}

// ---- raw files ----

// An INT16 record of dims (2, 3): 12 bytes of data, `size` as given (at
// least 12 for the block), filled with 1, 2, 3, ...
ixo_tensor_ptr raw_record(uint32_t size = 12) {
    ixo_tensor_ptr record(ixo_tensor_create());
    record->rank = 2;
    record->dims[0] = 2;
    record->dims[1] = 3;
    record->desc->elem_bytes = 2;
    record->desc->data_type = IXO_DT_INT16;
    record->desc->size = size;
    if (!ixo_tensor_alloc_data(*record, size)) {
        return nullptr;
    }
    for (uint32_t i = 0; i < size; ++i) {
        // Byte i holds i + 1, so the last of 12 bytes is 12, the value CountBeyondTheBlock looks
        // for.
        record->data[i] = static_cast<uint8_t>(i + 1);
    }
    return record;
}

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// 0x0a in the test data from being translated on platforms that do so.
std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Only element count x element size bytes move, however large the block.
TEST(IxoRawFile, RoundTrip) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    ixo_tensor_ptr source = raw_record(16);
    ASSERT_TRUE(source);
    const std::string path = dir.path() + "/t.bin";
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(source.get(), path), ZUN_NN_SUCCESS);
    // The literal ends at its terminating zero, so the expected length is 12; this works because
    // the fill has no zero byte.
    EXPECT_EQ(file_bytes(path), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"));
    ixo_tensor_ptr target = raw_record(16);
    ASSERT_TRUE(target);
    // 0xEE does not occur in the fill of 1 to 16, so 12 matching bytes prove the load wrote them,
    // and byte 12 still being 0xEE proves it stopped there.
    std::memset(target->data, 0xEE, 16);
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(target.get(), path), ZUN_NN_SUCCESS);
    EXPECT_EQ(std::memcmp(target->data, source->data, 12), 0);
    EXPECT_EQ(target->data[12], 0xEE);
}

TEST(IxoRawFile, DumpReplacesTheFile) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    // Longer than the 12 bytes dumped, so writing over the start without truncating would leave
    // 40.
    const std::string path = dir.write_file("t.bin", std::string(40, 'x'));
    ixo_tensor_ptr source = raw_record();
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(source.get(), path), ZUN_NN_SUCCESS);
    EXPECT_EQ(file_bytes(path).size(), 12u);
}

TEST(IxoRawFile, UnopenablePath) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    ixo_tensor_ptr record = raw_record();
    // The parent directory does not exist, and dump is not expected to create it. The last load
    // has a valid directory but no file.
    const std::string path = dir.path() + "/missing/t.bin";
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(record.get(), path), ZUN_NN_ERR_IO);
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(record.get(), path), ZUN_NN_ERR_IO);
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(record.get(), dir.path() + "/absent.bin"), ZUN_NN_ERR_IO);
}

// A device that accepts the open but no byte.
TEST(IxoRawFile, FailedWriteIsAnError) {
    if (!std::ifstream("/dev/full").good()) {
        GTEST_SKIP() << "no /dev/full";
    }
    ixo_tensor_ptr record = raw_record();
    // Twelve bytes fit in a stream's buffer, so the device's refusal may show up only at flush or
    // close; a status taken straight after the write could miss it.
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(record.get(), "/dev/full"), ZUN_NN_ERR_IO);
}

TEST(IxoRawFile, ShortFileIsAReadError) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.write_file("short.bin", "abcde");
    ixo_tensor_ptr record = raw_record();
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(record.get(), path), ZUN_NN_ERR_IO);
}

// A shape whose bytes exceed the data block moves nothing.
TEST(IxoRawFile, CountBeyondTheBlock) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    ixo_tensor_ptr record = raw_record();
    record->dims[1] = 4;  // 16 bytes by the shape, 12 in the block
    const std::string path = dir.write_file("t.bin", std::string(64, 'x'));
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(record.get(), path), ZUN_NN_ERR_INVALID);
    // The old content survives, so the shape is checked before the file is replaced.
    EXPECT_EQ(file_bytes(path), std::string(64, 'x'));
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(record.get(), path), ZUN_NN_ERR_INVALID);
    // Still the last byte of the fill; a load that copied before checking would have left an 'x'
    // here.
    EXPECT_EQ(record->data[11], 12);
    // The valid dimension is put back first, so the rank is the sole ground for refusal.
    record->dims[1] = 3;
    record->rank = 6;
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(record.get(), path), ZUN_NN_ERR_INVALID);
}

TEST(IxoRawFile, MissingRecordDescriptorOrData) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.path() + "/t.bin";
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(nullptr, path), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(nullptr, path), ZUN_NN_ERR_INVALID);
    ixo_tensor_ptr no_desc = raw_record();
    no_desc->desc = nullptr;
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(no_desc.get(), path), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(no_desc.get(), path), ZUN_NN_ERR_INVALID);
    ixo_tensor_ptr no_data(ixo_tensor_create());
    no_data->desc->size = 12;
    EXPECT_EQ(ixo_nn_helper::dump_ixo_tensor(no_data.get(), path), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(ixo_nn_helper::load_ixo_tensor(no_data.get(), path), ZUN_NN_ERR_INVALID);
    // The refused dumps created no file, so the pointers are checked before the path is opened.
    EXPECT_TRUE(dir.files().empty());
}

}  // namespace
