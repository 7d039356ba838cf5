// The controller connection manager: the controller entries and their
// management commands, the choice of an entry and of one of its addresses,
// the name lookup on the worker thread, the UDP socket and the DTLS session
// under the controller link, and the registration and informs of services.
//
// One controller at a time: the head of the entry list. A lookup result is
// walked in its order; an address that failed is passed over once so that the
// next one is tried at once, and an entry whose only address failed waits out
// a hold-off after its close. When every address of an entry has failed, the
// entry goes to the tail and the next one is looked up.
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/fatal.h"
#include "common/log.h"
#include "common/mdns.h"
#include "common/packet.h"
#include "common/schedule.h"
#include "common/sockaddr.h"
#include "controller/dtls/dtls.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_service.h"

namespace
{

// A control reply is eight bytes followed by one control record of CTL_REC_CONTROL bytes;
// control_reply asserts that the message size it built agrees with this figure.
enum : uint32_t {
    CONTROL_REPLY = 8 + CTL_REC_CONTROL,
    // A dump reply puts the entry count at byte offset 8 and the records from byte 12 on, so the
    // head is twelve bytes.
    CONTROLS_HEAD = 12,
    // An entry whose address failed is not tried again while its close lies
    // this many seconds back or less: with whole seconds on both sides that
    // keeps at least four seconds between a close and the next attempt.
    HOLD_OFF_SEC = 4,
    // At most this many datagrams are read per readiness callback, so one busy socket cannot hold
    // the scheduler indefinitely.
    RECV_BURST = 16,
    // Queued registrations wait this long so that several services go out in one timer run; a
    // newly connected session arms the timer at zero instead.
    REGISTER_DELAY_MS = 4000,
    // Seconds are clamped to this before being multiplied by 1000, because 4294967 * 1000 =
    // 4294967000 still fits in 32 bits and one more second would not.
    MAX_DELAY_SEC = 4294967,
    // 256 bits are 32 bytes, the size of the key buffer that sync_entry saves and restores.
    KEY_BITS_MAX = 256,
};

// Sent as versionId in every ServiceRegister.
constexpr const char VERSION_ID[] = "3.1.10";

// Values kept in ulmexServiceStatus: REGISTERED once a register request has gone out, RUNNING
// after its ServiceAccept, DISABLED after a refusal other than busy.
enum : uint32_t {
    SERVICE_REGISTERED = 1,
    SERVICE_RUNNING = 2,
    SERVICE_DISABLED = 3,
};

// The head of the list is the controller in use; null when no entry exists.
ugwd_control_entry *head_entry(ugwd_ctl *ctl)
{
    return list_isempty(&ctl->controls) ? nullptr
                                        : list_first_record<&ugwd_control_entry::link>(&ctl->controls);
}

// Valid only for the link embedded in a ugwd_ctl, which is the only link the response callback is
// given here.
ugwd_ctl *ctl_of(ulmex_link *link)
{
    return container_of(link, &ugwd_ctl::link);
}

// An entry whose remote address was never set, or has another family, does not count as connected.
bool inet_family(const ulmex_inet_addr &a)
{
    return a.sa.sa_family == AF_INET || a.sa.sa_family == AF_INET6;
}

// out needs 37 bytes: 36 characters of text plus the terminator.
const char *uuid_text(const uint8_t uuid[16], char out[37])
{
    return ugwd_uuid_format(uuid, out);
}

// For example, 5 gives 5000, and 5000000 is first cut to 4294967, giving 4294967000 rather than a
// wrapped product.
uint32_t delay_ms(uint32_t sec)
{
    return (sec < MAX_DELAY_SEC ? sec : MAX_DELAY_SEC) * 1000;
}

// Clearing the name makes the next ugwd_ctl_resolve_control call see a mismatch with the head
// entry and start a fresh lookup.
void forget_lookup(ugwd_ctl *ctl)
{
    array_truncate(&ctl->resolved, 0);
    ctl->resolve_name[0] = '\0';
}

// The head entry takes the link's figures, but keeps the key it was given and
// a reset it had: a failure the link still shows is already dealt with.
void sync_entry(ugwd_ctl *ctl, ugwd_control_entry *e)
{
    ulmexControl &r = e->record;
    uint32_t status = r.ulmexControlStatus;
    uint8_t key[32];
    // The whole record is overwritten from the link below, so the key and its length are saved
    // first and put back after the copy.
    memcpy(key, r.ulmexControlKey, sizeof(key));
    uint16_t bits = r.ulmexControlKeyLength;
    r = ctl->link.record;
    memcpy(r.ulmexControlKey, key, sizeof(key));
    r.ulmexControlKeyLength = bits;
    // Example: after a failure, pick_address sets the entry to CONFIGURE while the link still
    // reads FAILURE; without this step the copy would bring the handled failure back and the next
    // address walk would look for it again.
    if (status == ULMEX_STATE_CONFIGURE && (r.ulmexControlStatus == ULMEX_STATE_FAILURE ||
                                            r.ulmexControlStatus == ULMEX_STATE_EXPIRED))
        r.ulmexControlStatus = ULMEX_STATE_CONFIGURE;
}

// The comparison covers the whole name field, so a name that fills the field without a terminator
// still compares correctly.
bool same_name(const char *a, const char *b)
{
    return strncmp(a, b, sizeof(ulmexControl::ulmexControlName)) == 0;
}

// Writes the reply over msg, which must hold CONTROL_REPLY bytes, and returns that length as the
// reply size.
int control_reply(uint8_t *msg, const ulmexControl &record, uint32_t type)
{
    ugwd_ctl_msg_init(msg, type);
    memcpy(msg + CTL_MSG_PAYLOAD, &record, sizeof(record));
    UGW_ASSERT(ctl_msg_size(msg, CONTROL_REPLY) == CONTROL_REPLY);
    return CONTROL_REPLY;
}

// The request's name field, which the dispatcher found terminated.
const char *request_name(const uint8_t *msg, size_t offset)
{
    return reinterpret_cast<const char *>(msg + offset);
}

// The old key is cleared first so a shorter key leaves no stale bytes behind. Example: 129 bits
// copy 17 bytes; 300 bits are cut to 256 and copy 32.
void set_key(ulmexControl &r, const uint8_t *key, uint16_t bits)
{
    if (bits > KEY_BITS_MAX) bits = KEY_BITS_MAX;
    memset(r.ulmexControlKey, 0, sizeof(r.ulmexControlKey));
    memcpy(r.ulmexControlKey, key, (bits + 7u) / 8);
    r.ulmexControlKeyLength = bits;
}

// resolve_name is written before the worker starts because the worker reads it; it also marks
// which entry the pending result belongs to.
void start_lookup(ugwd_ctl *ctl, ugwd_control_entry *e)
{
    ulog(LOG_COMP_ALL, ULOG_DEBUG, "Resolving controller name %s", e->record.ulmexControlName);
    forget_lookup(ctl);
    snprintf(ctl->resolve_name, sizeof(ctl->resolve_name), "%s", e->record.ulmexControlName);
    if (worker_start(&ctl->resolver, ugwd_ctl_resolve_worker, ctl) < 0) {
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Asynchronous DNS lookup failed: %s", strerror(errno));
        return;
    }
    if (schedule_add_fd(ctl->sched, ctl->resolver.fd, ugwd_ctl_resolve_done_cb, ctl) < 0) {
        // errno is saved because worker_cancel may change it before it is logged.
        int err = errno;
        worker_cancel(&ctl->resolver);
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Asynchronous DNS lookup failed: %s", strerror(err));
    }
}

// Walks the lookup result for the head entry: true with ulmexRemoteInet set
// when an address is to be tried now.
bool pick_address(ugwd_ctl *ctl, ugwd_control_entry *e, uint32_t now)
{
    // Reads and writes the head entry's record: its status decides whether an address is taken,
    // kept or passed over.
    ulmexControl &r = e->record;
    uint32_t n = array_length(&ctl->resolved);
    for (uint32_t i = 0; i < n; i++) {
        const ulmex_inet_addr &a = *array_at<ulmex_inet_addr>(&ctl->resolved, i);
        // Result entries of other families are skipped.
        if (!inet_family(a)) continue;
        // An IPv6 address scoped to another interface than ctl->scope_id is skipped, unless either
        // scope is zero.
        if (a.sa.sa_family == AF_INET6 && a.sin6.sin6_scope_id && ctl->scope_id &&
            a.sin6.sin6_scope_id != ctl->scope_id)
            continue;
        // Whether this address is the one last tried for the entry.
        bool same = r.ulmexRemoteInet.sa.sa_family == a.sa.sa_family &&
                    sockaddr_compare(&a.sa, &r.ulmexRemoteInet.sa) == 0;
        switch (r.ulmexControlStatus) {
        case ULMEX_STATE_CONFIGURE:
            // Example: with a close at 100 s, now 104 is skipped (4 <= 4) and now 105 is tried. A
            // close time of zero never holds off.
            if (r.ulmexCloseTime && now - r.ulmexCloseTime <= HOLD_OFF_SEC) continue;
            r.ulmexRemoteInet = a;
            return true;
        // A connection already under way or up keeps its address as long as the lookup still
        // yields it; otherwise the walk ends false.
        case ULMEX_STATE_WAITING:
        case ULMEX_STATE_RUNNING:
            if (same) return true;
            continue;
        default:
            // A failed or expired entry passes over every address up to the one that failed.
            // Setting CONFIGURE makes the next address in this same loop be taken through the case
            // above. Example: with A, B, C and A failed, A is passed over, its close time is
            // cleared, and B is returned at once.
            if (!same) continue;
            r.ulmexControlStatus = ULMEX_STATE_CONFIGURE;
            // When the failed address is the last one, the entry is exhausted; its close time is
            // kept, so the hold-off applies when it is tried again.
            if (i + 1 == n) return false;
            r.ulmexCloseTime = 0;
            continue;
        }
    }
    return false;
}

void publish_control(ugwd_ctl *ctl, ugwd_control_entry *e, uint32_t type)
{
    ugwd_ctl_notify_control(ctl, &e->record, type);
}

// The service's flows are unbound, its inform timer stopped, and it waits in the register queue;
// the caller arms the register timer.
void disable_service(ugwd_service *s)
{
    ugwd_ctl *ctl = s->ctl;
    ugwd_ctl_unbind_flows_by_uuid(ctl, s->uuid);
    schedule_cancel(ctl->sched, &s->inform_timer);
    list_remove(&s->queue);
    list_append(&ctl->register_queue, &s->queue);
    s->mib.ulmexServiceStatus = SERVICE_DISABLED;
}

void service_accepted(ugwd_service *s, const ulmex_service_accept &a)
{
    ugwd_ctl *ctl = s->ctl;
    // An accept without an inform interval stores 0, and answer_status then never arms the
    // periodic inform timer.
    s->epoch_id = a.epochId;
    s->mib.ulmexInformInterval = a.informInterval.value_or(0);
    char u[37];
    ulog(LOG_COMP_ALL, ULOG_DEBUG, "Service %s enabled", uuid_text(s->uuid, u));
    // Stations that came while the service was not running are told of now.
    for (ugwd_flow *f : list_records_safe<&ugwd_flow::link>(&ctl->flows))
        if (f->vap && f->vap->service == s && !list_isempty(&f->requests))
            ugwd_ctl_send_flow_inform(f, UGWD_FLOW_EVENT_UPDATE, 0);
    // Moving the service to services_enabled is what makes a reconnect register it again.
    list_remove(&s->queue);
    list_append(&ctl->services_enabled, &s->queue);
    s->mib.ulmexServiceStatus = SERVICE_RUNNING;
    ugwd_ctl_service_changed(s);
}

// Handles a Status answer. On success after a ServiceInform, the next inform is armed, so each
// successful inform schedules the one after it.
void answer_status(ugwd_ctl *ctl, ulmex_status_code code, uint8_t request_type, void *user)
{
    if (code == ulmex_status_code::success) {
        if (request_type == ULMEX_SERVICE_INFORM && user) {
            auto *s = static_cast<ugwd_service *>(user);
            uint32_t interval = s->mib.ulmexInformInterval;
            // A timer already pending is left alone, so a second answer does not shorten or
            // duplicate the period.
            if (interval && !timer_ispending(&s->inform_timer))
                schedule_timer(ctl->sched, &s->inform_timer, delay_ms(interval),
                               ugwd_ctl_service_inform_timer_cb);
        }
        // The answer an echo and a ServiceUnregister expect: nothing to do.
        return;
    }
    // A failure without a user pointer has no service or flow to act on.
    if (!user) return;
    switch (request_type) {
    case ULMEX_SERVICE_INFORM:
        // A refused inform sends the service back through registration.
        ugwd_ctl_queue_service_register(static_cast<ugwd_service *>(user));
        break;
    case ULMEX_FLOW_SERVICE_INFORM:
        ugwd_ctl_unbind_flow(static_cast<ugwd_flow *>(user));
        break;
    case ULMEX_SERVICE_REGISTER: {
        auto *s = static_cast<ugwd_service *>(user);
        // A busy controller keeps the service's flows and state, and only the registration is
        // retried; any other refusal disables the service first.
        if (code != ulmex_status_code::busy) disable_service(s);
        ugwd_ctl_queue_service_register(s);
        break;
    }
    default:
        break;
    }
}

// The ports a service is reached on: every native socket, once per address
// family it has, and again with its port's address when that differs.
struct port_table {
    std::vector<ulmex_port> ports;

    void add(const uint8_t *addr, size_t len, uint16_t port, uint16_t load)
    {
        // Callers pass only 4 or 16 bytes, so any length other than 4 is IPv6.
        if (!port) return; // the message set has no port 0
        ulmex_port p;
        p.address.inet.present = len == 4 ? ulmex_inet_type::ip : ulmex_inet_type::ipv6;
        p.address.inet.address = ulmex_bytes(addr, len);
        p.address.port = port;
        p.load = load;
        ports.push_back(p);
    }
};

// The load scaled to 16 bits. Example: 0.5 gives 32768; 1.0 gives 65536, which is cut to 65535; a
// negative load gives 0.
uint16_t load_figure(float load)
{
    double v = std::round(static_cast<double>(load) * 65536);
    return v <= 0 ? 0 : v >= 65535 ? 65535 : static_cast<uint16_t>(v);
}

void build_port_table(ugwd_ctl *ctl, port_table *t)
{
    for (ugwd_socket *so : list_records<&ugwd_socket::link>(&ctl->sockets)) {
        const ugwd_socket_mib &m = so->mib;
        // Only sockets whose protocol figure is 1 are listed.
        if (m.ulmexSockProto != 1) continue;
        uint16_t load = so->port ? load_figure(so->port->load) : 0;
        if (m.ulmexSockInet.sin_family == AF_INET) {
            auto *a = reinterpret_cast<const uint8_t *>(&m.ulmexSockInet.sin_addr);
            uint16_t port = ntohs(m.ulmexSockInet.sin_port);
            t->add(a, 4, port, load);
            if (so->port && memcmp(so->port->mib.ulmexPortInet, a, 4) != 0)
                t->add(so->port->mib.ulmexPortInet, 4, port, load);
        }
        if (m.ulmexSockInet6.sin6_family == AF_INET6) {
            auto *a = reinterpret_cast<const uint8_t *>(&m.ulmexSockInet6.sin6_addr);
            uint16_t port = ntohs(m.ulmexSockInet6.sin6_port);
            t->add(a, 16, port, load);
            if (so->port && memcmp(so->port->mib.ulmexPortInet6, a, 16) != 0)
                t->add(so->port->mib.ulmexPortInet6, 16, port, load);
        }
    }
}

// The user pointer is what the response handlers below cast back to a service or a flow, depending
// on the request type.
int send_request(ugwd_ctl *ctl, const ulmex_pdu &pdu, list_link *pending, void *user)
{
    if (log_enabled(LOG_COMP_ULMEX, ULOG_DUMP)) {
        ulmex_message msg;
        msg.request = true;
        msg.pdu = pdu;
        ugwd_ctl_print_message(ctl, msg);
    }
    return ulmex_request(&ctl->link, pdu, pending, user);
}

// The addresses of a name, for the entry choice: on the worker thread.
int lookup(const char *name, Ary *out)
{
    if (mdns_is_local(name)) {
        mdns_result *res = nullptr;
        if (mdns_resolve(name, MDNS_IPV4 | MDNS_IPV6, 0, &res) < 0) return EAI_NONAME;
        for (uint32_t i = 0; i < array_length(&res->addrs); i++) {
            auto *a = array_push<ulmex_inet_addr>(out);
            if (!a) break;
            memcpy(a, array_at<mdns_addr>(&res->addrs, i), sizeof(*a));
        }
        mdns_result_free(res);
        return 0;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    int r = getaddrinfo(name, nullptr, &hints, &res);
    if (r) return r;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        // Addresses too large for ulmex_inet_addr are skipped; the zeroed tail keeps later
        // sockaddr comparisons from seeing leftover bytes.
        if (ai->ai_addrlen > sizeof(ulmex_inet_addr)) continue;
        auto *a = array_push<ulmex_inet_addr>(out);
        if (!a) break;
        memset(a, 0, sizeof(*a));
        memcpy(a, ai->ai_addr, ai->ai_addrlen);
    }
    freeaddrinfo(res);
    return 0;
}

const char *lookup_error(int err)
{
    // EAI_SYSTEM carries its cause in errno instead of the code.
    return err == EAI_SYSTEM ? strerror(errno) : gai_strerror(err);
}

} // namespace

ugwd_control_entry *ugwd_ctl_get_connected_control(ugwd_ctl *ctl)
{
    // Only the head entry can be connected, and only in RUNNING state with an inet remote address.
    ugwd_control_entry *e = head_entry(ctl);
    if (e && inet_family(e->record.ulmexRemoteInet) &&
        e->record.ulmexControlStatus == ULMEX_STATE_RUNNING)
        return e;
    return nullptr;
}

ugwd_control_entry *ugwd_ctl_find_control(ugwd_ctl *ctl, const char *name)
{
    // Compares at most the field size minus one characters, in list order, and returns the first
    // match.
    for (ugwd_control_entry *e : list_records<&ugwd_control_entry::link>(&ctl->controls))
        if (strncmp(e->record.ulmexControlName, name, sizeof(e->record.ulmexControlName) - 1) == 0)
            return e;
    return nullptr;
}

ugwd_control_entry *ugwd_ctl_resolve_control(ugwd_ctl *ctl)
{
    // Returns null while a lookup is in flight or has just been started; the caller calls again
    // once it finishes. The pass count bounds how often entries are rotated, so the loop ends even
    // when every entry fails.
    uint32_t now = clock_sec();
    for (unsigned pass = 0; pass < ctl->ncontrols; pass++) {
        ugwd_control_entry *e = head_entry(ctl);
        if (!e || ctl->resolver.fd >= 0) return nullptr;
        // The stored result belongs to another entry, or none exists: look up the head and wait.
        if (!same_name(ctl->resolve_name, e->record.ulmexControlName)) {
            start_lookup(ctl, e);
            return nullptr;
        }
        if (pick_address(ctl, e, now)) {
            char text[SOCKADDR_FMT_SIZE];
            ulog(LOG_COMP_ALL, ULOG_DEBUG, "Connecting to controller %s (%s)",
                 e->record.ulmexControlName,
                 sockaddr_format(&e->record.ulmexRemoteInet.sa, text, sizeof(text),
                                 SOCKADDR_FMT_NO_PORT));
            // The result is dropped once an address is chosen, so a later call looks the name up
            // again before checking the address.
            forget_lookup(ctl);
            return e;
        }
        // An exhausted entry goes to the tail. Example: X, Y, Z becomes Y, Z, X, and the next pass
        // starts Y's lookup and returns null.
        list_remove(&e->link);
        list_append(&ctl->controls, &e->link);
        e->record.ulmexControlStatus = ULMEX_STATE_CONFIGURE;
        forget_lookup(ctl);
    }
    return nullptr;
}

void *ugwd_ctl_resolve_worker(void *user)
{
    auto *ctl = static_cast<ugwd_ctl *>(user);
    // The result and error are read on the main thread only after worker_join in
    // ugwd_ctl_resolve_done_cb.
    ctl->resolve_error = lookup(ctl->resolve_name, &ctl->resolved);
    return nullptr;
}

void ugwd_ctl_resolve_done_cb(void *user, int fd)
{
    auto *ctl = static_cast<ugwd_ctl *>(user);
    // The fd is removed first so the callback does not run again for the same worker.
    schedule_remove_fd(ctl->sched, fd);
    if (worker_join(&ctl->resolver, nullptr) < 0) {
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Asynchronous DNS lookup failed: %s", strerror(errno));
        return;
    }
    if (ctl->resolve_error) {
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Could not resolve %s: %s", ctl->resolve_name,
             lookup_error(ctl->resolve_error));
        return;
    }
    // Only a successful lookup stops the scheduler; after a failure, control stays in the loop.
    schedule_stop(ctl->sched);
}

void ugwd_ctl_clear_resolve(ugwd_ctl *ctl)
{
    // A lookup still running is cancelled, and its fd is taken out of the scheduler.
    if (ctl->resolver.fd >= 0) {
        schedule_remove_fd(ctl->sched, ctl->resolver.fd);
        worker_cancel(&ctl->resolver);
    }
    forget_lookup(ctl);
}

int ugwd_ctl_connect_control(ugwd_ctl *ctl, ugwd_control_entry *e, unsigned port)
{
    // Any earlier session is torn down first, which publishes its deletion if it was connected.
    ugwd_ctl_disconnect(ctl);
    ulmexControl &r = e->record;
    ulmex_inet_addr &remote = r.ulmexRemoteInet;
    if (remote.sa.sa_family == AF_INET) {
        remote.sin.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        remote.sin6.sin6_port = htons(static_cast<uint16_t>(port));
        // An IPv6 address without a scope takes the gateway's scope id.
        if (!remote.sin6.sin6_scope_id) remote.sin6.sin6_scope_id = ctl->scope_id;
    }
    int fd = socket(remote.sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Failed to create UDP socket: %s", strerror(errno));
        r.ulmexControlStatus = ULMEX_STATE_FAILURE;
        return -1;
    }
    bool registered = false;
    // Undoes whatever was set up and marks the entry FAILURE, so the next address walk passes over
    // this address. registered makes sure the fd is removed from the scheduler only if it was
    // added.
    auto fail = [&] {
        if (registered) schedule_remove_fd(ctl->sched, fd);
        close(fd);
        ctl->udp_fd = -1;
        dtls_close(ctl->dtls_sock);
        ctl->dtls_sock = nullptr;
        r.ulmexControlStatus = ULMEX_STATE_FAILURE;
        return -1;
    };
    // Connecting the UDP socket makes the kernel choose the local address, which getsockname then
    // stores in ulmexLocalInet.
    if (connect(fd, &remote.sa, sockaddr_len(&remote.sa)) < 0) {
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Failed to connect UDP socket: %s", strerror(errno));
        return fail();
    }
    socklen_t len = sizeof(r.ulmexLocalInet);
    if (getsockname(fd, &r.ulmexLocalInet.sa, &len) < 0) {
        ulog(LOG_COMP_ALL, ULOG_DEBUG, "Failed to get UDP socket address: %s", strerror(errno));
        return fail();
    }
    if (schedule_add_fd(ctl->sched, fd, ugwd_ctl_recv_udp_cb, ctl) < 0) return fail();
    registered = true;
    ctl->udp_fd = fd;
    dtls_rsa_pin pin{};
    // The stored key becomes the DTLS pin; a key length of zero connects without a pin.
    memcpy(pin.fingerprint, r.ulmexControlKey, sizeof(pin.fingerprint));
    pin.bits = r.ulmexControlKeyLength;
    ctl->dtls_sock = dtls_connect(ctl->dtls, &remote.sa, pin.bits ? &pin : nullptr, nullptr);
    if (!ctl->dtls_sock) return fail();
    // The link is reset and then opened with the entry's record, before the session connects.
    ulmex_reset(&ctl->link);
    if (ulmex_open(&ctl->client, &ctl->link, &r) < 0) return fail();
    // The entry shows the attempt, so that its failure can be told from a reset.
    r.ulmexControlStatus = ULMEX_STATE_WAITING;
    return 0;
}

void ugwd_ctl_recv_udp_cb(void *user, int fd)
{
    auto *ctl = static_cast<ugwd_ctl *>(user);
    // Reading stops when the pool has no packet or recvfrom fails, including when no datagram is
    // waiting; EINTR is retried.
    for (unsigned i = 0; i < RECV_BURST; i++) {
        packet *p = packet_alloc(ctl->packet_pool, 0);
        if (!p) return;
        ulmex_inet_addr from{};
        socklen_t len = sizeof(from);
        ssize_t n;
        do
            n = recvfrom(fd, p->data, packet_tailroom(p), MSG_DONTWAIT, &from.sa, &len);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            packet_release(p);
            return;
        }
        packet_put(p, static_cast<size_t>(n));
        dtls_recv(ctl->dtls, p, &from.sa);
        packet_release(p);
    }
}

void ugwd_ctl_dtls_connected_cb(void *user, dtls_sock *sock)
{
    auto *ctl = static_cast<ugwd_ctl *>(user);
    // A callback for a session this gateway already replaced is ignored.
    if (sock != ctl->dtls_sock) return; // a session given up already
    const dtls_rsa_pin *key = dtls_sock_peer_key(sock);
    ulmex_established(&ctl->link, key ? key->fingerprint : nullptr);
    // The entry is synced before it is published, so listeners see the link's new figures.
    ugwd_ctl_sync_control(ctl);
    if (ugwd_control_entry *e = head_entry(ctl)) publish_control(ctl, e, CTL_NEW_CONTROL);
    // Every registered or enabled service is queued to register again with the new session.
    for (list_link *l : {&ctl->services_registered, &ctl->services_enabled})
        for (ugwd_service *s : list_records_safe<&ugwd_service::queue>(l))
            ugwd_ctl_queue_service_register(s);
    // Queuing armed the timer for REGISTER_DELAY_MS; it is replaced by one that fires at once.
    schedule_cancel(ctl->sched, &ctl->register_timer);
    schedule_timer(ctl->sched, &ctl->register_timer, 0, ugwd_ctl_register_timer_cb);
}

void ugwd_ctl_dtls_recv_cb(void *user, dtls_sock *sock, packet *msg)
{
    auto *ctl = static_cast<ugwd_ctl *>(user);
    // A session that lingers after a reconnect may still deliver: what it
    // brings belongs to a link that is gone.
    if (sock != ctl->dtls_sock) {
        char text[SOCKADDR_FMT_SIZE];
        ulog_remote(
            LOG_COMP_DTLS, ULOG_DEBUG, "Dropping %u bytes from stale controller DTLS session %s",
            unsigned{msg->length}, sockaddr_format(dtls_sock_peer(sock), text, sizeof(text), 0));
        return;
    }
    ulmex_handle_response(&ctl->link, msg);
}

void ugwd_ctl_dtls_closed_cb(void *user, dtls_sock *sock, int)
{
    auto *ctl = static_cast<ugwd_ctl *>(user);
    if (sock != ctl->dtls_sock) return;
    // Deletion is published only when the entry was connected, after its figures were synced.
    if (ugwd_control_entry *e = ugwd_ctl_get_connected_control(ctl)) {
        ugwd_ctl_sync_control(ctl);
        publish_control(ctl, e, CTL_DELETE_CONTROL);
    }
    ctl->dtls_sock = nullptr;
    ulmex_close(&ctl->link);
    // Stopping the scheduler returns control to the caller of its loop.
    schedule_stop(ctl->sched);
}

void ugwd_ctl_disconnect(ugwd_ctl *ctl)
{
    // Listeners hear of the deletion before the link is closed.
    if (ugwd_control_entry *e = ugwd_ctl_get_connected_control(ctl)) {
        ugwd_ctl_sync_control(ctl);
        publish_control(ctl, e, CTL_DELETE_CONTROL);
    }
    if (ctl->udp_fd < 0) return;
    // The fd leaves the scheduler before it is closed, so no readiness callback arrives for a
    // closed descriptor.
    schedule_remove_fd(ctl->sched, ctl->udp_fd);
    ulmex_close(&ctl->link);
    dtls_close(ctl->dtls_sock);
    close(ctl->udp_fd);
    ctl->dtls_sock = nullptr;
    ctl->udp_fd = -1;
}

void ugwd_ctl_sync_control(ugwd_ctl *ctl)
{
    ugwd_control_entry *e = head_entry(ctl);
    // With no entry left, a link still carrying a controller name is closed, reset and reopened
    // without a record.
    if (!e) {
        // A link opened for no entry has no entry to forget.
        if (!ctl->link.record.ulmexControlName[0]) return;
        ulmex_close(&ctl->link);
        ulmex_reset(&ctl->link);
        ulmex_open(&ctl->client, &ctl->link, nullptr);
        return;
    }
    // The link's figures are copied only into the entry they describe.
    if (same_name(e->record.ulmexControlName, ctl->link.record.ulmexControlName))
        sync_entry(ctl, e);
}

void ugwd_ctl_free_controls(ugwd_ctl *ctl)
{
    ugwd_ctl_clear_resolve(ctl);
    ugwd_ctl_disconnect(ctl);
    for (ugwd_control_entry *e : list_records_safe<&ugwd_control_entry::link>(&ctl->controls)) {
        list_remove(&e->link);
        delete e;
    }
    // ncontrols tracks the list length for the pass bound and the dump size.
    ctl->ncontrols = 0;
    array_purge(&ctl->resolved);
}

int ugwd_ctl_notify_control(ugwd_ctl *ctl, const ulmexControl *record, uint32_t type)
{
    uint8_t msg[CONTROL_REPLY];
    control_reply(msg, *record, type);
    return ugwd_ctl_publish(ctl, msg, sizeof(msg));
}

int ugwd_ctl_cmd_get_control(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // A return larger than the buffer gives the size that is needed; nothing is written.
    if (size < CONTROL_REPLY) return CONTROL_REPLY;
    const char *name = request_name(msg, CTL_MSG_PAYLOAD);
    ugwd_control_entry *e =
        name[0] ? ugwd_ctl_find_control(ctl, name) : ugwd_ctl_get_connected_control(ctl);
    if (!e) {
        errno = ENOENT;
        return -1;
    }
    return control_reply(msg, e->record, CTL_NEW_CONTROL);
}

int ugwd_ctl_cmd_add_control(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < CONTROL_REPLY) return CONTROL_REPLY;
    ulmexControl req;
    memcpy(&req, msg + CTL_MSG_PAYLOAD, sizeof(req));
    bool force = ctl_get32(msg, 4) & CTL_F_FORCE;
    if (!req.ulmexControlName[0]) {
        errno = EINVAL;
        return -1;
    }
    // With force, an existing name is answered with its current entry, and its key is left
    // unchanged.
    if (ugwd_control_entry *e = ugwd_ctl_find_control(ctl, req.ulmexControlName)) {
        if (!force) {
            errno = EEXIST;
            return -1;
        }
        return control_reply(msg, e->record, CTL_NEW_CONTROL);
    }
    // A new entry is zeroed and appended at the tail, so it is tried after the existing ones.
    auto *e = new (std::nothrow) ugwd_control_entry{};
    if (!e) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return -1;
    }
    memcpy(e->record.ulmexControlName, req.ulmexControlName, sizeof(req.ulmexControlName));
    set_key(e->record, req.ulmexControlKey, req.ulmexControlKeyLength);
    list_append(&ctl->controls, &e->link);
    ctl->ncontrols++;
    return control_reply(msg, e->record, CTL_NEW_CONTROL);
}

int ugwd_ctl_cmd_modify_control(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < CONTROL_REPLY) return CONTROL_REPLY;
    ulmexControl req;
    memcpy(&req, msg + CTL_MSG_PAYLOAD, sizeof(req));
    ugwd_control_entry *e = ugwd_ctl_find_control(ctl, req.ulmexControlName);
    if (!e) {
        errno = ENOENT;
        return -1;
    }
    // Only the key changes. For the head entry, the register timer sees that its key differs from
    // the link's and disconnects.
    set_key(e->record, req.ulmexControlKey, req.ulmexControlKeyLength);
    return control_reply(msg, e->record, CTL_NEW_CONTROL);
}

int ugwd_ctl_cmd_remove_control(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < CONTROL_REPLY) return CONTROL_REPLY;
    bool force = ctl_get32(msg, 4) & CTL_F_FORCE;
    ugwd_control_entry *e = ugwd_ctl_find_control(ctl, request_name(msg, CTL_MSG_PAYLOAD));
    if (!e) {
        // With force, a missing name is not an error, and the reply is empty.
        if (force) return 0;
        errno = ENOENT;
        return -1;
    }
    // The reply is built before the delete because it reads the record.
    control_reply(msg, e->record, CTL_DELETE_CONTROL);
    // Removing the head does not disconnect here; the register timer notices that the name no
    // longer matches the link.
    list_remove(&e->link);
    ctl->ncontrols--;
    delete e;
    return CONTROL_REPLY;
}

int ugwd_ctl_cmd_dump_controls(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // Example: three entries need 12 + 3 * CTL_REC_CONTROL bytes. When that does not fit, only the
    // size is returned.
    size_t need = CONTROLS_HEAD + size_t{ctl->ncontrols} * CTL_REC_CONTROL;
    if (need > size) return static_cast<int>(need);
    ugwd_ctl_msg_init(msg, CTL_CONTROLS);
    ctl_put32(msg, 8, ctl->ncontrols);
    uint8_t *at = msg + CONTROLS_HEAD;
    for (ugwd_control_entry *e : list_records<&ugwd_control_entry::link>(&ctl->controls)) {
        memcpy(at, &e->record, CTL_REC_CONTROL);
        at += CTL_REC_CONTROL;
    }
    return static_cast<int>(need);
}

void ugwd_ctl_queue_service_register(ugwd_service *s)
{
    ugwd_ctl *ctl = s->ctl;
    list_remove(&s->queue);
    list_append(&ctl->register_queue, &s->queue);
    // A pending timer is kept, so services queued close together go out in one run.
    if (!timer_ispending(&ctl->register_timer))
        schedule_timer(ctl->sched, &ctl->register_timer, REGISTER_DELAY_MS,
                       ugwd_ctl_register_timer_cb);
}

int ugwd_ctl_register_service(ugwd_service *s)
{
    ugwd_ctl *ctl = s->ctl;
    uint32_t len = s->mib.ulmexESSTemplateLength;
    // A template length larger than its buffer is cut to the buffer size.
    if (len > sizeof(s->mib.ulmexESSTemplate)) len = sizeof(s->mib.ulmexESSTemplate);
    static constexpr uint8_t no_device[6] = {};
    ulmex_service_register sr;
    sr.serviceId = ulmex_bytes(s->uuid, 16);
    // The register sequence advances only after a successful send, so a failed send reuses the
    // same session id.
    sr.sessionId = ctl->register_seq + 1;
    sr.deviceId = ulmex_bytes(no_device, 6);
    sr.versionId = VERSION_ID;
    sr.essTemplate = ulmex_bytes(s->mib.ulmexESSTemplate, len);
    if (send_request(ctl, ulmex_make_pdu<ULMEX_SERVICE_REGISTER>(sr), &s->pending, s) < 0)
        return -1;
    s->session_id = ++ctl->register_seq;
    s->started = true;
    list_remove(&s->queue);
    list_append(&ctl->services_registered, &s->queue);
    s->mib.ulmexStartTime = clock_sec();
    s->mib.ulmexServiceStatus = SERVICE_REGISTERED;
    return 0;
}

void ugwd_ctl_register_timer_cb(timer *t)
{
    ugwd_ctl *ctl = container_of(t, &ugwd_ctl::register_timer);
    // Queued services are sent only over a connected session; a service whose send fails stays
    // queued.
    if (ctl->dtls_sock && dtls_sock_is_connected(ctl->dtls_sock))
        for (ugwd_service *s : list_records_safe<&ugwd_service::queue>(&ctl->register_queue))
            ugwd_ctl_register_service(s);
    ugwd_control_entry *e = head_entry(ctl);
    const ulmexControl &l = ctl->link.record;
    // The head entry no longer matches the link in name or key, so the session is dropped and the
    // scheduler stopped so that a new choice is made.
    if (!e || !same_name(e->record.ulmexControlName, l.ulmexControlName) ||
        memcmp(e->record.ulmexControlKey, l.ulmexControlKey, sizeof(l.ulmexControlKey)) != 0 ||
        e->record.ulmexControlKeyLength != l.ulmexControlKeyLength) {
        ugwd_ctl_disconnect(ctl);
        schedule_stop(ctl->sched);
    }
}

int ugwd_ctl_send_service_inform(ugwd_service *s)
{
    ugwd_ctl *ctl = s->ctl;
    port_table t;
    // The port table is rebuilt for each inform, so it reflects the current sockets.
    build_port_table(ctl, &t);
    ulmex_service_inform si;
    si.serviceId = ulmex_bytes(s->uuid, 16);
    si.sessionId = s->session_id;
    si.portTable = t.ports;
    return send_request(ctl, ulmex_make_pdu<ULMEX_SERVICE_INFORM>(si), &s->pending, s);
}

void ugwd_ctl_service_inform_timer_cb(timer *t)
{
    ugwd_service *s = container_of(t, &ugwd_service::inform_timer);
    // Only a service the controller runs is told of; the others wait for
    // their ServiceAccept, which informs at once.
    if (s->mib.ulmexServiceStatus == SERVICE_RUNNING) ugwd_ctl_send_service_inform(s);
}

void ugwd_ctl_client_response_cb(ulmex_link *link, const ulmex_pdu *pdu, uint8_t request_type,
                                 void *user)
{
    ugwd_ctl *ctl = ctl_of(link);
    uint8_t type = ulmex_pdu_type(*pdu);
    if (log_enabled(LOG_COMP_ULMEX, ULOG_DUMP)) {
        ulmex_message msg;
        msg.response = true;
        msg.pdu = *pdu;
        ugwd_ctl_print_message(ctl, msg);
    }
    // A response is handled only when its type fits the request it answers and a user pointer is
    // present; every other combination is logged and dropped.
    if (type == ULMEX_SERVICE_ACCEPT && request_type == ULMEX_SERVICE_REGISTER && user) {
        service_accepted(static_cast<ugwd_service *>(user), std::get<ULMEX_SERVICE_ACCEPT>(*pdu));
        return;
    }
    if (type == ULMEX_FLOW_INFORM_ACCEPT && request_type == ULMEX_FLOW_SERVICE_INFORM && user) {
        auto *f = static_cast<ugwd_flow *>(user);
        // An accept without an interval stores 0 and arms no flow timer.
        f->inform_interval = std::get<ULMEX_FLOW_INFORM_ACCEPT>(*pdu).informInterval.value_or(0);
        if (f->inform_interval && !timer_ispending(&f->timer_a))
            schedule_timer(ctl->sched, &f->timer_a, delay_ms(f->inform_interval),
                           ugwd_ctl_flow_inform_timer_cb);
        return;
    }
    if (type == ULMEX_STATUS) {
        answer_status(ctl, std::get<ULMEX_STATUS>(*pdu).statusCode, request_type, user);
        return;
    }
    ulog(LOG_COMP_ALL, ULOG_DEBUG, "Discarding unhandled control message %s (%u)",
         ulmex_msg_type_name(type), unsigned{type});
}
