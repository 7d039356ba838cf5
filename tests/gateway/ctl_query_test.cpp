// Flows, accesses, keys, FT authentications, leases and memberships through
// the management dispatcher of a gateway object without data planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/ctl_msg.h"
#include "common/filter/filter_rule.h"
#include "common/mempool.h"
#include "common/timer.h"
#include "ctl_fixture.h"
#include "dot11/dot11_cache.h"
#include "dot11/dot11_mib.h"
#include "dot11/dot11_r0kh.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_nas.h"
#include "gateway/ugwd_service.h"
#include "gateway/ugwd_mib.h"
#include "radius/radius_cache.h"
#include "radius/radius_client.h"
#include "radius/radius_db.h"
#include "radius/radius_mib.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Builds a 16-byte service id that is zero except a fixed first byte and n in the last byte, so
// uuid_of(1) and uuid_of(2) differ only there, and a record's service can be read back from that
// byte.
Bytes uuid_of(uint8_t n)
{
    Bytes u(16, 0);
    u[0] = 0x5e;
    u[15] = n;
    return u;
}

// A station MAC whose last byte is n; the flow dump test reads the station number back from that
// byte of each record.
Bytes mac_of(uint8_t n)
{
    return {2, 0, 0, 0, 0, n};
}

// len is what ugwd_ctl_dispatch returned: the reply length, or the size it needs when the buffer
// is too small, as the GetFlow and GetKey tests check.
struct reply {
    int len;
    Bytes b; // the whole buffer the handler wrote into
    uint32_t type() const { return ctl_get32(b.data(), 0); }
    // Gives the status word at offset 4 only for a CTL_STATUS reply and 0 for any other type, so
    // EXPECT_EQ(r.status(), 0) also passes for a data reply.
    uint32_t status() const { return type() == CTL_STATUS ? ctl_get32(b.data(), 4) : 0; }
    uint32_t count() const { return ctl_get32(b.data(), 8); }
};

// A zeroed request of the catalogue's fixed size for type, with ugwd_ctl_msg_init's header and
// flags at offset 4; the tests then fill its fields by byte offset through put.
Bytes request(uint32_t type, uint32_t flags = 0)
{
    Bytes m(ctl_msg_catalogue[type].size);
    ugwd_ctl_msg_init(m.data(), type);
    ctl_put32(m.data(), 4, flags);
    return m;
}

void put(Bytes &m, size_t at, const Bytes &v)
{
    // An empty value leaves the zeroed field as it is, which the case tables use for a field they
    // leave unset; the caller keeps at + v.size() within m.
    if (!v.empty()) memcpy(m.data() + at, v.data(), v.size());
}

sockaddr_in peer_v4(uint32_t addr, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    return sa;
}

Bytes sa_bytes(const sockaddr_in &sa)
{
    // Puts a sockaddr_in at the front of a zeroed 28-byte field, the width of the address fields
    // in these requests and records, so it compares byte for byte with a returned address.
    Bytes b(28, 0);
    memcpy(b.data(), &sa, sizeof(sa));
    return b;
}

// Drives ugwd_ctl_dispatch on the ctl object the Gateway fixture sets up, and puts services, VAPs,
// tunnels and leases straight into its table for the requests to find.
class Query : public ctl_test::Gateway
{
  protected:
    uint32_t lo = 0;

    void SetUp() override
    {
        Gateway::SetUp();
        // Services are bound to the loopback index; if_nametoindex returns 0 for an unknown name,
        // so the assertion stops the test before a service gets index 0.
        lo = if_nametoindex("lo");
        ASSERT_NE(lo, 0u);
    }

    reply run(Bytes msg, bool privileged = true, size_t size = 1 << 16)
    {
        // The request length is measured on the request as built, before the buffer is enlarged,
        // and passed apart from the full size the handler may write into.
        size_t len = ctl_msg_size(msg.data(), msg.size());
        // Grows the buffer, zero-filled, to 64 KiB by default; the reply is written over the
        // request in place, and the zero fill lets tests check that bytes past a reply stay clear.
        msg.resize(std::max(msg.size(), size));
        int r = ugwd_ctl_dispatch(ctl, msg.data(), len, size, privileged);
        return {r, msg};
    }

    // Adds a service through CTL_ADD_SERVICE with its configuration at offset 8: id uuid_of(n),
    // SSID "guest", loopback as its one interface and the given NAS identifier, empty for none;
    // returns the table's entry for that id.
    ugwd_service *add_service(uint8_t n, const char *nas = "")
    {
        Bytes m = request(CTL_ADD_SERVICE);
        ugwd_service_conf c = {};
        memcpy(c.mib.ulmexServiceId, uuid_of(n).data(), 16);
        c.mib.ulmexServiceSSID.length = 5;
        memcpy(c.mib.ulmexServiceSSID.ulmexSSIDValue, "guest", 5);
        c.mib.ulmexServiceIfCount = 1;
        c.mib.ulmexServiceIfIndices[0] = lo;
        snprintf(c.mib.ulmexRadiusNASIdentifier, sizeof(c.mib.ulmexRadiusNASIdentifier), "%s", nas);
        // A 32-byte preshared key of 0xaa, the marker the VAP and service reply tests look for.
        memset(c.dot11.dot11RSNAConfigPSKValue, 0xaa, 32);
        memcpy(m.data() + 8, &c, sizeof(c));
        // 1300 is the service record length, the same CTL_GET_SERVICE returns later.
        EXPECT_EQ(run(m).len, 1300);
        return ugwd_table_get_service(ctl->table, uuid_of(n).data());
    }

    ugwd_tunnel *tunnel(ugwd_service *s, uint32_t addr)
    {
        sockaddr_in sa = peer_v4(addr, 4789);
        // A VXLAN tunnel to the given address on port 4789; the GetFlow test finds its flow only
        // with this exact address and port.
        ugwd_tunnel *tn = ugwd_service_create_tunnel(s, UGWD_TRANSPORT_VXLAN,
                                                     reinterpret_cast<sockaddr *>(&sa));
        EXPECT_NE(tn, nullptr);
        EXPECT_EQ(ugwd_table_insert_tunnel(ctl->table, tn), 0);
        return tn;
    }

    ugwd_vap *vap(ugwd_service *s, const Bytes &bssid)
    {
        // Creates a VAP for bssid with a null third argument and inserts it into the table; flows
        // created on it are found by this BSSID.
        ugwd_vap *v = ugwd_service_create_vap(s, bssid.data(), nullptr);
        EXPECT_NE(v, nullptr);
        EXPECT_EQ(ugwd_table_insert_vap(ctl->table, v), 0);
        return v;
    }

    // Builds a lease directly: service, station, host name "host-N", address 10.0.0.host, started
    // age seconds ago on a lease of time seconds; lease(1,1,1,100,50) started 100 s ago on 50 s
    // and is the one the test calls run out.
    ugwd_lease *lease(uint8_t service, uint8_t station, uint8_t host, uint32_t age, uint32_t time)
    {
        auto *l = static_cast<ugwd_lease *>(mempool_zalloc_meta(ctl->pools[UGWD_POOL_LEASE]));
        ugwd_lease_links_init(l);
        memcpy(l->rec.uuid, uuid_of(service).data(), 16);
        memcpy(l->rec.mac, mac_of(station).data(), 6);
        snprintf(l->rec.hostname, sizeof(l->rec.hostname), "host-%u", host);
        l->rec.addr[0] = 10;
        l->rec.addr[3] = host;
        l->rec.start = clock_sec() - age;
        l->rec.lease_time = time;
        // The lease joins ctl->leases and is stored in the table, as QueryLeaseFiles also does
        // before dumping.
        list_append(&ctl->leases, &l->link);
        EXPECT_EQ(ugwd_table_store_lease(ctl->table, l), 0);
        return l;
    }

    // The IPv6 counterpart: kind picks an address starting 0xfe (link-local) or 0x20, the host
    // number goes in the last address byte, and valid_lifetime counts from start = now − age.
    ugwd_lease6 *lease6(uint8_t service, uint8_t station, uint8_t host, uint8_t kind, uint32_t age,
                        uint32_t lifetime)
    {
        auto *l = static_cast<ugwd_lease6 *>(mempool_zalloc_meta(ctl->pools[UGWD_POOL_LEASE6]));
        ugwd_lease6_links_init(l);
        memcpy(l->rec.uuid, uuid_of(service).data(), 16);
        memcpy(l->rec.mac, mac_of(station).data(), 6);
        l->rec.kind = kind;
        l->rec.addr[0] = kind == UGWD_LEASE6_LINK_LOCAL ? 0xfe : 0x20;
        l->rec.addr[15] = host;
        l->rec.start = clock_sec() - age;
        l->rec.valid_lifetime = lifetime;
        list_append(&ctl->leases6, &l->link);
        EXPECT_EQ(ugwd_table_store_lease6(ctl->table, l), 0);
        return l;
    }
};

// The host-name bytes of the records of a lease list.
std::vector<uint8_t> hosts_of(const reply &r, size_t record)
{
    std::vector<uint8_t> hosts;
    // Records follow a 12-byte head; the byte read is at record offset 88 + 3 for a 104-byte IPv4
    // record or 88 + 15 for a 112-byte IPv6 one, where the lease tests expect the host number
    // lease() put in addr[3] and lease6() in addr[15].
    for (uint32_t i = 0; i < r.count(); i++)
        hosts.push_back(r.b[12 + i * record + 88 + 3 + (record == 112 ? 12 : 0)]);
    return hosts;
}

TEST_F(Query, GetFlowFindsTheFlowByBssidOrPeerAndSizesTheReply)
{
    // One flow for station 1 on a VAP and one for station 2 on a tunnel, both in service 1, so
    // each lookup path has one flow to find.
    ugwd_service *s = add_service(1);
    ugwd_vap *v = vap(s, {2, 9, 9, 9, 9, 1});
    ugwd_tunnel *tn = tunnel(s, 0x0a000001);
    ASSERT_NE(ugwd_ctl_create_flow(ctl, v, nullptr, mac_of(1).data()), nullptr);
    ASSERT_NE(ugwd_ctl_create_flow(ctl, nullptr, tn, mac_of(2).data()), nullptr);

    // Each case sets the peer at 8, the BSSID at 36 and the station at 42: neither BSSID nor peer
    // finds nothing, a BSSID finds only its VAP's station, and a peer matches only with its port.
    struct {
        Bytes peer, bssid, mac;
        uint32_t status;
    } cases[] = {
        {Bytes(28, 0), Bytes(6, 0), mac_of(1), ENOENT}, // neither BSSID nor address
        {Bytes(28, 0), {2, 9, 9, 9, 9, 1}, mac_of(1), 0},
        {Bytes(28, 0), {2, 9, 9, 9, 9, 1}, mac_of(2), ENOENT},
        {sa_bytes(peer_v4(0x0a000001, 4789)), Bytes(6, 0), mac_of(2), 0},
        {sa_bytes(peer_v4(0x0a000001, 4790)), Bytes(6, 0), mac_of(2), ENOENT},
    };
    for (auto &c : cases) {
        Bytes m = request(CTL_GET_FLOW);
        put(m, 8, c.peer);
        put(m, 36, c.bssid);
        put(m, 42, c.mac);
        reply r = run(m, false);
        if (c.status) {
            // A failed lookup answers with a CTL_STATUS carrying the errno value; nothing more is
            // checked.
            EXPECT_EQ(r.status(), c.status);
            continue;
        }
        // A flow reply is a 1924-byte CTL_NEW_FLOW with the station at 14..20 and 0 at 1920, the
        // word the session test reads as the rule count, so no rules follow.
        ASSERT_EQ(r.len, 1924);
        EXPECT_EQ(r.type(), CTL_NEW_FLOW);
        EXPECT_EQ(Bytes(r.b.begin() + 14, r.b.begin() + 20), c.mac);
        EXPECT_EQ(ctl_get32(r.b.data(), 1920), 0u);
        // A small buffer is told the size and nothing else.
        Bytes small = m;
        // One byte short of the 1924 needed: the dispatcher returns 1924, the size to retry with,
        // in place of a record.
        small.resize(1923);
        EXPECT_EQ(ugwd_ctl_dispatch(ctl, small.data(), m.size(), small.size(), 0), 1924);
    }
}

TEST_F(Query, DumpFlowsListsExactlyTheFlowsOfItsFilters)
{
    // Service 1 has stations 1 and 2 on VAP b1 and stations 1 and 3 on tunnel t1, service 2
    // station 4 on t2; station 1 sits in service 1 twice, hence a multiset of (station, service)
    // pairs.
    ugwd_service *s1 = add_service(1), *s2 = add_service(2);
    Bytes b1 = {2, 9, 9, 9, 9, 1};
    ugwd_vap *v1 = vap(s1, b1);
    ugwd_tunnel *t1 = tunnel(s1, 0x0a000001), *t2 = tunnel(s2, 0x0a000002);
    ASSERT_NE(ugwd_ctl_create_flow(ctl, v1, nullptr, mac_of(1).data()), nullptr);
    ASSERT_NE(ugwd_ctl_create_flow(ctl, v1, nullptr, mac_of(2).data()), nullptr);
    ASSERT_NE(ugwd_ctl_create_flow(ctl, nullptr, t1, mac_of(1).data()), nullptr);
    ASSERT_NE(ugwd_ctl_create_flow(ctl, nullptr, t1, mac_of(3).data()), nullptr);
    ASSERT_NE(ugwd_ctl_create_flow(ctl, nullptr, t2, mac_of(4).data()), nullptr);
    Bytes peer = sa_bytes(peer_v4(0x0a000001, 4789)), none(28, 0), z6(6, 0), z16(16, 0);

    // Flows named by station and service number.
    using set = std::multiset<std::pair<uint8_t, uint8_t>>;
    // Filters are the service id at 8, peer at 24, BSSID at 52 and station at 58; a zero field
    // does not filter, so the first case lists all five, and service 1 with t1's peer gives only
    // stations 1 and 3.
    struct {
        Bytes uuid, addr, bssid, mac;
        set expect;
    } cases[] = {
        {z16, none, z6, z6, {{1, 1}, {2, 1}, {1, 1}, {3, 1}, {4, 2}}},
        {uuid_of(1), none, z6, mac_of(1), {{1, 1}, {1, 1}}},
        {uuid_of(2), none, z6, mac_of(4), {{4, 2}}},
        {uuid_of(1), none, z6, mac_of(4), {}},
        {z16, none, b1, mac_of(1), {{1, 1}}},
        {z16, peer, z6, mac_of(1), {{1, 1}}},
        {uuid_of(1), none, b1, z6, {{1, 1}, {2, 1}}},
        {uuid_of(1), peer, z6, z6, {{1, 1}, {3, 1}}},
        {uuid_of(2), none, z6, z6, {{4, 2}}},
        {z16, none, b1, z6, {{1, 1}, {2, 1}}},
        {z16, peer, z6, z6, {{1, 1}, {3, 1}}},
        {uuid_of(3), none, z6, mac_of(1), {}},
        {z16, none, z6, mac_of(7), {}},
    };
    int row = 0;
    for (auto &c : cases) {
        Bytes m = request(CTL_DUMP_FLOWS);
        put(m, 8, c.uuid);
        put(m, 24, c.addr);
        put(m, 52, c.bssid);
        put(m, 58, c.mac);
        reply r = run(m, false);
        ASSERT_EQ(r.type(), CTL_FLOWS) << row;
        // A flow list is a 16-byte head and 584 bytes per flow, so two flows make 16 + 1168 =
        // 1184; the length is checked before the loop reads records.
        ASSERT_EQ(r.len, static_cast<int>(16 + 584 * c.expect.size())) << row;
        set got;
        for (uint32_t i = 0; i < r.count(); i++) {
            const uint8_t *f = r.b.data() + 16 + 584 * i;
            // Reads record bytes 11 and 18 + 15, the last bytes of where the test expects the
            // station MAC and the service id, which hold the numbers mac_of and uuid_of put there.
            got.insert({f[11], f[18 + 15]});
        }
        EXPECT_EQ(got, c.expect) << row;
        row++;
    }
}

TEST_F(Query, KeysAndFtAuthenticationsOfTheServiceCache)
{
    ugwd_service *s = add_service(1);
    // Adds a PSK cache entry with every id byte set to id and every key byte 0x77, the marker the
    // GET_KEY scan looks for; the test's handle is released after insertion and the dumps still
    // find the entry.
    auto key = [&](uint8_t station, uint8_t id) {
        dot11_cache_entry *e = dot11_cache_entry_create(s->cache, mac_of(station).data(), DOT11_AKM_PSK);
        ASSERT_NE(e, nullptr);
        memset(e->id, id, 16);
        memset(e->key, 0x77, sizeof(e->key));
        e->lifetime = 3600;
        e->created = clock_sec();
        ASSERT_EQ(dot11_cache_insert(s->cache, e), 0);
        dot11_cache_entry_release(e);
    };
    // Station 1 has keys 0x11 and 0x12 and station 2 one key, so a service dump counts 3 and a
    // filter on station 1 counts 2.
    key(1, 0x11);
    key(1, 0x12);
    key(2, 0x21);

    // Key and FT requests put the service id at 8 and a second field at 24: the station for dumps,
    // the 16-byte key id for CTL_GET_KEY.
    auto keyed = [&](uint32_t type, const Bytes &uuid, const Bytes &k) {
        Bytes m = request(type);
        put(m, 8, uuid);
        put(m, 24, k);
        return run(m, false);
    };
    // Unlike flow dumps, key dumps need a known service: an unknown one or an all-zero id gives
    // ENOENT, while a known service with an unknown station gives an empty list.
    struct {
        Bytes uuid, mac;
        uint32_t status, count;
    } dumps[] = {
        {uuid_of(1), Bytes(6, 0), 0, 3},
        {uuid_of(1), mac_of(1), 0, 2},
        {uuid_of(1), mac_of(9), 0, 0},
        {uuid_of(9), Bytes(6, 0), ENOENT, 0},     // a missing service
        {Bytes(16, 0), Bytes(6, 0), ENOENT, 0},   // and no service at all
    };
    for (auto &d : dumps) {
        reply r = keyed(CTL_DUMP_KEYS, d.uuid, d.mac);
        EXPECT_EQ(r.status(), d.status);
        if (d.status) continue;
        // Key rows are 36 bytes after a 12-byte head; with a station filter each row's MAC must be
        // that station.
        ASSERT_EQ(r.len, static_cast<int>(12 + 36 * d.count));
        for (uint32_t i = 0; i < d.count; i++) {
            dot11_key_row row;
            memcpy(&row, r.b.data() + 12 + 36 * i, sizeof(row));
            if (d.mac != Bytes(6, 0)) {
                EXPECT_EQ(Bytes(row.mac, row.mac + 6), d.mac);
            }
        }
        reply ft = keyed(CTL_DUMP_FTAUTHS, d.uuid, d.mac);
        // This service has no FT authentication, so each FT dump is the bare 12-byte head.
        EXPECT_EQ(ft.len, 12);
    }

    // Key id 0x12 is station 1's second key; the 368-byte CTL_NEW_KEY carries the station at 8..14
    // and the id at 14..30.
    reply k = keyed(CTL_GET_KEY, uuid_of(1), Bytes(16, 0x12));
    ASSERT_EQ(k.len, 368);
    EXPECT_EQ(k.type(), CTL_NEW_KEY);
    EXPECT_EQ(Bytes(k.b.begin() + 8, k.b.begin() + 14), mac_of(1));
    // After this, every 4-byte window of the 368 bytes is compared with 0x77777777, so four
    // consecutive key bytes anywhere in the reply would fail.
    EXPECT_EQ(Bytes(k.b.begin() + 14, k.b.begin() + 30), Bytes(16, 0x12));
    // No byte of the key itself leaves.
    for (int i = 0; i + 4 <= 368; i++)
        EXPECT_NE(ctl_get32(k.b.data(), static_cast<size_t>(i)), 0x77777777u) << i;
    EXPECT_EQ(keyed(CTL_GET_KEY, uuid_of(1), Bytes(16, 0x13)).status(), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(keyed(CTL_GET_KEY, uuid_of(9), Bytes(16, 0x12)).status(), static_cast<uint32_t>(ENOENT));
    Bytes small = request(CTL_GET_KEY);
    small.resize(367);
    // The request length is given as 40, where the key id field that starts at 24 ends; a 367-byte
    // buffer learns the size 368.
    EXPECT_EQ(ugwd_ctl_dispatch(ctl, small.data(), 40, small.size(), 0), 368);

    Bytes ft = request(CTL_GET_FTAUTH);
    put(ft, 8, uuid_of(1));
    put(ft, 30, mac_of(1));
    // No FT authentication exists for station 1 in this service, so the lookup gives ENOENT.
    EXPECT_EQ(run(ft, false).status(), static_cast<uint32_t>(ENOENT));

    // Clearing needs something to clear with: the service has no NAS.
    struct {
        Bytes uuid, mac;
        uint32_t flags, status;
    } clears[] = {
        {Bytes(16, 0), Bytes(6, 0), 0, EINVAL},
        {Bytes(16, 0), Bytes(6, 0), CTL_F_FORCE, 0},
        {uuid_of(1), mac_of(1), 0, EINVAL},
        {uuid_of(9), Bytes(6, 0), 0, ENOENT},
        {uuid_of(9), Bytes(6, 0), CTL_F_FORCE, 0},
    };
    for (auto &c : clears) {
        Bytes m = request(CTL_CLEAR_CACHE, c.flags);
        put(m, 262, c.uuid);
        put(m, 278, c.mac);
        reply r = run(m);
        EXPECT_EQ(r.type(), CTL_STATUS);
        EXPECT_EQ(r.status(), c.status);
    }
    // All three keys survive every clear above, the forced ones included.
    EXPECT_EQ(dot11_cache_count_pmks(s->cache), 3u);
    // The same request unprivileged answers EPERM.
    EXPECT_EQ(run(request(CTL_CLEAR_CACHE), false).status(), static_cast<uint32_t>(EPERM));
}

// An FT authentication row carries the station, BSSID, suites and PMKR1Name
// and nothing of the station's key state.
TEST_F(Query, FtAuthenticationsShowOnlyTheirPublicFields)
{
    // A VAP flow whose RSNA state gets an R0KH if creation gave it none, PMK and PTK bytes of 0x77
    // and a PMKR1Name of 0x55.
    ugwd_service *s = add_service(1);
    Bytes bssid = {2, 9, 9, 9, 9, 1};
    ugwd_flow *f = ugwd_ctl_create_flow(ctl, vap(s, bssid), nullptr, mac_of(1).data());
    ASSERT_NE(f, nullptr);
    if (!f->rsna.r0kh) {
        ASSERT_EQ(dot11_r0kh_create(s->cache, &f->rsna), 0);
    }
    memset(f->rsna.pmk, 0x77, sizeof(f->rsna.pmk));
    memset(f->rsna.ptk, 0x77, sizeof(f->rsna.ptk));
    memset(f->rsna.pmkr1name, 0x55, sizeof(f->rsna.pmkr1name));
    f->rsna.suites.akm = DOT11_AKM_PSK;

    // A 76-byte row: station 0..6, BSSID 6..12, PMKR1Name 56..72; every other byte from 12 on must
    // be zero except 36..44, left unchecked, so a 0x77 key byte in any checked place fails.
    auto public_only = [&](const uint8_t *row) {
        EXPECT_EQ(Bytes(row, row + 6), mac_of(1));
        EXPECT_EQ(Bytes(row + 6, row + 12), bssid);
        EXPECT_EQ(Bytes(row + 56, row + 72), Bytes(16, 0x55));
        for (size_t i = 0; i < 76; i++)
            if (i >= 12 && !(i >= 36 && i < 44) && !(i >= 56 && i < 72)) {
                EXPECT_EQ(row[i], 0) << i;
            }
    };
    // The lookup takes service at 8, BSSID at 24 and station at 30, answering an 84-byte
    // CTL_NEW_FTAUTH with the row at 8; another BSSID gives ENOENT.
    Bytes get = request(CTL_GET_FTAUTH);
    put(get, 8, uuid_of(1));
    put(get, 24, bssid);
    put(get, 30, mac_of(1));
    reply one = run(get, false);
    ASSERT_EQ(one.len, 84);
    EXPECT_EQ(one.type(), CTL_NEW_FTAUTH);
    public_only(one.b.data() + 8);
    put(get, 24, Bytes{2, 9, 9, 9, 9, 2});
    EXPECT_EQ(run(get, false).status(), static_cast<uint32_t>(ENOENT));

    for (const Bytes &mac : {mac_of(1), Bytes(6, 0)}) {
        Bytes dump = request(CTL_DUMP_FTAUTHS);
        put(dump, 8, uuid_of(1));
        put(dump, 24, mac);
        reply all = run(dump, false);
        ASSERT_EQ(all.len, 12 + 76);
        public_only(all.b.data() + 12);
    }
    // The flow record carries the same row at 1704, held to the same check.
    Bytes flow = request(CTL_GET_FLOW);
    put(flow, 36, bssid);
    put(flow, 42, mac_of(1));
    reply fr = run(flow, false);
    ASSERT_EQ(fr.len, 1924);
    public_only(fr.b.data() + 1704);
}

TEST_F(Query, LeaseListsDropStaleRecordsAndLeaveNothingBehindThem)
{
    // Service 1 holds hosts 1, 2 and 3, host 1 on a lease that ran out; service 2 holds host 4 for
    // station 1.
    lease(1, 1, 1, 100, 50); // ran out
    lease(1, 2, 2, 10, 50);
    lease(1, 3, 3, 10, 50);
    lease(2, 1, 4, 10, 50);

    // Lease dumps take the service id at 8 and the station at 24; zero in either does not filter.
    auto dump = [&](uint32_t type, const Bytes &uuid, const Bytes &mac) {
        Bytes m = request(type);
        put(m, 8, uuid);
        put(m, 24, mac);
        return run(m, false);
    };
    // The survivors reordered: the former last takes the dropped one's place.
    reply r = dump(CTL_DUMP_LEASES, uuid_of(1), Bytes(6, 0));
    ASSERT_EQ(r.type(), CTL_LEASES);
    ASSERT_EQ(r.len, 12 + 2 * 104);
    // Service 1 had three leases, so the test reads up to 12 + 3 × 104 = 324; every byte from the
    // reply's end to there must still be the zero run() filled in.
    EXPECT_EQ(hosts_of(r, 104), (std::vector<uint8_t>{3, 2}));
    // The reserved tail carries none of the dropped records.
    EXPECT_EQ(Bytes(r.b.begin() + r.len, r.b.begin() + 12 + 3 * 104), Bytes(104, 0));

    // Hosts are sorted, as list order follows the index: station 1 of service 1 has only the stale
    // lease, station 1 across services finds host 4, all leases give 2, 3, 4, and an unknown
    // service gives an empty list rather than an error.
    struct {
        Bytes uuid, mac;
        std::vector<uint8_t> hosts;
    } cases[] = {
        {uuid_of(1), mac_of(1), {}}, // the table still holds it
        {uuid_of(2), mac_of(1), {4}},
        {Bytes(16, 0), mac_of(1), {4}},
        {Bytes(16, 0), Bytes(6, 0), {2, 3, 4}},
        {uuid_of(9), Bytes(6, 0), {}},
    };
    for (auto &c : cases) {
        reply d = dump(CTL_DUMP_LEASES, c.uuid, c.mac);
        ASSERT_EQ(d.len, static_cast<int>(12 + 104 * c.hosts.size()));
        auto got = hosts_of(d, 104);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.hosts);
    }

    // DHCPv6: link-local entries never run out; others do, and an empty address is no lease.
    lease6(1, 1, 1, UGWD_LEASE6_LINK_LOCAL, 1000000, 1);
    // Host 1's link-local entry started 1,000,000 s ago on a 1 s lifetime and is still listed;
    // host 2 (100 s on 50) drops and host 3 (10 s on 50) stays, giving 1 and 3 in 112-byte
    // records.
    lease6(1, 1, 2, UGWD_LEASE6_DHCPV6, 100, 50);
    lease6(1, 1, 3, UGWD_LEASE6_DHCPV6, 10, 50);
    reply six = dump(CTL_DUMP_LEASES6, uuid_of(1), mac_of(1));
    ASSERT_EQ(six.type(), CTL_LEASES6);
    ASSERT_EQ(six.len, 12 + 2 * 112);
    auto got = hosts_of(six, 112);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 3}));
}

TEST_F(Query, GroupsOfAStationComeFromItsAssociatedFlow)
{
    ugwd_service *s = add_service(1);
    ugwd_tunnel *tn = tunnel(s, 0x0a000001);
    ugwd_flow *f = ugwd_ctl_create_flow(ctl, nullptr, tn, mac_of(1).data());
    ASSERT_NE(f, nullptr);
    auto *g = static_cast<ugwd_group *>(mempool_zalloc_meta(ctl->pools[UGWD_POOL_GROUP]));
    ugwd_group_links_init(g);
    memcpy(g->uuid, f->uuid, 16);
    g->peer = f->peer;
    const uint8_t group[4] = {239, 1, 2, 3};
    memcpy(g->group, group, 4);
    memcpy(g->mac, f->mac, 6);
    list_append(&f->groups, &g->link);
    ASSERT_EQ(ugwd_table_insert_group(ctl->table, g), 0);

    auto dump = [&](const Bytes &uuid, const Bytes &mac) {
        Bytes m = request(CTL_DUMP_GROUPS);
        put(m, 8, uuid);
        put(m, 24, mac);
        return run(m, false);
    };
    // Not associated yet: a station's list is empty, the service's is not.
    EXPECT_EQ(dump(Bytes(16, 0), mac_of(1)).len, 12);
    // The service filter already lists the one 76-byte row, while the station filter above found
    // nothing.
    EXPECT_EQ(dump(uuid_of(1), Bytes(6, 0)).len, 12 + 76);
    // After the association, station 1's filter finds the group with or without service 1, and a
    // filter on service 2 or station 2 finds nothing.
    ugwd_table_insert_flow_assoc(ctl->table, f);
    struct {
        Bytes uuid, mac;
        int len;
    } cases[] = {
        {Bytes(16, 0), mac_of(1), 12 + 76},
        {uuid_of(1), mac_of(1), 12 + 76},
        {uuid_of(2), mac_of(1), 12}, // another service's station
        {Bytes(16, 0), mac_of(2), 12},
        {Bytes(16, 0), Bytes(6, 0), 12 + 76},
        {uuid_of(2), Bytes(6, 0), 12},
    };
    for (auto &c : cases) {
        reply r = dump(c.uuid, c.mac);
        EXPECT_EQ(r.type(), CTL_GROUPS);
        EXPECT_EQ(r.len, c.len);
        // Group rows carry the group address at 44.
        if (r.len > 12) {
            EXPECT_EQ(0, memcmp(r.b.data() + 12 + 44, group, 4));
        }
    }
    Bytes six = request(CTL_DUMP_GROUPS6);
    EXPECT_EQ(run(six, false).len, 12);
}

TEST_F(Query, UnprivilegedVapRepliesHideThePresharedKey)
{
    ugwd_service *s = add_service(1);
    Bytes bssid = {2, 9, 9, 9, 9, 1};
    vap(s, bssid);
    Bytes m = request(CTL_GET_VAP);
    put(m, 8, uuid_of(1));
    put(m, 24, bssid);
    // The same CTL_GET_VAP privileged and not: both are 544 bytes, but only the privileged reply
    // has add_service's 0xaa key at 253..285, the other has zeros there.
    reply full = run(m, true), ro = run(m, false);
    ASSERT_EQ(full.len, 544);
    ASSERT_EQ(ro.len, 544);
    EXPECT_EQ(Bytes(full.b.begin() + 253, full.b.begin() + 285), Bytes(32, 0xaa));
    EXPECT_EQ(Bytes(ro.b.begin() + 253, ro.b.begin() + 285), Bytes(32, 0));

    Bytes d = request(CTL_DUMP_VAPS);
    put(d, 8, uuid_of(9));
    // An unknown service gives an empty 16-byte CTL_VAPS list, not ENOENT.
    reply none = run(d, false);
    EXPECT_EQ(none.type(), CTL_VAPS);
    EXPECT_EQ(none.len, 16);
}

// Leases written by one daemon are what the next one lists.
TEST(QueryLeaseFiles, WriteLeasesRewritesTheFilesThatTheNextStartReads)
{
    // mkdtemp turns the six X's into a fresh directory; both daemons take the same lease file in
    // it, each with its own first path, a or b.
    char t[] = "/tmp/ugw-leases-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    std::string dir = t, file = dir + "/ulmex-gateway.leases";
    // An unfiltered CTL_DUMP_LEASES with request length 30, trimmed to the reply length or emptied
    // if dispatch returned 0 or less; bytes 92..96 of each record are zeroed before comparing.
    auto dump = [](ugwd_ctl *c) {
        Bytes m = request(CTL_DUMP_LEASES);
        m.resize(4096);
        int r = ugwd_ctl_dispatch(c, m.data(), 30, m.size(), 0);
        m.resize(r > 0 ? static_cast<size_t>(r) : 0);
        // Start times are per daemon clock: compare what a client keeps.
        for (size_t i = 12; i + 104 <= m.size(); i += 104)
            memset(m.data() + i + 92, 0, 4);
        return m;
    };
    Bytes before;
    {
        ugwd_ctl *c = ugwd_ctl_create((dir + "/a").c_str(), file.c_str(), 0, false);
        ASSERT_NE(c, nullptr);
        // Three hour-long leases for stations 1 to 3 of service 1.
        for (uint8_t i = 1; i <= 3; i++) {
            auto *l = static_cast<ugwd_lease *>(mempool_zalloc_meta(c->pools[UGWD_POOL_LEASE]));
            ugwd_lease_links_init(l);
            memcpy(l->rec.uuid, uuid_of(1).data(), 16);
            memcpy(l->rec.mac, mac_of(i).data(), 6);
            snprintf(l->rec.hostname, sizeof(l->rec.hostname), "host-%u", i);
            l->rec.addr[0] = 10;
            l->rec.addr[3] = i;
            l->rec.start = clock_sec();
            l->rec.lease_time = 3600;
            list_append(&c->leases, &l->link);
            ASSERT_EQ(ugwd_table_store_lease(c->table, l), 0);
        }
        Bytes w = request(CTL_WRITE_LEASES);
        w.resize(64);
        // Unprivileged, the write answers EPERM; the request is rebuilt before each try, as the
        // reply overwrote it in place.
        EXPECT_EQ(ugwd_ctl_dispatch(c, w.data(), 8, w.size(), 0), 8);
        EXPECT_EQ(ctl_get32(w.data(), 4), static_cast<uint32_t>(EPERM));
        w = request(CTL_WRITE_LEASES);
        w.resize(64);
        // Privileged, both lease writes answer status 0 in an 8-byte reply.
        EXPECT_EQ(ugwd_ctl_dispatch(c, w.data(), 8, w.size(), 1), 8);
        EXPECT_EQ(ctl_get32(w.data(), 0), CTL_STATUS);
        EXPECT_EQ(ctl_get32(w.data(), 4), 0u);
        w = request(CTL_WRITE_LEASES6);
        w.resize(64);
        EXPECT_EQ(ugwd_ctl_dispatch(c, w.data(), 8, w.size(), 1), 8);
        EXPECT_EQ(ctl_get32(w.data(), 4), 0u);
        before = dump(c);
        ugwd_ctl_free(c);
    }
    ASSERT_EQ(before.size(), 12u + 3 * 104);
    // The second daemon starts on the same lease file and must list the same three rows the first
    // listed before it was freed.
    ugwd_ctl *c = ugwd_ctl_create((dir + "/b").c_str(), file.c_str(), 0, false);
    ASSERT_NE(c, nullptr);
    Bytes after = dump(c);
    ugwd_ctl_free(c);
    std::system(("rm -rf '" + dir + "'").c_str());
    // The same leases; the order of a list is the index's.
    auto rows = [](const Bytes &b) {
        std::multiset<Bytes> s;
        for (size_t i = 12; i + 104 <= b.size(); i += 104)
            s.insert(Bytes(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + 104)));
        return s;
    };
    EXPECT_EQ(rows(after), rows(before));
}

// Accesses need a NAS, whose shared port 3799 is fixed: each such test runs
// in a network namespace of its own.
class QueryNas : public Query
{
  protected:
    void SetUp() override
    {
        // Without root the test is skipped before anything is made; otherwise the new namespace
        // and its lo come first, so Query::SetUp creates the gateway and looks up lo inside it.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace (port 3799 is fixed)";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        Query::SetUp();
        // Adds NAS "nas1" with one request port and caching on; only the configuration part of the
        // record, RADIUS_NAS_RECORD_CONFIG_SIZE bytes, goes to offset 8.
        Bytes m = request(CTL_ADD_NAS);
        radius_nas_record rec{};
        snprintf(rec.config.radiusAuthClientIdentifier, sizeof(rec.config.radiusAuthClientIdentifier),
                 "nas1");
        rec.config.radiusClientRequestPorts = 1;
        rec.config.radiusClientCaching = 1;
        memcpy(m.data() + 8, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
        ASSERT_EQ(run(m).type(), CTL_NEW_NAS);
        nas = ugwd_nas_lookup(ctl->nas, "nas1");
        ASSERT_NE(nas, nullptr);
    }

    ugwd_nas *nas = nullptr;

    // Puts a cached authorization for a station of a service in nas1's RADIUS cache: user "user",
    // an hour's session, up bandwidth 1000 × station, and rule i filled with byte i + 1, so rule 1
    // starts with 2.
    void grant(uint8_t service, uint8_t station, uint16_t rules)
    {
        std::vector<filter_rule> r(rules);
        for (uint16_t i = 0; i < rules; i++)
            memset(&r[i], static_cast<int>(i + 1), sizeof(r[i]));
        radius_authz a{};
        a.session_timeout = 3600;
        a.bandwidth_up = 1000u * station;
        a.rule_count = rules;
        a.rules = rules ? r.data() : nullptr;
        char name[] = "user";
        a.user_name = name;
        ASSERT_GE(radius_cache_create_entry(nas->client->_impl.cache, uuid_of(service).data(),
                                            mac_of(station).data(), &a),
                  0);
    }
};

TEST_F(QueryNas, AccessesOfTheNasAndTheirClearing)
{
    // Services 1 and 2 use nas1 and service 3 none; station 1 gets two rules on service 1, station
    // 2 on service 1 and station 1 on service 2 none.
    ugwd_service *s1 = add_service(1, "nas1");
    add_service(2, "nas1");
    add_service(3);
    ASSERT_NE(s1, nullptr);
    grant(1, 1, 2);
    grant(1, 2, 0);
    grant(2, 1, 0);

    Bytes get = request(CTL_GET_ACCESS);
    put(get, 8, uuid_of(1));
    put(get, 24, mac_of(1));
    // A 1060-byte access record plus 528 bytes per rule: up bandwidth 1000 at 8 (station 1), user
    // name at 8 + 536, rule count 2 at 1056 and rule 1's first byte, 2, at 1060 + 528.
    reply a = run(get, false);
    ASSERT_EQ(a.type(), CTL_NEW_ACCESS);
    ASSERT_EQ(a.len, 1060 + 2 * 528);
    EXPECT_EQ(ctl_get32(a.b.data(), 8), 1000u);
    EXPECT_STREQ(reinterpret_cast<const char *>(a.b.data() + 8 + 536), "user");
    EXPECT_EQ(ctl_get32(a.b.data(), 1056), 2u);
    EXPECT_EQ(a.b[1060 + 528], 2);
    put(get, 24, mac_of(3));
    // A station without a grant gives ENOENT, and so does a service without a NAS.
    EXPECT_EQ(run(get, false).status(), static_cast<uint32_t>(ENOENT));
    put(get, 8, uuid_of(3));
    put(get, 24, mac_of(1));
    EXPECT_EQ(run(get, false).status(), static_cast<uint32_t>(ENOENT)); // no NAS

    // NAS name at 8, service id at 262: neither is EINVAL, an unknown NAS or service ENOENT even
    // beside a valid field, a service without NAS 0 records, and nas1 alone all 3 accesses across
    // services 1 and 2, at 1048 bytes each.
    struct {
        std::string name;
        Bytes uuid;
        uint32_t status, count;
    } dumps[] = {
        {"", uuid_of(1), 0, 2},
        {"nas1", uuid_of(2), 0, 1},
        {"", uuid_of(3), 0, 0},
        {"", Bytes(16, 0), EINVAL, 0},
        {"nas9", Bytes(16, 0), ENOENT, 0},
        {"nas9", uuid_of(1), ENOENT, 0},
        {"", uuid_of(9), ENOENT, 0},
        {"nas1", Bytes(16, 0), 0, 3},
    };
    for (auto &d : dumps) {
        Bytes m = request(CTL_DUMP_ACCESSES);
        put(m, 8, Bytes(d.name.begin(), d.name.end()));
        put(m, 262, d.uuid);
        reply r = run(m, false);
        EXPECT_EQ(r.status(), d.status) << d.name;
        if (!d.status) {
            EXPECT_EQ(r.len, static_cast<int>(12 + 1048 * d.count)) << d.name;
        }
    }

    // A station's clearing on one service takes its authorization and its keys there only.
    dot11_cache_entry *e = dot11_cache_entry_create(s1->cache, mac_of(1).data(), DOT11_AKM_PSK);
    // A PSK key for station 1 on service 1, so the clearing below can be seen to take keys too.
    ASSERT_NE(e, nullptr);
    e->lifetime = 3600;
    e->created = clock_sec();
    ASSERT_EQ(dot11_cache_insert(s1->cache, e), 0);
    dot11_cache_entry_release(e);
    Bytes clear = request(CTL_CLEAR_CACHE);
    put(clear, 262, uuid_of(1));
    put(clear, 278, mac_of(1));
    // Clearing service 1, station 1 removes that key and that authorization; station 2 on service
    // 1 and station 1 on service 2 keep theirs.
    EXPECT_EQ(run(clear).status(), 0u);
    EXPECT_EQ(dot11_cache_count_pmks(s1->cache), 0u);
    EXPECT_EQ(radius_cache_lookup(nas->client->_impl.cache, uuid_of(1).data(), mac_of(1).data()), nullptr);
    EXPECT_NE(radius_cache_lookup(nas->client->_impl.cache, uuid_of(1).data(), mac_of(2).data()), nullptr);
    EXPECT_NE(radius_cache_lookup(nas->client->_impl.cache, uuid_of(2).data(), mac_of(1).data()), nullptr);
    // By the NAS alone: all its services.
    Bytes all = request(CTL_CLEAR_CACHE);
    // Only the NAS name at 8: every cached authorization of nas1 goes and its cache is empty.
    put(all, 8, Bytes{'n', 'a', 's', '1'});
    EXPECT_EQ(run(all).status(), 0u);
    EXPECT_EQ(radius_cache_first(nas->client->_impl.cache), nullptr);
}

// The flow record's fields, each against what the daemon keeps for it: the
// flow, its VAP or tunnel, its service and its station's negotiation.
TEST_F(Query, FlowRecordFieldsComeFromTheirSources)
{
    // Like add_service, but with a radio BSS interface and a BSS max idle period of 300, for which
    // both flows expect a connect timeout of 307.
    Bytes m = request(CTL_ADD_SERVICE);
    ugwd_service_conf c = {};
    memcpy(c.mib.ulmexServiceId, uuid_of(1).data(), 16);
    c.mib.ulmexServiceSSID.length = 5;
    memcpy(c.mib.ulmexServiceSSID.ulmexSSIDValue, "guest", 5);
    c.mib.ulmexServiceIfCount = 1;
    c.mib.ulmexServiceIfIndices[0] = lo;
    c.mib.ulmexRadioBSSIfIndex = lo;
    c.dot11.dot11BssMaxIdlePeriod = 300; // 307 s
    memcpy(m.data() + 8, &c, sizeof(c));
    ASSERT_EQ(run(m).len, 1300);
    ugwd_service *s = ugwd_table_get_service(ctl->table, uuid_of(1).data());
    ASSERT_NE(s, nullptr);
    ugwd_vap *v = vap(s, {2, 9, 9, 9, 9, 1});
    // Set after the VAP exists, so the band 1 in the record is read from the VAP at query time.
    v->mib.ulmexFrequencyBand = 1;
    ugwd_tunnel *tn = tunnel(s, 0x0a000001);
    ugwd_flow *w = ugwd_ctl_create_flow(ctl, v, nullptr, mac_of(1).data());
    ugwd_flow *e = ugwd_ctl_create_flow(ctl, nullptr, tn, mac_of(2).data());
    ASSERT_NE(w, nullptr);
    ASSERT_NE(e, nullptr);
    // The VAP flow gets a distinct value for each timer, suite and counter so each field below
    // traces to one source; the tunnel flow's unbind delay and inform interval are 0.
    w->unbind_delay = 30;
    w->keepalive = 20;
    w->inform_interval = 600;
    w->rsna.suites.akm = DOT11_AKM_PSK;
    w->rsna.suites.pairwise = DOT11_CIPHER_CCMP;
    w->traffic = {11, 12, 13, 14000, 15000};
    e->unbind_delay = 0;
    e->inform_interval = 0;

    auto record = [&](ugwd_flow *f) {
        Bytes g = request(CTL_GET_FLOW);
        put(g, 36, Bytes(f->bssid, f->bssid + 6));
        put(g, 42, Bytes(f->mac, f->mac + 6));
        if (f->tunnel) {
            put(g, 8, sa_bytes(peer_v4(0x0a000001, 4789)));
            put(g, 36, Bytes(6, 0));
        }
        reply r = run(g);
        EXPECT_EQ(r.len, 1924);
        ugwd_flow_mib rec;
        memcpy(&rec, r.b.data() + 8, sizeof(rec));
        return rec;
    };
    // b, the tunnel flow, has keepalive 153, half of its 307 s connect timeout rounded down, and 0
    // for radio, suites and tunnel index.
    ugwd_flow_mib a = record(w), b = record(e);
    struct {
        const char *field;
        uint64_t got, want;
    } fields[] = {
        {"band", static_cast<uint64_t>(a.ulmexFrequencyBand), 1},
        {"radio ifindex", a.ulmexRadioIfIndex, lo},
        {"service ifindex", a.ulmexServiceIfIndex, v->mib.ulmexServiceIfIndex},
        {"install timeout", a.ulmexInstallTimeout, 30},
        {"connect timeout", a.ulmexConnectTimeout, 307},
        {"keepalive", a.ulmexFlowKeepalive, 20},
        {"inform interval", a.ulmexInformInterval, 600},
        {"auth method", a.ulmexAuthMethod, DOT11_AKM_PSK},
        {"cipher", a.ulmexCipherSuite, DOT11_CIPHER_CCMP},
        {"offload", a.ulmexOffloadEnable, 0}, // not in a data plane
        {"packets down", a.ulmexDownloadPackets, 11},
        {"packets up", a.ulmexUploadPackets, 12},
        {"upload drops", a.ulmexUploadDrops, 13},
        {"bytes down", a.ulmexDownloadBytes, 14000},
        {"bytes up", a.ulmexUploadBytes, 15000},
        {"ssid length", a.ulmexSSIDLength, 5},
        {"install time", a.ulmexInstallTime, w->start_time},
        // An Ethernet station: no radio, no suites, probed twice an idle period.
        {"ether radio ifindex", b.ulmexRadioIfIndex, 0},
        {"ether service ifindex", b.ulmexServiceIfIndex, tn->mib.ulmexServiceIfIndex},
        {"ether proto", b.ulmexTunnelProto, UGWD_TRANSPORT_VXLAN},
        {"ether connect timeout", b.ulmexConnectTimeout, 307},
        {"ether keepalive", b.ulmexFlowKeepalive, 153},
        {"ether auth method", b.ulmexAuthMethod, 0},
        {"ether local port family", static_cast<uint64_t>(b.ulmexLocalPort[0] | b.ulmexLocalPort[1]), 0},
        {"ether tunnel ifindex", b.ulmexTunnelIfIndex, 0},
    };
    for (const auto &f : fields)
        EXPECT_EQ(f.got, f.want) << f.field;
    EXPECT_EQ(Bytes(a.ulmexClientMAC, a.ulmexClientMAC + 6), mac_of(1));
    // The tunnel flow's remote port field is its peer's 28-byte address, compared byte for byte.
    EXPECT_EQ(Bytes(b.ulmexRemotePort, b.ulmexRemotePort + 28), sa_bytes(peer_v4(0x0a000001, 4789)));
    EXPECT_EQ(memcmp(a.ulmexSSIDValue, "guest", 5), 0);
}

// A service's 802.11 block says which options the authenticator implements:
// without them no renderer shows the service's security. Its 802.1X
// counters are those of its key cache.
TEST_F(Query, ServiceRepliesCarryTheImplementedOptionsAndTheCacheCounters)
{
    ugwd_service *s = add_service(1);
    // Counters set through the service's cache: 7 EAPOL frames received, a source byte and 3
    // backend failures, to be found in the service reply.
    dot11_cache_dot1x_stats(s->cache)->dot1xAuthEapolFramesRx = 7;
    dot11_cache_dot1x_stats(s->cache)->dot1xAuthLastEapolFrameSource[5] = 9;
    dot11_cache_dot1x_diag(s->cache)->dot1xAuthBackendAuthFails = 3;
    Bytes m = request(CTL_GET_SERVICE);
    put(m, 8, uuid_of(1));
    // 1300 bytes, with the 802.11 configuration at 776, the 52-byte 802.1X statistics at 1184 and
    // the 64-byte diagnostics at 1236, each equal to the cache's; the first statistics word is the
    // 7 set above.
    reply r = run(m, false);
    ASSERT_EQ(r.len, 1300);
    dot11_auth_config cfg;
    memcpy(&cfg, r.b.data() + 776, sizeof(cfg));
    EXPECT_EQ(cfg.flags_a & (DOT11_CFG_A_RSNA_IMPLEMENTED | DOT11_CFG_A_PREAUTH_IMPLEMENTED |
                             DOT11_CFG_A_FT_IMPLEMENTED),
              DOT11_CFG_A_RSNA_IMPLEMENTED | DOT11_CFG_A_PREAUTH_IMPLEMENTED |
                  DOT11_CFG_A_FT_IMPLEMENTED);
    EXPECT_EQ(cfg.ssid_len, 5);
    EXPECT_EQ(memcmp(r.b.data() + 1184, dot11_cache_dot1x_stats(s->cache), 52), 0);
    EXPECT_EQ(memcmp(r.b.data() + 1236, dot11_cache_dot1x_diag(s->cache), 64), 0);
    EXPECT_EQ(ctl_get32(r.b.data(), 1184), 7u);

    // A client's configuration cannot take the options away, and a VAP has them.
    Bytes mod = request(CTL_MODIFY_SERVICE);
    // A modify built from the service's own configuration but with flags_a cut to RSNA activated
    // and PSK and CCMP suites.
    ugwd_service_conf c = {};
    memcpy(&c.mib, &s->mib, sizeof(c.mib));
    c.dot11 = s->config;
    c.dot11.flags_a = DOT11_CFG_A_RSNA_ACTIVATED;
    c.dot11.dot11RSNAConfigAuthenticationSuite[0] = DOT11_AKM_PSK;
    c.dot11.dot11RSNAConfigPairwiseCipher[0] = DOT11_CIPHER_CCMP;
    c.dot11.dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
    memcpy(mod.data() + 8, &c, sizeof(c));
    ASSERT_EQ(run(mod).len, 1300);
    // The service keeps the three implemented flags beside the activated one in the high four
    // bits, and a VAP made afterwards has all of the bits 0xe0 set.
    EXPECT_EQ(s->config.flags_a & 0xf0, DOT11_CFG_A_RSNA_IMPLEMENTED | DOT11_CFG_A_PREAUTH_IMPLEMENTED |
                                            DOT11_CFG_A_FT_IMPLEMENTED | DOT11_CFG_A_RSNA_ACTIVATED);
    ugwd_vap *v = vap(s, {2, 9, 9, 9, 9, 1});
    EXPECT_EQ(v->auth.config.flags_a & 0xe0, 0xe0);
}

TEST_F(QueryNas, GetFlowCarriesTheStationsSessionAccessAndRules)
{
    // A VAP flow of a service on nas1 with an R0KH and a RADIUS session linked both ways: the
    // session's user data is the flow and the flow's session is the entry.
    ugwd_service *s = add_service(1, "nas1");
    Bytes bssid = {2, 9, 9, 9, 9, 1};
    ugwd_flow *f = ugwd_ctl_create_flow(ctl, vap(s, bssid), nullptr, mac_of(1).data());
    ASSERT_NE(f, nullptr);
    if (!f->rsna.r0kh) {
        ASSERT_EQ(dot11_r0kh_create(s->cache, &f->rsna), 0);
    }
    radius_entry *e = radius_client_create_sess(nas->client, uuid_of(1).data(), mac_of(1).data(), nullptr);
    ASSERT_NE(e, nullptr);
    radius_db_set_user_data(e, f);
    f->session = e;
    snprintf(e->acct_session_id, sizeof(e->acct_session_id), "0000002A");
    snprintf(e->acct_multi_session_id, sizeof(e->acct_multi_session_id), "0000002B");
    e->link_count = 3;
    e->start_time = 1234;
    e->packets_up = 5;
    e->packets_down = 7;
    // Up octets split high 1, low 2 read back as (1 << 32) | 2 = 4294967298.
    e->octets_up_hi = 1;
    e->octets_up_lo = 2;
    e->octets_down_lo = 9;
    static filter_rule rules[2];
    static char redirect[] = "http://portal.example/r", portal[] = "http://portal.example/",
                name[] = "alice", cui[] = "cui-1";
    // Both rules become 0x5a bytes, then the second 0xa5, so the two are told apart in the reply.
    memset(rules, 0x5a, sizeof(rules));
    memset(&rules[1], 0xa5, sizeof(rules[1]));
    radius_authz a = {};
    a.bandwidth_up = 1000;
    a.bandwidth_down = 2000;
    a.volume_up = 3;
    a.volume_down = 4;
    a.session_timeout = 3600;
    a.interim_interval = 60;
    // flags pack the termination action, accounting authentic 3 and VLAN 42 with the library's
    // shifts; the record holds them as bytes at 648 + 24, + 25 and + 26..27.
    a.flags = RADIUS_AUTHZ_TERMINATE_REQUEST | 3u << RADIUS_AUTHZ_ACCT_AUTHENTIC_SHIFT |
              42u << RADIUS_AUTHZ_VLAN_SHIFT;
    a.rule_count = 2;
    a.rules = rules;
    a.redirect_url = redirect;
    a.captive_portal = portal;
    a.user_name = name;
    a.cui = cui;
    // The session's own authorization is kept to be put back before deletion.
    radius_authz kept = e->authz;
    e->authz = a;

    Bytes m = request(CTL_GET_FLOW);
    put(m, 36, bssid);
    put(m, 42, mac_of(1));
    reply r = run(m, false);
    // Two rules add 2 × 528 to the 1924-byte record; the session block starts at 592 and the
    // authorization block at 648.
    ASSERT_EQ(r.len, 1924 + 2 * 528);
    const uint8_t *b = r.b.data();
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, b + at, 4);
        return uint64_t{v};
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        memcpy(&v, b + at, 8);
        return v;
    };
    auto text = [&](size_t at) { return std::string(reinterpret_cast<const char *>(b + at)); };
    // Values are read by memcpy at their offsets; the VLAN is two bytes, low first, so 42 reads as
    // b[674] = 42 and b[675] = 0.
    struct {
        const char *field;
        uint64_t got, want;
    } numbers[] = {
        {"ulmexSessLinkCount", u32(592 + 20), 3},
        {"ulmexSessStartTime", u32(592 + 24), 1234},
        {"ulmexSessInputPackets", u32(592 + 28), 5},
        {"ulmexSessOutputPackets", u32(592 + 32), 7},
        {"ulmexSessInputOctets", u64(592 + 40), (uint64_t{1} << 32) | 2},
        {"ulmexSessOutputOctets", u64(592 + 48), 9},
        {"ulmexAutzMaxBandwidthUp", u32(648 + 0), 1000},
        {"ulmexAutzMaxBandwidthDown", u32(648 + 4), 2000},
        {"ulmexAutzMaxVolumeUp", u32(648 + 8), 3},
        {"ulmexAutzMaxVolumeDown", u32(648 + 12), 4},
        {"ulmexAutzMaxDuration", u32(648 + 16), 3600},
        {"ulmexAutzUpdateInterval", u32(648 + 20), 60},
        {"ulmexAutzTerminationAction", b[648 + 24], 1},
        {"ulmexAuthentication", b[648 + 25], 3},
        {"ulmexAutzVlanId", uint64_t{b[648 + 26]} | uint64_t{b[648 + 27]} << 8, 42},
        {"ulmexAutzFilterRulesLength", b[648 + 1044], 2},
        {"rule count", ctl_get32(b, 1920), 2},
    };
    for (const auto &n : numbers)
        EXPECT_EQ(n.got, n.want) << n.field;
    struct {
        const char *field;
        std::string got, want;
    } texts[] = {
        {"ulmexSessId", text(592), "0000002A"},
        {"ulmexSessMultiId", text(592 + 9), "0000002B"},
        {"ulmexAutzRedirectUrl", text(648 + 28), redirect},
        {"ulmexAutzCaptivePortal", text(648 + 282), portal},
        {"ulmexAutzUserName", text(648 + 536), name},
        {"ulmexAutzChargeableUserId", text(648 + 790), cui},
    };
    for (const auto &t : texts)
        EXPECT_EQ(t.got, t.want) << t.field;
    // The two rules follow the 1924-byte record byte for byte.
    EXPECT_EQ(memcmp(b + 1924, rules, sizeof(rules)), 0);
    // The station's PAE without a port of its own nor a cached key: the
    // port template (Auto, key transmission, 30, 60, 2, 3600), both machines
    // initializing, unauthorized.
    dot1xAuthConfig pae = {0x17, 0x29, 30, 60, 2, 0, 3600};
    EXPECT_EQ(memcmp(b + 1696, &pae, sizeof(pae)), 0);

    // A buffer for the record but not the rules learns the size.
    Bytes small = m;
    // 1924 + 528 holds the record and one rule, so the dispatcher returns the full 1924 + 2 × 528.
    small.resize(1924 + 528);
    EXPECT_EQ(ugwd_ctl_dispatch(ctl, small.data(), m.size(), small.size(), 0), 1924 + 2 * 528);

    // The session is also an access of the NAS and of the service, ahead of
    // cached authorizations; one being deleted is not.
    grant(1, 2, 0);
    // With station 2's cached grant service 1 has two accesses: the session first, user alice,
    // then the cache entry, user.
    Bytes d = request(CTL_DUMP_ACCESSES);
    put(d, 262, uuid_of(1));
    reply list = run(d, false);
    ASSERT_EQ(list.len, 12 + 2 * 1048);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(list.b.data() + 12 + 536)), "alice");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(list.b.data() + 12 + 1048 + 536)), "user");
    Bytes g = request(CTL_GET_ACCESS);
    put(g, 8, uuid_of(1));
    put(g, 24, mac_of(1));
    reply one = run(g, false);
    ASSERT_EQ(one.len, 1060 + 2 * 528);
    // The access for station 1 is the session's: its 1048 bytes at 8 equal the flow record's block
    // at 648, and its rules follow at 1060.
    EXPECT_EQ(memcmp(one.b.data() + 8, b + 648, 1048), 0);
    EXPECT_EQ(memcmp(one.b.data() + 1060, rules, sizeof(rules)), 0);
    // Marked deleted, the session leaves the dump with the one cached access; the flag is cleared
    // for the teardown.
    e->deleted = 1;
    EXPECT_EQ(run(d, false).len, 12 + 1048);
    e->deleted = 0;

    // The session gets its own authorization back and the flow drops its link before the session
    // is deleted, so the test's static rules and strings are no longer attached to it.
    e->authz = kept;
    f->session = nullptr;
    radius_sess_delete(e);
}

// A VAP's refresh takes into its service what its BSS counted since the last
// one: the 802.11 frame counters of its data plane and its authenticator's
// countermeasures, which the service's 802.11 block then shows.
TEST_F(Query, VapRefreshFoldsItsBssCountersIntoTheService)
{
    ugwd_service *s = add_service(1);
    ugwd_vap *v = vap(s, {2, 9, 9, 9, 9, 1});
    // Port entries for the two encapsulations, each with the same MTU in the entry and its stats.
    ugwd_port_entry udpip = {}, ether = {};
    udpip.encap = FRL_ENCAP_IP;
    udpip.mtu = udpip.stats.mtu = 1550;
    ether.encap = FRL_ENCAP_ETHER;
    ether.mtu = ether.stats.mtu = 1500;
    dot11Counters c = {};
    // Each step reports the VAP's running totals, frames 10, 25, 40 and countermeasures 2, 2, 3;
    // with one VAP the service shows the same totals at each step.
    struct {
        uint32_t frames, countermeasures;
        uint32_t service_frames, service_countermeasures;
    } steps[] = {
        {10, 2, 10, 2},
        {25, 2, 25, 2},
        {40, 3, 40, 3},
    };
    for (auto &st : steps) {
        udpip.stats.in_packets++; // each report is a new one
        c.dot11ReceivedFrameCount = st.frames;
        v->auth.config.dot11RSNATKIPCounterMeasuresInvoked = st.countermeasures;
        ASSERT_EQ(ugwd_service_update_vap(v, &udpip, &ether, &c), 0);
        EXPECT_EQ(s->dot11_counters.dot11ReceivedFrameCount, st.service_frames);
        EXPECT_EQ(s->config.dot11RSNATKIPCounterMeasuresInvoked, st.service_countermeasures);
    }
    // A second VAP's counts add to the first's.
    ugwd_vap *w = vap(s, {2, 9, 9, 9, 9, 2});
    // A second VAP's first report, 5 frames and 4 countermeasures, takes the service to 40 + 5 =
    // 45 and 3 + 4 = 7; its port stats are reset except the MTU.
    w->auth.config.dot11RSNATKIPCounterMeasuresInvoked = 4;
    c.dot11ReceivedFrameCount = 5;
    udpip.stats = {};
    udpip.stats.mtu = 1550;
    ASSERT_EQ(ugwd_service_update_vap(w, &udpip, &ether, &c), 0);
    EXPECT_EQ(s->dot11_counters.dot11ReceivedFrameCount, 45u);
    EXPECT_EQ(s->config.dot11RSNATKIPCounterMeasuresInvoked, 7u);

    Bytes m = request(CTL_GET_SERVICE);
    put(m, 8, uuid_of(1));
    reply r = run(m, false);
    ASSERT_EQ(r.len, 1300);
    // The service reply shows the folded 7 at that field's offset within the configuration at 776.
    EXPECT_EQ(ctl_get32(r.b.data(), 776 + offsetof(dot11_auth_config, dot11RSNATKIPCounterMeasuresInvoked)),
              7u);
    // The 32 bytes at 893 are zero in this unprivileged reply although add_service set the key to
    // 0xaa.
    EXPECT_EQ(Bytes(r.b.begin() + 893, r.b.begin() + 925), Bytes(32, 0)) << "no key in it";
}

} // namespace
