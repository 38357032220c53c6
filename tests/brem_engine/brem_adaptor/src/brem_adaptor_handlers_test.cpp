// The validate and handle functions of the host operators, played as the host
// would: host records built in memory, dispatched through the adaptor's
// table (valid_node / add_node), then the IR node and its property record
// inspected.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "include/BremAdaptor.h"
#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_resize_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_tensor.h"

namespace {

using core = brem_adaptor_to_zun;
using dims_t = std::vector<uint32_t>;
using ints = std::vector<int32_t>;

// The statuses the tables compare against. In the validation table kInvalid answers a bad property
// count or value, kNode mostly a wrong number of inputs or outputs, and kUnsupported a well-formed
// property the adaptor does not offer. In the handling table a failing row expects kNode whatever
// the cause, so there the log text tells the causes apart.
constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr int32_t kInvalid = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kUnsupported = BREM_ADAPTOR_ERROR_UNSUPPORTED;
// lowest() and not min(): for float, min() is the smallest positive normal number, about 1.18e-38,
// while an open lower bound needs the most negative finite value.
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kHighest = std::numeric_limits<float>::max();

// ---------------------------------------------------------------------------
// Host records

// One host tensor as the host would hold it; the C record is made from it on
// demand so that the description can be copied freely.
struct tensor_desc {
    // tensor() overwrites this with a fresh id and input_of() with the producer's. Property values
    // are built without tensor() and keep 0.
    uint32_t id = 0;
    // Owns the characters the C record points at, so a descriptor must stay where it is while a
    // record made from it is in use.
    std::string name;
    int32_t data_type = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    // Borrowed by the record as its dimension array. Property values leave it empty, which gives
    // them rank 0 and a null dimension pointer; the length of an array value then shows only in
    // the record's data size.
    dims_t dims;
    // Decides what record_of() does with the bytes: behind a pointer for RAW, copied into the
    // record for VALUE, and for the other kinds left out, so the data fields stay zero.
    int32_t storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
    std::vector<uint8_t> bytes;  // behind the pointer (storage 1) or inline (storage 0)
};

// Copies the elements in the machine's own byte order, so {3, 3} as int32_t becomes 8 bytes. T
// must be trivially copyable, and bool cannot be used because std::vector<bool> has no data();
// prop_bool() converts to uint8_t for that reason.
template <typename T>
std::vector<uint8_t> to_bytes(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    // An empty vector may return a null data(), and memcpy on a null pointer is undefined even for
    // zero bytes.
    if (!out.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

// Tensor ids unique across the whole test program: an output id must not be
// produced twice in one graph.
uint32_t next_tensor_id() {
    // Starting at 1000 leaves the smaller ids unused. The test that reads id 77 depends on this:
    // if the counter could reach 77, some operation might produce that tensor and the expected
    // error would not appear.
    static uint32_t id = 1000;
    return id++;
}

// A host operation under construction. config() builds the C records; the
// result stays valid until the builder is changed or destroyed.
class host_op {
public:
    // The default name matters to the tables: their expected messages contain "node name: op", and
    // the handling loop looks the node up by this name. Rename it and those substrings stop
    // matching.
    explicit host_op(BremAdaptor_OpType_t code, std::string name = "op") : mCode(code), mName(std::move(name)) {}

    host_op& input(dims_t dims = {1, 8, 8, 4}) {
        // The order of the calls fixes the port numbers. In inputs(1).input({3, 3, 1, 4}) the
        // default tensor is input 0 and the second one is input 1, the weight.
        mInputs.push_back(tensor(std::move(dims)));
        // Returning a reference lets the calls chain, but it also turns a chain begun on a
        // temporary into an lvalue. Callers therefore wrap the chain in std::move, which moves the
        // builder out before the temporary dies at the end of the expression; without it the
        // builder would be copied.
        return *this;
    }
    // An input that consumes a tensor another operation produces.
    host_op& input_of(uint32_t id, dims_t dims = {1, 8, 8, 4}) {
        // tensor() still draws an id and puts it into the name, and only the id is replaced
        // afterwards. The consumer's tensor thus has a different name from the producer's, and the
        // two can be matched by id alone.
        tensor_desc t = tensor(std::move(dims));
        t.id = id;
        mInputs.push_back(std::move(t));
        return *this;
    }
    // An input whose data a memory handle holds.
    host_op& memhandle_input(dims_t dims = {1, 8, 8, 4}) {
        // No bytes are attached. The storage kind by itself is what the adaptor has to notice.
        tensor_desc t = tensor(std::move(dims));
        t.storage = BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE;
        mInputs.push_back(std::move(t));
        return *this;
    }
    host_op& inputs(int n, dims_t dims = {1, 8, 8, 4}) {
        // Every pass hands over a copy of dims. Moving it into input() would leave the second and
        // later tensors without a shape.
        for (int i = 0; i < n; ++i) {
            input(dims);
        }
        return *this;
    }
    // A constant input of INT8 values (storage kind 1).
    host_op& constant(dims_t dims, std::vector<int8_t> values) {
        // Nothing here compares the number of values with the shape, so the caller must keep them
        // equal: {1, 1, 2, 2} needs 4 values, {1, 1, 4, 4} needs 16.
        tensor_desc t = tensor(std::move(dims));
        t.data_type = BREM_ADAPTOR_DATATYPE_INT_8;
        t.storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
        t.bytes = to_bytes(values);
        mInputs.push_back(std::move(t));
        return *this;
    }
    // A constant input of INT32 values (storage kind 1), as a reshape's shape.
    host_op& int32_constant(std::vector<int32_t> values) {
        // The shape is derived from the values: {1, 256} becomes a tensor of rank 1 with the
        // single dimension 2 and 8 bytes of data.
        tensor_desc t = tensor({static_cast<uint32_t>(values.size())});
        t.data_type = BREM_ADAPTOR_DATATYPE_INT_32;
        t.storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
        t.bytes = to_bytes(values);
        mInputs.push_back(std::move(t));
        return *this;
    }
    host_op& output(dims_t dims = {1, 8, 8, 4}) {
        mOutputs.push_back(tensor(std::move(dims)));
        return *this;
    }
    // An output of INT32 indices, the only type arg max and arg min write.
    host_op& index_output(dims_t dims = {1, 8, 8, 4}) {
        // The validation row "arg max" gives code 4 a FLOAT_32 output and still expects success,
        // so that row says nothing about the output type. Rows that build the node use this method
        // instead.
        tensor_desc t = tensor(std::move(dims));
        t.data_type = BREM_ADAPTOR_DATATYPE_INT_32;
        mOutputs.push_back(std::move(t));
        return *this;
    }
    host_op& outputs(int n, dims_t dims = {1, 8, 8, 4}) {
        for (int i = 0; i < n; ++i) {
            output(dims);
        }
        return *this;
    }

    // A property whose value is an array behind a pointer.
    template <typename T>
    host_op& prop_array(uint32_t key, int32_t data_type, const std::vector<T>& values) {
        // The data type and T are given separately and not checked against each other, so the
        // caller must keep them in step. The bytes are laid out by T but read by whoever trusts
        // data_type.
        tensor_desc v;
        v.name = "value";
        v.data_type = data_type;
        v.storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
        v.bytes = to_bytes(values);
        // Properties are appended in call order and a repeated key is kept. Rows rely on both: one
        // gives the padding key twice, and two others differ only in whether the fill value comes
        // before or after the pads.
        mProps.emplace_back(key, std::move(v));
        return *this;
    }
    host_op& prop_ints(uint32_t key, const ints& values) {
        // The array form is used even for a single value, so prop_ints(k, {1}) gives a pointer
        // record where prop_int(k, 1) gives an inline one.
        return prop_array(key, BREM_ADAPTOR_DATATYPE_INT_32, values);
    }
    // A one-element property stored inline.
    template <typename T>
    host_op& prop_inline(uint32_t key, int32_t data_type, T value) {
        // The value must fit into the record's inline value field, because record_of() cuts off
        // whatever exceeds it.
        tensor_desc v;
        v.name = "value";
        v.data_type = data_type;
        v.storage = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
        v.bytes = to_bytes(std::vector<T>{value});
        mProps.emplace_back(key, std::move(v));
        return *this;
    }
    host_op& prop_int(uint32_t key, int32_t value) {
        return prop_inline(key, BREM_ADAPTOR_DATATYPE_INT_32, value);
    }
    host_op& prop_bool(uint32_t key, bool value) {
        // One byte holding exactly 0 or 1, matching BOOL_8, independent of how the compiler stores
        // a bool.
        return prop_inline(key, BREM_ADAPTOR_DATATYPE_BOOL_8, static_cast<uint8_t>(value ? 1 : 0));
    }
    host_op& prop_float(uint32_t key, float value) {
        // The type tag is part of what is tested. A float property given through prop_int() is
        // expected to fail conversion, as in the rows for the pad fill value and the clip minimum.
        return prop_inline(key, BREM_ADAPTOR_DATATYPE_FLOAT_32, value);
    }
    // A value held in a memory handle, which never converts.
    host_op& prop_memhandle(uint32_t key) {
        // There are no bytes to attach, and the INT_32 tag is a plausible type, so the storage
        // kind is what makes the conversion fail.
        tensor_desc v;
        v.name = "value";
        v.data_type = BREM_ADAPTOR_DATATYPE_INT_32;
        v.storage = BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE;
        mProps.emplace_back(key, std::move(v));
        return *this;
    }

    // Host faults applied after the records are built.
    host_op& null_properties() {
        // Only the pointer is suppressed. The count still reflects the properties added, so
        // unary(29).prop_int(0, 0).null_properties() announces one property with a null array,
        // which is a different input from a host that announces none.
        mNullProperties = true;
        return *this;
    }
    host_op& property_count(uint32_t count) {
        // The forced count replaces the real one in the record and leaves the array alone. It can
        // therefore disagree with the array's length, so it is used with values that read as
        // negative, which walk nothing; a larger positive count would send a reader past the end.
        mPropertyCount = count;
        mForceCount = true;
        return *this;
    }

    const std::string& name() const { return mName; }

    BremAdaptor_OpConfig_t& config() {
        // Each call rebuilds the records from the descriptions, so ids and names are the same
        // every time, while pointers into the previous call's arrays are no longer usable. Call it
        // on the object in its final place: records made before a copy or a move still refer to
        // the strings of the source.
        mInputRecords = records(mInputs);
        mOutputRecords = records(mOutputs);
        // Without this a second call would append the properties again. A convolution with one
        // stride property would then announce two, and several tests do call config() more than
        // once on the same builder.
        mPropRecords.clear();
        for (auto& p : mProps) {
            BremAdaptor_Property_t record{};
            record.key = p.first;
            record.value = record_of(p.second);
            mPropRecords.push_back(record);
        }
        // Clears whatever the last call left, so that a field not assigned below is zero.
        mConfig = {};
        mConfig.name = mName.c_str();
        mConfig.opType = mCode;
        // A separate flag decides, and not a special count value, so any 32-bit number can be
        // forced. 0x80000000 and 0xFFFFFFFF are both used.
        mConfig.numOfProperties = mForceCount ? mPropertyCount : static_cast<uint32_t>(mPropRecords.size());
        // The pointer is taken after the loop above because push_back may move the array. An
        // operation without properties also gets a null pointer, which is how unary(30) comes to
        // stand for a pool without a property array.
        mConfig.properties = (mNullProperties || mPropRecords.empty()) ? nullptr : mPropRecords.data();
        // Input and output counts are signed in the host record while the property count is
        // unsigned. That is why only the property count has rows about its top bit.
        mConfig.numOfInputs = static_cast<int32_t>(mInputRecords.size());
        mConfig.inputs = mInputRecords.empty() ? nullptr : mInputRecords.data();
        mConfig.numOfOutputs = static_cast<int32_t>(mOutputRecords.size());
        mConfig.outputs = mOutputRecords.empty() ? nullptr : mOutputRecords.data();
        return mConfig;
    }

private:
    tensor_desc tensor(dims_t dims) const {
        tensor_desc t;
        // The id goes into the name as well, for example "op:t1000", so two tensors of one
        // operation never share a name. Constant nodes and graph inputs are looked up by this
        // name.
        t.id = next_tensor_id();
        t.name = mName + ":t" + std::to_string(t.id);
        t.dims = std::move(dims);
        return t;
    }

    // The record borrows from t: its name, its dimensions and, for RAW storage, its bytes. It is
    // valid only while t exists, stays in place and keeps its size.
    BremAdaptor_Tensor_t record_of(tensor_desc& t) {
        BremAdaptor_Tensor_t r{};
        r.id = t.id;
        r.name = t.name.c_str();
        r.quantizeParams.encoding = -1;  // not quantized
        r.dataType = t.data_type;
        r.shape.rank = static_cast<int32_t>(t.dims.size());
        r.shape.dimensions = t.dims.empty() ? nullptr : t.dims.data();
        r.data.storageType = t.storage;
        r.data.layout = BREM_ADAPTOR_LAYOUT_DEFAULT;
        // Only RAW and VALUE carry data. NONE describes a tensor without data, and a memory handle
        // is recognised by its kind alone, so for both the pointer and the size stay zero from the
        // initialisation above.
        if (t.storage == BREM_ADAPTOR_STORAGE_TYPE_RAW) {
            r.data.value.ptr = t.bytes.data();
            r.data.dataSize = static_cast<uint32_t>(t.bytes.size());
        } else if (t.storage == BREM_ADAPTOR_STORAGE_TYPE_VALUE) {
            // The copy is limited to the smaller of the two sizes, so a wide value cannot write
            // past the inline field. The data size stays 0 for inline values.
            std::memcpy(&r.data.value, t.bytes.data(), std::min<size_t>(t.bytes.size(), sizeof(r.data.value)));
        }
        return r;
    }

    std::vector<BremAdaptor_Tensor_t> records(std::vector<tensor_desc>& descs) {
        std::vector<BremAdaptor_Tensor_t> out;
        for (tensor_desc& t : descs) {
            // The growth of this vector does no harm: the pointers inside a record lead to the
            // descriptors, not to other records.
            out.push_back(record_of(t));
        }
        return out;
    }

    BremAdaptor_OpType_t mCode;
    std::string mName;
    std::vector<tensor_desc> mInputs;
    std::vector<tensor_desc> mOutputs;
    // A list of pairs and not a map, since the rows need the order of insertion and repeated keys
    // to reach the adaptor unchanged.
    std::vector<std::pair<uint32_t, tensor_desc>> mProps;
    bool mNullProperties = false;
    // Tells a forced count from the real one; mPropertyCount means nothing while this is false.
    bool mForceCount = false;
    uint32_t mPropertyCount = 0;

    // mConfig points into these three arrays, so they are members and not locals of config().
    std::vector<BremAdaptor_Tensor_t> mInputRecords;
    std::vector<BremAdaptor_Tensor_t> mOutputRecords;
    std::vector<BremAdaptor_Property_t> mPropRecords;
    BremAdaptor_OpConfig_t mConfig{};
};

// The usual single-input, single-output operation.
host_op unary(BremAdaptor_OpType_t code) { return std::move(host_op(code).input().output()); }
// Arg max (4) or arg min (5): its output holds INT32 indices.
host_op arg(BremAdaptor_OpType_t code) { return std::move(host_op(code).input().index_output()); }

// What `body` logs at error level (everything goes to standard output).
template <typename F>
std::string captured(F body) {
    // The level belongs to the logging class and is shared by all tests, so it is saved here and
    // put back after the body has run.
    const unsigned saved = zun_nn_logging::level();
    // With messages below error level held back, a test can demand an empty log on success and
    // know that no error was reported.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
    ::testing::internal::CaptureStdout();
    // googletest allows one capture of standard output at a time, so the body must not call
    // captured() again, directly or through add(). Tests that log several operations together call
    // core::add_node() themselves for this reason.
    body();
    // Fetching the text also ends the capture, so it has to happen on every path before the next
    // call.
    std::string text = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Fixture: a fresh working directory and graph per test.

class brem_adaptor_handlers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "brem_handlers_XXXXXX";
        // mkdtemp() writes the chosen name over the six X characters, so it needs a writable
        // buffer with a terminating zero and not the string's constant data.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        // Set only once the directory exists. TearDown() uses an empty mDir as the sign that there
        // is nothing to leave or delete.
        mDir = buffer.data();
        // Saved before the change of directory, since afterwards the old path can no longer be
        // asked for.
        mPrevious = std::filesystem::current_path();
        std::filesystem::current_path(mDir);
        // The name reappears in the file that generation writes, "handlers_parsed.zun". As that
        // file is looked for by a relative path, the working directory has to be changed first.
        mGraph = core::init("handlers");
        ASSERT_NE(mGraph, nullptr);
    }
    void TearDown() override {
        // googletest runs TearDown() even after a fatal failure in SetUp(), so both the graph and
        // the directory may be absent here.
        if (mGraph != nullptr) {
            // The graph is released while the private directory is still the current one, so a
            // file written by a relative path at this point would land there too.
            EXPECT_EQ(core::deinit(mGraph), kOk);
        }
        if (!mDir.empty()) {
            // The process leaves the directory before deleting it; otherwise the next test would
            // start in a place that no longer exists.
            std::filesystem::current_path(mPrevious);
            // The overload with an error code does not throw, so a failed deletion cannot turn a
            // passed test into a failed one.
            std::error_code ignored;
            std::filesystem::remove_all(mDir, ignored);
        }
    }

    int32_t add(host_op& op, std::string* log = nullptr) {
        // Hands the operation straight to the graph without calling valid_node() first. That is
        // why the handling table can build nodes the validator refuses, such as a pool with ceil
        // mode. The log is captured in any case and dropped if the caller does not want it.
        int32_t status = -1;
        std::string text = captured([&] { status = core::add_node(mGraph, &op.config()); });
        if (log != nullptr) {
            *log = text;
        }
        return status;
    }
    zun_nn_node* node(const std::string& name) const { return mGraph->get_node_by_name(name); }
    // Both filters are the "any" values, so constants and graph inputs and outputs are counted
    // along with operations. A result of 0 means the graph is empty.
    unsigned node_count() const { return mGraph->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP); }

    std::string mDir;
    std::filesystem::path mPrevious;
    // Owned by the fixture. Two tests release it and start another between cases; they store the
    // new one here so that TearDown() releases the graph in use at the end.
    zun_nn_graph* mGraph = nullptr;
};

template <class Record>
Record* record(zun_nn_node* n) {
    // The result is null for a null node, for a node without a record and for a record of another
    // type. One ASSERT_NE on it therefore checks the type as well as the presence.
    return n == nullptr ? nullptr : dynamic_cast<Record*>(n->properties());
}

// op_port counts the inputs first and then the output, whose number is fixed for each kind of
// operation and does not depend on how many inputs are given. A convolution with 2 inputs still
// has its output at 3; pooling has it at 1, pad at 2, resize at 4 and batch normalization at 5.
ints annotation(zun_nn_node* n, int op_port) { return n->get_shape_annotation(op_port).order; }

using pairs = std::vector<std::pair<int32_t, int32_t>>;

// ---------------------------------------------------------------------------
// Validation: one table over every operator family of this file.

struct validate_case {
    const char* label;
    // A function and not a ready builder, so that each run makes a new operation with new tensor
    // ids, in the place where config() will be called on it.
    std::function<host_op()> make;
    // Compared exactly. Where a row breaks two rules at once, the status and message together show
    // which is tested first: with a three-value kernel and ceil mode both present, the kernel is
    // reported.
    int32_t expected;
    // Null leaves the log unchecked in a failing row. In a row that expects kOk the log must be
    // empty either way.
    const char* message;  // a substring of the log, or null
};

const std::vector<validate_case>& validate_cases() {
    // Many rows come in pairs on the two sides of a limit, for instance 3 and 5 inputs accepted
    // for batch normalization, 2 and 6 refused. When a limit changes, both neighbours need to
    // move.
    static const std::vector<validate_case> cases = {
        // Convolution family: 2 or 3 inputs, 1 output, 0 to 4 properties, values unread.
        {"conv 2 inputs", [] { return std::move(host_op(9).inputs(2).output()); }, kOk, nullptr},
        {"conv 3 inputs", [] { return std::move(host_op(9).inputs(3).output()); }, kOk, nullptr},
        {"conv 1 input", [] { return std::move(host_op(9).inputs(1).output()); }, kNode,
         "invalid adaptor inputs or outputs number, node name: op!"},
        {"conv 4 inputs", [] { return std::move(host_op(9).inputs(4).output()); }, kNode, nullptr},
        {"conv 2 outputs", [] { return std::move(host_op(9).inputs(2).outputs(2)); }, kNode, nullptr},
        {"conv 5 properties",
         [] {
             // Five entries, one more than the four allowed. Each value converts without trouble,
             // so the count alone explains the refusal.
             return std::move(
                 host_op(9).inputs(2).output().prop_int(0, 1).prop_int(1, 1).prop_int(2, 1).prop_int(3, 1).prop_int(5, 1));
         },
         kInvalid, "invalid property number, node name: op!"},
        {"conv count with the top bit set is below 0",
         [] { return std::move(host_op(9).inputs(2).output().prop_ints(0, {1, 1}).property_count(0x80000000u)); },
         kInvalid, "invalid property number, node name: op!"},
        {"conv three-value stride accepted", [] { return std::move(host_op(9).inputs(2).output().prop_ints(0, {1, 1, 1})); },
         kOk, nullptr},
        {"conv stride that does not convert is not read",
         [] { return std::move(host_op(9).inputs(2).output().prop_memhandle(0)); }, kOk, nullptr},
        {"depthwise 0 outputs", [] { return std::move(host_op(11).inputs(2)); }, kNode, nullptr},
        {"deconv 4 properties",
         [] {
             // Exactly four properties, the largest number accepted. Key 3 is the output padding
             // here, while for a convolution the same key is the dilation.
             return std::move(
                 host_op(49).inputs(2).output().prop_ints(0, {2, 2}).prop_ints(1, {0, 0, 0, 0}).prop_int(2, 1).prop_ints(3, {1, 1}));
         },
         kOk, nullptr},
        {"deconv 1 input", [] { return std::move(host_op(49).inputs(1).output()); }, kNode, nullptr},

        // Pooling.
        {"avg pool kernel 3x3 stride 2 include padding",
         [] { return std::move(unary(30).prop_ints(0, {3, 3}).prop_ints(1, {2, 2}).prop_bool(3, true)); }, kOk, nullptr},
        {"avg pool kernel 3x3x3", [] { return std::move(unary(30).prop_ints(0, {3, 3, 3})); }, kInvalid,
         "invalid pool properties: filter size is bigger than 2! node name: op!"},
        {"avg pool ceil mode (key 4)", [] { return std::move(unary(30).prop_ints(0, {2, 2}).prop_bool(4, true)); },
         kInvalid, "invalid pool properties: ceil mode is not supported by BREM! node name: op!"},
        {"max pool key 4 ignored", [] { return std::move(unary(31).prop_ints(0, {2, 2}).prop_bool(4, true)); }, kOk,
         nullptr},
        {"max pool ceil mode (key 3)", [] { return std::move(unary(31).prop_ints(0, {2, 2}).prop_bool(3, true)); },
         kInvalid, "ceil mode is not supported"},
        {"kernel checked before ceil mode",
         [] { return std::move(unary(31).prop_bool(3, true).prop_ints(0, {2, 2, 2})); }, kInvalid,
         "filter size is bigger than 2"},
        {"avg pool 6 properties",
         [] {
             // Six entries against a limit of five. The keys run from 5 to 10, outside the ones
             // the other pooling rows use, so no kernel or ceil mode rule can be the cause. Max
             // pooling has a lower limit: five entries are already refused there.
             return std::move(unary(30).prop_int(5, 0).prop_int(6, 0).prop_int(7, 0).prop_int(8, 0).prop_int(9, 0).prop_int(10, 0));
         },
         kInvalid, "invalid property number"},
        {"max pool 5 properties",
         [] { return std::move(unary(31).prop_int(5, 0).prop_int(6, 0).prop_int(7, 0).prop_int(8, 0).prop_int(9, 0)); },
         kInvalid, "invalid property number"},
        {"pool without property array", [] { return unary(30); }, kNode, "pool properties are empty! node name: op!"},
        // A count with the top bit set is negative: within "at most 5", and
        // nothing is walked, so the three-value kernel is never read.
        {"pool count with the top bit set walks nothing",
         [] { return std::move(unary(30).prop_ints(0, {3, 3, 3}).property_count(0x80000000u)); }, kOk, nullptr},
        {"pool count with the top bit set, null array",
         [] { return std::move(unary(31).prop_ints(0, {2, 2}).null_properties().property_count(0x80000000u)); }, kNode,
         "pool properties are empty! node name: op!"},
        {"pool 2 inputs", [] { return std::move(host_op(31).inputs(2).output().prop_ints(0, {2, 2})); }, kNode,
         nullptr},
        {"pool kernel that does not convert", [] { return std::move(unary(30).prop_memhandle(0)); }, kInvalid,
         "setup properties failed, node name: op!"},
        {"pool stride not read", [] { return std::move(unary(30).prop_ints(0, {2, 2}).prop_memhandle(1)); }, kOk,
         nullptr},

        // Pad.
        {"pad without properties", [] { return unary(29); }, kOk, nullptr},
        {"pad constant scheme", [] { return std::move(unary(29).prop_int(0, 0)); }, kOk, nullptr},
        {"pad edge scheme", [] { return std::move(unary(29).prop_int(0, 3)); }, kOk, nullptr},
        {"pad scheme 1", [] { return std::move(unary(29).prop_int(0, 1)); }, kUnsupported,
         "invalid PAD properties: only CONSTANT and EDGE padding schemes are supported, node name: op!"},
        {"pad scheme with two values", [] { return std::move(unary(29).prop_ints(0, {0, 3})); }, kInvalid,
         "setup properties failed"},
        {"pad 4 properties",
         [] { return std::move(unary(29).prop_int(0, 0).prop_int(1, 0).prop_int(2, 0).prop_int(3, 0)); }, kInvalid,
         nullptr},
        {"pad 2 inputs", [] { return std::move(host_op(29).inputs(2).output()); }, kNode, nullptr},
        {"pad null property array", [] { return std::move(unary(29).prop_int(0, 0).null_properties()); }, kInvalid,
         "Invalid properties! node name: op!"},

        // Resize, the ONNX-like form (41).
        {"resize without properties", [] { return unary(41); }, kUnsupported,
         "invalid RESIZE properties: interpolation mode must be linear, node name: op!"},
        {"resize linear, pytorch half pixel", [] { return std::move(unary(41).prop_int(2, 1).prop_int(1, 1)); }, kOk,
         nullptr},
        {"resize interpolation 2", [] { return std::move(unary(41).prop_int(2, 2)); }, kUnsupported,
         "interpolation mode must be linear"},
        {"resize transformation 2", [] { return std::move(unary(41).prop_int(2, 1).prop_int(1, 2)); }, kUnsupported,
         "invalid RESIZE properties: transformation mode only supports half pixel and pytorch half pixel, node name: "
         "op!"},
        {"resize transformation -1 compared unsigned", [] { return std::move(unary(41).prop_int(2, 1).prop_int(1, -1)); },
         kUnsupported, "transformation mode only supports"},
        {"resize 5 properties",
         [] { return std::move(unary(41).prop_int(0, 0).prop_int(1, 0).prop_int(2, 1).prop_int(3, 0).prop_int(4, 0)); },
         kInvalid, "invalid property number"},
        {"resize null property array", [] { return std::move(unary(41).prop_int(2, 1).null_properties()); }, kInvalid,
         "Invalid properties! node name: op!"},
        {"resize interpolation that does not convert", [] { return std::move(unary(41).prop_memhandle(2)); }, kInvalid,
         "setup properties failed"},
        // Resize bilinear (42).
        {"resize bilinear without properties", [] { return unary(42); }, kOk, nullptr},
        {"resize bilinear align corners", [] { return std::move(unary(42).prop_bool(0, true)); }, kUnsupported,
         "invalid RESIZE BILINEAR properties: align corners mode is not supported, node name: op!"},
        {"resize bilinear second flag only", [] { return std::move(unary(42).prop_bool(1, true)); }, kOk, nullptr},
        {"resize bilinear 3 properties",
         [] { return std::move(unary(42).prop_bool(0, false).prop_bool(1, false).prop_int(2, 0)); }, kInvalid,
         "invalid property number"},
        {"resize bilinear null property array", [] { return std::move(unary(42).prop_bool(0, false).null_properties()); },
         kInvalid, "setup conv properties failed, node name: op!"},
        // The third form is never valid.
        {"resize third form", [] { return unary(43); }, kNode, "invalid opType, node name: op!"},
        {"resize third form 2 inputs", [] { return std::move(host_op(43).inputs(2).output()); }, kNode,
         "invalid adaptor inputs or outputs number"},

        // Strided slice.
        {"slice without properties", [] { return unary(46); }, kOk, nullptr},
        {"slice ranges and masks",
         [] { return std::move(unary(46).prop_ints(0, {0, 1, 1}).prop_int(1, 1).prop_int(2, 1)); }, kOk, nullptr},
        {"slice shrink axes", [] { return std::move(unary(46).prop_bool(3, true)); }, kUnsupported,
         "invalid STRIDED_SLICE properties: shrink axes and new axes mask parameters are not supported by BREM, node "
         "name: op!"},
        {"slice new axes mask", [] { return std::move(unary(46).prop_bool(4, true)); }, kUnsupported, nullptr},
        {"slice both flags false", [] { return std::move(unary(46).prop_bool(3, false).prop_bool(4, false)); }, kOk,
         nullptr},
        {"slice 6 properties",
         [] {
             // Six entries against a limit of five. All values are 0, so neither the shrink axes
             // flag nor the new axes mask is set and the answer cannot be kUnsupported.
             return std::move(unary(46).prop_int(0, 0).prop_int(1, 0).prop_int(2, 0).prop_int(3, 0).prop_int(4, 0).prop_int(5, 0));
         },
         kInvalid, nullptr},
        {"slice null property array", [] { return std::move(unary(46).prop_int(1, 0).null_properties()); }, kInvalid,
         "invalid property number, node name: op!"},

        // Arg max / min.
        {"arg max", [] { return std::move(unary(4).prop_int(0, 1).prop_int(1, 1)); }, kOk, nullptr},
        {"arg min 3 properties", [] { return std::move(unary(5).prop_int(0, 1).prop_int(1, 1).prop_int(2, 1)); },
         kInvalid, nullptr},
        {"arg max 2 inputs", [] { return std::move(host_op(4).inputs(2).output()); }, kNode, nullptr},
        // Batch normalization.
        {"batchnorm 3 inputs", [] { return std::move(host_op(6).inputs(3).output()); }, kOk, nullptr},
        {"batchnorm 5 inputs", [] { return std::move(host_op(6).inputs(5).output()); }, kOk, nullptr},
        {"batchnorm 2 inputs", [] { return std::move(host_op(6).inputs(2).output()); }, kNode, nullptr},
        {"batchnorm 6 inputs", [] { return std::move(host_op(6).inputs(6).output()); }, kNode, nullptr},
        {"batchnorm 1 property", [] { return std::move(host_op(6).inputs(3).output().prop_int(0, 0)); }, kInvalid,
         nullptr},
        // Cast, GELU.
        {"cast", [] { return unary(7); }, kOk, nullptr},
        {"cast 1 property", [] { return std::move(unary(7).prop_int(0, 0)); }, kInvalid, nullptr},
        {"gelu 2 outputs", [] { return std::move(host_op(23).input().outputs(2)); }, kNode, nullptr},
        // Concatenation: any input count, narrow output message.
        {"concat 5 inputs", [] { return std::move(host_op(8).inputs(5).output().prop_int(0, 3)); }, kOk, nullptr},
        {"concat 0 inputs", [] { return std::move(host_op(8).output()); }, kOk, nullptr},
        {"concat 2 outputs", [] { return std::move(host_op(8).inputs(2).outputs(2)); }, kNode,
         "invalid adaptor outputs number, node name: op!"},
        {"concat 2 properties", [] { return std::move(host_op(8).inputs(2).output().prop_int(0, 0).prop_int(1, 0)); },
         kInvalid, nullptr},
        // Convert.
        {"convert both flags false", [] { return std::move(unary(10).prop_bool(0, false).prop_bool(1, false)); }, kOk,
         nullptr},
        {"convert 1 property", [] { return std::move(unary(10).prop_bool(0, false)); }, kInvalid,
         "invalid property number"},
        {"convert dynamic output", [] { return std::move(unary(10).prop_bool(0, false).prop_bool(1, true)); },
         kUnsupported,
         "invalid CONVERT properties: dynamic input and output data are not supported, node name: op!"},
        {"convert dynamic input", [] { return std::move(unary(10).prop_bool(0, true).prop_bool(1, false)); },
         kUnsupported, nullptr},
        {"convert flag that does not convert", [] { return std::move(unary(10).prop_bool(0, false).prop_memhandle(1)); },
         kInvalid, "setup properties failed, node name: op!"},
        {"convert null property array", [] { return std::move(unary(10).prop_bool(0, false).prop_bool(1, false).null_properties()); },
         kInvalid, "Invalid properties! node name: op!"},
        // Element-wise: narrow messages.
        {"add 2 inputs", [] { return std::move(host_op(12).inputs(2).output()); }, kOk, nullptr},
        {"subtract 3 inputs", [] { return std::move(host_op(20).inputs(3).output()); }, kOk, nullptr},
        {"add 4 inputs", [] { return std::move(host_op(12).inputs(4).output()); }, kNode,
         "invalid adaptor inputs number, node name: op!"},
        {"divide 1 input", [] { return std::move(host_op(13).inputs(1).output()); }, kNode,
         "invalid adaptor inputs number"},
        {"multiply 2 outputs", [] { return std::move(host_op(18).inputs(2).outputs(2)); }, kNode,
         "invalid adaptor outputs number, node name: op!"},
        {"add 1 property", [] { return std::move(host_op(12).inputs(2).output().prop_int(0, 0)); }, kInvalid,
         "invalid property number"},
        {"exp 1 input", [] { return unary(14); }, kOk, nullptr},
        {"log 2 inputs", [] { return std::move(host_op(15).inputs(2).output()); }, kNode, nullptr},
        {"sqrt 0 inputs", [] { return std::move(host_op(19).output()); }, kNode, nullptr},
        {"maximum 4 inputs", [] { return std::move(host_op(16).inputs(4).output()); }, kOk, nullptr},
        {"minimum 1 input", [] { return std::move(host_op(17).inputs(1).output()); }, kOk, nullptr},
        {"maximum 0 inputs", [] { return std::move(host_op(16).output()); }, kNode, "invalid adaptor inputs number"},
        // Fully connected: exactly one property, unread.
        {"fully connected", [] { return std::move(host_op(21).inputs(2).output().prop_memhandle(0)); }, kOk, nullptr},
        {"fully connected without property", [] { return std::move(host_op(21).inputs(2).output()); }, kInvalid,
         "invalid property number, node name: op!"},
        // Gather.
        {"gather", [] { return std::move(host_op(22).inputs(2).output().prop_int(0, 1)); }, kOk, nullptr},
        {"gather 3 inputs", [] { return std::move(host_op(22).inputs(3).output()); }, kNode, nullptr},
        // Activations.
        {"hard swish 2 inputs", [] { return std::move(host_op(25).inputs(2).output()); }, kNode, nullptr},
        {"prelu 1 input", [] { return unary(32); }, kNode, nullptr},
        {"prelu 2 inputs", [] { return std::move(host_op(32).inputs(2).output()); }, kOk, nullptr},
        {"relu 1 property", [] { return std::move(unary(38).prop_float(0, 1.0f)); }, kInvalid, nullptr},
        {"clip 2 properties", [] { return std::move(unary(39).prop_float(0, 0.0f).prop_float(1, 6.0f)); }, kOk, nullptr},
        {"clip 3 properties",
         [] { return std::move(unary(39).prop_float(0, 0.0f).prop_float(1, 6.0f).prop_float(2, 1.0f)); }, kInvalid,
         nullptr},
        {"sigmoid", [] { return unary(44); }, kOk, nullptr},
        {"tanh", [] { return unary(47); }, kOk, nullptr},
        // Softmax, log-softmax.
        {"softmax 2 properties", [] { return std::move(unary(45).prop_int(0, -1).prop_float(1, 1.0f)); }, kOk, nullptr},
        {"log-softmax 3 properties",
         [] { return std::move(unary(26).prop_int(0, -1).prop_float(1, 1.0f).prop_int(2, 0)); }, kInvalid, nullptr},
        // Matrix multiply.
        {"matmul", [] { return std::move(host_op(28).inputs(2).output()); }, kOk, nullptr},
        {"matmul flags false", [] { return std::move(host_op(28).inputs(3).output().prop_bool(0, false).prop_bool(1, false)); },
         kOk, nullptr},
        {"matmul transpose_in0", [] { return std::move(host_op(28).inputs(2).output().prop_bool(0, true)); },
         kUnsupported,
         "invalid MATMUL properties: transpose_in0 and transpose_in1 not supported, node name: op!"},
        {"matmul transpose_in1", [] { return std::move(host_op(28).inputs(2).output().prop_bool(1, true)); },
         kUnsupported, nullptr},
        {"matmul 1 input", [] { return unary(28); }, kNode, nullptr},
        // Reduce.
        {"reduce sum", [] { return std::move(unary(37).prop_ints(0, {1, 2}).prop_int(1, 1)); }, kOk, nullptr},
        {"reduce 3 properties", [] { return std::move(unary(33).prop_int(0, 1).prop_int(1, 1).prop_int(2, 1)); },
         kInvalid, nullptr},
        {"reduce 2 inputs", [] { return std::move(host_op(34).inputs(2).output()); }, kNode, nullptr},
        // Reshape.
        {"reshape 2 inputs", [] { return std::move(host_op(40).inputs(2).output()); }, kOk, nullptr},
        {"reshape 3 inputs", [] { return std::move(host_op(40).inputs(3).output()); }, kNode, nullptr},
        {"reshape 1 property", [] { return std::move(unary(40).prop_int(0, 0)); }, kInvalid, nullptr},
        // Transpose.
        {"transpose", [] { return std::move(unary(48).prop_ints(0, {0, 3, 1, 2})); }, kOk, nullptr},
        {"transpose 2 properties", [] { return std::move(unary(48).prop_ints(0, {0, 1}).prop_int(1, 0)); }, kInvalid,
         nullptr},
    };
    return cases;
}

TEST_F(brem_adaptor_handlers, ValidatorsFollowTheirRules) {
    // All rows run in one test. The checks on the status and the log are EXPECTs, so one wrong row
    // does not hide the ones after it, and the trace names the row that failed.
    for (const validate_case& c : validate_cases()) {
        SCOPED_TRACE(c.label);
        // The builder is a named local because the host record borrows from it; it has to live
        // until the validator has returned.
        host_op op = c.make();
        // Starts at a value that is reset for every row, so the status of the previous row cannot
        // pass for this one's.
        int32_t status = -1;
        const std::string log = captured([&] { status = core::valid_node(&op.config()); });
        EXPECT_EQ(status, c.expected);
        if (c.message != nullptr) {
            EXPECT_TRUE(contains(log, c.message)) << log;
        }
        // An accepted operation must also be silent. A validator that logs an error and still
        // returns success fails here.
        if (c.expected == kOk) {
            EXPECT_EQ(log, "");
        }
    }
    // Validators never touch a graph.
    EXPECT_EQ(node_count(), 0u);
}

// The property count is compared as a signed value: 0xFFFFFFFF is -1, below
// the "0 to n" ranges but within "at most n".
TEST_F(brem_adaptor_handlers, PropertyCountIsSigned) {
    // One real property is present, but the count says 0xFFFFFFFF. Read as signed that is -1,
    // which lies below the range 0 to 4; read as unsigned it would be far above it, so the status
    // alone does not tell the two readings apart. The pool below does.
    host_op conv = std::move(host_op(9).inputs(2).output().prop_int(0, 1).property_count(0xFFFFFFFFu));
    int32_t status = -1;
    std::string log = captured([&] { status = core::valid_node(&conv.config()); });
    EXPECT_EQ(status, kInvalid);
    EXPECT_TRUE(contains(log, "invalid property number")) << log;
    // For pooling the rule is only "at most 5", and -1 satisfies it. An unsigned reading would
    // give 4294967295 and a refusal. The array itself is present, so the separate refusal of an
    // empty property array does not apply either.
    host_op pool = std::move(unary(30).prop_ints(0, {2, 2}).property_count(0xFFFFFFFFu));
    log = captured([&] { status = core::valid_node(&pool.config()); });
    EXPECT_EQ(status, kOk);  // at most 5, and nothing to walk
}

// Direct calls with an op code the function does not serve.
TEST_F(brem_adaptor_handlers, FunctionsRefuseForeignCodes) {
    // A pool code with two inputs: the number of tensors would suit a convolution, which leaves
    // the code as the thing that does not fit. The next case is the reverse, a convolution code
    // with a single input given to the pool handler.
    host_op op = std::move(host_op(30).inputs(2).output());
    // Calling the handler directly goes round the table that normally picks it by code, which is
    // the way to reach its own check of the code.
    std::string log = captured([&] { EXPECT_EQ(core::handle_conv(mGraph, &op.config()), nullptr); });
    EXPECT_TRUE(contains(log, "unsupported op type, op type: 30!")) << log;
    host_op conv = std::move(host_op(9).input().output());
    log = captured([&] { EXPECT_EQ(core::handle_pool(mGraph, &conv.config()), nullptr); });
    EXPECT_TRUE(contains(log, "create zun node failed, node name: op!")) << log;
    // Both handlers returned null before making anything, in contrast to a refusal over a
    // property, after which the node stays in the graph.
    EXPECT_EQ(node_count(), 0u);
    // Only the status matters here. The capture keeps the error text out of the test's own output.
    log = captured([&] { EXPECT_EQ(core::validate_resize(&conv.config()), kNode); });
    host_op other = unary(1);
    log = captured([&] { EXPECT_EQ(core::validate_activation(&other.config()), kNode); });
    EXPECT_TRUE(contains(log, "invalid opType")) << log;
}

// ---------------------------------------------------------------------------
// Handling: one table of host operations, each with its status and the node
// it must leave behind.

struct handle_case {
    // As in the validation table, the label identifies the row in a failure; the operations
    // themselves share the name "op".
    const char* label;
    std::function<host_op()> make;
    int32_t expected;
    const char* message;                     // a substring of the log, or null
    // Needed in failing rows too, because the node is made before its properties are read and is
    // examined in either case.
    zun_nn_op_type op_type;                  // of the node named after the operation
    // Runs after a failure as well, which lets a row show that a refused operation left its record
    // empty.
    std::function<void(zun_nn_node*)> check;  // more about that node, or null
};

// Checks the axis orders of the convolution family for a window of n axes. The data order is 0,
// n+1, 1..n and the weight order n+1, n, 0..n-1. For n = 2 the order {0, 3, 1, 2} takes {1, 8, 8,
// 4} to {1, 4, 8, 8}, and {3, 2, 0, 1} takes a weight of {3, 3, 1, 4} to {4, 1, 3, 3}.
void expect_conv_annotations(zun_nn_node* n, const ints& data, const ints& weight) {
    EXPECT_EQ(annotation(n, 0), data);
    EXPECT_EQ(annotation(n, 1), weight);
    // The optional third input has one axis, so its order is the trivial one. It is annotated even
    // when the operation was given only two inputs.
    EXPECT_EQ(annotation(n, 2), ints({0}));
    // The output has the same order as the data input.
    EXPECT_EQ(annotation(n, 3), data);
}

const std::vector<handle_case>& handle_cases() {
    // Each row runs on a graph of its own, so all may reuse the name "op" and none depends on the
    // rows before it.
    static const std::vector<handle_case> cases = {
        // ---- Convolution
        {"conv 2D", [] {
             // The keys of a convolution: 0 is the stride, 1 the padding, 2 the group and 3 the
             // dilation. Group 2 differs from the default of 1, so the check shows that the
             // property was really read.
             return std::move(host_op(9).inputs(2).output().prop_ints(0, {2, 2}).prop_ints(1, {1, 1, 0, 1})
                                  .prop_int(2, 2).prop_ints(3, {1, 1}));
         },
         kOk, nullptr, CONV2D,
         [](zun_nn_node* n) {
             // A wrong or absent record ends this check instead of crashing the program. The rows
             // that skip this test would dereference the null pointer.
             auto* r = record<zun_nn_conv_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->stride(), ints({2, 2}));
             EXPECT_EQ(r->padding().type, ZUN_NN_PADDING_CUSTOM);
             // Neighbouring values in the flat list form pairs: {1, 1, 0, 1} becomes (1, 1) and
             // (0, 1). A list of odd length cannot be paired, and the row with three values
             // expects a refusal.
             EXPECT_EQ(r->padding().pads, pairs({{1, 1}, {0, 1}}));
             EXPECT_EQ(r->group(), 2);
             EXPECT_EQ(r->dilation(), ints({1, 1}));
             expect_conv_annotations(n, {0, 3, 1, 2}, {3, 2, 0, 1});
         }},
        {"conv padding given twice keeps both", [] {
             // The padding key appears twice with different values, so the result tells appending
             // from replacing: both pairs survive, in the order given. The stride is there because
             // a convolution is refused without it.
             return std::move(
                 host_op(9).inputs(2).output().prop_ints(0, {1, 1}).prop_ints(1, {1, 2}).prop_ints(1, {3, 4}));
         },
         kOk, nullptr, CONV2D,
         [](zun_nn_node* n) {
             EXPECT_EQ(record<zun_nn_conv_properties>(n)->padding().pads, pairs({{1, 2}, {3, 4}}));
         }},
        {"conv three-value stride", [] { return std::move(host_op(9).inputs(2).output().prop_ints(0, {1, 1, 1})); },
         kNode, "invalid filter size, not 2D spatial axes!", CONV2D, nullptr},
        // The spatial test comes before the conversion's status: an
        // unconvertible stride leaves the list empty.
        {"conv stride that does not convert", [] { return std::move(host_op(9).inputs(2).output().prop_memhandle(0)); },
         kNode, "invalid filter size, not 2D spatial axes!", CONV2D, nullptr},
        {"conv odd padding", [] { return std::move(host_op(9).inputs(2).output().prop_ints(1, {1, 1, 1})); }, kNode,
         "setup conv properties failed, node name: op!", CONV2D, nullptr},
        {"conv null property array", [] { return std::move(host_op(9).inputs(2).output().prop_int(2, 1).null_properties()); },
         kNode, "Invalid properties! node name: op!", CONV2D, nullptr},
        // Without a stride the window has no geometry; without a dilation
        // it is undilated.
        {"conv without stride is refused naming key 0", [] { return std::move(host_op(9).inputs(3).output()); },
         kNode, "node op (CONV2D) refused: no stride list: give property key 0", CONV2D, nullptr},
        {"depthwise stride under an unknown key is refused",
         [] { return std::move(host_op(11).inputs(1).input({3, 3, 1, 4}).output().prop_ints(7, {1, 1})); }, kNode,
         "node op (DEPTHWISE_CONV2D) refused: no stride list: give property key 0", DEPTHWISE_CONV2D, nullptr},
        {"conv without dilation gets ones", [] { return std::move(host_op(9).inputs(2).output().prop_ints(0, {2, 1})); },
         kOk, nullptr, CONV2D,
         [](zun_nn_node* n) {
             // No dilation was given, so it is filled with ones, one for each of the two stride
             // values.
             EXPECT_EQ(record<zun_nn_conv_properties>(n)->dilation(), ints({1, 1}));
             expect_conv_annotations(n, {0, 3, 1, 2}, {3, 2, 0, 1});
         }},
        // A depthwise weight holds one input channel per filter.
        {"depthwise ignores group", [] {
             // Four filters of 3x3 with one input channel each, for data with 4 channels. The
             // group property says 4, and the check expects the record to report 1 all the same.
             return std::move(host_op(11).inputs(1).input({3, 3, 1, 4}).output().prop_ints(0, {1, 1}).prop_int(2, 4));
         },
         kOk, nullptr, DEPTHWISE_CONV2D,
         [](zun_nn_node* n) {
             EXPECT_EQ(record<zun_nn_conv_properties>(n)->group(), 1);
             EXPECT_EQ(record<zun_nn_conv_properties>(n)->dilation(), ints({1, 1}));
             expect_conv_annotations(n, {0, 3, 1, 2}, {3, 2, 0, 1});
         }},
        // ---- Transposed convolution
        {"deconv stride 2x2", [] {
             // Transposed convolution reads key 3 as output padding, so {1, 0} must appear there
             // and not in the dilation.
             return std::move(host_op(49).inputs(2).output().prop_ints(0, {2, 2}).prop_ints(3, {1, 0}).prop_int(2, 2));
         },
         kOk, nullptr, DECONV,
         [](zun_nn_node* n) {
             auto* r = record<zun_nn_deconv_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->stride(), ints({2, 2}));
             // The dilation of a transposed convolution comes from the stride's length and not
             // from a property: two stride values give two ones.
             EXPECT_EQ(r->dilation(), ints({1, 1}));
             EXPECT_EQ(r->output_padding(), ints({1, 0}));
             EXPECT_EQ(r->group(), 2);
             expect_conv_annotations(n, {0, 3, 1, 2}, {3, 2, 0, 1});
         }},
        {"deconv three-value stride", [] { return std::move(host_op(49).inputs(2).output().prop_ints(0, {2, 2, 2})); },
         kOk, nullptr, DECONV,
         [](zun_nn_node* n) {
             // Three stride values give three ones and orders of five axes, although the tensors
             // of this row have four. The orders thus follow the length of the stride and not the
             // rank of the tensors.
             EXPECT_EQ(record<zun_nn_deconv_properties>(n)->dilation(), ints({1, 1, 1}));
             expect_conv_annotations(n, {0, 4, 1, 2, 3}, {4, 3, 0, 1, 2});
         }},
        {"deconv without stride", [] { return std::move(host_op(49).inputs(2).output()); }, kOk, nullptr, DECONV,
         [](zun_nn_node* n) {
             // With no stride the window has zero axes, so the dilation is empty and the orders
             // shrink to {0, 1} and {1, 0}. A plain convolution is refused in the same situation.
             EXPECT_TRUE(record<zun_nn_deconv_properties>(n)->dilation().empty());
             expect_conv_annotations(n, {0, 1}, {1, 0});
         }},
        {"deconv output padding that does not convert",
         [] { return std::move(host_op(49).inputs(2).output().prop_memhandle(3)); }, kNode,
         "setup deconv properties failed, node name: op!", DECONV, nullptr},
        // ---- Pooling
        {"avg pool", [] {
             // Average pooling reads key 0 as kernel, 1 as stride, 2 as padding, 3 as include
             // padding and 4 as ceil mode. Kernel and stride have different values here so that an
             // exchange of the two would be noticed.
             return std::move(unary(30).prop_ints(0, {3, 3}).prop_ints(1, {2, 2}).prop_ints(2, {0, 1, 0, 1})
                                  .prop_bool(3, true));
         },
         kOk, nullptr, AVGPOOL,
         [](zun_nn_node* n) {
             auto* r = record<zun_nn_pool_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->kernel(), ints({3, 3}));
             EXPECT_EQ(r->stride(), ints({2, 2}));
             // {0, 1, 0, 1} pairs up as (0, 1) and (0, 1). Pairing the first half with the second
             // would give (0, 0) and (1, 1).
             EXPECT_EQ(r->padding().pads, pairs({{0, 1}, {0, 1}}));
             EXPECT_TRUE(r->include_padding());
             EXPECT_FALSE(r->ceil_mode());
             // No property supplies the dilation; it is one for each kernel value.
             EXPECT_EQ(r->dilation(), ints({1, 1}));
             // Input and output use the same data order, built from the number of kernel values:
             // two of them give four axes.
             EXPECT_EQ(annotation(n, 0), ints({0, 3, 1, 2}));
             EXPECT_EQ(annotation(n, 1), ints({0, 3, 1, 2}));
         }},
        {"avg pool ceil mode stored", [] { return std::move(unary(30).prop_ints(0, {2, 2}).prop_bool(4, true)); }, kOk,
         nullptr, AVGPOOL, [](zun_nn_node* n) { EXPECT_TRUE(record<zun_nn_pool_properties>(n)->ceil_mode()); }},
        {"max pool key 3 is ceil mode, key 4 ignored",
         [] { return std::move(unary(31).prop_ints(0, {2, 2}).prop_bool(3, true).prop_bool(4, false)); }, kOk, nullptr,
         MAXPOOL,
         [](zun_nn_node* n) {
             // The two flags are opposite, so the checks tell the keys apart: key 3 sets ceil mode
             // for max pooling, and the false under key 4 does not undo it.
             auto* r = record<zun_nn_pool_properties>(n);
             EXPECT_TRUE(r->ceil_mode());
             EXPECT_FALSE(r->include_padding());
         }},
        {"pool kernel 3x3x3 stored", [] { return std::move(unary(31).prop_ints(0, {3, 3, 3})); }, kOk, nullptr, MAXPOOL,
         [](zun_nn_node* n) {
             // The validator refuses a kernel with three values, but the handler stores it and
             // extends the dilation and the orders to match. Whoever needs the limit has to call
             // the validator.
             EXPECT_EQ(record<zun_nn_pool_properties>(n)->dilation(), ints({1, 1, 1}));
             EXPECT_EQ(annotation(n, 1), ints({0, 4, 1, 2, 3}));
         }},
        {"pool without property array", [] { return unary(30); }, kOk, nullptr, AVGPOOL,
         [](zun_nn_node* n) {
             // A pool without properties is built with an empty kernel. The orders then cover zero
             // window axes, {0, 1}, even though the tensors have four. The validator refuses the
             // same operation.
             EXPECT_TRUE(record<zun_nn_pool_properties>(n)->kernel().empty());
             EXPECT_EQ(annotation(n, 0), ints({0, 1}));
             EXPECT_EQ(annotation(n, 1), ints({0, 1}));
         }},
        {"pool kernel that does not convert", [] { return std::move(unary(30).prop_memhandle(0)); }, kNode,
         "setup pool properties failed, node name: op!", AVGPOOL, nullptr},
        // The handlers compare the count as signed: a count with the top bit
        // set walks nothing, whether or not an array is given.
        {"pool count with the top bit set walks nothing",
         [] { return std::move(unary(30).prop_ints(0, {3, 3}).property_count(0x80000000u)); }, kOk, nullptr, AVGPOOL,
         [](zun_nn_node* n) {
             // The array does hold a kernel of {3, 3}. An empty kernel afterwards proves that the
             // loop over the properties took the count as negative and never started.
             EXPECT_TRUE(record<zun_nn_pool_properties>(n)->kernel().empty());
             EXPECT_EQ(annotation(n, 0), ints({0, 1}));
         }},
        // A negative count names no property, so not the stride either.
        {"conv count with the top bit set and no array",
         [] { return std::move(host_op(9).inputs(2).output().null_properties().property_count(0x80000000u)); }, kNode,
         "node op (CONV2D) refused: no stride list", CONV2D, nullptr},
        // ---- Pad
        {"pad pads reset an earlier fill value",
         [] { return std::move(unary(29).prop_float(2, 5.0f).prop_ints(1, {0, 0, 1, 1, 2, 2, 0, 0})); }, kOk, nullptr,
         PAD,
         [](zun_nn_node* n) {
             // The fill value 5 comes first and the pads second. Storing the pads replaces the
             // whole padding description, so the fill value falls back to 0. The next row reverses
             // the order and keeps the 5, so the handler's result depends on the host's order.
             auto* r = record<zun_nn_pad_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->padding().type, ZUN_NN_PADDING_CUSTOM);
             EXPECT_EQ(r->padding().value, 0.0f);
             EXPECT_EQ(r->padding().mode, 0);
             // Eight values make four pairs, one for each axis of the tensor, including the first
             // and the last.
             EXPECT_EQ(r->padding().pads, pairs({{0, 0}, {1, 1}, {2, 2}, {0, 0}}));
             // Pad has no window to count, so its order follows the rank of the output: four axes
             // here, three in the rank-3 row. Without an output there is no rank to use, and such
             // a row is refused.
             EXPECT_EQ(annotation(n, 0), ints({0, 3, 1, 2}));
             EXPECT_EQ(annotation(n, 2), ints({0, 3, 1, 2}));
         }},
        {"pad fill value after pads is kept",
         [] { return std::move(unary(29).prop_ints(1, {0, 0, 1, 1}).prop_float(2, 5.0f)); }, kOk, nullptr, PAD,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_pad_properties>(n)->padding().value, 5.0f); }},
        {"pad edge scheme", [] { return std::move(unary(29).prop_int(0, 3).prop_ints(1, {1, 1})); }, kOk, nullptr, PAD,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_pad_properties>(n)->padding().mode, 2); }},
        {"pad edge scheme before pads", [] { return std::move(unary(29).prop_ints(1, {1, 1}).prop_int(0, 3)); }, kOk,
         nullptr, PAD, [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_pad_properties>(n)->padding().mode, 2); }},
        {"pad constant scheme", [] { return std::move(unary(29).prop_int(0, 0).prop_ints(1, {1, 1})); }, kOk, nullptr,
         PAD, [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_pad_properties>(n)->padding().mode, 0); }},
        {"pad scheme 1 built", [] { return std::move(unary(29).prop_int(0, 1).prop_ints(1, {1, 1})); }, kOk, nullptr,
         PAD, [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_pad_properties>(n)->padding().mode, 0); }},
        {"pad rank-3 output", [] { return std::move(host_op(29).input({2, 3, 4}).output({2, 5, 6})); }, kOk, nullptr,
         PAD,
         [](zun_nn_node* n) {
             // For three axes the order is {0, 2, 1}, which takes the output {2, 5, 6} to {2, 6,
             // 5}.
             EXPECT_EQ(annotation(n, 0), ints({0, 2, 1}));
             EXPECT_EQ(annotation(n, 2), ints({0, 2, 1}));
         }},
        {"pad without output", [] { return std::move(host_op(29).input()); }, kNode,
         "output tensor is null or is not valid shape! node name: op!", PAD, nullptr},
        {"pad fill value as INT32", [] { return std::move(unary(29).prop_int(2, 5)); }, kNode,
         "setup pad properties failed, node name: op!", PAD, nullptr},
        // ---- Resize
        {"resize linear, pytorch half pixel",
         [] { return std::move(unary(41).prop_int(2, 1).prop_int(1, 1).prop_int(0, 1).prop_int(3, 2)); }, kOk, nullptr,
         RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // All four keys are set: 0 is exclude outside, 1 the coordinate transformation, 2 the
             // interpolation and 3 the nearest mode. They are given in the order 2, 1, 0, 3, so
             // the values must be assigned by key and not by position.
             auto* r = record<zun_nn_resize_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->get_coordinate_transformation_mode(), ZUN_NN_RESIZE_PYTORCH_HALF_PIXEL);
             EXPECT_EQ(r->get_mode(), ZUN_NN_RESIZE_MODE_BILINEAR);
             EXPECT_EQ(r->get_exclude_outside(), 1);
             // The host's number is expected unchanged, so it is compared as a number and not by
             // an enumerator.
             EXPECT_EQ(static_cast<uint32_t>(r->get_nearest_mode()), 2u);
             EXPECT_EQ(annotation(n, 0), ints({0, 3, 1, 2}));
             EXPECT_EQ(annotation(n, 4), ints({0, 3, 1, 2}));
         }},
        {"resize interpolation 2 built", [] { return std::move(unary(41).prop_int(2, 2).prop_int(1, 2)); }, kOk, nullptr,
         RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // Interpolation 2 is refused by the validator, but the handler still builds the node,
             // with the same bilinear mode that value 1 gives.
             auto* r = record<zun_nn_resize_properties>(n);
             EXPECT_EQ(r->get_mode(), ZUN_NN_RESIZE_MODE_BILINEAR);
             EXPECT_EQ(r->get_coordinate_transformation_mode(), ZUN_NN_RESIZE_ALIGN_CORNERS);  // host 2 -> 3
         }},
        {"resize transformation 3 maps to 4", [] { return std::move(unary(41).prop_int(1, 3)); }, kOk, nullptr,
         RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // The numbers of host and graph do not run in step: 2 becomes the align corners value
             // and 3 becomes 4. The conversion therefore has to go case by case, and a plain cast
             // would select the wrong mode.
             auto* r = record<zun_nn_resize_properties>(n);
             EXPECT_EQ(static_cast<uint32_t>(r->get_coordinate_transformation_mode()), 4u);
             // Key 2 was not given, and the mode falls back to nearest. The node type is
             // RESIZE_BILINEAR regardless, so the record and not the node type tells the
             // interpolation.
             EXPECT_EQ(r->get_mode(), ZUN_NN_RESIZE_MODE_NEAREST);
         }},
        {"resize unknown transformation maps to 0", [] { return std::move(unary(41).prop_int(1, 9).prop_int(2, 1)); },
         kOk, nullptr, RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // 9 is no known transformation. It is not refused but treated as half pixel, the same
             // result as giving no transformation.
             EXPECT_EQ(record<zun_nn_resize_properties>(n)->get_coordinate_transformation_mode(),
                       ZUN_NN_RESIZE_HALF_PIXEL);
         }},
        {"resize without properties", [] { return unary(41); }, kOk, nullptr, RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // The defaults of a resize without properties: nearest, half pixel, exclude outside
             // 0. The validator would refuse this operation since it asks for linear
             // interpolation.
             auto* r = record<zun_nn_resize_properties>(n);
             EXPECT_EQ(r->get_mode(), ZUN_NN_RESIZE_MODE_NEAREST);
             EXPECT_EQ(r->get_coordinate_transformation_mode(), ZUN_NN_RESIZE_HALF_PIXEL);
             EXPECT_EQ(r->get_exclude_outside(), 0);
         }},
        {"resize property that does not convert", [] { return std::move(unary(41).prop_memhandle(3)); }, kNode,
         "setup resize properties failed, node name: op!", RESIZE_BILINEAR, nullptr},
        {"resize bilinear second flag only", [] { return std::move(unary(42).prop_bool(1, true)); }, kOk, nullptr,
         RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // For code 42 the keys are two flags. Key 1 alone selects half pixel, and the mode is
             // bilinear without a property saying so.
             auto* r = record<zun_nn_resize_properties>(n);
             EXPECT_EQ(r->get_coordinate_transformation_mode(), ZUN_NN_RESIZE_HALF_PIXEL);
             EXPECT_EQ(r->get_mode(), ZUN_NN_RESIZE_MODE_BILINEAR);
         }},
        {"resize bilinear align corners built", [] { return std::move(unary(42).prop_bool(0, true)); }, kOk, nullptr,
         RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // Key 0 alone selects align corners, which the validator refuses and the handler
             // builds. Both flags together name two transformations at once, and that the handler
             // refuses as well.
             EXPECT_EQ(record<zun_nn_resize_properties>(n)->get_coordinate_transformation_mode(),
                       ZUN_NN_RESIZE_ALIGN_CORNERS);
         }},
        {"resize bilinear both flags", [] { return std::move(unary(42).prop_bool(0, true).prop_bool(1, true)); }, kNode,
         "unsupport transformation mode, node name: op!", RESIZE_BILINEAR, nullptr},
        {"resize third form built", [] { return std::move(unary(43).prop_int(2, 0).prop_bool(0, true)); }, kOk, nullptr,
         RESIZE_BILINEAR,
         [](zun_nn_node* n) {
             // The properties given to code 43 leave no trace in the record: it is bilinear with
             // half pixel whatever they say. Even so, an announced property with a null array is
             // refused in the next row.
             auto* r = record<zun_nn_resize_properties>(n);
             EXPECT_EQ(r->get_mode(), ZUN_NN_RESIZE_MODE_BILINEAR);
             EXPECT_EQ(r->get_coordinate_transformation_mode(), ZUN_NN_RESIZE_HALF_PIXEL);
         }},
        {"resize third form null property array", [] { return std::move(unary(43).prop_int(0, 0).null_properties()); },
         kNode, "Invalid properties! node name: op!", RESIZE_BILINEAR, nullptr},
        {"resize without output", [] { return std::move(host_op(42).input()); }, kNode,
         "output tensor is null or is not valid shape!", RESIZE_BILINEAR, nullptr},
        // ---- Strided slice
        {"slice masks against the input shape", [] {
             // Key 0 holds a triple of begin, end and stride for each axis: (0, 1, 1), (0, 10, 2),
             // (5, 0, -1) and (0, 3, 1). Both masks are 0b0100, so bit 2 opens axis 2, whose
             // stride is negative.
             return std::move(host_op(46).input({1, 20, 8, 3}).output({1, 5, 8, 3})
                                  .prop_ints(0, {0, 1, 1, 0, 10, 2, 5, 0, -1, 0, 3, 1})
                                  .prop_int(1, 0b0100)
                                  .prop_int(2, 0b0100));
         },
         kOk, nullptr, SLICE,
         [](zun_nn_node* n) {
             auto* r = record<zun_nn_slice_properties>(n);
             ASSERT_NE(r, nullptr);
             // The masked axis 2 starts at -1, the last element, because it runs backwards. The
             // other axes keep the begins they were given.
             EXPECT_EQ(r->slice_vectors().begins, ints({0, 0, -1, 0}));
             // Axis 2 has 8 elements, and its open end is -8 - 1 = -9, one step before the first
             // element. Neither 0 nor -1 would do: 0 would leave out the first element, and -1
             // means the last one.
             EXPECT_EQ(r->slice_vectors().ends, ints({1, 10, -9, 3}));
             EXPECT_EQ(r->slice_vectors().strides, ints({1, 2, -1, 1}));
             // The axes are numbered from the position of the triples, as the host gives no list
             // of its own.
             EXPECT_EQ(r->slice_vectors().axes, ints({0, 1, 2, 3}));
         }},
        {"slice masks on positive strides", [] {
             // Bits 1 and 3 are set, and both axes run forwards. Axis 1 was given as (4, 10, 2)
             // and axis 3 as (1, 2, 1), so values that differ from the full range make the effect
             // of the masks visible.
             return std::move(host_op(46).input({1, 20, 8, 3}).output({1, 5, 8, 3})
                                  .prop_ints(0, {0, 1, 1, 4, 10, 2, 5, 0, -1, 1, 2, 1})
                                  .prop_int(1, 0b1010)
                                  .prop_int(2, 0b1010));
         },
         kOk, nullptr, SLICE,
         [](zun_nn_node* n) {
             auto* r = record<zun_nn_slice_properties>(n);
             // The masked axes begin at 0 instead of 4 and 1. Axis 2 is not masked and keeps its
             // 5.
             EXPECT_EQ(r->slice_vectors().begins, ints({0, 0, 5, 0}));
             // The masked ends become the sizes of the input, 20 and 3. The output has 5 on axis
             // 1, so taking the wrong shape would show.
             EXPECT_EQ(r->slice_vectors().ends, ints({1, 20, 0, 3}));
         }},
        {"slice all-ones masks", [] {
             // A mask of -1 has all 32 bits set while the tensor has two axes; the bits beyond the
             // rank have no effect. One axis runs forwards and one backwards, so both rules apply
             // in the same row.
             return std::move(host_op(46).input({6, 7}).output({6, 7}).prop_ints(0, {2, 3, 1, 4, 1, -2}).prop_int(1, -1)
                                  .prop_int(2, -1));
         },
         kOk, nullptr, SLICE,
         [](zun_nn_node* n) {
             auto* r = record<zun_nn_slice_properties>(n);
             // Axis 0 has a positive stride and gets 0 to 6. Axis 1 has 7 elements and a stride of
             // -2 and gets -1 to -7 - 1 = -8.
             EXPECT_EQ(r->slice_vectors().begins, ints({0, -1}));
             EXPECT_EQ(r->slice_vectors().ends, ints({6, -8}));
             // The masks replace begins and ends only; the strides stay as given, also when they
             // are larger than one step.
             EXPECT_EQ(r->slice_vectors().strides, ints({1, -2}));
         }},
        {"slice zero stride unchanged by masks", [] {
             // A stride of 0 has no direction, so neither the forward nor the backward rule for
             // open ends applies, and the given 2 and 3 stay although both masks name the axis.
             return std::move(host_op(46).input({6}).output({6}).prop_ints(0, {2, 3, 0}).prop_int(1, 1).prop_int(2, 1));
         },
         kOk, nullptr, SLICE,
         [](zun_nn_node* n) {
             auto* r = record<zun_nn_slice_properties>(n);
             EXPECT_EQ(r->slice_vectors().begins, ints({2}));
             EXPECT_EQ(r->slice_vectors().ends, ints({3}));
         }},
        {"slice shrink axes not read", [] {
             // The validator refuses the shrink axes flag. The handler ignores it and builds an
             // ordinary slice.
             return std::move(host_op(46).input({4}).output({2}).prop_ints(0, {0, 2, 1}).prop_bool(3, true));
         },
         kOk, nullptr, SLICE,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_slice_properties>(n)->slice_vectors().axes, ints({0})); }},
        {"slice input with a zero dimension", [] {
             // The three triples fit the three axes, so the ranges are in order and only the size
             // 0 on axis 1 can be the reason. The input shape is needed for the open ends, hence a
             // shape that does not convert stops the handler.
             return std::move(host_op(46).input({1, 0, 3}).output({1, 1, 3}).prop_ints(0, {0, 1, 1, 0, 1, 1, 0, 1, 1}));
         },
         kNode, "adaptor shape to zun shape fail, node name: op", SLICE, nullptr},
        {"slice ranges shorter than the rank", [] {
             // An input with four axes needs 4 x 3 = 12 values, and 6 are given. The ranges are
             // checked before they are stored: the record must still be empty after the refusal.
             return std::move(host_op(46).input({1, 20, 8, 3}).output().prop_ints(0, {0, 1, 1, 0, 10, 2}));
         },
         kNode, "invalid strided slice ranges", SLICE,
         [](zun_nn_node* n) { EXPECT_TRUE(record<zun_nn_slice_properties>(n)->slice_vectors().begins.empty()); }},
        {"slice ragged ranges", [] {
             // Four values are not a multiple of three. The input has a single axis and would need
             // exactly one triple.
             return std::move(host_op(46).input({4}).output().prop_ints(0, {0, 1, 1, 2}));
         },
         kNode, "invalid strided slice ranges", SLICE, nullptr},
        {"slice without ranges", [] { return std::move(host_op(46).input({4}).output()); }, kNode,
         "invalid strided slice ranges", SLICE, nullptr},
        {"slice ranges that do not convert", [] {
             // The ranges are valid and come first; the mask after them does not convert. The
             // record is expected to be empty all the same, so the ranges must not be stored until
             // every property has been read.
             return std::move(host_op(46).input({4}).output().prop_ints(0, {0, 2, 1}).prop_memhandle(1));
         },
         kNode, "setup slice properties failed, node name: op!", SLICE,
         [](zun_nn_node* n) { EXPECT_TRUE(record<zun_nn_slice_properties>(n)->slice_vectors().begins.empty()); }},
        {"slice without input", [] { return std::move(host_op(46).output().prop_ints(0, {0, 2, 1})); }, kNode,
         "adaptor shape to zun shape fail, node name: op", SLICE, nullptr},
        // ---- Arg max / min
        {"arg max keepdims 2 is false", [] { return std::move(arg(4).prop_int(0, 3).prop_int(1, 2)); }, kOk, nullptr,
         ARGMAX,
         [](zun_nn_node* n) {
             // Only the value 1 means true for keepdims here; 2 counts as false. Reduce treats the
             // same number differently.
             auto* r = record<zun_nn_arg_min_max_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->axis(), 3);
             EXPECT_FALSE(r->keepdims());
         }},
        {"arg min keepdims 1", [] { return std::move(arg(5).prop_int(1, 1)); }, kOk, nullptr, ARGMIN,
         [](zun_nn_node* n) { EXPECT_TRUE(record<zun_nn_arg_min_max_properties>(n)->keepdims()); }},
        {"arg max without properties", [] { return arg(4); }, kOk, nullptr, ARGMAX,
         [](zun_nn_node* n) { EXPECT_FALSE(record<zun_nn_arg_min_max_properties>(n)->keepdims()); }},
        {"arg max axis as float", [] { return std::move(arg(4).prop_float(0, 1.0f)); }, kNode,
         "setup arg_min_max properties failed, node name: op!", ARGMAX, nullptr},
        // ---- Reduce: the kind comes from the op code.
        {"reduce keepdims 2 is true", [] { return std::move(unary(37).prop_ints(0, {1, 2}).prop_int(1, 2)); }, kOk,
         nullptr, REDUCE,
         [](zun_nn_node* n) {
             // Any of these codes leads to a REDUCE node, and the record's type number tells them
             // apart. Unlike arg max, reduce takes a keepdims of 2 as true.
             auto* r = record<zun_nn_reduce_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->multi_axis(), ints({1, 2}));
             EXPECT_TRUE(r->keepdims());
             // The pairs of code and type are 33 and 2, 34 and 0, 35 and 4, 36 and 1, 37 and 3.
             // There is no fixed distance between them, so the type has to be looked up and cannot
             // be calculated from the code.
             EXPECT_EQ(r->reduce_type(), 3);
         }},
        {"reduce code 33", [] { return unary(33); }, kOk, nullptr, REDUCE,
         [](zun_nn_node* n) {
             EXPECT_EQ(record<zun_nn_reduce_properties>(n)->reduce_type(), 2);
             // Without the property keepdims is false, the same result the row for code 36 gets
             // from an explicit 0.
             EXPECT_FALSE(record<zun_nn_reduce_properties>(n)->keepdims());
         }},
        {"reduce code 34", [] { return unary(34); }, kOk, nullptr, REDUCE,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_reduce_properties>(n)->reduce_type(), 0); }},
        {"reduce code 35", [] { return unary(35); }, kOk, nullptr, REDUCE,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_reduce_properties>(n)->reduce_type(), 4); }},
        {"reduce code 36 keepdims 0", [] { return std::move(unary(36).prop_int(1, 0)); }, kOk, nullptr, REDUCE,
         [](zun_nn_node* n) {
             EXPECT_EQ(record<zun_nn_reduce_properties>(n)->reduce_type(), 1);
             EXPECT_FALSE(record<zun_nn_reduce_properties>(n)->keepdims());
         }},
        {"reduce axes that do not convert", [] { return std::move(unary(37).prop_memhandle(0)); }, kNode,
         "setup reduce properties failed, node name: op!", REDUCE, nullptr},
        // ---- Clip and the other activations
        {"clip without properties", [] { return unary(39); }, kOk, nullptr, CLIP,
         [](zun_nn_node* n) {
             // With no bounds given, the range is open to the limits of float, so clipping changes
             // no finite value. The limits are checked twice, as literals and through
             // numeric_limits, and both spellings must name the same float.
             auto* r = record<zun_nn_clip_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->clip_range().min, -3.4028235e38f);
             EXPECT_EQ(r->clip_range().max, 3.4028235e38f);
             EXPECT_EQ(r->clip_range().min, kLowest);
             EXPECT_EQ(r->clip_range().max, kHighest);
         }},
        {"clip maximum only", [] { return std::move(unary(39).prop_float(1, 6.0f)); }, kOk, nullptr, CLIP,
         [](zun_nn_node* n) {
             // Each bound has its own default, so giving the maximum leaves the minimum open.
             auto* r = record<zun_nn_clip_properties>(n);
             EXPECT_EQ(r->clip_range().min, kLowest);
             EXPECT_EQ(r->clip_range().max, 6.0f);
         }},
        {"clip both", [] { return std::move(unary(39).prop_float(0, -1.0f).prop_float(1, 1.0f)); }, kOk, nullptr, CLIP,
         [](zun_nn_node* n) {
             EXPECT_EQ(record<zun_nn_clip_properties>(n)->clip_range().min, -1.0f);
             EXPECT_EQ(record<zun_nn_clip_properties>(n)->clip_range().max, 1.0f);
         }},
        {"clip minimum as INT32", [] { return std::move(unary(39).prop_int(0, 0)); }, kNode,
         "setup clip properties failed, node name: op!", CLIP, nullptr},
        {"hard swish", [] { return unary(25); }, kOk, nullptr, HSWISH, nullptr},
        {"prelu", [] { return std::move(host_op(32).inputs(2).output()); }, kOk, nullptr, PRELU, nullptr},
        {"relu", [] { return unary(38); }, kOk, nullptr, RELU, nullptr},
        {"sigmoid", [] { return unary(44); }, kOk, nullptr, SIGMOID, nullptr},
        {"tanh", [] { return unary(47); }, kOk, nullptr, TANH, nullptr},
        {"relu ignores its properties", [] { return std::move(unary(38).prop_memhandle(0)); }, kOk, nullptr, RELU,
         nullptr},
        // ---- Softmax
        {"softmax axis and beta", [] { return std::move(unary(45).prop_int(0, 1).prop_float(1, 0.5f)); }, kOk, nullptr,
         SOFTMAX,
         [](zun_nn_node* n) {
             // The values compared exactly in this table, such as 0.5, 5 and 6, have an exact
             // float representation, so no tolerance is needed.
             auto* r = record<zun_nn_softmax_properties>(n);
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->axis(), 1);
             EXPECT_EQ(r->beta(), 0.5f);
         }},
        {"log-softmax", [] { return std::move(unary(26).prop_int(0, 2)); }, kOk, nullptr, LOGSOFTMAX,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_softmax_properties>(n)->axis(), 2); }},
        {"softmax beta as FLOAT16",
         [] { return std::move(unary(45).prop_inline(1, BREM_ADAPTOR_DATATYPE_FLOAT_16, uint16_t{0x3C00})); }, kNode,
         "setup softmax properties failed, node name: op!", SOFTMAX, nullptr},
        // ---- Concatenation, gather, transpose
        {"concat axis", [] { return std::move(host_op(8).inputs(3).output().prop_int(0, 3)); }, kOk, nullptr, CONCAT,
         [](zun_nn_node* n) {
             // The axis is a single value: the next row gives a list of two and is refused. The
             // port count shows that each host input was recorded.
             EXPECT_EQ(record<zun_nn_axis_properties>(n)->axis(), 3);
             EXPECT_EQ(n->port_count(ZUN_NN_PORT_INPUT), 3);
         }},
        {"concat axis list", [] { return std::move(host_op(8).inputs(2).output().prop_ints(0, {1, 2})); }, kNode,
         "setup axis properties failed, node name: op!", CONCAT, nullptr},
        // The indices are INT32: add_node refuses FLOAT32 ones that are not constant.
        {"gather axis", [] { return std::move(host_op(22).input().int32_constant({0, 1}).output().prop_int(0, 1)); },
         kOk, nullptr, GATHER,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_axis_properties>(n)->axis(), 1); }},
        {"transpose order", [] { return std::move(unary(48).prop_ints(0, {0, 3, 1, 2})); }, kOk, nullptr, TRANSPOSE,
         [](zun_nn_node* n) { EXPECT_EQ(record<zun_nn_transpose_properties>(n)->permute_order(), ints({0, 3, 1, 2})); }},
        {"transpose null property array", [] { return std::move(unary(48).prop_ints(0, {0, 1}).null_properties()); },
         kNode, "Invalid properties! node name: op!", TRANSPOSE, nullptr},
        // ---- Matrix multiply, batch normalization
        {"matmul annotations", [] { return std::move(host_op(28).inputs(3).output()); }, kOk, nullptr, MATMUL,
         [](zun_nn_node* n) {
             // Matrix multiplication names its axes from the end, so {-2, -1} means the last two
             // for any rank and is not derived from a shape.
             EXPECT_EQ(annotation(n, 0), ints({-2, -1}));
             EXPECT_EQ(annotation(n, 1), ints({-2, -1}));
             // The optional third input keeps its single axis, as it does for a convolution.
             EXPECT_EQ(annotation(n, 2), ints({0}));
             EXPECT_EQ(annotation(n, 3), ints({-2, -1}));
         }},
        {"batchnorm annotations", [] { return std::move(host_op(6).inputs(5).output()); }, kOk, nullptr, BATCHNORM,
         [](zun_nn_node* n) {
             // Ports 0 to 4 are the five inputs and 5 is the output. The order follows a tensor of
             // four axes; without an output the handler refuses, as the next row shows.
             EXPECT_EQ(annotation(n, 0), ints({0, 3, 1, 2}));
             EXPECT_EQ(annotation(n, 5), ints({0, 3, 1, 2}));
         }},
        {"batchnorm without output", [] { return std::move(host_op(6).inputs(3)); }, kNode,
         "output tensor is null or is not valid shape! node name: op!", BATCHNORM, nullptr},
        // ---- Node only
        {"add", [] { return std::move(host_op(12).inputs(2).output()); }, kOk, nullptr, ELEMENTWISE_ADD, nullptr},
        {"divide", [] { return std::move(host_op(13).inputs(2).output()); }, kOk, nullptr, ELEMENTWISE_DIV, nullptr},
        {"exp", [] { return unary(14); }, kOk, nullptr, EXP, nullptr},
        {"log", [] { return unary(15); }, kOk, nullptr, LOG, nullptr},
        {"maximum 4 inputs", [] { return std::move(host_op(16).inputs(4).output()); }, kOk, nullptr, MAX,
         [](zun_nn_node* n) { EXPECT_EQ(n->port_count(ZUN_NN_PORT_INPUT), 4); }},
        {"minimum", [] { return std::move(host_op(17).inputs(2).output()); }, kOk, nullptr, MIN, nullptr},
        {"multiply", [] { return std::move(host_op(18).inputs(2).output()); }, kOk, nullptr, ELEMENTWISE_MUL, nullptr},
        {"sqrt", [] { return unary(19); }, kOk, nullptr, SQRT, nullptr},
        {"subtract", [] { return std::move(host_op(20).inputs(2).output()); }, kOk, nullptr, ELEMENTWISE_SUB, nullptr},
        {"cast", [] { return unary(7); }, kOk, nullptr, CAST, nullptr},
        {"convert", [] { return std::move(unary(10).prop_bool(0, true).prop_bool(1, true)); }, kOk, nullptr, QUANTIZE,
         nullptr},
        {"gelu", [] { return unary(23); }, kOk, nullptr, GELU, nullptr},
        // add does not validate: no property is fine.
        {"fully connected without property", [] { return std::move(host_op(21).inputs(2).output()); }, kOk, nullptr,
         FULLY_CONNECTED, nullptr},
        {"reshape with shape input",
         [] { return std::move(host_op(40).input().int32_constant({1, 256}).output({1, 256})); }, kOk, nullptr,
         RESHAPE, [](zun_nn_node* n) { EXPECT_EQ(n->port_count(ZUN_NN_PORT_INPUT), 2); }},
    };
    return cases;
}

TEST_F(brem_adaptor_handlers, HandlersBuildTheirNodes) {
    for (const handle_case& c : handle_cases()) {
        SCOPED_TRACE(c.label);
        // Kept as a local for the whole pass because the lookup below uses its name.
        host_op op = c.make();
        std::string log;
        EXPECT_EQ(add(op, &log), c.expected);
        if (c.message != nullptr) {
            EXPECT_TRUE(contains(log, c.message)) << log;
        }
        if (c.expected == kOk) {
            EXPECT_EQ(log, "");
        }
        // Success or not, the node stays in the graph under the op's name.
        zun_nn_node* n = node(op.name());
        // Fatal, because the checks below use the node. It ends the test at this row, and the rows
        // after it do not run.
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->type(), OP_NODE);
        EXPECT_EQ(n->op_type(), c.op_type);
        // A null in the table gives an empty std::function, and calling that would throw.
        if (c.check) {
            // An ASSERT inside the check returns only from the lambda. The failure is recorded,
            // and the loop goes on with the next row.
            c.check(n);
        }
        // A fresh graph per case: names and ids start over.
        ASSERT_EQ(core::deinit(mGraph), kOk);
        // Stored in the fixture's member, so the next add() and finally TearDown() work on the new
        // graph.
        mGraph = core::init("handlers");
        ASSERT_NE(mGraph, nullptr);
    }
}

// A refusal after the node was made leaves the node, its output tensor and
// its recorded ports behind; nothing more.
TEST_F(brem_adaptor_handlers, FailedHandlerLeavesItsNode) {
    // The stride has three values, which the handler discovers only after the node and its output
    // have been made.
    host_op conv = std::move(host_op(9, "conv").inputs(2).output().prop_ints(0, {1, 1, 1}));
    EXPECT_EQ(add(conv), kNode);
    // Exactly one node: the inputs are not constants, so they do not bring nodes of their own.
    ASSERT_EQ(node_count(), 1u);
    zun_nn_node* n = node("conv");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->id(), 0);
    zun_nn_tensor* out = n->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(out, nullptr);
    // The shape is the host's {1, 8, 8, 4} in the host's axis order; the tensor was complete
    // before the refusal.
    EXPECT_EQ(out->shape(), zun_nn_tensor_shape({1, 8, 8, 4}));
    // The next operation takes the next id.
    host_op relu = std::move(host_op(38, "relu").input().output());
    EXPECT_EQ(add(relu), kOk);
    // The refused node keeps id 0, so the next operation gets 1. Ids are not handed out again
    // after a failure.
    EXPECT_EQ(node("relu")->id(), 1);
}

// A constant weight becomes a CONSTANT node named after the tensor, made
// right after the op node and carrying the host's bytes.
TEST_F(brem_adaptor_handlers, ConstantWeightGetsItsOwnNode) {
    // A 1x1 convolution with 2 input and 2 output channels, hence 1 x 1 x 2 x 2 = 4 weight values.
    // Negative ones are included so that a wrong sign or type would be noticed.
    host_op conv = std::move(host_op(9, "conv").input({1, 4, 4, 2}).constant({1, 1, 2, 2}, {1, -2, 3, -4})
                                 .output({1, 4, 4, 2}).prop_ints(0, {1, 1}));
    ASSERT_EQ(add(conv), kOk);
    // add() has already built the records once. This call builds them again from the same
    // descriptions, so the ids and names are those the graph was given.
    const BremAdaptor_OpConfig_t& cfg = conv.config();
    zun_nn_node* weight = node(cfg.inputs[1].name);
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->type(), CONSTANT_NODE);
    zun_nn_tensor* t = weight->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id(), cfg.inputs[1].id);
    // Fatal, since the lines below read four bytes from the storage.
    ASSERT_EQ(t->storage().byte_size, 4u);
    // The tensor's bytes begin at an offset within the storage, so the data pointer alone is not
    // enough.
    const int8_t* bytes = reinterpret_cast<const int8_t*>(t->storage().data + t->storage().byte_offset);
    EXPECT_EQ(std::vector<int8_t>(bytes, bytes + 4), std::vector<int8_t>({1, -2, 3, -4}));
    EXPECT_EQ(node("conv")->id(), 0);
    // The operation comes first with id 0 and its constant second with id 1.
    EXPECT_EQ(weight->id(), 1);
}

// An operation chain connects through generation: the handler's ports are
// recorded under the host ids.
TEST_F(brem_adaptor_handlers, HandlerPortsConnectOnGeneration) {
    host_op in = std::move(host_op(2, "in").output({1, 8, 8, 4}));
    // The id has to be read from the producer before the consumer is built, as it is the only link
    // between the two. The same is done with the pool's output below.
    const uint32_t in_id = in.config().outputs[0].id;
    // Graph inputs are named after their tensor.
    const std::string in_name = in.config().outputs[0].name;
    // A 2x2 kernel with stride 2 halves 8x8: (8 - 2) / 2 + 1 = 4, which gives the output {1, 4, 4,
    // 4}.
    host_op pool = std::move(host_op(30, "pool").input_of(in_id).output({1, 4, 4, 4}).prop_ints(0, {2, 2})
                                 .prop_ints(1, {2, 2}));
    const uint32_t pooled_id = pool.config().outputs[0].id;
    host_op out = std::move(host_op(3, "out").input_of(pooled_id, {1, 4, 4, 4}));

    // The whole chain is logged in one capture, so an error in any step shows up in the empty-log
    // check. core::add_node() is called directly because add() would start a second capture inside
    // this one.
    const std::string log = captured([&] {
        EXPECT_EQ(core::add_node(mGraph, &in.config()), kOk);
        EXPECT_EQ(core::add_node(mGraph, &pool.config()), kOk);
        EXPECT_EQ(core::add_node(mGraph, &out.config()), kOk);
        // Comes after the last operation: the edges are made here from the recorded ids, so a
        // tensor whose producer or reader was not yet added could not be connected.
        EXPECT_EQ(core::generate_zun(mGraph), kOk);
    });
    EXPECT_EQ(log, "");
    zun_nn_node* p = node("pool");
    ASSERT_NE(p, nullptr);
    zun_nn_node* source = node(in_name);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(p->parents(0), zun_nn_node_list({source}));
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(p->children(0).size(), 1u);
    EXPECT_EQ(p->children(0)[0]->type(), OUTPUT_NODE);
    // Both ends of the edge must hold the very same tensor object. Two equal tensors would not be
    // enough, since a change made at one end would not reach the other.
    EXPECT_EQ(p->get_tensor(ZUN_NN_PORT_INPUT, 0), source->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    // The relative path leads into the fixture's own directory, so the file cannot be left over
    // from another run.
    EXPECT_TRUE(std::filesystem::exists("handlers_parsed.zun"));
}

// A tensor held by a memory handle is refused before anything reaches the
// graph, naming the tensor.
TEST_F(brem_adaptor_handlers, MemoryHandleTensorAddsNothing) {
    host_op relu = std::move(host_op(38, "relu").memhandle_input().output());
    // Copied into a string, so the comparison does not depend on the record, which the next
    // config() call rebuilds.
    const std::string tensor = relu.config().inputs[0].name;
    const std::string log = captured([&] { EXPECT_EQ(core::add_node(mGraph, &relu.config()), kNode); });
    EXPECT_TRUE(contains(log, "ERROR: Storage type is BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE, not support now\n")) << log;
    EXPECT_TRUE(contains(log, "node relu (RELU) refused: tensor " + tensor + " is held by a memory handle")) << log;
    // This refusal comes before the node is made, unlike that of a bad stride, which leaves one
    // node behind. The generation test below uses the same difference.
    EXPECT_EQ(node_count(), 0u);
}

// An id some operation reads and none produces is named with its reader;
// the graph does not count as generated.
TEST_F(brem_adaptor_handlers, GenerateNamesAnIdNobodyProduces) {
    // 77 lies below the first id the counter gives out, so no operation here can produce it.
    host_op relu = std::move(host_op(38, "relu").input_of(77).output());
    host_op out = std::move(host_op(3, "out").input_of(relu.config().outputs[0].id));
    std::string log = captured([&] {
        // Adding succeeds although the id has no producer. At this point it may still come from a
        // later operation, and only generation can tell.
        EXPECT_EQ(core::add_node(mGraph, &relu.config()), kOk);
        EXPECT_EQ(core::add_node(mGraph, &out.config()), kOk);
    });
    // The text from the adding steps is overwritten, so the checks below concern generation alone.
    log = captured([&] { EXPECT_EQ(core::generate_zun(mGraph), BREM_ADAPTOR_ERROR_EDGE); });
    EXPECT_TRUE(contains(log, "ERROR: the edge from port is empty or to port is empty\n")) << log;
    EXPECT_TRUE(contains(log, "ERROR: tensor id 77 is read by relu but no operation produces it\n")) << log;
    EXPECT_FALSE(core::generated(mGraph));
}

// The nodes a refused operation left behind keep generate from succeeding,
// even where every edge connects; a refusal that left nothing does not.
TEST_F(brem_adaptor_handlers, GenerateRefusesAGraphHoldingARefusedNode) {
    // The same graph twice, with a refused operation that leaves its node behind and with one that
    // leaves nothing. Only the first may keep generation from succeeding.
    for (bool leaves_node : {true, false}) {
        SCOPED_TRACE(leaves_node);
        host_op in = std::move(host_op(2, "in").output());
        // Two operations read this one id, the refused convolution and the relu, so the source has
        // two readers where the refused node stays.
        const uint32_t in_id = in.config().outputs[0].id;
        // A three-value stride is refused after the node (with its constant
        // weight and its output) was made; a memory-handle tensor before.
        host_op refused = leaves_node ? std::move(host_op(9, "conv").input_of(in_id).constant({1, 1, 4, 4},
                                                                                             std::vector<int8_t>(16, 1))
                                                      .output()
                                                      .prop_ints(0, {1, 1, 1}))
                                      : std::move(host_op(38, "conv").memhandle_input().output());
        // Reads the output of the refused operation, so that this output has a reader and its edge
        // is complete in the first pass.
        host_op refused_out = std::move(host_op(3, "out_conv").input_of(refused.config().outputs[0].id));
        host_op relu = std::move(host_op(38, "relu").input_of(in_id).output());
        host_op out = std::move(host_op(3, "out").input_of(relu.config().outputs[0].id));
        std::string log = captured([&] {
            EXPECT_EQ(core::add_node(mGraph, &in.config()), kOk);
            // Both kinds of refusal return the same status, so the caller cannot tell from it
            // whether a node was left in the graph.
            EXPECT_EQ(core::add_node(mGraph, &refused.config()), kNode);
            // Where nothing was left behind, the refused output has no producer. Adding its reader
            // would then make generation fail over an unknown id, and not show what this pass is
            // about.
            if (leaves_node) {
                EXPECT_EQ(core::add_node(mGraph, &refused_out.config()), kOk);
            }
            // This branch from input to output is complete by itself, so the second pass has a
            // valid graph to generate.
            EXPECT_EQ(core::add_node(mGraph, &relu.config()), kOk);
            EXPECT_EQ(core::add_node(mGraph, &out.config()), kOk);
        });
        // The first pass expects the edge status although no edge is open; the log decides what it
        // really means.
        log = captured([&] { EXPECT_EQ(core::generate_zun(mGraph), leaves_node ? BREM_ADAPTOR_ERROR_EDGE : kOk); });
        // Rules out the other cause of that status. Without this check the first pass could
        // succeed merely because an edge was missing.
        EXPECT_FALSE(contains(log, "the edge from port is empty")) << log;
        EXPECT_EQ(contains(log, "ERROR: add_node refused node conv, and what it made stays in the graph"), leaves_node)
            << log;
        // The graph counts as generated only after success, so the flag must agree with the status
        // in both passes.
        EXPECT_EQ(core::generated(mGraph), !leaves_node);
        ASSERT_EQ(core::deinit(mGraph), kOk);
        // The second pass reuses the same operation names and must not see the node the first one
        // left behind.
        mGraph = core::init("handlers");
        ASSERT_NE(mGraph, nullptr);
    }
}

}  // namespace
