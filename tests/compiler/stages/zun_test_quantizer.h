#ifndef ZUN_TEST_QUANTIZER_H
#define ZUN_TEST_QUANTIZER_H

// The legacy quantizer on small test-built graphs: a quantizer whose edge
// table the tests read and fill, a fixture holding it with its compiler, and
// helpers that give tensors types, records and data.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_quantizer_ixo.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"

// Short names for the data types the rows are written in.
namespace zun_test_dt {
constexpr zun_nn_data_type I8 = ZUN_NN_INT8;
constexpr zun_nn_data_type I16 = ZUN_NN_INT16;
constexpr zun_nn_data_type I32 = ZUN_NN_INT32;
constexpr zun_nn_data_type U8 = ZUN_NN_UINT8;
constexpr zun_nn_data_type F32 = ZUN_NN_FLOAT32;
constexpr zun_nn_data_type UNSET = ZUN_NN_DATA_TYPE_NOT_SET;
}  // namespace zun_test_dt

// Opens the edge table to the tests.
class zun_test_quantizer : public zun_nn_compiler_quantizer_ixo {
public:
    using zun_nn_compiler_quantizer_ixo::zun_nn_compiler_quantizer_ixo;
    using zun_nn_compiler_quantizer_ixo::edge_dt;

    const edge_table& table() const { return mEdgeTable; }
};

// The edge from output port `output_index` of `from` to input port
// `input_index` of `to`.
inline zun_nn_port_pair zun_test_edge(const zun_test_graph& g, const char* from, int output_index, const char* to,
                                      int input_index) {
    return {g[from]->get_port(ZUN_NN_PORT_OUTPUT, output_index), g[to]->get_port(ZUN_NN_PORT_INPUT, input_index)};
}

// The tensor on output port `index` of the named node.
inline zun_nn_tensor* zun_test_output(const zun_test_graph& g, const char* node, int index = 0) {
    return g[node]->get_tensor(ZUN_NN_PORT_OUTPUT, index);
}

// The tensor becomes `type` with record `quant`.
inline void zun_test_set_quant(zun_nn_tensor& tensor, zun_nn_data_type type, const zun_nn_quant& quant) {
    tensor.set_data_type(type);
    tensor.quantization() = quant;
}

// (type, scale) records as the quantizer builds them: offset 0, signed, not
// symmetric.
inline zun_nn_quant zun_test_scaled(zun_nn_quant_type type, float scale) {
    return zun_nn_quant(type, scale, 0, true, false);
}

// The tensor becomes FLOAT32 [n] holding `values` (owned storage).
inline bool zun_test_give_floats(zun_nn_tensor& tensor, const std::vector<float>& values) {
    tensor.set_data_type(ZUN_NN_FLOAT32);
    tensor.shape() = {static_cast<int>(values.size())};
    tensor.storage().layout.set_default(1);
    return tensor.alloc_storage() == ZUN_NN_SUCCESS && zun_test::write_raw(tensor, values);
}

// A compiler for the properties (its pipeline is never built) and a
// quantizer on it, initialised; IXO_TARGET_MODEL_TYPE is 2 (mixed), the
// value the float pipeline runs the quantizer with.
class zun_test_quantizer_fixture : public ::testing::Test {
protected:
    void SetUp() override { make_quantizer(""); }

    void make_quantizer(const std::string& path) {
        compiler.set_property(IXO_TARGET_MODEL_TYPE, 2);
        quantizer = std::make_unique<zun_test_quantizer>(compiler, path);
        ASSERT_EQ(quantizer->init(), ZUN_NN_SUCCESS);
    }

    // The quantizer's traversal of the graph: op and input nodes, depth first.
    std::unique_ptr<zun_nn_graph_traverser_dftop> traverse(const zun_test_graph& g) {
        auto traverser =
            std::make_unique<zun_nn_graph_traverser_dftop>(*g.graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT);
        EXPECT_EQ(traverser->init(), ZUN_NN_SUCCESS);
        return traverser;
    }

    zun_nn_compiler_ixo compiler;
    std::unique_ptr<zun_test_quantizer> quantizer;
};

#endif
