// Binding VAPs, tunnels and flows to a data-plane process, and taking them
// out again: the nodes, broadcast flows, group joins and rule sets that a
// binding makes, each undone in reverse when a later step fails.
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/filter/filter_rule.h"
#include "common/log.h"
#include "common/mempool.h"
#include "common/sockaddr.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_mib.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "gateway/ugwd_table.h"

namespace
{

// Takes a VAP's or tunnel's own creations out of its process, last first;
// the process may refuse or be gone, which changes nothing here.
void release_binding(ugwd_binding *b, bool vap)
{
    // The binding's process client is fetched once up front; every removal below goes to that
    // process, and the binding is reset to empty at the end.
    frlc *c = b->proc->fernrelay;
    static constexpr flow_id none = {};
    // b starts value-initialised in bind_vap and bind_tunnel_object, so bcast equals none until
    // frlc_add_flow succeeded in bind_object; a binding that failed earlier skips this removal.
    if (memcmp(&b->bcast, &none, sizeof(none))) frlc_remove_flow(c, &b->bcast, nullptr);
    if (b->chain_node) {
        frlc_leave_kind6(c, b->chain_node);
        frlc_leave_kind4(c, b->chain_node);
        // Only VAPs joined nodes 2 and 3 in bind_object, so only VAPs leave them.
        if (vap) {
            frlc_leave_node(c, b->chain_node, 2);
            frlc_leave_node(c, b->chain_node, 3);
        }
    }
    // Removes chain, object, service, address and radio nodes, the reverse of the order
    // bind_object creates them; zero ids are skipped, so a partly made binding loses only the
    // nodes it got.
    for (uint32_t id : {b->chain_node, b->vap_node, b->service_node, b->addr_node, b->radio_node})
        if (id) frlc_remove_node(c, id, nullptr);
    *b = ugwd_binding{};
}

} // namespace

// Refuses with EBUSY while the VAP still counts active flows; a bound VAP is announced, unbound
// and logged first, then leaves the table and is handed to the service for deletion, whose result
// is returned.
int ugwd_ctl_delete_vap(ugwd_vap *vap)
{
    if (vap->mib.ulmexServiceActiveFlows) {
        errno = EBUSY;
        return -1;
    }
    ugwd_ctl *ctl = vap->service->ctl;
    if (vap->bind.proc) {
        // Listeners hear of the deletion while bind still holds the process and node ids, before
        // release_binding clears them.
        ugwd_ctl_notify_vap(vap, CTL_DELETE_VAP);
        release_binding(&vap->bind, true);
        // The MIB copies of the chain node and broadcast id are zeroed so they no longer show ids
        // of the released binding.
        vap->mib.ulmexFrlNodeId = 0;
        vap->mib.ulmexFrlBroadcastId = flow_id{};
        const uint8_t *b = vap->bssid;
        ulog(LOG_COMP_ALL, ULOG_DETAIL,
             "Unbound VAP [%zd] with BSSID %02x:%02x:%02x:%02x:%02x:%02x", vap->index, b[0], b[1],
             b[2], b[3], b[4], b[5]);
    }
    // Reached for bound and unbound VAPs alike.
    ugwd_table_remove_vap(ctl->table, vap);
    return ugwd_service_delete_vap(vap);
}

// The tunnel counterpart of ugwd_ctl_delete_vap: EBUSY while flows are active, otherwise announce,
// unbind, remove from the table and delete through the service.
int ugwd_ctl_delete_tunnel(ugwd_tunnel *tn)
{
    if (tn->mib.ulmexServiceActiveFlows) {
        errno = EBUSY;
        return -1;
    }
    ugwd_ctl *ctl = tn->service->ctl;
    if (tn->bind.proc) {
        ugwd_ctl_notify_tunnel(tn, CTL_DELETE_TUNNEL);
        release_binding(&tn->bind, false);
        tn->mib.ulmexFrlNodeId = 0;
        tn->mib.ulmexFrlBroadcastId = flow_id{};
        char a[SOCKADDR_FMT_SIZE];
        ulog(LOG_COMP_ALL, ULOG_DETAIL, "Unbound tunnel [%zd] with peer %s over %s", tn->index,
             sockaddr_format(&tn->peer.sa, a, sizeof(a), 0),
             ugwd_tunnel_transport_name(static_cast<uint8_t>(tn->transport)));
    }
    ugwd_table_remove_tunnel(ctl->table, tn);
    return ugwd_service_delete_tunnel(tn);
}

// Returns 0 doing nothing for an unbound VAP; without a record it reads the broadcast flow from
// the process, and any failed read returns -1 with errno from the process client.
int ugwd_ctl_update_vap(ugwd_vap *vap, const frl_flow *record)
{
    if (!vap->bind.proc) return 0;
    frl_flow read;
    if (!record) {
        if (frlc_read_flow(vap->bind.proc->fernrelay, &vap->bind.bcast, &read) < 0) {
            const uint8_t *b = vap->bssid;
            ulog(LOG_COMP_ALL, ULOG_DEBUG,
                 "Failed to get broadcast statistics for VAP [%zd] with BSSID "
                 "%02x:%02x:%02x:%02x:%02x:%02x: %s",
                 vap->index, b[0], b[1], b[2], b[3], b[4], b[5], strerror(errno));
            return -1;
        }
        record = &read;
    }
    // The 802.11 counters of the BSS: the station part of its own flow.
    dot11Counters counters = {};
    bool have_counters = false;
    // bind.port is copied from the socket in bind_vap, so a bound VAP has it.
    if (vap->bind.port) {
        frl_flow_stats st;
        if (frlc_get_flow_stats(vap->bind.proc->fernrelay, vap->bind.chain_node, &vap->bind.bcast,
                                &st) < 0) {
            const uint8_t *b = vap->bssid;
            ulog(LOG_COMP_ALL, ULOG_DEBUG,
                 "Failed to get IEEE 802.11 statistics for VAP [%zd] with BSSID "
                 "%02x:%02x:%02x:%02x:%02x:%02x: %s",
                 vap->index, b[0], b[1], b[2], b[3], b[4], b[5], strerror(errno));
            return -1;
        }
        dot11_mib_sta sta;
        // Guards the copy below: the station block must fit in the stats buffer it is taken from.
        static_assert(sizeof(sta) <= sizeof(st.b));
        memcpy(&sta, st.b, sizeof(sta));
        dot11_mib_fill_counters(&counters, &sta, nullptr);
        have_counters = true;
    }
    ugwd_port_entry udpip, ether;
    // Entry 0 of the record fills udpip and entry 1 fills ether.
    ugwd_port_entry_read(&udpip, record, 0);
    ugwd_port_entry_read(&ether, record, 1);
    // The service is updated only when the UDP/IP counters differ from the cached vap->udpip; an
    // unchanged record also skips the Ethernet entry and the 802.11 counters.
    if (memcmp(&udpip.stats, &vap->udpip, sizeof(udpip.stats)))
        ugwd_service_update_vap(vap, &udpip, &ether, have_counters ? &counters : nullptr);
    return 0;
}

// As ugwd_ctl_update_vap, without 802.11 counters: 0 when unbound, -1 when the broadcast flow
// cannot be read.
int ugwd_ctl_update_tunnel(ugwd_tunnel *tn, const frl_flow *record)
{
    if (!tn->bind.proc) return 0;
    frl_flow read;
    if (!record) {
        if (frlc_read_flow(tn->bind.proc->fernrelay, &tn->bind.bcast, &read) < 0) {
            char a[SOCKADDR_FMT_SIZE];
            ulog(LOG_COMP_ALL, ULOG_DEBUG,
                 "Failed to get broadcast statistics for tunnel [%zd] with peer %s over %s: %s",
                 tn->index, sockaddr_format(&tn->peer.sa, a, sizeof(a), 0),
                 ugwd_tunnel_transport_name(static_cast<uint8_t>(tn->transport)), strerror(errno));
            return -1;
        }
        record = &read;
    }
    ugwd_port_entry udpip, ether;
    ugwd_port_entry_read(&udpip, record, 0);
    ugwd_port_entry_read(&ether, record, 1);
    if (memcmp(&udpip.stats, &tn->udpip, sizeof(udpip.stats)))
        ugwd_service_update_tunnel(tn, &udpip, &ether);
    return 0;
}

namespace
{

// Values written into the kind byte of a node record; tunnel_node_kind picks among Geneve, VXLAN
// and GRE, and VAPs use the radio kind.
enum : uint8_t {
    NODE_CHAIN = 0,
    NODE_SERVICE = 2,
    NODE_OBJECT = 4, // per VAP or tunnel: carries the flows' limits
    NODE_RADIO = 6,
    NODE_GENEVE = 7,
    NODE_VXLAN = 8,
    NODE_GRE = 9,
    NODE_ADDRESS = 10,
};

// Byte offsets into node and VAP records, plus CHAIN_UNITS, the longest chain
// ugwd_ctl_init_chain_mib builds (9 units with a BSS).
enum : size_t {
    NODE_SETTING = 40,
    NODE_SERVICE_NUMBER = 12,
    NODE_BSSID = 32,
    NODE_SOCKADDR = 72,
    NODE_SOCKET_ID = 100,
    NODE_OBJECT_NUMBER = 104,
    CHAIN_UNITS = 9,
    VAP_DEFAULTS_WORD = 8,
    VAP_DEFAULTS_BITS = 120,
};

// The 8 default rules of process node B and the 2 of a flow on node A.
constexpr const char *node_b_rule_texts[] = {
    "deny in ip from !assigned to any",
    "deny in 17 from any 67 to any 68",
    "deny in 17 from ::/0 547 to ::/0 546",
    "deny in 58 from ::/0 to ff02::1/128 frag",
    "deny in 58 from ::/0 to ::/0 icmp6types router advertisement",
    "deny in 58 from ::/0 to ::/0 icmp6types neighbor advertisement",
    "deny out 2 from any to 224.0.0.22/32",
    "deny out 58 from any to ff02::16/128",
};
// Denies all IP traffic both ways; ugwd_ctl_bind_tunnel installs these per flow on node A.
constexpr const char *flow_rule_texts[] = {
    "deny in ip from any to any",
    "deny out ip from any to any",
};

// Parsed once, on first use, by parse_rules.
filter_rule node_b_rules[std::size(node_b_rule_texts)];
filter_rule flow_rules[std::size(flow_rule_texts)];
bool rules_ready;

// If any text fails to parse, rules_ready stays false and the next call parses every rule again
// from the start, overwriting earlier results.
int parse_rules()
{
    if (rules_ready) return 0;
    for (size_t i = 0; i < std::size(node_b_rule_texts); i++)
        if (filter_rule_parse(&node_b_rules[i], node_b_rule_texts[i], 1) < 0) return -1;
    for (size_t i = 0; i < std::size(flow_rule_texts); i++)
        if (filter_rule_parse(&flow_rules[i], flow_rule_texts[i], 1) < 0) return -1;
    rules_ready = true;
    return 0;
}

const char *family_name(int family)
{
    // Only AF_INET and AF_INET6 have names; anything else logs as unknown.
    return family == AF_INET ? "IP" : family == AF_INET6 ? "IPv6" : "unknown";
}

// Unknown transports give an empty word in the bound-flow log line.
const char *transport_text(uint32_t transport)
{
    switch (transport) {
    case UGWD_TRANSPORT_NATIVE:
        return "IEEE 802.11";
    case UGWD_TRANSPORT_GENEVE:
        return "Geneve";
    case UGWD_TRANSPORT_VXLAN:
        return "VXLAN";
    case UGWD_TRANSPORT_GRE:
        return "GRE";
    default:
        return "";
    }
}

// The mode bits of a flow record from the service's mode byte.
void set_mode_bits(frl_flow *rec, uint8_t mode)
{
    uint8_t b49 = static_cast<uint8_t>(((mode & 0x03) << 3) | (((mode >> 2) & 0x03) << 6));
    uint8_t b48 = 0;
    switch ((mode >> 6) & 3) {
    case 0:
        b48 |= 0x06;
        break;
    case 2:
        b48 |= 0x02;
        break;
    default:
        break;
    }
    switch ((mode >> 4) & 3) {
    case 3:
        b48 |= 0x08;
        break;
    case 1:
        b48 |= 0x10;
        break;
    case 0:
        // Depends on the switch above having run first: with both fields 0, byte A becomes 0x06 |
        // 0x18 = 0x1E.
        b48 |= static_cast<uint8_t>((b48 & 0x06) << 2);
        break;
    default:
        break;
    }
    // Both bytes are overwritten whole, so ugwd_ctl_bind_tunnel must OR its extra bit into MODE_B
    // after this call.
    rec->b[FRL_FLOW_MODE_A] = b48;
    rec->b[FRL_FLOW_MODE_B] = b49;
}

// Builds a zeroed node of the given kind, lets fill complete it, and reads the process-assigned id
// back from the record; on failure *id is untouched, so the binding field stays zero for
// release_binding.
int add_node(frlc *c, uint8_t kind, uint32_t *id, void (*fill)(frl_node *, const void *),
             const void *arg, const uint8_t *entries = nullptr, uint32_t count = 0)
{
    frl_node node = {};
    node.b[FRL_NODE_KIND] = kind;
    if (fill) fill(&node, arg);
    if (frlc_add_node(c, &node, entries, count) < 0) return -1;
    *id = frl_load32(node.b + FRL_NODE_ID);
    return 0;
}

// One argument block shared by every fill callback; each reads only the fields it needs.
struct node_args {
    const ugwd_sockaddr *addr;
    uint32_t socket_id;
    uint32_t setting;
    uint32_t number;
    const uint8_t *bssid;
};

void fill_addr(frl_node *n, const void *arg)
{
    auto *a = static_cast<const node_args *>(arg);
    memcpy(n->b + NODE_SOCKADDR, a->addr, sizeof(*a->addr));
}

void fill_peer(frl_node *n, const void *arg)
{
    auto *a = static_cast<const node_args *>(arg);
    fill_addr(n, arg);
    frl_store32(n->b + NODE_SOCKET_ID, a->socket_id);
    // Radio and GRE nodes are given a zero setting by bind_object, so the field stays as zeroed.
    if (a->setting) frl_store32(n->b + NODE_SETTING, a->setting);
}

void fill_service(frl_node *n, const void *arg)
{
    auto *a = static_cast<const node_args *>(arg);
    frl_store32(n->b + NODE_SERVICE_NUMBER, a->number);
    memcpy(n->b + NODE_BSSID, a->bssid, 6);
}

void fill_object(frl_node *n, const void *arg)
{
    frl_store32(n->b + NODE_OBJECT_NUMBER, static_cast<const node_args *>(arg)->number);
}

// Stores a 32-bit value at the kind offset, replacing the kind byte add_node wrote; multicast
// field values 1 or 2 pick one value, 0 or 3 the other.
void fill_chain(frl_node *n, const void *arg)
{
    uint8_t mcast = (static_cast<const ugwd_service *>(arg)->mib.mode >> 4) & 3;
    frl_store32(n->b + FRL_NODE_KIND, mcast == 1 || mcast == 2 ? 0x0D00 : 0x0D80);
}

void put_unit(uint8_t *u, uint32_t a, uint32_t b, uint8_t m0, uint8_t m1)
{
    // Writes twelve bytes: two 32-bit ids, two mark bytes and two zero bytes.
    frl_store32(u, a);
    frl_store32(u + 4, b);
    u[8] = m0;
    u[9] = m1;
    u[10] = u[11] = 0;
}

// The VAP's or tunnel's own part of a binding, made step by step into b;
// on failure the caller releases whatever b holds.
int bind_object(ugwd_binding *b, ugwd_service *s, const ugwd_sockaddr *addr, uint8_t kind,
                uint32_t number, const uint8_t *bssid, bool vap)
{
    frlc *c = b->proc->fernrelay;
    // number starts as the service index for the service node and is switched to the object's own
    // index before the object node is added.
    node_args a = {addr, b->socket_id, kind == NODE_RADIO || kind == NODE_GRE ? 0 : s->vni,
                   static_cast<uint32_t>(ugwd_service_index(s)), bssid};
    if (add_node(c, kind, &b->radio_node, fill_peer, &a) < 0 ||
        add_node(c, NODE_ADDRESS, &b->addr_node, fill_addr, &a) < 0)
        return -1;
    if (vap) {
        if (add_node(c, NODE_SERVICE, &b->service_node, fill_service, &a) < 0) return -1;
        frl_vap rec;
        // Read-modify-write of the new service node's VAP record: two default bytes are copied
        // from the service parameters and the low six bits of the bits byte are replaced.
        if (frlc_get_vap_stats(c, b->service_node, &rec) < 0) return -1;
        memcpy(rec.b + VAP_DEFAULTS_WORD, s->vap_params + VAP_DEFAULTS_WORD, 2);
        // Example: parameter byte 0xff with service flag 0x02 set gives 0x2f|0x10 = 0x3f; a record
        // byte of 0xc0 then becomes 0xff, keeping its top two bits.
        uint8_t bits = s->vap_params[VAP_DEFAULTS_BITS] & 0x2f;
        bits |= (s->flags & 0x02) ? 0x10 : 0;
        rec.b[VAP_DEFAULTS_BITS] = static_cast<uint8_t>((rec.b[VAP_DEFAULTS_BITS] & ~0x3f) | bits);
        if (frlc_set_vap(c, b->service_node, &rec) < 0) return -1;
    }
    a.number = number;
    if (add_node(c, NODE_OBJECT, &b->vap_node, fill_object, &a) < 0) return -1;
    uint8_t units[size_t{CHAIN_UNITS} * FRL_NODE_ENTRY_SIZE];
    uint32_t x = b->vap_node, y = b->proc->node_b;
    // Chain: radio head, service node for VAPs only, address node, object node, process node B,
    // then process node A; tunnels pass 0 and get a 6-unit chain.
    int n = ugwd_ctl_init_chain_mib(&x, &y, b->radio_node, vap ? b->service_node : 0, b->addr_node,
                                    b->proc->node_a, units, CHAIN_UNITS);
    if (add_node(c, NODE_CHAIN, &b->chain_node, fill_chain, s, units, static_cast<uint32_t>(n)) < 0)
        return -1;
    frl_flow bcast;
    ugwd_ctl_init_bcast_flow(s, b->chain_node, &bcast);
    if (frlc_add_flow(c, &bcast) < 0) return -1;
    // The broadcast id is taken from the record after frlc_add_flow returns.
    memcpy(&b->bcast, bcast.b + FRL_FLOW_ID, sizeof(b->bcast));
    if (frlc_join_kind6(c, b->chain_node) < 0 || frlc_join_kind4(c, b->chain_node) < 0) return -1;
    if (vap && (frlc_join_node(c, b->chain_node, 2) < 0 || frlc_join_node(c, b->chain_node, 3) < 0))
        return -1;
    // The process's node B default rules are installed for the broadcast flow; their result is the
    // function's result.
    return frlc_set_ip_rules(c, b->proc->node_b, &b->bcast, node_b_rules, std::size(node_b_rules));
}

uint8_t tunnel_node_kind(uint32_t transport)
{
    switch (transport) {
    case UGWD_TRANSPORT_GENEVE:
        return NODE_GENEVE;
    case UGWD_TRANSPORT_VXLAN:
        return NODE_VXLAN;
    case UGWD_TRANSPORT_GRE:
        return NODE_GRE;
    default:
        // Other transports give 0, which bind_tunnel_object reports as EPROTONOSUPPORT.
        return 0;
    }
}

int bind_vap(ugwd_vap *vap, ugwd_proc *proc, ugwd_socket *sock)
{
    ugwd_service *s = vap->service;
    // The binding is built in a local so the VAP never holds a half-made one; on failure errno is
    // saved across logging and release_binding.
    ugwd_binding b = {};
    b.proc = proc;
    b.port = sock->port;
    b.socket_id = sock->id;
    b.family = vap->radio.sa.sa_family;
    if (bind_object(&b, s, &vap->radio, NODE_RADIO, static_cast<uint32_t>(vap->index), vap->bssid,
                    true) < 0) {
        int err = errno;
        const uint8_t *m = vap->bssid;
        ulog(LOG_COMP_ALL, ULOG_DEBUG,
             "Failed to bind VAP [%zd] with BSSID %02x:%02x:%02x:%02x:%02x:%02x: %s", vap->index,
             m[0], m[1], m[2], m[3], m[4], m[5], strerror(err));
        release_binding(&b, true);
        errno = err;
        return -1;
    }
    ugwd_ctl *ctl = s->ctl;
    // The VAP leaves the table before its id changes and is inserted again after, so the table
    // only ever sees it under its current id.
    ugwd_table_remove_vap(ctl->table, vap);
    vap->bind = b;
    vap->id = b.bcast;
    vap->mib.ulmexFrlNodeId = b.chain_node;
    vap->mib.ulmexFrlBroadcastId = b.bcast;
    ugwd_table_insert_vap(ctl->table, vap);
    ugwd_ctl_notify_vap(vap, CTL_NEW_VAP);
    const uint8_t *m = vap->bssid;
    ulog(LOG_COMP_ALL, ULOG_DETAIL,
         "Bound VAP [%zd] with BSSID %02x:%02x:%02x:%02x:%02x:%02x to process %u and port %s using "
         "%s tunneling",
         vap->index, m[0], m[1], m[2], m[3], m[4], m[5], proc->number, sock->port->name,
         family_name(b.family));
    return 0;
}

int bind_tunnel_object(ugwd_tunnel *tn, ugwd_proc *proc, ugwd_socket *sock)
{
    char a[SOCKADDR_FMT_SIZE];
    const char *transport = ugwd_tunnel_transport_name(static_cast<uint8_t>(tn->transport));
    // A tunnel binds only to a socket of its own transport, otherwise EPROTOTYPE.
    if (tn->transport != sock->mib.ulmexSockProto) {
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Cannot bind %s tunnel to %s socket", transport,
             ugwd_tunnel_transport_name(static_cast<uint8_t>(sock->mib.ulmexSockProto)));
        errno = EPROTOTYPE;
        return -1;
    }
    uint8_t kind = tunnel_node_kind(tn->transport);
    ugwd_binding b = {};
    b.proc = proc;
    b.port = sock->port;
    b.socket_id = sock->id;
    b.family = tn->peer.sa.sa_family;
    // A zero kind skips bind_object; release_binding then finds every id zero and removes nothing.
    if (!kind || bind_object(&b, tn->service, &tn->peer, kind, static_cast<uint32_t>(tn->index),
                             nullptr, false) < 0) {
        int err = kind ? errno : EPROTONOSUPPORT;
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Failed to bind tunnel [%zd] with peer %s over %s: %s",
             tn->index, sockaddr_format(&tn->peer.sa, a, sizeof(a), 0), transport, strerror(err));
        release_binding(&b, false);
        errno = err;
        return -1;
    }
    ugwd_ctl *ctl = tn->service->ctl;
    ugwd_table_remove_tunnel(ctl->table, tn);
    tn->bind = b;
    tn->id = b.bcast;
    tn->mib.ulmexFrlNodeId = b.chain_node;
    tn->mib.ulmexFrlBroadcastId = b.bcast;
    ugwd_table_insert_tunnel(ctl->table, tn);
    ugwd_ctl_notify_tunnel(tn, CTL_NEW_TUNNEL);
    ulog(LOG_COMP_ALL, ULOG_DETAIL,
         "Bound tunnel [%zd] with peer %s over %s to process %u and port %s using %s tunneling",
         tn->index, sockaddr_format(&tn->peer.sa, a, sizeof(a), 0), transport, proc->number,
         sock->port->name, family_name(b.family));
    return 0;
}

void fail_flow(const ugwd_flow *f, int err)
{
    // Only logs; each caller sets errno itself.
    const uint8_t *m = f->mac, *b = f->bssid;
    ulog(LOG_COMP_ALL, ULOG_DEBUG,
         "Failed to bind flow [%zd] for client %02x:%02x:%02x:%02x:%02x:%02x on BSSID "
         "%02x:%02x:%02x:%02x:%02x:%02x: %s",
         f->index, m[0], m[1], m[2], m[3], m[4], m[5], b[0], b[1], b[2], b[3], b[4], b[5],
         strerror(err));
}

} // namespace

int ugwd_ctl_init_chain_mib(const uint32_t *x, const uint32_t *y, uint32_t head, uint32_t bss,
                            uint32_t c, uint32_t d, uint8_t *record, size_t capacity)
{
    // With bss: entry, head→bss, bss→c, two bss ends, c→x, x→y, y→d and d's end make 9 units;
    // without: entry, head→c, then the same four make 6.
    size_t need = bss ? 9 : 6;
    if (capacity < need) {
        errno = ENOSPC;
        return -1;
    }
    uint8_t *u = record;
    put_unit(u, 0, head, 0, 0);
    u[8] = 0;
    frl_store32(u + 8, 0);
    u += FRL_NODE_ENTRY_SIZE;
    auto link = [&](uint32_t from, uint32_t to) {
        put_unit(u, from, to, 1, 0);
        u += FRL_NODE_ENTRY_SIZE;
    };
    auto end = [&](uint32_t from, uint8_t mark) {
        put_unit(u, from, 0, mark, mark);
        u += FRL_NODE_ENTRY_SIZE;
    };
    if (bss) {
        link(head, bss);
        link(bss, c);
        end(bss, 2);
        end(bss, 3);
    } else {
        link(head, c);
    }
    link(c, *x);
    link(*x, *y);
    link(*y, d);
    end(d, 1);
    return static_cast<int>(need);
}

// Zeroes the record, points it at the chain node, sets bytes 6 to 11 of the id to all ones and
// copies the service VNI and mode bits.
void ugwd_ctl_init_bcast_flow(const ugwd_service *s, uint32_t node, frl_flow *rec)
{
    *rec = frl_flow{};
    frl_store32(rec->b + FRL_FLOW_NODE, node);
    memset(rec->b + FRL_FLOW_ID + 6, 0xff, 6);
    frl_store32(rec->b + FRL_FLOW_SETTING, s->vni);
    set_mode_bits(rec, s->mib.mode);
}

// Binds one flow, of a VAP or a tunnel; an already bound flow returns 0. The first flow also binds
// its owner; later flows must use the same process and port.
int ugwd_ctl_bind_tunnel(ugwd_flow *f, ugwd_proc *proc, ugwd_socket *sock)
{
    if (f->bound) return 0;
    if (parse_rules() < 0) {
        fail_flow(f, EINVAL);
        errno = EINVAL;
        return -1;
    }
    ugwd_vap *vap = f->vap;
    ugwd_tunnel *tn = f->tunnel;
    ugwd_binding *ob = vap ? &vap->bind : &tn->bind;
    // A flow follows its VAP or tunnel: their frames meet in one process.
    if (ob->proc && (ob->proc != proc || ob->port != sock->port)) {
        fail_flow(f, EXDEV);
        errno = EXDEV;
        return -1;
    }
    // The owner's binding, once made here, is kept even if a step below fails.
    if (!ob->proc && (vap ? bind_vap(vap, proc, sock) : bind_tunnel_object(tn, proc, sock)) < 0)
        return -1;

    ugwd_service *s = vap ? vap->service : tn->service;
    frlc *c = proc->fernrelay;
    frl_flow rec = {};
    frl_store32(rec.b + FRL_FLOW_NODE, ob->chain_node);
    memcpy(rec.b + FRL_FLOW_ID, &f->id, sizeof(f->id));
    frl_store32(rec.b + FRL_FLOW_SETTING, s->vni);
    set_mode_bits(&rec, s->mib.mode);
    // Only per-flow records get 0x20 in MODE_B; the broadcast record from ugwd_ctl_init_bcast_flow
    // lacks it.
    rec.b[FRL_FLOW_MODE_B] |= 0x20;

    // The flow and its first key go in under one lock; a tunnel flow has no
    // key, and a lone request needs no lock.
    int r = vap ? frlc_lock(c) : 0;
    bool added = false;
    if (r == 0) {
        r = frlc_add_flow(c, &rec);
        added = r == 0;
        if (r == 0 && vap) {
            static constexpr uint8_t suite[4] = {0x06, 0xac, 0x0f, 0x00};
            r = frlc_install_key(c, ob->radio_node, &f->id, frl_load32(suite), 8, f->tunnel_key,
                                 sizeof(f->tunnel_key));
        }
        // errno is saved across the unlock so the failure of the add or key install survives it.
        int err = errno;
        if (vap) frlc_unlock(c);
        errno = err;
    }
    // Each step runs only when every earlier one succeeded, so r holds the first failure.
    if (r == 0) r = frlc_set_redirect_url(c, proc->node_a, &f->id, "");
    if (r == 0) r = frlc_set_ip_rules(c, proc->node_a, &f->id, flow_rules, std::size(flow_rules));
    if (r == 0)
        r = frlc_set_ip_rules(c, proc->node_b, &f->id, node_b_rules, std::size(node_b_rules));
    if (r < 0) {
        int err = errno;
        fail_flow(f, err);
        // Only the flow itself is removed on failure, and only if it was added by this call.
        if (added) frlc_remove_flow(c, &f->id, nullptr);
        errno = err;
        return -1;
    }

    ugwd_ctl *ctl = f->ctl;
    // Same remove, update, insert pattern as for VAPs and tunnels, so the table sees the flow only
    // in its bound state.
    ugwd_table_remove_flow(ctl->table, f);
    f->proc = proc;
    f->process = proc->number;
    f->port = sock->port->mib.ulmexPortIfIndex;
    f->chain_node = ob->chain_node;
    // The object node, which carries the flows' limits.
    f->limit_node = ob->vap_node;
    f->rule_node = proc->node_a;
    f->family = ob->family;
    f->bound = true;
    ugwd_table_insert_flow(ctl->table, f);
    char a[SOCKADDR_FMT_SIZE];
    const uint8_t *m = f->mac, *b = f->bssid;
    (void)a;
    ulog(LOG_COMP_ALL, ULOG_DETAIL,
         "Bound flow [%zd] for client %02x:%02x:%02x:%02x:%02x:%02x on BSSID "
         "%02x:%02x:%02x:%02x:%02x:%02x to process %u and port %s using %s over %s tunneling",
         f->index, m[0], m[1], m[2], m[3], m[4], m[5], b[0], b[1], b[2], b[3], b[4], b[5],
         proc->number, sock->port->name,
         transport_text(vap ? uint32_t{UGWD_TRANSPORT_NATIVE} : tn->transport),
         family_name(f->family));
    // Listeners are told only after the flow is bound and back in the table.
    ugwd_ctl_notify_flow(f, CTL_NEW_FLOW);
    return 0;
}
