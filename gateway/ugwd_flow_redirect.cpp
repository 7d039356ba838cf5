/*
 * Resolves the host names of redirect URLs without blocking the event loop. ugwd_redirect_lookup
 * parses a flow's URL, finds or claims a host slot and returns that slot's cached addresses. An
 * unresolved or stale host is queued instead, and the flow is recorded as a waiter. start_next
 * runs one getaddrinfo at a time on a worker whose fd the scheduler watches; job_done_cb stores
 * the answer, installs IP filter rules for each waiting flow, then starts the next queued host.
 * The state is created on the first lookup and stays in ctl->redirect until ugwd_redirect_destroy.
 */
#include "gateway/ugwd_flow_redirect.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "common/filter/filter_rule.h"
#include "common/log.h"
#include "common/schedule.h"
#include "common/sockaddr.h"
#include "common/system.h"
#include "common/timer.h"
#include "gateway/frlc.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_proc.h"
#include "radius/radius_authz.h"

struct ugwd_redirect_host {
    char name[257];
    uint8_t state; // 0 free, 1 queued, 2 resolving, 3 known (possibly with no address)
    // Number of valid entries in addrs; a failed resolution leaves 0, and that result stays cached
    // as known until the TTL runs out.
    uint8_t count;
    uint32_t time; // s, of the answer
    ugwd_sockaddr addrs[UGWD_REDIRECT_ADDRS];
};

struct ugwd_redirect_waiter {
    ugwd_flow *flow;
    const radius_authz *authz;
    uint16_t port;
    uint8_t host; // index into hosts
};

struct ugwd_redirect {
    ugwd_ctl *ctl;
    ugwd_redirect_host hosts[UGWD_REDIRECT_HOSTS];
    ugwd_redirect_waiter waiters[UGWD_REDIRECT_WAITERS];
    size_t nwaiters;
    worker w;
    int job_host; // -1 while idle
    // Written by the worker, read after its join.
    char job_name[257];
    // Set by resolve_job on the worker; job_done_cb frees it after copying the addresses out.
    addrinfo *job_result;
    int job_error;
};

namespace
{

enum : uint8_t { FREE = 0, QUEUED = 1, RESOLVING = 2, KNOWN = 3 };

void *resolve_job(void *arg)
{
    auto *r = static_cast<ugwd_redirect *>(arg);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Asking for TCP stream sockets only keeps getaddrinfo from listing each address once per
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Cleared first so job_done_cb's freeaddrinfo check sees null when getaddrinfo fails.
    r->job_result = nullptr;
    r->job_error = getaddrinfo(r->job_name, nullptr, &hints, &r->job_result);
    return nullptr;
}

ugwd_redirect *get(ugwd_ctl *ctl, bool create)
{
    // calloc leaves every host FREE and no waiters; the fd and the job index need -1 to read as
    // idle.
    if (!ctl->redirect && create) {
        auto *r = static_cast<ugwd_redirect *>(calloc(1, sizeof(ugwd_redirect)));
        if (!r) return nullptr;
        r->ctl = ctl;
        r->w.fd = -1;
        r->job_host = -1;
        ctl->redirect = r;
    }
    return ctl->redirect;
}

// Declared ahead because job_done_cb chains into the next resolution.
void start_next(ugwd_redirect *r);

void install_waiters(ugwd_redirect *r, int host)
{
    for (size_t i = 0; i < r->nwaiters;) {
        // Copied because the swap below overwrites slot i with the last waiter; i is not advanced,
        // so the moved waiter is checked too.
        ugwd_redirect_waiter w = r->waiters[i];
        if (w.host != host) {
            i++;
            continue;
        }
        r->waiters[i] = r->waiters[--r->nwaiters];
        ugwd_flow *f = w.flow;
        // A flow unbound or no longer authorized while waiting is dropped without rules.
        if (!f->bound || !(f->flags & UGWD_FLOW_AUTHORIZED)) continue;
        const ugwd_redirect_host &h = r->hosts[host];
        const sockaddr *addrs[UGWD_REDIRECT_ADDRS];
        for (size_t k = 0; k < h.count; k++)
            addrs[k] = &h.addrs[k].sa;
        // After a failed resolution count is 0, so the rules are built with no redirect addresses.
        ssize_t n = ugwd_ctl_build_rules(r->ctl, w.authz, addrs, h.count, w.port);
        if (n < 0 || frlc_set_ip_rules(f->proc->fernrelay, f->rule_node, &f->id,
                                       array_data<filter_rule>(&r->ctl->flow_rules),
                                       static_cast<size_t>(n)) < 0)
            ulog(LOG_COMP_ALL, ULOG_ERROR, "Failed to install IP filter rules: %s",
                 strerror(errno));
    }
}

void job_done_cb(void *arg, int)
{
    auto *r = static_cast<ugwd_redirect *>(arg);
    // The fd is unwatched and the worker joined before job_result is read, since the worker thread
    // writes it.
    schedule_remove_fd(r->ctl->sched, r->w.fd);
    worker_join(&r->w, nullptr);
    int host = r->job_host;
    // Cleared before start_next, which returns at once while a job is recorded.
    r->job_host = -1;
    ugwd_redirect_host &h = r->hosts[host];
    h.state = KNOWN;
    h.count = 0;
    h.time = clock_sec();
    if (r->job_error) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Could not resolve redirect host %s: %s",
             log_text(h.name).str, gai_strerror(r->job_error));
    } else {
        for (addrinfo *ai = r->job_result; ai && h.count < UGWD_REDIRECT_ADDRS; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
            bool dup = false;
            for (size_t k = 0; k < h.count; k++)
                dup |= !memcmp(&h.addrs[k], ai->ai_addr, ai->ai_addrlen);
            if (dup) continue;
            // Zeroed first so a shorter IPv4 address leaves no bytes of an earlier occupant
            // behind.
            h.addrs[h.count] = ugwd_sockaddr{};
            memcpy(&h.addrs[h.count++], ai->ai_addr, ai->ai_addrlen);
        }
    }
    if (r->job_result) freeaddrinfo(r->job_result);
    r->job_result = nullptr;
    // Waiters get this host's addresses first; then the next queued host, if any, is resolved.
    install_waiters(r, host);
    start_next(r);
}

void start_next(ugwd_redirect *r)
{
    if (r->job_host >= 0) return;
    for (int i = 0; i < static_cast<int>(UGWD_REDIRECT_HOSTS); i++) {
        ugwd_redirect_host &h = r->hosts[i];
        if (h.state != QUEUED) continue;
        // The worker reads its own copy of the name, not the host slot.
        memcpy(r->job_name, h.name, sizeof(r->job_name));
        if (worker_start(&r->w, resolve_job, r) < 0) {
            ulog(LOG_COMP_ALL, ULOG_ERROR, "Could not resolve redirect host %s: %s",
                 log_text(h.name).str, strerror(errno));
            // A worker that cannot start leaves the host known with no address until the TTL, and
            // the loop moves on to the next queued host.
            h.state = KNOWN;
            h.count = 0;
            h.time = clock_sec();
            continue;
        }
        if (schedule_add_fd(r->ctl->sched, r->w.fd, job_done_cb, r) < 0) {
            worker_cancel(&r->w);
            h.state = KNOWN;
            h.count = 0;
            h.time = clock_sec();
            continue;
        }
        h.state = RESOLVING;
        r->job_host = i;
        return;
    }
}

// The host's slot: the known or pending one, else a free or the oldest
// known one taken over. -1 when every slot is pending.
int slot_for(ugwd_redirect *r, const char *name)
{
    int victim = -1;
    uint32_t now = clock_sec();
    for (int i = 0; i < static_cast<int>(UGWD_REDIRECT_HOSTS); i++) {
        ugwd_redirect_host &h = r->hosts[i];
        if (h.state != FREE && !strcmp(h.name, name)) {
            // An answer at least UGWD_REDIRECT_TTL seconds old is requeued, so the caller waits
            // for a fresh one rather than using it.
            if (h.state == KNOWN && now - h.time >= UGWD_REDIRECT_TTL) h.state = QUEUED;
            return i;
        }
        if (h.state == FREE) {
            // The first free slot wins over any known slot, and no later slot replaces it; e.g.
            // slots known at 100, free, known at 50 pick slot 1.
            if (victim < 0 || r->hosts[victim].state != FREE) victim = i;
        } else if (h.state == KNOWN && (victim < 0 || (r->hosts[victim].state == KNOWN &&
                                                       h.time < r->hosts[victim].time))) {
            victim = i;
        }
    }
    // Queued and resolving slots are never taken, so job_host and every waiter's index keep
    // pointing at their own host.
    if (victim < 0) return -1;
    // Flows still waiting on the host whose slot goes wait for nothing now.
    for (size_t i = 0; i < r->nwaiters;)
        if (r->waiters[i].host == victim)
            r->waiters[i] = r->waiters[--r->nwaiters];
        else
            i++;
    ugwd_redirect_host &h = r->hosts[victim];
    // Resetting wipes the old name, addresses and count.
    h = ugwd_redirect_host{};
    snprintf(h.name, sizeof(h.name), "%s", name);
    h.state = QUEUED;
    return victim;
}

} // namespace

size_t ugwd_redirect_lookup(ugwd_ctl *ctl, ugwd_flow *f, const radius_authz *a,
                            const sockaddr **out, uint16_t *port)
{
    // A flow keeps at most one waiter: any left from an earlier URL is removed first.
    ugwd_redirect_forget(ctl, f);
    if (!a->redirect_url || !*a->redirect_url) return 0;
    char host[257];
    if (url_parse(a->redirect_url, host, sizeof(host), port) < 0) {
        ulog(LOG_COMP_ALL, ULOG_ERROR, "Could not parse HTTP URL %s",
             log_text(a->redirect_url).str);
        return 0;
    }
    ugwd_redirect *r = get(ctl, true);
    if (!r) return 0;
    int i = slot_for(r, host);
    if (i < 0) return 0;
    ugwd_redirect_host &h = r->hosts[i];
    // The pointers in out point into the host slot and hold only until slot_for reuses it; out
    // needs room for UGWD_REDIRECT_ADDRS.
    if (h.state == KNOWN) {
        for (size_t k = 0; k < h.count; k++)
            out[k] = &h.addrs[k].sa;
        return h.count;
    }
    // With the waiter table full, the flow is not queued and gets no rules when the host resolves;
    // either way the caller sees 0.
    if (r->nwaiters < UGWD_REDIRECT_WAITERS)
        r->waiters[r->nwaiters++] = {f, a, *port, static_cast<uint8_t>(i)};
    start_next(r);
    return 0;
}

void ugwd_redirect_forget(ugwd_ctl *ctl, const ugwd_flow *f)
{
    ugwd_redirect *r = get(ctl, false);
    if (!r) return;
    // Swap removal: i stays put so the waiter moved into place is checked.
    for (size_t i = 0; i < r->nwaiters;)
        if (r->waiters[i].flow == f)
            r->waiters[i] = r->waiters[--r->nwaiters];
        else
            i++;
}

void ugwd_redirect_destroy(ugwd_ctl *ctl)
{
    ugwd_redirect *r = get(ctl, false);
    if (!r) return;
    // Only a running job has a watched fd and a worker to cancel.
    if (r->job_host >= 0) {
        schedule_remove_fd(ctl->sched, r->w.fd);
        worker_cancel(&r->w);
        if (r->job_result) freeaddrinfo(r->job_result);
    }
    free(r);
    ctl->redirect = nullptr;
}

bool ugwd_redirect_busy(const ugwd_ctl *ctl)
{
    // True while a resolution is in flight.
    return ctl->redirect && ctl->redirect->job_host >= 0;
}
