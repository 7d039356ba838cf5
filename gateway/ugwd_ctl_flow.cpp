// The control module's part of a flow's life once it is bound: association,
// authorization and deauthorization in the data plane, statistics, the data
// plane's copy of its addresses, housekeeping, unbinding, and the New-/Delete-
// Flow events.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/array.h"
#include "common/ctl_msg.h"
#include "common/filter/filter_rule.h"
#include "common/log.h"
#include "common/mempool.h"
#include "common/packet.h"
#include "common/schedule.h"
#include "common/sockaddr.h"
#include "dot11/dot11_cache.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_flow_redirect.h"
#include "gateway/ugwd_mib.h"
#include "gateway/ugwd_nas.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_records.h"
#include "gateway/ugwd_service.h"
#include "radius/radius_authz.h"

namespace
{

void log_flow(int level, const char *what, const ugwd_flow *f)
{
    const uint8_t *m = f->mac, *b = f->bssid;
    ulog(LOG_COMP_ALL, level,
         "%s flow [%zd] for client %02x:%02x:%02x:%02x:%02x:%02x on BSSID "
         "%02x:%02x:%02x:%02x:%02x:%02x",
         what, f->index, m[0], m[1], m[2], m[3], m[4], m[5], b[0], b[1], b[2], b[3], b[4], b[5]);
}

ugwd_service *service_of(const ugwd_flow *f)
{
    // A flow belongs to a VAP or, when vap is null, to a tunnel; either one leads to the service.
    return f->vap ? f->vap->service : f->tunnel->service;
}

// The built-in IP rules before every authorized flow's own, and the pair
// that a deauthorization or a failed authorization leaves.
constexpr const char *builtin_rule_texts[UGWD_FLOW_BUILTIN_RULES] = {
    "permit in 17 from 0.0.0.0/32 68 to any 67",
    "permit in 17 from assigned 546 to ::/0 547",
    "permit in 58 from ::/128 to ::/0 icmp6types 133,135",
    "deny in ip from !assigned to any",
    "deny in 17 from any 67 to any 68",
    "deny in 17 from ::/0 547 to ::/0 546",
    "deny in 58 from ::/0 to ff02::1/128 frag",
    "deny in 58 from ::/0 to ::/0 icmp6types 134",
    "deny in 58 from ::/0 to ::/0 icmp6types 136 target !assigned",
    "deny out 2 from any to 224.0.0.22/32",
    "deny out 58 from any to ff02::16/128",
};
// The same pair is installed by fail_authorize and by ugwd_ctl_deauthorize_flow.
constexpr const char *deny_rule_texts[] = {
    "deny in ip from any to any",
    "deny out ip from any to any",
};

filter_rule builtin_rules[UGWD_FLOW_BUILTIN_RULES];
filter_rule deny_rules[std::size(deny_rule_texts)];
bool rules_parsed;

// Both tables are parsed once per process. A failure leaves rules_parsed false, so the next call
// starts again from the first rule.
int parse_rules()
{
    if (rules_parsed) return 0;
    for (size_t i = 0; i < std::size(builtin_rule_texts); i++)
        if (filter_rule_parse(&builtin_rules[i], builtin_rule_texts[i], 1) < 0) return -1;
    for (size_t i = 0; i < std::size(deny_rule_texts); i++)
        if (filter_rule_parse(&deny_rules[i], deny_rule_texts[i], 1) < 0) return -1;
    rules_parsed = true;
    return 0;
}

frlc *client_of(const ugwd_flow *f)
{
    // Valid only while the flow is bound: unbind_now sets proc to null.
    return f->proc->fernrelay;
}

// Callers set errno before they call, and the first log line reports it. Only a bound flow has
// data-plane state to overwrite, but the AUTHORIZED bit is cleared in every case.
void fail_authorize(ugwd_flow *f, const char *what)
{
    ulog(LOG_COMP_ALL, ULOG_ERROR, "%s: %s", what, strerror(errno));
    log_flow(ULOG_ERROR, "Failed to authorize", f);
    // Fail closed: whatever got installed, the flow passes nothing.
    if (f->bound) {
        frlc_set_redirect_url(client_of(f), f->rule_node, &f->id, nullptr);
        frlc_set_mac_rules(client_of(f), f->rule_node, &f->id, nullptr, 0);
        frlc_set_ip_rules(client_of(f), f->rule_node, &f->id, deny_rules, std::size(deny_rules));
    }
    f->flags &= static_cast<uint8_t>(~UGWD_FLOW_AUTHORIZED);
}


// A station that stays silent is queried once per query interval, not at
// every run of its housekeeping.
uint32_t query_gap(const ugwd_flow *f)
{
    // A query interval of 0 in the service MIB falls back to 125 seconds.
    uint32_t q = service_of(f)->mib.query_interval;
    return q ? q : 125;
}

void unbind_now(ugwd_flow *f);

} // namespace

namespace
{

// One row of FRL_MAC_RULE_SIZE bytes per rule, handed to the data plane as the MAC filter of each
// authorized flow.
struct mac_rules {
    uint8_t r[UGWD_FLOW_MAC_RULES][FRL_MAC_RULE_SIZE];
};

// Built at compile time: every byte is zero except the ones set here.
constexpr mac_rules make_mac_rules()
{
    mac_rules m = {};
    m.r[0][2] = 0x08, m.r[0][3] = 0x06, m.r[0][44] = 0x04;
    m.r[1][0] = 0x40, m.r[1][2] = 0x08, m.r[1][3] = 0x06, m.r[1][45] = 0x08;
    return m;
}

constexpr mac_rules builtin_mac_rules = make_mac_rules();

} // namespace

// The same table, exported for other files; authorize passes its first row as the start of the
// rules.
const uint8_t (&ugwd_flow_mac_rules)[UGWD_FLOW_MAC_RULES][FRL_MAC_RULE_SIZE] = builtin_mac_rules.r;

void ugwd_ctl_flow_limits(const radius_authz *a, uint8_t out[FRL_LIMITS_SIZE])
{
    frlc_limits_init(out, a->bandwidth_up, a->volume_up, a->bandwidth_down, a->volume_down);
}

// Fills ctl->flow_rules in this order: the built-in rules, one TCP permit per redirect address,
// then the authorization's own rules. The array is reused by each call, so its contents hold only
// until the next build. The count is returned: two redirect addresses and three authorized rules
// give UGWD_FLOW_BUILTIN_RULES + 5.
ssize_t ugwd_ctl_build_rules(ugwd_ctl *ctl, const radius_authz *a, const sockaddr *const *redirect,
                             size_t nredirect, uint16_t redirect_port)
{
    if (parse_rules() < 0) {
        errno = EINVAL;
        return -1;
    }
    Ary *rules = &ctl->flow_rules;
    // First use is recognised by an element size other than filter_rule, and the array is
    // initialised then.
    if (rules->_size != sizeof(filter_rule)) array_init(rules, sizeof(filter_rule));
    array_truncate(rules, 0);
    size_t n = UGWD_FLOW_BUILTIN_RULES + nredirect + a->rule_count;
    // The check keeps n within the 32-bit count that array_reserve takes.
    if (n > UINT32_MAX || array_reserve(rules, static_cast<uint32_t>(n)) < 0) {
        errno = ENOMEM;
        return -1;
    }
    auto *out = array_data<filter_rule>(rules);
    memcpy(out, builtin_rules, sizeof(builtin_rules));
    out += UGWD_FLOW_BUILTIN_RULES;
    for (size_t i = 0; i < nredirect; i++, out++) {
        const sockaddr *sa = redirect[i];
        bool v6 = sa->sa_family == AF_INET6;
        // Picks the raw address bytes for inet_ntop: sin6_addr for AF_INET6, sin_addr for anything
        // else. The rule's mask is /128 or /32 to match.
        const uint8_t *addr = v6 ? reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr
                                 : reinterpret_cast<const uint8_t *>(
                                       &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
        char text[128], host[INET6_ADDRSTRLEN];
        inet_ntop(sa->sa_family, addr, host, sizeof(host));
        // With redirect_port 8080 and an IPv4 address, this gives "permit in 6 from any to" the
        // host, then /32 8080.
        snprintf(text, sizeof(text), "permit in 6 from any to %s/%u %u", host, v6 ? 128 : 32,
                 redirect_port);
        if (filter_rule_parse(out, text, 1) < 0) {
            errno = EINVAL;
            return -1;
        }
    }
    // The count is widened to size_t before the multiply.
    if (a->rule_count) memcpy(out, a->rules, size_t{a->rule_count} * sizeof(filter_rule));
    return static_cast<ssize_t>(n);
}

void ugwd_ctl_associate_flow(ugwd_flow *f)
{
    // A flow already in the association index is left alone, so a repeated association event does
    // nothing.
    if (hashlink_used(&f->by_assoc)) return;
    ugwd_ctl *ctl = f->ctl;
    if (f->bound) {
        // An Ethernet station has no association record: zeros stand for it.
        uint8_t assoc[FRL_ASSOC_SIZE] = {};
        if (f->vap) {
            static_assert(sizeof(dot11_ft_auth_row) == FRL_ASSOC_SIZE);
            dot11_ft_auth_row row;
            ugwd_mib_fill_assoc(&row, &f->rsna);
            memcpy(assoc, &row, sizeof(row));
        }
        // Only a bound flow tells the data plane; the lease, group and index bookkeeping below
        // runs either way.
        frlc_associate_flow(client_of(f), f->chain_node, &f->id, assoc);
    }
    // The client's stored leases of this service come back to it.
    for (ugwd_lease *l : list_records_safe<&ugwd_lease::link>(&ctl->leases))
        if (!memcmp(l->rec.uuid, f->uuid, 16) && !memcmp(l->rec.mac, f->mac, 6)) {
            list_remove(&l->link);
            list_append(&f->leases, &l->link);
        }
    for (ugwd_lease6 *l : list_records_safe<&ugwd_lease6::link>(&ctl->leases6))
        if (!memcmp(l->rec.uuid, f->uuid, 16) && !memcmp(l->rec.mac, f->mac, 6)) {
            list_remove(&l->link);
            list_append(&f->leases6, &l->link);
        }
    ugwd_ctl_take_groups(f);
    f->flags &= static_cast<uint8_t>(~UGWD_FLOW_DEAUTHORIZED);
    // The insert returns any flow already filed under the same association key. That older flow is
    // deauthorized at the end, once this one is fully set up.
    ugwd_flow *older = ugwd_table_insert_flow_assoc(ctl->table, f);
    f->assoc_time = clock_sec();
    // Starting the baseline at the current counters makes the next inform report only traffic
    // since association.
    f->informed = f->traffic;
    // A pending unbind from an earlier disassociation is cancelled, so a reassociation keeps the
    // flow bound.
    schedule_cancel(ctl->sched, &f->timer_a);
    if (f->vap) ugwd_ctl_send_flow_inform(f, UGWD_FLOW_EVENT_START, 0);
    if (older && older != f) ugwd_ctl_deauthorize_flow(older, 0);
}

void ugwd_ctl_disassociate_flow(ugwd_flow *f, uint16_t reason)
{
    // A flow that is neither indexed nor timestamped was never associated or has already been
    // disassociated; a second call therefore returns here.
    bool assoc = hashlink_used(&f->by_assoc);
    if (!assoc && !f->assoc_time) return;
    ugwd_ctl *ctl = f->ctl;
    if (f->bound) frlc_disassociate_flow(client_of(f), f->chain_node, &f->id, reason);
    static constexpr uint8_t zero[16] = {};
    for (ugwd_lease *l : list_records_safe<&ugwd_lease::link>(&f->leases)) {
        list_remove(&l->link);
        // An IPv4 lease is freed when it is not in the UUID index or its address is all zero.
        // Otherwise it goes back to the stored list, where ugwd_ctl_associate_flow can reclaim it.
        if (!cmultilink_used(&l->by_uuid) || !memcmp(l->rec.addr, zero, 4)) {
            ugwd_table_drop_lease(ctl->table, l);
            ugwd_table_remove_lease(ctl->table, l);
            mempool_release(ctl->pools[UGWD_POOL_LEASE], l);
        } else {
            list_append(&ctl->leases, &l->link);
        }
    }
    for (ugwd_lease6 *l : list_records_safe<&ugwd_lease6::link>(&f->leases6)) {
        list_remove(&l->link);
        // IPv6 leases are freed when they are unindexed or link-local; the rest are kept for a
        // later association.
        if (!cmultilink_used(&l->by_uuid) || l->rec.kind == UGWD_LEASE6_LINK_LOCAL) {
            ugwd_table_drop_lease6(ctl->table, l);
            ugwd_table_remove_lease6(ctl->table, l);
            mempool_release(ctl->pools[UGWD_POOL_LEASE6], l);
        } else {
            list_append(&ctl->leases6, &l->link);
        }
    }
    // The data plane's IPv4 address and IPv6 count are cleared now that the leases are gone.
    ugwd_ctl_reset_flow_record(f);
    if (!list_isempty(&f->groups) || !list_isempty(&f->groups6)) {
        ugwd_ctl_delete_groups(f);
        ugwd_ctl_update_mcast_groups(f);
    }
    if (assoc) ugwd_table_remove_flow_assoc(ctl->table, f);
    if (f->vap) {
        // Nothing received since the last inform: the station timed out.
        bool silent = f->traffic.packets_up == f->informed.packets_up;
        ugwd_ctl_send_flow_inform(f, UGWD_FLOW_EVENT_STOP, silent ? 4 : ugwd_flow_reason(reason));
    }
    // A reassociation within unbind_delay seconds cancels this timer; otherwise the flow is
    // unbound when it fires.
    ugwd_ctl_arm_unbind(f, f->unbind_delay);
    // Zeroed last, so the early return above catches repeated calls.
    f->assoc_time = 0;
}

void ugwd_ctl_arm_unbind(ugwd_flow *f, uint32_t delay)
{
    ugwd_ctl *ctl = f->ctl;
    schedule_cancel(ctl->sched, &f->timer_a);
    // The delay is given in seconds and capped at UGWD_FLOW_MAX_DELAY before conversion to
    // milliseconds. timer_a also drives ugwd_ctl_flow_inform_timer_cb, so arming it here drops
    // whatever was pending on it.
    schedule_timer(ctl->sched, &f->timer_a, std::min(delay, uint32_t{UGWD_FLOW_MAX_DELAY}) * 1000,
                   ugwd_ctl_flow_unbind_timer_cb);
}

void ugwd_ctl_flow_unbind_timer_cb(timer *t)
{
    ugwd_ctl_unbind_flow(container_of(t, &ugwd_flow::timer_a));
}

bool ugwd_flow_auth_cached(const dot11_rsna *rsna)
{
    // The PMK came from the key cache, or a pre-shared key needs no authentication.
    uint8_t akm[4];
    // Copying into bytes reads the selector in memory order, so akm[3] is its last byte.
    memcpy(akm, &rsna->suites.akm, 4);
    return (rsna->pmksa_valid && rsna->pmksa_akm) || akm[3] == 2;
}

int ugwd_ctl_send_flow_inform(ugwd_flow *f, uint8_t event, uint8_t reason)
{
    ugwd_ctl *ctl = f->ctl;
    const ugwd_flow_traffic &now = f->traffic, &last = f->informed;
    ulmex_flow_service_inform m;
    m.radioId = ulmex_bytes(f->radio, 6);
    m.bssId = ulmex_bytes(f->bssid, 6);
    m.clientId = ulmex_bytes(f->mac, 6);
    m.sessionId = f->session_id;
    // The message has no room for 0.
    m.linkId = std::max(f->link_id, uint32_t{1});
    m.serviceId = ulmex_bytes(f->uuid, 16);
    m.flowEvent = static_cast<ulmex_flow_event>(event);
    m.flowReason = static_cast<ulmex_flow_reason>(reason);
    // Duration counts from start_time, not from the latest association.
    m.duration = clock_sec() - f->start_time;
    // Each counter is the unsigned difference from the values in informed, the counters at the
    // last inform that went out.
    m.packetsDown = now.packets_down - last.packets_down;
    m.packetsUp = now.packets_up - last.packets_up;
    m.droppedUp = now.drops - last.drops;
    m.octetsDown = now.octets_down - last.octets_down;
    m.octetsUp = now.octets_up - last.octets_up;
    m.authCached = ugwd_flow_auth_cached(&f->rsna);
    // The suite selectors as they travel in frames: big-endian values.
    uint8_t akm[4], cipher[4];
    memcpy(akm, &f->rsna.suites.akm, 4);
    memcpy(cipher, &f->rsna.suites.pairwise, 4);
    m.authMethod = ulmex_bytes(akm, 4);
    m.cipherSuite = ulmex_bytes(cipher, 4);
    ulmex_message msg;
    msg.request = true;
    msg.pdu = ulmex_make_pdu<ULMEX_FLOW_SERVICE_INFORM>(m);
    if (log_enabled(LOG_COMP_ULMEX, ULOG_DUMP)) ugwd_ctl_print_message(ctl, msg);
    // A stop outlives the flow: nothing may come back to it.
    int r = event == UGWD_FLOW_EVENT_STOP ? ulmex_request(&ctl->link, msg.pdu, nullptr, nullptr)
                                     : ulmex_request(&ctl->link, msg.pdu, &f->requests, f);
    // Deltas that did not go out are reported with the next inform.
    if (r == 0) f->informed = f->traffic;
    return r;
}

void ugwd_ctl_flow_inform_timer_cb(timer *t)
{
    // A periodic UPDATE event with reason 0, carrying deltas since the previous successful inform.
    ugwd_ctl_send_flow_inform(container_of(t, &ugwd_flow::timer_a), UGWD_FLOW_EVENT_UPDATE, 0);
}

// Installs the pieces in this order: VLAN tag, limits, redirect URL, MAC rules, IP rules. The
// first failure stops there, and fail_authorize replaces the rules with the deny pair, so a
// partial install never leaves the flow AUTHORIZED.
int ugwd_ctl_authorize_flow(ugwd_flow *f, const radius_authz *a)
{
    ugwd_ctl *ctl = f->ctl;
    // Cleared before anything can fail, so a later deauthorization is not skipped by its
    // DEAUTHORIZED check.
    f->flags &= static_cast<uint8_t>(~UGWD_FLOW_DEAUTHORIZED);
    memset(f->user_name, 0, sizeof(f->user_name));
    // Copying one byte short into a zeroed buffer keeps the name NUL-terminated; longer names are
    // truncated.
    if (a->user_name) strncpy(f->user_name, a->user_name, sizeof(f->user_name) - 1);
    if (!f->bound) {
        errno = ENOTCONN;
        fail_authorize(f, "Failed to install IP filter rules");
        return -1;
    }
    const sockaddr *redirect[UGWD_REDIRECT_ADDRS];
    uint16_t port = 0;
    // Fills up to UGWD_REDIRECT_ADDRS addresses and the port that build_rules turns into permits.
    size_t nredirect = ugwd_redirect_lookup(ctl, f, a, redirect, &port);
    ssize_t nrules = ugwd_ctl_build_rules(ctl, a, redirect, nredirect, port);
    if (nrules < 0) {
        fail_authorize(f, "Failed to build IP filter rules");
        return -1;
    }
    frlc *c = client_of(f);
    frl_flow rec;
    // The VLAN lives in the data plane's flow record, so the record is read, its VLAN field
    // patched, and the record written back.
    if (frlc_read_flow(c, &f->id, &rec) < 0) {
        char id[FRLC_FLOW_ID_TEXT];
        // errno is saved across ulog so that fail_authorize reports the read's error.
        int err = errno;
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Failed to read flow %s: %s",
             frlc_flow_id_format(&f->id, id), strerror(err));
        errno = err;
        fail_authorize(f, "Failed to install VLAN tag");
        return -1;
    }
    // The authorization's VLAN is narrowed to the record's 16-bit field.
    frl_store16(rec.b + FRL_FLOW_VLAN, static_cast<uint16_t>(radius_authz_vlan(a)));
    if (frlc_modify_flow(c, &rec) < 0) {
        fail_authorize(f, "Failed to install VLAN tag");
        return -1;
    }
    uint8_t limits[FRL_LIMITS_SIZE];
    ugwd_ctl_flow_limits(a, limits);
    if (frlc_set_flow_limits(c, f->limit_node, &f->id, limits) < 0) {
        fail_authorize(f, "Failed to install bandwidth and volume limits");
        return -1;
    }
    if (frlc_set_redirect_url(c, f->rule_node, &f->id, a->redirect_url) < 0) {
        fail_authorize(f, "Failed to install redirect URL");
        return -1;
    }
    if (frlc_set_mac_rules(c, f->rule_node, &f->id, ugwd_flow_mac_rules[0], UGWD_FLOW_MAC_RULES) <
        0) {
        fail_authorize(f, "Failed to install MAC filter rules");
        return -1;
    }
    if (frlc_set_ip_rules(c, f->rule_node, &f->id, array_data<filter_rule>(&ctl->flow_rules),
                          static_cast<size_t>(nrules)) < 0) {
        fail_authorize(f, "Failed to install IP filter rules");
        return -1;
    }
    // Set only after every install has succeeded; housekeeping then announces addresses and arms
    // timer_b.
    f->flags |= UGWD_FLOW_AUTHORIZED;
    ugwd_ctl_flow_housekeeping(f);
    log_flow(ULOG_DETAIL, "Authorized", f);
    return 0;
}

void ugwd_ctl_deauthorize_flow(ugwd_flow *f, uint16_t reason)
{
    // Disconnection comes back here: the outer call does the work once. The
    // station's and the RADIUS session's ends call each other: once is enough.
    if (f->deauth_depth || (f->flags & UGWD_FLOW_DEAUTHORIZED)) return;
    f->deauth_depth++;
    ugwd_flow_disconnect(f, reason);
    ugwd_redirect_forget(f->ctl, f);
    // The deny pair is installed only when the rule tables parse; otherwise the data plane keeps
    // its rules and only the flags change.
    if (f->bound && parse_rules() == 0) {
        frlc *c = client_of(f);
        frlc_set_redirect_url(c, f->rule_node, &f->id, nullptr);
        frlc_set_mac_rules(c, f->rule_node, &f->id, nullptr, 0);
        frlc_set_ip_rules(c, f->rule_node, &f->id, deny_rules, std::size(deny_rules));
    }
    memset(f->user_name, 0, sizeof(f->user_name));
    f->flags = static_cast<uint8_t>((f->flags & ~UGWD_FLOW_AUTHORIZED) | UGWD_FLOW_DEAUTHORIZED);
    log_flow(ULOG_DETAIL, "Deauthorized", f);
    f->deauth_depth--;
    // A delete asked for during this call was deferred by ugwd_ctl_unbind_flow. It runs here once
    // no deauthorization or hold remains.
    if (!f->deauth_depth && !f->hold_depth && (f->flags & UGWD_FLOW_DELETE)) unbind_now(f);
}

int ugwd_ctl_update_flow(ugwd_flow *f, const frl_flow *rec)
{
    // An unbound flow has no record to read, which counts as success.
    if (!f->bound) return 0;
    frl_flow read;
    // Callers that already hold the record pass it in, which saves a read.
    if (!rec) {
        if (frlc_read_flow(client_of(f), &f->id, &read) < 0) {
            char id[FRLC_FLOW_ID_TEXT];
            ulog(LOG_COMP_ALL, ULOG_ERROR, "Failed to get statistics for flow %s: %s",
                 frlc_flow_id_format(&f->id, id), strerror(errno));
            return -1;
        }
        rec = &read;
    }
    if (f->vap) {
        frl_flow_stats st;
        if (frlc_get_flow_stats(client_of(f), f->chain_node, &f->id, &st) < 0) {
            char id[FRLC_FLOW_ID_TEXT];
            ulog(LOG_COMP_ALL, ULOG_DEBUG, "Failed to get statistics for flow %s: %s",
                 frlc_flow_id_format(&f->id, id), strerror(errno));
            return -1;
        }
        // The record's last-activity time (u32 at 0); frames the daemon saw may be newer.
        uint32_t t = frl_load32(st.b);
        // The signed difference copes with the 32-bit clock wrapping: with last_activity
        // 0xFFFFFFF0 and t 0x10, the difference is 0x20, so t counts as newer.
        if (static_cast<int32_t>(t - f->last_activity) > 0) f->last_activity = t;
    }
    ugwd_service_update_flow(f, rec);
    return 0;
}

void ugwd_ctl_unbind_flow(ugwd_flow *f)
{
    // UNBINDING is set by unbind_now and never cleared, so calls during or after an unbind do
    // nothing.
    if (f->flags & UGWD_FLOW_UNBINDING) return;
    // Asked for inside a deauthorization or disconnection of this flow: the
    // outermost call does it.
    if (f->deauth_depth || f->hold_depth) {
        f->flags |= UGWD_FLOW_DELETE;
        return;
    }
    unbind_now(f);
}

void ugwd_ctl_release_flow(ugwd_flow *f)
{
    // Drops one hold. The last release, with no deauthorization running, carries out a deferred
    // unbind.
    f->hold_depth--;
    if (!f->deauth_depth && !f->hold_depth && (f->flags & UGWD_FLOW_DELETE)) unbind_now(f);
}

namespace
{

void unbind_now(ugwd_flow *f)
{
    ugwd_ctl *ctl = f->ctl;
    // UNBINDING is set first, so ugwd_ctl_unbind_flow calls that come back through the steps below
    // return at once. DELETE is cleared because the request is now being served.
    f->flags = static_cast<uint8_t>((f->flags & ~UGWD_FLOW_DELETE) | UGWD_FLOW_UNBINDING);
    // The final statistics are read while the binding is still in place.
    ugwd_ctl_update_flow(f, nullptr);
    ugwd_flow_disconnect(f, 1);
    if (!list_isempty(&f->groups) || !list_isempty(&f->groups6)) {
        ugwd_ctl_delete_groups(f);
        ugwd_ctl_update_mcast_groups(f); // its VAP's or tunnel's list forgets the station
    }
    if (f->bound) {
        // The Delete-Flow event is published while the flow still carries its data-plane fields.
        ugwd_ctl_notify_flow(f, CTL_DELETE_FLOW);
        frlc_remove_flow(client_of(f), &f->id, nullptr);
        ugwd_table_remove_flow(ctl->table, f);
        f->process = 0;
        f->port = 0;
        f->proc = nullptr;
        f->chain_node = f->limit_node = f->rule_node = 0;
        f->family = 0;
        f->bound = false;
        // The flow is re-filed under its cleared binding fields; the removal further down takes it
        // out of the table.
        ugwd_table_insert_flow(ctl->table, f);
        log_flow(ULOG_DETAIL, "Unbound", f);
    }
    // Outstanding requests registered on f->requests are cancelled, so none completes against this
    // flow.
    ulmex_cancel(&ctl->link, &f->requests);
    ugwd_redirect_forget(ctl, f);
    ugwd_table_remove_flow_assoc(ctl->table, f);
    ugwd_table_remove_flow(ctl->table, f);
    // Leases a flow still holds go back to the stored lists.
    for (ugwd_lease *l : list_records_safe<&ugwd_lease::link>(&f->leases)) {
        list_remove(&l->link);
        list_append(&ctl->leases, &l->link);
    }
    for (ugwd_lease6 *l : list_records_safe<&ugwd_lease6::link>(&f->leases6)) {
        list_remove(&l->link);
        list_append(&ctl->leases6, &l->link);
    }
    ugwd_vap *vap = f->vap;
    ugwd_tunnel *tn = f->tunnel;
    // vap and tn were read before this call, and f is not used after it.
    ugwd_service_delete_flow(f);
    // A tunnel or VAP is deleted along with its last active flow.
    if (tn && !tn->mib.ulmexServiceActiveFlows) ugwd_ctl_delete_tunnel(tn);
    if (vap && !vap->mib.ulmexServiceActiveFlows) ugwd_ctl_delete_vap(vap);
}

} // namespace

// Unbinding takes each flow off the index it was found on, so the first one
// left is always the next: nothing walks an index that unbinding changes.
void ugwd_ctl_unbind_flows_by_uuid(ugwd_ctl *ctl, const uint8_t uuid[16])
{
    // The loop uses a copy of the key and never reads uuid after flows are unbound.
    uint8_t key[16];
    memcpy(key, uuid, 16);
    while (ugwd_flow *f = ugwd_table_first_flow_by_uuid(ctl->table, key))
        ugwd_ctl_unbind_flow(f);
}

void ugwd_ctl_unbind_flows_by_port(ugwd_ctl *ctl, uint32_t port)
{
    // Port 0 is what unbind_now leaves on unbound flows, so it is never used as a key here.
    if (!port) return;
    while (ugwd_flow *f = ugwd_table_first_flow_by_port(ctl->table, port))
        ugwd_ctl_unbind_flow(f);
}

int ugwd_ctl_announce_addresses(ugwd_flow *f)
{
    if (!f->bound) return 0;
    frl_flow rec;
    frlc *c = client_of(f);
    if (frlc_read_flow(c, &f->id, &rec) < 0) return -1;
    // Byte offsets in the flow record: UNICAST is the mode byte, NADDR6 the IPv6 address count,
    // ADDR6 eight 16-byte slots, and ADDR4 four bytes.
    enum : size_t { UNICAST = FRL_FLOW_MODE_B, NADDR6 = 50, ADDR6 = 52, ADDR4 = 180 };
    static constexpr uint8_t zero[16] = {};
    // These flags record whether the data plane already had addresses, so that newly gained
    // families can be detected below.
    bool had4 = memcmp(rec.b + ADDR4, zero, 4) != 0, had6 = rec.b[NADDR6] != 0;
    memset(rec.b + ADDR4, 0, 4);
    rec.b[NADDR6] = 0;
    memset(rec.b + ADDR6, 0, 8 * 16);
    // Bit 0x20 is set by default and cleared only when the first IPv4 lease carries flag 0x80.
    rec.b[UNICAST] |= 0x20;
    if (!list_isempty(&f->leases)) {
        // Only the first IPv4 lease is announced.
        auto *l = list_first_record<&ugwd_lease::link>(&f->leases);
        memcpy(rec.b + ADDR4, l->rec.addr, 4);
        if (l->rec.flags & 0x80) rec.b[UNICAST] &= static_cast<uint8_t>(~0x20);
    }
    uint8_t n = 0;
    for (ugwd_lease6 *l : list_records<&ugwd_lease6::link>(&f->leases6)) {
        // At most eight IPv6 addresses fit. Leases with no prefix length or an all-zero address
        // are skipped, so ten usable leases announce the first eight.
        if (n == 8) break;
        if (!l->rec.prefix_len || !memcmp(l->rec.addr, zero, 16)) continue;
        memcpy(rec.b + ADDR6 + 16 * n++, l->rec.addr, 16);
    }
    rec.b[NADDR6] = n;
    if (frlc_modify_flow(c, &rec) < 0) return -1;
    ugwd_nas_session_set_addrs(f);
    const uint8_t *a4 = rec.b + ADDR4, *m = f->mac, *b = f->bssid;
    // A family's groups are queried only when it goes from none to some: IPv4 when ADDR4 was zero
    // and no longer is, IPv6 when the count was zero and no longer is.
    ugwd_ctl_query_groups(f, !had4 && memcmp(a4, zero, 4), !had6 && n);
    if (memcmp(a4, zero, 4))
        ulog(LOG_COMP_ALL, ULOG_DETAIL,
             "Assigned IP address %d.%d.%d.%d to flow [%zd] for client "
             "%02x:%02x:%02x:%02x:%02x:%02x on BSSID %02x:%02x:%02x:%02x:%02x:%02x",
             a4[0], a4[1], a4[2], a4[3], f->index, m[0], m[1], m[2], m[3], m[4], m[5], b[0], b[1],
             b[2], b[3], b[4], b[5]);
    for (uint8_t i = 0; i < n; i++) {
        char t[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, rec.b + ADDR6 + 16 * i, t, sizeof(t));
        ulog(LOG_COMP_ALL, ULOG_DETAIL,
             "Assigned IPv6 address %s to flow [%zd] for client %02x:%02x:%02x:%02x:%02x:%02x on "
             "BSSID %02x:%02x:%02x:%02x:%02x:%02x",
             t, f->index, m[0], m[1], m[2], m[3], m[4], m[5], b[0], b[1], b[2], b[3], b[4], b[5]);
    }
    return 0;
}

int ugwd_ctl_reset_flow_record(ugwd_flow *f)
{
    if (!f->bound) return 0;
    frl_flow rec;
    frlc *c = client_of(f);
    if (frlc_read_flow(c, &f->id, &rec) < 0) return -1;
    // Offsets 50 and 180 are the count and IPv4 bytes that ugwd_ctl_announce_addresses calls
    // NADDR6 and ADDR4. The IPv6 slots stay, but with a count of zero.
    rec.b[50] = 0;
    memset(rec.b + 180, 0, 4);
    return frlc_modify_flow(c, &rec);
}

// Arms timer_b for the soonest of three deadlines: a lease expiring, a group expiring, or the next
// group query.
void ugwd_ctl_schedule_flow_timer(ugwd_flow *f)
{
    ugwd_ctl *ctl = f->ctl;
    schedule_cancel(ctl->sched, &f->timer_b);
    uint32_t now = clock_sec();
    uint64_t left = UINT64_MAX;
    auto remaining = [&](uint32_t start, uint32_t lifetime) {
        // A lifetime of 0 or UINT32_MAX never expires, so it sets no deadline.
        if (!lifetime || lifetime == UINT32_MAX) return;
        uint32_t age = now - start;
        // A lease already past its lifetime gives 0, which becomes one second below.
        left = std::min<uint64_t>(left, age >= lifetime ? 0 : lifetime - age);
    };
    for (ugwd_lease *l : list_records<&ugwd_lease::link>(&f->leases))
        remaining(l->rec.start, l->rec.lease_time);
    for (ugwd_lease6 *l : list_records<&ugwd_lease6::link>(&f->leases6))
        remaining(l->rec.start, l->rec.valid_lifetime);
    uint32_t query = service_of(f)->mib.query_interval;
    uint32_t oldest, first_expiry;
    ugwd_ctl_group_ages(f, &oldest, &first_expiry);
    uint32_t since = now - f->last_query, gap = query_gap(f);
    // The next query is due Q after the oldest report, and allowed one gap
    // after the last query.
    uint64_t due = oldest < query ? query - oldest : 0;
    uint64_t allowed = since >= gap ? 0 : gap - since;
    // With query 125 and oldest 100, due is 25; with since 10 and gap 125, allowed is 115, so the
    // query waits 115. If first_expiry is 200 and left is 3600, the delay is 115 s, that is 115000
    // ms.
    uint64_t delay = std::min({left, uint64_t{first_expiry}, std::max(due, allowed)});
    // An overdue deadline runs one second later; every delay is capped at UGWD_FLOW_MAX_DELAY.
    if (delay == 0) delay = 1;
    delay = std::min<uint64_t>(delay, UGWD_FLOW_MAX_DELAY);
    schedule_timer(ctl->sched, &f->timer_b, static_cast<uint32_t>(delay * 1000),
                   ugwd_ctl_flow_timer_cb);
}

void ugwd_ctl_flow_timer_cb(timer *t)
{
    ugwd_flow *f = container_of(t, &ugwd_flow::timer_b);
    // Addresses are announced only when expiry removed some, and groups are queried once a full
    // gap has passed since the last query. The timer is then rearmed.
    if (ugwd_ctl_expire_addresses(f)) ugwd_ctl_announce_addresses(f);
    if (ugwd_ctl_expire_groups(f)) ugwd_ctl_update_mcast_groups(f);
    if (clock_sec() - f->last_query >= query_gap(f)) ugwd_ctl_query_groups(f, true, true);
    ugwd_ctl_schedule_flow_timer(f);
}

int ugwd_ctl_output_flow_packet(ugwd_flow *f, packet *p)
{
    if (!f->bound) {
        errno = ENOTCONN;
        return -1;
    }
    // Frames for an unbound flow fail with ENOTCONN and are not sent.
    return frlc_output_frame(client_of(f), f->chain_node, &f->id, 1, FRL_ENCAP_ETHER, p);
}

int ugwd_ctl_output_flow_frame(ugwd_flow *f, packet *p)
{
    if (!f->bound) {
        errno = ENOTCONN;
        return -1;
    }
    return frlc_output_frame(client_of(f), f->chain_node, &f->id, 2, FRL_ENCAP_80211, p);
}

int ugwd_ctl_notify_flow(ugwd_flow *f, uint32_t type)
{
    // Byte offsets of each section within the UGWD_FLOW_REPLY message.
    enum : size_t {
        RECORD = 8,
        SESSION = 592,
        ACCESS = 648,
        PAE = 1696,
        STATION = 1704,
        STATS = 1784,
    };
    uint8_t msg[UGWD_FLOW_REPLY];
    ugwd_ctl_msg_init(msg, type);
    ugwd_flow_mib rec;
    ugwd_ctl_fill_flow_record(f, &rec);
    memcpy(msg + RECORD, &rec, sizeof(rec));
    ugwd_mib_session session;
    ugwd_mib_access access;
    dot1xAuthConfig pae;
    ugwd_flow_fill_mib(f, &session, &pae, &access, nullptr, 0);
    memcpy(msg + SESSION, &session, sizeof(session));
    memcpy(msg + ACCESS, &access, sizeof(access));
    memcpy(msg + PAE, &pae, sizeof(pae));
    if (f->vap) {
        dot11_ft_auth_row row;
        ugwd_mib_fill_assoc(&row, &f->rsna);
        memcpy(msg + STATION, &row, sizeof(row));
        // Statistics the data plane does not give stay zero.
        frl_flow_stats st;
        if (f->bound && frlc_get_flow_stats(client_of(f), f->chain_node, &f->id, &st) == 0)
            memcpy(msg + STATS, st.b, sizeof(st.b));
    }
    // The whole fixed-size buffer is published, whatever the flow filled in.
    return ugwd_ctl_publish(f->ctl, msg, sizeof(msg));
}

void ugwd_ctl_flow_cleanup(ugwd_ctl *ctl)
{
    ugwd_redirect_destroy(ctl);
    // The rule array is purged only when it owns dynamic storage.
    if (ctl->flow_rules._dynamic) array_purge(&ctl->flow_rules);
}

void ugwd_ctl_flow_housekeeping(ugwd_flow *f)
{
    // Unlike the timer callback, housekeeping announces addresses even when nothing expired.
    ugwd_ctl_expire_addresses(f);
    ugwd_ctl_announce_addresses(f);
    if (ugwd_ctl_expire_groups(f)) ugwd_ctl_update_mcast_groups(f);
    ugwd_ctl_schedule_flow_timer(f);
}
