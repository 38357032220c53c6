#include "ir/zun_nn_factory.h"

#include "ir/zun_nn_factory_base.h"

zun_nn_factory::~zun_nn_factory() = default;

zun_nn_factory* zun_nn_factory::get() {
    // Built on first use and destroyed at exit, after every caller is done.
    static zun_nn_factory_base instance;
    return &instance;
}
