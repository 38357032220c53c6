#ifndef ZUN_NN_PROPERTIES_H
#define ZUN_NN_PROPERTIES_H

#include "ir/zun_nn_serializer.h"

// Base of every per-operator property record. A node owns its record and
// deletes it through this base. Records write their fields in their own layout
// with the primitives of zun_nn_serializer_util; `deserialize` receives the
// version of the node record so that fields added later can be gated.
class zun_nn_properties : public zun_nn_serializer {
public:
    ~zun_nn_properties() override;
    // A new copy of the whole record, of the same class, owned by the caller;
    // null when it cannot be made.
    virtual zun_nn_properties* clone() const = 0;
};

#endif
