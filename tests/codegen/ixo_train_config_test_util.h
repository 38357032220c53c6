#ifndef IXO_TRAIN_CONFIG_TEST_UTIL_H
#define IXO_TRAIN_CONFIG_TEST_UTIL_H

// Reading hand-written configuration texts through a file, with everything
// the read prints, and readable descriptions of what it returned.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/ixo_train_config.h"
#include "codegen/ixo_train_config_parser.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "ir/zun_nn_logging.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "tests/common/zun_test_train_configs.h"

namespace ixo_train_test {

struct read_result {
    ixo_train_config config{IXO_OPTIMIZER_NONE, ixo_optimizer_options_t{}, {}, {}, {}};
    int status = -1;
    std::string printed;  // standard output, logger lines included (error level)
};

// Parses the file at `path` against `graph` with a new parser.
inline read_result read_path(const std::string& path, const zun_nn_graph_base& graph) {
    read_result result;
    result.printed = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        ixo_train_config_parser parser;
        auto parsed = parser.parse(path, graph);
        result.config = parsed.first;
        result.status = parsed.second;
    });
    return result;
}

// The 24 bytes of the options record.
inline std::string option_bytes(const ixo_optimizer_options_t& options) {
    return std::string(reinterpret_cast<const char*>(&options), sizeof(options));
}

inline std::string list_text(const std::vector<float>& values) {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) {
        out << (i ? " " : "") << values[i];
    }
    out << "]";
    return out.str();
}

// "trainable initialized mb[..] step N avg[..] sq[..]", for comparisons whose
// failures show the whole entry.
inline std::string state_text(const ixo_tensor_optim_state& s) {
    std::ostringstream out;
    out << (s.trainable ? "trainable" : "frozen") << " " << (s.initialized ? "initialized" : "fresh") << " mb"
        << list_text(s.momentum_buffer) << " step " << s.step << " avg" << list_text(s.exp_avg) << " sq"
        << list_text(s.exp_avg_sq);
    return out.str();
}

inline std::vector<std::string> state_names(const ixo_train_config& config) {
    std::vector<std::string> names;
    for (const auto& entry : config.state_params) {
        names.push_back(entry.first);
    }
    return names;
}

// The entry of `name` in the configuration, described; "absent" when none.
inline std::string entry_text(const ixo_train_config& config, const std::string& name) {
    auto it = config.state_params.find(name);
    return it == config.state_params.end() ? "absent" : state_text(it->second);
}

// A file of the five keys: the optimizer name, the content of the options
// and state objects, the model hex and the content of the name map.
inline std::string five_keys(const std::string& type, const std::string& options, const std::string& state,
                             const std::string& model = "", const std::string& names = "") {
    return R"({"optim_type": ")" + type + R"(", "optim_options": {)" + options + R"(}, "state_params": {)" + state +
           R"(}, "train2infer_tensor_map": {)" + names + R"(}, "inference_onnx_model": ")" + model + R"("})";
}

// Runs the type step on `: "<type>"` and, unless `state` is empty, the state
// step on `: <state>`; true when both give 0.
inline bool read_type_and_state(ixo_train_config_parser& parser, const std::string& type,
                                const std::string& state = "") {
    std::istringstream type_text(": \"" + type + "\"");
    if (parser.parse_optim_type(type_text) != 0) {
        return false;
    }
    std::istringstream state_text(": " + state);
    return state.empty() || parser.parse_state_params(state_text) == 0;
}

// The error a refused read logs: the file, why, and the key path where
// reading stopped ("" for the top level).
inline std::string refusal(const std::string& path, const std::string& reason, const std::string& key) {
    return "ERROR: Training config file " + path + ": " + reason + " at " +
           (key.empty() ? std::string("the top level") : "key \"" + key + "\"") + "\n";
}

// What a refused read returns: nothing of what it read.
inline bool is_all_empty(const ixo_train_config& c) {
    return c.optim_type == IXO_OPTIMIZER_NONE && option_bytes(c.optim_options) == std::string(24, '\0') &&
           c.state_params.empty() && c.train2infer_tensor_map.empty() && c.inference_model.empty();
}

// Names parameterised cases after their `name` field.
struct by_name {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

// Each test gets its own directory for its files and the recurrent graph.
class TrainConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        graph_ = zun_test_recurrent_graph();
        ASSERT_NE(graph_, nullptr);
    }

    std::string path_of(const std::string& name = "train.json") const { return dir_.path() + "/" + name; }

    read_result read_text(const std::string& text, const std::string& name = "train.json") {
        const std::string path = dir_.write_file(name, text);
        EXPECT_FALSE(path.empty());
        return read_path(path, *graph_);
    }

    zun_test_scoped_dir dir_;
    std::unique_ptr<zun_nn_graph_base> graph_;
};

}  // namespace ixo_train_test

#endif
