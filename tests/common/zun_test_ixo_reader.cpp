#include "tests/common/zun_test_ixo_reader.h"

#include "tests/common/zun_test_ixo_dimensions.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace {

constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kTensorRecordSize = 80;
constexpr uint32_t kSectionAlignment = 16;
constexpr uint16_t kNoTensor = 0xFFFF;
constexpr uint32_t kLayerHeaderSize = 16;
constexpr uint32_t kInPlaceLayer = 0x100;
constexpr uint32_t kOutsidePools = 0xFFFFFFFF;

// Bounds-checked little-endian reads; a read past the end records a fault
// and answers 0.
class byte_view {
public:
    byte_view(const std::vector<uint8_t>& bytes, std::vector<std::string>& faults) : mBytes(bytes), mFaults(faults) {}

    uint32_t u32(uint64_t at, const char* what) { return read(at, 4, what); }
    uint16_t u16(uint64_t at, const char* what) { return static_cast<uint16_t>(read(at, 2, what)); }
    uint8_t u8(uint64_t at, const char* what) { return static_cast<uint8_t>(read(at, 1, what)); }

private:
    uint32_t read(uint64_t at, unsigned width, const char* what) {
        if (at + width > mBytes.size()) {
            std::ostringstream text;
            text << what << " at byte " << at << " lies past the end (" << mBytes.size() << " bytes)";
            mFaults.push_back(text.str());
            return 0;
        }
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            value |= static_cast<uint32_t>(mBytes[at + i]) << (8 * i);
        }
        return value;
    }

    const std::vector<uint8_t>& mBytes;
    std::vector<std::string>& mFaults;
};

uint32_t padded8(uint64_t n) { return static_cast<uint32_t>((n + 11) & ~uint64_t{7}); }

void fault(zun_test_ixo_model& model, const std::string& text) { model.faults.push_back(text); }

template <typename A, typename B>
void expect_equal(zun_test_ixo_model& model, const char* what, A actual, B expected) {
    if (static_cast<uint64_t>(actual) != static_cast<uint64_t>(expected)) {
        std::ostringstream text;
        text << what << " is " << static_cast<uint64_t>(actual) << ", expected " << static_cast<uint64_t>(expected);
        fault(model, text.str());
    }
}

const zun_test_ixo_section* find(const zun_test_ixo_model& model, uint32_t type) {
    for (const zun_test_ixo_section& s : model.sections) {
        if (s.type == type) {
            return &s;
        }
    }
    return nullptr;
}

void read_header(byte_view& in, const std::vector<uint8_t>& bytes, zun_test_ixo_model& model) {
    model.magic.assign(bytes.begin(), bytes.begin() + 4);
    model.format[0] = in.u16(4, "format field");
    model.format[1] = in.u16(6, "format field");
    model.minor = in.u16(8, "minor version");
    model.major = in.u16(10, "major version");
    model.flags = in.u32(12, "flags");
    model.total = in.u32(16, "total size");
    model.scratch = in.u32(20, "scratch size");
    model.persistent = in.u32(24, "persistent size");
    model.target = in.u8(32, "target");
    model.version = in.u8(33, "version");
    model.source = in.u8(34, "graph source");
    if (model.magic != "ixo2") {
        fault(model, "magic is not \"ixo2\"");
    }
    expect_equal(model, "first format field", model.format[0], 2);
    expect_equal(model, "second format field", model.format[1], 2);
    expect_equal(model, "builder minor version", model.minor, 17);
    expect_equal(model, "builder major version", model.major, 3);
    expect_equal(model, "header total size", model.total, bytes.size());
    for (uint32_t at = 35; at < kHeaderSize; ++at) {
        expect_equal(model, "reserved header byte", in.u8(at, "reserved"), 0);
    }
}

// The table, each section's alignment and its place between the end of the
// table (or the previous section) and the total.
void read_sections(byte_view& in, zun_test_ixo_model& model, uint32_t count, bool training) {
    const std::vector<uint32_t> expected =
        training ? std::vector<uint32_t>{ZUN_TEST_IXO_GRAPH, ZUN_TEST_IXO_TENSOR_META, ZUN_TEST_IXO_LAYER_IO,
                                         ZUN_TEST_IXO_EXEC_TABLE, ZUN_TEST_IXO_TENSOR_DATA, ZUN_TEST_IXO_TRAINING}
                 : std::vector<uint32_t>{ZUN_TEST_IXO_GRAPH, ZUN_TEST_IXO_TENSOR_META, ZUN_TEST_IXO_LAYER_IO,
                                         ZUN_TEST_IXO_EXEC_TABLE, ZUN_TEST_IXO_TENSOR_DATA};
    expect_equal(model, "section count", count, expected.size());
    if (count > 64) {
        return;
    }
    uint64_t end = kHeaderSize + uint64_t{kEntrySize} * count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = kHeaderSize + uint64_t{kEntrySize} * i;
        zun_test_ixo_section s{in.u32(at, "section type"), in.u32(at + 4, "section size"),
                               in.u32(at + 8, "section offset")};
        expect_equal(model, "reserved section word", in.u32(at + 12, "reserved"), 0);
        const uint32_t alignment =
            s.type == ZUN_TEST_IXO_TENSOR_DATA ? zun_test_ixo_data_alignment(model.version) : kSectionAlignment;
        std::ostringstream name;
        name << "section " << i << " (type " << s.type << ")";
        if (s.offset % alignment != 0) {
            fault(model, name.str() + " is not aligned to " + std::to_string(alignment));
        }
        if (s.offset < end) {
            fault(model, name.str() + " overlaps what comes before it");
        }
        if (uint64_t{s.offset} + s.size > model.total) {
            fault(model, name.str() + " runs past the total size");
        }
        end = uint64_t{s.offset} + s.size;
        model.sections.push_back(s);
    }
    if (model.section_types() != expected) {
        fault(model, "sections are not in the writer's order");
    }
    if (!model.sections.empty()) {
        expect_equal(model, "end of the last section", end, model.total);
    }
}

void read_graph(byte_view& in, zun_test_ixo_model& model) {
    const zun_test_ixo_section* s = find(model, ZUN_TEST_IXO_GRAPH);
    if (s == nullptr) {
        return;
    }
    model.graph_layers = in.u32(s->offset, "graph layer count");
    expect_equal(model, "graph section's second word", in.u32(s->offset + 4ull, "graph word"), 0);
    // Every record says its own size; each takes at least its header, so the
    // walk ends within the section whatever the count claims.
    const uint64_t end = uint64_t{s->offset} + s->size;
    uint64_t at = s->offset + 8ull;
    for (uint32_t k = 0; k < model.graph_layers; ++k) {
        if (at + kLayerHeaderSize > end) {
            fault(model, "layer record " + std::to_string(k) + " runs past the graph section");
            return;
        }
        const uint32_t size = in.u32(at + 4, "layer record size");
        model.layer_flags.push_back(in.u32(at + 8, "layer flags"));
        if (size < kLayerHeaderSize) {
            fault(model, "layer record " + std::to_string(k) + " has size " + std::to_string(size));
            return;
        }
        if (model.faults.empty()) {
            zun_test_ixo_layer layer;
            layer.op_code = in.u32(at, "layer op code");
            const uint64_t stop = std::min({at + size, end, uint64_t{model.total}});
            for (uint64_t b = at; b < stop; ++b) {
                layer.bytes.push_back(in.u8(b, "layer byte"));
            }
            model.layers.push_back(std::move(layer));
        }
        at += size;
    }
}

void read_exec_table(byte_view& in, zun_test_ixo_model& model) {
    const zun_test_ixo_section* s = find(model, ZUN_TEST_IXO_EXEC_TABLE);
    if (s == nullptr) {
        return;
    }
    model.exec_layers = in.u32(s->offset, "execution table count");
    expect_equal(model, "execution table size", s->size, padded8(2ull * model.exec_layers));
    for (uint32_t i = 0; i < model.exec_layers && i < s->size / 2; ++i) {
        expect_equal(model, "execution table entry", in.u16(s->offset + 4ull + 2ull * i, "execution index"), i);
    }
}

// The bytes of a scratch record (zun_test_ixo_scratch). A record with
// region strides must be a rank-4 map stored as (0, 3, 2, 1) whose channels
// fill whole blocks, and its slices hold no more than its size; any other is
// a fault and is read as a whole tensor (never walked slice by slice).
void held_bytes(byte_view& in, uint64_t record, zun_test_ixo_model& model, zun_test_ixo_scratch& t) {
    constexpr uint32_t kChannelsInnermost = 0x23410;  // (0, 3, 2, 1) below the block nibble
    const uint64_t slice = 8ull * in.u16(record + 16, "slice stride");
    const uint64_t row = 8ull * in.u16(record + 18, "row stride");
    const uint32_t form = in.u32(record + 20, "dims form");
    const uint32_t rank = in.u32(record + 12, "tensor rank") & 0xF;
    uint64_t dims[4];
    for (uint32_t d = 0; d < 4; ++d) {
        dims[d] = in.u32(record + 24 + 4ull * d, "tensor dimension");
    }
    const uint64_t elem = in.u32(record + 60, "tensor type word") & 0xF;
    const uint64_t block = (form >> 20 & 0xF) != 0 ? (form >> 20 & 0xF) : dims[1];
    const uint64_t size = t.size;
    const auto whole = [&t, size]() { t.bytes.assign(1, {t.offset, t.offset + size}); };
    if (row == 0) {
        whole();
        return;
    }
    if (rank != 4 || (form & 0xFFFFF) != kChannelsInnermost || block == 0 || dims[1] % block != 0) {
        fault(model, "scratch tensor " + std::to_string(t.index) +
                         " has region strides but is no rank-4 map of whole channel blocks stored innermost");
        whole();
        return;
    }
    // Products checked by division: the dimensions come from the file.
    const auto within = [](uint64_t a, uint64_t b, uint64_t limit) { return a == 0 || b <= limit / a; };
    const uint64_t slices = dims[1] / block;
    const uint64_t length = within(dims[2], block, size) && within(dims[2] * block, elem, size)
                                ? dims[2] * block * elem
                                : 0;
    if (length == 0 || !within(dims[0], dims[3], size) || !within(dims[0] * dims[3], slices, size / length)) {
        fault(model, "scratch tensor " + std::to_string(t.index) + " has region slices of more than its " +
                         std::to_string(size) + " bytes");
        whole();
        return;
    }
    for (uint64_t n = 0; n < dims[0]; ++n) {
        for (uint64_t w = 0; w < dims[3]; ++w) {
            for (uint64_t b = 0; b < slices; ++b) {
                const uint64_t start = t.offset + (n * dims[3] + w) * row + b * slice;
                t.bytes.emplace_back(start, start + length);
            }
        }
    }
    // Ascending and apart: slices that reach past the next row's start come
    // out of order, touching ones are one range.
    std::sort(t.bytes.begin(), t.bytes.end());
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const auto& r : t.bytes) {
        if (!joined.empty() && r.first <= joined.back().second) {
            joined.back().second = std::max(joined.back().second, r.second);
        } else {
            joined.push_back(r);
        }
    }
    t.bytes = std::move(joined);
}

void read_tensor_meta(byte_view& in, zun_test_ixo_model& model) {
    const zun_test_ixo_section* s = find(model, ZUN_TEST_IXO_TENSOR_META);
    if (s == nullptr) {
        return;
    }
    const uint64_t at = s->offset;
    model.tensor_count = in.u32(at, "tensor count");
    const uint32_t c = in.u32(at + 16, "constant count");
    const uint32_t sc = in.u32(at + 20, "scratch count");
    const uint32_t p = in.u32(at + 24, "persistent count");
    expect_equal(model, "constant + scratch + persistent", uint64_t{c} + sc + p, model.tensor_count);
    expect_equal(model, "first constant record", in.u32(at + 4, "offset"), 32);
    expect_equal(model, "first scratch record", in.u32(at + 8, "offset"), 32 + uint64_t{kTensorRecordSize} * c);
    expect_equal(model, "first persistent record", in.u32(at + 12, "offset"),
                 32 + uint64_t{kTensorRecordSize} * (uint64_t{c} + sc));
    expect_equal(model, "tensor meta size", s->size, 32 + uint64_t{kTensorRecordSize} * model.tensor_count);
    if (32 + uint64_t{kTensorRecordSize} * (uint64_t{c} + sc) > s->size) {
        return;
    }
    // Shapes only from a binary sound so far, so that a broken one lists no
    // more faults than before.
    const bool sound = model.faults.empty();
    for (uint32_t i = 0; sound && i < model.tensor_count && 32 + uint64_t{kTensorRecordSize} * (i + 1) <= s->size;
         ++i) {
        const uint64_t record = at + 32 + uint64_t{kTensorRecordSize} * i;
        zun_test_ixo_tensor_shape shape;
        shape.flags = in.u32(record + 8, "tensor flags");
        shape.rank = in.u32(record + 12, "tensor rank") & 0xF;
        for (uint32_t d = 0; d < 5; ++d) {
            shape.dims[d] = in.u32(record + 24 + 4ull * d, "tensor dimension");
        }
        model.tensors.push_back(shape);
    }
    for (uint32_t i = c; i < c + sc; ++i) {
        const uint64_t record = at + 32 + uint64_t{kTensorRecordSize} * i;
        zun_test_ixo_scratch t{i, in.u32(record + 44, "tensor offset"), in.u32(record + 56, "tensor size"),
                               in.u32(record + 8, "tensor flags"), {}};
        held_bytes(in, record, model, t);
        model.scratch_tensors.push_back(std::move(t));
    }
}

// Every entry where the header says, back to back from the padded header,
// each index naming a tensor or none.
void read_layer_io(byte_view& in, zun_test_ixo_model& model) {
    const zun_test_ixo_section* s = find(model, ZUN_TEST_IXO_LAYER_IO);
    if (s == nullptr) {
        return;
    }
    const uint64_t base = s->offset;
    model.io_entries = in.u32(base, "layer IO entry count");
    expect_equal(model, "layer IO entries", model.io_entries, uint64_t{model.graph_layers} + 1);
    if (model.io_entries > s->size / 4) {
        fault(model, "layer IO entry count does not fit its section");
        return;
    }
    uint64_t next = padded8(4ull * model.io_entries);
    for (uint32_t k = 0; k < model.io_entries; ++k) {
        const uint32_t offset = in.u32(base + 4 + 4ull * k, "layer IO entry offset");
        expect_equal(model, "layer IO entry offset", offset, next);
        if (offset + 4ull > s->size) {
            fault(model, "layer IO entry " + std::to_string(k) + " starts past its section");
            return;
        }
        const uint32_t inputs = in.u16(base + offset, "input count");
        const uint32_t count = inputs + uint32_t{in.u16(base + offset + 2, "output count")};
        zun_test_ixo_io_entry entry;
        for (uint32_t j = 0; j < count; ++j) {
            const uint16_t index = in.u16(base + offset + 4 + 2ull * j, "tensor index");
            if (index != kNoTensor && index >= model.tensor_count) {
                fault(model, "layer IO entry " + std::to_string(k) + " names tensor " + std::to_string(index) +
                                 " of " + std::to_string(model.tensor_count));
            }
            (j < inputs ? entry.inputs : entry.outputs).push_back(index);
        }
        model.io.push_back(std::move(entry));
        next = offset + uint64_t{padded8(2ull * count)};
    }
    expect_equal(model, "layer IO size", s->size, next);
}

// Graph input and output flags (bits 30 and 31 of a tensor record's flag
// word) belong only to the tensors that the graph's layer IO entry lists as
// its inputs and outputs: a loader that finds the inputs by flag must bind
// the host's data to those and nothing else.
void check_graph_io_flags(byte_view& in, zun_test_ixo_model& model) {
    constexpr uint32_t kGraphInputFlag = 1u << 30;
    constexpr uint32_t kGraphOutputFlag = 1u << 31;
    const zun_test_ixo_section* meta = find(model, ZUN_TEST_IXO_TENSOR_META);
    const zun_test_ixo_section* io = find(model, ZUN_TEST_IXO_LAYER_IO);
    if (meta == nullptr || io == nullptr || model.io_entries == 0 ||
        uint64_t{kTensorRecordSize} * model.tensor_count + 32 > meta->size) {
        return;
    }
    const uint64_t entry = io->offset + uint64_t{in.u32(io->offset + 4ull, "graph IO entry offset")};
    const uint32_t inputs = in.u16(entry, "graph input count");
    const uint32_t outputs = in.u16(entry + 2, "graph output count");
    std::vector<uint8_t> listed(model.tensor_count, 0);
    for (uint32_t j = 0; j < inputs + outputs; ++j) {
        const uint16_t index = in.u16(entry + 4 + 2ull * j, "graph tensor index");
        if (index < model.tensor_count) {
            listed[index] |= j < inputs ? 1 : 2;
        }
    }
    for (uint32_t t = 0; t < model.tensor_count; ++t) {
        const uint32_t flags = in.u32(meta->offset + 32ull + uint64_t{kTensorRecordSize} * t + 8, "tensor flags");
        if ((flags & kGraphInputFlag) != 0 && (listed[t] & 1) == 0) {
            fault(model, "tensor " + std::to_string(t) + " is flagged graph input but is not one of the graph's inputs");
        }
        if ((flags & kGraphOutputFlag) != 0 && (listed[t] & 2) == 0) {
            fault(model,
                  "tensor " + std::to_string(t) + " is flagged graph output but is not one of the graph's outputs");
        }
    }
}

// When each checked scratch tensor lives, and which layer writes which.
struct scratch_lives {
    std::map<uint16_t, const zun_test_ixo_scratch*> tensors;  // by tensor index
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> live;   // first and last step
    std::vector<std::pair<uint32_t, uint16_t>> writes;        // (step, tensor)

    void touch(uint16_t index, uint32_t step, bool written) {
        if (tensors.count(index) == 0) {
            return;
        }
        auto found = live.emplace(index, std::make_pair(step, step)).first;
        found->second.first = std::min(found->second.first, step);
        found->second.second = std::max(found->second.second, step);
        if (written) {
            writes.emplace_back(step, index);
        }
    }
};

bool listed(const std::vector<uint16_t>& list, uint16_t index) {
    return std::find(list.begin(), list.end(), index) != list.end();
}

// NOP (op code 20) and RESHAPE (op code 7) layers copy their input as it is.
bool moves_no_data(const zun_test_ixo_model& model, uint32_t step) {
    constexpr uint32_t kNopLayer = 20;
    constexpr uint32_t kReshapeLayer = 7;
    if (step < 1 || step > model.layers.size()) {
        return false;
    }
    const uint32_t op = model.layers[step - 1].op_code;
    return op == kNopLayer || op == kReshapeLayer;
}

// Whether `written` lies on the first bytes of one of `inputs`: that
// input's bytes under another shape. The view may be the smaller: a buffer
// can hold padding past its data (a sum's output is padded to 16 bytes, a
// reshape of it views the data alone).
bool hands_on_an_input(const scratch_lives& lives, const std::vector<uint16_t>& inputs,
                       const zun_test_ixo_scratch& written) {
    for (uint16_t index : inputs) {
        auto found = lives.tensors.find(index);
        if (found != lives.tensors.end() && found->second->offset == written.offset &&
            written.size <= found->second->size) {
            return true;
        }
    }
    return false;
}

std::string range_text(uint64_t start, uint64_t end) {
    return "[" + std::to_string(start) + "," + std::to_string(end) + ")";
}

// A whole tensor's range, or a region's first and last range and their count.
std::string range_text(const zun_test_ixo_scratch& t) {
    if (t.bytes.size() <= 1) {
        return range_text(t.offset, uint64_t{t.offset} + t.size);
    }
    return range_text(t.bytes.front().first, t.bytes.front().second) + " .. " +
           range_text(t.bytes.back().first, t.bytes.back().second) + " (" + std::to_string(t.bytes.size()) +
           " ranges)";
}

// Whether two ascending lists of ranges share a byte.
bool share_a_byte(const zun_test_ixo_scratch& a, const zun_test_ixo_scratch& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.bytes.size() && j < b.bytes.size()) {
        if (a.bytes[i].first < b.bytes[j].second && b.bytes[j].first < a.bytes[i].second) {
            return true;
        }
        if (a.bytes[i].second <= b.bytes[j].second) {
            ++i;
        } else {
            ++j;
        }
    }
    return false;
}

// Step 0 is before the first layer (the graph's inputs are written), step k
// the layer of IO entry k, step N + 1 after the last layer (the outputs are
// read).
scratch_lives lives_of(const zun_test_ixo_model& model) {
    scratch_lives lives;
    for (const zun_test_ixo_scratch& t : model.scratch_tensors) {
        if (t.size != 0 && t.offset != kOutsidePools) {
            lives.tensors[static_cast<uint16_t>(t.index)] = &t;
        }
    }
    const uint32_t after = static_cast<uint32_t>(model.io.size());
    for (uint32_t k = 0; k < model.io.size(); ++k) {
        for (uint16_t index : model.io[k].inputs) {
            lives.touch(index, k, k == 0);
        }
        for (uint16_t index : model.io[k].outputs) {
            lives.touch(index, k == 0 ? after : k, k != 0);
        }
    }
    return lives;
}

void check_scratch(zun_test_ixo_model& model) {
    scratch_lives lives = lives_of(model);
    std::set<std::pair<uint16_t, uint16_t>> reported;
    // The writes taken in step order, the tensors live at each step are kept
    // as the steps go (by index, as `live` holds them), so that a long chain
    // checks each write against its few neighbours, not against every tensor.
    std::stable_sort(lives.writes.begin(), lives.writes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint32_t, uint16_t>> by_first;
    for (const auto& entry : lives.live) {
        by_first.emplace_back(entry.second.first, entry.first);
    }
    std::stable_sort(by_first.begin(), by_first.end());
    size_t started = 0;
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> live_now;
    std::multimap<uint32_t, uint16_t> ends;
    for (const auto& write : lives.writes) {
        const uint32_t step = write.first;
        for (; started < by_first.size() && by_first[started].first <= step; ++started) {
            const uint16_t index = by_first[started].second;
            live_now.emplace(index, lives.live[index]);
            ends.emplace(lives.live[index].second, index);
        }
        while (!ends.empty() && ends.begin()->first < step) {
            live_now.erase(ends.begin()->second);
            ends.erase(ends.begin());
        }
        const zun_test_ixo_scratch& written = *lives.tensors[write.second];
        const bool in_place = step >= 1 && step <= model.layer_flags.size() &&
                              (model.layer_flags[step - 1] & kInPlaceLayer) != 0;
        // A layer that moves no data, handing an input's bytes on as its
        // output under another shape, changes no byte: every tensor on them
        // keeps its values.
        if (moves_no_data(model, step) && hands_on_an_input(lives, model.io[step].inputs, written)) {
            continue;
        }
        for (const auto& other : live_now) {
            const zun_test_ixo_scratch& held = *lives.tensors[other.first];
            const bool alive = other.second.first <= step && step <= other.second.second;
            const bool overlap = share_a_byte(held, written);
            if (other.first == write.second || !alive || !overlap) {
                continue;
            }
            if (in_place && listed(model.io[step].inputs, other.first) &&
                listed(model.io[step].outputs, write.second)) {
                continue;
            }

            if (!reported.emplace(std::min(other.first, write.second), std::max(other.first, write.second)).second) {
                continue;
            }
            fault(model, "step " + std::to_string(step) + " writes scratch tensor " + std::to_string(write.second) +
                             " at " + range_text(written) + " over scratch tensor " + std::to_string(other.first) +
                             " at " + range_text(held) + ", live from step " + std::to_string(other.second.first) +
                             " to " + std::to_string(other.second.second));
        }
    }
}

// Where a NOP's operand lies: its pool, by the record's place in the tensor
// meta section, and the span of bytes it holds there (a region's from its
// first to its last byte); outside the pools, whether the host hands its
// buffer in or takes it out.
struct nop_operand {
    const char* pool = "";
    bool outside = false;
    bool host_buffer = false;
    uint64_t first = 0;
    uint64_t end = 0;
};

std::string operand_text(uint16_t index, const nop_operand& at) {
    const std::string where = at.outside ? std::string(at.host_buffer ? "a host buffer" : "a view of a host buffer")
                                         : std::string(at.pool) + " " + range_text(at.first, at.end);
    return "tensor " + std::to_string(index) + " (" + where + ")";
}

// Whether a NOP's input and output share memory: one holds the other's
// bytes in the same pool, or, outside the pools, no more than one of them
// is a host buffer of its own (the other views it).
bool share_memory(const nop_operand& a, const nop_operand& b) {
    if (a.outside || b.outside) {
        return a.outside && b.outside && !(a.host_buffer && b.host_buffer);
    }
    const auto within = [](const nop_operand& part, const nop_operand& whole) {
        return whole.first <= part.first && part.end <= whole.end;
    };
    return a.pool == b.pool && (within(a, b) || within(b, a));
}

// A NOP layer (op code 20) moves no data: what it writes must be what it
// reads, so each output lies on each input's bytes or holds them (a view,
// or a join of regions). Any other placement leaves the output holding
// whatever those bytes held before.
void check_nops(byte_view& in, zun_test_ixo_model& model) {
    constexpr uint32_t kNopLayer = 20;
    constexpr uint32_t kHostBuffer = (1u << 30) | (1u << 31);
    const zun_test_ixo_section* meta = find(model, ZUN_TEST_IXO_TENSOR_META);
    if (meta == nullptr || model.layers.size() != model.graph_layers || model.io.size() != model.layers.size() + 1 ||
        32 + uint64_t{kTensorRecordSize} * model.tensor_count > meta->size) {
        return;
    }
    const uint32_t constants = in.u32(meta->offset + 16ull, "constant count");
    const uint32_t scratch = in.u32(meta->offset + 20ull, "scratch count");
    std::map<uint16_t, const zun_test_ixo_scratch*> by_index;
    for (const zun_test_ixo_scratch& t : model.scratch_tensors) {
        by_index[static_cast<uint16_t>(t.index)] = &t;
    }
    const auto operand = [&](uint16_t index) {
        const uint64_t record = meta->offset + 32ull + uint64_t{kTensorRecordSize} * index;
        nop_operand at;
        at.pool = index < constants ? "constant" : index < uint64_t{constants} + scratch ? "scratch" : "persistent";
        const uint32_t offset = in.u32(record + 44, "tensor offset");
        at.outside = offset == kOutsidePools;
        at.host_buffer = (in.u32(record + 8, "tensor flags") & kHostBuffer) != 0;
        auto held = by_index.find(index);
        if (held != by_index.end() && !held->second->bytes.empty()) {
            at.first = held->second->bytes.front().first;
            at.end = held->second->bytes.back().second;
        } else {
            at.first = offset;
            at.end = uint64_t{offset} + in.u32(record + 56, "tensor size");
        }
        return at;
    };
    for (size_t layer = 0; layer < model.layers.size(); ++layer) {
        if (model.layers[layer].op_code != kNopLayer) {
            continue;
        }
        const zun_test_ixo_io_entry& entry = model.io[layer + 1];
        for (uint16_t out : entry.outputs) {
            for (uint16_t input : entry.inputs) {
                if (out == kNoTensor || input == kNoTensor || out == input || out >= model.tensor_count ||
                    input >= model.tensor_count) {
                    continue;
                }
                const nop_operand read = operand(input);
                const nop_operand written = operand(out);
                if (!share_memory(read, written)) {
                    model.nop_faults.push_back("layer " + std::to_string(layer) + " (op code 20 NOP): input " +
                                               operand_text(input, read) + " and output " +
                                               operand_text(out, written) +
                                               " do not share memory; a NOP moves no data, so its output must lie "
                                               "on its input's bytes");
                    fault(model, model.nop_faults.back());
                }
            }
        }
    }
}

} // namespace

uint64_t zun_test_ixo_busiest_scratch(const zun_test_ixo_model& model) {
    const scratch_lives lives = lives_of(model);
    // Each step's live tensors, taken as the steps go: a tensor joins at its
    // first step and leaves after its last.
    std::vector<std::pair<uint32_t, uint16_t>> by_first;
    for (const auto& entry : lives.live) {
        by_first.emplace_back(entry.second.first, entry.first);
    }
    std::sort(by_first.begin(), by_first.end());
    std::map<uint16_t, uint32_t> live_now;  // tensor -> last step
    size_t started = 0;
    uint64_t busiest = 0;
    for (uint32_t step = 0; step <= model.io.size(); ++step) {
        for (; started < by_first.size() && by_first[started].first <= step; ++started) {
            live_now.emplace(by_first[started].second, lives.live.at(by_first[started].second).second);
        }
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (auto it = live_now.begin(); it != live_now.end();) {
            if (it->second < step) {
                it = live_now.erase(it);
                continue;
            }
            const std::vector<std::pair<uint64_t, uint64_t>>& held = lives.tensors.at(it->first)->bytes;
            ranges.insert(ranges.end(), held.begin(), held.end());
            ++it;
        }
        std::sort(ranges.begin(), ranges.end());
        uint64_t covered = 0;
        uint64_t reached = 0;
        for (const auto& range : ranges) {
            const uint64_t start = std::max(range.first, reached);
            covered += range.second > start ? range.second - start : 0;
            reached = std::max(reached, range.second);
        }
        busiest = std::max(busiest, covered);
    }
    return busiest;
}

std::vector<uint32_t> zun_test_ixo_model::section_types() const {
    std::vector<uint32_t> types;
    for (const zun_test_ixo_section& s : sections) {
        types.push_back(s.type);
    }
    return types;
}

std::string zun_test_ixo_model::faults_text() const {
    std::string text;
    for (const std::string& fault : faults) {
        text += fault + "\n";
    }
    return text;
}

uint32_t zun_test_ixo_data_alignment(uint32_t version) {
    if (version == 1 || version == 2) {
        return 256;
    }
    return (version == 3 || version == 4) ? 16 : 8;
}

zun_test_ixo_model zun_test_read_ixo(const std::vector<uint8_t>& bytes, bool training) {
    zun_test_ixo_model model;
    if (bytes.size() < kHeaderSize) {
        fault(model, "shorter than the header (" + std::to_string(bytes.size()) + " bytes)");
        return model;
    }
    byte_view in(bytes, model.faults);
    read_header(in, bytes, model);
    read_sections(in, model, in.u32(28, "section count"), training);
    read_graph(in, model);
    read_exec_table(in, model);
    expect_equal(model, "execution table count", model.exec_layers, model.graph_layers);
    read_tensor_meta(in, model);
    read_layer_io(in, model);
    check_graph_io_flags(in, model);
    check_scratch(model);
    check_nops(in, model);
    // Layer dimensions only from tensors read whole.
    if (model.tensors.size() == model.tensor_count) {
        for (const std::string& text : zun_test_ixo_dimension_faults(model)) {
            fault(model, text);
        }
    }
    return model;
}

std::vector<uint8_t> zun_test_read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
