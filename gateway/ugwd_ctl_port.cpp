// Data-plane ports (the interfaces tunnels arrive on), the tunnel sockets on
// them, their management commands, and the gateway's reaction to interface
// and address events.
//
// A port's address in use is read from its interface and never waited for:
// an address still in duplicate-address detection is absent until the kernel
// reports it, and that report re-selects the port's address.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <new>

#include "common/log.h"
#include "common/netlink.h"
#include "common/sockaddr.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "gateway/ugwd_stash.h"
#include "gateway/ugwd_table.h"

namespace
{

// Each reply is an 8-byte header followed by one record, and it overwrites the request in place. A
// buffer shorter than the reply gets this size back with nothing written. The KEY_ values are the
// request offsets of the interface index, the transport and the UDP port.
enum : size_t {
    PORT_REPLY = 8 + sizeof(ugwd_port_mib),
    SOCKET_REPLY = 8 + sizeof(ugwd_socket_mib),
    KEY_IFINDEX = 8,
    KEY_PROTO = 12,
    KEY_UDP_PORT = 16,
    // The data plane's socket record: the address first, then the transport.
    FRL_SOCKET_PROTO = 32,
};

// GRE is IP protocol 47. A GRE socket passes 47 in the port field of its addresses when it talks
// to the data planes, and stores 0 there in its own record.
enum : uint16_t { GRE_PROTO = 47 };

// An address whose bytes all match this array counts as no address. That covers the 4-byte IPv4
// compares as well as the 16-byte IPv6 ones.
constexpr uint8_t zero16[16] = {};

// memcpy reads a field that may be unaligned in the message. The bytes are returned without byte
// swapping, so the value compares directly against ulmexSockConfig.
uint16_t get16(const uint8_t *msg, size_t offset)
{
    uint16_t v;
    memcpy(&v, msg + offset, sizeof(v));
    return v;
}

// The force flag lives in the status word at offset 4. Its result is the flag bit itself and is
// used only as a truth value.
uint32_t force_of(const uint8_t *msg)
{
    return ctl_get32(msg, 4) & CTL_F_FORCE;
}

// The caller must already have checked that the buffer holds PORT_REPLY bytes. The reply is
// written over the request.
void port_reply(const ugwd_port *p, uint8_t *msg, uint32_t type)
{
    ugwd_ctl_msg_init(msg, type);
    memcpy(msg + 8, &p->mib, sizeof(p->mib));
}

void socket_reply(const ugwd_socket *s, uint8_t *msg, uint32_t type)
{
    ugwd_ctl_msg_init(msg, type);
    memcpy(msg + 8, &s->mib, sizeof(s->mib));
}

// This walks the queued, registered and enabled lists with the list_records_safe iterator, so the
// current service may be unlinked while it is notified.
void every_service_changed(ugwd_ctl *ctl)
{
    for (list_link *head :
         {&ctl->register_queue, &ctl->services_registered, &ctl->services_enabled})
        for (ugwd_service *s : list_records_safe<&ugwd_service::queue>(head))
            ugwd_ctl_service_changed(s);
}

// This undoes proc_add_addr. It removes the address from each data plane in list order, stopping
// before until, and nullptr means every data plane. If the third data plane refused the address,
// only the first two are asked to remove it.
void proc_remove_addr(ugwd_ctl *ctl, const sockaddr *sa, ugwd_proc *until)
{
    for (ugwd_proc *p : list_records<&ugwd_proc::link>(&ctl->procs)) {
        if (p == until) break;
        frlc_remove_socket(p->fernrelay, sa, nullptr);
    }
}

// Each data plane gets a frl_socket holding the raw sockaddr bytes, with the transport at offset
// 32. The walk stops at the first refusal and stores that data plane in *failed. The caller reads
// errno straight after and rolls back through proc_remove_addr.
int proc_add_addr(ugwd_ctl *ctl, const sockaddr *sa, uint32_t proto, ugwd_proc **failed)
{
    for (ugwd_proc *p : list_records<&ugwd_proc::link>(&ctl->procs)) {
        frl_socket rec = {};
        memcpy(rec.b, sa, sockaddr_len(sa));
        frl_store32(rec.b + FRL_SOCKET_PROTO, proto);
        if (frlc_add_socket(p->fernrelay, &rec) < 0) {
            *failed = p;
            return -1;
        }
    }
    return 0;
}

// A larger grade is a better address for a port.
int grade4(const uint8_t *a)
{
    if (a[0] == 127) return 0;
    if (a[0] == 169 && a[1] == 254) return 1;
    if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168))
        return 2;
    return 3;
}

int grade6(const uint8_t *a)
{
    static constexpr uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The unspecified address :: and loopback ::1 grade 0, and fe80::/10 grades 1. A first byte of
    // 0xfc or above that is not link-local grades 2. So fd12::1 grades 2, and 2001:db8::1 grades
    // 3.
    if (!memcmp(a, zero16, 16) || !memcmp(a, loopback, 16)) return 0;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return 1;
    if (a[0] >= 0xfc) return 2;
    return 3;
}

const char *addr_text(const netlink_event &e, char *buf, size_t size)
{
    // Any family other than AF_INET6 is formatted as IPv4. The GNU ?: operator substitutes "?"
    // when inet_ntop fails.
    return inet_ntop(e.family == AF_INET6 ? AF_INET6 : AF_INET, e.addr, buf,
                     static_cast<socklen_t>(size))
               ?: "?";
}

void reconfigure(ugwd_ctl *ctl, ugwd_port *p, const netlink_event &e, const char *how)
{
    char a[INET6_ADDRSTRLEN];
    ulog(LOG_COMP_ALL, ULOG_DEBUG,
         "Reconfiguring data plane port on interface %s because the address %s was %s", p->name,
         addr_text(e, a, sizeof(a)), how);
    // Null configs keep the configured addresses and only reread the interface, which may change
    // the address in use and rebind the port's sockets.
    ugwd_ctl_modify_port(ctl, p, nullptr, nullptr);
}

void on_event(ugwd_ctl *ctl, const netlink_event &e)
{
    // The walk tolerates a port being unlinked during the call.
    if (e.type == NETLINK_EVENT_RESYNC) {
        // Events were lost: read every port's addresses afresh.
        for (ugwd_port *p : list_records_safe<&ugwd_port::link>(&ctl->ports))
            ugwd_ctl_modify_port(ctl, p, nullptr, nullptr);
        return;
    }
    if (e.type == RTM_DELLINK) {
        // The name is copied at most IF_NAMESIZE bytes, and the zeroed extra byte keeps it
        // terminated.
        char name[IF_NAMESIZE + 1] = {};
        memcpy(name, e.name, sizeof(e.name) < IF_NAMESIZE ? sizeof(e.name) : IF_NAMESIZE);
        // The lookup is repeated after each deletion, so the loop ends only once no service device
        // is left on the index. Services go before the port, whose deletion unbinds flows and
        // sockets.
        while (ugwd_service_dev *dev = ugwd_table_get_service_dev(ctl->table, e.ifindex)) {
            ugwd_service *s = dev->service;
            char u[37];
            ulog(LOG_COMP_ALL, ULOG_DEBUG, "Removing service %s because interface %s was removed",
                 ugwd_uuid_format(s->uuid, u), name);
            ugwd_ctl_stop_service(s);
            ugwd_ctl_delete_service(s);
        }
        if (ugwd_port *p = ugwd_ctl_find_port(ctl, e.ifindex)) {
            ulog(LOG_COMP_ALL, ULOG_DEBUG, "Removing port %s because the interface was removed",
                 p->name);
            ugwd_ctl_delete_port(ctl, p);
        }
        return;
    }
    // Address events matter only for interfaces that are ports.
    ugwd_port *p = ugwd_ctl_find_port(ctl, e.ifindex);
    if (!p) return;
    if (e.type == RTM_NEWADDR) {
        if (e.family == AF_INET) {
            // A port with IPv4 enabled holds an IPv4 address in use.
            if (!memcmp(p->mib.ulmexPortInet, zero16, 4) &&
                !memcmp(p->mib.ulmexPortConfig, zero16, 4) && !memcmp(p->inet4, zero16, 4)) {
                if (grade4(e.addr) == 0) return;
            } else if (e.addr[0] == 127 || grade4(e.addr) <= grade4(p->mib.ulmexPortInet)) {
                return;
            }
            reconfigure(ctl, p, e, "added");
        } else if (e.family == AF_INET6) {
            bool none = !memcmp(p->mib.ulmexPortInet6, zero16, 16);
            // A port with no IPv6 address in use takes any address that grades above 0. Otherwise
            // the new one must grade higher. If fe80::1 (grade 1) is in use, 2001:db8::1 (grade 3)
            // triggers a reconfigure.
            if (!none && grade6(e.addr) <= grade6(p->mib.ulmexPortInet6)) return;
            if (grade6(e.addr) == 0) return;
            reconfigure(ctl, p, e, "added");
        }
    } else if (e.type == RTM_DELADDR) {
        // Only the removal of the address currently in use reselects. A removed all-zero address
        // never matches, even when the port has none in use.
        if ((e.family == AF_INET && !memcmp(e.addr, p->mib.ulmexPortInet, 4) &&
             memcmp(e.addr, zero16, 4)) ||
            (e.family == AF_INET6 && !memcmp(e.addr, p->mib.ulmexPortInet6, 16) &&
             memcmp(e.addr, zero16, 16)))
            reconfigure(ctl, p, e, "removed");
    }
}

} // namespace

ugwd_port *ugwd_ctl_find_port(ugwd_ctl *ctl, uint32_t ifindex)
{
    // This is a linear search by interface index that returns the first match, or nullptr.
    for (ugwd_port *p : list_records<&ugwd_port::link>(&ctl->ports))
        if (p->mib.ulmexPortIfIndex == ifindex) return p;
    return nullptr;
}

ugwd_socket *ugwd_ctl_find_socket(ugwd_ctl *ctl, uint32_t ifindex, uint32_t proto,
                                  uint16_t udp_port)
{
    // A socket's key is its interface index, transport and configured port. The port is compared
    // as raw stored bytes, matching get16.
    for (ugwd_socket *s : list_records<&ugwd_socket::link>(&ctl->sockets))
        if (s->mib.ulmexPortIfIndex == ifindex && s->mib.ulmexSockProto == proto &&
            s->mib.ulmexSockConfig == udp_port)
            return s;
    return nullptr;
}

ugwd_socket *ugwd_ctl_find_socket_by_addr(ugwd_ctl *ctl, const sockaddr *sa)
{
    for (ugwd_socket *s : list_records<&ugwd_socket::link>(&ctl->sockets)) {
        // The whole sockaddr is compared, including port and padding bytes. A GRE socket's stored
        // port is 0, so the caller's address must carry 0 there to match.
        if (sa->sa_family == AF_INET && s->mib.ulmexSockInet.sin_family == AF_INET &&
            !memcmp(&s->mib.ulmexSockInet, sa, sizeof(sockaddr_in)))
            return s;
        if (sa->sa_family == AF_INET6 && s->mib.ulmexSockInet6.sin6_family == AF_INET6 &&
            !memcmp(&s->mib.ulmexSockInet6, sa, sizeof(sockaddr_in6)))
            return s;
    }
    return nullptr;
}

int ugwd_ctl_bind_socket(ugwd_ctl *ctl, const ugwd_port *port, ugwd_socket_mib *rec)
{
    sockaddr_in in4 = {};
    sockaddr_in6 in6 = {};
    bool has4 = memcmp(port->mib.ulmexPortInet, zero16, 4) != 0;
    bool has6 = memcmp(port->mib.ulmexPortInet6, zero16, 16) != 0;
    bool gre = rec->ulmexSockProto == UGWD_TRANSPORT_GRE;
    // A nonzero configured port is host order and gets converted. Otherwise the record's existing
    // port, already in network order, is kept; that is the case when modify_port rebinds a copy of
    // a bound record. A configured port of 4789 becomes htons(4789) for both families.
    uint16_t n4 = rec->ulmexSockConfig ? htons(rec->ulmexSockConfig) : rec->ulmexSockInet.sin_port;
    uint16_t n6 =
        rec->ulmexSockConfig ? htons(rec->ulmexSockConfig) : rec->ulmexSockInet6.sin6_port;
    // GRE gives 47 to the data planes in the port field, whatever was configured.
    if (gre) n4 = n6 = htons(GRE_PROTO);
    if (has4) {
        in4.sin_family = AF_INET;
        in4.sin_port = n4;
        memcpy(&in4.sin_addr, port->mib.ulmexPortInet, 4);
    }
    if (has6) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = n6;
        memcpy(&in6.sin6_addr, port->mib.ulmexPortInet6, 16);
    }
    ugwd_proc *failed = nullptr;
    // IPv4 goes to every data plane first. On a refusal, only the data planes before the failing
    // one hold the address and are asked to drop it. errno is saved because the removals can
    // overwrite it.
    if (has4 &&
        proc_add_addr(ctl, reinterpret_cast<sockaddr *>(&in4), rec->ulmexSockProto, &failed) < 0) {
        int err = errno;
        proc_remove_addr(ctl, reinterpret_cast<sockaddr *>(&in4), failed);
        errno = err;
        return -1;
    }
    if (has6 &&
        proc_add_addr(ctl, reinterpret_cast<sockaddr *>(&in6), rec->ulmexSockProto, &failed) < 0) {
        int err = errno;
        proc_remove_addr(ctl, reinterpret_cast<sockaddr *>(&in6), failed);
        // By this point IPv4 was accepted by every data plane, so all of them drop it.
        if (has4) proc_remove_addr(ctl, reinterpret_cast<sockaddr *>(&in4), nullptr);
        errno = err;
        return -1;
    }
    // The stored GRE addresses keep port 0. A family the port lacks stays zeroed, so unbind skips
    // it.
    if (gre) in4.sin_port = in6.sin6_port = 0;
    rec->ulmexSockInet = in4;
    rec->ulmexSockInet6 = in6;
    return 0;
}

void ugwd_ctl_unbind_socket(ugwd_ctl *ctl, ugwd_socket_mib *rec)
{
    // The port goes back to 47 so each data plane is asked to remove the same sockaddr it was
    // given at bind time.
    if (rec->ulmexSockProto == UGWD_TRANSPORT_GRE) {
        rec->ulmexSockInet.sin_port = htons(GRE_PROTO);
        rec->ulmexSockInet6.sin6_port = htons(GRE_PROTO);
    }
    if (rec->ulmexSockInet.sin_family == AF_INET)
        proc_remove_addr(ctl, reinterpret_cast<sockaddr *>(&rec->ulmexSockInet), nullptr);
    if (rec->ulmexSockInet6.sin6_family == AF_INET6)
        proc_remove_addr(ctl, reinterpret_cast<sockaddr *>(&rec->ulmexSockInet6), nullptr);
    // Clearing the families makes a second unbind of the same record remove nothing.
    rec->ulmexSockInet.sin_family = 0;
    rec->ulmexSockInet6.sin6_family = 0;
}

int ugwd_ctl_modify_port(ugwd_ctl *ctl, ugwd_port *p, const uint8_t *config4,
                         const uint8_t *config6)
{
    uint8_t a4[4] = {}, a6[16] = {};
    // A missing or tentative address reads as none.
    if (netif_get_addrs4(p->mib.ulmexPortIfIndex, a4) < 0) memset(a4, 0, sizeof(a4));
    if (netif_get_addrs6(p->mib.ulmexPortIfIndex, a6) < 0) memset(a6, 0, sizeof(a6));
    bool changed = false;
    // A config is applied only when one is given and it differs. Null keeps the stored config, as
    // reconfigure and the resync do.
    if (config4 && memcmp(config4, p->mib.ulmexPortConfig, 4)) {
        memcpy(p->mib.ulmexPortConfig, config4, 4);
        changed = true;
    }
    if (config6 && memcmp(config6, p->mib.ulmexPortConfig6, 16)) {
        memcpy(p->mib.ulmexPortConfig6, config6, 16);
        changed = true;
    }
    // inet4 and inet6 record what the interface last showed. A change there alone is enough to
    // rebind.
    if (memcmp(a4, p->inet4, 4)) {
        memcpy(p->inet4, a4, 4);
        changed = true;
    }
    if (memcmp(a6, p->inet6, 16)) {
        memcpy(p->inet6, a6, 16);
        changed = true;
    }
    bool has4 = memcmp(a4, zero16, 4) != 0, has6 = memcmp(a6, zero16, 16) != 0;
    const uint8_t *use4 =
        has4 && memcmp(p->mib.ulmexPortConfig, zero16, 4) ? p->mib.ulmexPortConfig : a4;
    const uint8_t *use6 =
        has6 && memcmp(p->mib.ulmexPortConfig6, zero16, 16) ? p->mib.ulmexPortConfig6 : a6;
    memcpy(p->mib.ulmexPortInet, use4, 4);
    memcpy(p->mib.ulmexPortInet6, use6, 16);
    // The addresses in use are written even when nothing changed. Only a change triggers the
    // rebind below, and the function always returns 0.
    if (!changed) return 0;

    ugwd_ctl_unbind_flows_by_port(ctl, p->mib.ulmexPortIfIndex);
    // Each socket binds a copy at the new addresses before its old binding is released. If the
    // bind fails, the socket keeps its old addresses.
    for (ugwd_socket *s : list_records<&ugwd_socket::link>(&ctl->sockets)) {
        if (s->port != p) continue;
        ugwd_socket_mib fresh = s->mib;
        if (ugwd_ctl_bind_socket(ctl, p, &fresh) < 0) continue;
        ugwd_ctl_unbind_socket(ctl, &s->mib);
        s->mib = fresh;
    }
    every_service_changed(ctl);
    ugwd_stash_flush(ctl->stash);
    return 0;
}

// After the unlink, ids are renumbered 0 to n-1 in list order and nsockets is recounted. This
// keeps nsockets equal to the list length that dump_sockets relies on. Only enabled services are
// notified here.
void ugwd_ctl_delete_socket(ugwd_ctl *ctl, ugwd_socket *s)
{
    ugwd_ctl_unbind_socket(ctl, &s->mib);
    list_remove(&s->link);
    delete s;
    uint32_t n = 0;
    for (ugwd_socket *o : list_records<&ugwd_socket::link>(&ctl->sockets))
        o->id = n++;
    ctl->nsockets = n;
    ugwd_stash_flush(ctl->stash);
    for (ugwd_service *svc : list_records_safe<&ugwd_service::queue>(&ctl->services_enabled))
        ugwd_ctl_service_changed(svc);
}

void ugwd_ctl_delete_port(ugwd_ctl *ctl, ugwd_port *p)
{
    ugwd_ctl_unbind_flows_by_port(ctl, p->mib.ulmexPortIfIndex);
    // Flows on the port are unbound first. Its sockets are then deleted by the walk that allows
    // unlinking, and each data plane leaves and removes the port. The port is freed last, so the
    // caller's pointer is dead on return.
    for (ugwd_socket *s : list_records_safe<&ugwd_socket::link>(&ctl->sockets))
        if (s->port == p) ugwd_ctl_delete_socket(ctl, s);
    for (ugwd_proc *proc : list_records<&ugwd_proc::link>(&ctl->procs)) {
        frlc_leave_port(proc->fernrelay, p->mib.ulmexPortIfIndex);
        frlc_remove_port(proc->fernrelay, p->mib.ulmexPortIfIndex, nullptr);
    }
    list_remove(&p->link);
    delete p;
}

void ugwd_ctl_teardown(ugwd_ctl *ctl)
{
    // A queued service is not the controller's; one it registered is
    // stopped first, so that the controller and subscribers hear it go.
    for (ugwd_service *s : list_records_safe<&ugwd_service::queue>(&ctl->register_queue)) {
        // A queued service has its flows unbound by UUID and is deleted without being stopped.
        ugwd_ctl_unbind_flows_by_uuid(ctl, s->uuid);
        ugwd_ctl_delete_service(s);
    }
    for (list_link *head : {&ctl->services_registered, &ctl->services_enabled})
        for (ugwd_service *s : list_records_safe<&ugwd_service::queue>(head)) {
            ugwd_ctl_stop_service(s);
            ugwd_ctl_delete_service(s);
        }
    // Sockets go before ports. By the time ports are deleted, none of their sockets remain.
    for (ugwd_socket *s : list_records_safe<&ugwd_socket::link>(&ctl->sockets))
        ugwd_ctl_delete_socket(ctl, s);
    for (ugwd_port *p : list_records_safe<&ugwd_port::link>(&ctl->ports))
        ugwd_ctl_delete_port(ctl, p);
}

int ugwd_ctl_cmd_get_port(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // Too short a buffer returns the same size as a successful reply, so the caller must compare
    // the result with its buffer size.
    if (size < PORT_REPLY) return PORT_REPLY;
    ugwd_port *p = ugwd_ctl_find_port(ctl, ctl_get32(msg, KEY_IFINDEX));
    if (!p) {
        errno = ENOENT;
        return -1;
    }
    port_reply(p, msg, CTL_NEW_PORT);
    return PORT_REPLY;
}

int ugwd_ctl_cmd_add_port(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < PORT_REPLY) return PORT_REPLY;
    ugwd_port_mib req;
    memcpy(&req, msg + 8, sizeof(req));
    ugwd_port *p = ugwd_ctl_find_port(ctl, req.ulmexPortIfIndex);
    // With force, an existing port is not an error. Its config is reapplied as Modify-Port would.
    if (p && !force_of(msg)) {
        errno = EEXIST;
        return -1;
    }
    if (!p) {
        char name[IF_NAMESIZE];
        // Index 0, or an index with no interface name, is refused.
        if (!req.ulmexPortIfIndex || !if_indextoname(req.ulmexPortIfIndex, name)) {
            errno = ENODEV;
            return -1;
        }
        p = new (std::nothrow) ugwd_port{};
        if (!p) {
            ulog(LOG_COMP_ALL, ULOG_ERROR, "Memory allocation failed");
            errno = ENOMEM;
            return -1;
        }
        p->mib.ulmexPortIfIndex = req.ulmexPortIfIndex;
        memcpy(p->name, name, sizeof(p->name));
        p->name[sizeof(p->name) - 1] = '\0';
        // The port is listed before the data planes are told, so that on any failure
        // ugwd_ctl_delete_port can undo it. That call asks every data plane to leave and remove
        // the port. errno is saved around it.
        p->seq = ctl->port_seq++;
        list_append(&ctl->ports, &p->link);
        for (ugwd_proc *proc : list_records<&ugwd_proc::link>(&ctl->procs)) {
            frl_port rec = {};
            frl_store32(rec.b, p->mib.ulmexPortIfIndex);
            if (frlc_add_port(proc->fernrelay, &rec) < 0 ||
                frlc_join_port(proc->fernrelay, p->mib.ulmexPortIfIndex) < 0) {
                int err = errno;
                ugwd_ctl_delete_port(ctl, p);
                errno = err;
                return -1;
            }
        }
    }
    // The result of the reconfigure is not checked, and the reply carries whatever addresses were
    // chosen.
    ugwd_ctl_modify_port(ctl, p, req.ulmexPortConfig, req.ulmexPortConfig6);
    port_reply(p, msg, CTL_NEW_PORT);
    return PORT_REPLY;
}

int ugwd_ctl_cmd_modify_port(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < PORT_REPLY) return PORT_REPLY;
    ugwd_port_mib req;
    memcpy(&req, msg + 8, sizeof(req));
    ugwd_port *p = ugwd_ctl_find_port(ctl, req.ulmexPortIfIndex);
    if (!p) {
        errno = ENOENT;
        return -1;
    }
    ugwd_ctl_modify_port(ctl, p, req.ulmexPortConfig, req.ulmexPortConfig6);
    port_reply(p, msg, CTL_NEW_PORT);
    return PORT_REPLY;
}

int ugwd_ctl_cmd_remove_port(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < PORT_REPLY) return PORT_REPLY;
    ugwd_port *p = ugwd_ctl_find_port(ctl, ctl_get32(msg, KEY_IFINDEX));
    if (!p) {
        // With force, a missing port reports success with an empty reply.
        if (force_of(msg)) return 0;
        errno = ENOENT;
        return -1;
    }
    // The reply is built before the delete, because the delete frees p.
    port_reply(p, msg, CTL_DELETE_PORT);
    ugwd_ctl_delete_port(ctl, p);
    return PORT_REPLY;
}

int ugwd_ctl_cmd_dump_ports(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    uint32_t n = 0;
    // Every listed port is counted. The reply needs sizeof(ctl_list) plus one ugwd_port_mib per
    // port, so three ports need sizeof(ctl_list) + 3 * sizeof(ugwd_port_mib). The count goes at
    // offset 8.
    for (ugwd_port *p : list_records<&ugwd_port::link>(&ctl->ports))
        n += p != nullptr;
    size_t need = sizeof(ctl_list) + size_t{n} * sizeof(ugwd_port_mib);
    if (need > size) return static_cast<int>(need);
    ugwd_ctl_msg_init(msg, CTL_PORTS);
    ctl_put32(msg, 8, n);
    size_t at = sizeof(ctl_list);
    for (ugwd_port *p : list_records<&ugwd_port::link>(&ctl->ports)) {
        memcpy(msg + at, &p->mib, sizeof(p->mib));
        at += sizeof(p->mib);
    }
    return static_cast<int>(need);
}

int ugwd_ctl_cmd_get_socket(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < SOCKET_REPLY) return SOCKET_REPLY;
    uint32_t ifindex = ctl_get32(msg, KEY_IFINDEX);
    // A socket is looked up only when its interface is a port. The UDP port is compared as stored.
    ugwd_socket *s = ugwd_ctl_find_port(ctl, ifindex)
                         ? ugwd_ctl_find_socket(ctl, ifindex, ctl_get32(msg, KEY_PROTO),
                                                get16(msg, KEY_UDP_PORT))
                         : nullptr;
    if (!s) {
        errno = ENOENT;
        return -1;
    }
    socket_reply(s, msg, CTL_NEW_SOCKET);
    return SOCKET_REPLY;
}

int ugwd_ctl_cmd_add_socket(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < SOCKET_REPLY) return SOCKET_REPLY;
    ugwd_socket_mib req;
    memcpy(&req, msg + 8, sizeof(req));
    ugwd_port *p = ugwd_ctl_find_port(ctl, req.ulmexPortIfIndex);
    if (!p) {
        errno = ENOENT;
        return -1;
    }
    // A transport outside the range from UGWD_TRANSPORT_NATIVE to UGWD_TRANSPORT_GRE is refused.
    if (req.ulmexSockProto < UGWD_TRANSPORT_NATIVE || req.ulmexSockProto > UGWD_TRANSPORT_GRE) {
        errno = EINVAL;
        return -1;
    }
    if (ugwd_socket *s = ugwd_ctl_find_socket(ctl, req.ulmexPortIfIndex, req.ulmexSockProto,
                                              req.ulmexSockConfig)) {
        // With force, a duplicate returns the existing socket's record unchanged, without
        // rebinding or notifying.
        if (!force_of(msg)) {
            errno = EEXIST;
            return -1;
        }
        socket_reply(s, msg, CTL_NEW_SOCKET);
        return SOCKET_REPLY;
    }
    auto *s = new (std::nothrow) ugwd_socket{};
    if (!s) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return -1;
    }
    s->mib.ulmexPortIfIndex = req.ulmexPortIfIndex;
    s->mib.ulmexSockProto = req.ulmexSockProto;
    s->mib.ulmexSockConfig = req.ulmexSockConfig;
    s->port = p;
    // The socket is bound before it is listed, so a failed bind frees it with nothing to unlink.
    // errno is kept across the delete.
    if (ugwd_ctl_bind_socket(ctl, p, &s->mib) < 0) {
        int err = errno;
        delete s;
        errno = err;
        return -1;
    }
    // Appending at the tail with id = nsockets keeps ids equal to list positions, as
    // delete_socket's renumbering does.
    s->id = ctl->nsockets++;
    list_append(&ctl->sockets, &s->link);
    every_service_changed(ctl);
    socket_reply(s, msg, CTL_NEW_SOCKET);
    return SOCKET_REPLY;
}

int ugwd_ctl_cmd_remove_socket(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    if (size < SOCKET_REPLY) return SOCKET_REPLY;
    uint32_t ifindex = ctl_get32(msg, KEY_IFINDEX);
    ugwd_socket *s = ugwd_ctl_find_port(ctl, ifindex)
                         ? ugwd_ctl_find_socket(ctl, ifindex, ctl_get32(msg, KEY_PROTO),
                                                get16(msg, KEY_UDP_PORT))
                         : nullptr;
    if (!s) {
        // With force, a missing socket reports success with an empty reply.
        if (force_of(msg)) return 0;
        errno = ENOENT;
        return -1;
    }
    socket_reply(s, msg, CTL_DELETE_SOCKET);
    ugwd_ctl_delete_socket(ctl, s);
    return SOCKET_REPLY;
}

int ugwd_ctl_cmd_dump_sockets(ugwd_ctl *ctl, uint8_t *msg, size_t size)
{
    // nsockets stands for the list length, which add_socket and delete_socket keep equal. Two
    // sockets need sizeof(ctl_list) + 2 * sizeof(ugwd_socket_mib).
    size_t need = sizeof(ctl_list) + size_t{ctl->nsockets} * sizeof(ugwd_socket_mib);
    if (need > size) return static_cast<int>(need);
    ugwd_ctl_msg_init(msg, CTL_SOCKETS);
    ctl_put32(msg, 8, ctl->nsockets);
    size_t at = sizeof(ctl_list);
    for (ugwd_socket *s : list_records<&ugwd_socket::link>(&ctl->sockets)) {
        memcpy(msg + at, &s->mib, sizeof(s->mib));
        at += sizeof(s->mib);
    }
    return static_cast<int>(need);
}

void ugwd_ctl_netif_event_cb(void *user, int fd)
{
    auto *ctl = static_cast<ugwd_ctl *>(user);
    // Batches are read until netlink_read_events returns a negative value. Each event is copied
    // out of the array before it is handled.
    while (netlink_read_events(fd, &ctl->netif_events) >= 0) {
        for (uint32_t i = 0; i < array_length(&ctl->netif_events); i++) {
            netlink_event e = *array_at<netlink_event>(&ctl->netif_events, i);
            on_event(ctl, e);
        }
    }
    // The array is emptied so the next callback starts with no old events.
    array_truncate(&ctl->netif_events, 0);
}
