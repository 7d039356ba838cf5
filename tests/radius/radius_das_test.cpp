// The dynamic-authorization server through the client, with the test in the
// RADIUS server's place: requests signed as a server signs them, answers
// checked against libcrypto's MD5 and HMAC-MD5.
#include <gtest/gtest.h>

#include <set>

#include "radius_client_host.h"
#include "radius_db_host.h"

using namespace radius_test;
using T = radius_attr_type;

namespace
{

// The same station as raw octets for sessions and as text for Calling-Station-Id.
const uint8_t MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const char *MAC_TEXT = "02:11:22:33:44:55";
// Fixed starting time for the cached clock, so the duplicate-cache ages below count from a known
// point.
constexpr uint64_t START = 9000000;
const sockaddr_in SERVER = loopback(40000);

nas_setup das_setup()
{
    nas_setup s("nas-1", 1);
    fill_auth_row(s.auth[0], 1812);
    fill_auth_row(s.auth[1], 1812, "second-secret", "127.0.0.2");
    fill_acct_row(s.acct[0], 1813);
    return s;
}

// The answer's authenticators, recomputed with libcrypto.
void expect_signed(const packet *response, const bytes &request, const std::string &secret)
{
    // Rebuilds what the server verifies: the request's authenticator is put in place of the
    // response's, the Message-Authenticator is found by walking the attributes, zeroed and its
    // HMAC compared, then restored, and MD5 over the message and secret must equal the Response
    // Authenticator.
    bytes m = bytes_of(response);
    ASSERT_GE(m.size(), 20u);
    bytes got_auth(m.begin() + 4, m.begin() + 20);
    bytes calc = m;
    memcpy(&calc[4], &request[4], 16);
    size_t ma = 0;
    // Steps from the header's end by each attribute's length octet; type 80 is the
    // Message-Authenticator and ma points at its 16-octet value.
    for (size_t off = 20; off + 2 <= calc.size(); off += calc[off + 1])
        if (calc[off] == 80) ma = off + 2;
    ASSERT_NE(ma, 0u) << "no Message-Authenticator";
    bytes got_ma(calc.begin() + long(ma), calc.begin() + long(ma) + 16);
    memset(&calc[ma], 0, 16);
    EXPECT_EQ(hmac_md5(secret, calc), got_ma);
    memcpy(&calc[ma], got_ma.data(), 16);
    calc.insert(calc.end(), secret.begin(), secret.end());
    EXPECT_EQ(md5(calc), got_auth);
}

uint32_t error_cause(const packet *response)
{
    auto a = attrs_of(response);
    // Attribute 101 read as an integer, with 0 standing for "no Error-Cause" since the tests
    // compare against non-zero causes.
    return a.count(101) ? int_of(a[101]) : 0;
}

class RadiusDas : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The clock is set before the client is created so every timer it schedules starts from
        // START.
        set_clock_ms(START);
        ASSERT_TRUE(h.create(das_setup()));
    }
    void TearDown() override
    {
        // Cleared first so a test's hook that deletes sessions is not run by the deletions below;
        // the loop takes the first session until the database is empty.
        h.on_deauthorize = nullptr;
        while (radius_entry *e = radius_db_first_sess(h.client->_impl.db))
            radius_sess_delete(e);
    }
    radius_entry *grant(const uint8_t *mac, const char *name, const bytes &attrs = {})
    {
        // Creates the session, starts its authorization, and answers the captured Access-Request
        // with an Accept carrying attrs; a null name means no user name is given.
        radius_entry *e = radius_client_create_sess(h.client, nullptr, mac, nullptr);
        EXPECT_TRUE(e);
        radius_db_authorize_sess(e, name);
        h.answer(h.last(radius_code::access_request), radius_code::access_accept, attrs);
        EXPECT_EQ(e->state, RADIUS_STATE_IDLE);
        return e;
    }
    // Sends a request and returns the answer (null when none went out).
    packet *ask(const bytes &request, const sockaddr_in &from = SERVER)
    {
        // Whether an answer went out is judged by sends growing; the returned packet is the copy
        // owned by the host.
        size_t before = h.sends.size();
        h.deliver(request, from, -1);
        if (h.sends.size() == before) return nullptr;
        // Answers leave through the DAS socket and go back to the requesting port.
        EXPECT_EQ(h.sends.back().port, -1);
        EXPECT_EQ(h.sends.back().to.sin_port, from.sin_port);
        return h.sends.back().msg;
    }
    radiusDynAuthClientTable &row(int i) { return h.client->record.das[i]; }
    client_host h;
};

TEST_F(RadiusDas, DisconnectByCallingStationIdEndsTheSessionWithItsReason)
{
    radius_entry *e = grant(MAC, nullptr);
    // Reason code 5 in the request must reach deauthorize unchanged.
    bytes req = das_request(radius_code::disconnect_request, 7,
                            attr(T::calling_station_id, MAC_TEXT) +
                                attr(T::wlan_reason_code, int_bytes(5)));
    packet *resp = ask(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::disconnect_ack));
    EXPECT_EQ(resp->data[1], 7);
    expect_signed(resp, req, CLIENT_SECRET);
    ASSERT_EQ(h.deauthorized.size(), 1u);
    EXPECT_EQ(h.deauthorized[0].first, e);
    EXPECT_EQ(h.deauthorized[0].second, 5);
    // The Stop names Admin-Reset.
    packet *stop = h.last(radius_code::accounting_request);
    ASSERT_TRUE(stop);
    // Attribute 49 set to 6, the Admin-Reset that the comment above names.
    EXPECT_EQ(int_of(attrs_of(stop)[49]), 6u);
    EXPECT_EQ(row(0).radiusDynAuthServDisconRequests, 1u);
    EXPECT_EQ(row(0).radiusDynAuthServDisconAcks, 1u);
    EXPECT_EQ(row(0).radiusDynAuthServDisconUserSessRemoved, 1u);
    // Row 1 is untouched because the request came from 127.0.0.1.
    EXPECT_EQ(row(1).radiusDynAuthServDisconRequests, 0u);
}

TEST_F(RadiusDas, DisconnectByAcctSessionIdAndTheMatchRules)
{
    radius_entry *e = grant(MAC, "alice");
    // The session id is eight characters; the cases vary one attribute beside it at a time.
    std::string id = e->acct_session_id;
    ASSERT_EQ(id.size(), 8u);
    std::string lower = id;
    for (char &ch : lower)
        ch = char(tolower(ch));
    struct match_case {
        const char *what;
        bytes attrs;
        uint8_t code;
    } cases[] = {
        {"other user", attr(T::acct_session_id, id) + attr(T::user_name, "bob"), 42},
        {"absent CUI", attr(T::acct_session_id, id) + attr(T::chargeable_user_identity, "c"), 42},
        {"other address",
         attr(T::acct_session_id, id) + attr(T::framed_ip_address, bytes{10, 0, 0, 9}), 42},
        {"nine characters", attr(T::acct_session_id, id + "0"), 42},
        {"lower-case hex, same user", attr(T::acct_session_id, lower) + attr(T::user_name, "alice"),
         41},
    };
    // Each request gets its own identifier, so none hits the duplicate cache.
    uint8_t id_byte = 1;
    for (auto &c : cases) {
        packet *resp = ask(das_request(radius_code::disconnect_request, id_byte++, c.attrs));
        ASSERT_TRUE(resp) << c.what;
        EXPECT_EQ(resp->data[0], c.code) << c.what;
        if (c.code == 42) {
            EXPECT_EQ(error_cause(resp), 503u) << c.what;
        }
    }
    // Only the last case, which differs from the id in letter case alone, ends the session; the
    // four others each count a no-context NAK.
    EXPECT_EQ(h.deauthorized.size(), 1u);
    EXPECT_EQ(row(0).radiusDynAuthServDisconNakSessNoContext, 4u);
}

TEST_F(RadiusDas, UserNameReachesEverySessionEvenWhenTheCoreDeletesThem)
{
    uint8_t macs[4][6];
    // Four stations differing in the last MAC octet (0x10 to 0x13); three share the user carol.
    for (int i = 0; i < 4; i++) {
        memcpy(macs[i], MAC, 6);
        macs[i][5] = uint8_t(0x10 + i);
        grant(macs[i], i < 3 ? "carol" : "dave");
    }
    // The core ends the station's service from inside the callback.
    h.on_deauthorize = [](radius_entry *e) { radius_sess_delete(e); };
    packet *resp =
        ask(das_request(radius_code::disconnect_request, 3, attr(T::user_name, "carol")));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::disconnect_ack));
    std::set<radius_entry *> ended;
    for (auto &d : h.deauthorized)
        ended.insert(d.first);
    EXPECT_EQ(ended.size(), 3u);
    EXPECT_EQ(row(0).radiusDynAuthServDisconUserSessRemoved, 3u);
    EXPECT_FALSE(radius_db_lookup_sess(h.client->_impl.db, macs[0]));
    // The first carol session is gone, while dave's is untouched.
    EXPECT_TRUE(radius_db_lookup_sess(h.client->_impl.db, macs[3]));
}

TEST_F(RadiusDas, CoAChangesTheAuthorizationAndRestartsAccounting)
{
    radius_entry *e = grant(MAC, nullptr);
    // Baseline so only the Accounting-Requests the CoA causes are counted below.
    size_t starts = h.count(radius_code::accounting_request);
    // The WISPr attribute 7 carries 2000000, which the test expects as upstream bandwidth; the
    // tunnel group id "100" is expected as VLAN 100.
    bytes req = das_request(radius_code::coa_request, 9,
                            attr(T::calling_station_id, MAC_TEXT) +
                                vsa(RADIUS_VENDOR_WISPR, 7, int_bytes(2000000)) +
                                attr(T::tunnel_type, bytes{0, 0, 0, 13}) +
                                attr(T::tunnel_medium_type, bytes{0, 0, 0, 6}) +
                                attr(T::tunnel_private_group_id, "100"));
    packet *resp = ask(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::coa_ack));
    expect_signed(resp, req, CLIENT_SECRET);
    // One authorize from grant and one from the CoA.
    ASSERT_EQ(h.authorized.size(), 2u);
    EXPECT_EQ(e->authz.bandwidth_up, 2000000u);
    EXPECT_EQ(radius_authz_vlan(&e->authz), 100u);
    // Stop, then Start.
    auto sent = h.sends;
    ASSERT_EQ(h.count(radius_code::accounting_request), starts + 2);
    std::vector<uint32_t> status;
    for (auto &s : sent)
        if (s.msg->data[0] == uint8_t(radius_code::accounting_request))
            status.push_back(int_of(attrs_of(s.msg)[40]));
    // The last two accounting messages must be a Stop (2) followed by a Start (1).
    EXPECT_EQ(status[status.size() - 2], 2u);
    EXPECT_EQ(status.back(), 1u);
    EXPECT_EQ(row(0).radiusDynAuthServCoAUserSessChanged, 1u);
    EXPECT_EQ(row(0).radiusDynAuthServCoAAcks, 1u);
}

TEST_F(RadiusDas, AuthorizeOnlyCoAAnswersWithItsErrorCause)
{
    grant(MAC, nullptr);
    // Service-Type 17, the Authorize-Only that the comment below names.
    bytes st17 = attr(T::service_type, int_bytes(17));
    bytes who = attr(T::calling_station_id, MAC_TEXT);
    struct ao_case {
        const char *what;
        bytes attrs;
        uint32_t cause;
    } cases[] = {
        {"no State", who + st17, 402},
        {"no State, unsupported attribute", who + st17 + attr(T::filter_id, "f"), 402},
        {"unsupported attribute", who + st17 + attr(T::state, "s1") + attr(T::filter_id, "f"), 401},
        {"second Service-Type",
         who + st17 + attr(T::state, "s1") + attr(T::service_type, int_bytes(1)), 407},
        {"State", who + st17 + attr(T::state, "s2"), 507},
    };
    // Each case NAKs with Service-Type 17 echoed; only the case carrying a State and nothing else
    // (cause 507) also starts a new Access-Request.
    uint8_t id = 20;
    for (auto &c : cases) {
        size_t requests = h.count(radius_code::access_request);
        bytes req = das_request(radius_code::coa_request, id++, c.attrs);
        packet *resp = ask(req);
        ASSERT_TRUE(resp) << c.what;
        EXPECT_EQ(resp->data[0], uint8_t(radius_code::coa_nak)) << c.what;
        EXPECT_EQ(error_cause(resp), c.cause) << c.what;
        auto a = attrs_of(resp);
        EXPECT_EQ(int_of(a[6]), 17u) << c.what;
        // The comparison adds 1 only in the 507 case.
        EXPECT_EQ(h.count(radius_code::access_request), requests + (c.cause == 507)) << c.what;
    }
    // After 507 the session asks with Service-Type Authorize-Only and the CoA's State.
    auto a = attrs_of(h.last(radius_code::access_request));
    EXPECT_EQ(int_of(a[6]), 17u);
    EXPECT_EQ(str_of(a[24]), "s2");
    // All five count as Authorize-Only requests and as NAKs, the 507 one included even though it
    // started a new authorization.
    EXPECT_EQ(row(0).radiusDynAuthServCoAAuthOnlyRequests, 5u);
    EXPECT_EQ(row(0).radiusDynAuthServCoANakAuthOnlyRequests, 5u);
    EXPECT_EQ(row(0).radiusDynAuthServCoANaks, 5u);
}

TEST_F(RadiusDas, DisconnectEndsASessionBeingAuthorizedAndItsLateAcceptIsIgnored)
{
    // Authorization is started but left unanswered, so the session is AUTHORIZING when the
    // Disconnect arrives.
    radius_entry *e = radius_client_create_sess(h.client, nullptr, MAC, nullptr);
    ASSERT_TRUE(e);
    radius_db_authorize_sess(e, nullptr);
    ASSERT_EQ(e->state, RADIUS_STATE_AUTHORIZING);
    packet *request = h.last(radius_code::access_request);
    ASSERT_TRUE(request);
    bytes req = das_request(radius_code::disconnect_request, 5,
                            attr(T::calling_station_id, MAC_TEXT) +
                                attr(T::wlan_reason_code, int_bytes(4)));
    packet *resp = ask(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::disconnect_ack));
    // An Ack carries no Error-Cause.
    EXPECT_EQ(error_cause(resp), 0u);
    ASSERT_EQ(h.deauthorized.size(), 1u);
    EXPECT_EQ(h.deauthorized[0].second, 4);
    EXPECT_EQ(e->state, RADIUS_STATE_INITIALIZE);
    EXPECT_EQ(row(0).radiusDynAuthServDisconUserSessRemoved, 1u);
    // The Accept for the abandoned request must produce no authorize callback and no accounting.
    h.answer(request, radius_code::access_accept, {});
    EXPECT_TRUE(h.authorized.empty());
    EXPECT_EQ(e->state, RADIUS_STATE_INITIALIZE);
    EXPECT_EQ(h.count(radius_code::accounting_request), 0u);
}

// What a session cannot take is refused with Session-Context-Not-Found and
// leaves it as it was: no acknowledgement for a change that did not happen.
TEST_F(RadiusDas, RequestsASessionCannotTakeAreRefusedAndChangeNothing)
{
    bytes who = attr(T::calling_station_id, MAC_TEXT);
    bytes coa = who + vsa(RADIUS_VENDOR_WISPR, 7, int_bytes(2000000));
    bytes authorize_only = who + attr(T::service_type, int_bytes(17)) + attr(T::state, "s");
    struct refusal {
        const char *what;
        bool start; // Access-Request in flight, else not yet asked
        radius_code code;
        bytes attrs;
    } cases[] = {
        {"Disconnect before authorization", false, radius_code::disconnect_request, who},
        {"CoA before authorization", false, radius_code::coa_request, coa},
        {"CoA while authorizing", true, radius_code::coa_request, coa},
        {"Authorize-Only CoA while authorizing", true, radius_code::coa_request, authorize_only},
    };
    // Each case builds a fresh session on the same MAC and deletes it at the end, so the cases do
    // not see each other.
    uint8_t id = 60;
    for (auto &c : cases) {
        radius_entry *e = radius_client_create_sess(h.client, nullptr, MAC, nullptr);
        ASSERT_TRUE(e) << c.what;
        if (c.start) radius_db_authorize_sess(e, nullptr);
        // Captured so the session is checked to be left in the very state it had.
        uint8_t state = e->state;
        size_t requests = h.count(radius_code::access_request);
        packet *resp = ask(das_request(c.code, id++, c.attrs));
        ASSERT_TRUE(resp) << c.what;
        EXPECT_EQ(resp->data[0], uint8_t(c.code == radius_code::coa_request
                                              ? radius_code::coa_nak
                                              : radius_code::disconnect_nak))
            << c.what;
        EXPECT_EQ(error_cause(resp), 503u) << c.what;
        EXPECT_EQ(e->state, state) << c.what;
        EXPECT_EQ(h.count(radius_code::access_request), requests) << c.what;
        EXPECT_TRUE(h.deauthorized.empty()) << c.what;
        if (c.start) {
            // The attempt goes on: its Accept grants exactly what it carries.
            h.answer(h.last(radius_code::access_request), radius_code::access_accept, {});
            ASSERT_EQ(h.authorized.size(), 1u) << c.what;
            EXPECT_EQ(e->authz.bandwidth_up, 0u) << c.what;
            h.authorized.clear();
        }
        radius_sess_delete(e);
        // Cleared so the next case's empty check sees only its own callbacks.
        h.deauthorized.clear();
    }
    EXPECT_EQ(row(0).radiusDynAuthServCoAUserSessChanged, 0u);
    EXPECT_EQ(row(0).radiusDynAuthServDisconUserSessRemoved, 0u);
}

// A session named by User-Name that is still being authorized is not among
// those a CoA changes: the authorized one is changed and acknowledged.
TEST_F(RadiusDas, CoAByUserNameChangesOnlyTheAuthorizedSessions)
{
    // Two sessions for the same user, one authorized and one with its Access-Request still
    // unanswered.
    radius_entry *done = grant(MAC, "erin");
    uint8_t mac2[6];
    memcpy(mac2, MAC, 6);
    mac2[5] = 0x77;
    radius_entry *asking = radius_client_create_sess(h.client, nullptr, mac2, nullptr);
    ASSERT_TRUE(asking);
    radius_db_authorize_sess(asking, "erin");
    ASSERT_EQ(asking->state, RADIUS_STATE_AUTHORIZING);
    packet *resp = ask(das_request(radius_code::coa_request, 70,
                                   attr(T::user_name, "erin") +
                                       vsa(RADIUS_VENDOR_WISPR, 7, int_bytes(3000000))));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::coa_ack));
    EXPECT_EQ(done->authz.bandwidth_up, 3000000u);
    // The session still being authorized is left as it was, and only one change is counted.
    EXPECT_EQ(asking->state, RADIUS_STATE_AUTHORIZING);
    EXPECT_EQ(row(0).radiusDynAuthServCoAUserSessChanged, 1u);
}

// An event of the core's update (new addresses: interim accounting now)
// arriving with a Disconnect runs SCHEDULE first; the Disconnect still ends
// the session it acknowledges.
TEST_F(RadiusDas, DisconnectIsNotLostBehindInterimAccounting)
{
    radius_entry *e = grant(MAC, nullptr);
    const uint8_t addr[1][4] = {{10, 0, 0, 7}};
    // The hook clears itself before setting the address, so if that leads to another update
    // callback it is not run again.
    h.on_update = [&](radius_entry *s) {
        h.on_update = nullptr;
        radius_db_set_ipv4_addrs(s, 1, addr);
    };
    packet *resp = ask(das_request(radius_code::disconnect_request, 80,
                                   attr(T::calling_station_id, MAC_TEXT)));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::disconnect_ack));
    ASSERT_EQ(h.deauthorized.size(), 1u);
    EXPECT_EQ(e->state, RADIUS_STATE_INITIALIZE);
}

TEST_F(RadiusDas, AnswerCarriesStateServiceTypeErrorCauseAndProxyStatesInOrder)
{
    // Proxy-States are spread between the other attributes; the Service-Type of 1 is meant to draw
    // a NAK.
    bytes req = das_request(radius_code::disconnect_request, 11,
                            attr(T::proxy_state, "p1") + attr(T::calling_station_id, MAC_TEXT) +
                                attr(T::state, "st") + attr(T::proxy_state, "p2") +
                                attr(T::service_type, int_bytes(1)) + attr(T::proxy_state, "p3"));
    packet *resp = ask(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::disconnect_nak));
    // Expected order: State, Service-Type, Error-Cause, the three Proxy-States in arrival order,
    // and the Message-Authenticator last.
    EXPECT_EQ(types_of(resp), (std::vector<int>{24, 6, 101, 33, 33, 33, 80}));
    std::vector<std::string> proxy;
    // Each Proxy-State value is taken from the octets after the two-octet attribute header.
    for (const uint8_t *a = radius_first_attr(resp); a; a = radius_next_attr(resp, a))
        if (a[0] == 33) proxy.emplace_back(reinterpret_cast<const char *>(a + 2), a[1] - 2u);
    EXPECT_EQ(proxy, (std::vector<std::string>{"p1", "p2", "p3"}));
    expect_signed(resp, req, CLIENT_SECRET);
}

TEST_F(RadiusDas, DuplicateGetsTheIdenticalAnswerAndIsAppliedOnce)
{
    grant(MAC, nullptr);
    bytes req = das_request(radius_code::coa_request, 12,
                            attr(T::calling_station_id, MAC_TEXT) +
                                vsa(RADIUS_VENDOR_WISPR, 8, int_bytes(1000)));
    packet *first = ask(req);
    ASSERT_TRUE(first);
    bytes first_bytes = bytes_of(first);
    size_t authorized = h.authorized.size();
    // 29 s after the first request, still inside the 30 s the cache keeps an answer.
    set_clock_ms(START + 29000);
    packet *again = ask(req);
    ASSERT_TRUE(again);
    // The cached answer is returned byte for byte and the CoA is not applied again.
    EXPECT_EQ(bytes_of(again), first_bytes);
    EXPECT_EQ(h.authorized.size(), authorized);
    EXPECT_EQ(row(0).radiusDynAuthServDupCoARequests, 1u);
    EXPECT_EQ(row(0).radiusDynAuthServCoARequests, 1u);
    EXPECT_EQ(row(0).radiusDynAuthServCoAAcks, 1u);
    // From another source port it is a new request.
    ASSERT_TRUE(ask(req, loopback(40001)));
    EXPECT_EQ(h.authorized.size(), authorized + 1);
    // Past 30 s the cache has forgotten it.
    set_clock_ms(START + 61000);
    ASSERT_TRUE(ask(req));
    EXPECT_EQ(h.authorized.size(), authorized + 2);
    EXPECT_EQ(row(0).radiusDynAuthServDupCoARequests, 1u);
    EXPECT_EQ(row(0).radiusDynAuthServCoAAcks, 3u);
}

TEST_F(RadiusDas, DroppedRequestsAreCountedOnTheirRow)
{
    bytes good = das_request(radius_code::disconnect_request, 1, attr(T::user_name, "x"));
    bytes bad_auth = good;
    // Flips one bit of the Request Authenticator, so its MD5 no longer matches.
    bad_auth[5] ^= 1;
    bytes bad_ma = das_request(radius_code::disconnect_request, 1, attr(T::user_name, "x"),
                               "other-secret", true);
    // Re-sign the request authenticator with the right secret: only the MA is wrong.
    {
        bytes m = bad_ma;
        // The authenticator is zeroed first because das_request computes it over zeros.
        memset(&m[4], 0, 16);
        bytes s = m;
        s.insert(s.end(), CLIENT_SECRET, CLIENT_SECRET + strlen(CLIENT_SECRET));
        bytes a = md5(s);
        memcpy(&m[4], a.data(), 16);
        bad_ma = m;
    }
    // 19 octets, one short of the 20-octet header.
    bytes short_msg(good.begin(), good.begin() + 19);
    bytes overlong = good;
    // Octet 3 is the low octet of the length; these messages are short, so adding 10 claims 10
    // octets more than the datagram holds without carrying into octet 2.
    overlong[3] += 10;
    // Attribute {1, 1} has a length below its own 2-octet header; no Message-Authenticator is
    // added.
    bytes bad_attrs = das_request(radius_code::coa_request, 1, bytes{1, 1}, CLIENT_SECRET, false);
    // Code 1 (Access-Request) is not a code the DAS takes.
    bytes unknown_code = das_request(radius_code::access_request, 1, {});
    struct drop_case {
        const char *what;
        bytes msg;
        sockaddr_in from;
        uint32_t radiusDynAuthClientTable::*counter;
        int rows; // counted on row 0 only (1) or on both (2)
        const char *log;
    } cases[] = {
        {"unknown source", good, loopback(40000, "127.0.0.9"),
         &radiusDynAuthClientTable::radiusDynAuthServerDisconInvalidClientAddresses, 2,
         "Discarding RADIUS request from unknown source 127.0.0.9"},
        {"unknown code", unknown_code, SERVER,
         &radiusDynAuthClientTable::radiusDynAuthServUnknownTypes, 1,
         "Discarding RADIUS request with unkown code 1"},
        {"short", short_msg, SERVER,
         &radiusDynAuthClientTable::radiusDynAuthServMalformedDisconRequests, 1,
         "Discarding malformed RADIUS request 19 bytes"},
        {"length over data", overlong, SERVER,
         &radiusDynAuthClientTable::radiusDynAuthServMalformedDisconRequests, 1,
         "Discarding malformed RADIUS request"},
        {"bad attribute", bad_attrs, SERVER,
         &radiusDynAuthClientTable::radiusDynAuthServMalformedCoARequests, 1,
         "Discarding malformed RADIUS request"},
        {"bad authenticator", bad_auth, SERVER,
         &radiusDynAuthClientTable::radiusDynAuthServDisconBadAuthenticators, 1,
         "Discarding RADIUS request with invalid Authenticator"},
        {"bad Message-Authenticator", bad_ma, SERVER,
         &radiusDynAuthClientTable::radiusDynAuthServDisconBadAuthenticators, 1,
         "Discarding RADIUS request with invalid Message-Authenticator"},
        {"wrong secret's row", good, loopback(40000, "127.0.0.2"),
         &radiusDynAuthClientTable::radiusDynAuthServDisconBadAuthenticators, -1,
         "Discarding RADIUS request with invalid Authenticator"},
    };
    for (auto &c : cases) {
        // Counters are read through a member pointer before each case so only that case's change
        // is compared.
        uint32_t before0 = row(0).*c.counter, before1 = row(1).*c.counter;
        log_capture log;
        EXPECT_FALSE(ask(c.msg, c.from)) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what;
        EXPECT_EQ(row(0).*c.counter - before0, c.rows >= 1 ? 1u : 0u) << c.what;
        EXPECT_EQ(row(1).*c.counter - before1, c.rows == 2 || c.rows == -1 ? 1u : 0u) << c.what;
    }
    // No dropped request is counted as a Disconnect-Request.
    EXPECT_EQ(row(0).radiusDynAuthServDisconRequests, 0u);
}

TEST_F(RadiusDas, OctetsPastTheLengthAreCutBeforeTheRequestIsApplied)
{
    grant(MAC, nullptr);
    bytes req =
        das_request(radius_code::disconnect_request, 2, attr(T::calling_station_id, MAC_TEXT));
    // Four octets past the length field; the answer must still be signed against the request
    // without them.
    packet *resp = ask(req + bytes{0xff, 0xff, 0xff, 0xff});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::disconnect_ack));
    expect_signed(resp, req, CLIENT_SECRET);
    // Straight into the database as well: cut, not asserted on.
    auto pool = make_pool();
    packet_ptr msg(packet_of(pool.get(), req + bytes{1, 2, 3}));
    packet_ptr answer(radius_db_request(h.client->_impl.db, msg.get(), 0));
    ASSERT_TRUE(answer);
    packet_ptr short_msg(packet_of(pool.get(), bytes(req.begin(), req.end() - 1)));
    EXPECT_FALSE(radius_db_request(h.client->_impl.db, short_msg.get(), 0));
}

TEST_F(RadiusDas, UnsupportedResponseCodeIsRefused)
{
    auto pool = make_pool();
    bytes req = das_request(radius_code::coa_request, 1, {});
    packet_ptr response(packet_of(pool.get(), message(radius_code::access_accept, 1, {})));
    log_capture log;
    // 255 is returned and a log line written for a response code the DAS does not send.
    EXPECT_EQ(radius_das_send_response(
                  h.client->_impl.das, reinterpret_cast<const radius_hdr *>(req.data()),
                  response.get(), reinterpret_cast<const sockaddr *>(&SERVER), 0),
              255);
    EXPECT_TRUE(log.has("Unsupported RADIUS response code 2"));
}

TEST_F(RadiusDas, CacheHoldsAtMost30000ResponsesOldestGoingFirst)
{
    // Fills the cache with RADIUS_DAS_CACHE_MAX + 1 entries; only the next received request trims
    // it back.
    radius_das *das = h.client->_impl.das;
    bytes req = das_request(radius_code::coa_request, 1, {});
    auto pool = make_pool();
    packet_ptr response(packet_of(pool.get(), message(radius_code::coa_ack, 1, {})));
    auto *hdr = reinterpret_cast<radius_hdr *>(req.data());
    const sockaddr *src = reinterpret_cast<const sockaddr *>(&SERVER);
    for (uint32_t i = 0; i <= RADIUS_DAS_CACHE_MAX; i++) {
        // Writing i into the authenticator's first four octets gives each response its own cache
        // key.
        radius_store32(hdr->authenticator, i);
        ASSERT_EQ(radius_das_send_response(das, hdr, response.get(), src, 0), 0);
    }
    EXPECT_EQ(das->count, RADIUS_DAS_CACHE_MAX + 1);
    // The next accepted request expires the oldest only.
    packet *dup = nullptr;
    // A fresh request whose key is not cached, so dup stays null.
    packet_ptr fresh(packet_of(pool.get(), das_request(radius_code::coa_request, 2, {})));
    ASSERT_EQ(radius_das_recv(das, fresh.get(), &dup, src), 0);
    EXPECT_FALSE(dup);
    EXPECT_EQ(das->count, RADIUS_DAS_CACHE_MAX);
    uint8_t key[16];
    // The entry from i = 0, the oldest, is gone, while i = 1 remains.
    radius_store32(hdr->authenticator, 0);
    radius_das_cache_key(hdr->authenticator, src, key);
    EXPECT_FALSE(hashtable_lookup(das->cache, key));
    radius_store32(hdr->authenticator, 1);
    radius_das_cache_key(hdr->authenticator, src, key);
    EXPECT_TRUE(hashtable_lookup(das->cache, key));
}

// The key remembered from the check serves only the request it was taken
// for: a response to any other is cached under that request's own key.
TEST_F(RadiusDas, ResponseIsCachedUnderItsOwnRequestsKey)
{
    radius_das *das = h.client->_impl.das;
    auto pool = make_pool();
    const sockaddr *src = reinterpret_cast<const sockaddr *>(&SERVER);
    packet_ptr a(packet_of(pool.get(), das_request(radius_code::coa_request, 7, {})));
    bytes b = das_request(radius_code::coa_request, 8, {});
    packet_ptr response(packet_of(pool.get(), message(radius_code::coa_ack, 7, {})));
    packet *dup = nullptr;
    // Receiving a leaves its key remembered by the DAS.
    ASSERT_EQ(radius_das_recv(das, a.get(), &dup, src), 0);
    ASSERT_FALSE(dup);
    auto key_of = [&](const uint8_t *request) {
        uint8_t key[16];
        radius_das_cache_key(reinterpret_cast<const radius_hdr *>(request)->authenticator, src,
                             key);
        return bytes(key, key + 16);
    };
    bytes key_a = key_of(a->data), key_b = key_of(b.data());
    // A response for b, not a, must be stored under b's key, not the one remembered from a.
    ASSERT_EQ(radius_das_send_response(das, reinterpret_cast<const radius_hdr *>(b.data()),
                                       response.get(), src, 0),
              0);
    EXPECT_TRUE(hashtable_lookup(das->cache, key_b.data()));
    EXPECT_FALSE(hashtable_lookup(das->cache, key_a.data()));
    // Answering a twice still leaves a single entry for a, so the count is 2 with b's.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(radius_das_send_response(das, radius_header(a.get()), response.get(), src, 0), 0);
    EXPECT_TRUE(hashtable_lookup(das->cache, key_a.data()));
    EXPECT_EQ(das->count, 2u);
}

} // namespace
