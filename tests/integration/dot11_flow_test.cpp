// 802.11 flows against a fernrelayd stand-in: a simulated station's frames
// reach the VAP's authenticator through the data plane, and the
// authenticator's callbacks become the flow's association, authorization,
// keys and disassociation in the stand-in; Get-VAP with its statistics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/ctl_msg.h"
#include "common/log.h"
#include "common/uclient.h"
#include "common/userver.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "dot11/dot11_r0kh.h"
#include "gateway/ugwd_nas.h"
#include "radius/radius_client.h"
#include "radius/radius_db.h"
#include "radius/radius_mib.h"
#include "tests/dot11/sta_sim.h"
#include "tests/integration/child_process.h"
#include "tests/integration/gateway_harness.h"
#include "tests/integration/standin_fixture.h"

namespace
{

using namespace standin_fixture;
using sim::bytes;

const uint8_t kBss[6] = {0x02, 0xb5, 0, 0, 0, 1};
const uint8_t kSta[6] = {0x02, 0x57, 0xa1, 0, 0, 1};

// Hex of raw memory, used for 12-byte flow ids and frames; same digit form as the journal's data
// field.
std::string hex(const void *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", static_cast<const uint8_t *>(p)[i]);
        s += b;
    }
    return s;
}

// Reads two characters at a time; a trailing odd character is ignored, and a non-hex pair makes
// std::stoi throw.
bytes unhex(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The frame bytes of a journalled type-42 message.
bytes frame_data(const std::string &line)
{
    // Takes everything after "data=" up to the end of the line, so the data field must come last.
    // A line without one yields an empty frame.
    size_t at = line.find("data=");
    return at == std::string::npos ? bytes{} : unhex(line.substr(at + 5));
}

// The association record of the journalled association of a flow.
bytes assoc_record(const std::vector<std::string> &lines)
{
    // The match is accepted only at the start of a line or after a space, so "associate node=" is
    // never matched inside a longer word. The first matching line wins, and an empty result means
    // there was no association.
    for (auto &l : lines)
        if (l.find("associate node=") == 0 || l.find(" associate node=") != std::string::npos)
            return frame_data(l);
    return {};
}

// Little-endian 16-bit read; b must hold at least at + 2 bytes. For example, bytes 0x34 0x12 give
// 0x1234.
uint16_t le16(const bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

class Dot11Flows : public ::testing::Test, protected gateway_harness
{
  protected:
    // Set by add_service; tests that need a VAP or flow call that first.
    ugwd_service *svc = nullptr;
    // The Native socket on d1 at port 5246; bound_flow and the roaming test bind tunnels to it.
    ugwd_socket *native = nullptr;
    uclient *sub = nullptr;
    // The simulated station. Its MAC and BSS come from kSta and kBss, and its SSID matches the
    // service the PSK test configures.
    sim::station sta{};

    // Same network setup as the flow-install tests, but no service is added here: each test
    // supplies its own 802.11 configuration.
    void SetUp() override
    {
        if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(enter_namespaces(
            "ip link set lo up && ip link add d1 type veth peer name p1 && "
            "ip link set d1 up && ip link set p1 up && ip addr add 10.1.0.1/24 dev d1 && "
            "ip link add d2 type veth peer name p2 && ip link set d2 up"));
        ASSERT_TRUE(start("dot11"));
        uint32_t d1 = if_nametoindex("d1");
        ASSERT_EQ(run(port_msg(d1)).size(), 56u);
        ASSERT_EQ(run(socket_msg(d1, UGWD_TRANSPORT_NATIVE, 5246)).size(), 64u);
        native = ugwd_ctl_find_socket(ctl, d1, UGWD_TRANSPORT_NATIVE, 5246);
        ASSERT_NE(native, nullptr);
        memcpy(sta.mac, kSta, 6);
        memcpy(sta.bss, kBss, 6);
        sta.ssid = "wifi";
    }

    void TearDown() override
    {
        if (sub) uclient_close(sub);
        stop();
    }

    // The harness's captured log, one line per entry, appended to assertion messages.
    std::string log_text() const
    {
        std::string all;
        for (auto &l : lines)
            all += l + "\n";
        return all;
    }

    // Service 1 with VNI 0 and the given 802.11 configuration; svc is then looked up by the same
    // uuid.
    void add_service(const dot11_auth_config &dot11)
    {
        ugwd_service_conf c = service_conf(1);
        c.mib.ulmexServiceVNI = 0;
        c.dot11 = dot11;
        ASSERT_TRUE(gateway_harness::add_service(c));
        svc = ugwd_table_get_service(ctl->table, uuid_of(1).data());
        ASSERT_NE(svc, nullptr);
    }

    // A VAP on kBss with one bound flow of kSta.
    ugwd_flow *bound_flow()
    {
        sockaddr_in radio = {};
        radio.sin_family = AF_INET;
        radio.sin_port = htons(5246);
        radio.sin_addr.s_addr = htonl(0x0a010002);
        ugwd_vap *vap = ugwd_service_create_vap(svc, kBss, reinterpret_cast<sockaddr *>(&radio));
        // Each step returns nullptr on failure, and callers assert on it with the log attached.
        if (!vap || ugwd_table_insert_vap(ctl->table, vap) < 0) return nullptr;
        ugwd_flow *f = ugwd_ctl_create_flow(ctl, vap, nullptr, kSta);
        if (!f || ugwd_ctl_bind_tunnel(f, proc, native) < 0) return nullptr;
        // Clears the journal so the bind's own messages do not count in later checks.
        dp("clear");
        return f;
    }

    void subscribe(uint32_t type)
    {
        sub = subscribe_events(type);
        ASSERT_NE(sub, nullptr);
    }

    // Waits up to 20 s, polling every 5 ms, and copies the event into a vector. An empty vector
    // means none arrived.
    std::vector<uint8_t> next_event()
    {
        const uint8_t *ev = nullptr;
        ssize_t n = -1;
        for (uint64_t end = now_ms() + 20000; n < 0 && now_ms() < end; poll(nullptr, 0, 5))
            n = uclient_recv_event(sub, &ev);
        return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(ev, ev + n);
    }

    // The station's frame as the data plane hands it up on the flow's chain node.
    void from_station(const ugwd_flow *f, uint8_t cls, uint8_t encap, const bytes &frame)
    {
        ASSERT_EQ(dp("frame 42 " + std::to_string(f->chain_node) + " " + hex(&f->id, 12) + " " +
                     std::to_string(cls) + " " + std::to_string(encap) + " 0 " +
                     hex(frame.data(), frame.size())),
                  "sent 1\n");
        pollfd p{frlc_fd(proc->fernrelay), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        frlc_process(proc->fernrelay);
    }
    void mgmt(const ugwd_flow *f, const bytes &frame)
    {
        // Management frames go up as class 2 in 802.11 encapsulation.
        from_station(f, 2, FRL_ENCAP_80211, frame);
    }
    void eapol(const ugwd_flow *f, const bytes &frame)
    {
        // EAPOL goes up as class 3 in Ethernet encapsulation. Frames the daemon sends back are
        // journalled as class 1.
        from_station(f, 3, FRL_ENCAP_ETHER, frame);
    }

    // Frames the daemon sent the station, of one class.
    std::vector<bytes> sent(unsigned cls)
    {
        // The spaces around "class=N" stop class=1 from also matching class=12.
        std::vector<bytes> out;
        for (auto &l : dp.journal("msg 42 "))
            if (l.find(" class=" + std::to_string(cls) + " ") != std::string::npos)
                out.push_back(frame_data(l));
        return out;
    }

    // ugw against this gateway, its socket served until the tool ends.
    child_process::result ugw(const std::vector<std::string> &args)
    {
        // -p points the tool at this process.
        std::vector<std::string> argv = {UGW_BIN_DIR "/ugw", "-p", std::to_string(getpid())};
        argv.insert(argv.end(), args.begin(), args.end());
        // The tool's stdin is closed at once.
        child_process::child c = child_process::spawn(argv, child_process::tool_env(dir));
        close(c.in);
        child_process::result r;
        int *fds[2] = {&c.out, &c.err};
        std::string *to[2] = {&r.out, &r.err};
        // The controller runs in this test process, so its server socket is processed in the same
        // loop that drains the tool's stdout and stderr. The loop ends when both pipes close or
        // after 20 s. A read of zero or an error closes that pipe and sets it to -1, which poll
        // then ignores.
        for (uint64_t end = now_ms() + 20000; (c.out >= 0 || c.err >= 0) && now_ms() < end;) {
            pollfd p[3] = {{userver_fd(ctl->server), POLLIN, 0}, {c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
            if (poll(p, 3, 10) <= 0) continue;
            if (p[0].revents) userver_process(ctl->server);
            for (int i = 0; i < 2; i++) {
                if (!p[i + 1].revents) continue;
                char buf[65536];
                ssize_t n = read(*fds[i], buf, sizeof buf);
                if (n > 0) {
                    to[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(*fds[i]);
                    *fds[i] = -1;
                }
            }
        }
        // Closes pipes still open after a timeout before reaping the child for up to 5 s.
        for (int *fd : fds)
            if (*fd >= 0) close(*fd);
        r.status = child_process::wait_status(c.pid, 5000);
        return r;
    }

    std::string rules(const ugwd_flow *f)
    {
        return dp("rules " + std::to_string(proc->node_a) + " " + hex(&f->id, 12));
    }
};

// Open system: Authentication and Association answered through the data
// plane, the flow associated and authorized with the built-in rules; the
// station's Deauthentication withdraws both, and unbinding publishes
// Delete-Flow with the station block.
TEST_F(Dot11Flows, OpenSystemStationAssociatesAuthorizesAndLeaves)
{
    dot11_auth_config open{};
    add_service(open);
    ugwd_flow *f = bound_flow();
    ASSERT_NE(f, nullptr) << log_text();
    subscribe(CTL_DELETE_FLOW);

    mgmt(f, sta.auth_req());
    auto out = sent(2);
    ASSERT_EQ(out.size(), 1u) << dp("journal");
    // The high nibble of the first frame-control byte is the subtype.
    EXPECT_EQ(out[0][0] >> 4, DOT11_ST_AUTH);
    EXPECT_EQ(memcmp(out[0].data() + 4, kSta, 6), 0) << "addressed to the station";
    // The authentication body holds algorithm, sequence and then status, so status is at body
    // offset 4.
    EXPECT_EQ(le16(out[0], DOT11_HDR_LEN + 4), 0) << "status success";
    EXPECT_TRUE(dp.journal("req 83 ").empty()) << "authenticated is not associated";

    // An HT station whose capabilities allow the long A-MSDU.
    sta.ie = {45, 26, 0x00, 0x08};
    // Zero-pads the element to its 2-byte header plus the 26-byte body that its length byte
    // declares.
    sta.ie.resize(28);
    mgmt(f, sta.assoc_req());
    out = sent(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1][0] >> 4, DOT11_ST_ASSOC_RESP);
    // The association response body starts with capabilities, so status is at body offset 2.
    EXPECT_EQ(le16(out[1], DOT11_HDR_LEN + 2), 0);
    EXPECT_EQ(dp.journal("req 83 ").size(), 1u) << "the data plane is told of the association";
    // What the association established goes with it: the station and BSS,
    // open system, no suites, and the marks of the request's HT element.
    bytes rec = assoc_record(dp.journal("associate "));
    ASSERT_EQ(rec.size(), size_t{FRL_ASSOC_SIZE}) << dp("journal");
    EXPECT_EQ(memcmp(rec.data(), kSta, 6), 0);
    EXPECT_EQ(memcmp(rec.data() + 6, kBss, 6), 0);
    EXPECT_EQ(rec[22], 0) << "open system";
    // The PSK test reads the AKM at 36 and the pairwise cipher at 40, so eight zero bytes mean
    // neither suite.
    EXPECT_EQ(bytes(rec.begin() + 36, rec.begin() + 44), bytes(8, 0)) << "no suites";
    EXPECT_EQ(rec[72], DOT11_FTROW_HT | DOT11_FTROW_AMSDU_LENGTH);
    EXPECT_EQ(ugwd_table_get_assoc_flow(ctl->table, kSta), f);
    EXPECT_NE(f->assoc_time, 0u);
    EXPECT_TRUE(f->flags & UGWD_FLOW_AUTHORIZED) << log_text();
    // With open system the user name is the station MAC in upper-case, hyphenated form.
    EXPECT_STREQ(f->user_name, "02-57-A1-00-00-01");
    EXPECT_EQ(rules(f), "ip=11 mac=2 url=\n");
    EXPECT_TRUE(sent(1).empty()) << "open system sends no EAPOL";

    // The station leaves with reason 3.
    dp("clear");
    // The journal is cleared first, so the single disassociation counted below comes from this
    // frame.
    mgmt(f, sta.frame(DOT11_ST_DEAUTH, {3, 0}));
    auto dis = dp.journal("req 84 ");
    ASSERT_EQ(dis.size(), 1u) << dp("journal");
    EXPECT_FALSE(f->flags & UGWD_FLOW_AUTHORIZED);
    EXPECT_EQ(f->assoc_time, 0u);
    EXPECT_EQ(ugwd_table_get_assoc_flow(ctl->table, kSta), nullptr);
    EXPECT_EQ(rules(f), "ip=2 mac=0 url=\n") << "the deny pair";
    EXPECT_EQ(f->user_name[0], '\0');
    EXPECT_TRUE(timer_ispending(&f->timer_a)) << "the unbind timer";

    // Unbinding deletes flow and VAP; the event carries the station block.
    ugwd_ctl_unbind_flow(f);
    // The test unbinds directly instead of waiting for the pending timer. The VAP goes with its
    // only flow, so the service's active BSSID count drops to zero.
    EXPECT_EQ(ugwd_table_count_flows(ctl->table), 0u);
    EXPECT_EQ(svc->mib.ulmexServiceActiveBSSIDs, 0u);
    auto ev = next_event();
    // The Delete-Flow event is 1924 bytes, with the station at 1704 and the BSS at 1710.
    ASSERT_EQ(ev.size(), 1924u);
    EXPECT_EQ(ctl_get32(ev.data(), 0), CTL_DELETE_FLOW);
    EXPECT_EQ(memcmp(ev.data() + 1704, kSta, 6), 0);
    EXPECT_EQ(memcmp(ev.data() + 1710, kBss, 6), 0);
}

// The station roams to a second BSS of the service: its association there
// deauthorizes the first flow, whose authenticator drops the station and
// disassociates it, while the new flow stays authorized.
TEST_F(Dot11Flows, AssociationElsewhereDropsTheOlderFlow)
{
    dot11_auth_config open{};
    add_service(open);
    ugwd_flow *f = bound_flow();
    ASSERT_NE(f, nullptr) << log_text();
    mgmt(f, sta.auth_req());
    mgmt(f, sta.assoc_req());
    ASSERT_TRUE(f->flags & UGWD_FLOW_AUTHORIZED);

    const uint8_t bss2[6] = {0x02, 0xb5, 0, 0, 0, 2};
    sockaddr_in radio = {};
    radio.sin_family = AF_INET;
    // Only the address family is set on this radio address; nothing in the test depends on its
    // address.
    ugwd_vap *vap2 = ugwd_service_create_vap(svc, bss2, reinterpret_cast<sockaddr *>(&radio));
    ASSERT_NE(vap2, nullptr);
    ASSERT_EQ(ugwd_table_insert_vap(ctl->table, vap2), 0);
    ugwd_flow *g = ugwd_ctl_create_flow(ctl, vap2, nullptr, kSta);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(ugwd_ctl_bind_tunnel(g, proc, native), 0) << log_text();
    dp("clear");
    // The roaming station is a copy of sta, so it keeps the same MAC and SSID, with only the BSS
    // changed.
    sim::station roamer = sta;
    memcpy(roamer.bss, bss2, 6);
    mgmt(g, roamer.auth_req());
    mgmt(g, roamer.assoc_req());

    EXPECT_TRUE(g->flags & UGWD_FLOW_AUTHORIZED) << log_text();
    EXPECT_EQ(ugwd_table_get_assoc_flow(ctl->table, kSta), g);
    EXPECT_FALSE(f->flags & UGWD_FLOW_AUTHORIZED);
    EXPECT_EQ(f->assoc_time, 0u);
    EXPECT_FALSE(f->rsna.Associated);
    EXPECT_EQ(rules(f), "ip=2 mac=0 url=\n");
    EXPECT_EQ(rules(g), "ip=11 mac=2 url=\n");
    // The journal was cleared after f associated, so the one association counted is g's and the
    // one disassociation is f's.
    EXPECT_EQ(dp.journal("req 83 ").size(), 1u);
    EXPECT_EQ(dp.journal("req 84 ").size(), 1u) << "the older flow's disassociation";
}

// PSK: the 4-way handshake runs over EAPOL frames through the data plane;
// the pairwise and group keys reach the VAP's process, the pairwise one is
// activated, and the station is authorized. Removing the service then takes
// the station out of the key cache before the cache goes.
TEST_F(Dot11Flows, PskHandshakeInstallsKeysThenAuthorizes)
{
    bytes psk = sim::psk_from_passphrase("correct horse", "wifi");
    add_service(sim::psk_config(kBss, "wifi", psk, DOT11_AKM_PSK, false));
    ugwd_flow *f = bound_flow();
    ASSERT_NE(f, nullptr) << log_text();
    // The station derives its handshake keys from the same PSK the service holds.
    sta.pmk = psk;
    sta.ie = sim::rsn_ie(2);

    mgmt(f, sta.auth_req());
    mgmt(f, sta.assoc_req());
    EXPECT_EQ(dp.journal("req 83 ").size(), 1u);
    // With PSK, association alone does not authorize the flow.
    EXPECT_FALSE(f->flags & UGWD_FLOW_AUTHORIZED) << "not before the handshake";
    // The suites the station's RSN element chose, as the data plane gets them.
    bytes rec = assoc_record(dp.journal("associate "));
    ASSERT_EQ(rec.size(), size_t{FRL_ASSOC_SIZE}) << dp("journal");
    EXPECT_EQ(memcmp(rec.data(), kSta, 6), 0);
    uint32_t akm, pairwise;
    memcpy(&akm, rec.data() + 36, 4);
    memcpy(&pairwise, rec.data() + 40, 4);
    EXPECT_EQ(akm, DOT11_AKM_PSK);
    EXPECT_EQ(pairwise, DOT11_CIPHER_CCMP);
    EXPECT_EQ(rec[72] & DOT11_FTROW_RSNA, DOT11_FTROW_RSNA);
    // After association the authenticator has sent exactly one EAPOL frame, message 1 of 4.
    auto eapol_out = sent(1);
    ASSERT_EQ(eapol_out.size(), 1u) << dp("journal") << log_text();
    // The station's 2/4 makes the authenticator send 3/4, so sent(1) then holds two frames and the
    // second is 3/4.
    eapol(f, sta.answer_1of4(eapol_out[0]));
    eapol_out = sent(1);
    ASSERT_EQ(eapol_out.size(), 2u) << log_text();
    bytes m4 = sta.answer_3of4(eapol_out[1]);
    // answer_3of4 returns an empty frame when 3/4 does not verify.
    ASSERT_FALSE(m4.empty()) << "3/4 verifies with the station's own keys";
    eapol(f, m4);

    // The handshake installs two keys in the data plane and activates one.
    auto keys = dp.journal("req 85 ");
    EXPECT_EQ(keys.size(), 2u) << "pairwise and group key\n" << dp("journal");
    EXPECT_EQ(dp.journal("req 86 ").size(), 1u) << "pairwise key activated";
    EXPECT_TRUE(f->flags & UGWD_FLOW_AUTHORIZED) << log_text();
    EXPECT_EQ(rules(f), "ip=11 mac=2 url=\n");

    // The message size comes from the control catalogue; the service uuid goes at offset 8, after
    // the 8-byte header.
    std::vector<uint8_t> remove(ctl_msg_catalogue[CTL_REMOVE_SERVICE].size);
    ugwd_ctl_msg_init(remove.data(), CTL_REMOVE_SERVICE);
    memcpy(remove.data() + 8, uuid_of(1).data(), 16);
    EXPECT_EQ(ctl_get32(run(remove).data(), 0), CTL_DELETE_SERVICE) << log_text();
    // The reply must be Delete-Service, and no flows may remain afterwards.
    EXPECT_EQ(ugwd_table_count_flows(ctl->table), 0u);
}

// Get-VAP: the 802.11 statistics at 416 are the data plane's VAP record while
// bound, zero before; a process that cannot give them fails the command.
TEST_F(Dot11Flows, GetVapCarriesTheDataPlanesStatistics)
{
    dot11_auth_config open{};
    add_service(open);
    sockaddr_in radio = {};
    radio.sin_family = AF_INET;
    // A VAP with no flow yet, so nothing is bound in the data plane.
    ugwd_vap *vap = ugwd_service_create_vap(svc, kBss, reinterpret_cast<sockaddr *>(&radio));
    ASSERT_NE(vap, nullptr);
    ASSERT_EQ(ugwd_table_insert_vap(ctl->table, vap), 0);
    std::vector<uint8_t> get(ctl_msg_catalogue[CTL_GET_VAP].size);
    ugwd_ctl_msg_init(get.data(), CTL_GET_VAP);
    // Get-VAP names the VAP by service uuid at 8 and BSS at 24.
    memcpy(get.data() + 8, uuid_of(1).data(), 16);
    memcpy(get.data() + 24, kBss, 6);

    auto r = run(get);
    // The reply is 544 bytes, so the statistics block from 416 to the end is exactly 128 bytes.
    ASSERT_EQ(r.size(), 544u);
    EXPECT_EQ(ctl_get32(r.data(), 0), CTL_NEW_VAP);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 416, r.end()), std::vector<uint8_t>(128, 0));

    ugwd_flow *f = ugwd_ctl_create_flow(ctl, vap, nullptr, kSta);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ugwd_ctl_bind_tunnel(f, proc, native), 0) << log_text();
    // What the data plane holds for the VAP: a pattern the reply must carry as is.
    frl_vap rec;
    // i * 7 + 1 wraps modulo 256 and gives neighbouring bytes different values, so a shifted or
    // truncated copy fails the memcmp.
    for (size_t i = 0; i < sizeof(rec.b); i++)
        rec.b[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(frlc_set_vap(proc->fernrelay, vap->bind.service_node, &rec), 0);
    dp("clear");
    r = run(get);
    ASSERT_EQ(r.size(), 544u) << log_text();
    EXPECT_EQ(memcmp(r.data() + 416, rec.b, 128), 0);
    EXPECT_EQ(dp.journal("req 81 ").size(), 2u) << "its flow's and its own 802.11 statistics\n"
                                                 << dp("journal");

    // Each fault is set, one Get-VAP is run, and the faults are cleared before the next case, so
    // only one fault is active at a time. A failed command returns an 8-byte reply with the status
    // at offset 4.
    struct {
        const char *fault;
        uint32_t status;
    } failures[] = {
        {"fault errno 62 12", EIO},    // the VAP's statistics
        {"fault errno 81 11", EAGAIN}, // a flow's statistics: the client's errno
        {"fault errno 36 12", ENOMEM}, // a flow's record
    };
    for (auto &c : failures) {
        SCOPED_TRACE(c.fault);
        dp(c.fault);
        r = run(get);
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(ctl_get32(r.data(), 4), c.status);
        dp("faults clear");
    }
}

// What ugw shows of a station with a RADIUS session: the session, the PAE
// status and the access in the flow's show, and the session among the
// accesses of its NAS and of its service.
TEST_F(Dot11Flows, UgwShowsTheStationsSessionPaeStatusAndAccess)
{
    // Add-NAS carries only the config prefix of the record: identifier "nas1" and one request
    // port.
    std::vector<uint8_t> nas_msg(ctl_msg_catalogue[CTL_ADD_NAS].size);
    ugwd_ctl_msg_init(nas_msg.data(), CTL_ADD_NAS);
    radius_nas_record rec{};
    snprintf(rec.config.radiusAuthClientIdentifier, sizeof(rec.config.radiusAuthClientIdentifier),
             "nas1");
    rec.config.radiusClientRequestPorts = 1;
    memcpy(nas_msg.data() + 8, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
    ASSERT_EQ(ctl_get32(run(nas_msg).data(), 0), CTL_NEW_NAS) << log_text();
    ugwd_nas *nas = ugwd_nas_lookup(ctl->nas, "nas1");
    ASSERT_NE(nas, nullptr);
    ugwd_service_conf c = service_conf(1);
    c.mib.ulmexServiceVNI = 0;
    // The service refers to the NAS by this identifier, which the list commands below rely on.
    snprintf(c.mib.ulmexRadiusNASIdentifier, sizeof(c.mib.ulmexRadiusNASIdentifier), "nas1");
    ASSERT_TRUE(gateway_harness::add_service(c));
    svc = ugwd_table_get_service(ctl->table, uuid_of(1).data());
    ASSERT_NE(svc, nullptr);
    ugwd_flow *f = bound_flow();
    ASSERT_NE(f, nullptr) << log_text();
    // Makes sure the flow has an R0KH from the service's cache, whether or not binding created
    // one.
    if (!f->rsna.r0kh) {
        ASSERT_EQ(dot11_r0kh_create(svc->cache, &f->rsna), 0);
    }

    // The station's session as the RADIUS client keeps it.
    radius_entry *e = radius_client_create_sess(nas->client, uuid_of(1).data(), kSta, nullptr);
    ASSERT_NE(e, nullptr);
    radius_db_set_user_data(e, f);
    f->session = e;
    snprintf(e->acct_session_id, sizeof(e->acct_session_id), "0000002A");
    snprintf(e->acct_multi_session_id, sizeof(e->acct_multi_session_id), "0000002B");
    e->link_count = 1;
    e->packets_up = 5;
    e->octets_up_lo = 1024;
    e->packets_down = 7;
    e->octets_down_lo = 2048;
    // The static array stays valid for as long as the entry points at it. The entry's own name
    // pointer is kept and put back before deletion.
    static char name[] = "alice";
    char *kept_name = e->authz.user_name;
    e->authz.user_name = name;
    e->authz.bandwidth_up = 2000000;
    e->authz.session_timeout = 3600;

    const std::string bss = "02:b5:00:00:00:01", station = "02:57:a1:00:00:01";
    auto text = ugw({"show", "vap", bss, "client", station, "flow"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The counters are formatted in units: 1024 octets show as 1.00 KiB, 2048 as 2.00 KiB and
    // 2000000 as 2.00 Mbit/s. No handshake ran, so PAE state is Initialize and the port is
    // Unauthorized.
    for (const char *line : {"          Session Id: 0000002A\n",
                             "    Session Group Id: 0000002B\n",
                             "       Session Links: 1\n",
                             "       Session Input: 1.00 KiB in 5 packets\n",
                             "      Session Output: 2.00 KiB in 7 packets\n",
                             "    Max Bandwidth Up: 2.00 Mbit/s\n",
                             "    802.1X PAE State: Initialize\n",
                             "  802.1X Port Status: Unauthorized\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    // -j prints the same flow as JSON; members are matched as substrings.
    auto doc = ugw({"-j", "show", "vap", bss, "client", station, "flow"});
    ASSERT_EQ(doc.status, 0) << doc.err;
    for (const char *member : {"\"ulmexSessId\":\"0000002A\"", "\"ulmexSessInputPackets\":5",
                               "\"ulmexAutzUserName\":\"alice\"",
                               "\"ulmexAutzMaxBandwidthUp\":2000000", "\"dot1xAuthConfig\":{"})
        EXPECT_NE(doc.out.find(member), std::string::npos) << member << doc.out;

    const std::string uuid = "5e000000-0000-0000-0000-000000000001";
    // With -s each list prints bare user names, one per line. The same session must appear under
    // its NAS and under its service, given by the text form of its uuid.
    for (auto words : {std::vector<std::string>{"-s", "list", "nas", "nas1", "access"},
                       std::vector<std::string>{"-s", "list", "service", uuid, "access"}}) {
        auto list = ugw(words);
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out, "alice\n") << words[2];
    }
    auto table = ugw({"list", "nas", "nas1", "access"});
    // Without -s the list is a table. The name starts a row and is padded with spaces.
    EXPECT_NE(table.out.find("\nalice              "), std::string::npos) << table.out;

    // The entry's own name is restored and the flow detached before the session is deleted.
    e->authz.user_name = kept_name;
    f->session = nullptr;
    radius_sess_delete(e);
}

} // namespace
