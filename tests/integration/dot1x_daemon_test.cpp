// Stations through the whole daemon: the controller stand-in installs a
// service's flow, the station's 802.11 frames come through the data-plane
// stand-in, and its EAPOL through the stand-in's tap from a real
// wpa_supplicant (wired driver) on a veth pair; FreeRADIUS runs PEAP-MSCHAPv2
// and EAP-TLS. The wired driver sends no 4/4, so the test sends it under the
// KCK the supplicant logged. Everything runs in the test's own network
// namespace, the supplicant in one below it.
#include <gtest/gtest.h>

#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ctl_msg.h"
#include "common/uclient.h"
#include "controller/ulmex.h"
#include "gateway/ugwd_service.h"
#include "radius/radius_peer.h"
#include "tests/dot11/sta_sim.h"
#include "tests/integration/child_process.h"
#include "tests/integration/ctlpeer_fixture.h"
#include "tests/integration/standin_fixture.h"

namespace
{

using namespace standin_fixture;
using ctlpeer_fixture::controller;
using ctlpeer_fixture::wait_for;
using sim::bytes;

const std::string gateway_bin = UGW_BIN_DIR "/ulmex-gateway";
const std::string ugw_bin = UGW_BIN_DIR "/ugw";
constexpr const char *SECRET = "e2e-secret";
constexpr const char *SSID = "wifi";
constexpr const char *PASSPHRASE = "correct horse battery";
// The wired driver takes the PAE group address for the authenticator's: the
// BSS has it, or the keys would not agree.
const uint8_t BSS[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
const uint8_t STA[6] = {0x02, 0x57, 0xe1, 0, 0, 1};

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}
std::string hex(const bytes &b)
{
    return hex(b.data(), b.size());
}
bytes unhex(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}
std::string colons(const uint8_t *m)
{
    char t[18];
    snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}
std::string uuid_text(uint8_t n)
{
    auto u = uuid_of(n);
    std::string h = hex(u.data(), u.size());
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// EAPOL frames as they cross the tap: Ethernet header, then EAPOL.
bool is_key(const bytes &eth)
{
    // A key frame needs 113 bytes (14 of Ethernet header, 4 of EAPOL header, 95 of key body), so
    // key_info's reads at offsets 19 and 20 stay in range. eth[15] is the EAPOL packet type, and 3
    // marks an EAPOL-Key frame.
    return eth.size() >= 14 + 4 + 95 && eth[15] == 3;
}
uint16_t key_info(const bytes &eth)
{
    // Key Information is the big-endian word at EAPOL offsets 5 and 6, after the 4-byte EAPOL
    // header and the 1-byte descriptor type.
    return static_cast<uint16_t>(eth[14 + 5] << 8 | eth[14 + 6]);
}
bool is_eap(const bytes &eth, uint8_t code)
{
    // Packet type 0 is EAP-Packet, and eth[18] is the EAP code: 3 is Success and 4 is Failure, as
    // the tests below use. At least 22 bytes are needed to cover the EAP code.
    return eth.size() >= 14 + 8 && eth[15] == 0 && eth[18] == code;
}
// These bits tell the handshake messages apart. 1/4 has ACK without MIC, 3/4 has MIC, SECURE and
// ACK, and the 4/4 built in send_4of4 has MIC and SECURE without ACK.
constexpr uint16_t KEY_MIC = 0x0100, KEY_SECURE = 0x0200, KEY_ACK = 0x0080;

// A Native-tunnelled 802.11 data frame of the station, from 10.1.0.2 to the
// native socket: what makes the gateway hold the station's flow until the
// controller installs it.
bytes native_packet()
{
    // Frame control 0x08 0x01 is a data frame with To DS set. Address 1 and address 3 are the BSS
    // and address 2 is the station, so the frame reads as sent by STA into the BSS.
    bytes f(24, 0);
    f[0] = 0x08;
    f[1] = 0x01;
    memcpy(&f[4], BSS, 6);
    memcpy(&f[10], STA, 6);
    memcpy(&f[16], BSS, 6);
    // An LLC/SNAP header carrying ethertype 0x88b5, followed by one payload byte.
    f.insert(f.end(), {0xaa, 0xaa, 3, 0, 0, 0, 0x88, 0xb5, 0});
    // The 802.11 part is 24 + 9 = 33 bytes, so udp = 8 + 33 = 41 and total = 20 + 41 = 61.
    size_t udp = 8 + f.size(), total = 20 + udp;
    bytes p = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, 17, 0, 0,
               10,   1, 0,                   2,             10, 1, 0, 1,
               0x30, 0x39, 0x14, 0x7e, uint8_t(udp >> 8), uint8_t(udp), 0, 0};
    p.insert(p.end(), f.begin(), f.end());
    return p;
}

// Each test runs in a network and mount namespace that SetUp unshares. The supplicant's namespace
// ns sits below that one. TearDown stops the processes and removes ns and dir.
class Dot1xDaemon : public ::testing::Test
{
  protected:
    // dir holds every log, socket and config of a test. ns is the name of the supplicant's
    // namespace, and it stays empty when SetUp skips before naming it.
    std::string dir, ns;
    // Both are -1 until spawned, and TearDown signals and reaps only positive pids.
    pid_t gw = -1, supplicant = -1;
    controller ctlr;
    radius_test::freeradius fr;
    uclient *mgmt = nullptr;
    standin dp; // only its control client: the daemon started the stand-in
    sim::station s{};
    flow_id fid{};

    void SetUp() override
    {
        // Unsharing namespaces and creating veth pairs need root, so without it the test skips
        // rather than fails.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        for (const std::string &bin : {gateway_bin, standin_bin, ctlpeer_fixture::ctlpeer_bin, ugw_bin})
            if (!exists(bin)) GTEST_SKIP() << bin << " is not built";
        for (const char *tool : {"wpa_supplicant", "freeradius", "openssl"})
            if (!radius_test::have_program(tool)) GTEST_SKIP() << "needs " << tool;
        char t[] = "/tmp/ugw-dot1x-XXXXXX";
        ASSERT_TRUE(mkdtemp(t));
        dir = t;
        mkdir((dir + "/run").c_str(), 0755);
        mkdir((dir + "/var").c_str(), 0755);
        // The pid keeps the namespace name apart from that of another run of this test.
        ns = "ugw-dx-" + std::to_string(getpid());
        // The test process itself moves into a new network namespace. Making / recursively private
        // keeps mounts made here, such as the ones ip netns add makes under /run/netns, from
        // propagating out of the new mount namespace.
        ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        // No link-local address comes late to reconfigure the port, which
        // would unbind its flows.
        ASSERT_EQ(sh("ip link set lo up && ip link add d1 type veth peer name p1 && "
                     "ip link set d1 addrgenmode none && ip link set p1 addrgenmode none && "
                     "ip link set d1 up && ip link set p1 up && ip addr add 10.1.0.1/24 dev d1 && "
                     "ip link add d2 type veth peer name p2 && ip link set d2 up && "
                     "ip link set p2 up && ip netns add " + ns +
                     " && ip link add ta type veth peer name tb netns " + ns +
                     " && ip link set ta up && ip -n " + ns + " link set tb address " +
                     colons(STA) + " up"),
                  0);
        // The simulated station uses the same addresses as native_packet, fid and tb's MAC, so its
        // frames and the tapped EAPOL belong to one flow.
        memcpy(s.mac, STA, 6);
        memcpy(s.bss, BSS, 6);
        s.ssid = SSID;
        frlc_flow_id_pair(&fid, BSS, STA);
    }

    void TearDown() override
    {
        if (supplicant > 0) {
            kill(supplicant, SIGTERM);
            waitpid(supplicant, nullptr, 0);
        }
        uclient_close(dp.ctl);
        dp.ctl = nullptr;
        uclient_close(mgmt);
        if (gw > 0) {
            kill(gw, SIGTERM);
            waitpid(gw, nullptr, 0);
        }
        ctlr.stop();
        fr.stop();
        // The ns and dir checks cover a SetUp that skipped before creating them.
        if (!ns.empty()) sh("ip netns del " + ns);
        if (!dir.empty()) sh("rm -rf '" + dir + "'");
    }

    std::string text_of(const std::string &path) { return radius_test::read_file(path); }
    std::string context()
    {
        // context gathers every log into one assertion message: the daemon's log and stderr, the
        // supplicant's log and FreeRADIUS's log.
        return text_of(dir + "/gw.log") + text_of(dir + "/gw.err") + "--- supplicant\n" +
               text_of(dir + "/wpa.log") + "--- freeradius\n" + fr.log();
    }

    // A failed request yields an empty vector, so the size checks in start() fail instead of
    // reading a missing reply.
    std::vector<uint8_t> request(std::vector<uint8_t> m)
    {
        const uint8_t *reply = nullptr;
        ssize_t n = uclient_request(mgmt, m.data(), m.size(), &reply);
        return n < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(reply, reply + n);
    }
    static std::vector<uint8_t> message(uint32_t type)
    {
        // The message is zero-filled at the catalogue size, with its type in the first 4 bytes.
        // The callers write the payload from offset 8.
        std::vector<uint8_t> m(ctl_msg_catalogue[type].size, 0);
        ctl_put32(m.data(), 0, type);
        return m;
    }

    // FreeRADIUS (when a NAS is wanted), the controller stand-in and the
    // daemon with its data plane; a native socket on d1; service 1 with the
    // given 802.11 settings, installed with the station's flow by the
    // controller; the station's EAPOL tapped on ta.
    void start(const dot11_auth_config &dot11, bool nas)
    {
        // With nas set, FreeRADIUS runs EAP and detail logging with the ULMEX dictionary.
        if (nas) {
            fr.eap = true;
            fr.detail = true;
            fr.dictionary = radius_test::ULMEX_DICTIONARY;
            // Both users get the same reply attributes: VLAN 77 and bandwidth 4,000,000 up and
            // 8,000,000 down. The PEAP/TLS test checks these as vlan=77 and as the limits line.
            const std::string grant = "\tTunnel-Type:1 = VLAN,\n\tTunnel-Medium-Type:1 = IEEE-802,\n"
                                      "\tTunnel-Private-Group-Id:1 = \"77\",\n"
                                      "\tWISPr-Bandwidth-Max-Up = 4000000,\n"
                                      "\tWISPr-Bandwidth-Max-Down = 8000000\n";
            // alice authenticates with the cleartext password "right" under PEAP-MSCHAPv2.
            // tls-user has no password entry because EAP-TLS authenticates by certificate.
            ASSERT_TRUE(fr.start(SECRET, "alice Cleartext-Password := \"right\"\n" + grant +
                                             "tls-user\n" + grant))
                << fr.log();
        }
        std::string key = dir + "/ctl.pem";
        ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key), 0);
        // Port 0 lets the system pick a free port, which the daemon then receives as ctlr.port.
        ASSERT_TRUE(ctlr.start(dir, key, {"127.0.0.1:0"})) << "the controller stand-in did not start";
        // The daemon's stderr goes to gw.err, which the mid-EAP test searches for an
        // AddressSanitizer report.
        int err = open((dir + "/gw.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        gw = ctlpeer_fixture::spawn({gateway_bin, "-D", standin_bin, "-n", "1", "-p",
                                     std::to_string(ctlr.port), "-dd", "-F", dir + "/gw.log"},
                                    {"TMPDIR=" + dir, "VARDIR=" + dir + "/var", "RUNDIR=" + dir + "/run"},
                                    -1, err);
        close(err);
        // The management socket's name ends in the daemon's pid under RUNDIR, so its appearance
        // shows the daemon is up.
        std::string sock = dir + "/run/ulmex-gatewaysock." + std::to_string(gw);
        ASSERT_TRUE(wait_for([&] { return exists(sock); })) << context();
        mgmt = uclient_open(sock.c_str());
        ASSERT_NE(mgmt, nullptr);
        std::string standin_ctl;
        ASSERT_TRUE(wait_for([&] {
            if (DIR *d = opendir((dir + "/run").c_str())) {
                while (dirent *e = readdir(d))
                    if (std::string(e->d_name).rfind("fernrelaysock-ctl.", 0) == 0)
                        standin_ctl = dir + "/run/" + e->d_name;
                closedir(d);
            }
            return !standin_ctl.empty();
        })) << context();
        dp.ctl = uclient_open(standin_ctl.c_str());
        ASSERT_NE(dp.ctl, nullptr);

        // Each add request is checked by the size of its reply, and an empty vector stands for a
        // failed request.
        uint32_t d1 = if_nametoindex("d1");
        auto port = message(CTL_ADD_PORT);
        ctl_put32(port.data(), 8, d1);
        ASSERT_EQ(request(port).size(), 56u) << context();
        auto socket = message(CTL_ADD_SOCKET);
        ctl_put32(socket.data(), 8, d1);
        ctl_put32(socket.data(), 12, UGWD_TRANSPORT_NATIVE);
        // The port is copied in host byte order, the way it is stored in the variable. 5246 is the
        // destination port of native_packet.
        uint16_t native = 5246;
        memcpy(socket.data() + 16, &native, 2);
        ASSERT_EQ(request(socket).size(), 64u) << context();
        if (nas) {
            auto add = message(CTL_ADD_NAS);
            // The NAS record named nas1, with the shared secret, is what the service's NAS
            // identifier refers to below.
            radius_nas_record rec = fr.nas_record("nas1", 2, SECRET);
            memcpy(add.data() + 8, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
            ASSERT_EQ(request(add).size(), 1312u) << context();
        }
        // Service 1 has the 4-byte SSID "wifi" and uses d2 as its one interface. With a NAS it
        // names nas1, and it carries the test's 802.11 settings.
        ugwd_service_conf c = {};
        memcpy(c.mib.ulmexServiceId, uuid_of(1).data(), 16);
        c.mib.ulmexServiceSSID.length = 4;
        memcpy(c.mib.ulmexServiceSSID.ulmexSSIDValue, SSID, 4);
        c.mib.ulmexServiceIfCount = 1;
        c.mib.ulmexServiceIfIndices[0] = if_nametoindex("d2");
        c.mib.query_interval = 125;
        if (nas) snprintf(c.mib.ulmexRadiusNASIdentifier, sizeof(c.mib.ulmexRadiusNASIdentifier), "nas1");
        c.dot11 = dot11;
        auto svc = message(CTL_ADD_SERVICE);
        memcpy(svc.data() + 8, &c, sizeof(c));
        ASSERT_EQ(request(svc).size(), 1300u) << context();
        auto control = message(CTL_ADD_CONTROL);
        ulmexControl rec{};
        // The controller is pinned by its key fingerprint, and the key length is given in bits: 32
        // fingerprint bytes would give 256. The reply is not checked, because the ServiceInform
        // wait below shows the connection came up.
        snprintf(rec.ulmexControlName, sizeof(rec.ulmexControlName), "127.0.0.1");
        bytes pin = unhex(ctlr.fingerprint);
        memcpy(rec.ulmexControlKey, pin.data(), pin.size());
        rec.ulmexControlKeyLength = static_cast<uint16_t>(pin.size() * 8);
        memcpy(control.data() + 8, &rec, sizeof(rec));
        request(control);
        ASSERT_TRUE(wait_for([&] { return ctlr.count("request ServiceInform") >= 1; })) << context();

        // The station's first packet waits for the controller's install.
        bytes first = native_packet();
        // Injected on d1, the packet makes the gateway hold the station's flow until the
        // controller installs it.
        ASSERT_EQ(dp("packet " + std::to_string(d1) + " 4 0 " + hex(first)), "sent 1\n");
        ASSERT_EQ(ctlr("install " + hex(BSS, 6) + " " + hex(STA, 6) + " " +
                       hex(uuid_of(1).data(), 16) + " 7 10.1.0.2 5246 60"),
                  "ok\n");
        ASSERT_TRUE(wait_for([&] { return dp("flow " + flow()).rfind("node=", 0) == 0; }))
            << ctlr("journal") << context();
        // From here on, the station's EAPOL on ta is carried up through the tap and journalled.
        ASSERT_EQ(dp("tap ta " + flow()), "ok\n");
    }

    std::string flow() const { return hex(reinterpret_cast<const uint8_t *>(&fid), 12); }
    // The flow's node in the data plane, 0 while it has none.
    uint32_t node()
    {
        std::string r = dp("flow " + flow());
        // A reply without the "node=" prefix means the flow has no node, which is reported as 0.
        return r.rfind("node=", 0) == 0 ? static_cast<uint32_t>(std::stoul(r.substr(5))) : 0;
    }

    // wpa_supplicant on tb with the network block, keys in its log (-K).
    void start_supplicant(const std::string &network)
    {
        std::string conf = dir + "/wpa.conf";
        // ap_scan=0 leaves association to the wired driver. The test's network block is appended
        // after the RSN/CCMP settings.
        std::ofstream(conf) << "ctrl_interface=" << dir << "/wpa-ctrl\nap_scan=0\nnetwork={\n"
                            << " ssid=\"" << SSID << "\"\n proto=RSN\n pairwise=CCMP\n group=CCMP\n"
                            << " eapol_flags=0\n"
                            << network << "}\n";
        int out = open((dir + "/wpa.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // ip netns exec runs the supplicant on tb inside ns. -K puts the keys in wpa.log, where
        // send_4of4 finds the KCK.
        supplicant = ctlpeer_fixture::spawn({"/usr/sbin/ip", "netns", "exec", ns, "wpa_supplicant",
                                             "-D", "wired", "-i", "tb", "-c", conf, "-dd", "-K"},
                                            {}, out, out);
        close(out);
        // With the wired driver, association with the PAE group address is what shows the
        // supplicant is ready for EAPOL.
        ASSERT_TRUE(wait_for([&] {
            return text_of(dir + "/wpa.log").find("Associated with 01:80:c2:00:00:03") !=
                   std::string::npos;
        })) << text_of(dir + "/wpa.log");
    }

    void frame(const bytes &f)
    {
        // Every injected frame needs the flow's current node, so a flow that lost its node stops
        // the test with the logs attached.
        ASSERT_NE(node(), 0u) << "the flow left the data plane\n" << context();
        ASSERT_EQ(dp("frame 42 " + std::to_string(node()) + " " + flow() + " 2 1 0 " + hex(f)),
                  "sent 1\n");
    }
    void associate(uint8_t akm)
    {
        // The RSN IE carries the given AKM (2 for PSK, 1 for 802.1X in these tests), followed by
        // authentication and association requests.
        s.ie = sim::rsn_ie(akm);
        ASSERT_NO_FATAL_FAILURE(frame(s.auth_req()));
        ASSERT_NO_FATAL_FAILURE(frame(s.assoc_req()));
    }

    // EAPOL frames the daemon sent the station, and those the tap carried up.
    std::vector<bytes> to_station()
    {
        // Frames to the station are the "msg 42" journal lines of class 1. The hex after "data="
        // is the Ethernet frame.
        std::vector<bytes> out;
        for (auto &l : dp.journal("msg 42 "))
            if (l.find(" class=1 ") != std::string::npos)
                out.push_back(unhex(l.substr(l.find("data=") + 5)));
        return out;
    }
    std::vector<bytes> from_station()
    {
        std::vector<bytes> out;
        // Each "tap flow=" line is a frame the tap carried up from tb.
        for (auto &l : dp.journal("tap flow="))
            out.push_back(unhex(l.substr(l.find("data=") + 5)));
        return out;
    }
    bool sent_key(uint16_t with, uint16_t without)
    {
        // A frame matches if it has every bit of with and none of without. For example, with ACK
        // and without MIC picks out 1/4.
        for (auto &f : to_station())
            if (is_key(f) && (key_info(f) & with) == with && !(key_info(f) & without)) return true;
        return false;
    }
    bool sent_eap(uint8_t code)
    {
        for (auto &f : to_station())
            if (is_eap(f, code)) return true;
        return false;
    }

    // 4/4 under the KCK the supplicant logged, sent into tb as the station.
    bool send_4of4()
    {
        // rfind takes the latest KCK in the log. wpa.log is truncated at each start, so this is
        // the current supplicant's key.
        std::string log = text_of(dir + "/wpa.log");
        size_t at = log.rfind("WPA: KCK - hexdump(len=16):");
        bytes m3;
        // The last 3/4 sent supplies the EAPOL version and the replay counter for the 4/4.
        for (auto &f : to_station())
            if (is_key(f) && (key_info(f) & (KEY_MIC | KEY_SECURE | KEY_ACK)) ==
                                 (KEY_MIC | KEY_SECURE | KEY_ACK))
                m3 = f;
        if (at == std::string::npos || m3.empty()) return false;
        // 27 is the length of the marker text. The next 49 characters hold sixteen " xx" groups,
        // and the loop stops at 16 bytes.
        std::istringstream in(log.substr(at + 27, 16 * 3 + 1));
        bytes kck;
        for (std::string b; in >> b && kck.size() < 16;)
            kck.push_back(static_cast<uint8_t>(std::stoi(b, nullptr, 16)));
        // The frame has 14 + 4 + 95 = 113 zero bytes, so the nonce, key length and key data length
        // all stay zero. It goes from BSS to STA with ethertype 0x888e.
        bytes f(14 + 4 + 95, 0);
        memcpy(&f[0], BSS, 6);
        memcpy(&f[6], STA, 6);
        f[12] = 0x88;
        f[13] = 0x8e;
        uint8_t *e = &f[14];
        // The EAPOL version is copied from 3/4, the type is 3 (Key), and the body length is 0x005f
        // = 95.
        e[0] = m3[14];
        e[1] = 3;
        e[3] = 95;
        e[4] = 2; // RSN key descriptor
        e[5] = 0x03;
        e[6] = 0x0a; // HMAC-SHA1 MIC, pairwise, MIC, secure
        memcpy(e + 9, &m3[14 + 9], 8); // the replay counter of 3/4
        unsigned len = 0;
        uint8_t mic[20];
        // The MIC is an HMAC-SHA1 over all 99 EAPOL bytes while the MIC field is still zero. Its
        // first 16 of 20 bytes go to body offset 77, which is e + 4 + 77 = e + 81.
        HMAC(EVP_sha1(), kck.data(), static_cast<int>(kck.size()), e, 4 + 95, mic, &len);
        memcpy(e + 81, mic, 16);
        // A packet socket in the supplicant's namespace.
        int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int theirs = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        // setns moves only the calling thread, and only while the socket is created and bound to
        // tb. The socket stays in the supplicant's namespace after the thread switches back.
        if (self >= 0 && theirs >= 0 && setns(theirs, CLONE_NEWNET) == 0) {
            fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_PAE));
            sockaddr_ll ll{};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(ETH_P_PAE);
            ll.sll_ifindex = static_cast<int>(if_nametoindex("tb"));
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0) {
                close(fd);
                fd = -1;
            }
            setns(self, CLONE_NEWNET);
        }
        if (self >= 0) close(self);
        if (theirs >= 0) close(theirs);
        // The send counts only when the whole 113-byte frame was written.
        bool sent = fd >= 0 && send(fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
        if (fd >= 0) close(fd);
        return sent;
    }

    // The supplicant's 2/4 passed our MIC check (3/4 followed); then 4/4.
    void four_way()
    {
        // 1/4 is the ACK frame without MIC. 3/4 comes only after the daemon accepted the
        // supplicant's 2/4, and the KCK shows the supplicant derived its keys, so the 4/4 can then
        // be built.
        ASSERT_TRUE(wait_for([&] { return sent_key(KEY_ACK, KEY_MIC); })) << "no 1/4\n" << context();
        ASSERT_TRUE(wait_for([&] { return sent_key(KEY_MIC | KEY_SECURE | KEY_ACK, 0); }))
            << "no 3/4: the supplicant's 2/4 failed our MIC check or never came\n"
            << context();
        ASSERT_TRUE(wait_for([&] {
            return text_of(dir + "/wpa.log").find("WPA: KCK - hexdump(len=16):") != std::string::npos;
        }));
        ASSERT_TRUE(send_4of4()) << context();
    }

    child_process::result ugw(const std::vector<std::string> &args)
    {
        // The ugw utility runs with the same run and var directories as the daemon, so it reaches
        // the same management socket.
        std::vector<std::string> argv = {ugw_bin};
        argv.insert(argv.end(), args.begin(), args.end());
        return child_process::run(argv, child_process::tool_env(dir + "/run", dir + "/var"));
    }
};

// The tap alone: a WPA-PSK station's handshake crosses it both ways, our MIC
// check takes the supplicant's 2/4, and the flow is authorized on 4/4.
TEST_F(Dot1xDaemon, PskHandshakeCrossesTheTap)
{
    // The PSK is derived the same way as the supplicant's passphrase: PBKDF2-HMAC-SHA1 over the
    // SSID, 4096 rounds, 32 bytes. Both ends therefore hold one PMK.
    bytes psk(32);
    PKCS5_PBKDF2_HMAC_SHA1(PASSPHRASE, static_cast<int>(strlen(PASSPHRASE)),
                           reinterpret_cast<const unsigned char *>(SSID), 4, 4096, 32, psk.data());
    ASSERT_NO_FATAL_FAILURE(start(sim::psk_config(BSS, SSID, psk, DOT11_AKM_PSK, false), false));
    ASSERT_NO_FATAL_FAILURE(
        start_supplicant(" key_mgmt=WPA-PSK\n psk=\"" + std::string(PASSPHRASE) + "\"\n"));
    // AKM 2 matches the PSK service and the supplicant's WPA-PSK.
    associate(2);
    ASSERT_NO_FATAL_FAILURE(four_way());
    // Open authorization: the built-in rules and the MAC rules.
    ASSERT_TRUE(wait_for([&] { return dp("rules 0 " + flow()) == "ip=11 mac=2 url=\n"; }))
        << dp("rules 0 " + flow()) << context();
    EXPECT_NE(text_of(dir + "/gw.log").find("Authorized flow [0] for client " + colons(STA)),
              std::string::npos);
    // At least two frames crossed upward: the 2/4 and the 4/4.
    EXPECT_GE(std::stoul(dp("tap state").substr(dp("tap state").find("up=") + 3)), 2u);
    // Every tapped frame has the station's source address, because tb carries STA's MAC.
    for (auto &f : from_station())
        EXPECT_EQ(memcmp(f.data() + 6, STA, 6), 0);
}

// PEAP-MSCHAPv2 and EAP-TLS through the daemon to FreeRADIUS: the 4-way
// handshake follows the EAP-Success, the flow is authorized with what the
// Accept grants, and the utility shows and lists the session.
TEST_F(Dot1xDaemon, PeapAndTlsAuthorizeTheFlowWithTheAccept)
{
    // The service uses 802.1X with an empty PSK. FreeRADIUS is started and nas1 is added.
    ASSERT_NO_FATAL_FAILURE(start(sim::psk_config(BSS, SSID, {}, DOT11_AKM_8021X, false), true));
    struct {
        const char *name, *network;
    } methods[] = {
        {"PEAP", " key_mgmt=WPA-EAP\n eap=PEAP\n identity=\"alice\"\n password=\"right\"\n"
                 " phase2=\"auth=MSCHAPV2\"\n"},
        {"TLS", " key_mgmt=WPA-EAP\n eap=TLS\n identity=\"tls-user\"\n"},
    };
    for (auto &m : methods) {
        SCOPED_TRACE(m.name);
        // Both methods check the server against FreeRADIUS's CA. TLS also presents the client
        // certificate and key.
        std::string network = std::string(m.network) + " ca_cert=\"" + fr.dir + "/ca.pem\"\n";
        if (std::string(m.name) == "TLS")
            network += " client_cert=\"" + fr.dir + "/client.pem\"\n private_key=\"" + fr.dir +
                       "/client.key\"\n";
        if (supplicant > 0) {
            kill(supplicant, SIGTERM);
            waitpid(supplicant, nullptr, 0);
            supplicant = -1;
            dp("clear");
        }
        ASSERT_NO_FATAL_FAILURE(start_supplicant(network));
        // AKM 1 matches the 802.1X service.
        ASSERT_NO_FATAL_FAILURE(associate(1));
        ASSERT_TRUE(wait_for([&] { return sent_eap(3); })) << "no EAP-Success\n" << context();
        ASSERT_NO_FATAL_FAILURE(four_way());
        // The VLAN comes from the Accept's Tunnel-Private-Group-Id "77".
        ASSERT_TRUE(wait_for([&] { return dp("flow " + flow()).find(" vlan=77") != std::string::npos; }))
            << dp("flow " + flow()) << context();
        // The bursts are the rates divided by 32: 4000000 / 32 = 125000 and 8000000 / 32 = 250000.
        EXPECT_EQ(dp("limits 0 " + flow()), "up=4000000/125000/0 down=8000000/250000/0\n");
        EXPECT_EQ(dp("rules 0 " + flow()), "ip=11 mac=2 url=\n");
    }
    // The show runs after the loop, so the session it finds is the TLS one of tls-user.
    auto show = ugw({"show", "vap", colons(BSS), "client", colons(STA), "flow"});
    EXPECT_EQ(show.status, 0) << show.err;
    // The session, the PAE status and the access parts of the flow.
    for (const char *line : {"User Name: tls-user", "Session Id: ", "Session Links: 1",
                             "802.1X PAE State: Authenticated", "802.1X Port Status: Authorized",
                             "Authentication: RADIUS", "802.1Q VLAN Id: 77",
                             "Max Bandwidth Up: 4.00 Mbit/s", "Max Bandwidth Down: 8.00 Mbit/s"})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n" << show.out;
    // The session is listed both under nas1 and under service 1's UUID, with its user, bandwidth
    // and VLAN 77.
    for (auto args : {std::vector<std::string>{"list", "nas", "nas1", "access"},
                      std::vector<std::string>{"list", "service", uuid_text(1), "access"}}) {
        auto listed = ugw(args);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("tls-user           RADIUS  4.00M 8.00M"), std::string::npos)
            << args[1] << "\n" << listed.out;
        EXPECT_NE(listed.out.find(" 77 "), std::string::npos) << listed.out;
    }
}

// A wrong password: EAP-Failure, no key handshake, no authorization.
TEST_F(Dot1xDaemon, WrongPasswordEndsInFailureWithoutAuthorization)
{
    // The wrong password fails phase 2 of PEAP, so FreeRADIUS rejects it.
    ASSERT_NO_FATAL_FAILURE(start(sim::psk_config(BSS, SSID, {}, DOT11_AKM_8021X, false), true));
    ASSERT_NO_FATAL_FAILURE(start_supplicant(" key_mgmt=WPA-EAP\n eap=PEAP\n identity=\"alice\"\n"
                                             " password=\"wrong\"\n phase2=\"auth=MSCHAPV2\"\n"
                                             " ca_cert=\"" + fr.dir + "/ca.pem\"\n"));
    associate(1);
    // EAP code 4 is Failure.
    ASSERT_TRUE(wait_for([&] { return sent_eap(4); })) << "no EAP-Failure\n" << context();
    // No 1/4 at all, since the key handshake only follows an EAP-Success.
    EXPECT_FALSE(sent_key(KEY_ACK, 0));
    EXPECT_EQ(dp("flow " + flow()).find(" vlan=77"), std::string::npos);
    // "none" means the flow has no limits installed, because no Accept granted any.
    EXPECT_EQ(dp("limits 0 " + flow()), "none\n");
    EXPECT_EQ(text_of(dir + "/gw.log").find("Authorized flow"), std::string::npos) << context();
}

// The station leaves while FreeRADIUS holds its answer (ASan watches the
// daemon): the late answer finds nothing, and the daemon goes on.
TEST_F(Dot1xDaemon, StationLeavingMidEapIsClean)
{
    // The mid-EAP test checks that the daemon survives an answer arriving for a station that
    // already left.
    ASSERT_NO_FATAL_FAILURE(start(sim::psk_config(BSS, SSID, {}, DOT11_AKM_8021X, false), true));
    ASSERT_NO_FATAL_FAILURE(start_supplicant(" key_mgmt=WPA-EAP\n eap=PEAP\n identity=\"alice\"\n"
                                             " password=\"right\"\n phase2=\"auth=MSCHAPV2\"\n"
                                             " ca_cert=\"" + fr.dir + "/ca.pem\"\n"));
    // The server holds its answers: the station's identity waits there.
    ASSERT_EQ(kill(fr.pid, SIGSTOP), 0);
    associate(1);
    // Once the daemon logged the Access-Request, the station's EAP exchange is waiting on the
    // stopped server.
    ASSERT_TRUE(wait_for([&] {
        return text_of(dir + "/gw.log").find("sending Access-Request[EAP-Message]") !=
               std::string::npos;
    })) << context();
    // A deauthentication with reason code 3, little-endian, removes the station while its request
    // is outstanding.
    bytes deauth = s.frame(DOT11_ST_DEAUTH, {3, 0});
    frame(deauth);
    // The predicate becomes true only after the deadline, so wait_for is used as a one-second
    // pause.
    uint64_t until = now_ms() + 1000;
    wait_for([&] { return now_ms() > until; });
    kill(fr.pid, SIGCONT);
    // Two more seconds give the resumed server time to answer and the daemon time to handle the
    // late reply.
    until = now_ms() + 2000;
    wait_for([&] { return now_ms() > until; });
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the daemon still runs.
    EXPECT_EQ(waitpid(gw, &st, WNOHANG), 0) << "the daemon ended\n" << context();
    EXPECT_EQ(text_of(dir + "/gw.err").find("ERROR: AddressSanitizer"), std::string::npos)
        << text_of(dir + "/gw.err");
    // The station that left never receives an EAP-Success.
    EXPECT_FALSE(sent_eap(3));
    // It still answers.
    auto show = ugw({"show", "nas", "nas1"});
    EXPECT_EQ(show.status, 0) << show.err << context();
}

} // namespace
