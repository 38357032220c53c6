// libFuzzer harness for the graph reader. Every input is read into a fresh
// graph; the graph (whole or partly filled) is then deleted. An input the
// reader accepts is written again, and what the writer produces must read back
// and write to the same bytes. Built only with ZUN_BUILD_FUZZERS=ON (clang).
//
//   zun_nn_graph_fuzz_seeds corpus/     # valid graph files to start from
//   zun_nn_graph_reader_fuzz corpus/ -max_total_time=300

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// A fresh graph from the factory, reading `bytes`; the reader's status.
int read_graph(const std::string& bytes, std::unique_ptr<zun_nn_graph>& graph) {
    graph.reset(zun_nn_factory::get()->create_graph("fuzz"));
    if (graph == nullptr) {
        std::abort();
    }
    std::istringstream stream(bytes);
    return graph->deserialize(stream, 206);
}

bool write_graph(zun_nn_graph& graph, std::string& bytes) {
    std::ostringstream stream;
    if (graph.serialize(stream) != ZUN_NN_SUCCESS) {
        return false;
    }
    bytes = stream.str();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The reader logs every refusal; the fuzzer only cares about crashes.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_USER);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<zun_nn_graph> graph;
    if (read_graph(input, graph) == ZUN_NN_SUCCESS) {
        std::string written;
        if (write_graph(*graph, written)) {
            std::unique_ptr<zun_nn_graph> again;
            std::string rewritten;
            if (read_graph(written, again) != ZUN_NN_SUCCESS || !write_graph(*again, rewritten) ||
                rewritten != written) {
                std::abort();
            }
        }
    }
    graph.reset();
    // Every tensor read reserves its id; keep the reserved set from growing
    // over millions of inputs.
    zun_nn_factory::get()->reset_reserved_id();
    return 0;
}
