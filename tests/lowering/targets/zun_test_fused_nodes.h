#ifndef ZUN_TEST_FUSED_NODES_H
#define ZUN_TEST_FUSED_NODES_H

// A fused node from the node factory, in a small graph as the super-node
// transforms leave it, for the fused lowering targets. A fused convolution,
// transposed convolution, GEMM or element-wise node:
//
//   in(1) -> fused(5) input 0      w(2) constant -> fused input 1
//   bias(3) constant -> input 2    pp(4) constant -> input 3
//   fused -> out(6)
//
// where "w" is the second operand (the weight of convolutions and GEMMs);
// the first operand can come from a constant node and the second from a
// second graph input instead. A fused pooling has no "w": bias and pp feed
// its inputs 1 and 2. Bias and post-processing are optional. The
// accumulator (input 4, of a pooling input 3), im2col (input 5) and update
// (input 6) buffers, when asked for, are tensors put straight on the fused
// node's ports. Tensor ids (the lowering mapper's key): input 11, weight 12,
// bias 13, post-processing 14, output 15, output32 16, im2col 17, update 18.
// Constants hold zero-filled data.
//
// Quantization: INT8 input, weight and output at scale 1 (offset 0), INT32
// bias and post-processing (2 values per output channel, shape entry 1 of
// the output) at scale 1, so the post-processing record's unit scales give
// unit ratios; an INT16, INT32 or FLOAT32 output takes TF16, TF32 or no
// quantization. Every port holding a tensor has the default annotation of
// its rank. A convolution record has the given stride, dilations (1, 1),
// explicit pads ((1, 1), (1, 1)) and group 1; a pooling record the given
// kernel and stride, dilations (1, 1) and explicit zero pads ((0, 0),
// (0, 0)); every record the default post-processing. The node has the given
// original operator and, in its target annotation, implementation.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_shape.h"
#include "lowering/records/ixo_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "lowering/zun_nn_target_registry.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

struct zun_test_fused_desc {
    zun_nn_op_type op = FUSED_CONVOLUTION;
    zun_nn_tensor_shape input{1, 4, 6, 6};
    zun_nn_tensor_shape weight{8, 4, 3, 3};
    zun_nn_tensor_shape output{1, 8, 6, 6};
    zun_nn_data_type output_type = ZUN_NN_INT8;
    zun_nn_tensor_shape stride{1, 1};
    zun_nn_tensor_shape kernel{2, 2};  // pooling only
    bool input_const = false;          // the first operand comes from a constant node
    bool weight_const = true;          // the second operand from a constant node, else a graph input
    zun_nn_op_type original_op = CONV2D;
    bool bias = true;
    bool pp = true;
    bool output32 = false;
    bool im2col = false;
    bool update = false;
    uint32_t implementation = 5;  // offloaded
};

struct zun_test_fused {
    zun_test_graph graph;  // null graph when anything could not be made
    zun_nn_node* node = nullptr;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* bias = nullptr;
    zun_nn_tensor* pp = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_tensor* output32 = nullptr;
    zun_nn_tensor* im2col = nullptr;
    zun_nn_tensor* update = nullptr;

    explicit operator bool() const { return static_cast<bool>(graph) && node != nullptr; }
    // The node's records (the fused records derive from the operator's
    // record and the post-processing one).
    zun_nn_conv_properties& conv() const;
    zun_nn_pool_properties& pool() const;
    zun_nn_postprocess_properties& post() const;
    zun_nn_target_info_ixo& info() const;
};

zun_test_fused zun_test_make_fused(const zun_test_fused_desc& desc = zun_test_fused_desc());

// Registers the records of the fused node's operands that graph inputs
// produce, as the graph inputs' own targets do (the producers run first); the
// first non-zero status.
int zun_test_map_fused_input(const zun_test_fused& fused, zun_test_lowering& env);

// The records the mapper holds for the named tensors of the fused node
// ("input", "weight", "bias", "pp", "output", "output32", "im2col",
// "update"); "" (or a name without tensor) stands for an empty slot.
std::vector<ixo_tensor*> zun_test_fused_records(const zun_test_fused& fused, const zun_test_lowering& env,
                                                const std::vector<std::string>& names);

// One case of a fused target's process: how the node differs from the
// fixture's desc, what process gives, the line it logs ("": nothing at all,
// info level included), the slots get_ixo_tensors(13) reports (by tensor
// name, as zun_test_fused_records) and whether a layer record results.
struct zun_test_fused_case {
    const char* name;
    std::function<void(zun_test_fused_desc&)> desc;
    std::function<void(zun_test_fused&)> edit;
    int status;
    const char* message;
    std::vector<std::string> inputs;
    bool layer;
};

inline void PrintTo(const zun_test_fused_case& c, std::ostream* os) { *os << c.name; }

// A case that also names the slots get_ixo_tensors(2) reports.
struct zun_test_fused_io_case {
    zun_test_fused_case base;
    std::vector<std::string> outputs;
};

inline void PrintTo(const zun_test_fused_io_case& c, std::ostream* os) { *os << c.base.name; }

// The desc or node of a case that changes neither.
inline void zun_test_keep_desc(zun_test_fused_desc&) {}
inline void zun_test_keep_node(zun_test_fused&) {}

// A fused node lowered by its Target in a fixed-point model, the records of
// the operands that graph inputs produce registered first and the target at
// execution index 3.
template <class Target>
class zun_test_fused_target : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(env.compiler.set_property(IXO_TARGET_MODEL_TYPE, 1), ZUN_NN_SUCCESS); }

    void build(const zun_test_fused_desc& desc) {
        fused = zun_test_make_fused(desc);
        ASSERT_TRUE(fused);
        ASSERT_EQ(zun_test_map_fused_input(fused, env), ZUN_NN_SUCCESS);
        target = env.make_target<Target>(*fused.node, 3);
    }
    std::vector<ixo_tensor*> listed(uint32_t kinds) const {
        std::vector<ixo_tensor*> list;
        EXPECT_EQ(target->get_ixo_tensors(list, kinds), ZUN_NN_SUCCESS);
        return list;
    }
    std::vector<ixo_tensor*> named(const std::vector<std::string>& names) const {
        return zun_test_fused_records(fused, env, names);
    }
    // What generate_code writes, which must succeed.
    std::string code() const {
        std::ostringstream stream;
        EXPECT_EQ(target->generate_code(stream), ZUN_NN_SUCCESS);
        return stream.str();
    }
    // Builds the case's node from `desc`, processes it and checks the case.
    void check_case(const zun_test_fused_case& c, zun_test_fused_desc desc) {
        c.desc(desc);
        build(desc);
        c.edit(fused);
        int status = -1;
        const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = target->process(); });
        EXPECT_EQ(status, c.status);
        if (std::string(c.message).empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(zun_test::has_text(log, c.message)) << log;
        }
        EXPECT_EQ(listed(IXO_TENSOR_KINDS_LAYER_INPUTS), named(c.inputs));
        EXPECT_EQ(target->get_ixo_layer() != nullptr, c.layer);
    }
    void check_io_case(const zun_test_fused_io_case& c, const zun_test_fused_desc& desc) {
        check_case(c.base, desc);
        EXPECT_EQ(listed(IXO_TENSOR_KIND_OUTPUT), named(c.outputs));
    }

    // A record for the tensor registered as another target would have done
    // before this one runs (null when it cannot be made or registered).
    ixo_tensor* registered_elsewhere(const zun_nn_tensor* tensor) {
        ixo_tensor* record = target->create_ixo_tensor(tensor, target->get_ixo_tensor_flag(*tensor), nullptr);
        EXPECT_NE(record, nullptr);
        EXPECT_EQ(env.mapper.add(tensor, record), ZUN_NN_SUCCESS);
        return record;
    }

    // ---- what every fused target does alike ----

    // Before any process: no layer record, so generate_code gives 5 and
    // writes nothing; code generation is still possible in principle.
    void expect_nothing_to_write() const {
        std::ostringstream stream;
        EXPECT_EQ(target->generate_code(stream), ZUN_NN_ERR_INVALID);
        EXPECT_TRUE(stream.str().empty());
        EXPECT_EQ(target->get_ixo_layer(), nullptr);
        EXPECT_TRUE(target->can_generate_code());
    }
    // After a successful process, cleanup frees the layer and empties the
    // list (only the cleared output slot is reported), while the mapper
    // keeps the named tensor's record.
    void expect_cleanup_frees_the_layer_only(const std::string& kept) {
        ASSERT_EQ(target->process(), ZUN_NN_SUCCESS);
        EXPECT_EQ(target->cleanup(), ZUN_NN_SUCCESS);
        EXPECT_EQ(target->get_ixo_layer(), nullptr);
        EXPECT_EQ(listed(15), std::vector<ixo_tensor*>{nullptr});
        EXPECT_NE(named({kept})[0], nullptr);
    }
    // The registry's creator for `op` makes a Made on the fused node.
    template <class Made>
    void expect_registry_makes(zun_nn_op_type op) {
        const zun_nn_target_creator create = zun_nn_find_target_creator(op);
        ASSERT_NE(create, nullptr);
        std::unique_ptr<zun_nn_target_ixo> made = create(*fused.node, env.compiler);
        ASSERT_NE(made, nullptr);
        const zun_nn_target_ixo& ref = *made;
        EXPECT_EQ(typeid(ref), typeid(Made));
    }

    zun_test_lowering env;
    zun_test_fused fused;
    std::unique_ptr<Target> target;
};

#endif
