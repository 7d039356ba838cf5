/*
 * Keeps the daemon's RADIUS NAS entries in a table keyed by NAS name. Each NAS wraps a
 * radius_client and owns a sorted set of UDP request sockets, while the table owns one dynamic
 * authorization socket, opened with the first NAS and closed once the table is empty. Scheduler
 * callbacks receive datagrams and hand them to the right client, and the client calls back through
 * ugwd_nas_client_ops to authorize, deauthorize and update flows, to send, and to run timers. The
 * second half ties each flow to at most one RADIUS session: it creates the session with attributes
 * describing the station, ends it, and passes traffic, addresses and quota between flow and
 * session.
 */
#include "gateway/ugwd_nas.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "common/packet.h"
#include "common/schedule.h"
#include "common/sockaddr.h"
#include "dot11/dot11_auth.h"
#include "dot11/dot11_cache.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_mib.h"
#include "gateway/ugwd_service.h"
#include "gateway/ugwd_table.h"
#include "radius/radius_codec.h"

namespace {

// Passed to the client as its realm length; services use their 16-byte uuid as realm, which
// ugwd_nas_get_access compares.
constexpr uint32_t REALM_LEN = 16;
constexpr uint16_t UGWD_NAS_REASON_UNSPECIFIED = 1;

// Clear callback of the name table: each NAS still held when the table is destroyed is destroyed
// with it.
void nas_clear(void *, void *entry)
{
    ugwd_nas_destroy(static_cast<ugwd_nas *>(entry));
}

ugwd_ctl *ctl_of(const ugwd_nas *nas)
{
    return nas->table->ctl;
}

// A UDP socket on [::]:port that IPv4 peers reach too, whatever the host's
// bindv6only says.
int radius_socket(uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    // IPV6_V6ONLY is cleared explicitly so that IPv4 peers arrive as IPv4-mapped addresses. Port
    // 0, as used for request ports, lets the kernel choose the port.
    int off = 0;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) < 0) {
        // The errno of the failing call is kept across close so the caller sees the real cause.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void sort_ports(ugwd_nas *nas)
{
    // Ports are kept in descriptor order so the receive callback can binary search them. A port's
    // number for the client is its position in this order.
    int *fds = array_data<int>(&nas->ports);
    if (fds) std::sort(fds, fds + array_length(&nas->ports));
}

// Opens n request ports; those opened before a failure stay.
int add_ports(ugwd_nas *nas, uint32_t n)
{
    int r = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Each request port is an ephemeral dual-stack socket registered with the scheduler, with
        // the NAS as callback user.
        int fd = radius_socket(0);
        int *slot = nullptr;
        if (fd < 0 || !(slot = array_push<int>(&nas->ports)) ||
            schedule_add_fd(ctl_of(nas)->sched, fd, ugwd_radius_recv_port_cb, nas) < 0) {
            int err = errno;
            ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Failed to create RADIUS socket: %s", strerror(err));
            // The slot pushed for this descriptor is dropped and the descriptor closed, so the
            // array holds only registered sockets. The failure's errno survives the logging and
            // the close.
            if (slot) array_truncate(&nas->ports, array_length(&nas->ports) - 1);
            if (fd >= 0) close(fd);
            errno = err;
            r = -1;
            break;
        }
        *slot = fd;
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "Added RADIUS UDP port #%zu for NAS %s",
             static_cast<size_t>(array_length(&nas->ports)), nas->name);
    }
    // Sorting runs after a failure too, so the ports kept are still in order.
    sort_ports(nas);
    return r;
}

void close_port(ugwd_nas *nas, int fd, size_t number)
{
    // Deregistered before the close, so the scheduler never watches a closed descriptor; number is
    // only the 1-based position shown in the log.
    schedule_remove_fd(ctl_of(nas)->sched, fd);
    close(fd);
    ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "Removed RADIUS UDP port #%zu for NAS %s", number,
         nas->name);
}

// Closes the last n descriptors of the sorted array.
void remove_ports(ugwd_nas *nas, uint32_t n)
{
    // Because the array is sorted, the highest descriptors go first. Asking for more than exist
    // just empties the array.
    for (uint32_t i = 0; i < n && array_length(&nas->ports); i++) {
        uint32_t last = array_length(&nas->ports) - 1;
        close_port(nas, *array_at<int>(&nas->ports, last), last + 1);
        array_truncate(&nas->ports, last);
    }
}

int open_das(ugwd_nas_table *t)
{
    // One socket on UGWD_RADIUS_DAS_PORT serves the whole table; its callback gets the table,
    // since a request points to its NAS only by content or source.
    int fd = radius_socket(UGWD_RADIUS_DAS_PORT);
    if (fd < 0 || schedule_add_fd(t->ctl->sched, fd, ugwd_radius_recv_listen_cb, t) < 0) {
        int err = errno;
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Failed to create RADIUS socket: %s", strerror(err));
        if (fd >= 0) close(fd);
        errno = err;
        return -1;
    }
    t->das_fd = fd;
    ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "Added RADIUS dynamic authorization port %u",
         unsigned{UGWD_RADIUS_DAS_PORT});
    return 0;
}

void close_das(ugwd_nas_table *t)
{
    // Does nothing when no socket is open, so it can be called more than once.
    if (t->das_fd < 0) return;
    schedule_remove_fd(t->ctl->sched, t->das_fd);
    close(t->das_fd);
    t->das_fd = -1;
    ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "Removed RADIUS dynamic authorization port %u",
         unsigned{UGWD_RADIUS_DAS_PORT});
}

// One datagram into a fresh packet; null when there is none to take or it was
// dropped. *sender gets the sender, IPv4-mapped ones as IPv4.
packet *receive(ugwd_ctl *ctl, int fd, sockaddr_storage *sender, const char *oversized)
{
    // The packet comes from the controller's pool; without one the datagram stays queued.
    packet *p = packet_alloc(ctl->packet_pool, 0);
    if (!p) return nullptr;
    sockaddr_in6 from{};
    ssize_t n;
    do {
        socklen_t len = sizeof(from);
        // MSG_TRUNC makes recvfrom return the datagram's full length even when it exceeds the
        // tailroom, which the size check below relies on. MSG_DONTWAIT makes an empty socket fail
        // at once, and EINTR is retried.
        n = recvfrom(fd, p->data, packet_tailroom(p), MSG_TRUNC | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        packet_release(p);
        return nullptr;
    }
    memset(sender, 0, sizeof(*sender));
    sockaddr_in v4;
    // An IPv4-mapped source becomes a plain AF_INET address before it is copied, so lookups by
    // sender compare IPv4 with IPv4.
    const sockaddr *src = sockaddr_from_v4mapped(reinterpret_cast<const sockaddr *>(&from), &v4);
    memcpy(sender, src, sockaddr_len(src));
    // A 5000-byte datagram with 4096 bytes of tailroom returns 5000 and is logged and dropped.
    // oversized is the log format that takes that length and the sender.
    if (static_cast<size_t>(n) > packet_tailroom(p)) {
        char text[SOCKADDR_FMT_SIZE];
        ulog_untrusted(
            LOG_COMP_RADIUS, ULOG_DEBUG, oversized, n,
            sockaddr_format(reinterpret_cast<const sockaddr *>(sender), text, sizeof(text), 0));
        packet_release(p);
        return nullptr;
    }
    packet_put(p, static_cast<size_t>(n));
    return p;
}

// The client's callbacks; the user pointer is the NAS. A session whose
// flow went has no user data: its events reach nothing.
ugwd_flow *flow_of(const radius_entry *session)
{
    // The session's user data is the flow, set by ugwd_nas_create_session and cleared by
    // end_session.
    return static_cast<ugwd_flow *>(radius_db_get_user_data(session));
}

void client_authorize(void *, radius_entry *session)
{
    ugwd_flow *f = flow_of(session);
    if (!f) return;
    // Fail closed: a flow that could not be set up in the data plane keeps
    // the deny rules, and its session ends before accounting starts.
    if (ugwd_ctl_authorize_flow(f, &session->authz) < 0)
        radius_db_deauthorize_sess(session, UGWD_NAS_REASON_UNSPECIFIED);
}

// As with authorize, a session without a flow is ignored; otherwise the reason goes to the flow's
// deauthorization.
void client_deauthorize(void *, radius_entry *session, uint16_t reason)
{
    if (ugwd_flow *f = flow_of(session)) ugwd_ctl_deauthorize_flow(f, reason);
}

void client_update(void *, radius_entry *session)
{
    if (ugwd_flow *f = flow_of(session)) ugwd_ctl_update_flow(f, nullptr);
}

void client_revoked(void *user, const uint8_t *realm, const uint8_t mac[6])
{
    auto *nas = static_cast<ugwd_nas *>(user);
    // Revocations act only when the NAS has client caching on; they clear the services' PMKSAs for
    // that realm and MAC.
    if (!nas->mib->radiusClientCaching) return;
    ugwd_ctl_clear_service_pmksas(ctl_of(nas), realm, mac);
}

void client_send(void *user, packet *msg, const sockaddr *to, int port)
{
    ugwd_nas_send(static_cast<ugwd_nas *>(user), msg, to, port);
}

void client_schedule(void *user, timer *t, uint32_t ms, timer_fn callback)
{
    schedule_timer(ctl_of(static_cast<ugwd_nas *>(user))->sched, t, ms, callback);
}

void client_cancel(void *user, timer *t)
{
    schedule_cancel(ctl_of(static_cast<ugwd_nas *>(user))->sched, t);
}

// The NAS is the user pointer given at client creation, so each callback casts it back. Sending
// goes out by the client's port number, with a negative number meaning the DAS socket.
constexpr radius_client_ops ugwd_nas_client_ops = {
    .authorize = client_authorize,
    .deauthorize = client_deauthorize,
    .update = client_update,
    .revoked = client_revoked,
    .send = client_send,
    .schedule = client_schedule,
    .cancel = client_cancel,
};

void services_forget(ugwd_nas *nas)
{
    // Services on the register queue and on the registered and enabled lists that point at this
    // NAS lose that pointer, and their caches drop what they hold for the NAS. After that, no
    // service refers to it.
    ugwd_ctl *ctl = ctl_of(nas);
    for (list_link *head :
         {&ctl->register_queue, &ctl->services_registered, &ctl->services_enabled})
        for (ugwd_service *s : list_records<&ugwd_service::queue>(head)) {
            if (s->nas != nas) continue;
            if (s->cache) dot11_cache_clear_nas(s->cache);
            s->nas = nullptr;
        }
}

// The NAS's sessions end before its client: their flows are deauthorized
// (what authorized them is gone) and keep no pointer into the client.
void sessions_forget(ugwd_nas *nas)
{
    // A client without a session database has no sessions to end.
    radius_db *db = nas->client->_impl.db;
    if (!db) return;
    ugwd_ctl *ctl = ctl_of(nas);
    for (;;) {
        ugwd_flow *found = nullptr;
        for (ugwd_flow *f : list_records<&ugwd_flow::link>(&ctl->flows))
            if (f->session && f->session->db == db) {
                found = f;
                break;
            }
        // Ending a session may run the flow's station callbacks, which may
        // change the list: each search starts over.
        if (!found) break;
        // Deleting the session clears the flow's session pointer, so each pass finds a different
        // flow, and the loop ends once none is left.
        ugwd_nas_delete_session(found, UGWD_NAS_REASON_UNSPECIFIED);
    }
}

} // namespace

ugwd_nas_table *ugwd_nas_table_create(ugwd_ctl *ctl)
{
    auto *t = static_cast<ugwd_nas_table *>(calloc(1, sizeof(ugwd_nas_table)));
    if (!t) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    t->ctl = ctl;
    // -1 marks that no DAS socket is open; calloc alone would leave 0, which is a valid
    // descriptor.
    t->das_fd = -1;
    // The table is keyed by the name field, located by its offset from the embedded link, and
    // nas_clear destroys each entry when the table is destroyed.
    hashtable_config c = *hashtable_default_config(true);
    c.min_log2 = 6;
    c.clear = nas_clear;
    t->by_name = hashtable_create(0, 0, static_cast<int32_t>(offsetof(ugwd_nas, name) - offsetof(ugwd_nas, link)),
                                  static_cast<int32_t>(offsetof(ugwd_nas, link)), false, true, &c);
    if (!t->by_name) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Failed to create RADIUS NAS table");
        free(t);
        return nullptr;
    }
    return t;
}

void ugwd_nas_table_destroy(ugwd_nas_table *t)
{
    if (!t)
        return;
    // Destroying the hash table destroys every NAS through nas_clear while by_name is still set.
    // The close_das after it closes the DAS socket whatever those removals did.
    hashtable_destroy(t->by_name);
    t->by_name = nullptr;
    close_das(t);
    free(t);
}

ugwd_nas *ugwd_nas_lookup(ugwd_nas_table *t, const char *name)
{
    return hashtable_lookup(t->by_name, name, &ugwd_nas::link);
}

ugwd_nas *ugwd_nas_first(const ugwd_nas_table *t)
{
    // Iteration follows the hash table's order, not the names' order.
    hashlink *l = hashtable_first(t->by_name);
    return l ? hashtable_entry(l, &ugwd_nas::link) : nullptr;
}

ugwd_nas *ugwd_nas_next(const ugwd_nas_table *t, const ugwd_nas *nas)
{
    hashlink *l = hashtable_next(t->by_name, &nas->link);
    return l ? hashtable_entry(l, &ugwd_nas::link) : nullptr;
}

uint32_t ugwd_nas_count(const ugwd_nas_table *t)
{
    return hashtable_count(t->by_name);
}

ugwd_nas *ugwd_nas_create(ugwd_nas_table *t, const radius_nas_config *config)
{
    void *mem = calloc(1, sizeof(ugwd_nas));
    if (!mem) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    // Placement new constructs the members in the calloc'd block; ugwd_nas_destroy runs the
    // destructor before freeing it.
    auto *nas = new (mem) ugwd_nas{};
    list_init(&nas->sessions);
    array_init(&nas->ports, sizeof(int));
    nas->table = t;
    // The NAS becomes the user pointer that every client callback receives.
    nas->client = radius_client_create(config, nullptr, nullptr, &ugwd_nas_client_ops, nas,
                                       REALM_LEN, t->ctl->packet_pool);
    if (!nas->client) {
        int err = errno;
        free(nas);
        errno = err;
        return nullptr;
    }
    // record, mib and name all point into the client, so they are valid only while the client
    // lives; name is also the table key.
    nas->record = &nas->client->record;
    nas->mib = &nas->record->config;
    nas->name = nas->mib->radiusAuthClientIdentifier;
    // Request ports come first; the DAS socket is opened only when the table has none yet.
    if (add_ports(nas, nas->mib->radiusClientRequestPorts) < 0 ||
        (t->das_fd < 0 && open_das(t) < 0)) {
        int err = errno;
        remove_ports(nas, array_length(&nas->ports));
        array_purge(&nas->ports);
        radius_client_destroy(nas->client);
        free(nas);
        // This NAS is not in the table yet, so an empty table means the DAS socket goes too.
        if (!hashtable_count(t->by_name)) close_das(t);
        errno = err;
        return nullptr;
    }
    hashtable_insert(t->by_name, &nas->link);
    return nas;
}

int ugwd_nas_modify(ugwd_nas *nas, const radius_nas_config *config,
                    const radiusAuthClientServerExtTable *auth,
                    const radiusAccClientServerExtTable *acct)
{
    // The identifier is the table key and cannot change through modify: a different one fails with
    // EINVAL.
    if (strcmp(config->radiusAuthClientIdentifier, nas->name) != 0) {
        errno = EINVAL;
        return -1;
    }
    uint32_t old = array_length(&nas->ports);
    uint32_t want = config->radiusClientRequestPorts;
    if (want <= old) {
        // The client stops using the ports before they close.
        if (radius_client_configure(nas->client, config, auth, acct) < 0) return -1;
        // For example, shrinking from 4 ports to 2 reconfigures the client first and then closes
        // the two highest descriptors.
        remove_ports(nas, old - want);
        return 0;
    }
    // When growing, the current descriptors are saved so that a failure can restore exactly them.
    std::vector<int> before(array_data<int>(&nas->ports), array_data<int>(&nas->ports) + old);
    int r = add_ports(nas, want - old);
    // The client is reconfigured only when every new port opened.
    if (r == 0) r = radius_client_configure(nas->client, config, auth, acct);
    if (r < 0) {
        // Back to the ports the client numbered its requests by.
        int err = errno;
        // Descriptors not found in the saved list are the new ones and are closed. The array is
        // then refilled with the saved descriptors in their saved, sorted order.
        for (uint32_t i = 0; i < array_length(&nas->ports); i++) {
            int fd = *array_at<int>(&nas->ports, i);
            if (std::find(before.begin(), before.end(), fd) == before.end())
                close_port(nas, fd, i + 1);
        }
        array_truncate(&nas->ports, 0);
        for (int fd : before)
            *array_push<int>(&nas->ports) = fd; // within the capacity it had
        errno = err;
        return -1;
    }
    return 0;
}

void ugwd_nas_destroy(ugwd_nas *nas)
{
    ugwd_nas_table *t = nas->table;
    // Sessions end first, while the client that holds their database still exists; services and
    // ports let go of the NAS before the client is destroyed.
    sessions_forget(nas);
    services_forget(nas);
    remove_ports(nas, array_length(&nas->ports));
    // While the table is destroyed its clear callback runs here, the entry
    // already taken out.
    if (t->by_name && hashtable_remove(t->by_name, &nas->link) && !hashtable_count(t->by_name))
        close_das(t);
    array_purge(&nas->ports);
    radius_client_destroy(nas->client);
    nas->~ugwd_nas();
    free(nas);
}

int ugwd_nas_add_filter(ugwd_nas *nas, const char *name, const filter_rule *rules, uint32_t count)
{
    // Named filters are held by the client; this function and the three below only forward to it.
    return radius_client_add_filter(nas->client, name, rules, count);
}

void ugwd_nas_remove_filter(ugwd_nas *nas, const char *name)
{
    radius_client_remove_filter(nas->client, name);
}

int ugwd_nas_get_filter(ugwd_nas *nas, const char *name, filter_rule *rules, uint32_t n)
{
    return radius_client_get_filter(nas->client, name, rules, n);
}

int ugwd_nas_list_filters(ugwd_nas *nas, const char **names, uint32_t n)
{
    return radius_client_list_filters(nas->client, names, n);
}

void ugwd_radius_recv_port_cb(void *user, int fd)
{
    auto *nas = static_cast<ugwd_nas *>(user);
    sockaddr_storage sender;
    packet *p =
        receive(ctl_of(nas), fd, &sender, "Discarding oversized RADIUS message %zd bytes from %s");
    if (!p) return;
    const int *fds = array_data<int>(&nas->ports);
    const int *end = fds + array_length(&nas->ports);
    // The position of fd among the sorted ports is the port number the client expects. A
    // descriptor no longer in the set drops the datagram.
    const int *at = std::lower_bound(fds, end, fd);
    if (at != end && *at == fd)
        radius_client_recv(nas->client, p, reinterpret_cast<const sockaddr *>(&sender),
                           static_cast<int>(at - fds));
    // The packet is released here, whatever the client did with it.
    packet_release(p);
}

void ugwd_radius_recv_listen_cb(void *user, int fd)
{
    auto *t = static_cast<ugwd_nas_table *>(user);
    sockaddr_storage sender;
    packet *p =
        receive(t->ctl, fd, &sender, "Discarding oversized RADIUS request %zd bytes from %s");
    if (!p) return;
    const sockaddr *from = reinterpret_cast<const sockaddr *>(&sender);
    char id[RADIUS_NAS_ID_SIZE];
    // A request that names a NAS goes to that NAS, and an unknown name is logged and dropped. Port
    // -1 marks a dynamic authorization request, which ugwd_nas_send answers on das_fd.
    if (radius_client_peek_nas_identifier(p, from, id, sizeof(id))) {
        if (ugwd_nas *nas = ugwd_nas_lookup(t, id)) {
            radius_client_recv(nas->client, p, from, -1);
        } else {
            char text[SOCKADDR_FMT_SIZE];
            ulog_untrusted(LOG_COMP_RADIUS, ULOG_DEBUG,
                           "Discarding RADIUS request from %s to unknown NAS %s",
                           sockaddr_format(from, text, sizeof(text), 0), id);
        }
    } else if (ugwd_nas *nas = ugwd_nas_lookup_das_client(t, from)) {
        // A server may know the NAS by address alone: the one NAS that
        // takes requests from it is the one meant. Its server checks the rest.
        radius_client_recv(nas->client, p, from, -1);
    }
    packet_release(p);
}

ssize_t ugwd_radius_sendmsg(int fd, const packet *msg, const sockaddr *to)
{
    // A fragmented packet cannot go out in one sendto call, so it fails with EMSGSIZE.
    if (packet_isfragmented(msg)) {
        errno = EMSGSIZE;
        return -1;
    }
    sockaddr_in6 mapped;
    // The sockets are AF_INET6, so an IPv4 destination is passed as an IPv4-mapped address, and
    // the length given is always that of sockaddr_in6.
    const sockaddr *dest = sockaddr_to_v4mapped(to, &mapped);
    ssize_t n;
    do
        n = sendto(fd, msg->data, msg->length, MSG_DONTWAIT, dest, sizeof(sockaddr_in6));
    while (n < 0 && errno == EINTR);
    return n;
}

int ugwd_nas_send(ugwd_nas *nas, packet *msg, const sockaddr *to, int port)
{
    int fd;
    // A negative port selects the DAS socket, and any other port indexes the sorted request ports.
    // An index past the end is logged and fails with EBADF, as does a DAS socket that is not open.
    if (port < 0) {
        fd = nas->table->das_fd;
    } else if (static_cast<uint32_t>(port) < array_length(&nas->ports)) {
        fd = *array_at<int>(&nas->ports, static_cast<uint32_t>(port));
    } else {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "RADIUS port #%d of NAS %s does not exist", port,
             nas->name);
        errno = EBADF;
        return -1;
    }
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // Only success or failure comes back; the byte count sent is dropped.
    return ugwd_radius_sendmsg(fd, msg, to) < 0 ? -1 : 0;
}

uint32_t ugwd_nas_dump_accesses(ugwd_nas *nas, const uint8_t *realm, ugwd_mib_access *records,
                                uint32_t max)
{
    radius_db *db = nas->client->_impl.db;
    radius_cache *cache = nas->client->_impl.cache;
    uint32_t n = 0;
    // put counts every authorization but fills only the first max records, so the result may
    // exceed max. With max 2, three live sessions and one cache entry, two records are filled and
    // 4 is returned. Sessions come before cache entries, deleted sessions are skipped, and a null
    // realm takes all.
    auto put = [&](const radius_authz *a) {
        if (n < max) ugwd_mib_fill_access(&records[n], a);
        n++;
    };
    if (db) {
        for (radius_entry *e = realm ? radius_db_first_sess_by_realm(db, realm) : radius_db_first_sess(db);
             e; e = realm ? radius_db_next_sess_by_realm(db, e) : radius_db_next_sess(db, e))
            if (!e->deleted) put(&e->authz);
    }
    if (cache) {
        for (radius_cache_entry *e = realm ? radius_cache_first_by_realm(cache, realm)
                                           : radius_cache_first(cache);
             e; e = realm ? radius_cache_next_by_realm(cache, e) : radius_cache_next(cache, e))
            put(&e->authz);
    }
    return n;
}

int ugwd_nas_get_access(ugwd_service *s, const uint8_t mac[6], ugwd_mib_access *record,
                        filter_rule *rules, uint32_t max)
{
    const radius_authz *a = nullptr;
    // A service without a NAS has no access; it fails with ENOENT, as does a station with neither
    // a matching session nor a cache entry.
    if (s->nas) {
        radius_client *c = s->nas->client;
        radius_entry *e = c->_impl.db ? radius_db_lookup_sess(c->_impl.db, mac) : nullptr;
        // A session the station holds on another service of the NAS is not this one's.
        if (e && !e->deleted && memcmp(e->realm, s->uuid, 16) == 0)
            a = &e->authz;
        else if (c->_impl.cache)
            a = radius_cache_lookup(c->_impl.cache, s->uuid, mac);
    }
    if (!a) {
        errno = ENOENT;
        return -1;
    }
    if (record) ugwd_mib_fill_access(record, a);
    // The rule count from ugwd_mib_copy_rules may be above max when not every rule fit.
    return static_cast<int>(ugwd_mib_copy_rules(rules, max, a));
}

void ugwd_nas_revoke_access(ugwd_nas *nas, const uint8_t *realm, const uint8_t *mac)
{
    radius_cache *cache = nas->client->_impl.cache;
    if (!cache) return;
    // A null realm or mac acts as a wildcard: both given revokes one entry, either alone revokes
    // every entry matching it, and neither flushes the cache. Without a cache nothing happens.
    if (realm && mac)
        radius_cache_revoke(cache, realm, mac);
    else if (realm)
        radius_cache_revoke_by_realm(cache, realm);
    else if (mac)
        radius_cache_revoke_by_mac(cache, mac);
    else
        radius_cache_flush(cache);
}

// --- sessions of flows -----------------------------------------------------

namespace
{

enum : uint32_t {
    NAS_PORT_TYPE_ETHERNET = 15,
    NAS_PORT_TYPE_WIRELESS_802_11 = 19,
    TUNNEL_MEDIUM_IPV4 = 1,
    TUNNEL_MEDIUM_IPV6 = 2,
    TUNNEL_TYPE_GRE = 10,
};

// A suite selector as RADIUS carries it: its four bytes in frame order.
uint32_t suite_value(uint32_t suite)
{
    // Reads the selector's bytes in memory order and makes the first byte the most significant, so
    // bytes 01 02 03 04 give 0x01020304 on any host.
    uint8_t b[4];
    memcpy(b, &suite, 4);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

int add_int(radius_entry *s, radius_attr_type type, uint32_t value)
{
    return radius_db_add_custom_int(s, static_cast<uint8_t>(type), value);
}

// A tagged endpoint: tag 0 and the address as text, without port.
int add_endpoint(radius_entry *s, radius_attr_type type, const sockaddr *sa)
{
    // text[0] stays 0 from the initializer and serves as the tag, with the address text after it.
    // The length sent leaves out the terminator, so an address text of 9 characters gives 10
    // bytes.
    char text[1 + INET6_ADDRSTRLEN] = {};
    const void *addr = sa->sa_family == AF_INET6
                           ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr)
                           : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
    // addr is computed for either family but used only once the family check passes; other
    // families and an inet_ntop failure both give EAFNOSUPPORT.
    if ((sa->sa_family != AF_INET && sa->sa_family != AF_INET6) ||
        !inet_ntop(sa->sa_family, addr, text + 1, sizeof(text) - 1)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return radius_db_add_custom_attr(s, static_cast<uint8_t>(type), text, 1 + strlen(text + 1));
}

int add_dot11_attrs(radius_entry *s, const ugwd_flow *f, const dot11_auth_config *vap,
                    const dot11_rsna *rsna, int band)
{
    // Failures are ORed into r, so every attribute is still attempted and any single failure makes
    // the result -1.
    int r = add_int(s, radius_attr_type::nas_port_type, NAS_PORT_TYPE_WIRELESS_802_11);
    // The SSID goes by its length: one of 32 bytes has no terminator.
    char called[18 + 1 + 32 + 1];
    const uint8_t *b = f->bssid;
    // snprintf writes the 18-character BSSID prefix, colon included, so n is 18. The SSID follows
    // raw, capped at 32 bytes, and the length sent has no terminator: a 3-byte SSID gives 21
    // bytes.
    int n = snprintf(called, sizeof(called), "%02X-%02X-%02X-%02X-%02X-%02X:", b[0], b[1], b[2],
                     b[3], b[4], b[5]);
    size_t ssid_len = std::min<size_t>(vap->ssid_len, 32);
    memcpy(called + n, vap->ssid, ssid_len);
    r |= radius_db_add_custom_attr(s, static_cast<uint8_t>(radius_attr_type::called_station_id),
                                   called, static_cast<size_t>(n) + ssid_len);
    // A negative band means none, and no band attribute is sent.
    if (band >= 0) r |= add_int(s, radius_attr_type::wlan_rf_band, static_cast<uint32_t>(band));
    // Suites are sent only when rsna is given and RSNA is activated on the VAP; a suite that is
    // zero is left out.
    if (rsna && (vap->flags_a & DOT11_CFG_A_RSNA_ACTIVATED)) {
        const dot11_sta_suites &su = rsna->suites;
        if (su.akm) r |= add_int(s, radius_attr_type::wlan_akm_suite, suite_value(su.akm));
        if (su.pairwise)
            r |= add_int(s, radius_attr_type::wlan_pairwise_cipher, suite_value(su.pairwise));
        if (su.group) r |= add_int(s, radius_attr_type::wlan_group_cipher, suite_value(su.group));
    }
    if (vap->flags_b & DOT11_CFG_B_FT_ACTIVATED)
        r |= add_int(s, radius_attr_type::mobility_domain_id, vap->dot11FTMobilityDomainID);
    return r ? -1 : 0;
}

// The address of the socket the tunnel's packets arrive on, or null.
const sockaddr *tunnel_local(ugwd_ctl *ctl, const ugwd_tunnel *tn)
{
    // Returns null when nothing is bound or the socket is unknown. The peer's family picks which
    // of the socket's two addresses is returned.
    if (!tn->bind.proc) return nullptr;
    ugwd_socket *sock = ugwd_ctl_find_socket_by_id(ctl, tn->bind.socket_id);
    if (!sock) return nullptr;
    return tn->peer.sa.sa_family == AF_INET6
               ? reinterpret_cast<const sockaddr *>(&sock->mib.ulmexSockInet6)
               : reinterpret_cast<const sockaddr *>(&sock->mib.ulmexSockInet);
}

int add_tunnel_attrs(radius_entry *s, ugwd_flow *f)
{
    const ugwd_tunnel *tn = f->tunnel;
    int r = add_int(s, radius_attr_type::nas_port_type, NAS_PORT_TYPE_ETHERNET);
    bool v6 = tn->peer.sa.sa_family == AF_INET6;
    // Tagged integers: tag 0 in the first octet.
    r |= add_int(s, radius_attr_type::tunnel_medium_type, v6 ? TUNNEL_MEDIUM_IPV6 : TUNNEL_MEDIUM_IPV4);
    // Tunnel-Type is sent only for GRE transport; other transports send none.
    if (tn->transport == UGWD_TRANSPORT_GRE)
        r |= add_int(s, radius_attr_type::tunnel_type, TUNNEL_TYPE_GRE);
    r |= add_endpoint(s, radius_attr_type::tunnel_client_endpoint, &tn->peer.sa);
    // The server endpoint is added only when the local socket is known.
    if (const sockaddr *local = tunnel_local(f->ctl, tn))
        r |= add_endpoint(s, radius_attr_type::tunnel_server_endpoint, local);
    return r ? -1 : 0;
}

void log_session(const char *what, const ugwd_flow *f)
{
    const uint8_t *m = f->mac;
    ulog(LOG_COMP_RADIUS, ULOG_DEBUG,
         "%s RADIUS session for flow [%zd] of client %02x:%02x:%02x:%02x:%02x:%02x", what,
         f->index, m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Ends the flow's session; reach: whether the session's own callbacks may
// still reach the flow meanwhile.
void end_session(ugwd_flow *f, uint16_t reason, bool reach)
{
    radius_entry *s = f->session;
    if (!s) return;
    // Cleared first: what the ending runs on the flow finds no session to end again.
    f->session = nullptr;
    // The reference keeps the entry alive through whatever callbacks the deauthorization runs.
    radius_entry_ref(s);
    // When the flow must not be reached, its user data goes first, so client_deauthorize finds no
    // flow.
    if (!reach) radius_db_set_user_data(s, nullptr);
    // The end is the flow's: deleting alone would report every Stop as NAS-Request.
    radius_db_deauthorize_sess(s, reason);
    // In both cases, no later event of the session reaches the flow.
    radius_db_set_user_data(s, nullptr);
    radius_sess_delete(s);
    radius_entry_unref(s);
}

} // namespace

int ugwd_nas_create_session(ugwd_nas *nas, ugwd_flow *f, const dot11_auth_config *vap,
                            dot11_rsna *rsna, int band)
{
    UGW_ASSERT(f->session == NULL);
    // The station roamed here before its flow elsewhere let its session go:
    // that one ends, the station has one session at a time.
    if (radius_db *db = nas->client->_impl.db)
        if (radius_entry *old = radius_db_lookup_sess(db, f->mac)) {
            // The other flow's session ends through the normal path with reason 0; a session with
            // no flow is just deleted.
            if (ugwd_flow *other = flow_of(old))
                ugwd_nas_delete_session(other, 0);
            else
                radius_sess_delete(old);
        }
    // The session's realm is the flow's uuid, which ugwd_nas_get_access compares with the
    // service's uuid.
    radius_entry *s = radius_client_create_sess(nas->client, f->uuid, f->mac, rsna);
    if (!s) {
        int err = errno;
        log_session("Failed to create", f);
        errno = err;
        return -1;
    }
    f->session = s;
    // From here on, client callbacks on this session reach the flow.
    radius_db_set_user_data(s, f);
    // VAP flows get 802.11 attributes and the rest get tunnel attributes, so a flow without a VAP
    // must have a tunnel.
    int r = vap ? add_dot11_attrs(s, f, vap, rsna, band) : add_tunnel_attrs(s, f);
    if (r < 0) {
        // A session that cannot say what the station is would mislead its servers.
        int err = errno;
        log_session("Failed to describe", f);
        // The session ends without reaching the flow, which learns of the failure only from the
        // -1.
        end_session(f, UGWD_NAS_REASON_UNSPECIFIED, false);
        errno = err;
        return -1;
    }
    return 0;
}

void ugwd_nas_delete_session(ugwd_flow *f, uint16_t reason)
{
    // The deauthorization reaches the flow with the reason, so the flow's own handling of it runs.
    end_session(f, reason, true);
}

void ugwd_nas_forget_session(ugwd_flow *f, uint16_t reason)
{
    // The flow is detached first, so the deauthorization runs without calling back into it.
    end_session(f, reason, false);
}

void ugwd_nas_session_update(ugwd_flow *f, uint32_t packets_up, uint32_t packets_down,
                             uint64_t octets_up, uint64_t octets_down)
{
    // Counts for a flow without a session are dropped.
    if (f->session)
        radius_db_count_traffic(f->session, packets_up, packets_down, octets_up, octets_down);
}

void ugwd_nas_session_set_addrs(ugwd_flow *f)
{
    radius_entry *s = f->session;
    if (!s) return;
    static constexpr uint8_t zero[16] = {};
    uint8_t v4[1][4];
    uint32_t n4 = 0;
    // Only the first lease with a nonzero IPv4 address is reported.
    for (ugwd_lease *l : list_records<&ugwd_lease::link>(&f->leases))
        if (memcmp(l->rec.addr, zero, 4)) {
            memcpy(v4[0], l->rec.addr, 4);
            n4 = 1;
            break;
        }
    uint8_t v6[8][16];
    uint32_t n6 = 0;
    // Up to 8 IPv6 addresses are taken, skipping all-zero ones and link-local ones; the test
    // matches first bytes fe80 through febf.
    for (ugwd_lease6 *l : list_records<&ugwd_lease6::link>(&f->leases6)) {
        if (n6 == 8) break;
        const uint8_t *a = l->rec.addr;
        bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
        if (link_local || !memcmp(a, zero, 16)) continue;
        memcpy(v6[n6++], a, 16);
    }
    // Both may step the session, whose callbacks may end it.
    radius_entry_ref(s);
    radius_db_set_ipv4_addrs(s, n4, v4);
    // If setting the IPv4 addresses ended the session, the IPv6 addresses are not set.
    if (!s->deleted) radius_db_set_ipv6_addrs(s, n6, v6);
    radius_entry_unref(s);
}

void ugwd_nas_session_quota(const ugwd_flow *f, ugwd_nas_quota *q)
{
    *q = {};
    // A flow without a session gets an all-zero quota.
    const radius_entry *s = f->session;
    if (!s) return;
    const radius_authz &a = s->authz;
    q->bandwidth_up = a.bandwidth_up;
    q->bandwidth_down = a.bandwidth_down;
    // Used volumes are 64-bit: a limit is exhausted once they reach it.
    auto left = [](uint32_t limit, uint32_t hi, uint32_t lo) -> uint32_t {
        uint64_t used = uint64_t{hi} << 32 | lo;
        // A limit of 1000 with 300 used leaves 700; with 1200 used it leaves 0.
        return used >= limit ? 0 : static_cast<uint32_t>(limit - used);
    };
    q->remaining_up = left(a.volume_up, s->octets_up_hi, s->octets_up_lo);
    q->remaining_down = left(a.volume_down, s->octets_down_hi, s->octets_down_lo);
}

ugwd_nas *ugwd_nas_lookup_das_client(ugwd_nas_table *t, const sockaddr *source)
{
    sockaddr_in v4;
    // A mapped source is compared as plain IPv4, matching rows of type RADIUS_INET_IPV4.
    const sockaddr *src = sockaddr_from_v4mapped(source, &v4);
    ugwd_nas *found = nullptr;
    for (ugwd_nas *nas = ugwd_nas_first(t); nas; nas = ugwd_nas_next(t, nas)) {
        // A NAS holds the source when any of its rows that has a secret carries that address in
        // the same family.
        bool holds = false;
        for (const radiusDynAuthClientTable &row : nas->record->das) {
            // A row without its secret takes no request.
            if (!row.radiusDynAuthSharedSecret[0]) continue;
            if (src->sa_family == AF_INET && row.radiusDynAuthClientAddressType == RADIUS_INET_IPV4)
                holds |= !memcmp(&reinterpret_cast<const sockaddr_in *>(src)->sin_addr,
                                 row.radiusDynAuthClientAddress, 4);
            else if (src->sa_family == AF_INET6 &&
                     row.radiusDynAuthClientAddressType == RADIUS_INET_IPV6)
                holds |= !memcmp(&reinterpret_cast<const sockaddr_in6 *>(src)->sin6_addr,
                                 row.radiusDynAuthClientAddress, 16);
        }
        if (!holds) continue;
        if (found) return nullptr; // several: the address does not say which
        found = nas;
    }
    return found;
}
