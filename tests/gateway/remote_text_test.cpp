// Text that any host puts in a datagram to the gateway reaches its log
// escaped. In a network namespace of its own: port 3799 is fixed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ctl_fixture.h"
#include "gateway/ugwd_nas.h"
#include "radius/radius_mib.h"
#include "tests/log_capture.h"

namespace
{

class RemoteText : public ctl_test::Gateway
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace (port 3799 is fixed)";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        Gateway::SetUp();
    }
};

// A Disconnect-Request from any host, naming a NAS that does not exist with
// each byte that could end or forge a line.
TEST_F(RemoteText, NasIdentifierOfAnyHostNeverReachesTheLogRaw)
{
    radius_nas_record rec{};
    snprintf(rec.config.radiusAuthClientIdentifier, sizeof rec.config.radiusAuthClientIdentifier,
             "nas1");
    rec.config.radiusClientRequestPorts = 1;
    ASSERT_NE(ugwd_nas_create(ctl->nas, &rec.config), nullptr);
    ASSERT_GE(ctl->nas->das_fd, 0);
    struct {
        std::string raw, escaped;
    } texts[] = {
        {"x\nINJECTED", "x?INJECTED"},
        {"x\rERROR: forged", "x?ERROR: forged"},
        {"x\x1b[2J", "x?[2J"},
    };
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (auto &t : texts) {
        SCOPED_TRACE(t.escaped);
        std::vector<uint8_t> req = {40, 7, 0, 0};
        req.resize(20, 0);
        req.push_back(32);
        req.push_back(static_cast<uint8_t>(2 + t.raw.size()));
        req.insert(req.end(), t.raw.begin(), t.raw.end());
        req[3] = static_cast<uint8_t>(req.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(UGWD_RADIUS_DAS_PORT);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(req.size()));
        captured_log log(ULOG_DEBUG);
        ugwd_radius_recv_listen_cb(ctl->nas, ctl->nas->das_fd);
        EXPECT_EQ(log.count("to unknown NAS " + t.escaped), 1u) << log.all();
        const std::string *raw = log.raw_control();
        EXPECT_EQ(raw, nullptr) << *raw;
    }
    close(fd);
}

} // namespace
