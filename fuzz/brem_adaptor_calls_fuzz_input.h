#ifndef BREM_ADAPTOR_CALLS_FUZZ_INPUT_H
#define BREM_ADAPTOR_CALLS_FUZZ_INPUT_H

// The input of the call-sequence harness: one byte per call, bit 0 the graph
// slot, the rest (modulo BREM_CALL_COUNT) the call; some calls read more
// bytes:
//   init: name (0, 1 sound; others refused), handle pointer (a multiple of 8:
//         null), network (0 INT8 conv + relu, 1 FLOAT32 conv + relu,
//         2 INT8 conv on 6 x 5 x 2);
//   add any / validate: operation index;
//   set_config: entry count (0-3), key and value per entry, null array
//         (a multiple of 8);
//   serialize_size: null size pointer (a multiple of 4);
//   serialize: buffer (0 exact, 1 half, 2 larger, 3 null);
//   stale / bogus handle: which call; globals: which call and its byte.

#include <cstdint>

enum brem_fuzz_call : uint8_t {
    BREM_CALL_INIT,
    BREM_CALL_ADD_NEXT,
    BREM_CALL_ADD_ANY,
    BREM_CALL_VALIDATE,
    BREM_CALL_GENERATE,
    BREM_CALL_SET_CONFIG,
    BREM_CALL_FINALIZE,
    BREM_CALL_SERIALIZE_SIZE,
    BREM_CALL_SERIALIZE,
    BREM_CALL_DEINIT,
    BREM_CALL_STALE_HANDLE,
    BREM_CALL_BOGUS_HANDLE,
    BREM_CALL_GLOBALS,
    BREM_CALL_COUNT,
};

// The byte that makes `call` on `slot`.
constexpr uint8_t brem_call_byte(brem_fuzz_call call, uint8_t slot) {
    return static_cast<uint8_t>((call << 1) | (slot & 1));
}

#endif
