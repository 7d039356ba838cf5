// A list of 10^5 flows through gwc_dump_flows beside a bare uclient_request
// of the same reply from the same server. Counters: the time ratio against
// the bare exchange, and the bytes this thread allocated per call over the
// reply's size. "Warm" keeps the connection and the caller's array from one
// call to the next; "cold" starts each call as a fresh `ugw list flows` does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/pin.h"
#include "common/ctl_msg.h"
#include "common/uclient.h"
#include "common/umsg.h"
#include "utility/gwc.h"

// The overrides below hand every request on to these glibc entry points, so counting adds no
// allocator of its own and cannot recurse into itself.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace
{

// Thread-local, so the server thread's receive and send allocations never reach the count; only
// the benchmark thread sets it, and only around the calls it measures.
thread_local bool counting;
// A running sum of sizes asked for: frees subtract nothing, so a call that allocates and frees a
// buffer still adds its full size.
thread_local size_t allocated;

} // namespace

// This thread's allocations, counted by size asked.
extern "C" void *malloc(size_t n)
{
    if (counting) allocated += n;
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t m)
{
    if (counting) allocated += n * m;
    return __libc_calloc(n, m);
}

extern "C" void *realloc(void *p, size_t n)
{
    // Adds the new size n, not the growth: growing a 1000-byte block to 1500 adds 1500.
    if (counting) allocated += n;
    return __libc_realloc(p, n);
}

namespace
{

constexpr uint32_t FLOWS = 100000;

// Answers each request at once with a blocking send, so that the time is the
// client's: the IPC server's pacing of slow readers would dominate otherwise.
struct server {
    // The reply is a 16-byte header followed by FLOWS records of CTL_REC_FLOW bytes, each record's
    // first four bytes holding its index so that both sides can be compared row by row.
    std::vector<uint8_t> reply;
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::string path;

    server()
    {
        reply.assign(16 + static_cast<size_t>(FLOWS) * CTL_REC_FLOW, 0);
        // Offset 0 carries the reply type and offset 8 the record count; the rest of the header
        // stays zero.
        ctl_put32(reply.data(), 0, CTL_FLOWS);
        ctl_put32(reply.data(), 8, FLOWS);
        for (uint32_t i = 0; i < FLOWS; i++)
            ctl_put32(reply.data(), 16 + static_cast<size_t>(i) * CTL_REC_FLOW, i);
        // The process id in the path keeps two runs on one machine from binding the same socket.
        path = "/tmp/ugw-bench-gwc-" + std::to_string(getpid());
        umsg_addr addr;
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || umsg_address(&addr, path.c_str()) < 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&addr.sun), addr.len) < 0)
            abort();
        thread = std::thread([this] {
            sigset_t none;
            sigemptyset(&none);
            std::vector<uint8_t> buf(UMSG_PAYLOAD);
            while (!stop) {
                umsghdr h;
                umsg_addr peer = {};
                umsg_cred cred;
                // A failed receive just loops, so stop is checked again after each receive
                // returns.
                if (umsg_recv(fd, &h, buf.data(), buf.size(), 1, &none, &peer, &cred, nullptr) < 0)
                    continue;
                // The reply reuses the request's type and sequence number with the ack flag, which
                // lets the client pair it with its request.
                umsg_send(fd, h.type, UMSG_F_ACK, umsg_seq(&h), reply.data(), reply.size(), &peer,
                          nullptr, -1);
            }
        });
    }

    ~server()
    {
        stop = true;
        thread.join();
        close(fd);
        unlink(path.c_str());
    }
};

// Set by main before any benchmark runs; each benchmark reads its path and reply through it.
server *the_server;

// The Dump-Flows request with no filter, as gwc_dump_flows builds it.
std::vector<uint8_t> dump_request()
{
    std::vector<uint8_t> req(ctl_msg_catalogue[CTL_DUMP_FLOWS].size, 0);
    ctl_put32(req.data(), 0, CTL_DUMP_FLOWS);
    return req;
}

// Per-call times kept between benchmarks: each gwc benchmark divides by the matching bare one,
// which must therefore have run first.
double bare_ns, gwc_ns, bare_cold_ns, gwc_cold_ns;

// Compares the rows either client got against the server's rows after the 16-byte header, aborting
// on any mismatch of length or bytes.
void check_same(const uint8_t *rows, size_t n)
{
    if (n != static_cast<size_t>(FLOWS) * CTL_REC_FLOW ||
        memcmp(rows, the_server->reply.data() + 16, n) != 0) {
        fprintf(stderr, "the two sides disagree\n");
        abort();
    }
}

// alloc_per_reply is bytes per iteration over the reply size: a call that allocated exactly one
// reply-sized buffer scores 1.0.
void report(benchmark::State &state, double ns, double *mine, double other, size_t bytes)
{
    *mine = ns;
    state.counters["alloc_per_reply"] = static_cast<double>(bytes) /
                                        static_cast<double>(state.iterations()) /
                                        static_cast<double>(the_server->reply.size());
    // When the bare benchmark was skipped or filtered out, its time is still 0 and no ratio is
    // reported.
    if (other > 0) state.counters["gwc_over_bare"] = ns / other;
}

void BM_BareRequest(benchmark::State &state)
{
    uclient *c = uclient_open(the_server->path.c_str());
    auto req = dump_request();
    const uint8_t *reply;
    ssize_t n = uclient_request(c, req.data(), req.size(), &reply);
    // The first request, outside the loop, checks the reply and gives the client its receive
    // buffer before timing starts.
    check_same(reply + 16, static_cast<size_t>(n) - 16);
    // Reset after the warm-up so only the timed loop's allocations are counted.
    allocated = 0;
    // Timed with the program's own clock over the whole loop and divided by iterations, so both
    // sides are measured the same way.
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        counting = true;
        n = uclient_request(c, req.data(), req.size(), &reply);
        counting = false;
        benchmark::DoNotOptimize(n);
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    report(state, ns, &bare_ns, 0, allocated);
    uclient_close(c);
}

void BM_GwcDumpFlows(benchmark::State &state)
{
    gwc_connection *c = gwc_create(the_server->path.c_str(), nullptr, nullptr, 0);
    Ary rows;
    array_init(&rows, 1);
    // gwc_dump_flows returns the number of rows it delivered; anything other than FLOWS stops the
    // run.
    if (gwc_dump_flows(c, nullptr, nullptr, nullptr, nullptr, &rows) != static_cast<int>(FLOWS))
        abort();
    check_same(array_data<uint8_t>(&rows), static_cast<size_t>(rows._count) * rows._size);
    // The array and the connection trade buffers on every call: only from
    // the second call on do both have one, as the bare client has after one.
    gwc_dump_flows(c, nullptr, nullptr, nullptr, nullptr, &rows);
    // Reset after both warm-up calls, so the warm count holds only the steady state described
    // above.
    allocated = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        counting = true;
        int n = gwc_dump_flows(c, nullptr, nullptr, nullptr, nullptr, &rows);
        counting = false;
        benchmark::DoNotOptimize(n);
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    report(state, ns, &gwc_ns, bare_ns, allocated);
    array_purge(&rows);
    gwc_destroy(c);
}

// The exchange alone, through the client's request path.
void BM_GwcResponseOnly(benchmark::State &state)
{
    gwc_connection *c = gwc_create(the_server->path.c_str(), nullptr, nullptr, 0);
    for (auto _ : state) {
        // Builds and sends the request and waits for the reply without exporting rows, isolating
        // the exchange from the copy into the array.
        gwc_begin(c, CTL_DUMP_FLOWS);
        gwc_append(c, nullptr, 56);
        if (gwc_response(c, CTL_FLOWS) < 0) abort();
    }
    gwc_destroy(c);
}
void BM_GwcExportOnly(benchmark::State &state)
{
    gwc_connection *c = gwc_create(the_server->path.c_str(), nullptr, nullptr, 0);
    Ary rows;
    array_init(&rows, 1);
    for (auto _ : state) {
        // The request, the reply and the header reads run with timing paused, so only gwc_export
        // is measured.
        state.PauseTiming();
        gwc_begin(c, CTL_DUMP_FLOWS);
        gwc_append(c, nullptr, 56);
        if (gwc_response(c, CTL_FLOWS) < 0) abort();
        uint32_t n;
        // Reads the row count and skips the four bytes after it, leaving the reader at the first
        // row for gwc_export.
        gwc_read(c, &n, 4);
        gwc_read(c, nullptr, 4);
        state.ResumeTiming();
        gwc_export(c, &rows, n, CTL_REC_FLOW);
    }
    array_purge(&rows);
    gwc_destroy(c);
}
// These two neither read nor write the shared times, so their place in the order does not matter.
BENCHMARK(BM_GwcExportOnly)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_GwcResponseOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_BareRequestCold(benchmark::State &state)
{
    auto req = dump_request();
    allocated = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Opening and closing the connection happen inside the counted span, as in a fresh
        // command-line run.
        counting = true;
        uclient *c = uclient_open(the_server->path.c_str());
        const uint8_t *reply;
        ssize_t n = uclient_request(c, req.data(), req.size(), &reply);
        // The reply must be the server's whole reply, header included, or the run stops.
        if (n != static_cast<ssize_t>(the_server->reply.size())) abort();
        uclient_close(c);
        counting = false;
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    report(state, ns, &bare_cold_ns, 0, allocated);
}

void BM_GwcDumpFlowsCold(benchmark::State &state)
{
    allocated = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        counting = true;
        // The connection and the array are created and freed in every iteration, so nothing
        // carries over from one call to the next.
        gwc_connection *c = gwc_create(the_server->path.c_str(), nullptr, nullptr, 0);
        Ary rows;
        array_init(&rows, 1);
        if (gwc_dump_flows(c, nullptr, nullptr, nullptr, nullptr, &rows) != static_cast<int>(FLOWS))
            abort();
        gwc_destroy(c);
        array_purge(&rows);
        counting = false;
    }
    double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    report(state, ns, &gwc_cold_ns, bare_cold_ns, allocated);
}

// Registration order sets run order: each bare benchmark comes before its gwc counterpart so that
// the ratio has a divisor.
BENCHMARK(BM_BareRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_GwcDumpFlows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_BareRequestCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_GwcDumpFlowsCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

} // namespace

int main(int argc, char **argv)
{
    // The server lives on main's stack, so its thread runs for all benchmarks and is joined and
    // its socket removed only after they return.
    server s;
    the_server = &s;
    return bench_main_pinned(argc, argv);
}
