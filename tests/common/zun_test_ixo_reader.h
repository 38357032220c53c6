#ifndef ZUN_TEST_IXO_READER_H
#define ZUN_TEST_IXO_READER_H

// A reader of the model binary written from the format alone (header,
// section table, and the count fields of the graph, tensor meta, layer IO
// and execution table sections), independent of the library's writer. It
// reads what is there and lists every way the bytes break the format, so an
// end-to-end test can say both what it got and what is wrong with it.
//
// It also checks the scratch plan: a scratch tensor lives from the first to
// the last layer whose IO entry names it (graph inputs from before the first
// layer, graph outputs until after the last), and no layer may write a
// tensor on bytes that another live tensor holds (a region of a larger map
// holds only the slices of its rows, zun_test_ixo_scratch). The sharing allowed is
// that of an in-place layer (layer flag 0x100), whose output takes the bytes
// of the input it reads; and a layer that moves no data (NOP or RESHAPE)
// whose output lies on exactly the bytes of an input it reads changes no
// byte, so it writes over nothing. A record placed outside the pools (offset
// 0xFFFFFFFF: a graph input or output kept in the host's buffers, or a view
// of one) holds no scratch bytes.
//
// A NOP layer (op code 20) moves no data, so its input and output must share
// memory: in one pool, each output lies on an input's bytes or holds them
// (a view of it, or the join of regions it is made of); outside the pools,
// at most one of the two is a host buffer of its own, the other a view of
// it. A NOP whose output lies elsewhere is a fault naming the layer and both
// tensors' places.
//
// And it checks the layers' dimensions (zun_test_ixo_dimension_faults):
// every layer kind whose record carries what its output's shape follows from
// has its input, weight and output dimensions agree, and a view is no larger
// than its base.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Section types of the section table.
enum zun_test_ixo_section_type : uint32_t {
    ZUN_TEST_IXO_EXEC_TABLE = 0,
    ZUN_TEST_IXO_TENSOR_META = 1,
    ZUN_TEST_IXO_TENSOR_DATA = 2,
    ZUN_TEST_IXO_STRING = 3,
    ZUN_TEST_IXO_GRAPH = 4,
    ZUN_TEST_IXO_LAYER_IO = 5,
    ZUN_TEST_IXO_TRAINING = 6,
};

struct zun_test_ixo_section {
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};

// A scratch tensor record: its tensor index, planned offset, byte size and
// flag word, and the byte ranges [start, end) of its pool that it holds,
// ascending and apart. A whole tensor holds [offset, offset + size). A
// region of a larger map (a record with a row stride) holds, in each of its
// rows, its channel slices: a rank-4 map [N, C, H, W] stored with its
// channels innermost in blocks (the dims form's channel block, or all of its
// channels when the form has none) keeps one row per W step, one slice of
// H x block elements per channel block; rows lie a row stride apart (batches
// W rows apart), slices a slice stride apart, from the record's offset.
struct zun_test_ixo_scratch {
    uint32_t index = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    std::vector<std::pair<uint64_t, uint64_t>> bytes;
};

// A tensor record's shape: its flag word, rank and dimensions (in the
// order of the tensor's shape, outermost first).
struct zun_test_ixo_tensor_shape {
    uint32_t flags = 0;
    uint32_t rank = 0;
    uint32_t dims[5] = {0, 0, 0, 0, 0};
};

// A layer record: its op code and all its bytes, header included.
struct zun_test_ixo_layer {
    uint32_t op_code = 0;
    std::vector<uint8_t> bytes;
};

// One layer IO entry: the tensor indices it reads and writes.
struct zun_test_ixo_io_entry {
    std::vector<uint16_t> inputs;
    std::vector<uint16_t> outputs;
};

struct zun_test_ixo_model {
    std::string magic;
    uint16_t format[2] = {0, 0};
    uint16_t minor = 0;
    uint16_t major = 0;
    uint32_t flags = 0;
    uint32_t total = 0;
    uint32_t scratch = 0;
    uint32_t persistent = 0;
    uint8_t target = 0;
    uint8_t version = 0;
    uint8_t source = 0;
    std::vector<zun_test_ixo_section> sections;
    uint32_t graph_layers = 0;
    uint32_t exec_layers = 0;
    uint32_t tensor_count = 0;
    // Layer IO entries (the graph's first, then one per layer).
    uint32_t io_entries = 0;
    std::vector<zun_test_ixo_io_entry> io;
    // The flag word of every layer record, in execution order.
    std::vector<uint32_t> layer_flags;
    std::vector<zun_test_ixo_scratch> scratch_tensors;
    // Every tensor record's shape, by tensor index.
    std::vector<zun_test_ixo_tensor_shape> tensors;
    // Every layer record, in execution order.
    std::vector<zun_test_ixo_layer> layers;
    // Everything found wrong, one sentence each; empty for a sound binary.
    std::vector<std::string> faults;
    // The faults of NOP layers whose input and output do not share memory
    // (also in faults): what every binary a test compiles is held to.
    std::vector<std::string> nop_faults;

    // The section table's types in table order.
    std::vector<uint32_t> section_types() const;
    // The faults, one a line.
    std::string faults_text() const;
};

// The data alignment of the tensor data section for an accelerator version:
// 256 for versions 1 and 2, 16 for 3 and 4, 8 otherwise.
uint32_t zun_test_ixo_data_alignment(uint32_t version);

// Reads a model binary. `training` says whether a sixth section, Training,
// must follow the five of every model.
zun_test_ixo_model zun_test_read_ixo(const std::vector<uint8_t>& bytes, bool training = false);

// The most bytes of the scratch pool that the scratch tensors live at one
// step hold together (their byte ranges' union, liveness as the scratch
// check takes it). A pool of this size leaves no byte idle at that step:
// live tensors share bytes only where an in-place layer or a view hands
// them on, so the pool is at the lower bound of its tensors.
uint64_t zun_test_ixo_busiest_scratch(const zun_test_ixo_model& model);

// The whole file, or an empty vector when it cannot be read.
std::vector<uint8_t> zun_test_read_file(const std::string& path);

#endif
