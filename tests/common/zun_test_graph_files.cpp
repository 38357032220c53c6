/*
 * Builds fixed sample graphs, turns graphs into bytes and back, and reports the first field in
 * which two graphs differ. A graph starts in new_graph; the builder then adds nodes, tensors on
 * their output ports and edges, and its one flag tells at the end whether these steps worked. A
 * caller can write a graph to a string, read it back through a memory stream, a one-way stream or
 * a temporary file, and compare the two. The comparison walks both node lists by position, so
 * order counts as well as content.
 */
#include "tests/common/zun_test_graph_files.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ir/zun_nn_clamp_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_constfill_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_bytes.h"

namespace {

// The factory hands out a zun_nn_graph pointer, while the tests need the zun_nn_graph_base
// interface. When the cast fails the graph still belongs to this function and is deleted; if the
// factory returned null, that delete does nothing.
std::unique_ptr<zun_nn_graph_base> new_graph(const std::string& name) {
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    zun_nn_graph* graph = factory->create_graph(name);
    auto* base = dynamic_cast<zun_nn_graph_base*>(graph);
    if (base == nullptr) {
        delete graph;
    }
    return std::unique_ptr<zun_nn_graph_base>(base);
}

// A failed step clears `ok`, and no later step sets it again. tensor() and edge() accept the null
// pointers that a failed node() leaves behind, so a caller can run a whole block of calls and test
// `ok` once, but must do so before it dereferences one of the results.
struct builder {
    zun_nn_graph_base& graph;
    bool ok = true;

    zun_nn_node* node(const std::string& name, int32_t id, zun_nn_node_type type, zun_nn_op_type op = NOP,
                      int inputs = -1, int outputs = -1) {
        zun_nn_node* n = zun_nn_factory::get()->create_node(name, type, op, inputs, outputs);
        // A node the graph did not accept still belongs to the builder, hence the delete. After a
        // successful add_node the builder no longer frees it.
        if (n == nullptr || graph.add_node(n) != ZUN_NN_SUCCESS) {
            delete n;
            ok = false;
            return nullptr;
        }
        // Set after add_node, so the id given by the caller is the one that stands, whatever the
        // graph did to it while adding.
        n->id() = id;
        return n;
    }

    zun_nn_tensor* tensor(zun_nn_node* owner, int port, const std::string& name, zun_nn_data_type type,
                          const zun_nn_tensor_shape& shape, const zun_nn_quant& quant = zun_nn_quant()) {
        // A null owner gives a null port here, which takes the same failure path as a port index
        // the node does not have.
        zun_nn_port* p = owner != nullptr ? owner->get_port(ZUN_NN_PORT_OUTPUT, port) : nullptr;
        zun_nn_tensor* t = zun_nn_factory::get()->create_tensor(name, type, shape, quant);
        if (p == nullptr || t == nullptr) {
            // The tensor may exist although the port does not; no port has taken it yet, so it is
            // freed here.
            delete t;
            ok = false;
            return nullptr;
        }
        p->set_tensor(t);
        return t;
    }

    void edge(zun_nn_node* from, int out, zun_nn_node* to, int in) {
        if (from == nullptr || to == nullptr || graph.add_edge(*from, out, *to, in) != ZUN_NN_SUCCESS) {
            ok = false;
        }
    }
};

// fmin and fmax are derived from the integer range, so the fields always agree with each other.
// With offset 1, scale 0.25 and the range -128 to 127, fmin is (-128 + 1) * 0.25 = -31.75 and fmax
// is (127 + 1) * 0.25 = 32.
zun_nn_quant_tf encoding(int32_t offset, float scale, int64_t qmin, int64_t qmax) {
    zun_nn_quant_tf e;
    e.offset = offset;
    e.scale = scale;
    e.qmin = qmin;
    e.qmax = qmax;
    e.fmin = static_cast<float>(qmin + offset) * scale;
    e.fmax = static_cast<float>(qmax + offset) * scale;
    return e;
}

zun_nn_quant per_channel_quant(int32_t axis) {
    zun_nn_quant q;
    q.type = ZUN_NN_QUANT_TF8;
    q.is_signed = true;
    q.per_channel = true;
    q.axis = axis;
    // The three entries differ in offset and scale, and the last one also in qmin, so a dropped,
    // repeated or swapped channel shows up in same_quant. Three entries fit the axes used below:
    // axis 0 of shape {3} and axis 3 of {1, 4, 4, 3}.
    q.channel_encodings = {encoding(0, 0.5f, -128, 127), encoding(1, 0.25f, -128, 127),
                           encoding(-2, 0.125f, -127, 127)};
    return q;
}

// Gives the tensor a block that is larger than its values: `offset` bytes in front and 4 behind.
// The bytes count up from `first`, wrapping at 256, so a read from the wrong place yields other
// values.
void fill_bytes(zun_nn_tensor* t, uint32_t size, uint32_t offset, uint8_t first) {
    if (t == nullptr) {
        return;
    }
    uint8_t* block = new uint8_t[size + offset + 4];
    for (uint32_t i = 0; i < size + offset + 4; ++i) {
        block[i] = static_cast<uint8_t>(first + i);
    }
    // `data` points at the start of the block, not at the first value; readers have to add
    // byte_offset, as values_of does.
    t->storage().data = block;
    t->storage().byte_offset = offset;
    t->storage().byte_size = size;
    // Hands the block over to the tensor; nothing here deletes it afterwards.
    t->data_ownership() = true;
}

void set_metadata(zun_nn_graph_base& graph) {
    graph.creation_time() = 123456;
    graph.graph_description() = "record graph";
    graph.graph_source() = 5;
    graph.tool_version() = 7;
    // Deliberately unsorted values: the order of the passes has to survive as well.
    graph.transform_passes_run() = {3, 1, 4};
    graph.graph_type() = 2;
    graph.graph_hw_swap() = 1;
    // Entries of the kinds the seven standard ones do not use.
    std::vector<zun_nn_data_entry>& meta = graph.metadata();
    zun_nn_data_entry u32("u32", ZUN_NN_DATA_UINT32);
    u32.value.u32 = 0xDEADBEEF;
    zun_nn_data_entry f32("f32", ZUN_NN_DATA_FLOAT32);
    f32.value.f32 = -1.5f;
    zun_nn_data_entry bytes8("bytes8", ZUN_NN_DATA_BYTES8);
    // Each of the eight bytes is different, so a change of byte order cannot go unnoticed.
    bytes8.value.bytes8 = 0x0102030405060708ULL;
    zun_nn_data_entry i32s("i32s", ZUN_NN_DATA_INT32_LIST);
    i32s.value.i32_list = {-1, 0, 1};
    zun_nn_data_entry f32s("f32s", ZUN_NN_DATA_FLOAT32_LIST);
    f32s.value.f32_list = {0.5f};
    zun_nn_data_entry f64s("f64s", ZUN_NN_DATA_DOUBLE_LIST);
    f64s.value.f64_list = {1.0, -2.25};
    zun_nn_data_entry strs("strs", ZUN_NN_DATA_STRING_LIST);
    // The empty string in the middle checks that a zero-length item keeps its place between its
    // neighbours.
    strs.value.str_list = {"a", "", "bc"};
    zun_nn_data_entry unknown("unknown", 42);
    // Appended behind the entries already there. The metadata vectors are compared item by item,
    // so the position of an entry matters too.
    meta.insert(meta.end(), {u32, f32, bytes8, i32s, f32s, f64s, strs, unknown});
}

}  // namespace

std::unique_ptr<zun_nn_graph_base> zun_test_empty_file_graph(const std::string& name) { return new_graph(name); }

std::unique_ptr<zun_nn_graph_base> zun_test_record_graph() {
    // On each failure below, the early return lets the unique_ptr free the partly built graph with
    // what was added to it.
    std::unique_ptr<zun_nn_graph_base> graph = new_graph("record_graph");
    if (graph == nullptr) {
        return nullptr;
    }
    builder b{*graph};
    set_metadata(*graph);

    zun_nn_node* in = b.node("in", 0, INPUT_NODE);
    zun_nn_node* w = b.node("w", 1, CONSTANT_NODE);
    zun_nn_node* v = b.node("v", 2, VARIABLE_NODE);
    zun_nn_node* clamp = b.node("clamp", 3, OP_NODE, CLAMP, 2, 1);
    zun_nn_node* soft = b.node("soft", 4, OP_NODE, LOGSOFTMAX);
    zun_nn_node* clip = b.node("clip", 5, OP_NODE, CLIP);
    zun_nn_node* fill = b.node("fill", 6, OP_NODE, CONSTANT_FILL);
    zun_nn_node* flow = b.node("flow", 7, OP_NODE, FLOW_CONTROL);
    zun_nn_node* split = b.node("split", 8, OP_NODE, NOP, 1, 3);
    // Id 9 is left out on purpose of contrast: ids that were renumbered without gaps would give
    // this node 9 instead of 10 and fail the comparison.
    zun_nn_node* pair = b.node("pair", 10, OP_NODE, NOP, 2, 1);
    zun_nn_node* out = b.node("out", 11, OUTPUT_NODE);
    zun_nn_node* out2 = b.node("out2", 12, OUTPUT_NODE);
    // The node pointers are dereferenced further down, for example for their property records, so
    // a failed node has to end the build here.
    if (!b.ok) {
        return nullptr;
    }

    // Tensors.
    zun_nn_tensor* t_in = b.tensor(in, 0, "in:0", ZUN_NN_FLOAT32, {1, 4, 4, 3});
    zun_nn_quant per_tensor(ZUN_NN_QUANT_TF16, 0.5f, 3, true, false);
    // One encoding for each of the three elements along axis 0.
    zun_nn_tensor* t_w = b.tensor(w, 0, "w:0", ZUN_NN_INT8, {3}, per_channel_quant(0));
    zun_nn_tensor* t_v = b.tensor(v, 0, "v:0", ZUN_NN_INT16, {2, 2}, per_tensor);
    zun_nn_tensor* t_clamp = b.tensor(clamp, 0, "clamp:0", ZUN_NN_FLOAT32, {1, 4, 4, 3});
    zun_nn_tensor* t_soft = b.tensor(soft, 0, "soft:0", ZUN_NN_FLOAT32, {1, 4, 4, 3});
    zun_nn_tensor* t_clip = b.tensor(clip, 0, "clip:0", ZUN_NN_FLOAT32, {1, 4, 4, 3});
    zun_nn_tensor* t_fill = b.tensor(fill, 0, "fill:0", ZUN_NN_UINT8, {2, 2});
    zun_nn_tensor* t_flow = b.tensor(flow, 0, "flow:0", ZUN_NN_FLOAT32, {1, 4, 4, 3});
    zun_nn_tensor* t_split0 = b.tensor(split, 0, "split:0", ZUN_NN_FLOAT32, {1, 4, 4, 1});
    zun_nn_tensor* t_split1 = b.tensor(split, 1, "split:1", ZUN_NN_INT32, {});
    zun_nn_tensor* t_split2 = b.tensor(split, 2, "split:2", ZUN_NN_FLOAT32, {1, 4, 4, 2});
    zun_nn_tensor* t_pair = b.tensor(pair, 0, "pair:0", ZUN_NN_FLOAT32, {1, 4, 4, 3});
    // Same rule as for the nodes: the lines below write through the tensor pointers without
    // checking them.
    if (!b.ok) {
        return nullptr;
    }

    t_in->storage().memory_kind = 4;
    t_in->storage().layout.order = {0, 1, 2, 3};
    // Three INT8 values, 0x10 to 0x12, at the start of a 7-byte block.
    fill_bytes(t_w, 3, 0, 0x10);
    // A view into the middle of a block the tensor owns.
    fill_bytes(t_v, 8, 8, 0x40);
    t_v->flag() |= ZUN_NN_TENSOR_FLAG_PERSISTENT;
    // This permutation is not its own inverse, which would be {0, 3, 1, 2}, so a mix-up of the two
    // directions changes the result. The reversed order given to clip below could not reveal that.
    t_clamp->storage().layout.order = {0, 2, 3, 1};
    t_clamp->storage().layout.channel_block = 4;
    t_clamp->storage().memory_kind = 2;
    t_soft->valid_shape() = false;
    t_clip->storage().layout.channel_block = 8;
    t_clip->storage().layout.order = {3, 2, 1, 0};
    t_fill->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, -1.0f, 2.0f, false, false);
    t_flow->flag() |= ZUN_NN_TENSOR_FLAG_INTERLEAVED;
    // Each pair is a start and an end that is not included, one pair for each dimension. In the
    // last dimension split:0 takes 0 to 1 and split:2 takes 1 to 3, which gives their sizes 1 and
    // 2 and together covers the 3 channels of clamp:0.
    t_split0->storage().regions = {{0, 1}, {0, 4}, {0, 4}, {0, 1}};
    t_split2->storage().regions = {{0, 1}, {0, 4}, {0, 4}, {1, 3}};
    // An id picked by hand, far from small running numbers, so a tensor that was given a new id on
    // reading is noticed.
    t_pair->id() = 1000;
    t_split1->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF32, 0.25f, -4, true, true);
    // The link is stored at both ends, and tensor_difference compares the sub and the super lists
    // separately, so both calls are needed for each view.
    for (zun_nn_tensor* sub : {t_split0, t_split2}) {
        if (t_clamp->add_sub_tensor(sub) != ZUN_NN_SUCCESS || sub->add_super_tensor(t_clamp) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
    }

    // Property records.
    auto* clamp_props = dynamic_cast<zun_nn_clamp_properties*>(clamp->properties());
    auto* soft_props = dynamic_cast<zun_nn_softmax_properties*>(soft->properties());
    auto* clip_props = dynamic_cast<zun_nn_clip_properties*>(clip->properties());
    auto* fill_props = dynamic_cast<zun_nn_constfill_properties*>(fill->properties());
    auto* flow_props = dynamic_cast<zun_nn_incremental_properties*>(flow->properties());
    if (clamp_props == nullptr || soft_props == nullptr || clip_props == nullptr || fill_props == nullptr ||
        flow_props == nullptr) {
        return nullptr;
    }
    // Axis 3 has 3 entries in the shape of clamp:0, matching the three encodings.
    clamp_props->quantization() = per_channel_quant(3);
    soft_props->beta() = 0.5f;
    soft_props->axis() = 1;
    // The two requant records get different fields set, so swapping them on the way through a file
    // is visible.
    soft_props->input_requant().scale = 3;
    soft_props->input_requant().shift = -2;
    soft_props->output_requant().offset = 9;
    soft_props->fused_mul_scalar() = 2.0f;
    clip_props->clip_range().min = -1.0f;
    clip_props->clip_range().max = 6.0f;
    // The record names another type than the tensor fill:0, which is UINT8, so the two cannot
    // stand in for each other unnoticed.
    fill_props->data_type() = ZUN_NN_INT32;
    fill_props->value() = 2.5f;
    fill_props->input_as_shape() = 1;
    flow_props->set_delay(3);
    flow_props->set_stride(2);

    // Node attributes.
    zun_nn_shape_annotation nchw;
    nchw.set_default(4);
    zun_nn_shape_annotation last;
    // A negative entry, which has to come back with its sign.
    last.order = {-1};
    soft->set_shape_annotation(0, nchw);
    soft->set_shape_annotation(1, last);
    soft->compiler_generated() = true;
    // Differs from the node's present operator CLIP, so the comparison can tell the two fields
    // apart.
    clip->set_original_op(RELUX);
    clip->flags() = ZUN_NN_NODE_FLAG_PATH_SPLIT;

    // Edges.
    b.edge(in, 0, clamp, 0);
    b.edge(w, 0, clamp, 1);
    b.edge(clamp, 0, soft, 0);
    b.edge(clamp, 0, split, 0);
    b.edge(soft, 0, clip, 0);
    b.edge(clip, 0, flow, 0);
    // One output feeds both inputs of the same node, so the port pairs between these two nodes
    // hold more than a single edge.
    b.edge(flow, 0, pair, 0);
    b.edge(flow, 0, pair, 1);
    b.edge(pair, 0, out, 0);
    b.edge(v, 0, fill, 0);
    b.edge(fill, 0, out2, 0);
    // The explicit move is required: inside a conditional expression the local is not moved
    // implicitly, and a unique_ptr cannot be copied.
    return b.ok ? std::move(graph) : nullptr;
}

std::unique_ptr<zun_nn_graph_base> zun_test_small_file_graph() {
    std::unique_ptr<zun_nn_graph_base> graph = new_graph("small");
    if (graph == nullptr) {
        return nullptr;
    }
    builder b{*graph};
    zun_nn_node* in = b.node("in", 0, INPUT_NODE);
    zun_nn_node* a = b.node("a", 1, OP_NODE, NOP);
    zun_nn_node* out = b.node("out", 2, OUTPUT_NODE);
    // The returned tensors are not needed, since a failure is kept in `b.ok` and tested at the
    // end.
    b.tensor(in, 0, "x", ZUN_NN_FLOAT32, {2});
    b.tensor(a, 0, "y", ZUN_NN_FLOAT32, {2});
    b.edge(in, 0, a, 0);
    b.edge(a, 0, out, 0);
    return b.ok ? std::move(graph) : nullptr;
}

std::string zun_test_write_graph(zun_nn_graph_base& graph) {
    std::ostringstream stream;
    if (graph.serialize(stream) != ZUN_NN_SUCCESS) {
        // Whatever the writer produced before it failed is dropped, so a caller never gets half a
        // file.
        return std::string();
    }
    return stream.str();
}

int zun_test_read_graph(const std::string& bytes, std::unique_ptr<zun_nn_graph_base>& graph) {
    // Assigning here also frees a graph the caller passed in from an earlier read.
    graph = new_graph("");
    if (graph == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Removes the entries a new graph comes with, so that the metadata compared later is what the
    // reader put there.
    graph->metadata().clear();
    std::istringstream stream(bytes);
    // The pipe branch of zun_test_read_graph_through passes the same number; the two have to stay
    // equal for the stream kinds to be comparable.
    return graph->deserialize(stream, 206);
}

const char* zun_test_graph_stream_name(zun_test_graph_stream kind) {
    switch (kind) {
        case zun_test_graph_stream::memory:
            return "memory";
        case zun_test_graph_stream::pipe:
            return "pipe";
        case zun_test_graph_stream::file:
            return "file";
    }
    // Reached only for a value outside the enumerators. With no default label in the switch, a
    // compiler can warn when a new kind is added without a name.
    return "?";
}

int zun_test_read_graph_through(zun_test_graph_stream kind, const std::string& bytes,
                                std::unique_ptr<zun_nn_graph_base>& graph) {
    if (kind == zun_test_graph_stream::memory) {
        return zun_test_read_graph(bytes, graph);
    }
    graph = new_graph("");
    if (graph == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    graph->metadata().clear();
    if (kind == zun_test_graph_stream::pipe) {
        // Declared before the stream because the stream only keeps a pointer to the buffer, which
        // therefore has to live longer.
        zun_test_one_way_buf pipe(bytes);
        std::istream stream(&pipe);
        return graph->deserialize(stream, 206);
    }
    static int files_written = 0;
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // files of one process apart: in process 4711 the second file is zun_test_graph_4711_1.zun.
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("zun_test_graph_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(files_written++) + ".zun");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before restore opens it. Binary mode keeps the bytes free of line-end translation.
    std::ofstream(path, std::ios::binary) << bytes;
    const int status = graph->restore(path.string());
    std::error_code ignored;
    // The overload with an error code does not throw, so a file that cannot be removed neither
    // hides nor changes the reader's status.
    std::filesystem::remove(path, ignored);
    return status;
}

// ---------------------------------------------------------------------------
// Comparison

namespace {

// Compares property records through their serialized form, which spares this code from knowing the
// fields of each record type. A missing record gets a text of its own, so it differs from one that
// writes nothing.
std::string record_bytes(zun_nn_properties* record) {
    if (record == nullptr) {
        return "<none>";
    }
    std::ostringstream stream;
    record->serialize(stream);
    return stream.str();
}

// Compares bit patterns instead of values: a NaN equals the same NaN, while 0.0 and -0.0 differ. A
// float that went through a file must come back exactly.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_encoding(const zun_nn_quant_tf& a, const zun_nn_quant_tf& b) {
    return a.offset == b.offset && same_bits(a.scale, b.scale) && a.qmin == b.qmin && a.qmax == b.qmax &&
           same_bits(a.fmin, b.fmin) && same_bits(a.fmax, b.fmax);
}

bool same_quant(const zun_nn_quant& a, const zun_nn_quant& b) {
    // The sizes are compared here, before the loop, so the index is valid for both lists.
    if (a.type != b.type || a.is_signed != b.is_signed || a.per_channel != b.per_channel || a.axis != b.axis ||
        !same_encoding(a.encoding, b.encoding) || a.channel_encodings.size() != b.channel_encodings.size()) {
        return false;
    }
    for (size_t i = 0; i < a.channel_encodings.size(); ++i) {
        if (!same_encoding(a.channel_encodings[i], b.channel_encodings[i])) {
            return false;
        }
    }
    return true;
}

std::string values_of(const zun_nn_tensor& t) {
    const zun_nn_tensor_storage& s = t.storage();
    if (s.data == nullptr) {
        return "<null>";
    }
    // Takes only the bytes the tensor refers to. A view into a larger block therefore equals a
    // tensor that holds the same bytes at offset 0. The explicit length keeps zero bytes in the
    // middle.
    return std::string(reinterpret_cast<const char*>(s.data + s.byte_offset), s.byte_size);
}

// Tensors of two graphs are different objects, so links are compared by name and in list order.
// Using names alone also avoids an endless walk between a tensor and the views that point back to
// it.
std::string linked_names(const zun_nn_tensor& t, bool subs) {
    zun_nn_tensor_list list;
    if (subs) {
        t.get_sub_tensors(list);
    } else {
        t.get_super_tensors(list);
    }
    std::string names;
    for (const zun_nn_tensor* linked : list) {
        names += (linked != nullptr ? linked->name() : std::string("<null>")) + ",";
    }
    return names;
}

std::string tensor_difference(const zun_nn_tensor& a, const zun_nn_tensor& b, const zun_test_graph_compare& compare) {
    const zun_nn_tensor_storage& sa = a.storage();
    const zun_nn_tensor_storage& sb = b.storage();
    if (a.name() != b.name()) return "name";
    if (compare.tensor_ids && a.id() != b.id()) return "id";
    if (a.flag() != b.flag()) return "flag";
    if (a.shape() != b.shape()) return "shape";
    if (a.valid_shape() != b.valid_shape()) return "valid shape";
    if (a.get_data_type() != b.get_data_type()) return "data type";
    if (sa.element_bytes != sb.element_bytes) return "element bytes";
    if (!same_quant(a.quantization(), b.quantization())) return "quantization";
    if (sa.memory_kind != sb.memory_kind) return "memory kind";
    if (sa.layout.order != sb.layout.order) return "layout order";
    if (sa.layout.channel_block != sb.layout.channel_block) return "channel block";
    if (sa.layout.element_bits != sb.layout.element_bits) return "element bits";
    if (sa.regions != sb.regions) return "regions";
    if (values_of(a) != values_of(b)) return "values";
    if (linked_names(a, true) != linked_names(b, true)) return "sub tensors";
    if (linked_names(a, false) != linked_names(b, false)) return "super tensors";
    return std::string();
}

std::string node_difference(const zun_nn_graph_base& ga, const zun_nn_node& a, const zun_nn_graph_base& gb,
                            const zun_nn_node& b, const zun_test_graph_compare& compare) {
    if (a.type() != b.type()) return "node type";
    if (a.op_type() != b.op_type()) return "operator";
    if (a.name() != b.name()) return "name";
    if (a.id() != b.id()) return "id";
    if (compare.node_flags && a.flags() != b.flags()) return "flags";
    if (a.version() != b.version()) return "version";
    if (a.compiler_generated() != b.compiler_generated()) return "compiler-generated mark";
    if (a.get_original_op() != b.get_original_op()) return "original operator";
    if (record_bytes(a.properties()) != record_bytes(b.properties())) return "property record";
    auto* ba = dynamic_cast<const zun_nn_node_base*>(&a);
    auto* bb = dynamic_cast<const zun_nn_node_base*>(&b);
    // A node that does not derive from zun_nn_node_base cannot show its annotations and is
    // reported as different rather than passed over.
    if (ba == nullptr || bb == nullptr || ba->shape_annotations() != bb->shape_annotations()) {
        return "shape annotations";
    }
    for (zun_nn_port_type type : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        // Has to come before the loop below, which uses the port count of `a` to index the outputs
        // of both nodes.
        if (a.port_count(type) != b.port_count(type)) return "port count";
    }
    for (int i = 0; i < a.port_count(ZUN_NN_PORT_OUTPUT); ++i) {
        const zun_nn_tensor* ta = a.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        const zun_nn_tensor* tb = b.get_tensor(ZUN_NN_PORT_OUTPUT, i);
        // Two outputs without a tensor count as equal; the dereference below is reached only when
        // both have one.
        if ((ta == nullptr) != (tb == nullptr)) return "output " + std::to_string(i) + " tensor presence";
        if (ta != nullptr) {
            const std::string diff = tensor_difference(*ta, *tb, compare);
            if (!diff.empty()) return "output " + std::to_string(i) + " tensor " + diff;
        }
    }
    const zun_nn_node_list ca = a.children(-1);
    const zun_nn_node_list cb = b.children(-1);
    if (ca.size() != cb.size()) return "consumer count";
    for (size_t i = 0; i < ca.size(); ++i) {
        if (ca[i]->name() != cb[i]->name()) return "consumer";
        zun_nn_port_index_pairs pa;
        zun_nn_port_index_pairs pb;
        // Each node is looked up in its own graph. Comparing the port pairs catches an edge that
        // still joins the same two nodes but uses other ports.
        ga.connected_ports(a, *ca[i], pa);
        gb.connected_ports(b, *cb[i], pb);
        if (pa != pb) return "edges to " + ca[i]->name();
    }
    return std::string();
}

}  // namespace

std::string zun_test_graph_difference(const zun_nn_graph_base& a, const zun_nn_graph_base& b,
                                      const zun_test_graph_compare& compare) {
    if (a.name() != b.name()) return "graph name";
    if (a.metadata() != b.metadata()) return "metadata";
    zun_nn_node_list na;
    zun_nn_node_list nb;
    a.get_all_nodes(na);
    b.get_all_nodes(nb);
    if (na.size() != nb.size()) return "node count";
    for (size_t i = 0; i < na.size(); ++i) {
        // The pieces add up to a path to the field: a changed quantization on the second output of
        // split reads "node split: output 1 tensor quantization".
        const std::string diff = node_difference(a, *na[i], b, *nb[i], compare);
        if (!diff.empty()) return "node " + na[i]->name() + ": " + diff;
    }
    return std::string();
}
