// Digests, MACs and AES side by side with OpenSSL, each anchor keyed and
// fetched once as its best users do. Where OpenSSL has a lower-level
// interface that is faster for small inputs (the deprecated SHA*_Init,
// HMAC_CTX and CMAC_CTX, HMAC from SHA states prepared once), it is a
// further anchor.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/cmac.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "bench/crypto_side_by_side.h"
#include "common/crypto/aes.h"
#include "common/crypto/aes_cmac.h"
#include "common/crypto/hmac.h"
#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "controller/dtls/dtls_aes_ccm.h"

namespace {

// One key for every AES, CMAC and HMAC row, given to both sides so their outputs can be compared
// byte for byte.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Fills byte i with (i * 31 + 7) mod 256, so every run and every side hashes or encrypts the same
// input: bytes 0, 1 and 9 are 7, 38 and 30.
std::vector<uint8_t> message(size_t n)
{
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; i++)
        m[i] = uint8_t(i * 31 + 7);
    return m;
}

// Only reports the comparison. Callers turn a mismatch into SkipWithError and then carry on to the
// timing call.
bool same(const uint8_t *a, const uint8_t *b, size_t n)
{
    return memcmp(a, b, n) == 0;
}

void BM_Aes128Block(benchmark::State &state)
{
    aes_init();
    aes_key ks;
    aes_set_key(&ks, kKey);
    EVP_CIPHER *ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, ecb, kKey, nullptr, nullptr);
    // No Final is ever called on this context. With padding off, each 16-byte update is one block
    // encryption and nothing is held back.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    uint8_t a[16] = {}, b[16] = {};
    int n;
    // Encrypting in place makes every call's output the next call's input, on both sides. The
    // timed loops are therefore dependent chains that measure the latency of one block.
    aes_encrypt(&ks, a, a);
    EVP_EncryptUpdate(ctx, b, &n, b, 16);
    // Both chains start from the zero block, so after one step each they must agree. The check is
    // made only here, because the timed calls keep chaining from these values.
    if (!same(a, b, 16)) state.SkipWithError("AES differs from OpenSSL");
    side_by_side_anchors(
        state, 16, 1000,
        [&] {
            aes_encrypt(&ks, a, a);
            benchmark::DoNotOptimize(a);
        },
        anchor{"evp", [&] {
                   EVP_EncryptUpdate(ctx, b, &n, b, 16);
                   benchmark::DoNotOptimize(b);
               }});
    state.SetLabel(aes_current->name);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(ecb);
}
// A single row with no arguments; the label records which AES implementation aes_current names.
BENCHMARK(BM_Aes128Block);

// Counter mode over a 1 KB record through the record's multi-block entry;
// OpenSSL's pipelined CTR is the anchor, given a fresh IV per record only
// (neither side expands the key per record).
void BM_Aes128Ctr1k(benchmark::State &state)
{
    aes_init();
    aes_key ks;
    aes_set_key(&ks, kKey);
    std::vector<uint8_t> buf = message(1024), out(1024), check(1024);
    uint8_t iv[16] = {};
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n;
    EVP_EncryptInit_ex2(ctx, cipher, kKey, iv, nullptr);
    EVP_EncryptUpdate(ctx, check.data(), &n, buf.data(), int(buf.size()));
    // The counter block starts at zero, like the IV given to OpenSSL, so both produce the same
    // keystream. 1024 bytes are 64 blocks.
    uint8_t ctr[16] = {};
    aes_ctr_blocks(&ks, ctr, buf.data(), out.data(), buf.size() / 16);
    if (out != check)
        state.SkipWithError("CTR differs from OpenSSL");
    side_by_side_anchors(
        state, 1024, 100,
        [&] {
            // A new zeroed counter for each record, so whatever aes_ctr_blocks leaves in a counter
            // is never carried into the next call. This matches the anchor restarting from iv.
            uint8_t c[16] = {};
            aes_ctr_blocks(&ks, c, buf.data(), out.data(), buf.size() / 16);
            benchmark::DoNotOptimize(out.data());
        },
        anchor{"evp", [&] {
                   // Passing only the IV keeps the expanded key and resets the counter, so OpenSSL
                   // starts each record from the same keystream.
                   EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
                   EVP_EncryptUpdate(ctx, out.data(), &n, buf.data(), int(buf.size()));
                   benchmark::DoNotOptimize(out.data());
               }});
    state.SetLabel(aes_current->name);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_Aes128Ctr1k);

// AES-128-CCM as a DTLS record uses it: 12-byte nonce, 13 bytes of
// additional data, 16-byte tag. Ours through the product's CCM, in the
// one-shot form the record layer calls (range 1 = 0) or the streaming form
// (range 1 = 1, data fed in one update); OpenSSL keyed once, a fresh nonce
// per record.
struct evp_ccm {
    // These initialisers run before the constructor body, so cipher and ctx already exist when it
    // configures them.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    evp_ccm()
    {
        // OpenSSL's CCM takes the nonce length and tag length before the key, so the cipher is set
        // without a key first. The key is given last, once. Nonce 12 bytes, tag 16.
        EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
        EVP_EncryptInit_ex2(ctx, nullptr, kKey, nullptr, nullptr);
    }
    ~evp_ccm()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    void seal(const uint8_t *nonce, const uint8_t *aad, const uint8_t *in, uint8_t *out, size_t len,
              uint8_t *tag)
    {
        int n;
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
        // CCM needs the total plaintext length before any additional data. An update with no input
        // or output and len as the length supplies it.
        EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(len));
        EVP_EncryptUpdate(ctx, nullptr, &n, aad, 13);
        EVP_EncryptUpdate(ctx, out, &n, in, int(len));
        // Completes the CCM operation so the 16-byte tag can be read by the next call.
        EVP_EncryptFinal_ex(ctx, out, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
};

void BM_Aes128Ccm(benchmark::State &state)
{
    aes_init();
    size_t len = size_t(state.range(0));
    bool streaming = state.range(1) != 0;
    dtls_cipher_state key;
    ccm_set_key(&key, kKey);
    evp_ccm theirs;
    const std::vector<uint8_t> plain = message(len);
    // ours_buf starts as a copy of plain and is encrypted in place. Only the first seal is
    // compared, since later calls encrypt the previous ciphertext.
    std::vector<uint8_t> ours_buf(plain), theirs_out(len);
    const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The last two bytes carry len big-endian, as a record header would: len 1024 gives 0x04, 0x00
    // and len 64 gives 0x00, 0x40. The nonce and additional data are the same on both sides.
    const uint8_t aad[13] = {0,           0, 0, 0, 0, 0, 0, 1, 23, 0xfe, 0xfd, uint8_t(len >> 8),
                             uint8_t(len)};
    uint8_t tag_ours[16], tag_theirs[16];
    auto seal_ours = [&] {
        if (streaming) {
            // The streaming form feeds the whole record in a single update between start and
            // final, with the context on the stack for each record.
            ccm_ctx c;
            ccm_start(&c, &key, nonce, 12, aad, 13, len, 16);
            ccm_encrypt_update(&c, ours_buf.data(), ours_buf.data(), len);
            ccm_encrypt_final(&c, tag_ours);
        } else {
            ccm_encrypt(&key, nonce, 12, aad, 13, tag_ours, 16, ours_buf.data(), len);
        }
    };
    seal_ours();
    theirs.seal(nonce, aad, plain.data(), theirs_out.data(), len, tag_theirs);
    if (ours_buf != theirs_out || !same(tag_ours, tag_theirs, 16))
        state.SkipWithError("CCM differs from OpenSSL");
    side_by_side_anchors(
        state, len, len > 256 ? 50 : 500,
        [&] {
            seal_ours();
            benchmark::DoNotOptimize(ours_buf.data());
            benchmark::DoNotOptimize(tag_ours);
        },
        anchor{"evp", [&] {
                   theirs.seal(nonce, aad, plain.data(), theirs_out.data(), len, tag_theirs);
                   benchmark::DoNotOptimize(theirs_out.data());
                   benchmark::DoNotOptimize(tag_theirs);
               }});
    state.SetLabel(std::string(streaming ? "streaming, " : "one-shot, ") + aes_current->name);
    ccm_wipe(&key);
}
// Four rows: 64 and 1024 bytes, each in the one-shot (0) and streaming (1) form.
BENCHMARK(BM_Aes128Ccm)->ArgsProduct({{64, 1024}, {0, 1}});

// A whole digest per call: ours init, update, final; OpenSSL's EVP with the
// algorithm fetched once and its context reused, and its low-level functions.
template <typename Ctx, size_t N, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          void (*Final)(Ctx *, uint8_t *), typename LowCtx, int (*LowInit)(LowCtx *),
          int (*LowUpdate)(LowCtx *, const void *, size_t),
          int (*LowFinal)(unsigned char *, LowCtx *)>
void digest_bench(benchmark::State &state, const char *name)
{
    size_t len = size_t(state.range(0));
    const std::vector<uint8_t> m = message(len);
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // N is the digest size, 20 for SHA-1 and 32 for SHA-256 as instantiated below. All three sides
    // write separate buffers so each can be compared with ours.
    uint8_t d_ours[N], d_evp[N], d_low[N];
    unsigned n;
    auto ours = [&] {
        // A new context on each call, so every call hashes the whole message from the initial
        // state.
        Ctx c;
        Init(&c);
        Update(&c, m.data(), m.size());
        Final(&c, d_ours);
    };
    auto evp = [&] {
        // Re-initialising the reused context with the md fetched once avoids a lookup per digest.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, m.data(), m.size());
        EVP_DigestFinal_ex(ctx, d_evp, &n);
    };
    auto low = [&] {
        LowCtx c;
        LowInit(&c);
        LowUpdate(&c, m.data(), m.size());
        // The low-level final takes the output before the context, unlike ours, which is why the
        // template carries its own signature for it.
        LowFinal(d_low, &c);
    };
    ours();
    evp();
    low();
    if (!same(d_ours, d_evp, N) || !same(d_ours, d_low, N))
        state.SkipWithError("digest differs from OpenSSL");
    side_by_side_anchors(
        state, len, len > 1024 ? 20 : 500,
        [&] {
            ours();
            benchmark::DoNotOptimize(d_ours);
        },
        anchor{"evp",
               [&] {
                   evp();
                   benchmark::DoNotOptimize(d_evp);
               }},
        anchor{"lowlevel", [&] {
                   low();
                   benchmark::DoNotOptimize(d_low);
               }});
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void BM_Sha1(benchmark::State &state)
{
    digest_bench<sha1_ctx, 20, sha1_init, sha1_update, sha1_final, SHA_CTX, SHA1_Init, SHA1_Update,
                 SHA1_Final>(state, "SHA1");
}
// 64 bytes is exactly one 64-byte compression block, so with padding each 64-byte digest
// compresses two blocks. The same holds for SHA-256.
BENCHMARK(BM_Sha1)->Arg(64)->Arg(1024)->Arg(16384);

void BM_Sha256(benchmark::State &state)
{
    digest_bench<sha256_ctx, 32, sha256_init, sha256_update, sha256_final, SHA256_CTX, SHA256_Init,
                 SHA256_Update, SHA256_Final>(state, "SHA256");
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(16384);

// HMAC from libcrypto's digest states as its fastest users write it: the
// inner and outer states hashed from the padded key once, then copied for
// each message (as the RADIUS benchmarks do for MD5).
template <size_t N> struct hmac_states {
    using ctx = std::conditional_t<N == 20, SHA_CTX, SHA256_CTX>;
    // The hash states after absorbing the inner and outer padded key blocks. mac works on copies,
    // so these stay as set_key left them.
    ctx inner, outer;

    // N == 20 selects the SHA-1 functions at compile time; any other N selects SHA-256.
    static void init(ctx *c)
    {
        if constexpr (N == 20)
            SHA1_Init(c);
        else
            SHA256_Init(c);
    }
    static void update(ctx *c, const void *p, size_t n)
    {
        if constexpr (N == 20)
            SHA1_Update(c, p, n);
        else
            SHA256_Update(c, p, n);
    }
    static void final(ctx *c, uint8_t *out)
    {
        if constexpr (N == 20)
            SHA1_Final(out, c);
        else
            SHA256_Final(out, c);
    }
    // Keys longer than a block are not used here.
    void set_key(const uint8_t *key, size_t len)
    {
        // 64 bytes is the block size of both SHA-1 and SHA-256. The key is XORed into the first
        // len bytes and the rest stays 0x36, as if the key were zero-padded. With the 16-byte key,
        // bytes 16 to 63 are 0x36.
        uint8_t pad[64];
        memset(pad, 0x36, sizeof pad);
        for (size_t i = 0; i < len; i++)
            pad[i] ^= key[i];
        init(&inner);
        update(&inner, pad, 64);
        // XORing each byte with 0x36 ^ 0x5c turns k ^ 0x36 into k ^ 0x5c. The outer pad comes from
        // the inner one without touching the key again.
        for (uint8_t &b : pad)
            b ^= 0x36 ^ 0x5c;
        init(&outer);
        update(&outer, pad, 64);
        // Wipes the key-derived pad from the stack.
        OPENSSL_cleanse(pad, sizeof pad);
    }
    void mac(const uint8_t *m, size_t n, uint8_t *out) const
    {
        // Copying the prepared inner state skips hashing the padded key block for every message.
        ctx c = inner;
        uint8_t d[N];
        update(&c, m, n);
        final(&c, d);
        c = outer;
        // The outer hash covers only the N-byte inner digest.
        update(&c, d, N);
        final(&c, out);
    }
};

// One MAC per call over range(0) bytes. range(1) = 0: the key set up once and
// reused (the DTLS PRF and cookie; ours copies a keyed context, OpenSSL
// re-initialises its keyed context); 1: a new 16-byte key per message (the
// 802.11 and RADIUS MACs; OpenSSL's context and digest are still reused).
template <typename Ctx, size_t N, void (*Init)(Ctx *, const void *, size_t),
          void (*Update)(Ctx *, const void *, size_t), void (*Final)(Ctx *, uint8_t *)>
void hmac_bench(benchmark::State &state, const char *name)
{
    size_t len = size_t(state.range(0));
    bool rekey = state.range(1) != 0;
    const std::vector<uint8_t> m = message(len);
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *mctx = EVP_MAC_CTX_new(mac);
    // OSSL_PARAM_construct_utf8_string takes a non-const char pointer, so the digest name is
    // copied into a writable buffer. 16 bytes hold "SHA1" and "SHA256".
    char digest_name[16];
    snprintf(digest_name, sizeof digest_name, "%s", name);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    // The first init sets both key and digest. Later inits pass no parameters and keep the digest.
    EVP_MAC_init(mctx, kKey, sizeof kKey, params);
    HMAC_CTX *hctx = HMAC_CTX_new();
    // Keyed once with the digest. Later HMAC_Init_ex calls with a null key and digest restart with
    // the key already held.
    HMAC_Init_ex(hctx, kKey, sizeof kKey, md, nullptr);
    Ctx keyed;
    Init(&keyed, kKey, sizeof kKey);
    hmac_states<N> states;
    states.set_key(kKey, sizeof kKey);

    uint8_t d_ours[N], d_mac[N], d_hctx[N], d_states[N];
    size_t mac_len;
    unsigned hctx_len;
    auto ours = [&] {
        Ctx c;
        if (rekey)
            Init(&c, kKey, sizeof kKey);
        else
            c = keyed;
        Update(&c, m.data(), m.size());
        Final(&c, d_ours);
    };
    auto evp_mac = [&] {
        // With rekey the key is given again and the context keyed anew; otherwise a null key
        // restarts with the current one.
        EVP_MAC_init(mctx, rekey ? kKey : nullptr, rekey ? sizeof kKey : 0, nullptr);
        EVP_MAC_update(mctx, m.data(), m.size());
        EVP_MAC_final(mctx, d_mac, &mac_len, N);
    };
    auto hmac_ctx = [&] {
        HMAC_Init_ex(hctx, rekey ? kKey : nullptr, rekey ? int(sizeof kKey) : 0, nullptr, nullptr);
        HMAC_Update(hctx, m.data(), m.size());
        HMAC_Final(hctx, d_hctx, &hctx_len);
    };
    auto sha_states = [&] {
        if (rekey)
            states.set_key(kKey, sizeof kKey);
        states.mac(m.data(), m.size(), d_states);
    };
    ours();
    evp_mac();
    hmac_ctx();
    sha_states();
    // Every OpenSSL form must match ours before any timing.
    if (!same(d_ours, d_mac, N) || !same(d_ours, d_hctx, N) || !same(d_ours, d_states, N))
        state.SkipWithError("HMAC differs from OpenSSL");
    side_by_side_anchors(
        state, len, len > 256 ? 100 : 500,
        [&] {
            ours();
            benchmark::DoNotOptimize(d_ours);
        },
        anchor{"evp_mac",
               [&] {
                   evp_mac();
                   benchmark::DoNotOptimize(d_mac);
               }},
        anchor{"hmac_ctx",
               [&] {
                   hmac_ctx();
                   benchmark::DoNotOptimize(d_hctx);
               }},
        anchor{"sha_states", [&] {
                   sha_states();
                   benchmark::DoNotOptimize(d_states);
               }});
    state.SetLabel(rekey ? "key per message" : "key set up once");
    HMAC_CTX_free(hctx);
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    EVP_MD_free(md);
}

void BM_HmacSha1(benchmark::State &state)
{
    hmac_bench<hmac_sha1_ctx, 20, hmac_sha1_init, hmac_sha1_update, hmac_sha1_final>(state, "SHA1");
}
// Four rows: 64 and 1024 bytes, each with the key set up once (0) or per message (1).
BENCHMARK(BM_HmacSha1)->ArgsProduct({{64, 1024}, {0, 1}});

void BM_HmacSha256(benchmark::State &state)
{
    hmac_bench<hmac_sha256_ctx, 32, hmac_sha256_init, hmac_sha256_update, hmac_sha256_final>(
        state, "SHA256");
}
BENCHMARK(BM_HmacSha256)->ArgsProduct({{64, 1024}, {0, 1}});

// AES-CMAC with the key set up once on every side: our schedule, OpenSSL's
// EVP_MAC context (cipher fetched at its first init only) re-initialised with
// the same key, and its CMAC_CTX likewise.
void BM_AesCmac(benchmark::State &state)
{
    aes_init();
    size_t len = size_t(state.range(0));
    const std::vector<uint8_t> m = message(len);
    aes_key ks;
    aes_set_key(&ks, kKey);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *mctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    // The first init names the cipher. Later inits with no key and no parameters restart with the
    // same key and cipher.
    EVP_MAC_init(mctx, kKey, sizeof kKey, params);
    EVP_CIPHER *cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    CMAC_CTX *cctx = CMAC_CTX_new();
    // The CBC cipher is fetched once and handed to CMAC_Init, so the low-level context does no
    // lookup.
    CMAC_Init(cctx, kKey, sizeof kKey, cbc, nullptr);

    uint8_t d_ours[16], d_mac[16], d_cctx[16];
    size_t n;
    // Ours keeps only the AES key schedule across messages; the CMAC context is made new for each
    // message.
    auto ours = [&] {
        aes_cmac_ctx c;
        aes_cmac_init(&c);
        aes_cmac_update(&ks, &c, m.data(), m.size());
        aes_cmac_final(&ks, &c, d_ours);
    };
    auto evp_mac = [&] {
        EVP_MAC_init(mctx, nullptr, 0, nullptr);
        EVP_MAC_update(mctx, m.data(), m.size());
        EVP_MAC_final(mctx, d_mac, &n, sizeof d_mac);
    };
    auto cmac_ctx = [&] {
        // CMAC_Init with every argument null restarts the context with the key and cipher it
        // already holds.
        CMAC_Init(cctx, nullptr, 0, nullptr, nullptr);
        CMAC_Update(cctx, m.data(), m.size());
        CMAC_Final(cctx, d_cctx, &n);
    };
    ours();
    evp_mac();
    cmac_ctx();
    // Both OpenSSL tags must match ours before timing.
    if (!same(d_ours, d_mac, 16) || !same(d_ours, d_cctx, 16))
        state.SkipWithError("CMAC differs from OpenSSL");
    side_by_side_anchors(
        state, len, len > 256 ? 100 : 500,
        [&] {
            ours();
            benchmark::DoNotOptimize(d_ours);
        },
        anchor{"evp_mac",
               [&] {
                   evp_mac();
                   benchmark::DoNotOptimize(d_mac);
               }},
        anchor{"cmac_ctx", [&] {
                   cmac_ctx();
                   benchmark::DoNotOptimize(d_cctx);
               }});
    state.SetLabel(aes_current->name);
    CMAC_CTX_free(cctx);
    EVP_CIPHER_free(cbc);
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
}
// Two rows, 64 and 1024 bytes.
BENCHMARK(BM_AesCmac)->Arg(64)->Arg(1024);

} // namespace

// Runs every row registered with BENCHMARK in this file.
BENCHMARK_MAIN();
