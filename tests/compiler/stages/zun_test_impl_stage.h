#ifndef ZUN_TEST_IMPL_STAGE_H
#define ZUN_TEST_IMPL_STAGE_H

// Test-only stand-ins for what the implementation stage asks outside itself:
// an offload checker answering from a table by node name
// (tests/common/zun_test_offload_table.h), and the two
// region-of-interest tests of the memory-op transforms (built elsewhere)
// answering from name sets. A stage subclass puts the checker in place and
// exposes version and checker. Graph builders give the rules' nodes the
// records, weights and annotations shape inference would have left.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_graph_ixo_impl.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_offload_table.h"
#include "tests/compiler/stages/zun_test_stages.h"

// The region-of-interest tests: a concatenation accepts the producers named
// in `concat_writers`; a slice is read in place by the consumer when
// "<slice>><consumer>" is in `slice_readers`.
struct zun_test_roi_answers {
    static std::set<std::string>& concat_writers() {
        static std::set<std::string> names;
        return names;
    }
    static std::set<std::string>& slice_readers() {
        static std::set<std::string> names;
        return names;
    }
    static void reset() {
        concat_writers().clear();
        slice_readers().clear();
    }
    static bool concat(const zun_nn_node& producer) { return concat_writers().count(producer.name()) != 0; }
    static bool slice(const zun_nn_node& slice, const zun_nn_node& consumer) {
        return slice_readers().count(slice.name() + ">" + consumer.name()) != 0;
    }
    static zun_nn_compiler_graph_ixo_impl::roi_tests tests() { return {concat, slice}; }
};

// The stage with the test's checker in place of the one it would make.
class zun_test_impl_stage : public zun_nn_compiler_graph_ixo_impl {
public:
    explicit zun_test_impl_stage(zun_nn_compiler_internal& compiler)
        : zun_nn_compiler_graph_ixo_impl(compiler, zun_test_roi_answers::tests()) {}

    zun_test_offload_table& use_table() {
        auto table = std::make_unique<zun_test_offload_table>();
        zun_test_offload_table& raw = *table;
        mOffload = std::move(table);
        return raw;
    }
    // For calling a rule without compile.
    void set_version(uint32_t version) { mVersion = version; }
    const vorn_offload* checker() const { return mOffload.get(); }
};

namespace zun_test_impl {

// A convolution's window and operands, as shape inference leaves them.
struct conv_desc {
    zun_nn_tensor_shape input{1, 4, 6, 6};
    zun_nn_tensor_shape weight{8, 4, 3, 3};  // empty: no weight
    std::vector<int> stride{1, 1};
    std::vector<int> dilation{1, 1};
    int group = 1;
};

inline conv_desc kernel(int kh, int kw) {
    conv_desc desc;
    desc.weight = {8, 4, kh, kw};
    return desc;
}

// Adds the op node `name` (id `id`, INT8 output `output`) and, for a node
// with a convolution record, the INT8 constant "<name>_w" (id id + 100) of
// `desc.weight` on its input 1 and the record's window; input 0 is joined
// later. Null when anything cannot be made.
inline zun_nn_node* add_windowed(zun_test_graph& g, const std::string& name, int32_t id, zun_nn_op_type op,
                                 const conv_desc& desc, const zun_nn_tensor_shape& output) {
    zun_nn_node* node = zun_test_add_op(g, name, id, op, {output, ZUN_NN_INT8});
    if (node == nullptr) {
        return nullptr;
    }
    auto* record = dynamic_cast<zun_nn_conv_properties*>(node->properties());
    if (record != nullptr) {
        record->stride() = desc.stride;
        record->dilation() = desc.dilation;
        record->group() = desc.group;
    }
    if (record != nullptr && !desc.weight.empty()) {
        const std::string weight = name + "_w";
        if (zun_test_add_node(g, weight, id + 100, CONSTANT_NODE) == nullptr ||
            zun_test_set_output(g, weight, 0, {desc.weight, ZUN_NN_INT8}) == nullptr ||
            zun_test_connect(g, weight, 0, name, 1) != ZUN_NN_SUCCESS) {
            return nullptr;
        }
    }
    return node;
}

// in(0) -> n(1) -> out(2), n of `op` with `desc`'s operands and window; every
// port of n annotated by default. A null graph when anything cannot be made.
inline zun_test_graph single_node(zun_nn_op_type op, const conv_desc& desc = conv_desc()) {
    zun_test_graph g = zun_test_kit_graph("single");
    if (zun_test_add_input(g, "in", 0, {desc.input, ZUN_NN_INT8}) == nullptr ||
        add_windowed(g, "n", 1, op, desc, {1, 8}) == nullptr || zun_test_add_output(g, "out", 2) == nullptr ||
        zun_test_link(g, {"in", "n", "out"}) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    zun_test_stages::annotate(*g["n"]);
    return g;
}

}  // namespace zun_test_impl

#endif
