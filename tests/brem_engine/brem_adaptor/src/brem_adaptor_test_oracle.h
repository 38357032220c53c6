#ifndef BREM_ADAPTOR_TEST_ORACLE_H
#define BREM_ADAPTOR_TEST_ORACLE_H

// The numeric oracle (tests/common/zun_test_numeric_oracle.h) asked about a
// graph built and configured through the C API.

#include <cstdint>
#include <string>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "include/BremAdaptor.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace brem_test {

// Empty when the graph stages keep the outputs of the graph behind `handle`
// for inputs drawn from `seed`; otherwise what differs.
inline std::string oracle(BremAdaptor_GraphHandle_t handle, uint32_t seed) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
    if (compiler == nullptr) {
        return "no graph or no compiler behind the handle";
    }
    return zun_test_numeric_oracle::check(*graph, *compiler, seed);
}

}  // namespace brem_test

#endif
