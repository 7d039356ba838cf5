// What DTLS peers put in the log: a PSK identity reaches it escaped, and a
// flood of records the engine drops is held to the limit with every line
// held back counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine_fixture.h"
#include "tests/log_capture.h"

using namespace dtls_fixture;

namespace
{

struct DtlsLog : ::testing::Test {
    network net;
    endpoint *server = nullptr;

    static void SetUpTestSuite() { dtls_init(); }

    void SetUp() override
    {
        server = net.add(5684, nullptr, 1500, nullptr, true);
        server->psks["gw1"] = test_psk_key();
    }
};

// An identity the server does not know, with each byte that could end or
// forge a line: the line shows it escaped, and no line holds a raw one.
TEST_F(DtlsLog, PskIdentityNeverReachesTheLogRaw)
{
    struct {
        const char *raw, *escaped;
    } texts[] = {
        {"x\nINJECTED", "x?INJECTED"},
        {"x\rERROR: forged", "x?ERROR: forged"},
        {"x\x1b[2J", "x?[2J"},
    };
    uint16_t port = 41000;
    for (auto &t : texts) {
        SCOPED_TRACE(t.escaped);
        endpoint *cl = net.add(port++);
        dtls_psk psk = make_psk(t.raw, test_psk_key());
        captured_log log(ULOG_DEBUG);
        ASSERT_NE(dtls_connect(cl->ctx, &server->addr.sa, nullptr, &psk), nullptr);
        net.run();
        ASSERT_EQ(server->psk_asked.back(), t.raw);
        EXPECT_EQ(log.count(std::string("No PSK available for identity \"") + t.escaped + "\""), 1u)
            << log.all();
        const std::string *raw = log.raw_control();
        EXPECT_EQ(raw, nullptr) << *raw;
    }
}

// Short datagrams from one peer, through the engine's receive path with the
// debug level up: ten seconds of them give the burst and the rate of lines,
// and what was held back is all counted.
TEST_F(DtlsLog, DropFloodIsLimitedAndEveryDropCounted)
{
    captured_log log(ULOG_DEBUG);
    datagram d;
    d.from = make_addr(41999);
    d.to = server->addr;
    d.data = bytes{DTLS_CT_HANDSHAKE, 0xfe, 0xfd, 0, 0};
    constexpr int ticks = 100, per_tick = 500; // a tenth of a second each
    uint64_t sent = 0;
    for (int tick = 0; tick < ticks; tick++) {
        if (tick) {
            net.now_ms += 100;
            net.set_clock();
        }
        for (int i = 0; i < per_tick; i++, sent++)
            net.deliver(d);
    }
    net.now_ms += 100;
    net.set_clock();
    log_remote_flush();
    size_t shown = log.count("Discarding short DTLS record 5 bytes");
    uint64_t held = 0;
    for (const std::string &l : log.got) {
        unsigned n;
        if (sscanf(l.c_str(), "Suppressed %u dtls log lines", &n) == 1)
            held += n;
    }
    EXPECT_EQ(shown, size_t(LOG_LIMIT_BURST + (ticks - 1) * LOG_LIMIT_PER_SEC / 10));
    EXPECT_EQ(shown + held, sent);
    EXPECT_LE(log.got.size(), 2 * shown + 1);
}

} // namespace
