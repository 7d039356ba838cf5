// Fast BSS transition and the key cache:
// - one FT-PSK transition over the air through the whole authenticator (FT
//   Auth answered, Reassoc-Req answered: key holder, machines, frames,
//   timers), from each frame's packet as the data plane hands it over to
//   the answer sent, beside the transition's key work alone (PMK-R1,
//   PMKR1Name, FT PTK, FTIE MIC: the dot11_keys set); the station's own work
//   is left out;
// - PMKID lookups among 100,000 cached entries, beside a std::unordered_map
//   keyed by the 16 bytes with a hash as its best users write it;
// - the bytes the cache holds per 802.1X entry with a 20-character identity,
//   index links and bucket arrays included.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <array>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bench/pin.h"
#include "common/crypto/aes.h"
#include "common/packet.h"
#include "common/timer.h"
#include "dot11/dot11_auth.h"
#include "dot11/dot11_cache.h"
#include "dot11/dot11_frame.h"
#include "dot11/dot11_ie.h"
#include "dot11/dot11_keygen.h"
#include "dot11/dot11_r0kh.h"

namespace
{

using clk = std::chrono::steady_clock;
// kBss1 is the BSS the station leaves: the Reassoc-Req names it as the current AP, and the cached
// PMKIDs are bound to it. kBss2 is the target BSS: every frame in the transition is addressed to
// it, and sta2 is attached there.
const uint8_t kBss1[6] = {0x02, 0, 0x5e, 0x10, 0, 1};
const uint8_t kBss2[6] = {0x02, 0, 0x5e, 0x10, 0, 2};
// The station address: both the host's cache entry and ft_station bind their derivations to it, so
// the two sides reach the same PMK-R0, PMK-R1 and PTK only while they share it.
const uint8_t kSta[6] = {0x02, 0, 0x5e, 0x20, 0, 2};
// A string literal, so its 20 characters are followed by a NUL. Every use takes sizeof kR0kh - 1
// (20) so that the NUL never enters the configuration, a derivation or a frame.
const uint8_t kR0kh[] = "r0kh.gateway.example";
// One mobility domain shared by the configuration, the station's MDIE and both PMK-R0 derivations.
// A mismatch in any of them would keep the transition from completing.
const uint16_t kMdid = 0xa1b2;

// Seconds elapsed since t0 on the steady clock, as a double, so that short intervals can be summed
// across rounds.
double secs(clk::time_point t0)
{
    return std::chrono::duration<double>(clk::now() - t0).count();
}

// Two authenticators, auth1 on kBss1 and auth2 on kBss2, built from one configuration and sharing
// one key cache, one packet pool and one timetable. The only management frame kept is the one sent
// last.
struct ft_host {
    // Created as a default member initialiser, so it exists before the constructor body hands the
    // timer callbacks of both ops sets to the authenticators and the cache.
    timetable *tt = timetable_create(0);
    mempool *pool;
    // A copy of the last management frame sent. Callers set last_len to 0 before a step, so a 0
    // afterwards means no reply came (or the reply was too long to copy).
    uint8_t last[1024];
    size_t last_len = 0;
    // Only send_mgmt, install_key, activate_key, get_tsc and the two timer hooks are filled in.
    // Every other callback stays null.
    dot11_auth_ops ops{};
    dot11_cache *cache = nullptr;
    // Both are initialised from cfg. They differ only in the bss_mac that cfg holds at the moment
    // each is initialised.
    dot11_auth auth1{}, auth2{};
    dot11_rsna sta2{};
    dot11_auth_config cfg{};

    explicit ft_host(bool dot1x)
    {
        packet_pool_config c{};
        c.buffer_size = 1024;
        c.headroom = 64;
        c.tailroom = 32;
        c.packet_count = 64;
        c.buffer_count = 64;
        pool = packet_pool_create(&c);
        // Designated initialisers must follow the member order of dot11_auth_ops. user is the host
        // itself, so each capture-less lambda can cast it back to reach tt and last.
        ops = {
            .user = this,
            .send_ether = nullptr,
            .send_mgmt =
                [](void *u, dot11_rsna *, packet *p) {
                    auto *h = static_cast<ft_host *>(u);
                    // A frame longer than the 1024-byte buffer is recorded with length 0, so
                    // nothing is copied and the benchmark's last_len > 0 check counts the round as
                    // failed.
                    h->last_len = p->length <= sizeof h->last ? p->length : 0;
                    memcpy(h->last, p->data, h->last_len);
                },
            .authenticated = nullptr,
            .deauthenticated = nullptr,
            .associated = nullptr,
            .disassociated = nullptr,
            .authorized = nullptr,
            .deauthorized = nullptr,
            .install_key = [](void *, dot11_auth *, dot11_rsna *, uint32_t, unsigned,
                              const uint8_t *, size_t) { return 0; },
            .activate_key = [](void *, dot11_rsna *) { return 0; },
            .set_key_state = nullptr,
            .get_tsc =
                [](void *, dot11_auth *, dot11_rsna *, unsigned, uint64_t *tsc) {
                    *tsc = 7;
                    // The transmit sequence counter is always reported as 7, so every round sees
                    // the same value.
                    return 0;
                },
            .get_idle = nullptr,
            .timer_start =
                [](void *u, dot11_auth *, timer *t, uint32_t ms, timer_fn fn) {
                    auto *h = static_cast<ft_host *>(u);
                    // The timer is cancelled before it is scheduled, so a restart of a timer that
                    // is already armed re-arms it rather than scheduling it twice.
                    timetable_cancel(h->tt, t);
                    timetable_schedule(h->tt, t, ms, fn);
                },
            .timer_stop = [](void *u, dot11_auth *,
                             timer *t) { timetable_cancel(static_cast<ft_host *>(u)->tt, t); },
        };
        cfg.ssid_len = 5;
        memcpy(cfg.ssid, "bench", 5);
        // The RSNA-activated flag, with DOT11_REKEY_TIME shifted up by one bit beside it.
        cfg.flags_a = DOT11_CFG_A_RSNA_ACTIVATED | (DOT11_REKEY_TIME << 1);
        cfg.flags_b = DOT11_CFG_B_FT_ACTIVATED | DOT11_CFG_B_FT_OVER_DS;
        cfg.dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
        cfg.dot11RSNAConfigPairwiseCipher[0] = DOT11_CIPHER_CCMP;
        // Arg 1 makes both BSSs use FT over 802.1X. Any other value makes them use FT-PSK.
        // ft_station's akm_type is set to match.
        cfg.dot11RSNAConfigAuthenticationSuite[0] = dot1x ? DOT11_AKM_FT_8021X : DOT11_AKM_FT_PSK;
        // Thirty-two bytes of 0x42 serve as the PSK. They are also the XXKey of the 802.1X entry
        // below and the input to ft_station's own PMK-R0, which is why both sides derive the same
        // keys.
        memset(cfg.dot11RSNAConfigPSKValue, 0x42, 32);
        cfg.dot11RSNAConfigGroupRekeyTime = 86400;
        cfg.dot11RSNAConfigGroupUpdateCount = 3;
        cfg.dot11RSNAConfigPairwiseUpdateCount = 3;
        cfg.dot11RSNAConfigPMKLifetime = 43200;
        cfg.dot11FTMobilityDomainID = kMdid;
        // The identity is copied without its NUL, and its length is kept apart in r0kh_id_len.
        memcpy(cfg.dot11FTR0KeyHolderID, kR0kh, sizeof kR0kh - 1);
        cfg.r0kh_id_len = sizeof kR0kh - 1;
        cfg.dot11FTR0KeyLifetime = 3600;
        cfg.dot11FTReassociationDeadline = 1000;
        // The cache's timer hooks do the same cancel-then-schedule on the shared timetable as the
        // authenticator's hooks, with no dot11_auth parameter.
        dot11_cache_ops cops{
            .timer_start =
                [](void *u, timer *t, uint32_t ms, timer_fn fn) {
                    auto *h = static_cast<ft_host *>(u);
                    timetable_cancel(h->tt, t);
                    timetable_schedule(h->tt, t, ms, fn);
                },
            .timer_stop = [](void *u,
                             timer *t) { timetable_cancel(static_cast<ft_host *>(u)->tt, t); },
        };
        // cfg holds kBss1 while the cache is created and auth1 is initialised, and is then
        // switched to kBss2 for auth2. After construction cfg keeps kBss2, and ft_station reads
        // only its PSK and SSID.
        memcpy(cfg.bss_mac, kBss1, 6);
        cache =
            dot11_cache_create(&cfg, &cops, this, reinterpret_cast<radius_client *>(this), pool);
        if (dot1x) {
            // The PMK-R0-SA an 802.1X authentication left, XXKey = the PSK bytes.
            dot11_cache_entry *e = dot11_cache_entry_create(cache, kSta, DOT11_AKM_FT_8021X);
            // set_identity may return a different entry pointer, so e is reassigned and every
            // later write goes through the pointer it returned.
            e = dot11_cache_entry_set_identity(cache, e, "user0000@example.org");
            // PMK-R0 goes into the entry's key and its name into the entry's name, from the same
            // PSK, SSID, MDID, R0KH ID and station address that ft_station uses. The R0 name in
            // the Auth request therefore names this entry.
            dot11_derive_pmkr0(cfg.dot11RSNAConfigPSKValue, cfg.ssid, cfg.ssid_len, kMdid, kR0kh,
                               sizeof kR0kh - 1, kSta, e->key, dot11_cache_entry_name(e));
            dot11_derive_pmkid(cfg.dot11RSNAConfigPSKValue, kBss1, kSta, e->id);
            e->lifetime = DOT11_LIFETIME_UNLIMITED;
            // The entry is inserted with an unlimited lifetime, so it stays usable however long
            // the run lasts. The local reference is released right after.
            dot11_cache_insert(cache, e);
            dot11_cache_entry_release(e);
        }
        // auth1 is initialised while cfg.bss_mac still holds kBss1.
        dot11_auth_init(&auth1, &cfg, &ops, cache, pool);
        memcpy(cfg.bss_mac, kBss2, 6);
        dot11_auth_init(&auth2, &cfg, &ops, cache, pool);
        // Only the target BSS holds a record of the station: an idle record at
        // BSS 1 would take a push of its own on every transition (an
        // associated one already holds the SA and is passed over).
        dot11_auth_attach_sta(&auth2, &sta2, kSta);
    }
    // Teardown runs in reverse order: the station is detached before the authenticators stop, the
    // cache is deleted only after both have stopped, and the timetable and the pool go last.
    ~ft_host()
    {
        dot11_auth_detach_sta(&sta2);
        dot11_auth_stop(&auth1);
        dot11_auth_stop(&auth2);
        dot11_cache_delete(cache);
        timetable_destroy(tt);
        mempool_unref(pool);
    }
    // An untimed hand-over: the frame is copied into a pool packet, passed to the authenticator
    // and released. The benchmark uses it for the deauth that resets each round.
    void mlme(dot11_rsna *sta, const std::vector<uint8_t> &f)
    {
        packet *p = packet_from_bytes(pool, f.data(), f.size());
        dot11_auth_recv_mlme(sta, p);
        packet_release(p);
    }
    // The frame as the data plane hands it over; the time of the
    // authenticator's handling of it into *t.
    void mlme_timed(dot11_rsna *sta, const std::vector<uint8_t> &f, double *t)
    {
        // The packet is built before the clock starts and released after it stops, so *t gains
        // only the authenticator's handling of the frame.
        packet *p = packet_from_bytes(pool, f.data(), f.size());
        auto t0 = clk::now();
        dot11_auth_recv_mlme(sta, p);
        *t += secs(t0);
        packet_release(p);
    }
};

// The station's side, with our key code; its time is left out.
struct ft_station {
    // Key state the station keeps between its requests. anonce is filled in from each Auth
    // response, and ptk is derived again in every reassoc_req.
    uint8_t pmk_r0[32], r0name[16], r1[32], r1name[16], snonce[32], anonce[32], ptk[48];
    // Tag, length 3, then kMdid with its low byte first, then a final byte of 1. The same five
    // bytes go into both requests and into the MIC input.
    uint8_t mdie[5] = {54, 3, uint8_t(kMdid), uint8_t(kMdid >> 8), 1};

    explicit ft_station(const dot11_auth_config &c)
    {
        // The station derives PMK-R0 from the host's PSK and SSID, then derives PMK-R1 and
        // PMKR1Name for the target BSS only once, since kBss2 and kSta never change.
        dot11_derive_pmkr0(c.dot11RSNAConfigPSKValue, c.ssid, c.ssid_len, kMdid, kR0kh,
                           sizeof kR0kh - 1, kSta, pmk_r0, r0name);
        dot11_derive_pmkr1(pmk_r0, kBss2, kSta, r1);
        dot11_derive_pmkr1name(r0name, kBss2, kSta, r1name);
        // SNonce is fixed, so every round's Auth request is byte-identical and can be built once.
        memset(snonce, 0x5a, 32);
    }
    // Written into byte 19 of the element rsn() writes. The benchmark sets it to 3 for the 802.1X
    // run and to 4 for the PSK run.
    uint8_t akm_type = 4;
    void rsn(std::vector<uint8_t> &f, const uint8_t pmkid[16]) const
    {
        // 24 bytes whose length byte, 38, counts the 22 bytes after the tag and length plus the
        // 16-byte PMKID appended next.
        const uint8_t ie[] = {48,   38, 1, 0, 0, 0x0f, 0xac, 4,        1, 0, 0, 0x0f,
                              0xac, 4,  1, 0, 0, 0x0f, 0xac, akm_type, 0, 0, 1, 0};
        f.insert(f.end(), ie, ie + sizeof ie);
        f.insert(f.end(), pmkid, pmkid + 16);
    }
    size_t ftie(std::vector<uint8_t> &f, bool r1kh)
    {
        // Lays out an 84-byte zeroed element with SNonce at offsets 52 to 83. With r1kh, ANonce
        // goes at 20 and a 6-byte kBss2 subelement follows, then the R0KH subelement. Without
        // r1kh: 84 + 22 = 106 bytes, length byte 104. With r1kh: 84 + 8 + 22 = 114, length byte
        // 112. It returns the element's start so the caller can patch bytes 3 to 19.
        size_t at = f.size();
        f.resize(at + 84, 0);
        f[at] = 55;
        memcpy(&f[at + 52], snonce, 32);
        if (r1kh) {
            memcpy(&f[at + 20], anonce, 32);
            f.insert(f.end(), {1, 6});
            f.insert(f.end(), kBss2, kBss2 + 6);
        }
        f.push_back(3);
        f.push_back(sizeof kR0kh - 1);
        f.insert(f.end(), kR0kh, kR0kh + sizeof kR0kh - 1);
        // The length byte is written last, once every subelement is in place. It counts every byte
        // after the tag and length.
        f[at + 1] = uint8_t(f.size() - at - 2);
        return at;
    }
    std::vector<uint8_t> auth_req()
    {
        // The header, six bytes of fixed fields, the RSN element carrying the PMK-R0 name as its
        // PMKID, the MDIE, then an FTIE without ANonce or the kBss2 subelement.
        std::vector<uint8_t> f(DOT11_HDR_LEN);
        dot11_make_hdr(f.data(), kBss2, kSta, DOT11_ST_AUTH, DOT11_TO_BSS);
        f.insert(f.end(), {2, 0, 1, 0, 0, 0});
        rsn(f, r0name);
        f.insert(f.end(), mdie, mdie + 5);
        ftie(f, false);
        return f;
    }
    std::vector<uint8_t> deauth()
    {
        // Sent untimed after each transition so that sta2 starts the next round from the same
        // state.
        std::vector<uint8_t> f(DOT11_HDR_LEN);
        dot11_make_hdr(f.data(), kBss2, kSta, DOT11_ST_DEAUTH, DOT11_TO_BSS);
        f.insert(f.end(), {3, 0});
        return f;
    }
    // The response's ANonce, the PTK, and the sealed Reassoc-Req.
    std::vector<uint8_t> reassoc_req(const uint8_t *resp, size_t len)
    {
        // Elements are walked from just past the header and its six fixed bytes, each step
        // skipping 2 plus the element's length byte, and the last element with tag 55 is kept.
        // With none found, anonce keeps the previous round's value.
        const uint8_t *ft = nullptr;
        for (size_t i = DOT11_HDR_LEN + 6; i + 2 <= len; i += 2 + resp[i + 1])
            if (resp[i] == 55) ft = resp + i;
        if (ft) memcpy(anonce, ft + 20, 32);
        // A 48-byte PTK from PMK-R1, kBss2, kSta and both nonces. Its first 16 bytes key the MIC
        // below.
        dot11_derive_ptk_ft(r1, 48, kBss2, kSta, anonce, snonce, ptk);
        std::vector<uint8_t> f(DOT11_HDR_LEN);
        dot11_make_hdr(f.data(), kBss2, kSta, DOT11_ST_REASSOC_REQ, DOT11_TO_BSS);
        // Four bytes of fixed fields, kBss1 as the current AP, then an SSID element of length 5
        // holding "bench".
        f.insert(f.end(), {0x11, 0, 10, 0});
        f.insert(f.end(), kBss1, kBss1 + 6);
        f.insert(f.end(), {0, 5, 'b', 'e', 'n', 'c', 'h'});
        // The offset of the RSN element, kept so that its bytes inside f can be passed to the MIC.
        size_t r = f.size();
        rsn(f, r1name);
        f.insert(f.end(), mdie, mdie + 5);
        size_t at = ftie(f, true);
        // Byte 3 of the FTIE is set to 3, as in key_work's FTIE, before the MIC is computed over
        // the element.
        f[at + 3] = 3;
        // The RSN element as it sits in f and the station's own MDIE copy, which holds the same
        // bytes as the frame's copy. The MIC is written into the FTIE at offset 4.
        const uint8_t *ies[2] = {&f[r], mdie};
        dot11_ft_mic(&f[at], ptk, kSta, kBss2, 5, ies, 2, &f[at + 4]);
        return f;
    }
};

// The FT key work of bench/dot11_keys.cpp, with our code.
double key_work(int n)
{
    // The same four derivations as BM_FtTransitionKeys, on fixed fills. The result is the average
    // seconds per transition over n runs.
    uint8_t pmk_r0[32], r0name[16], anonce[32], snonce[32], r1[32], r1name[16], ptk[48], mic[16];
    memset(pmk_r0, 11, 32);
    memset(r0name, 12, 16);
    memset(anonce, 13, 32);
    memset(snonce, 14, 32);
    // 24 initialised bytes out of 40. The rest are zeros that stand in the 16-byte PMKID slot, so
    // the length byte of 38 covers 22 + 16.
    const uint8_t rsn[40] = {48,   38, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f,
                             0xac, 4,  1, 0, 0x00, 0x0f, 0xac, 4, 0, 0, 1,    0};
    const uint8_t mdie[5] = {54, 3, 0xb2, 0xa1, 1};
    // 114 bytes: tag, length 112, byte 3 set to 3, and everything else zero. This matches the size
    // of the FTIE ft_station builds with r1kh.
    uint8_t ftie[2 + 82 + 8 + 2 + 20] = {55, 82 + 8 + 2 + 20, 0, 3};
    const uint8_t *ies[] = {rsn, mdie};
    auto t0 = clk::now();
    for (int i = 0; i < n; i++) {
        dot11_derive_pmkr1(pmk_r0, kBss2, kSta, r1);
        dot11_derive_pmkr1name(r0name, kBss2, kSta, r1name);
        dot11_derive_ptk_ft(r1, 48, kBss2, kSta, anonce, snonce, ptk);
        dot11_ft_mic(ftie, ptk, kSta, kBss2, 5, ies, 2, mic);
        benchmark::DoNotOptimize(mic);
    }
    return secs(t0) / n;
}

// Arg 0: FT-PSK (the key holder derives PMK-R0 from the PSK for each
// request); arg 1: FT over 802.1X (PMK-R0 found in the cache).
void BM_FtTransitionOverTheAir(benchmark::State &state)
{
    // AES is initialised before either side derives a key.
    aes_init();
    ft_host h(state.range(0) == 1);
    ft_station s(h.cfg);
    s.akm_type = state.range(0) == 1 ? 3 : 4;
    // Built once, since neither depends on the round. Only the Reassoc-Req changes, because it
    // carries the ANonce from each response.
    std::vector<uint8_t> auth = s.auth_req(), deauth = s.deauth();
    double ours = 0, keys = 0;
    int64_t n = 0;
    bool ok = true;
    for (auto _ : state) {
        // Handling the Auth request is timed. Its response is left in h.last.
        h.mlme_timed(&h.sta2, auth, &ours);
        // The station's part runs outside any timed span: it reads ANonce from the response,
        // derives the PTK and seals the request.
        std::vector<uint8_t> req = s.reassoc_req(h.last, h.last_len);
        // Cleared so that a Reassoc-Req left unanswered shows as last_len 0 in the check below.
        h.last_len = 0;
        h.mlme_timed(&h.sta2, req, &ours);
        // Folded across rounds, so one failed round anywhere fails the whole run.
        ok &= h.sta2.r1kh_state == DOT11_R1KH_FT_HANDSHAKE_DONE && h.last_len > 0;
        h.mlme(&h.sta2, deauth); // back to the start for the next round
        n++;
        // keys holds total seconds. Every 64th round adds one batch of 64 key-work runs,
        // interleaving the key measurement with the transitions.
        if ((n & 63) == 0) keys += key_work(64) * 64;
    }
    if (!ok) state.SkipWithError("a transition did not complete");
    // With fewer than 64 rounds no batch ever ran, so the key work is measured once for exactly n
    // runs.
    if (n < 64) keys = key_work(int(n)) * double(n);
    // Authenticator time per transition and key time per transition, in microseconds. Their
    // quotient is the overhead beyond the key work.
    state.counters["transition_us"] = ours / double(n) * 1e6;
    state.counters["key_work_us"] = keys / double(n) * 1e6;
    state.counters["transition_over_key_work"] = ours / keys;
}
BENCHMARK(BM_FtTransitionOverTheAir)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct key16 {
    // Sixteen bytes compared as a whole array, so it can serve as an unordered_map key.
    std::array<uint8_t, 16> b;
    bool operator==(const key16 &o) const { return b == o.b; }
};
struct key16_hash {
    size_t operator()(const key16 &k) const
    {
        // The two 8-byte halves are copied out with memcpy, so the array needs no alignment. They
        // are then mixed by one multiply, xor and shift.
        uint64_t a, c;
        memcpy(&a, k.b.data(), 8);
        memcpy(&c, k.b.data() + 8, 8);
        uint64_t h = (a ^ (c * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
        return size_t(h ^ (h >> 32));
    }
};

// Identities of 20 characters: "user" + 4 hex digits + "@example.org".

struct filled_cache {
    // The cache holds n 802.1X entries. ids and macs keep each entry's PMKID and address at its
    // insertion index, so index k can look up entry k.
    dot11_cache *cache;
    std::vector<std::array<uint8_t, 16>> ids;
    std::vector<std::array<uint8_t, 6>> macs;
    size_t bytes = 0;
    explicit filled_cache(size_t n)
    {
        // Reserved before the heap is sampled, so pushing n items never allocates and the vectors
        // are left out of bytes.
        ids.reserve(n);
        macs.reserve(n);
        dot11_auth_config c{};
        memcpy(c.bss_mac, kBss1, 6);
        c.dot11RSNAConfigAuthenticationSuite[0] = DOT11_AKM_8021X;
        c.dot11RSNAConfigPMKIDCacheSize = 1;
        // Sampled before the cache is created, so the cache's own arrays are counted along with
        // its entries.
        size_t before = mallinfo2().uordblks;
        cache = dot11_cache_create(&c, nullptr, nullptr, reinterpret_cast<radius_client *>(&c),
                                   nullptr);
        char ident[32];
        for (size_t i = 0; i < n; i++) {
            // Index i is written big-endian into the last four bytes, so every i below 2^32 gets a
            // different address.
            uint8_t mac[6] = {0x02,      0, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
                              uint8_t(i)};
            dot11_cache_entry *e = dot11_cache_entry_create(cache, mac, DOT11_AKM_8021X);
            // Identities wrap at 0x10000. The 100,000 run therefore repeats identities after entry
            // 65,535, while the 65,536 run keeps them all distinct.
            snprintf(ident, sizeof ident, "user%04zx@example.org", i % 0x10000);
            e = dot11_cache_entry_set_identity(cache, e, ident);
            // Every byte is first set to the low byte of i, then the first sizeof(size_t) bytes
            // are overwritten with i itself. Each key, and so each PMKID, differs.
            memset(e->key, int(i), 32);
            memcpy(e->key, &i, sizeof i);
            // The PMKID comes from this entry's key, kBss1 and its own address, matching the kBss1
            // that later lookups pass.
            dot11_derive_pmkid(e->key, kBss1, mac, e->id);
            e->lifetime = DOT11_LIFETIME_UNLIMITED;
            e->cipher = DOT11_CIPHER_CCMP;
            dot11_cache_insert(cache, e);
            dot11_cache_entry_release(e);
            std::array<uint8_t, 16> id;
            memcpy(id.data(), e->id, 16);
            ids.push_back(id);
            std::array<uint8_t, 6> m;
            memcpy(m.data(), mac, 6);
            macs.push_back(m);
        }
        // Heap growth across creation and n insertions.
        bytes = mallinfo2().uordblks - before;
    }
    ~filled_cache() { dot11_cache_delete(cache); }
};

void BM_PmkidLookup100k(benchmark::State &state)
{
    const size_t n = 100000;
    filled_cache fc(n);
    // Filled by walking the cache, so each value is the same entry pointer that dot11_cache_lookup
    // returns.
    std::unordered_map<key16, dot11_cache_entry *, key16_hash> map;
    map.reserve(n);
    for (dot11_cache_entry *e = dot11_cache_first_pmk(fc.cache); e;
         e = dot11_cache_next_pmk(fc.cache, e)) {
        key16 k;
        memcpy(k.b.data(), e->id, 16);
        map.emplace(k, e);
    }
    // A fixed random order of the ids, the same for both sides.
    std::vector<uint32_t> order(4096);
    // A fixed linear congruential sequence reduced modulo n, so both sides visit the same 4,096
    // indices in the same order on every run.
    uint32_t x = 12345;
    for (auto &o : order) {
        x = x * 1664525 + 1013904223;
        o = x % n;
    }
    size_t i = 0;
    auto ours = [&] {
        // Masking with 4095 cycles through the 4,096-entry order.
        uint32_t k = order[i++ & 4095];
        // A lookup needs the address, the BSS, the PMKID, the AKM and the cipher to match what was
        // inserted. The reference it returns is released straight after.
        dot11_cache_entry *e =
            dot11_cache_lookup(fc.cache, fc.macs[k].data(), kBss1, fc.ids[k].data(),
                               DOT11_AKM_8021X, DOT11_CIPHER_CCMP);
        benchmark::DoNotOptimize(e);
        dot11_cache_entry_release(e);
    };
    size_t j = 0;
    auto theirs = [&] {
        uint32_t k = order[j++ & 4095];
        key16 key;
        key.b = fc.ids[k];
        auto it = map.find(key);
        benchmark::DoNotOptimize(it->second);
    };
    // Both find the same entries.
    for (uint32_t k : order) {
        // Every index in the order is checked before any timing: both sides must find an entry,
        // and it must be the same pointer.
        key16 key;
        key.b = fc.ids[k];
        dot11_cache_entry *e =
            dot11_cache_lookup(fc.cache, fc.macs[k].data(), kBss1, fc.ids[k].data(),
                               DOT11_AKM_8021X, DOT11_CIPHER_CCMP);
        if (!e || map.find(key)->second != e) {
            state.SkipWithError("the two sides disagree");
            return;
        }
        dot11_cache_entry_release(e);
    }
    double t_ours = 0, t_theirs = 0;
    int64_t ops = 0;
    for (auto _ : state) {
        // Each iteration times 256 cache lookups, then 256 map lookups. The second span runs from
        // t1 to the moment of the secs call.
        auto t0 = clk::now();
        for (int b = 0; b < 256; b++)
            ours();
        auto t1 = clk::now();
        for (int b = 0; b < 256; b++)
            theirs();
        t_ours += std::chrono::duration<double>(t1 - t0).count();
        t_theirs += secs(t1);
        ops += 256;
    }
    // Nanoseconds per lookup on each side, then their ratio.
    state.counters["ours_ns"] = t_ours / double(ops) * 1e9;
    state.counters["unordered_map_ns"] = t_theirs / double(ops) * 1e9;
    state.counters["ours_over_unordered_map"] = t_ours / t_theirs;
}
BENCHMARK(BM_PmkidLookup100k);

void BM_CacheBytesPerEntry(benchmark::State &state)
{
    // One fill per argument (Iterations(1)). The 65,536 run is the one whose identities are all
    // distinct.
    size_t n = size_t(state.range(0));
    double per = 0, entry = 0;
    for (auto _ : state) {
        filled_cache fc(n);
        per = double(fc.bytes) / double(n);
        dot11_cache_entry *e = dot11_cache_first_pmk(fc.cache);
        // The usable size of the first entry's allocation, including the allocator's rounding,
        // reported beside the average per entry.
        entry = double(malloc_usable_size(e));
    }
    state.counters["bytes_per_entry"] = per;
    state.counters["entry_allocation"] = entry;
}
BENCHMARK(BM_CacheBytesPerEntry)
    ->Arg(100000)
    ->Arg(65536)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return bench_main_pinned(argc, argv);
}
