/*
 * Keeps option values in one fixed array that set_internal_value() writes and
 * get_compiling_option() reads by the same index, so a test sets its options before running the
 * code that asks for them.
 */
#ifndef ZUN_TEST_OPTIONS_COMPILER_H
#define ZUN_TEST_OPTIONS_COMPILER_H

// A compiler that only answers compile options: for transforms that read an
// option and need nothing else of the compiler.

#include <array>
#include <cstdint>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "ir/zun_nn_status.h"

class zun_test_options_compiler : public zun_nn_compiler_internal {
public:
    static constexpr uint32_t kOptionCount = 41;

    // The pointer getters return null, so code run on this compiler must not dereference their
    // results.
    zun_nn_allocator* get_allocator() override { return nullptr; }
    zun_nn_graph_traverser_base* get_graph_traverser() override { return nullptr; }
    int set_graph_traverser(zun_nn_graph_traverser_base*) override { return ZUN_NN_ERR_UNSUPPORTED; }
    zun_nn_target_ixo* get_target(zun_nn_node*) override { return nullptr; }
    ixo_bin_info* get_bin_info() override { return nullptr; }
    zun_nn_perlayer_list& get_perlayers() override { return mPerlayers; }
    zun_nn_io_info_list& get_io_info() override { return mIoInfo; }
    // Index 40 is the last one stored; 41 returns ZUN_NN_ERR_INVALID and changes nothing.
    int set_internal_value(uint32_t index, uint32_t value) override {
        if (index >= kOptionCount) {
            return ZUN_NN_ERR_INVALID;
        }
        mOptions[index] = value;
        return ZUN_NN_SUCCESS;
    }
    // An index out of range reads as 0, just like an option never set.
    uint32_t get_compiling_option(uint32_t index) const override {
        return index < kOptionCount ? mOptions[index] : 0;
    }

private:
    // The braces zero the array; without them unset options would read indeterminate values.
    std::array<uint32_t, kOptionCount> mOptions{};
    zun_nn_perlayer_list mPerlayers;
    zun_nn_io_info_list mIoInfo;
};

#endif
