/*
 * Translates between the program's message records and the structures of a generated ASN.1
 * unaligned PER codec, and encodes, decodes, checks and prints messages through it. All memory the
 * codec runtime allocates comes from a fixed bump arena. ulmex_arena_scope resets the arena and
 * points the runtime's realloc hook at it for the scope's lifetime, and each public call opens its
 * own scope. to_asn walks records into generated structures and from_asn walks them back. Both
 * share one map overload per structured type, so a member added to a map line works both ways.
 * Decoded byte views and lists point into the arena, so they last only until the next call on the
 * same arena resets it.
 */
#include "controller/ulmex_codec.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/fatal.h"
#include "common/log.h"

// The generated codec: only this file sees it.
#include "Ulmex-Message.h"
#include "asn_internal.h"
#include "constraints.h"
#include "per_decoder.h"
#include "per_encoder.h"

namespace {

// Blocks are 16-byte aligned (codec structures hold 8-byte members) and preceded by a
// header of the same size holding the block's size.
constexpr std::size_t ARENA_ALIGN = 16;
// The block's rounded size sits as a uint32 at the start of this header. The header's size keeps
// every block offset a multiple of ARENA_ALIGN.
constexpr std::size_t ARENA_HEADER = 16;

// A single process-wide pointer, set by ulmex_arena_scope, through which the realloc hook finds
// the arena.
ulmex_arena *arena_current;

std::size_t arena_round(std::size_t size)
{
    // Rounds up to a multiple of 16: 20 gives 32, 16 stays 16, and 0 gives 0.
    return (size + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
}

uint32_t arena_block_size(const uint8_t *block)
{
    uint32_t size;
    memcpy(&size, block - ARENA_HEADER, sizeof(size));
    return size;
}

// Bump allocation: the size test comes first so that the rounding cannot overflow. With used 96
// and size 20, need is 32, the block starts at offset 112 and used becomes 144. A failure sets
// ENOMEM, as realloc does.
void *arena_new_block(ulmex_arena &a, std::size_t size)
{
    std::size_t need = arena_round(size);
    if (size > ULMEX_ARENA_SIZE || ARENA_HEADER + need > ULMEX_ARENA_SIZE - a.used) {
        errno = ENOMEM;
        return nullptr;
    }
    uint8_t *block = a.data + a.used + ARENA_HEADER;
    uint32_t size32 = static_cast<uint32_t>(need);
    memcpy(block - ARENA_HEADER, &size32, sizeof(size32));
    a.used += ARENA_HEADER + need;
    return block;
}

void *arena_realloc(ulmex_arena &a, void *ptr, std::size_t size)
{
    // With no block this behaves as malloc; size 0 then returns null and allocates nothing.
    if (!ptr)
        return size ? arena_new_block(a, size) : nullptr;
    auto *block = static_cast<uint8_t *>(ptr);
    UGW_ASSERT(block >= a.data + ARENA_HEADER && block <= a.data + a.used);
    std::size_t old = arena_block_size(block);
    // Only the most recently made block ends at used, and only it can be resized or given back in
    // place.
    bool last = block + old == a.data + a.used;
    // Freeing gives space back only for the last block. Any other block stays as dead space until
    // the scope resets the arena.
    if (!size) {
        if (last)
            a.used -= ARENA_HEADER + old;
        return nullptr;
    }
    // The last block is resized in place. A 32-byte last block grown to 40 gets need 48 and used =
    // start + 48, and shrinking lowers used the same way.
    if (last) {
        std::size_t start = static_cast<std::size_t>(block - a.data);
        std::size_t need = arena_round(size);
        if (size > ULMEX_ARENA_SIZE || need > ULMEX_ARENA_SIZE - start) {
            errno = ENOMEM;
            return nullptr;
        }
        uint32_t size32 = static_cast<uint32_t>(need);
        memcpy(block - ARENA_HEADER, &size32, sizeof(size32));
        a.used = start + need;
        return block;
    }
    // Other blocks move to a new block, with min(old, size) bytes copied. old is the rounded size,
    // so up to 15 bytes beyond the original request may be copied. On failure the old block stays
    // and null is returned.
    void *moved = arena_new_block(a, size);
    if (moved)
        memcpy(moved, block, old < size ? old : size);
    return moved;
}

template <class T> T *arena_zalloc(ulmex_arena &a, std::size_t count = 1)
{
    static_assert(alignof(T) <= ARENA_ALIGN);
    // Refuses counts whose byte size would pass the arena, which also keeps count * sizeof(T) from
    // overflowing.
    if (count > ULMEX_ARENA_SIZE / sizeof(T))
        return nullptr;
    void *p = arena_new_block(a, count * sizeof(T));
    // The memory is zeroed but no constructor runs; from_asn constructs its list elements itself.
    if (p)
        memset(p, 0, count * sizeof(T));
    return static_cast<T *>(p);
}

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_span : std::false_type {};
template <class T> struct is_span<std::span<const T>> : std::true_type {};

// A generated list's array is a pointer to element pointers, so two pointer levels are stripped to
// get the element type.
template <class G> using seq_elem = std::remove_pointer_t<std::remove_pointer_t<decltype(G::list.array)>>;

// The members of every structured type, listed once for both directions: v(generated
// member, our member). M is our record, const when encoding.
template <class V, class M> void map(V &v, PortAddress_t &g, M &m)
{
    v(g.inet, m.inet);
    v(g.port, m.port);
}
template <class V, class M> void map(V &v, Port_t &g, M &m)
{
    v(g.address, m.address);
    v(g.load, m.load);
}
template <class V, class M> void map(V &v, MacGroup_t &g, M &m)
{
    v(g.base, m.base);
    v(g.mask, m.mask);
}
template <class V, class M> void map(V &v, Index_t &g, M &m)
{
    v(g.primary, m.primary);
    v(g.trigger, m.trigger);
    v(g.lifetime, m.lifetime);
}
template <class V, class M> void map(V &v, ClientPolicy_t &g, M &m)
{
    v(g.bandSteering, m.bandSteering);
    v(g.preferredBands, m.preferredBands);
    v(g.minSignalLevel, m.minSignalLevel);
}
template <class V, class M> void map(V &v, Service_t &g, M &m)
{
    v(g.serviceId, m.serviceId);
    v(g.visibility, m.visibility);
    v(g.timeout, m.timeout);
    v(g.clientPolicy, m.clientPolicy);
    v(g.essTemplate, m.essTemplate);
    v(g.bssIndices, m.bssIndices);
}
template <class V, class M> void map(V &v, Binding_t &g, M &m)
{
    v(g.indexTable, m.indexTable);
    v(g.service, m.service);
}
template <class V, class M> void map(V &v, ChannelPolicy_t &g, M &m)
{
    v(g.channelTable, m.channelTable);
    v(g.channelTuning, m.channelTuning);
    v(g.channelWidth, m.channelWidth);
}
template <class V, class M> void map(V &v, PowerPolicy_t &g, M &m)
{
    v(g.powerLimit, m.powerLimit);
    v(g.powerControl, m.powerControl);
}
template <class V, class M> void map(V &v, SignalStatistics_t &g, M &m)
{
    v(g.minimum, m.minimum);
    v(g.maximum, m.maximum);
    v(g.average, m.average);
}
template <class V, class M> void map(V &v, RateStatistics_t &g, M &m)
{
    v(g.minimum, m.minimum);
    v(g.maximum, m.maximum);
    v(g.average, m.average);
}
template <class V, class M> void map(V &v, Status_t &g, M &m)
{
    v(g.statusCode, m.statusCode);
}
template <class V, class M> void map(V &v, DeviceRegister_t &g, M &m)
{
    v(g.deviceId, m.deviceId);
    v(g.sessionId, m.sessionId);
    v(g.firmwareId, m.firmwareId);
    v(g.modelName, m.modelName);
    v(g.resetCount, m.resetCount);
    v(g.environment, m.environment);
}
template <class V, class G, class M> void map_device_settings(V &v, G &g, M &m)
{
    v(g.epochId, m.epochId);
    v(g.environment, m.environment);
    v(g.countryId, m.countryId);
    v(g.keepalive, m.keepalive);
    v(g.firmwareUrl, m.firmwareUrl);
    v(g.firmwareId, m.firmwareId);
    v(g.loginKey, m.loginKey);
}
template <class V, class M> void map(V &v, DeviceAccept_t &g, M &m)
{
    v(g.controlPort, m.controlPort);
    map_device_settings(v, g, m);
}
template <class V, class M> void map(V &v, DeviceConfigure_t &g, M &m)
{
    v(g.deviceId, m.deviceId);
    map_device_settings(v, g, m);
}
template <class V, class M> void map(V &v, DeviceUnregister_t &g, M &m)
{
    v(g.deviceId, m.deviceId);
    v(g.sessionId, m.sessionId);
}
template <class V, class M> void map(V &v, DeviceAction_t &g, M &m)
{
    v(g.deviceId, m.deviceId);
    v(g.actionCode, m.actionCode);
}
template <class V, class M> void map(V &v, RadioRegister_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.sessionId, m.sessionId);
    v(g.deviceId, m.deviceId);
    v(g.versionId, m.versionId);
    v(g.driverName, m.driverName);
    v(g.supportedModes, m.supportedModes);
    v(g.supportedBands, m.supportedBands);
    v(g.frequencyBand, m.frequencyBand);
    v(g.bssCount, m.bssCount);
    v(g.phyTemplate, m.phyTemplate);
}
template <class V, class G, class M> void map_radio_settings(V &v, G &g, M &m)
{
    v(g.epochId, m.epochId);
    v(g.informInterval, m.informInterval);
    v(g.flowLimit, m.flowLimit);
    v(g.frequencyBand, m.frequencyBand);
    v(g.channelPolicy, m.channelPolicy);
    v(g.powerPolicy, m.powerPolicy);
    v(g.enabledModes, m.enabledModes);
    v(g.requiredModes, m.requiredModes);
}
template <class V, class M> void map(V &v, RadioAccept_t &g, M &m)
{
    v(g.controlPort, m.controlPort);
    map_radio_settings(v, g, m);
}
template <class V, class M> void map(V &v, RadioConfigure_t &g, M &m)
{
    v(g.radioId, m.radioId);
    map_radio_settings(v, g, m);
}
template <class V, class M> void map(V &v, RadioUnregister_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.sessionId, m.sessionId);
}
template <class V, class M> void map(V &v, RadioInform_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.sessionId, m.sessionId);
    v(g.cpuLoad, m.cpuLoad);
    v(g.countryId, m.countryId);
    v(g.frequency, m.frequency);
    v(g.channelWidth, m.channelWidth);
    v(g.powerLevel, m.powerLevel);
}
template <class V, class M> void map(V &v, ServiceRegister_t &g, M &m)
{
    v(g.serviceId, m.serviceId);
    v(g.sessionId, m.sessionId);
    v(g.deviceId, m.deviceId);
    v(g.versionId, m.versionId);
    v(g.essTemplate, m.essTemplate);
}
template <class V, class M> void map(V &v, ServiceAccept_t &g, M &m)
{
    v(g.controlPort, m.controlPort);
    v(g.epochId, m.epochId);
    v(g.informInterval, m.informInterval);
}
template <class V, class M> void map(V &v, ServiceConfigure_t &g, M &m)
{
    v(g.serviceId, m.serviceId);
    v(g.epochId, m.epochId);
    v(g.informInterval, m.informInterval);
}
template <class V, class M> void map(V &v, ServiceUnregister_t &g, M &m)
{
    v(g.serviceId, m.serviceId);
    v(g.sessionId, m.sessionId);
}
template <class V, class M> void map(V &v, ServiceInform_t &g, M &m)
{
    v(g.serviceId, m.serviceId);
    v(g.sessionId, m.sessionId);
    v(g.portTable, m.portTable);
}
template <class V, class M> void map(V &v, BindingNotify_t &g, M &m)
{
    v(g.serviceId, m.serviceId);
    v(g.sessionId, m.sessionId);
    v(g.clientId, m.clientId);
    v(g.clientName, m.clientName);
    v(g.radioId, m.radioId);
    v(g.frequencyBand, m.frequencyBand);
}
template <class V, class M> void map(V &v, BindingRequest_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.sessionId, m.sessionId);
    v(g.clientId, m.clientId);
    v(g.signalLevel, m.signalLevel);
    v(g.requestDelay, m.requestDelay);
    v(g.serviceName, m.serviceName);
}
template <class V, class M> void map(V &v, BindingInstall_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.bindingTable, m.bindingTable);
}
template <class V, class M> void map(V &v, BindingRemove_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.primary, m.primary);
}
template <class V, class M> void map(V &v, FlowRequest_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.bssId, m.bssId);
    v(g.clientId, m.clientId);
    v(g.serviceId, m.serviceId);
    v(g.sessionId, m.sessionId);
    v(g.portTable, m.portTable);
}
template <class V, class M> void map(V &v, FlowInstall_t &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.bssId, m.bssId);
    v(g.clientId, m.clientId);
    v(g.serviceId, m.serviceId);
    v(g.sessionId, m.sessionId);
    v(g.sessionKey, m.sessionKey);
    v(g.dataPort, m.dataPort);
    v(g.timeout, m.timeout);
    v(g.keepalive, m.keepalive);
    v(g.frequencyBand, m.frequencyBand);
}
template <class V, class M> void map(V &v, FlowRemove_t &g, M &m)
{
    v(g.bssId, m.bssId);
    v(g.clientId, m.clientId);
    v(g.sessionId, m.sessionId);
}
template <class V, class G, class M> void map_flow_head(V &v, G &g, M &m)
{
    v(g.radioId, m.radioId);
    v(g.bssId, m.bssId);
    v(g.clientId, m.clientId);
    v(g.sessionId, m.sessionId);
    v(g.linkId, m.linkId);
    v(g.serviceId, m.serviceId);
    v(g.flowEvent, m.flowEvent);
    v(g.flowReason, m.flowReason);
    v(g.duration, m.duration);
    v(g.packetsDown, m.packetsDown);
}
template <class V, class M> void map(V &v, FlowRadioInform_t &g, M &m)
{
    map_flow_head(v, g, m);
    v(g.droppedDown, m.droppedDown);
    v(g.packetsUp, m.packetsUp);
    v(g.octetsDown, m.octetsDown);
    v(g.octetsUp, m.octetsUp);
    v(g.recvSignal, m.recvSignal);
    v(g.recvRate, m.recvRate);
    v(g.sendRate, m.sendRate);
    v(g.throughput, m.throughput);
}
template <class V, class M> void map(V &v, FlowServiceInform_t &g, M &m)
{
    map_flow_head(v, g, m);
    v(g.packetsUp, m.packetsUp);
    v(g.droppedUp, m.droppedUp);
    v(g.octetsDown, m.octetsDown);
    v(g.octetsUp, m.octetsUp);
    v(g.authCached, m.authCached);
    v(g.authMethod, m.authMethod);
    v(g.cipherSuite, m.cipherSuite);
}
template <class V, class M> void map(V &v, FlowInformAccept_t &g, M &m)
{
    v(g.informInterval, m.informInterval);
}
template <class V, class M> void map(V &v, CannedRequest_t &g, M &m)
{
    v(g.server, m.server);
    v(g.payload, m.payload);
}

// The PDU alternative of number N inside the generated CHOICE.
template <std::size_t N> auto &pdu_member(Ulmex_PDU_t &g)
{
    // Picks the generated CHOICE alternative at compile time for PDU index N. The last branch
    // returns cannedResponse for any N not listed, so callers pass only indexes in the listed
    // range.
    auto &c = g.choice;
    if constexpr (N == ULMEX_STATUS) return c.status;
    else if constexpr (N == ULMEX_DEVICE_REGISTER) return c.deviceRegister;
    else if constexpr (N == ULMEX_DEVICE_ACCEPT) return c.deviceAccept;
    else if constexpr (N == ULMEX_DEVICE_CONFIGURE) return c.deviceConfigure;
    else if constexpr (N == ULMEX_DEVICE_UNREGISTER) return c.deviceUnregister;
    else if constexpr (N == ULMEX_DEVICE_ACTION) return c.deviceAction;
    else if constexpr (N == ULMEX_RADIO_REGISTER) return c.radioRegister;
    else if constexpr (N == ULMEX_RADIO_ACCEPT) return c.radioAccept;
    else if constexpr (N == ULMEX_RADIO_CONFIGURE) return c.radioConfigure;
    else if constexpr (N == ULMEX_RADIO_UNREGISTER) return c.radioUnregister;
    else if constexpr (N == ULMEX_RADIO_INFORM) return c.radioInform;
    else if constexpr (N == ULMEX_SERVICE_REGISTER) return c.serviceRegister;
    else if constexpr (N == ULMEX_SERVICE_ACCEPT) return c.serviceAccept;
    else if constexpr (N == ULMEX_SERVICE_CONFIGURE) return c.serviceConfigure;
    else if constexpr (N == ULMEX_SERVICE_UNREGISTER) return c.serviceUnregister;
    else if constexpr (N == ULMEX_SERVICE_INFORM) return c.serviceInform;
    else if constexpr (N == ULMEX_BINDING_NOTIFY) return c.bindingNotify;
    else if constexpr (N == ULMEX_BINDING_REQUEST) return c.bindingRequest;
    else if constexpr (N == ULMEX_BINDING_INSTALL) return c.bindingInstall;
    else if constexpr (N == ULMEX_BINDING_REMOVE) return c.bindingRemove;
    else if constexpr (N == ULMEX_FLOW_REQUEST) return c.flowRequest;
    else if constexpr (N == ULMEX_FLOW_INSTALL) return c.flowInstall;
    else if constexpr (N == ULMEX_FLOW_REMOVE) return c.flowRemove;
    else if constexpr (N == ULMEX_FLOW_RADIO_INFORM) return c.flowRadioInform;
    else if constexpr (N == ULMEX_FLOW_SERVICE_INFORM) return c.flowServiceInform;
    else if constexpr (N == ULMEX_FLOW_INFORM_ACCEPT) return c.flowInformAccept;
    else if constexpr (N == ULMEX_CANNED_REQUEST) return c.cannedRequest;
    else return c.cannedResponse;
}
// Only the first and last alternatives are checked here. pdu<N> also casts every N in between to
// Ulmex_PDU_PR, so the generated enum and the variant's indexes must list the alternatives in the
// same order.
static_assert(static_cast<int>(Ulmex_PDU_PR_status) == ULMEX_STATUS);
static_assert(static_cast<int>(Ulmex_PDU_PR_cannedResponse) == ULMEX_CANNED_RESPONSE);

// Our records into the generated structures, in the encode arena. Byte members point at
// the caller's memory: the encoder only reads them and the arena is never freed piecewise.
struct to_asn {
    // Every optional member, list and element array is allocated from this arena; the generated
    // structure is never freed piecewise.
    ulmex_arena &arena;
    // Cleared when a value cannot be represented; the caller then discards the whole structure.
    bool ok = true;
    // The runtime takes a string without a buffer for a value not given, empty or not.
    static inline uint8_t empty_buf;

    template <class G, class M> void operator()(G &g, const M &m)
    {
        if constexpr (std::is_same_v<M, ulmex_bytes> || std::is_same_v<M, std::string_view>) {
            // The runtime holds sizes as int, so anything past INT_MAX is refused.
            if (m.size() > INT_MAX) {
                ok = false;
                return;
            }
            // An empty value points at empty_buf so that buf is never null. The const_cast lets
            // the generated struct point at caller memory, which the encoder only reads.
            g.buf = m.empty() ? &empty_buf
                              : reinterpret_cast<uint8_t *>(
                                    const_cast<typename M::value_type *>(m.data()));
            g.size = static_cast<int>(m.size());
        } else if constexpr (std::is_same_v<M, ulmex_bits>) {
            // More than 7 unused bits is refused, and so are unused bits with no bytes to hold
            // them.
            if (m.bytes.size() > INT_MAX || m.unused > 7 || (m.unused && m.bytes.empty())) {
                ok = false;
                return;
            }
            g.buf = m.bytes.empty() ? &empty_buf : const_cast<uint8_t *>(m.bytes.data());
            g.size = static_cast<int>(m.bytes.size());
            g.bits_unused = m.unused;
        } else if constexpr (std::is_same_v<G, Unsigned64_t>) {
            // A 64-bit value is split into two 32-bit halves: 0x100000002 becomes high 1, low 2.
            g.high = static_cast<uint32_t>(m >> 32);
            g.low = static_cast<uint32_t>(m);
        } else if constexpr (std::is_enum_v<M>) {
            g = static_cast<G>(static_cast<std::underlying_type_t<M>>(m));
        } else if constexpr (std::is_arithmetic_v<M>) {
            g = static_cast<G>(m);
        } else if constexpr (is_optional<M>::value) {
            g = nullptr;
            if (!m)
                return;
            // A present optional gets a zeroed arena element that the nested call then fills. An
            // absent one stays a null pointer.
            g = arena_zalloc<std::remove_pointer_t<G>>(arena);
            if (!g) {
                ok = false;
                return;
            }
            (*this)(*g, *m);
        } else if constexpr (is_span<M>::value) {
            using E = seq_elem<G>;
            if (m.size() > INT_MAX) {
                ok = false;
                return;
            }
            int n = static_cast<int>(m.size());
            // One arena array holds the elements and another the pointers to them; the list then
            // points into the contiguous elements. An empty span leaves array null and count 0.
            g.list.array = n ? arena_zalloc<E *>(arena, m.size()) : nullptr;
            E *elems = n ? arena_zalloc<E>(arena, m.size()) : nullptr;
            if (n && (!g.list.array || !elems)) {
                ok = false;
                return;
            }
            g.list.count = g.list.size = n;
            // The loop stops at the first element that cannot be represented.
            for (int i = 0; i < n && ok; i++) {
                g.list.array[i] = &elems[i];
                (*this)(elems[i], m[static_cast<std::size_t>(i)]);
            }
        } else {
            map(*this, g, m);
        }
    }

    void operator()(Inet_t &g, const ulmex_inet &m)
    {
        switch (m.present) {
        case ulmex_inet_type::ip:
            // Both address choices take the same address member; only the tag differs.
            g.present = Inet_PR_ip;
            (*this)(g.choice.ip, m.address);
            break;
        case ulmex_inet_type::ipv6:
            g.present = Inet_PR_ipv6;
            (*this)(g.choice.ipv6, m.address);
            break;
        case ulmex_inet_type::none:
            g.present = Inet_PR_NOTHING;
            break;
        }
    }

    void operator()(Selector_t &g, const ulmex_selector &m)
    {
        switch (m.present) {
        case ulmex_selector_type::clientGroup:
            g.present = Selector_PR_clientGroup;
            (*this)(g.choice.clientGroup, m.clientGroup);
            break;
        case ulmex_selector_type::serviceName:
            g.present = Selector_PR_serviceName;
            (*this)(g.choice.serviceName, m.serviceName);
            break;
        case ulmex_selector_type::serviceId:
            g.present = Selector_PR_serviceId;
            (*this)(g.choice.serviceId, m.serviceId);
            break;
        case ulmex_selector_type::none:
            g.present = Selector_PR_NOTHING;
            break;
        }
    }

    template <std::size_t N> void pdu(Ulmex_PDU_t &g, const ulmex_pdu &m)
    {
        // Indexes outside the PDU range, such as the unknown alternative, compile to nothing and
        // leave present at NOTHING.
        if constexpr (N >= ULMEX_STATUS && N <= ULMEX_CANNED_RESPONSE) {
            g.present = static_cast<Ulmex_PDU_PR>(N);
            (*this)(pdu_member<N>(g), std::get<N>(m));
        }
    }

    void operator()(Ulmex_PDU_t &g, const ulmex_pdu &m)
    {
        g.present = Ulmex_PDU_PR_NOTHING; // no alternative, or one we cannot write
        // The fold calls pdu<N> only for the N that equals the variant's active index.
        [&]<std::size_t... N>(std::index_sequence<N...>) {
            ((m.index() == N ? pdu<N>(g, m) : void()), ...);
        }(std::make_index_sequence<std::variant_size_v<ulmex_pdu>>());
    }
};

// Decoded structures into our records; lists are made in the decode arena.
struct from_asn {
    ulmex_arena &arena;
    bool ok = true;

    template <class G, class M> void operator()(const G &g, M &m)
    {
        if constexpr (std::is_same_v<M, ulmex_bytes>) {
            // An empty or negative size gives an empty view. Otherwise the view points into the
            // decoded structure's buffer, which lives until the arena is reset.
            m = g.size > 0 ? ulmex_bytes(g.buf, static_cast<std::size_t>(g.size)) : ulmex_bytes();
        } else if constexpr (std::is_same_v<M, std::string_view>) {
            m = g.size > 0 ? std::string_view(reinterpret_cast<const char *>(g.buf),
                                              static_cast<std::size_t>(g.size))
                           : std::string_view();
        } else if constexpr (std::is_same_v<M, ulmex_bits>) {
            (*this)(g, m.bytes);
            // Masking keeps unused within 0..7, whatever the decoder left there.
            m.unused = static_cast<uint8_t>(g.bits_unused & 7);
        } else if constexpr (std::is_same_v<G, Unsigned64_t>) {
            m = (static_cast<uint64_t>(g.high) << 32) | static_cast<uint32_t>(g.low);
        } else if constexpr (std::is_enum_v<M>) {
            m = static_cast<M>(g);
        } else if constexpr (std::is_arithmetic_v<M>) {
            m = static_cast<M>(g);
        } else if constexpr (is_optional<M>::value) {
            // A null pointer means the optional member was absent.
            if (!g) {
                m.reset();
                return;
            }
            (*this)(*g, m.emplace());
        } else if constexpr (is_span<M>::value) {
            using E = std::remove_const_t<typename M::element_type>;
            // A count of zero or less gives an empty span with no allocation.
            std::size_t n = g.list.count > 0 ? static_cast<std::size_t>(g.list.count) : 0;
            E *elems = n ? arena_zalloc<E>(arena, n) : nullptr;
            if (n && !elems) {
                ok = false;
                return;
            }
            for (std::size_t i = 0; i < n && ok; i++) {
                // Arena memory holds no objects, so each element is value-constructed before it is
                // filled.
                new (&elems[i]) E{};
                // A null entry in the decoded list fails the decode rather than being skipped.
                if (!g.list.array[i]) {
                    ok = false;
                    return;
                }
                (*this)(*g.list.array[i], elems[i]);
            }
            // The record's span points at the arena array, which is valid only until the arena is
            // reset.
            m = M(elems, n);
        } else {
            // The map overloads take a non-const generated struct; decoding only reads through it.
            map(*this, const_cast<G &>(g), m);
        }
    }

    void operator()(const Inet_t &g, ulmex_inet &m)
    {
        // Resetting first turns any tag other than ip or ipv6 into the none alternative.
        m = {};
        if (g.present == Inet_PR_ip) {
            m.present = ulmex_inet_type::ip;
            (*this)(g.choice.ip, m.address);
        } else if (g.present == Inet_PR_ipv6) {
            m.present = ulmex_inet_type::ipv6;
            (*this)(g.choice.ipv6, m.address);
        }
    }

    void operator()(const Selector_t &g, ulmex_selector &m)
    {
        m = {};
        switch (g.present) {
        case Selector_PR_clientGroup:
            m.present = ulmex_selector_type::clientGroup;
            (*this)(g.choice.clientGroup, m.clientGroup);
            break;
        case Selector_PR_serviceName:
            m.present = ulmex_selector_type::serviceName;
            (*this)(g.choice.serviceName, m.serviceName);
            break;
        case Selector_PR_serviceId:
            m.present = ulmex_selector_type::serviceId;
            (*this)(g.choice.serviceId, m.serviceId);
            break;
        default:
            break;
        }
    }

    template <std::size_t N> void pdu(const Ulmex_PDU_t &g, ulmex_pdu &m)
    {
        if constexpr (N >= ULMEX_STATUS && N <= ULMEX_CANNED_RESPONSE) {
            // emplace makes alternative N active and yields it for the walk to fill.
            auto &alt = m.emplace<N>();
            (*this)(pdu_member<N>(const_cast<Ulmex_PDU_t &>(g)), alt);
        }
    }

    void operator()(const Ulmex_PDU_t &g, ulmex_pdu &m)
    {
        // The decoder leaves nothing present for an alternative of a later version.
        m.emplace<ULMEX_UNKNOWN>();
        // Tags outside 0..ULMEX_CANNED_RESPONSE match no N and leave the message at the unknown
        // alternative.
        std::size_t present = static_cast<std::size_t>(g.present);
        [&]<std::size_t... N>(std::index_sequence<N...>) {
            ((present == N ? pdu<N>(g, m) : void()), ...);
        }(std::make_index_sequence<ULMEX_CANNED_RESPONSE + 1>());
    }
};

Ulmex_Message_t *message_to_asn(ulmex_arena &arena, const ulmex_message &msg)
{
    // The top structure also lives in the arena, so it is valid only inside the caller's scope.
    auto *g = arena_zalloc<Ulmex_Message_t>(arena);
    if (!g)
        return nullptr;
    to_asn v{arena};
    g->version = static_cast<long>(msg.version);
    g->request = msg.request;
    g->response = msg.response;
    g->identity = msg.identity;
    v(g->pdu, msg.pdu);
    // A value that did not fit the codec yields null, though the structure may be partly filled.
    return v.ok ? g : nullptr;
}

int check_asn(const Ulmex_Message_t *g)
{
    // The checker writes its reason into text, bounded by len. text starts empty in case nothing
    // is written.
    char text[128];
    size_t len = sizeof(text);
    text[0] = 0;
    if (asn_check_constraints(&asn_DEF_Ulmex_Message, g, text, &len) != 0) {
        ulog_ulmex_always("ASN.1 constraint violation: %s", text);
        return -1;
    }
    // The generated types allow auto as a channel width, but it is refused for radioInform.
    if (g->pdu.present == Ulmex_PDU_PR_radioInform &&
        g->pdu.choice.radioInform.channelWidth == ChannelWidth_auto) {
        ulog_ulmex_always("ASN.1 constraint violation: %s", "radioInform: constraint failed");
        return -1;
    }
    return 0;
}

} // namespace

// Saves the previous arena and hook, so scopes can nest. Resetting used drops everything the arena
// held before, including views from an earlier decode.
ulmex_arena_scope::ulmex_arena_scope(ulmex_arena &a)
    : saved_arena(arena_current), saved_hook(asn1_realloc_hook)
{
    a.used = 0;
    arena_current = &a;
    asn1_realloc_hook = ulmex_arena_realloc;
}

ulmex_arena_scope::~ulmex_arena_scope()
{
    // Restores the previous arena and hook, so the runtime allocates as it did before the scope.
    arena_current = saved_arena;
    asn1_realloc_hook = saved_hook;
}

void *ulmex_arena_realloc(void *block, std::size_t size)
{
    // The hook needs an open scope; outside one, arena_current may be null or point at an arena
    // already released.
    UGW_ASSERT(arena_current);
    return arena_realloc(*arena_current, block, size);
}

int ulmex_check_constraints(ulmex_arena &arena, const ulmex_message &msg)
{
    // The check needs the generated structure, so the message is converted first. A value that
    // cannot be converted is reported as a violation.
    ulmex_arena_scope scope(arena);
    Ulmex_Message_t *g = message_to_asn(arena, msg);
    if (!g) {
        ulog_ulmex_always("ASN.1 constraint violation: %s", "message does not fit the codec");
        return -1;
    }
    return check_asn(g);
}

namespace {

// The print carries the controller's strings into a log line: a byte of
// theirs that is not printable must neither break nor forge a line. The
// printer hands the structure's own line breaks over as chunks of their own.
int print_escaped(const void *buffer, size_t size, void *app_key)
{
    auto *out = static_cast<FILE *>(app_key);
    const auto *b = static_cast<const unsigned char *>(buffer);
    // The printer hands its own line breaks over as single-byte chunks, and these pass. Any other
    // byte outside 0x20..0x7e, a newline inside a string included, becomes '?'. A write error
    // returns -1, which stops the print.
    if (size == 1 && b[0] == '\n')
        return fputc('\n', out) == EOF ? -1 : 0;
    for (size_t i = 0; i < size; i++)
        if (fputc(b[i] >= 0x20 && b[i] < 0x7f ? b[i] : '?', out) == EOF)
            return -1;
    return 0;
}

} // namespace

int ulmex_codec_print(ulmex_arena &arena, const ulmex_message &msg, FILE *out)
{
    ulmex_arena_scope scope(arena);
    Ulmex_Message_t *g = message_to_asn(arena, msg);
    // The structure prints at indent level 1, and each chunk goes through print_escaped to out.
    if (!g ||
        asn_DEF_Ulmex_Message.print_struct(&asn_DEF_Ulmex_Message, g, 1, print_escaped, out) != 0)
        return -1;
    // The print ends in a newline and a flush; a failure of either reports -1.
    return fputc('\n', out) == EOF || fflush(out) != 0 ? -1 : 0;
}

long ulmex_codec_encode(ulmex_arena &arena, const ulmex_message &msg, std::span<uint8_t> out)
{
    ulmex_arena_scope scope(arena);
    Ulmex_Message_t *g = message_to_asn(arena, msg);
    if (!g) {
        ulog_ulmex_always("ASN.1 unaligned PER encoding failed");
        return -1;
    }
    // The PER encoder refuses every value the types forbid, so the full walk of the
    // constraint checker only runs to name what was refused. The one rule the types
    // cannot carry is checked here.
    if (g->pdu.present == Ulmex_PDU_PR_radioInform && check_asn(g) < 0)
        return -1;
    asn_enc_rval_t er = uper_encode_to_buffer(&asn_DEF_Ulmex_Message, g, out.data(), out.size());
    if (er.encoded < 0) {
        // After a failure the full check runs to name the broken constraint. If the check passes,
        // the cause lies elsewhere (for example an output buffer too small) and a generic line is
        // logged.
        if (check_asn(g) == 0)
            ulog_ulmex_always("ASN.1 unaligned PER encoding failed");
        return -1;
    }
    // The encoder counts bits, so the result is rounded up to whole bytes: 85 bits give 11.
    return static_cast<long>((er.encoded + 7) / 8);
}

int ulmex_codec_decode(ulmex_arena &arena, std::span<const uint8_t> in, ulmex_message &msg)
{
    ulmex_arena_scope scope(arena);
    Ulmex_Message_t *g = nullptr;
    // The decoder allocates through the hook, so g and its contents live in the arena and are
    // never freed one by one.
    asn_dec_rval_t rv = uper_decode_complete(nullptr, &asn_DEF_Ulmex_Message,
                                             reinterpret_cast<void **>(&g), in.data(), in.size());
    // A datagram carries one whole message: trailing bytes are as wrong as missing ones.
    if (rv.code != RC_OK || !g || rv.consumed != in.size()) {
        ulog_ulmex_always("ASN.1 unaligned PER decoding failed");
        return -1;
    }
    // An unknown alternative has nothing to check; the caller counts and refuses it.
    if (g->pdu.present != Ulmex_PDU_PR_NOTHING && check_asn(g) < 0)
        return -1;
    from_asn v{arena};
    // Header fields are written before the PDU walk, so a failed walk can leave msg partly
    // overwritten.
    msg.version = g->version;
    msg.request = g->request != 0;
    msg.response = g->response != 0;
    msg.identity = static_cast<uint32_t>(g->identity);
    v(g->pdu, msg.pdu);
    // A list too large for the arena, or with a null entry, fails the whole decode.
    if (!v.ok) {
        ulog_ulmex_always("ASN.1 unaligned PER decoding failed");
        return -1;
    }
    return 0;
}
