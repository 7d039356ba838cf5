// MAC-authenticated Ethernet flows against real peers, in a network namespace
// of the test's own (port 3799 is free there): stations behind a kernel VXLAN
// tunnel and the stand-in's bridge, FreeRADIUS as the authentication and
// accounting server (its detail files are the oracle of what we sent),
// radclient as the dynamic-authorization client, dnsmasq and udhcpc for the
// leases. What an Access-Accept grants is read back from the stand-in's model.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/schedule.h"
#include "gateway/fernrelayd_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_nas.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "radius/radius_peer.h"
#include "tests/integration/dhcp_peer.h"
#include "tests/integration/gateway_harness.h"

namespace
{

using namespace standin_fixture;
using radius_test::freeradius;

constexpr const char *SECRET = "e2e-secret";
constexpr const char *NAS = "nas1";
// The kernel's station, and stations whose packets the test builds itself.
const uint8_t KERNEL_STA[6] = {0x02, 0x57, 0xd4, 0, 0, 1};
const uint8_t STA_B[6] = {0x02, 0x57, 0xd4, 0, 0, 2};
const uint8_t STA_C[6] = {0x02, 0x57, 0xd4, 0, 0, 3};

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

// The station's MAC as RADIUS carries it (Calling-Station-Id, User-Name).
std::string dashed(const uint8_t *mac)
{
    char t[18];
    snprintf(t, sizeof(t), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return t;
}

// A VXLAN packet (VNI 101, from 10.1.0.2) with a station's ARP request, from
// the outer IP header on: what the bridge diverts for a station it has no
// flow of.
std::vector<uint8_t> vxlan_packet(const uint8_t *mac)
{
    std::vector<uint8_t> inner = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    inner.insert(inner.end(), mac, mac + 6);
    inner.insert(inner.end(), {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1});
    inner.insert(inner.end(), mac, mac + 6);
    inner.insert(inner.end(), {10, 200, 0, 50, 0, 0, 0, 0, 0, 0, 10, 200, 0, 1});
    size_t udp = 8 + 8 + inner.size(), total = 20 + udp;
    std::vector<uint8_t> p = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, 17, 0,
                              0,    10, 1, 0, 2, 10, 1, 0, 1,
                              0x30, 0x39, 0x12, 0xb5, uint8_t(udp >> 8), uint8_t(udp), 0, 0,
                              0x08, 0, 0, 0, 0, 0, 101, 0};
    p.insert(p.end(), inner.begin(), inner.end());
    return p;
}

// A users file: the kernel's station granted what `reply` says, the others
// refused.
std::string users(const std::string &reply)
{
    return "\"" + dashed(KERNEL_STA) + "\" Auth-Type := Accept\n" + reply + "\"" +
           dashed(STA_B) + "\" Auth-Type := Accept\n\tWISPr-Bandwidth-Max-Up = 1000\n" +
           "DEFAULT Auth-Type := Reject\n";
}

class RadiusFlows : public ::testing::Test, protected gateway_harness
{
  protected:
    std::string ns;
    freeradius fr;
    dhcp_peer::dnsmasq dnsmasq;
    ugwd_service *svc = nullptr;

    // The network of dhcp_peer's station, FreeRADIUS on its loopback, the
    // gateway with one VXLAN socket and a service whose flows authenticate
    // through NAS nas1 (idle period: seconds of silence before a flow is
    // disconnected).
    void begin(const std::string &reply, uint16_t idle_period = 600)
    {
        if (std::string why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
        for (const char *tool : {"freeradius", "radclient", "dnsmasq", "busybox", "ethtool"})
            if (!radius_test::have_program(tool)) GTEST_SKIP() << "needs " << tool;
        ns = "ugw-rf-" + std::to_string(getpid());
        ASSERT_TRUE(enter_namespaces(
            dhcp_peer::station_network(ns, "02:57:d4:00:00:01") + " && ip netns exec " + ns +
            " sysctl -qw net.ipv6.conf.st.disable_ipv6=1 && ip -n " + ns + " link set st up"));
        fr.dictionary = radius_test::ULMEX_DICTIONARY;
        fr.detail = true;
        fr.auth_detail = true;
        ASSERT_TRUE(fr.start(SECRET, users(reply))) << fr.log();
        ASSERT_TRUE(start("radius-flows", "bridge d1 d2"));
        uint32_t d1 = if_nametoindex("d1");
        ASSERT_EQ(run(port_msg(d1)).size(), 56u);
        ASSERT_EQ(run(socket_msg(d1, 2, 4789)).size(), 64u);
        ASSERT_EQ(run(nas_msg(CTL_ADD_NAS, 2)).size(), 1312u) << log_text();
        ugwd_service_conf c = service_conf(1);
        c.mib.mode = 0x10;
        snprintf(c.mib.ulmexRadiusNASIdentifier, sizeof(c.mib.ulmexRadiusNASIdentifier), "%s", NAS);
        c.dot11.dot11BssMaxIdlePeriod = idle_period;
        ASSERT_TRUE(add_service(c));
        svc = ugwd_table_get_service(ctl->table, uuid_of(1).data());
        ASSERT_NE(svc, nullptr);
    }

    void TearDown() override
    {
        dnsmasq.stop();
        fr.stop();
        stop();
        if (!ns.empty()) sh("ip netns del " + ns);
    }

    // Add-NAS or Modify-NAS of nas1: FreeRADIUS for authentication and
    // accounting, with the given number of request ports.
    std::vector<uint8_t> nas_msg(uint32_t type, unsigned ports)
    {
        std::vector<uint8_t> m(ctl_msg_catalogue[type].size);
        ugwd_ctl_msg_init(m.data(), type);
        radius_nas_record rec = fr.nas_record(NAS, ports, SECRET);
        memcpy(m.data() + 8, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
        return m;
    }

    std::string log_text() const
    {
        std::string all;
        for (auto &l : lines)
            all += l + "\n";
        return all;
    }
    std::string context()
    {
        return dp("bridge state") + log_text() + fr.log() + fr.auth_requests() + fr.accounting() +
               read_file(dir + "/client.log");
    }
    static std::string read_file(const std::string &path) { return radius_test::read_file(path); }

    template <class F> bool pump(F done, int bound_ms = 20000)
    {
        for (uint64_t end = now_ms() + static_cast<uint64_t>(bound_ms); !done();) {
            if (now_ms() > end) return false;
            schedule_run(ctl->sched, 20);
        }
        return true;
    }
    // Runs a command to its end while the gateway serves: its exit status.
    int run_child(const std::string &cmd, int bound_ms = 30000)
    {
        pid_t pid = dhcp_peer::spawn_shell(cmd + " >>" + dir + "/client.log 2>&1");
        int st = -1;
        if (!pump([&] { return waitpid(pid, &st, WNOHANG) == pid; }, bound_ms)) {
            dhcp_peer::reap(pid);
            return -1;
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // radclient KIND to the gateway's port 3799: exit 0 on an ACK, 1 on a NAK
    // or no answer; its output (the reply's attributes) in out.
    int radclient(const std::string &kind, const std::string &attrs, std::string *out)
    {
        std::ofstream(dir + "/radclient.in") << attrs;
        std::string log = dir + "/radclient.out";
        unlink(log.c_str());
        pid_t pid = dhcp_peer::spawn_shell("radclient -x -r 1 -t 2 -d " + fr.dir + " 127.0.0.1:3799 " +
                                           kind + " " + SECRET + " <" + dir + "/radclient.in >" +
                                           log + " 2>&1");
        int st = -1;
        if (!pump([&] { return waitpid(pid, &st, WNOHANG) == pid; })) dhcp_peer::reap(pid);
        *out = read_file(log);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    ugwd_flow *flow_of(const uint8_t *mac)
    {
        for (ugwd_flow *f : list_records<&ugwd_flow::link>(&ctl->flows))
            if (!memcmp(f->mac, mac, 6)) return f;
        return nullptr;
    }
    // A crafted station's first packet, as the bridge would divert it.
    void divert(const uint8_t *mac)
    {
        auto p = vxlan_packet(mac);
        EXPECT_EQ(dp("packet " + std::to_string(if_nametoindex("d1")) + " 4 0 " +
                      hex(p.data(), p.size())),
                  "sent 1\n");
    }
    ugwd_flow *connect(const uint8_t *mac)
    {
        divert(mac);
        EXPECT_TRUE(pump([&] { return flow_of(mac) && flow_of(mac)->bound; })) << log_text();
        return flow_of(mac);
    }
    std::string fid(const ugwd_flow *f) { return hex(&f->id, 12); }
    // The id of a station's flow in the tunnel from 10.1.0.2, which the
    // stand-in's model keeps settings under after the flow is gone.
    static std::string fid(const uint8_t *mac) { return "02020a010002" + hex(mac, 6); }
    std::string iprules(const ugwd_flow *f)
    {
        return dp("iprules " + std::to_string(f->rule_node) + " " + fid(f));
    }
    std::string limits(const ugwd_flow *f)
    {
        return dp("limits " + std::to_string(f->limit_node) + " " + fid(f));
    }
    // Deny rules sent to the data plane so far (a deauthorization's pair).
    size_t deny_pairs() { return dp.journal("req 97 ").size() - allow_lists(); }
    size_t allow_lists()
    {
        size_t n = 0;
        for (auto &l : dp.journal("req 97 "))
            n += l.find(" count=2") == std::string::npos;
        return n;
    }
    bool authorized(const ugwd_flow *f) { return f && (f->flags & UGWD_FLOW_AUTHORIZED); }
    // Access-Requests FreeRADIUS logged for the station, and accounting
    // records of one kind ("Start", "Stop", "Interim-Update").
    size_t requests_of(const uint8_t *mac)
    {
        return count(fr.auth_requests(), "Calling-Station-Id = \"" + dashed(mac) + "\"");
    }
    // A detail record's line of the attribute (tag or none) with the value.
    static bool has_attr(const std::string &rec, const std::string &name, const std::string &value)
    {
        std::istringstream in(rec);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("\t" + name, 0) == 0 && (l[name.size() + 1] == ' ' || l[name.size() + 1] == ':') &&
                l.find(" = " + value) != std::string::npos)
                return true;
        return false;
    }
    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++)
            n++;
        return n;
    }
    // The detail records (blank-line separated) that mention all the texts.
    std::vector<std::string> records(const std::string &text, std::vector<std::string> all)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string rec, l;
        auto flush = [&] {
            bool ok = !rec.empty();
            for (auto &w : all)
                ok = ok && rec.find(w) != std::string::npos;
            if (ok) out.push_back(rec);
            rec.clear();
        };
        while (std::getline(in, l)) {
            if (l.empty()) flush();
            else rec += l + "\n";
        }
        flush();
        return out;
    }
    std::vector<std::string> accounting(const uint8_t *mac, const std::string &status)
    {
        return records(fr.accounting(), {"Acct-Status-Type = " + status,
                                         "Calling-Station-Id = \"" + dashed(mac) + "\""});
    }
};

const std::string GRANT = "\tTunnel-Type:1 = VLAN,\n"
                          "\tTunnel-Medium-Type:1 = IEEE-802,\n"
                          "\tTunnel-Private-Group-Id:1 = \"42\",\n"
                          "\tWISPr-Bandwidth-Max-Up = 8000000,\n"
                          "\tWISPr-Bandwidth-Max-Down = 16000000,\n"
                          "\tUlmex-Max-Volume-Up = 50000000,\n"
                          "\tUlmex-Max-Volume-Down = 60000000,\n"
                          "\tUlmex-Redirection-URL = \"http://localhost:8080/login\",\n"
                          "\tNAS-Filter-Rule = \"permit in ip from any to 10.9.0.0/16\",\n"
                          "\tAcct-Interim-Interval = 600\n";

// The kernel's station: its first packet brings an Access-Request with the
// tunnel's attributes; the Accept's VLAN, limits, redirect and rules reach
// the data plane; its lease brings an Interim-Update with the address;
// Quota-Reached sends what is left; idle, it is disconnected and accounted.
// A station FreeRADIUS refuses gets the deny rules.
TEST_F(RadiusFlows, MacAuthenticationGrantsAccountsAndRefuses)
{
    begin(GRANT, 8);
    if (HasFatalFailure() || IsSkipped()) return;
    // The station's first packet; its lease comes once it is authorized.
    ugwd_flow *f = connect(KERNEL_STA);
    ASSERT_TRUE(f) << context();
    ASSERT_TRUE(pump([&] { return authorized(f); })) << context();

    // What the Access-Request carried, as FreeRADIUS logged it.
    auto req = records(fr.auth_requests(), {"Calling-Station-Id = \"" + dashed(KERNEL_STA) + "\""});
    ASSERT_EQ(req.size(), 1u) << fr.auth_requests();
    // Tagged attributes print with or without their tag.
    struct {
        const char *name, *value;
    } sent[] = {{"NAS-Identifier", "\"nas1\""},
                {"User-Name", "\"02-57-D4-00-00-01\""},
                {"Service-Type", "Call-Check"},
                {"NAS-Port-Type", "Ethernet"},
                {"Tunnel-Medium-Type", "IPv4"},
                {"Tunnel-Client-Endpoint", "\"10.1.0.2\""},
                {"Tunnel-Server-Endpoint", "\"10.1.0.1\""},
                {"Acct-Session-Id", "\""},
                {"Message-Authenticator", "0x"}};
    for (auto &a : sent)
        EXPECT_TRUE(has_attr(req[0], a.name, a.value)) << a.name << "\n" << req[0];
    EXPECT_EQ(req[0].find("Tunnel-Type"), std::string::npos) << "VXLAN is no GRE tunnel";

    // What the Accept granted, in the data plane.
    EXPECT_NE(dp("flow " + fid(f)).find(" vlan=42\n"), std::string::npos);
    EXPECT_EQ(limits(f), "up=8000000/250000/50000000 down=16000000/500000/60000000\n");
    // The redirect host is resolved off the loop: its permits follow.
    EXPECT_TRUE(pump([&] { return iprules(f).find("127.0.0.1") != std::string::npos; }))
        << iprules(f);
    std::string rules = iprules(f);
    std::vector<std::string> lines_of;
    std::istringstream in(rules);
    for (std::string l; std::getline(in, l);)
        lines_of.push_back(l);
    ASSERT_GE(lines_of.size(), 13u) << rules;
    // The built-in rules, a permit per address of the redirect host, the own rule.
    EXPECT_NE(lines_of[11].find("127.0.0.1"), std::string::npos) << rules;
    EXPECT_NE(lines_of[11].find("8080"), std::string::npos) << rules;
    EXPECT_NE(lines_of.back().find("10.9.0.0/16"), std::string::npos) << rules;
    EXPECT_NE(dp("rules " + std::to_string(f->rule_node) + " " + fid(f)).find(
                  "url=http://localhost:8080/login"),
              std::string::npos);

    // Accounting: Start with the id the Access-Request presented, then the
    // lease's address in an Interim-Update.
    ASSERT_TRUE(pump([&] { return accounting(KERNEL_STA, "Start").size() == 1; })) << context();
    std::string id = req[0].substr(req[0].find("Acct-Session-Id = ") + 18, 10);
    EXPECT_NE(accounting(KERNEL_STA, "Start")[0].find("Acct-Session-Id = " + id), std::string::npos);
    dnsmasq.start(dir, "p2", "10.200.0.100,10.200.0.150,255.255.255.0,600");
    ASSERT_TRUE(pump([&] { return dnsmasq.bound() > 0; }, 10000)) << "dnsmasq did not start";
    ASSERT_EQ(run_child("ip netns exec " + ns + " " + dhcp_peer::udhcpc(dir, "st")), 0)
        << context();
    std::string addr = dnsmasq.granted("02:57:d4:00:00:01");
    ASSERT_NE(addr, "") << context();
    ASSERT_TRUE(pump([&] {
        return !records(fr.accounting(), {"Interim-Update", "Framed-IP-Address = " + addr}).empty();
    })) << context();

    // Quota-Reached after 1,000,000 octets up and 2,000,000 down: the
    // remaining volumes, the rates unchanged.
    ASSERT_EQ(dp("port " + fid(f) + " 0 4 1500 1000 1000 0 1000000 2000000"), "ok\n");
    ASSERT_EQ(dp("port " + fid(f) + " 1 3 1450 1000 1000 0 950000 1950000"), "ok\n");
    std::vector<uint8_t> quota(FRL_MSG_HDR_SIZE + 16, 0);
    frl_store32(quota.data(), FRL_MSG_QUOTA_REACHED);
    frl_store32(quota.data() + 8, f->chain_node);
    memcpy(quota.data() + 12, &f->id, 12);
    std::string before = limits(f);
    ASSERT_EQ(dp("notify " + hex(quota.data(), quota.size())), "sent 1\n");
    ASSERT_TRUE(pump([&] { return limits(f) != before; })) << context();
    unsigned r[6];
    ASSERT_EQ(sscanf(limits(f).c_str(), "up=%u/%u/%u down=%u/%u/%u", &r[0], &r[1], &r[2], &r[3],
                     &r[4], &r[5]),
              6);
    EXPECT_EQ(r[0], 8000000u);
    EXPECT_EQ(r[1], 250000u);
    // Less what came before the authorization: a few hundred octets.
    EXPECT_GE(r[2], 49000000u);
    EXPECT_LT(r[2], 49010000u);
    EXPECT_EQ(r[3], 16000000u);
    EXPECT_LT(r[5], 58100000u);
    EXPECT_GT(r[5], 57000000u);

    // Silent for the idle period (its device down, so that it answers no
    // probe): disconnected, Stop with Idle-Timeout.
    ASSERT_EQ(sh("ip -n " + ns + " link set st down"), 0);
    ASSERT_TRUE(pump([&] { return accounting(KERNEL_STA, "Stop").size() == 1; }, 30000))
        << context();
    auto stop = accounting(KERNEL_STA, "Stop")[0];
    EXPECT_NE(stop.find("Acct-Terminate-Cause = Idle-Timeout"), std::string::npos) << stop;
    EXPECT_NE(stop.find("Acct-Session-Id = " + id), std::string::npos) << stop;
    EXPECT_NE(stop.find("Acct-Input-Octets = "), std::string::npos) << stop;

    // Refused: the deny rules, no accounting; the flow, deauthorized and
    // disconnected, goes at once (flows made by packets wait no longer).
    ASSERT_EQ(dp("clear"), "ok\n"); // the station's frames made the journal long
    divert(STA_C);
    ASSERT_TRUE(pump([&] { return requests_of(STA_C) == 1 && dp("flow " + fid(STA_C)).rfind("error", 0) == 0; }))
        << dp("journal") << context();
    // The last IP rules the flow got were the deny pair; never the 11
    // built-in rules of an authorization (sent as 7 and 4).
    auto ip = dp.journal("req 97 ");
    ASSERT_FALSE(ip.empty());
    EXPECT_NE(ip.back().find(" count=2"), std::string::npos) << dp("journal");
    for (auto &l : ip)
        EXPECT_EQ(l.find("op=1 count=4"), std::string::npos) << l;
    EXPECT_EQ(logged("Deauthorized flow [0] for client 02:57:d4:00:00:03"), 1u);
    EXPECT_EQ(dp("limits 0 " + fid(STA_C)), "none\n");
    EXPECT_TRUE(accounting(STA_C, "Start").empty());
    EXPECT_EQ(logged("Authorized flow [0] for client 02:57:d4:00:00:03"), 0u);
}

// Dynamic authorization from radclient to port 3799: a CoA changes the
// rates, Authorize-Only brings an Access-Request, a Disconnect ends the
// session with its Stop; one during an Access-Request ends that attempt; a
// request for an unknown NAS is logged and dropped.
TEST_F(RadiusFlows, DynamicAuthorizationFromRadclient)
{
    begin(GRANT);
    if (HasFatalFailure() || IsSkipped()) return;
    ugwd_flow *f = connect(KERNEL_STA);
    ASSERT_TRUE(f);
    ASSERT_TRUE(pump([&] { return authorized(f) && accounting(KERNEL_STA, "Start").size() == 1; }))
        << context();
    const std::string who = "NAS-Identifier = \"nas1\"\nCalling-Station-Id = \"" +
                            dashed(KERNEL_STA) + "\"\n";
    std::string out;

    EXPECT_EQ(radclient("coa", who + "WISPr-Bandwidth-Max-Up = 5000\n", &out), 0) << out
                                                                                  << context();
    EXPECT_TRUE(pump([&] { return limits(f).rfind("up=5000/156/", 0) == 0; })) << limits(f);

    size_t asked = requests_of(KERNEL_STA);
    EXPECT_EQ(radclient("coa", who + "Service-Type = Authorize-Only\nState = 0x01\n", &out), 1)
        << out;
    EXPECT_NE(out.find("Error-Cause = Request-Initiated"), std::string::npos) << out;
    ASSERT_TRUE(pump([&] { return requests_of(KERNEL_STA) == asked + 1; })) << context();
    EXPECT_EQ(records(fr.auth_requests(), {dashed(KERNEL_STA), "Service-Type = Authorize-Only"})
                  .size(),
              1u)
        << fr.auth_requests();
    // Without State the request is refused.
    EXPECT_EQ(radclient("coa", who + "Service-Type = Authorize-Only\n", &out), 1) << out;
    EXPECT_NE(out.find("Error-Cause = Missing-Attribute"), std::string::npos) << out;

    ASSERT_TRUE(pump([&] { return authorized(f); }));
    size_t denies = deny_pairs();
    EXPECT_EQ(radclient("disconnect", who, &out), 0) << out << context();
    // Deauthorized with the deny rules, the flow goes.
    EXPECT_TRUE(pump([&] { return !flow_of(KERNEL_STA); })) << log_text();
    EXPECT_EQ(deny_pairs(), denies + 1) << dp("journal");
    EXPECT_EQ(logged("Deauthorized flow [0] for client 02:57:d4:00:00:01"), 1u);
    ASSERT_TRUE(pump([&] {
        return !records(fr.accounting(), {dashed(KERNEL_STA), "Stop", "Admin-Reset"}).empty();
    })) << fr.accounting();

    // FreeRADIUS holds its answer: the Disconnect ends the attempt, and the
    // late Accept grants nothing.
    ASSERT_EQ(kill(fr.pid, SIGSTOP), 0);
    ugwd_flow *g = connect(STA_B);
    ASSERT_TRUE(g);
    ASSERT_TRUE(pump([&] { return g->session != nullptr; })) << log_text();
    std::string b = "NAS-Identifier = \"nas1\"\nCalling-Station-Id = \"" + dashed(STA_B) + "\"\n";
    denies = deny_pairs();
    int st = radclient("disconnect", b, &out);
    kill(fr.pid, SIGCONT);
    EXPECT_EQ(st, 0) << out << log_text();
    EXPECT_TRUE(pump([&] { return !flow_of(STA_B); })) << log_text();
    EXPECT_EQ(deny_pairs(), denies + 1);
    pump([&] { return requests_of(STA_B) >= 1; });
    // Long enough for the late Accept to be read and refused.
    uint64_t until = now_ms() + 1500;
    pump([&] { return now_ms() > until; });
    EXPECT_EQ(logged("Authorized flow [0] for client 02:57:d4:00:00:02"), 0u) << log_text();
    EXPECT_TRUE(accounting(STA_B, "Start").empty());
    // The Disconnect and the flow's deauthorization are one end: each
    // accounting session that started stops once.
    auto starts = accounting(KERNEL_STA, "Start");
    EXPECT_EQ(accounting(KERNEL_STA, "Stop").size(), starts.size()) << fr.accounting();
    for (const std::string &r : starts) {
        std::string id = r.substr(r.find("Acct-Session-Id = ") + 18, 10);
        EXPECT_EQ(records(fr.accounting(), {"Acct-Status-Type = Stop", "Acct-Session-Id = " + id})
                      .size(),
                  1u)
            << id << fr.accounting();
    }

    // An unknown NAS: no answer.
    EXPECT_EQ(radclient("disconnect",
                        "NAS-Identifier = \"nas9\"\nCalling-Station-Id = \"" + dashed(KERNEL_STA) +
                            "\"\n",
                        &out),
              1)
        << out;
    EXPECT_EQ(logged("to unknown NAS nas9"), 1u) << log_text();
    EXPECT_EQ(logged("Discarding RADIUS request from 127.0.0.1"), 1u) << log_text();
}

// The Accept of a captive portal: dnsmasq's reply to udhcpc leaves the
// gateway with the portal's option 114, and the redirect host's addresses
// become permits.
TEST_F(RadiusFlows, CaptivePortalOptionReachesTheClientAndRedirectHostIsResolved)
{
    begin("\tUlmex-Captive-Portal = \"http://portal.test/api\",\n"
          "\tUlmex-Redirection-URL = \"http://localhost:8081/\"\n");
    if (HasFatalFailure() || IsSkipped()) return;
    dnsmasq.start(dir, "p2", "10.200.0.100,10.200.0.150,255.255.255.0,600");
    ASSERT_TRUE(pump([&] { return dnsmasq.bound() > 0; }, 10000)) << "dnsmasq did not start";
    // The script keeps what udhcpc was given.
    std::ofstream(dir + "/env.sh") << "#!/bin/sh\nenv >> " << dir << "/env.txt\nexit 0\n";
    chmod((dir + "/env.sh").c_str(), 0755);
    ugwd_flow *f = connect(KERNEL_STA);
    ASSERT_TRUE(f) << context();
    ASSERT_TRUE(pump([&] { return authorized(f); })) << context();
    ASSERT_EQ(run_child("ip netns exec " + ns + " busybox udhcpc -i st -n -q -t 5 -T 2 -O 114 -s " +
                        dir + "/env.sh"),
              0)
        << context();
    std::string env = read_file(dir + "/env.txt");
    // busybox names the option it does not know by number, in hex.
    std::string lower = env;
    for (char &ch : lower)
        ch = static_cast<char>(tolower(ch));
    EXPECT_TRUE(env.find("http://portal.test/api") != std::string::npos ||
                lower.find(hex("http://portal.test/api", 22)) != std::string::npos)
        << env << context();
    EXPECT_EQ(count(dnsmasq.log(), "portal.test"), 0u) << "the server itself sent no portal";
    EXPECT_TRUE(pump([&] { return iprules(f).find("127.0.0.1") != std::string::npos; }))
        << iprules(f);
    EXPECT_NE(iprules(f).find("8081"), std::string::npos) << iprules(f);
}

// Requests in flight when the NAS changes or goes (ASan watches): the
// sessions end with their flows, nothing keeps the NAS, and a station that
// comes afterwards is served without one.
TEST_F(RadiusFlows, ModifyAndRemoveNasWithRequestsInFlight)
{
    begin(GRANT);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(kill(fr.pid, SIGSTOP), 0);
    ugwd_flow *a = connect(KERNEL_STA);
    ASSERT_TRUE(a && a->session) << log_text();
    // Fewer ports: the request went out on one that may close.
    ASSERT_EQ(run(nas_msg(CTL_MODIFY_NAS, 1)).size(), 1312u) << log_text();
    ugwd_flow *b = connect(STA_B);
    ASSERT_TRUE(b && b->session) << log_text();
    uint64_t until = now_ms() + 300;
    pump([&] { return now_ms() > until; });
    std::vector<uint8_t> rm(ctl_msg_catalogue[CTL_REMOVE_NAS].size);
    ugwd_ctl_msg_init(rm.data(), CTL_REMOVE_NAS);
    snprintf(reinterpret_cast<char *>(rm.data() + 8), 254, "%s", NAS);
    ASSERT_EQ(run(rm).size(), 1312u) << log_text();
    kill(fr.pid, SIGCONT);
    EXPECT_EQ(ugwd_nas_count(ctl->nas), 0u);
    for (const uint8_t *mac : {KERNEL_STA, STA_B}) {
        ugwd_flow *f = flow_of(mac);
        EXPECT_TRUE(!f || !f->session);
    }
    // Port 3799 is free again.
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(3799);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
    close(fd);
    // FreeRADIUS answers what it held; nothing takes it.
    until = now_ms() + 1500;
    pump([&] { return now_ms() > until; });
    EXPECT_EQ(logged("Authorized flow [0] for client 02:57:d4:00:00:01"), 0u);
    // A new station of the service: authorized at once, without a NAS.
    ugwd_flow *c = connect(STA_C);
    ASSERT_TRUE(c) << log_text();
    EXPECT_TRUE(pump([&] { return authorized(flow_of(STA_C)); })) << log_text();
    EXPECT_EQ(flow_of(STA_C)->session, nullptr);
    EXPECT_EQ(requests_of(STA_C), 0u);
}

} // namespace
