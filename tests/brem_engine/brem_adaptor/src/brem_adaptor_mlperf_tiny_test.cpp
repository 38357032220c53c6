// The five INT8 reference models of the MLPerf Tiny benchmark, from their
// host records (tests/data/mlperf-tiny): each compiles at version 4, its
// binary reads back, its scratch pool is at the lower bound, and the graph
// stages keep its numbers on 20 inputs. Layers and scratch are held to the
// library's figures before the dead-channel mend, which its README lists;
// a model may do better, never worse.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_oracle.h"
#include "tests/common/zun_test_cost_block.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

struct tiny_model {
    const char* name;
    uint32_t layers;
    uint32_t scratch;
    // Of the layers, the most that may run on the host CPU; -1 where the
    // README gives no figure.
    int32_t software_layers;
};
void PrintTo(const tiny_model& m, std::ostream* os) { *os << m.name; }

// The README's figures; of vww's 32 layers, 29 ran on the accelerator.
constexpr tiny_model kModels[] = {
    {"ad01_int8", 12, 768, -1},
    {"kws_ref_model", 17, 16000, -1},
    {"pretrainedResnet_quant", 29, 81920, -1},
    {"vww_96_int8", 32, 55296, 3},
    {"str_ww_ref_model", 14, 6656, -1},
};

zun_test_host_records_file model_file(const tiny_model& m) {
    return zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/mlperf-tiny/" + m.name + ".json");
}

class MlperfTiny : public brem_test::sandbox_test, public ::testing::WithParamInterface<tiny_model> {};

TEST_P(MlperfTiny, CompilesWithScratchAtTheLowerBound) {
    const zun_test_host_records_file file = model_file(GetParam());
    ASSERT_EQ(file.error(), "");
    std::string failed;
    ::testing::internal::CaptureStdout();
    const zun_test_compiled compiled = zun_test_compile_records(file, GetParam().name, &failed);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(compiled.status, BREM_ADAPTOR_SUCCESS) << failed << "\n" << log;
    const zun_test_ixo_model model = zun_test_read_ixo(compiled.bytes);
    EXPECT_EQ(model.faults_text(), "");
    EXPECT_EQ(model.version, 4u);
    const zun_test_model_cost cost = zun_test_cost_of(compiled.bytes);
    EXPECT_LE(cost.layers, GetParam().layers);
    if (GetParam().software_layers >= 0) {
        EXPECT_LE(cost.software_layers, static_cast<uint32_t>(GetParam().software_layers));
    }
    EXPECT_LE(cost.scratch, GetParam().scratch);
    // No placement of the tensors live at the busiest step fits a smaller
    // pool: they may not share a byte.
    EXPECT_EQ(cost.scratch, zun_test_ixo_busiest_scratch(model));
}

// The 20 inputs in groups of 5, one test each, so that the test shards
// share the checks of the larger models (ResNet-8's 20 take minutes in a
// sanitizer build).
constexpr uint32_t kInputs = 20;
constexpr uint32_t kInputsPerTest = 5;

struct check_row {
    tiny_model model;
    uint32_t first_seed;
};
void PrintTo(const check_row& row, std::ostream* os) { *os << row.model.name << " from input " << row.first_seed; }

std::vector<check_row> check_rows() {
    std::vector<check_row> rows;
    for (const tiny_model& m : kModels) {
        for (uint32_t first = 1; first <= kInputs; first += kInputsPerTest) {
            rows.push_back({m, first});
        }
    }
    return rows;
}

class MlperfTinyCheck : public brem_test::graph_test, public ::testing::WithParamInterface<check_row> {};

// The numeric check, on each input the network built afresh (the check runs
// the graph stages in place).
TEST_P(MlperfTinyCheck, GraphStagesKeepTheNumbers) {
    const zun_test_host_records_file file = model_file(GetParam().model);
    ASSERT_EQ(file.error(), "");
    for (uint32_t seed = GetParam().first_seed; seed < GetParam().first_seed + kInputsPerTest; ++seed) {
        SCOPED_TRACE("input " + std::to_string(seed));
        if (seed != GetParam().first_seed) {
            restart_graph();
        }
        std::string failed;
        ::testing::internal::CaptureStdout();
        const int32_t built = file.build(mGraph, &failed);
        const std::string report = built == BREM_ADAPTOR_SUCCESS ? brem_test::oracle(mGraph, seed) : failed;
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(report, "") << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, MlperfTiny, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<tiny_model>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Models, MlperfTinyCheck, ::testing::ValuesIn(check_rows()),
                         [](const ::testing::TestParamInfo<check_row>& info) {
                             const uint32_t first = info.param.first_seed;
                             return std::string(info.param.model.name) + "_inputs_" + std::to_string(first) + "_to_" +
                                    std::to_string(first + kInputsPerTest - 1);
                         });

}  // namespace
