// A station for the authenticator's tests and benchmark: it builds its own
// management and EAPOL-Key frames and derives, checks and unwraps keys with
// libcrypto only, so that it is an oracle independent of our key code. And a
// host that implements the authenticator's ops on a timing wheel whose clock
// the test moves.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/mempool.h"
#include "common/packet.h"
#include "common/timer.h"
#include "dot11/dot11_auth.h"
#include "dot11/dot11_frame.h"
#include "dot11/dot11_ie.h"

namespace sim {

using bytes = std::vector<uint8_t>;

// Writes v big-endian into p[0..1]; EAPOL length fields and Key Information use this order, e.g.
// 0x010a becomes 01 0a.
inline void be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint16_t get_be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
// Reads eight bytes as one big-endian 64-bit value. This is how the replay counter the
// authenticator sent is copied back into the station's replies.
inline uint64_t get_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// Standard WPA passphrase mapping: PBKDF2-HMAC-SHA1 with the SSID as salt, 4096 iterations and a
// 32-byte output, used as the PMK.
inline bytes psk_from_passphrase(const std::string &pass, const std::string &ssid)
{
    bytes out(32);
    PKCS5_PBKDF2_HMAC_SHA1(pass.data(), int(pass.size()), reinterpret_cast<const uint8_t *>(ssid.data()),
                           int(ssid.size()), 4096, 32, out.data());
    return out;
}

// Returns as many bytes as the digest yields: 20 for SHA-1, 16 for MD5, 32 for SHA-256. The
// 64-byte buffer is large enough for each of these.
inline bytes hmac(const EVP_MD *md, const bytes &key, const bytes &data)
{
    unsigned n = 0;
    uint8_t out[64];
    HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out, &n);
    return bytes(out, out + n);
}

// AES-128-CMAC through the EVP_MAC interface, with the cipher chosen by a parameter. The result is
// always 16 bytes, and only the first 16 bytes of key are used.
inline bytes cmac(const uint8_t key[16], const uint8_t *data, size_t len)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key, 16, params);
    EVP_MAC_update(ctx, data, len);
    uint8_t out[16];
    size_t n;
    EVP_MAC_final(ctx, out, &n, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return bytes(out, out + 16);
}

// 802.11 PRF over HMAC-SHA1.
inline bytes prf(const bytes &key, const std::string &label, const bytes &data, size_t len)
{
    // Each round hashes label || 0 || data || i, with the counter starting at 0, and appends the
    // result. For len 64 that is four SHA-1 blocks (80 bytes) cut down to 64.
    bytes out;
    for (uint8_t i = 0; out.size() < len; i++) {
        bytes in(label.begin(), label.end());
        in.push_back(0);
        in.insert(in.end(), data.begin(), data.end());
        in.push_back(i);
        bytes h = hmac(EVP_sha1(), key, in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

// 802.11 KDF over HMAC-SHA256.
inline bytes kdf(const bytes &key, const std::string &label, const bytes &ctx, size_t len)
{
    // Each round hashes a little-endian 16-bit counter starting at 1, then label || ctx || bit
    // length, also little-endian. For len 48 the bit length is 384, written as 80 01, and two
    // 32-byte blocks are made and cut to 48.
    bytes out;
    uint16_t bits = uint16_t(len * 8);
    for (uint16_t i = 1; out.size() < len; i++) {
        bytes in = {uint8_t(i), uint8_t(i >> 8)};
        in.insert(in.end(), label.begin(), label.end());
        in.insert(in.end(), ctx.begin(), ctx.end());
        in.push_back(uint8_t(bits));
        in.push_back(uint8_t(bits >> 8));
        bytes h = hmac(EVP_sha256(), key, in);
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(len);
    return out;
}

// Plain RC4 that discards the first skip keystream bytes before XORing data in place. key_data
// passes skip 256 and a 32-byte key made of IV || KEK.
inline void rc4(const uint8_t *key, size_t klen, uint8_t *data, size_t len, size_t skip)
{
    uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + s[i] + key[i % klen]) & 255;
        std::swap(s[i], s[j]);
    }
    int i = 0, j = 0;
    for (size_t k = 0; k < skip + len; k++) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        if (k >= skip)
            data[k - skip] ^= s[(s[i] + s[j]) & 255];
    }
}

// RFC 3394 unwrap with a 16-byte KEK. OpenSSL refuses wrap-mode ciphers unless WRAP_ALLOW is set
// on the context. On success out is 8 bytes shorter than in, and ok is false if the integrity
// check fails.
inline bool aes_unwrap(const uint8_t kek[16], const uint8_t *in, size_t len, bytes *out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    out->assign(len, 0);
    int n = 0, m = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, out->data(), &n, in, int(len)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out->data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out->resize(size_t(n + m));
    return ok;
}

inline const bytes kRsnCcmp = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00,
                               0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, 0x00, 0x00};
// Copies kRsnCcmp and overwrites only byte index 19 with akm. Every other byte of the element
// stays as in the table.
inline bytes rsn_ie(uint8_t akm)
{
    bytes ie = kRsnCcmp;
    ie[19] = akm;
    return ie;
}
inline const bytes kWpaTkip = {0xdd, 0x16, 0x00, 0x50, 0xf2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xf2, 0x02,
                               0x01, 0x00, 0x00, 0x50, 0xf2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xf2, 0x02};

// What the station saw and derived.
struct station {
    // Station address. It is the source in frame() and ethernet(), and it is mixed into every key
    // derivation.
    uint8_t mac[6];
    // Address of the AP the station talks to. Frames go to it, and it is the AP side of the PTK
    // and FT MIC inputs.
    uint8_t bss[6];
    std::string ssid;
    bytes pmk;
    bytes ie; // RSN or WPA element it associates with; empty for open system
    // Chooses the PTK path in derive_ptk (4 goes the FT way, 6 uses kdf, anything else uses prf).
    // It is also the AKM written into elements built by rsn_pmkid.
    uint8_t akm_type = 2;
    // WPA mode changes the descriptor type to 254, sends the GTK as raw key data in group 1/2,
    // leaves pairwise key data unencrypted, and makes the TK 32 bytes for the kdf path.
    bool wpa = false;
    // Goes into the low bits of Key Information and picks the MIC: 1 is HMAC-MD5, 3 is AES-CMAC,
    // and anything else is HMAC-SHA1. Version 1 also decrypts key data with RC4.
    uint8_t version = 2; // key descriptor version
    // The SNonce is a fixed pattern, so runs can be repeated exactly. The PTK is laid out as KCK
    // in bytes 0-15 and KEK in bytes 16-31.
    bytes anonce, snonce = bytes(32, 0x5a), ptk, gtk;
    // The last counter taken from the authenticator. Every reply carries it back unchanged.
    uint64_t replay = 0;
    uint8_t gtk_id = 0;

    // Fast BSS transition: the key hierarchy from the PSK (XXKey) and the
    // elements as the station builds them.
    uint16_t mdid = 0;
    bool over_ds = false;
    std::string r0khid;
    bytes pmk_r0, pmkr0name, pmk_r1, pmkr1name, ftie_seen;

    bytes mdie() const
    {
        // Three-byte MDIE body: the domain id in little-endian order, then a flag byte set to 1
        // only when over_ds is true.
        return {DOT11_EID_MDIE, 3, uint8_t(mdid), uint8_t(mdid >> 8), uint8_t(over_ds ? 1 : 0)};
    }
    void ft_r0()
    {
        // The context is SSID length and SSID, MDID in little-endian order, R0KH-ID length and
        // R0KH-ID, then the station address. Of the 48 derived bytes, the first 32 are PMK-R0 and
        // the last 16 are hashed into PMKR0Name.
        bytes ctx = {uint8_t(ssid.size())};
        ctx.insert(ctx.end(), ssid.begin(), ssid.end());
        ctx.push_back(uint8_t(mdid));
        ctx.push_back(uint8_t(mdid >> 8));
        ctx.push_back(uint8_t(r0khid.size()));
        ctx.insert(ctx.end(), r0khid.begin(), r0khid.end());
        ctx.insert(ctx.end(), mac, mac + 6);
        bytes r0 = kdf(pmk, "FT-R0", ctx, 48);
        pmk_r0.assign(r0.begin(), r0.begin() + 32);
        bytes n = {'F', 'T', '-', 'R', '0', 'N'};
        n.insert(n.end(), r0.begin() + 32, r0.end());
        pmkr0name = sha256(n);
        pmkr0name.resize(16);
    }
    // Needs ft_r0 to have run first, since it reads pmk_r0 and pmkr0name. The context is target AP
    // || station, and the same 12 bytes also feed PMKR1Name.
    void ft_r1(const uint8_t ap[6])
    {
        bytes ctx(ap, ap + 6);
        ctx.insert(ctx.end(), mac, mac + 6);
        pmk_r1 = kdf(pmk_r0, "FT-R1", ctx, 32);
        bytes n = {'F', 'T', '-', 'R', '1', 'N'};
        n.insert(n.end(), pmkr0name.begin(), pmkr0name.end());
        n.insert(n.end(), ctx.begin(), ctx.end());
        pmkr1name = sha256(n);
        pmkr1name.resize(16);
    }
    // Re-derives PMK-R1 for ap and then a 48-byte PTK from SNonce || ANonce || ap || sta. anonce
    // must already hold the target's nonce.
    void ft_ptk(const uint8_t ap[6])
    {
        ft_r1(ap);
        bytes ctx = snonce;
        ctx.insert(ctx.end(), anonce.begin(), anonce.end());
        ctx.insert(ctx.end(), ap, ap + 6);
        ctx.insert(ctx.end(), mac, mac + 6);
        ptk = kdf(pmk_r1, "FT-PTK", ctx, 48);
    }
    // Hashes a whole byte vector with SHA-256. Callers cut the 32-byte result to 16 bytes for the
    // key names.
    static bytes sha256(const bytes &in)
    {
        uint8_t out[32];
        unsigned n = 0;
        EVP_Digest(in.data(), in.size(), out, &n, EVP_sha256(), nullptr);
        return bytes(out, out + 32);
    }
    // Appends a PMKID count of 1 (two bytes, little-endian) and the PMKID, and grows the length
    // byte by those 2 + 16 bytes. This assumes pmkid is exactly 16 bytes.
    bytes rsn_pmkid(const bytes &pmkid) const
    {
        bytes ie = rsn_ie(akm_type);
        ie[1] = uint8_t(ie[1] + 18);
        ie.push_back(1);
        ie.push_back(0);
        ie.insert(ie.end(), pmkid.begin(), pmkid.end());
        return ie;
    }
    bytes ftie(const bytes &an, const bytes &sn, const uint8_t *r1kh) const
    {
        // Fixed FTIE body: two MIC-control bytes, a 16-byte MIC at offset 4, ANonce at 20 and
        // SNonce at 52, with sub-elements starting at 84. A nonce left empty stays zero.
        bytes f = {DOT11_EID_FTIE, 0, 0, 0};
        f.resize(84, 0);
        if (!an.empty()) memcpy(&f[20], an.data(), 32);
        if (!sn.empty()) memcpy(&f[52], sn.data(), 32);
        // Sub-element 1 carries the 6-byte R1KH-ID, and sub-element 3 carries the R0KH-ID, which
        // is always added.
        if (r1kh) {
            f.push_back(1);
            f.push_back(6);
            f.insert(f.end(), r1kh, r1kh + 6);
        }
        f.push_back(3);
        f.push_back(uint8_t(r0khid.size()));
        f.insert(f.end(), r0khid.begin(), r0khid.end());
        // Sets the length once all sub-elements are in. Without an R1KH and with a 4-byte R0KH-ID
        // it is 84 + 2 + 4 - 2 = 88.
        f[1] = uint8_t(f.size() - 2);
        return f;
    }
    // AES-CMAC over STA || AP || seq || RSNE || MDIE || FTIE (MIC zero).
    bytes ft_mic(const uint8_t ap[6], uint8_t seq, const bytes &rsne, const bytes &md,
                 bytes ft) const
    {
        // ft is passed by value, so zeroing its MIC here leaves the caller's copy alone. The MIC
        // control bytes stay in the CMAC input, and the KCK (the first 16 PTK bytes) is the key.
        memset(&ft[4], 0, 16);
        bytes d(mac, mac + 6);
        d.insert(d.end(), ap, ap + 6);
        d.push_back(seq);
        d.insert(d.end(), rsne.begin(), rsne.end());
        d.insert(d.end(), md.begin(), md.end());
        d.insert(d.end(), ft.begin(), ft.end());
        return cmac(ptk.data(), d.data(), d.size());
    }
    bytes ft_request_ies() const
    {
        // The first FT message names PMKR0Name in the RSN element and sends only the SNonce in the
        // FTIE. Call ft_r0 before this.
        bytes b = rsn_pmkid(pmkr0name);
        bytes m = mdie(), f = ftie({}, snonce, nullptr);
        b.insert(b.end(), m.begin(), m.end());
        b.insert(b.end(), f.begin(), f.end());
        return b;
    }
    // Over the air: an Auth frame with algorithm 2 to the target in bss.
    bytes ft_auth_req() const
    {
        // Authentication algorithm 2, transaction sequence 1 and status 0, each as a little-endian
        // 16-bit value.
        bytes rest = {2, 0, 1, 0, 0, 0};
        bytes ies = ft_request_ies();
        rest.insert(rest.end(), ies.begin(), ies.end());
        return frame(DOT11_ST_AUTH, rest);
    }
    // Over the DS: an FT Request through the AP in bss to the target.
    bytes ft_action_req(const uint8_t target[6]) const
    {
        // Category and action, then the station and target addresses, then the same elements as
        // the over-the-air request. The frame itself is addressed to bss.
        bytes rest = {DOT11_CATEGORY_FT, DOT11_FT_REQUEST};
        rest.insert(rest.end(), mac, mac + 6);
        rest.insert(rest.end(), target, target + 6);
        bytes ies = ft_request_ies();
        rest.insert(rest.end(), ies.begin(), ies.end());
        return frame(DOT11_ST_ACTION, rest);
    }
    // The elements of a frame from offset off; by id.
    static const uint8_t *find_ie(const bytes &f, size_t off, uint8_t id)
    {
        // Stops at the first element whose header or body would run past the end, so a truncated
        // tail is ignored and never read.
        for (size_t i = off; i + 2 <= f.size() && i + 2 + f[i + 1] <= f.size(); i += 2 + f[i + 1])
            if (f[i] == id) return &f[i];
        return nullptr;
    }
    // The FT Auth response (or FT Response action frame) from the target ap:
    // false unless it carries status 0, the PMKR0Name and the SNonce.
    bool ft_take_response(const bytes &f, const uint8_t ap[6])
    {
        // The frame type is read from the high nibble of the first header byte. Action frames have
        // 14 more bytes before the status (category, action, two addresses) than the Auth layout
        // of algorithm and sequence.
        bool action = (f[0] >> 4) == DOT11_ST_ACTION;
        size_t status_at = action ? DOT11_HDR_LEN + 14 : DOT11_HDR_LEN + 4;
        size_t ies_at = action ? DOT11_HDR_LEN + 16 : DOT11_HDR_LEN + 6;
        if (f.size() < ies_at || f[status_at] || f[status_at + 1]) return false;
        const uint8_t *r = find_ie(f, ies_at, DOT11_EID_RSN);
        const uint8_t *ft = find_ie(f, ies_at, DOT11_EID_FTIE);
        // A length of 82 or more is needed so ANonce (20..51) and SNonce (52..83) are inside the
        // element. The PMKID checked is the last 16 bytes of the RSN body.
        if (!r || !ft || ft[1] < 82 || memcmp(ft + 52, snonce.data(), 32) ||
            memcmp(r + r[1] + 2 - 16, pmkr0name.data(), 16))
            return false;
        // Takes the target's ANonce and derives PMK-R1 and the PTK for ap, so ft_reassoc_req can
        // seal with the new KCK.
        anonce.assign(ft + 20, ft + 52);
        ft_ptk(ap);
        return true;
    }
    // Reassoc-Req to the target in bss, its FTIE sealed with seq 5.
    bytes ft_reassoc_req(const uint8_t from[6]) const
    {
        // Four fixed bytes, then the current AP address, then an SSID element (id 0, length,
        // SSID).
        bytes rest = {0x11, 0x00, 0x0a, 0x00};
        rest.insert(rest.end(), from, from + 6);
        rest.push_back(0);
        rest.push_back(uint8_t(ssid.size()));
        rest.insert(rest.end(), ssid.begin(), ssid.end());
        // This FTIE carries both nonces and bss as R1KH-ID. The MIC-control byte set to 3 is the
        // value ft_take_reassoc_resp also requires in the response.
        bytes r = rsn_pmkid(pmkr1name), m = mdie(), f = ftie(anonce, snonce, bss);
        f[3] = 3;
        bytes mic = ft_mic(bss, 5, r, m, f);
        memcpy(&f[4], mic.data(), 16);
        // The elements go in the same order they were MACed: RSN, MDIE, FTIE.
        for (const bytes *e : {&r, &m, &f})
            rest.insert(rest.end(), e->begin(), e->end());
        return frame(DOT11_ST_REASSOC_REQ, rest);
    }
    // The Reassoc-Resp: its FTIE MIC (seq 6) checked and the GTK unwrapped.
    bool ft_take_reassoc_resp(const bytes &f)
    {
        // Status sits after the two capability bytes, and elements start after capability, status
        // and association id.
        size_t at = DOT11_HDR_LEN + 6;
        if (f.size() < at || f[DOT11_HDR_LEN + 2] || f[DOT11_HDR_LEN + 3]) return false;
        const uint8_t *r = find_ie(f, at, DOT11_EID_RSN), *m = find_ie(f, at, DOT11_EID_MDIE);
        const uint8_t *ft = find_ie(f, at, DOT11_EID_FTIE);
        if (!r || !m || !ft || ft[3] != 3) return false;
        // The MIC is checked over the FTIE exactly as received, with sequence 6, the RSN and MD
        // elements in full, and the target bss.
        bytes fb(ft, ft + 2 + ft[1]);
        bytes want = ft_mic(bss, 6, bytes(r, r + 2 + r[1]), bytes(m, m + 2 + m[1]), fb);
        if (memcmp(want.data(), ft + 4, 16)) return false;
        // Walks the FTIE sub-elements after the 84-byte fixed part. For id 2, byte i+2 holds the
        // key id in its low two bits and byte i+4 the key length. The wrapped key starts at i+13
        // and is 8 bytes longer than the key.
        for (size_t i = 84; i + 2 <= fb.size(); i += 2 + fb[i + 1])
            if (fb[i] == 2) {
                size_t k = fb[i + 4];
                gtk_id = fb[i + 2] & 3;
                if (!aes_unwrap(ptk.data() + 16, &fb[i + 13], k + 8, &gtk)) return false;
            }
        // Succeeds only when some GTK has been unwrapped, so a response with no GTK sub-element
        // returns false.
        return !gtk.empty();
    }

    bytes frame(uint8_t subtype, const bytes &rest) const
    {
        // The header comes from dot11_make_hdr with bss and mac and the to-DS direction, and the
        // body is appended after it.
        bytes f(DOT11_HDR_LEN);
        dot11_make_hdr(f.data(), bss, mac, subtype, DOT11_TO_BSS);
        f.insert(f.end(), rest.begin(), rest.end());
        return f;
    }
    bytes auth_req(uint16_t seq = 1) const
    {
        // Open System (algorithm 0), the given sequence number in little-endian order, and status
        // 0.
        return frame(DOT11_ST_AUTH, {0, 0, uint8_t(seq), uint8_t(seq >> 8), 0, 0});
    }
    bytes assoc_req() const
    {
        // Four fixed bytes and an SSID element, then the element in ie as is. An open-system
        // station sends none.
        bytes rest = {0x11, 0x00, 0x0a, 0x00, 0, uint8_t(ssid.size())};
        rest.insert(rest.end(), ssid.begin(), ssid.end());
        rest.insert(rest.end(), ie.begin(), ie.end());
        return frame(DOT11_ST_ASSOC_REQ, rest);
    }

    bytes mic(const uint8_t *f, size_t len) const
    {
        // Version 3 uses CMAC, which always yields 16 bytes. For the HMAC versions the SHA-1
        // output is cut from 20 to 16 bytes, while MD5 is already 16.
        if (version == 3)
            return cmac(ptk.data(), f, len);
        bytes data(f, f + len);
        bytes h = hmac(version == 1 ? EVP_md5() : EVP_sha1(), bytes(ptk.begin(), ptk.begin() + 16), data);
        h.resize(16);
        return h;
    }
    bool mic_ok(const uint8_t *f, size_t len) const
    {
        // Zeroes the MIC field in a copy, as the sender does before computing it, then compares
        // the result with the received MIC.
        bytes c(f, f + len);
        memset(&c[EAPOL_KEY_MIC], 0, 16);
        return mic(c.data(), c.size()) == bytes(f + EAPOL_KEY_MIC, f + EAPOL_KEY_MIC + 16);
    }

    void derive_ptk()
    {
        bytes data;
        // The lower of the two addresses comes first, then the lower of the two nonces. The
        // comparison is bytewise, so both sides build the same input.
        const uint8_t *a = memcmp(bss, mac, 6) < 0 ? bss : mac, *b = a == bss ? mac : bss;
        data.insert(data.end(), a, a + 6);
        data.insert(data.end(), b, b + 6);
        bool lo = memcmp(anonce.data(), snonce.data(), 32) < 0;
        const bytes &n1 = lo ? anonce : snonce, &n2 = lo ? snonce : anonce;
        data.insert(data.end(), n1.begin(), n1.end());
        data.insert(data.end(), n2.begin(), n2.end());
        size_t tk = wpa ? 32 : 16;
        // The FT AKM ignores data and derives from the FT hierarchy toward bss, which needs ft_r0
        // and anonce.
        if (akm_type == 4) {
            ft_ptk(bss);
            return;
        }
        // The kdf path yields KCK + KEK + TK: 48 bytes for CCMP and 64 for TKIP. Otherwise the PRF
        // always makes 64 bytes.
        if (akm_type == 6)
            ptk = kdf(pmk, "Pairwise key expansion", data, 32 + tk);
        else
            ptk = prf(pmk, "Pairwise key expansion", data, 64);
    }

    // An EAPOL-Key response as the station sends it, sealed with its MIC.
    bytes key_frame(uint16_t info, uint64_t counter, const bytes &nonce, const bytes &data, bool seal = true)
    {
        // A new vector is all zeros, so the MIC field is already zero when the MIC is taken. The
        // EAPOL length counts everything after the 4-byte header.
        bytes f(EAPOL_KEY_DATA + data.size());
        f[0] = 1;
        f[1] = 3;
        be16(&f[2], uint16_t(f.size() - 4));
        f[EAPOL_KEY_DESC] = wpa ? 254 : 2;
        // version is ORed into info, so callers pass only the flag bits.
        be16(&f[EAPOL_KEY_INFO], uint16_t(info | version));
        // The replay counter is written most significant byte first.
        for (int i = 0; i < 8; i++)
            f[EAPOL_KEY_REPLAY + i] = uint8_t(counter >> (56 - 8 * i));
        if (!nonce.empty())
            memcpy(&f[EAPOL_KEY_NONCE], nonce.data(), 32);
        be16(&f[EAPOL_KEY_DATA_LEN], uint16_t(data.size()));
        if (!data.empty())
            memcpy(&f[EAPOL_KEY_DATA], data.data(), data.size());
        // With seal false, or before a PTK exists, the MIC field stays zero.
        if (seal && !ptk.empty()) {
            bytes m = mic(f.data(), f.size());
            memcpy(&f[EAPOL_KEY_MIC], m.data(), 16);
        }
        return ethernet(f);
    }
    bytes ethernet(const bytes &eapol) const
    {
        // Destination bss, source mac, then the EAPOL EtherType.
        bytes e(14);
        memcpy(&e[0], bss, 6);
        memcpy(&e[6], mac, 6);
        e[12] = 0x88;
        e[13] = 0x8e;
        e.insert(e.end(), eapol.begin(), eapol.end());
        return e;
    }

    // Message 1/4 in (Ethernet frame): 2/4 out.
    bytes answer_1of4(const bytes &eth, const bytes *ie_override = nullptr)
    {
        // Skips the 14-byte Ethernet header. The frame is assumed to be a complete EAPOL-Key
        // frame.
        const uint8_t *f = eth.data() + 14;
        anonce.assign(f + EAPOL_KEY_NONCE, f + EAPOL_KEY_NONCE + 32);
        replay = get_be64(f + EAPOL_KEY_REPLAY);
        derive_ptk();
        // ie_override lets a test send a different element in 2/4 than it associated with, while
        // the station's own ie stays the same.
        return key_frame(EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_MIC, replay, snonce,
                         ie_override ? *ie_override : ie);
    }

    // Unseals key data; false when the MIC or the unwrap fails.
    bool key_data(const uint8_t *f, bytes *out)
    {
        // The MIC covers the EAPOL length plus the 4-byte header, so nothing is decrypted before
        // the MIC checks out.
        if (!mic_ok(f, 4 + get_be16(f + 2)))
            return false;
        size_t kdl = get_be16(f + EAPOL_KEY_DATA_LEN);
        const uint8_t *d = f + EAPOL_KEY_DATA;
        uint16_t info = get_be16(f + EAPOL_KEY_INFO);
        // WPA pairwise key data (the element in 3/4) is sent in the clear.
        if (wpa && (info & EAPOL_KEY_INFO_PAIRWISE)) {
            out->assign(d, d + kdl);
            return true;
        }
        if (version == 1) {
            uint8_t key[32];
            memcpy(key, f + EAPOL_KEY_IV, 16);
            memcpy(key + 16, ptk.data() + 16, 16);
            out->assign(d, d + kdl);
            rc4(key, 32, out->data(), out->size(), 256);
            return true;
        }
        // Versions 2 and 3 unwrap with the KEK, bytes 16-31 of the PTK.
        return aes_unwrap(ptk.data() + 16, d, kdl, out);
    }

    // Message 3/4 in: 4/4 out, the GTK taken. Empty when 3/4 is refused.
    bytes answer_3of4(const bytes &eth)
    {
        const uint8_t *f = eth.data() + 14;
        bytes kd;
        if (!key_data(f, &kd))
            return {};
        if (!wpa) {
            // Looks for vendor elements of at least 6 bytes whose type byte at i+5 is 1. The key
            // id is in byte i+6 and the key runs from i+8 to the end of the element. If several
            // match, the last one wins.
            for (size_t i = 0; i + 2 <= kd.size(); i += 2 + kd[i + 1])
                if (kd[i] == 0xdd && kd[i + 1] >= 6 && kd[i + 5] == 1) {
                    gtk_id = kd[i + 6] & 3;
                    gtk.assign(kd.begin() + long(i) + 8, kd.begin() + long(i) + 2 + kd[i + 1]);
                }
        }
        replay = get_be64(f + EAPOL_KEY_REPLAY);
        // The Secure bit is set only for RSN. The 4/4 reply has no nonce and no key data, and
        // echoes the 3/4 counter.
        uint16_t info = EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_MIC | (wpa ? 0 : EAPOL_KEY_INFO_SECURE);
        return key_frame(info, replay, {}, {});
    }

    // Group 1/2 in: 2/2 out.
    bytes answer_group(const bytes &eth)
    {
        const uint8_t *f = eth.data() + 14;
        bytes kd;
        if (!key_data(f, &kd))
            return {};
        uint16_t info = get_be16(f + EAPOL_KEY_INFO);
        if (wpa) {
            // For WPA the decrypted data is the GTK itself, cut to the Key Length field. Its index
            // is taken from the Key Information bits.
            gtk.assign(kd.begin(), kd.begin() + long(get_be16(f + EAPOL_KEY_LENGTH)));
            gtk_id = uint8_t((info & EAPOL_KEY_INFO_INDEX) >> 4);
        } else {
            for (size_t i = 0; i + 2 <= kd.size(); i += 2 + kd[i + 1])
                if (kd[i] == 0xdd && kd[i + 1] >= 6 && kd[i + 5] == 1) {
                    gtk_id = kd[i + 6] & 3;
                    gtk.assign(kd.begin() + long(i) + 8, kd.begin() + long(i) + 2 + kd[i + 1]);
                }
        }
        replay = get_be64(f + EAPOL_KEY_REPLAY);
        // The reply repeats the key index bits it was given, along with MIC and Secure.
        return key_frame(EAPOL_KEY_INFO_MIC | EAPOL_KEY_INFO_SECURE | (info & EAPOL_KEY_INFO_INDEX),
                         replay, {}, {});
    }
};

// One install_key call. group is true when the call has no station, and key holds a copy of the
// key bytes.
struct key_event {
    bool group;
    uint32_t cipher;
    unsigned id;
    bytes key;
};

// The daemon core's side, on a timing wheel.
struct host {
    // The wheel starts at time 0 and moves only through advance().
    timetable *tt = timetable_create(0);
    mempool *pool;
    std::vector<bytes> mgmt, ether;
    std::vector<key_event> keys;
    int authorized = 0, deauthorized = 0, activated = 0;
    // The station's reason code as each callback saw it.
    std::vector<uint16_t> deauthorized_reasons, disassociated_reasons;
    // Each refused install lowers this count by one and returns -1 to the authenticator. Once it
    // reaches 0, installs succeed again.
    int fail_install = 0; // installs to refuse
    // The value get_tsc returns for every key index.
    uint64_t tsc = 0;
    uint32_t longest_delay = 0; // a wrap-safe 32-bit compare orders less than 2^31 ms
    dot11_auth_ops ops{};

    host()
    {
        packet_pool_config c{};
        c.buffer_size = 2048;
        c.headroom = 64;
        c.tailroom = 32;
        c.packet_count = 64;
        c.buffer_count = 64;
        pool = packet_pool_create(&c);
        // Each callback finds the host through user. Frames the authenticator sends are copied
        // into mgmt or ether, so they stay valid after the packet is returned.
        ops = {
            .user = this,
            .send_ether =
                [](void *u, dot11_rsna *, packet *p) {
                    static_cast<host *>(u)->ether.emplace_back(p->data, p->data + p->length);
                },
            .send_mgmt =
                [](void *u, dot11_rsna *, packet *p) {
                    static_cast<host *>(u)->mgmt.emplace_back(p->data, p->data + p->length);
                },
            .authenticated = nullptr,
            .deauthenticated = nullptr,
            .associated = nullptr,
            .disassociated =
                [](void *u, dot11_rsna *sta) {
                    static_cast<host *>(u)->disassociated_reasons.push_back(sta->reason);
                },
            .authorized = [](void *u, dot11_rsna *,
                             const char *) { static_cast<host *>(u)->authorized++; },
            .deauthorized =
                [](void *u, dot11_rsna *sta) {
                    host *h = static_cast<host *>(u);
                    h->deauthorized++;
                    h->deauthorized_reasons.push_back(sta->reason);
                },
            .install_key =
                [](void *u, dot11_auth *, dot11_rsna *sta, uint32_t cipher, unsigned id,
                   const uint8_t *key, size_t len) {
                    host *h = static_cast<host *>(u);
                    if (h->fail_install > 0) {
                        h->fail_install--;
                        return -1;
                    }
                    // Appended in call order, so tests can check which pairwise and group installs
                    // happened and in what sequence.
                    h->keys.push_back({sta == nullptr, cipher, id, bytes(key, key + len)});
                    return 0;
                },
            .activate_key =
                [](void *u, dot11_rsna *) {
                    static_cast<host *>(u)->activated++;
                    return 0;
                },
            .set_key_state = [](void *, dot11_auth *, dot11_rsna *, int) { return 0; },
            .get_tsc =
                [](void *u, dot11_auth *, dot11_rsna *, unsigned, uint64_t *tsc) {
                    *tsc = static_cast<host *>(u)->tsc;
                    return 0;
                },
            .get_idle = nullptr,
            .timer_start =
                [](void *u, dot11_auth *, timer *t, uint32_t ms, timer_fn fn) {
                    // Cancels the timer before scheduling, so restarting a pending timer moves it
                    // to the new deadline.
                    host *h = static_cast<host *>(u);
                    h->longest_delay = std::max(h->longest_delay, ms);
                    timetable_cancel(h->tt, t);
                    timetable_schedule(h->tt, t, ms, fn);
                },
            .timer_stop = [](void *u, dot11_auth *,
                             timer *t) { timetable_cancel(static_cast<host *>(u)->tt, t); },
        };
    }
    ~host()
    {
        timetable_destroy(tt);
        mempool_unref(pool);
    }
    // Moves the clock in steps of at most a second so each timer fires in turn.
    void advance(uint64_t ms)
    {
        // For example, advance(2500) runs three steps of 1000, 1000 and 500 ms, and calls
        // timetable_manage after each one.
        while (ms) {
            uint32_t step = ms > 1000 ? 1000 : uint32_t(ms);
            timetable_set_now(tt, timetable_now(tt) + step);
            timetable_manage(tt);
            ms -= step;
        }
    }
    void mlme(dot11_rsna *sta, const bytes &f)
    {
        // The test's bytes are copied into a pool packet, and the test releases its reference once
        // the authenticator's handler returns.
        packet *p = packet_from_bytes(pool, f.data(), f.size());
        dot11_auth_recv_mlme(sta, p);
        packet_release(p);
    }
    void tods(dot11_rsna *sta, const bytes &f)
    {
        packet *p = packet_from_bytes(pool, f.data(), f.size());
        dot11_auth_recv_tods(sta, p);
        packet_release(p);
    }
    // Returns the oldest queued EAPOL frame, or an empty vector when there is none.
    bytes take_ether()
    {
        if (ether.empty())
            return {};
        bytes b = ether.front();
        ether.erase(ether.begin());
        return b;
    }
};

// A PSK BSS: one pairwise cipher and one AKM, or WPA with TKIP.
inline dot11_auth_config psk_config(const uint8_t bss[6], const std::string &ssid, const bytes &psk,
                                    uint32_t akm, bool wpa_tkip)
{
    dot11_auth_config c{};
    memcpy(c.bss_mac, bss, 6);
    memcpy(c.ssid, ssid.data(), ssid.size());
    c.ssid_len = uint8_t(ssid.size());
    // RSNA is turned on as both implemented and activated.
    c.flags_a = DOT11_CFG_A_RSNA_IMPLEMENTED | DOT11_CFG_A_RSNA_ACTIVATED | (DOT11_REKEY_TIME << 1);
    c.dot11RSNAConfigGroupCipher = wpa_tkip ? DOT11_CIPHER_WPA_TKIP : DOT11_CIPHER_CCMP;
    c.dot11RSNAConfigPairwiseCipher[0] = wpa_tkip ? DOT11_CIPHER_WPA_TKIP : DOT11_CIPHER_CCMP;
    // Only the first pairwise and AKM slots are filled. TKIP is used as both group and pairwise
    // cipher only when wpa_tkip is set.
    c.dot11RSNAConfigAuthenticationSuite[0] = akm;
    c.dot11RSNAConfigGroupRekeyTime = 86400;
    c.dot11RSNAConfigGroupUpdateCount = 3;
    c.dot11RSNAConfigPairwiseUpdateCount = 3;
    c.dot11RSNAConfigPMKLifetime = 43200;
    c.dot11RSNAConfigPMKReauthThreshold = 70;
    c.dot11RSNAConfigSATimeout = 60;
    // Copies exactly 32 bytes, so psk must be 32 bytes long or empty.
    if (!psk.empty())
        memcpy(c.dot11RSNAConfigPSKValue, psk.data(), 32);
    return c;
}

} // namespace sim
