// A small daemon core for the RADIUS client in tests and benchmarks: the
// client's seven callbacks recorded, one-shot timers on the cached clock, and
// either captured datagrams or UDP sockets on free loopback ports standing for
// the request ports and the dynamic-authorization port.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "radius/radius_client.h"
#include "radius_test_util.h"

namespace radius_test
{

// Default shared secret for every row that fill_auth_row and fill_acct_row build, and for the
// signatures made by answer and das_request; rows and signatures must use the same secret or the
// client's checks fail.
constexpr const char *CLIENT_SECRET = "client-secret";

// Builds an IPv4 address with the port in network order; port 0, as open_socket passes, lets bind
// choose a free loopback port.
inline sockaddr_in loopback(uint16_t port, const char *ip = "127.0.0.1")
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip, &in.sin_addr);
    return in;
}

// Rows towards servers on 127.0.0.1 (or the given address).
inline void fill_auth_row(radiusAuthClientServerExtTable &r, uint16_t port,
                          const char *secret = CLIENT_SECRET, const char *server = "127.0.0.1")
{
    r.radiusAuthServerInetAddressType = RADIUS_INET_IPV4;
    inet_pton(AF_INET, server, r.radiusAuthServerInetAddress);
    r.radiusAuthClientInetAddressType = RADIUS_INET_IPV4;
    inet_pton(AF_INET, "127.0.0.1", r.radiusAuthClientInetAddress);
    r.radiusAuthClientServerInetPortNumber = port;
    strncpy(r.radiusAuthServerSharedSecret, secret, RADIUS_SECRET_SIZE - 1);
}

inline void fill_acct_row(radiusAccClientServerExtTable &r, uint16_t port,
                          const char *secret = CLIENT_SECRET, const char *server = "127.0.0.1")
{
    // Same layout as fill_auth_row, for the accounting row.
    r.radiusAccServerInetAddressType = RADIUS_INET_IPV4;
    inet_pton(AF_INET, server, r.radiusAccServerInetAddress);
    r.radiusAccClientInetAddressType = RADIUS_INET_IPV4;
    inet_pton(AF_INET, "127.0.0.1", r.radiusAccClientInetAddress);
    r.radiusAccClientServerInetPortNumber = port;
    strncpy(r.radiusAccServerSharedSecret, secret, RADIUS_SECRET_SIZE - 1);
}

// A NAS configuration as Add-NAS carries it.
struct nas_setup {
    // Two authentication rows and two accounting rows are held; any row a test does not fill stays
    // all zero.
    radius_nas_config config{};
    radiusAuthClientServerExtTable auth[2]{};
    radiusAccClientServerExtTable acct[2]{};
    // The port count is masked to 15 bits, so 0x8001 becomes 1; the name is copied with strcpy and
    // must fit the identifier field.
    nas_setup(const char *name = "nas-1", uint16_t ports = 1, bool caching = false)
    {
        strcpy(config.radiusAuthClientIdentifier, name);
        config.radiusClientRequestPorts = ports & 0x7fff;
        config.radiusClientCaching = caching;
    }
};

// Stands in for the daemon core: each client callback lands in a static trampoline that records
// into the public vectors below, timers live in a map against the cached clock, and sends are
// either only copied (capture mode) or also written to loopback sockets (udp mode).
class client_host
{
  public:
    // udp: real sockets (request ports and a DAS port on 127.0.0.1).
    explicit client_host(bool udp_ = false, uint32_t realm_len_ = 0)
        : udp(udp_), realm_len(realm_len_), pool(make_pool())
    {
        // The DAS socket is opened once here; request-port sockets are opened later by
        // ensure_ports, once create or configure knows how many the configuration asks for.
        if (udp) das_fd = open_socket();
    }
    ~client_host()
    {
        // The client is destroyed first, while the copies in wire and the sockets its callbacks
        // reach still exist; only then are the copies released and the descriptors closed.
        radius_client_destroy(client);
        for (packet *p : wire)
            packet_release(p);
        for (int fd : port_fds)
            close(fd);
        if (das_fd >= 0) close(das_fd);
    }

    radius_client *create(const nas_setup &s)
    {
        // Ports are opened before the client exists, so a send made during creation already finds
        // a socket for each request-port index in send_cb.
        ensure_ports(s.config.radiusClientRequestPorts);
        // Every callback is a static member taking `this` back through the user pointer passed
        // below.
        radius_client_ops ops = {
            .authorize = authorize_cb,
            .deauthorize = deauthorize_cb,
            .update = update_cb,
            .revoked = revoked_cb,
            .send = send_cb,
            .schedule = schedule_cb,
            .cancel = cancel_cb,
        };
        // Kept in `client` for the other members; a null result means creation failed, which the
        // tests assert against.
        client = radius_client_create(&s.config, s.auth, s.acct, &ops, this, realm_len, pool.get());
        return client;
    }
    int configure(const nas_setup &s)
    {
        // Sockets only grow: a configuration with fewer request ports leaves the extra descriptors
        // open and unused.
        ensure_ports(s.config.radiusClientRequestPorts);
        return radius_client_configure(client, &s.config, s.auth, s.acct);
    }

    // Port the kernel gave the DAS socket; servers in udp tests address their requests here.
    uint16_t das_port() const { return local_port(das_fd); }

    // ---- what the client did ----
    struct sent {
        // Owned through wire, which releases it in the destructor; sends holds the same pointer,
        // so it is released once.
        packet *msg; // a copy
        sockaddr_in to;
        // Request-port index the client chose, or -1 for the DAS socket.
        int port;
    };
    std::vector<packet *> wire; // copies of every datagram sent, oldest first
    std::vector<sent> sends;
    std::vector<radius_entry *> authorized;
    // Each entry with the reason code the client passed to deauthorize.
    std::vector<std::pair<radius_entry *, uint16_t>> deauthorized;
    // Each entry is the six MAC octets followed by realm_len octets of realm, as revoked_cb joins
    // them.
    std::vector<bytes> revoked;
    // Called after the event is recorded, so a test can act as the core from inside the callback,
    // for example deleting the session.
    std::function<void(radius_entry *)> on_authorize, on_deauthorize, on_update;
    // Due time in milliseconds on the cached clock and the function to run, keyed by the timer, so
    // rescheduling a pending timer replaces its entry.
    std::map<timer *, std::pair<uint64_t, timer_fn>> timers;

    bool udp;
    uint32_t realm_len;
    pool_ptr pool;
    radius_client *client = nullptr;
    std::vector<int> port_fds;
    int das_fd = -1;

    // Cached clock in milliseconds: 9000 s and 500000 us give 9000500.
    static uint64_t clock_now() { return clock_monotonic_sec * 1000 + clock_monotonic_usec / 1000; }

    // The last datagram sent with the code, or null.
    packet *last(radius_code code) const
    {
        // Scans from the newest send back; `i-- > 0` stops after index 0 without wrapping the
        // unsigned index.
        for (size_t i = sends.size(); i-- > 0;)
            if (sends[i].msg->data[0] == uint8_t(code)) return sends[i].msg;
        return nullptr;
    }
    size_t count(radius_code code) const
    {
        size_t n = 0;
        // Adds 1 for each captured send whose first octet, the RADIUS code, matches.
        for (const auto &s : sends)
            n += s.msg->data[0] == uint8_t(code);
        return n;
    }

    // Moves the cached clock on, firing due timers in order.
    void advance(uint64_t ms)
    {
        // Each pass picks the earliest timer due by `end` and rescans afterwards, because a fired
        // callback may schedule or cancel others; with the clock at 1000 and timers at 1200 and
        // 1500, advance(600) fires 1200, then 1500, and leaves the clock at 1600.
        uint64_t end = clock_now() + ms;
        for (;;) {
            timer *t = nullptr;
            // One past `end` works as "none found", since only timers due by `end` are taken.
            uint64_t due = end + 1;
            for (auto &[k, v] : timers)
                if (v.first <= end && v.first < due) {
                    t = k;
                    due = v.first;
                }
            if (!t) break;
            // The clock is moved to the timer's own due time before it runs, never backwards, so
            // the callback sees the time it was scheduled for.
            if (due > clock_now()) set_clock_ms(due);
            // The function is copied and the entry erased before the call, so a callback that
            // reschedules the same timer keeps its new entry; clearing flags marks it no longer
            // pending.
            timer_fn fn = timers[t].second;
            timers.erase(t);
            t->flags = 0;
            fn(t);
        }
        set_clock_ms(end);
    }

    // Hands a datagram to the client as the core would.
    void deliver(const bytes &b, const sockaddr_in &from, int port)
    {
        // The datagram is wrapped in a packet from the host's pool and released as soon as
        // radius_client_recv returns; port -1 stands for the DAS socket, any other value for a
        // request-port index.
        packet *msg = packet_of(pool.get(), b);
        radius_client_recv(client, msg, reinterpret_cast<const sockaddr *>(&from), port);
        packet_release(msg);
    }

    // Answers a captured request as its server would.
    void answer(const packet *request, radius_code code, const bytes &attrs,
                const char *secret = CLIENT_SECRET, uint16_t server_port = 1812)
    {
        // The reply takes the request's identifier and a zeroed Message-Authenticator; that value
        // is computed first and written in, and the Response Authenticator is computed afterwards
        // because it covers the finished Message-Authenticator.
        bytes m = message(code, request->data[1],
                          attrs + attr(radius_attr_type::message_authenticator, bytes(16, 0)));
        packet *msg = packet_of(pool.get(), m);
        uint8_t out[16];
        radius_calc_msg_auth(secret, msg, radius_header(request)->authenticator, out);
        memcpy(radius_msg_auth_value(msg), out, 16);
        radius_calc_authenticator(secret, msg, radius_header(request)->authenticator, out);
        memcpy(radius_header(msg)->authenticator, out, 16);
        bytes b = bytes_of(msg);
        packet_release(msg);
        deliver(b, loopback(server_port), 0);
    }

    // Real sockets: runs datagrams and timers until done() holds or the bound passed.
    template <class F> bool run_until(F done, int timeout_ms)
    {
        // The deadline uses the real monotonic clock while timers use the cached one, which
        // clock_refresh_offset brings forward on each pass.
        int64_t end = monotonic_ms() + timeout_ms;
        while (!done()) {
            clock_refresh_offset();
            int64_t wait = end - monotonic_ms();
            if (wait <= 0) return false;
            // At most one timer fires per call, so done() is checked again after each.
            if (fire_due()) continue;
            uint64_t now = clock_now();
            // fire_due found nothing due, so every timer lies after now and each difference is
            // positive; the wait shrinks to the nearest one.
            for (auto &[k, v] : timers)
                wait = std::min<int64_t>(wait, int64_t(v.first - now));
            std::vector<pollfd> p;
            for (int fd : port_fds)
                p.push_back({fd, POLLIN, 0});
            // The DAS socket goes last among the sockets, so index sockets - 1 maps to port -1
            // below.
            p.push_back({das_fd, POLLIN, 0});
            size_t sockets = p.size();
            // The wake descriptor sits past `sockets`, so the read loop below never touches it.
            if (wake_fd >= 0) p.push_back({wake_fd, POLLIN, 0});
            // At least 1 ms so a timer due now does not make poll spin with zero; a timeout or
            // error just goes round to recheck the deadline.
            if (poll(p.data(), p.size(), int(std::max<int64_t>(wait, 1))) <= 0) continue;
            for (size_t i = 0; i < sockets; i++) {
                if (!(p[i].revents & POLLIN)) continue;
                // Several datagrams per wake-up, as an event loop would.
                for (int k = 0; k < 64; k++) {
                    // Room past 4096 octets, the RADIUS maximum, so a longer datagram reaches the
                    // client with its excess octets.
                    uint8_t buf[4096 + 64];
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t r = recvfrom(p[i].fd, buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&from), &len);
                    if (r < 0) break;
                    // Refreshed per datagram so each is handled at a current time, not the time
                    // poll woke.
                    clock_refresh_offset();
                    if (tracing) trace.push_back({from, local_addr(p[i].fd), bytes(buf, buf + r)});
                    packet *msg = packet_of(pool.get(), bytes(buf, buf + r));
                    int port = i + 1 == sockets ? -1 : int(i);
                    radius_client_recv(client, msg, reinterpret_cast<sockaddr *>(&from), port);
                    packet_release(msg);
                    received++;
                }
            }
        }
        return true;
    }
    // Datagrams handed to the client by run_until.
    uint64_t received = 0;
    // When false, send_cb keeps no copies, so sends stays empty and last and count see nothing;
    // used where copies would grow without bound.
    bool keep_copies = true;
    // Polled but never read: its readiness only ends a wait (a child's pidfd).
    int wake_fd = -1;
    // Every datagram received and sent, for a pcap.
    struct traced {
        sockaddr_in from, to;
        bytes data;
    };
    bool tracing = false;
    // Filled only while tracing is set, by run_until for received datagrams and by send_cb for
    // sent ones.
    std::vector<traced> trace;
    static sockaddr_in local_addr(int fd)
    {
        sockaddr_in in{};
        socklen_t len = sizeof in;
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
        return in;
    }

  private:
    // Returns after the first due timer it finds, since erasing invalidates the loop; the caller
    // loops. Order among several due timers follows the map's pointer order, not due time.
    bool fire_due()
    {
        uint64_t now = clock_now();
        for (auto &[k, v] : timers) {
            if (v.first <= now) {
                timer *t = k;
                timer_fn fn = v.second;
                timers.erase(t);
                t->flags = 0;
                fn(t);
                return true;
            }
        }
        return false;
    }
    static int open_socket()
    {
        // Binding to port 0 gets a free loopback port; the 4 MiB (4 << 20 = 4194304 octets)
        // receive buffer holds bursts until run_until drains them.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in = loopback(0);
        bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        return fd;
    }
    static uint16_t local_port(int fd)
    {
        // Same call as local_addr, returning only the port in host order.
        sockaddr_in in{};
        socklen_t len = sizeof in;
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
        return ntohs(in.sin_port);
    }
    void ensure_ports(unsigned n)
    {
        // Capture mode opens no sockets; otherwise the count is capped at
        // RADIUS_MAX_REQUEST_PORTS.
        if (!udp) return;
        while (port_fds.size() < n && port_fds.size() < RADIUS_MAX_REQUEST_PORTS)
            port_fds.push_back(open_socket());
    }

    static client_host *self(void *u) { return static_cast<client_host *>(u); }
    static void authorize_cb(void *u, radius_entry *e)
    {
        self(u)->authorized.push_back(e);
        if (self(u)->on_authorize) self(u)->on_authorize(e);
    }
    static void deauthorize_cb(void *u, radius_entry *e, uint16_t reason)
    {
        self(u)->deauthorized.push_back({e, reason});
        if (self(u)->on_deauthorize) self(u)->on_deauthorize(e);
    }
    static void update_cb(void *u, radius_entry *e)
    {
        if (self(u)->on_update) self(u)->on_update(e);
    }
    static void revoked_cb(void *u, const uint8_t *realm, const uint8_t mac[6])
    {
        bytes b(mac, mac + 6);
        // The realm is read for realm_len octets, the length given to the constructor and passed
        // to the client.
        b.insert(b.end(), realm, realm + self(u)->realm_len);
        self(u)->revoked.push_back(b);
    }
    static void send_cb(void *u, packet *msg, const sockaddr *to, int port)
    {
        // A destination that is not IPv4 leaves dst zeroed in sends and trace.
        client_host *h = self(u);
        sockaddr_in dst{};
        if (to->sa_family == AF_INET) dst = *reinterpret_cast<const sockaddr_in *>(to);
        if (h->udp) {
            // Port -1 sends from the DAS socket; any other value indexes port_fds, and at() throws
            // for an index with no socket.
            int fd = port < 0 ? h->das_fd : h->port_fds.at(size_t(port));
            sendto(fd, msg->data, msg->length, 0, to, sizeof(sockaddr_in));
            if (h->tracing) h->trace.push_back({local_addr(fd), dst, bytes_of(msg)});
        }
        if (h->keep_copies) {
            // The copy is kept because msg belongs to the client once the callback returns.
            packet *copy = packet_copy(msg);
            h->wire.push_back(copy);
            h->sends.push_back({copy, dst, port});
        }
    }
    static void schedule_cb(void *u, timer *t, uint32_t ms, timer_fn fn)
    {
        // The relative delay becomes an absolute due time; scheduling a timer already present
        // overwrites it.
        self(u)->timers[t] = {clock_now() + ms, fn};
        t->flags = TIMER_PENDING;
    }
    static void cancel_cb(void *u, timer *t)
    {
        // Erasing a timer that is not pending does nothing, and its flags are cleared either way.
        self(u)->timers.erase(t);
        t->flags = 0;
    }
};

// A request from a RADIUS server to the DAS, signed with the secret: the
// Request Authenticator over zeros, a Message-Authenticator when asked.
inline bytes das_request(radius_code code, uint8_t id, const bytes &attrs,
                         const std::string &secret = CLIENT_SECRET, bool msg_auth = true)
{
    // ma_at is where the Message-Authenticator value will sit: 20 header octets, the caller's
    // attributes, then 2 for its own type and length, so 10 octets of attributes give 32.
    bytes body = attrs;
    size_t ma_at = 0;
    if (msg_auth) {
        ma_at = RADIUS_HDR_LEN + body.size() + 2;
        body = body + attr(radius_attr_type::message_authenticator, bytes(16, 0));
    }
    bytes m = message(code, id, body);
    if (msg_auth) {
        // The HMAC is taken while the authenticator field and the Message-Authenticator are both
        // still zero, and written before the MD5 below, which must cover it.
        bytes mac = hmac_md5(secret, m);
        memcpy(&m[ma_at], mac.data(), 16);
    }
    // Request Authenticator: MD5 over the message with its authenticator still zero, followed by
    // the secret, written at octet 4.
    bytes signed_part = m;
    signed_part.insert(signed_part.end(), secret.begin(), secret.end());
    bytes a = md5(signed_part);
    memcpy(&m[4], a.data(), 16);
    return m;
}

} // namespace radius_test
