// libFuzzer harness for the depth-first cutting plan reader. Each input is a
// plan file: it is parsed, and a plan the reader accepts is then cut into
// the small CNN of the cutting tests (in -> 3 x 3 conv -> relu -> out, 8 x 8
// planes). Invariants: the reader's and the transform's statuses are the
// documented ones; every segment read has at least one branch in H and in W;
// a graph the transform changed passes the graph checks. Built only with
// ZUN_BUILD_FUZZERS=ON (clang).
//
//   dfcut_plan_fuzz_seeds corpus/
//   dfcut_plan_fuzz corpus/ -max_total_time=600

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/depth_first/zun_test_dfcut.h"
#include "transforms/generic/depth_first/dfcut_json_parser.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut.h"

namespace {

constexpr const char* kPlanFile = "plan.json";

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Reads the plan; true when it holds segments worth cutting.
bool read_plan() {
    dfcut_json_parser parser;
    const int status = parser.parse(kPlanFile);
    if (status != ZUN_NN_SUCCESS && status != dfcut_json_parser::STATUS_NO_FILE &&
        status != dfcut_json_parser::STATUS_INVALID_PLAN) {
        fail("undocumented parse status " + std::to_string(status));
    }
    std::vector<dfcut_segment*> plan;
    if (parser.get_cutting_plan(plan) != ZUN_NN_SUCCESS) {
        fail("get_cutting_plan failed");
    }
    for (const dfcut_segment* segment : plan) {
        int h = 0;
        int w = 0;
        if (segment->get_num_cut(DFCUT_SEG_DIM_H, h) != ZUN_NN_SUCCESS ||
            segment->get_num_cut(DFCUT_SEG_DIM_W, w) != ZUN_NN_SUCCESS || h < 1 || w < 1) {
            fail("a segment with fewer than one branch: " + std::to_string(h) + " x " + std::to_string(w));
        }
    }
    return status == ZUN_NN_SUCCESS && !plan.empty();
}

// The statuses the transform documents: its own 5, validation's 2 and 11,
// and what the preparation, the cut graphs and the splices pass on.
bool documented_transform_status(int status) {
    return status == ZUN_NN_SUCCESS || status == ZUN_NN_ERR_FAILED || status == ZUN_NN_ERR_UNSUPPORTED ||
           status == ZUN_NN_ERR_INVALID || status == ZUN_NN_ERR_NOT_FOUND;
}

void cut(int opt_level) {
    zun_test_graph g = zun_test_dfcut::cnn(1);
    if (!g) {
        std::abort();
    }
    zun_test_compiler compiler;
    zun_nn_graph_transform_dfcut transform(*zun_nn_factory::get(), kPlanFile);
    transform.set_opt_level(opt_level);
    transform.set_compiler_internal(&compiler);
    bool changed = false;
    const int status = zun_test_run_transform(transform, *g.graph, changed);
    if (!documented_transform_status(status)) {
        fail("undocumented transform status " + std::to_string(status));
    }
    if (status == ZUN_NN_SUCCESS && changed) {
        const std::string faults = zun_test_graph_faults(*g.graph);
        if (!faults.empty()) {
            fail("the cut graph fails the graph checks:\n" + faults);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz_util::enter_fresh_working_folder("dfcut_plan_fuzz");
    // The reader and the pass log every refusal; the fuzzer only cares about
    // the invariants.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER);
    fuzz_util::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the shape rule; the rest is the plan file.
    {
        std::ofstream file(kPlanFile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    if (read_plan()) {
        cut(data[0] % 3);
    }
    fuzz_util::check_and_clear_working_folder();
    zun_nn_factory::get()->reset_reserved_id();
    return 0;
}
