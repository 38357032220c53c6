#ifndef BREM_ADAPTOR_CALLS_FUZZ_INPUT_H
#define BREM_ADAPTOR_CALLS_FUZZ_INPUT_H

// The input of the call-sequence harness: one byte per call, bit 0 the graph
// slot, the rest (modulo BREM_CALL_COUNT) the call; some calls read more
// bytes:
//   init: name (0, 1 sound; others refused), handle pointer (a multiple of 8:
//         null), network (an index into the harness's list of the C API
//         tests' convolution chains);
//   add any / validate: operation index;
//   set_config: entry count (0-3), key and value per entry, null array
//         (a multiple of 8);
//   serialize_size: null size pointer (a multiple of 4);
//   serialize: buffer (0 exact, 1 half, 2 larger, 3 null);
//   stale / bogus handle: which call; globals: which call and its byte;
//   blocked: bit 0 the call (0 finalize, 1 graph_generate), bit 1 what
//         stands in its file's place (0 a directory, 1 a link to /dev/full);
//   long name: operation index, the name's character (modulo 6: 1, 2, 3 and
//         4 bytes, a backspace, a newline) and letters before it (/ 6 % 4),
//         the property count (0 as given, 1 0x7FFFFFFF, 2 0x10000 above the
//         array, 3 the top bit set).

#include <array>
#include <cstdint>

#include "tests/common/zun_test_host_networks.h"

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
    BREM_CALL_BLOCKED,
    BREM_CALL_LONG_NAME,
    BREM_CALL_COUNT,
};

// The networks a slot builds, chosen at init (modulo the count): the
// convolution chains of the C API tests, INT8 and FLOAT32, with and without
// ReLU, one to three convolutions (the first three were the harness's only
// networks once; their bytes keep their meaning).
inline const std::array<zun_test_conv_net, 9>& brem_calls_fuzz_networks() {
    static const std::array<zun_test_conv_net, 9> nets = {{
        {BREM_ADAPTOR_DATATYPE_INT_8, 1, true, 4, 4, 3, 2},
        {BREM_ADAPTOR_DATATYPE_FLOAT_32, 1, true, 4, 4, 3, 2},
        {BREM_ADAPTOR_DATATYPE_INT_8, 1, false, 6, 5, 2, 3},
        {BREM_ADAPTOR_DATATYPE_INT_8, 2, false, 4, 4, 3, 2},
        {BREM_ADAPTOR_DATATYPE_FLOAT_32, 2, false, 4, 4, 3, 2},
        {BREM_ADAPTOR_DATATYPE_INT_8, 3, false, 8, 8, 3, 16},
        {BREM_ADAPTOR_DATATYPE_INT_8, 2, true, 8, 8, 8, 8},
        {BREM_ADAPTOR_DATATYPE_FLOAT_32, 1, false, 8, 8, 4, 8},
        {BREM_ADAPTOR_DATATYPE_FLOAT_32, 3, true, 5, 3, 2, 4},
    }};
    return nets;
}

// The byte that makes `call` on `slot`.
constexpr uint8_t brem_call_byte(brem_fuzz_call call, uint8_t slot) {
    return static_cast<uint8_t>((call << 1) | (slot & 1));
}

#endif
