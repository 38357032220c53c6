/*
 * Lowers a gather node with a data tensor and integer indices to one layer. do_process checks the
 * ports, drops the results of an earlier run, makes the two input records, builds the layer and
 * registers the output record last. get_ixo_tensors reports the records that this run stored, so
 * it depends on processing having succeeded.
 */
#include "lowering/targets/zun_nn_target_ixo_gather.h"

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int kGatherInputs = 2;

bool integer_indices(const zun_nn_tensor& indices) {
    return indices.get_data_type() == ZUN_NN_INT64 || indices.get_data_type() == ZUN_NN_INT32;
}

}  // namespace

zun_nn_target_ixo_gather::zun_nn_target_ixo_gather(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_gather::~zun_nn_target_ixo_gather() { cleanup(); }

int zun_nn_target_ixo_gather::generate_code(std::ostream& stream) { return write_layer(stream); }

int zun_nn_target_ixo_gather::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_operand_records(list, kinds, mInputs));
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutput);
}

void zun_nn_target_ixo_gather::cleanup() {
    zun_nn_target_ixo::cleanup();
    mInputs.clear();
    mOutput = nullptr;
}

int zun_nn_target_ixo_gather::do_process() {
    const zun_nn_tensor* data = input_tensor(0);
    const zun_nn_tensor* indices = input_tensor(1);
    if (get_node().port_count(ZUN_NN_PORT_INPUT) != kGatherInputs || data == nullptr || indices == nullptr ||
        output_tensor(0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Comes after the port checks, so a node that fails those keeps its earlier layer and records.
    // A failure further down leaves the earlier ones gone.
    cleanup();
    ixo_tensor* data_record = create_hw_tensor(data);
    if (!integer_indices(*indices)) {
        zun_nn_logging::error("ERROR: indices tensor has to be int64/int32");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ixo_tensor* indices_record = create_hw_tensor(indices);
    if (data_record == nullptr || indices_record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mInputs = {data_record, indices_record};
    ZUN_RETURN_IF_ERROR(build_layer());
    const int added = add_new_record(output_tensor(0), nullptr, mOutput);
    // A missing record outranks the registration's status. When the record exists, a refusal is
    // passed on while the layer and the records stay in place until the next cleanup.
    return mOutput == nullptr ? ZUN_NN_ERR_FAILED : added;
}

int zun_nn_target_ixo_gather::build_layer() {
    const auto* axis = dynamic_cast<const zun_nn_axis_properties*>(get_node().properties());
    if (axis == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_gather_layer* layer = create_layer<ixo_gather_layer>();
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->axis = axis->axis();
    // Compares ranks, not shapes. Data of rank 3 with indices of rank 1 gives an output of rank 3
    // and the flag 1; a scalar index drops the axis, giving rank 2 and the flag 0. Both tensors
    // are used without a null check because do_process has tested them.
    layer->same_rank = input_tensor(0)->rank() == output_tensor(0)->rank() ? 1 : 0;
    return fill_layer_header(layer->header, IXO_OP_GATHER);
}
