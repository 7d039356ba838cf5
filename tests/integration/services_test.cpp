// The gateway object with four fernrelayd stand-ins, inside a network
// namespace of its own: ports, sockets and services through the management
// handlers, binding into the data planes, and the reaction to link and
// address events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/ctl_msg.h"
#include "common/log.h"
#include "common/schedule.h"
#include "common/uclient.h"
#include "dot11/dot11_cache.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "radius/radius_mib.h"
#include "tests/integration/standin_fixture.h"

namespace
{

using namespace standin_fixture;

class DataPlanes : public ::testing::Test
{
  protected:
    std::string dir;
    standin s[4];
    ugwd_ctl *ctl = nullptr;
    // The global log hook and config are replaced in SetUp and put back in TearDown.
    log_hook_fn saved_hook = nullptr;
    log_cfg saved_cfg{};

    void SetUp() override
    {
        // Both skips come before unshare, so a skipped test leaves dir empty and TearDown removes
        // nothing.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        if (!exists(standin_bin)) GTEST_SKIP() << "stand-in " << standin_bin << " not built";
        // This test's process only: ctest runs each test in a process of its own.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        // A fresh network namespace starts with its loopback link down.
        ASSERT_EQ(sh("ip link set lo up"), 0);
        // Veth pairs d1-p1, d2-p2, d3-p3 with no automatic IPv6 addresses, and a
        // duplicate-address detection that does not end while a test runs.
        for (std::string n : {"1", "2", "3"}) {
            std::string d = "d" + n, q = "p" + n;
            // The steps are joined with &&, so the first one that fails makes the whole command
            // nonzero.
            ASSERT_EQ(sh("ip link add " + d + " type veth peer name " + q + " && ip link set " + d +
                         " addrgenmode none && ip link set " + q +
                         " addrgenmode none && sysctl -qw net.ipv6.conf." + d +
                         ".dad_transmits=1000 && ip link set " + q + " up && ip link set " + d +
                         " up"),
                      0);
        }
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char t[] = "/tmp/ugw-svc-XXXXXX";
        ASSERT_TRUE(mkdtemp(t));
        dir = t;
        saved_hook = log_hook;
        saved_cfg = log_config;
        log_hook = capture;
        log_config.level = 2;
        log_config.components = LOG_COMP_ALL;
        lines.clear();
        for (standin &x : s)
            ASSERT_TRUE(x.start(dir));
        ctl = ugwd_ctl_create((dir + "/sock").c_str(), nullptr, 0, false);
        ASSERT_NE(ctl, nullptr);
        for (standin &x : s)
            ASSERT_EQ(ugwd_ctl_add_proc(ctl, x.pid, x.sock().c_str()), 0);
        for (standin &x : s)
            x("clear");
    }

    void TearDown() override
    {
        ugwd_ctl_free(ctl);
        for (standin &x : s)
            x.stop();
        if (saved_hook) {
            log_hook = saved_hook;
            log_config = saved_cfg;
        }
        // dir stays empty when SetUp skipped before mkdtemp; the check keeps the command from
        // running with an empty path.
        if (!dir.empty()) sh("rm -rf '" + dir + "'");
    }

    // if_nametoindex gives 0 for a name that does not exist.
    static uint32_t idx(const char *name) { return if_nametoindex(name); }

    // The message is padded to at least size bytes, which is also the reply capacity handed to
    // dispatch, and the reply is written over the same buffer; the vector is then cut to the reply
    // length, or to empty when dispatch returns 0 or less. For example, a port request padded to
    // 2048 bytes comes back as a 56-byte New-Port.
    std::vector<uint8_t> run(std::vector<uint8_t> msg, size_t size = 2048)
    {
        msg.resize(std::max(msg.size(), size));
        size_t len = ctl_msg_size(msg.data(), msg.size());
        int r = ugwd_ctl_dispatch(ctl, msg.data(), len, size, 1);
        msg.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return msg;
    }
    // Any reply other than a status message reads as 0, the same as a status of 0, so a success
    // check here cannot tell the two apart.
    static uint32_t status(const std::vector<uint8_t> &r)
    {
        return ctl_get32(r.data(), 0) == CTL_STATUS ? ctl_get32(r.data(), 4) : 0;
    }

    // The service configuration goes at offset 8, after the header: the UUID comes from
    // uuid_of(n), the SSID is "wifi", the VNI is 100 + n (so n = 2 gives 102), and the interface
    // count and indices follow ifs.
    static std::vector<uint8_t> service_msg(uint32_t type, uint8_t n, std::vector<uint32_t> ifs,
                                            uint8_t mode = 0x10)
    {
        std::vector<uint8_t> m(ctl_msg_catalogue[type].size);
        ugwd_ctl_msg_init(m.data(), type);
        ugwd_service_conf c = {};
        memcpy(c.mib.ulmexServiceId, uuid_of(n).data(), 16);
        c.mib.ulmexServiceSSID.length = 4;
        memcpy(c.mib.ulmexServiceSSID.ulmexSSIDValue, "wifi", 4);
        c.mib.ulmexServiceVNI = 100 + n;
        c.mib.ulmexServiceIfCount = static_cast<uint8_t>(ifs.size());
        for (size_t i = 0; i < ifs.size(); i++)
            c.mib.ulmexServiceIfIndices[i] = ifs[i];
        c.mib.mode = mode;
        memcpy(m.data() + 8, &c, sizeof(c));
        return m;
    }
    // Flags go in the word at offset 4 and the interface index in the word at offset 8.
    static std::vector<uint8_t> port_msg(uint32_t type, uint32_t ifindex, uint32_t flags = 0)
    {
        std::vector<uint8_t> m(ctl_msg_catalogue[type].size);
        ugwd_ctl_msg_init(m.data(), type);
        ctl_put32(m.data(), 4, flags);
        ctl_put32(m.data(), 8, ifindex);
        return m;
    }
    // Same layout as a port request, plus the protocol at offset 12; the port is copied in host
    // byte order, not converted with htons.
    static std::vector<uint8_t> socket_msg(uint32_t type, uint32_t ifindex, uint32_t proto,
                                           uint16_t port, uint32_t flags = 0)
    {
        std::vector<uint8_t> m(ctl_msg_catalogue[type].size);
        ugwd_ctl_msg_init(m.data(), type);
        ctl_put32(m.data(), 4, flags);
        ctl_put32(m.data(), 8, ifindex);
        ctl_put32(m.data(), 12, proto);
        memcpy(m.data() + 16, &port, 2);
        return m;
    }
    std::vector<std::string> states()
    {
        std::vector<std::string> out;
        for (standin &x : s)
            out.push_back(x("state"));
        return out;
    }
};

TEST_F(DataPlanes, PortsAndSocketsReachEveryProcessAndAFailureLeavesThemAsBefore)
{
    // The address gives the port one that its New-Port reply must carry.
    ASSERT_EQ(sh("ip addr add 10.1.0.1/24 dev d1"), 0);
    auto before = states();
    // A failure at the third process, at the port and then at the socket step.
    s[2]("fault errno 9 5");
    // The fault's number comes back as the status, and states() matching shows no process was left
    // with the port.
    EXPECT_EQ(status(run(port_msg(CTL_ADD_PORT, idx("d1")))), 5u);
    EXPECT_EQ(states(), before);
    // The gateway kept no record of the failed port either.
    EXPECT_EQ(status(run(port_msg(CTL_GET_PORT, idx("d1")))), static_cast<uint32_t>(ENOENT));

    // The fault was used up by the one request it hit, so the same request now succeeds.
    auto r = run(port_msg(CTL_ADD_PORT, idx("d1")));
    ASSERT_EQ(r.size(), 56u);
    EXPECT_EQ(ctl_get32(r.data(), 0), CTL_NEW_PORT);
    // Bytes 16 to 19 of the New-Port reply hold the interface's IPv4 address in network order.
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.begin() + 20),
              (std::vector<uint8_t>{10, 1, 0, 1}));
    EXPECT_EQ(status(run(port_msg(CTL_ADD_PORT, idx("d1")))), static_cast<uint32_t>(EEXIST));
    // With CTL_F_FORCE a repeated add is answered with New-Port again instead of EEXIST.
    EXPECT_EQ(ctl_get32(run(port_msg(CTL_ADD_PORT, idx("d1"), CTL_F_FORCE)).data(), 0),
              CTL_NEW_PORT);
    EXPECT_EQ(status(run(port_msg(CTL_ADD_PORT, 4000))), static_cast<uint32_t>(ENODEV));
    auto with_port = states();

    // A socket needs an existing port on its interface; d2 has none, and CTL_F_FORCE does not
    // change that.
    EXPECT_EQ(status(run(socket_msg(CTL_ADD_SOCKET, idx("d2"), 2, 4789, CTL_F_FORCE))),
              static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(status(run(socket_msg(CTL_ADD_SOCKET, idx("d1"), 5, 4789))),
              static_cast<uint32_t>(EINVAL));
    s[3]("fault errno 17 28");
    // This time the fault is at the fourth process during the socket step, and the states show the
    // sockets already added to the first three were undone.
    EXPECT_EQ(status(run(socket_msg(CTL_ADD_SOCKET, idx("d1"), 2, 4789))), 28u);
    EXPECT_EQ(states(), with_port);

    auto sock = run(socket_msg(CTL_ADD_SOCKET, idx("d1"), 2, 4789));
    ASSERT_EQ(sock.size(), 64u);
    sockaddr_in in4;
    // The New-Socket reply carries a sockaddr_in at offset 20 with the port's address and the
    // requested UDP port; 0x0a010001 is 10.1.0.1.
    memcpy(&in4, sock.data() + 20, sizeof(in4));
    EXPECT_EQ(in4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in4.sin_port), 4789);
    EXPECT_EQ(ntohl(in4.sin_addr.s_addr), 0x0a010001u);
    for (standin &x : s)
        EXPECT_EQ(x("state").substr(0, 18), "ports=1 sockets=1 ");
    EXPECT_EQ(ctl_get32(run(socket_msg(CTL_GET_SOCKET, idx("d1"), 2, 4789)).data(), 0),
              CTL_NEW_SOCKET);
    // The same interface and port with another protocol is a different socket, so the lookup is
    // keyed on the protocol as well.
    EXPECT_EQ(status(run(socket_msg(CTL_GET_SOCKET, idx("d1"), 3, 4789))),
              static_cast<uint32_t>(ENOENT));

    // Removing the port takes its socket along.
    auto gone = run(port_msg(CTL_REMOVE_PORT, idx("d1")));
    EXPECT_EQ(ctl_get32(gone.data(), 0), CTL_DELETE_PORT);
    EXPECT_EQ(states(), before);
    EXPECT_EQ(status(run(port_msg(CTL_REMOVE_PORT, idx("d1")))), static_cast<uint32_t>(ENOENT));
    // A forced remove of a missing port reports success.
    EXPECT_EQ(status(run(port_msg(CTL_REMOVE_PORT, idx("d1"), CTL_F_FORCE))), 0u);
}

TEST_F(DataPlanes, SharedInterfacePortsAreAddedOnceAndRemovedWithTheirLastService)
{
    uint32_t d1 = idx("d1"), d2 = idx("d2"), d3 = idx("d3");
    // Services 1 and 2 share d2; every process gets two port requests, one for d1 and one for d2,
    // so the shared port is added only once.
    ASSERT_EQ(run(service_msg(CTL_ADD_SERVICE, 1, {d1, d2})).size(), 1300u);
    ASSERT_EQ(run(service_msg(CTL_ADD_SERVICE, 2, {d2})).size(), 1300u);
    for (standin &x : s) {
        EXPECT_EQ(x.journal("req 9 ").size(), 2u);
        x("clear");
    }
    // Moving service 1 from {d1, d2} to {d2, d3} adds only d3 and removes only d1, because d2 is
    // still held by service 2.
    ASSERT_EQ(run(service_msg(CTL_MODIFY_SERVICE, 1, {d2, d3})).size(), 1300u);
    for (standin &x : s) {
        EXPECT_EQ(x.journal("req 9 ").size(), 1u) << "only port 3 is new";
        EXPECT_EQ(x.journal("req 11 ").size(), 1u) << "only port 1 is gone";
        x("clear");
    }
    std::vector<uint8_t> remove(ctl_msg_catalogue[CTL_REMOVE_SERVICE].size);
    ugwd_ctl_msg_init(remove.data(), CTL_REMOVE_SERVICE);
    // A Remove-Service request carries only the service's UUID, at offset 8.
    memcpy(remove.data() + 8, uuid_of(1).data(), 16);
    ASSERT_EQ(ctl_get32(run(remove).data(), 0), CTL_DELETE_SERVICE);
    // After service 1 goes, d2 is held by service 2 alone.
    EXPECT_EQ(ugwd_ctl_port_refs(ctl, d2), 1u);
    for (standin &x : s)
        EXPECT_EQ(x.journal("req 11 ").size(), 1u) << "port 3 goes, port 2 stays";
    // A failed add at the fourth process leaves no new port anywhere.
    auto before = states();
    s[3]("fault errno 9 12");
    // Service 3 would be the first user of d1 and d3; the fault at s[3] makes the whole add fail,
    // with no port left on any process and no reference counted.
    EXPECT_EQ(status(run(service_msg(CTL_ADD_SERVICE, 3, {d1, d3}))), 12u);
    EXPECT_EQ(states(), before);
    EXPECT_EQ(ugwd_ctl_port_refs(ctl, d1), 0u);
}

// Each way a Modify-Service can be refused leaves what Get-Service answers,
// the key cache, the port counts and every data plane's ports exactly as
// they were; the ports the refused request added leave with it.
TEST_F(DataPlanes, ARefusedModifyLeavesServiceAndDataPlanesAsTheyWere)
{
    uint32_t d1 = idx("d1"), d2 = idx("d2");
    constexpr uint32_t ccmp = 0x04ac0f00, eap = 0x01ac0f00;
    // NAS "n" with one request port, so the 802.1X configuration below can name it.
    std::vector<uint8_t> nas(ctl_msg_catalogue[CTL_ADD_NAS].size);
    ugwd_ctl_msg_init(nas.data(), CTL_ADD_NAS);
    radius_nas_config nc = {};
    strcpy(nc.radiusAuthClientIdentifier, "n");
    nc.radiusClientRequestPorts = 1;
    memcpy(nas.data() + 8, &nc, sizeof(nc));
    ASSERT_EQ(ctl_get32(run(nas).data(), 0), CTL_NEW_NAS);
    // An 802.1X service on d1 through NAS n.
    auto conf = [&](std::vector<uint32_t> ifs) {
        auto m = service_msg(CTL_MODIFY_SERVICE, 1, ifs);
        ugwd_service_conf c;
        memcpy(&c, m.data() + 8, sizeof(c));
        strcpy(c.mib.ulmexRadiusNASIdentifier, "n");
        c.dot11.dot11RSNAConfigGroupCipher = ccmp;
        c.dot11.dot11RSNAConfigPairwiseCipher[0] = ccmp;
        c.dot11.dot11RSNAConfigAuthenticationSuite[0] = eap;
        return c;
    };
    // service_msg's empty interface list does not matter here, because the whole configuration is
    // overwritten by c.
    auto send = [&](const ugwd_service_conf &c) {
        auto m = service_msg(CTL_MODIFY_SERVICE, 1, {});
        memcpy(m.data() + 8, &c, sizeof(c));
        return run(m);
    };
    ASSERT_EQ(run(service_msg(CTL_ADD_SERVICE, 1, {d1})).size(), 1300u);
    ASSERT_EQ(send(conf({d1})).size(), 1300u);
    ugwd_service *svc = ugwd_table_get_service(ctl->table, uuid_of(1).data());
    ASSERT_NE(svc, nullptr);

    // The defaulted operator== compares every member, so one mismatch anywhere makes take() differ
    // from before.
    struct snapshot {
        std::vector<uint8_t> service, cache;
        uint32_t refs1, refs2;
        std::vector<std::string> ports;
        bool operator==(const snapshot &) const = default;
    };
    // Records what Get-Service answers, the raw bytes of the key cache's configuration, the
    // reference counts of d1 and d2, and each process's raw port dump, which is empty when the
    // dump call fails.
    auto take = [&] {
        std::vector<uint8_t> get(ctl_msg_catalogue[CTL_GET_SERVICE].size);
        ugwd_ctl_msg_init(get.data(), CTL_GET_SERVICE);
        memcpy(get.data() + 8, uuid_of(1).data(), 16);
        const auto *cc = reinterpret_cast<const uint8_t *>(dot11_cache_config(svc->cache));
        snapshot n{run(get), {cc, cc + sizeof(dot11_auth_config)}, ugwd_ctl_port_refs(ctl, d1),
                   ugwd_ctl_port_refs(ctl, d2), {}};
        for (ugwd_proc *p : list_records<&ugwd_proc::link>(&ctl->procs)) {
            const uint8_t *recs = nullptr;
            ssize_t k = frlc_dump_devices(p->fernrelay, &recs);
            n.ports.emplace_back(k < 0 ? "" : std::string(reinterpret_cast<const char *>(recs),
                                                          size_t(k) * FRL_PORT_SIZE));
        }
        return n;
    };
    struct refusal {
        const char *what;
        std::function<void(ugwd_service_conf &)> change;
        uint32_t status;
        // Only the last case sets a fault.
        const char *fault; // for the third data plane, or null
    };
    // Each case starts from a request that, if accepted, would rename the SSID to "fresh" and add
    // a port on d2, then spoils it in one way.
    const refusal refusals[] = {
        {"a NAS that names nothing",
         [](ugwd_service_conf &c) { strcpy(c.mib.ulmexRadiusNASIdentifier, "none"); }, ENOENT},
        {"an interface that is not there",
         [](ugwd_service_conf &c) {
             c.mib.ulmexServiceSSID.length = 5;
             memcpy(c.mib.ulmexServiceSSID.ulmexSSIDValue, "other", 5);
             c.mib.ulmexServiceIfIndices[1] = 9999;
         },
         EINVAL},
        {"an SSID of 33 bytes", [](ugwd_service_conf &c) { c.mib.ulmexServiceSSID.length = 33; },
         EINVAL},
        {"802.1X without the NAS it needs",
         [](ugwd_service_conf &c) { c.mib.ulmexRadiusNASIdentifier[0] = 0; }, EINVAL},
        {"more interfaces than a service has",
         [](ugwd_service_conf &c) { c.mib.ulmexServiceIfCount = 65; }, EINVAL},
        {"a data plane that refuses the new port", [](ugwd_service_conf &) {}, 5, "fault errno 9 5"},
    };
    // One snapshot serves every case, so each refusal must undo everything, including the d2 port
    // that an accepted request would have added.
    const snapshot before = take();
    for (const refusal &r : refusals) {
        ugwd_service_conf c = conf({d1, d2});
        c.mib.ulmexServiceSSID.length = 5;
        memcpy(c.mib.ulmexServiceSSID.ulmexSSIDValue, "fresh", 5);
        r.change(c);
        // The fault makes the third process refuse the new d2 port after the first two have taken
        // it.
        if (r.fault) s[2](r.fault);
        EXPECT_EQ(status(send(c)), r.status) << r.what;
        EXPECT_TRUE(take() == before) << r.what;
    }
    // The refusals left nothing behind for the service's removal to miss.
    std::vector<uint8_t> remove(ctl_msg_catalogue[CTL_REMOVE_SERVICE].size);
    ugwd_ctl_msg_init(remove.data(), CTL_REMOVE_SERVICE);
    memcpy(remove.data() + 8, uuid_of(1).data(), 16);
    ASSERT_EQ(ctl_get32(run(remove).data(), 0), CTL_DELETE_SERVICE);
    // Both counts at zero mean no refusal left a reference behind that the removal could not
    // release.
    EXPECT_EQ(ugwd_ctl_port_refs(ctl, d1), 0u);
    EXPECT_EQ(ugwd_ctl_port_refs(ctl, d2), 0u);
    for (standin &x : s)
        EXPECT_EQ(x("state").substr(0, 8), "ports=0 ");
    // A port on d2 can be added fresh, so no earlier refused request left one registered.
    EXPECT_EQ(run(port_msg(CTL_ADD_PORT, d2)).size(), 56u);
}

TEST_F(DataPlanes, BindingAVapFlowMakesItsNodesChainAndRulesThenOnlyTheFlow)
{
    ASSERT_EQ(sh("ip addr add 10.1.0.1/24 dev d1"), 0);
    // A port on d1 with a native socket (protocol 1, UDP 5246) and a Geneve socket (protocol 3,
    // UDP 6081), then a service on d2 for the VAP and tunnels to belong to.
    ASSERT_EQ(run(port_msg(CTL_ADD_PORT, idx("d1"))).size(), 56u);
    ASSERT_EQ(run(socket_msg(CTL_ADD_SOCKET, idx("d1"), 1, 5246)).size(), 64u);
    ASSERT_EQ(run(socket_msg(CTL_ADD_SOCKET, idx("d1"), 3, 6081)).size(), 64u);
    ASSERT_EQ(run(service_msg(CTL_ADD_SERVICE, 1, {idx("d2")})).size(), 1300u);
    ugwd_service *svc = ugwd_table_get_service(ctl->table, uuid_of(1).data());
    ugwd_socket *native = ugwd_ctl_find_socket(ctl, idx("d1"), 1, 5246);
    ugwd_socket *geneve = ugwd_ctl_find_socket(ctl, idx("d1"), 3, 6081);
    ASSERT_TRUE(svc && native && geneve);
    // The first process in the controller's list; the test reads s[0]'s journal as that process's
    // journal.
    auto *proc = list_first_record<&ugwd_proc::link>(&ctl->procs);
    standin &dp = s[0];
    dp("clear");

    uint8_t bssid[6] = {2, 0xb5, 0, 0, 0, 1}, mac[6] = {2, 0x57, 0, 0, 0, 1};
    sockaddr_in radio = {};
    radio.sin_family = AF_INET;
    radio.sin_port = htons(5246);
    radio.sin_addr.s_addr = htonl(0x0a010002);
    ugwd_vap *vap = ugwd_service_create_vap(svc, bssid, reinterpret_cast<sockaddr *>(&radio));
    ASSERT_NE(vap, nullptr);
    ASSERT_EQ(ugwd_table_insert_vap(ctl->table, vap), 0);
    ugwd_flow *f = ugwd_ctl_create_flow(ctl, vap, nullptr, mac);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ugwd_ctl_bind_tunnel(f, proc, native), 0) << [] {
        std::string all;
        for (auto &l : lines)
            all += l + "\n";
        return all;
    }() << dp("journal");

    std::vector<std::string> kinds;
    for (auto &l : dp.journal("req 24 "))
        kinds.push_back(l);
    // The first flow of an unbound VAP creates five nodes; the last request, the chain, carries
    // count=9.
    EXPECT_EQ(kinds.size(), 5u) << "radio, address, service, per-VAP and chain nodes";
    EXPECT_EQ(dp.journal("req 24 ").back().find("count=9") != std::string::npos, true)
        << dp("journal");
    EXPECT_EQ(dp.journal("join ").size(), 4u);
    EXPECT_EQ(dp.journal("req 31 ").size(), 2u) << "broadcast flow and the flow";
    EXPECT_EQ(dp.journal("req 85 ").size(), 1u);
    // The flow and its key in one lock.
    std::string all = dp("journal");
    // The first lock comes before the last flow add, which comes before the key request, which
    // comes before the last unlock, so the flow and its key are sent in one locked section.
    size_t lock = all.find("\nlock\n"), add = all.rfind("req 31 "), key = all.find("req 85 "),
           unlock = all.rfind("\nunlock\n");
    EXPECT_TRUE(lock < add && add < key && key < unlock) << all;
    // 12 bytes of flow id become 24 hex digits and a NUL; each snprintf of size 3 writes two
    // digits and a NUL that the next one overwrites.
    char fhex[25];
    for (int i = 0; i < 12; i++)
        snprintf(fhex + 2 * i, 3, "%02x", reinterpret_cast<const uint8_t *>(&f->id)[i]);
    EXPECT_EQ(dp("rules " + std::to_string(proc->node_a) + " " + fhex), "ip=2 mac=0 url=\n");
    EXPECT_EQ(dp("rules " + std::to_string(proc->node_b) + " " + fhex), "ip=8 mac=0 url=\n");
    EXPECT_EQ(logged("Bound VAP [0] with BSSID 02:b5:00:00:00:01 to process"), 1u);

    // A second flow of the bound VAP: only the flow.
    dp("clear");
    mac[5] = 2;
    ugwd_flow *g = ugwd_ctl_create_flow(ctl, vap, nullptr, mac);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(ugwd_ctl_bind_tunnel(g, proc, native), 0);
    // The VAP is already bound, so its nodes and chain are not sent again: only one flow add.
    EXPECT_EQ(dp.journal("req 24 ").size(), 0u);
    EXPECT_EQ(dp.journal("req 31 ").size(), 1u);
    // Another process is refused for a flow of a VAP bound elsewhere.
    mac[5] = 3;
    ugwd_flow *h = ugwd_ctl_create_flow(ctl, vap, nullptr, mac);
    ASSERT_NE(h, nullptr);
    ugwd_proc *other = nullptr;
    // The loop leaves other at the last process in the list, which differs from proc because there
    // are four.
    for (ugwd_proc *x : list_records<&ugwd_proc::link>(&ctl->procs))
        other = x;
    EXPECT_EQ(ugwd_ctl_bind_tunnel(h, other, native), -1);
    EXPECT_EQ(errno, EXDEV);

    // VXLAN on a Geneve socket.
    sockaddr_in peer = radio;
    peer.sin_port = htons(4789);
    ugwd_tunnel *tn =
        ugwd_service_create_tunnel(svc, UGWD_TRANSPORT_VXLAN, reinterpret_cast<sockaddr *>(&peer));
    ASSERT_NE(tn, nullptr);
    ASSERT_EQ(ugwd_table_insert_tunnel(ctl->table, tn), 0);
    ugwd_flow *t = ugwd_ctl_create_flow(ctl, nullptr, tn, mac);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ugwd_ctl_bind_tunnel(t, proc, geneve), -1);
    EXPECT_EQ(logged("Cannot bind VXLAN tunnel to Geneve socket"), 1u);

    // Statistics of the tunnel's broadcast flow after a Geneve binding.
    ugwd_tunnel *tg = ugwd_service_create_tunnel(svc, UGWD_TRANSPORT_GENEVE,
                                                 reinterpret_cast<sockaddr *>(&radio));
    ASSERT_NE(tg, nullptr);
    ASSERT_EQ(ugwd_table_insert_tunnel(ctl->table, tg), 0);
    mac[5] = 4;
    ugwd_flow *u = ugwd_ctl_create_flow(ctl, nullptr, tg, mac);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(ugwd_ctl_bind_tunnel(u, proc, geneve), 0);
    char fid[25];
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&tg->bind.bcast);
    for (int i = 0; i < 12; i++)
        snprintf(fid + 2 * i, 3, "%02x", b[i]);
    EXPECT_EQ(dp(std::string("port ") + fid + " 0 4 1550 10 3 1 200 1000"), "ok\n");
    EXPECT_EQ(dp(std::string("port ") + fid + " 1 3 1500 10 3 0 0 0"), "ok\n");
    // The totals checked below come from the two statistics records just set.
    EXPECT_EQ(ugwd_ctl_update_tunnel(tg, nullptr), 0);
    EXPECT_EQ(tg->mib.traffic.ulmexDownloadBytes, 440u);
    EXPECT_EQ(tg->mib.traffic.ulmexUploadBytes, 200u);
    EXPECT_EQ(tg->mib.traffic.ulmexDownloadPackets, 10u);
    // Falling counters and inverted MTUs are skipped, not fatal.
    EXPECT_EQ(dp(std::string("port ") + fid + " 0 4 1550 5 3 1 200 1000"), "ok\n");
    EXPECT_EQ(ugwd_ctl_update_tunnel(tg, nullptr), 0);
    EXPECT_EQ(dp(std::string("port ") + fid + " 0 4 1400 20 3 1 200 2000"), "ok\n");
    EXPECT_EQ(ugwd_ctl_update_tunnel(tg, nullptr), 0);
    EXPECT_EQ(tg->mib.traffic.ulmexDownloadBytes, 440u);
    // Each of the two skipped updates logs once, and the totals stay at 440.
    EXPECT_EQ(logged("Ignoring statistics of tunnel"), 2u);

    // Stopping the service unbinds every flow and leaves the data plane as
    // it was before the VAP and tunnels were bound.
    ugwd_ctl_stop_service(svc);
    EXPECT_EQ(svc->mib.ulmexServiceActiveFlows, 0u);
    EXPECT_EQ(svc->mib.ulmexServiceActiveBSSIDs, 0u);
    // Stopping the service leaves ports and sockets as they were; it takes away the flows and
    // leaves two nodes.
    EXPECT_EQ(dp("state").substr(0, 33), "ports=2 sockets=2 nodes=2 flows=0");
}

TEST_F(DataPlanes, LinkAndAddressEventsReachServicesAndPorts)
{
    // A link-local address first, so that the global one added later counts as better.
    ASSERT_EQ(sh("ip addr add 169.254.7.1/16 dev d1"), 0);
    ASSERT_EQ(run(port_msg(CTL_ADD_PORT, idx("d1"))).size(), 56u);
    ASSERT_EQ(run(service_msg(CTL_ADD_SERVICE, 1, {idx("d2")})).size(), 1300u);
    ASSERT_EQ(run(service_msg(CTL_ADD_SERVICE, 2, {idx("d3")})).size(), 1300u);
    ugwd_port *p = ugwd_ctl_find_port(ctl, idx("d1"));
    ASSERT_NE(p, nullptr);
    // The port took d1's only address, 169.254.7.1.
    EXPECT_EQ(p->mib.ulmexPortInet[0], 169);

    // Events are served by the gateway's own loop, each run bounded.
    auto serve_until = [&](auto done) {
        for (uint64_t end = now_ms() + 5000; !done(); schedule_run(ctl->sched, 20))
            if (now_ms() > end) return false;
        return true;
    };
    // A better address (global over link-local) is taken up.
    ASSERT_EQ(sh("ip addr add 198.51.100.1/24 dev d1"), 0);
    EXPECT_TRUE(serve_until([&] { return p->mib.ulmexPortInet[0] == 198; }));
    EXPECT_GE(logged("Reconfiguring data plane port on interface d1 because the address "
                     "198.51.100.1 was added"),
              1u);

    // A tentative IPv6 address never blocks: the port reads as having none.
    ASSERT_EQ(sh("ip addr add fd00::1/64 dev d1"), 0); // DAD on a dummy link: may stay tentative
    // modify_port rereads d1's addresses directly, without waiting for an event.
    EXPECT_EQ(ugwd_ctl_modify_port(ctl, p, nullptr, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(p->mib.ulmexPortInet6, p->mib.ulmexPortInet6 + 16),
              std::vector<uint8_t>(16, 0));
    // Keepalive still succeeds while the IPv6 address is tentative.
    EXPECT_EQ(ugwd_ctl_keepalive(ctl), 0);

    uint32_t d3 = idx("d3");
    // Deleting one end of a veth pair deletes its peer too; service 2 uses only d3, so it is
    // removed and releases its port, while service 1 stays.
    ASSERT_EQ(sh("ip link del d3"), 0);
    EXPECT_TRUE(
        serve_until([&] { return !ugwd_table_get_service(ctl->table, uuid_of(2).data()); }));
    EXPECT_EQ(ugwd_ctl_port_refs(ctl, d3), 0u);
    EXPECT_NE(ugwd_table_get_service(ctl->table, uuid_of(1).data()), nullptr);
    ASSERT_EQ(sh("ip link del d1"), 0);
    // Deleting d1 removes its port, which no service holds.
    EXPECT_TRUE(serve_until([&] { return list_isempty(&ctl->ports); }));
    EXPECT_EQ(logged("Removing port d1 because the interface was removed"), 1u);
    for (standin &x : s)
        EXPECT_EQ(x("state").substr(0, 7), "ports=1") << "the port of service 1 stays";
}

} // namespace
