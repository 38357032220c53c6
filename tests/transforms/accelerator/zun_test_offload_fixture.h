#ifndef ZUN_TEST_OFFLOAD_FIXTURE_H
#define ZUN_TEST_OFFLOAD_FIXTURE_H

// The fixture of the offload fitting transform tests: one transform of class
// T, made from the factory and given a compiler that answers compile options
// only, set for a fixed-point offload model (option 24 = 1) on accelerator
// version 4 (option 7); tests change the options they exercise.

#include <cstdint>
#include <string>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"

template <class T>
class zun_test_offload_fixture {
protected:
    zun_test_offload_fixture() {
        compiler_.set_internal_value(IXO_TARGET_MODEL_TYPE, 1);
        compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
        transform_.set_compiler_internal(&compiler_);
    }

    // Runs the transform as a stage does; `log` receives what it logged at
    // warning level and above.
    int run(zun_test_graph& g, std::string* log = nullptr) {
        int status = ZUN_NN_SUCCESS;
        const std::string text = zun_test::log_at(zun_nn_logging::LEVEL_WARNING, [&] {
            status = zun_test_run_transform(transform_, *g.graph, changed_);
        });
        if (log != nullptr) {
            *log = text;
        }
        return status;
    }

    zun_test_options_compiler compiler_;
    T transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

#endif
