// Graph building through the host C API: a chain of N element-wise additions
// (input -> add -> add -> ... -> output), one add_node call per operation,
// then one graph_generate that connects the edges and writes
// "<name>_parsed.zun".
//   brem_adaptor_bench --benchmark_filter=.
// The "per_op" counter is the time per host operation; it must stay flat as N
// grows (edge collection, name handling and id maps are not quadratic).
//
// Two forms:
// - BM_add_chain builds one chain of N per iteration. A chain takes about
//   2 KB per operation, so the small chains run entirely in cache and the
//   large ones do not: the per-operation time rises with N until the graph
//   outgrows the caches and is flat from there on (30 000 to 300 000).
// - BM_add_chain_same_footprint builds 100 000 / N chains of N per iteration,
//   so every size touches the same amount of memory; what remains is the
//   algorithmic cost per operation, which must be flat within 1.5x.
// Runs in a temporary directory, which it removes.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"

namespace {

uint32_t kDims[4] = {1, 8, 8, 16};

BremAdaptor_Tensor_t tensor(uint32_t id, const std::string& name) {
    BremAdaptor_Tensor_t t;
    std::memset(&t, 0, sizeof(t));
    t.id = id;
    t.name = name.c_str();
    t.dataType = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    t.quantizeParams.encoding = -1;
    t.shape.rank = 4;
    t.shape.dimensions = kDims;
    t.data.storageType = BREM_ADAPTOR_STORAGE_TYPE_NONE;
    t.data.layout = BREM_ADAPTOR_LAYOUT_DEFAULT;
    return t;
}

// The host's records for a chain of n additions, built once.
struct chain {
    std::vector<std::string> names;
    std::vector<BremAdaptor_Tensor_t> tensors;   // tensor i has id i
    std::vector<BremAdaptor_Tensor_t> pairs;     // add i reads tensor i twice
    std::vector<BremAdaptor_OpConfig_t> ops;

    explicit chain(uint32_t n) {
        names.reserve(2 * n + 3);
        for (uint32_t i = 0; i <= n; ++i) {
            names.push_back("t" + std::to_string(i));
        }
        for (uint32_t i = 0; i <= n; ++i) {
            tensors.push_back(tensor(i, names[i]));
        }
        for (uint32_t i = 0; i < n; ++i) {
            pairs.push_back(tensors[i]);
            pairs.push_back(tensors[i]);
        }
        for (uint32_t i = 0; i < n; ++i) {
            names.push_back("add" + std::to_string(i));
        }
        names.push_back("in");
        names.push_back("out");
        BremAdaptor_OpConfig_t op;
        std::memset(&op, 0, sizeof(op));
        op.name = names[2 * n + 1].c_str();
        op.opType = BREM_ADAPTOR_OP_INPUT;
        op.numOfOutputs = 1;
        op.outputs = &tensors[0];
        ops.push_back(op);
        for (uint32_t i = 0; i < n; ++i) {
            std::memset(&op, 0, sizeof(op));
            op.name = names[n + 1 + i].c_str();
            op.opType = BREM_ADAPTOR_OP_ADD;
            op.numOfInputs = 2;
            op.inputs = &pairs[2 * i];
            op.numOfOutputs = 1;
            op.outputs = &tensors[i + 1];
            ops.push_back(op);
        }
        std::memset(&op, 0, sizeof(op));
        op.name = names[2 * n + 2].c_str();
        op.opType = BREM_ADAPTOR_OP_OUTPUT;
        op.numOfInputs = 1;
        op.inputs = &tensors[n];
        ops.push_back(op);
    }
};

constexpr uint32_t kFootprintOps = 100000;

// Runs the benchmark loop in a fresh temporary directory.
template <typename Body>
void in_temporary_directory(benchmark::State& state, Body body) {
    const std::filesystem::path old = std::filesystem::current_path();
    std::string dir = (std::filesystem::temp_directory_path() / "brem_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::filesystem::current_path(dir);
    body();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

// Builds and generates one graph from the host's records; false on failure.
bool build(const chain& host, const std::string& name, BremAdaptor_GraphHandle_t& graph) {
    if (BremAdaptor_init(name.c_str(), &graph) != BREM_ADAPTOR_SUCCESS) {
        return false;
    }
    for (const BremAdaptor_OpConfig_t& op : host.ops) {
        if (BremAdaptor_add_node(graph, &op) != BREM_ADAPTOR_SUCCESS) {
            return false;
        }
    }
    return BremAdaptor_graph_generate(graph) == BREM_ADAPTOR_SUCCESS;
}

void release(BremAdaptor_GraphHandle_t graph) {
    BremAdaptor_Config_t none = {0, 0};
    BremAdaptor_set_config(graph, 0, &none);
    BremAdaptor_deinit(graph);
}

void set_per_op(benchmark::State& state, double ops_per_iteration) {
    state.counters["per_op"] = benchmark::Counter(
        ops_per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_add_chain(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const chain host(n);
    in_temporary_directory(state, [&] {
        for (auto _ : state) {
            BremAdaptor_GraphHandle_t graph = nullptr;
            const bool built = build(host, "chain", graph);
            state.PauseTiming();
            if (graph != nullptr) {
                release(graph);
            }
            state.ResumeTiming();
            if (!built) {
                state.SkipWithError("building the chain failed");
                break;
            }
        }
    });
    set_per_op(state, static_cast<double>(host.ops.size()));
}

void BM_add_chain_same_footprint(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const uint32_t copies = kFootprintOps / n;
    const chain host(n);
    std::vector<std::string> names;
    for (uint32_t k = 0; k < copies; ++k) {
        names.push_back("chain" + std::to_string(k));
    }
    in_temporary_directory(state, [&] {
        std::vector<BremAdaptor_GraphHandle_t> graphs(copies, nullptr);
        for (auto _ : state) {
            bool built = true;
            for (uint32_t k = 0; k < copies && built; ++k) {
                built = build(host, names[k], graphs[k]);
            }
            state.PauseTiming();
            for (BremAdaptor_GraphHandle_t& graph : graphs) {
                if (graph != nullptr) {
                    release(graph);
                    graph = nullptr;
                }
            }
            state.ResumeTiming();
            if (!built) {
                state.SkipWithError("building the chains failed");
                break;
            }
        }
    });
    set_per_op(state, static_cast<double>(host.ops.size()) * copies);
}

BENCHMARK(BM_add_chain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_add_chain_same_footprint)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
