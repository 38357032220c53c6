#ifndef ZUN_NN_EDGE_DT_H
#define ZUN_NN_EDGE_DT_H

#include <vector>

#include "ir/zun_nn_enums.h"

// The integer data types one edge (producer output port, consumer input port)
// may carry: the types the producer may write on it and the types the
// consumer accepts on it. The legacy quantizer fills one record per edge and
// picks the type that travels from the two lists; an empty list means
// "nothing decided yet".
struct zun_nn_edge_dt {
    std::vector<zun_nn_data_type> producer_types;
    std::vector<zun_nn_data_type> consumer_types;
};

#endif
