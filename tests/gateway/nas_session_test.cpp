// Flows with RADIUS sessions against FreeRADIUS and a fernrelayd stand-in,
// in a network namespace of their own (port 3799 is fixed): what each
// request says of the station as the server's detail files record it,
// authorization and its failure, accounting with the flow's reason, the
// session's traffic, addresses and quota, dynamic authorization routed by
// source address, and a NAS that goes with sessions and requests alive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/ctl_msg.h"
#include "common/mempool.h"
#include "common/schedule.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_nas.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "gateway/ugwd_snoop.h"
#include "radius/radius_db.h"
#include "radius/radius_mib.h"
#include "tests/dot11/sta_sim.h"
#include "tests/integration/gateway_harness.h"
#include "tests/radius/radius_peer.h"

namespace
{

using namespace standin_fixture;
using sim::bytes;

const char *SECRET = "nas-secret";
const uint8_t kEth[6] = {0x02, 0x57, 0xa0, 0, 0, 1};
const uint8_t kEth2[6] = {0x02, 0x57, 0xa0, 0, 0, 2};
const uint8_t kEth3[6] = {0x02, 0x57, 0xa0, 0, 0, 3};
const uint8_t kSta[6] = {0x02, 0x57, 0xa1, 0, 0, 1};
const uint8_t kBss[6] = {0x02, 0xb5, 0, 0, 0, 1};
// 32 bytes: no room for a terminator in the configuration.
const std::string kSsid = "ssid-of-thirty-two-bytes-exactly";

const char *DICTIONARY = "VENDOR\tUlmex\t32473\n"
                         "BEGIN-VENDOR\tUlmex\n"
                         "ATTRIBUTE\tUlmex-Redirection-URL\t1\tstring\n"
                         "ATTRIBUTE\tUlmex-Max-Volume-Up\t4\tinteger\n"
                         "ATTRIBUTE\tUlmex-Max-Volume-Down\t5\tinteger\n"
                         "ATTRIBUTE\tUlmex-Captive-Portal\t6\tstring\n"
                         "END-VENDOR\tUlmex\n";

const char *USERS = "\"02-57-A0-00-00-01\" Auth-Type := Accept\n"
                    "\tWISPr-Bandwidth-Max-Up = 8000000,\n"
                    "\tWISPr-Bandwidth-Max-Down = 16000,\n"
                    "\tUlmex-Max-Volume-Up = 1000000,\n"
                    "\tAcct-Interim-Interval = 600\n"
                    "\"02-57-A0-00-00-02\" Auth-Type := Accept\n"
                    "\"02-57-A0-00-00-03\" Auth-Type := Accept\n"
                    "\tUlmex-Redirection-URL = \"http://127.0.0.1:8080/login\",\n"
                    "\tUlmex-Captive-Portal = \"http://portal.example/\"\n"
                    "\"02-57-A1-00-00-01\" Auth-Type := Accept\n"
                    "DEFAULT Auth-Type := Reject\n";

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

// A tunnelled ARP request of a station from 10.1.0.2 (or fd00::2) to the
// gateway's 10.1.0.1 (fd00::1), from the outer IP header on.
std::vector<uint8_t> tunnel_packet(const uint8_t mac[6], uint8_t transport, bool v6)
{
    std::vector<uint8_t> inner = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    inner.insert(inner.end(), mac, mac + 6);
    inner.insert(inner.end(), {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1});
    inner.insert(inner.end(), mac, mac + 6);
    inner.insert(inner.end(), {10, 1, 0, 50, 0, 0, 0, 0, 0, 0, 10, 1, 0, 1});
    std::vector<uint8_t> t;
    if (transport == UGWD_TRANSPORT_GRE) {
        t = {0, 0, 0x65, 0x58};
    } else {
        uint16_t len = static_cast<uint16_t>(16 + inner.size());
        t = {0x30, 0x39, 0x12, 0xb5, uint8_t(len >> 8), uint8_t(len), 0, 0, 0x08, 0, 0, 0, 0, 0, 101, 0};
    }
    t.insert(t.end(), inner.begin(), inner.end());
    uint8_t proto = transport == UGWD_TRANSPORT_GRE ? 47 : 17;
    std::vector<uint8_t> ip;
    if (v6) {
        ip = {0x60, 0, 0, 0, uint8_t(t.size() >> 8), uint8_t(t.size()), proto, 64};
        uint8_t src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        uint8_t dst[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        ip.insert(ip.end(), src, src + 16);
        ip.insert(ip.end(), dst, dst + 16);
    } else {
        size_t total = 20 + t.size();
        ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, proto, 0, 0,
              10,   1, 0,                   2,              10, 1, 0, 1};
    }
    ip.insert(ip.end(), t.begin(), t.end());
    return ip;
}

// FreeRADIUS with every Access-Request in auth-detail and every
// Accounting-Request in acct-detail.
struct server {
    std::string dir;
    pid_t pid = -1;
    uint16_t auth_port = 0, acct_port = 0;

    bool start()
    {
        char t[] = "/tmp/ugw-nas-session-XXXXXX";
        if (!mkdtemp(t)) return false;
        dir = t;
        auth_port = radius_test::free_udp_port();
        acct_port = radius_test::free_udp_port();
        mkdir((dir + "/log").c_str(), 0700);
        mkdir((dir + "/run").c_str(), 0700);
        std::ofstream(dir + "/users") << USERS;
        std::ofstream(dir + "/dictionary") << DICTIONARY;
        std::ostringstream c;
        c << "prefix = /usr\nconfdir = " << dir << "\nlogdir = " << dir << "/log\nrun_dir = "
          << dir << "/run\nlibdir = /usr/lib/freeradius\npidfile = " << dir
          << "/run/radiusd.pid\nmax_request_time = 5\ncleanup_delay = 0\n"
          << "hostname_lookups = no\nlog {\n destination = files\n file = " << dir
          << "/log/fr.log\n}\nsecurity {\n reject_delay = 0\n status_server = no\n}\n"
          << "client local {\n ipaddr = 127.0.0.0/8\n secret = " << SECRET << "\n}\n"
          << "modules {\n always ok {\n  rcode = ok\n }\n files {\n  filename = " << dir << "/users\n }\n"
          << " detail auth_detail {\n  filename = " << dir << "/auth-detail\n  header = \"%t\"\n }\n"
          << " detail acct_detail {\n  filename = " << dir << "/acct-detail\n  header = \"%t\"\n }\n}\n"
          << "server default {\n"
          << " listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = " << auth_port << "\n }\n"
          << " listen {\n  type = acct\n  ipaddr = 127.0.0.1\n  port = " << acct_port << "\n }\n"
          << " authorize {\n  auth_detail\n  files\n }\n authenticate {\n }\n preacct {\n }\n"
          << " accounting {\n  acct_detail\n  ok\n }\n post-auth {\n }\n}\n";
        std::ofstream(dir + "/radiusd.conf") << c.str();
        pid = radius_test::start_freeradius(dir);
        return pid > 0;
    }
    ~server()
    {
        radius_test::stop_child(pid);
        if (dir.rfind("/tmp/ugw-nas-session-", 0) == 0) sh("rm -rf '" + dir + "'");
    }
    std::string auth() const { return radius_test::read_file(dir + "/auth-detail"); }
    std::string acct() const { return radius_test::read_file(dir + "/acct-detail"); }
    // The detail records whose text holds every one of the needles.
    static std::vector<std::string> records(const std::string &detail,
                                            std::vector<std::string> needles)
    {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < detail.size()) {
            size_t end = detail.find("\n\n", at);
            if (end == std::string::npos) end = detail.size();
            std::string r = detail.substr(at, end - at);
            bool all = true;
            for (auto &n : needles)
                all &= r.find(n) != std::string::npos;
            if (all) out.push_back(r);
            at = end + 2;
        }
        return out;
    }
};

class NasSessions : public ::testing::Test, protected gateway_harness
{
  protected:
    server fr;
    ugwd_service *svc = nullptr;
    ugwd_socket *native = nullptr;

    void SetUp() override
    {
        if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
        if (!radius_test::have_program("freeradius"))
            GTEST_SKIP() << "freeradius is not installed (scripts/setup.sh radius installs it)";
        ASSERT_TRUE(enter_namespaces(
            "ip link set lo up && ip link add d1 type veth peer name p1 && "
            "ip link set d1 addrgenmode none && ip link set p1 addrgenmode none && "
            "ip link set d1 up && ip link set p1 up && ip addr add 10.1.0.1/24 dev d1 && "
            "ip addr add fd00::1/64 dev d1 nodad && "
            "ip link add d2 type veth peer name p2 && ip link set d2 up && ip link set p2 up"));
        ASSERT_TRUE(fr.start()) << radius_test::read_file(fr.dir + "/log/fr.log");
        ASSERT_TRUE(start("nas-session"));
        uint32_t d1 = if_nametoindex("d1");
        ASSERT_EQ(run(port_msg(d1)).size(), 56u);
        for (auto [proto, port] : {std::pair{2u, 4789}, {4u, 0}, {1u, 5246}})
            ASSERT_EQ(run(socket_msg(d1, proto, static_cast<uint16_t>(port))).size(), 64u);
        native = ugwd_ctl_find_socket(ctl, d1, UGWD_TRANSPORT_NATIVE, 5246);
        ASSERT_NE(native, nullptr);
        ASSERT_EQ(add_nas("nas1"), 1312u);
    }

    void TearDown() override { stop(); }

    std::string log_text() const
    {
        std::string all;
        for (auto &l : lines)
            all += l + "\n";
        return all;
    }

    // A NAS whose servers are the FreeRADIUS on 127.0.0.1 (or another
    // address): the reply's length.
    size_t add_nas(const char *name, const char *server_addr = "127.0.0.1", uint32_t type = CTL_ADD_NAS)
    {
        std::vector<uint8_t> m(ctl_msg_catalogue[type].size);
        ugwd_ctl_msg_init(m.data(), type);
        radius_nas_record rec{};
        snprintf(rec.config.radiusAuthClientIdentifier, sizeof(rec.config.radiusAuthClientIdentifier),
                 "%s", name);
        rec.config.radiusClientRequestPorts = 1;
        uint8_t addr[4];
        inet_pton(AF_INET, server_addr, addr);
        auto &a = rec.auth[0];
        a.radiusAuthServerInetAddressType = RADIUS_INET_IPV4;
        memcpy(a.radiusAuthServerInetAddress, addr, 4);
        a.radiusAuthClientServerInetPortNumber = fr.auth_port;
        snprintf(a.radiusAuthServerSharedSecret, RADIUS_SECRET_SIZE, "%s", SECRET);
        auto &c = rec.acct[0];
        c.radiusAccServerInetAddressType = RADIUS_INET_IPV4;
        memcpy(c.radiusAccServerInetAddress, addr, 4);
        c.radiusAccClientServerInetPortNumber = fr.acct_port;
        snprintf(c.radiusAccServerSharedSecret, RADIUS_SECRET_SIZE, "%s", SECRET);
        memcpy(m.data() + 8, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
        return run(m, 4096).size();
    }

    void add_service(const dot11_auth_config &dot11, const std::string &ssid = "wifi")
    {
        ugwd_service_conf c = service_conf(1);
        c.mib.mode = 0x10;
        c.mib.ulmexServiceVNI = 101;
        c.mib.ulmexServiceSSID.length = static_cast<uint8_t>(ssid.size());
        memcpy(c.mib.ulmexServiceSSID.ulmexSSIDValue, ssid.data(), ssid.size());
        snprintf(c.mib.ulmexRadiusNASIdentifier, sizeof(c.mib.ulmexRadiusNASIdentifier), "nas1");
        c.dot11 = dot11;
        ASSERT_TRUE(gateway_harness::add_service(c));
        svc = ugwd_table_get_service(ctl->table, uuid_of(1).data());
        ASSERT_NE(svc, nullptr);
    }

    // Runs the gateway's scheduler until done() holds; false after the bound.
    template <class F> bool pump(F done, int bound_ms = 10000)
    {
        for (uint64_t end = now_ms() + static_cast<uint64_t>(bound_ms); !done();) {
            if (now_ms() > end) return false;
            schedule_run(ctl->sched, 10);
        }
        return true;
    }

    // Waits, serving the gateway, for a detail file to hold n records with
    // every needle.
    bool detail_has(bool acct, std::vector<std::string> needles, size_t n = 1)
    {
        return pump([&] {
            return server::records(acct ? fr.acct() : fr.auth(), needles).size() >= n;
        });
    }

    void divert(const std::vector<uint8_t> &pkt)
    {
        ASSERT_EQ(dp("packet 7 4 0 " + hex(pkt.data(), pkt.size())), "sent 1\n");
        pollfd p{frlc_fd(proc->fernrelay), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        frlc_process(proc->fernrelay);
    }

    ugwd_flow *flow_of(const uint8_t mac[6])
    {
        for (ugwd_flow *f : list_records<&ugwd_flow::link>(&ctl->flows))
            if (!memcmp(f->mac, mac, 6)) return f;
        return nullptr;
    }

    // An Ethernet station's first packet: its flow, connected, its session asking.
    ugwd_flow *connect(const uint8_t mac[6], uint8_t transport = UGWD_TRANSPORT_VXLAN, bool v6 = false)
    {
        divert(tunnel_packet(mac, transport, v6));
        ugwd_flow *f = flow_of(mac);
        // A disconnected flow waits to be unbound while the test looks at it.
        if (f) f->unbind_delay = 3600;
        return f;
    }

    bool authorized(const ugwd_flow *f) { return f->flags & UGWD_FLOW_AUTHORIZED; }

    std::string rules(const ugwd_flow *f)
    {
        return dp("rules " + std::to_string(proc->node_a) + " " + hex(&f->id, 12));
    }

    // radclient sends one request to port 3799 while the gateway is served;
    // its exit status (0: acknowledged).
    int radclient(const std::string &attrs, const char *kind)
    {
        std::string in = fr.dir + "/radclient.in";
        std::ofstream(in) << attrs << "\n";
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("radclient", "radclient", "-f", in.c_str(), "-r", "1", "-t", "2",
                   "127.0.0.1:3799", kind, SECRET, nullptr);
            _exit(127);
        }
        int status = -1;
        pump([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// What an Ethernet flow's requests say of its tunnel, as FreeRADIUS reads
// them; Accept authorizes the flow, and its end is accounted with the
// flow's own reason.
TEST_F(NasSessions, EthernetFlowsDescribeTheirTunnelAndEndWithTheirReason)
{
    add_service(dot11_auth_config{});
    struct {
        const char *name;
        uint8_t transport;
        bool v6;
        std::vector<std::string> attrs;
    } cases[] = {
        {"VXLAN", UGWD_TRANSPORT_VXLAN, false,
         {"NAS-Port-Type = Ethernet", "Tunnel-Medium-Type", "= IPv4",
          "Tunnel-Client-Endpoint:0 = \"10.1.0.2\"", "Tunnel-Server-Endpoint:0 = \"10.1.0.1\""}},
        {"GRE over IPv6", UGWD_TRANSPORT_GRE, true,
         {"NAS-Port-Type = Ethernet", "= IPv6", "Tunnel-Type:0 = GRE",
          "Tunnel-Client-Endpoint:0 = \"fd00::2\"", "Tunnel-Server-Endpoint:0 = \"fd00::1\""}},
    };
    size_t n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        n++;
        ugwd_flow *f = connect(kEth, c.transport, c.v6);
        ASSERT_NE(f, nullptr) << log_text();
        ASSERT_NE(f->session, nullptr);
        ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
        EXPECT_EQ(rules(f), "ip=11 mac=2 url=\n");
        EXPECT_EQ(f->session->authz.bandwidth_up, 8000000u) << "the Accept's, reached through the callback";
        auto want = c.attrs;
        want.push_back("User-Name = \"02-57-A0-00-00-01\"");
        EXPECT_EQ(server::records(fr.auth(), want).size(), 1u) << fr.auth();
        EXPECT_EQ(server::records(fr.auth(), {"Tunnel-Type"}).size(),
                  c.transport == UGWD_TRANSPORT_GRE ? 1u : 0u);
        ASSERT_TRUE(detail_has(true, {"Acct-Status-Type = Start", c.attrs.back()})) << fr.acct();

        // Idle: the liveness check ends it with reason 4.
        ugwd_flow_disconnect(f, 4);
        EXPECT_EQ(f->session, nullptr);
        EXPECT_FALSE(authorized(f));
        EXPECT_TRUE(detail_has(true, {"Acct-Status-Type = Stop", "Acct-Terminate-Cause = Idle-Timeout",
                                      c.attrs.back()}))
            << fr.acct();
        EXPECT_EQ(server::records(fr.acct(), {"Acct-Status-Type = Stop"}).size(), n);
        ugwd_ctl_unbind_flow(f);
        EXPECT_EQ(flow_of(kEth), nullptr);
    }
}

// An RSN station on a 32-byte SSID with fast transition: every 802.11
// attribute, MAC authentication after the 4-way handshake, and the
// station's own leaving accounted as such, deauthorized once.
TEST_F(NasSessions, Dot11StationsDescribeTheirBssAndSuites)
{
    bytes psk = sim::psk_from_passphrase("correct horse", kSsid);
    dot11_auth_config c = sim::psk_config(kBss, kSsid, psk, DOT11_AKM_PSK, false);
    c.dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_FT_PSK;
    c.flags_b |= DOT11_CFG_B_FT_ACTIVATED;
    c.dot11FTMobilityDomainID = 0x1234;
    c.r0kh_id_len = 4;
    memcpy(c.dot11FTR0KeyHolderID, "r0kh", 4);
    add_service(c, kSsid);
    sockaddr_in radio = {};
    radio.sin_family = AF_INET;
    radio.sin_port = htons(5246);
    radio.sin_addr.s_addr = htonl(0x0a010002);
    ugwd_vap *vap = ugwd_service_create_vap(svc, kBss, reinterpret_cast<sockaddr *>(&radio));
    ASSERT_NE(vap, nullptr) << log_text();
    ASSERT_EQ(ugwd_table_insert_vap(ctl->table, vap), 0);
    vap->mib.ulmexFrequencyBand = 4; // 5 GHz, as a flow installation gives it
    ugwd_flow *f = ugwd_ctl_create_flow(ctl, vap, nullptr, kSta);
    ASSERT_NE(f, nullptr);
    f->unbind_delay = 3600;
    ASSERT_EQ(ugwd_ctl_bind_tunnel(f, proc, native), 0);

    sim::station sta{};
    memcpy(sta.mac, kSta, 6);
    memcpy(sta.bss, kBss, 6);
    sta.ssid = kSsid;
    sta.pmk = psk;
    sta.ie = sim::rsn_ie(2);
    auto frame = [&](uint8_t cls, uint8_t encap, const bytes &b) {
        ASSERT_EQ(dp("frame 42 " + std::to_string(f->chain_node) + " " + hex(&f->id, 12) + " " +
                     std::to_string(cls) + " " + std::to_string(encap) + " 0 " +
                     hex(b.data(), b.size())),
                  "sent 1\n");
        pollfd p{frlc_fd(proc->fernrelay), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        frlc_process(proc->fernrelay);
    };
    // The frames the gateway sent the station, once there are n: the
    // stand-in reads them on another socket than its journal requests.
    auto eapol_out = [&](size_t n) {
        std::vector<bytes> out;
        for (uint64_t end = now_ms() + 5000; now_ms() < end; poll(nullptr, 0, 5)) {
            out.clear();
            for (auto &l : dp.journal("msg 42 "))
                if (l.find(" class=1 ") != std::string::npos) {
                    bytes b;
                    std::string h = l.substr(l.find("data=") + 5);
                    for (size_t i = 0; i + 1 < h.size(); i += 2)
                        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
                    out.push_back(b);
                }
            if (out.size() >= n) break;
        }
        return out;
    };
    dp("clear");
    frame(2, FRL_ENCAP_80211, sta.auth_req());
    frame(2, FRL_ENCAP_80211, sta.assoc_req());
    ASSERT_NE(f->session, nullptr) << "created on association\n" << log_text();
    EXPECT_EQ(f->session->station, &f->rsna);
    auto out = eapol_out(1);
    ASSERT_EQ(out.size(), 1u) << log_text();
    frame(3, FRL_ENCAP_ETHER, sta.answer_1of4(out[0]));
    out = eapol_out(2);
    ASSERT_EQ(out.size(), 2u) << log_text();
    frame(3, FRL_ENCAP_ETHER, sta.answer_3of4(out[1]));
    ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
    auto attrs = std::vector<std::string>{
        "NAS-Port-Type = Wireless-802.11", "Called-Station-Id = \"02-B5-00-00-00-01:" + kSsid + "\"",
        "WLAN-RF-Band = ", "WLAN-AKM-Suite = ", "WLAN-Pairwise-Cipher = ", "WLAN-Group-Cipher = ",
        "Mobility-Domain-Id = 4660", "User-Name = \"02-57-A1-00-00-01\""};
    auto got = server::records(fr.auth(), attrs);
    ASSERT_EQ(got.size(), 1u) << fr.auth();
    // The suites as RFC 7268 numbers them: OUI 00-0F-AC, then the type.
    EXPECT_NE(got[0].find("WLAN-AKM-Suite = 1027074"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("WLAN-Pairwise-Cipher = 1027076"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("WLAN-Group-Cipher = 1027076"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("WLAN-RF-Band = 4"), std::string::npos) << got[0];
    ASSERT_TRUE(detail_has(true, {"Acct-Status-Type = Start", "Called-Station-Id"})) << fr.acct();

    // The station leaves with reason 3: its deauthorization and the
    // session's reach each other, the flow is deauthorized once.
    size_t before = logged("Deauthorized flow");
    frame(2, FRL_ENCAP_80211, sta.frame(DOT11_ST_DEAUTH, {3, 0}));
    EXPECT_EQ(f->session, nullptr);
    EXPECT_EQ(logged("Deauthorized flow") - before, 1u) << log_text();
    EXPECT_EQ(rules(f), "ip=2 mac=0 url=\n");
    // The station's reason 3 (it left) ends the session: Lost-Carrier, once.
    EXPECT_TRUE(detail_has(true, {"Acct-Status-Type = Stop", "Acct-Terminate-Cause = Lost-Carrier",
                                  "Called-Station-Id"}))
        << fr.acct();
    EXPECT_EQ(server::records(fr.acct(), {"Acct-Status-Type = Stop"}).size(), 1u) << fr.acct();
    ugwd_flow_deauthorize(f, 8);
    EXPECT_EQ(logged("Deauthorized flow") - before, 1u) << "a deauthorized flow stays as it is";
}

// A flow the data plane cannot take keeps the deny rules and ends its
// session: no accounting starts for a station that is not served.
TEST_F(NasSessions, AFailedAuthorizationFailsClosed)
{
    add_service(dot11_auth_config{});
    dp("fault errno 91 5");
    ugwd_flow *f = connect(kEth);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pump([&] { return logged("Failed to authorize flow") > 0; })) << log_text();
    EXPECT_FALSE(authorized(f));
    EXPECT_EQ(rules(f), "ip=2 mac=0 url=\n");
    EXPECT_EQ(f->session, nullptr) << "the deauthorization disconnected the flow";
    EXPECT_FALSE(f->flags & UGWD_FLOW_CONNECTED);
    EXPECT_EQ(logged("Deauthorized flow"), 1u);
    EXPECT_EQ(logged("sending Accounting-Request"), 0u) << log_text();
}

// The user name the authorization gets: a long one cut at 253, the MAC
// in capitals with dashes when none is given.
TEST_F(NasSessions, UserNamesStopAt253Characters)
{
    add_service(dot11_auth_config{});
    ugwd_flow *f = connect(kEth2);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
    ASSERT_TRUE(detail_has(true, {"Acct-Status-Type = Start"}));
    std::string name(300, 'u');
    // A session's User-Name is the first one it is given; a new session takes it.
    ugwd_flow_disconnect(f, 1);
    ASSERT_EQ(ugwd_nas_create_session(svc->nas, f, nullptr, nullptr, 0), 0);
    ugwd_ctl_associate_flow(f);
    ugwd_flow_authorize(f, name.c_str());
    ASSERT_TRUE(detail_has(false, {"User-Name = \"" + std::string(253, 'u') + "\""})) << fr.auth();
    EXPECT_EQ(server::records(fr.auth(), {std::string(254, 'u')}).size(), 0u);

    // A service with a NAS grants nothing to a flow without a session.
    ugwd_nas_delete_session(f, 1);
    EXPECT_EQ(ugwd_flow_authorize(f, name.c_str()), -1);
    EXPECT_FALSE(authorized(f));
    EXPECT_EQ(logged("No RADIUS session to authorize flow"), 1u);
    // Without a NAS: the flow itself takes at most 253.
    ugwd_nas *nas = svc->nas;
    svc->nas = nullptr;
    EXPECT_EQ(ugwd_flow_authorize(f, name.c_str()), 0);
    EXPECT_EQ(strlen(f->user_name), 253u);
    ugwd_flow_authorize(f, nullptr);
    EXPECT_STREQ(f->user_name, "02-57-A0-00-00-02");
    svc->nas = nas;
}

// The session counts the flow's traffic, knows its addresses (the first
// leased IPv4 one, eight IPv6 ones that are not link-local), and the quota
// record leaves it what its authorization allows.
TEST_F(NasSessions, TrafficAddressesAndQuotaReachTheSession)
{
    add_service(dot11_auth_config{});
    ugwd_flow *f = connect(kEth);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
    ASSERT_TRUE(detail_has(true, {"Acct-Status-Type = Start"}));

    // 300000 octets from the station, 1000 to it.
    std::string id = hex(&f->id, 12);
    ASSERT_EQ(dp("port " + id + " 0 4 1550 10 100 0 300000 1000"), "ok\n");
    ASSERT_EQ(dp("port " + id + " 1 3 1500 10 100 0 300000 1000"), "ok\n");
    ASSERT_EQ(ugwd_ctl_update_flow(f, nullptr), 0);
    EXPECT_EQ(f->session->octets_up_lo, 300000u);
    EXPECT_EQ(f->session->packets_up, 100u);
    ugwd_nas_quota q;
    ugwd_nas_session_quota(f, &q);
    EXPECT_EQ(q.bandwidth_up, 8000000u);
    EXPECT_EQ(q.bandwidth_down, 16000u);
    EXPECT_EQ(q.remaining_up, 700000u);
    EXPECT_EQ(q.remaining_down, 0u) << "no limit down";
    dp("clear");
    ugwd_ctl_frl_quota_reached_cb(proc, 0, &f->id);
    EXPECT_EQ(dp.journal("req 91 ").size(), 1u);
    ugwd_nas_quota none;
    ugwd_flow g{};
    ugwd_nas_session_quota(&g, &none);
    EXPECT_EQ(none.bandwidth_up + none.remaining_up + none.remaining_down, 0u);

    mempool *p4 = ctl->pools[UGWD_POOL_LEASE], *p6 = ctl->pools[UGWD_POOL_LEASE6];
    for (const char *a : {"0.0.0.0", "10.1.0.50", "10.1.0.51"}) {
        auto *l = new (mempool_alloc(p4)) ugwd_lease{};
        inet_pton(AF_INET, a, l->rec.addr);
        list_append(&f->leases, &l->link);
    }
    for (int i = 0; i < 10; i++) {
        auto *l = new (mempool_alloc(p6)) ugwd_lease6{};
        std::string a = i == 0 ? "fe80::1" : i == 1 ? "febf::1" : "fd00::1:" + std::to_string(i);
        inet_pton(AF_INET6, a.c_str(), l->rec.addr);
        l->rec.prefix_len = 64;
        list_append(&f->leases6, &l->link);
    }
    ASSERT_EQ(ugwd_ctl_announce_addresses(f), 0);
    ASSERT_TRUE(detail_has(true, {"Acct-Status-Type = Interim-Update", "Framed-IP-Address = 10.1.0.50"}))
        << fr.acct();
    std::string interim = server::records(fr.acct(), {"Interim-Update"}).at(0);
    EXPECT_EQ(interim.find("10.1.0.51"), std::string::npos);
    EXPECT_EQ(interim.find("fe80::"), std::string::npos);
    EXPECT_EQ(interim.find("febf::"), std::string::npos);
    for (int i = 2; i < 10; i++)
        EXPECT_NE(interim.find("fd00::1:" + std::to_string(i)), std::string::npos) << interim;
    EXPECT_NE(interim.find("Acct-Input-Octets = 300000"), std::string::npos) << interim;
    // The records were never indexed: they go back to their pools here.
    for (ugwd_lease *l : list_records_safe<&ugwd_lease::link>(&f->leases)) {
        list_remove(&l->link);
        mempool_release(p4, l);
    }
    for (ugwd_lease6 *l : list_records_safe<&ugwd_lease6::link>(&f->leases6)) {
        list_remove(&l->link);
        mempool_release(p6, l);
    }
}

// A request without NAS-Identifier finds its NAS by the address it came
// from, when one NAS alone takes requests from there. A CoA reaches the flow
// through the session's authorize callback, a Disconnect through its
// deauthorize callback, and the update callback refreshes the counters the
// Stop reports.
TEST_F(NasSessions, DynamicAuthorizationWithoutNasIdentifierGoesByAddress)
{
    if (!radius_test::have_program("radclient")) GTEST_SKIP() << "radclient is not installed";
    add_service(dot11_auth_config{});
    ugwd_flow *f = connect(kEth);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
    ASSERT_TRUE(detail_has(true, {"Acct-Status-Type = Start"}));
    const std::string station = "Calling-Station-Id = \"02-57-A0-00-00-01\"";

    // Two NASes take requests from 127.0.0.1: the address does not say which.
    ASSERT_EQ(add_nas("nas2", "127.0.0.1"), 1312u);
    EXPECT_EQ(radclient(station, "disconnect"), 1) << "no answer";
    EXPECT_TRUE(authorized(f));
    std::vector<uint8_t> rm(ctl_msg_catalogue[CTL_REMOVE_NAS].size);
    ugwd_ctl_msg_init(rm.data(), CTL_REMOVE_NAS);
    memcpy(rm.data() + 8, "nas2", 4);
    ASSERT_EQ(run(rm, 4096).size(), 1312u);
    ASSERT_EQ(add_nas("nas2", "127.0.0.3"), 1312u);

    EXPECT_EQ(radclient(station + ",\nWISPr-Bandwidth-Max-Up = 1000", "coa"), 0) << log_text();
    EXPECT_EQ(f->session->authz.bandwidth_up, 1000u);
    EXPECT_EQ(logged("Authorized flow"), 2u) << "the CoA re-authorized it";
    EXPECT_TRUE(authorized(f));

    std::string id = hex(&f->id, 12);
    ASSERT_EQ(dp("port " + id + " 0 4 1550 10 7 0 5000 1000"), "ok\n");
    ASSERT_EQ(dp("port " + id + " 1 3 1500 10 7 0 5000 1000"), "ok\n");
    EXPECT_EQ(radclient(station, "disconnect"), 0) << log_text();
    EXPECT_FALSE(authorized(f));
    EXPECT_EQ(f->session, nullptr);
    EXPECT_EQ(rules(f), "ip=2 mac=0 url=\n");
    EXPECT_TRUE(detail_has(true, {"Acct-Status-Type = Stop", "Acct-Terminate-Cause = Admin-Reset",
                                  "Acct-Input-Octets = 5000"}))
        << fr.acct();
}

// Removing a NAS ends the sessions of its flows, one authorized and one
// whose Access-Request is still out, before its client goes: the flows keep
// no pointer into it, and the timers of the request run into nothing.
TEST_F(NasSessions, RemovingANasEndsItsFlowsSessionsFirst)
{
    add_service(dot11_auth_config{});
    ugwd_flow *f = connect(kEth);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
    ASSERT_TRUE(detail_has(true, {"Acct-Status-Type = Start"}));
    ugwd_flow *g = connect(kEth2);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->session, nullptr);
    ASSERT_NE(g->session->request, nullptr) << "its Access-Request is out";

    std::vector<uint8_t> rm(ctl_msg_catalogue[CTL_REMOVE_NAS].size);
    ugwd_ctl_msg_init(rm.data(), CTL_REMOVE_NAS);
    memcpy(rm.data() + 8, "nas1", 4);
    ASSERT_EQ(run(rm, 4096).size(), 1312u);
    EXPECT_EQ(f->session, nullptr);
    EXPECT_EQ(g->session, nullptr);
    EXPECT_EQ(svc->nas, nullptr);
    EXPECT_FALSE(authorized(f)) << "what authorized it is gone";
    // The answer to the request and any timer of the client find nothing.
    pump([] { return false; }, 300);
    EXPECT_EQ(g->session, nullptr);
}

// A station has one session per NAS: a flow that opens one for a station
// whose session another flow still holds ends that one first, and the
// other flow loses what it authorized.
TEST_F(NasSessions, AStationHasOneSessionWhereverItIs)
{
    add_service(dot11_auth_config{});
    ugwd_flow *f = connect(kEth);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
    // The station behind another tunnel peer.
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4789);
    peer.sin_addr.s_addr = htonl(0x0a010003);
    ugwd_tunnel *tn = ugwd_service_create_tunnel(svc, UGWD_TRANSPORT_VXLAN, reinterpret_cast<sockaddr *>(&peer));
    ASSERT_NE(tn, nullptr);
    ASSERT_EQ(ugwd_table_insert_tunnel(ctl->table, tn), 0);
    ugwd_flow *g = ugwd_ctl_create_flow(ctl, nullptr, tn, kEth);
    ASSERT_NE(g, nullptr) << log_text();
    ASSERT_EQ(ugwd_nas_create_session(svc->nas, g, nullptr, nullptr, 0), 0) << log_text();
    EXPECT_EQ(f->session, nullptr);
    EXPECT_FALSE(authorized(f));
    ASSERT_NE(g->session, nullptr);
    EXPECT_EQ(radius_db_get_user_data(g->session), g);
    EXPECT_TRUE(detail_has(true, {"Acct-Status-Type = Stop", "Acct-Terminate-Cause = User-Request"}))
        << fr.acct();
    ugwd_ctl_unbind_flow(g);
}

// A Modify-NAS the client refuses closes the request ports it opened for it.
TEST_F(NasSessions, ARefusedModifyClosesThePortsItOpened)
{
    auto udp_sockets = [] {
        std::string all = radius_test::read_file("/proc/net/udp") + radius_test::read_file("/proc/net/udp6");
        return std::count(all.begin(), all.end(), '\n');
    };
    size_t before = udp_sockets();
    std::vector<uint8_t> m(ctl_msg_catalogue[CTL_MODIFY_NAS].size);
    ugwd_ctl_msg_init(m.data(), CTL_MODIFY_NAS);
    radius_nas_record rec{};
    snprintf(rec.config.radiusAuthClientIdentifier, sizeof(rec.config.radiusAuthClientIdentifier),
             "nas1");
    // More request ports than a client numbers: opened, then refused.
    rec.config.radiusClientRequestPorts = 300;
    memcpy(m.data() + 8, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
    auto r = run(m, 4096);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(ctl_get32(r.data(), 4), static_cast<uint32_t>(EINVAL));
    EXPECT_EQ(ugwd_nas_port_count(ugwd_nas_lookup(ctl->nas, "nas1")), 1u);
    EXPECT_EQ(udp_sockets(), before) << "no socket of the refused ports is left";
    EXPECT_EQ(logged("Added RADIUS UDP port #300 for NAS nas1"), 1u) << "they were opened\n" << log_text();
}

// A DHCPOFFER from 10.1.0.1 to the station, UDP checksum left out.
std::vector<uint8_t> dhcp_offer(const uint8_t mac[6])
{
    std::vector<uint8_t> m(240, 0);
    m[0] = 2, m[1] = 1, m[2] = 6;
    m[16] = 10, m[17] = 1, m[18] = 0, m[19] = 60;
    memcpy(&m[28], mac, 6);
    m[236] = 0x63, m[237] = 0x82, m[238] = 0x53, m[239] = 0x63;
    m.insert(m.end(), {53, 1, 2, 1, 4, 255, 255, 255, 0, 255});
    std::vector<uint8_t> f(14 + 28);
    memcpy(&f[0], mac, 6);
    f[6] = 0x02, f[11] = 0x01;
    f[12] = 0x08;
    uint8_t *ip = &f[14];
    ip[0] = 0x45, ip[8] = 64, ip[9] = 17;
    size_t total = 28 + m.size();
    ip[2] = uint8_t(total >> 8), ip[3] = uint8_t(total);
    ip[12] = 10, ip[13] = 1, ip[15] = 1;
    ip[16] = ip[17] = ip[18] = ip[19] = 255;
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8), ip[11] = uint8_t(~sum);
    ip[21] = 67, ip[23] = 68;
    ip[24] = uint8_t((8 + m.size()) >> 8), ip[25] = uint8_t(8 + m.size());
    f.insert(f.end(), m.begin(), m.end());
    return f;
}

// What the server grants beyond limits reaches the station: the redirect
// host, resolved, becomes a permit rule and the URL the data plane's; the session's
// captive portal goes into the DHCP replies snooped for it.
TEST_F(NasSessions, RedirectAndCaptivePortalOfARealSession)
{
    add_service(dot11_auth_config{});
    ugwd_flow *f = connect(kEth3);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(pump([&] { return authorized(f); })) << log_text();
    // The host resolves off the loop; its permit comes with the answer.
    const std::string want = "ip=12 mac=2 url=http://127.0.0.1:8080/login\n";
    EXPECT_TRUE(pump([&] { return rules(f) == want; })) << rules(f);

    auto offer = dhcp_offer(kEth3);
    packet *p = packet_from_bytes(ctl->packet_pool, offer.data(), offer.size());
    ASSERT_NE(p, nullptr);
    ugwd_snoop_set_class(p, UGWD_SNOOP_TO_STATION);
    ugwd_service_input_snoop(nullptr, f->tunnel, f, p);
    std::string text(p->length, '\0');
    packet_access(p, 0, p->length, text.data(), PACKET_ACCESS_READ);
    packet_release(p);
    const std::string portal = "http://portal.example/";
    size_t at = text.find(portal);
    ASSERT_NE(at, std::string::npos) << "option 114 carries the portal";
    EXPECT_EQ(static_cast<uint8_t>(text[at - 2]), 114);
    EXPECT_EQ(static_cast<uint8_t>(text[at - 1]), portal.size());
}

} // namespace
