// The shared-memory table reader beside std::unordered_map<uint64_t,
// uint16_t> and absl::flat_hash_map holding the same entries: lookups of
// present and absent keys in a half-full table of 2^20 slots, and a full
// iteration beside a full iteration of each map. Counters per key: ours_ns,
// unordered_map_ns, flat_hash_map_ns, and ours_over_unordered_map and
// ours_over_flat_hash_map (below 1 means we are faster).
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include "bench/pin.h"

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "tools/fernrelayd/shm_writer.h"
#include "utility/fdb.h"

namespace
{

// 2^20 slots, so ENTRIES is 2^19 = 524,288 and the table ends half full; each lookup pass runs
// 500,000 keys.
constexpr unsigned EXPONENT = 20;
constexpr size_t ENTRIES = size_t{1} << (EXPONENT - 1);
constexpr size_t LOOKUPS = 500000;

// Built once through F() and shared by every benchmark: the written table, a reader opened on it
// by name, and both maps holding the same key-to-port entries, plus the present and absent key
// lists.
struct fixture {
    std::string dir;
    shm_table *table = nullptr;
    fdb *reader = nullptr;
    std::unordered_map<uint64_t, uint16_t> map;
    absl::flat_hash_map<uint64_t, uint16_t> flat;
    std::vector<uint64_t> present, absent;

    fixture()
    {
        char tmpl[] = "/tmp/bench-shmdb-XXXXXX";
        dir = std::string(mkdtemp(tmpl)) + "/";
        setenv("SHMDIR", dir.c_str(), 1);
        table = shm_table_create("bench0", 48, 0, EXPONENT);
        std::mt19937_64 rng(1);
        std::vector<uint64_t> keys;
        // Keys are masked to 48 bits so that each one splits into a 6-byte MAC; zero and keys
        // already stored are skipped. The first 524,288 distinct keys are stored with value k >> 7
        // cut to 16 bits (0x1234567890ab gives 0xF121). Later keys go to absent, and the loop
        // stops when it holds exactly 500,000.
        while (keys.size() < ENTRIES + LOOKUPS) {
            uint64_t k = rng() & 0xffffffffffffull;
            if (k && !map.count(k) && keys.size() < ENTRIES) {
                map.emplace(k, static_cast<uint16_t>(k >> 7));
                shm_table_put(table, k, static_cast<uint16_t>(k >> 7));
                keys.push_back(k);
            } else if (k && !map.count(k)) {
                absent.push_back(k);
                keys.push_back(k);
            }
        }
        // Only the stored keys are shuffled, so present takes 500,000 of them in random order
        // rather than insertion order.
        std::shuffle(keys.begin(), keys.begin() + ENTRIES, rng);
        present.assign(keys.begin(), keys.begin() + LOOKUPS);
        reader = fdb_open("bench0");
        flat.insert(map.begin(), map.end());
        // Without a reader, or with other than exactly 2^20 slots, the half-full premise fails, so
        // the program stops here.
        if (!reader || shm_table_capacity(table) != 1u << EXPONENT) abort();
    }
    ~fixture()
    {
        fdb_close(reader);
        shm_table_destroy(table, true);
        rmdir(dir.c_str());
    }
};

// Function-local static: built on first call, so setup cost stays outside every timed loop after
// the first call.
fixture &F()
{
    static fixture f;
    return f;
}

// Thread CPU time: on a shared machine a wall clock also counts the time
// the scheduler gave to others.
double cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Each key becomes a MAC with its most significant byte first (bits 40..47 in byte 0), the inverse
// of collect. A found port adds port + 1, so port 0 still changes the sum; a missing key adds
// nothing.
uint64_t ours_lookups(const std::vector<uint64_t> &keys)
{
    uint64_t sum = 0;
    for (uint64_t k : keys) {
        uint8_t mac[6];
        for (int i = 0; i < 6; i++)
            mac[i] = static_cast<uint8_t>(k >> (40 - 8 * i));
        uint16_t port;
        // A return of 0 counts as found.
        if (fdb_find_client(F().reader, mac, &port) == 0) sum += port + 1;
    }
    return sum;
}

template <class Map> uint64_t map_lookups(const Map &map, const std::vector<uint64_t> &keys)
{
    uint64_t sum = 0;
    for (uint64_t k : keys) {
        auto it = map.find(k);
        if (it != map.end()) sum += it->second + 1;
    }
    return sum;
}

template <class Map> uint64_t map_iteration(const Map &map)
{
    uint64_t sum = 0;
    for (const auto &[k, port] : map)
        sum += port + 1;
    return sum;
}

// Callback for fdb_list_clients; it sums like map_iteration so both totals compare equal, and
// returns 0 for every entry.
int add_port(void *user, const uint8_t *, uint16_t port)
{
    *static_cast<uint64_t *>(user) += port + 1;
    return 0;
}

uint64_t ours_iteration()
{
    uint64_t sum = 0;
    fdb_list_clients(F().reader, add_port, &sum);
    return sum;
}

template <class Ours, class Std, class Flat>
void side_by_side(benchmark::State &state, Ours ours, Std std_map, Flat flat_map, size_t per)
{
    uint64_t want = ours(); // the same answer, checked once before timing
    if (std_map() != want || flat_map() != want) state.SkipWithError("reader and maps disagree");
    double t_ours = 0, t_std = 0, t_flat = 0;
    // The three sides run back to back in a fixed order in every iteration, each timed by thread
    // CPU time.
    for (auto _ : state) {
        double t0 = cpu_ns();
        benchmark::DoNotOptimize(ours());
        double t1 = cpu_ns();
        benchmark::DoNotOptimize(std_map());
        double t2 = cpu_ns();
        benchmark::DoNotOptimize(flat_map());
        double t3 = cpu_ns();
        t_ours += t1 - t0;
        t_std += t2 - t1;
        t_flat += t3 - t2;
    }
    // per is keys per pass: 500,000 lookups over 10 iterations divides the totals by 5,000,000.
    double n = static_cast<double>(per) * static_cast<double>(state.iterations());
    state.counters["ours_ns"] = t_ours / n;
    state.counters["unordered_map_ns"] = t_std / n;
    state.counters["flat_hash_map_ns"] = t_flat / n;
    // Ratios use the raw totals; the per-key divisor cancels.
    state.counters["ours_over_unordered_map"] = t_ours / t_std;
    state.counters["ours_over_flat_hash_map"] = t_ours / t_flat;
}

void BM_LookupPresent(benchmark::State &state)
{
    side_by_side(
        state, [] { return ours_lookups(F().present); },
        [] { return map_lookups(F().map, F().present); },
        [] { return map_lookups(F().flat, F().present); }, LOOKUPS);
}

void BM_LookupAbsent(benchmark::State &state)
{
    side_by_side(
        state, [] { return ours_lookups(F().absent); },
        [] { return map_lookups(F().map, F().absent); },
        [] { return map_lookups(F().flat, F().absent); }, LOOKUPS);
}

// Rebuilds the 48-bit key from the MAC bytes, first byte highest, so the pairs compare with the
// map's.
int collect(void *user, const uint8_t *mac, uint16_t port)
{
    uint64_t k = 0;
    for (int i = 0; i < 6; i++)
        k = k << 8 | mac[i];
    static_cast<std::vector<std::pair<uint64_t, uint16_t>> *>(user)->emplace_back(k, port);
    return 0;
}

// Iteration beside iteration: each side visits every entry once.
void BM_FullIteration(benchmark::State &state)
{
    // Beyond the sums compared below: the very entries, once each.
    std::vector<std::pair<uint64_t, uint16_t>> want(F().map.begin(), F().map.end()), seen;
    // Sorting both lists lets an exact comparison check that each entry appears once with its
    // port, which equal sums alone would not show.
    fdb_list_clients(F().reader, collect, &seen);
    std::sort(want.begin(), want.end());
    std::sort(seen.begin(), seen.end());
    if (want != seen) state.SkipWithError("iteration yields other entries than the map");
    side_by_side(
        state, [] { return ours_iteration(); }, [] { return map_iteration(F().map); },
        [] { return map_iteration(F().flat); }, ENTRIES);
}

} // namespace

BENCHMARK(BM_LookupPresent)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupAbsent)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullIteration)->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return bench_main_pinned(argc, argv);
}
