#ifndef ZUN_TEST_LIMITS_H
#define ZUN_TEST_LIMITS_H

// Hardware limits with values a test chooses, for code that takes a
// vorn_limits: small TCMs and factors make tiles and splits easy to work out
// by hand, and zero limits reach the guards against dividing by them.

#include "lowering/limits/vorn_limits.h"

class zun_test_limits : public vorn_limits {
public:
    explicit zun_test_limits(const values& stored) : vorn_limits(stored) {}
};

// Slots of the per-width value arrays of vorn_limits::values (gemm_k_max
// has only the 8- and 16-bit slots 0 and 1).
constexpr int ZUN_TEST_SLOT_4_BIT = 0;
constexpr int ZUN_TEST_SLOT_8_BIT = 1;
constexpr int ZUN_TEST_SLOT_16_BIT = 2;

#endif
