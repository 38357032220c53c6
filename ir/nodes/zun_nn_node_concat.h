#ifndef ZUN_NN_NODE_CONCAT_H
#define ZUN_NN_NODE_CONCAT_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor.h"

// CONCAT: joins its inputs along one axis. The input count is chosen at
// construction (a negative count gives none); every port keeps its default
// name and id; no operator ports. Record: zun_nn_axis_properties (axis 0).
class zun_nn_node_concat : public zun_nn_node_base {
public:
    explicit zun_nn_node_concat(int count);
    ~zun_nn_node_concat() override;

    // Registers the inputs in order, then the output; attaches a default
    // axis record; 0.
    int init() override;

    // Output = the last input's shape with the axis extent replaced by the
    // sum of every input's extent there (other extents are not compared).
    // The axis is taken against the last input's rank and written back
    // non-negative, also when the output is already known.
    //  - 5: fewer than two inputs, a missing tensor or record, an axis
    //    outside the rank, an input without that axis, or a sum that does
    //    not fit an extent;
    //  - 7: an input shape not known yet.
    int infer_shape(bool& changed) override;

    // Folds through setup_output<T> for input 0's data type (FLOAT32, the
    // unsigned and signed 8-, 16-, 32- and 64-bit integers); 2 for any other
    // type, 5 for a missing tensor or inputs of different ranks.
    int forward(bool& done) override;

    // Copies the inputs, one after the other along the record's axis, into
    // `output` (given fresh storage and the default layout). Every input
    // must have the output's rank and fit inside it; 5 otherwise, for a
    // missing record, an axis outside the rank or an input without data
    // (checked before anything is written). Binding statuses are returned
    // unchanged. The output is marked constant only on success.
    // Instances: float, uint8/16/32/64 and int8/16/32/64 elements.
    template <typename T>
    int setup_output(const std::vector<zun_nn_tensor*>& inputs, zun_nn_tensor* output);

private:
    std::vector<zun_nn_port_base> mInputs;
    zun_nn_port_base mOutput;
};

extern template int zun_nn_node_concat::setup_output<float>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<unsigned char>(const std::vector<zun_nn_tensor*>&,
                                                                    zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<unsigned short>(const std::vector<zun_nn_tensor*>&,
                                                                     zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<unsigned int>(const std::vector<zun_nn_tensor*>&,
                                                                   zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<unsigned long>(const std::vector<zun_nn_tensor*>&,
                                                                    zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<signed char>(const std::vector<zun_nn_tensor*>&,
                                                                  zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<short>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<int>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);
extern template int zun_nn_node_concat::setup_output<long>(const std::vector<zun_nn_tensor*>&, zun_nn_tensor*);

#endif
