// Recorded networks of the numeric check (records JSON under tests/data/),
// each staged with its file's configuration and checked on the compile
// harness's input and two more: the fixture every recorded-files suite
// shares, so a folder of networks is one row table.
#ifndef BREM_ADAPTOR_RECORDED_CHECK_TEST_H
#define BREM_ADAPTOR_RECORDED_CHECK_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_node.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace brem_test {

// The harness's input, and two more.
constexpr uint32_t kRecordedSeeds[] = {81, 1, 2};

struct recorded_network {
    const char* name;
    // The copies the check cannot place at seed 81, skipped with the reason
    // (see zun_test_graph_evaluator::result::skipped), each from "\"<name>\"
    // (made by <node>)" on.
    std::vector<std::string> skipped = {};
};
inline void PrintTo(const recorded_network& row, std::ostream* os) { *os << row.name; }

// A fault planted after the stages in a recorded network, where one of the
// check's readings applies: the check must name it.
struct planted_reading {
    const char* name;
    const char* file;
    const char* node;  // the planted node
    zun_nn_op_type op;
    void (*plant)(zun_nn_node& node);
    const char* named;  // the start of the report
};
inline void PrintTo(const planted_reading& row, std::ostream* os) { *os << row.name; }

class recorded_check_test : public staged_graph_test {
protected:
    // `folder`: the folder under tests/data/ the suite's files lie in.
    explicit recorded_check_test(std::string folder) : mFolder(std::move(folder)) {}

    // Reads <folder>/<name>.json and stages it with the file's configuration.
    void stage_file(const std::string& name) {
        const zun_test_host_records_file file =
            zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/" + mFolder + "/" + name + ".json");
        ASSERT_EQ(file.error(), "") << name;
        ASSERT_NO_FATAL_FAILURE(stage(file.host_ops(), file.config()));
    }

    // The file passes the check on every seed, and the stage-by-stage run
    // at the first skips exactly the row's copies, each with its reason.
    void expect_file_passes(const recorded_network& row) {
        ASSERT_NO_FATAL_FAILURE(stage_file(row.name));
        for (uint32_t seed : kRecordedSeeds) {
            EXPECT_EQ(compared(staged(), seed), "") << "seed " << seed;
        }
        zun_test_graph_evaluator::result before, stagewise;
        ASSERT_EQ(
            zun_test_numeric_oracle::evaluate_stagewise(*mGenerated, staged(), kRecordedSeeds[0], before, stagewise),
            "");
        ASSERT_EQ(stagewise.skipped.size(), row.skipped.size());
        for (size_t k = 0; k < stagewise.skipped.size(); ++k) {
            EXPECT_EQ(stagewise.skipped[k].rfind(row.skipped[k], 0), 0u) << stagewise.skipped[k];
        }
    }

    // The row's fault planted in its file: the check's report at seed 81
    // starts with the row's words.
    void expect_named(const planted_reading& row) {
        ASSERT_NO_FATAL_FAILURE(stage_file(row.file));
        bool planted = false;
        ASSERT_TRUE(plant(row.node, row.op, [&](zun_nn_node& node) {
            row.plant(node);
            planted = true;
        }));
        ASSERT_TRUE(planted);
        const std::string report = compared(staged(), kRecordedSeeds[0]);
        EXPECT_EQ(report.rfind(row.named, 0), 0u) << report;
    }

private:
    std::string mFolder;
};

}  // namespace brem_test

#endif
