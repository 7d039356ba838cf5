// The printed form of a message goes to the log at dump level: the
// controller's strings in it cannot break or forge its lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "controller/ulmex_codec.h"
#include "tests/controller/ulmex_fixtures.h"

namespace
{

std::string printed(const ulmex_message &m)
{
    static auto arena = std::make_unique<ulmex_arena>();
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    EXPECT_EQ(ulmex_codec_print(*arena, m, out), 0);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

ulmex_message configure(const char *url)
{
    return sample_request<ULMEX_DEVICE_CONFIGURE>(ulmex_device_configure{
        fixture_mac, 2, ulmex_environment::outdoor, "ZZ", 0u, url, "i", "k"});
}

TEST(UlmexPrint, ControllerStringsCannotBreakTheLines)
{
    std::string clean = printed(configure("http://x/INJECTED/2J"));
    std::string hostile = printed(configure("http://x\nINJECTED\r\x1b[2J"));
    EXPECT_NE(hostile.find("http://x?INJECTED??[2J"), std::string::npos) << hostile;
    EXPECT_EQ(hostile.find('\r'), std::string::npos);
    EXPECT_EQ(hostile.find('\x1b'), std::string::npos);
    // The structure's own lines, and only those.
    auto lines = [](const std::string &s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(lines(hostile), lines(clean));
    EXPECT_GT(lines(clean), 1);
}

} // namespace
