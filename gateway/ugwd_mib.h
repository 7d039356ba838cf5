// Conversions of the daemon's state into management records and controller
// values: authorization records, counter deltas, transport names, port
// addresses, flow reasons, tunnel keys, sorted MAC sets and lease resets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/array.h"
#include "controller/ulmex_codec.h"
#include "gateway/fernrelayd_msg.h"
#include "gateway/ugwd_table.h"

struct dot1xAuthConfig;
struct dot11_ft_auth_row;
struct filter_rule;
struct frlc;
struct radius_authz;
struct radius_entry;

struct ugwd_mib_access {
    uint32_t ulmexAutzMaxBandwidthUp;
    uint32_t ulmexAutzMaxBandwidthDown;
    uint32_t ulmexAutzMaxVolumeUp;
    uint32_t ulmexAutzMaxVolumeDown;
    uint32_t ulmexAutzMaxDuration;
    uint32_t ulmexAutzUpdateInterval;
    uint8_t ulmexAutzTerminationAction;
    uint8_t ulmexAuthentication;
    uint16_t ulmexAutzVlanId;
    char ulmexAutzRedirectUrl[254];
    char ulmexAutzCaptivePortal[254];
    char ulmexAutzUserName[254];
    char ulmexAutzChargeableUserId[254];
    uint8_t ulmexAutzFilterRulesLength;
    uint8_t pad[3];
};
static_assert(sizeof(ugwd_mib_access) == 1048);
static_assert(offsetof(ugwd_mib_access, ulmexAutzRedirectUrl) == 28);
static_assert(offsetof(ugwd_mib_access, ulmexAutzChargeableUserId) == 790);
static_assert(offsetof(ugwd_mib_access, ulmexAutzFilterRulesLength) == 1044);

void ugwd_mib_fill_access(ugwd_mib_access *out, const radius_authz *a);
// Copies min(count, room) rules; returns the authorization's rule count.
uint32_t ugwd_mib_copy_rules(filter_rule *out, uint32_t room, const radius_authz *a);

// The RADIUS session part of a flow's reply: the accounting session as the
// session reports it to its servers (input is what the station sent).
struct ugwd_mib_session {
    char ulmexSessId[9];
    char ulmexSessMultiId[9];
    uint8_t reserved18[2];
    uint32_t ulmexSessLinkCount;
    uint32_t ulmexSessStartTime;
    uint32_t ulmexSessInputPackets;
    uint32_t ulmexSessOutputPackets;
    uint32_t reserved36;
    uint64_t ulmexSessInputOctets;
    uint64_t ulmexSessOutputOctets;
};
static_assert(sizeof(ugwd_mib_session) == 56);
static_assert(offsetof(ugwd_mib_session, ulmexSessLinkCount) == 20);
static_assert(offsetof(ugwd_mib_session, ulmexSessInputPackets) == 28);
static_assert(offsetof(ugwd_mib_session, ulmexSessInputOctets) == 40);

void ugwd_mib_fill_session(ugwd_mib_session *out, const radius_entry *e);

// The flow record of the Flows list, New-Flow and Delete-Flow.
struct ugwd_mib_rate {
    uint32_t min, max, avg;
};

struct ugwd_flow_mib {
    uint8_t ulmexBSSID[6];
    uint8_t ulmexClientMAC[6];
    uint8_t ulmexRadioId[6];
    uint8_t ulmexServiceId[16];
    uint8_t ulmexSSIDValue[32];
    uint8_t ulmexSSIDLength;
    char ulmexAutzUserName[253];
    int8_t ulmexFrequencyBand;
    uint8_t reserved321[3];
    uint32_t ulmexTunnelProto;
    uint32_t ulmexVisibility;
    uint8_t ulmexLocalPort[28]; // socket addresses as the socket calls take them
    uint8_t ulmexRemotePort[28];
    flow_id ulmexFrlFlowId;
    flow_id ulmexFrlBroadcastId;
    uint32_t ulmexFrlProcessId;
    uint32_t ulmexFrlRouteNodeId;
    uint32_t ulmexFrlRadioNodeId;
    uint32_t ulmexFrlServiceNodeId;
    uint32_t ulmexFrlTunnelNodeId;
    uint32_t ulmexFrlPmtuNodeId;
    uint32_t ulmexFrlLimiterNodeId;
    uint32_t ulmexFrlFilterNodeId;
    uint32_t ulmexRadioIfIndex;
    uint32_t ulmexServiceIfIndex;
    uint32_t ulmexTunnelIfIndex;
    uint32_t ulmexInstallTime;
    uint32_t ulmexConnectTime;
    uint32_t ulmexAssociateTime;
    uint32_t ulmexTouchTime;
    uint32_t ulmexInstallTimeout;
    uint32_t ulmexConnectTimeout;
    uint32_t ulmexFlowKeepalive;
    uint32_t ulmexInformInterval;
    uint32_t ulmexAuthMethod;  // AKM suite selector
    uint32_t ulmexCipherSuite; // pairwise cipher suite selector
    uint8_t ulmexOffloadEnable;
    uint8_t reserved497[7];
    uint32_t ulmexDownloadPackets;
    uint32_t ulmexUploadPackets;
    uint32_t ulmexDownloadDiscards;
    uint32_t ulmexUploadDiscards;
    uint32_t ulmexDownloadDrops;
    uint32_t ulmexUploadDrops;
    uint64_t ulmexDownloadBytes;
    uint64_t ulmexUploadBytes;
    int8_t ulmexRecvSignal[4]; // min, max, avg dBm
    ugwd_mib_rate ulmexRecvRate;
    ugwd_mib_rate ulmexSendRate;
    ugwd_mib_rate ulmexThroughput;
};
static_assert(sizeof(ugwd_flow_mib) == 584);
static_assert(offsetof(ugwd_flow_mib, ulmexServiceId) == 18);
static_assert(offsetof(ugwd_flow_mib, ulmexSSIDLength) == 66);
static_assert(offsetof(ugwd_flow_mib, ulmexAutzUserName) == 67);
static_assert(offsetof(ugwd_flow_mib, ulmexFrequencyBand) == 320);
static_assert(offsetof(ugwd_flow_mib, ulmexTunnelProto) == 324);
static_assert(offsetof(ugwd_flow_mib, ulmexLocalPort) == 332);
static_assert(offsetof(ugwd_flow_mib, ulmexRemotePort) == 360);
static_assert(offsetof(ugwd_flow_mib, ulmexFrlFlowId) == 388);
static_assert(offsetof(ugwd_flow_mib, ulmexFrlProcessId) == 412);
static_assert(offsetof(ugwd_flow_mib, ulmexFrlRouteNodeId) == 416);
static_assert(offsetof(ugwd_flow_mib, ulmexRadioIfIndex) == 444);
static_assert(offsetof(ugwd_flow_mib, ulmexInstallTime) == 456);
static_assert(offsetof(ugwd_flow_mib, ulmexInstallTimeout) == 472);
static_assert(offsetof(ugwd_flow_mib, ulmexInformInterval) == 484);
static_assert(offsetof(ugwd_flow_mib, ulmexAuthMethod) == 488);
static_assert(offsetof(ugwd_flow_mib, ulmexOffloadEnable) == 496);
static_assert(offsetof(ugwd_flow_mib, ulmexDownloadPackets) == 504);
static_assert(offsetof(ugwd_flow_mib, ulmexDownloadBytes) == 528);
static_assert(offsetof(ugwd_flow_mib, ulmexRecvSignal) == 544);
static_assert(offsetof(ugwd_flow_mib, ulmexRecvRate) == 548);
static_assert(offsetof(ugwd_flow_mib, ulmexThroughput) == 572);

void ugwd_ctl_fill_flow_record(const ugwd_flow *f, ugwd_flow_mib *rec);

// The parts of a flow's reply that come from its station and its RADIUS
// session: the PAE status, the session, the access and at most n rules.
// Each part is optional; a part asked for is zeroed first. Returns the
// authorization's rule count (0 without a session).
uint32_t ugwd_flow_fill_mib(const ugwd_flow *f, ugwd_mib_session *session, dot1xAuthConfig *pae,
                            ugwd_mib_access *access, filter_rule *rules, uint32_t n);

// The association record an 802.11 flow's data plane gets when its station
// associates: what the station's association established (its addresses,
// reason and status codes, authentication algorithm, suites, PMK-R1 name and
// capability marks), in the form of the station's FT authentication row.
void ugwd_mib_fill_assoc(dot11_ft_auth_row *rec, const dot11_rsna *rsna);

struct ugwd_conv_counters {
    uint32_t c[6];
    uint64_t octets[2];
};
static_assert(sizeof(ugwd_conv_counters) == 40);

void ugwd_conv_counter_delta(ugwd_conv_counters *rec, const ugwd_conv_counters *older);
const char *ugwd_tunnel_transport_name(uint8_t transport);
void ugwd_sockaddr_to_port_address(ulmex_port_address *out, const sockaddr *sa);
void ugwd_port_address_to_sockaddr(ugwd_sockaddr *out, const ulmex_port_address *pa);
uint8_t ugwd_flow_reason(uint16_t reason);
void ugwd_tunnel_key_expand(uint8_t out[16], const uint8_t session_key[32]);
// Sorted set of 6-byte MACs: 0, or -1 when the array cannot grow.
int ugwd_ctl_insert_mac(Ary *macs, const uint8_t mac[6]);
int ugwd_ctl_get_dp_groups(frlc *client, const flow_id *id, Ary *macs);
void ugwd_lease_reset(ugwd_lease_rec *r);
void ugwd_lease6_reset(ugwd_lease6_rec *r);

struct ugwd_pair {
    uintptr_t first;
    uintptr_t second;
};
void ugwd_pair_set(ugwd_pair *p, uintptr_t first, uintptr_t second);
