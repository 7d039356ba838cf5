// The RADIUS front end's NAS table and records: one RADIUS client per NAS,
// its request ports, the dynamic-authorization port that all NASes share,
// and the callbacks through which the clients send and run their timers.
//
// A NAS's request ports are kept sorted by descriptor, so that a datagram's
// port index is found by binary search; the client numbers its requests by
// that index. The shared port 3799 is open exactly while a NAS exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include "common/array.h"
#include "common/hashtable.h"
#include "common/list.h"
#include "radius/radius_client.h"

struct dot11_auth_config;
struct dot11_rsna;
struct ugwd_ctl;
struct ugwd_flow;
struct ugwd_nas_table;
struct packet;

constexpr uint16_t UGWD_RADIUS_DAS_PORT = 3799;

struct ugwd_nas {
    radius_nas_config *mib;    // inside the client's record
    radius_nas_record *record; // the client's: configuration and the six rows
    list_link sessions;        // unused: flows find their sessions through their pointer
    ugwd_nas_table *table;
    radius_client *client;
    hashlink link;    // in the NAS table
    Ary ports;        // int descriptors, sorted ascending; a port's index is its place
    const char *name; // the NAS identifier, inside the record's configuration
};

struct ugwd_nas_table {
    ugwd_ctl *ctl;
    hashtable *by_name; // destroying it destroys every NAS
    int das_fd;         // the shared dynamic-authorization socket, -1 while closed
};

ugwd_nas_table *ugwd_nas_table_create(ugwd_ctl *ctl);
void ugwd_nas_table_destroy(ugwd_nas_table *t);
ugwd_nas *ugwd_nas_lookup(ugwd_nas_table *t, const char *name);
ugwd_nas *ugwd_nas_first(const ugwd_nas_table *t);
ugwd_nas *ugwd_nas_next(const ugwd_nas_table *t, const ugwd_nas *nas);
uint32_t ugwd_nas_count(const ugwd_nas_table *t);

// Null on failure (logged): the client, a request port or port 3799 could
// not be made. The configuration's name must not name an existing NAS.
ugwd_nas *ugwd_nas_create(ugwd_nas_table *t, const radius_nas_config *config);
// Opens or closes request ports to the new count and reconfigures the
// client; on failure the client's configuration and the ports are as they
// were. The configuration must carry the NAS's own name (EINVAL otherwise).
int ugwd_nas_modify(ugwd_nas *nas, const radius_nas_config *config,
                    const radiusAuthClientServerExtTable *auth,
                    const radiusAccClientServerExtTable *acct);
// Takes the NAS from every service and its key cache first, and deletes the
// sessions of its flows: nothing keeps a pointer to it afterwards. Closes
// port 3799 with the last NAS.
void ugwd_nas_destroy(ugwd_nas *nas);
inline void ugwd_nas_free(ugwd_nas *nas)
{
    if (nas) ugwd_nas_destroy(nas);
}
inline radius_client *ugwd_nas_get_client(const ugwd_nas *nas)
{
    return nas->client;
}
inline uint32_t ugwd_nas_port_count(const ugwd_nas *nas)
{
    return array_length(&nas->ports);
}

int ugwd_nas_add_filter(ugwd_nas *nas, const char *name, const filter_rule *rules, uint32_t count);
void ugwd_nas_remove_filter(ugwd_nas *nas, const char *name);
int ugwd_nas_get_filter(ugwd_nas *nas, const char *name, filter_rule *rules, uint32_t n);
int ugwd_nas_list_filters(ugwd_nas *nas, const char **names, uint32_t n);

// Scheduler read callbacks: a NAS's request port (user: the NAS) and the
// shared dynamic-authorization port (user: the table).
void ugwd_radius_recv_port_cb(void *nas, int fd);
void ugwd_radius_recv_listen_cb(void *table, int fd);
// Sends one unfragmented datagram to the destination in its IPv4-mapped form.
ssize_t ugwd_radius_sendmsg(int fd, const packet *msg, const sockaddr *to);

// The client's send callback: port 0 or more is an index into the NAS's
// request ports (EBADF, logged, when beyond them), -1 the shared port.
int ugwd_nas_send(ugwd_nas *nas, packet *msg, const sockaddr *to, int port);

struct ugwd_mib_access;
struct ugwd_service;

// Access queries of the management commands. realm and mac may be null.
// The first max accesses (sessions, then cached authorizations) of the NAS,
// or of one realm, into records; the number there are.
uint32_t ugwd_nas_dump_accesses(ugwd_nas *nas, const uint8_t *realm, ugwd_mib_access *records,
                                uint32_t max);
// The station's session on the service's NAS, else its cached authorization
// in the service's realm: the record (when given) and at most max rules; the
// rule count, or -1 (ENOENT) when the service has no NAS or the station no access.
int ugwd_nas_get_access(ugwd_service *s, const uint8_t mac[6], ugwd_mib_access *record,
                        filter_rule *rules, uint32_t max);
// Revokes cached authorizations: of the station in the realm, of the realm,
// of the station, or all.
void ugwd_nas_revoke_access(ugwd_nas *nas, const uint8_t *realm, const uint8_t *mac);

// The RADIUS session of a flow. Every request of the session carries what
// the station is: for an 802.11 flow (vap given) its port type, BSSID and
// SSID, radio band, suites and mobility domain; for an Ethernet flow its
// tunnel. rsna is the station's record (null for an Ethernet flow); a
// negative band is unknown and not sent. 0, or -1 with errno (EEXIST when
// the station already has a session on this NAS).
int ugwd_nas_create_session(ugwd_nas *nas, ugwd_flow *f, const dot11_auth_config *vap,
                            dot11_rsna *rsna, int band);
// Ends the flow's session, its accounting with the flow's reason (an IEEE
// 802.11 reason code), and clears the flow's pointer. Nothing without one.
void ugwd_nas_delete_session(ugwd_flow *f, uint16_t reason);
// The same for a flow that is going away: the session's callbacks no
// longer reach it.
void ugwd_nas_forget_session(ugwd_flow *f, uint16_t reason);
// Traffic deltas of the flow for its session's accounting and volume limits.
void ugwd_nas_session_update(ugwd_flow *f, uint32_t packets_up, uint32_t packets_down,
                             uint64_t octets_up, uint64_t octets_down);
// The flow's addresses for its session: the first leased IPv4 address and
// up to 8 IPv6 addresses that are not link-local.
void ugwd_nas_session_set_addrs(ugwd_flow *f);

// What a flow's session leaves the station: its rates and, per direction,
// the volume limit less what was used (0 where no limit is set or nothing
// is left). All 0 without a session.
struct ugwd_nas_quota {
    uint32_t bandwidth_up, bandwidth_down;
    uint32_t remaining_up, remaining_down;
};
void ugwd_nas_session_quota(const ugwd_flow *f, ugwd_nas_quota *q);

// The NAS whose dynamic-authorization client rows hold the address, when
// exactly one does; null otherwise.
ugwd_nas *ugwd_nas_lookup_das_client(ugwd_nas_table *t, const sockaddr *source);
