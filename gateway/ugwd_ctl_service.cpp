// The control module's services: their ports in the data planes, stopping
// and deleting them, their management commands and events.
//
// Data-plane ports are counted per port id across services: two services on
// one interface share its port, which enters the data planes with the first
// and leaves them with the last.
#include <cerrno>
#include <cstring>

#include "common/crypto/secure.h"
#include "common/log.h"
#include "common/mempool.h"
#include "common/schedule.h"
#include "dot11/dot11_r0kh.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_nas.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "gateway/ugwd_table.h"

namespace
{

// Byte offsets and sizes within the reply buffers the management commands fill. SERVICE_REPLY,
// VAP_REPLY and TUNNEL_REPLY are whole reply sizes; the others are offsets of the sections written
// into them. The static_asserts below tie the last sections to the sizes of the structs copied
// there, so a struct that changes size breaks the build instead of overrunning a buffer.
enum : size_t {
    SERVICE_REPLY = 1300,
    REPLY_MIB = 8,
    REPLY_CONFIG = 776,
    REPLY_PARAMS = 1056,
    REPLY_COUNTERS = 1184,
    REPLY_STATS = 1236,
    VAP_REPLY = 544,
    VAP_CONFIG = 136,
    VAP_STATS = 416,
    TUNNEL_REPLY = 128,
    RENAME_NEW = 24,
    PORT_RECORD_FLAG = 96,
};
// Example: the counters start at REPLY_COUNTERS, 1184, and run up to REPLY_STATS, 1236; the
// diagnostics that follow must end exactly at 1300, the size of a service reply.
static_assert(REPLY_COUNTERS + sizeof(dot1xAuthStats) == REPLY_STATS &&
              REPLY_STATS + sizeof(dot1xAuthDiag) == SERVICE_REPLY);
static_assert(VAP_STATS + 128 == VAP_REPLY);

constexpr uint8_t zero_uuid[16] = {};

// Add and rename refuse an all-zero service id; a dump request uses one to select every object.
bool is_zero_uuid(const uint8_t *u)
{
    return memcmp(u, zero_uuid, 16) == 0;
}

// Linear search of the port reference array, which holds at most one entry per id because
// ugwd_ctl_add_ports pushes only ids without one. The pointer lies inside the array's buffer and
// is good only until the array next changes; ugwd_ctl_remove_ports moves the last entry into a
// freed slot.
ugwd_port_ref *find_ref(const ugwd_ctl *ctl, uint32_t id)
{
    auto *refs = static_cast<ugwd_port_ref *>(ctl->port_refs._buffer);
    for (size_t i = 0; i < ctl->port_refs._count; i++)
        if (refs[i].id == id) return &refs[i];
    return nullptr;
}

// Builds a port record holding the id and a flag byte at PORT_RECORD_FLAG, and hands it to one
// process's data plane. Callers treat a return of zero as success.
int proc_add_port(ugwd_proc *proc, uint32_t id)
{
    frl_port port = {};
    frl_store32(port.b, id);
    port.b[PORT_RECORD_FLAG] = 0x60;
    return frlc_add_port(proc->fernrelay, &port);
}

// Removes the port from each process in list order, stopping before until; a null until reaches
// every process. ugwd_ctl_add_ports passes the process that failed, so only the processes that
// already took the port are undone.
void procs_remove_port(ugwd_ctl *ctl, uint32_t id, ugwd_proc *until)
{
    for (ugwd_proc *p : list_records<&ugwd_proc::link>(&ctl->procs)) {
        if (p == until) break;
        frlc_remove_port(p->fernrelay, id, nullptr);
    }
}

// The new physical ports of one list: ids not counted yet, each once.
bool counted_earlier(const uint32_t *ids, uint32_t i)
{
    // Quadratic in the list length; the service commands keep that length within UGWD_SERVICE_IFS.
    for (uint32_t j = 0; j < i; j++)
        if (ids[j] == ids[i]) return true;
    return false;
}

// params adds the VAP parameter block. Without secrets, the PSK is cleared in a local copy of the
// configuration, so the service's own configuration keeps it. The 802.1X sections are written only
// when the service has a key cache; otherwise they stay as ugwd_ctl_msg_init left them.
void fill_service_reply(const ugwd_service *s, uint8_t *msg, uint32_t type, bool params,
                        bool secrets)
{
    ugwd_ctl_msg_init(msg, type);
    memcpy(msg + REPLY_MIB, &s->mib, sizeof(s->mib));
    dot11_auth_config config = s->config;
    if (!secrets) dot11_config_clear_psk(&config);
    memcpy(msg + REPLY_CONFIG, &config, sizeof(config));
    if (params) memcpy(msg + REPLY_PARAMS, s->vap_params, sizeof(s->vap_params));
    // The 802.1X counters of the service's ports, kept by its key cache.
    if (s->cache) {
        memcpy(msg + REPLY_COUNTERS, dot11_cache_dot1x_stats(s->cache), sizeof(dot1xAuthStats));
        memcpy(msg + REPLY_STATS, dot11_cache_dot1x_diag(s->cache), sizeof(dot1xAuthDiag));
    }
    // The local copy still holds the PSK when secrets is set, so it is wiped before the function
    // returns.
    secure_wipe(&config, sizeof(config));
}

// stats: the VAP's 802.11 statistics as its process reported them, or null
// (zero) when it was not asked.
void fill_vap_reply(const ugwd_vap *vap, uint8_t *msg, uint32_t type, bool secrets,
                    const frl_vap *stats)
{
    // The same shape as a service reply, with VAP offsets. The statistics section is written only
    // when stats is given.
    ugwd_ctl_msg_init(msg, type);
    memcpy(msg + REPLY_MIB, &vap->mib, sizeof(vap->mib));
    dot11_auth_config config = vap->auth.config;
    if (!secrets) dot11_config_clear_psk(&config);
    memcpy(msg + VAP_CONFIG, &config, sizeof(config));
    if (stats) memcpy(msg + VAP_STATS, stats->b, sizeof(stats->b));
    secure_wipe(&config, sizeof(config));
}
static_assert(VAP_STATS + sizeof(frl_vap) == VAP_REPLY);

void fill_tunnel_reply(const ugwd_tunnel *tn, uint8_t *msg, uint32_t type)
{
    ugwd_ctl_msg_init(msg, type);
    memcpy(msg + REPLY_MIB, &tn->mib, sizeof(tn->mib));
}

// The request's configuration, copied out of the message before the reply
// is written over it.
void read_conf(ugwd_service_conf *conf, const uint8_t *msg)
{
    // The NAS identifier is forced to end in a NUL so nas_of and the lookup can treat it as a C
    // string, even when the sender filled the whole field.
    memcpy(conf, msg + CTL_MSG_PAYLOAD, sizeof(*conf));
    conf->mib.ulmexRadiusNASIdentifier[sizeof(conf->mib.ulmexRadiusNASIdentifier) - 1] = '\0';
}

uint32_t if_count(const ugwd_service_conf &conf)
{
    return conf.mib.ulmexServiceIfCount;
}

// Compares the counts first, then the index arrays. The length is capped at UGWD_SERVICE_IFS so an
// oversized count cannot read past the arrays. Example: two ports on each side compare 8 bytes.
bool same_ports(const ugwd_service *s, const ugwd_service_conf &conf)
{
    uint32_t n = s->mib.ulmexServiceIfCount;
    if (n != if_count(conf)) return false;
    return memcmp(s->mib.ulmexServiceIfIndices, conf.mib.ulmexServiceIfIndices,
                  4u * (n < UGWD_SERVICE_IFS ? n : UGWD_SERVICE_IFS)) == 0;
}

// An empty identifier succeeds with *nas null, meaning the service has no NAS. A name that is
// given but unknown returns -1 with ENOENT.
int nas_of(ugwd_ctl *ctl, const ugwd_service_conf &conf, ugwd_nas **nas)
{
    *nas = nullptr;
    const char *name = conf.mib.ulmexRadiusNASIdentifier;
    if (!name[0]) return 0;
    *nas = ugwd_nas_lookup(ctl->nas, name);
    if (!*nas) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int reinsert(ugwd_ctl *ctl, ugwd_service *s)
{
    // Logs a failure but leaves errno as the insert set it, so callers can pass it on.
    int r = ugwd_table_insert_service(ctl->table, s);
    if (r < 0)
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Failed to index service [%zd]: %s", s->index,
             strerror(errno));
    return r;
}

void remove_service_leases(ugwd_ctl *ctl, const uint8_t uuid[16])
{
    // Uses the safe iterators because each matching lease is unlinked and released during the
    // walk. Each IPv4 and IPv6 lease of the uuid is dropped, removed from the table, unlinked and
    // returned to its pool.
    for (ugwd_lease *l : list_records_safe<&ugwd_lease::link>(&ctl->leases)) {
        if (memcmp(l->rec.uuid, uuid, 16)) continue;
        ugwd_table_drop_lease(ctl->table, l);
        ugwd_table_remove_lease(ctl->table, l);
        list_remove(&l->link);
        mempool_release(ctl->pools[UGWD_POOL_LEASE], l);
    }
    for (ugwd_lease6 *l : list_records_safe<&ugwd_lease6::link>(&ctl->leases6)) {
        if (memcmp(l->rec.uuid, uuid, 16)) continue;
        ugwd_table_drop_lease6(ctl->table, l);
        ugwd_table_remove_lease6(ctl->table, l);
        list_remove(&l->link);
        mempool_release(ctl->pools[UGWD_POOL_LEASE6], l);
    }
}

} // namespace

uint32_t ugwd_ctl_port_refs(const ugwd_ctl *ctl, uint32_t id)
{
    const ugwd_port_ref *r = find_ref(ctl, id);
    return r ? r->count : 0;
}

// The ids may repeat and may already be counted for other services. In the first phase, each id
// new to the gateway is added once to every process. The counts rise only when all the adds
// succeed, so a failure leaves the counts unchanged. Example: ids {5,5,7}, with 7 already counted:
// 5 is added to the processes once, then 5 gets the count 2 and 7 its old count plus one.
int ugwd_ctl_add_ports(ugwd_ctl *ctl, const uint32_t *ids, uint32_t count)
{
    // Room for every new id first, so that counting cannot fail half-way.
    if (count == 0) return 0;
    // count is an upper bound on new entries, since each id is pushed at most once.
    if (array_grow(&ctl->port_refs, ctl->port_refs._count + count) < 0) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Memory allocation failed");
        return -1;
    }
    uint32_t added = 0;
    for (; added < count; added++) {
        uint32_t id = ids[added];
        if (find_ref(ctl, id) || counted_earlier(ids, added)) continue;
        for (ugwd_proc *p : list_records<&ugwd_proc::link>(&ctl->procs)) {
            if (proc_add_port(p, id) == 0) continue;
            int err = errno;
            // On failure, the failing id leaves the processes before p. Then each new id from
            // earlier iterations leaves every process. The errno of the failed add survives the
            // cleanup.
            procs_remove_port(ctl, id, p);
            for (uint32_t j = 0; j < added; j++)
                if (!find_ref(ctl, ids[j]) && !counted_earlier(ids, j))
                    procs_remove_port(ctl, ids[j], nullptr);
            errno = err;
            return -1;
        }
    }
    // The second phase cannot fail: the array already has room for every push.
    for (uint32_t i = 0; i < count; i++) {
        if (ugwd_port_ref *r = find_ref(ctl, ids[i])) {
            r->count++;
        } else {
            *array_push<ugwd_port_ref>(&ctl->port_refs) = {ids[i], 1};
        }
    }
    return 0;
}

void ugwd_ctl_remove_ports(ugwd_ctl *ctl, const uint32_t *ids, uint32_t count)
{
    // Ids that are not counted are skipped. When a count reaches zero, the port leaves every
    // process and its entry is replaced by the last one. Order is not kept, so the entry is found
    // again on each iteration.
    for (uint32_t i = 0; i < count; i++) {
        ugwd_port_ref *r = find_ref(ctl, ids[i]);
        if (!r) continue;
        if (--r->count) continue;
        procs_remove_port(ctl, ids[i], nullptr);
        auto *refs = static_cast<ugwd_port_ref *>(ctl->port_refs._buffer);
        size_t at = static_cast<size_t>(r - refs);
        refs[at] = refs[ctl->port_refs._count - 1];
        array_truncate(&ctl->port_refs, ctl->port_refs._count - 1);
    }
}

int ugwd_ctl_notify_service(ugwd_service *s, uint32_t type)
{
    // Events carry neither the VAP parameter block nor the PSK.
    uint8_t msg[SERVICE_REPLY];
    fill_service_reply(s, msg, type, false, false);
    return ugwd_ctl_publish(s->ctl, msg, sizeof(msg));
}

int ugwd_ctl_notify_vap(ugwd_vap *vap, uint32_t type)
{
    uint8_t msg[VAP_REPLY];
    fill_vap_reply(vap, msg, type, false, nullptr);
    return ugwd_ctl_publish(vap->service->ctl, msg, sizeof(msg));
}

int ugwd_ctl_notify_tunnel(ugwd_tunnel *tn, uint32_t type)
{
    uint8_t msg[TUNNEL_REPLY];
    fill_tunnel_reply(tn, msg, type);
    return ugwd_ctl_publish(tn->service->ctl, msg, sizeof(msg));
}

void ugwd_ctl_service_changed(ugwd_service *s)
{
    // Publishes the service as new, then cancels and schedules its inform timer again with 0, so
    // only one timer is pending afterwards.
    ugwd_ctl_notify_service(s, CTL_NEW_SERVICE);
    schedule_cancel(s->ctl->sched, &s->inform_timer);
    schedule_timer(s->ctl->sched, &s->inform_timer, 0, ugwd_ctl_service_inform_timer_cb);
}

void ugwd_ctl_stop_service(ugwd_service *s)
{
    // The order: unbind the flows, publish the delete event, cancel pending requests and the
    // inform timer, move the service to the back of register_queue, then clear started. Only a
    // service that was started sends an unregister request, and that request has no completion
    // callback.
    ugwd_ctl *ctl = s->ctl;
    ugwd_ctl_unbind_flows_by_uuid(ctl, s->uuid);
    ugwd_ctl_notify_service(s, CTL_DELETE_SERVICE);
    ulmex_cancel(&ctl->link, &s->pending);
    schedule_cancel(ctl->sched, &s->inform_timer);
    list_remove(&s->queue);
    list_append(&ctl->register_queue, &s->queue);
    bool started = s->started;
    s->started = false;
    // Only a controller that registered the service has anything to forget;
    // without a running link the request is refused and counted there.
    if (!started) return;
    ulmex_message msg;
    msg.request = true;
    msg.pdu = ulmex_make_pdu<ULMEX_SERVICE_UNREGISTER>(
        ulmex_service_unregister{ulmex_bytes(s->uuid, 16), s->session_id});
    if (log_enabled(LOG_COMP_ULMEX, ULOG_DUMP)) ugwd_ctl_print_message(ctl, msg);
    ulmex_request(&ctl->link, msg.pdu, nullptr, nullptr);
}

void ugwd_ctl_delete_service(ugwd_service *s)
{
    // Releases the leases and the port counts, then unlinks the service from its queue and the
    // table before ugwd_service_delete frees it.
    ugwd_ctl *ctl = s->ctl;
    // Its requests still pending name it as their user and list it.
    ulmex_cancel(&ctl->link, &s->pending);
    schedule_cancel(ctl->sched, &s->inform_timer);
    remove_service_leases(ctl, s->uuid);
    ugwd_ctl_remove_ports(ctl, s->mib.ulmexServiceIfIndices, s->mib.ulmexServiceIfCount);
    list_remove(&s->queue);
    ugwd_table_remove_service(ctl->table, s);
    ugwd_service_delete(s);
}

int ugwd_ctl_cmd_add_service(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // Returns a reply size, or -1 with errno set. A message shorter than a service reply gets the
    // required size back. With CTL_F_FORCE, an existing service is left as it is and described in
    // the reply. Errors: a zero id gives EINVAL, an existing service without force gives EEXIST,
    // and too many interfaces give EINVAL.
    if (size < SERVICE_REPLY) return SERVICE_REPLY;
    bool force = ctl_get32(msg, 4) & CTL_F_FORCE;
    ugwd_service_conf conf;
    read_conf(&conf, msg);
    if (is_zero_uuid(conf.mib.ulmexServiceId)) {
        errno = EINVAL;
        return -1;
    }
    ugwd_service *s = ugwd_table_get_service(ctl->table, conf.mib.ulmexServiceId);
    if (s && !force) {
        errno = EEXIST;
        return -1;
    }
    if (!s) {
        if (if_count(conf) > UGWD_SERVICE_IFS) {
            errno = EINVAL;
            return -1;
        }
        ugwd_nas *nas;
        // The ports are counted before the service is created; each later failure releases them
        // again and keeps the errno of the step that failed.
        if (ugwd_ctl_add_ports(ctl, conf.mib.ulmexServiceIfIndices, if_count(conf)) < 0) return -1;
        if (nas_of(ctl, conf, &nas) < 0 || !(s = ugwd_service_create(ctl, nas, &conf))) {
            int err = errno;
            ugwd_ctl_remove_ports(ctl, conf.mib.ulmexServiceIfIndices, if_count(conf));
            errno = err;
            return -1;
        }
        if (ugwd_table_insert_service(ctl->table, s) < 0) {
            int err = errno;
            ugwd_service_delete(s);
            ugwd_ctl_remove_ports(ctl, conf.mib.ulmexServiceIfIndices, if_count(conf));
            errno = err;
            return -1;
        }
        // A new service waits on register_queue.
        list_append(&ctl->register_queue, &s->queue);
    }
    // The reply is written over the request; read_conf has already copied the configuration out.
    fill_service_reply(s, msg, CTL_NEW_SERVICE, true, true);
    secure_wipe(&conf, sizeof(conf));
    return SERVICE_REPLY;
}

int ugwd_ctl_cmd_remove_service(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // With force, a missing service succeeds with a reply of 0 bytes. The service is stopped
    // before the busy check, so an EBUSY answer leaves it stopped and on register_queue.
    if (size < SERVICE_REPLY) return SERVICE_REPLY;
    bool force = ctl_get32(msg, 4) & CTL_F_FORCE;
    ugwd_service *s = ugwd_table_get_service(ctl->table, msg + CTL_MSG_PAYLOAD);
    if (!s) {
        if (force) return 0;
        errno = ENOENT;
        return -1;
    }
    ugwd_ctl_stop_service(s);
    if (s->mib.ulmexServiceActiveBSSIDs || s->mib.ulmexServiceActiveFlows) {
        errno = EBUSY;
        return -1;
    }
    // The reply is filled before deletion because it reads the service.
    fill_service_reply(s, msg, CTL_DELETE_SERVICE, true, true);
    ugwd_ctl_delete_service(s);
    return SERVICE_REPLY;
}

int ugwd_ctl_cmd_rename_service(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // The old id is at the payload start and the new one at RENAME_NEW. Errors: a zero new id
    // gives EINVAL, a taken new id EEXIST, a missing old id ENOENT, and remaining BSSIDs or flows
    // EBUSY.
    if (size < SERVICE_REPLY) return SERVICE_REPLY;
    uint8_t old_uuid[16], new_uuid[16];
    memcpy(old_uuid, msg + CTL_MSG_PAYLOAD, 16);
    memcpy(new_uuid, msg + RENAME_NEW, 16);
    if (is_zero_uuid(new_uuid)) {
        errno = EINVAL;
        return -1;
    }
    if (ugwd_table_get_service(ctl->table, new_uuid)) {
        errno = EEXIST;
        return -1;
    }
    ugwd_service *s = ugwd_table_get_service(ctl->table, old_uuid);
    if (!s) {
        errno = ENOENT;
        return -1;
    }
    // Tunnel flows exist without a controller: unbind them whether or not
    // the service was started.
    if (s->started)
        ugwd_ctl_stop_service(s);
    else
        ugwd_ctl_unbind_flows_by_uuid(ctl, s->uuid);
    if (s->mib.ulmexServiceActiveBSSIDs || s->mib.ulmexServiceActiveFlows) {
        errno = EBUSY;
        return -1;
    }
    // The service is indexed again under the new id by removing it, rewriting both copies of the
    // id and inserting it. If that insert fails, the old id is restored and inserted again, and
    // the first failure's errno is returned.
    ugwd_table_remove_service(ctl->table, s);
    memcpy(s->uuid, new_uuid, 16);
    memcpy(s->mib.ulmexServiceId, new_uuid, 16);
    if (reinsert(ctl, s) < 0) {
        int err = errno;
        memcpy(s->uuid, old_uuid, 16);
        memcpy(s->mib.ulmexServiceId, old_uuid, 16);
        reinsert(ctl, s);
        errno = err;
        return -1;
    }
    fill_service_reply(s, msg, CTL_NEW_SERVICE, true, true);
    return SERVICE_REPLY;
}

int ugwd_ctl_cmd_modify_service(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // A started service is stopped and taken out of the table during the change; each exit after
    // that inserts it again. The new port list is counted before configuring, and the old one is
    // released only on success, so a port in both lists never drops to zero. Example: old {1,2},
    // new {2,3}: after the add, 2 has two references; releasing the old list frees 1 and leaves 2
    // with one.
    if (size < SERVICE_REPLY) return SERVICE_REPLY;
    ugwd_service_conf conf;
    read_conf(&conf, msg);
    ugwd_service *s = ugwd_table_get_service(ctl->table, conf.mib.ulmexServiceId);
    if (!s) {
        errno = ENOENT;
        return -1;
    }
    if (if_count(conf) > UGWD_SERVICE_IFS) {
        errno = EINVAL;
        return -1;
    }
    if (s->started) ugwd_ctl_stop_service(s);
    ugwd_table_remove_service(ctl->table, s);

    // Compared and saved before ugwd_service_configure rewrites s->mib.
    bool ports_changed = !same_ports(s, conf);
    uint32_t old_ports[UGWD_SERVICE_IFS];
    uint32_t old_count = s->mib.ulmexServiceIfCount;
    memcpy(old_ports, s->mib.ulmexServiceIfIndices, sizeof(old_ports));
    if (ports_changed &&
        ugwd_ctl_add_ports(ctl, conf.mib.ulmexServiceIfIndices, if_count(conf)) < 0) {
        int err = errno;
        reinsert(ctl, s);
        errno = err;
        return -1;
    }
    ugwd_nas *nas = nullptr;
    int err = 0;
    // Any NAS failure is reported as ENOENT and any configure failure as EINVAL, whatever errno
    // those calls left.
    if (nas_of(ctl, conf, &nas) < 0)
        err = ENOENT;
    else if (ugwd_service_configure(s, nas, &conf) < 0)
        err = EINVAL;
    secure_wipe(&conf, sizeof(conf));
    if (err) {
        if (ports_changed)
            ugwd_ctl_remove_ports(ctl, conf.mib.ulmexServiceIfIndices, if_count(conf));
        reinsert(ctl, s);
        errno = err;
        return -1;
    }
    if (ports_changed) ugwd_ctl_remove_ports(ctl, old_ports, old_count);
    reinsert(ctl, s);
    fill_service_reply(s, msg, CTL_NEW_SERVICE, true, true);
    return SERVICE_REPLY;
}

namespace
{

int get_service(ugwd_ctl *ctl, uint8_t *msg, size_t size, bool secrets)
{
    // secrets chooses whether the reply carries the PSK: the plain command includes it, the _ro
    // variant does not.
    if (size < SERVICE_REPLY) return SERVICE_REPLY;
    ugwd_service *s = ugwd_table_get_service(ctl->table, msg + CTL_MSG_PAYLOAD);
    if (!s) {
        errno = ENOENT;
        return -1;
    }
    fill_service_reply(s, msg, CTL_NEW_SERVICE, true, secrets);
    return SERVICE_REPLY;
}

} // namespace

int ugwd_ctl_cmd_get_service(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    return get_service(ctl, msg, size, true);
}

int ugwd_ctl_cmd_get_service_ro(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    return get_service(ctl, msg, size, false);
}

int ugwd_ctl_cmd_dump_services(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // Needs room for a list header plus CTL_REC_SERVICE bytes of each service's mib; if the buffer
    // is too small, the needed size is returned. Records come from register_queue first, then
    // services_registered, then services_enabled. i counts the records written; it goes into the
    // header at offset 8 and sets the returned size.
    uint32_t n = ugwd_table_count_services(ctl->table);
    size_t need = sizeof(ctl_list_ext) + size_t{n} * CTL_REC_SERVICE;
    if (need > size) return static_cast<int>(need);
    ugwd_ctl_msg_init(msg, CTL_SERVICES);
    uint32_t i = 0;
    for (ugwd_service *s : list_records<&ugwd_service::queue>(&ctl->register_queue))
        memcpy(msg + sizeof(ctl_list_ext) + size_t{i++} * CTL_REC_SERVICE, &s->mib,
               CTL_REC_SERVICE);
    for (list_link *head : {&ctl->services_registered, &ctl->services_enabled})
        for (ugwd_service *s : list_records<&ugwd_service::queue>(head))
            if (i < n)
                memcpy(msg + sizeof(ctl_list_ext) + size_t{i++} * CTL_REC_SERVICE, &s->mib,
                       CTL_REC_SERVICE);
    ctl_put32(msg, 8, i);
    return static_cast<int>(sizeof(ctl_list_ext) + size_t{i} * CTL_REC_SERVICE);
}

namespace
{

int get_vap(ugwd_ctl *ctl, uint8_t *msg, size_t size, bool secrets)
{
    // The VAP is found by the uuid at offset 8 and the BSSID at offset 24. For a VAP bound to a
    // process, statistics come from the data plane, and its flows and the VAP itself are refreshed
    // before the reply; an unbound VAP replies without statistics. A failed flow update returns -1
    // with the errno it left.
    if (size < VAP_REPLY) return VAP_REPLY;
    ugwd_vap *vap = ugwd_table_get_vap_by_uuid_bssid(ctl->table, msg + 8, msg + 24);
    if (!vap) {
        errno = ENOENT;
        return -1;
    }
    frl_vap stats;
    bool bound = vap->bind.proc != nullptr;
    if (bound) {
        if (frlc_get_vap_stats(vap->bind.proc->fernrelay, vap->bind.service_node, &stats) < 0) {
            errno = EIO;
            return -1;
        }
        for (ugwd_flow *f : list_records<&ugwd_flow::link>(&ctl->flows))
            if (f->vap == vap && ugwd_ctl_update_flow(f, nullptr) < 0) return -1;
        if (ugwd_ctl_update_vap(vap, nullptr) < 0) {
            errno = EIO;
            return -1;
        }
    }
    fill_vap_reply(vap, msg, CTL_NEW_VAP, secrets, bound ? &stats : nullptr);
    return VAP_REPLY;
}

// The records of one service's objects, or of all of them, in creation order.
template <class T, auto Link, class Mib>
int dump_objects(list_link *head, uint8_t *msg, size_t size, uint32_t type)
{
    // A zero uuid selects every object. The first pass counts the matches so the size can be
    // checked before anything is written; the second copies each match's mib in list order.
    // Example: three matching VAPs need the header plus three times sizeof(ugwd_vap_mib).
    uint8_t uuid[16];
    memcpy(uuid, msg + CTL_MSG_PAYLOAD, 16);
    bool all = is_zero_uuid(uuid);
    uint32_t n = 0;
    for (T *o : list_records<Link>(head))
        n += all || memcmp(o->uuid, uuid, 16) == 0;
    size_t need = sizeof(ctl_list_ext) + size_t{n} * sizeof(Mib);
    if (need > size) return static_cast<int>(need);
    ugwd_ctl_msg_init(msg, type);
    ctl_put32(msg, 8, n);
    uint32_t i = 0;
    for (T *o : list_records<Link>(head))
        if (all || memcmp(o->uuid, uuid, 16) == 0)
            memcpy(msg + sizeof(ctl_list_ext) + size_t{i++} * sizeof(Mib), &o->mib, sizeof(Mib));
    return static_cast<int>(need);
}

} // namespace

int ugwd_ctl_cmd_get_vap(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    return get_vap(ctl, msg, size, true);
}

int ugwd_ctl_cmd_get_vap_ro(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    return get_vap(ctl, msg, size, false);
}

int ugwd_ctl_cmd_dump_vaps(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    return dump_objects<ugwd_vap, &ugwd_vap::link, ugwd_vap_mib>(&ctl->vaps, msg, size, CTL_VAPS);
}

int ugwd_ctl_cmd_get_tunnel(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // The peer address is copied from offset 24 into a zeroed sockaddr, and the tunnel is found by
    // uuid and peer. For a bound tunnel, its flows are refreshed with the safe iterator, then the
    // tunnel is looked up again by the saved uuid before it is itself refreshed.
    if (size < TUNNEL_REPLY) return TUNNEL_REPLY;
    ugwd_sockaddr peer = {};
    memcpy(&peer, msg + 24, sizeof(peer));
    ugwd_tunnel *tn = ugwd_table_get_tunnel_by_addr(ctl->table, msg + CTL_MSG_PAYLOAD, &peer.sa);
    if (!tn) {
        errno = ENOENT;
        return -1;
    }
    if (tn->bind.proc) {
        uint8_t uuid[16];
        memcpy(uuid, msg + CTL_MSG_PAYLOAD, sizeof(uuid));
        for (ugwd_flow *f : list_records_safe<&ugwd_flow::link>(&ctl->flows))
            if (f->tunnel == tn && ugwd_ctl_update_flow(f, nullptr) < 0) return -1;
        // A refresh may end a station's service, and the tunnel with its last flow.
        tn = ugwd_table_get_tunnel_by_addr(ctl->table, uuid, &peer.sa);
        if (!tn) {
            errno = ENOENT;
            return -1;
        }
        if (tn->bind.proc && ugwd_ctl_update_tunnel(tn, nullptr) < 0) return -1;
    }
    fill_tunnel_reply(tn, msg, CTL_NEW_TUNNEL);
    return TUNNEL_REPLY;
}

int ugwd_ctl_cmd_dump_tunnels(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    return dump_objects<ugwd_tunnel, &ugwd_tunnel::link, ugwd_tunnel_mib>(&ctl->tunnels, msg, size,
                                                                          CTL_TUNNELS);
}

void ugwd_ctl_clear_service_pmksas(ugwd_ctl *ctl, const uint8_t *uuid, const uint8_t *mac)
{
    // A service id that matches no service is ignored.
    if (ugwd_service *s = ugwd_table_get_service(ctl->table, uuid)) ugwd_service_clear_pmksas(s, mac);
}
