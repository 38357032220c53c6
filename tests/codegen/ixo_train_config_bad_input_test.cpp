#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codegen/ixo_train_config_parser.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/ixo_train_config_test_util.h"

// Files the reader must survive: cut short, malformed, or with counts and
// sizes that would be ruinous if trusted. Every read succeeds (only the bias
// split can fail, and the graph here is sound) and nothing crashes, hangs or
// allocates from a count alone.

namespace {

using namespace ixo_train_test;

const std::string kNotEnough = "Training config file is not enough\n";

bool is_prefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

using TrainConfigPrefixes = TrainConfigFiles;

// What a prefix of a file gives, against what the whole file gives: lists
// are all or nothing (a list is only decoded from a complete hex text), model
// bytes are a prefix of the full model, map keys prefixes of the full keys.
void expect_part_of(const ixo_train_config& part, const ixo_train_config& whole) {
    ASSERT_TRUE(part.optim_type == IXO_OPTIMIZER_NONE || part.optim_type == whole.optim_type);
    const std::vector<uint8_t>& model = part.inference_model;
    ASSERT_LE(model.size(), whole.inference_model.size());
    ASSERT_TRUE(std::equal(model.begin(), model.end(), whole.inference_model.begin()));
    for (const auto& entry : part.state_params) {
        const auto it = whole.state_params.find(entry.first);
        ASSERT_NE(it, whole.state_params.end()) << entry.first;
        const std::vector<float>& list = entry.second.momentum_buffer;
        ASSERT_TRUE(list.empty() || list == it->second.momentum_buffer) << entry.first;
        ASSERT_TRUE(entry.second.exp_avg.empty() && entry.second.exp_avg_sq.empty());
    }
    for (const auto& pair : part.train2infer_tensor_map) {
        bool found = false;
        for (const auto& full : whole.train2infer_tensor_map) {
            found = found || is_prefix(pair.first, full.first);
        }
        ASSERT_TRUE(found) << pair.first;
    }
}

// Every prefix of the SGD golden file.
TEST_F(TrainConfigPrefixes, EveryPrefixOfTheSgdFile) {
    const std::string full = kZunTestSgdConfig;
    const read_result whole = read_text(full);
    ASSERT_EQ(whole.status, ZUN_NN_SUCCESS);
    // One capture for all the reads: what they print is not checked here.
    zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
            ixo_train_config_parser parser;
            // A new file each time: truncating a written file can make the
            // file system flush it first.
            const std::string path = dir_.write_file("prefix" + std::to_string(n) + ".json", full.substr(0, n));
            const auto parsed = parser.parse(path, *graph_);
            ASSERT_EQ(parsed.second, ZUN_NN_SUCCESS);
            expect_part_of(parsed.first, whole.config);
        }
    });
}

// ---- one bad point per file ------------------------------------------------------------

struct bad_case {
    const char* name;
    std::string text;
    void (*check)(const read_result&);
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

// Five keys with lr 0.5 around the state object's content.
std::string with_state(const std::string& type, const std::string& state, const std::string& model = "") {
    return five_keys(type, R"("lr": 0.5)", state, model);
}

std::string sgd_entry(const std::string& name, const std::string& count, const std::string& hex) {
    return "\"" + name + R"(": {"trainable": true, "initialized": true, "momentum_buffer": {"num_elem": )" + count +
           R"(, "data_in_hex": ")" + hex + "\"}}";
}

std::string adam_step(const std::string& step) {
    return R"("w": {"trainable": true, "initialized": true, "step": )" + step + "}";
}

int64_t step_of(const read_result& r) {
    const auto it = r.config.state_params.find("w");
    return it == r.config.state_params.end() ? -12345 : it->second.step;
}

std::string hex_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", bits);
    return text;
}

// 3000 entries named "w", each with its own value, then 3000 named n0...
std::string many_entries() {
    std::string entries;
    for (int i = 0; i < 3000; ++i) {
        entries += sgd_entry("w", "1", hex_of(static_cast<float>(i))) + ", ";
    }
    for (int i = 0; i < 3000; ++i) {
        entries += sgd_entry("n" + std::to_string(i), "1", "3f800000") + (i + 1 < 3000 ? ", " : "");
    }
    return with_state("SGD", entries);
}

std::string many_keys() {
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) {
        text += R"("optim_type": "SGD", )";
    }
    return text + R"("inference_onnx_model": "ff"})";
}

std::string with_nul_key() {
    std::string text = R"({"optim_type": "SGD", "a)";
    text.push_back('\0');
    text += "\xff\": \"x\"}";
    return text;
}

const bad_case kBadCases[] = {
    {"empty_text", "", [](const read_result& r) { EXPECT_EQ(r.printed, kNotEnough); }},
    {"lone_open_brace", "{", [](const read_result& r) { EXPECT_EQ(r.printed, kNotEnough); }},
    {"lone_close_brace", "}", [](const read_result& r) { EXPECT_EQ(r.printed, kNotEnough); }},
    {"unterminated_string", R"({"optim_type": "SGD)",
     [](const read_result& r) {
         EXPECT_EQ(r.config.optim_type, IXO_OPTIMIZER_SGD);
         EXPECT_EQ(r.printed, kNotEnough);
     }},
    {"hex_string_runs_into_the_next_key", with_state("SGD", R"("w": {"trainable": true, "initialized": true,
          "momentum_buffer": {"num_elem": 1, "data_in_hex": "3f800000)"),
     [](const read_result& r) { EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[1] step 0 avg[] sq[]"); }},
    {"num_elem_1e30_short_text", with_state("SGD", sgd_entry("w", "1e30", "3f800000")),
     [](const read_result& r) { EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[] step 0 avg[] sq[]"); }},
    {"num_elem_infinite", with_state("SGD", sgd_entry("w", "1e99", "3f800000")),
     [](const read_result& r) { EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[] step 0 avg[] sq[]"); }},
    {"num_elem_minus_1e30", with_state("SGD", sgd_entry("w", "-1e30", "3f800000")),
     [](const read_result& r) { EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[] step 0 avg[] sq[]"); }},
    {"num_elem_just_past_int32", with_state("SGD", sgd_entry("w", "2147483648", "3f800000")),
     [](const read_result& r) { EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[] step 0 avg[] sq[]"); }},
    {"non_hex_state_digit", with_state("SGD", sgd_entry("w", "2", "3f800000x0000000")),
     [](const read_result& r) { EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[] step 0 avg[] sq[]"); }},
    {"odd_model_text", with_state("SGD", "", "0a0b0"),
     [](const read_result& r) { EXPECT_TRUE(r.config.inference_model.empty()); }},
    {"non_hex_model_text", with_state("SGD", "", "0a0g"),
     [](const read_result& r) { EXPECT_TRUE(r.config.inference_model.empty()); }},
    {"step_1e30", with_state("ADAM", adam_step("1e30")),
     [](const read_result& r) { EXPECT_EQ(step_of(r), std::numeric_limits<int32_t>::max()); }},
    {"step_minus_1e30", with_state("ADAM", adam_step("-1e30")),
     [](const read_result& r) { EXPECT_EQ(step_of(r), std::numeric_limits<int32_t>::min()); }},
    {"step_infinite", with_state("ADAM", adam_step("1e99")),
     [](const read_result& r) { EXPECT_EQ(step_of(r), std::numeric_limits<int32_t>::max()); }},
    {"step_3e9", with_state("ADAM", adam_step("3e9")),
     [](const read_result& r) { EXPECT_EQ(step_of(r), std::numeric_limits<int32_t>::max()); }},
    {"step_largest_int32_float", with_state("ADAM", adam_step("2147483520")),
     [](const read_result& r) { EXPECT_EQ(step_of(r), 2147483520); }},
    {"thousands_of_entries", many_entries(),
     [](const read_result& r) {
         EXPECT_EQ(r.printed, "");
         EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[2999] step 0 avg[] sq[]");
         EXPECT_EQ(entry_text(r.config, "n2999"), "trainable initialized mb[1] step 0 avg[] sq[]");
         EXPECT_EQ(r.config.state_params.size(), 1u + 3000u + 6u);  // w, n*, the bias halves
     }},
    {"thousands_of_repeated_keys", many_keys(),
     [](const read_result& r) {
         EXPECT_EQ(r.printed, kNotEnough);
         EXPECT_EQ(r.config.optim_type, IXO_OPTIMIZER_SGD);
         EXPECT_EQ(r.config.inference_model, std::vector<uint8_t>{0xFF});
     }},
    {"long_run_of_braces", std::string(20000, '{'),
     [](const read_result& r) {
         EXPECT_EQ(r.printed, "Invalid training configuration key in config: " + std::string(19998, '{') + "\n" +
                                  kNotEnough);
     }},
    {"nul_and_high_bytes_in_key", with_nul_key(),
     [](const read_result& r) {
         std::string key = "a";
         key.push_back('\0');
         key += "\xff";
         EXPECT_EQ(r.printed, "Invalid training configuration key in config: " + key + "\n" +
                                  "Invalid training configuration key in config: x\n" + kNotEnough);
     }},
};

class TrainConfigBadInput : public TrainConfigFiles, public ::testing::WithParamInterface<bad_case> {};

TEST_P(TrainConfigBadInput, ReadsWithoutHarm) {
    const bad_case& c = GetParam();
    const read_result r = read_text(c.text);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    c.check(r);
}

INSTANTIATE_TEST_SUITE_P(Files, TrainConfigBadInput, ::testing::ValuesIn(kBadCases), by_name());

}  // namespace
