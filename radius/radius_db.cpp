// The session database and the session state machine.
//
// radius_fsm_step runs one session's machine to rest: it picks the next state
// from the flag bytes and the current state, runs its handler, and clears the
// events that the handler was started for. Events that arrive while a handler
// runs (a nested authorize or deauthorize from a callback, a time-out reported
// from inside a send) survive it, so the loop sees them next. The run is
// bounded in steps; an entry deleted inside it is freed when it settles.
#include "radius/radius_db.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "common/log.h"
#include "common/system.h"
#include "radius/radius_nas.h"

// Lower-case, colon-separated MAC text for log lines; MACARG evaluates its argument six times, so
// it should be a plain expression.
#define MACFMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACARG(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

namespace {

// The most handlers one radius_fsm_step runs before it stops with a warning, leaving the session
// in the state it reached.
constexpr unsigned RADIUS_FSM_MAX_STEPS = 64;
// The timer API takes 32-bit milliseconds. Longer delays are scheduled in chunks of at most this
// much, about 24.8 days, while radius_long_timer keeps the real due time.
constexpr uint64_t RADIUS_TIMER_MAX_MS = 0x7fffffff;

int radius_fsm_INITIALIZE(radius_entry *e);
int radius_fsm_AUTHORIZING(radius_entry *e);
int radius_fsm_INSTALL(radius_entry *e);
int radius_fsm_AUTHORIZED(radius_entry *e);
int radius_fsm_IDLE(radius_entry *e);
int radius_fsm_SCHEDULE(radius_entry *e);
int radius_fsm_REAUTHORIZE(radius_entry *e);

} // namespace

int radius_fsm_DEAUTHORIZE(radius_entry *e);

// Indexed by the state value that radius_fsm_next returns; entry 0 has no handler because 0 means
// the session settles.
const radius_fsm_row radius_fsm_table[9] = {
    {"", nullptr},
    {"INITIALIZE", radius_fsm_INITIALIZE},
    {"AUTHORIZING", radius_fsm_AUTHORIZING},
    {"INSTALL", radius_fsm_INSTALL},
    {"AUTHORIZED", radius_fsm_AUTHORIZED},
    {"IDLE", radius_fsm_IDLE},
    {"SCHEDULE", radius_fsm_SCHEDULE},
    {"REAUTHORIZE", radius_fsm_REAUTHORIZE},
    {"DEAUTHORIZE", radius_fsm_DEAUTHORIZE},
};

uint64_t radius_now_ms()
{
    // Milliseconds on the monotonic clock, refreshing the cached clock first when it is not valid.
    if (!clock_cached_valid())
        clock_refresh_offset();
    return clock_monotonic_sec * 1000 + clock_monotonic_usec / 1000;
}

// Cancels first, so arming twice replaces the timer rather than stacking two. due keeps the full
// delay while the scheduled one is capped. A 30-day lifetime is 2,592,000,000 ms: it is scheduled
// as 2,147,483,647, with due at the real end, and the callback extends it through
// radius_long_timer_rearm.
void radius_long_timer_arm(radius_db *db, radius_long_timer *lt, uint64_t ms, timer_fn callback)
{
    db->ops.cancel(db->user, &lt->t);
    lt->due = radius_now_ms() + ms;
    db->ops.schedule(db->user, &lt->t, uint32_t(ms < RADIUS_TIMER_MAX_MS ? ms : RADIUS_TIMER_MAX_MS),
                     callback);
}

void radius_long_timer_cancel(radius_db *db, radius_long_timer *lt)
{
    db->ops.cancel(db->user, &lt->t);
    // due = 0 is what armed() reads as not armed once the timer is no longer pending.
    lt->due = 0;
}

// Returns false once due has been reached, telling the callback to act, and true after scheduling
// the rest. In the 30-day example, the first firing leaves 444,516,353 ms, which fits one more
// schedule.
bool radius_long_timer_rearm(radius_db *db, radius_long_timer *lt, timer_fn callback)
{
    uint64_t now = radius_now_ms();
    if (now >= lt->due)
        return false;
    uint64_t left = lt->due - now;
    db->ops.schedule(db->user, &lt->t,
                     uint32_t(left < RADIUS_TIMER_MAX_MS ? left : RADIUS_TIMER_MAX_MS), callback);
    return true;
}

namespace {

// Null-safe: a lookup that found nothing gives a null session.
inline radius_entry *entry_of(const multilink *l, multilink radius_entry::*m)
{
    return l ? multitable_entry(l, m) : nullptr;
}

bool armed(const radius_long_timer *lt)
{
    // due stays set from arming until a cancel or the expiry callback clears it, so a long timer
    // between chunks still counts as armed.
    return timer_ispending(&lt->t) || lt->due != 0;
}

void cancel_timers(radius_entry *e)
{
    radius_long_timer_cancel(e->db, &e->lifetime);
    radius_long_timer_cancel(e->db, &e->interim);
}

void remove_addresses(radius_entry *e)
{
    radius_db *db = e->db;
    // The safe walk is needed because each record is unlinked and returned to its pool during the
    // walk.
    for (radius_index *ix : list_records_safe<&radius_index::link>(&e->addrs4)) {
        multitable_remove(db->by_ipv4, &ix->by_addr);
        list_remove(&ix->link);
        mempool_release(db->index_pool, ix);
    }
    for (radius_index6 *ix : list_records_safe<&radius_index6::link>(&e->addrs6)) {
        multitable_remove(db->by_ipv6, &ix->by_addr);
        list_remove(&ix->link);
        mempool_release(db->index6_pool, ix);
    }
}

void unindex_session_id(radius_entry *e)
{
    // Only sessions that reached AUTHORIZED with accounting are in this table, so the link is
    // tested before removal.
    if (hashlink_used(&e->by_session_id))
        hashtable_remove(e->db->entries_by_session_id, &e->by_session_id);
}

void unindex_name(radius_entry *e)
{
    // The link is re-initialised after removal so hashlink_used reports it unused and
    // radius_db_reindex_name will insert it again.
    multitable_remove(e->db->entries_by_name, &e->by_name);
    multilink_init(&e->by_name);
    e->name_key = nullptr;
}

void unindex_cui(radius_entry *e)
{
    multitable_remove(e->db->entries_by_cui, &e->by_cui);
    multilink_init(&e->by_cui);
    e->cui_key = nullptr;
}

void release_request(radius_entry *e)
{
    if (!e->request)
        return;
    // e->request is cleared before ops.discard runs, so code reached from discard sees no pending
    // request and cannot release it again.
    packet *req = e->request;
    e->request = nullptr;
    e->db->ops.discard(e->db->user, req);
    packet_release(req);
}

// The last step of a session, reached from radius_entry_unref and teardown_entry; a request still
// held is released here without ops.discard.
void entry_free(radius_entry *e)
{
    radius_db *db = e->db;
    cancel_timers(e);
    if (e->request) {
        packet_release(e->request);
        e->request = nullptr;
    }
    radius_store_free(e->store);
    radius_store_free(e->scratch);
    array_purge(&e->custom);
    free(e->coa_state);
    mempool_release(db->entry_pool, e);
}

void set_reason(radius_entry *e, uint16_t reason)
{
    // reason and terminate_cause are set together so the Stop and the deauthorize callback report
    // the same end.
    e->reason = reason;
    e->terminate_cause = radius_reason_to_terminate_cause(reason);
}

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

// Every session formats two of these on its way to AUTHORIZED: printf costs
// more than the rest of the step.
void format_id(char out[9], uint32_t n)
{
    // Always eight upper-case digits, most significant first: 26 becomes "0000001A", the form
    // session_id_number reads back.
    for (int i = 7; i >= 0; i--, n >>= 4)
        out[i] = HEX_UPPER[n & 15];
    out[8] = '\0';
}

void swap_stores(radius_entry *e)
{
    // The store just filled in scratch becomes the live one, and the retired store becomes
    // scratch, to be reset before its next use.
    radius_store *s = e->store;
    e->store = e->scratch;
    e->scratch = s;
    // The name and CUI indexes hold pointers into the store just retired.
    radius_db_reindex_name(e);
    radius_db_reindex_cui(e);
}

// Chooses the next state; 0 settles.
uint8_t radius_fsm_next(const radius_entry *e)
{
    uint8_t x = e->x, y = e->y, z = e->z;
    if (x & RADIUS_X_NEW)
        return RADIUS_STATE_INITIALIZE;
    if ((x & RADIUS_X_DEAUTHORIZE) && e->state != RADIUS_STATE_INITIALIZE)
        return RADIUS_STATE_DEAUTHORIZE;
    switch (e->state) {
    case RADIUS_STATE_INITIALIZE:
        // INITIALIZE settles unless authorization was asked for.
        return (x & RADIUS_X_AUTHORIZE) ? RADIUS_STATE_AUTHORIZING : 0;
    case RADIUS_STATE_AUTHORIZING:
        // A Disconnect beats any answer that arrived with it. A grant without a server skips
        // INSTALL, an Access-Accept goes through it, and a failure, Reject or time-out ends the
        // attempt. With none of these the session waits.
        if (z & RADIUS_Z_DISCONNECT)
            return RADIUS_STATE_DEAUTHORIZE;
        if (x & RADIUS_X_GRANTED)
            return RADIUS_STATE_AUTHORIZED;
        if (y & RADIUS_Y_ACCEPT)
            return RADIUS_STATE_INSTALL;
        if ((x & RADIUS_X_FAILED) || (y & RADIUS_Y_REJECT) || (z & RADIUS_Z_TIMEOUT))
            return RADIUS_STATE_DEAUTHORIZE;
        return 0;
    case RADIUS_STATE_INSTALL:
        // INSTALL leads to AUTHORIZED both after an Access-Accept (GRANTED) and after a CoA
        // (INSTALLED). A refused CoA returns to IDLE with the session unchanged, while a refused
        // Accept ends the authorization.
        if ((x & RADIUS_X_GRANTED) || (y & RADIUS_Y_INSTALLED))
            return RADIUS_STATE_AUTHORIZED;
        if (x & RADIUS_X_FAILED)
            return RADIUS_STATE_DEAUTHORIZE;
        if (y & RADIUS_Y_TO_IDLE)
            return RADIUS_STATE_IDLE;
        return 0;
    case RADIUS_STATE_AUTHORIZED:
        return RADIUS_STATE_IDLE;
    case RADIUS_STATE_IDLE: {
        // p means accounting work is pending; it always goes first through SCHEDULE, which returns
        // to IDLE, and only then is the other event acted on. A Disconnect arriving with an
        // immediate interim request runs SCHEDULE, comes back to IDLE, then goes to DEAUTHORIZE.
        bool p = (x & RADIUS_X_INTERIM_NOW) || (z & RADIUS_Z_ACCT_RESPONSE);
        if (z & (RADIUS_Z_DISCONNECT | RADIUS_Z_EXPIRED))
            return p ? RADIUS_STATE_SCHEDULE : RADIUS_STATE_DEAUTHORIZE;
        // An EAP request, or a lifetime end that asks for reauthorization, restarts authorization.
        // An Authorize-Only CoA goes to REAUTHORIZE and any other CoA to INSTALL.
        if ((y & RADIUS_Y_EAP_REQUEST) || (z & RADIUS_Z_EXPIRED_REAUTH))
            return p ? RADIUS_STATE_SCHEDULE : RADIUS_STATE_AUTHORIZING;
        if (y & RADIUS_Y_COA_AUTHORIZE_ONLY)
            return p ? RADIUS_STATE_SCHEDULE : RADIUS_STATE_REAUTHORIZE;
        if (y & RADIUS_Y_COA)
            return p ? RADIUS_STATE_SCHEDULE : RADIUS_STATE_INSTALL;
        return p ? RADIUS_STATE_SCHEDULE : 0;
    }
    case RADIUS_STATE_SCHEDULE:
        return RADIUS_STATE_IDLE;
    case RADIUS_STATE_REAUTHORIZE:
        // REAUTHORIZE sends the session on to AUTHORIZING after an accepted Authorize-Only CoA and
        // back to IDLE after a refused one.
        if (y & RADIUS_Y_INSTALLED)
            return RADIUS_STATE_AUTHORIZING;
        if (y & RADIUS_Y_TO_IDLE)
            return RADIUS_STATE_IDLE;
        return 0;
    case RADIUS_STATE_DEAUTHORIZE:
        // DEAUTHORIZE always ends in INITIALIZE, which readies the session for the next
        // authorization.
        return RADIUS_STATE_INITIALIZE;
    default:
        fatal_assert_fail("Invalid state", __FILE__, __func__, __LINE__);
    }
}

void radius_db_expire_cb(timer *t);

// Returns the session to its state before authorization. It leaves the name, CUI, session id and
// address indexes, both stores are reset, authorization fields are cleared, the default MAC-based
// name is restored and any request is released. Only the MAC and realm indexes keep it.
int radius_fsm_INITIALIZE(radius_entry *e)
{
    radius_db *db = e->db;
    unindex_name(e);
    unindex_cui(e);
    unindex_session_id(e);
    remove_addresses(e);
    radius_store_reset(e->store);
    radius_store_reset(e->scratch);
    // Fields before rules are zeroed in one go; rules and the pointers after it are cleared one by
    // one on the next lines.
    memset(&e->authz, 0, offsetof(radius_authz, rules));
    e->authz.rules = nullptr;
    e->authz.redirect_url = e->authz.captive_portal = e->authz.user_name = e->authz.cui = nullptr;
    e->acct_session_id[0] = e->acct_multi_session_id[0] = e->next_session_id[0] = '\0';
    e->authz.user_name = e->default_user_name;
    e->given_name = nullptr;
    e->service_type = RADIUS_SERVICE_CALL_CHECK;
    e->link_count = 0;
    e->start_time = 0;
    e->error_cause = 0;
    e->state_attr = e->class_attr = nullptr;
    free(e->coa_state);
    e->coa_state = nullptr;
    release_request(e);
    e->session_id_num = e->next_session_id_num = 0;
    // With accounting, the next session number is reserved now, and its text becomes the
    // Acct-Multi-Session-Id. That id stays the same across reauthorizations until the next
    // INITIALIZE.
    if (radius_db_accounting(db)) {
        e->next_session_id_num = db->acct_counter++;
        format_id(e->next_session_id, e->next_session_id_num);
        // 9 bytes: eight digits and the NUL.
        memcpy(e->acct_multi_session_id, e->next_session_id, 9);
    }
    // Indexed again under the default name, so DAS requests by User-Name can still find the
    // session.
    radius_db_reindex_name(e);
    return 0;
}

// Starts or restarts authorization and reports the outcome through flags. With an EAP
// authenticator attached it only waits for that, and without authentication it grants at once. A
// cached authorization, if not Authorize-Only, is copied and granted; otherwise an Access-Request
// is sent and its answer arrives through radius_db_response.
int radius_fsm_AUTHORIZING(radius_entry *e)
{
    radius_db *db = e->db;
    e->y &= uint8_t(~RADIUS_Y_INSTALLED);
    // 2 with a station, 3 without. It goes into the Acct-Authentic bits of authz.flags only on the
    // two paths that grant without asking a server.
    uint16_t authentic = e->station ? 2 : 3;
    // The lifetime and interim timers of the previous authorization stop here, so neither fires
    // while the session is being authorized again.
    radius_long_timer_cancel(db, &e->lifetime);
    radius_long_timer_cancel(db, &e->interim);
    auto set_authentic = [&] {
        e->authz.flags = uint16_t((e->authz.flags & ~RADIUS_AUTHZ_ACCT_AUTHENTIC_MASK) |
                                  (authentic << RADIUS_AUTHZ_ACCT_AUTHENTIC_SHIFT));
    };
    if (e->auth) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG,
             "RADIUS authentication and authorization for station " MACFMT " started",
             MACARG(e->mac));
        return 0;
    }
    if (!radius_db_authentication(db)) {
        set_authentic();
        e->x |= RADIUS_X_GRANTED;
        return 0;
    }
    if (db->ops.cache_lookup && e->service_type != RADIUS_SERVICE_AUTHORIZE_ONLY) {
        const radius_authz *cached = db->ops.cache_lookup(db->user, e->realm, e->mac);
        if (cached) {
            radius_store_reset(e->scratch);
            // A store too small makes the copy fail. It is grown once and the copy retried, and a
            // second failure marks the attempt failed rather than granting part of an
            // authorization.
            int r = radius_db_copy_authz(e, cached, e->scratch);
            if (r < 0) {
                radius_store *grown = radius_store_grow(e->scratch);
                if (grown) {
                    e->scratch = grown;
                    r = radius_db_copy_authz(e, cached, e->scratch);
                }
            }
            if (r == 0) {
                swap_stores(e);
                set_authentic();
                e->y |= RADIUS_Y_CACHED;
                e->x |= RADIUS_X_GRANTED;
            } else {
                e->x |= RADIUS_X_FAILED;
            }
            return 0;
        }
    }
    ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS NAS %s sending Access-Request for station " MACFMT,
         db->nas_name, MACARG(e->mac));
    packet *req = radius_db_make_access_request(e);
    if (!req || radius_db_complete_request(e, req) < 0) {
        packet_release(req);
        e->x |= RADIUS_X_FAILED;
        return 0;
    }
    // The previous request, if any, goes through ops.discard before the new one takes its place.
    release_request(e);
    e->request = req;
    // State and CoA State are dropped only after radius_db_complete_request has finished the new
    // request.
    e->state_attr = nullptr;
    free(e->coa_state);
    e->coa_state = nullptr;
    // in_send tells radius_db_timeout that a time-out is being reported from inside this send, so
    // it does not drain the accounting backlog meanwhile.
    e->in_send = 1;
    int r = db->ops.send(db->user, req, -1, nullptr);
    e->in_send = 0;
    // A time-out reported inside send may already have released the request and cleared
    // e->request; this check keeps it from being released a second time.
    if (r < 0 && e->request == req) {
        // Refused: nothing will answer it.
        e->request = nullptr;
        packet_release(req);
        e->x |= RADIUS_X_FAILED;
    }
    return 0;
}

// Turns the message being handled, an Access-Accept or a CoA, into the session's authorization. It
// is parsed into scratch and swapped in only on success, so a bad message leaves the live
// authorization untouched. The cause ends in error_cause, which radius_db_handle_dynauth returns
// for a CoA.
int radius_fsm_INSTALL(radius_entry *e)
{
    packet *msg = e->message;
    bool coa = msg && radius_header(msg)->code == uint8_t(radius_code::coa_request);
    uint16_t cause = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
    if (msg) {
        radius_store_reset(e->scratch);
        cause = radius_db_parse_authz(e, msg, e->scratch);
        // Only a lack of room is retried, once, after growing the store.
        if (cause == RADIUS_ERROR_RESOURCES_UNAVAILABLE) {
            radius_store *grown = radius_store_grow(e->scratch);
            if (grown) {
                e->scratch = grown;
                cause = radius_db_parse_authz(e, msg, e->scratch);
            }
        }
    }
    if (cause == 0) {
        swap_stores(e);
        // A CoA reaches AUTHORIZED through INSTALLED and an Accept through GRANTED; either way the
        // session is authorized again with the new attributes.
        if (coa)
            e->y |= RADIUS_Y_INSTALLED;
        else
            e->x |= RADIUS_X_GRANTED;
        e->y &= uint8_t(~RADIUS_Y_TO_IDLE);
        e->error_cause = 0;
        return 0;
    }
    e->x &= uint8_t(~RADIUS_X_GRANTED);
    if (coa) {
        // A refused CoA keeps the session as it was and returns it to IDLE; the NAK carries the
        // cause.
        e->x &= uint8_t(~(RADIUS_X_FAILED | RADIUS_X_GRANTED));
        e->y = uint8_t((e->y & ~RADIUS_Y_INSTALLED) | RADIUS_Y_TO_IDLE);
    } else {
        // A refused Accept leads to DEAUTHORIZE.
        e->x |= RADIUS_X_FAILED;
        e->y &= uint8_t(~RADIUS_Y_INSTALLED);
    }
    e->error_cause = cause;
    return 0;
}

// Runs on every authorization, first or repeated. It closes the previous accounting session with a
// Stop, promotes the reserved session id, reserves the next, and resets the traffic counters. It
// then hands the session to the core, opens accounting with a Start and arms the lifetime timer.
int radius_fsm_AUTHORIZED(radius_entry *e)
{
    radius_db *db = e->db;
    cancel_timers(e);
    if (radius_db_accounting(db) && e->link_count) {
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL,
             "RADIUS accounting session %s for station " MACFMT " stopped", e->acct_session_id,
             MACARG(e->mac));
        // link_count counts earlier authorizations, so the first one sends no Stop.
        radius_db_send_acct_request(e, RADIUS_ACCT_STOP, e->terminate_cause, 0);
    }
    if (radius_db_authentication(db))
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "RADIUS authorization for station " MACFMT " granted%s",
             MACARG(e->mac), (e->y & RADIUS_Y_CACHED) ? " (cached)" : "");
    // Without a Session-Timeout nothing is cached and any cached authorization is revoked. With
    // one, a fresh authorization from the server is stored, while one taken from the cache is not
    // stored again.
    if (e->authz.session_timeout == 0) {
        if (db->ops.cache_revoke)
            db->ops.cache_revoke(db->user, e->realm, e->mac);
    } else if (!(e->y & RADIUS_Y_CACHED) && radius_db_authentication(db) && db->ops.cache_store) {
        db->ops.cache_store(db->user, e->realm, e->mac, e);
    }
    if (radius_db_accounting(db)) {
        // The session id table is keyed on session_id_num, so the entry leaves it before the
        // number changes and goes back in below with the new one.
        unindex_session_id(e);
        e->session_id_num = e->next_session_id_num;
        memcpy(e->acct_session_id, e->next_session_id, 9);
        e->next_session_id_num = db->acct_counter++;
        format_id(e->next_session_id, e->next_session_id_num);
    }
    e->packets_up = e->packets_down = 0;
    e->octets_up_hi = e->octets_up_lo = e->octets_down_hi = e->octets_down_lo = 0;
    // A non-zero link_count is what later Stops and the ops.update call in radius_fsm_step check
    // for.
    e->link_count++;
    e->start_time = clock_sec();
    e->acct_authentic = uint8_t(radius_authz_acct_authentic(&e->authz));
    radius_db_reindex_name(e);
    // A deleted session is not put back into the session id index.
    if (radius_db_accounting(db) && !e->deleted)
        hashtable_insert(db->entries_by_session_id, &e->by_session_id);
    radius_db_reindex_cui(e);
    db->ops.authorize(db->user, e);
    if (e->x & RADIUS_X_DEAUTHORIZE) {
        // The core could not serve the station and ended the authorization
        // from inside the call: no accounting session starts, none stops.
        e->link_count = 0;
    } else if (radius_db_accounting(db)) {
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL,
             "RADIUS accounting session %s for station " MACFMT " started", e->acct_session_id,
             MACARG(e->mac));
        radius_db_send_acct_request(e, RADIUS_ACCT_START, 0, 0);
    }
    // Seconds are capped at RADIUS_MAX_DELAY_SEC before conversion; a delay beyond the timer's
    // 32-bit range is carried by the long timer.
    if (e->authz.session_timeout && !e->deleted) {
        uint32_t s = e->authz.session_timeout;
        radius_long_timer_arm(db, &e->lifetime,
                              uint64_t(s < RADIUS_MAX_DELAY_SEC ? s : RADIUS_MAX_DELAY_SEC) * 1000,
                              radius_db_expire_cb);
    }
    // The grant flags are cleared here so a later pass through INSTALL or AUTHORIZING starts
    // without them.
    e->x &= uint8_t(~RADIUS_X_GRANTED);
    e->y &= uint8_t(~(RADIUS_Y_CACHED | RADIUS_Y_INSTALLED));
    return 0;
}

// The resting state. It clears what a finished attempt left behind, restores Call-Check after an
// Authorize-Only round and drops any CoA State.
int radius_fsm_IDLE(radius_entry *e)
{
    e->x &= uint8_t(~RADIUS_X_FAILED);
    e->y &= uint8_t(~RADIUS_Y_TO_IDLE);
    e->service_type = RADIUS_SERVICE_CALL_CHECK;
    free(e->coa_state);
    e->coa_state = nullptr;
    return 0;
}

int radius_fsm_SCHEDULE(radius_entry *e)
{
    radius_db *db = e->db;
    uint64_t delay = 0;
    // An immediate interim update arms the timer with delay 0. Otherwise the periodic timer is
    // armed only when an interval is set and no timer is running, so an Accounting-Response does
    // not push the next update back. An interval of 600 seconds gives 600,000 ms.
    if (!(e->x & RADIUS_X_INTERIM_NOW)) {
        if (e->authz.interim_interval == 0 || armed(&e->interim))
            return 0;
        uint32_t s = e->authz.interim_interval;
        delay = uint64_t(s < RADIUS_MAX_DELAY_SEC ? s : RADIUS_MAX_DELAY_SEC) * 1000;
    }
    // A deleted session gets no timer.
    if (e->deleted)
        return 0;
    radius_long_timer_arm(db, &e->interim, delay, radius_db_acct_update_cb);
    return 0;
}

// Handles an Authorize-Only CoA. When radius_db_check_coa accepts it with Request-Initiated, the
// session goes on to AUTHORIZING for an Authorize-Only Access-Request; any other cause sends it
// back to IDLE. Either way the cause stays in error_cause for the NAK.
int radius_fsm_REAUTHORIZE(radius_entry *e)
{
    uint16_t cause = e->message ? radius_db_check_coa(e, e->message)
                                : uint16_t(RADIUS_ERROR_MISSING_ATTRIBUTE);
    e->error_cause = cause;
    if (cause == RADIUS_ERROR_REQUEST_INITIATED)
        e->y = uint8_t((e->y & ~RADIUS_Y_TO_IDLE) | RADIUS_Y_INSTALLED);
    else
        e->y = uint8_t((e->y & ~RADIUS_Y_INSTALLED) | RADIUS_Y_TO_IDLE);
    // Authorize-Only keeps AUTHORIZING from answering out of the cache; IDLE restores Call-Check.
    e->service_type = RADIUS_SERVICE_AUTHORIZE_ONLY;
    return 0;
}

// Runs when a lifetime chunk ends. If the real due time is still ahead, it reschedules and
// returns. Otherwise the authorization has expired: the session reauthorizes when its
// authorization carries RADIUS_AUTHZ_TERMINATE_REQUEST, and is deauthorized if not.
void radius_db_expire_cb(timer *t)
{
    auto *lt = container_of(t, &radius_long_timer::t);
    radius_entry *e = container_of(lt, &radius_entry::lifetime);
    if (radius_long_timer_rearm(e->db, lt, radius_db_expire_cb))
        return;
    // Cleared so armed() no longer reports the expired timer.
    lt->due = 0;
    ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS authorization for station " MACFMT " expired",
         MACARG(e->mac));
    e->terminate_cause = 5;
    e->reason = 2;
    e->z |= (e->authz.flags & RADIUS_AUTHZ_TERMINATE_REQUEST) ? RADIUS_Z_EXPIRED_REAUTH
                                                              : RADIUS_Z_EXPIRED;
    radius_fsm_step(e);
}

} // namespace

// Ends an authorization. After a DAS request, which sets terminate_cause 6 in
// radius_db_handle_dynauth, the cached authorization is revoked; any other end reports usage to
// the cache instead. A running accounting session gets its Stop, the request is released and the
// core is told. INITIALIZE follows.
int radius_fsm_DEAUTHORIZE(radius_entry *e)
{
    radius_db *db = e->db;
    e->x &= uint8_t(~RADIUS_X_FAILED);
    if (db->ops.cache_revoke && e->terminate_cause == 6) {
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS authorization for station " MACFMT " revoked",
             MACARG(e->mac));
        db->ops.cache_revoke(db->user, e->realm, e->mac);
    } else if (db->ops.cache_account) {
        // Usage is reported in 32 bits: any count of 4 GiB or more, with a non-zero high half, is
        // reported as UINT32_MAX.
        db->ops.cache_account(db->user, e->realm, e->mac,
                              e->octets_up_hi ? UINT32_MAX : e->octets_up_lo,
                              e->octets_down_hi ? UINT32_MAX : e->octets_down_lo);
    }
    if (radius_db_accounting(db) && e->link_count) {
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL,
             "RADIUS accounting session %s for station " MACFMT " stopped", e->acct_session_id,
             MACARG(e->mac));
        radius_db_send_acct_request(e, RADIUS_ACCT_STOP, e->terminate_cause, e->reason);
    }
    release_request(e);
    db->ops.deauthorize(db->user, e, e->reason);
    // The core answers by ending the session, which asks for this same end
    // again: run twice, it would send a second Stop for one accounting session.
    e->x &= uint8_t(~RADIUS_X_DEAUTHORIZE);
    // Timers are cancelled after the core's callback, so none armed from inside it outlives the
    // authorization.
    cancel_timers(e);
    return 0;
}

void radius_entry_ref(radius_entry *e)
{
    e->refcount++;
}

void radius_entry_unref(radius_entry *e)
{
    // The count must never drop below zero; the last reference frees the session.
    UGW_ASSERT(e->refcount > 0);
    if (--e->refcount == 0)
        entry_free(e);
}

// Drives one session until no next state exists. A nested call from a handler or callback finds
// RUNNING and returns at once, leaving its events for this loop. The reference held for the run
// means a session deleted inside it is freed only at the end.
void radius_fsm_step(radius_entry *e)
{
    if (e->x & RADIUS_X_RUNNING)
        return;
    e->x |= RADIUS_X_RUNNING;
    radius_entry_ref(e);
    radius_db *db = e->db;
    // With an authorization running, ops.update is called once before the states run.
    if (e->link_count && db->ops.update)
        db->ops.update(db->user, e);
    for (unsigned steps = 0;; steps++) {
        uint8_t next = radius_fsm_next(e);
        if (!next)
            break;
        if (steps == RADIUS_FSM_MAX_STEPS) {
            ulog(LOG_COMP_RADIUS, ULOG_WARNING,
                 "RADIUS session for station " MACFMT " did not settle in state %s",
                 MACARG(e->mac), radius_fsm_table[e->state].name);
            break;
        }
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS session for station " MACFMT
             " entering state %s", MACARG(e->mac), radius_fsm_table[next].name);
        // The events are taken before the handler runs and only those are cleared after it, so an
        // event raised inside the handler survives to the next turn.
        uint8_t sx = e->x & RADIUS_X_EVENTS, sy = e->y & RADIUS_Y_EVENTS,
                sz = e->z & RADIUS_Z_EVENTS;
        // SCHEDULE only serves the accounting events: what else came with
        // them (a Disconnect, a CoA, an end of lifetime) waits in IDLE for
        // its own turn instead of being dropped unseen.
        if (next == RADIUS_STATE_SCHEDULE) {
            sx &= RADIUS_X_INTERIM_NOW;
            sy = 0;
            sz &= RADIUS_Z_ACCT_RESPONSE;
        } else if (next == RADIUS_STATE_IDLE && e->state == RADIUS_STATE_SCHEDULE) {
            // Returning from SCHEDULE clears nothing, so the events SCHEDULE left are seen in
            // IDLE.
            sx = sy = sz = 0;
        }
        radius_fsm_table[next].handler(e);
        // The state changes after the handler, so a handler still finds the state being left in
        // e->state.
        e->state = next;
        e->x &= uint8_t(~sx);
        e->y &= uint8_t(~sy);
        e->z &= uint8_t(~sz);
    }
    // At rest every remaining event is dropped along with RUNNING, so an event that no state took
    // does not wait for the next run.
    e->x &= uint8_t(~(RADIUS_X_EVENTS | RADIUS_X_RUNNING));
    e->y &= uint8_t(~RADIUS_Y_EVENTS);
    e->z &= uint8_t(~RADIUS_Z_EVENTS);
    // May free the session when it was deleted during the run.
    radius_entry_unref(e);
}

void radius_db_reindex_name(radius_entry *e)
{
    // Nothing to do when the index already holds this very name pointer.
    if (e->name_key == e->authz.user_name && hashlink_used(&e->by_name._hlink))
        return;
    unindex_name(e);
    // A deleted session, or one without a name, stays off the index.
    if (e->deleted || !e->authz.user_name)
        return;
    e->name_key = e->authz.user_name;
    multitable_insert(e->db->entries_by_name, &e->by_name);
}

void radius_db_reindex_cui(radius_entry *e)
{
    // Always removed and inserted again, since the CUI string may have moved with a store swap.
    unindex_cui(e);
    if (e->deleted || !e->authz.cui)
        return;
    e->cui_key = e->authz.cui;
    multitable_insert(e->db->entries_by_cui, &e->by_cui);
}

// Database.

radius_db *radius_db_create(const radius_db_ops *ops, void *user, const char *nas_name,
                            uint32_t realm_len, mempool *packets, radius_nas *auth,
                            radius_nas *acct, radius_das *das)
{
    auto *db = static_cast<radius_db *>(calloc(1, sizeof(radius_db)));
    if (!db) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    // The ops table is copied, so the caller's table need not outlive the database; user is passed
    // back to every op.
    db->ops = *ops;
    db->user = user;
    db->realm_len = realm_len;
    db->packets = packets;
    // Element size 4: set_addrs keeps one uint32_t mark per new address here.
    array_init(&db->addr_scratch, 4);
    packet_queue_init(&db->acct_backlog);
    // Runs before the tables exist, so it only stores the name and transports.
    radius_db_configure(db, nas_name, auth, acct, das);
    // Sessions come by the thousand: small chunks would cost a mapping each
    // on the way up and an unmapping each on the way down.
    mempool_info entry_geometry{};
    entry_geometry.memOptions = MEMPOOL_OPT_MMAP | MEMPOOL_OPT_HUGEPAGES;
    entry_geometry.memBlockSize = 2 * 1024 * 1024;
    // Each entry carries realm_len bytes for its realm after the struct.
    db->entry_pool = mempool_create(sizeof(radius_entry) + realm_len, &entry_geometry,
                                    "struct radius_entry", __FILE__, __LINE__);
    db->index_pool = mempool_create(sizeof(radius_index), nullptr, "struct radius_index", __FILE__,
                                    __LINE__);
    db->index6_pool = mempool_create(sizeof(radius_index6), nullptr, "struct radius_index6",
                                     __FILE__, __LINE__);
    if (!db->entry_pool || !db->index_pool || !db->index6_pool) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Failed to create RADIUS memory pools");
        radius_db_destroy(db);
        return nullptr;
    }
    db->entries_by_mac = hashtable_create(&radius_entry::mac, &radius_entry::by_mac);
    // Session ids come from a counter, about two per session (the next one
    // is reserved at the start): halved, they fill neighbouring buckets, one
    // cache line per eight sessions and no chains, where a mixing hash costs
    // a cold bucket and a cold link per session. The low bit goes to the top
    // so that no two live ids share a hash.
    hashtable_config by_id = *hashtable_default_config(false);
    by_id.hashfun = [](const void *key, size_t, uint32_t) {
        uint32_t id;
        memcpy(&id, key, sizeof id);
        // Ids 6, 7 and 8 hash to 3, 0x80000003 and 4: neighbours stay close, and the low bit
        // splits the pair sharing one halved value.
        return id >> 1 | id << 31;
    };
    db->entries_by_session_id =
        hashtable_create(&radius_entry::session_id_num, &radius_entry::by_session_id, &by_id);
    // The name and CUI tables key on a pointer field, given as its offset from the link, as the
    // realm table below does.
    auto ptr_key = [](auto key, auto link) {
        return multitable_create(0, int32_t(member_offset(key) - member_offset(link)), false, true,
                                 nullptr, int32_t(member_offset(link)));
    };
    db->entries_by_name = ptr_key(&radius_entry::name_key, &radius_entry::by_name);
    db->entries_by_cui = ptr_key(&radius_entry::cui_key, &radius_entry::by_cui);
    // Without realms there is no realm table, and the realm walks fall back to all sessions.
    if (realm_len)
        db->entries_by_realm =
            multitable_create(realm_len,
                              int32_t(offsetof(radius_entry, realm) -
                                      offsetof(radius_entry, by_realm)),
                              true, false, nullptr, int32_t(offsetof(radius_entry, by_realm)));
    db->by_ipv4 = multitable_create(&radius_index::addr, &radius_index::by_addr);
    db->by_ipv6 = multitable_create(&radius_index6::addr, &radius_index6::by_addr);
    db->filters = hashtable_create(0, 0,
                                   int32_t(offsetof(radius_filter_set, name) -
                                           offsetof(radius_filter_set, link)),
                                   int32_t(offsetof(radius_filter_set, link)), false, true, nullptr);
    if (!db->entries_by_mac || !db->entries_by_session_id || !db->entries_by_name ||
        !db->entries_by_cui || (realm_len && !db->entries_by_realm) || !db->by_ipv4 ||
        !db->by_ipv6 || !db->filters) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Failed to create RADIUS hash tables");
        radius_db_destroy(db);
        return nullptr;
    }
    // The session id counter starts at a random value rather than 0.
    if (system_random(&db->acct_counter, sizeof db->acct_counter) < 0) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Failed to generate random bytes: %s", strerror(errno));
        radius_db_destroy(db);
        return nullptr;
    }
    return db;
}

namespace {

// Takes a session off every index and frees it, with the database going away.
void teardown_entry(radius_db *db, radius_entry *e)
{
    // Unlike radius_sess_delete, no state runs and the core is not told. The session leaves every
    // index, its EAP authenticator is dropped without being called, and an outstanding request
    // goes through ops.discard.
    hashtable_remove(db->entries_by_mac, &e->by_mac);
    e->deleted = 1;
    if (e->auth) {
        e->auth = nullptr;
        e->send_token = -1;
    }
    remove_addresses(e);
    unindex_name(e);
    unindex_cui(e);
    unindex_session_id(e);
    if (db->entries_by_realm)
        multitable_remove(db->entries_by_realm, &e->by_realm);
    if (e->request) {
        db->ops.discard(db->user, e->request);
        packet_release(e->request);
        e->request = nullptr;
    }
    entry_free(e);
}

} // namespace

void radius_db_destroy(radius_db *db)
{
    if (!db)
        return;
    if (db->entries_by_mac) {
        // Best effort: the sessions end with the client.
        for (hashlink *l = hashtable_first(db->entries_by_mac); l;) {
            radius_entry *e = hashtable_entry(l, &radius_entry::by_mac);
            l = hashtable_next(db->entries_by_mac, l);
            // Every running accounting session gets a Stop with terminate cause 10 and reason 1;
            // deleted sessions are skipped.
            if (radius_db_accounting(db) && e->link_count && !e->deleted)
                radius_db_send_acct_request(e, RADIUS_ACCT_STOP, 10, 1);
        }
        // One walk to collect, then free: restarting the walk after each
        // removal would scan the empty buckets again every time.
        Ary all;
        array_init(&all, sizeof(radius_entry *));
        for (hashlink *l = hashtable_first(db->entries_by_mac); l; l = hashtable_next(db->entries_by_mac, l))
            if (radius_entry **slot = array_push<radius_entry *>(&all))
                *slot = hashtable_entry(l, &radius_entry::by_mac);
        for (uint32_t i = 0; i < array_length(&all); i++)
            teardown_entry(db, *array_at<radius_entry *>(&all, i));
        array_purge(&all);
        // Entries that did not fit the list are freed the slow way.
        while (hashlink *l = hashtable_first(db->entries_by_mac))
            teardown_entry(db, hashtable_entry(l, &radius_entry::by_mac));
    }
    packet_queue_purge(&db->acct_backlog);
    if (db->filters) {
        // Filter sets are removed from the front one at a time and freed as plain allocations.
        while (hashlink *l = hashtable_first(db->filters)) {
            hashtable_remove(db->filters, l);
            free(hashtable_entry(l, &radius_filter_set::link));
        }
    }
    hashtable_destroy(db->entries_by_mac);
    hashtable_destroy(db->entries_by_session_id);
    multitable_destroy(db->entries_by_name);
    multitable_destroy(db->entries_by_cui);
    multitable_destroy(db->entries_by_realm);
    multitable_destroy(db->by_ipv4);
    multitable_destroy(db->by_ipv6);
    hashtable_destroy(db->filters);
    mempool_unref(db->entry_pool);
    mempool_unref(db->index_pool);
    mempool_unref(db->index6_pool);
    array_purge(&db->addr_scratch);
    free(db);
}

// Swaps the transports. When sessions exist, every EAP exchange is aborted, and every transaction
// token belonging to a transport other than the new auth is forgotten. A token of an auth
// transport that stays in place is kept.
void radius_db_configure(radius_db *db, const char *nas_name, radius_nas *auth, radius_nas *acct,
                         radius_das *das)
{
    snprintf(db->nas_name, sizeof db->nas_name, "%s", nas_name ? nas_name : "");
    db->auth = auth;
    db->acct = acct;
    db->das = das;
    if (!db->entries_by_mac)
        return;
    // Every running EAP exchange belonged to the transport just replaced. An
    // abort may detach, delete or re-index sessions: the walk collects them
    // first, each held by a reference.
    Ary all;
    array_init(&all, sizeof(radius_entry *));
    for (hashlink *l = hashtable_first(db->entries_by_mac); l; l = hashtable_next(db->entries_by_mac, l)) {
        radius_entry *e = hashtable_entry(l, &radius_entry::by_mac);
        // Only sessions with an EAP authenticator or a pending transaction are collected.
        if (!e->auth && e->send_token < 0) continue;
        radius_entry **slot = array_push<radius_entry *>(&all);
        if (!slot) {
            // Without room to collect, the exchange cannot be aborted safely;
            // its transaction is still forgotten below so no identifier leaks
            // into another transport.
            if (e->token_nas != auth) {
                e->send_token = -1;
                e->token_nas = nullptr;
            }
            continue;
        }
        // The reference keeps the session alive while an abort may detach, delete or re-index it.
        radius_entry_ref(e);
        *slot = e;
    }
    for (uint32_t i = 0; i < array_length(&all); i++) {
        radius_entry *e = *array_at<radius_entry *>(&all, i);
        // A session deleted by an earlier abort in this loop is not aborted again.
        if (e->auth && !e->deleted) e->auth->ops->abort(e->auth);
        if (e->send_token >= 0 && e->token_nas != auth) {
            e->send_token = -1;
            e->token_nas = nullptr;
        }
        radius_entry_unref(e);
    }
    array_purge(&all);
}

// Sessions.

radius_entry *radius_db_create_sess(radius_db *db, const uint8_t *realm, const uint8_t mac[6],
                                    void *station)
{
    // Among many sessions the buckets this one goes into are cold: their
    // fetches start now and overlap each other and the set-up below, and the
    // name's chain is fetched once its bucket is in.
    char name[18];
    static_assert(sizeof(radius_entry::default_user_name) == sizeof name);
    // The default name is the MAC in upper-case hex with dashes, 17 characters and a NUL:
    // 00:1a:2b:3c:4d:5e gives "00-1A-2B-3C-4D-5E".
    for (int i = 0; i < 6; i++) {
        name[3 * i] = HEX_UPPER[mac[i] >> 4];
        name[3 * i + 1] = HEX_UPPER[mac[i] & 15];
        name[3 * i + 2] = i < 5 ? '-' : '\0';
    }
    hashtable_prefetch(db->entries_by_mac, mac);
    hashtable_prefetch(&db->entries_by_name->table, name);
    auto *e = static_cast<radius_entry *>(mempool_zalloc(db->entry_pool));
    if (!e) {
        ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    hashtable_prefetch(db->entries_by_mac, mac, true);
    hashtable_prefetch(&db->entries_by_name->table, name, true);
    e->db = db;
    radius_store_init_embedded(&e->empty_stores[0]);
    radius_store_init_embedded(&e->empty_stores[1]);
    e->store = &e->empty_stores[0];
    e->scratch = &e->empty_stores[1];
    memcpy(e->mac, mac, 6);
    memcpy(e->default_user_name, name, sizeof name);
    e->authz.user_name = e->default_user_name;
    e->station = station;
    e->send_token = -1;
    // This first reference belongs to the database and is dropped by radius_sess_delete.
    e->refcount = 1;
    // NEW makes the first step run INITIALIZE.
    e->x = RADIUS_X_NEW;
    e->service_type = RADIUS_SERVICE_CALL_CHECK;
    array_init(&e->custom, 1);
    hashlink_init(&e->by_mac);
    hashlink_init(&e->by_session_id);
    multilink_init(&e->by_name);
    multilink_init(&e->by_cui);
    multilink_init(&e->by_realm);
    list_init(&e->addrs4);
    list_init(&e->addrs6);
    if (db->realm_len && realm)
        memcpy(e->realm, realm, db->realm_len);
    // The insert finds a session of the same MAC itself: no lookup ahead.
    hashlink *duplicate = hashtable_insert(db->entries_by_mac, &e->by_mac);
    // A second session for one MAC is a caller error caught by the assertion.
    UGW_ASSERT(!duplicate);
    if (db->entries_by_realm)
        multitable_insert(db->entries_by_realm, &e->by_realm);
    // The first step indexes the default name and, with accounting, reserves the first session
    // ids.
    radius_fsm_step(e);
    return e;
}

// Ends and removes a session. An EAP authenticator must detach itself from inside destroy, and no
// transaction may remain. DEAUTHORIZE runs with reason 1 while the session is still indexed; then
// it leaves every index, and the two unrefs drop this call's reference and the database's.
void radius_sess_delete(radius_entry *e)
{
    if (!e || e->deleted)
        return;
    radius_db *db = e->db;
    radius_entry_ref(e);
    if (e->auth) {
        e->auth->ops->destroy(e->auth);
        UGW_ASSERT(e->auth == NULL);
    }
    UGW_ASSERT(e->send_token < 0);
    set_reason(e, 1);
    e->x |= RADIUS_X_DEAUTHORIZE;
    radius_fsm_step(e);
    // deleted is set after the step, so the removals below also undo the name index that
    // INITIALIZE restored.
    e->deleted = 1;
    cancel_timers(e);
    hashtable_remove(db->entries_by_mac, &e->by_mac);
    if (db->entries_by_realm)
        multitable_remove(db->entries_by_realm, &e->by_realm);
    unindex_name(e);
    unindex_cui(e);
    unindex_session_id(e);
    remove_addresses(e);
    radius_entry_unref(e);
    radius_entry_unref(e);
}

int radius_db_authorize_sess(radius_entry *e, const char *user_name)
{
    if (e->deleted) {
        errno = ENOENT;
        return -1;
    }
    // A given name is taken only while the store holds nothing yet, before any authorization was
    // stored; later ones are ignored. It is copied into the store, grown once if full, and kept as
    // given_name for radius_db_detach_auth to restore.
    if (user_name && radius_store_used(e->store) == 0) {
        char *copy = radius_store_strdup(e->store, user_name);
        if (!copy) {
            radius_store *grown = radius_store_grow(e->store);
            if (grown) {
                e->store = grown;
                copy = radius_store_strdup(e->store, user_name);
            }
        }
        if (copy) {
            e->authz.user_name = copy;
            e->given_name = copy;
            radius_db_reindex_name(e);
        }
    }
    e->x |= RADIUS_X_AUTHORIZE;
    radius_fsm_step(e);
    return 0;
}

void radius_db_deauthorize_sess(radius_entry *e, uint16_t reason)
{
    set_reason(e, reason);
    e->x |= RADIUS_X_DEAUTHORIZE;
    radius_fsm_step(e);
}

namespace {

// Replaces a session's address list with the given one, keeping the records of addresses it
// already had. Holding A and B and given B, C, C: B is marked kept, A is removed and C is added
// once. Any change requests an immediate interim update when accounting runs. Returns -1 when the
// marks or a record cannot be allocated; records added up to then stay.
template <class Index, size_t N>
int set_addrs(radius_entry *e, uint32_t count, const uint8_t (*addrs)[N], list_link radius_entry::*list,
              multitable *table, mempool *pool)
{
    radius_db *db = e->db;
    bool changed = false;
    // Marks which of the new addresses are already indexed.
    db->addr_scratch._count = 0;
    // No address at all needs no marks (nor a buffer, which the array may not have yet).
    if (count && array_reserve(&db->addr_scratch, count) < 0)
        return -1;
    // _count is set by hand after the reserve so that array_at reaches all count marks.
    db->addr_scratch._count = count;
    for (uint32_t i = 0; i < count; i++)
        *array_at<uint32_t>(&db->addr_scratch, i) = 0;
    for (Index *ix : list_records_safe<&Index::link>(&(e->*list))) {
        bool keep = false;
        for (uint32_t i = 0; i < count; i++) {
            // Each old record claims at most one unmarked new address, so a repeated address in
            // the input is left to the duplicate check below.
            if (!*array_at<uint32_t>(&db->addr_scratch, i) && !memcmp(ix->addr, addrs[i], N)) {
                *array_at<uint32_t>(&db->addr_scratch, i) = 1;
                keep = true;
                break;
            }
        }
        if (!keep) {
            multitable_remove(table, &ix->by_addr);
            list_remove(&ix->link);
            mempool_release(pool, ix);
            changed = true;
        }
    }
    int result = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (*array_at<uint32_t>(&db->addr_scratch, i))
            continue;
        // The same address twice in the list is indexed once.
        bool dup = false;
        for (uint32_t j = 0; j < i && !dup; j++)
            dup = !memcmp(addrs[j], addrs[i], N);
        if (dup)
            continue;
        auto *ix = static_cast<Index *>(mempool_zalloc(pool));
        if (!ix) {
            ulog(LOG_COMP_RADIUS, ULOG_ERROR, "Memory allocation failed");
            result = -1;
            break;
        }
        ix->entry = e;
        memcpy(ix->addr, addrs[i], N);
        multilink_init(&ix->by_addr);
        list_append(&(e->*list), &ix->link);
        // A deleted session's records are listed but kept off the index.
        if (!e->deleted)
            multitable_insert(table, &ix->by_addr);
        changed = true;
    }
    if (changed && !e->deleted) {
        if (radius_db_accounting(db))
            e->x |= RADIUS_X_INTERIM_NOW;
        radius_fsm_step(e);
    }
    return result;
}

} // namespace

int radius_db_set_ipv4_addrs(radius_entry *e, uint32_t count, const uint8_t (*addrs)[4])
{
    return set_addrs<radius_index, 4>(e, count, addrs, &radius_entry::addrs4, e->db->by_ipv4,
                                      e->db->index_pool);
}

int radius_db_set_ipv6_addrs(radius_entry *e, uint32_t count, const uint8_t (*addrs)[16])
{
    return set_addrs<radius_index6, 16>(e, count, addrs, &radius_entry::addrs6, e->db->by_ipv6,
                                        e->db->index6_pool);
}

// Adds reported traffic. Octets are kept as high and low 32-bit halves and added in 64 bits: lo
// 0xFFFFFF00 plus 0x200 gives hi 1 and lo 0x100.
void radius_db_count_traffic(radius_entry *e, uint32_t packets_up, uint32_t packets_down,
                             uint64_t octets_up, uint64_t octets_down)
{
    e->packets_up += packets_up;
    e->packets_down += packets_down;
    auto add = [](uint32_t &hi, uint32_t &lo, uint64_t n) {
        uint64_t v = (uint64_t(hi) << 32 | lo) + n;
        hi = uint32_t(v >> 32);
        lo = uint32_t(v);
    };
    add(e->octets_up_hi, e->octets_up_lo, octets_up);
    add(e->octets_down_hi, e->octets_down_lo, octets_down);
    // Counts grow even before authorization, but limits are checked only while an authorization
    // runs.
    if (e->link_count == 0 || e->deleted)
        return;
    auto reached = [](uint32_t limit, uint32_t hi, uint32_t lo) {
        // A limit of 0 means none; any high half exceeds every 32-bit limit.
        return limit && (hi || lo >= limit);
    };
    if (reached(e->authz.volume_up, e->octets_up_hi, e->octets_up_lo) ||
        reached(e->authz.volume_down, e->octets_down_hi, e->octets_down_lo)) {
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS authorization for station " MACFMT " expired",
             MACARG(e->mac));
        // The same end as an expired lifetime in radius_db_expire_cb.
        e->terminate_cause = 5;
        e->reason = 2;
        e->z |= (e->authz.flags & RADIUS_AUTHZ_TERMINATE_REQUEST) ? RADIUS_Z_EXPIRED_REAUTH
                                                                  : RADIUS_Z_EXPIRED;
        radius_fsm_step(e);
    }
}

// Attaches an EAP authenticator and starts authorization. The reference taken here is dropped by
// radius_db_detach_auth. The token is tied to the current auth transport so radius_db_configure
// can forget it when that transport is replaced.
radius_entry *radius_db_attach_auth(radius_db *db, const uint8_t mac[6], radius_auth *auth,
                                    int token)
{
    radius_entry *e = radius_db_lookup_sess(db, mac);
    if (!e) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "No RADIUS session found for station " MACFMT,
             MACARG(mac));
        return nullptr;
    }
    // With authentication off, nothing is attached and null is returned.
    if (!radius_db_authentication(db)) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "RADIUS authentication not enabled on NAS %s",
             db->nas_name);
        return nullptr;
    }
    ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "RADIUS NAS %s attached EAP authenticator for station " MACFMT,
         db->nas_name, MACARG(mac));
    e->auth = auth;
    e->send_token = token;
    e->token_nas = token >= 0 ? db->auth : nullptr;
    e->x |= RADIUS_X_AUTHORIZE;
    radius_entry_ref(e);
    radius_fsm_step(e);
    return e;
}

int radius_db_detach_auth(radius_entry *e)
{
    ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "RADIUS NAS %s detached EAP authenticator for station " MACFMT,
         e->db->nas_name, MACARG(e->mac));
    // A name taken from the authenticator's identity is replaced by the given or default name,
    // since the identity goes away with the authenticator.
    if (e->auth && e->authz.user_name == e->auth->identity) {
        e->authz.user_name = e->given_name ? const_cast<char *>(e->given_name) : e->default_user_name;
        radius_db_reindex_name(e);
    }
    // Returns the token the session held, then drops the reference taken on attach, which may free
    // the session.
    int token = e->send_token;
    e->send_token = -1;
    e->token_nas = nullptr;
    e->auth = nullptr;
    release_request(e);
    radius_entry_unref(e);
    return token;
}

// Sends an EAP message in an Access-Request. The EAP_REQUEST event moves an idle session to
// AUTHORIZING, which only waits while the authenticator is attached. The message is then
// completed, kept as the session's request under its own reference, and sent. Returns -1 when
// authentication is off, the session is deleted, or completion or sending fails.
int radius_db_send_eap_request(radius_entry *e, packet *msg, int server)
{
    radius_db *db = e->db;
    if (!radius_db_authentication(db) || e->deleted)
        return -1;
    ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "RADIUS NAS %s sending Access-Request%s for station " MACFMT,
         db->nas_name,
         radius_find_attr(static_cast<const packet *>(msg), radius_attr_type::eap_message)
             ? "[EAP-Message]"
             : "",
         MACARG(e->mac));
    // The identity becomes the User-Name, and the session is indexed by it.
    if (e->auth && e->auth->identity) {
        e->authz.user_name = const_cast<char *>(e->auth->identity);
        radius_db_reindex_name(e);
    }
    // A transaction of a replaced transport is not this one's to use.
    if (e->send_token >= 0 && e->token_nas != db->auth) {
        e->send_token = -1;
        e->token_nas = nullptr;
    }
    e->y |= RADIUS_Y_EAP_REQUEST;
    radius_fsm_step(e);
    if (radius_db_complete_request(e, msg) < 0)
        return -1;
    release_request(e);
    packet_ref(msg);
    e->request = msg;
    e->in_send = 1;
    int r = db->ops.send(db->user, msg, server, e->send_token >= 0 ? &e->send_token : nullptr);
    e->in_send = 0;
    return r < 0 ? -1 : 0;
}

// Handles a server's answer for the session whose MAC is in msg->meta. An Accounting-Response
// first lets the backlog drain, even when no session is found. The answer runs the state machine
// with msg as e->message, restored afterwards, and an attached authenticator then gets every
// access answer.
void radius_db_response(radius_db *db, packet *msg, int)
{
    const radius_hdr *hdr = radius_header(static_cast<const packet *>(msg));
    UGW_ASSERT(msg->length == radius_hdr_length(hdr));
    uint8_t code = hdr->code;
    radius_entry *e = radius_db_lookup_sess(db, msg->meta);
    if (code == uint8_t(radius_code::accounting_response)) {
        // An identifier came free: accounting that waited for one goes now.
        radius_db_acct_drain(db);
    }
    if (!e)
        return;
    radius_entry_ref(e);
    switch (radius_code(code)) {
    case radius_code::access_challenge:
        // With an authenticator, a challenge is left to it and raises no event.
        if (e->auth)
            break;
        // Nothing can answer a challenge without an EAP back end: a refusal.
        [[fallthrough]];
    case radius_code::access_reject:
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "RADIUS NAS %s received Access-Reject for station " MACFMT,
             db->nas_name, MACARG(e->mac));
        // Reason 23 with an authenticator and 1 without; terminate_cause is 15 either way.
        set_reason(e, e->auth ? 23 : 1);
        e->terminate_cause = 15;
        e->y |= RADIUS_Y_REJECT;
        break;
    case radius_code::access_accept:
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS NAS %s received Access-Accept for station " MACFMT,
             db->nas_name, MACARG(e->mac));
        e->terminate_cause = 5;
        e->y |= RADIUS_Y_ACCEPT;
        break;
    case radius_code::accounting_response:
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG,
             "RADIUS NAS %s received Accounting-Response for station " MACFMT, db->nas_name,
             MACARG(e->mac));
        e->z |= RADIUS_Z_ACCT_RESPONSE;
        break;
    default:
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Dropping RADIUS message of type %u", code);
        radius_entry_unref(e);
        return;
    }
    // An access answer completes the Access-Request, so that request is released; an
    // Accounting-Response leaves it alone.
    if (code != uint8_t(radius_code::accounting_response) && e->request) {
        packet *req = e->request;
        e->request = nullptr;
        packet_release(req);
    }
    packet *saved = e->message;
    e->message = msg;
    radius_fsm_step(e);
    e->message = saved;
    if (e->auth && code != uint8_t(radius_code::accounting_response))
        e->auth->ops->recv(e->auth, msg);
    radius_entry_unref(e);
}

// Handles a request that got no answer. An accounting request goes to the backlog during a drain
// or inside a session's send, and the backlog drains otherwise. An Access-Request counts only
// while it is the session's current one; it then ends authorization with a time-out and aborts any
// EAP authenticator.
void radius_db_timeout(radius_db *db, packet *msg)
{
    const radius_hdr *hdr = radius_header(static_cast<const packet *>(msg));
    radius_entry *e = radius_db_lookup_sess(db, msg->meta);
    if (hdr->code == uint8_t(radius_code::accounting_request)) {
        // Only a full window fails a request during its own send.
        if (db->draining || (e && e->in_send))
            radius_db_acct_backlog(db, msg);
        else
            radius_db_acct_drain(db);
        return;
    }
    if (!e || e->request != msg)
        return;
    if (!e->in_send)
        radius_db_acct_drain(db);
    radius_entry_ref(e);
    e->request = nullptr;
    packet_release(msg);
    e->z |= RADIUS_Z_TIMEOUT;
    e->terminate_cause = 15;
    if (e->auth) {
        e->reason = 23;
        e->auth->ops->abort(e->auth);
    } else {
        e->reason = 1;
    }
    radius_fsm_step(e);
    radius_entry_unref(e);
}

// Applies one DAS request to one session and returns its Error-Cause, 0 for success. It sets the
// request's events and the session's reason, then runs the state machine with the request as
// e->message. error_cause is reset first and carries what the handlers decided: a Disconnect in
// IDLE gives 0, and a CoA whose attributes fail to parse gives that cause.
int radius_db_handle_dynauth(radius_entry *e, packet *request, radiusDynAuthClientTable *row)
{
    const radius_hdr *hdr = radius_header(static_cast<const packet *>(request));
    uint8_t code = hdr->code;
    ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS DAS %s received %s for station " MACFMT,
         e->db->nas_name, radius_code_name(code), MACARG(e->mac));
    // Only an authorized session can be changed, and only one that is
    // authorized or being authorized can be ended: anything else would be
    // acknowledged without having been done.
    bool disconnect = code == uint8_t(radius_code::disconnect_request);
    bool authorizing = e->state == RADIUS_STATE_AUTHORIZING;
    if (e->state != RADIUS_STATE_IDLE && !(disconnect && authorizing)) {
        ulog(LOG_COMP_RADIUS, ULOG_DETAIL, "RADIUS session for station " MACFMT
             " cannot take %s in state %s", MACARG(e->mac), radius_code_name(code),
             radius_fsm_table[e->state].name);
        return RADIUS_ERROR_SESSION_NOT_FOUND;
    }
    radius_entry_ref(e);
    if (code == uint8_t(radius_code::coa_request)) {
        e->y |= RADIUS_Y_COA;
        uint32_t st;
        const uint8_t *a = radius_find_attr(static_cast<const packet *>(request),
                                            radius_attr_type::service_type);
        if (a && radius_get_int(a, &st) == 0 && st == RADIUS_SERVICE_AUTHORIZE_ONLY)
            e->y |= RADIUS_Y_COA_AUTHORIZE_ONLY;
    } else if (code == uint8_t(radius_code::disconnect_request)) {
        e->z |= RADIUS_Z_DISCONNECT;
    }
    e->terminate_cause = 6;
    uint32_t reason = 2;
    const uint8_t *rc = radius_find_attr(static_cast<const packet *>(request),
                                         radius_attr_type::wlan_reason_code);
    // Without a WLAN-Reason-Code, or with one that cannot be read, the reason is 2.
    if (rc && radius_get_int(rc, &reason) < 0)
        reason = 2;
    e->reason = uint16_t(reason);
    e->error_cause = 0;
    packet *saved = e->message;
    e->message = request;
    radius_fsm_step(e);
    e->message = saved;
    int result = e->error_cause;
    // The exchange lost its request: its EAP authenticator must not wait for
    // an answer that the transport no longer takes.
    if (disconnect && authorizing && result == 0 && e->auth && !e->deleted)
        e->auth->ops->abort(e->auth);
    // The removed and changed counters rise only on success and once per session, so a request
    // applied to several sessions counts each one.
    if (row && result == 0) {
        if (code == uint8_t(radius_code::disconnect_request))
            row->radiusDynAuthServDisconUserSessRemoved++;
        else if (code == uint8_t(radius_code::coa_request))
            row->radiusDynAuthServCoAUserSessChanged++;
    }
    radius_entry_unref(e);
    return result;
}

// Checks an Authorize-Only CoA: only identifying attributes, a Service-Type of Authorize Only and
// a State may appear. A missing State wins over any other error, and after that the last error
// found is returned. On success a copy of State is kept and Request-Initiated returned.
uint16_t radius_db_check_coa(radius_entry *e, const packet *request)
{
    uint16_t error = 0;
    const uint8_t *state = nullptr;
    char name[64], value[64];
    for (const uint8_t *a = radius_first_attr(request); a; a = radius_next_attr(request, a)) {
        switch (radius_attr_type(a[0])) {
        case radius_attr_type::user_name:
        case radius_attr_type::nas_ip_address:
        case radius_attr_type::framed_ip_address:
        case radius_attr_type::calling_station_id:
        case radius_attr_type::nas_identifier:
        case radius_attr_type::proxy_state:
        case radius_attr_type::acct_session_id:
        case radius_attr_type::event_timestamp:
        case radius_attr_type::message_authenticator:
        case radius_attr_type::chargeable_user_identity:
        case radius_attr_type::nas_ipv6_address:
        case radius_attr_type::framed_ipv6_address:
            break;
        case radius_attr_type::service_type: {
            uint32_t v;
            if (radius_get_int(a, &v) < 0 || v != RADIUS_SERVICE_AUTHORIZE_ONLY) {
                // The logged value is the integer for a 6-octet attribute and 0 otherwise.
                snprintf(value, sizeof value, "%u", a[1] == 6 ? radius_load32(a + 2) : 0u);
                ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Invalid RADIUS attribute %s[%u]=%s",
                     radius_attr_name(a, name, sizeof name), a[1], value);
                error = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
            }
            break;
        }
        case radius_attr_type::state:
            state = a;
            break;
        default:
            snprintf(value, sizeof value, "%u bytes", unsigned(a[1] - 2));
            ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Unsupported RADIUS attribute %s[%u]=%s",
                 radius_attr_name(a, name, sizeof name), a[1], value);
            error = RADIUS_ERROR_UNSUPPORTED_ATTRIBUTE;
            break;
        }
    }
    if (!state) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Missing RADIUS attribute State in CoA-Request");
        return RADIUS_ERROR_MISSING_ATTRIBUTE;
    }
    if (error)
        return error;
    // The Authorize-Only Access-Request carries this State back.
    free(e->coa_state);
    e->coa_state = radius_dup_attr(state);
    return RADIUS_ERROR_REQUEST_INITIATED;
}

// Lookups.

radius_entry *radius_db_lookup_sess(radius_db *db, const uint8_t mac[6])
{
    return hashtable_lookup(db->entries_by_mac, mac, &radius_entry::by_mac);
}

radius_entry *radius_db_lookup_sess_by_session_id(radius_db *db, uint32_t id)
{
    // Only sessions authorized with accounting on are in this index.
    return hashtable_lookup(db->entries_by_session_id, &id, &radius_entry::by_session_id);
}

radius_entry *radius_db_first_sess(radius_db *db)
{
    return hashtable_entry(hashtable_first(db->entries_by_mac), &radius_entry::by_mac);
}

radius_entry *radius_db_next_sess(radius_db *db, radius_entry *e)
{
    return hashtable_entry(hashtable_next(db->entries_by_mac, &e->by_mac), &radius_entry::by_mac);
}

radius_entry *radius_db_first_sess_by_realm(radius_db *db, const uint8_t *realm)
{
    // Without realms the walk covers every session.
    if (!db->entries_by_realm)
        return radius_db_first_sess(db);
    return entry_of(multitable_lookup(db->entries_by_realm, realm), &radius_entry::by_realm);
}

radius_entry *radius_db_next_sess_by_realm(radius_db *db, radius_entry *e)
{
    if (!db->entries_by_realm)
        return radius_db_next_sess(db, e);
    multilink *n = multitable_next(db->entries_by_realm, &e->by_realm);
    radius_entry *next = entry_of(n, &radius_entry::by_realm);
    // The walk ends at the first record of another realm on the chain.
    if (next && memcmp(next->realm, e->realm, db->realm_len))
        return nullptr;
    return next;
}

// Appends type, length and value to the session's custom attribute bytes: type 26 with a 4-byte
// value adds 26, 6 and the four bytes. An empty value is refused without setting errno, and one
// above RADIUS_ATTR_MAX_VALUE sets EINVAL.
int radius_db_add_custom_attr(radius_entry *e, uint8_t type, const void *value, size_t length)
{
    if (length == 0) {
        ulog(LOG_COMP_RADIUS, ULOG_DEBUG, "Ignoring empty custom radius attribute %d", type);
        return -1;
    }
    if (length > RADIUS_ATTR_MAX_VALUE) {
        errno = EINVAL;
        return -1;
    }
    uint32_t at = array_length(&e->custom);
    if (array_reserve(&e->custom, uint32_t(at + length + 2)) < 0)
        return -1;
    // _count is raised by hand after the reserve so the new bytes can be reached.
    e->custom._count = uint32_t(at + length + 2);
    uint8_t *p = array_at<uint8_t>(&e->custom, at);
    p[0] = type;
    p[1] = uint8_t(length + 2);
    memcpy(p + 2, value, length);
    return 0;
}

int radius_db_add_custom_int(radius_entry *e, uint8_t type, uint32_t value)
{
    uint8_t v[4];
    // The value goes in as the four bytes radius_store32 lays out.
    radius_store32(v, value);
    return radius_db_add_custom_attr(e, type, v, sizeof v);
}
