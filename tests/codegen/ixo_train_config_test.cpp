/*
 * Tests the plain data types of a training configuration: the options record seen through its SGD
 * and ADAM views, the configuration that owns its parts, and the per-tensor optimizer state with
 * its free accessor functions. Records are compared as raw bytes or as one line of text rather
 * than field by field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "codegen/ixo_optimizer_options.h"
#include "codegen/ixo_tensor_optim_state.h"
#include "codegen/ixo_train_config.h"
#include "tests/codegen/ixo_train_config_test_util.h"
#include "tests/common/zun_test_bytes.h"

namespace {

using ixo_train_test::option_bytes;
using ixo_train_test::state_text;

// The views write their fields where the model binary expects them.
TEST(TrainConfigTypes, OptionViewsShareOneRecord) {
    ixo_optimizer_options_t options{};
    EXPECT_EQ(option_bytes(options), std::string(24, '\0'));
    options.adam.betas[1] = 0.5f;  // 3f000000 at byte 8
    options.adam.amsgrad = 1;
    // The bytes are in little-endian order, so the 3f of 0.5f is the last of bytes 8 to 11, and
    // the flag's 01 lands at byte 20.
    EXPECT_EQ(option_bytes(options),
              zun_hex("00 00 00 00  00 00 00 00  00 00 00 3f  00 00 00 00  00 00 00 00  01 00 00 00"));
    EXPECT_EQ(options.sgd.weight_decay, 0.5f);  // SGD's weight decay sits where ADAM's second beta does
}

TEST(TrainConfigTypes, ConfigHoldsItsPartsAndCopiesIndependently) {
    ixo_optimizer_options_t options{};
    options.sgd.lr = 0.25f;
    ixo_train_config config(IXO_OPTIMIZER_SGD, options, {{"w", ixo_tensor_optim_state{true, false, {1.0f}, 0, {}, {}}}},
                            {{"w", "w_infer"}}, {0x01, 0x02});
    ixo_train_config copy(config);
    // Both changes come after the copy was made. If the copy shared its buffer with the source,
    // its entry would read mb[9] instead of mb[1].
    config.state_params["w"].momentum_buffer[0] = 9.0f;
    config.inference_model.clear();
    EXPECT_EQ(copy.optim_type, IXO_OPTIMIZER_SGD);
    EXPECT_EQ(copy.optim_options.sgd.lr, 0.25f);
    EXPECT_EQ(state_text(copy.state_params.at("w")), "trainable fresh mb[1] step 0 avg[] sq[]");
    EXPECT_EQ(copy.train2infer_tensor_map.at("w"), "w_infer");
    EXPECT_EQ(copy.inference_model, (std::vector<uint8_t>{0x01, 0x02}));
}

TEST(TrainConfigTypes, NeverReadEntryIsEmpty) {
    EXPECT_EQ(state_text(ixo_tensor_optim_state{}), "frozen fresh mb[] step 0 avg[] sq[]");
}

TEST(TrainConfigTypes, FreeFunctionsReadTheirOwnCopy) {
    // The three lists all differ, so an accessor that returned the wrong one would fail its
    // comparison.
    const ixo_tensor_optim_state state{true, false, {1.0f, 2.0f}, 7, {3.0f}, {4.0f, 5.0f}};
    EXPECT_TRUE(is_trainable(state));
    EXPECT_FALSE(is_initialized(state));
    EXPECT_EQ(get_sgd_optim_state(state), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(get_adam_optim_state(state), ixo_adam_optim_state(7, {3.0f}, {4.0f, 5.0f}));
    // The caller's entry is untouched by the copies moved out.
    EXPECT_EQ(state_text(state), "trainable fresh mb[1 2] step 7 avg[3] sq[4 5]");
}

}  // namespace
