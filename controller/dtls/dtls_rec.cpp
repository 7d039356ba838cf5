/*
 * Frames outgoing plaintext into DTLS records and checks and opens incoming ones, using one
 * security context per side. Sending writes the 13-byte header, then runs the MAC and cipher of
 * the side's own direction. Receiving checks the header, decrypts and verifies with the peer's
 * direction, then runs the 64-record replay window. The context's send counter, receive high-water
 * mark, replay bitmap, write states and key block are shared by all three. Stateless helpers read
 * or write one plain record without a context, and two generic routines split a datagram into
 * parts or join queued packets up to an MTU.
 */
#include "controller/dtls/dtls_rec.h"

#include <cstring>

#include "common/crypto/secure.h"
#include "common/fatal.h"

namespace {

// Largest plaintext a record may carry.
constexpr size_t DTLS_MAX_PLAINTEXT = 1u << 14;

// Joins the two halves into one number so that comparisons and differences in the replay window
// carry across a wrap of the low word: hi 1, lo 5 gives 0x100000005.
inline uint64_t seq48(uint32_t hi, uint32_t lo)
{
    return uint64_t(hi) << 32 | lo;
}

// The write state and salt of one writer.
dtls_cipher_state *writer_state(dtls_security_context *ctx, uint8_t writer)
{
    // DTLS_CLIENT picks the client direction; any other value, DTLS_SERVER included, picks the
    // server direction.
    return writer == DTLS_CLIENT ? &ctx->client_write : &ctx->server_write;
}
const uint8_t *writer_salt(const dtls_security_context *ctx, uint8_t writer)
{
    // The key block stores byte offsets into its bytes array, so the salt is a pointer into that
    // array at the writer's IV offset.
    return ctx->keys.bytes + (writer == DTLS_CLIENT ? ctx->keys.client_write_iv
                                                    : ctx->keys.server_write_iv);
}
const uint8_t *writer_mac_key(const dtls_security_context *ctx, uint8_t writer)
{
    return ctx->keys.bytes + (writer == DTLS_CLIENT ? ctx->keys.client_write_mac_key
                                                    : ctx->keys.server_write_mac_key);
}
uint8_t peer_of(uint8_t entity)
{
    // Any value other than DTLS_CLIENT maps to DTLS_CLIENT.
    return entity == DTLS_CLIENT ? DTLS_SERVER : DTLS_CLIENT;
}

// Header checks shared by the stateful and stateless paths: 0 or -1. A
// record longer than its length field is cut to it.
int check_header(const dtls_security_context *side, const sockaddr *peer, packet *record)
{
    // The header is read as content type at 0, version at 1, epoch at 3, 48-bit sequence at 5 and
    // body length at 11.
    size_t length = record->length;
    const uint8_t *hdr = record->data;
    // The second test runs only after the first has shown the subtraction cannot wrap. With 20
    // bytes and a length field of 10, 20 - 13 = 7 < 10, so the record is dropped.
    if (length < DTLS_RECORD_SIZE || length - DTLS_RECORD_SIZE < dtls_get_u16(hdr + 11)) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDropping short DTLS record %u bytes", unsigned(length));
        return -1;
    }
    uint16_t epoch = dtls_get_u16(hdr + 3);
    // Only the current epoch is accepted; a record of an earlier or later epoch is discarded, not
    // buffered.
    if (epoch != side->epoch) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDiscarding DTLS record %u bytes with epoch %u != %u",
                      unsigned(length), unsigned(epoch), unsigned(side->epoch));
        return -1;
    }
    // Raw values above 0xfeff (1.0) are refused outright. Once the side has a version, the header
    // must match it byte for byte. The log prints the ones' complement of each byte, so fe fd
    // reads as 1.2.
    if (dtls_get_u16(hdr + 1) > 0xfeff ||
        (!dtls_version_is_null(side->version) && memcmp(hdr + 1, side->version, 2) != 0)) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDiscarding DTLS record %u bytes with bad version %u.%u",
                      unsigned(length), unsigned(uint8_t(~hdr[1])), unsigned(uint8_t(~hdr[2])));
        return -1;
    }
    // Surplus bytes past the body are trimmed. With 40 bytes and a length field of 20, extra is 40
    // - 13 - 20 = 7, leaving a 33-byte record for the cipher to see.
    size_t extra = length - DTLS_RECORD_SIZE - dtls_get_u16(hdr + 11);
    if (extra)
        packet_trim(record, extra);
    return 0;
}

void write_header(uint8_t *hdr, uint8_t content_type, const uint8_t version[2], uint16_t epoch,
                  uint32_t seq_hi, uint32_t seq_lo, size_t length)
{
    hdr[0] = content_type;
    // Before a version is negotiated, records go out as 1.2.
    if (dtls_version_is_null(version)) {
        hdr[1] = DTLS_VERSION_1_2[0];
        hdr[2] = DTLS_VERSION_1_2[1];
    } else {
        hdr[1] = version[0];
        hdr[2] = version[1];
    }
    dtls_put_u16(hdr + 3, epoch);
    dtls_put_u48(hdr + 5, seq_hi, seq_lo);
    // The field holds 16 bits, so callers must keep length below 65536; dtls_rec_send caps it at
    // 2^14.
    dtls_put_u16(hdr + 11, static_cast<uint32_t>(length));
}

} // namespace

void dtls_rec_init_cipher(dtls_security_context *ctx, uint8_t writer)
{
    UGW_ASSERT(ctx->params != nullptr);
    // Without a cipher the write state is left as it is and records pass in clear.
    if (!ctx->cipher)
        return;
    const uint8_t *key = ctx->keys.bytes + (writer == DTLS_CLIENT ? ctx->keys.client_write_key
                                                                  : ctx->keys.server_write_key);
    ctx->cipher->init(writer_state(ctx, writer), ctx->params, key);
}

void dtls_rec_free_ciphers(dtls_security_context *ctx)
{
    // The cipher releases what it holds first. The wipe then runs on both states and the whole key
    // block, whether or not a cipher was set.
    if (ctx->cipher) {
        ctx->cipher->free(&ctx->client_write);
        ctx->cipher->free(&ctx->server_write);
    }
    secure_wipe(&ctx->client_write, sizeof ctx->client_write);
    secure_wipe(&ctx->server_write, sizeof ctx->server_write);
    secure_wipe(&ctx->keys, sizeof ctx->keys);
}

int dtls_rec_send(dtls_security_context *side, const sockaddr *peer, packet *msg,
                  uint8_t content_type)
{
    UGW_ASSERT(side->params != nullptr);
    if (packet_isfragmented(msg)) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDiscarding fragmented DTLS packet %u bytes",
                      unsigned(msg->length));
        return -1;
    }
    // Every check comes before the packet is touched, so a refused record
    // leaves the payload as it was.
    size_t headroom = packet_headroom(msg);
    if (headroom < DTLS_RECORD_SIZE) {
        dtls_log(ULOG_DEBUG, peer, "%sInsufficient headroom %zu bytes", headroom);
        return -1;
    }
    // At this limit no more records go out on this context, instead of letting the sequence number
    // run past it.
    if (side->send_seq_hi >= DTLS_SEQ_HI_LIMIT) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDropping record due to sequence number depletion");
        return -1;
    }
    // After the header, the headroom must still hold the explicit record IV that the cipher
    // writes.
    if (headroom - DTLS_RECORD_SIZE < side->params->record_iv_length) {
        dtls_log(ULOG_DEBUG, peer, "%sInsufficient headroom %zu bytes",
                 headroom - DTLS_RECORD_SIZE);
        return -1;
    }
    size_t tailroom = packet_tailroom(msg);
    // mac_length bytes of tailroom are kept for the tag or MAC appended after the payload.
    if (tailroom < side->params->mac_length) {
        dtls_log(ULOG_DEBUG, peer, "%sInsufficient tailroom %zu bytes", tailroom);
        return -1;
    }
    size_t length = msg->length;
    // Limiting the plaintext to 2^14 also keeps the 16-bit length field from truncating.
    if (length > DTLS_MAX_PLAINTEXT) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDropping oversized DTLS record %u bytes",
                      unsigned(length));
        return -1;
    }

    uint8_t *hdr = packet_push(msg, DTLS_RECORD_SIZE);
    write_header(hdr, content_type, side->version, side->epoch, side->send_seq_hi,
                 side->send_seq_lo, length);
    // The header takes the number before the increment. A low word at 0xffffffff wraps to 0 and
    // carries into the high word.
    if (++side->send_seq_lo == 0)
        side->send_seq_hi++;

    uint8_t self = side->entity;
    // The MAC runs over the plaintext first and the cipher second. A failure in either returns -1
    // after the header was pushed and the sequence number was used.
    if (side->mac && side->mac->add(writer_mac_key(side, self), side->params, msg) < 0)
        return -1;
    if (side->cipher &&
        side->cipher->encrypt(writer_state(side, self), side->params, writer_salt(side, self),
                              msg) < 0)
        return -1;
    dtls_meta_set(msg, DTLS_META_CONTENT_TYPE, content_type);
    return 0;
}

int dtls_rec_replay_check(dtls_security_context *side, const sockaddr *peer, uint32_t seq_hi,
                          uint32_t seq_lo, size_t length)
{
    // h is the highest number accepted so far, and bit d of the bitmap stands for record h - d.
    // The check returns 0 or -3.
    uint64_t s = seq48(seq_hi, seq_lo);
    uint64_t h = seq48(side->recv_seq_hi, side->recv_seq_lo);
    if (s <= h) {
        uint64_t d = h - s;
        // Records 64 or more below the highest are too old for the bitmap to tell apart, so they
        // are dropped.
        if (d >= 64) {
            dtls_log_drop(ULOG_DEBUG, peer, "%sDropping out-of-window DTLS record #%llu %u bytes",
                          static_cast<unsigned long long>(s), unsigned(length));
            return -3;
        }
        // With h = 100, s = 95 gives d = 5, and bit 5 marks record 95; a second 95 finds the bit
        // set and is refused.
        uint64_t bit = uint64_t(1) << d;
        if (side->replay_bitmap & bit) {
            dtls_log_drop(ULOG_DEBUG, peer, "%sDropping replayed DTLS record #%llu %u bytes",
                          static_cast<unsigned long long>(s), unsigned(length));
            return -3;
        }
        side->replay_bitmap |= bit;
    } else {
        // A newer record shifts the window up. With h = 100 and s = 103 the bitmap shifts by 3,
        // the old bit 0 becomes bit 3, and bit 0 now stands for 103. A jump of 64 or more clears
        // the bitmap, which also avoids a shift by 64 or more.
        uint64_t shift = s - h;
        side->replay_bitmap = shift >= 64 ? 0 : side->replay_bitmap << shift;
        side->replay_bitmap |= 1;
        side->recv_seq_hi = seq_hi;
        side->recv_seq_lo = seq_lo;
    }
    // A context that has sent nothing yet starts its send counter at the first accepted received
    // number.
    if (side->send_seq_hi == 0 && side->send_seq_lo == 0) {
        side->send_seq_hi = seq_hi;
        side->send_seq_lo = seq_lo;
    }
    return 0;
}

int dtls_rec_recv(dtls_security_context *side, const sockaddr *peer, packet *record)
{
    UGW_ASSERT(side->params != nullptr);
    if (packet_isfragmented(record)) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDiscarding fragmented DTLS packet %u bytes",
                      unsigned(record->length));
        return -1;
    }
    if (check_header(side, peer, record) < 0)
        return -1;
    size_t length = record->length;
    // An authenticated record must hold at least the header, the explicit IV and the MAC or tag.
    if (length < DTLS_RECORD_SIZE + side->params->mac_length + side->params->record_iv_length) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDropping short encrypted DTLS record %u bytes",
                      unsigned(length));
        return -2;
    }
    uint32_t seq_hi, seq_lo;
    // Sequence and content type are taken from the header before the cipher and MAC run on the
    // packet.
    dtls_get_u48(record->data + 5, &seq_hi, &seq_lo);
    uint8_t content_type = record->data[0];

    // Incoming records are written by the peer, so the peer's key and salt are used.
    uint8_t writer = peer_of(side->entity);
    if (side->cipher &&
        side->cipher->decrypt(writer_state(side, writer), side->params,
                              writer_salt(side, writer), record) < 0) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDTLS decryption failure");
        return -2;
    }
    if (side->mac && side->mac->verify(writer_mac_key(side, writer), side->params, record) < 0) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDTLS MAC verification failure");
        return -2;
    }
    // The window is updated only after decryption and MAC checks pass, so an unauthenticated
    // record cannot move it or mark numbers.
    if (dtls_rec_replay_check(side, peer, seq_hi, seq_lo, length) < 0)
        return -3;
    packet_pull(record, DTLS_RECORD_SIZE);
    dtls_meta_set(record, DTLS_META_CONTENT_TYPE, content_type);
    return 0;
}

size_t dtls_rec_part_length(const uint8_t *header)
{
    // Fits dtls_part_length_fn for record headers: the body length at offset 11.
    return dtls_get_u16(header + 11);
}

size_t dtls_gen_deagg(const sockaddr *peer, packet *msg, packet_queue *out,
                      dtls_part_length_fn part_length, size_t header_size, const char *name)
{
    if (packet_isfragmented(msg)) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDiscarding fragmented DTLS packet %u bytes",
                      unsigned(msg->length));
        return 0;
    }
    size_t count = 0;
    size_t off = 0;
    size_t remaining = msg->length;
    // Each part is header_size plus the length its header gives. A part that runs past the
    // datagram ends the loop, so parts already queued stay and the tail is dropped.
    while (remaining) {
        const uint8_t *part = msg->data + off;
        if (remaining < header_size || remaining - header_size < part_length(part)) {
            dtls_log_drop(ULOG_DEBUG, peer, "%sDropping short DTLS %s %u bytes", name,
                          unsigned(remaining));
            break;
        }
        size_t n = header_size + part_length(part);
        // For a 100-byte datagram holding parts of 13 + 20 and 13 + 54 bytes, the first is copied
        // (n = 33), and the second (n = 67) equals remaining, so msg itself is pulled by 33.
        // Trailing bytes that do not end on a part boundary stop the loop, so msg itself is never
        // queued.
        if (n == remaining) {
            // The last part needs no copy: it is the packet itself.
            if (packet_ref(msg) < 0)
                break;
            packet_pull(msg, off);
            packet_queue_append(out, msg);
            count++;
            break;
        }
        // Copies come from msg's own pool and carry msg's metadata. Without a pool, the loop stops
        // with the parts so far.
        packet *copy = msg->pool ? packet_alloc(msg->pool, n) : nullptr;
        if (!copy) {
            dtls_log(ULOG_ERROR, peer, "%sOut of buffer space");
            break;
        }
        memcpy(copy->data, part, n);
        memcpy(copy->meta, msg->meta, sizeof copy->meta);
        packet_queue_append(out, copy);
        count++;
        off += n;
        remaining -= n;
    }
    return count;
}

packet *dtls_gen_enagg(const sockaddr *peer, packet_queue *queue, size_t mtu, const char *name)
{
    size_t total = 0, count = 0;
    // Packets are taken from the queue head while their sum fits the MTU. The first is always
    // taken, even when larger. With an MTU of 100 and lengths 40, 50, 30, two packets totalling 90
    // go out and 30 stays queued.
    for (list_link *l = queue->list._next; l != &queue->list; l = l->_next) {
        const packet *p = container_of(l, &packet::queue);
        if (count && total + p->length > mtu)
            break;
        total += p->length;
        count++;
    }
    if (count == 0)
        return nullptr;
    // A single packet goes out as it is, with no copy.
    if (count == 1)
        return packet_queue_pop(queue);

    packet *first = container_of(queue->list._next, &packet::queue);
    packet *out = first->pool ? packet_alloc(first->pool, total) : nullptr;
    size_t off = 0;
    // Every counted packet is popped and released, even when the allocation failed. In that case
    // they are dropped and nothing is sent.
    for (size_t i = 0; i < count; i++) {
        packet *p = packet_queue_pop(queue);
        if (out)
            off += packet_access(p, 0, p->length, out->data + off, PACKET_ACCESS_READ);
        packet_release(p);
    }
    if (!out) {
        dtls_log(ULOG_ERROR, peer, "%sOut of buffer space");
        return nullptr;
    }
    dtls_log(ULOG_TRACE, peer, "%sSending DTLS %s aggregate %u bytes with %zu messages", name,
             unsigned(total), count);
    return out;
}

int dtls_rec_peek(const sockaddr *peer, packet *msg, uint8_t *content_type, uint32_t *sequence)
{
    // A zeroed context with empty parameters lets the shared header and window code run before any
    // handshake state exists: epoch 0 is required, and the window starts fresh on each call.
    static const dtls_security_parameters null_params = {};
    dtls_security_context zero = {};
    zero.params = &null_params;
    if (packet_isfragmented(msg)) {
        dtls_log_drop(ULOG_DEBUG, peer, "%sDiscarding fragmented DTLS packet %u bytes",
                      unsigned(msg->length));
        return -1;
    }
    // Only the first record counts: the header check cuts off the rest.
    if (check_header(&zero, peer, msg) < 0)
        return -1;
    uint32_t seq_hi, seq_lo;
    // Only the low 32 bits of the 48-bit sequence are handed back.
    dtls_get_u48(msg->data + 5, &seq_hi, &seq_lo);
    if (dtls_rec_replay_check(&zero, peer, seq_hi, seq_lo, msg->length) < 0)
        return -1;
    *content_type = msg->data[0];
    *sequence = seq_lo;
    packet_pull(msg, DTLS_RECORD_SIZE);
    dtls_meta_set(msg, DTLS_META_CONTENT_TYPE, *content_type);
    return 0;
}

int dtls_rec_stateless_encap(const sockaddr *peer, packet *msg, uint8_t content_type,
                             uint32_t sequence)
{
    size_t headroom = packet_headroom(msg);
    if (headroom < DTLS_RECORD_SIZE) {
        dtls_log(ULOG_DEBUG, peer, "%sInsufficient headroom %zu bytes", headroom);
        return -1;
    }
    size_t length = msg->length;
    uint8_t *hdr = packet_push(msg, DTLS_RECORD_SIZE);
    // The header uses version 1.2, epoch 0 and high sequence word 0, with the caller's value as
    // the low word.
    write_header(hdr, content_type, DTLS_VERSION_1_2, 0, 0, sequence, length);
    dtls_meta_set(msg, DTLS_META_CONTENT_TYPE, content_type);
    return 0;
}
