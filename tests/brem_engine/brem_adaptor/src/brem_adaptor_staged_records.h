#ifndef BREM_ADAPTOR_STAGED_RECORDS_H
#define BREM_ADAPTOR_STAGED_RECORDS_H

// The binary a handle compiled, read back and set against the graph stages'
// decisions behind the handle (zun_test_ixo_stage_faults): the C API tests
// run it on every handle they release, the compile harness on every binary.

#include <cstdint>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_ixo_stage_records.h"

namespace brem_test {

// The binary the handle holds, asked of its compiler, which logs nothing
// where there is none (nothing finalized, or a compile refused): then empty.
inline std::vector<uint8_t> compiled_binary(BremAdaptor_GraphHandle_t handle) {
    zun_nn_graph* graph = handle != nullptr ? brem_adaptor_to_zun::find_graph(handle) : nullptr;
    zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
    const uint32_t size = compiler != nullptr ? compiler->get_binary_size() : 0;
    std::vector<uint8_t> bytes(size);
    if (size == 0 || compiler->get_binary(bytes.data(), size) != ZUN_NN_SUCCESS) {
        return {};
    }
    return bytes;
}

// The faults, one a line; empty when they agree or the handle holds no
// compiled binary.
inline std::string staged_record_faults(BremAdaptor_GraphHandle_t handle) {
    const std::vector<uint8_t> bytes = compiled_binary(handle);
    if (bytes.empty()) {
        return "";
    }
    zun_nn_compiler_ixo* compiler = brem_zun_to_ixo::get_compiler(brem_adaptor_to_zun::find_graph(handle));
    std::string faults;
    for (const std::string& fault : zun_test_ixo_stage_faults(zun_test_read_ixo(bytes), *compiler)) {
        faults += fault + "\n";
    }
    return faults;
}

}  // namespace brem_test

#endif
