#ifndef ZUN_NN_NODE_SLICE_DYNAMIC_H
#define ZUN_NN_NODE_SLICE_DYNAMIC_H

#include <cstdint>
#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_shape.h"

// SLICE_DYNAMIC: a slice whose box arrives as constant one-dimensional input
// tensors, all of the begins input's element type (INT64 or INT32):
// input 0 data, 1 begins, 2 ends, 3 axes (optional), 4 strides (optional).
// Inputs 1 to 4 are flagged optional; ports keep their default names and ids.
// Operator ports: inputs 0 to 4, then output 0. No record.
//
// The box is normalised as SLICE does (zun_nn_node_slice::normalize_entry,
// with the sentinels of the element type) and the normalised begins and ends
// are written back into the begins and ends tensors (into copies of their own
// when other consumers read them too), so that every later reader sees plain
// indices. An end meaning "before index 0" is written as -(dim + 1).
class zun_nn_node_slice_dynamic : public zun_nn_node_base {
public:
    zun_nn_node_slice_dynamic();
    ~zun_nn_node_slice_dynamic() override;

    // Registers the ports and operator ports; no record; 0.
    int init() override;

    // Reads and normalises the box (every call), then sets the output shape
    // while it is not known. 5 for a missing data, begins, ends or output
    // tensor, a begins type other than INT64 and INT32, or what
    // get_slice_properties refuses; 7 (with "Dynamic attribute inputs for
    // slice is unsupported") while a connected parameter input is not
    // constant, and 7 while the data shape is unknown.
    int infer_shape(bool& changed) override;

    // Reads the box as infer_shape does and folds the data through the
    // reference slice kernel; the kernel's status unchanged.
    int forward(bool& done) override;

    // Appends the normalised box to the four lists (callers pass them empty),
    // for parameters of element type T (int64_t or int32_t; the axes and
    // strides inputs are read at T's width too). Without an axes input the
    // axes are 0 .. n-1, without a strides input n 1s (n = element count of
    // the begins input). 5 for a missing begins or ends input, element counts
    // that differ from the axes list or from each other, parameters without
    // data, or an entry that zun_nn_node_slice::normalize_entry refuses; an
    // accessor binding's status unchanged. Nothing is appended and no tensor
    // is rewritten on failure.
    template <typename T>
    int get_slice_properties(std::vector<int>& begins, std::vector<int>& ends, std::vector<int>& axes,
                             std::vector<int>& strides, const zun_nn_tensor_shape& input_shape);

    // Output shape = input shape with each listed axis cut to its entry's
    // output extent (zun_nn_node_slice::output_extent), given normalised
    // lists; written to `output_shape` and to the output tensor, whose shape
    // is then marked valid. 5 (nothing written) for a null output, lists of
    // different lengths, an axis outside the rank or a zero stride.
    int update_output_shape(const std::vector<int>& begins, const std::vector<int>& ends,
                            const std::vector<int>& axes, const std::vector<int>& strides,
                            const zun_nn_tensor_shape& input_shape, zun_nn_tensor_shape& output_shape,
                            zun_nn_tensor* output);

private:
    // The data and output tensors: 5 unless data, begins, ends and output
    // are there; then 7 with the message while a connected parameter input
    // is not constant.
    int operands(zun_nn_tensor*& data, zun_nn_tensor*& output) const;
    // get_slice_properties at the begins input's element type; 5 for others.
    int read_box(std::vector<int>& begins, std::vector<int>& ends, std::vector<int>& axes,
                 std::vector<int>& strides, const zun_nn_tensor_shape& input_shape);
    // Writes `values` into the parameter tensor on `index` where they differ.
    template <typename T>
    int write_back(int index, const std::vector<T>& values);

    zun_nn_port_base mInput;
    zun_nn_port_base mBegins;
    zun_nn_port_base mEnds;
    zun_nn_port_base mAxes;
    zun_nn_port_base mStrides;
    zun_nn_port_base mOutput;
};

extern template int zun_nn_node_slice_dynamic::get_slice_properties<int64_t>(std::vector<int>&, std::vector<int>&,
                                                                             std::vector<int>&, std::vector<int>&,
                                                                             const zun_nn_tensor_shape&);
extern template int zun_nn_node_slice_dynamic::get_slice_properties<int32_t>(std::vector<int>&, std::vector<int>&,
                                                                             std::vector<int>&, std::vector<int>&,
                                                                             const zun_nn_tensor_shape&);

#endif
