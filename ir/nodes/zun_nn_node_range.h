#ifndef ZUN_NN_NODE_RANGE_H
#define ZUN_NN_NODE_RANGE_H

#include <cstdint>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// RANGE: the 1-D sequence start, start + delta, ... up to limit, from three
// constant one-element inputs (start, limit, delta: inputs 0, 1, 2, default
// names, not optional) of FLOAT32 or INT64 data. The output's extent depends
// on the values, so shape inference waits until the inputs are constant.
//
//   FLOAT32 0, 1, 0.25: [4] = 0, 0.25, 0.5, 0.75 (count ceil((limit-start)/delta))
//   INT64   2, 10, 2:   [4] = 2, 4, 6, 8        (count ceil((limit-start)/delta))
//
// No operator ports, no record.
class zun_nn_node_range : public zun_nn_node_base {
public:
    zun_nn_node_range();
    ~zun_nn_node_range() override;

    // Registers the four ports; 0.
    int init() override;

    // A known output is left as it is. 5: a missing tensor; 7: an input not
    // constant yet; 2: a start type other than FLOAT32 and INT64; otherwise
    // setup_output_shape's status for the start's type.
    int infer_shape(bool& changed) override;

    // Gives the output the start's data type and fills it through
    // setup_output_data for that type. 5: a missing tensor; 2: a type other
    // than FLOAT32 and INT64.
    int forward(bool& done) override;

    // output's shape becomes [n], n the element count of the sequence. 5 when
    // an input is not one element of T held as data, for a zero delta, and
    // for a count that is negative, not a number or past 32 bits signed.
    // Instances: float (FLOAT32), int64_t (INT64).
    template <typename T>
    int setup_output_shape(const zun_nn_tensor* start, const zun_nn_tensor* limit, const zun_nn_tensor* delta,
                           zun_nn_tensor* output);

    // Gives output fresh storage (the allocation's status is returned), the
    // default layout for its rank and the start's memory kind, writes element
    // i = start + i x delta for every element of its shape and marks it
    // constant. 5 when start or delta is not one element of T held as data,
    // or the output's block does not hold its elements as T. INT64 values
    // wrap around past the ends of the type. Instances: float, int64_t.
    template <typename T>
    int setup_output_data(const zun_nn_tensor* start, const zun_nn_tensor* delta, zun_nn_tensor* output);

private:
    zun_nn_port_base mStart;
    zun_nn_port_base mLimit;
    zun_nn_port_base mDelta;
    zun_nn_port_base mOutput;
};

extern template int zun_nn_node_range::setup_output_shape<float>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                                 const zun_nn_tensor*, zun_nn_tensor*);
extern template int zun_nn_node_range::setup_output_shape<int64_t>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                                   const zun_nn_tensor*, zun_nn_tensor*);
extern template int zun_nn_node_range::setup_output_data<float>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                                zun_nn_tensor*);
extern template int zun_nn_node_range::setup_output_data<int64_t>(const zun_nn_tensor*, const zun_nn_tensor*,
                                                                  zun_nn_tensor*);

#endif
