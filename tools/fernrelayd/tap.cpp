#include "tools/fernrelayd/tap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/fernrelayd_msg.h"

namespace
{

constexpr size_t ETH = 14;
constexpr uint8_t CLASS_FROM_STATION = 3;

// One tapped flow: a packet socket on its interface, EAPOL only.
struct tap {
    int fd = -1;
    uint32_t ifindex = 0;
    uint8_t flow[12] = {};
};

struct counters {
    uint64_t up, down, dropped;
};

const tap_hooks *H;
std::vector<tap> taps;
counters C;

// The station of a flow is the second half of its id.
const uint8_t *station_of(const tap &t)
{
    return t.flow + 6;
}

bool parse_flow(const char *text, uint8_t out[12])
{
    if (strlen(text) != 24) return false;
    for (size_t i = 0; i < 12; i++) {
        unsigned v;
        if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool attach(const char *name, const uint8_t flow[12], std::string *err)
{
    tap t;
    t.ifindex = if_nametoindex(name);
    if (!t.ifindex) {
        *err = std::string("no interface ") + name;
        return false;
    }
    for (const tap &o : taps)
        if (!memcmp(o.flow, flow, 12) || o.ifindex == t.ifindex) {
            *err = "tapped already";
            return false;
        }
    memcpy(t.flow, flow, 12);
    t.fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_PAE));
    sockaddr_ll ll = {};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_PAE);
    ll.sll_ifindex = static_cast<int>(t.ifindex);
    if (t.fd < 0 || bind(t.fd, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0) {
        *err = std::string(name) + ": " + strerror(errno);
        if (t.fd >= 0) close(t.fd);
        return false;
    }
    int one = 1;
    setsockopt(t.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
    taps.push_back(t);
    return true;
}

} // namespace

void tap_init(const tap_hooks *hooks)
{
    H = hooks;
}

std::string tap_command(const std::string &line)
{
    if (line == "tap state") {
        char out[128];
        snprintf(out, sizeof(out), "taps=%zu up=%llu down=%llu dropped=%llu\n", taps.size(),
                 static_cast<unsigned long long>(C.up), static_cast<unsigned long long>(C.down),
                 static_cast<unsigned long long>(C.dropped));
        return out;
    }
    if (line.rfind("tap ", 0) != 0) return "";
    char ifname[IFNAMSIZ + 1] = "", fid[32] = "";
    uint8_t flow[12];
    if (sscanf(line.c_str(), "tap %16s %31s", ifname, fid) != 2 || !parse_flow(fid, flow))
        return "error: usage: tap IF FLOWID\n";
    std::string err;
    return attach(ifname, flow, &err) ? "ok\n" : "error: " + err + "\n";
}

void tap_fds(std::vector<pollfd> *fds)
{
    for (const tap &t : taps)
        fds->push_back({t.fd, POLLIN, 0});
}

void tap_serve(int fd)
{
    const tap *t = nullptr;
    for (const tap &x : taps)
        if (x.fd == fd) t = &x;
    if (!t) return;
    uint8_t buf[4096];
    for (int budget = 64; budget > 0; budget--) {
        sockaddr_ll from = {};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) return;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        // Only the station's own EAPOL; the flow must be in the model, as a
        // data plane diverts nothing of a flow it does not hold.
        uint32_t node = H->node_of(t->flow);
        if (n < static_cast<ssize_t>(ETH) || memcmp(buf + 6, station_of(*t), 6) != 0 || !node) {
            C.dropped++;
            continue;
        }
        C.up++;
        H->deliver(node, t->flow, CLASS_FROM_STATION, buf, static_cast<size_t>(n));
    }
}

bool tap_output_frame(const uint8_t flow[12], const uint8_t *frame, size_t len)
{
    for (const tap &t : taps) {
        if (memcmp(t.flow, flow, 12) != 0) continue;
        sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = static_cast<int>(t.ifindex);
        ll.sll_halen = 6;
        if (len >= ETH) memcpy(ll.sll_addr, frame, 6);
        if (len < ETH ||
            sendto(t.fd, frame, len, 0, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0)
            C.dropped++;
        else
            C.down++;
        return true;
    }
    return false;
}

void tap_shutdown()
{
    for (const tap &t : taps)
        close(t.fd);
    taps.clear();
}
