// The BSS authenticator against a simulated station whose keys come from
// libcrypto: open system, RSN-PSK (AKMs :2 and :6), WPA-PSK with the group
// handshake, rekeys, countermeasures, and the cases where a station's frames
// must not move the machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>

#include "common/log.h"

#include "dot11/dot11_auth.h"
#include "dot11/dot11_ie.h"
#include "tests/dot11/dot11_test_util.h"
#include "tests/dot11/sta_sim.h"

namespace {

// Both addresses have the locally administered bit set in their first octet; the PMKID test hashes
// them in this order, BSS first, then station.
const uint8_t kBss[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
const uint8_t kSta[6] = {0x02, 0x00, 0x5e, 0x20, 0x00, 0x02};
// The SSID and passphrase feed the PMK in SetUp and the wpa_passphrase comparison at the end, so
// editing either changes the keys of every PSK test alike.
const std::string kSsid = "ulmex-test";
const std::string kPass = "correct horse battery";

// Reads a little-endian 16-bit field such as a status or reason code; bytes 0x0f 0x00 give 15.
// There is no bounds check, so off + 1 must lie inside the frame.
uint16_t le16(const sim::bytes &f, size_t off)
{
    return uint16_t(f[off] | f[off + 1] << 8);
}

// h is the simulated host that records the management frames, EAPOL frames and key installs the
// authenticator hands it; auth and sta are the authenticator and its state for the one station,
// and s plays that station. attached tells TearDown whether sta still has to be detached before
// auth stops.
struct bss : ::testing::Test {
    sim::host h;
    dot11_auth auth{};
    dot11_rsna sta{};
    sim::station s{};
    bool attached = false;

    void SetUp() override
    {
        // A fixed clock start, so timers and the countermeasure window begin at a known second; a
        // test that needs another start writes the clock before calling start.
        clock_monotonic_sec = 1000;
        clock_monotonic_usec = 1;
        memcpy(s.mac, kSta, 6);
        memcpy(s.bss, kBss, 6);
        s.ssid = kSsid;
        // The same PMK goes to the station here and to the BSS through psk_config, both in
        // start_psk and start_wpa and in the tests that build their own config.
        s.pmk = sim::psk_from_passphrase(kPass, kSsid);
    }
    void TearDown() override
    {
        // Detaching comes before stopping; tests that detach on their own clear attached so it is
        // not done twice.
        if (attached)
            dot11_auth_detach_sta(&sta);
        dot11_auth_stop(&auth);
    }
    void start(const dot11_auth_config &c)
    {
        // A failed ASSERT inside this helper returns only from start, leaving attached false so
        // TearDown skips the detach, while the test body keeps running.
        ASSERT_EQ(dot11_auth_init(&auth, &c, &h.ops, nullptr, h.pool), 0);
        ASSERT_EQ(dot11_auth_attach_sta(&auth, &sta, kSta), 0);
        attached = true;
    }
    void start_psk(uint8_t akm_type)
    {
        // The station's element and EAPOL-Key descriptor version follow the AKM: AKM 6
        // (PSK-SHA256) uses version 3 and AKM 2 (PSK) version 2, and the BSS is configured with
        // the matching 00-0f-ac suite.
        s.ie = sim::rsn_ie(akm_type);
        s.akm_type = akm_type;
        s.version = akm_type == 6 ? 3 : 2;
        start(sim::psk_config(kBss, kSsid, s.pmk, dot11_suite(0, 0x0f, 0xac, akm_type), false));
    }
    void start_wpa()
    {
        // WPA uses the TKIP WPA element and descriptor version 1, and psk_config gets true here
        // where the RSN helpers pass false.
        s.ie = sim::kWpaTkip;
        s.wpa = true;
        s.version = 1;
        start(sim::psk_config(kBss, kSsid, s.pmk, DOT11_AKM_WPA_PSK, true));
    }
    // Auth and Assoc; returns message 1/4.
    sim::bytes associate()
    {
        // Authentication and Association go through the MLME path; take_ether then hands back the
        // first queued EAPOL frame, which is empty when none was sent.
        h.mlme(&sta, s.auth_req());
        h.mlme(&sta, s.assoc_req());
        return h.take_ether();
    }
    const sim::key_event *last_key(bool group)
    {
        for (auto it = h.keys.rbegin(); it != h.keys.rend(); ++it)
            if (it->group == group)
                return &*it;
        return nullptr;
    }
    // The full 4-way handshake; the station is authorized after it.
    void handshake()
    {
        sim::bytes m1 = associate();
        ASSERT_FALSE(m1.empty());
        // tods delivers the frame as data from the station; the BSS answers the 2/4 with 3/4,
        // which is taken next.
        h.tods(&sta, s.answer_1of4(m1));
        sim::bytes m3 = h.take_ether();
        ASSERT_FALSE(m3.empty());
        sim::bytes m4 = s.answer_3of4(m3);
        ASSERT_FALSE(m4.empty()) << "3/4 did not verify";
        h.tods(&sta, m4);
        // authorized counts the host's authorize callbacks, so exactly one marks a single
        // completed handshake.
        ASSERT_EQ(h.authorized, 1);
    }
    // Last Deauthentication reason sent, or -1.
    int deauth_reason()
    {
        // The subtype is the high nibble of the first Frame Control byte, and the reason code is
        // the first body field after the header.
        for (auto it = h.mgmt.rbegin(); it != h.mgmt.rend(); ++it)
            if (((*it)[0] >> 4) == DOT11_ST_DEAUTH)
                return le16(*it, DOT11_HDR_LEN);
        return -1;
    }
};

TEST_F(bss, OpenSystemAuthorizesWithoutEapol)
{
    // Only the BSS address and the SSID are set, with no AKM, and the BSS then runs open system:
    // no EAPOL frame follows association.
    dot11_auth_config c{};
    memcpy(c.bss_mac, kBss, 6);
    memcpy(c.ssid, kSsid.data(), kSsid.size());
    c.ssid_len = uint8_t(kSsid.size());
    start(c);
    associate();
    // Exactly two frames: the Authentication response and the Association Response.
    ASSERT_EQ(h.mgmt.size(), 2u);
    EXPECT_EQ(h.mgmt[0][0] >> 4, DOT11_ST_AUTH);
    // The field after the algorithm number is the transaction sequence; 2 marks the response to
    // the station's first frame.
    EXPECT_EQ(le16(h.mgmt[0], DOT11_HDR_LEN + 2), 2);
    EXPECT_EQ(h.mgmt[1][0] >> 4, DOT11_ST_ASSOC_RESP);
    // In an Association Response the status follows the Capability Information field; 0 is
    // success.
    EXPECT_EQ(le16(h.mgmt[1], DOT11_HDR_LEN + 2), 0);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_OPEN_DONE);
    EXPECT_EQ(h.authorized, 1);
    EXPECT_TRUE(h.ether.empty());
}

class psk_akm : public bss, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(psk_akm, HandshakeInstallsTheStationsKeys)
{
    start_psk(GetParam());
    handshake();
    const sim::key_event *tk = last_key(false), *gtk = last_key(true);
    ASSERT_TRUE(tk && gtk);
    // The CCMP TK is PTK bytes 32 to 47, after the 16-byte KCK and the 16-byte KEK the station
    // derived on its own side.
    EXPECT_EQ(tk->key, sim::bytes(s.ptk.begin() + 32, s.ptk.begin() + 48));
    EXPECT_EQ(tk->cipher, DOT11_CIPHER_CCMP);
    EXPECT_EQ(gtk->key, s.gtk);
    EXPECT_EQ(gtk->id, s.gtk_id);
    // activated counts the host's activate_key calls, one per completed handshake.
    EXPECT_EQ(h.activated, 1);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_INIT_DONE);
    EXPECT_EQ(auth.GNoStations, 1);
}
INSTANTIATE_TEST_SUITE_P(akm, psk_akm, ::testing::Values(2, 6));

TEST_F(bss, PmkidKdeIn1of4MatchesLibcrypto)
{
    start_psk(2);
    sim::bytes m1 = associate();
    // 14 is the Ethernet header, two addresses and the type; the 22 bytes are the PMKID KDE, a
    // 6-byte KDE header followed by the 16-byte PMKID.
    ASSERT_GE(m1.size(), 14u + EAPOL_KEY_DATA + 22);
    sim::bytes data = {'P', 'M', 'K', ' ', 'N', 'a', 'm', 'e'};
    data.insert(data.end(), kBss, kBss + 6);
    data.insert(data.end(), kSta, kSta + 6);
    // The PMKID is the first 16 bytes of HMAC-SHA1 keyed with the PMK over "PMK Name", the
    // authenticator address and the station address, computed here with libcrypto apart from the
    // authenticator.
    sim::bytes pmkid = sim::hmac(EVP_sha1(), s.pmk, data);
    pmkid.resize(16);
    const uint8_t *kde = m1.data() + 14 + EAPOL_KEY_DATA;
    EXPECT_EQ(sim::bytes(kde + 6, kde + 22), pmkid);
}

TEST_F(bss, WpaTkipRunsTheGroupHandshakeAfter4of4)
{
    start_wpa();
    handshake();
    // For WPA the group key goes out in its own Group 1/2 once 4/4 is accepted, and sta.gtk_state
    // stays REKEYNEGOTIATING until the station answers.
    sim::bytes g1 = h.take_ether();
    ASSERT_FALSE(g1.empty());
    EXPECT_EQ(sta.gtk_state, DOT11_GTK_REKEYNEGOTIATING);
    h.tods(&sta, s.answer_group(g1));
    EXPECT_EQ(sta.gtk_state, DOT11_GTK_IDLE);
    const sim::key_event *tk = last_key(false), *gtk = last_key(true);
    ASSERT_TRUE(tk && gtk);
    // With TKIP the TK takes 32 bytes, PTK bytes 32 to 63: the temporal key followed by the two
    // MIC keys.
    EXPECT_EQ(tk->key, sim::bytes(s.ptk.begin() + 32, s.ptk.begin() + 64));
    EXPECT_EQ(gtk->key, s.gtk);
    EXPECT_EQ(gtk->id, s.gtk_id);
}

TEST_F(bss, TimedGtkRekeyReachesTheStation)
{
    auto c = sim::psk_config(kBss, kSsid, s.pmk, DOT11_AKM_PSK, false);
    // The rekey time is in seconds while h.advance takes milliseconds, so 30 s is advance(30000).
    c.dot11RSNAConfigGroupRekeyTime = 30;
    s.ie = sim::rsn_ie(2);
    start(c);
    handshake();
    sim::bytes first = s.gtk;
    h.advance(30000);
    sim::bytes g1 = h.take_ether();
    ASSERT_FALSE(g1.empty());
    h.tods(&sta, s.answer_group(g1));
    EXPECT_NE(s.gtk, first);
    EXPECT_EQ(last_key(true)->key, s.gtk);
    EXPECT_EQ(auth.group_state, DOT11_GROUP_SETKEYSDONE);
}

TEST_F(bss, SilentStationGets1of4FourTimesThenReason15)
{
    start_psk(2);
    associate();
    // Retransmissions come a second apart: after 4 s three more 1/4 frames are queued, and sent
    // starts at 1 for the one associate already took. Reason 15 is the standard 4-way handshake
    // timeout.
    h.advance(4000);
    int sent = 1;
    while (!h.take_ether().empty())
        sent++;
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(deauth_reason(), 15);
    EXPECT_EQ(auth.config.dot11RSNA4WayHandshakeFailures, 1u);
}

TEST_F(bss, ReplayWindowTakesEachCounterOfTheStepOnce)
{
    start_psk(2);
    sim::bytes m1 = associate();
    h.advance(1000);
    h.advance(1000); // 1/4 with n, n+1, n+2
    sim::bytes m2 = s.answer_1of4(m1);
    uint64_t n = s.replay;
    // A frame carrying n + 3, a counter the BSS never sent, is ignored and leaves the state at
    // PTK_START.
    sim::bytes never = s.key_frame(EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_MIC, n + 3, s.snonce, s.ie);
    h.tods(&sta, never);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_START);
    h.tods(&sta, m2);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
    int before = int(h.keys.size());
    // The same 2/4 a second time installs nothing and leaves the state where the first copy put
    // it.
    h.tods(&sta, m2);
    EXPECT_EQ(int(h.keys.size()), before);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
}

TEST_F(bss, ForgedResponseDoesNotUseUpTheCounter)
{
    start_psk(2);
    sim::bytes m1 = associate();
    sim::bytes m2 = s.answer_1of4(m1);
    sim::bytes bad = m2;
    // Flipping one bit of the MIC field makes the frame fail verification, and the BSS sends
    // nothing for it.
    bad[14 + EAPOL_KEY_MIC] ^= 1;
    h.tods(&sta, bad);
    EXPECT_TRUE(h.ether.empty());
    EXPECT_EQ(sta.pairwise_retry, 1) << "a bad MIC must not clear the retries";
    // The untouched 2/4 with the same counter is then accepted and answered with 3/4.
    h.tods(&sta, m2);
    EXPECT_FALSE(h.take_ether().empty()) << "the real 2/4 must still be taken";
}

TEST_F(bss, TkInstalledOncePer3of4Retransmissions)
{
    start_psk(2);
    sim::bytes m1 = associate();
    h.tods(&sta, s.answer_1of4(m1));
    // Two one-second steps retransmit 3/4 twice; all three frames stay queued in h.ether, and only
    // one pairwise install shows among h.keys.
    h.advance(1000);
    h.advance(1000);
    size_t tks = 0;
    for (auto &k : h.keys)
        tks += !k.group;
    EXPECT_EQ(tks, 1u);
    EXPECT_EQ(h.ether.size(), 3u);
}

// A 2/4 answering a retransmitted 1/4 arrives while 4/4 is awaited: its
// counter was sent and never seen, and its MIC holds, yet it is no 4/4. WPA
// has no Secure bit to tell them apart.
class delayed_2of4 : public bss, public ::testing::WithParamInterface<bool> {};

TEST_P(delayed_2of4, IsNotTakenFor4of4)
{
    if (GetParam())
        start_wpa();
    else
        start_psk(2);
    sim::bytes m1 = associate();
    // One second later the BSS retransmits 1/4 with a new counter; m2_late answers that copy and
    // m2 the first.
    h.advance(1000);
    sim::bytes m1_again = h.take_ether();
    ASSERT_FALSE(m1_again.empty());
    sim::bytes m2 = s.answer_1of4(m1);
    sim::bytes m2_late = s.answer_1of4(m1_again);
    h.tods(&sta, m2);
    ASSERT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
    sim::bytes m3 = h.take_ether();
    // m2_late arrives while 4/4 is awaited and must neither authorize the station nor move its
    // state.
    h.tods(&sta, m2_late);
    EXPECT_EQ(h.authorized, 0);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
    if (!GetParam()) {
        // 4/4 without Secure is not an RSN 4/4 either.
        s.answer_3of4(m3);
        // A frame with Pairwise and MIC set and the counter the station last answered, but without
        // Secure, nonce or data, must be refused as well.
        h.tods(&sta, s.key_frame(EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_MIC, s.replay, {}, {}));
        EXPECT_EQ(h.authorized, 0);
        EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
        h.advance(1000); // its counter is spent: the next 3/4
        m3 = h.take_ether();
        ASSERT_FALSE(m3.empty());
    }
    h.tods(&sta, s.answer_3of4(m3));
    EXPECT_EQ(h.authorized, 1) << "the real 4/4 is still taken";
}
// true runs the WPA case, false the RSN one.
INSTANTIATE_TEST_SUITE_P(wpa, delayed_2of4, ::testing::Bool());

// EAPOL-Start and Logoff are as long as the Ethernet and EAPOL headers: they
// pass the length check and meet the missing 802.1X port.
TEST_F(bss, ShortEapolFramesCountTheEthernetHeader)
{
    start_psk(2);
    handshake();
    // Each EAPOL frame is version, type and a 16-bit body length: types 1 and 2 with no body, type
    // 0 with a 4-byte body, and a 3-byte frame shorter than that header.
    struct {
        sim::bytes eapol;
        const char *logged;
    } const cases[] = {
        {{1, 1, 0, 0}, "Discarding EAPOL packet of bad type 1"},
        {{1, 2, 0, 0}, "Discarding EAPOL packet of bad type 2"},
        {{1, 0, 0, 4, 1, 1, 0, 4}, "Discarding EAPOL packet of bad type 0"},
        {{1, 1, 0}, "Discarding short EAPOL packet 3 bytes"},
    };
    for (const auto &c : cases) {
        // While cap is in scope the log output gathers in logged, which the next line searches.
        log_capture cap;
        h.tods(&sta, s.ethernet(c.eapol));
        EXPECT_NE(logged.find(c.logged), std::string::npos) << c.logged << "\n" << logged;
    }
    // None of the discarded frames deauthorizes the station.
    EXPECT_EQ(h.authorized, 1);
}

TEST_F(bss, DifferentElementsIn2of4GiveReason17)
{
    start_psk(2);
    sim::bytes m1 = associate();
    sim::bytes other = sim::rsn_ie(2);
    other[21] = 0x0c; // other RSN capabilities
    // The 2/4 carries an element that differs from the Association Request's; the BSS
    // deauthenticates with reason 17, the standard code for a differing element in the 4-way
    // handshake, and returns to R1_START.
    h.tods(&sta, s.answer_1of4(m1, &other));
    EXPECT_EQ(deauth_reason(), 17);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_R1_START);
}

TEST_F(bss, AssocRequestMidHandshakeDisconnects)
{
    start_psk(2);
    // A valid request with other capabilities, and one the BSS refuses.
    for (uint8_t akm : {2, 6}) {
        // Each round starts from a fresh association with the plain element; with akm 2 the new
        // request changes only the capabilities, with akm 6 it also names an AKM this BSS was not
        // configured for.
        s.ie = sim::rsn_ie(2);
        sim::bytes m1 = associate();
        h.tods(&sta, s.answer_1of4(m1));
        ASSERT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
        s.ie = sim::rsn_ie(akm);
        s.ie[21] = 0x0c;
        h.mlme(&sta, s.assoc_req());
        EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_R1_START) << int(akm);
        // Reason 1 is the standard unspecified reason.
        EXPECT_EQ(deauth_reason(), 1);
        EXPECT_EQ(auth.GNoStations, 0);
        EXPECT_FALSE(sta.Associated);
        // Dropping the leftover frames lets the next round's associate take its own 1/4.
        h.ether.clear();
    }
}

TEST_F(bss, RetransmittedAssocGetsTheCachedResponseWithRetry)
{
    start_psk(2);
    associate();
    size_t n = h.mgmt.size();
    // Repeating the same Association Request gets one more frame, an Association Response with the
    // Retry bit set in the second Frame Control byte, and does not restart the handshake.
    h.mlme(&sta, s.assoc_req());
    ASSERT_EQ(h.mgmt.size(), n + 1);
    EXPECT_EQ(h.mgmt.back()[0] >> 4, DOT11_ST_ASSOC_RESP);
    EXPECT_TRUE(h.mgmt.back()[1] & DOT11_FC1_RETRY);
    EXPECT_EQ(sta.r1kh_state, DOT11_R1KH_FT_PTK_START);
}

TEST_F(bss, ManagementRefusals)
{
    start_psk(2);
    // The response carries transaction sequence 3 and status 14, the standard code for an
    // out-of-sequence transaction number.
    h.mlme(&sta, s.auth_req(2));
    ASSERT_EQ(h.mgmt.size(), 1u);
    EXPECT_EQ(le16(h.mgmt[0], DOT11_HDR_LEN + 2), 3);
    EXPECT_EQ(le16(h.mgmt[0], DOT11_HDR_LEN + 4), 14);
    h.mlme(&sta, s.auth_req());
    s.ie = sim::kRsnCcmp;
    s.ie[13] = 2; // TKIP pairwise, not offered
    h.mlme(&sta, s.assoc_req());
    // Status 42 is the standard invalid pairwise cipher code.
    EXPECT_EQ(le16(h.mgmt.back(), DOT11_HDR_LEN + 2), 42);
    // To the broadcast BSSID only a Probe-Req is answered.
    sim::bytes probe = s.frame(DOT11_ST_PROBE_REQ, {0, 0});
    memset(&probe[DOT11_HDR_ADDR3], 0xff, 6);
    size_t n = h.mgmt.size();
    h.mlme(&sta, probe);
    EXPECT_EQ(h.mgmt.size(), n + 1);
    sim::bytes a = s.auth_req();
    memset(&a[DOT11_HDR_ADDR3], 0xff, 6);
    // The same broadcast address in an Authentication frame gets no answer, so the count stays
    // unchanged.
    h.mlme(&sta, a);
    EXPECT_EQ(h.mgmt.size(), n + 1);
}

TEST_F(bss, ForgedErrorRequestStartsNoCountermeasures)
{
    start_wpa();
    handshake();
    h.tods(&sta, s.answer_group(h.take_ether()));
    uint16_t info = EAPOL_KEY_INFO_REQUEST | EAPOL_KEY_INFO_ERROR | EAPOL_KEY_INFO_PAIRWISE | EAPOL_KEY_INFO_MIC;
    // The final false leaves the frame unsealed, so its MIC does not verify and the two copies
    // count no MIC failure.
    sim::bytes forged = s.key_frame(info, 100, {}, {}, false);
    h.tods(&sta, forged);
    h.tods(&sta, forged);
    EXPECT_EQ(auth.config.dot11RSNAStatsTKIPRemoteMICFailures, 0u);
    // Sealed, the report counts once per counter.
    sim::bytes real = s.key_frame(info, 100, {}, {});
    h.tods(&sta, real);
    h.tods(&sta, real);
    EXPECT_EQ(auth.config.dot11RSNAStatsTKIPRemoteMICFailures, 1u);
    // A single report does not start countermeasures.
    EXPECT_FALSE(auth.CountermeasuresActive);
}

TEST_F(bss, CountermeasuresDisconnectTkipStationsFor60s)
{
    start_wpa();
    handshake();
    h.tods(&sta, s.answer_group(h.take_ether()));
    // The first failure only records its time; a second one 10 s later starts countermeasures and
    // deauthenticates with reason 24, the standard code for a cipher suite rejected by policy.
    dot11_auth_mic_failure(&auth);
    EXPECT_FALSE(auth.CountermeasuresActive);
    clock_monotonic_sec += 10;
    dot11_auth_mic_failure(&auth);
    EXPECT_TRUE(auth.CountermeasuresActive);
    EXPECT_EQ(deauth_reason(), 24);
    EXPECT_EQ(auth.config.dot11RSNATKIPCounterMeasuresInvoked, 1u);
    h.mlme(&sta, s.auth_req());
    h.mlme(&sta, s.assoc_req());
    // A new association while countermeasures run is refused with status 46.
    EXPECT_EQ(le16(h.mgmt.back(), DOT11_HDR_LEN + 2), 46);
    size_t installs = h.keys.size();
    // Just past 60 s countermeasures end, and exactly one key install follows.
    h.advance(60001);
    EXPECT_FALSE(auth.CountermeasuresActive);
    EXPECT_EQ(h.keys.size(), installs + 1) << "a new GTK at once";
}

TEST_F(bss, FirstMicFailureAfterStartOnlyUpdatesTheTime)
{
    // The clock starts at 5 s instead of the fixture's 1000, set before start.
    clock_monotonic_sec = 5;
    start_wpa();
    handshake();
    // With the clock at 5 s the first failure neither starts countermeasures nor moves cm_state
    // from INIT.
    dot11_auth_mic_failure(&auth);
    EXPECT_FALSE(auth.CountermeasuresActive);
    EXPECT_EQ(auth.cm_state, DOT11_CM_INIT);
}

TEST_F(bss, FailedGroupInstallIsRetriedEachSecond)
{
    start_psk(2);
    // The host fails the group key install that the first Authentication triggers; one second
    // later the retry succeeds.
    h.fail_install = 1;
    h.mlme(&sta, s.auth_req());
    EXPECT_FALSE(auth.gtk_installed);
    h.advance(1000);
    EXPECT_TRUE(auth.gtk_installed);
}

TEST_F(bss, LongRekeyTimeDoesNotFireEarly)
{
    auto c = sim::psk_config(kBss, kSsid, s.pmk, DOT11_AKM_PSK, false);
    // 4294967 s is 4294967000 ms, just below 2^32 ms.
    c.dot11RSNAConfigGroupRekeyTime = 4294967;
    start(c);
    h.mlme(&sta, s.auth_req());
    size_t installs = h.keys.size();
    // Past 2^31 ms, where a wrap-safe 32-bit compare would call it due.
    for (int i = 0; i < 3; i++) {
        // Three steps of 2^30 ms bring the time past 2^31 ms with no install.
        timetable_set_now(h.tt, timetable_now(h.tt) + (1u << 30));
        timetable_manage(h.tt);
    }
    EXPECT_EQ(h.keys.size(), installs);
    // The rest of the way up to the rekey moment, then one more millisecond; after both, exactly
    // one new install.
    timetable_set_now(h.tt, timetable_now(h.tt) + (4294967000u - 3 * (1u << 30)));
    timetable_manage(h.tt);
    timetable_set_now(h.tt, timetable_now(h.tt) + 1);
    timetable_manage(h.tt);
    EXPECT_EQ(h.keys.size(), installs + 1);
    // Whatever the host's wheel does with longer ones.
    EXPECT_LT(h.longest_delay, 1u << 31);
}

TEST_F(bss, PmkRekeyOnlyForThresholdsUpTo100)
{
    // Neither threshold arms the PMK timer after a completed handshake.
    for (uint8_t threshold : {uint8_t(0), uint8_t(101)}) {
        auto c = sim::psk_config(kBss, kSsid, s.pmk, DOT11_AKM_PSK, false);
        c.dot11RSNAConfigPMKReauthThreshold = threshold;
        s.ie = sim::rsn_ie(2);
        start(c);
        handshake();
        EXPECT_FALSE(timer_ispending(&sta.pmk_timer.t)) << int(threshold);
        // Each round tears down by hand and clears attached and authorized, so the next start and
        // handshake begin from zero.
        dot11_auth_detach_sta(&sta);
        dot11_auth_stop(&auth);
        attached = false;
        h.authorized = 0;
    }
}

TEST_F(bss, IdleLimitFromMaxIdlePeriod)
{
    auto c = sim::psk_config(kBss, kSsid, s.pmk, DOT11_AKM_PSK, false);
    c.dot11BssMaxIdlePeriod = 10;
    start(c);
    // With a 10 s maximum idle period, 10 gives -1, while 4 gives 0 and arms the SA timer.
    EXPECT_EQ(dot11_auth_check_idle(&sta, 10), -1);
    EXPECT_EQ(dot11_auth_check_idle(&sta, 4), 0);
    EXPECT_TRUE(timer_ispending(&sta.sa_timer.t));
    c.dot11BssMaxIdlePeriod = 0;
    // Detached here, and attached cleared, so TearDown does not detach again.
    dot11_auth_detach_sta(&sta);
    attached = false;
}

TEST_F(bss, DetachDuringGroupHandshakeLeavesNoStationBehind)
{
    start_wpa();
    handshake();
    // The WPA group handshake is still running when the station is detached.
    ASSERT_EQ(sta.gtk_state, DOT11_GTK_REKEYNEGOTIATING);
    dot11_auth_detach_sta(&sta);
    attached = false;
    EXPECT_EQ(auth.GNoStations, 0);
    // After the detach the station is on neither list.
    EXPECT_TRUE(list_isempty(&auth.stations));
    EXPECT_TRUE(list_isempty(&auth.pending));
}

// Leaving while the group handshake runs: the station is taken down at once,
// keys and authorization with it, and no Group 1/2 follows it out.
TEST_F(bss, StationLeavingDuringGroupHandshakeIsTakenDownAtOnce)
{
    // Bodies: Deauthentication with reason 3, Disassociation with reason 8, and an Authentication
    // with algorithm 0, transaction sequence 1 and status 0.
    struct leave_case {
        const char *what;
        uint8_t subtype;
        sim::bytes body;
    } cases[] = {
        {"Deauthentication", DOT11_ST_DEAUTH, {3, 0}},
        {"Disassociation", DOT11_ST_DISASSOC, {8, 0}},
        {"new Authentication", DOT11_ST_AUTH, {0, 0, 1, 0, 0, 0}},
    };
    start_wpa();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Counters and queued frames are reset each round, so the assertions count only that
        // round.
        h.authorized = h.deauthorized = 0;
        h.ether.clear();
        handshake();
        // Taking Group 1/2 leaves it unanswered, so the group handshake is still running when the
        // station leaves.
        ASSERT_FALSE(h.take_ether().empty()); // Group 1/2
        ASSERT_EQ(sta.gtk_state, DOT11_GTK_REKEYNEGOTIATING);
        h.mlme(&sta, mgmt_frame(c.subtype, kBss, kSta, DOT11_TO_BSS, c.body));
        EXPECT_EQ(h.deauthorized, 1);
        EXPECT_FALSE(sta.Authorized);
        EXPECT_FALSE(sta.Associated);
        EXPECT_EQ(sta.gtk_state, DOT11_GTK_IDLE);
        EXPECT_EQ(auth.GNoStations, 0);
        // A new Authentication leaves the station at FT_INIT_AUTH, and the other two return it to
        // R1_START.
        EXPECT_EQ(sta.r1kh_state, c.subtype == DOT11_ST_AUTH ? DOT11_R1KH_FT_INIT_AUTH
                                                             : DOT11_R1KH_R1_START);
        // Five seconds give any pending Group 1/2 retransmission time to appear.
        h.advance(5000);
        EXPECT_TRUE(h.ether.empty()) << "Group 1/2 sent to a station that left";
        EXPECT_EQ(h.deauthorized, 1);
    }
    // The station comes back and completes both handshakes.
    h.authorized = 0;
    handshake();
    sim::bytes g1 = h.take_ether();
    ASSERT_FALSE(g1.empty());
    h.tods(&sta, s.answer_group(g1));
    EXPECT_EQ(sta.gtk_state, DOT11_GTK_IDLE);
    EXPECT_EQ(auth.GNoStations, 1);
}

// A station that leaves says why: its flow and session end with that reason,
// and the next Deauthentication the BSS sends does not repeat it.
TEST_F(bss, StationsLeavingReasonReachesItsCallbacksOnce)
{
    struct leave_case {
        const char *what;
        uint8_t subtype;
        uint16_t reason;
    } cases[] = {
        {"Deauthentication", DOT11_ST_DEAUTH, 3},
        {"Disassociation", DOT11_ST_DISASSOC, 8},
        {"Disassociation, vendor reason", DOT11_ST_DISASSOC, 0x1234},
    };
    start_psk(2);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        h.authorized = 0;
        h.deauthorized_reasons.clear();
        h.disassociated_reasons.clear();
        handshake();
        // The reason goes out little-endian, so the vendor reason 0x1234 is sent as bytes 0x34
        // 0x12.
        h.mlme(&sta, mgmt_frame(c.subtype, kBss, kSta, DOT11_TO_BSS,
                                {uint8_t(c.reason), uint8_t(c.reason >> 8)}));
        // Each reason reaches both the deauthorized and the disassociated callbacks exactly once.
        EXPECT_EQ(h.deauthorized_reasons, std::vector<uint16_t>{c.reason});
        EXPECT_EQ(h.disassociated_reasons, std::vector<uint16_t>{c.reason});
        EXPECT_FALSE(sta.Associated);
        // sta.reason is cleared once the reason is delivered, so it cannot return on a later
        // teardown.
        EXPECT_EQ(sta.reason, 0);
    }
    // Torn down by the BSS with no reason of its own: unspecified, not the
    // station's last one.
    h.authorized = 0;
    handshake();
    h.mgmt.clear();
    // Disconnecting with reason 0 sends reason 1, unspecified.
    dot11_auth_disconnect_sta(&sta, 0);
    EXPECT_EQ(deauth_reason(), 1);
}

TEST_F(bss, FailedActivateKeyDisconnects)
{
    // Replaced before start, so the authenticator is given the failing callback, and 4/4 then ends
    // in a deauthentication instead of authorization.
    h.ops.activate_key = [](void *, dot11_rsna *) { return -1; };
    start_psk(2);
    sim::bytes m1 = associate();
    h.tods(&sta, s.answer_1of4(m1));
    h.tods(&sta, s.answer_3of4(h.take_ether()));
    EXPECT_EQ(h.authorized, 0);
    EXPECT_GE(deauth_reason(), 0);
    EXPECT_FALSE(sta.Associated);
}

// Returns true when n is 0.
bool all_zero(const uint8_t *p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

TEST_F(bss, KeysAreWipedOnDetachAndStop)
{
    start_psk(2);
    handshake();
    ASSERT_FALSE(all_zero(sta.ptk, sizeof sta.ptk));
    // Detach wipes the station's PTK and PMK; stop wipes the GMK, every GTK and the configured
    // PSK.
    dot11_auth_detach_sta(&sta);
    attached = false;
    EXPECT_TRUE(all_zero(sta.ptk, sizeof sta.ptk));
    EXPECT_TRUE(all_zero(sta.pmk, sizeof sta.pmk));
    ASSERT_FALSE(all_zero(auth.gmk, sizeof auth.gmk));
    dot11_auth_stop(&auth);
    EXPECT_TRUE(all_zero(auth.gmk, sizeof auth.gmk));
    EXPECT_TRUE(all_zero(&auth.gtk[0][0], sizeof auth.gtk));
    EXPECT_TRUE(all_zero(auth.config.dot11RSNAConfigPSKValue, 32));
}

// One refused configuration: a name for the failure message and an edit applied to a valid PSK
// config.
struct init_case {
    const char *name;
    void (*edit)(dot11_auth_config *);
};

TEST(dot11_auth_init, RefusesInconsistentConfigurations)
{
    sim::host h;
    const uint8_t psk[32] = {1};
    const init_case cases[] = {
        {"zero PSK", [](dot11_auth_config *c) { memset(c->dot11RSNAConfigPSKValue, 0, 32); }},
        {"802.1X without cache", [](dot11_auth_config *c) { c->dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_8021X; }},
        {"pre-authentication without cache", [](dot11_auth_config *c) { c->flags_b |= DOT11_CFG_B_PREAUTH_ACTIVATED; }},
        {"no AKM", [](dot11_auth_config *c) { c->dot11RSNAConfigAuthenticationSuite[0] = 0; }},
        {"FT without FT AKM", [](dot11_auth_config *c) { c->flags_b |= DOT11_CFG_B_FT_ACTIVATED; }},
        {"unknown AKM", [](dot11_auth_config *c) { c->dot11RSNAConfigAuthenticationSuite[1] = dot11_suite(0, 0x0f, 0xac, 99); }},
        {"duplicate cipher", [](dot11_auth_config *c) { c->dot11RSNAConfigPairwiseCipher[1] = DOT11_CIPHER_CCMP; }},
        {"three WPA pairwise suites", [](dot11_auth_config *c) {
             c->dot11RSNAConfigPairwiseCipher[1] = DOT11_CIPHER_WPA_TKIP;
             c->dot11RSNAConfigPairwiseCipher[2] = DOT11_CIPHER_WPA_CCMP;
             c->dot11RSNAConfigPairwiseCipher[3] = DOT11_CIPHER_WPA_TKIP;
             c->dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_WPA_PSK;
         }},
    };
    // Each case starts from a fresh valid config and changes it once, and every one must make init
    // return -1; the unedited config at the end is accepted and then stopped.
    for (const init_case &t : cases) {
        auto c = sim::psk_config(kBss, kSsid, sim::bytes(psk, psk + 32), DOT11_AKM_PSK, false);
        t.edit(&c);
        dot11_auth auth;
        EXPECT_EQ(dot11_auth_init(&auth, &c, &h.ops, nullptr, h.pool), -1) << t.name;
    }
    auto ok = sim::psk_config(kBss, kSsid, sim::bytes(psk, psk + 32), DOT11_AKM_PSK, false);
    dot11_auth auth;
    EXPECT_EQ(dot11_auth_init(&auth, &ok, &h.ops, nullptr, h.pool), 0);
    dot11_auth_stop(&auth);
}

TEST(dot11_psk, PassphraseMatchesWpaPassphrase)
{
    // The test is skipped when the wpa_passphrase program is absent.
    if (!have_program("wpa_passphrase"))
        GTEST_SKIP() << "wpa_passphrase is not installed";
    // The single quotes hold because neither the SSID nor the passphrase contains one.
    std::string out = run("wpa_passphrase '" + kSsid + "' '" + kPass + "'");
    size_t at = out.find("\tpsk=");
    ASSERT_NE(at, std::string::npos);
    // The 64 hex digits after "\tpsk=".
    std::string want = out.substr(at + 5, 64);
    sim::bytes psk = sim::psk_from_passphrase(kPass, kSsid);
    char got[65];
    for (int i = 0; i < 32; i++)
        snprintf(got + 2 * i, 3, "%02x", psk[size_t(i)]);
    EXPECT_EQ(want, std::string(got, 64));
}

} // namespace
