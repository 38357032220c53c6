#ifndef ZUN_TEST_GRAPH_FILES_H
#define ZUN_TEST_GRAPH_FILES_H

// Graphs for the graph-file tests and the reader's fuzz seeds, and a
// field-by-field comparison of two graphs. Free of GoogleTest so that the fuzz
// seed writer can link it too.

#include <memory>
#include <ostream>
#include <string>

#include "ir/zun_nn_graph_base.h"

// A graph that carries every record kind the core offers:
//   in(0) -> clamp(3) input 0, constant w(1) -> clamp input 1;
//   clamp -> soft(4) -> clip(5) -> flow(7) -> pair(10) inputs 0 and 1 -> out(11);
//   variable v(2) -> fill(6) -> out2(12); clamp -> split(8), whose output 1 is
//   optional and empty and whose outputs 0 and 2 are views into clamp's tensor.
// Records: clamp (per-channel quantization), softmax, clip, constant fill,
// incremental; per-channel and per-tensor tensor quantization, constant data,
// a tensor that views into the middle of a larger block it owns, layouts,
// regions, sub tensors, shape annotations, a compiler-generated node, a
// rewritten operator, metadata of every value kind. Node flags are set too
// (the format does not store them).
std::unique_ptr<zun_nn_graph_base> zun_test_record_graph();

// in(0) -> a(1, a NOP node) -> out(2), FLOAT32 [2] tensors, default metadata.
std::unique_ptr<zun_nn_graph_base> zun_test_small_file_graph();

// A graph from the factory with no nodes.
std::unique_ptr<zun_nn_graph_base> zun_test_empty_file_graph(const std::string& name);

// The graph written to a string; empty when the writer fails.
std::string zun_test_write_graph(zun_nn_graph_base& graph);

// Reads `bytes` into a fresh graph from the factory and returns the reader's
// status; the graph (partly filled on failure) is handed back in `graph`.
int zun_test_read_graph(const std::string& bytes, std::unique_ptr<zun_nn_graph_base>& graph);

// The streams a graph file reaches the reader through: a seekable stream in
// memory, a stream that cannot seek (a pipe), and a file on disk read by
// restore().
enum class zun_test_graph_stream { memory, pipe, file };

// "memory", "pipe" or "file"; also how test output prints a stream kind.
const char* zun_test_graph_stream_name(zun_test_graph_stream kind);
inline void PrintTo(zun_test_graph_stream kind, std::ostream* os) { *os << zun_test_graph_stream_name(kind); }

// zun_test_read_graph through the given kind of stream.
int zun_test_read_graph_through(zun_test_graph_stream kind, const std::string& bytes,
                                std::unique_ptr<zun_nn_graph_base>& graph);

// What zun_test_graph_difference compares besides what it always compares.
struct zun_test_graph_compare {
    // Node flag words; graph files do not store them, so a file round trip
    // leaves them out.
    bool node_flags = false;
    // Tensor ids; a graph built on its own to compare a transformed graph
    // with draws other ids, so such a comparison leaves them out.
    bool tensor_ids = true;
};

// Empty when the two graphs hold the same names, ids, versions, marks,
// original operators, annotations, property records, tensors (name, id,
// flag, shape, type, quantization with per-channel encodings and axis,
// storage kind, layout, regions, values, sub-tensor links), edges and metadata
// (and node flags, tensor ids as `compare` says); otherwise a description of
// the first difference found. Nodes are compared pairwise in graph order.
std::string zun_test_graph_difference(const zun_nn_graph_base& a, const zun_nn_graph_base& b,
                                      const zun_test_graph_compare& compare = zun_test_graph_compare());

#endif
