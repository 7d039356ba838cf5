// What peers put in the log: text that stations and servers supply reaches it
// escaped, and a flood of dropped datagrams is held to the limit with every
// line held back counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "radius/radius_auth.h"
#include "radius_client_host.h"
#include "tests/log_capture.h"

using namespace radius_test;
using T = radius_attr_type;

namespace
{

const uint8_t MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
constexpr uint64_t START = 9000000;

nas_setup setup()
{
    nas_setup s("nas-1", 1);
    fill_auth_row(s.auth[0], 1812);
    fill_acct_row(s.acct[0], 1813);
    return s;
}

bytes eap_identity(const std::string &text)
{
    size_t n = 5 + text.size();
    bytes b{EAP_CODE_RESPONSE, 5, uint8_t(n >> 8), uint8_t(n), EAP_TYPE_IDENTITY};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

struct RadiusLog : testing::Test {
    client_host h;
    void SetUp() override
    {
        set_clock_ms(START);
        ASSERT_TRUE(h.create(setup()));
    }
    void TearDown() override
    {
        while (radius_entry *e = radius_db_first_sess(h.client->_impl.db))
            radius_sess_delete(e);
    }
};

// Each kind of text a station or a server supplies, with each byte that could
// end or forge a line: the line shows it escaped, and no line holds a raw one.
TEST_F(RadiusLog, PeerTextNeverReachesTheLogRaw)
{
    struct path {
        const char *kind;
        void (*run)(client_host &h, const std::string &text);
        const char *shown; // the line's text around the escaped value, %s for it
    } paths[] = {
        {"EAP identity from a station",
         [](client_host &h, const std::string &text) {
             radius_entry *sess = radius_client_create_sess(h.client, nullptr, MAC, nullptr);
             ASSERT_TRUE(sess);
             radius_eap_backend *be = radius_auth_create(h.client, MAC, [](void *) {}, nullptr);
             ASSERT_TRUE(be);
             packet *p = packet_of(h.pool.get(), eap_identity(text));
             packet_ref(p);
             be->pub.aaaIdentity = p;
             be->pub.aaaEapRespData = p;
             be->pub.flags = EAP_AAA_EAP_RESP;
             radius_auth_run(be);
             radius_auth_delete(be);
             radius_sess_delete(sess);
         },
         "has EAP Identity \"%s\""},
        {"Filter-Id from a server",
         [](client_host &h, const std::string &text) {
             radius_entry *e = radius_client_create_sess(h.client, nullptr, MAC, nullptr);
             ASSERT_TRUE(e);
             radius_db_authorize_sess(e, "user");
             h.answer(h.last(radius_code::access_request), radius_code::access_accept,
                      attr(T::filter_id, text));
             radius_sess_delete(e);
         },
         "Filter-Id \"%s\" not found"},
    };
    struct text {
        std::string raw, escaped;
    } texts[] = {
        {"x\nINJECTED", "x?INJECTED"},
        {"x\rERROR: forged", "x?ERROR: forged"},
        {"x\x1b[2J", "x?[2J"},
    };
    for (const path &p : paths)
        for (const text &t : texts) {
            SCOPED_TRACE(std::string(p.kind) + ": " + t.escaped);
            captured_log log;
            p.run(h, t.raw);
            char want[256];
            snprintf(want, sizeof want, p.shown, t.escaped.c_str());
            EXPECT_GE(log.count(want), 1u) << log.all();
            const std::string *raw = log.raw_control();
            EXPECT_EQ(raw, nullptr) << *raw;
        }
}

// A flood of Disconnect-Requests from a host that is no client, through the
// client's receive path with the debug level up: ten seconds of it give the
// burst and the rate of lines, and what was held back is all counted.
TEST_F(RadiusLog, DropFloodIsLimitedAndEveryDropCounted)
{
    captured_log log(ULOG_DEBUG);
    bytes req = das_request(radius_code::disconnect_request, 1, attr(T::user_name, "x"));
    const sockaddr_in from = loopback(40000, "127.0.0.9");
    constexpr int ticks = 100, per_tick = 500; // a tenth of a second each
    uint64_t sent = 0;
    for (int tick = 0; tick < ticks; tick++) {
        set_clock_ms(START + 100 * uint64_t(tick));
        for (int i = 0; i < per_tick; i++, sent++)
            h.deliver(req, from, -1);
    }
    // The flood is over: the last count goes out once the budget allows.
    set_clock_ms(START + 100 * ticks);
    log_remote_flush();
    size_t shown = log.count("Discarding RADIUS request from unknown source 127.0.0.9");
    uint64_t held = 0;
    for (const std::string &l : log.got) {
        unsigned n;
        if (sscanf(l.c_str(), "Suppressed %u radius log lines", &n) == 1)
            held += n;
    }
    EXPECT_EQ(shown, size_t(LOG_LIMIT_BURST + (ticks - 1) * LOG_LIMIT_PER_SEC / 10));
    EXPECT_EQ(shown + held, sent);
    EXPECT_LE(log.got.size(), 2 * shown + 1);
}

} // namespace
