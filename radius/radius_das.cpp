/*
 * Answers RADIUS Disconnect and CoA requests from up to two configured clients. Each outcome is
 * counted in that client's row, and every signed answer is cached so a retransmitted request gets
 * the same bytes back instead of being applied twice. radius_das_recv matches the source to a row,
 * trims padding, checks framing, the request Authenticator and any Message-Authenticator, then
 * looks the request up in the cache by an MD5 digest of its authenticator, source address and
 * port. A hit hands back a copy of the cached answer; a miss leaves that digest pending and
 * returns the row index. The caller builds the answer with radius_db_request and passes it to
 * radius_das_send_response, which signs it, caches it under the pending digest and counts the ACK
 * or NAK.
 */
#include "radius/radius_das.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/crypto/md5.h"
#include "common/crypto/secure.h"
#include "common/log.h"
#include "common/sockaddr.h"
#include "common/timer.h"
#include "radius/radius_db.h"

namespace
{

// The counters of one request code, so that one path serves both.
struct das_counters {
    // Each field names a counter member rather than holding a count. Applied to a row as
    // row.*c->requests, it lets one code path raise the Disconnect or the CoA counter, depending
    // on which of the two tables below it was handed.
    uint32_t radiusDynAuthClientTable::*requests;
    uint32_t radiusDynAuthClientTable::*auth_only;
    uint32_t radiusDynAuthClientTable::*dups;
    uint32_t radiusDynAuthClientTable::*malformed;
    uint32_t radiusDynAuthClientTable::*bad_authenticators;
    uint32_t radiusDynAuthClientTable::*invalid_client;
    uint32_t radiusDynAuthClientTable::*acks;
    uint32_t radiusDynAuthClientTable::*naks;
    uint32_t radiusDynAuthClientTable::*nak_auth_only;
    uint32_t radiusDynAuthClientTable::*nak_no_context;
    uint32_t radiusDynAuthClientTable::*done; // sessions removed or changed
    uint32_t radiusDynAuthClientTable::*dropped;
};

using T = radiusDynAuthClientTable;
// Disconnect roles; here done is the removed-sessions counter.
constexpr das_counters disconnect_counters = {
    .requests = &T::radiusDynAuthServDisconRequests,
    .auth_only = &T::radiusDynAuthServDisconAuthOnlyRequests,
    .dups = &T::radiusDynAuthServDupDisconRequests,
    .malformed = &T::radiusDynAuthServMalformedDisconRequests,
    .bad_authenticators = &T::radiusDynAuthServDisconBadAuthenticators,
    .invalid_client = &T::radiusDynAuthServerDisconInvalidClientAddresses,
    .acks = &T::radiusDynAuthServDisconAcks,
    .naks = &T::radiusDynAuthServDisconNaks,
    .nak_auth_only = &T::radiusDynAuthServDisconNakAuthOnlyRequests,
    .nak_no_context = &T::radiusDynAuthServDisconNakSessNoContext,
    .done = &T::radiusDynAuthServDisconUserSessRemoved,
    .dropped = &T::radiusDynAuthServDisconPacketsDropped,
};
// CoA roles; here done is the changed-sessions counter, the one role whose meaning differs between
// the two tables.
constexpr das_counters coa_counters = {
    .requests = &T::radiusDynAuthServCoARequests,
    .auth_only = &T::radiusDynAuthServCoAAuthOnlyRequests,
    .dups = &T::radiusDynAuthServDupCoARequests,
    .malformed = &T::radiusDynAuthServMalformedCoARequests,
    .bad_authenticators = &T::radiusDynAuthServCoABadAuthenticators,
    .invalid_client = &T::radiusDynAuthServerCoAInvalidClientAddresses,
    .acks = &T::radiusDynAuthServCoAAcks,
    .naks = &T::radiusDynAuthServCoANaks,
    .nak_auth_only = &T::radiusDynAuthServCoANakAuthOnlyRequests,
    .nak_no_context = &T::radiusDynAuthServCoANakSessNoContext,
    .done = &T::radiusDynAuthServCoAUserSessChanged,
    .dropped = &T::radiusDynAuthServCoAPacketsDropped,
};

// Request and response codes map to the counters of their request code.
const das_counters *counters_of(uint8_t code)
{
    // The byte is cast straight to radius_code, so any value outside the six listed codes, 0
    // included, ends at default. Every caller in this file checks the code against request or
    // response codes first, so none of them gets null back.
    switch (radius_code(code)) {
    case radius_code::disconnect_request:
    case radius_code::disconnect_ack:
    case radius_code::disconnect_nak:
        return &disconnect_counters;
    case radius_code::coa_request:
    case radius_code::coa_ack:
    case radius_code::coa_nak:
        return &coa_counters;
    default:
        return nullptr;
    }
}

// Formats an address for one log line. Used as a temporary, addr_text(source).text stays valid
// until the end of the ulog call that contains it, and no buffer outlives that statement.
struct addr_text {
    char text[SOCKADDR_FMT_SIZE];
    explicit addr_text(const sockaddr *sa) { sockaddr_format(sa, text, sizeof text, 0); }
};

// The row's shared secret as a string. The Authenticator checks here read it from the row each
// time, while the keys built in radius_das_create read it once.
const char *row_secret(const radiusDynAuthClientTable *row)
{
    return row->radiusDynAuthSharedSecret;
}

// The row whose client (a RADIUS server of the NAS) has the source's address
// and a secret.
int row_of(const radius_das *das, const sockaddr *source)
{
    // The source is compared through sockaddr_from_v4mapped, with v4 as storage for a converted
    // address, so an IPv4-mapped IPv6 source can match a row configured with a plain IPv4 address.
    sockaddr_in v4;
    const sockaddr *src = sockaddr_from_v4mapped(source, &v4);
    // There are only two rows and they are tried in order, so if both carry the same address row 0
    // wins.
    for (int i = 0; i < 2; i++) {
        const radiusDynAuthClientTable &row = das->rows[i];
        // A server without its secret yet would sign with an empty one.
        if (!row.radiusDynAuthSharedSecret[0]) continue;
        // Only the address is compared, never the port, and the row's address type must agree with
        // the family: an IPv6 source never matches an IPv4 row.
        if (src->sa_family == AF_INET && row.radiusDynAuthClientAddressType == RADIUS_INET_IPV4 &&
            memcmp(&reinterpret_cast<const sockaddr_in *>(src)->sin_addr,
                   row.radiusDynAuthClientAddress, 4) == 0)
            return i;
        if (src->sa_family == AF_INET6 && row.radiusDynAuthClientAddressType == RADIUS_INET_IPV6 &&
            memcmp(&reinterpret_cast<const sockaddr_in6 *>(src)->sin6_addr,
                   row.radiusDynAuthClientAddress, 16) == 0)
            return i;
    }
    // -1 when no row with a secret has this address; radius_das_recv then discards the request.
    return -1;
}

// Unlinks a cached answer from both the digest table and the age list and lowers count and bytes
// by it, so the two totals describe exactly what is cached.
void response_free(radius_das *das, radius_das_response *r)
{
    hashtable_remove(das->cache, &r->link);
    list_remove(&r->age);
    das->count--;
    das->bytes -= r->length;
    free(r);
}

// Answers are appended to oldest in the order they are cached, so the list is sorted by time and
// the walk can stop at the first answer that may stay.
void expire(radius_das *das, uint32_t now)
{
    while (!list_isempty(&das->oldest)) {
        radius_das_response *r = container_of(list_first(&das->oldest), &radius_das_response::age);
        // An answer stays while its age is at most RADIUS_DAS_CACHE_SECONDS and the cache holds no
        // more than RADIUS_DAS_CACHE_MAX. With one answer too many, the oldest goes even if it is
        // fresh. One cached at time 100 survives at 100 + RADIUS_DAS_CACHE_SECONDS and leaves a
        // second later.
        if (now - r->time <= RADIUS_DAS_CACHE_SECONDS && das->count <= RADIUS_DAS_CACHE_MAX) break;
        response_free(das, r);
    }
}

// 0 stands for both an absent Service-Type and one that radius_get_int cannot read; callers only
// compare the result with RADIUS_SERVICE_AUTHORIZE_ONLY.
uint32_t service_type_of(const packet *msg)
{
    uint32_t v = 0;
    const uint8_t *a = radius_find_attr(msg, radius_attr_type::service_type);
    if (!a || radius_get_int(a, &v) < 0) return 0;
    return v;
}

} // namespace

// The rows array is kept by pointer, not copied, so it must outlive the returned object; counters
// are written straight into it.
radius_das *radius_das_create(radiusDynAuthClientTable rows[2], mempool *packets)
{
    // calloc leaves count, bytes and pending at zero, which the first radius_das_recv relies on.
    auto *das = static_cast<radius_das *>(calloc(1, sizeof(radius_das)));
    if (!das) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    das->rows = rows;
    das->packets = packets;
    list_init(&das->oldest);
    das->cache = hashtable_create(&radius_das_response::key, &radius_das_response::link);
    if (!das->cache) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Failed to create RADIUS DAS response cache");
        free(das);
        return nullptr;
    }
    // Message-Authenticator keys are prepared once here from each row's secret, even for a row
    // whose secret is still empty.
    for (int i = 0; i < 2; i++)
        radius_msg_auth_key_init(&das->keys[i], row_secret(&rows[i]));
    return das;
}

void radius_das_destroy(radius_das *das)
{
    // Null is accepted. Every cached answer is on the age list, so draining that list empties the
    // digest table before it is destroyed.
    if (!das) return;
    while (!list_isempty(&das->oldest))
        response_free(das, container_of(list_first(&das->oldest), &radius_das_response::age));
    hashtable_destroy(das->cache);
    radius_msg_auth_key_wipe(&das->keys[0]);
    radius_msg_auth_key_wipe(&das->keys[1]);
    free(das);
}

namespace
{

// What the cache key is a digest of: authenticator, family, address, port.
// Its length.
size_t cache_key_input(const uint8_t authenticator[RADIUS_AUTH_LEN], const sockaddr *source,
                       uint8_t out[RADIUS_AUTH_LEN + 2 + 16 + 2])
{
    // Layout: the 16-byte authenticator, the family as two bytes in host order, then address and
    // port as stored in the sockaddr. IPv4 gives 16 + 2 + 6 = 24 bytes and IPv6 gives 16 + 2 + 18
    // = 36. Any other family gives only the first 18, so the port then plays no part.
    memcpy(out, authenticator, RADIUS_AUTH_LEN);
    size_t n = RADIUS_AUTH_LEN;
    // The family goes through uint16_t so it takes two bytes of input whatever type sa_family has.
    uint16_t family = source->sa_family;
    memcpy(out + n, &family, sizeof family);
    n += sizeof family;
    if (source->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(source);
        memcpy(out + n, &in->sin_addr, 4);
        memcpy(out + n + 4, &in->sin_port, 2);
        n += 6;
    } else if (source->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(source);
        memcpy(out + n, &in6->sin6_addr, 16);
        memcpy(out + n + 16, &in6->sin6_port, 2);
        n += 18;
    }
    return n;
}

} // namespace

// The cache key is the MD5 digest of that input. radius_das_recv only accepts a request whose
// Authenticator is computed over the whole message with the secret. So an identical retransmission
// from the same address and port yields the same key, while a changed identifier or attribute
// yields another.
void radius_das_cache_key(const uint8_t authenticator[RADIUS_AUTH_LEN], const sockaddr *source,
                          uint8_t key[16])
{
    uint8_t input[RADIUS_AUTH_LEN + 2 + 16 + 2];
    size_t n = cache_key_input(authenticator, source, input);
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, input, n);
    md5_final(&ctx, key);
}

// Returns the row index, 0 or 1, for an accepted request and -1 for a discarded one. *response is
// null for a new request and a caller-owned copy of the cached answer for a duplicate. The order
// of the checks decides which single counter a bad request raises: unknown source, then unknown
// code, then framing, then Authenticator, then Message-Authenticator.
int radius_das_recv(radius_das *das, packet *msg, packet **response, const sockaddr *source)
{
    *response = nullptr;
    // A fragmented or empty packet reads as code 0, which is no request code; from a known source
    // it is counted among unknown types.
    bool whole = !packet_isfragmented(msg);
    uint8_t code = whole && msg->length >= 1 ? msg->data[0] : 0;
    // Only request codes select counters, so a response code sent here is treated as unknown.
    const das_counters *c = code == uint8_t(radius_code::disconnect_request) ||
                                    code == uint8_t(radius_code::coa_request)
                                ? counters_of(code)
                                : nullptr;
    int i = row_of(das, source);
    if (i < 0) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Discarding RADIUS request from unknown source %s",
             addr_text(source).text);
        if (c) {
            // The source matches no client, so the request is counted as an invalid client address
            // in both rows.
            das->rows[0].*c->invalid_client += 1;
            das->rows[1].*c->invalid_client += 1;
        }
        return -1;
    }
    radiusDynAuthClientTable &row = das->rows[i];
    if (!c) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "%s: Discarding RADIUS request with unkown code %u",
             addr_text(source).text, code);
        row.radiusDynAuthServUnknownTypes++;
        return -1;
    }
    // Octets past the Length field are padding.
    if (whole && msg->length >= RADIUS_HDR_LEN) {
        uint16_t length = radius_hdr_length(radius_header(msg));
        // Trimming only ever shortens: with 60 bytes received and a Length of 44, the last 16 go.
        // A Length below the header size or above what arrived leaves the packet alone for the
        // next check to reject.
        if (length >= RADIUS_HDR_LEN && length < msg->length)
            packet_trim(msg, msg->length - length);
    }
    // After trimming, the sizes can still disagree only when Length claims more than arrived.
    // radius_validate_attrs then checks that the attributes fill the message.
    if (!whole || msg->length < RADIUS_HDR_LEN || msg->length > RADIUS_MAX_LEN ||
        radius_hdr_length(radius_header(msg)) != msg->length || radius_validate_attrs(msg) < 0) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "%s: Discarding malformed RADIUS request %u bytes",
             addr_text(source).text, msg->length);
        row.*c->malformed += 1;
        return -1;
    }
    radius_hdr *hdr = radius_header(msg);
    uint8_t expect[RADIUS_AUTH_LEN];
    // The expected Authenticator is computed over the message with the row's secret and no request
    // authenticator, then compared with secure_compare. A client signing with another secret fails
    // here too.
    radius_calc_authenticator(row_secret(&row), msg, nullptr, expect);
    if (secure_compare(expect, hdr->authenticator, RADIUS_AUTH_LEN) != 0) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG,
             "%s: Discarding RADIUS request with invalid Authenticator", addr_text(source).text);
        row.*c->bad_authenticators += 1;
        return -1;
    }
    // Message-Authenticator is optional, but when present it must be 18 octets long and match what
    // radius_calc_msg_auth_key computes with this row's prepared key. A failing computation counts
    // the same as a mismatch.
    if (const uint8_t *ma = radius_find_attr(static_cast<const packet *>(msg),
                                             radius_attr_type::message_authenticator)) {
        if (ma[1] != RADIUS_MSG_AUTH_ATTR_LEN ||
            radius_calc_msg_auth_key(&das->keys[i], msg, nullptr, expect) != 0 ||
            secure_compare(expect, ma + 2, RADIUS_AUTH_LEN) != 0) {
            ulog(LOG_COMP_RADIUS, ULOG_DEBUG,
                 "%s: Discarding RADIUS request with invalid Message-Authenticator",
                 addr_text(source).text);
            row.*c->bad_authenticators += 1;
            return -1;
        }
    }
    // Expiry runs before the lookup, so an answer too old for the cache is never replayed; such a
    // request is applied again.
    expire(das, clock_sec());
    uint8_t key[16];
    radius_das_cache_key(hdr->authenticator, source, key);
    // Cleared first, so a duplicate or a failed allocation leaves no pending digest from an
    // earlier request for radius_das_send_response to pick up.
    das->pending = false;
    if (auto *r = hashtable_lookup(das->cache, key, &radius_das_response::link)) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "%s: Duplicate RADIUS request %u bytes id %u",
             addr_text(source).text, msg->length, hdr->identifier);
        row.*c->dups += 1;
        // The cached bytes go out as a fresh packet from the pool. Only the duplicate counter
        // rises, not the request counter.
        packet *copy = packet_alloc(das->packets, r->length);
        if (!copy) {
            ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Failed to allocate RADIUS response: %s",
                 strerror(errno));
            row.*c->dropped += 1;
            // Without a packet to answer with, the duplicate is dropped and the caller sees -1, as
            // for a discarded request.
            return -1;
        }
        memcpy(copy->data, r->data, r->length);
        *response = copy;
        return i;
    }
    // Both the digest and the exact input it came from are kept. radius_das_send_response rebuilds
    // the input from the request it answers and reuses the digest only on a byte-for-byte match.
    // The buffer is zeroed first because an IPv4 input fills only part of it, while the comparison
    // covers all of it.
    das->pending = true;
    memcpy(das->pending_key, key, sizeof key);
    memset(das->pending_input, 0, sizeof das->pending_input);
    cache_key_input(hdr->authenticator, source, das->pending_input);
    // Only authenticated, new requests are counted as requests; an Authorize-Only Service-Type
    // raises the auth-only counter as well.
    row.*c->requests += 1;
    if (service_type_of(msg) == RADIUS_SERVICE_AUTHORIZE_ONLY) row.*c->auth_only += 1;
    return i;
}

// request is the header of the request being answered, and i is the row index radius_das_recv
// returned. Returns 255 without touching the response for a code that is not an ACK or NAK, or a
// row index outside 0..1. Returns 0 otherwise, also when the answer could not be cached.
int radius_das_send_response(radius_das *das, const radius_hdr *request, packet *response,
                             const sockaddr *source, int i)
{
    uint8_t code = response->data[0];
    const das_counters *c = code == uint8_t(radius_code::disconnect_ack) ||
                                    code == uint8_t(radius_code::disconnect_nak) ||
                                    code == uint8_t(radius_code::coa_ack) ||
                                    code == uint8_t(radius_code::coa_nak)
                                ? counters_of(code)
                                : nullptr;
    if (!c || i < 0 || i > 1) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Unsupported RADIUS response code %u", code);
        return 255;
    }
    radiusDynAuthClientTable &row = das->rows[i];
    radius_hdr *hdr = radius_header(response);
    // The request's authenticator goes into the header first, so the Message-Authenticator
    // computed next covers it in that field.
    memcpy(hdr->authenticator, request->authenticator, RADIUS_AUTH_LEN);
    // Only answers that carry a Message-Authenticator attribute get a value; radius_db_request
    // always adds a zero-filled one for this.
    if (uint8_t *value = radius_msg_auth_value(response)) {
        uint8_t mac[RADIUS_AUTH_LEN];
        radius_calc_msg_auth_key(&das->keys[i], response, request->authenticator, mac);
        memcpy(value, mac, sizeof mac);
    }
    // The Response Authenticator comes last and overwrites the header field, since it is computed
    // over the finished response, including the Message-Authenticator bytes just written.
    radius_calc_authenticator(row_secret(&row), response, request->authenticator,
                              hdr->authenticator);

    // The request radius_das_recv just found uncached needs neither its
    // digest nor the lookup again; any other takes both.
    uint8_t key[16], input[sizeof das->pending_input] = {};
    cache_key_input(request->authenticator, source, input);
    bool known_new = das->pending && memcmp(input, das->pending_input, sizeof input) == 0;
    if (known_new)
        memcpy(key, das->pending_key, sizeof key);
    else
        radius_das_cache_key(request->authenticator, source, key);
    // Cleared after use, so a second answer to the same request takes the lookup and finds the
    // first one already cached.
    das->pending = false;
    // An answer already cached under this key is kept, not replaced; the new one is still signed
    // and goes back to the caller.
    if (known_new || !hashtable_lookup(das->cache, key)) {
        // The answer's bytes are stored inline after the struct, in one allocation.
        auto *r = static_cast<radius_das_response *>(
            malloc(sizeof(radius_das_response) + response->length));
        if (r) {
            hashlink_init(&r->link);
            memcpy(r->key, key, sizeof key);
            r->length = response->length;
            memcpy(r->data, response->data, response->length);
            // The time stamp is what expire measures age by, and appending keeps the age list in
            // time order.
            r->time = clock_sec();
            hashtable_insert(das->cache, &r->link);
            list_append(&das->oldest, &r->age);
            das->count++;
            das->bytes += r->length;
        } else {
            // Without a cached copy a retransmission is applied again; the
            // answer itself still goes out.
            ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Memory allocation failed");
        }
    }

    // An ACK counts only as an ACK; a NAK may raise up to three counters.
    bool ack =
        code == uint8_t(radius_code::disconnect_ack) || code == uint8_t(radius_code::coa_ack);
    if (ack) {
        row.*c->acks += 1;
        return 0;
    }
    row.*c->naks += 1;
    // radius_db_request copies the request's Service-Type into its answers, so a NAK to an
    // Authorize-Only request counts as an auth-only NAK.
    if (service_type_of(response) == RADIUS_SERVICE_AUTHORIZE_ONLY) row.*c->nak_auth_only += 1;
    uint32_t cause;
    const uint8_t *ec =
        radius_find_attr(static_cast<const packet *>(response), radius_attr_type::error_cause);
    // An Error-Cause that reads as RADIUS_ERROR_SESSION_NOT_FOUND counts as a NAK for a session
    // without context.
    if (ec && radius_get_int(ec, &cause) == 0 && cause == RADIUS_ERROR_SESSION_NOT_FOUND)
        row.*c->nak_no_context += 1;
    return 0;
}

// ---- session selection ----

namespace
{

// An attribute value as a NUL-terminated string.
struct attr_string {
    // Holds up to RADIUS_ATTR_MAX_VALUE characters plus the NUL, and the attribute's length octet
    // must be at least 2. length counts value octets only, so an attribute with a[1] = 7 yields
    // five characters and a NUL at text[5].
    char text[RADIUS_ATTR_MAX_VALUE + 1];
    size_t length;
    explicit attr_string(const uint8_t *a) : length(size_t(a[1] - 2))
    {
        memcpy(text, a + 2, length);
        text[length] = '\0';
    }
};

// Equal only when s is non-null and has exactly the attribute's value length and bytes. So "bob"
// differs from "bobby", and an attribute value holding a NUL octet never matches a C string.
bool equal_text(const char *s, const uint8_t *a)
{
    size_t n = size_t(a[1] - 2);
    return s && strlen(s) == n && memcmp(s, a + 2, n) == 0;
}

// A linear walk over the session's own address list, which set_addrs keeps free of repeats.
bool has_ipv4(const radius_entry *e, const uint8_t *addr)
{
    for (radius_index *ix : list_records<&radius_index::link>(&e->addrs4))
        if (memcmp(ix->addr, addr, 4) == 0) return true;
    return false;
}

bool has_ipv6(const radius_entry *e, const uint8_t *addr)
{
    for (radius_index6 *ix : list_records<&radius_index6::link>(&e->addrs6))
        if (memcmp(ix->addr, addr, 16) == 0) return true;
    return false;
}

// An 8-character Acct-Session-Id read as hexadecimal.
bool session_id_number(const uint8_t *a, uint32_t *out)
{
    // Only an attribute of exactly eight characters is read. Each must be a hex digit of either
    // case, most significant first, so "0000001a" and "0000001A" both give 26; format_id writes
    // ids in this form.
    if (a[1] != 2 + 8) return false;
    uint32_t n = 0;
    for (int i = 0; i < 8; i++) {
        uint8_t ch = a[2 + i];
        uint32_t d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return false;
        // Eight four-bit digits fill exactly 32 bits, so no digit is shifted out.
        n = n << 4 | d;
    }
    *out = n;
    return true;
}

// Sessions gathered with a reference each, so that applying a request to one
// cannot disturb the walk that found the others.
struct session_list {
    // Holds one reference per session; copying is deleted so no reference is dropped twice.
    Ary items;
    session_list() { array_init(&items, sizeof(radius_entry *)); }
    ~session_list()
    {
        // Dropping the last reference frees a session that was deleted while it was held here.
        for (uint32_t i = 0; i < array_length(&items); i++)
            radius_entry_unref(*array_at<radius_entry *>(&items, i));
        array_purge(&items);
    }
    session_list(const session_list &) = delete;
    session_list &operator=(const session_list &) = delete;
    bool add(radius_entry *e)
    {
        // The reference is taken only once the slot exists, so a failed push leaves nothing to
        // drop.
        radius_entry **slot = array_push<radius_entry *>(&items);
        if (!slot) return false;
        radius_entry_ref(e);
        *slot = e;
        return true;
    }
    uint32_t size() const { return array_length(&items); }
    radius_entry *at(uint32_t i) const { return *array_at<radius_entry *>(&items, i); }
};

// Walks the index chain from the first record multitable_lookup gives for key and stops at the
// first record whose key differs, so same_key decides where the run ends. R is either the session
// itself or an address record pointing at one. Deleted sessions and those failing
// radius_db_match_request are skipped. Returns false only when a session could not be added.
template <class R, class Match>
bool collect_key(multitable *table, const void *key, multilink R::*link, Match same_key,
                 const packet *request, session_list &out)
{
    for (multilink *l = multitable_lookup(table, key); l; l = multitable_next(table, l)) {
        R *rec = multitable_entry(l, link);
        if (!same_key(rec)) break;
        radius_entry *e;
        if constexpr (std::is_same_v<R, radius_entry>)
            e = rec;
        else
            e = rec->entry;
        if (!e->deleted && radius_db_match_request(e, request) && !out.add(e)) return false;
    }
    return true;
}

// Every session that matches the request, through the index of the first of
// User-Name, CUI, IPv4 and IPv6 address that the request carries.
bool collect_matches(radius_db *db, const packet *request, session_list &out)
{
    // The index is chosen by the first of these attributes present. radius_db_match_request then
    // checks every other identifying attribute, so a request with User-Name and Framed-IP-Address
    // walks the name index and keeps only sessions that also hold that address.
    if (const uint8_t *a = radius_find_attr(request, radius_attr_type::user_name)) {
        attr_string name(a);
        return collect_key(
            db->entries_by_name, name.text, &radius_entry::by_name,
            [&](radius_entry *e) { return e->name_key && strcmp(e->name_key, name.text) == 0; },
            request, out);
    }
    if (const uint8_t *a = radius_find_attr(request, radius_attr_type::chargeable_user_identity)) {
        attr_string cui(a);
        return collect_key(
            db->entries_by_cui, cui.text, &radius_entry::by_cui,
            [&](radius_entry *e) { return e->cui_key && strcmp(e->cui_key, cui.text) == 0; },
            request, out);
    }
    if (const uint8_t *a = radius_find_attr(request, radius_attr_type::framed_ip_address)) {
        // An address attribute of the wrong length selects no session; true with nothing collected
        // leads to a session-not-found answer.
        if (a[1] != 6) return true;
        return collect_key(
            db->by_ipv4, a + 2, &radius_index::by_addr,
            [&](radius_index *ix) { return memcmp(ix->addr, a + 2, 4) == 0; }, request, out);
    }
    if (const uint8_t *a = radius_find_attr(request, radius_attr_type::framed_ipv6_address)) {
        if (a[1] != 18) return true;
        return collect_key(
            db->by_ipv6, a + 2, &radius_index6::by_addr,
            [&](radius_index6 *ix) { return memcmp(ix->addr, a + 2, 16) == 0; }, request, out);
    }
    return true;
}

} // namespace

// Each identifying attribute in the request must match, including every one of several of the same
// type, while any other attribute is ignored. A request carrying none of them matches every
// session it is tried against.
bool radius_db_match_request(const radius_entry *e, const packet *request)
{
    for (const uint8_t *a = radius_first_attr(request); a; a = radius_next_attr(request, a)) {
        switch (radius_attr_type(a[0])) {
        case radius_attr_type::user_name:
            if (!equal_text(e->authz.user_name, a)) return false;
            break;
        case radius_attr_type::framed_ip_address:
            if (a[1] != 6 || !has_ipv4(e, a + 2)) return false;
            break;
        case radius_attr_type::calling_station_id: {
            uint8_t mac[6];
            // The Calling-Station-Id must parse through radius_get_mac and equal the session's
            // MAC.
            if (radius_get_mac(a, mac) < 0 || memcmp(mac, e->mac, 6) != 0) return false;
            break;
        }
        case radius_attr_type::acct_session_id: {
            uint32_t n;
            // Compared by number, so the case of the hex digits does not matter; a session with no
            // current accounting session id never matches.
            if (!e->acct_session_id[0] || !session_id_number(a, &n) || n != e->session_id_num)
                return false;
            break;
        }
        case radius_attr_type::chargeable_user_identity:
            // A session without a CUI never matches a request that carries one.
            if (!e->authz.cui || !equal_text(e->authz.cui, a)) return false;
            break;
        case radius_attr_type::framed_ipv6_address:
            if (a[1] != 18 || !has_ipv6(e, a + 2)) return false;
            break;
        default:
            break;
        }
    }
    return true;
}

// Builds the answer to a Disconnect or CoA request and applies the request to the sessions it
// names. Returns null, answering nothing, for a message that is not such a request or is not
// framed as one. Returns null with the dropped counter raised when memory or room runs out.
// Otherwise returns an ACK or NAK still to be signed by radius_das_send_response; row is the index
// radius_das_recv returned.
packet *radius_db_request(radius_db *db, packet *request, int row)
{
    // Octets past the Length field are padding; a message shorter than its
    // Length never passed the server's checks and is not answered.
    if (!packet_isfragmented(request) && request->length >= RADIUS_HDR_LEN) {
        uint16_t length = radius_hdr_length(radius_header(request));
        if (length >= RADIUS_HDR_LEN && length < request->length)
            packet_trim(request, request->length - length);
    }
    // A Length above the received size survives the trim and fails here.
    if (packet_isfragmented(request) || request->length < RADIUS_HDR_LEN ||
        request->length != radius_hdr_length(radius_header(request)))
        return nullptr;
    const packet *req = request;
    const radius_hdr *hdr = radius_header(req);
    uint8_t code = hdr->code;
    if (code != uint8_t(radius_code::disconnect_request) &&
        code != uint8_t(radius_code::coa_request))
        return nullptr;
    // Counters are written only when a DAS exists and row is 0 or 1; otherwise r stays null and
    // nothing is counted.
    radiusDynAuthClientTable *r = db->das && row >= 0 && row <= 1 ? &db->das->rows[row] : nullptr;

    radius_entry *candidate = nullptr;
    // A Calling-Station-Id of 17 characters, such as "00-11-22-33-44-55", goes straight to the MAC
    // index. If the request carries one of another length, the Acct-Session-Id shortcut is skipped
    // as well and the index search below decides.
    if (const uint8_t *a = radius_find_attr(req, radius_attr_type::calling_station_id);
        a && a[1] == 2 + 17) {
        uint8_t mac[6];
        if (radius_get_mac(a, mac) == 0) candidate = radius_db_lookup_sess(db, mac);
    } else if (const uint8_t *s = radius_find_attr(req, radius_attr_type::acct_session_id)) {
        uint32_t n;
        if (session_id_number(s, &n)) {
            candidate = radius_db_lookup_sess_by_session_id(db, n);
            // The session id index may return a session that has no current accounting session id;
            // such a session is not taken.
            if (candidate && !candidate->acct_session_id[0]) candidate = nullptr;
        }
    }
    int result;
    // The shortcut still has to pass the full match. A session found by MAC whose User-Name
    // differs from the request's falls through to the index search, which applies the same match.
    if (candidate && !candidate->deleted && radius_db_match_request(candidate, req)) {
        result = radius_db_handle_dynauth(candidate, request, r);
    } else {
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS DAS %s received %s for unknown session",
             db->nas_name, radius_code_name(code));
        session_list found;
        if (!collect_matches(db, req, found)) {
            ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Memory allocation failed");
            if (r) r->*counters_of(code)->dropped += 1;
            return nullptr;
        }
        // When no session takes the request, the answer is a NAK with
        // RADIUS_ERROR_SESSION_NOT_FOUND.
        result = RADIUS_ERROR_SESSION_NOT_FOUND;
        for (uint32_t i = 0; i < found.size(); i++) {
            radius_entry *e = found.at(i);
            if (e->deleted) continue;
            // A session that cannot take the request is not among those it
            // names; the answer speaks for the ones that can.
            int one = radius_db_handle_dynauth(e, request, r);
            if (one == RADIUS_ERROR_SESSION_NOT_FOUND) continue;
            result = one;
            // Success and Request-Initiated keep the walk going; any other error stops it. The
            // answer reports the last result that was not session-not-found. With three matching
            // sessions where the first succeeds and the second fails with some cause, the third is
            // left alone and the NAK carries that cause.
            if (result != 0 && result != RADIUS_ERROR_REQUEST_INITIATED) break;
        }
    }

    bool disconnect = code == uint8_t(radius_code::disconnect_request);
    // Only 0 gives an ACK. Request-Initiated, the result of an accepted Authorize-Only CoA, is
    // answered with a NAK that carries it as Error-Cause.
    uint8_t out_code = uint8_t(
        disconnect ? (result == 0 ? radius_code::disconnect_ack : radius_code::disconnect_nak)
                   : (result == 0 ? radius_code::coa_ack : radius_code::coa_nak));
    char cause[32] = "";
    if (result == RADIUS_ERROR_REQUEST_INITIATED)
        snprintf(cause, sizeof cause, "[Request-Initiated]");
    else if (result)
        snprintf(cause, sizeof cause, "[Error-Cause=%u]", unsigned(result));
    ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS DAS %s sending %s%s", db->nas_name,
         radius_code_name(out_code), cause);

    packet *response = packet_alloc(db->packets, RADIUS_HDR_LEN);
    if (!response) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Failed to allocate RADIUS response: %s",
             strerror(errno));
        if (r) r->*counters_of(code)->dropped += 1;
        return nullptr;
    }
    radius_hdr *out = radius_header(response);
    out->code = out_code;
    out->identifier = hdr->identifier;
    // A copy of the request's authenticator for now; radius_das_send_response writes the
    // Message-Authenticator and then replaces it with the Response Authenticator.
    memcpy(out->authenticator, hdr->authenticator, RADIUS_AUTH_LEN);
    radius_set_length(response);
    bool ok = true;
    // After the first failed append, ok stays false and the later copies do nothing, so one test
    // at the end covers them all.
    auto copy = [&](const uint8_t *a) {
        if (ok && !radius_append(response, a, a[1])) ok = false;
    };
    if (const uint8_t *a = radius_find_attr(req, radius_attr_type::state)) copy(a);
    if (const uint8_t *a = radius_find_attr(req, radius_attr_type::service_type)) copy(a);
    if (result && ok &&
        !radius_append_int(response, radius_attr_type::error_cause, uint32_t(result)))
        ok = false;
    // Every Proxy-State is copied, in the order the request carries them.
    for (const uint8_t *a = radius_first_attr(req); a && ok; a = radius_next_attr(req, a))
        if (a[0] == uint8_t(radius_attr_type::proxy_state)) copy(a);
    // A zero-filled placeholder of full size; radius_das_send_response finds it and writes the
    // real value in place.
    uint8_t zeros[RADIUS_AUTH_LEN] = {};
    if (ok &&
        !radius_append_attr(response, radius_attr_type::message_authenticator, zeros, sizeof zeros))
        ok = false;
    // An answer longer than RADIUS_MAX_LEN, for example one carrying many Proxy-State attributes,
    // is counted as dropped and not sent.
    if (!ok || response->length > RADIUS_MAX_LEN) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "RADIUS DAS %s has no room for its %s", db->nas_name,
             radius_code_name(out_code));
        packet_release(response);
        if (r) r->*counters_of(code)->dropped += 1;
        return nullptr;
    }
    return response;
}
