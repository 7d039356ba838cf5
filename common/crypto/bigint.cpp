/*
 * Unsigned big integers held as 32-bit limbs, with add, subtract, shifts, byte conversion,
 * multiply, square, division, and modular multiplication and exponentiation. Products and squares
 * are built on 64-bit word arrays (Karatsuba above a size threshold) and converted back to limbs.
 * Division and modular work go through a bi_barrett context, which caches a reciprocal, working
 * integers, and the Montgomery and radix-2^52 constants of its modulus; callers reuse one context
 * per modulus and release it with bi_barrett_free. Exponentiation uses Montgomery kernels for odd
 * moduli above 64 bits and Barrett square-and-multiply otherwise. Buffers that held values are
 * wiped before release.
 */
#include "common/crypto/bigint.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "common/crypto/bigint_mont.h"
#include "common/crypto/secure.h"
#include "common/fatal.h"

// Products run over 64-bit words: on a little-endian host the limb array read
// two limbs at a time is that word array, and a 64 x 64 -> 128-bit multiply
// does four times the work of a 32-bit one.
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Counted in 32-bit limbs: a square of n 64-bit words uses the schoolbook loop while 2n <= 64,
// that is up to 32 words.
constexpr uint32_t kSqrSplitLimbs = 64; // schoolbook squaring up to here

// A word buffer on the stack, on the heap when large; wiped after use since
// private values pass through.
struct wordbuf {
    // 272 words cover the buffers of common sizes without allocation; reserve moves larger
    // requests to the heap.
    u64 inl[272];
    u64 *p = inl;
    size_t n = 0;
    ~wordbuf()
    {
        secure_wipe(p, n * sizeof *p);
        if (p != inl)
            free(p);
    }
    // Meant to be called once per buffer. On failure p goes back to the inline array and n stays
    // 0, so the destructor wipes and frees nothing.
    bool reserve(size_t want)
    {
        if (want > sizeof inl / sizeof inl[0]) {
            p = static_cast<u64 *>(malloc(want * sizeof *p));
            if (!p) {
                p = inl;
                return false;
            }
        }
        n = want;
        return true;
    }
};

// Rounds up: used = 3 limbs gives 2 words, the top word's high half zero.
size_t words_of(const bigint *a)
{
    return (a->used + 1) / 2;
}

void to_words(u64 *w, const bigint *a)
{
    size_t n = words_of(a);
    for (size_t k = 0; k < n; k++) {
        u64 lo = a->limbs[2 * k];
        u64 hi = 2 * k + 1 < a->used ? a->limbs[2 * k + 1] : 0;
        w[k] = lo | hi << 32;
    }
}

// Zero bits still need one limb, since every integer keeps at least one; 33 bits give 2 limbs.
uint32_t limbs_for_bits(uint32_t bits)
{
    return bits ? (bits + 31) / 32 : 1;
}

// Keeps the invariant the comparisons and bit counts rely on: used >= 1 and the top limb nonzero
// unless the value is zero.
void normalise(bigint *bi)
{
    while (bi->used > 1 && bi->limbs[bi->used - 1] == 0)
        bi->used--;
}

// Only ever grows; bi_resize keeps the limbs in use.
int grow(bigint *bi, uint32_t limbs)
{
    if (limbs <= bi->allocated)
        return 0;
    return bi_resize(bi, limbs * 32);
}

// Top zero words are dropped first, so r grows only to the value's real size and ends normalised.
int from_words(bigint *r, const u64 *w, size_t n)
{
    while (n > 1 && w[n - 1] == 0)
        n--;
    if (grow(r, uint32_t(2 * n)) < 0)
        return -1;
    for (size_t k = 0; k < n; k++) {
        r->limbs[2 * k] = uint32_t(w[k]);
        r->limbs[2 * k + 1] = uint32_t(w[k] >> 32);
    }
    r->used = uint32_t(2 * n);
    normalise(r);
    return 0;
}

// r[0, na + nb) = a * b, skipping the products a[i] * b[j] with i + j < from.
void mul_words(u64 *r, const u64 *a, size_t na, const u64 *b, size_t nb, size_t from = 0)
{
    // The inner loop adds into r, and products skipped by `from` must leave zeros, so r starts
    // cleared.
    memset(r, 0, (na + nb) * sizeof *r);
    for (size_t i = 0; i < na; i++) {
        u64 carry = 0, ai = a[i];
        for (size_t j = from > i ? from - i : 0; j < nb; j++) {
            u128 t = u128(ai) * b[j] + r[i + j] + carry;
            r[i + j] = u64(t);
            carry = u64(t >> 64);
        }
        // Row i - 1 wrote up to r[i + nb - 1], so this word is still zero and plain assignment is
        // enough.
        r[i + nb] = carry;
    }
}

// Computes each cross product a[i] * a[j] with i < j once, into the zeroed r, before doubling.
void sqr_school(u64 *r, const u64 *a, size_t n)
{
    memset(r, 0, 2 * n * sizeof *r);
    for (size_t i = 0; i + 1 < n; i++) {
        u64 carry = 0, ai = a[i];
        for (size_t j = i + 1; j < n; j++) {
            u128 t = u128(ai) * a[j] + r[i + j] + carry;
            r[i + j] = u64(t);
            carry = u64(t >> 64);
        }
        r[i + n] = carry;
    }
    // Double the cross products, then add the squares on the diagonal.
    u64 top = 0;
    for (size_t k = 0; k < 2 * n; k++) {
        u64 v = r[k];
        r[k] = v << 1 | top;
        top = v >> 63;
    }
    // a < 2^(64n) makes a^2 fit in 2n words, so the carry out of the last diagonal step is zero.
    u64 carry = 0;
    for (size_t i = 0; i < n; i++) {
        u128 sq = u128(a[i]) * a[i];
        u128 t = u128(r[2 * i]) + u64(sq) + carry;
        r[2 * i] = u64(t);
        t = u128(r[2 * i + 1]) + u64(sq >> 64) + u64(t >> 64);
        r[2 * i + 1] = u64(t);
        carry = u64(t >> 64);
    }
}

// Adds na words into r's nr words (na <= nr) and returns the carry out of r's top word.
u64 add_into(u64 *r, size_t nr, const u64 *a, size_t na)
{
    u64 carry = 0;
    size_t k = 0;
    for (; k < na; k++) {
        u128 t = u128(r[k]) + a[k] + carry;
        r[k] = u64(t);
        carry = u64(t >> 64);
    }
    for (; carry && k < nr; k++) {
        r[k] += 1;
        carry = r[k] == 0;
    }
    return carry;
}

// A borrow left after r's nr words is dropped; sqr_words only subtracts l^2 and h^2 from (h +
// l)^2, which is at least their sum.
void sub_into(u64 *r, size_t nr, const u64 *a, size_t na)
{
    u64 borrow = 0;
    size_t k = 0;
    for (; k < na; k++) {
        u64 x = r[k], y = a[k];
        u64 d = x - y - borrow;
        borrow = (x < y) | ((x == y) & borrow);
        r[k] = d;
    }
    for (; borrow && k < nr; k++)
        borrow = r[k]-- == 0;
}

// Words of scratch for sqr_words: c + 1 for h + l, 2(c + 1) for its square, then the deepest
// child's needs. For n = 33: c = 17, a child of 18 words squares by schoolbook, so 18 + 36 = 54.
size_t sqr_scratch(size_t n)
{
    if (n * 2 <= kSqrSplitLimbs)
        return 0;
    size_t c = (n + 1) / 2;
    size_t child = sqr_scratch(c + 1);
    return (c + 1) + 2 * (c + 1) + child;
}

// Squares above the threshold split at c = ceil(n / 2) words into h and l:
// a^2 = h^2 * 2^(128c) + ((h + l)^2 - h^2 - l^2) * 2^(64c) + l^2.
void sqr_words(u64 *r, const u64 *a, size_t n, u64 *scratch)
{
    if (n * 2 <= kSqrSplitLimbs) {
        sqr_school(r, a, n);
        return;
    }
    // For n = 40: c = 20 and nh = 20, so h + l takes 21 words.
    size_t c = (n + 1) / 2, nh = n - c;
    // sum and s live before `next`, so the child calls can use `next` without touching them.
    u64 *sum = scratch, *s = scratch + (c + 1), *next = s + 2 * (c + 1);
    memcpy(sum, a, c * sizeof *sum);
    // h + l may carry past c words; the carry becomes sum's top word.
    sum[c] = add_into(sum, c, a + c, nh);
    // The three squarings run one after another, so each can reuse the same `next` area.
    sqr_words(r, a, c, next);              // l^2 in r[0, 2c)
    sqr_words(r + 2 * c, a + c, nh, next); // h^2 in r[2c, 2n)
    sqr_words(s, sum, c + 1, next);
    sub_into(s, 2 * (c + 1), r, 2 * c);
    sub_into(s, 2 * (c + 1), r + 2 * c, 2 * nh);
    // Trims s so add_into reads only words that can hold value.
    size_t ns = 2 * (c + 1);
    while (ns && s[ns - 1] == 0)
        ns--;
    // Adding at word offset c shifts the cross term by 64c bits; it fits in r's remaining 2n - c
    // words because the whole square fits in 2n.
    add_into(r + c, 2 * n - c, s, ns);
}

} // namespace

// At least 32 bits, so one limb; used = 1 over the zeroed limbs makes the value zero.
bigint *bi_new(uint32_t bits)
{
    bigint *bi = static_cast<bigint *>(calloc(1, sizeof *bi));
    if (!bi)
        return nullptr;
    if (bi_resize(bi, bits < 32 ? 32 : bits) < 0) {
        free(bi);
        return nullptr;
    }
    bi->used = 1;
    return bi;
}

void bi_free(bigint *bi)
{
    if (!bi)
        return;
    // Views from bi_partition and the stack operands of the _u32 helpers carry this bit; freeing
    // one trips the assertion.
    UGW_ASSERT((bi->poison & BI_POISON_FREE) == 0);
    // Integers hold private exponents and primes.
    secure_wipe(bi->limbs, bi->allocated * sizeof *bi->limbs);
    free(bi->limbs);
    free(bi);
}

// Takes bits, never shrinks, and leaves used and the value as they were.
int bi_resize(bigint *bi, uint32_t bits)
{
    uint32_t need = limbs_for_bits(bits);
    if (need <= bi->allocated)
        return 0;
    UGW_ASSERT((bi->poison & BI_POISON_REALLOC) == 0);
    // 2^24 limbs are 2^29 bits.
    if (need > (1u << 24)) { // 512 Mbit: no caller comes near
        errno = ENOMEM;
        return -1;
    }
    // Picks the smallest power of two above need: need 1 gives 2, need 3 gives 4, need 4 gives 8.
    uint32_t alloc = 1;
    while (alloc * 2 <= 2 * need)
        alloc *= 2;
    uint32_t *limbs = static_cast<uint32_t *>(calloc(alloc, sizeof *limbs));
    if (!limbs)
        return -1;
    if (bi->limbs) {
        // Only the limbs in use are copied; the rest of the new block is zero from calloc, and the
        // old block is wiped before it is freed.
        memcpy(limbs, bi->limbs, bi->used * sizeof *limbs);
        secure_wipe(bi->limbs, bi->allocated * sizeof *limbs);
        free(bi->limbs);
    }
    bi->limbs = limbs;
    bi->allocated = alloc;
    return 0;
}

bigint *bi_from_bytes(const uint8_t *bytes, size_t len)
{
    // Big-endian input; leading zeros are skipped, so an empty or all-zero input yields zero with
    // one limb.
    while (len && *bytes == 0) {
        bytes++;
        len--;
    }
    if (len > (size_t(1) << 24)) {
        errno = ENOMEM;
        return nullptr;
    }
    bigint *bi = bi_new(uint32_t(len * 8));
    if (!bi)
        return nullptr;
    // Bytes {01 02 03 04 05} give limbs[0] = 0x02030405 and limbs[1] = 0x01.
    for (size_t i = 0; i < len; i++) {
        size_t pos = len - 1 - i; // byte significance
        bi->limbs[pos / 4] |= uint32_t(bytes[i]) << (8 * (pos % 4));
    }
    bi->used = limbs_for_bits(uint32_t(len * 8));
    normalise(bi);
    return bi;
}

// Relies on normalisation: a zero top limb means the value is zero. Two limbs with top limb 1 give
// 32 + 1 = 33 bits.
uint32_t bi_num_bits(const bigint *bi)
{
    uint32_t top = bi->limbs[bi->used - 1];
    if (!top)
        return 0;
    return (bi->used - 1) * 32 + (32 - uint32_t(__builtin_clz(top)));
}

size_t bi_num_bytes(const bigint *bi)
{
    uint32_t bits = bi_num_bits(bi);
    return bits ? (bits + 7) / 8 : 1;
}

// Writes big-endian only when buf holds the whole result and always returns the size needed, so a
// call with a null buf measures first. Zero is one 0 byte.
size_t bi_to_bytes(const bigint *bi, uint8_t *buf, size_t size, bool sign_byte)
{
    size_t n = bi_num_bytes(bi);
    // When the top byte's high bit is set, a 0 byte is put in front so a signed reading stays
    // positive; 0x80 becomes 00 80.
    size_t lead = sign_byte && (bi_num_bits(bi) % 8 == 0) && !bi_is_zero(bi) ? 1 : 0;
    size_t need = n + lead;
    if (buf && size >= need) {
        if (lead)
            buf[0] = 0;
        for (size_t i = 0; i < n; i++) {
            size_t pos = n - 1 - i;
            buf[lead + i] = uint8_t(bi->limbs[pos / 4] >> (8 * (pos % 4)));
        }
    }
    return need;
}

// Needs no growth since every integer has one limb; used = 1 keeps zero normalised.
int bi_set_u32(bigint *bi, uint32_t v)
{
    bi->limbs[0] = v; // every integer has at least one limb
    bi->used = 1;
    return 0;
}

// memmove because dst and src may share storage through views.
int bi_copy(bigint *dst, const bigint *src)
{
    if (dst == src)
        return 0;
    if (grow(dst, src->used) < 0)
        return -1;
    memmove(dst->limbs, src->limbs, src->used * sizeof *src->limbs);
    dst->used = src->used;
    return 0;
}

// Compares magnitudes: with both normalised, more limbs means larger; otherwise the first
// differing limb from the top decides.
int bi_cmp(const bigint *a, const bigint *b)
{
    if (a->used != b->used)
        return a->used < b->used ? -1 : 1;
    for (uint32_t i = a->used; i-- > 0;)
        if (a->limbs[i] != b->limbs[i])
            return a->limbs[i] < b->limbs[i] ? -1 : 1;
    return 0;
}

// a = 0x80000001 shifted by 33: limbs = 1, sh = 1, n = 3; r[2] = 1, r[1] = 2, r[0] = 0, giving
// 2^64 + 2^33.
int bi_shl(bigint *r, const bigint *a, uint32_t bits)
{
    if (bi_is_zero(a))
        return bi_set_u32(r, 0);
    uint32_t limbs = bits / 32, sh = bits % 32;
    // One limb above a's top takes the bits shifted out of it.
    uint32_t n = a->used + limbs + 1;
    if (grow(r, n) < 0)
        return -1;
    // From the top down, so that r may be a.
    uint32_t used = a->used;
    r->limbs[used + limbs] = sh ? a->limbs[used - 1] >> (32 - sh) : 0;
    for (uint32_t i = used; i-- > 0;) {
        uint32_t v = a->limbs[i] << sh;
        if (sh && i)
            v |= a->limbs[i - 1] >> (32 - sh);
        r->limbs[i + limbs] = v;
    }
    memset(r->limbs, 0, limbs * sizeof *r->limbs);
    r->used = n;
    normalise(r);
    return 0;
}

// Works from the low limb up, reading limb i + limbs before writing limb i, so r may be a.
int bi_shr(bigint *r, const bigint *a, uint32_t bits)
{
    uint32_t limbs = bits / 32, sh = bits % 32;
    // Every limb is shifted out, so the result is zero.
    if (limbs >= a->used)
        return bi_set_u32(r, 0);
    uint32_t n = a->used - limbs;
    if (grow(r, n) < 0)
        return -1;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t v = a->limbs[i + limbs] >> sh;
        if (sh && i + limbs + 1 < a->used)
            v |= a->limbs[i + limbs + 1] << (32 - sh);
        r->limbs[i] = v;
    }
    r->used = n;
    normalise(r);
    return 0;
}

// Brings nonzero a to exactly `bits` bits, dropping low bits when it shrinks: a 1030-bit value
// with bits = 16 is shifted right by 1014.
int bi_shift_to_bits(bigint *r, const bigint *a, uint32_t bits)
{
    uint32_t have = bi_num_bits(a);
    return have < bits ? bi_shl(r, a, bits - have) : bi_shr(r, a, have - bits);
}

// Swapping makes a the longer operand. Each limb is read before r's limb of the same index is
// written, so r may be a or b.
int bi_add(bigint *r, const bigint *a, const bigint *b)
{
    if (a->used < b->used) {
        const bigint *t = a;
        a = b;
        b = t;
    }
    uint32_t na = a->used, nb = b->used;
    if (grow(r, na + 1) < 0)
        return -1;
    // Two limbs and a carry fit in 64 bits: 2(2^32 - 1) + 1 < 2^33.
    uint64_t carry = 0;
    for (uint32_t i = 0; i < na; i++) {
        carry += uint64_t(a->limbs[i]) + (i < nb ? b->limbs[i] : 0);
        r->limbs[i] = uint32_t(carry);
        carry >>= 32;
    }
    r->limbs[na] = uint32_t(carry);
    r->used = na + 1;
    normalise(r);
    return 0;
}

// Unsigned only: a < b fails with ERANGE and r untouched.
int bi_sub(bigint *r, const bigint *a, const bigint *b)
{
    if (bi_cmp(a, b) < 0) {
        errno = ERANGE;
        return -1;
    }
    uint32_t na = a->used, nb = b->used;
    if (grow(r, na) < 0)
        return -1;
    int64_t borrow = 0;
    for (uint32_t i = 0; i < na; i++) {
        // 0 - 1 - 0 gives d = -1: the limb becomes 0xFFFFFFFF and the borrow 1.
        int64_t d = int64_t(a->limbs[i]) - (i < nb ? b->limbs[i] : 0) - borrow;
        borrow = d < 0;
        r->limbs[i] = uint32_t(d);
    }
    r->used = na;
    normalise(r);
    return 0;
}

// The one-limb stack operand is poisoned, so any attempt to resize or free it trips an assertion.
int bi_add_u32(bigint *r, const bigint *a, uint32_t v)
{
    uint32_t one[1] = {v};
    bigint b = {one, 1, 1, BI_POISON_REALLOC | BI_POISON_FREE};
    return bi_add(r, a, &b);
}

int bi_sub_u32(bigint *r, const bigint *a, uint32_t v)
{
    uint32_t one[1] = {v};
    bigint b = {one, 1, 1, BI_POISON_REALLOC | BI_POISON_FREE};
    return bi_sub(r, a, &b);
}

// Both operands are copied to word buffers first, so r may be a or b. Product i + j ends below bit
// 64(i + j + 2), so with from = bit / 64 - 1 the skipped products end at or below bit `bit`; only
// carries out of them are lost.
int bi_mul_high(bigint *r, const bigint *a, const bigint *b, uint32_t bit)
{
    size_t na = words_of(a), nb = words_of(b);
    wordbuf wa, wb, wr;
    if (!wa.reserve(na) || !wb.reserve(nb) || !wr.reserve(na + nb))
        return -1;
    to_words(wa.p, a);
    to_words(wb.p, b);
    // Word product i + j spans bits [64(i + j), 64(i + j) + 128).
    size_t from = bit / 64 >= 1 ? bit / 64 - 1 : 0;
    mul_words(wr.p, wa.p, na, wb.p, nb, from);
    return from_words(r, wr.p, na + nb);
}

// bit 0 gives from 0: the full product.
int bi_mul(bigint *r, const bigint *a, const bigint *b)
{
    return bi_mul_high(r, a, b, 0);
}

int bi_mul_u32(bigint *r, const bigint *a, uint32_t v)
{
    uint32_t one[1] = {v};
    bigint b = {one, 1, 1, BI_POISON_REALLOC | BI_POISON_FREE};
    return bi_mul(r, a, &b);
}

// Same copying as bi_mul_high, so r may be a; sqr_words needs sqr_scratch(n) words of scratch
// beside the input and result.
int bi_sqr(bigint *r, const bigint *a)
{
    size_t n = words_of(a);
    wordbuf wa, wr, scratch;
    if (!wa.reserve(n) || !wr.reserve(2 * n) || !scratch.reserve(sqr_scratch(n)))
        return -1;
    to_words(wa.p, a);
    sqr_words(wr.p, wa.p, n, scratch.p);
    return from_words(r, wr.p, 2 * n);
}

// lo and hi share bi's limbs: lo the low `split` limbs, hi the rest. Both are poisoned views and
// must not be resized or freed, and they are valid only while bi's limbs stay where they are.
void bi_partition(const bigint *bi, uint32_t split, bigint *lo, bigint *hi)
{
    static uint32_t zero_limb = 0; // never written: a view of it has no room to grow
    UGW_ASSERT(split > 0);
    lo->limbs = bi->limbs;
    // lo is normalised after this; hi's top is bi's top, already nonzero when bi is normalised.
    lo->used = split < bi->used ? split : bi->used;
    lo->allocated = lo->used;
    lo->poison = BI_POISON_REALLOC | BI_POISON_FREE;
    normalise(lo);
    if (split < bi->used) {
        hi->limbs = bi->limbs + split;
        hi->used = bi->used - split;
    } else {
        // Nothing above split: hi is zero, read from a shared limb.
        hi->limbs = &zero_limb;
        hi->used = 1;
    }
    hi->allocated = hi->used;
    hi->poison = BI_POISON_REALLOC | BI_POISON_FREE;
}

namespace {

// Scoped owner of a temporary integer; p is null when bi_new failed and the destructor frees it
// either way.
struct owned {
    bigint *p;
    explicit owned(uint32_t bits) : p(bi_new(bits)) {}
    ~owned() { bi_free(p); }
    owned(const owned &) = delete;
    owned &operator=(const owned &) = delete;
};

// Allocates a context slot on first use only; a slot that exists is kept whatever its size, and
// the operations grow it.
bool ensure(bigint *&slot, uint32_t bits)
{
    return slot || (slot = bi_new(bits)) != nullptr;
}

} // namespace

// Sets r = floor(2^(d + precision) / m) with d the bit length of m; m = 0 fails with EDOM.
int bi_reciprocal(bigint *r, const bigint *m, uint32_t precision)
{
    uint32_t d = bi_num_bits(m);
    if (d == 0) {
        errno = EDOM;
        return -1;
    }
    owned t(2 * (d + precision) + 64), u(2 * (d + precision) + 64);
    if (!t.p || !u.p)
        return -1;
    // First estimate from the top 16 bits: r ~ 2^(d + 15) / m.
    if (bi_shift_to_bits(t.p, m, 16) < 0 || bi_set_u32(r, 0x80000000u / t.p->limbs[0]) < 0)
        return -1;
    // Newton: from r ~ 2^(d + c) / m to r ~ 2^(d + 2c) / m by
    // r' = r * 2^(c + 1) - (m * r^2) >> d, each step doubling the precision.
    uint32_t c = 15;
    // For precision 100, c goes 15, 30, 60, 120 and stops once it reaches 116.
    while (c < precision + 16) {
        if (bi_sqr(t.p, r) < 0 || bi_mul(t.p, t.p, m) < 0 || bi_shr(t.p, t.p, d) < 0 ||
            bi_shl(u.p, r, c + 1) < 0 || bi_sub(r, u.p, t.p) < 0)
            return -1;
        c *= 2;
    }
    // Drops the guard bits beyond `precision`: 20 in that example.
    if (bi_shr(r, r, c - precision) < 0)
        return -1;
    // The truncations leave r a few units off; settle it exactly.
    if (bi_set_u32(u.p, 1) < 0 || bi_shl(u.p, u.p, d + precision) < 0 || bi_mul(t.p, r, m) < 0)
        return -1;
    // t holds r * m and u holds 2^(d + precision); these two loops end with r * m <= u < (r + 1) *
    // m, so r is the exact floor.
    while (bi_cmp(t.p, u.p) > 0)
        if (bi_sub(t.p, t.p, m) < 0 || bi_sub_u32(r, r, 1) < 0)
            return -1;
    for (;;) {
        if (bi_add(t.p, t.p, m) < 0)
            return -1;
        if (bi_cmp(t.p, u.p) > 0)
            break;
        if (bi_add_u32(r, r, 1) < 0)
            return -1;
    }
    return 0;
}

// q = floor(x / m) and rem = x mod m; either may be null. m = 0 fails with EDOM.
int bi_barrett_divmod(bigint *q, bigint *rem, const bigint *x, const bigint *m, bi_barrett *ctx,
                      uint32_t precision)
{
    uint32_t nbits = bi_num_bits(x), dbits = bi_num_bits(m);
    if (dbits == 0) {
        errno = EDOM;
        return -1;
    }
    if (nbits < dbits) {
        if (rem && bi_copy(rem, x) < 0)
            return -1;
        return q ? bi_set_u32(q, 0) : 0;
    }
    UGW_ASSERT(dbits <= nbits);
    // Only the bit length of m is compared with the one the cached reciprocal was made for.
    if (ctx->recip && ctx->mbits != dbits)
        return errno = EINVAL, -1; // a context serves one modulus
    // x of 2048 bits, m of 1024 bits and precision 2048 give want = 1025, so the reciprocal is
    // about 2^2049 / m.
    uint32_t want = (precision > nbits ? precision : nbits) - dbits + 1;
    // The cached reciprocal is reused while it has precision enough for this x; otherwise it is
    // rebuilt for the larger of precision and x's size.
    if (!ctx->recip || ctx->precision < nbits - dbits + 1) {
        if (!ensure(ctx->recip, want + 64) || bi_reciprocal(ctx->recip, m, want) < 0)
            return -1;
        ctx->precision = want;
        ctx->mbits = dbits;
    }
    // With the reciprocal near 2^bits / m, (x * recip) >> bits approximates x / m.
    uint32_t bits = ctx->precision + dbits;
    UGW_ASSERT(bits >= nbits);
    if (!ensure(ctx->quot, bits) || !ensure(ctx->prod, bits + 64) || !ensure(ctx->rem, bits))
        return -1;
    // The work happens in the context's own integers and is copied out last, so q or rem may be x.
    bigint *qe = ctx->quot, *prod = ctx->prod, *r = ctx->rem;
    // q = (x * recip) >> bits is at most two short: the reciprocal is a floor
    // and the skipped partial products lie 128 bits below the cut.
    if (bi_mul_high(qe, x, ctx->recip, bits > 128 ? bits - 128 : 0) < 0 || bi_shr(qe, qe, bits) < 0 ||
        bi_mul(prod, qe, m) < 0)
        return -1;
    // Lowers the estimate while q * m exceeds x.
    while (bi_cmp(prod, x) > 0)
        if (bi_sub(prod, prod, m) < 0 || bi_sub_u32(qe, qe, 1) < 0)
            return -1;
    if (bi_sub(r, x, prod) < 0)
        return -1;
    // Raises it while the remainder is still at least m.
    while (bi_cmp(r, m) >= 0)
        if (bi_sub(r, r, m) < 0 || bi_add_u32(qe, qe, 1) < 0)
            return -1;
    if (q && bi_copy(q, qe) < 0)
        return -1;
    return rem ? bi_copy(rem, r) : 0;
}

// The product goes into ctx->wide first, so r may be a or b; a == b takes the squaring path.
int bi_mulmod(bigint *r, const bigint *a, const bigint *b, const bigint *m, bi_barrett *ctx)
{
    uint32_t mbits = bi_num_bits(m);
    if (!ensure(ctx->wide, 2 * mbits + 64))
        return -1;
    int rc = a == b ? bi_sqr(ctx->wide, a) : bi_mul(ctx->wide, a, b);
    if (rc < 0)
        return -1;
    // Precision 2 * mbits lets one reciprocal serve every product of two values below m.
    return bi_barrett_divmod(nullptr, r, ctx->wide, m, ctx, 2 * mbits);
}

namespace {

// base reduced below m, into ctx->base.
int reduced_base(const bigint *base, const bigint *m, bi_barrett *ctx)
{
    // Also makes sure ctx->acc exists, which both Barrett exponentiations use.
    uint32_t mbits = bi_num_bits(m);
    if (!ensure(ctx->base, mbits + 64) || !ensure(ctx->acc, mbits + 64))
        return -1;
    if (bi_num_bits(base) >= mbits)
        return bi_barrett_divmod(nullptr, ctx->base, base, m, ctx, 2 * mbits);
    return bi_copy(ctx->base, base);
}

} // namespace

namespace
{

// Montgomery form. The context's block holds, in n-word slots: m, R^2 mod m,
// the kernels' scratch, three work values and the window table.
enum : size_t { kSlotM, kSlotRR, kSlotU, kSlotW0, kSlotW1, kSlotW2, kSlotTable };
// Windows of up to 5 bits need up to 32 table entries in the block.
constexpr uint32_t kMaxWindow = 5;

// Six fixed slots plus 32 table slots: n = 16 gives 608 words.
size_t mont_alloc_words(size_t n)
{
    return (kSlotTable + (size_t(1) << kMaxWindow)) * n;
}

// Cleared through bi_allow_mulx; it turns off the IFMA path as well as the MULX kernels.
bool mulx_allowed = true;

bool cpu_has_mulx()
{
#if defined(__x86_64__)
    unsigned a, b, c, d;
    // CPUID leaf 7, EBX bit 8 is BMI2 (MULX) and bit 19 is ADX.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8)) && (b & (1u << 19));
#else
    return false;
#endif
}

// AVX-512 F, VL and IFMA, with the vector state saved by the system.
bool cpu_has_ifma()
{
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) // OSXSAVE
        return false;
    unsigned lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // XCR0 bits 1, 2, 5, 6 and 7: SSE, AVX, opmask and both parts of the ZMM state enabled by the
    // system.
    if ((lo & 0xe6) != 0xe6) return false;
    // EBX bit 16 is AVX-512 F, bit 21 IFMA, bit 31 VL.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 16)) && (b & (1u << 21)) &&
           (b & (1u << 31));
#else
    return false;
#endif
}

// The CPU probe runs once per process; the switch is read on every call, so a change applies to
// the next operation.
bool ifma_usable()
{
    static const bool has = cpu_has_ifma();
    return has && mulx_allowed;
}

// Kernels are chosen per operation from the word count; without MULX, or with it switched off,
// mont_kernel's own set for n serves.
bi_mont_ops mont_ops(size_t n)
{
    static const bool has = cpu_has_mulx();
    return has && mulx_allowed ? bi_mont_ops_mulx(n) : mont_kernel::ops_for(n);
}

// Odd moduli above 64 bits only; the others take the Barrett paths in bi_modexp and bi_modexp_ct,
// and the mont functions reject them with EDOM.
bool montgomery_fits(const bigint *m)
{
    return bi_is_odd(m) && bi_num_bits(m) > 64;
}

// x into exactly n words; x must fit.
void load_words(u64 *w, const bigint *x, size_t n)
{
    // Clears all n words first, since to_words writes only x's own words.
    memset(w, 0, n * sizeof *w);
    to_words(w, x);
}

// The operation's view of the context: its kernels and slots.
struct mont {
    size_t n;
    // -m^-1 mod 2^64, the factor the kernels take.
    u64 minv;
    bi_mont_ops ops;
    u64 *base;
    u64 *slot(size_t i) const { return base + i * n; }
    void mul(u64 *r, const u64 *a, const u64 *b) const
    {
        ops.mul(r, a, b, slot(kSlotM), minv, n, slot(kSlotU));
    }
    void sqr(u64 *r, const u64 *a) const { ops.sqr(r, a, slot(kSlotM), minv, n, slot(kSlotU)); }
    // Scratch holds values derived from secrets: wiped once per operation.
    void wipe(size_t table_entries) const
    {
        // Clears slots U, W0, W1, W2 and the first table_entries table slots; m and R^2 stay
        // cached in the context.
        secure_wipe(slot(kSlotU), (kSlotTable - kSlotU + table_entries) * n * sizeof *base);
    }
};

// r = 2r mod m for r < m, by mask.
void mod_double(u64 *r, const u64 *m, size_t n, u64 *tmp)
{
    // The bit shifted out of the top word goes to final_sub as the carry word.
    u64 top = r[n - 1] >> 63;
    for (size_t j = n; j-- > 1;)
        r[j] = r[j] << 1 | r[j - 1] >> 63;
    r[0] <<= 1;
    mont_kernel::final_sub(r, top, m, n, tmp);
}

// The context made for m, or remade when it served another modulus.
int mont_setup(mont &M, const bigint *m, bi_barrett *ctx)
{
    size_t n = words_of(m);
    M.n = n;
    M.ops = mont_ops(n);
    if (ctx->mont && ctx->mont_words == n) {
        bool same = true;
        // Every word is compared, with no early exit, before the cached block is reused.
        for (size_t k = 0; k < n; k++) {
            u64 lo = m->limbs[2 * k];
            u64 hi = 2 * k + 1 < m->used ? m->limbs[2 * k + 1] : 0;
            same &= ctx->mont[k] == (lo | hi << 32);
        }
        if (same) {
            M.base = ctx->mont;
            M.minv = ctx->mont_minv;
            return 0;
        }
    }
    // A block made for another modulus is wiped before it is freed.
    if (ctx->mont) {
        secure_wipe(ctx->mont, mont_alloc_words(ctx->mont_words) * sizeof *ctx->mont);
        free(ctx->mont);
        ctx->mont = nullptr;
        ctx->mont_words = 0;
    }
    u64 *w = static_cast<u64 *>(calloc(mont_alloc_words(n), sizeof *w));
    if (!w) return -1;
    ctx->mont = w;
    ctx->mont_words = uint32_t(n);
    M.base = w;
    u64 *mw = M.slot(kSlotM), *rr = M.slot(kSlotRR), *u = M.slot(kSlotU);
    load_words(mw, m, n);
    // An odd x is its own inverse mod 8, so the start is right to 3 bits; six steps give 3 * 2^6 =
    // 192 >= 64 bits.
    u64 inv = mw[0]; // Newton: each step doubles the correct low bits
    for (int i = 0; i < 6; i++)
        inv *= 2 - mw[0] * inv;
    ctx->mont_minv = M.minv = 0 - inv;
    // R mod m by doubling from the top bit of m; then 2^a R with 64n = a 2^j
    // (a odd), and j squarings take it to R^2.
    uint32_t mbits = bi_num_bits(m);
    memset(rr, 0, n * sizeof *rr);
    // 2^(mbits - 1) is below m, since m is odd and above 64 bits, so the start is already reduced.
    rr[(mbits - 1) / 64] = u64(1) << ((mbits - 1) % 64);
    // n = 16: total = 1024 = 1 * 2^10, so a = 1, j = 10. n = 3: total = 192 = 3 * 2^6, so a = 3, j
    // = 6.
    size_t total = 64 * n, j = size_t(__builtin_ctzll(total)), a = total >> j;
    // total - (mbits - 1) doublings reach 2^total = R mod m, and a more reach 2^a R.
    for (size_t i = 0; i < total - (mbits - 1) + a; i++)
        mod_double(rr, mw, n, u);
    // A Montgomery square of 2^k R is 2^(2k) R, so j squarings take 2^a R to 2^(a 2^j) R = R * R.
    for (size_t i = 0; i < j; i++)
        M.sqr(rr, rr);
    // Only the kernels' scratch is cleared; m and R^2 stay in the block.
    secure_wipe(u, n * sizeof *u);
    return 0;
}

// x R mod m into out, for x of up to 2n words (larger ones are reduced
// first): x = h 2^(64n) + l gives x R = (h R) R + l R.
int mont_enter_words(const mont &M, u64 *out, const bigint *x, const bigint *m, bi_barrett *ctx)
{
    // Writes x R mod m into out; wide x is first reduced through ctx->wide, which the caller must
    // not be using.
    size_t n = M.n, nx = words_of(x);
    const u64 *rr = M.slot(kSlotRR);
    if (nx > 2 * n) {
        if (!ensure(ctx->wide, bi_num_bits(x) + 64) ||
            bi_barrett_divmod(nullptr, ctx->wide, x, m, ctx, bi_num_bits(x)) < 0)
            return -1;
        x = ctx->wide;
        nx = words_of(x);
    }
    // A Montgomery product with R^2 removes one R: x R^2 / R = x R.
    if (nx <= n) {
        load_words(out, x, n);
        M.mul(out, out, rr);
        return 0;
    }
    u64 *hi = M.slot(kSlotW2);
    bigint lo_view, hi_view;
    // Splitting at 2n limbs puts the low n words in lo and the rest, at most n words, in hi.
    bi_partition(x, uint32_t(2 * n), &lo_view, &hi_view);
    load_words(out, &lo_view, n);
    load_words(hi, &hi_view, n);
    M.mul(out, out, rr);
    M.mul(hi, hi, rr);
    // The second product by R^2 raises h R to h R^2.
    M.mul(hi, hi, rr);
    // out + hi mod m, both below m.
    u64 carry = 0;
    for (size_t k = 0; k < n; k++) {
        u128 t = u128(out[k]) + hi[k] + carry;
        out[k] = u64(t);
        carry = u64(t >> 64);
    }
    // The carry out of the top word goes to final_sub.
    mont_kernel::final_sub(out, carry, M.slot(kSlotM), n, M.slot(kSlotU));
    return 0;
}

// Width-w digit of e at bit pos; the limbs read depend on pos only.
uint32_t digit_at(const bigint *e, uint32_t pos, uint32_t w)
{
    // w is at most 5 and sh at most 31, so two limbs hold the digit; limbs past used read as zero.
    uint32_t l = pos / 32, sh = pos % 32;
    u64 v = l < e->used ? e->limbs[l] : 0;
    if (l + 1 < e->used) v |= u64(e->limbs[l + 1]) << 32;
    return uint32_t(v >> sh) & ((1u << w) - 1);
}

// Sliding window over odd powers: for public exponents only.
int modexp_sliding(bigint *r, const bigint *base, const bigint *e, const bigint *m, bi_barrett *ctx)
{
    mont M;
    if (mont_setup(M, m, ctx) < 0) return -1;
    size_t n = M.n;
    uint32_t ebits = bi_num_bits(e);
    // e = 65537 has 17 bits, so w = 1; a 2048-bit exponent gets w = 5.
    uint32_t w = ebits > 671 ? 5 : ebits > 239 ? 4 : ebits > 79 ? 3 : ebits > 23 ? 2 : 1;
    u64 *acc = M.slot(kSlotW0), *x = M.slot(kSlotW1), *tab = M.slot(kSlotTable);
    // The table holds the odd powers base^1, base^3, ..., base^(2^w - 1) in Montgomery form.
    size_t entries = size_t(1) << (w - 1);
    int rc = -1;
    // The plain base, when it is already below m, lets the last product by
    // it leave Montgomery form at the same time.
    bool plain_base = words_of(base) <= n && bi_cmp(base, m) < 0;
    // The base goes into the form as table entry 0.
    if (mont_enter_words(M, tab, base, m, ctx) < 0) goto out;
    if (plain_base) load_words(x, base, n);
    // acc holds base^2 for now; each entry is the one before times base^2.
    if (w > 1) {
        M.sqr(acc, tab);
        for (size_t i = 1; i < entries; i++)
            M.mul(tab + i * n, tab + (i - 1) * n, acc);
    }
    {
        // The top bit is 1 by bi_num_bits, so the first step starts acc; plain records that the
        // result already left the form.
        bool started = false, plain = false;
        for (int32_t i = int32_t(ebits) - 1; i >= 0;) {
            if (!bi_test_bit(e, uint32_t(i))) {
                M.sqr(acc, acc);
                i--;
                continue;
            }
            // A window of up to w bits ending at bit i, its low end moved up to a set bit so its
            // value is odd.
            int32_t j = i - int32_t(w) + 1 > 0 ? i - int32_t(w) + 1 : 0;
            while (!bi_test_bit(e, uint32_t(j)))
                j++;
            uint32_t val = 0;
            for (int32_t b = i; b >= j; b--)
                val = val << 1 | uint32_t(bi_test_bit(e, uint32_t(b)));
            // Odd values 2k + 1 sit at index k.
            const u64 *t = tab + (val >> 1) * n;
            if (!started) {
                memcpy(acc, t, n * sizeof *acc);
                started = true;
            } else {
                for (int32_t b = i; b >= j; b--)
                    M.sqr(acc, acc);
                // A last window of value 1 at bit 0 multiplies by the plain base, giving acc *
                // base with no R left. For e = 65537: 16 squarings of base R, then this product.
                if (j == 0 && val == 1 && plain_base) {
                    M.mul(acc, acc, x);
                    plain = true;
                } else {
                    M.mul(acc, acc, t);
                }
            }
            // Continues below the window just used.
            i = j - 1;
        }
        // e = 0 gives 1; m above 64 bits makes 1 already reduced.
        if (!started) { // e = 0
            memset(acc, 0, n * sizeof *acc);
            acc[0] = 1;
        } else if (!plain) {
            // A Montgomery product with plain 1 removes the last R.
            memset(x, 0, n * sizeof *x);
            x[0] = 1;
            M.mul(acc, acc, x);
        }
    }
    rc = from_words(r, acc, n);
out:
    // Reached on failure too, so scratch and the table are always cleared.
    M.wipe(entries);
    return rc;
}

// pick = table entry `digit`, reading every entry whole; eight words at a
// time in vector registers.
void ct_pick(u64 *pick, const u64 *tab, size_t entries, size_t n, uint32_t digit)
{
    using v2 = u64 __attribute__((vector_size(16)));
    // The same loads and masks run whatever the digit is; only the mask selects which entry's
    // words survive the ORs.
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        v2 a0 = {0, 0}, a1 = a0, a2 = a0, a3 = a0;
        for (uint32_t i = 0; i < entries; i++) {
            // All ones for the matching entry, zero for the rest.
            u64 m = 0 - u64(ct_eq(i, digit) & 1);
            v2 mv = {m, m}, t0, t1, t2, t3;
            const u64 *t = tab + i * n + k;
            // memcpy loads the 16-byte pairs without an alignment need.
            memcpy(&t0, t, sizeof t0);
            memcpy(&t1, t + 2, sizeof t1);
            memcpy(&t2, t + 4, sizeof t2);
            memcpy(&t3, t + 6, sizeof t3);
            a0 |= t0 & mv;
            a1 |= t1 & mv;
            a2 |= t2 & mv;
            a3 |= t3 & mv;
        }
        memcpy(pick + k, &a0, sizeof a0);
        memcpy(pick + k + 2, &a1, sizeof a1);
        memcpy(pick + k + 4, &a2, sizeof a2);
        memcpy(pick + k + 6, &a3, sizeof a3);
    }
    // Words beyond the last full group of eight are picked one at a time.
    for (; k < n; k++) {
        u64 a = 0;
        for (uint32_t i = 0; i < entries; i++)
            a |= (0 - u64(ct_eq(i, digit) & 1)) & tab[i * n + k];
        pick[k] = a;
    }
}

// Fixed window, every table entry read for every window: for secret
// exponents. The result stays in Montgomery form when asked.
int modexp_fixed(bigint *r, const bigint *base, const bigint *e, const bigint *m, bi_barrett *ctx,
                 bool mont_out)
{
    // The exponent's limb count, not its value, sets the window count, and every window does w
    // squarings and one multiplication.
    mont M;
    if (mont_setup(M, m, ctx) < 0) return -1;
    size_t n = M.n;
    // The exponent's size in limbs, not its bit length, sets the work.
    uint32_t ebits = 32 * e->used;
    // Below 256 bits of limbs, 4-bit windows and 16 entries; otherwise 5 bits and 32.
    uint32_t w = ebits >= 256 ? kMaxWindow : 4;
    size_t entries = size_t(1) << w;
    u64 *acc = M.slot(kSlotW0), *pick = M.slot(kSlotW1), *tab = M.slot(kSlotTable);
    int rc = -1;
    memset(pick, 0, n * sizeof *pick);
    pick[0] = 1;
    // Entry 0 is 1 in the form, so a zero digit multiplies by 1.
    M.mul(tab, pick, M.slot(kSlotRR)); // R mod m: 1 in Montgomery form
    if (mont_enter_words(M, tab + n, base, m, ctx) < 0) goto out;
    // Entry i is base^i: even i by squaring entry i/2, odd i by entry i - 1 times entry 1.
    for (size_t i = 2; i < entries; i++) {
        if (i % 2 == 0)
            M.sqr(tab + i * n, tab + (i / 2) * n);
        else
            M.mul(tab + i * n, tab + (i - 1) * n, tab + n);
    }
    {
        // 32 limbs give 1024 bits and, with w = 5, 205 windows; the top one reads limbs past used
        // as zero.
        uint32_t windows = (ebits + w - 1) / w;
        for (uint32_t win = windows; win-- > 0;) {
            ct_pick(pick, tab, entries, n, digit_at(e, win * w, w));
            // The top window is copied rather than squared into, as acc holds nothing yet.
            if (win == windows - 1) {
                memcpy(acc, pick, n * sizeof *acc);
                continue;
            }
            for (uint32_t s = 0; s < w; s++)
                M.sqr(acc, acc);
            // Runs for a zero digit too, with entry 0.
            M.mul(acc, acc, pick);
        }
    }
    // Multiplying by plain 1 removes R; with mont_out, the caller gets result * R mod m.
    if (!mont_out) {
        memset(pick, 0, n * sizeof *pick);
        pick[0] = 1;
        M.mul(acc, acc, pick);
    }
    rc = from_words(r, acc, n);
out:
    M.wipe(entries);
    return rc;
}

} // namespace

// Montgomery moduli take the sliding window; others get bit-by-bit square-and-multiply through
// Barrett products.
int bi_modexp(bigint *r, const bigint *base, const bigint *e, const bigint *m, bi_barrett *ctx)
{
    if (bi_is_zero(m)) {
        errno = EDOM;
        return -1;
    }
    if (montgomery_fits(m)) return modexp_sliding(r, base, e, m, ctx);
    if (reduced_base(base, m, ctx) < 0) return -1;
    bigint *b = ctx->base, *acc = ctx->acc;
    // acc and b are ctx->acc and ctx->base, set up by reduced_base.
    bi_set_u32(acc, 1);
    uint32_t ebits = bi_num_bits(e);
    // Scans e from the lowest bit, with b squared after each bit.
    for (uint32_t i = 0; i < ebits; i++) {
        if (bi_test_bit(e, i) && bi_mulmod(acc, acc, b, m, ctx) < 0) return -1;
        // The square after the top bit would never be used.
        if (i + 1 < ebits && bi_mulmod(b, b, b, m, ctx) < 0) return -1;
    }
    // 1 mod 1 is 0.
    if (bi_cmp(acc, m) >= 0 && bi_barrett_divmod(nullptr, acc, acc, m, ctx, 2 * bi_num_bits(m)) < 0)
        return -1;
    return bi_copy(r, acc);
}

// Montgomery moduli take the fixed window; others a 4-bit fixed window of Barrett products.
int bi_modexp_ct(bigint *r, const bigint *base, const bigint *e, const bigint *m, bi_barrett *ctx)
{
    if (bi_is_zero(m)) {
        errno = EDOM;
        return -1;
    }
    if (montgomery_fits(m)) return modexp_fixed(r, base, e, m, ctx, false);
    if (reduced_base(base, m, ctx) < 0) return -1;
    uint32_t mbits = bi_num_bits(m), k = limbs_for_bits(mbits);
    // Slots are sized to k limbs of m, since every entry is below m.
    for (auto &slot : ctx->table)
        if (!ensure(slot, mbits + 64) || grow(slot, k) < 0)
            return -1;
    bigint **table = ctx->table, *acc = ctx->acc, *b = ctx->base;
    // 1 mod m, which is 0 when m = 1.
    bi_set_u32(table[0], 1);
    if (bi_cmp(table[0], m) >= 0)
        bi_set_u32(table[0], 0);
    if (bi_copy(table[1], b) < 0)
        return -1;
    // Entry i is b^i mod m, up to b^15.
    for (int i = 2; i < 16; i++)
        if (bi_mulmod(table[i], table[i - 1], b, m, ctx) < 0)
            return -1;
    if (grow(acc, k) < 0)
        return -1;
    bi_set_u32(acc, 1);
    if (bi_cmp(acc, m) >= 0)
        bi_set_u32(acc, 0);
    // Every window costs four squarings and one multiplication, and every
    // table entry is read, whatever the exponent holds.
    uint32_t windows = (bi_num_bits(e) + 3) / 4;
    // The reduced base already sits in table[1], so its integer holds the picked entry.
    bigint *pick = b; // the reduced base is no longer needed
    if (grow(pick, k) < 0)
        return -1;
    // Here the bit length of e, not its limb count, sets the window count; each window squares acc
    // four times and multiplies once, the top one included.
    for (uint32_t w = windows; w-- > 0;) {
        for (int s = 0; s < 4; s++)
            if (bi_mulmod(acc, acc, acc, m, ctx) < 0)
                return -1;
        uint32_t bitpos = 4 * w;
        // bitpos is a multiple of 4, so the 4-bit digit never crosses a limb.
        uint32_t digit = (e->limbs[bitpos / 32] >> (bitpos % 32)) & 15;
        memset(pick->limbs, 0, k * sizeof *pick->limbs);
        // Every entry's k limbs are ORed in under a mask that keeps only the entry equal to digit.
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t mask = ct_eq(i, digit);
            const bigint *t = table[i];
            for (uint32_t l = 0; l < k; l++)
                pick->limbs[l] |= mask & (l < t->used ? t->limbs[l] : 0);
        }
        // used set to k and then normalised, so bi_mulmod sees a proper integer.
        pick->used = k;
        normalise(pick);
        if (bi_mulmod(acc, acc, pick, m, ctx) < 0)
            return -1;
    }
    return bi_copy(r, acc);
}

namespace
{

// One radix-2^52 digit.
constexpr u64 kMask52 = (u64(1) << 52) - 1;

// Digits of 52 bits for a modulus of mbits: 4m < 2^(52 digits), a multiple
// of four.
size_t ifma_digits(uint32_t mbits)
{
    // Enough 52-bit digits for m plus 2 bits, rounded up to a multiple of four. 1024 bits give 20
    // digits, 1536 give 30 then 32, and 2048 give 40.
    size_t d = (mbits + 2 + 51) / 52;
    return (d + 3) / 4 * 4;
}

// x in D digits of 52 bits; x must fit. The limbs read depend on positions.
void to_digits(u64 *d, size_t D, const bigint *x)
{
    auto limb = [x](uint32_t i) -> u128 { return i < x->used ? x->limbs[i] : 0; };
    for (size_t k = 0; k < D; k++) {
        uint32_t bit = uint32_t(52 * k), l = bit / 32;
        // Three limbs give 96 bits; a shift of at most 31 still leaves 65 bits, more than the 52
        // taken.
        u128 v = limb(l) | limb(l + 1) << 32 | limb(l + 2) << 64;
        d[k] = u64(v >> (bit % 32)) & kMask52;
    }
}

// Packs D 52-bit digits into ceil(52D / 64) words on the stack, then converts them into r.
int from_digits(bigint *r, const u64 *d, size_t D)
{
    u64 w[(52 * bi_ifma_max_digits + 63) / 64] = {};
    size_t n = (52 * D + 63) / 64;
    for (size_t k = 0; k < D; k++) {
        size_t bit = 52 * k, at = bit / 64, sh = bit % 64;
        w[at] |= d[k] << sh;
        // A digit starting past bit 12 of a word runs into the next one.
        if (sh > 12) w[at + 1] |= d[k] >> (64 - sh);
    }
    int rc = from_words(r, w, n);
    // The stack words held the digits and are wiped after use.
    secure_wipe(w, sizeof w);
    return rc;
}

// The context's radix-2^52 constants for m: its digits, R^2 mod m and
// -m^-1 mod 2^52, made once per modulus. R^2 comes from doubling by mask,
// as in mont_setup: no branch on m.
int ifma_setup(bi_ifma_pow &P, const bigint *m, size_t D, bi_barrett *ctx)
{
    // Keeps m's digits and R^2 mod m, with R = 2^(52D), in one block of 2D words.
    u64 md[bi_ifma_max_digits];
    to_digits(md, D, m);
    if (ctx->ifma && ctx->ifma_digits == D) {
        u64 diff = 0;
        // The digits are compared in full, with no early exit.
        for (size_t k = 0; k < D; k++)
            diff |= ctx->ifma[k] ^ md[k];
        if (!diff) {
            P.m = ctx->ifma;
            P.rr = ctx->ifma + D;
            P.k0 = ctx->ifma_k0;
            return 0;
        }
    }
    if (ctx->ifma) secure_wipe(ctx->ifma, 2 * ctx->ifma_digits * sizeof *ctx->ifma);
    free(ctx->ifma);
    ctx->ifma = nullptr;
    ctx->ifma_digits = 0;
    size_t n = words_of(m);
    wordbuf wb;
    owned rr(uint32_t(64 * n + 64));
    u64 *w = static_cast<u64 *>(calloc(2 * D, sizeof *w));
    // On failure the context is left with no IFMA block.
    if (!w || !rr.p || !wb.reserve(3 * n)) {
        free(w);
        return -1;
    }
    u64 *mw = wb.p, *r = wb.p + n, *tmp = wb.p + 2 * n;
    load_words(mw, m, n);
    uint32_t mbits = bi_num_bits(m);
    memset(r, 0, n * sizeof *r);
    r[(mbits - 1) / 64] = u64(1) << ((mbits - 1) % 64);
    // 2^(mbits - 1) doubled up to 2^(2 * 52 * D), which is R^2 mod m.
    for (size_t i = mbits - 1; i < 2 * 52 * D; i++)
        mod_double(r, mw, n, tmp);
    if (from_words(rr.p, r, n) < 0) {
        free(w);
        return -1;
    }
    // Layout: D digits of m, then D digits of R^2.
    memcpy(w, md, D * sizeof *md);
    to_digits(w + D, D, rr.p);
    u64 inv = md[0];
    // The same Newton steps as mont_setup, with the result taken mod 2^52.
    for (int i = 0; i < 6; i++)
        inv *= 2 - md[0] * inv;
    ctx->ifma = w;
    ctx->ifma_digits = uint32_t(D);
    ctx->ifma_k0 = (0 - inv) & kMask52;
    P.m = w;
    P.rr = w + D;
    P.k0 = ctx->ifma_k0;
    secure_wipe(md, sizeof md);
    return 0;
}

} // namespace

// Two exponentiations in one AVX-512 IFMA kernel call, each with its own modulus and context.
// Without IFMA, with it switched off, with too many digits, or with a modulus outside
// montgomery_fits, it fails with ENOTSUP before any work.
int bi_modexp2_ct(bigint *r1, const bigint *b1, const bigint *e1, const bigint *m1,
                  bi_barrett *c1, bigint *r2, const bigint *b2, const bigint *e2,
                  const bigint *m2, bi_barrett *c2)
{
    uint32_t bits1 = bi_num_bits(m1), bits2 = bi_num_bits(m2);
    // Both share D digits, sized for the larger modulus.
    size_t D = ifma_digits(bits1 > bits2 ? bits1 : bits2);
    if (!ifma_usable() || D > bi_ifma_max_digits || !montgomery_fits(m1) ||
        !montgomery_fits(m2)) {
        errno = ENOTSUP;
        return -1;
    }
    bi_ifma_pow P{}, Q{};
    alignas(32) u64 base[2][2 * bi_ifma_max_digits], out[2][bi_ifma_max_digits];
    int rc = -1;
    if (ifma_setup(P, m1, D, c1) < 0 || ifma_setup(Q, m2, D, c2) < 0) return -1;
    // Bases of up to 2D digits (any c below n = pq) enter the form in the
    // kernel; wider ones are reduced here first.
    if (bi_num_bits(b1) > 2 * 52 * D) {
        if (reduced_base(b1, m1, c1) < 0) return -1;
        b1 = c1->base;
    }
    if (bi_num_bits(b2) > 2 * 52 * D) {
        if (reduced_base(b2, m2, c2) < 0) return -1;
        b2 = c2->base;
    }
    to_digits(base[0], 2 * D, b1);
    to_digits(base[1], 2 * D, b2);
    {
        // The exponents' sizes in limbs, not their bit lengths, set the work.
        uint32_t used = e1->used > e2->used ? e1->used : e2->used;
        // The larger exponent's limb count sets the 5-bit windows: 32 limbs give (1024 + 4) / 5 =
        // 205.
        uint32_t windows = (32 * used + 4) / 5;
        P.base = base[0];
        Q.base = base[1];
        P.e = e1->limbs;
        P.e_used = e1->used;
        Q.e = e2->limbs;
        Q.e_used = e2->used;
        P.out = out[0];
        Q.out = out[1];
        // A kernel failure is also reported as ENOTSUP.
        if (bi_ifma_modexp2(&P, &Q, D, windows) < 0) {
            errno = ENOTSUP;
            goto out;
        }
        rc = from_digits(r1, out[0], D) < 0 || from_digits(r2, out[1], D) < 0 ? -1 : 0;
    }
out:
    // The stack copies of bases and results are wiped on the way out, on failure too.
    secure_wipe(base, sizeof base);
    secure_wipe(out, sizeof out);
    return rc;
}

// Leaves the result in Montgomery form, result * R mod m with R = 2^(64n) for m's n words.
int bi_modexp_ct_mont(bigint *r, const bigint *base, const bigint *e, const bigint *m,
                      bi_barrett *ctx)
{
    if (!montgomery_fits(m)) {
        errno = EDOM;
        return -1;
    }
    return modexp_fixed(r, base, e, m, ctx, true);
}

// Returns a * b * R^-1 mod m; a and b must fit in m's word count, or EDOM.
int bi_mont_mul(bigint *r, const bigint *a, const bigint *b, const bigint *m, bi_barrett *ctx)
{
    mont M;
    if (!montgomery_fits(m) || words_of(a) > words_of(m) || words_of(b) > words_of(m)) {
        errno = EDOM;
        return -1;
    }
    if (mont_setup(M, m, ctx) < 0) return -1;
    u64 *x = M.slot(kSlotW0), *y = M.slot(kSlotW1);
    load_words(x, a, M.n);
    // The same pointer takes the squaring kernel.
    if (a == b) {
        M.sqr(x, x);
    } else {
        load_words(y, b, M.n);
        M.mul(x, x, y);
    }
    int rc = from_words(r, x, M.n);
    // No table was used, so only the kernels' scratch and the work slots are cleared.
    M.wipe(0);
    return rc;
}

// Returns x R mod m; x of any size, wider ones reduced through the context first.
int bi_mont_enter(bigint *r, const bigint *x, const bigint *m, bi_barrett *ctx)
{
    mont M;
    if (!montgomery_fits(m)) {
        errno = EDOM;
        return -1;
    }
    if (mont_setup(M, m, ctx) < 0) return -1;
    int rc = mont_enter_words(M, M.slot(kSlotW0), x, m, ctx);
    if (rc == 0) rc = from_words(r, M.slot(kSlotW0), M.n);
    M.wipe(0);
    return rc;
}

// a - b, with m added back when it borrows; a and b must fit in m's word count. Both steps run
// whatever the values.
int bi_modsub_ct(bigint *r, const bigint *a, const bigint *b, const bigint *m)
{
    size_t n = words_of(m);
    if (words_of(a) > n || words_of(b) > n) {
        errno = EDOM;
        return -1;
    }
    wordbuf w;
    if (!w.reserve(3 * n)) return -1;
    u64 *x = w.p, *y = w.p + n, *mw = w.p + 2 * n;
    load_words(x, a, n);
    load_words(y, b, n);
    load_words(mw, m, n);
    u64 borrow = 0;
    for (size_t k = 0; k < n; k++) {
        u128 t = u128(x[k]) - y[k] - borrow;
        x[k] = u64(t);
        // Underflow wraps the 128-bit t, so its high half is all ones and bit 64 gives the borrow:
        // 1 - 2 gives borrow 1.
        borrow = u64(t >> 64) & 1;
    }
    // The mask is all ones only after a borrow, so m is added then and zero otherwise.
    u64 mask = 0 - borrow, carry = 0;
    for (size_t k = 0; k < n; k++) {
        u128 t = u128(x[k]) + (mw[k] & mask) + carry;
        x[k] = u64(t);
        carry = u64(t >> 64);
    }
    // After a borrow the addition wraps past 2^(64n), and the dropped carry brings the value back
    // to a - b + m.
    return from_words(r, x, n);
}

// Returns the previous setting, so a caller can restore it.
bool bi_allow_mulx(bool allow)
{
    bool old = mulx_allowed;
    mulx_allowed = allow;
    return old;
}

// Probes the CPU on every call instead of using the cached result.
bool bi_uses_mulx()
{
    return mulx_allowed && cpu_has_mulx();
}

bool bi_uses_ifma()
{
    return ifma_usable();
}

// Frees every cached integer and wipes the Montgomery and IFMA blocks; resetting ctx leaves it
// empty, ready for reuse or another free.
void bi_barrett_free(bi_barrett *ctx)
{
    if (!ctx)
        return;
    bi_free(ctx->recip);
    bi_free(ctx->prod);
    bi_free(ctx->rem);
    bi_free(ctx->quot);
    bi_free(ctx->wide);
    bi_free(ctx->base);
    bi_free(ctx->acc);
    for (auto *t : ctx->table)
        bi_free(t);
    if (ctx->mont) {
        secure_wipe(ctx->mont, mont_alloc_words(ctx->mont_words) * sizeof *ctx->mont);
        free(ctx->mont);
    }
    if (ctx->ifma) secure_wipe(ctx->ifma, 2 * ctx->ifma_digits * sizeof *ctx->ifma);
    free(ctx->ifma);
    *ctx = bi_barrett{};
}
