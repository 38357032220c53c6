#ifndef ZUN_NN_NODE_GATHER_H
#define ZUN_NN_NODE_GATHER_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor.h"

// GATHER: picks slices of the data along one axis by an indices tensor.
// Ports keep their default names and ids: input 0 data, input 1 indices,
// output 0; no operator ports. Record: zun_nn_axis_properties.
class zun_nn_node_gather : public zun_nn_node_base {
public:
    zun_nn_node_gather();
    ~zun_nn_node_gather() override;

    // Registers the ports and attaches a default axis record; 0.
    int init() override;

    // The axis is checked against the data's current rank r (-r <= a < r,
    // else 5) and written back non-negative. A constant INT32 / INT64
    // indices tensor with elements has its negative indices made
    // non-negative in place (index + data extent at the axis; on a copy of
    // its own when other consumers read it too); other index types give 2.
    // Once the data shape is known, an index outside -extent .. extent - 1
    // is refused (5, a line naming node, index and extent).
    // Both steps run on every call. Output = data extents before the axis,
    // the whole indices shape, data extents after the axis.
    // 5 also for a missing tensor or record, or an output beyond 32-bit
    // counts; 7 while the data or indices shape is unknown.
    int infer_shape(bool& changed) override;

    // Folds FLOAT32 data through setup_output<float> and INT64 data through
    // setup_output<long>; the output takes the data's type. 2 for any other
    // data type, 5 for a missing tensor; statuses of setup_output unchanged.
    int forward(bool& done) override;

    // output[o] = data[d] with d = o's coordinates before the axis, the index
    // found at o's next q coordinates (q = indices rank; a scalar index for
    // q = 0), then o's remaining coordinates. The output gets fresh storage
    // and the default layout, and is marked constant on success.
    // 5 for a missing tensor or record, an axis outside the data's rank, an
    // output rank other than r - 1 + q, or an index outside 0 .. extent-1;
    // 2 for indices that are neither INT32 nor INT64; binding and allocation
    // statuses unchanged. Instances: float, long (INT64).
    template <typename T>
    int setup_output(zun_nn_tensor* data, zun_nn_tensor* indices, zun_nn_tensor* output);

private:
    zun_nn_port_base mData;
    zun_nn_port_base mIndices;
    zun_nn_port_base mOutput;
};

extern template int zun_nn_node_gather::setup_output<float>(zun_nn_tensor*, zun_nn_tensor*, zun_nn_tensor*);
extern template int zun_nn_node_gather::setup_output<long>(zun_nn_tensor*, zun_nn_tensor*, zun_nn_tensor*);

#endif
