// Feeds datagrams to the RADIUS front end's receive paths as they arrive on
// a gateway with one NAS and live sessions: on the NAS's request ports from
// its RADIUS server, and on the shared dynamic-authorization port 3799 from
// that server. The first byte picks the path and whether the harness signs
// the datagram as the server would (a response under the authenticator of an
// Access-Request in flight, a request under the shared secret), so that the
// rest reaches the session machines and the dynamic-authorization server
// rather than stopping at the authenticator checks. The gateway lives in a
// network namespace of its own when the fuzzer runs as root, so that port
// 3799 is free.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/hmac.h"
#include "common/crypto/md5.h"
#include "common/ctl_msg.h"
#include "common/log.h"
#include "common/schedule.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_nas.h"
#include "gateway/ugwd_service.h"
#include "radius/radius_db.h"

namespace
{

constexpr char SECRET[] = "fuzz-secret";
constexpr char NAS_NAME[] = "fuzz-nas";
constexpr size_t STATIONS = 4;
constexpr size_t MAX_DGRAM = 4096;

ugwd_ctl *ctl;
ugwd_nas *nas;
int server = -1; // the NAS's RADIUS server (authentication and accounting)
uint16_t server_port;
ugwd_flow *flows[STATIONS];

// An Access-Request in flight: where it came from and what signs its answer.
struct in_flight {
    sockaddr_in from;
    uint8_t id;
    uint8_t auth[16];
};
std::vector<in_flight> requests;

void quiet(int, const char *, unsigned, const char *, ...) {}

void loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    if (fd >= 0) close(fd);
}

std::vector<uint8_t> dispatch(uint32_t type, const void *body, size_t len)
{
    std::vector<uint8_t> m(std::max<size_t>(ctl_msg_catalogue[type].size, 4096));
    ugwd_ctl_msg_init(m.data(), type);
    memcpy(m.data() + 8, body, len);
    int r = ugwd_ctl_dispatch(ctl, m.data(), ctl_msg_catalogue[type].size, m.size(), 1);
    m.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return m;
}

// What the NAS sent its server: Access-Requests are kept for answers (the
// newest 32), the rest is read and dropped.
void drain_server()
{
    uint8_t b[MAX_DGRAM];
    for (;;) {
        sockaddr_in from = {};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(server, b, sizeof(b), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) return;
        if (n < 20 || b[0] != 1) continue;
        in_flight r = {from, b[1], {}};
        memcpy(r.auth, b + 4, 16);
        requests.push_back(r);
        if (requests.size() > 32) requests.erase(requests.begin());
    }
}

// Every station keeps a session, and one being authorized when it rests.
void keep_sessions()
{
    for (ugwd_flow *f : flows) {
        if (!f->session && ugwd_nas_create_session(nas, f, nullptr, nullptr, -1) < 0) continue;
        if (f->session->state == RADIUS_STATE_INITIALIZE) ugwd_flow_authorize(f, nullptr);
    }
    drain_server();
}

void gateway_free()
{
    ugwd_ctl_free(ctl);
    if (server >= 0) close(server);
}

bool setup()
{
    if (ctl) return true;
    log_hook = quiet;
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) loopback_up();
    ctl = ugwd_ctl_create(("/tmp/ugw-fuzz-radius-" + std::to_string(getpid())).c_str(), nullptr, 0,
                          false);
    if (!ctl) return false;
    atexit(gateway_free);
    server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in lo = {};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(lo);
    if (server < 0 || bind(server, reinterpret_cast<sockaddr *>(&lo), sizeof(lo)) < 0 ||
        getsockname(server, reinterpret_cast<sockaddr *>(&lo), &len) < 0)
        return false;
    server_port = ntohs(lo.sin_port);

    radius_nas_record rec = {};
    strcpy(rec.config.radiusAuthClientIdentifier, NAS_NAME);
    rec.config.radiusClientRequestPorts = 2;
    const uint8_t addr[4] = {127, 0, 0, 1};
    rec.auth[0].radiusAuthServerInetAddressType = RADIUS_INET_IPV4;
    memcpy(rec.auth[0].radiusAuthServerInetAddress, addr, 4);
    rec.auth[0].radiusAuthClientServerInetPortNumber = server_port;
    strcpy(rec.auth[0].radiusAuthServerSharedSecret, SECRET);
    rec.acct[0].radiusAccServerInetAddressType = RADIUS_INET_IPV4;
    memcpy(rec.acct[0].radiusAccServerInetAddress, addr, 4);
    rec.acct[0].radiusAccClientServerInetPortNumber = server_port;
    strcpy(rec.acct[0].radiusAccServerSharedSecret, SECRET);
    dispatch(CTL_ADD_NAS, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
    nas = ugwd_nas_lookup(ctl->nas, NAS_NAME);

    ugwd_service_conf c = {};
    c.mib.ulmexServiceId[0] = 0x5e;
    c.mib.ulmexServiceId[15] = 1;
    c.mib.ulmexServiceVNI = 101;
    c.mib.ulmexServiceIfCount = 1;
    c.mib.ulmexServiceIfIndices[0] = if_nametoindex("lo");
    strcpy(c.mib.ulmexRadiusNASIdentifier, NAS_NAME);
    dispatch(CTL_ADD_SERVICE, &c, sizeof(c));
    ugwd_service *svc = ugwd_table_get_service(ctl->table, c.mib.ulmexServiceId);
    if (!nas || !svc) return false;
    // Stations of one tunnel, never bound (there is no data plane): what
    // their sessions grant is refused at the flow, which the sessions live with.
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4789);
    peer.sin_addr.s_addr = htonl(0x0a010002);
    for (size_t i = 0; i < STATIONS; i++) {
        const uint8_t mac[6] = {2, 0x57, 0xf0, 0, 0, static_cast<uint8_t>(i + 1)};
        flows[i] = ugwd_ctl_get_tunnel_flow(ctl, svc, reinterpret_cast<sockaddr *>(&peer), 101, 2, mac);
        if (!flows[i]) return false;
        // Their unbind timer never runs: the scheduler is not run here.
    }
    keep_sessions();
    return true;
}

// The message-authenticator and authenticator as the server computes them;
// req: the request's authenticator for a response, null for a request.
void sign(std::vector<uint8_t> &m, const uint8_t *req)
{
    size_t len = m.size();
    m[2] = static_cast<uint8_t>(len >> 8);
    m[3] = static_cast<uint8_t>(len);
    uint8_t zero[16] = {};
    memcpy(&m[4], req ? req : zero, 16);
    for (size_t at = 20; at + 2 <= len && m[at + 1] >= 2 && at + m[at + 1] <= len; at += m[at + 1]) {
        if (m[at] != 80 || m[at + 1] != 18) continue;
        memset(&m[at + 2], 0, 16);
        hmac_md5_ctx h;
        hmac_md5_init(&h, SECRET, strlen(SECRET));
        hmac_md5_update(&h, m.data(), len);
        hmac_md5_final(&h, &m[at + 2]);
        break;
    }
    md5_ctx c;
    md5_init(&c);
    md5_update(&c, m.data(), len);
    md5_update(&c, SECRET, strlen(SECRET));
    uint8_t out[16];
    md5_final(&c, out);
    memcpy(&m[4], out, 16);
}

void send_to(const std::vector<uint8_t> &m, uint16_t port)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(server, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

uint16_t local_port(int fd)
{
    sockaddr_in6 a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin6_port);
}

// Every datagram waiting on a socket, through its receive callback.
void receive(int fd, bool das)
{
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        if (das)
            ugwd_radius_recv_listen_cb(ctl->nas, fd);
        else
            ugwd_radius_recv_port_cb(nas, fd);
    }
}

} // namespace

// Sessions live in pool memory, which is mapped and which the leak checker
// does not scan: what they hold (stores, attributes) would count as leaked
// after every input that grants or restarts one. The gateway goes at exit.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static std::vector<char *> args(*argv, *argv + *argc);
    static char no_leaks[] = "-detect_leaks=0";
    args.insert(args.begin() + 1, no_leaks);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > MAX_DGRAM + 1 || !setup()) return 0;
    uint8_t mode = data[0] & 3, pick = data[0] >> 2;
    std::vector<uint8_t> m(data + 1, data + size);
    bool signable = m.size() >= 20;
    uint32_t nports = ugwd_nas_port_count(nas);
    switch (mode) {
    case 0: // anything, on a request port
    case 1: // a response to a request in flight, signed
        if (mode == 1 && signable && !requests.empty()) {
            const in_flight &r = requests[pick % requests.size()];
            m[1] = r.id;
            sign(m, r.auth);
            send_to(m, ntohs(r.from.sin_port));
        } else if (nports) {
            send_to(m, local_port(array_data<int>(&nas->ports)[pick % nports]));
        }
        for (uint32_t i = 0; i < nports; i++)
            receive(array_data<int>(&nas->ports)[i], false);
        break;
    case 2: // anything, on port 3799
    case 3: // a dynamic-authorization request, signed
        if (mode == 3 && signable) sign(m, nullptr);
        send_to(m, UGWD_RADIUS_DAS_PORT);
        if (ctl->nas->das_fd >= 0) receive(ctl->nas->das_fd, true);
        break;
    }
    keep_sessions();
    return 0;
}
