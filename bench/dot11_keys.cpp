// The key work of one PSK 4-way handshake (PTK by PRF-512, MIC check of
// 2/4, MIC and wrapped GTK KDE of 3/4) and of one FT transition (PMK-R1,
// PMKR1Name, FT PTK, FTIE MIC), each beside the same steps composed from
// libcrypto as a careful user would: MACs and ciphers fetched and named once,
// each key set once per handshake and its context re-initialised without a
// key for the next message. The GTK wrap is timed two ways: the provider's
// AES-128-WRAP, and the wrap composed over AES-128-ECB; both keyed once per
// handshake. Each set checks first that all sides give the same bytes.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "bench/crypto_side_by_side.h"
#include "common/crypto/aes.h"
#include "common/crypto/secure.h"
#include "dot11/dot11_frame.h"
#include "dot11/dot11_ie.h"
#include "dot11/dot11_keygen.h"

namespace {

const uint8_t kAa[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
const uint8_t kSpa[6] = {0x02, 0x00, 0x5e, 0x20, 0x00, 0x02};

// Byte i is seed + 29·i modulo 256, so every buffer is fixed and differs by its seed.
void fill(uint8_t *p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++)
        p[i] = uint8_t(seed + i * 29);
}

struct ossl_mac {
    // The fetched algorithm and one context. The context is kept for the benchmark's whole run.
    EVP_MAC *mac;
    EVP_MAC_CTX *ctx;
    OSSL_PARAM params[2];
    char name[16];

    ossl_mac(const char *algorithm, const char *param_name, const char *value)
    {
        mac = EVP_MAC_fetch(nullptr, algorithm, nullptr);
        ctx = EVP_MAC_CTX_new(mac);
        // The value is copied into the object because the OSSL_PARAM keeps a pointer to name.
        // Values longer than 15 characters are cut short.
        strncpy(name, value, sizeof name - 1);
        name[sizeof name - 1] = '\0';
        params[0] = OSSL_PARAM_construct_utf8_string(param_name, name, 0);
        params[1] = OSSL_PARAM_construct_end();
        // Named once: an init that carries the name fetches it again.
        EVP_MAC_CTX_set_params(ctx, params);
    }
    ~ossl_mac()
    {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
    // key null: the last key again, its prepared state reused.
    void init(const uint8_t *key, size_t len) { EVP_MAC_init(ctx, key, len, nullptr); }
    void update(const void *p, size_t n) { EVP_MAC_update(ctx, static_cast<const uint8_t *>(p), n); }
    // cap is the size of out. The length written is discarded.
    void final(uint8_t *out, size_t cap)
    {
        size_t n;
        EVP_MAC_final(ctx, out, &n, cap);
    }
};

// The frames of one handshake: 2/4 as the station sends it, 3/4 before sealing.
struct psk_handshake {
    // Filled with fixed bytes, so every run starts from the same handshake.
    uint8_t pmk[32], anonce[32], snonce[32], counter[32], gtk[16];
    // m3 has 16 spare bytes beyond its 46 bytes of key data, room for the data to grow to 56 once
    // padded and wrapped.
    uint8_t m2[99 + 22], m3[99 + 46 + 16];
    size_t m3_data = 46;

    psk_handshake()
    {
        fill(pmk, 32, 1);
        fill(anonce, 32, 2);
        fill(snonce, 32, 3);
        fill(counter, 32, 4);
        fill(gtk, 16, 5);
        const uint8_t rsn[22] = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                                 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
        memset(m2, 0, sizeof m2);
        // m2[3], the body length, is 95 + 22.
        m2[0] = 2, m2[1] = 3, m2[3] = 95 + 22, m2[4] = 2, m2[5] = 0x01, m2[6] = 0x0a, m2[16] = 1;
        memcpy(m2 + EAPOL_KEY_NONCE, snonce, 32);
        m2[EAPOL_KEY_DATA_LEN + 1] = 22;
        memcpy(m2 + EAPOL_KEY_DATA, rsn, 22);
        reset_m3();
    }
    void reset_m3()
    {
        memset(m3, 0, sizeof m3);
        // m3[3] is 95 + m3_data. The frame is rebuilt unsealed, so every round wraps and seals the
        // same bytes.
        m3[0] = 2, m3[1] = 3, m3[3] = uint8_t(95 + m3_data), m3[4] = 2, m3[5] = 0x13, m3[6] = 0xca;
        m3[16] = 2;
        memcpy(m3 + EAPOL_KEY_NONCE, anonce, 32);
        m3[EAPOL_KEY_DATA_LEN + 1] = uint8_t(m3_data);
        memcpy(m3 + EAPOL_KEY_DATA, m2 + EAPOL_KEY_DATA, 22);
        // The 22-byte RSN element, this 8-byte header, then the 16-byte GTK at 30: 22 + 8 + 16 =
        // 46 = m3_data.
        const uint8_t kde[8] = {0xdd, 22, 0x00, 0x0f, 0xac, 1, 1, 0};
        memcpy(m3 + EAPOL_KEY_DATA + 22, kde, 8);
        memcpy(m3 + EAPOL_KEY_DATA + 30, gtk, 16);
    }
};

void BM_PskHandshakeKeys(benchmark::State &state)
{
    aes_init();
    psk_handshake hs;
    uint8_t ptk[64];
    // Seals 2/4 under the PTK both sides will derive, so their MIC checks have a MIC to verify.
    dot11_derive_ptk(hs.pmk, kAa, kSpa, hs.anonce, hs.snonce, ptk);
    uint8_t sent_mic[16];
    dot11_eapol_mic(hs.m2, sizeof hs.m2, ptk, sent_mic);

    ossl_mac prf("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA1");
    ossl_mac kck("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA1");
    EVP_CIPHER *wrap = EVP_CIPHER_fetch(nullptr, "AES-128-WRAP", nullptr);
    EVP_CIPHER *ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX *wctx = EVP_CIPHER_CTX_new();
    // OpenSSL's EVP layer refuses wrap-mode ciphers unless this flag is set.
    EVP_CIPHER_CTX_set_flags(wctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The cipher is named here without a key, so each handshake's init only sets the KEK.
    EVP_EncryptInit_ex2(wctx, wrap, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX *ectx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ectx, ecb, nullptr, nullptr, nullptr);
    // Padding is off because the wrap feeds the ECB context whole 16-byte blocks.
    EVP_CIPHER_CTX_set_padding(ectx, 0);

    // 48 bytes under the KEK, the provider's wrap: the cipher named once, the key per handshake.
    auto wrap_provider = [&](const uint8_t *kek, const uint8_t *in, uint8_t *out) {
        int n, m;
        // The KEK is set for each handshake on the already-named cipher. 48 bytes go in and 56
        // come out.
        EVP_EncryptInit_ex2(wctx, nullptr, kek, nullptr, nullptr);
        EVP_EncryptUpdate(wctx, out, &n, in, 48);
        EVP_EncryptFinal_ex(wctx, out + n, &m);
    };
    // The same wrap composed over one AES-128-ECB context keyed once per handshake.
    auto wrap_ecb = [&](const uint8_t *kek, const uint8_t *in, uint8_t *out) {
        // The register A starts as eight bytes of 0xa6 in out[0..7], and the six 8-byte blocks
        // follow it. Six passes over the six blocks encrypt A with block i and xor step 6j + i
        // into A's last byte. The step never exceeds 36, so one byte holds it.
        constexpr int blocks = 6;
        uint8_t b[16];
        memset(out, 0xa6, 8);
        memcpy(out + 8, in, 8 * blocks);
        EVP_EncryptInit_ex2(ectx, nullptr, kek, nullptr, nullptr);
        for (int j = 0; j < 6; j++) {
            for (int i = 1; i <= blocks; i++) {
                int n;
                memcpy(b, out, 8);
                memcpy(b + 8, out + 8 * i, 8);
                EVP_EncryptUpdate(ectx, b, &n, b, 16);
                b[7] ^= uint8_t(blocks * j + i);
                memcpy(out, b, 8);
                memcpy(out + 8 * i, b + 8, 8);
            }
        }
    };

    bool mic_ok = true;
    uint8_t our_m3[sizeof hs.m3];
    // Derives the PTK, checks the MIC of 2/4, rebuilds 3/4, then encrypts its key data under the
    // KEK (k + 16), seals it and copies it out.
    auto ours = [&] {
        uint8_t k[64], mic[16], saved[16];
        dot11_derive_ptk(hs.pmk, kAa, kSpa, hs.anonce, hs.snonce, k);
        memcpy(saved, hs.m2 + EAPOL_KEY_MIC, 16);
        dot11_eapol_mic(hs.m2, sizeof hs.m2, k, mic);
        // secure_compare gives 0 when the 16 bytes match.
        mic_ok &= secure_compare(mic, saved, 16) == 0;
        // The saved MIC is put back so every round starts from the same 2/4.
        memcpy(hs.m2 + EAPOL_KEY_MIC, saved, 16);
        hs.reset_m3();
        dot11_eapol_encrypt_key_data(hs.m3, sizeof hs.m3, k + 16, hs.counter);
        // The length is read back because encryption grows the key data. For example 46 becomes
        // 56, giving len 155 and body 151.
        size_t len = 99 + size_t(hs.m3[EAPOL_KEY_DATA_LEN + 1]);
        hs.m3[3] = uint8_t(len - 4);
        dot11_eapol_mic(hs.m3, len, k, nullptr);
        memcpy(our_m3, hs.m3, sizeof our_m3);
        secure_wipe(k, sizeof k);
        benchmark::DoNotOptimize(our_m3);
    };
    uint8_t their_m3[2][sizeof hs.m3];
    // Takes either wrap function, and writes the sealed 3/4 into out for the comparison with ours.
    auto theirs = [&](auto &wrap_fn, uint8_t *out) {
        uint8_t k[80], mic[20], saved[16], data[76];
        // PTK: PRF-512, four HMAC-SHA1 blocks under one key, set once.
        dot11_ptk_data(kAa, kSpa, hs.anonce, hs.snonce, data);
        // Four blocks under the PMK, keyed only for block 0. The 23 bytes of the label include its
        // terminating NUL, then come the 76 bytes of data and the counter byte: 4 × 20 = 80 bytes,
        // of which the PTK uses the first 64.
        for (uint8_t i = 0; i < 4; i++) {
            prf.init(i ? nullptr : hs.pmk, 32);
            prf.update("Pairwise key expansion", 23);
            prf.update(data, sizeof data);
            prf.update(&i, 1);
            prf.final(k + 20 * i, 20);
        }
        // 2/4: the MIC over the frame with its MIC field zero; the KCK set once for 2/4 and 3/4.
        memcpy(saved, hs.m2 + EAPOL_KEY_MIC, 16);
        memset(hs.m2 + EAPOL_KEY_MIC, 0, 16);
        kck.init(k, 16);
        kck.update(hs.m2, sizeof hs.m2);
        kck.final(mic, 20);
        // Only the first 16 of the 20 HMAC-SHA1 bytes are compared. CRYPTO_memcmp gives 0 on a
        // match.
        mic_ok &= CRYPTO_memcmp(mic, saved, 16) == 0;
        memcpy(hs.m2 + EAPOL_KEY_MIC, saved, 16);
        // 3/4: pad, wrap, MIC.
        hs.reset_m3();
        uint8_t *kd = hs.m3 + EAPOL_KEY_DATA;
        // The 46 bytes of key data are padded with 0xdd and then 0 to 48, a multiple of 8, which
        // the wrap turns into 56.
        kd[46] = 0xdd;
        kd[47] = 0;
        uint8_t wrapped[56];
        wrap_fn(k + 16, kd, wrapped);
        memcpy(kd, wrapped, 56);
        hs.m3[EAPOL_KEY_DATA_LEN + 1] = 56;
        hs.m3[3] = 95 + 56;
        // A null key reuses the KCK set for 2/4. The 20-byte HMAC is cut to 16 in the frame.
        kck.init(nullptr, 16);
        kck.update(hs.m3, 99 + 56);
        kck.final(mic, 20);
        memcpy(hs.m3 + EAPOL_KEY_MIC, mic, 16);
        memcpy(out, hs.m3, sizeof hs.m3);
        OPENSSL_cleanse(k, sizeof k);
        benchmark::DoNotOptimize(out);
    };
    // One run of each side first. All three must agree on the 155 sealed bytes of 3/4, and the MIC
    // checks must pass.
    ours();
    theirs(wrap_provider, their_m3[0]);
    theirs(wrap_ecb, their_m3[1]);
    if (!mic_ok || memcmp(our_m3, their_m3[0], 99 + 56) != 0 ||
        memcmp(our_m3, their_m3[1], 99 + 56) != 0)
        state.SkipWithError("the sides disagree");
    side_by_side_anchors(state, 0, 200, ours,
                         anchor{"openssl_wrap", [&] { theirs(wrap_provider, their_m3[0]); }},
                         anchor{"openssl_ecb_wrap", [&] { theirs(wrap_ecb, their_m3[1]); }});
    EVP_CIPHER_CTX_free(ectx);
    EVP_CIPHER_CTX_free(wctx);
    EVP_CIPHER_free(ecb);
    EVP_CIPHER_free(wrap);
}
BENCHMARK(BM_PskHandshakeKeys);

void BM_FtTransitionKeys(benchmark::State &state)
{
    aes_init();
    uint8_t pmk_r0[32], r0name[16], anonce[32], snonce[32];
    fill(pmk_r0, 32, 11);
    fill(r0name, 16, 12);
    fill(anonce, 32, 13);
    fill(snonce, 32, 14);
    // The same RSN element as key_work: 24 bytes set, and 16 zero bytes as the PMKID slot.
    const uint8_t rsn[40] = {48, 38, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                             1, 0, 0x00, 0x0f, 0xac, 4, 0, 0, 1, 0};
    const uint8_t mdie[5] = {54, 3, 0xb2, 0xa1, 1};
    // 114 bytes. ANonce and SNonce sit at their offsets, a subelement with kAa's 6 bytes sits at
    // 84 to 91, and one with the 20-byte R0KH ID sits at 92 to 113, filling the element exactly.
    uint8_t ftie[2 + 82 + 8 + 2 + 20] = {55, 82 + 8 + 2 + 20, 0, 3};
    memcpy(ftie + DOT11_FTIE_ANONCE, anonce, 32);
    memcpy(ftie + DOT11_FTIE_SNONCE, snonce, 32);
    ftie[84] = 1, ftie[85] = 6;
    memcpy(ftie + 86, kAa, 6);
    ftie[92] = 3, ftie[93] = 20;
    memcpy(ftie + 94, "r0kh.gateway.example", 20);
    const uint8_t *ies[] = {rsn, mdie};

    ossl_mac hmac("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256");
    ossl_mac cmac("CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC");
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();

    // Laid out as PMK-R1 (32 bytes), PMKR1Name (16), PTK (48) and MIC (16), so one memcmp of 112
    // bytes checks all four.
    uint8_t our_out[32 + 16 + 48 + 16], their_out[32 + 16 + 48 + 16];
    auto ours = [&] {
        uint8_t *r1 = our_out, *r1name = our_out + 32, *ptk = our_out + 48, *mic = our_out + 96;
        dot11_derive_pmkr1(pmk_r0, kAa, kSpa, r1);
        dot11_derive_pmkr1name(r0name, kAa, kSpa, r1name);
        dot11_derive_ptk_ft(r1, 48, kAa, kSpa, anonce, snonce, ptk);
        dot11_ft_mic(ftie, ptk, kSpa, kAa, 5, ies, 2, mic);
        benchmark::DoNotOptimize(our_out);
    };
    auto theirs = [&] {
        uint8_t *r1 = their_out, *r1name = their_out + 32, *ptk = their_out + 48, *mic = their_out + 96;
        uint8_t one[2] = {1, 0}, bits[2] = {0, 1}, block[32];
        // One HMAC-SHA256 block under PMK-R0 over a little-endian counter of 1, the label, kAa,
        // kSpa and the output length in bits, {0, 1}, which is 256 little-endian.
        hmac.init(pmk_r0, 32);
        hmac.update(one, 2);
        hmac.update("FT-R1", 5);
        hmac.update(kAa, 6);
        hmac.update(kSpa, 6);
        hmac.update(bits, 2);
        hmac.final(r1, 32);
        unsigned n;
        // PMKR1Name is the first 16 bytes of SHA-256 over the label, the R0 name, kAa and kSpa.
        EVP_DigestInit_ex(md, sha256, nullptr);
        EVP_DigestUpdate(md, "FT-R1N", 6);
        EVP_DigestUpdate(md, r0name, 16);
        EVP_DigestUpdate(md, kAa, 6);
        EVP_DigestUpdate(md, kSpa, 6);
        EVP_DigestFinal_ex(md, block, &n);
        memcpy(r1name, block, 16);
        // 384 bits is 48 bytes: the whole first 32-byte block and 16 bytes of the second. Only the
        // first block sets the key.
        uint8_t ptk_bits[2] = {uint8_t(384 & 0xff), uint8_t(384 >> 8)};
        for (uint8_t i = 1; i <= 2; i++) {
            uint8_t counter[2] = {i, 0};
            hmac.init(i == 1 ? r1 : nullptr, 32);
            hmac.update(counter, 2);
            hmac.update("FT-PTK", 6);
            hmac.update(snonce, 32);
            hmac.update(anonce, 32);
            hmac.update(kAa, 6);
            hmac.update(kSpa, 6);
            hmac.update(ptk_bits, 2);
            hmac.final(block, 32);
            memcpy(ptk + 32 * (i - 1), block, i == 1 ? 32 : 16);
        }
        // CMAC under the first 16 bytes of the PTK over kSpa, kAa, the sequence byte, the RSN
        // element, the MDIE and the FTIE. The FTIE's 16 bytes after its first 4 are fed as zeros,
        // then the rest from the ANonce offset on.
        static const uint8_t zero[16] = {};
        uint8_t seq = 5;
        cmac.init(ptk, 16);
        cmac.update(kSpa, 6);
        cmac.update(kAa, 6);
        cmac.update(&seq, 1);
        cmac.update(rsn, sizeof rsn);
        cmac.update(mdie, sizeof mdie);
        cmac.update(ftie, 4);
        cmac.update(zero, 16);
        cmac.update(ftie + DOT11_FTIE_ANONCE, sizeof ftie - DOT11_FTIE_ANONCE);
        cmac.final(mic, 16);
        benchmark::DoNotOptimize(their_out);
    };
    ours();
    theirs();
    // Both sides must give the same 112 bytes before timing.
    if (memcmp(our_out, their_out, sizeof our_out) != 0)
        state.SkipWithError("the two sides disagree");
    side_by_side(state, 0, 200, ours, theirs);
    EVP_MD_CTX_free(md);
    EVP_MD_free(sha256);
}
BENCHMARK(BM_FtTransitionKeys);

} // namespace

BENCHMARK_MAIN();
