// The RADIUS back end of the EAP authenticator on a station's session: what
// its Access-Requests carry, how Challenges, Accepts and Rejects become the
// AAA interface variables, and what happens when the session goes.
#include <gtest/gtest.h>

#include "radius/radius_auth.h"
#include "radius_client_host.h"

using namespace radius_test;
using T = radius_attr_type;

namespace
{

// Tests one station's RADIUS EAP back end on a client_host whose only authentication server is at
// port 1812. SetUp fixes the clock, creates the host, then a session for MAC, then the back end;
// the back end's callback counts its calls in done. respond plays the EAP authenticator: it fills
// the pub fields and runs the back end. Answers reach the back end in two ways: h.answer goes
// through the transport and codec, while recv hands a built message straight to radius_auth_recv.
// Each test then reads pub.flags, the request data, the MSK and the kept State.
const uint8_t MAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};

// Builds an EAP packet: code, identifier, then a two-byte big-endian Length that counts the 4-byte
// header; for example, 3 data bytes give n = 7 and a header of {code, id, 0, 7}.
bytes eap(uint8_t code, uint8_t id, const bytes &data)
{
    size_t n = 4 + data.size();
    bytes b{code, id, uint8_t(n >> 8), uint8_t(n)};
    return b + data;
}

// RFC 2548 encryption from libcrypto's MD5, the codec's oracle.
bytes mppe_encrypt(const std::string &secret, const uint8_t *req_auth, const bytes &salt,
                   const bytes &key)
{
    // The plaintext is the key-length byte, then the key, then zeros up to a multiple of 16; a
    // 32-byte key gives 33 bytes, and (33 + 15) / 16 * 16 = 48.
    bytes plain{uint8_t(key.size())};
    plain.insert(plain.end(), key.begin(), key.end());
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    // The salt goes out in clear ahead of the cipher blocks.
    bytes out = salt;
    // The first block chains from the 16-byte request authenticator followed by the salt; every
    // later block chains from the cipher block before it.
    bytes prev(req_auth, req_auth + 16);
    prev.insert(prev.end(), salt.begin(), salt.end());
    for (size_t i = 0; i < plain.size(); i += 16) {
        bytes in(secret.begin(), secret.end());
        in.insert(in.end(), prev.begin(), prev.end());
        // Each cipher block is the plaintext block XOR MD5(secret || chain value).
        bytes b = md5(in);
        bytes c(16);
        for (int k = 0; k < 16; k++)
            c[k] = plain[i + k] ^ b[k];
        out.insert(out.end(), c.begin(), c.end());
        prev = c;
    }
    return out;
}

// The attributes of a message in order: (type, value).
std::vector<std::pair<uint8_t, bytes>> attrs_of(const packet *m)
{
    std::vector<std::pair<uint8_t, bytes>> out;
    // a[1] is the attribute's whole length including its 2-byte header, so the value spans a + 2
    // up to a + a[1].
    for (const uint8_t *a = radius_first_attr(m); a; a = radius_next_attr(m, a))
        out.push_back({a[0], bytes(a + 2, a + a[1])});
    return out;
}

struct RadiusAuth : testing::Test {
    client_host h;
    radius_entry *sess = nullptr;
    radius_eap_backend *be = nullptr;
    // The number of times the back end has called its completion callback.
    int done = 0;

    void SetUp() override
    {
        set_clock_ms(9000000);
        nas_setup s("nas-1", 1);
        fill_auth_row(s.auth[0], 1812);
        ASSERT_TRUE(h.create(s));
        // The session must come first: radius_auth_create returns null for a station with no
        // session.
        sess = radius_client_create_sess(h.client, nullptr, MAC, nullptr);
        ASSERT_TRUE(sess);
        be = radius_auth_create(
            h.client, MAC, [](void *u) { ++*static_cast<int *>(u); }, &done);
        ASSERT_TRUE(be);
    }
    void TearDown() override
    {
        // The back end is deleted before the session; sess is null when a test has already deleted
        // the session itself.
        radius_auth_delete(be);
        if (sess) radius_sess_delete(sess);
    }
    // The station's response, handed over as the EAP authenticator does.
    void respond(const bytes &resp, bool identity = false)
    {
        packet *p = packet_of(h.pool.get(), resp);
        if (identity) {
            // The same packet is stored in both aaaIdentity and aaaEapRespData, so it takes one
            // more reference.
            packet_ref(p);
            be->pub.aaaIdentity = p;
        }
        be->pub.aaaEapRespData = p;
        // Assigning the flags replaces them, so nothing left from the previous exchange is read as
        // a new result.
        be->pub.flags = EAP_AAA_EAP_RESP;
        radius_auth_run(be);
    }
    // A response straight from the session (no transport), for edge cases.
    void recv(radius_code code, const bytes &attrs)
    {
        // Every message built here carries identifier 1; this helper releases its own reference
        // once the back end has handled it.
        packet *m = packet_of(h.pool.get(), message(code, 1, attrs));
        radius_auth_recv(be, m);
        packet_release(m);
    }
    bytes req_data() const
    {
        return be->pub.aaaEapReqData ? bytes_of(be->pub.aaaEapReqData) : bytes{};
    }
};

TEST_F(RadiusAuth, CarriesResponsesInPiecesWithStateAndUserName)
{
    // An Identity response: type 1 followed by "bob", 8 bytes in all.
    bytes id = eap(EAP_CODE_RESPONSE, 5, bytes{EAP_TYPE_IDENTITY} + bytes{'b', 'o', 'b'});
    respond(id, true);
    EXPECT_STREQ(be->pub.identity, "bob");
    packet *req = h.last(radius_code::access_request);
    ASSERT_TRUE(req);
    auto at = attrs_of(req);
    ASSERT_GE(at.size(), 3u);
    // Message-Authenticator comes before every other attribute, and a non-zero value shows it was
    // computed.
    EXPECT_EQ(at[0].first, uint8_t(T::message_authenticator)); // first, and signed
    EXPECT_NE(at[0].second, bytes(16, 0));
    // The whole Identity response travels as the second attribute, unchanged.
    EXPECT_EQ(at[1], (std::pair<uint8_t, bytes>{uint8_t(T::eap_message), id}));
    const uint8_t *name = radius_find_attr(req, T::user_name);
    ASSERT_TRUE(name);
    EXPECT_EQ(bytes(name + 2, name + name[1]), (bytes{'b', 'o', 'b'}));

    // A two-piece challenge with State and a method time-out.
    bytes chal = eap(EAP_CODE_REQUEST, 6, bytes(300, 0x41));
    h.answer(req, radius_code::access_challenge,
             attr(T::eap_message, bytes(chal.begin(), chal.begin() + 253)) +
                 attr(T::eap_message, bytes(chal.begin() + 253, chal.end())) +
                 attr(T::state, bytes{9, 8, 7}) + attr(T::session_timeout, bytes{0, 0, 0, 20}));
    // The Challenge ends the exchange once: the callback runs, the reassembled Request is set, and
    // Session-Timeout 20 becomes the method time-out.
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(be->pub.flags & EAP_AAA_EAP_REQ);
    EXPECT_EQ(req_data(), chal);
    EXPECT_EQ(be->pub.method_timeout, 20u);

    // 600 bytes travel as 253, 253 and 94, followed by the kept State.
    bytes big = eap(EAP_CODE_RESPONSE, 6, bytes{25} + bytes(595, 0x5a));
    ASSERT_EQ(big.size(), 600u);
    respond(big);
    req = h.last(radius_code::access_request);
    at = attrs_of(req);
    std::vector<size_t> sizes;
    bytes joined;
    for (auto &[t, v] : at)
        if (t == uint8_t(T::eap_message)) {
            sizes.push_back(v.size());
            joined = joined + v;
        }
    EXPECT_EQ(sizes, (std::vector<size_t>{253, 253, 94}));
    EXPECT_EQ(joined, big);
    EXPECT_EQ(at[0].first, uint8_t(T::message_authenticator));
    const uint8_t *state = radius_find_attr(req, T::state);
    ASSERT_TRUE(state);
    EXPECT_EQ(bytes(state + 2, state + state[1]), (bytes{9, 8, 7}));

    // Accept through the transport: the codec decrypts, MSK = Recv || Send.
    bytes recv_key(32, 0x11), send_key(32, 0x22);
    // The encryption chains from the authenticator of the Access-Request being answered, so the
    // newest request's value is used.
    const uint8_t *ra = radius_header(req)->authenticator;
    h.answer(req, radius_code::access_accept,
             vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY,
                 mppe_encrypt(CLIENT_SECRET, ra, {0x80, 1}, send_key)) +
                 vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY,
                     mppe_encrypt(CLIENT_SECRET, ra, {0x80, 2}, recv_key)) +
                 attr(T::eap_message, eap(EAP_CODE_SUCCESS, 6, {})) +
                 attr(T::termination_action, bytes{0, 0, 0, 1}));
    EXPECT_EQ(done, 2);
    EXPECT_TRUE(be->pub.flags & EAP_AAA_SUCCESS);
    ASSERT_TRUE(be->pub.flags & EAP_AAA_KEY_AVAILABLE);
    // The MSK is Recv-Key followed by Send-Key, even though Send-Key comes first in the message.
    EXPECT_EQ(bytes(be->pub.msk, be->pub.msk + be->pub.msk_len), recv_key + send_key);
    // Termination-Action 1 raises the terminate flag.
    EXPECT_TRUE(be->pub.flags & EAP_AAA_TERMINATE_RADIUS);
    EXPECT_EQ(be->pub.session_timeout, 0u); // none: the cache's lifetime applies
    EXPECT_EQ(req_data(), eap(EAP_CODE_SUCCESS, 6, {}));
    // The State is dropped once the Accept arrives.
    EXPECT_EQ(be->state, nullptr);
}

// Plain MPPE values as the codec leaves them: salt, length, key, padding.
bytes mppe_plain(const bytes &key, size_t pad = 15)
{
    // With the default padding a 32-byte key gives 3 + 32 + 15 = 50 bytes; after the 2-byte salt,
    // the 48 bytes of length, key and padding are a multiple of 16.
    return bytes{0x80, 0x01, uint8_t(key.size())} + key + bytes(pad, 0);
}

TEST_F(RadiusAuth, AcceptKeysTable)
{
    bytes k32(32, 0x33), k32b(32, 0x44), k48(48, 0x55);
    // Rows: both keys give Recv || Send; 48 + 48 bytes are cut to 64, so Send-Key adds only 16
    // bytes; Session-Timeout 0x0e10 = 3600; a length byte of 200 with only three key bytes yields
    // those three; a one-byte value yields no key.
    struct row {
        const char *name;
        bytes attrs;
        bytes msk;
        uint32_t session_timeout;
    } rows[] = {
        {"both keys",
         vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe_plain(k32)) +
             vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe_plain(k32b)),
         k32 + k32b, 0},
        {"Recv-Key only", vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe_plain(k32)),
         k32, 0},
        {"no keys", attr(T::session_timeout, bytes{0, 0, 0x0e, 0x10}), {}, 3600},
        {"64 bytes at most",
         vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe_plain(k48)) +
             vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe_plain(k48)),
         k48 + bytes(16, 0x55), 0},
        {"key length beyond the value",
         vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, bytes{0, 0, 200, 1, 2, 3}),
         bytes{1, 2, 3}, 0},
        {"vendor length under 4",
         vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, bytes{0}),
         {},
         0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        packet *m = packet_of(h.pool.get(), message(radius_code::access_accept, 1, r.attrs));
        // The flags are cleared so that each row's SUCCESS and KEY_AVAILABLE come only from its
        // own Accept.
        be->pub.flags = 0;
        radius_auth_run(be); // a new exchange forgets the last key
        radius_auth_recv(be, m);
        EXPECT_EQ(bytes(be->pub.msk, be->pub.msk + be->pub.msk_len), r.msk);
        EXPECT_EQ(bool(be->pub.flags & EAP_AAA_KEY_AVAILABLE), !r.msk.empty());
        EXPECT_TRUE(be->pub.flags & EAP_AAA_SUCCESS);
        EXPECT_TRUE(be->pub.flags & EAP_AAA_EAP_NO_REQ); // no EAP-Message
        EXPECT_EQ(be->pub.session_timeout, r.session_timeout);
        // The plain keys do not stay in the shared buffer.
        for (uint8_t type : {RADIUS_MS_MPPE_RECV_KEY, RADIUS_MS_MPPE_SEND_KEY})
            if (const uint8_t *a =
                    radius_find_attr(static_cast<const packet *>(m), T::vendor_specific,
                                     RADIUS_VENDOR_MICROSOFT, type)) {
                // Vendor layout: a[7] is the vendor length including its own 2 bytes, and the
                // value starts at a + 8; each of its a[7] - 2 bytes must now be zero.
                EXPECT_EQ(bytes(a + 8, a + 6 + a[7]), bytes(a[7] - 2u, 0));
            }
        packet_release(m);
    }
}

TEST_F(RadiusAuth, ChallengeEapMessagesTable)
{
    // A 6-byte Request: the 4-byte header plus type 4 and one data byte.
    bytes req = eap(EAP_CODE_REQUEST, 3, {4, 1});
    // A value is cut back to its EAP Length. A value shorter than 4 bytes, a Length beyond the
    // data or under 4, and a bare 4-byte Request with no type are each discarded and logged.
    struct row {
        const char *name;
        bytes attrs;
        bytes expect; // empty: aaaEapNoReq
        bool logged;
    } rows[] = {
        {"one piece", attr(T::eap_message, req), req, false},
        {"padding after the Length", attr(T::eap_message, req + bytes{0, 0}), req, false},
        {"no EAP-Message", attr(T::state, bytes{1}), {}, false},
        {"3 bytes", attr(T::eap_message, bytes{1, 3, 0}), {}, true},
        {"Length beyond the data", attr(T::eap_message, bytes{1, 3, 0, 9, 4}), {}, true},
        {"4-byte Request", attr(T::eap_message, eap(EAP_CODE_REQUEST, 3, {})), {}, true},
        {"Length under 4", attr(T::eap_message, bytes{1, 3, 0, 2, 4}), {}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture cap;
        be->pub.flags = 0;
        recv(radius_code::access_challenge, r.attrs);
        EXPECT_EQ(req_data(), r.expect);
        // For every row, exactly one of EAP_REQ and EAP_NO_REQ is set.
        EXPECT_EQ(bool(be->pub.flags & EAP_AAA_EAP_REQ), !r.expect.empty());
        EXPECT_EQ(bool(be->pub.flags & EAP_AAA_EAP_NO_REQ), r.expect.empty());
        EXPECT_EQ(cap.has("RADIUS Authenticator discarding malformed EAP-Message"), r.logged);
    }
    // Other codes change nothing.
    log_capture cap;
    // An Accounting-Response (code 5) is dropped without calling the callback.
    int before = done;
    recv(radius_code::accounting_response, {});
    EXPECT_EQ(done, before);
    EXPECT_TRUE(cap.has("Dropping RADIUS message of type 5"));
}

TEST_F(RadiusAuth, RejectDropsStateAndFails)
{
    // A Challenge with a State leaves that State kept on the back end.
    recv(radius_code::access_challenge,
         attr(T::state, bytes{1, 2}) + attr(T::eap_message, eap(EAP_CODE_REQUEST, 1, {4})));
    ASSERT_NE(be->state, nullptr);
    // A Reject clears the kept State, sets FAIL and passes the Failure on as request data.
    recv(radius_code::access_reject, attr(T::eap_message, eap(EAP_CODE_FAILURE, 1, {})));
    EXPECT_TRUE(be->pub.flags & EAP_AAA_FAIL);
    EXPECT_EQ(be->state, nullptr);
    EXPECT_EQ(req_data(), eap(EAP_CODE_FAILURE, 1, {}));
}

TEST_F(RadiusAuth, UnfitResponsesFailTheExchange)
{
    log_capture cap;
    // Too large for one Access-Request.
    respond(eap(EAP_CODE_RESPONSE, 1, bytes{25} + bytes(4100, 1)));
    EXPECT_TRUE(be->pub.flags & EAP_AAA_TIMEOUT);
    EXPECT_EQ(h.count(radius_code::access_request), 0u);
    // Not a Response, or a Length that disagrees with the data: dropped.
    for (const bytes &b :
         {eap(EAP_CODE_REQUEST, 1, {1}), bytes{2, 1, 0, 9, 1, 0}, bytes{2, 1, 0, 4}}) {
        respond(b, true);
        EXPECT_TRUE(be->pub.flags & EAP_AAA_EAP_NO_REQ);
        EXPECT_EQ(h.count(radius_code::access_request), 0u);
    }
    EXPECT_TRUE(cap.has("RADIUS Authenticator dropping malformed EAP Identity"));
}

TEST_F(RadiusAuth, SessionLossAndTransportTimeoutReportTimeout)
{
    respond(eap(EAP_CODE_RESPONSE, 1, bytes{1, 'x'}), true);
    ASSERT_EQ(h.count(radius_code::access_request), 1u);
    // The transport gives up after its retries.
    h.advance(120000);
    EXPECT_TRUE(be->pub.flags & EAP_AAA_TIMEOUT);
    EXPECT_GE(done, 1);
    // The session goes: the back end is detached, stays its owner's.
    int before = done;
    be->pub.flags = 0;
    // std::exchange nulls sess, so TearDown does not delete the session a second time.
    radius_sess_delete(std::exchange(sess, nullptr));
    // Deleting the session calls the callback once more and reports a time-out. The back end's
    // sess becomes null, but the back end itself is still deleted in TearDown.
    EXPECT_EQ(done, before + 1);
    EXPECT_TRUE(be->pub.flags & EAP_AAA_TIMEOUT);
    EXPECT_EQ(be->sess, nullptr);
    // Without a session a response times out at once.
    be->pub.flags = 0;
    respond(eap(EAP_CODE_RESPONSE, 2, bytes{1, 'x'}), true);
    EXPECT_TRUE(be->pub.flags & EAP_AAA_TIMEOUT);
    // And no back end attaches to a station without a session.
    const uint8_t other[6] = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(radius_auth_create(
                  h.client, other, [](void *) {}, nullptr),
              nullptr);
}

// A Disconnect while the EAP exchange waits for its Access-Request's answer
// ends the session and the exchange; the server's late Accept grants nothing.
TEST_F(RadiusAuth, DisconnectDuringTheExchangeEndsItAndTheLateAcceptIsIgnored)
{
    respond(eap(EAP_CODE_RESPONSE, 1, bytes{1, 'x'}), true);
    packet *req = h.last(radius_code::access_request);
    ASSERT_TRUE(req);
    ASSERT_EQ(sess->state, RADIUS_STATE_AUTHORIZING);
    int before = done;
    be->pub.flags = 0;
    // A Disconnect-Request with identifier 9 from loopback port 40000 matches the session by its
    // Calling-Station-Id text, which is MAC in colon form.
    h.deliver(das_request(radius_code::disconnect_request, 9,
                          attr(T::calling_station_id, "02:11:22:33:44:77")),
              loopback(40000), -1);
    // The host's newest send is the DAS's reply to the Disconnect.
    packet *resp = h.sends.back().msg;
    EXPECT_EQ(resp->data[0], uint8_t(radius_code::disconnect_ack));
    ASSERT_EQ(h.deauthorized.size(), 1u);
    EXPECT_TRUE(be->pub.flags & EAP_AAA_TIMEOUT);
    EXPECT_EQ(done, before + 1);
    be->pub.flags = 0;
    // The Accept for the request sent before the Disconnect sets no SUCCESS, authorizes nothing,
    // and leaves the session in INITIALIZE.
    h.answer(req, radius_code::access_accept, attr(T::eap_message, eap(EAP_CODE_SUCCESS, 1, {})));
    EXPECT_FALSE(be->pub.flags & EAP_AAA_SUCCESS);
    EXPECT_TRUE(h.authorized.empty());
    EXPECT_EQ(sess->state, RADIUS_STATE_INITIALIZE);
}

} // namespace
