/*
 * Exercises the PMKSA cache. Creation and check_config demand a RADIUS NAS for 802.1X AKMs.
 * Entries are created, optionally given an identity, filled with a key and PMKID, then inserted,
 * after which the index holds the reference. Lookups by MAC, asking BSS, PMKID and AKM hand back a
 * new reference for the caller to release. Entries leave by the lifetime margin on lookup, by a
 * round-robin poll, by per-MAC or per-identity eviction over the key limit, or by clear; the
 * expiry and eviction log lines escape the identity, and the fixture drives the cached monotonic
 * clock and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <malloc.h>

#include "common/crypto/bytes.h"
#include "dot11/dot11_auth.h"
#include "dot11/dot11_cache.h"
#include "dot11/dot11_r0kh.h"
#include "tests/dot11/dot11_test_util.h"

namespace {

// The two BSS addresses differ only in the last octet, as do the two stations.
const uint8_t kBss1[6] = {0x02, 0, 0, 0, 0, 1};
const uint8_t kBss2[6] = {0x02, 0, 0, 0, 0, 2};
const uint8_t kSta1[6] = {0x12, 0x34, 0x56, 0, 0, 1};
const uint8_t kSta2[6] = {0x12, 0x34, 0x56, 0, 0, 2};

TEST(Dot11Cache, Needs_a_nas_for_8021x_akms)
{
    // Four 802.1X AKMs need a NAS, and four PSK ones do not.
    struct Case {
        uint32_t akm;
        bool needs_nas;
    } cases[] = {
        {DOT11_AKM_8021X, true},      {DOT11_AKM_FT_8021X, true},  {DOT11_AKM_8021X_SHA256, true},
        {DOT11_AKM_WPA_8021X, true},  {DOT11_AKM_PSK, false},      {DOT11_AKM_FT_PSK, false},
        {DOT11_AKM_PSK_SHA256, false}, {DOT11_AKM_WPA_PSK, false},
    };
    for (const Case &c : cases) {
        dot11_auth_config cfg{};
        // The AKM sits in slot 3 of the suite list, with the rest left zero.
        cfg.dot11RSNAConfigAuthenticationSuite[3] = c.akm;
        dot11_cache *cache;
        {
            log_capture log;
            // Without a NAS, creation logs the requirement and returns null exactly for the 802.1X
            // AKMs.
            cache = dot11_cache_create(&cfg, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(logged.find("IEEE 802.1X authentication requires a RADIUS NAS") !=
                          std::string::npos,
                      c.needs_nas);
        }
        EXPECT_EQ(cache == nullptr, c.needs_nas) << std::hex << c.akm;
        // For those AKMs the pointer is null here; deleting null is allowed, as the call after the
        // loop also shows.
        dot11_cache_delete(cache);
        // With a NAS every AKM is accepted, and a later NAS does not replace it.
        auto *nas = reinterpret_cast<radius_client *>(&cfg);
        cache = dot11_cache_create(&cfg, nullptr, nullptr, nas, nullptr);
        ASSERT_NE(cache, nullptr);
        int other = 0;
        // A second set_nas leaves the first NAS in place.
        dot11_cache_set_nas(cache, reinterpret_cast<radius_client *>(&other));
        EXPECT_EQ(dot11_cache_get_nas(cache), nas);
        // After clear_nas, check_config without a NAS fails for the 802.1X AKMs, and with one
        // given it passes for all.
        dot11_cache_clear_nas(cache);
        EXPECT_EQ(dot11_cache_check_config(cache, &cfg, nullptr), c.needs_nas ? -1 : 0);
        EXPECT_EQ(dot11_cache_check_config(cache, &cfg, nas), 0);
        dot11_cache_delete(cache);
    }
    dot11_cache_delete(nullptr);
}

// The cached clock, set by the test and put back afterwards.
struct clock_fixture : ::testing::Test {
    // Saved when the fixture is built, before SetUp changes them, and written back in TearDown.
    uint64_t saved_sec = clock_monotonic_sec, saved_usec = clock_monotonic_usec;
    dot11_auth_config cfg{};
    dot11_cache *cache = nullptr;
    void SetUp() override
    {
        clock_monotonic_sec = 100000;
        clock_monotonic_usec = 0;
        memcpy(cfg.bss_mac, kBss1, 6);
        cfg.dot11RSNAConfigAuthenticationSuite[0] = DOT11_AKM_8021X;
        cfg.dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_PSK;
        cfg.dot11RSNAConfigPairwiseUpdateCount = 3;
        cfg.dot11RSNAConfigGroupUpdateCount = 3; // margin 2 * (3 + 6) = 18 s
        // Cache size 2 becomes the key limit that the eviction test checks.
        cfg.dot11RSNAConfigPMKIDCacheSize = 2;
        make();
    }
    void make()
    {
        // make replaces any previous cache with one built from the current cfg; the escaping test
        // calls it to start each round empty.
        dot11_cache_delete(cache);
        cache = dot11_cache_create(&cfg, nullptr, nullptr, reinterpret_cast<radius_client *>(&cfg),
                                   nullptr);
        ASSERT_NE(cache, nullptr);
    }
    void TearDown() override
    {
        dot11_cache_delete(cache);
        clock_monotonic_sec = saved_sec;
        clock_monotonic_usec = saved_usec;
    }
    // An 802.1X PMKSA of the station as the R0KH derives it through bss.
    dot11_cache_entry *add(const uint8_t mac[6], uint8_t seed, uint32_t lifetime = 3600,
                           const char *identity = nullptr, const uint8_t *bss = kBss1,
                           uint32_t akm = DOT11_AKM_8021X)
    {
        dot11_cache_entry *e = dot11_cache_entry_create(cache, mac, akm);
        // Setting the identity can return another pointer, so e is reassigned before the key and
        // PMKID are written.
        if (identity) e = dot11_cache_entry_set_identity(cache, e, identity);
        memset(e->key, seed, 32);
        // Only that AKM uses the SHA-256 PMKID, and the given bss serves as authenticator address,
        // so lookups must name the same BSS.
        if (akm == DOT11_AKM_8021X_SHA256)
            dot11_derive_pmkid_sha256(e->key, bss, mac, e->id);
        else
            dot11_derive_pmkid(e->key, bss, mac, e->id);
        e->lifetime = lifetime;
        EXPECT_EQ(dot11_cache_insert(cache, e), 0);
        dot11_cache_entry_release(e); // the index holds it now
        // The returned pointer stays valid only while the entry is indexed.
        return e;
    }
};

using Dot11CacheEntries = clock_fixture;

// PMKIDs and names are public: another station's never reaches the owner's entry.
TEST_F(Dot11CacheEntries, Lookup_by_id_name_and_recomputed_pmkid_serves_only_the_owner)
{
    dot11_cache_entry *a = add(kSta1, 1);
    uint8_t a_id[16];
    memcpy(a_id, a->id, 16);
    // The PMKID that the station computes for BSS 2 from the PMK it got through BSS 1.
    uint8_t other_bss[16];
    dot11_derive_pmkid(a->key, kBss2, kSta1, other_bss);
    uint8_t unknown[16] = {9};
    // An AKM of 0 matches any AKM, as the expiry test's lookups show; a PMKID is found only with
    // the MAC and BSS it was derived from.
    struct Case {
        const uint8_t *mac;
        const uint8_t *name;
        const uint8_t *bss;
        uint32_t akm, cipher;
        bool found;
    } cases[] = {
        {kSta1, a_id, kBss1, DOT11_AKM_8021X, 0, true},
        {kSta1, other_bss, kBss2, DOT11_AKM_8021X, 0, true},
        {kSta1, other_bss, kBss1, DOT11_AKM_8021X, 0, false}, // AA must be the asking BSS
        {kSta2, a_id, kBss1, DOT11_AKM_8021X, 0, false},
        {kSta2, other_bss, kBss2, DOT11_AKM_8021X, 0, false},
        {kSta1, a_id, kBss1, DOT11_AKM_PSK, 0, false}, // another AKM
        {kSta1, unknown, kBss1, 0, 0, false},
    };
    for (const Case &c : cases) {
        dot11_cache_entry *e = dot11_cache_lookup(cache, c.mac, c.bss, c.name, c.akm, c.cipher);
        EXPECT_EQ(e != nullptr, c.found);
        if (e) {
            EXPECT_EQ(e, a);
            // A found entry has two references, the index's and the caller's, so each hit is
            // released.
            EXPECT_EQ(e->refcount, 2);
            dot11_cache_entry_release(e);
        }
    }
    // The owner's entry is where it was, under its MAC.
    EXPECT_EQ(dot11_cache_first_pmk_by_mac(cache, kSta1), a);
    EXPECT_EQ(dot11_cache_count_pmks_by_mac(cache, kSta2), 0u);
    EXPECT_EQ(dot11_cache_count_pmks(cache), 1u);
}

TEST_F(Dot11CacheEntries, Expiry_by_margin_on_lookup_and_by_the_poll)
{
    // Margin: the larger of the reassociation deadline and 2 x (3 + 2 x 3) = 18 s.
    struct Case {
        uint32_t deadline_tus;
        uint32_t margin;
    } margins[] = {{0, 18}, {20000, 20}, {0xf9ffffff, 4294967}, {17000, 18}};
    for (const Case &c : margins) {
        cfg.dot11FTReassociationDeadline = c.deadline_tus;
        // check_config recomputes the margin from cfg on each call.
        ASSERT_EQ(dot11_cache_check_config(cache, &cfg, nullptr), 0);
        EXPECT_EQ(dot11_cache_margin(cache), c.margin) << c.deadline_tus;
    }
    cfg.dot11FTReassociationDeadline = 0;
    ASSERT_EQ(dot11_cache_check_config(cache, &cfg, nullptr), 0);

    dot11_cache_entry *a = add(kSta1, 1, 100, "alice@example.org");
    uint8_t id[16];
    memcpy(id, a->id, 16);
    clock_monotonic_sec += 82; // 18 s left: exactly the margin, still usable
    dot11_cache_entry *e = dot11_cache_lookup(cache, kSta1, kBss1, id, 0, 0);
    ASSERT_EQ(e, a);
    dot11_cache_entry_release(e);
    // One more second leaves 17 s, under the margin, so the lookup removes the entry and logs it.
    clock_monotonic_sec += 1;
    {
        log_capture log;
        EXPECT_EQ(dot11_cache_lookup(cache, kSta1, kBss1, id, 0, 0), nullptr);
        char want[160];
        // The PMKID is printed as four big-endian 32-bit words, which is its 16 bytes in order as
        // 32 hex digits, and the MAC is the entry's station.
        snprintf(want, sizeof want,
                 "PMKSA %08x%08x%08x%08x for R0KH 12:34:56:00:00:01 and EAP Identity "
                 "alice@example.org expired",
                 crypto_bytes::load_be32(id), crypto_bytes::load_be32(id + 4),
                 crypto_bytes::load_be32(id + 8), crypto_bytes::load_be32(id + 12));
        EXPECT_NE(logged.find(want), std::string::npos) << logged;
    }
    EXPECT_EQ(dot11_cache_count_pmks(cache), 0u);
    // The expired entry is gone from the identity count too.
    EXPECT_EQ(dot11_cache_count_pmks_by_user(cache, "alice@example.org"), 0u);

    // The poll looks at one entry per call, round-robin: three entries, one
    // expired, go down to two within three polls, and no poll removes more.
    add(kSta1, 2, 1000);
    // After 100 s only this 10 s entry has expired; the 1000 s and unlimited ones stay.
    add(kSta2, 3, 10);
    add(kSta1, 4, DOT11_LIFETIME_UNLIMITED);
    clock_monotonic_sec += 100;
    for (int i = 0; i < 3; i++)
        dot11_cache_poll(cache, nullptr);
    EXPECT_EQ(dot11_cache_count_pmks(cache), 2u);
    EXPECT_EQ(dot11_cache_count_pmks_by_mac(cache, kSta2), 0u);
    // Further polls find nothing more to remove.
    for (int i = 0; i < 5; i++)
        dot11_cache_poll(cache, nullptr);
    EXPECT_EQ(dot11_cache_count_pmks(cache), 2u);
}

TEST_F(Dot11CacheEntries, Eviction_per_mac_and_per_identity_keeps_the_newest)
{
    // Limit 2 (configured), so a third entry of a MAC or an identity evicts the oldest.
    EXPECT_EQ(dot11_cache_key_limit(cache), 2u);
    dot11_cache_entry *a = add(kSta1, 1);
    // a is 5 s older than the next two, so it is the one evicted and logged with age 5s.
    clock_monotonic_sec += 5;
    add(kSta1, 2);
    add(kSta1, 3);
    uint8_t a_id[16];
    memcpy(a_id, a->id, 16);
    {
        log_capture log;
        // Evicting for kSta1 removes its oldest entry, bringing that MAC back to the limit.
        dot11_cache_evict(cache, kSta1, nullptr);
        char want[128];
        snprintf(want, sizeof want,
                 "Evicting PMKSA %08x%08x%08x%08x for R0KH 12:34:56:00:00:01 age 5s",
                 crypto_bytes::load_be32(a_id), crypto_bytes::load_be32(a_id + 4),
                 crypto_bytes::load_be32(a_id + 8), crypto_bytes::load_be32(a_id + 12));
        EXPECT_NE(logged.find(want), std::string::npos) << logged;
    }
    EXPECT_EQ(dot11_cache_count_pmks_by_mac(cache, kSta1), 2u);
    EXPECT_EQ(dot11_cache_find_pmk(cache, a_id), nullptr);

    // One identity on three stations.
    const uint8_t s3[6] = {0x12, 0x34, 0x56, 0, 0, 3};
    add(kSta2, 10, 3600, "bob");
    add(s3, 11, 3600, "bob");
    // The kSta2 entry is bob's oldest, 7 s older than the one on s4.
    clock_monotonic_sec += 7;
    const uint8_t s4[6] = {0x12, 0x34, 0x56, 0, 0, 4};
    add(s4, 12, 3600, "bob");
    {
        log_capture log;
        // Evicting by identity removes bob's oldest entry, the one on kSta2, so bob keeps two.
        dot11_cache_evict(cache, s4, "bob");
        EXPECT_NE(logged.find("for EAP Identity bob age 7s"), std::string::npos) << logged;
    }
    EXPECT_EQ(dot11_cache_count_pmks_by_user(cache, "bob"), 2u);
    EXPECT_EQ(dot11_cache_count_pmks_by_mac(cache, kSta2), 0u);

    // The limit is at least one plus the FT AKMs configured.
    cfg.dot11RSNAConfigPMKIDCacheSize = 1;
    cfg.dot11RSNAConfigAuthenticationSuite[2] = DOT11_AKM_FT_8021X;
    cfg.dot11RSNAConfigAuthenticationSuite[3] = DOT11_AKM_FT_PSK;
    ASSERT_EQ(dot11_cache_check_config(cache, &cfg, nullptr), 0);
    // The configured size is 1, but one plus the two FT AKMs gives 3.
    EXPECT_EQ(dot11_cache_key_limit(cache), 3u);
}

TEST_F(Dot11CacheEntries, Clear_walks_counters_and_rows)
{
    dot11_cache_entry *a = add(kSta1, 1, 600, "carol");
    // b has lifetime 0.
    dot11_cache_entry *b = add(kSta1, 2, 0);
    dot11_cache_entry *c = add(kSta2, 3, 600, nullptr, kBss1, DOT11_AKM_PSK);
    (void)b;
    // A held entry outlives its removal, without its key.
    dot11_cache_entry *held = dot11_cache_entry_hold(c);
    unsigned n = 0;
    for (dot11_cache_entry *e = dot11_cache_first_pmk(cache); e; e = dot11_cache_next_pmk(cache, e))
        n++;
    EXPECT_EQ(n, 3u);
    n = 0;
    for (dot11_cache_entry *e = dot11_cache_first_pmk_by_mac(cache, kSta1); e;
         e = dot11_cache_next_pmk_by_mac(cache, kSta1, e))
        n++;
    EXPECT_EQ(n, 2u);

    // Counters add up in the order octets received, octets sent, frames received, frames sent:
    // 1000 + 1, 2000 + 2, 10 + 3 and 20 + 4 give the 1001, 2002, 13 and 24 checked below. An
    // unknown PMKID returns -1.
    EXPECT_EQ(dot11_cache_add_counters(cache, a->id, 1000, 2000, 10, 20), 0);
    EXPECT_EQ(dot11_cache_add_counters(cache, a->id, 1, 2, 3, 4), 0);
    uint8_t none[16] = {1};
    EXPECT_EQ(dot11_cache_add_counters(cache, none, 1, 1, 1, 1), -1);

    clock_monotonic_sec += 42;
    dot11_key_row row;
    dot1xAuthSessionStats detail;
    dot11_cache_dump_pmk(a, &row, &detail);
    EXPECT_EQ(memcmp(row.mac, kSta1, 6), 0);
    EXPECT_EQ(memcmp(row.key_id, a->id, 16), 0);
    EXPECT_EQ(row.akm, uint32_t(DOT11_AKM_8021X));
    // Remaining lifetime: 600 s minus the 42 s elapsed.
    EXPECT_EQ(row.lifetime, 558u);
    EXPECT_EQ(detail.dot1xAuthSessionOctetsRx, 1001u);
    EXPECT_EQ(detail.dot1xAuthSessionOctetsTx, 2002u);
    EXPECT_EQ(detail.dot1xAuthSessionFramesRx, 13u);
    EXPECT_EQ(detail.dot1xAuthSessionFramesTx, 24u);
    char id[33];
    snprintf(id, sizeof id, "%08x%08x%08x%08x", crypto_bytes::load_be32(a->id),
             crypto_bytes::load_be32(a->id + 4), crypto_bytes::load_be32(a->id + 8),
             crypto_bytes::load_be32(a->id + 12));
    // The session id is the PMKID in hex.
    EXPECT_STREQ(detail.dot1xAuthSessionId, id);
    // An 802.1X entry reports a remote method, a PSK entry a local one.
    EXPECT_EQ(dot1x_session_method(&detail), DOT1X_METHOD_REMOTE);
    EXPECT_EQ(dot1x_session_cause(&detail), DOT1X_CAUSE_NOT_TERMINATED);
    EXPECT_EQ(detail.dot1xAuthSessionTime, 42u);
    EXPECT_STREQ(detail.dot1xAuthSessionUserName, "carol");
    dot11_cache_dump_pmk(c, &row, &detail);
    EXPECT_EQ(dot1x_session_method(&detail), DOT1X_METHOD_LOCAL);
    // Without an identity the user name is the station MAC as dash-separated hex.
    EXPECT_STREQ(detail.dot1xAuthSessionUserName, "12-34-56-00-00-02");
    clock_monotonic_sec += 600;
    dot11_cache_dump_pmk(c, &row, nullptr);
    // 642 s after creation, a 600 s lifetime reports 0 remaining.
    EXPECT_EQ(row.lifetime, 0u);

    // Clearing kSta1 removes a and b, and carol's count goes with them, leaving only c.
    dot11_cache_clear_pmksas_by_mac(cache, kSta1);
    EXPECT_EQ(dot11_cache_count_pmks(cache), 1u);
    EXPECT_EQ(dot11_cache_count_pmks_by_user(cache, "carol"), 0u);
    dot11_cache_clear(cache);
    EXPECT_EQ(dot11_cache_count_pmks(cache), 0u);
    // After clear the held entry is still valid memory but unreachable by name, and its key is
    // zeroed.
    EXPECT_EQ(dot11_cache_find_name(cache, dot11_cache_entry_name(held)), nullptr);
    static const uint8_t zero[32] = {};
    EXPECT_EQ(memcmp(held->key, zero, 32), 0);
    dot11_cache_entry_release(held);
}

TEST_F(Dot11CacheEntries, Identity_shrinks_an_unlinked_entry_and_the_count_is_bounded)
{
    dot11_cache_entry *e = dot11_cache_entry_create(cache, kSta1, DOT11_AKM_8021X);
    // An 802.1X entry starts with room 1.
    ASSERT_EQ(e->room, 1);
    std::string id(2000, 'x');
    // A 2000-byte identity is cut to DOT11_IDENTITY_MAX, room grows to 2, and the allocation is
    // regrown to fit it with less than 32 bytes of slack.
    e = dot11_cache_entry_set_identity(cache, e, id.c_str());
    EXPECT_EQ(e->room, 2);
    EXPECT_EQ(strlen(e->identity), DOT11_IDENTITY_MAX);
    EXPECT_GE(malloc_usable_size(e),
              offsetof(dot11_cache_entry, identity) + DOT11_IDENTITY_MAX + 1);
    EXPECT_LT(malloc_usable_size(e),
              offsetof(dot11_cache_entry, identity) + DOT11_IDENTITY_MAX + 32);
    // At 0xfffe one more hold succeeds and reaches 0xffff; the next hold returns null instead of
    // wrapping.
    e->refcount = 0xfffe;
    dot11_cache_entry *h = dot11_cache_entry_hold(e);
    EXPECT_EQ(h, e);
    EXPECT_EQ(dot11_cache_entry_hold(e), nullptr);
    // The count is put back to 1 so that the release frees the entry.
    e->refcount = 1;
    dot11_cache_entry_release(e);
    // A PSK entry has no identity room at all.
    e = dot11_cache_entry_create(cache, kSta1, DOT11_AKM_PSK);
    EXPECT_EQ(e->room, 0);
    // set_identity returns the entry unchanged and leaves its identity empty.
    EXPECT_EQ(dot11_cache_entry_set_identity(cache, e, "x"), e);
    EXPECT_EQ(e->identity[0], 0);
    dot11_cache_entry_release(e);
}

// Renewing serves only an unshared, unindexed entry without identity room,
// and leaves nothing of its former keys or marks.
TEST_F(Dot11CacheEntries, Renew_resets_only_an_entry_held_by_the_caller_alone)
{
    dot11_cache_entry *e = dot11_cache_entry_create(cache, kSta1, DOT11_AKM_FT_PSK);
    memset(e->key, 7, 32);
    memset(e->id, 8, 16);
    memset(dot11_cache_entry_name(e), 9, 16);
    // Every field checked after the renew is given a nonzero value first.
    e->flags |= DOT11_ENTRY_PUSHED | DOT11_ENTRY_LIFETIME_SET;
    e->cipher = DOT11_CIPHER_CCMP;
    e->lifetime = 60;
    e->frames_in = 3;
    e->octets_out = 4;
    clock_monotonic_sec += 50;
    // A second reference makes the entry shared, so renew refuses and the key is untouched.
    dot11_cache_entry *held = dot11_cache_entry_hold(e);
    EXPECT_EQ(dot11_cache_entry_renew(e), -1); // shared
    EXPECT_EQ(e->key[0], 7);
    dot11_cache_entry_release(held);
    ASSERT_EQ(dot11_cache_entry_renew(e), 0);
    const uint8_t zero[32] = {};
    EXPECT_EQ(memcmp(e->key, zero, 32), 0);
    EXPECT_EQ(memcmp(e->id, zero, 16), 0);
    EXPECT_EQ(memcmp(dot11_cache_entry_name(e), zero, 16), 0);
    // Only the NAMED flag remains; the creation time becomes now, while akm and mac are kept.
    EXPECT_EQ(e->flags, DOT11_ENTRY_NAMED);
    EXPECT_EQ(e->cipher + e->lifetime + e->frames_in + e->octets_out, 0u);
    EXPECT_EQ(e->created, clock_sec());
    EXPECT_EQ(e->akm, DOT11_AKM_FT_PSK);
    EXPECT_EQ(memcmp(e->mac, kSta1, 6), 0);
    dot11_cache_entry_release(e);
    // Indexed, or with identity room: refused.
    dot11_cache_entry *linked = add(kSta2, 5);
    // An indexed entry is refused; it stays owned by the cache and goes with it in TearDown.
    EXPECT_EQ(dot11_cache_entry_renew(linked), -1);
    dot11_cache_entry *x = dot11_cache_entry_create(cache, kSta1, DOT11_AKM_8021X);
    // An 802.1X entry has identity room and is refused as well.
    EXPECT_EQ(dot11_cache_entry_renew(x), -1);
    dot11_cache_entry_release(x);
}

// The EAP identity is the station's text: in the expiry and eviction lines it
// shows with each byte that could end or forge a line escaped.
TEST_F(Dot11CacheEntries, Identity_reaches_the_log_escaped)
{
    struct {
        // Each control byte shows as '?'.
        const char *raw, *escaped;
    } texts[] = {
        {"x\nINJECTED", "x?INJECTED"},
        {"x\rERROR: forged", "x?ERROR: forged"},
        {"x\x1b[2J", "x?[2J"},
    };
    uint8_t seed = 40;
    for (auto &t : texts) {
        SCOPED_TRACE(t.escaped);
        // True when the log still holds a raw control byte other than newline, or a newline
        // directly before INJECTED.
        auto raw_in = [](const std::string &text) {
            for (unsigned char c : text)
                if (c != '\n' && (c < 0x20 || c == 0x7f)) return true;
            // Lines are joined by newlines: one inside a line shows as a line of its own.
            return text.find("\nINJECTED") != std::string::npos;
        };
        // Expiry.
        dot11_cache_entry *a = add(kSta1, seed++, 10, t.raw);
        uint8_t id[16];
        memcpy(id, a->id, 16);
        clock_monotonic_sec += 100;
        {
            log_capture log;
            EXPECT_EQ(dot11_cache_lookup(cache, kSta1, kBss1, id, 0, 0), nullptr);
            EXPECT_NE(logged.find(std::string("and EAP Identity ") + t.escaped + " expired"), std::string::npos)
                << logged;
            EXPECT_FALSE(raw_in(logged)) << logged;
        }
        // Eviction: three entries of one identity over a limit of two.
        const uint8_t s3[6] = {0x12, 0x34, 0x56, 0, 0, 3}, s4[6] = {0x12, 0x34, 0x56, 0, 0, 4};
        add(kSta2, seed++, 3600, t.raw);
        add(s3, seed++, 3600, t.raw);
        add(s4, seed++, 3600, t.raw);
        {
            log_capture log;
            dot11_cache_evict(cache, s4, t.raw);
            EXPECT_NE(logged.find(std::string("for EAP Identity ") + t.escaped + " age"), std::string::npos)
                << logged;
            EXPECT_FALSE(raw_in(logged)) << logged;
        }
        // A fresh cache per text keeps earlier entries out of the next round's eviction.
        make();
    }
}

} // namespace
