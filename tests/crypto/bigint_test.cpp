// Big integers against OpenSSL's BN, with operands that provoke carries and
// sizes on both sides of the squaring split.
#include <openssl/bn.h>

#include <cerrno>
#include <memory>
#include <random>

#include "common/crypto/bigint.h"
#include "util.h"

namespace {

// Deleter that lets std::unique_ptr release a bigint through bi_free, so each early ASSERT return
// still frees the values built before it.
struct bi_del {
    void operator()(bigint *b) const { bi_free(b); }
};
using bi_ptr = std::unique_ptr<bigint, bi_del>;
// Same for OpenSSL values: BN_free runs when the bn_ptr goes out of scope.
struct bn_del {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_del>;

// Builds a bigint from big-endian bytes; BytesEdgeCases shows leading zero bytes are dropped, so
// {0, 0, 1} becomes 1 with one used limb.
bi_ptr mk(const bytes &b)
{
    return bi_ptr(bi_from_bytes(b.data(), b.size()));
}
// BN_bin2bn reads the same big-endian bytes, and the null third argument makes it allocate a fresh
// BIGNUM, so both sides hold the same value.
bn_ptr bn(const bytes &b)
{
    return bn_ptr(BN_bin2bn(b.data(), int(b.size()), nullptr));
}
// Two calls: the first, with no buffer, only returns the length needed (as the too-small case in
// BytesEdgeCases shows), and the second writes it. The false flag leaves out the extra leading
// zero byte that the true form adds when the top bit is set.
std::string hex_of(const bigint *b)
{
    bytes out(bi_to_bytes(b, nullptr, 0, false));
    bi_to_bytes(b, out.data(), out.size(), false);
    return tohex(out);
}
std::string hex_of(const BIGNUM *b)
{
    // BN_num_bytes is 0 for zero, so one byte is used to print it as "00", which matches the one
    // byte the bigint side gives for zero.
    bytes out(BN_num_bytes(b) ? size_t(BN_num_bytes(b)) : 1);
    BN_bn2binpad(b, out.data(), int(out.size()));
    return tohex(out);
}

// Random values of a given size whose limbs are often all ones or all zeros,
// which is where carries and borrows run far.
bytes value(std::mt19937_64 &rng, size_t len)
{
    bytes b(len);
    // One style per value, not per byte: fully random, all 0xff, mostly 0xff with about one random
    // byte in eight, or mostly zero with about one random byte in eight.
    int style = int(rng() % 4);
    for (auto &x : b) {
        switch (style) {
        case 0:
            x = uint8_t(rng());
            break;
        case 1:
            x = 0xff;
            break;
        case 2:
            x = rng() % 8 ? 0xff : uint8_t(rng());
            break;
        default:
            x = rng() % 8 ? 0 : uint8_t(rng());
            break;
        }
    }
    // Setting one bit of the first byte makes it nonzero, so the value keeps exactly len
    // significant bytes. For example, a shift of 3 sets 0x10. With len 0 the vector stays empty
    // and stands for zero.
    if (len)
        b[0] |= 0x80 >> (rng() % 8); // keep the size
    return b;
}

// Runs body once per Montgomery kernel set this processor can run: the
// portable one always, the MULX one where present.
template <typename F> void each_kernel(F body)
{
    // bi_allow_mulx returns the previous setting, which is restored at the end so later tests see
    // the setting they started with.
    bool old = bi_allow_mulx(false);
    {
        SCOPED_TRACE("portable kernels");
        body();
    }
    bi_allow_mulx(true);
    // Allowing MULX is not enough: bi_uses_mulx reports whether those kernels are really in use,
    // and the second pass is skipped when they are not.
    if (bi_uses_mulx()) {
        SCOPED_TRACE("MULX kernels");
        body();
    }
    bi_allow_mulx(old);
}

// Zero encodes as a single 00 byte. With the signed flag, 0x80 gains a leading zero byte (two
// bytes in all), and a one-byte buffer gets only that length back.
TEST(Bigint, BytesEdgeCases)
{
    auto zero = mk({});
    uint8_t buf[4];
    EXPECT_EQ(bi_to_bytes(zero.get(), buf, sizeof buf, true), 1u);
    EXPECT_EQ(buf[0], 0);
    auto x80 = mk({0x80});
    EXPECT_EQ(bi_to_bytes(x80.get(), buf, sizeof buf, true), 2u);
    EXPECT_EQ(tohex(buf, 2), "0080");
    EXPECT_EQ(bi_to_bytes(x80.get(), buf, 1, true), 2u); // too small: length only
    auto one = mk({0, 0, 1});
    EXPECT_EQ(one->used, 1u);
    EXPECT_EQ(one->limbs[0], 1u);
    EXPECT_EQ(bi_num_bits(one.get()), 1u);
    EXPECT_EQ(bi_num_bytes(zero.get()), 1u);
}

TEST(Bigint, ArithmeticMatchesOpenSsl)
{
    std::mt19937_64 rng(11);
    BN_CTX *ctx = BN_CTX_new();
    // Fewer random runs under AddressSanitizer, where each one costs much more.
    const int runs = CRYPTO_UNDER_ASAN ? 300 : 3000;
    for (int run = 0; run < runs; run++) {
        // Operand sizes of 1 to 300 bytes. Every value made this way is nonzero, because value
        // sets a bit in its first byte.
        size_t la = 1 + rng() % 300, lb = 1 + rng() % 300;
        bytes a = value(rng, la), b = value(rng, lb);
        auto A = mk(a), B = mk(b);
        auto R = bi_ptr(bi_new(32));
        bn_ptr a_(bn(a)), b_(bn(b)), r_(BN_new());
        SCOPED_TRACE(tohex(a) + " " + tohex(b));

        ASSERT_EQ(bi_add(R.get(), A.get(), B.get()), 0);
        BN_add(r_.get(), a_.get(), b_.get());
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));

        // bi_sub works on unsigned values, so the larger operand goes first. The reverse order
        // must fail with -1 unless the two are equal, since a zero difference is valid.
        const bigint *big = bi_cmp(A.get(), B.get()) >= 0 ? A.get() : B.get();
        const bigint *small = big == A.get() ? B.get() : A.get();
        ASSERT_EQ(bi_sub(R.get(), big, small), 0);
        BN_sub(r_.get(), big == A.get() ? a_.get() : b_.get(), big == A.get() ? b_.get() : a_.get());
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
        if (bi_cmp(A.get(), B.get()) != 0) {
            EXPECT_EQ(bi_sub(R.get(), small, big), -1);
        }

        ASSERT_EQ(bi_mul(R.get(), A.get(), B.get()), 0);
        BN_mul(r_.get(), a_.get(), b_.get(), ctx);
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));

        // Aliased result.
        auto C = mk(a);
        // C is both output and first input; it is compared with r_, which still holds a*b from the
        // BN_mul above.
        ASSERT_EQ(bi_mul(C.get(), C.get(), B.get()), 0);
        ASSERT_EQ(hex_of(C.get()), hex_of(r_.get()));

        ASSERT_EQ(bi_sqr(R.get(), A.get()), 0);
        BN_sqr(r_.get(), a_.get(), ctx);
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));

        // Shift counts of 0 to 199 bits, both ways.
        uint32_t sh = uint32_t(rng() % 200);
        ASSERT_EQ(bi_shl(R.get(), A.get(), sh), 0);
        BN_lshift(r_.get(), a_.get(), int(sh));
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
        ASSERT_EQ(bi_shr(R.get(), A.get(), sh), 0);
        BN_rshift(r_.get(), a_.get(), int(sh));
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));

        uint32_t w = uint32_t(rng());
        ASSERT_EQ(bi_add_u32(R.get(), A.get(), w), 0);
        // BN_add_word and BN_mul_word work in place, so r_ is first reset to a.
        BN_copy(r_.get(), a_.get());
        BN_add_word(r_.get(), w);
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
        ASSERT_EQ(bi_mul_u32(R.get(), A.get(), w), 0);
        BN_copy(r_.get(), a_.get());
        BN_mul_word(r_.get(), w);
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));

        // Division of the larger by the smaller, and of a product by a modulus.
        bi_barrett bctx{};
        auto Q = bi_ptr(bi_new(32));
        bn_ptr q_(BN_new());
        // Q gets the quotient and R the remainder; small is never zero here. The context is freed
        // straight after, because the next call uses another modulus.
        ASSERT_EQ(bi_barrett_divmod(Q.get(), R.get(), big, small, &bctx, 0), 0);
        BN_div(q_.get(), r_.get(), big == A.get() ? a_.get() : b_.get(),
               big == A.get() ? b_.get() : a_.get(), ctx);
        ASSERT_EQ(hex_of(Q.get()), hex_of(q_.get()));
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
        bi_barrett_free(&bctx);

        // A fresh nonzero modulus of 1 to 160 bytes for each run; bi_mulmod must equal (a*b) mod
        // m, and its context is freed before the next run.
        bytes mbytes = value(rng, 1 + rng() % 160);
        auto M = mk(mbytes);
        bn_ptr m_(bn(mbytes));
        ASSERT_EQ(bi_mulmod(R.get(), A.get(), B.get(), M.get(), &bctx), 0);
        BN_mod_mul(r_.get(), a_.get(), b_.get(), m_.get(), ctx);
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
        bi_barrett_free(&bctx);
    }
    BN_CTX_free(ctx);
}

// Sizes are limbs*4 bytes, so 65 gives 260 bytes. The squaring must match both BN_sqr and the
// general product A*A for sizes on each side of 64, 128 and 256.
TEST(Bigint, SquaringAcrossTheSplit)
{
    std::mt19937_64 rng(5);
    BN_CTX *ctx = BN_CTX_new();
    for (size_t limbs : {63, 64, 65, 66, 127, 128, 129, 130, 257, 300}) {
        // style only repeats the case six times; value chooses its own byte pattern from the
        // generator.
        for (int style = 0; style < 6; style++) {
            bytes a = value(rng, limbs * 4);
            auto A = mk(a), R = bi_ptr(bi_new(32)), P = bi_ptr(bi_new(32));
            bn_ptr a_(bn(a)), r_(BN_new());
            ASSERT_EQ(bi_sqr(R.get(), A.get()), 0);
            ASSERT_EQ(bi_mul(P.get(), A.get(), A.get()), 0);
            BN_sqr(r_.get(), a_.get(), ctx);
            ASSERT_EQ(hex_of(R.get()), hex_of(r_.get())) << limbs;
            ASSERT_EQ(bi_cmp(R.get(), P.get()), 0) << limbs;
        }
    }
    BN_CTX_free(ctx);
}

TEST(Bigint, BarrettLongDivision)
{
    // 2048-bit by 1024-bit, and the contexts reuse their reciprocal.
    std::mt19937_64 rng(7);
    BN_CTX *ctx = BN_CTX_new();
    // A 128-byte (1024-bit) divisor with its top bit set, and dividends of up to 256 bytes; one
    // context serves all 50 divisions with precision 2048.
    bytes mb = value(rng, 128);
    auto M = mk(mb);
    bn_ptr m_(bn(mb));
    bi_barrett bctx{};
    for (int i = 0; i < 50; i++) {
        bytes xb = value(rng, 1 + rng() % 256);
        auto X = mk(xb), Q = bi_ptr(bi_new(32)), R = bi_ptr(bi_new(32));
        bn_ptr x_(bn(xb)), q_(BN_new()), r_(BN_new());
        ASSERT_EQ(bi_barrett_divmod(Q.get(), R.get(), X.get(), M.get(), &bctx, 2048), 0);
        BN_div(q_.get(), r_.get(), x_.get(), m_.get(), ctx);
        ASSERT_EQ(hex_of(Q.get()), hex_of(q_.get()));
        ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
    }
    bi_barrett_free(&bctx);

    auto zero = mk({});
    auto X = mk({5});
    // Division by zero is refused with -1, here with a null quotient pointer and a context that
    // was already freed.
    EXPECT_EQ(bi_barrett_divmod(nullptr, X.get(), X.get(), zero.get(), &bctx, 0), -1);
    BN_CTX_free(ctx);
}

// The result must equal floor(2^(bits(m) + precision) / m) exactly. For m = 3 (2 bits) and
// precision 4, that is 2^6 / 3 = 21.
TEST(Bigint, ReciprocalIsExact)
{
    std::mt19937_64 rng(3);
    BN_CTX *ctx = BN_CTX_new();
    for (int i = 0; i < 40; i++) {
        bytes mb = value(rng, 1 + rng() % 200);
        uint32_t precision = uint32_t(1 + rng() % 2500);
        auto M = mk(mb), R = bi_ptr(bi_new(32));
        ASSERT_EQ(bi_reciprocal(R.get(), M.get(), precision), 0);
        bn_ptr m_(bn(mb)), t(BN_new()), q(BN_new());
        BN_one(t.get());
        BN_lshift(t.get(), t.get(), BN_num_bits(m_.get()) + int(precision));
        BN_div(q.get(), nullptr, t.get(), m_.get(), ctx);
        ASSERT_EQ(hex_of(R.get()), hex_of(q.get())) << precision;
    }
    BN_CTX_free(ctx);
}

TEST(Bigint, ModexpMatchesOpenSsl)
{
    each_kernel([] {
        std::mt19937_64 rng(9);
        BN_CTX *ctx = BN_CTX_new();
        for (int i = 0; i < (CRYPTO_UNDER_ASAN ? 12 : 40); i++) {
            // In this first loop the moduli may be even. Both bi_modexp and bi_modexp_ct must give
            // BN's result, and they share one context per modulus.
            bytes mb = value(rng, 1 + rng() % 128), bb = value(rng, 1 + rng() % 140),
                  eb = value(rng, 1 + rng() % 64);
            auto M = mk(mb), B = mk(bb), E = mk(eb), R = bi_ptr(bi_new(32));
            bn_ptr m_(bn(mb)), b_(bn(bb)), e_(bn(eb)), r_(BN_new());
            BN_mod_exp(r_.get(), b_.get(), e_.get(), m_.get(), ctx);
            bi_barrett bctx{};
            ASSERT_EQ(bi_modexp(R.get(), B.get(), E.get(), M.get(), &bctx), 0);
            ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
            ASSERT_EQ(bi_modexp_ct(R.get(), B.get(), E.get(), M.get(), &bctx), 0);
            ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
            bi_barrett_free(&bctx);
        }
        // Odd moduli of the sizes with their own kernels and around them,
        // exponents long enough for every window width, bases of up to three
        // times the modulus's words.
        for (size_t words : {2, 3, 15, 16, 17, 24, 31, 32, 33, 64}) {
            for (int i = 0; i < (CRYPTO_UNDER_ASAN ? 1 : 3); i++) {
                // Moduli of words*8 bytes less up to 7, with bases of up to 24 bytes per word.
                bytes mb = value(rng, words * 8 - rng() % 8),
                      bb = value(rng, 1 + rng() % (words * 24)), eb = value(rng, 1 + rng() % 260);
                // The last byte is the least significant, so this makes the modulus odd.
                mb.back() |= 1;
                auto M = mk(mb), B = mk(bb), E = mk(eb), R = bi_ptr(bi_new(32));
                bn_ptr m_(bn(mb)), b_(bn(bb)), e_(bn(eb)), r_(BN_new());
                BN_mod_exp(r_.get(), b_.get(), e_.get(), m_.get(), ctx);
                SCOPED_TRACE(words);
                bi_barrett bctx{};
                ASSERT_EQ(bi_modexp(R.get(), B.get(), E.get(), M.get(), &bctx), 0);
                ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
                ASSERT_EQ(bi_modexp_ct(R.get(), B.get(), E.get(), M.get(), &bctx), 0);
                ASSERT_EQ(hex_of(R.get()), hex_of(r_.get()));
                bi_barrett_free(&bctx);
            }
        }
        // Modulus 1, exponent 0.
        auto one = mk({1}), zero = mk({}), seven = mk({7}), R = bi_ptr(bi_new(32));
        bi_barrett bctx{};
        // Any power reduced modulo 1 is 0.
        ASSERT_EQ(bi_modexp(R.get(), seven.get(), seven.get(), one.get(), &bctx), 0);
        EXPECT_TRUE(bi_is_zero(R.get()));
        bi_barrett_free(&bctx);
        // Exponent 0 gives 1 even with modulus 7. The context was freed after the modulus-1 call
        // before being used for this new modulus.
        ASSERT_EQ(bi_modexp_ct(R.get(), seven.get(), zero.get(), seven.get(), &bctx), 0);
        EXPECT_EQ(hex_of(R.get()), "01");
        bi_barrett_free(&bctx);
        bytes big(128, 0xff);
        auto M = mk(big);
        ASSERT_EQ(bi_modexp(R.get(), seven.get(), zero.get(), M.get(), &bctx), 0);
        EXPECT_EQ(hex_of(R.get()), "01");
        // A zero base with a nonzero exponent gives 0 under a 128-byte all-ones modulus.
        ASSERT_EQ(bi_modexp_ct(R.get(), zero.get(), seven.get(), M.get(), &bctx), 0);
        EXPECT_TRUE(bi_is_zero(R.get()));
        bi_barrett_free(&bctx);
        BN_CTX_free(ctx);
    });
}

// Montgomery products, entry into the form and the modular difference
// against BN with R = 2^(64n): operands near m and near R, where the final
// subtraction and the carries run.
TEST(Bigint, MontgomeryMatchesOpenSsl)
{
    each_kernel([] {
        std::mt19937_64 rng(13);
        BN_CTX *ctx = BN_CTX_new();
        for (size_t words : {2, 5, 16, 17, 32, 33}) {
            for (int i = 0; i < (CRYPTO_UNDER_ASAN ? 4 : 25); i++) {
                // On two runs in three the modulus fills all words*8 bytes. On the third it is up
                // to 7 bytes shorter, which leaves the top word nearly empty.
                bytes mb = value(rng, words * 8 - (i % 3 ? 0 : rng() % 8));
                mb.back() |= 1;
                auto M = mk(mb);
                bi_barrett bctx{}; // one per modulus
                bn_ptr m_(bn(mb)), rinv(BN_new()), rr(BN_new()), t(BN_new()), x_(BN_new());
                BN_one(rr.get());
                BN_lshift(rr.get(), rr.get(), int(64 * words));
                // R = 2^(64*words) has an inverse modulo the odd m; rinv turns BN's a*b mod m into
                // the expected a*b*R^-1 mod m.
                ASSERT_NE(BN_mod_inverse(rinv.get(), rr.get(), m_.get(), ctx), nullptr);
                // a < R, b < m.
                bytes ab = value(rng, words * 8), bb = value(rng, mb.size());
                bn_ptr a_(bn(ab)), b_(bn(bb));
                // b is reduced below m, then padded back to the modulus's byte length. mk drops
                // the leading zeros again.
                BN_mod(b_.get(), b_.get(), m_.get(), ctx);
                bb.assign(mb.size(), 0);
                BN_bn2binpad(b_.get(), bb.data(), int(bb.size()));
                auto A = mk(ab), B = mk(bb), R = bi_ptr(bi_new(32));
                SCOPED_TRACE(words);

                ASSERT_EQ(bi_mont_mul(R.get(), A.get(), B.get(), M.get(), &bctx), 0);
                BN_mod_mul(t.get(), a_.get(), b_.get(), m_.get(), ctx);
                BN_mod_mul(t.get(), t.get(), rinv.get(), m_.get(), ctx);
                ASSERT_EQ(hex_of(R.get()), hex_of(t.get()));

                ASSERT_EQ(bi_copy(R.get(), B.get()), 0); // the squaring kernel
                ASSERT_EQ(bi_mont_mul(R.get(), R.get(), R.get(), M.get(), &bctx), 0);
                BN_mod_mul(t.get(), b_.get(), b_.get(), m_.get(), ctx);
                BN_mod_mul(t.get(), t.get(), rinv.get(), m_.get(), ctx);
                ASSERT_EQ(hex_of(R.get()), hex_of(t.get()));

                // Entry of values of one, two and three times n words.
                for (size_t xl : {words * 8, words * 16, words * 24}) {
                    bytes xb = value(rng, xl);
                    auto X = mk(xb);
                    bn_ptr xx(bn(xb));
                    ASSERT_EQ(bi_mont_enter(R.get(), X.get(), M.get(), &bctx), 0);
                    BN_mod_mul(t.get(), xx.get(), rr.get(), m_.get(), ctx);
                    ASSERT_EQ(hex_of(R.get()), hex_of(t.get())) << xl;
                }

                // (b - c) mod m both ways round.
                bytes cb = value(rng, mb.size());
                bn_ptr c_(bn(cb));
                BN_mod(c_.get(), c_.get(), m_.get(), ctx);
                cb.assign(mb.size(), 0);
                BN_bn2binpad(c_.get(), cb.data(), int(cb.size()));
                auto C = mk(cb);
                // Both operands are below m, so the result is (b - c) mod m, with m added back
                // when c > b.
                ASSERT_EQ(bi_modsub_ct(R.get(), B.get(), C.get(), M.get()), 0);
                BN_mod_sub(t.get(), b_.get(), c_.get(), m_.get(), ctx);
                ASSERT_EQ(hex_of(R.get()), hex_of(t.get()));
                ASSERT_EQ(bi_modsub_ct(R.get(), C.get(), B.get(), M.get()), 0);
                BN_mod_sub(t.get(), c_.get(), b_.get(), m_.get(), ctx);
                ASSERT_EQ(hex_of(R.get()), hex_of(t.get()));
                bi_barrett_free(&bctx);
            }
        }
        // Even moduli and operands wider than the modulus are refused.
        bi_barrett bctx{};
        // The last byte 0x02 makes this modulus even, and the Montgomery product refuses it with
        // -1.
        auto even = mk({0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}), one = mk({1}), R = bi_ptr(bi_new(32));
        EXPECT_EQ(bi_mont_mul(R.get(), one.get(), one.get(), even.get(), &bctx), -1);
        bytes mb = value(rng, 16);
        mb.back() |= 1;
        // 17 bytes against a 16-byte modulus: the wider operand is refused with -1.
        auto M = mk(mb), wide = mk(value(rng, 17));
        EXPECT_EQ(bi_mont_mul(R.get(), wide.get(), one.get(), M.get(), &bctx), -1);
        bi_barrett_free(&bctx);
        BN_CTX_free(ctx);
    });
}

// 65537 is 0x010001 = 2^16 + 1, so B^65537 = (B^(2^16))*B: sixteen squarings of S, starting from
// B, then one product with B. bi_modexp must reach the same value.
TEST(Bigint, Exponent65537IsSixteenSquaringsAndAMultiply)
{
    std::mt19937_64 rng(1);
    bytes mb = value(rng, 256), bb = value(rng, 255);
    auto M = mk(mb), B = mk(bb), E = mk({1, 0, 1}), R = bi_ptr(bi_new(32)), S = mk(bb);
    bi_barrett bctx{};
    ASSERT_EQ(bi_modexp(R.get(), B.get(), E.get(), M.get(), &bctx), 0);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(bi_mulmod(S.get(), S.get(), S.get(), M.get(), &bctx), 0);
    ASSERT_EQ(bi_mulmod(S.get(), S.get(), B.get(), M.get(), &bctx), 0);
    EXPECT_EQ(bi_cmp(R.get(), S.get()), 0);
    bi_barrett_free(&bctx);
}

TEST(Bigint, PartitionViews)
{
    // Here a limb is 4 bytes. Split at 2, lo is the low two limbs, 0x0000000000000009, and hi is
    // the rest, 0x000000050000000000000007.
    auto A = mk(hex("0000000500000000000000070000000000000009"));
    bigint lo, hi;
    bi_partition(A.get(), 2, &lo, &hi);
    EXPECT_EQ(hex_of(&lo), "09");
    EXPECT_EQ(hex_of(&hi), "050000000000000007");
    // A split past the used limbs leaves hi zero. A split of 0 aborts, and lo is a view that
    // aborts when it is freed or made to grow.
    bi_partition(A.get(), 10, &lo, &hi);
    EXPECT_TRUE(bi_is_zero(&hi));
    EXPECT_DEATH(bi_partition(A.get(), 0, &lo, &hi), "split > 0");
    EXPECT_DEATH(bi_free(&lo), "\\(bi->poison & BI_POISON_FREE\\) == 0");
    EXPECT_DEATH(bi_shl(&lo, &lo, 200), "\\(bi->poison & BI_POISON_REALLOC\\) == 0");
}

} // namespace

namespace {

// An odd value of exactly bits bits: random, all ones, or sparse.
bytes odd_of_bits(std::mt19937_64 &rng, uint32_t bits)
{
    bytes b = value(rng, (bits + 7) / 8);
    // Masks the top byte down to bits % 8 bits (the whole byte when bits is a multiple of 8), then
    // sets its highest kept bit. For 65 bits, that is 9 bytes with a top byte of 0x01.
    b[0] &= uint8_t(0xff >> ((8 - bits % 8) % 8));
    b[0] |= uint8_t(1 << ((bits + 7) % 8));
    // The last byte is the least significant, so this makes the value odd.
    b.back() |= 1;
    return b;
}

} // namespace

// Two powers at once on the vector kernels against BN: moduli at the edges
// of each digit count (4m just below 2^(52 digits), and one bit more), top
// limbs nearly empty, the two moduli of different sizes either way round,
// bases of 0, m - 1, m and above, exponents of different lengths ending on
// and past a window edge. Elsewhere the call must say ENOTSUP.
TEST(Bigint, PairedPowersMatchOpenSsl)
{
    auto one = mk({1}), R1 = bi_ptr(bi_new(32)), R2 = bi_ptr(bi_new(32));
    {
        // With MULX turned off, the paired call must fail with -1 and set errno to ENOTSUP. errno
        // is cleared first so the check sees what the call set.
        bool old = bi_allow_mulx(false);
        bi_barrett c1{}, c2{};
        auto M = mk({0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}); // odd, 65 bits
        errno = 0;
        EXPECT_EQ(bi_modexp2_ct(R1.get(), one.get(), one.get(), M.get(), &c1, R2.get(), one.get(),
                                one.get(), M.get(), &c2),
                  -1);
        EXPECT_EQ(errno, ENOTSUP);
        bi_allow_mulx(old);
    }
    // The remaining cases run only on IFMA vector kernels, so without them the test stops here.
    if (!bi_uses_ifma())
        GTEST_SKIP() << "no AVX-512 IFMA on this processor: the paired powers do not apply";
    std::mt19937_64 rng(12);
    BN_CTX *ctx = BN_CTX_new();
    struct pair_case {
        uint32_t bits1, bits2;
    } cases[] = {{65, 65},     {206, 190},   {207, 207},   {415, 416},   {1024, 1024},
                 {1038, 1020}, {1020, 1038}, {1039, 1039}, {1025, 1023}, {1100, 948},
                 {640, 1408},  {1536, 1536}, {2078, 2047}, {2047, 2078}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.bits1) + "/" + std::to_string(c.bits2));
        bi_barrett c1{}, c2{};
        for (int i = 0; i < (CRYPTO_UNDER_ASAN ? 1 : 3); i++) {
            bytes mb[2] = {odd_of_bits(rng, c.bits1), odd_of_bits(rng, c.bits2)}, bb[2], eb[2];
            for (int k = 0; k < 2; k++) {
                uint32_t bits = k ? c.bits2 : c.bits1;
                switch (i) {
                // For k = 1, flipping the low bit of the odd modulus gives m - 1.
                case 0: // 0 and m - 1
                    bb[k] = k ? mb[k] : bytes{};
                    if (k) bb[k].back() ^= 1;
                    break;
                case 1: // m, and a base wider than the kernel takes at 2078 bits
                    // The second power's base equals its modulus, and the first's is three times
                    // the modulus's bytes.
                    bb[k] = k ? mb[k] : value(rng, 3 * ((bits + 7) / 8));
                    break;
                default:
                    bb[k] = value(rng, 1 + rng() % ((bits + 7) / 8));
                    break;
                }
                // 5, 6 and 160 bits and the size of the modulus.
                size_t eb_len[] = {1, 20, (bits + 7) / 8};
                // (i + k) % 3 gives the two powers exponents of different lengths on each run. A
                // one-byte exponent is then fixed to 0x1f (5 bits) or 0x3f (6 bits).
                eb[k] = value(rng, eb_len[(i + k) % 3]);
                if (eb[k].size() == 1) eb[k][0] = uint8_t(k ? 0x3f : 0x1f);
            }
            // On the first run the second power has exponent 0, so it must give 1.
            if (i == 0) eb[1] = bytes{}; // exponent 0
            auto M1 = mk(mb[0]), M2 = mk(mb[1]), B1 = mk(bb[0]), B2 = mk(bb[1]),
                 E1 = mk(eb[0]), E2 = mk(eb[1]);
            // Both powers are computed in one call, then each is checked alone against BN_mod_exp.
            ASSERT_EQ(bi_modexp2_ct(R1.get(), B1.get(), E1.get(), M1.get(), &c1, R2.get(),
                                    B2.get(), E2.get(), M2.get(), &c2),
                      0);
            for (int k = 0; k < 2; k++) {
                bn_ptr m_(bn(mb[k])), b_(bn(bb[k])), e_(bn(eb[k])), r_(BN_new());
                BN_mod_exp(r_.get(), b_.get(), e_.get(), m_.get(), ctx);
                EXPECT_EQ(hex_of(k ? R2.get() : R1.get()), hex_of(r_.get())) << "power " << k;
            }
        }
        // The contexts live for one pair of sizes across its three runs, and are freed before the
        // next case.
        bi_barrett_free(&c1);
        bi_barrett_free(&c2);
    }
    // Past the largest kernel: ENOTSUP, and the caller goes on without it.
    bi_barrett c1{}, c2{};
    // 2079 bits is past the largest kernel, so the call must give -1 with errno ENOTSUP.
    auto M = mk(odd_of_bits(rng, 2079));
    errno = 0;
    EXPECT_EQ(bi_modexp2_ct(R1.get(), one.get(), one.get(), M.get(), &c1, R2.get(), one.get(),
                            one.get(), M.get(), &c2),
              -1);
    EXPECT_EQ(errno, ENOTSUP);
    bi_barrett_free(&c1);
    bi_barrett_free(&c2);
    BN_CTX_free(ctx);
}
