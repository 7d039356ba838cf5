/*
 * Turns the daemon's RADIUS, flow and association state into the fixed-layout records the
 * controller reads, and converts a few values between the daemon's form and the controller's. Most
 * fillers zero their output first and then copy field by field, so anything the source does not
 * supply reads 0. ugwd_flow_fill_mib combines the session, access and rule fillers for a flow's
 * live RADIUS session. The remaining helpers stand alone: counter deltas, transport names, socket
 * address conversions, 802.11 reason mapping, tunnel key expansion, a sorted MAC set kept in an
 * Ary, and lease record resets.
 */
#include "gateway/ugwd_mib.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/crypto/hmac.h"
#include "common/crypto/secure.h"
#include "common/filter/filter_rule.h"
#include "dot11/dot11_cache.h"
#include "dot11/dot11_r0kh.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_service.h"
#include "radius/radius_authz.h"
#include "radius/radius_db.h"

namespace {

// Zero-fills the whole slot and copies at most 253 bytes, so the last byte always stays NUL; a
// null text leaves an empty string.
void copy_text(char (&slot)[254], const char *text)
{
    memset(slot, 0, sizeof slot);
    if (text)
        strncpy(slot, text, sizeof slot - 1);
}

// 802.11 reason codes 0..51 to controller flow reasons; 52 and above give 2.
constexpr std::array<uint8_t, 52> flow_reasons = [] {
    // Every code starts at 2 and only the listed ones are overridden. Traced: ugwd_flow_reason(0)
    // gives 1, (4) gives 3, (8) gives 4, (2), (15) and (50) give 5, and (3) gives 2.
    std::array<uint8_t, 52> r{};
    for (auto &v : r)
        v = 2;
    r[0] = 1;
    r[2] = 5;
    for (int i = 13; i <= 24; i++)
        r[i] = 5;
    for (int i = 48; i <= 51; i++)
        r[i] = 5;
    r[4] = 3;
    r[8] = 4;
    return r;
}();

} // namespace

// Zeroes the record first, so padding and unused text bytes go out as 0. The termination action is
// 1 only when RADIUS_AUTHZ_TERMINATE_REQUEST is set in the flags. The accounting authentication
// and the VLAN come from radius_authz helpers and are narrowed to 8 and 16 bits.
void ugwd_mib_fill_access(ugwd_mib_access *out, const radius_authz *a)
{
    memset(out, 0, sizeof *out);
    out->ulmexAutzMaxBandwidthUp = a->bandwidth_up;
    out->ulmexAutzMaxBandwidthDown = a->bandwidth_down;
    out->ulmexAutzMaxVolumeUp = a->volume_up;
    out->ulmexAutzMaxVolumeDown = a->volume_down;
    out->ulmexAutzMaxDuration = a->session_timeout;
    out->ulmexAutzUpdateInterval = a->interim_interval;
    out->ulmexAutzTerminationAction = (a->flags & RADIUS_AUTHZ_TERMINATE_REQUEST) ? 1 : 0;
    out->ulmexAuthentication = static_cast<uint8_t>(radius_authz_acct_authentic(a));
    out->ulmexAutzVlanId = static_cast<uint16_t>(radius_authz_vlan(a));
    copy_text(out->ulmexAutzRedirectUrl, a->redirect_url);
    copy_text(out->ulmexAutzCaptivePortal, a->captive_portal);
    copy_text(out->ulmexAutzUserName, a->user_name);
    copy_text(out->ulmexAutzChargeableUserId, a->cui);
    // Only the count is stored in the record; the rules themselves are copied by
    // ugwd_mib_copy_rules.
    out->ulmexAutzFilterRulesLength = static_cast<uint8_t>(a->rule_count);
}

uint32_t ugwd_mib_copy_rules(filter_rule *out, uint32_t room, const radius_authz *a)
{
    // Copies min(count, room) rules but returns the full count, so a caller detects truncation by
    // comparing the two. With 10 rules and room 4, four are copied and 10 is returned. Room 0 or a
    // null rule list copies nothing.
    uint32_t n = a->rule_count < room ? a->rule_count : room;
    if (n && a->rules)
        memcpy(out, a->rules, n * sizeof(filter_rule));
    return a->rule_count;
}

void ugwd_mib_fill_session(ugwd_mib_session *out, const radius_entry *e)
{
    memset(out, 0, sizeof *out);
    static_assert(sizeof out->ulmexSessId == sizeof e->acct_session_id);
    static_assert(sizeof out->ulmexSessMultiId == sizeof e->acct_multi_session_id);
    // The identifiers are copied whole, including any bytes after a terminator; the assertions
    // above keep both sides the same size at compile time.
    memcpy(out->ulmexSessId, e->acct_session_id, sizeof out->ulmexSessId);
    memcpy(out->ulmexSessMultiId, e->acct_multi_session_id, sizeof out->ulmexSessMultiId);
    // The texts are terminated whatever the session holds.
    out->ulmexSessId[sizeof out->ulmexSessId - 1] = '\0';
    out->ulmexSessMultiId[sizeof out->ulmexSessMultiId - 1] = '\0';
    out->ulmexSessLinkCount = e->link_count;
    out->ulmexSessStartTime = e->start_time;
    out->ulmexSessInputPackets = e->packets_up;
    out->ulmexSessOutputPackets = e->packets_down;
    // Each 64-bit octet count joins its high and low halves: hi 1 and lo 5 give 4294967301.
    out->ulmexSessInputOctets = uint64_t{e->octets_up_hi} << 32 | e->octets_up_lo;
    out->ulmexSessOutputOctets = uint64_t{e->octets_down_hi} << 32 | e->octets_down_lo;
}

namespace
{

// A flow without a VAP must have a tunnel, since the tunnel is dereferenced unchecked.
const ugwd_service *service_of(const ugwd_flow *f)
{
    return f->vap ? f->vap->service : f->tunnel->service;
}

// The local end of the tunnel that carries the flow: the address of the
// socket its VAP or tunnel is bound through, in the family of its peer.
void local_port(const ugwd_flow *f, const ugwd_binding *b, uint8_t out[28])
{
    // Each early return leaves out as the caller zeroed it: no process bound, no socket with that
    // id, or a socket whose port is not the binding's. A family other than AF_INET or AF_INET6
    // also leaves it untouched.
    if (!b->proc) return;
    const ugwd_socket *sock = ugwd_ctl_find_socket_by_id(f->ctl, b->socket_id);
    if (!sock || sock->port != b->port) return;
    if (b->family == AF_INET)
        memcpy(out, &sock->mib.ulmexSockInet, sizeof sock->mib.ulmexSockInet);
    else if (b->family == AF_INET6)
        memcpy(out, &sock->mib.ulmexSockInet6, sizeof sock->mib.ulmexSockInet6);
}

// A session marked deleted counts as none, so the fillers below report no RADIUS data for it.
const radius_entry *live_session(const ugwd_flow *f)
{
    return f->session && !f->session->deleted ? f->session : nullptr;
}

} // namespace

void ugwd_ctl_fill_flow_record(const ugwd_flow *f, ugwd_flow_mib *r)
{
    // Starting from zero means every field not set below reads 0: visibility, discards, download
    // drops, signal and rates, plus the 802.11-only fields of tunnel flows.
    memset(r, 0, sizeof *r);
    const ugwd_service *s = service_of(f);
    const ugwd_binding *b = f->vap ? &f->vap->bind : &f->tunnel->bind;
    memcpy(r->ulmexBSSID, f->bssid, 6);
    memcpy(r->ulmexClientMAC, f->mac, 6);
    memcpy(r->ulmexRadioId, f->radio, 6);
    memcpy(r->ulmexServiceId, f->uuid, 16);
    memcpy(r->ulmexSSIDValue, s->mib.ulmexServiceSSID.ulmexSSIDValue, sizeof r->ulmexSSIDValue);
    r->ulmexSSIDLength = s->mib.ulmexServiceSSID.length;
    // Copies one byte less than the field, so the last byte keeps the memset's 0 as terminator.
    memcpy(r->ulmexAutzUserName, f->user_name, sizeof r->ulmexAutzUserName - 1);
    r->ulmexTunnelProto = f->tunnel ? f->tunnel->transport : uint32_t{UGWD_TRANSPORT_NATIVE};
    local_port(f, b, r->ulmexLocalPort);
    memcpy(r->ulmexRemotePort, &f->peer, sizeof r->ulmexRemotePort);
    r->ulmexFrlFlowId = f->id;
    r->ulmexFrlBroadcastId = b->bcast;
    r->ulmexFrlProcessId = f->process;
    r->ulmexFrlRouteNodeId = f->chain_node;
    // The binding's radio_node is reported as the radio node for a VAP flow and as the tunnel node
    // for a tunnel flow; the other of the two stays 0.
    r->ulmexFrlRadioNodeId = f->vap ? b->radio_node : 0;
    r->ulmexFrlServiceNodeId = b->service_node;
    r->ulmexFrlTunnelNodeId = f->tunnel ? b->radio_node : 0;
    r->ulmexFrlPmtuNodeId = b->addr_node;
    r->ulmexFrlLimiterNodeId = f->limit_node;
    r->ulmexFrlFilterNodeId = f->rule_node;
    r->ulmexServiceIfIndex =
        f->vap ? f->vap->mib.ulmexServiceIfIndex : f->tunnel->mib.ulmexServiceIfIndex;
    // An interface index is given only when the binding has both a process and a port.
    r->ulmexTunnelIfIndex = b->proc && b->port ? b->port->mib.ulmexPortIfIndex : 0;
    r->ulmexInstallTime = f->start_time;
    // The connect time is the association time once UGWD_FLOW_CONNECTED is set, and 0 before that.
    r->ulmexConnectTime = f->flags & UGWD_FLOW_CONNECTED ? f->assoc_time : 0;
    r->ulmexAssociateTime = f->assoc_time;
    r->ulmexTouchTime = f->last_activity;
    r->ulmexInstallTimeout = f->unbind_delay;
    // A station is dropped after the idle period without data; an Ethernet
    // station is probed twice in it, an 802.11 one at the controller's pace.
    uint32_t idle = ugwd_flow_liveness_period(s->config.dot11BssMaxIdlePeriod);
    r->ulmexConnectTimeout = idle;
    // Traced: with a liveness period of 300, a tunnel flow reports a keepalive of 150, while a VAP
    // flow reports its own keepalive.
    r->ulmexFlowKeepalive = f->vap ? f->keepalive : idle / 2;
    r->ulmexInformInterval = f->inform_interval;
    if (f->vap) {
        r->ulmexFrequencyBand = f->vap->mib.ulmexFrequencyBand;
        r->ulmexRadioIfIndex = s->mib.ulmexRadioBSSIfIndex;
        r->ulmexAuthMethod = f->rsna.suites.akm;
        r->ulmexCipherSuite = f->rsna.suites.pairwise;
    }
    r->ulmexOffloadEnable = f->bound ? 1 : 0;
    r->ulmexDownloadPackets = f->traffic.packets_down;
    r->ulmexUploadPackets = f->traffic.packets_up;
    r->ulmexUploadDrops = f->traffic.drops;
    r->ulmexDownloadBytes = f->traffic.octets_down;
    r->ulmexUploadBytes = f->traffic.octets_up;
}

uint32_t ugwd_flow_fill_mib(const ugwd_flow *f, ugwd_mib_session *session, dot1xAuthConfig *pae,
                            ugwd_mib_access *access, filter_rule *rules, uint32_t n)
{
    // Each requested part is zeroed before anything else, so a flow without a live session still
    // gets clean parts.
    if (session) memset(session, 0, sizeof *session);
    if (access) memset(access, 0, sizeof *access);
    if (pae) {
        memset(pae, 0, sizeof *pae);
        // The PAE status is looked up even without a session, from the R0KH that the VAP service's
        // cache holds for the station's MAC. Tunnel flows, and stations without an R0KH, leave it
        // zeroed.
        dot11_cache *c = f->vap ? f->vap->service->cache : nullptr;
        if (dot11_r0kh *r0kh = c ? dot11_cache_find_r0kh(c, f->mac) : nullptr)
            dot11_r0kh_get_pae_status(r0kh, pae);
    }
    const radius_entry *e = live_session(f);
    if (!e) return 0;
    if (session) ugwd_mib_fill_session(session, e);
    if (access) ugwd_mib_fill_access(access, &e->authz);
    // A null rule buffer gives room 0, so only the authorization's rule count comes back.
    return ugwd_mib_copy_rules(rules, rules ? n : 0, &e->authz);
}

void ugwd_mib_fill_assoc(dot11_ft_auth_row *rec, const dot11_rsna *rsna)
{
    // The dump fills the row first. The reason and status codes and the algorithm are then written
    // over it, and the marks are ORed onto whatever flags the dump left.
    dot11_rsna_dump_ftauth(rsna, rec);
    const dot11_rsna_mib &m = rsna->mib;
    rec->dot11DisassociateReason = m.dot11DisassociateReason;
    rec->dot11DeauthenticateReason = m.dot11DeauthenticateReason;
    rec->dot11AuthenticateFailStatus = m.dot11AuthenticateFailStatus;
    rec->dot11AssociateFailStatus = m.dot11AssociateFailStatus;
    rec->dot11ReassociateFailStatus = m.dot11ReassociateFailStatus;
    rec->auth_algorithm = static_cast<uint8_t>(rsna->auth_alg);
    // The marks of the association in the row's bit order.
    static constexpr struct {
        uint8_t sta, row;
    } marks[] = {
        {DOT11_STA_RSNA, DOT11_FTROW_RSNA},
        {DOT11_STA_QOS, DOT11_FTROW_QOS},
        {DOT11_STA_HT, DOT11_FTROW_HT},
        {DOT11_STA_AMSDU_LENGTH, DOT11_FTROW_AMSDU_LENGTH},
        {DOT11_STA_SPP_CAPABLE, DOT11_FTROW_SPP_CAPABLE},
        {DOT11_STA_SPP_REQUIRED, DOT11_FTROW_SPP_REQUIRED},
    };
    // For example, a station with DOT11_STA_QOS and DOT11_STA_HT gets DOT11_FTROW_QOS and
    // DOT11_FTROW_HT added to the row's flags.
    for (const auto &mk : marks)
        if (rsna->sta_flags & mk.sta) rec->flags |= mk.row;
}

// Subtracts in place, so rec ends up holding the change since older. Unsigned arithmetic wraps, so
// a 32-bit counter that went from 0xFFFFFFF0 past zero to 0x10 still gives 0x20.
void ugwd_conv_counter_delta(ugwd_conv_counters *rec, const ugwd_conv_counters *older)
{
    for (int i = 0; i < 6; i++)
        rec->c[i] -= older->c[i];
    for (int i = 0; i < 2; i++)
        rec->octets[i] -= older->octets[i];
}

const char *ugwd_tunnel_transport_name(uint8_t transport)
{
    static constexpr const char *names[] = {"", "Native", "VXLAN", "Geneve", "GRE"};
    // Index 0, and any value of 5 or more, give the empty string; 2 gives "VXLAN".
    return transport < std::size(names) ? names[transport] : "";
}

void ugwd_sockaddr_to_port_address(ulmex_port_address *out, const sockaddr *sa)
{
    *out = ulmex_port_address{};
    // The record starts default-constructed, so a family other than AF_INET or AF_INET6 yields it
    // unchanged. Ports are converted to host order.
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        out->inet.present = ulmex_inet_type::ip;
        out->inet.address = {reinterpret_cast<const uint8_t *>(&sin->sin_addr), 4};
        out->port = ntohs(sin->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        out->inet.present = ulmex_inet_type::ipv6;
        out->inet.address = {reinterpret_cast<const uint8_t *>(&sin6->sin6_addr), 16};
        out->port = ntohs(sin6->sin6_port);
    }
}

void ugwd_port_address_to_sockaddr(ugwd_sockaddr *out, const ulmex_port_address *pa)
{
    memset(out, 0, sizeof *out);
    // Copies at most 4 or 16 bytes, or fewer when the address is shorter, and the rest stays zero:
    // a 2-byte address of type ip fills the first 2 bytes of sin_addr. A record of neither type
    // yields an all-zero address with no family.
    size_t n = pa->inet.address.size();
    if (pa->inet.present == ulmex_inet_type::ip) {
        out->sin.sin_family = AF_INET;
        out->sin.sin_port = htons(pa->port);
        memcpy(&out->sin.sin_addr, pa->inet.address.data(), n < 4 ? n : 4);
    } else if (pa->inet.present == ulmex_inet_type::ipv6) {
        out->sin6.sin6_family = AF_INET6;
        out->sin6.sin6_port = htons(pa->port);
        memcpy(&out->sin6.sin6_addr, pa->inet.address.data(), n < 16 ? n : 16);
    }
}

uint8_t ugwd_flow_reason(uint16_t reason)
{
    // Codes past the table, such as 60, give 2, like the unlisted ones.
    return reason < flow_reasons.size() ? flow_reasons[reason] : 2;
}

// HMAC-SHA256, keyed with the 32-byte session key, over the label without its trailing NUL; only
// the first 16 of the 32 result bytes reach out.
void ugwd_tunnel_key_expand(uint8_t out[16], const uint8_t session_key[32])
{
    static constexpr char label[] = "Tunnel Key Expansion";
    uint8_t mac[32];
    secure_wipe_guard wipe(mac);
    hmac_sha256_ctx ctx;
    secure_wipe_guard wipe_ctx(ctx);
    hmac_sha256_init(&ctx, session_key, 32);
    hmac_sha256_update(&ctx, label, sizeof label - 1);
    hmac_sha256_final(&ctx, mac);
    memcpy(out, mac, 16);
}

// Binary search over the 6-byte entries in memcmp order. An address already present returns 0 with
// nothing added. Otherwise lo ends at the insertion point: inserting B into [A, C] leaves lo at 1.
int ugwd_ctl_insert_mac(Ary *macs, const uint8_t mac[6])
{
    uint32_t n = array_length(macs);
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        int c = memcmp(array_at<uint8_t>(macs, mid), mac, 6);
        if (c == 0)
            return 0;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The array first grows by one entry at its end, so a failure here leaves the set as it was.
    if (!array_push<uint8_t>(macs))
        return -1;
    // When the insertion point is not the end, the entries from lo on move up one place, freeing
    // slot lo for the new address.
    if (lo < n) {
        array_shift(macs, lo, lo + 1);
    }
    memcpy(array_at<uint8_t>(macs, lo), mac, 6);
    return 0;
}

int ugwd_ctl_get_dp_groups(frlc *client, const flow_id *id, Ary *macs)
{
    const uint8_t *entries = nullptr;
    // The relay client reports the flow's groups as n packed 6-byte entries; a negative n fails
    // with -1.
    ssize_t n = frlc_request_39(client, id, &entries);
    if (n < 0)
        return -1;
    // The array is reset to 6-byte elements with no entries before room for n is reserved.
    macs->_size = 6;
    macs->_count = 0;
    if (array_reserve(macs, static_cast<uint32_t>(n)) < 0)
        return -1;
    if (n)
        memcpy(array_at<uint8_t>(macs, 0), entries, static_cast<size_t>(n) * 6);
    // Sorted in the same memcmp order that ugwd_ctl_insert_mac searches by.
    qsort(array_at<uint8_t>(macs, 0), static_cast<size_t>(n), 6,
          [](const void *a, const void *b) { return memcmp(a, b, 6); });
    return static_cast<int>(n);
}

void ugwd_lease_reset(ugwd_lease_rec *r)
{
    // Keeps only the flag bits within 0x81, then sets the size field and clears the address and
    // both times.
    r->flags &= 0x81;
    r->max_msg_size = 576;
    memset(r->addr, 0, sizeof r->addr);
    r->start = 0;
    r->lease_time = 0;
}

void ugwd_lease6_reset(ugwd_lease6_rec *r)
{
    r->prefix_len = 0;
    memset(r->addr, 0, sizeof r->addr);
    r->valid_lifetime = 0;
    r->start = 0;
}

void ugwd_pair_set(ugwd_pair *p, uintptr_t first, uintptr_t second)
{
    p->first = first;
    p->second = second;
}
