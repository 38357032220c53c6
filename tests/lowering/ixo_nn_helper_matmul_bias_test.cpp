/*
 * Checks compensate_matmul_bias, which adds to C, in place, what two offsets contribute to a
 * matrix product. Expanding (a + a_offset)(b + b_offset) and summing over K leaves, beside the raw
 * product, b_offset times a row sum of A, a_offset times a column sum of B, and K x a_offset x
 * b_offset. Cases worked by hand pin these terms and the edge cases; the typed suite compares
 * against a product computed the long way.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/zun_test_param_names.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"

namespace {

using matrix = std::vector<int>;

// ---- the worked cases ----

// A = ((1, 2), (3, 4)) with a_offset 0 and b_offset 3: row sums 3 and 7 give
// 9 and 21 per row, and no constant term.
TEST(IxoMatmulBias, RowTermsOnly) {
    const signed char a[] = {1, 2, 3, 4};
    const signed char b[] = {100, 100, 100, 100};  // a_offset 0: B adds nothing
    int c[] = {0, 0, 0, 0};
    EXPECT_EQ(ixo_nn_helper::compensate_matmul_bias(2, 2, 2, a, b, c, false, false, false, 0, 3), ZUN_NN_SUCCESS);
    EXPECT_EQ(matrix(c, c + 4), (matrix{9, 9, 21, 21}));
}

TEST(IxoMatmulBias, TransposedAGivesTheSame) {
    // The same A with its columns stored one after the other. Read without the transpose flag its
    // row sums would be 4 and 6, giving 12 and 18.
    const signed char a_stored_k_by_m[] = {1, 3, 2, 4};
    int c[] = {0, 0, 0, 0};
    // The element types are spelled out because nullptr gives nothing to deduce them from; the
    // extra parentheses keep the commas from splitting the macro's arguments.
    EXPECT_EQ((ixo_nn_helper::compensate_matmul_bias<signed char, signed char, int>(2, 2, 2, a_stored_k_by_m, nullptr,
                                                                                   c, true, false, false, 0, 3)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(matrix(c, c + 4), (matrix{9, 9, 21, 21}));
}

// Null A: B = ((1, 2), (3, 4), (5, 6)), column sums 9 and 12 times a_offset
// 2, plus K x 2 x 5 = 30 everywhere.
TEST(IxoMatmulBias, NullAKeepsConstantAndColumnTerms) {
    const short b[] = {1, 2, 3, 4, 5, 6};
    // The non-zero first row shows that terms are added to C, not stored: 1 + 18 + 30 = 49 and 1 +
    // 24 + 30 = 55, against 48 and 54 below.
    int c[] = {1, 1, 0, 0};
    EXPECT_EQ((ixo_nn_helper::compensate_matmul_bias<short, short, int>(2, 2, 3, nullptr, b, c, false, false, false, 2,
                                                                       5)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(matrix(c, c + 4), (matrix{49, 55, 48, 54}));
}

struct untouched_case {
    const char* name;
    int M;
    int N;
    int K;
    int a_offset;
    int b_offset;
};

void PrintTo(const untouched_case& c, std::ostream* os) { *os << c.name; }

const untouched_case kUntouched[] = {
    {"both_offsets_zero", 2, 2, 2, 0, 0},
    {"no_rows", 0, 2, 2, 3, 4},
    {"negative_rows", -1, 2, 2, 3, 4},
    {"no_columns", 2, 0, 2, 3, 4},
    // The constant term is 0 and the row and column terms are skipped.
    {"no_depth", 2, 2, 0, 3, 4},
};

class IxoMatmulBiasUntouched : public ::testing::TestWithParam<untouched_case> {};

TEST_P(IxoMatmulBiasUntouched, CStaysAsItWas) {
    const untouched_case& p = GetParam();
    const signed char a[] = {1, 2, 3, 4};
    const signed char b[] = {5, 6, 7, 8};
    int c[] = {11, 22, 33, 44};
    EXPECT_EQ(ixo_nn_helper::compensate_matmul_bias(p.M, p.N, p.K, a, b, c, false, false, false, p.a_offset,
                                                    p.b_offset),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(matrix(c, c + 4), (matrix{11, 22, 33, 44}));
}

INSTANTIATE_TEST_SUITE_P(Cases, IxoMatmulBiasUntouched, ::testing::ValuesIn(kUntouched), zun_test_row_name());

// 32-bit arithmetic that wraps: 2 x 2^30 is -2^31, and 2^31 - 1 + 1 too.
TEST(IxoMatmulBias, WrapsAt32Bits) {
    const short two[] = {2};
    const short one[] = {1};
    int c[] = {0};
    EXPECT_EQ((ixo_nn_helper::compensate_matmul_bias<short, short, int>(1, 1, 1, two, nullptr, c, false, false, false,
                                                                       0, 1 << 30)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(c[0], std::numeric_limits<int>::min());
    c[0] = std::numeric_limits<int>::max();
    EXPECT_EQ((ixo_nn_helper::compensate_matmul_bias<short, short, int>(1, 1, 1, one, nullptr, c, false, false, false,
                                                                       0, 1)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(c[0], std::numeric_limits<int>::min());
}

TEST(IxoMatmulBias, NullCWithWorkToDo) {
    const signed char a[] = {1, 2, 3, 4};
    EXPECT_EQ((ixo_nn_helper::compensate_matmul_bias<signed char, signed char, int>(2, 2, 2, a, nullptr, nullptr,
                                                                                   false, false, false, 1, 1)),
              ZUN_NN_ERR_INVALID);
    // With both offsets zero there is nothing to write, and that is settled before C is looked at,
    // so null is accepted.
    EXPECT_EQ((ixo_nn_helper::compensate_matmul_bias<signed char, signed char, int>(2, 2, 2, a, nullptr, nullptr,
                                                                                   false, false, false, 0, 0)),
              ZUN_NN_SUCCESS);
}

// ---- every instance and storage order: raw product + compensation equals
// the product of the offset-corrected matrices ----

template <typename T>
class IxoMatmulBiasInstance : public ::testing::Test {};

using instances = ::testing::Types<std::tuple<signed char, signed char>, std::tuple<signed char, short>,
                                   std::tuple<short, signed char>, std::tuple<short, short>>;
TYPED_TEST_SUITE(IxoMatmulBiasInstance, instances);

// Three different sizes, so that a mixed-up dimension or stride gives a wrong element instead of
// passing by symmetry.
constexpr int M = 3;
constexpr int N = 4;
constexpr int K = 5;

// Logical element values (row-major), negatives included.
int a_at(int i, int k) { return (i * 7 + k * 3) % 11 - 5; }
// Remainders 0 to 8 less 4 give -4 to 4, and a_at gives -5 to 5 the same way, so the values fit
// signed char as well as short.
int b_at(int k, int j) { return (k * 5 + j * 2) % 9 - 4; }

template <typename T>
std::vector<T> store(int rows, int columns, bool transposed, int (*at)(int, int)) {
    std::vector<T> out(static_cast<size_t>(rows * columns));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // For 3 rows and 5 columns, element (2, 1) goes to 1 x 3 + 2 = 5 when transposed and
            // to 2 x 5 + 1 = 11 otherwise.
            out[transposed ? c * rows + r : r * columns + c] = static_cast<T>(at(r, c));
        }
    }
    return out;
}

TYPED_TEST(IxoMatmulBiasInstance, MatchesTheOffsetCorrectedProduct) {
    using TA = typename std::tuple_element<0, TypeParam>::type;
    using TB = typename std::tuple_element<1, TypeParam>::type;
    const int oa = -7;
    const int ob = 11;
    // Bits 0 to 2 pick the storage orders of A, B and C; bits 3 and 4, when set, pass null for A
    // and B. Flags 9 is thus a transposed A that is withheld.
    for (int flags = 0; flags < 32; ++flags) {
        const bool ta = (flags & 1) != 0;
        const bool tb = (flags & 2) != 0;
        const bool tc = (flags & 4) != 0;
        const bool with_a = (flags & 8) == 0;
        const bool with_b = (flags & 16) == 0;
        const std::vector<TA> a = store<TA>(M, K, ta, a_at);
        const std::vector<TB> b = store<TB>(K, N, tb, b_at);
        std::vector<int> c(M * N);
        for (size_t e = 0; e < c.size(); ++e) {
            // Start values differ per element and the check below compares the change, so
            // overwriting C instead of adding to it would fail.
            c[e] = static_cast<int>(e) * 1000;
        }
        const std::vector<int> before = c;
        ASSERT_EQ((ixo_nn_helper::compensate_matmul_bias<TA, TB, int>(M, N, K, with_a ? a.data() : nullptr,
                                                                     with_b ? b.data() : nullptr, c.data(), ta, tb,
                                                                     tc, oa, ob)),
                  ZUN_NN_SUCCESS);
        for (int i = 0; i < M; ++i) {
            for (int j = 0; j < N; ++j) {
                long long exact = 0;
                long long raw = 0;
                for (int k = 0; k < K; ++k) {
                    exact += static_cast<long long>(a_at(i, k) + oa) * (b_at(k, j) + ob);
                    raw += static_cast<long long>(a_at(i, k)) * b_at(k, j);
                }
                // The difference is what the offsets add: 11 times the row sum of A, -7 times the
                // column sum of B, and the constant 5 x -7 x 11 = -385.
                long long expected = exact - raw;
                // A null matrix loses the term built on its own sums, while the constant and the
                // other matrix's term stay.
                if (!with_a) {
                    for (int k = 0; k < K; ++k) expected -= static_cast<long long>(ob) * a_at(i, k);
                }
                if (!with_b) {
                    for (int k = 0; k < K; ++k) expected -= static_cast<long long>(oa) * b_at(k, j);
                }
                // A transposed C is N by M: (1, 2) sits at 2 x 3 + 1 = 7, otherwise at 1 x 4 + 2 =
                // 6.
                const size_t at = static_cast<size_t>(tc ? j * M + i : i * N + j);
                EXPECT_EQ(c[at] - before[at], expected) << "flags " << flags << " at (" << i << ", " << j << ")";
            }
        }
    }
}

}  // namespace
