#ifndef ZUN_TEST_OFFLOAD_TABLE_H
#define ZUN_TEST_OFFLOAD_TABLE_H

// Test-only offload checkers: answers from a table by node name instead of
// the hardware rules, for the stages and transforms that ask whether a node
// can be offloaded.
//
//   zun_test_offload_table table;           // put in place of a checker
//   table.set("conv", true);
//
// Code that makes its own checkers through a factory pointer takes
// zun_test_offload_factory::create instead of vorn_offload::create; every
// checker it makes shares the factory's table, so answers set before a run
// hold in it and the questions asked stay readable after the checker is gone.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/offload/vorn_offload.h"

// An offload checker whose answers are a table by node name; a node not in
// the table is not offloadable (status 0), and an answer needs a split only
// when set so. It lists the nodes it was asked about. Checkers made from the
// same state share table and list.
class zun_test_offload_table : public vorn_offload {
public:
    struct answer {
        int status = ZUN_NN_SUCCESS;
        bool offloadable = false;
        bool needs_split = false;
    };
    struct state {
        std::map<std::string, answer> answers;
        std::vector<std::string> asked;
    };

    zun_test_offload_table() : mState(std::make_shared<state>()) {}
    explicit zun_test_offload_table(std::shared_ptr<state> shared) : mState(std::move(shared)) {}

    void set(const std::string& node, bool offloadable, int status = ZUN_NN_SUCCESS, bool needs_split = false) {
        mState->answers[node] = {status, offloadable, needs_split};
    }
    const std::vector<std::string>& asked() const { return mState->asked; }

    int check_offloadable(const zun_nn_node& node, bool& offloadable, bool& needs_split) const override {
        mState->asked.push_back(node.name());
        auto it = mState->answers.find(node.name());
        const answer a = it != mState->answers.end() ? it->second : answer();
        offloadable = a.offloadable;
        needs_split = a.needs_split;
        return a.status;
    }

    // The per-kind checks are the real checker's business; never asked here.
    int check_gemm(const zun_nn_node&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_matmul(const zun_nn_node&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_conv(const zun_nn_node&, bool&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_pool(const zun_nn_node&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_lstm(const zun_nn_node&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_gru(const zun_nn_node&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_superelem(const zun_nn_node&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_deconv(const zun_nn_node&, bool&, bool&) const override { return ZUN_NN_SUCCESS; }
    int check_softmax(const zun_nn_node&, bool&) const override { return ZUN_NN_SUCCESS; }

private:
    std::shared_ptr<state> mState;
};

// A stand-in for vorn_offload::create: like it, only version 4 gets a
// checker (a table checker on the shared table), every other version null.
// Counts the checkers made; reset() clears table, list and count.
struct zun_test_offload_factory {
    static std::shared_ptr<zun_test_offload_table::state>& shared() {
        static std::shared_ptr<zun_test_offload_table::state> s = std::make_shared<zun_test_offload_table::state>();
        return s;
    }
    static int& made() {
        static int count = 0;
        return count;
    }
    // Cleared in place: tables taken before stay bound to the factory.
    static void reset() {
        *shared() = zun_test_offload_table::state();
        made() = 0;
    }
    // The table the made checkers answer from.
    static zun_test_offload_table table() { return zun_test_offload_table(shared()); }
    static std::unique_ptr<vorn_offload> create(int version) {
        if (version != 4) {
            return nullptr;
        }
        ++made();
        return std::make_unique<zun_test_offload_table>(shared());
    }
};

#endif
