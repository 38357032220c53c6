#include "lowering/records/ixo_op_layer_recurrent.h"

#include <gtest/gtest.h>

namespace {

TEST(RecurrentLayerFields, ValueIsMaskedIntoItsBitsOnly) {
    // Bits 5-9 cleared in a full word; the rest stays.
    EXPECT_EQ(IXO_LSTM_SHIFTS[1].place(0xFFFFFFFFu, 0), 0xFFFFFC1Fu);
    // A value wider than its field keeps its low bits: 7 in two bits is 3.
    EXPECT_EQ(IXO_LSTM_DIRECTION.place(0, 7), 0x06000000u);
    // A shift of 33 in five bits is 1; bits 30-31 of the GRU word stay 0.
    EXPECT_EQ(IXO_GRU_SHIFTS[3].place(0, 33), 1u << 15);
    EXPECT_EQ(IXO_GRU_FIELD_15.place(0, 0xFFFFFFFFu), 0x3E000000u);
}

TEST(RecurrentLayerFields, DirectionCodes) {
    EXPECT_EQ(ixo_rnn_direction_code(0), 1u);
    EXPECT_EQ(ixo_rnn_direction_code(1), 2u);
    EXPECT_EQ(ixo_rnn_direction_code(2), 3u);
    EXPECT_EQ(ixo_rnn_direction_code(-1), 2u);  // any other non-zero value
    EXPECT_EQ(ixo_gru_direction_flag(0), 0x02);
    EXPECT_EQ(ixo_gru_direction_flag(1), 0x04);
    EXPECT_EQ(ixo_gru_direction_flag(2), 0x08);
}

}  // namespace
