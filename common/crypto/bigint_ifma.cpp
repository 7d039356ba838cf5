// Two secret-exponent powers at once (the two halves of an RSA private
// operation), in radix 2^52 on the AVX-512 IFMA multiply-adds, built for
// processors that have them; bigint.cpp calls it only when they do.
//
// What bounds the time and memory: every Montgomery product runs the same
// instructions over the same addresses for a given digit count; the window
// count comes from the exponents' limb counts; every window reads the whole
// table through masks. Memory is a table of 2 x 32 entries on the stack,
// wiped before returning. Nothing branches on or is indexed by a value.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/crypto/bigint_mont.h"
#include "common/crypto/secure.h"

#if defined(__x86_64__)

#include <immintrin.h>

// On the functions rather than as a pragma, which clang ignores.
#define BI_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512ifma")))

namespace
{

using u64 = uint64_t;
constexpr u64 kMask52 = (u64(1) << 52) - 1;
constexpr uint32_t kWindow = 5;
constexpr size_t kEntries = size_t(1) << kWindow;

// Almost-Montgomery products r = a b / 2^(52D) mod m, below 2m when a and b
// are, for two independent moduli interleaved so that one's reduction word
// is computed while the other's multiply-adds run. D = 4V digits; 4m < 2^(52D).
// Digits of a and b are below 2^52. r may be a or b.
template <int V>
BI_IFMA_TARGET void amm2(u64 *r1, const u64 *a1, const u64 *b1, const u64 *m1, u64 k1, u64 *r2,
                         const u64 *a2, const u64 *b2, const u64 *m2, u64 k2)
{
    constexpr int D = 4 * V;
    __m256i A1[V], M1[V], R1[V], A2[V], M2[V], R2[V];
    const __m256i zero = _mm256_setzero_si256();
    BI_UNROLL
    for (int v = 0; v < V; v++) {
        A1[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a1 + 4 * v));
        M1[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m1 + 4 * v));
        A2[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a2 + 4 * v));
        M2[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m2 + 4 * v));
        R1[v] = zero;
        R2[v] = zero;
    }
    for (int i = 0; i < D; i++) {
        __m256i B1 = _mm256_set1_epi64x(static_cast<long long>(b1[i]));
        __m256i B2 = _mm256_set1_epi64x(static_cast<long long>(b2[i]));
        // Only the low digit waits for the reduction word; its product by
        // b_i is made apart and added, and the high halves go to G, so that
        // no chain of multiply-adds runs through the low digit.
        __m256i G1[V], G2[V];
        R1[0] = _mm256_add_epi64(R1[0], _mm256_madd52lo_epu64(zero, A1[0], B1));
        R2[0] = _mm256_add_epi64(R2[0], _mm256_madd52lo_epu64(zero, A2[0], B2));
        BI_UNROLL
        for (int v = 1; v < V; v++) {
            R1[v] = _mm256_madd52lo_epu64(R1[v], A1[v], B1);
            R2[v] = _mm256_madd52lo_epu64(R2[v], A2[v], B2);
        }
        BI_UNROLL
        for (int v = 0; v < V; v++) {
            G1[v] = _mm256_madd52hi_epu64(zero, A1[v], B1);
            G2[v] = _mm256_madd52hi_epu64(zero, A2[v], B2);
        }
        // The reduction word clears the low digit; what it leaves above
        // 2^52 moves down with the shift.
        u64 y1 = u64(_mm_cvtsi128_si64(_mm256_castsi256_si128(R1[0]))) * k1 & kMask52;
        u64 y2 = u64(_mm_cvtsi128_si64(_mm256_castsi256_si128(R2[0]))) * k2 & kMask52;
        __m256i Y1 = _mm256_set1_epi64x(static_cast<long long>(y1));
        __m256i Y2 = _mm256_set1_epi64x(static_cast<long long>(y2));
        BI_UNROLL
        for (int v = 0; v < V; v++) {
            R1[v] = _mm256_madd52lo_epu64(R1[v], M1[v], Y1);
            R2[v] = _mm256_madd52lo_epu64(R2[v], M2[v], Y2);
            G1[v] = _mm256_madd52hi_epu64(G1[v], M1[v], Y1);
            G2[v] = _mm256_madd52hi_epu64(G2[v], M2[v], Y2);
        }
        __m256i c1 = _mm256_maskz_srli_epi64(1, R1[0], 52);
        __m256i c2 = _mm256_maskz_srli_epi64(1, R2[0], 52);
        // High halves land one digit up, which after the shift is the
        // digit they were computed for.
        BI_UNROLL
        for (int v = 0; v < V - 1; v++) {
            R1[v] = _mm256_add_epi64(_mm256_alignr_epi64(R1[v + 1], R1[v], 1), G1[v]);
            R2[v] = _mm256_add_epi64(_mm256_alignr_epi64(R2[v + 1], R2[v], 1), G2[v]);
        }
        R1[V - 1] = _mm256_add_epi64(_mm256_alignr_epi64(zero, R1[V - 1], 1), G1[V - 1]);
        R2[V - 1] = _mm256_add_epi64(_mm256_alignr_epi64(zero, R2[V - 1], 1), G2[V - 1]);
        R1[0] = _mm256_add_epi64(R1[0], c1);
        R2[0] = _mm256_add_epi64(R2[0], c2);
    }
    // Digits hold up to 60 bits: carry them up, in r (b is read no more;
    // no copy of the value stays behind). The value is below 2m, so nothing
    // leaves the top digit.
    BI_UNROLL
    for (int v = 0; v < V; v++) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(r1 + 4 * v), R1[v]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(r2 + 4 * v), R2[v]);
    }
    u64 c1 = 0, c2 = 0;
    for (int j = 0; j < D; j++) {
        u64 s1 = r1[j] + c1, s2 = r2[j] + c2;
        r1[j] = s1 & kMask52;
        r2[j] = s2 & kMask52;
        c1 = s1 >> 52;
        c2 = s2 >> 52;
    }
}

// Width-5 digit of the exponent at bit pos; the limbs read depend on pos.
uint32_t window_at(const uint32_t *limbs, uint32_t used, uint32_t pos)
{
    uint32_t l = pos / 32, sh = pos % 32;
    u64 v = l < used ? limbs[l] : 0;
    if (l + 1 < used) v |= u64(limbs[l + 1]) << 32;
    return uint32_t(v >> sh) & ((1u << kWindow) - 1);
}

// pick = tab[digit], reading every entry.
template <int V> BI_IFMA_TARGET void pick_entry(u64 *pick, const u64 *tab, uint32_t digit)
{
    constexpr int D = 4 * V;
    __m256i acc[V];
    BI_UNROLL
    for (int v = 0; v < V; v++)
        acc[v] = _mm256_setzero_si256();
    for (uint32_t i = 0; i < kEntries; i++) {
        __m256i mask = _mm256_set1_epi64x(-(long long)(ct_eq(i, digit) & 1));
        BI_UNROLL
        for (int v = 0; v < V; v++)
            acc[v] = _mm256_or_si256(
                acc[v], _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(
                                                   tab + i * D + 4 * v))));
    }
    BI_UNROLL
    for (int v = 0; v < V; v++)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pick + 4 * v), acc[v]);
}

// r -= m when r >= m, by mask (r <= m on entry, from the last product).
void final_sub(u64 *r, const u64 *m, size_t D)
{
    u64 t[bi_ifma_max_digits], borrow = 0;
    for (size_t j = 0; j < D; j++) {
        u64 s = r[j] - m[j] - borrow;
        borrow = s >> 63;
        t[j] = s & kMask52;
    }
    u64 keep = 0 - borrow; // r < m
    for (size_t j = 0; j < D; j++)
        r[j] = (keep & r[j]) | (~keep & t[j]);
    secure_wipe(t, sizeof t);
}

// r = r + a, less 2m when that is at least 2m, by mask; r, a < 2m.
void add_below_2m(u64 *r, const u64 *a, const u64 *m, size_t D)
{
    u64 t[bi_ifma_max_digits], carry = 0, borrow = 0, mcarry = 0;
    for (size_t j = 0; j < D; j++) {
        u64 s = r[j] + a[j] + carry;
        r[j] = s & kMask52;
        carry = s >> 52;
        u64 m2 = (m[j] << 1 | mcarry) & kMask52;
        mcarry = m[j] >> 51;
        u64 d = r[j] - m2 - borrow;
        borrow = d >> 63;
        t[j] = d & kMask52;
    }
    u64 keep = 0 - borrow; // below 2m (4m < 2^(52D): no carry out)
    for (size_t j = 0; j < D; j++)
        r[j] = (keep & r[j]) | (~keep & t[j]);
    secure_wipe(t, sizeof t);
}

template <int V> BI_IFMA_TARGET void modexp2(bi_ifma_pow &P, bi_ifma_pow &Q, uint32_t windows)
{
    constexpr int D = 4 * V;
    alignas(32) u64 tab[2][kEntries * D], acc[2][D], pick[2][D], one[D] = {1};
    auto amm = [](u64 *r, const u64 *a, const u64 *b, bi_ifma_pow &x, u64 *r2, const u64 *a2,
                  const u64 *b2,
                  bi_ifma_pow &y) { amm2<V>(r, a, b, x.m, x.k0, r2, a2, b2, y.m, y.k0); };
    // Entry 0 is R mod m, entry 1 the base in Montgomery form.
    amm(tab[0], one, P.rr, P, tab[1], one, Q.rr, Q);
    // The base b = h R + l: l R + h R^2, below 4m, then less 2m by mask.
    amm(tab[0] + D, P.base, P.rr, P, tab[1] + D, Q.base, Q.rr, Q);
    amm(acc[0], P.base + D, P.rr, P, acc[1], Q.base + D, Q.rr, Q);
    amm(acc[0], acc[0], P.rr, P, acc[1], acc[1], Q.rr, Q);
    add_below_2m(tab[0] + D, acc[0], P.m, D);
    add_below_2m(tab[1] + D, acc[1], Q.m, D);
    for (size_t i = 2; i < kEntries; i++) {
        const u64 *x0 = tab[0] + (i / 2) * D, *x1 = tab[1] + (i / 2) * D;
        const u64 *y0 = i % 2 ? tab[0] + D : x0, *y1 = i % 2 ? tab[1] + D : x1;
        if (i % 2) {
            x0 = tab[0] + (i - 1) * D;
            x1 = tab[1] + (i - 1) * D;
        }
        amm(tab[0] + i * D, x0, y0, P, tab[1] + i * D, x1, y1, Q);
    }
    for (uint32_t win = windows; win-- > 0;) {
        pick_entry<V>(pick[0], tab[0], window_at(P.e, P.e_used, win * kWindow));
        pick_entry<V>(pick[1], tab[1], window_at(Q.e, Q.e_used, win * kWindow));
        if (win == windows - 1) {
            memcpy(acc, pick, sizeof acc);
            continue;
        }
        for (uint32_t s = 0; s < kWindow; s++)
            amm(acc[0], acc[0], acc[0], P, acc[1], acc[1], acc[1], Q);
        amm(acc[0], acc[0], pick[0], P, acc[1], acc[1], pick[1], Q);
    }
    amm(P.out, acc[0], one, P, Q.out, acc[1], one, Q);
    final_sub(P.out, P.m, D);
    final_sub(Q.out, Q.m, D);
    secure_wipe(tab, sizeof tab);
    secure_wipe(acc, sizeof acc);
    secure_wipe(pick, sizeof pick);
}

} // namespace

int bi_ifma_modexp2(bi_ifma_pow *p, bi_ifma_pow *q, size_t digits, uint32_t windows)
{
    switch (digits) {
#define BI_IFMA_CASE(V)                                                                            \
    case 4 * (V):                                                                                  \
        modexp2<V>(*p, *q, windows);                                                               \
        return 0;
        BI_IFMA_CASE(1)
        BI_IFMA_CASE(2)
        BI_IFMA_CASE(3)
        BI_IFMA_CASE(4)
        BI_IFMA_CASE(5) // 1024-bit primes: RSA-2048
        BI_IFMA_CASE(6)
        BI_IFMA_CASE(7)
        BI_IFMA_CASE(8) // RSA-3072
        BI_IFMA_CASE(9)
        BI_IFMA_CASE(10) // RSA-4096
#undef BI_IFMA_CASE
    default:
        return -1;
    }
}

#else

int bi_ifma_modexp2(bi_ifma_pow *, bi_ifma_pow *, size_t, uint32_t)
{
    return -1;
}

#endif
