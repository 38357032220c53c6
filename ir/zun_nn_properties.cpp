#include "ir/zun_nn_properties.h"

// Out of line so the class has one home for its virtual table.
zun_nn_properties::~zun_nn_properties() = default;
