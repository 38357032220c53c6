/*
 * Checks the compiler object through its public calls: the property table, the input-file
 * settings, init and deinit, the pointers and lists that stages share through it, and the way a
 * finished binary is handed out and released. Where stages matter, a test compiler takes a builder
 * function that appends fakes, and these log their init calls into a list owned by the test, so
 * order and number can be compared. For the binary, a fake writer stage fills a buffer from the
 * compiler's allocator and notes it in the record kept by the metadata stage. get_binary() copies
 * from that record, and a counting allocator shows when the buffer is given back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler/zun_nn_compiler_meta_ixo.h"
#include "compiler/zun_nn_target_lookup.h"
#include "compiler_interface/ixo_bin_info.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using events = std::vector<std::string>;

// Builds a pipeline of fake stages with these names.
zun_test_compiler::builder fake_pipeline(events& log, const std::vector<std::string>& names) {
    // The names are copied, because the builder is kept and may run again after the caller's list
    // is gone. The log is held by reference and has to outlive the compiler.
    return [&log, names](zun_test_compiler& c) {
        for (const std::string& name : names) {
            c.append_stage(std::make_unique<zun_test_fake_stage>(c, name, log));
        }
        return ZUN_NN_SUCCESS;
    };
}

// ---------------------------------------------------------------- properties

TEST(CompilerPropertiesTest, StartValues) {
    zun_nn_compiler_ixo c;
    EXPECT_EQ(c.version(), 1u);
    for (uint32_t i = 0; i < ZUN_NN_COMPILER_PROPERTY_COUNT; ++i) {
        // Properties 17 and 18 start with all 32 bits set, the others at 0.
        const uint32_t expected = (i == 17 || i == 18) ? 0xFFFFFFFFu : 0u;
        EXPECT_EQ(c.get_property(i), expected) << "property " << i;
        // Both getters must give the same value for each index.
        EXPECT_EQ(c.get_compiling_option(i), expected) << "property " << i;
    }
}

TEST(CompilerPropertiesTest, IndexAbove40) {
    zun_nn_compiler_ixo c;
    EXPECT_EQ(c.set_property(41, 1), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(c.set_property(0xFFFFFFFFu, 1), ZUN_NN_ERR_UNSUPPORTED);
    // The getter has no separate status, so the error number 5 comes back in place of a value.
    EXPECT_EQ(c.get_property(41), 5u);
    EXPECT_EQ(c.get_compiling_option(41), 5u);
    // The same bad index gives a different status here than through set_property().
    EXPECT_EQ(c.set_internal_value(41, 1), ZUN_NN_ERR_INVALID);
    for (uint32_t i = 0; i < ZUN_NN_COMPILER_PROPERTY_COUNT; ++i) {
        // The refused writes carried a 1, and the start values are 0 or 0xFFFFFFFF, so a 1 found
        // anywhere would mean that a write had landed in the wrong place.
        EXPECT_NE(c.get_property(i), 1u) << "property " << i << " changed";
    }
    // 40 is the last index in range, and both setters must accept it.
    EXPECT_EQ(c.set_property(40, 7), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_property(40), 7u);
    EXPECT_EQ(c.set_internal_value(40, 8), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_property(40), 8u);
}

TEST(CompilerPropertiesTest, DebugLevelSetsTheLogLevelOnlyThroughSetProperty) {
    // The log level is shared by the whole process, so it is put back at the end for the tests
    // that follow.
    const unsigned saved = zun_nn_logging::level();
    zun_nn_compiler_ixo c;
    EXPECT_EQ(c.set_property(ZUN_NN_COMPILE_PROP_DEBUG_LEVEL, 3), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_property(0), 3u);
    EXPECT_EQ(zun_nn_logging::level(), 3u);
    // This setter stores the value without the side effect: the property goes to 2 while the
    // logger stays at 3.
    EXPECT_EQ(c.set_internal_value(ZUN_NN_COMPILE_PROP_DEBUG_LEVEL, 2), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_property(0), 2u);
    EXPECT_EQ(zun_nn_logging::level(), 3u);
    EXPECT_EQ(c.set_property(7, 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_nn_logging::level(), 3u);
    // The checks above are EXPECTs, which carry on after a failure, so this line is still reached.
    zun_nn_logging::set_level(saved);
}

// Each index constant is spelt like the exported name of its index.
TEST(CompilerPropertiesTest, IndexConstantsMatchTheNameTable) {
// The first x is expanded to the index, while #x keeps the spelling of the argument, so each row
// pairs a number with the name as written here.
#define ZUN_ROW(x) {x, #x}
    const struct {
        uint32_t index;
        const char* name;
    } rows[] = {
        ZUN_ROW(ZUN_NN_COMPILE_PROP_DEBUG_LEVEL), ZUN_ROW(ZUN_NN_COMPILE_PROP_DUMP),
        ZUN_ROW(ZUN_NN_COMPILE_PROP_TRAVERSER),   ZUN_ROW(ZUN_NN_COMPILE_PROP_PERLAYER),
        ZUN_ROW(IXO_CONFIG_INCREMENTAL),          ZUN_ROW(IXO_CONFIG_ENABLE_INPLACE),
        ZUN_ROW(IXO_CONFIG_TARGET),               ZUN_ROW(IXO_CONFIG_VORN_VERSION),
        ZUN_ROW(IXO_CONFIG_MODEL_SOURCE),         ZUN_ROW(IXO_CONFIG_ENABLE_BN_FOLD),
        ZUN_ROW(IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD), ZUN_ROW(IXO_CONFIG_ENABLE_ANALYZER),
        ZUN_ROW(IXO_CONFIG_ENABLE_CHANNEL_ALIGN), ZUN_ROW(IXO_QUANT_STATIC_BITWIDTH),
        ZUN_ROW(IXO_QUANT_ACTIVATION_BITWIDTH),   ZUN_ROW(IXO_QUANT_SYMMETRY),
        ZUN_ROW(IXO_CONFIG_ENABLE_IM2COL),        ZUN_ROW(IXO_CONFIG_INCREMENTAL_START),
        ZUN_ROW(IXO_CONFIG_INCREMENTAL_END),      ZUN_ROW(IXO_PERSIST_MEM_SIZE),
        ZUN_ROW(IXO_SCRATCH_MEM_SIZE),            ZUN_ROW(IXO_CONSTANT_MEM_SIZE),
        ZUN_ROW(IXO_ENABLE_LAYER_FUSION),         ZUN_ROW(IXO_CONFIG_LIMIT_Q_SCALE),
        ZUN_ROW(IXO_TARGET_MODEL_TYPE),           ZUN_ROW(IXO_CONFIG_PER_TILE_INTERLEAVE),
        ZUN_ROW(IXO_CONFIG_MEM_PLANNING),         ZUN_ROW(IXO_CONFIG_PAD_SPLIT),
        ZUN_ROW(IXO_CONFIG_TRAINING_AWARE),       ZUN_ROW(IXO_CONFIG_CODE_GENERATION),
        ZUN_ROW(IXO_CONFIG_EXCLUDE_IO),           ZUN_ROW(IXO_ENABLE_NOXEL_QUANT),
        ZUN_ROW(IXO_ENABLE_FORCE_NHWC_LAYOUT),    ZUN_ROW(IXO_CONFIG_COMPRESSION_MODE),
        ZUN_ROW(IXO_CONFIG_FORCE_OFFLOAD_ALL),    ZUN_ROW(IXO_CONFIG_TENSOR_BROADCAST),
        ZUN_ROW(IXO_CONFIG_ENABLE_ROI),           ZUN_ROW(IXO_CONFIG_OPTIMIZATION),
        ZUN_ROW(IXO_CONFIG_ENABLE_ROW_ALIGN),
    };
#undef ZUN_ROW
    // Equal counts are required first, so that a name added to the table without a row here is
    // noticed.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), static_cast<size_t>(ZUN_NN_COMPILER_PROPERTIES_TABLE_SIZE));
    for (const auto& r : rows) {
        // An ASSERT, because the next line uses the index as a subscript and must not run past the
        // table.
        ASSERT_LT(r.index, static_cast<uint32_t>(ZUN_NN_COMPILER_PROPERTIES_TABLE_SIZE)) << r.name;
        EXPECT_STREQ(zun_nn_compiler_properties[r.index], r.name);
    }
}

// ---------------------------------------------------------------- input files

TEST(CompilerFilesTest, TrainingJsonSwitchesToTrainingAware) {
    zun_nn_compiler_ixo c;
    {
        // Each capture lives for one call in its own block, so the text taken belongs to that call
        // alone.
        zun_test_log_capture log;
        EXPECT_EQ(c.set_training_json_file(""), ZUN_NN_SUCCESS);
        EXPECT_EQ(log.take(), "");
    }
    EXPECT_EQ(c.training_json_file(), "");
    // An empty path is accepted without storing a path or switching the mode.
    EXPECT_EQ(c.get_property(IXO_CONFIG_TRAINING_AWARE), 0u);
    {
        zun_test_log_capture log;
        EXPECT_EQ(c.set_training_json_file("train.json"), ZUN_NN_SUCCESS);
        EXPECT_EQ(log.take(), "Training config provided, compiling model as training aware\n");
    }
    EXPECT_EQ(c.training_json_file(), "train.json");
    EXPECT_EQ(c.get_property(IXO_CONFIG_TRAINING_AWARE), 1u);
    {
        zun_test_log_capture log;
        EXPECT_EQ(c.set_training_json_file("other.json"), ZUN_NN_SUCCESS);
        // The message belongs to the step from 0 to 1. The second path replaces the first in
        // silence.
        EXPECT_EQ(log.take(), "");  // already training aware
    }
    EXPECT_EQ(c.training_json_file(), "other.json");
}

TEST(CompilerFilesTest, TrainingJsonDoesNotTouchTheLogLevel) {
    const unsigned saved = zun_nn_logging::level();
    zun_nn_logging::set_level(2);
    zun_nn_compiler_ixo c;
    // Any value other than 0 counts as already training aware: 5 suppresses the message, and yet
    // it is overwritten with 1.
    c.set_property(IXO_CONFIG_TRAINING_AWARE, 5);
    {
        zun_test_log_capture log(2);
        c.set_training_json_file("t.json");
        EXPECT_EQ(log.take(), "");  // property 28 was not 0
    }
    EXPECT_EQ(c.get_property(IXO_CONFIG_TRAINING_AWARE), 1u);
    // Read after the capture has gone out of scope, so the capture too must have left the level at
    // 2.
    EXPECT_EQ(zun_nn_logging::level(), 2u);
    zun_nn_logging::set_level(saved);
}

TEST(CompilerFilesTest, NoxelAndCuttingPathsAreStoredAndAnnounced) {
    zun_nn_compiler_ixo c;
    zun_test_log_capture log;
    // Empty paths must announce nothing, which is why the expected log below has just two lines.
    c.set_noxel_json_file("");
    c.set_cutting_file("");
    // The %s must come out unchanged, so the path has to reach the logger as an argument and not
    // as part of the format.
    c.set_noxel_json_file("enc %s.json");
    c.set_cutting_file("plan.txt");
    EXPECT_EQ(log.take(), "NOXEL json provided: enc %s.json\nCutting plan provided: plan.txt\n");
    EXPECT_EQ(c.noxel_json_file(), "enc %s.json");
    EXPECT_EQ(c.cutting_file(), "plan.txt");
    // Unlike the training file, these two paths leave the training property alone.
    EXPECT_EQ(c.get_property(IXO_CONFIG_TRAINING_AWARE), 0u);
}

// ---------------------------------------------------------------- init / deinit

TEST(CompilerInitTest, FirstInitBuildsAndInitialisesInOrder) {
    events log;
    zun_test_compiler c(fake_pipeline(log, {"a", "b", "c"}));
    zun_nn_allocator_linux allocator;
    EXPECT_EQ(c.get_allocator(), nullptr);
    EXPECT_EQ(c.init(allocator), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_allocator(), &allocator);
    EXPECT_EQ(log, (events{"a.init", "b.init", "c.init"}));
    ASSERT_EQ(c.stages().size(), 3u);

    // A second init keeps the first pipeline and allocator.
    zun_nn_allocator_linux other;
    EXPECT_EQ(c.init(other), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_allocator(), &allocator);
    EXPECT_EQ(c.builds(), 1);
    EXPECT_EQ(c.stages().size(), 3u);
    EXPECT_EQ(log.size(), 3u);
}

TEST(CompilerInitTest, FailingStageInitStopsTheWalk) {
    events log;
    zun_test_compiler c([&log](zun_test_compiler& compiler) {
        compiler.append_stage(std::make_unique<zun_test_fake_stage>(compiler, "a", log));
        // The last argument is the status that this fake returns from init. "c" is appended as
        // well, to show that its init is not reached.
        compiler.append_stage(
            std::make_unique<zun_test_fake_stage>(compiler, "b stage", log, ZUN_NN_SUCCESS, ZUN_NN_ERR_SIZE));
        compiler.append_stage(std::make_unique<zun_test_fake_stage>(compiler, "c", log));
        return ZUN_NN_SUCCESS;
    });
    zun_nn_allocator_linux allocator;
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(c.init(allocator), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(capture.take(), "ERROR: Failed to initialize b stage\n");
    EXPECT_EQ(log, (events{"a.init", "b stage.init"}));
    // Nothing of the refused set-up stays.
    EXPECT_TRUE(c.stages().empty());
    EXPECT_EQ(c.get_allocator(), nullptr);
}

TEST(CompilerInitTest, MissingStageGives1) {
    events log;
    zun_test_compiler c([&log](zun_test_compiler& compiler) {
        compiler.append_stage(std::make_unique<zun_test_fake_stage>(compiler, "a", log));
        // The gap is met during the init walk, not while the list is built: "a" is already
        // initialised by then, and "c" is not.
        compiler.append_stage(nullptr);
        compiler.append_stage(std::make_unique<zun_test_fake_stage>(compiler, "c", log));
        return ZUN_NN_SUCCESS;
    });
    zun_nn_allocator_linux allocator;
    EXPECT_EQ(c.init(allocator), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(log, (events{"a.init"}));
}

// A collection refused on the properties of the moment (a version no stage
// takes): nothing stays, and once the property is changed the next init
// builds the whole pipeline, as a new compiler would.
TEST(CompilerInitTest, FailingCollectionLeavesNothingAndTheNextInitStartsAfresh) {
    events log;
    // The builder looks at the properties each time it runs, so the same compiler can be refused
    // once and accepted later.
    zun_test_compiler c([&log](zun_test_compiler& compiler) {
        compiler.append_stage(std::make_unique<zun_test_fake_stage>(compiler, "shape_inference", log));
        if (compiler.get_property(IXO_CONFIG_VORN_VERSION) != 4) {
            // Both returns are cast to int so that the lambda has a single deduced return type.
            return static_cast<int>(ZUN_NN_ERR_UNSUPPORTED);
        }
        compiler.append_stage(std::make_unique<zun_test_fake_stage>(compiler, "data_format", log));
        return static_cast<int>(ZUN_NN_SUCCESS);
    });
    c.set_property(IXO_CONFIG_VORN_VERSION, 1);
    zun_nn_allocator_linux allocator;
    EXPECT_EQ(c.init(allocator), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(c.get_allocator(), nullptr);
    // "shape_inference" was already in the list when the builder failed, but no init runs until
    // the whole collection has succeeded.
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(c.stages().empty());

    c.set_property(IXO_CONFIG_VORN_VERSION, 4);
    EXPECT_EQ(c.init(allocator), ZUN_NN_SUCCESS);
    // The refused attempt counts as a build too.
    EXPECT_EQ(c.builds(), 2);
    EXPECT_EQ(c.get_allocator(), &allocator);
    EXPECT_EQ(log, (events{"shape_inference.init", "data_format.init"}));
    // A stage left over from the first attempt would make this 3.
    ASSERT_EQ(c.stages().size(), 2u);
    EXPECT_EQ(c.stages()[0]->name(), "shape_inference");
    EXPECT_EQ(c.stages()[1]->name(), "data_format");
}

TEST(CompilerInitTest, InitAfterDeinitBuildsNothingAndCompileRunsNoStage) {
    events log;
    zun_test_compiler c(fake_pipeline(log, {"a", "b"}));
    zun_nn_allocator_linux allocator;
    ASSERT_EQ(c.init(allocator), ZUN_NN_SUCCESS);
    // Fills the compiler with settings that must survive deinit (property, cutting path,
    // allocator) and with a per-layer entry that must not.
    c.set_property(IXO_CONFIG_TARGET, 2);
    c.set_cutting_file("plan");
    c.get_perlayers().push_back(std::make_unique<zun_nn_perlayer_info>());
    c.set_graph_traverser(nullptr);

    EXPECT_EQ(c.deinit(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(c.stages().empty());
    EXPECT_TRUE(c.get_perlayers().empty());
    // The allocator stays after deinit, and the next init builds nothing. After a refused init it
    // is null, and the next init builds anew.
    EXPECT_EQ(c.get_allocator(), &allocator);
    EXPECT_EQ(c.get_property(IXO_CONFIG_TARGET), 2u);
    EXPECT_EQ(c.cutting_file(), "plan");

    log.clear();
    EXPECT_EQ(c.init(allocator), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.builds(), 1);
    EXPECT_TRUE(c.stages().empty());

    auto g = zun_test_empty_graph("net.zun");
    ASSERT_TRUE(g);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_USER);
    // With no stages left, compile still succeeds and logs its opening and closing lines.
    EXPECT_EQ(c.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(capture.take(), "Starting compilation - ixo_builder v3.17\nGenerated ixo model: net.zun\n");
    EXPECT_TRUE(log.empty());
}

TEST(CompilerInitTest, CreateAndDestroyStagePipelineWithoutAllocator) {
    events log;
    zun_test_compiler c(fake_pipeline(log, {"a"}));
    // Works without init(), so the stages are built and initialised while the allocator is still
    // null.
    EXPECT_EQ(c.create_stage_pipeline(), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_allocator(), nullptr);
    EXPECT_EQ(log, (events{"a.init"}));
    EXPECT_EQ(c.destroy_stage_pipeline(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(c.stages().empty());
    // Built again on request, appended to the (now empty) list.
    EXPECT_EQ(c.create_stage_pipeline(), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.stages().size(), 1u);
    EXPECT_EQ(c.builds(), 2);
}

// ---------------------------------------------------------------- stage interface

TEST(CompilerStageInterfaceTest, TraverserOwnership) {
    auto g = zun_test_chain();
    ASSERT_TRUE(g);
    zun_nn_compiler_ixo c;
    EXPECT_EQ(c.get_graph_traverser(), nullptr);
    // The compiler takes ownership of the raw pointer, so the test does not delete it.
    auto* first = new zun_nn_graph_traverser_dftop(*g.graph, 7);
    EXPECT_EQ(c.set_graph_traverser(first), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_graph_traverser(), first);
    // Handing the same traverser back keeps it alive.
    EXPECT_EQ(c.set_graph_traverser(first), ZUN_NN_SUCCESS);
    ASSERT_EQ(c.get_graph_traverser(), first);
    // Uses the object after it was handed in twice. A setter that deleted the old pointer without
    // comparing it to the new one would have freed it by now.
    EXPECT_EQ(first->init(), ZUN_NN_SUCCESS);
    // A new one replaces (and deletes) the old; the leak checker would see otherwise.
    auto* second = new zun_nn_graph_traverser_dftop(*g.graph, 7);
    c.set_graph_traverser(second);
    EXPECT_EQ(c.get_graph_traverser(), second);
    // cleanup() frees the traverser and also resets the pointer, so the one set next does not lead
    // to a second delete.
    EXPECT_EQ(c.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(c.get_graph_traverser(), nullptr);
    c.set_graph_traverser(new zun_nn_graph_traverser_dftop(*g.graph, 7));  // freed by the destructor
}

// Answers with the address of its own `marker`, cast to the target type. The tests compare that
// pointer and do not read through it, so no real target is needed.
class fixed_target_lookup : public zun_nn_target_lookup {
public:
    zun_nn_target_ixo* get_target(zun_nn_node* node) override {
        asked = node;
        return reinterpret_cast<zun_nn_target_ixo*>(&marker);
    }
    zun_nn_node* asked = nullptr;
    int marker = 0;
};

TEST(CompilerStageInterfaceTest, TargetAndBinInfoNeedTheirStages) {
    zun_nn_compiler_ixo c;
    auto g = zun_test_chain();
    ASSERT_TRUE(g);
    // Without a target stage or a metadata stage, both calls answer with null instead of failing.
    EXPECT_EQ(c.get_target(g["a"]), nullptr);
    EXPECT_EQ(c.get_bin_info(), nullptr);

    fixed_target_lookup lookup;
    // The compiler borrows this pointer: the lookup lives on the stack and must not be deleted by
    // it.
    c.set_target_stage(&lookup);
    EXPECT_EQ(c.get_target(g["a"]), reinterpret_cast<zun_nn_target_ixo*>(&lookup.marker));
    EXPECT_EQ(lookup.asked, g["a"]);
    // Makes the compiler forget the lookup, which is declared after it and so is destroyed first.
    c.destroy_stage_pipeline();
    EXPECT_EQ(c.get_target(g["a"]), nullptr);
}

TEST(CompilerStageInterfaceTest, PerlayerAndIoLists) {
    zun_nn_compiler_ixo c;
    auto entry = std::make_unique<zun_nn_perlayer_info>();
    entry->src_data = "conv_out";
    entry->src_shape = {1, 8, 8, 3};
    c.get_perlayers().push_back(std::move(entry));
    c.get_perlayers().push_back(nullptr);  // entries may be absent
    c.get_io_info().push_back({"input", {1, 3}, ZUN_NN_FLOAT32});
    ASSERT_EQ(c.get_perlayers().size(), 2u);
    EXPECT_EQ(c.get_perlayers()[0]->src_data, "conv_out");
    // Has to pass over the null entry, and it empties the per-layer list while the input and
    // output list keeps its entry.
    EXPECT_EQ(c.destroy_perlayer(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(c.get_perlayers().empty());
    EXPECT_EQ(c.get_io_info().size(), 1u);
}

// ---------------------------------------------------------------- binary

// Stands in for the model writer: stores `bytes` at `offset` in a buffer of
// the compiler's allocator and records it in the binary-information record.
class fake_writer_stage : public zun_nn_compiler_stage {
public:
    fake_writer_stage(zun_nn_compiler_internal& compiler, std::vector<unsigned char> bytes, uint32_t offset)
        : zun_nn_compiler_stage(compiler, "ixo_code_gen_v2"), mBytes(std::move(bytes)), mOffset(offset) {}

    // Needs a metadata stage for the record and an allocator for the memory, and gives
    // ZUN_NN_ERR_INVALID if either is absent. The record is marked as owned, which leaves the
    // release of the buffer to the metadata stage.
    int compile(zun_nn_graph_base&) override {
        // Checked before anything is allocated, so a scripted failure leaves no buffer behind.
        if (fail) {
            return ZUN_NN_ERR_INVALID;
        }
        ixo_bin_info* info = compiler().get_bin_info();
        zun_nn_allocator* allocator = compiler().get_allocator();
        if (info == nullptr || allocator == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The buffer includes the gap before the binary: offset 3 plus 7 bytes makes 10.
        const auto total = static_cast<unsigned>(mOffset + mBytes.size());
        zun_nn_buffer* buffer = allocator->alloc(total, 8, 0);
        auto* memory = static_cast<unsigned char*>(buffer->native());
        // The gap gets a value that is not among the payload bytes, so a copy that starts at the
        // wrong offset shows up.
        std::memset(memory, 0xEE, total);
        std::memcpy(memory + mOffset, mBytes.data(), mBytes.size());
        *info = ixo_bin_info{0, buffer, mOffset, static_cast<uint32_t>(mBytes.size()), true};
        return ZUN_NN_SUCCESS;
    }
    bool fail = false;

private:
    std::vector<unsigned char> mBytes;
    uint32_t mOffset;
};

// Counts what the allocator hands back.
class counting_allocator : public zun_nn_allocator_linux {
public:
    // Counts the call and then passes it on, so the memory is really released.
    void free(zun_nn_buffer* buffer) override {
        ++frees;
        zun_nn_allocator_linux::free(buffer);
    }
    int frees = 0;
};

class CompilerBinaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The builder runs during init(), not here, so writer_ stays null until a test has called
        // init().
        compiler_ = std::make_unique<zun_test_compiler>([this](zun_test_compiler& c) {
            auto writer = std::make_unique<fake_writer_stage>(c, bytes_, 3);
            // The raw pointer is taken before the move, which empties the unique_ptr. It is good
            // for as long as the pipeline stands.
            writer_ = writer.get();
            c.append_stage(std::move(writer));
            auto meta = std::make_unique<zun_nn_compiler_meta_ixo>(c);
            // Registers the stage as the holder of the binary record, while the next line gives
            // its ownership to the pipeline.
            c.set_meta_stage(meta.get());
            c.append_stage(std::move(meta));
            return ZUN_NN_SUCCESS;
        });
        graph_ = zun_test_empty_graph("model.zun");
    }

    const std::vector<unsigned char> bytes_{1, 2, 3, 4, 5, 6, 7};
    // Declared before compiler_ and so destroyed after it: the compiler gives its last binary back
    // to this allocator in its destructor.
    counting_allocator allocator_;
    std::unique_ptr<zun_test_compiler> compiler_;
    fake_writer_stage* writer_ = nullptr;
    zun_test_graph graph_;
};

TEST_F(CompilerBinaryTest, NothingBeforeInitOrCompile) {
    unsigned char out[16] = {};
    int marker = 0;
    // Before init there is no metadata stage to ask. The size is then 0, and the copy is refused
    // with a status.
    EXPECT_EQ(compiler_->get_binary_size(), 0u);
    EXPECT_EQ(compiler_->get_binary(out, sizeof(out)), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(compiler_->get_object(static_cast<zun_nn_obj_type>(0), &marker), ZUN_NN_ERR_INVALID);

    ASSERT_EQ(compiler_->init(allocator_), ZUN_NN_SUCCESS);
    EXPECT_EQ(compiler_->get_binary_size(), 0u);
    EXPECT_EQ(compiler_->get_binary(out, sizeof(out)), ZUN_NN_ERR_INVALID);  // no buffer yet
    // Init brings the record into being, but its buffer stays null until a writer has run.
    ASSERT_NE(compiler_->get_bin_info(), nullptr);
    EXPECT_EQ(compiler_->get_bin_info()->buffer, nullptr);
    EXPECT_TRUE(compiler_->get_bin_info()->owned);
}

TEST_F(CompilerBinaryTest, GetObjectAnswers) {
    ASSERT_EQ(compiler_->init(allocator_), ZUN_NN_SUCCESS);
    int marker = 42;
    // A null result pointer is refused before the type is considered: type 0 gives another status
    // when the pointer is good.
    EXPECT_EQ(compiler_->get_object(static_cast<zun_nn_obj_type>(0), nullptr), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(compiler_->get_object(static_cast<zun_nn_obj_type>(0), &marker), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(compiler_->get_object(static_cast<zun_nn_obj_type>(1), &marker), ZUN_NN_ERR_UNSUPPORTED);
    // Types 0 and 1 are known but unsupported, while 2 is out of range and gives the other error.
    EXPECT_EQ(compiler_->get_object(static_cast<zun_nn_obj_type>(2), &marker), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(marker, 42);
}

TEST_F(CompilerBinaryTest, CopiesTheBinaryFromItsOffset) {
    ASSERT_TRUE(graph_);
    ASSERT_EQ(compiler_->init(allocator_), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler_->compile(*graph_.graph), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler_->get_binary_size(), 7u);

    // One byte more than the binary, preset to 0xAA, so that a write past the seventh byte would
    // show.
    std::vector<unsigned char> out(8, 0xAA);
    // A buffer one byte too small is refused as a whole, and the binary is not cut to fit.
    EXPECT_EQ(compiler_->get_binary(out.data(), 6), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out, std::vector<unsigned char>(8, 0xAA));  // nothing copied
    EXPECT_EQ(compiler_->get_binary(nullptr, 7), ZUN_NN_ERR_INVALID);
    // The copy starts at offset 3 of the stored buffer, so none of the 0xEE filler may appear in
    // the result.
    EXPECT_EQ(compiler_->get_binary(out.data(), 7), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 0xAA}));
}

TEST_F(CompilerBinaryTest, NextCompileReleasesThePreviousBinaryOnce) {
    ASSERT_TRUE(graph_);
    ASSERT_EQ(compiler_->init(allocator_), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler_->compile(*graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(allocator_.frees, 0);
    // The previous binary is released by the next compile, so the count goes from 0 to 1 here.
    ASSERT_EQ(compiler_->compile(*graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(allocator_.frees, 1);

    // A failing writer leaves no binary behind.
    writer_->fail = true;
    // The old binary is released before the writer runs, so the count reaches 2 even though this
    // compile fails.
    EXPECT_EQ(compiler_->compile(*graph_.graph), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(allocator_.frees, 2);
    unsigned char out[16];
    EXPECT_EQ(compiler_->get_binary(out, sizeof(out)), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(compiler_->get_binary_size(), 0u);

    writer_->fail = false;
    // There is nothing to release at this point, so the count stays at 2 until the compiler itself
    // is destroyed.
    ASSERT_EQ(compiler_->compile(*graph_.graph), ZUN_NN_SUCCESS);
    compiler_.reset();  // destroying the compiler releases the last binary
    EXPECT_EQ(allocator_.frees, 3);
}

TEST_F(CompilerBinaryTest, DeinitReleasesTheBinaryAndForgetsTheMetadataStage) {
    ASSERT_TRUE(graph_);
    ASSERT_EQ(compiler_->init(allocator_), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler_->compile(*graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(compiler_->deinit(), ZUN_NN_SUCCESS);
    EXPECT_EQ(allocator_.frees, 1);
    // The record lived in the metadata stage, which went with the pipeline. The compiler must drop
    // its pointer to it, and the size below then reads 0.
    EXPECT_EQ(compiler_->get_bin_info(), nullptr);
    EXPECT_EQ(compiler_->get_binary_size(), 0u);
}

TEST(CompilerMetaStageTest, CleanupNeedsAnAllocatorAndForgetsForeignBuffers) {
    zun_nn_compiler_ixo c;
    // Made on the stack and not registered with the compiler, so cleanup() is tested directly.
    zun_nn_compiler_meta_ixo meta(c);
    EXPECT_EQ(meta.name(), "metadata_gen");
    EXPECT_EQ(meta.cleanup(), ZUN_NN_ERR_INVALID);  // no allocator yet

    zun_test_compiler with_allocator;
    counting_allocator allocator;
    ASSERT_EQ(with_allocator.init(allocator), ZUN_NN_SUCCESS);
    zun_nn_compiler_meta_ixo owner(with_allocator);
    zun_nn_buffer* foreign = allocator.alloc(4, 8, 0);
    // The last field marks the buffer as not owned by the stage.
    owner.get_bin_info() = ixo_bin_info{0, foreign, 0, 4, false};
    EXPECT_EQ(owner.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(allocator.frees, 0);  // not its buffer
    EXPECT_EQ(owner.get_bin_info().buffer, nullptr);
    // cleanup() puts the record back to its starting state, ownership flag included, so a buffer
    // stored later counts as owned unless marked otherwise.
    EXPECT_TRUE(owner.get_bin_info().owned);
    // A second cleanup finds no buffer and must not call free, although the flag now says owned.
    EXPECT_EQ(owner.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(allocator.frees, 0);
    // The stage only forgot the buffer, so the test that allocated it has to release it.
    allocator.free(foreign);
}

}  // namespace
