#ifndef BREM_ADAPTOR_NETWORK_ROWS_H
#define BREM_ADAPTOR_NETWORK_ROWS_H

// Tables of small networks built through the C API, each row a name and a
// builder: the rows compile to a model binary that reads back cleanly and
// pass the numeric check of the graph stages on twenty random inputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_stage_compiler.h"

namespace brem_test {
namespace rows {

// A fixed-point activation of `type` (INT16 16-bit, else 8-bit) on one
// scale and offset.
inline host_tensor activation(uint32_t id, const std::string& name, int32_t type, dims_t dims, float scale,
                              int32_t offset = 0) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(scale, offset, type == BREM_ADAPTOR_DATATYPE_INT_16 ? 16 : 8);
    return t;
}

struct network_row {
    const char* name;
    std::function<std::vector<host_op>()> build;
};

inline void PrintTo(const network_row& row, std::ostream* os) { *os << row.name; }

inline std::string row_name(const ::testing::TestParamInfo<network_row>& info) { return info.param.name; }

class network_rows_test : public networks::refusal_test, public ::testing::WithParamInterface<network_row> {
protected:
    // The row's network compiles at version 4 and reads back cleanly.
    void expect_row_compiles() { expect_compiles(GetParam().build()); }

    // The numeric check passes the row's network on seeds 1 .. 20, each on
    // a graph of its own.
    void expect_row_numbers_hold() {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            EXPECT_EQ(oracle(GetParam().build(), seed), "") << "seed " << seed;
            ASSERT_NO_FATAL_FAILURE(fresh_graph());
        }
    }

private:
    void fresh_graph() {
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), networks::kOk);
    }
};

// A network staged by hand: the graph as generated kept beside the graph
// the stages leave behind, for rows that compare their values.
class staged_network_test : public networks::refusal_test {
protected:
    // Builds and configures `ops`, keeps a copy of the graph as generated,
    // and runs the graph stages on the graph itself.
    void stage(std::vector<host_op> ops) {
        const zun_nn_compiler_ixo* compiler = nullptr;
        ASSERT_EQ(configure(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, compiler), "");
        mGenerated.reset(graph()->clone());
        ASSERT_NE(mGenerated, nullptr);
        zun_test_graph_stage_compiler stages(*compiler);
        ASSERT_EQ(stages.run_graph_stages(*graph()), 0);
    }

    std::unique_ptr<zun_nn_graph> mGenerated;
};

}  // namespace rows
}  // namespace brem_test

#endif
