// The stand-in's EAPOL tap: it carries one flow's EAPOL between an interface
// of its network namespace (one end of a veth pair whose other end holds a
// real supplicant) and the daemon. EAPOL frames that the station sends on
// the interface reach the daemon as the station's class-3 frames on the
// flow's node; the daemon's class-1 frames for the flow leave on the
// interface instead of going to the bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <vector>

// What the tap asks of the stand-in's model.
struct tap_hooks {
    // The node the model's flow names, or 0 while the data plane has no
    // such flow.
    uint32_t (*node_of)(const uint8_t flow[12]);
    // Hands a frame to the daemon (type 42) as `frame` sends it.
    void (*deliver)(uint32_t node, const uint8_t flow[12], uint8_t cls, const uint8_t *frame,
                    size_t len);
};

void tap_init(const tap_hooks *hooks);
// `tap IF FLOWHEX` and `tap state`; "" for a line that is not ours.
std::string tap_command(const std::string &line);
// The descriptors to poll, appended.
void tap_fds(std::vector<pollfd> *fds);
void tap_serve(int fd);
// A class-1 frame of the daemon: true when a tap took it for its flow.
bool tap_output_frame(const uint8_t flow[12], const uint8_t *frame, size_t len);
void tap_shutdown();
