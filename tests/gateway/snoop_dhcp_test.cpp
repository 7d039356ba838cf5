// DHCP and DHCPv6 snooping with crafted frames, on a gateway object with one
// service, one tunnel and one flow: the dispatcher, the parser, the records
// the handlers keep, the direction the data plane gives, and the
// captive-portal option, whose rewritten frames tshark dissects when it is
// installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/ctl_msg.h"
#include "common/dhcp.h"
#include "common/packet.h"
#include "common/uclient.h"
#include "common/timer.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_records.h"
#include "gateway/ugwd_service.h"
#include "gateway/ugwd_snoop.h"
#include "radius/radius_db.h"
#include "tests/gateway/ctl_fixture.h"

namespace
{

using bytes = std::vector<uint8_t>;
using ctl_test::logged;

// The station whose flow the fixture creates: frame4 and frame6 use it as the Ethernet source of
// client frames, and dhcp4 uses it as the default chaddr that the handlers match against the flow.
const uint8_t station[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// A second client address, used only as a chaddr that belongs to no flow here.
const uint8_t other[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
// Ethernet source of every server frame, chosen by frame4 when op is 2 and by frame6 when the
// source port is not 546.
const uint8_t server_mac[6] = {0x02, 0xee, 0, 0, 0, 1};

// Writes v big-endian at b[at] and b[at+1]; the caller must have sized b beforehand.
void put16(bytes &b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v);
}
// Big-endian 32-bit store made of two 16-bit stores, high half first.
void put32(bytes &b, size_t at, uint32_t v)
{
    put16(b, at, uint16_t(v >> 16)), put16(b, at + 2, uint16_t(v));
}
uint16_t get16(const uint8_t *p)
{
    // Reads a big-endian 16-bit field, the reverse of put16.
    return uint16_t(p[0] << 8 | p[1]);
}

// RFC 1071, written out: the oracle of every checksum here.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
    // Adds 16-bit big-endian words into s; an odd last byte counts as the high byte of a
    // zero-padded word.
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) s += uint32_t(p[n - 1]) << 8;
    // Folds carries back in until 16 bits remain, e.g. 0xffff + 0x0002 = 0x10001 folds to 0x0002;
    // a region that already holds a correct checksum therefore sums to 0xffff.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return s;
}
uint16_t csum(const uint8_t *p, size_t n, uint32_t s = 0)
{
    // The one's complement of the folded sum is the value stored in a checksum field that was zero
    // while summing.
    return uint16_t(~sum16(p, n, s));
}
uint32_t pseudo4(const uint8_t *ip, size_t ulen)
{
    // IPv4 pseudo-header: source and destination addresses (IP bytes 12 to 19) plus protocol 17
    // and the UDP length, given as one starting sum.
    return sum16(ip + 12, 8, 17 + uint32_t(ulen));
}
uint32_t pseudo6(const uint8_t *ip6, size_t ulen)
{
    // IPv6 pseudo-header: the 32 bytes of source and destination address starting at byte 8, plus
    // next header 17 and the UDP length.
    return sum16(ip6 + 8, 32, 17 + uint32_t(ulen));
}

bytes opt(uint8_t code, bytes v)
{
    // DHCPv4 option layout: one code byte and one length byte ahead of the value.
    v.insert(v.begin(), {code, uint8_t(v.size())});
    return v;
}
bytes operator+(bytes a, const bytes &b)
{
    // Appends b to a by value, so chains such as m + opt(...) + bytes{255} build new buffers
    // without touching their operands.
    a.resize(a.size() + b.size());
    std::copy(b.begin(), b.end(), a.end() - std::ptrdiff_t(b.size()));
    return a;
}
bytes text(const char *s)
{
    // Copies the characters without the terminating zero, as DHCP option values carry no
    // terminator.
    return bytes(s, s + strlen(s));
}

struct dhcp4 {
    // The defaults describe a DISCOVER (type 1) sent from the station, BOOTREQUEST from port 68 to
    // 67, with a valid UDP checksum; to_station rewrites op and ports for server messages.
    uint8_t op = 1, type = 1;
    uint16_t secs = 0, flags = 0;
    uint32_t xid = 0x01020304;
    bytes ciaddr = {0, 0, 0, 0}, yiaddr = {0, 0, 0, 0};
    const uint8_t *chaddr = station;
    bytes opts;
    uint16_t sport = 68, dport = 67;
    bool udp_csum = true;
};

// Ethernet, IPv4, UDP and a DHCP message, every checksum right.
bytes frame4(const dhcp4 &d)
{
    // Fixed BOOTP header: op, htype 1, hlen 6, xid at 4, secs at 8, flags at 10, ciaddr at 12,
    // yiaddr at 16, chaddr at 28, and the DHCP magic cookie at 236, so options start at 240.
    bytes m(240, 0);
    m[0] = d.op, m[1] = 1, m[2] = 6;
    put32(m, 4, d.xid);
    put16(m, 8, d.secs);
    put16(m, 10, d.flags);
    std::copy(d.ciaddr.begin(), d.ciaddr.end(), m.begin() + 12);
    std::copy(d.yiaddr.begin(), d.yiaddr.end(), m.begin() + 16);
    std::copy(d.chaddr, d.chaddr + 6, m.begin() + 28);
    put32(m, 236, 0x63825363);
    // Option 53 always comes first, directly after the cookie; ParserRefuses relies on this and
    // spoils its length byte at message offset 241.
    m = m + opt(53, {d.type}) + d.opts + bytes{255};
    // Ethernet (14), IPv4 without options (20) and UDP (8); the destination MAC stays zero because
    // no handler reads it.
    bytes f(14 + 20 + 8);
    std::copy(d.op == 1 ? station : server_mac, (d.op == 1 ? station : server_mac) + 6,
              f.begin() + 6);
    put16(f, 12, 0x0800);
    uint8_t *ip = &f[14];
    // Version 4 with a 5-word header, TTL 64 and protocol UDP; total length at byte 16 is the UDP
    // length plus 20.
    ip[0] = 0x45, ip[8] = 64, ip[9] = 17;
    put16(f, 16, uint16_t(28 + m.size()));
    put32(f, 26, d.op == 1 ? 0 : 0x0a000001);
    put32(f, 30, 0xffffffff);
    // The header checksum is computed only after every other header field is set, so it covers
    // them with its own field still zero.
    put16(f, 24, csum(ip, 20));
    put16(f, 34, d.sport);
    put16(f, 36, d.dport);
    put16(f, 38, uint16_t(8 + m.size()));
    f = f + m;
    // With udp_csum false the field stays zero, which in IPv4 means no checksum; a computed zero
    // is sent as 0xffff because zero would also read as absent.
    if (d.udp_csum) {
        uint16_t c = csum(&f[34], f.size() - 34, pseudo4(&f[14], f.size() - 34));
        put16(f, 40, c ? c : 0xffff);
    }
    return f;
}

struct dhcp6 {
    // Defaults describe a Solicit from client port 546 to server port 547; to_station6 swaps the
    // ports for replies.
    uint8_t type = 1;
    uint32_t xid = 0xabcdef;
    bytes opts;
    uint16_t sport = 546, dport = 547;
};

bytes opt6(uint16_t code, bytes v)
{
    // DHCPv6 options carry a 16-bit code and a 16-bit length, both big-endian.
    bytes o(4);
    put16(o, 0, code);
    put16(o, 2, uint16_t(v.size()));
    return o + v;
}
bytes be32(uint32_t v)
{
    bytes b(4);
    put32(b, 0, v);
    return b;
}
bytes addr6(const char *t)
{
    bytes a(16);
    // A malformed literal fails the current test but still returns 16 zero bytes, so frame
    // building carries on.
    EXPECT_EQ(inet_pton(AF_INET6, t, a.data()), 1);
    return a;
}
// IA_NA: IAID, T1, T2 and its options.
bytes ia_na(uint32_t iaid, bytes inner = {})
{
    // Option 3 with T1 1800 and T2 2880 behind the IAID; inner holds IA address or status options.
    return opt6(3, be32(iaid) + be32(1800) + be32(2880) + inner);
}
bytes iaaddr(const char *a, uint32_t valid, bytes sub = {})
{
    // Option 5: the address, a preferred lifetime of half the valid one (3600 gives 1800), the
    // valid lifetime, then sub-options.
    return opt6(5, addr6(a) + be32(valid / 2) + be32(valid) + sub);
}

bytes frame6(const dhcp6 &d)
{
    // Message type, then the 24-bit transaction id; the top byte of xid is dropped.
    bytes m = {d.type, uint8_t(d.xid >> 16), uint8_t(d.xid >> 8), uint8_t(d.xid)};
    m = m + d.opts;
    bytes f(14 + 40 + 8);
    // The source port alone decides direction: 546 is the station, sending from its link-local
    // address to ff02::1:2; anything else comes from fe80::1 back to the station.
    bool up = d.sport == 546;
    std::copy(up ? station : server_mac, (up ? station : server_mac) + 6, f.begin() + 6);
    put16(f, 12, 0x86dd);
    uint8_t *ip6 = &f[14];
    // Version 6, next header UDP, hop limit 1; payload length at byte 18 equals the UDP length,
    // since no extension headers follow.
    ip6[0] = 0x60, ip6[6] = 17, ip6[7] = 1;
    put16(f, 18, uint16_t(8 + m.size()));
    bytes src = addr6(up ? "fe80::11:22ff:fe33:4455" : "fe80::1"),
          dst = addr6(up ? "ff02::1:2" : "fe80::11:22ff:fe33:4455");
    std::copy(src.begin(), src.end(), f.begin() + 22);
    std::copy(dst.begin(), dst.end(), f.begin() + 38);
    put16(f, 54, d.sport);
    put16(f, 56, d.dport);
    put16(f, 58, uint16_t(8 + m.size()));
    f = f + m;
    // The UDP checksum is always filled in here because IPv6 has no checksum-less UDP; a zero
    // result is sent as 0xffff.
    uint16_t c = csum(&f[54], f.size() - 54, pseudo6(&f[14], f.size() - 54));
    put16(f, 60, c ? c : 0xffff);
    return f;
}

// Every checksum of a (rewritten) frame verifies and every length agrees.
void expect_sound(const packet *p)
{
    // Any EtherType other than 0x0800 is checked as IPv6, so the helper suits only the frames
    // built here after a rewrite.
    const uint8_t *f = p->data;
    size_t n = p->length;
    if (get16(f + 12) == 0x0800) {
        const uint8_t *ip = f + 14;
        size_t ihl = (ip[0] & 15u) * 4;
        EXPECT_EQ(get16(ip + 2), n - 14);
        // The IPv4 header, with its checksum in place, must sum to 0xffff, and both length fields
        // must match the frame after a rewrite that grew or shrank it.
        EXPECT_EQ(sum16(ip, ihl), 0xffffu);
        const uint8_t *udp = ip + ihl;
        EXPECT_EQ(get16(udp + 4), n - 14 - ihl);
        // A zero UDP checksum means none was sent, and the rewrite must leave it zero, so only a
        // present checksum is verified.
        if (get16(udp + 6)) {
            EXPECT_EQ(sum16(udp, n - 14 - ihl, pseudo4(ip, n - 14 - ihl)), 0xffffu);
        }
    } else {
        const uint8_t *ip6 = f + 14, *udp = ip6 + 40;
        EXPECT_EQ(get16(ip6 + 4), n - 54);
        EXPECT_EQ(get16(udp + 4), n - 54);
        EXPECT_EQ(sum16(udp, n - 54, pseudo6(ip6, n - 54)), 0xffffu);
    }
}

class Snoop : public ctl_test::Gateway
{
  protected:
    // Service, tunnel and flow created in SetUp; each test snoops frames on this single flow.
    ugwd_service *svc = nullptr;
    ugwd_tunnel *tn = nullptr;
    ugwd_flow *flow = nullptr;
    // Every packet made by make, handed back to the pool in TearDown whatever the test did with
    // it.
    std::vector<packet *> frames;
    // A double of the station's RADIUS session: what the handlers read of it.
    radius_entry *session = nullptr;
    // Sized well past the URL so PortalOption can overwrite 200 bytes and still keep a terminator;
    // session->authz.captive_portal points into this buffer, so edits here change what the
    // handlers insert.
    char portal[300] = "http://portal.example/login";

    void SetUp() override
    {
        ugwd_ctl_init(); // the rule sets
        Gateway::SetUp();
        // A control message built as the gateway receives one: the service configuration is copied
        // at byte 8, behind what ugwd_ctl_msg_init wrote.
        bytes m(2048);
        ugwd_ctl_msg_init(m.data(), CTL_ADD_SERVICE);
        ugwd_service_conf c = {};
        // Only the first and last bytes of the id are set, which the log prints as
        // 5e000000-0000-0000-0000-000000000002.
        c.mib.ulmexServiceId[0] = 0x5e;
        c.mib.ulmexServiceId[15] = 2;
        c.mib.ulmexServiceVNI = 7;
        c.mib.ulmexServiceIfCount = 1;
        c.mib.ulmexServiceIfIndices[0] = if_nametoindex("lo");
        memcpy(m.data() + 8, &c, sizeof(c));
        ASSERT_EQ(ugwd_ctl_dispatch(ctl, m.data(), ctl_msg_size(m.data(), m.size()), m.size(), 1),
                  1300);
        // The service is looked up by the same id, so the dispatch must have stored it under that
        // key.
        svc = ugwd_table_get_service(ctl->table, c.mib.ulmexServiceId);
        ASSERT_NE(svc, nullptr);
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4789);
        peer.sin_addr.s_addr = htonl(0x0a000001);
        tn = ugwd_service_create_tunnel(svc, UGWD_TRANSPORT_VXLAN, reinterpret_cast<sockaddr *>(&peer));
        ASSERT_NE(tn, nullptr);
        ASSERT_EQ(ugwd_table_insert_tunnel(ctl->table, tn), 0);
        // The flow is keyed by the station's MAC, so only messages whose chaddr is station count
        // for it.
        flow = ugwd_ctl_create_flow(ctl, nullptr, tn, station);
        ASSERT_NE(flow, nullptr);
        // Zero-filled, so every field of the double that is not set below reads as zero.
        session = static_cast<radius_entry *>(calloc(1, sizeof(radius_entry) + 16));
        memcpy(session->mac, station, 6);
        session->authz.captive_portal = portal;
        // Clearing the log after setup means logged() counts only lines written by the test body.
        log_config.level = 2;
        ctl_test::log_clear();
    }
    void TearDown() override
    {
        // Packets go back before the gateway is torn down, since they come from its pool.
        for (packet *p : frames)
            packet_release(p);
        // The double belongs to no RADIUS client: nothing may end it.
        if (flow) flow->session = nullptr;
        // The session is freed only after teardown, because the flow may still point at it until
        // then.
        Gateway::TearDown();
        free(session);
    }

    packet *make(const bytes &b, uint8_t cls)
    {
        // Allocated at the frame's exact size, so p->length starts equal to b.size().
        packet *p = packet_alloc(ctl->packet_pool, b.size());
        EXPECT_NE(p, nullptr);
        memcpy(p->data, b.data(), b.size());
        // The snoop class is stored with the packet; the handlers read it for direction, which is
        // why the same bytes can count or not depending on cls.
        ugwd_snoop_set_class(p, cls);
        frames.push_back(p);
        return p;
    }
    // Through the dispatcher, as the frame router hands frames over.
    int snoop(const bytes &b, uint8_t cls = UGWD_SNOOP_FROM_STATION)
    {
        // The first argument is null here; the tunnel and flow are the fixture's own.
        return ugwd_service_input_snoop(nullptr, tn, flow, make(b, cls));
    }
    int from_station(const dhcp4 &d) { return snoop(frame4(d), UGWD_SNOOP_FROM_STATION); }
    int to_station(dhcp4 d)
    {
        d.op = 2, d.sport = 67, d.dport = 68;
        return snoop(frame4(d), UGWD_SNOOP_TO_STATION);
    }
    int to_station6(dhcp6 d)
    {
        d.sport = 547, d.dport = 546;
        return snoop(frame6(d), UGWD_SNOOP_TO_STATION);
    }
    ugwd_lease *lease()
    {
        // Null when the flow holds no IPv4 record yet.
        return list_isempty(&flow->leases) ? nullptr
                                           : list_first_record<&ugwd_lease::link>(&flow->leases);
    }
    ugwd_lease6 *lease6()
    {
        // Only records of the DHCPv6 kind are returned; other kinds in leases6 are skipped.
        for (ugwd_lease6 *l : list_records<&ugwd_lease6::link>(&flow->leases6))
            if (l->rec.kind == UGWD_LEASE6_DHCPV6) return l;
        return nullptr;
    }
    std::string addr4() const
    {
        // Reads the first record without a check: callers must have made one first.
        auto *l = list_first_record<&ugwd_lease::link>(&flow->leases);
        char t[16];
        inet_ntop(AF_INET, l->rec.addr, t, sizeof(t));
        // The prefix length sits in bits 1 to 6 of flags, so /24 is stored as 24 << 1 = 0x30 and
        // 0x7e masks out bit 0 and bit 7 (the broadcast mark tested below).
        return t + std::string("/") + std::to_string((l->rec.flags & 0x7e) >> 1);
    }
    std::string address6()
    {
        char t[INET6_ADDRSTRLEN];
        ugwd_lease6 *l = lease6();
        // "none" means no record, while "::/0" means a record whose address was cleared.
        if (!l) return "none";
        inet_ntop(AF_INET6, l->rec.addr, t, sizeof(t));
        return t + std::string("/") + std::to_string(l->rec.prefix_len);
    }
    // Grants 10.0.0.5/24 for an hour.
    void grant()
    {
        dhcp4 ack;
        ack.type = DHCPACK;
        ack.yiaddr = {10, 0, 0, 5};
        // Option 1 is the /24 mask and option 51 the lease time 0x00000e10 = 3600 seconds.
        ack.opts = opt(1, {255, 255, 255, 0}) + opt(51, {0, 0, 0x0e, 0x10});
        ASSERT_EQ(to_station(ack), 0);
    }
};

// Each case starts from a sound frame and spoils one field, and every case after the checksum ones
// also zeroes the UDP checksum (bytes 40 and 41) so the frame fails for its own reason and not on
// the checksum.
TEST_F(Snoop, ParserRefusesWhatIsNotASoundDhcpMessage)
{
    struct {
        const char *what;
        void (*spoil)(bytes &);
        int result;
    } cases[] = {
        {"sound", [](bytes &) {}, 0},
        {"bad IP checksum", [](bytes &f) { f[24] ^= 1; }, -1},
        {"fragment", [](bytes &f) { f[20] = 0x20; }, -1},
        {"bad UDP checksum", [](bytes &f) { f[41] ^= 1; }, -1},
        {"no UDP checksum", [](bytes &f) { f[40] = f[41] = 0; }, 0},
        {"hardware type", [](bytes &f) { f[43] = 6; f[40] = f[41] = 0; }, -1},
        {"cookie", [](bytes &f) { f[42 + 236] = 0; f[40] = f[41] = 0; }, -1},
        {"reply from port 68", [](bytes &f) { f[42] = 2; f[40] = f[41] = 0; }, -1},
        {"UDP longer than IP", [](bytes &f) { f[38] = 0x7f; f[40] = f[41] = 0; }, -1},
        {"frame cut short", [](bytes &f) { f.resize(200); }, -1},
        {"not IPv4", [](bytes &f) { f[12] = 0x86; }, -1},
    };
    // Offsets are frame offsets: 24 is the IP checksum, 20 the fragment flags, 38 the UDP length,
    // 43 the hardware type, 42 + 236 the cookie, and 42 the op byte while the ports still say
    // client.
    for (auto &c : cases) {
        bytes f = frame4({});
        c.spoil(f);
        uint8_t mac[6] = {};
        // On success the client address is copied out of chaddr.
        EXPECT_EQ(ugwd_dhcp_client_mac(make(f, 3), mac), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(memcmp(mac, station, 6), 0) << c.what;
        }
    }
    // Option 53 missing or of another length.
    bytes f = frame4({});
    // Byte 241 of the message is the length of option 53, which frame4 always places first.
    f[42 + 240 + 1] = 2;
    f[40] = f[41] = 0;
    // A null output buffer is enough because the call is expected to fail before writing.
    EXPECT_EQ(ugwd_dhcp_client_mac(make(f, 3), nullptr), -1);
}

TEST_F(Snoop, DispatchFollowsTheRuleSets)
{
    uint8_t mac[6] = {};
    // The relay check yields the client MAC for IPv4 DHCP and refuses a DHCPv6 frame.
    EXPECT_EQ(ugwd_service_snoop_dhcp_relay(make(frame4({}), 3), mac), 0);
    EXPECT_EQ(memcmp(mac, station, 6), 0);
    EXPECT_EQ(ugwd_service_snoop_dhcp_relay(make(frame6({}), 3), mac), -1);
    // DHCP between other ports is in no set; a frame without its Ethernet
    // header matches nothing.
    dhcp4 odd;
    // Source port 1067 is neither 67 nor 68, so the frame matches no rule.
    odd.sport = 1067;
    EXPECT_EQ(ugwd_service_snoop_dhcp_relay(make(frame4(odd), 3), mac), -1);
    EXPECT_EQ(ugwd_service_input_snoop(nullptr, tn, flow, make(bytes(10, 0x45), 3)), -1);
    EXPECT_EQ(ugwd_match_rules(make(bytes(10, 0x45), 3), ugwd_rule_sets[UGWD_RULES_DHCP].rules,
                               ugwd_rule_sets[UGWD_RULES_DHCP].count),
              -1);
    // The frame is as it was after matching.
    bytes f = frame4({});
    packet *p = make(f, 3);
    // Only the first two rules of the DHCP set are tried here, and the copy check after it shows
    // that matching never edits the packet.
    EXPECT_EQ(ugwd_match_rules(p, ugwd_rule_sets[UGWD_RULES_DHCP].rules, 2), 0);
    ASSERT_EQ(p->length, f.size());
    EXPECT_EQ(memcmp(p->data, f.data(), f.size()), 0);
    // ICMPv6 types outside the sets' are not snooped: an echo request.
    bytes echo(14 + 40 + 8);
    put16(echo, 12, 0x86dd);
    // An IPv6 header with next header 58 (ICMPv6), hop limit 64 and payload length 8, followed by
    // type 128, an echo request.
    echo[14] = 0x60, echo[14 + 6] = 58, echo[14 + 7] = 64, echo[14 + 5] = 8, echo[54] = 128;
    EXPECT_EQ(ugwd_match_rules(make(echo, 3), ugwd_rule_sets[UGWD_RULES_ICMPV6].rules,
                               ugwd_rule_sets[UGWD_RULES_ICMPV6].count),
              -1);
}

TEST_F(Snoop, BroadcastRepliesAreEnteredOnceAndLeftOnQuickRequests)
{
    dhcp4 discover;
    discover.secs = 4;
    // A discover waiting 4 seconds with the broadcast flag 0x8000 sets bit 0x80 of the record's
    // flags and logs the switch once.
    discover.flags = 0x8000;
    EXPECT_EQ(from_station(discover), 0);
    ASSERT_NE(lease(), nullptr);
    EXPECT_TRUE(lease()->rec.flags & 0x80);
    EXPECT_EQ(logged("Switching to DHCP broadcast replies for client 02:11:22:33:44:55 after 4s"), 1u);
    // The -1 here comes from a message that changes nothing; a 0 return comes from one that does.
    EXPECT_EQ(from_station(discover), -1) << "a second one changes nothing";

    struct {
        uint16_t secs;
        int result;
        bool broadcast_after;
    } cases[] = {{4, -1, true}, {3, 0, false}, {0, -1, false}};
    for (auto &c : cases) {
        dhcp4 req;
        req.type = DHCPREQUEST;
        req.secs = c.secs;
        EXPECT_EQ(from_station(req), c.result) << c.secs;
        EXPECT_EQ(bool(lease()->rec.flags & 0x80), c.broadcast_after) << c.secs;
    }
    // The mark is set again by hand so that a request with secs 0 can be seen to clear it too.
    lease()->rec.flags |= 0x80;
    dhcp4 req;
    req.type = DHCPREQUEST;
    EXPECT_EQ(from_station(req), 0) << "secs 0 leaves too";
}

TEST_F(Snoop, AckRecordsTheLeaseAndInformRenewsOnlyIt)
{
    grant();
    ugwd_lease *l = lease();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(addr4(), "10.0.0.5/24");
    EXPECT_EQ(l->rec.lease_time, 3600u);
    // The start time is taken from the same clock that clock_sec reads.
    EXPECT_EQ(l->rec.start, clock_sec());
    EXPECT_EQ(logged("DHCP record for client 02:11:22:33:44:55 on service "
                     "5e000000-0000-0000-0000-000000000002 assigned lease 10.0.0.5/24 valid for "
                     "3600s"),
              1u);

    struct {
        bytes ciaddr;
        int result;
    } informs[] = {{{10, 0, 0, 9}, -1}, {{10, 0, 0, 5}, 0}};
    for (auto &c : informs) {
        dhcp4 ack;
        ack.type = DHCPACK;
        ack.ciaddr = c.ciaddr;
        ack.opts = opt(51, {0, 0, 0x1c, 0x20});
        EXPECT_EQ(to_station(ack), c.result);
    }
    EXPECT_EQ(l->rec.lease_time, 7200u);
    EXPECT_EQ(logged("renewed lease 10.0.0.5/24 valid for 7200s"), 1u);
}

TEST_F(Snoop, ReleaseDeclineAndNakEndOnlyTheLeaseHeld)
{
    grant();
    dhcp4 req;
    req.type = DHCPREQUEST;
    req.xid = 77;
    req.opts = opt(50, {10, 0, 0, 5});
    EXPECT_EQ(from_station(req), -1);
    EXPECT_EQ(lease()->xid, htonl(77));

    struct {
        const char *what;
        dhcp4 msg;
        bool to_station;
        int result;
        const char *addr_after;
    } cases[] = {
        {"release of another address", {.type = DHCPRELEASE, .ciaddr = {10, 0, 0, 6}}, false, -1,
         "10.0.0.5/24"},
        {"NAK of another transaction", {.type = DHCPNAK, .xid = 78}, true, -1, "10.0.0.5/24"},
        {"NAK of the request", {.type = DHCPNAK, .xid = 77}, true, 0, "0.0.0.0/0"},
    };
    // Cases run in order against one held lease: only the last, a NAK of the recorded xid 77,
    // clears the address.
    for (auto &c : cases) {
        EXPECT_EQ(c.to_station ? to_station(c.msg) : from_station(c.msg), c.result) << c.what;
        EXPECT_EQ(addr4(), c.addr_after) << c.what;
    }
    EXPECT_EQ(logged("lease 10.0.0.5 revoked"), 1u);

    grant();
    dhcp4 release;
    release.type = DHCPRELEASE;
    release.ciaddr = {10, 0, 0, 5};
    EXPECT_EQ(from_station(release), 0);
    EXPECT_EQ(addr4(), "0.0.0.0/0");
    // After a release the record shows a maximum message size of 576.
    EXPECT_EQ(lease()->rec.max_msg_size, 576u);
    EXPECT_EQ(logged("lease 10.0.0.5 released"), 1u);

    grant();
    dhcp4 decline;
    decline.type = DHCPDECLINE;
    // A decline names its address in option 50, not in ciaddr.
    decline.opts = opt(50, {10, 0, 0, 5});
    EXPECT_EQ(from_station(decline), 0);
    EXPECT_EQ(addr4(), "0.0.0.0/0");
}

// Server messages count only on their way to the station, client messages
// only from it, and only the flow's own station's.
TEST_F(Snoop, MessagesTheWrongWayOrOfAnotherStationChangeNothing)
{
    dhcp4 ack;
    ack.type = DHCPACK;
    // A reply built like a server's but classed as coming from the station is refused before any
    // record is made.
    ack.op = 2, ack.sport = 67, ack.dport = 68;
    ack.yiaddr = {10, 0, 0, 66};
    EXPECT_EQ(snoop(frame4(ack), UGWD_SNOOP_FROM_STATION), -1) << "forged ACK";
    EXPECT_EQ(lease(), nullptr) << "not even a record";

    grant();
    dhcp4 release;
    release.type = DHCPRELEASE;
    release.ciaddr = {10, 0, 0, 5};
    // A release classed as going to the station, or carrying another station's chaddr, leaves the
    // lease as it was.
    EXPECT_EQ(snoop(frame4(release), UGWD_SNOOP_TO_STATION), -1);
    release.chaddr = other;
    EXPECT_EQ(from_station(release), -1);
    EXPECT_EQ(addr4(), "10.0.0.5/24");
    // With no flow given the rewrite handler refuses the frame.
    EXPECT_EQ(ugwd_dhcp_rxh_mangle(nullptr, tn, nullptr, make(frame4(release), 3)), -1);
}

TEST_F(Snoop, NamesComeFromOptions12And81UpToTheFirstDot)
{
    // Cases run in turn on the same record, so each must overwrite the hostname left by the
    // previous one.
    struct {
        const char *what;
        bytes opts;
        const char *name;
    } cases[] = {
        {"host name", opt(12, text("laptop.example.org")), "laptop"},
        {"FQDN text", opt(81, bytes{0, 0, 0} + text("phone.lan")), "phone"},
        {"FQDN wire format", opt(81, bytes{4, 0, 0, 6} + text("tablet") + bytes{3} + text("lan") + bytes{0}),
         "tablet"},
        {"later one wins", opt(12, text("first")) + opt(81, bytes{0, 0, 0} + text("second")), "second"},
        {"FQDN under 3 bytes", opt(12, text("kept")) + opt(81, {0, 0}), "kept"},
        {"63 bytes at most", opt(12, bytes(80, 'a')), nullptr},
    };
    for (auto &c : cases) {
        dhcp4 req;
        req.type = DHCPREQUEST;
        req.opts = c.opts;
        from_station(req);
        ASSERT_NE(lease(), nullptr);
        EXPECT_STREQ(lease()->rec.hostname, c.name ? c.name : std::string(63, 'a').c_str()) << c.what;
    }
    dhcp4 req;
    req.type = DHCPREQUEST;
    // Option 57 value 0x05dc gives a maximum message size of 1500.
    req.opts = opt(57, {0x05, 0xdc});
    from_station(req);
    EXPECT_EQ(lease()->rec.max_msg_size, 1500u);
}

// A frame as tshark sees it: the fields asked for, one line per frame.
std::string tshark_fields(const std::vector<const packet *> &frames, const char *fields)
{
    // An empty result stands for "cannot check", and callers skip the test on it.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) return "";
    char dir[] = "/tmp/ugw-snoop-XXXXXX";
    if (!mkdtemp(dir)) return "";
    std::string pcap = std::string(dir) + "/f.pcap";
    FILE *out = fopen(pcap.c_str(), "wb");
    // Classic pcap header: magic, version 2.4, zone and accuracy zero, snap length 65535 and link
    // type 1 (Ethernet).
    uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(hdr, sizeof(hdr), 1, out);
    for (const packet *p : frames) {
        // Zero timestamp, with captured length equal to original length since every frame is
        // written whole.
        uint32_t rec[4] = {0, 0, p->length, p->length};
        fwrite(rec, sizeof(rec), 1, out);
        fwrite(p->data, p->length, 1, out);
    }
    fclose(out);
    // Checksum validation is switched on so that the checksum status fields report good or bad
    // rather than unverified.
    std::string cmd = "tshark -n -r " + pcap +
                      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -E "
                      "separator=';' " +
                      fields + " 2>/dev/null";
    std::string result;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof(buf), p))
            result += buf;
        pclose(p);
    }
    // The temporary directory goes on every path that created it.
    std::system(("rm -rf " + std::string(dir)).c_str());
    return result;
}

TEST_F(Snoop, PortalOptionReplacesTheServersAndKeepsTheFrameSound)
{
    flow->session = session;
    dhcp4 offer;
    offer.type = DHCPOFFER;
    offer.yiaddr = {10, 0, 0, 5};
    // The server's two option 114 entries surround option 1, so the rewrite must drop entries from
    // the middle and the end.
    offer.opts = opt(114, text("http://old/")) + opt(1, {255, 255, 255, 0}) + opt(114, text("x"));
    offer.op = 2, offer.sport = 67, offer.dport = 68;
    packet *p = make(frame4(offer), UGWD_SNOOP_TO_STATION);
    // The offer returns -1 while the ACK below returns 0: only the ACK makes a lease record, yet
    // both are rewritten.
    EXPECT_EQ(ugwd_service_input_snoop(nullptr, tn, flow, p), -1);
    expect_sound(p);
    uint8_t *msg;
    size_t len;
    ASSERT_EQ(ugwd_dhcp_parse(p, nullptr, nullptr, &msg, &len, nullptr), 0);
    std::vector<std::string> found;
    dhlist it;
    dhlist_init(&it, msg, len);
    // Walks every option and collects each 114 value; exactly one, the portal, must be left.
    for (const uint8_t *o; (o = dhlist_peek(&it)); dhlist_next(&it))
        if (o[0] == 114) found.emplace_back(reinterpret_cast<const char *>(o + 2), o[1]);
    EXPECT_EQ(found, std::vector<std::string>{portal});

    // An ACK without a checksum keeps none; the log names the portal.
    dhcp4 ack = offer;
    ack.type = DHCPACK;
    // With no UDP checksum the rewritten ACK must keep the field at zero, which expect_sound and
    // the check below both confirm.
    ack.udp_csum = false;
    packet *a = make(frame4(ack), UGWD_SNOOP_TO_STATION);
    EXPECT_EQ(ugwd_service_input_snoop(nullptr, tn, flow, a), 0);
    expect_sound(a);
    EXPECT_EQ(get16(a->data + 40), 0);
    EXPECT_EQ(logged("lease 10.0.0.5/24 captured at http://portal.example/login valid for"), 1u);

    // No room under the client's maximum: delivered without the option.
    lease()->rec.max_msg_size = 300;
    memset(portal, 'p', 200);
    packet *full = make(frame4(offer), UGWD_SNOOP_TO_STATION);
    EXPECT_EQ(ugwd_service_input_snoop(nullptr, tn, flow, full), -1);
    expect_sound(full);
    ASSERT_EQ(ugwd_dhcp_parse(full, nullptr, nullptr, &msg, &len, nullptr), 0);
    EXPECT_EQ(dhcp_find_opt(msg, len, 114, -1), nullptr);
    EXPECT_EQ(logged("Insuffient space 272 bytes to add Captive-Portal DHCP option for client "
                     "02:11:22:33:44:55"),
              1u);

    // Only p and a go to tshark; full carries no portal option to dissect.
    std::string t = tshark_fields({p, a}, "-e ip.checksum.status -e udp.checksum.status -e "
                                          "dhcp.option.captive_portal");
    if (t.empty()) GTEST_SKIP() << "tshark is not installed";
    // Status 1: good; 3: not present.
    EXPECT_EQ(t, "1;1;http://portal.example/login\n1;3;http://portal.example/login\n");
}

TEST_F(Snoop, Dhcpv6ReplyGrantsTheAddressOfTheClientsIaid)
{
    dhcp6 solicit;
    // Option 39 holds a flags byte, a zero byte, then the wire-format name laptop.lan, of which
    // the hostname keeps the first label.
    solicit.opts = ia_na(7) + opt6(39, bytes{0, 6} + text("laptop") + bytes{3} + text("lan") + bytes{0});
    EXPECT_EQ(snoop(frame6(solicit)), -1);
    ASSERT_NE(lease6(), nullptr);
    EXPECT_EQ(lease6()->iaid, 7u);
    EXPECT_STREQ(lease6()->rec.hostname, "laptop");

    struct {
        const char *what;
        bytes opts;
        int result;
        const char *after;
    } cases[] = {
        {"advertise", ia_na(7, iaaddr("2001:db8::5", 3600)), -1, "::/0"},
        {"another IAID", ia_na(8, iaaddr("2001:db8::5", 3600)), -1, "::/0"},
        {"no IA", opt6(13, {0, 0}), -1, "::/0"},
        {"status 0", opt6(13, {0, 0}) + ia_na(7, iaaddr("2001:db8::5", 3600)), 0, "2001:db8::5/128"},
        {"renewal with sub-options", ia_na(7, iaaddr("2001:db8::5", 7200, opt6(13, {0, 0}))), 0,
         "2001:db8::5/128"},
        {"status 2", opt6(13, {0, 2}) + ia_na(7, iaaddr("2001:db8::5", 3600)), 0, "::/0"},
    };
    for (auto &c : cases) {
        dhcp6 reply;
        // Only the case named "advertise" is sent as an Advertise; all the others are Replies.
        reply.type = std::string(c.what) == "advertise" ? DHCPV6_ADVERTISE : DHCPV6_REPLY;
        reply.opts = c.opts;
        EXPECT_EQ(to_station6(reply), c.result) << c.what;
        EXPECT_EQ(address6(), c.after) << c.what;
    }
    EXPECT_EQ(logged("Ignoring DHCPv6 reply for unknown IAID 00000008 expected 00000007"), 1u);
    EXPECT_EQ(logged("DHCPv6 lease 2001:db8::5/128 assigned valid for 3600s"), 1u);
    EXPECT_EQ(logged("DHCPv6 lease 2001:db8::5/128 renewed valid for 7200s"), 1u);
    EXPECT_EQ(logged("DHCPv6 lease 2001:db8::5/128 released"), 1u);
}

TEST_F(Snoop, Dhcpv6ClientMessagesReleaseOnANewIaidOrRelease)
{
    // A Reply granting 2001:db8::5 for an hour to the given IAID.
    auto granted = [&](uint32_t iaid) {
        dhcp6 reply;
        reply.type = DHCPV6_REPLY;
        reply.opts = ia_na(iaid, iaaddr("2001:db8::5", 3600));
        return to_station6(reply);
    };
    dhcp6 solicit;
    solicit.opts = ia_na(7);
    snoop(frame6(solicit));
    ASSERT_EQ(granted(7), 0);

    struct {
        const char *what;
        dhcp6 msg;
        uint8_t cls;
        int result;
        const char *after;
    } cases[] = {
        {"renew of the same IAID", {.type = DHCPV6_RENEW, .opts = ia_na(7)}, UGWD_SNOOP_FROM_STATION, -1,
         "2001:db8::5/128"},
        {"without IA", {.type = DHCPV6_RELEASE, .opts = opt6(8, {0, 0})}, UGWD_SNOOP_FROM_STATION,
         -1, "2001:db8::5/128"},
        {"forged reply", {.type = DHCPV6_REPLY, .opts = ia_na(7), .sport = 547, .dport = 546},
         UGWD_SNOOP_FROM_STATION, -1, "2001:db8::5/128"},
        {"solicit the wrong way", {.type = DHCPV6_SOLICIT, .opts = ia_na(9)}, UGWD_SNOOP_TO_STATION,
         -1, "2001:db8::5/128"},
        {"solicit to port 546", {.type = DHCPV6_SOLICIT, .opts = ia_na(9), .dport = 546},
         UGWD_SNOOP_FROM_STATION, -1, "2001:db8::5/128"},
        {"solicit with a new IAID", {.type = DHCPV6_SOLICIT, .opts = ia_na(9)},
         UGWD_SNOOP_FROM_STATION, 0, "::/0"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(snoop(frame6(c.msg), c.cls), c.result) << c.what;
        EXPECT_EQ(address6(), c.after) << c.what;
    }
    EXPECT_EQ(lease6()->iaid, 9u);
    ASSERT_EQ(granted(9), 0);
    dhcp6 release;
    release.type = DHCPV6_RELEASE;
    // A valid lifetime of 0 in the release's IA address.
    release.opts = ia_na(9, iaaddr("2001:db8::5", 0));
    EXPECT_EQ(snoop(frame6(release)), 0);
    EXPECT_EQ(address6(), "::/0");
    // Two releases are logged, the one caused by the new IAID and this explicit one.
    EXPECT_EQ(logged("DHCPv6 lease 2001:db8::5/128 released"), 2u);
}

TEST_F(Snoop, Dhcpv6PortalOptionIsAddedOnce)
{
    flow->session = session;
    dhcp6 adv;
    adv.type = DHCPV6_ADVERTISE;
    // The server's two option 103 entries surround IA_NA, so the rewrite must remove both and add
    // the portal once.
    adv.opts = opt6(103, text("http://old/")) + ia_na(7) + opt6(103, text("y"));
    packet *p = make([&] {
        adv.sport = 547, adv.dport = 546;
        return frame6(adv);
    }(), UGWD_SNOOP_TO_STATION);
    EXPECT_EQ(ugwd_service_input_snoop(nullptr, tn, flow, p), -1);
    expect_sound(p);
    // The DHCPv6 message starts at byte 62, after Ethernet (14), IPv6 (40) and UDP (8).
    const uint8_t *msg = p->data + 62;
    size_t len = p->length - 62;
    const uint8_t *o = dhcpv6_find_opt(msg, len, 103, -1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(o + 4), get16(o + 2)), portal);
    // The portal option must end exactly where the message ends, that is, it is appended last.
    size_t after = size_t(o - msg) + 4 + get16(o + 2);
    EXPECT_EQ(after, len) << "appended last";
    EXPECT_EQ(dhcpv6_find_opt(msg, size_t(o - msg), 103, -1), nullptr) << "the server's are gone";

    std::string t = tshark_fields({p}, "-e udp.checksum.status -e dhcpv6.captive_portal");
    if (t.empty()) GTEST_SKIP() << "tshark is not installed";
    EXPECT_EQ(t, "1;http://portal.example/login\n");
}

// The frame router's snooping node, with a data-plane process whose requests
// fail at once (its far end is closed): which flow a frame counts for, by
// its class, and only for an associated flow.
TEST_F(Snoop, FrameRouterSnoopsOnlyWhatTheDataPlaneNames)
{
    // With the far end closed, every request the client sends over this socket fails at once.
    int req[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, req), 0);
    close(req[1]);
    uclient ipc = {};
    array_init(&ipc.buffer, 1);
    list_init(&ipc.link);
    ipc.fd = req[0];
    ipc.event_fd = -1;
    ipc.event_pass_fd = -1;
    // The client routes its events to ugwd_ctl_frl_event_ops and reaches the process through user,
    // which points back at proc.
    frlc client = {};
    array_init(&client.request, 1);
    client.ops = ugwd_ctl_frl_event_ops;
    client.ipc = &ipc;
    client.pool = ctl->packet_pool;
    ugwd_proc proc = {};
    proc.ctl = ctl;
    proc.number = 1;
    proc.node_a = 1;
    proc.node_b = 2;
    proc.fernrelay = &client;
    client.user = &proc;

    dhcp4 ack;
    ack.type = DHCPACK;
    ack.op = 2, ack.sport = 67, ack.dport = 68;
    ack.yiaddr = {10, 0, 0, 5};
    ack.opts = opt(1, {255, 255, 255, 0}) + opt(51, {0, 0, 0x0e, 0x10});
    // The packet's own class is 0; the class that counts is the one passed with the callback,
    // along with the flow or tunnel id.
    auto route = [&](const flow_id &id, uint8_t cls, const dhcp4 &d) {
        packet *p = make(frame4(d), 0);
        ugwd_ctl_frl_output_packet_cb(&proc, proc.node_b, &id, cls, FRL_ENCAP_ETHER, p);
    };
    auto addr = [&] { return lease() ? addr4() : std::string("none"); };

    // Before the flow is inserted as associated, even an ACK to the station names no flow and
    // makes no record.
    route(flow->id, UGWD_SNOOP_TO_STATION, ack);
    EXPECT_EQ(addr(), "none") << "a flow not associated is not snooped";
    // A null return means the association was inserted.
    ASSERT_EQ(ugwd_table_insert_flow_assoc(ctl->table, flow), nullptr);

    struct {
        const char *what;
        bool by_flow; // else the frame names the tunnel only
        uint8_t cls;
        bytes yiaddr;
        const char *after;
    } cases[] = {
        {"an ACK from the station", true, UGWD_SNOOP_FROM_STATION, {10, 0, 0, 6}, "none"},
        {"an ACK to it", true, UGWD_SNOOP_TO_STATION, {10, 0, 0, 5}, "10.0.0.5/24"},
        {"a reply found by its client address", false, UGWD_SNOOP_TO_STATION, {10, 0, 0, 7},
         "10.0.0.7/24"},
        {"a station's frame on the tunnel", false, UGWD_SNOOP_FROM_STATION, {10, 0, 0, 8},
         "10.0.0.7/24"},
    };
    for (auto &c : cases) {
        dhcp4 d = ack;
        d.yiaddr = c.yiaddr;
        route(c.by_flow ? flow->id : tn->id, c.cls, d);
        EXPECT_EQ(addr(), c.after) << c.what;
    }
    // A station's release on the tunnel alone counts for no flow.
    dhcp4 release;
    release.type = DHCPRELEASE;
    release.ciaddr = {10, 0, 0, 7};
    route(tn->id, UGWD_SNOOP_FROM_STATION, release);
    EXPECT_EQ(addr(), "10.0.0.7/24");
    route(flow->id, UGWD_SNOOP_FROM_STATION, release);
    EXPECT_EQ(addr(), "0.0.0.0/0");
    // The association and the arrays set up by hand are undone here, since TearDown does not know
    // of them.
    ugwd_table_remove_flow_assoc(ctl->table, flow);
    array_purge(&client.request);
    array_purge(&ipc.buffer);
    close(req[0]);
}

} // namespace
