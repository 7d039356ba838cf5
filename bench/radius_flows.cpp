// MAC-authenticated flows end to end, against FreeRADIUS:
//  - Flows: stations' first VXLAN packets, each to an authorized flow with its
//    accounting Start answered, through the gateway object, the fernrelayd
//    stand-in and FreeRADIUS; a batch of stations per iteration, so that the
//    rate is a throughput. Beside it in the same run, the anchor: radclient's
//    own steady Access-Request rate to the same server, taken as the slope
//    between two request counts so that its start-up and dictionary load drop
//    out. The ratio is flow_rate_over_radclient_rate (above 1: we authorize
//    flows faster than radclient asks). The CPU time per flow of the gateway,
//    the stand-in and FreeRADIUS says where the time goes.
//  - Memory: the gateway's resident memory per live session at 10^4
//    sessions, beyond the flow itself (aim: under 4 KB).
// Both need root (a network namespace of their own, so that port 3799 is
// free) and FreeRADIUS with radclient; without them they skip, saying why.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ctl_msg.h"
#include "common/log.h"
#include "common/packet.h"
#include "common/schedule.h"
#include "common/uclient.h"
#include "gateway/ugwd_control.h"
#include "gateway/ugwd_ctl_msg.h"
#include "gateway/ugwd_flow.h"
#include "gateway/ugwd_nas.h"
#include "gateway/ugwd_proc.h"
#include "gateway/ugwd_service.h"
#include "radius/radius_client.h"
#include "radius/radius_db.h"

namespace
{

const std::string standin_bin = UGW_BIN_DIR "/tools/fernrelayd/fernrelayd";
constexpr char SECRET[] = "bench-secret";
constexpr char NAS[] = "bench";

int sh(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of a process (user and system), in microseconds.
double cpu_us(pid_t pid)
{
    char b[1024] = "";
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        b[fread(b, 1, sizeof(b) - 1, f)] = 0;
        fclose(f);
    }
    const char *q = strrchr(b, ')');
    unsigned long user = 0, sys = 0;
    if (!q || sscanf(q + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &sys) != 2)
        return 0;
    return static_cast<double>(user + sys) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kb()
{
    long pages = 0, rss = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        fclose(f);
    }
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// Why the benchmarks cannot run here, or empty.
std::string missing()
{
    if (geteuid() != 0) return "needs root for a network namespace of its own";
    if (sh("command -v freeradius") != 0) return "FreeRADIUS is not installed";
    if (sh("command -v radclient") != 0) return "radclient is not installed";
    struct stat st;
    if (stat(standin_bin.c_str(), &st) != 0) return "the fernrelayd stand-in is not built";
    return {};
}

// FreeRADIUS granting every station, accounting answered and not kept.
struct server {
    std::string dir;
    pid_t pid = -1;
    uint16_t auth = 0, acct = 0;

    static uint16_t free_port()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof in;
        bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in);
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
        close(fd);
        return ntohs(in.sin_port);
    }
    bool start(const std::string &in)
    {
        dir = in + "/radius";
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/log").c_str(), 0700);
        mkdir((dir + "/run").c_str(), 0700);
        auth = free_port();
        acct = free_port();
        std::ofstream(dir + "/dictionary") << "# none of our own\n";
        std::ofstream(dir + "/users") << "DEFAULT Auth-Type := Accept\n\tSession-Timeout = 86400\n";
        std::ofstream(dir + "/radiusd.conf")
            << "prefix = /usr\nconfdir = " << dir << "\nlogdir = " << dir << "/log\nrun_dir = " << dir
            << "/run\nlibdir = /usr/lib/freeradius\npidfile = " << dir << "/run/radiusd.pid\n"
            << "max_request_time = 5\ncleanup_delay = 0\nmax_requests = 1048576\n"
            << "hostname_lookups = no\nlog {\n destination = files\n file = " << dir
            << "/log/fr.log\n auth = no\n}\nsecurity {\n reject_delay = 0\n status_server = no\n}\n"
            << "thread pool {\n start_servers = 4\n max_servers = 4\n min_spare_servers = 1\n"
            << " max_spare_servers = 4\n max_queue_size = 65536\n}\n"
            << "client local {\n ipaddr = 127.0.0.0/8\n secret = " << SECRET << "\n}\n"
            << "modules {\n files {\n  filename = " << dir << "/users\n }\n always ok {\n  rcode = ok\n }\n}\n"
            << "server default {\n listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = " << auth
            << "\n }\n listen {\n  type = acct\n  ipaddr = 127.0.0.1\n  port = " << acct
            << "\n }\n authorize {\n  files\n }\n authenticate {\n }\n preacct {\n }\n"
            << " accounting {\n  ok\n }\n post-auth {\n }\n}\n";
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("freeradius", "freeradius", "-f", "-d", dir.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 2000; i++) {
            std::ifstream log(dir + "/log/fr.log");
            std::stringstream t;
            t << log.rdbuf();
            if (t.str().find("Ready to process requests") != std::string::npos) return true;
            poll(nullptr, 0, 10);
        }
        return false;
    }
    ~server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // radclient's time for n Access-Requests of MAC stations, 256 in flight.
    double radclient_seconds(int n)
    {
        std::string file = dir + "/requests-" + std::to_string(n);
        {
            std::ofstream f(file);
            for (int i = 0; i < n; i++) {
                char mac[18];
                snprintf(mac, sizeof(mac), "02-57-B0-%02X-%02X-%02X", (i >> 16) & 255, (i >> 8) & 255,
                         i & 255);
                f << "User-Name = \"" << mac << "\"\nCalling-Station-Id = \"" << mac
                  << "\"\nNAS-Identifier = \"" << NAS
                  << "\"\nService-Type = Call-Check\nMessage-Authenticator = 0x00\n\n";
            }
        }
        double t0 = now_s();
        int st = sh("radclient -q -p 256 -r 3 -t 5 -d " + dir + " -f " + file + " 127.0.0.1:" +
                    std::to_string(auth) + " auth " + SECRET);
        double t1 = now_s();
        return st == 0 ? t1 - t0 : -1;
    }
};

// The gateway object in a namespace of the program's own, with the stand-in
// as its data plane, a VXLAN socket, and a service whose flows authenticate
// through NAS "bench" on FreeRADIUS.
struct setup {
    std::string dir;
    pid_t standin = -1;
    ugwd_ctl *ctl = nullptr;
    ugwd_proc *proc = nullptr;
    ugwd_service *svc = nullptr;
    ugwd_nas *nas = nullptr;
    server fr;
    uint32_t next = 0;

    std::vector<uint8_t> run(uint32_t type, const void *body, size_t len)
    {
        std::vector<uint8_t> m(4096);
        ugwd_ctl_msg_init(m.data(), type);
        memcpy(m.data() + 8, body, len);
        int r = ugwd_ctl_dispatch(ctl, m.data(), ctl_msg_catalogue[type].size, m.size(), 1);
        m.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return m;
    }

    bool start(bool dataplane)
    {
        if (getenv("BENCH_LOG"))
            log_open("bench", 2, LOG_COMP_ALL, 0, log_default);
        else
            log_hook = nullptr;
        static bool netns = unshare(CLONE_NEWNET) == 0 &&
                            // No link-local address comes later to reconfigure the
                            // port (which unbinds its flows) while stations run.
                            sh("ip link set lo up && ip link add d1 type veth peer name p1 && "
                               "ip link set d1 addrgenmode none && ip link set p1 addrgenmode none && "
                               "ip link set d1 up && ip link set p1 up && "
                               "ip addr add 10.1.0.1/24 dev d1") == 0;
        if (!netns) return false;
        char t[] = "/tmp/ugw-bench-radius-XXXXXX";
        if (!mkdtemp(t)) return false;
        dir = t;
        if (!fr.start(dir)) return false;
        ctl = ugwd_ctl_create((dir + "/sock").c_str(), nullptr, 0, false);
        if (!ctl) return false;
        if (dataplane) {
            std::string prefix = dir + "/fr";
            standin = fork();
            if (standin == 0) {
                execl(standin_bin.c_str(), standin_bin.c_str(), "-S", prefix.c_str(),
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            std::string path = prefix + "-ctl." + std::to_string(standin);
            struct stat st;
            for (int i = 0; i < 1000 && lstat(path.c_str(), &st) != 0; i++)
                poll(nullptr, 0, 5);
            if (ugwd_ctl_add_proc(ctl, standin, (prefix + "." + std::to_string(standin)).c_str()) < 0)
                return false;
            proc = list_first_record<&ugwd_proc::link>(&ctl->procs);
            // Its journal would grow with every station.
            if (uclient *c = uclient_open(path.c_str())) {
                const uint8_t *r = nullptr;
                uclient_request(c, "journal off", 11, &r);
                uclient_close(c);
            }
        }
        uint32_t d1 = if_nametoindex("d1");
        std::vector<uint8_t> m(ctl_msg_catalogue[CTL_ADD_PORT].size);
        ugwd_ctl_msg_init(m.data(), CTL_ADD_PORT);
        ctl_put32(m.data(), 8, d1);
        m.resize(4096);
        ugwd_ctl_dispatch(ctl, m.data(), ctl_msg_catalogue[CTL_ADD_PORT].size, m.size(), 1);
        std::vector<uint8_t> s(4096);
        ugwd_ctl_msg_init(s.data(), CTL_ADD_SOCKET);
        ctl_put32(s.data(), 8, d1);
        ctl_put32(s.data(), 12, 2);
        uint16_t vxlan = 4789;
        memcpy(s.data() + 16, &vxlan, 2);
        ugwd_ctl_dispatch(ctl, s.data(), ctl_msg_catalogue[CTL_ADD_SOCKET].size, s.size(), 1);

        radius_nas_record rec = {};
        strcpy(rec.config.radiusAuthClientIdentifier, NAS);
        rec.config.radiusClientRequestPorts = 4;
        const uint8_t lo[4] = {127, 0, 0, 1};
        rec.auth[0].radiusAuthServerInetAddressType = RADIUS_INET_IPV4;
        memcpy(rec.auth[0].radiusAuthServerInetAddress, lo, 4);
        rec.auth[0].radiusAuthClientServerInetPortNumber = fr.auth;
        strcpy(rec.auth[0].radiusAuthServerSharedSecret, SECRET);
        rec.acct[0].radiusAccServerInetAddressType = RADIUS_INET_IPV4;
        memcpy(rec.acct[0].radiusAccServerInetAddress, lo, 4);
        rec.acct[0].radiusAccClientServerInetPortNumber = fr.acct;
        strcpy(rec.acct[0].radiusAccServerSharedSecret, SECRET);
        run(CTL_ADD_NAS, &rec, RADIUS_NAS_RECORD_CONFIG_SIZE);
        nas = ugwd_nas_lookup(ctl->nas, NAS);

        ugwd_service_conf c = {};
        c.mib.ulmexServiceId[0] = 0x5e;
        c.mib.ulmexServiceId[15] = 1;
        c.mib.ulmexServiceVNI = 101;
        c.mib.ulmexServiceIfCount = 1;
        c.mib.ulmexServiceIfIndices[0] = if_nametoindex("p1");
        c.mib.query_interval = 3600;
        c.dot11.dot11BssMaxIdlePeriod = 3600;
        strcpy(c.mib.ulmexRadiusNASIdentifier, NAS);
        run(CTL_ADD_SERVICE, &c, sizeof(c));
        svc = ugwd_table_get_service(ctl->table, c.mib.ulmexServiceId);
        // A service without a NAS on VNI 102: flows alike but for their sessions.
        c.mib.ulmexServiceId[15] = 2;
        c.mib.ulmexServiceVNI = 102;
        memset(c.mib.ulmexRadiusNASIdentifier, 0, sizeof(c.mib.ulmexRadiusNASIdentifier));
        run(CTL_ADD_SERVICE, &c, sizeof(c));
        return nas && svc;
    }

    ~setup()
    {
        if (ctl) ugwd_ctl_free(ctl);
        if (standin > 0) {
            kill(standin, SIGTERM);
            waitpid(standin, nullptr, 0);
        }
        if (!dir.empty()) sh("rm -rf '" + dir + "'");
    }

    const radiusAccClientServerExtTable &acct_row() const { return nas->record->acct[0]; }

    // A VXLAN packet of a new station, from the outer IP header on.
    packet *station_packet(uint8_t mac[6], uint8_t vni = 101)
    {
        uint32_t n = ++next;
        uint8_t b[20 + 8 + 8 + 42] = {0x45, 0, 0,  sizeof(b), 0, 0, 0,  0, 64, 17,
                                      0,    0, 10, 1,         0, 2, 10, 1, 0,  1};
        uint8_t *u = b + 20;
        u[0] = 0x30, u[1] = 0x39, u[2] = 0x12, u[3] = 0xb5, u[5] = 8 + 8 + 42;
        uint8_t *v = u + 8;
        v[0] = 0x08, v[6] = vni;
        uint8_t *e = v + 8;
        memset(e, 0xff, 6);
        mac[0] = 2, mac[1] = 0x57, mac[2] = uint8_t(n >> 24), mac[3] = uint8_t(n >> 16),
        mac[4] = uint8_t(n >> 8), mac[5] = uint8_t(n);
        memcpy(e + 6, mac, 6);
        e[12] = 8, e[13] = 6;
        return packet_from_bytes(ctl->packet_pool, b, sizeof(b));
    }

    size_t authorized_flows()
    {
        size_t n = 0;
        for (ugwd_flow *f : list_records<&ugwd_flow::link>(&ctl->flows))
            n += (f->flags & UGWD_FLOW_AUTHORIZED) != 0;
        return n;
    }
    // n stations of the VNI, from their first packets to authorized flows,
    // accounted when their service has a NAS; false when that did not happen.
    bool stations(int n, uint8_t vni)
    {
        size_t before = authorized_flows();
        uint32_t answered = acct_row().radiusAccClientExtResponses;
        uint8_t mac[6];
        for (int i = 0; i < n; i++) {
            packet *p = station_packet(mac, vni);
            ugwd_ctl_frl_diverted_packet_cb(proc, if_nametoindex("d1"), FRL_ENCAP_IP, p);
            packet_release(p);
        }
        return pump([&] {
            return authorized_flows() >= before + size_t(n) &&
                   (vni != 101 || (acct_row().radiusAccClientExtResponses - answered >= uint32_t(n) &&
                                   !acct_row().radiusAccClientExtPendingRequests));
        });
    }

    // Runs the gateway's loop until done() holds, within the bound.
    template <class F> bool pump(F done, double bound_s = 60)
    {
        double end = now_s() + bound_s;
        while (!done()) {
            if (now_s() > end) return false;
            schedule_run(ctl->sched, 5);
        }
        return true;
    }
};

constexpr int BATCH = 256;

// A batch of stations from their first packet to authorized flows whose
// Starts were answered. The flows stay: 8 batches make 2,049 flows, few
// enough for the tables' costs to stay flat.
void BM_MacAuthFlows(benchmark::State &state)
{
    if (std::string why = missing(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    setup s;
    if (!s.start(true)) {
        state.SkipWithError("the gateway, the stand-in or FreeRADIUS did not start");
        return;
    }
    // The first station makes the tunnel that the others share.
    if (!s.stations(1, 101)) {
        state.SkipWithError("no station was authorized");
        return;
    }
    double flows_s = 0;
    uint64_t flows = 0;
    double self_cpu = 0, standin_cpu = 0, radius_cpu = 0;
    for (auto _ : state) {
        double c0 = cpu_us(getpid()), c1 = cpu_us(s.standin), c2 = cpu_us(s.fr.pid);
        double t0 = now_s();
        bool done = s.stations(BATCH, 101);
        double t1 = now_s();
        if (!done) {
            static std::string why;
            why = "the stations were not all authorized and accounted in time: " +
                  std::to_string(s.authorized_flows()) + " authorized, " +
                  std::to_string(s.acct_row().radiusAccClientExtResponses) + " accounted, " +
                  std::to_string(s.nas->record->auth[0].radiusAuthClientExtAccessAccepts) +
                  " accepted";
            state.SkipWithError(why.c_str());
            return;
        }
        flows_s += t1 - t0;
        flows += BATCH;
        self_cpu += cpu_us(getpid()) - c0;
        standin_cpu += cpu_us(s.standin) - c1;
        radius_cpu += cpu_us(s.fr.pid) - c2;

    }
    // radclient to the same server: the slope between two request counts.
    double a = s.fr.radclient_seconds(2000), b = s.fr.radclient_seconds(10000);
    double radclient_rate = a > 0 && b > a ? 8000 / (b - a) : 0;
    double rate = flows_s > 0 ? static_cast<double>(flows) / flows_s : 0;
    state.counters["flows_per_s"] = rate;
    state.counters["radclient_requests_per_s"] = radclient_rate;
    state.counters["flow_rate_over_radclient_rate"] = radclient_rate > 0 ? rate / radclient_rate : 0;
    state.counters["gateway_cpu_us_per_flow"] = flows ? self_cpu / double(flows) : 0;
    state.counters["standin_cpu_us_per_flow"] = flows ? standin_cpu / double(flows) : 0;
    state.counters["freeradius_cpu_us_per_flow"] = flows ? radius_cpu / double(flows) : 0;
}
BENCHMARK(BM_MacAuthFlows)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10^4 stations on the service without a NAS, then 10^4 on the one with
// it, each to an authorized flow (accounted with the NAS): the resident
// memory of a flow, and what its live session adds.
void BM_SessionMemory(benchmark::State &state)
{
    if (std::string why = missing(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        setup s;
        if (!s.start(true)) {
            state.SkipWithError("the gateway, the stand-in or FreeRADIUS did not start");
            return;
        }
        constexpr int N = 10000;
        // One station of each first: tunnels and pools exist before counting.
        if (!s.stations(1, 102) || !s.stations(1, 101)) {
            state.SkipWithError("no station was authorized");
            return;
        }
        long before = rss_kb();
        bool plain = true, with_nas = true;
        double t0 = now_s();
        for (int i = 0; i < N && plain; i += BATCH)
            plain = s.stations(std::min(BATCH, N - i), 102);
        long mid = rss_kb();
        double t1 = now_s();
        for (int i = 0; i < N && with_nas; i += BATCH)
            with_nas = s.stations(std::min(BATCH, N - i), 101);
        long after = rss_kb();
        state.counters["flows_per_s_without_nas"] = N / (t1 - t0);
        state.counters["flows_per_s_with_nas"] = N / (now_s() - t1);
        if (!plain || !with_nas) {
            state.SkipWithError("the stations were not all authorized (and accounted) in time");
            return;
        }
        double flow = double(mid - before) * 1024 / N, both = double(after - mid) * 1024 / N;
        state.counters["sessions"] = N;
        state.counters["bytes_per_flow"] = flow;
        state.counters["bytes_per_session_beyond_flow"] = both - flow;
        state.counters["sizeof_radius_entry"] = sizeof(radius_entry);
    }
}
BENCHMARK(BM_SessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
