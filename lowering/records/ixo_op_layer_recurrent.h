#ifndef IXO_OP_LAYER_RECURRENT_H
#define IXO_OP_LAYER_RECURRENT_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"

// The layer records of the recurrent kinds, copied byte for byte into the
// model's graph section (little-endian). Fixed-point models fill the
// rescaling fields: each (mantissa Mi, shift Si) pair stands for the real
// factor Mi x 2^-Si, the mantissa fields hold its low 16 bits. Float models
// leave them 0 and fill only sizes, direction and flags.

// A run of bits inside a 32-bit word of a layer record (width below 32).
struct ixo_bit_field {
    uint32_t low;    // position of the lowest bit
    uint32_t width;  // number of bits

    constexpr uint32_t mask() const { return ((1u << width) - 1u) << low; }
    // `word` with this field replaced by the low `width` bits of `value`;
    // every other bit stays.
    constexpr uint32_t place(uint32_t word, uint32_t value) const {
        return (word & ~mask()) | ((value << low) & mask());
    }
};

// The direction of a recurrent layer as the records encode it: 1 forward, 2
// reverse, 3 bidirectional. `direction` is the node's (0 forward, 1 reverse,
// 2 bidirectional); every other non-zero value counts as reverse.
constexpr uint32_t ixo_rnn_direction_code(int32_t direction) {
    return direction == 2 ? 3u : (direction != 0 ? 2u : 1u);
}

// Constants every fixed-point recurrent record carries: the fraction bits of
// the internal Q20 state format, and a second field the accelerator expects
// as 15.
constexpr uint32_t IXO_RNN_Q20_FRACTION_BITS = 20;
constexpr uint32_t IXO_RNN_FIXED_FIELD_15 = 15;

// ---- LSTM (layer op code 8, 32 bytes, variant 1) -------------------------------

struct ixo_op_layer_lstm {
    ixo_op_layer_offline header;
    uint32_t reserved0;     // 0
    uint32_t fields;        // IXO_LSTM_* bit fields
    uint16_t mantissas[3];  // M1 Q20 to output, M2 input path to Q20, M3 recurrent path to Q20
    uint16_t reserved1;     // 0
};

static_assert(sizeof(ixo_op_layer_lstm) == 32, "LSTM layer record layout");
static_assert(offsetof(ixo_op_layer_lstm, header) == 0, "LSTM layer record layout");
static_assert(offsetof(ixo_op_layer_lstm, reserved0) == 16, "LSTM layer record layout");
static_assert(offsetof(ixo_op_layer_lstm, fields) == 20, "LSTM layer record layout");
static_assert(offsetof(ixo_op_layer_lstm, mantissas) == 24, "LSTM layer record layout");
static_assert(offsetof(ixo_op_layer_lstm, reserved1) == 30, "LSTM layer record layout");
static_assert(ixo_find_layer_kind(IXO_OP_LSTM)->record_size(0) == sizeof(ixo_op_layer_lstm),
              "the layer-kind table agrees");

// The word at offset 20; bits 27-31 stay 0.
constexpr ixo_bit_field IXO_LSTM_SHIFTS[3] = {{0, 5}, {5, 5}, {10, 5}};  // S1, S2, S3
constexpr ixo_bit_field IXO_LSTM_Q20{15, 5};        // IXO_RNN_Q20_FRACTION_BITS
constexpr ixo_bit_field IXO_LSTM_FIELD_15{20, 5};   // IXO_RNN_FIXED_FIELD_15
constexpr ixo_bit_field IXO_LSTM_DIRECTION{25, 2};  // ixo_rnn_direction_code

// ---- GRU (layer op code 10, 40 bytes, variant 1) ------------------------------

struct ixo_op_layer_gru {
    ixo_op_layer_offline header;
    uint16_t hidden_size;   // a wider size is refused
    uint16_t input_size;    // likewise
    uint16_t mantissas[4];  // M1 Q20 to output, M2 input path to Q20, M3 recurrent path to Q20,
                            // M4 initial hidden state to Q20
    uint32_t fields;        // IXO_GRU_* bit fields
    uint8_t flags;          // IXO_GRU_FLAG_* bits
    uint8_t reserved[7];    // 0
};

static_assert(sizeof(ixo_op_layer_gru) == 40, "GRU layer record layout");
static_assert(offsetof(ixo_op_layer_gru, header) == 0, "GRU layer record layout");
static_assert(offsetof(ixo_op_layer_gru, hidden_size) == 16, "GRU layer record layout");
static_assert(offsetof(ixo_op_layer_gru, input_size) == 18, "GRU layer record layout");
static_assert(offsetof(ixo_op_layer_gru, mantissas) == 20, "GRU layer record layout");
static_assert(offsetof(ixo_op_layer_gru, fields) == 28, "GRU layer record layout");
static_assert(offsetof(ixo_op_layer_gru, flags) == 32, "GRU layer record layout");
static_assert(offsetof(ixo_op_layer_gru, reserved) == 33, "GRU layer record layout");
static_assert(ixo_find_layer_kind(IXO_OP_GRU)->record_size(0) == sizeof(ixo_op_layer_gru),
              "the layer-kind table agrees");

// The word at offset 28; bits 30-31 stay 0.
constexpr ixo_bit_field IXO_GRU_SHIFTS[4] = {{0, 5}, {5, 5}, {10, 5}, {15, 5}};  // S1 to S4
constexpr ixo_bit_field IXO_GRU_Q20{20, 5};       // IXO_RNN_Q20_FRACTION_BITS
constexpr ixo_bit_field IXO_GRU_FIELD_15{25, 5};  // IXO_RNN_FIXED_FIELD_15

// The flag byte at offset 32: bit 0, then one bit per direction code (bit 1
// forward, bit 2 reverse, bit 3 bidirectional); bits 4-7 stay 0.
constexpr uint8_t IXO_GRU_FLAG_LINEAR_BEFORE_RESET = 0x1;
constexpr uint8_t ixo_gru_direction_flag(int32_t direction) {
    return static_cast<uint8_t>(1u << ixo_rnn_direction_code(direction));
}

#endif
