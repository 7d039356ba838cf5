#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <syslog.h> // its LOG_* macros must not change our levels
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "common/schedule.h"
#include "common/timer.h"

namespace {

// Captures what the logging writes to standard error.
class LogTest : public testing::Test {
  protected:
    int saved = -1;
    std::string path;

    void SetUp() override
    {
        path = std::string(testing::TempDir()) + "ugw-log-" + std::to_string(getpid());
        fflush(stderr);
        saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    void TearDown() override
    {
        log_close();
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        unlink(path.c_str());
    }
    std::string captured()
    {
        fflush(stderr);
        FILE *f = fopen(path.c_str(), "r");
        std::string s;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }
};

} // namespace

TEST_F(LogTest, LevelsComponentsAndPrefixes)
{
    ulog(LOG_COMP_COMMON, ULOG_ERROR, "before open"); // no hook yet: nothing
    ASSERT_EQ(log_open(nullptr, 1, LOG_COMP_COMMON, LOG_FMT_FILE | LOG_FMT_LINE, nullptr), 0);
    ulog(LOG_COMP_IPC, ULOG_ERROR, "other component");
    ulog(LOG_COMP_COMMON, ULOG_DETAIL, "too verbose");
    ulog(LOG_COMP_COMMON, ULOG_DEBUG, "debug %d", 1);
    ulog(LOG_COMP_COMMON, ULOG_WARNING, "careful");
    ulog(LOG_COMP_COMMON, ULOG_ERROR, "broken");
    ulog(LOG_COMP_COMMON, ULOG_DUMP, "level four");
    int line = __LINE__ - 4;
    std::string want = "log_test.cpp: " + std::to_string(line) + ": debug 1\n" +
                       "WARNING: log_test.cpp: " + std::to_string(line + 1) + ": careful\n" +
                       "ERROR: log_test.cpp: " + std::to_string(line + 2) + ": broken\n";
    EXPECT_EQ(captured(), want);
}

TEST_F(LogTest, EmptyMaskPrintsNothingAndErrorsAlsoReachStderr)
{
    ASSERT_EQ(log_open(nullptr, 3, 0, 0, nullptr), 0);
    ulog(LOG_COMP_COMMON, ULOG_ERROR, "silent");
    EXPECT_EQ(captured(), "");

    std::string file = path + ".file";
    ASSERT_EQ(log_open(file.c_str(), 0, LOG_COMP_ALL, 0, log_file), 0);
    ulog(LOG_COMP_COMMON, ULOG_ERROR, "to both");
    ulog(LOG_COMP_COMMON, ULOG_INFO, "to the file");
    log_close();
    EXPECT_EQ(captured(), "ERROR: to both\n");
    FILE *f = fopen(file.c_str(), "r");
    char buf[128] = {};
    fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    unlink(file.c_str());
    EXPECT_STREQ(buf, "ERROR: to both\nto the file\n");
}

TEST_F(LogTest, UnopenableFileFallsBackToStderr)
{
    EXPECT_EQ(log_open("/nonexistent/dir/x.log", 0, LOG_COMP_ALL, 0, log_file), -1);
    ulog(LOG_COMP_COMMON, ULOG_INFO, "still here");
    EXPECT_EQ(captured(),
              "Failed to open /nonexistent/dir/x.log: No such file or directory\nstill here\n");
}

TEST_F(LogTest, LogFileIsNeverReachedThroughALinkOrAnythingButAFile)
{
    std::string victim = path + ".victim", link = path + ".link", fifo = path + ".fifo",
                hard = path + ".hard", fresh = path + ".fresh";
    FILE *v = fopen(victim.c_str(), "w");
    fputs("precious\n", v);
    fclose(v);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
    struct {
        const std::string &file;
        std::string why;
    } refused[] = {
        {link, strerror(ELOOP)},
        {fifo, strerror(ENXIO)}, // the open does not wait for a reader
        {hard, strerror(EMLINK)},
    };
    std::string want;
    for (auto &r : refused) {
        EXPECT_EQ(log_open(r.file.c_str(), 0, LOG_COMP_ALL, 0, log_file), -1) << r.file;
        ulog(LOG_COMP_COMMON, ULOG_INFO, "written");
        want += "Failed to open " + r.file + ": " + r.why + "\nwritten\n";
    }
    EXPECT_EQ(captured(), want);
    FILE *f = fopen(victim.c_str(), "r");
    char buf[64] = {};
    fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    EXPECT_STREQ(buf, "precious\n");

    // A new log is the daemon's own to read.
    ASSERT_EQ(log_open(fresh.c_str(), 0, LOG_COMP_ALL, 0, log_file), 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    log_close();
    for (auto &p : {victim, link, fifo, hard, fresh})
        unlink(p.c_str());
}

TEST_F(LogTest, UntrustedLinesAreLimitedPerSourceAndWhatIsHeldBackIsCounted)
{
    ASSERT_EQ(log_open(nullptr, 1, LOG_COMP_ALL, 0, nullptr), 0);
    auto lines = [this](const std::string &needle) {
        std::string text = captured();
        size_t n = 0;
        for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
            n++;
        return n;
    };
    log_source = 65534;
    for (int i = 0; i < 100; i++)
        ulog_untrusted(LOG_COMP_IPC, ULOG_DEBUG, "bad datagram from nobody");
    EXPECT_EQ(lines("bad datagram from nobody"), LOG_LIMIT_BURST);
    // Another source has its own allowance; trusted input has no limit.
    log_source = 1000;
    for (int i = 0; i < 100; i++)
        ulog_untrusted(LOG_COMP_IPC, ULOG_DEBUG, "bad datagram from 1000");
    EXPECT_EQ(lines("bad datagram from 1000"), LOG_LIMIT_BURST);
    log_source = LOG_SOURCE_TRUSTED;
    for (int i = 0; i < 100; i++)
        ulog_untrusted(LOG_COMP_IPC, ULOG_DEBUG, "ours");
    EXPECT_EQ(lines("ours"), 100u);
    // The table is small: sources that push a quiet one out have its count logged.
    for (uint32_t uid = 2000; uid < 2000 + LOG_LIMIT_SOURCES; uid++) {
        log_source = uid;
        ulog_untrusted(LOG_COMP_IPC, ULOG_DEBUG, "one line");
    }
    log_source = LOG_SOURCE_TRUSTED;
    EXPECT_EQ(lines("Suppressed 80 log lines caused by uid 65534\n"), 1u);
    EXPECT_EQ(lines("Suppressed 80 log lines caused by uid 1000\n"), 1u);
    // Disabled lines are not counted as held back.
    log_source = 3000;
    for (int i = 0; i < 100; i++)
        ulog_untrusted(LOG_COMP_IPC, ULOG_DETAIL, "too verbose");
    for (uint32_t i = 0; i < LOG_LIMIT_BURST; i++)
        ulog_untrusted(LOG_COMP_IPC, ULOG_DEBUG, "still allowed");
    EXPECT_EQ(lines("still allowed"), LOG_LIMIT_BURST);
    log_source = LOG_SOURCE_TRUSTED;
}

// Text from outside reaches a line with every byte that could end, forge or
// hide a line replaced, and nothing else changed.
TEST(LogText, EscapesWhatCouldForgeOrHideALine)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"alice@example.org", "alice@example.org"},
        {"x\nINJECTED", "x?INJECTED"},
        {"x\r\nERROR: forged", "x??ERROR: forged"},
        {"\x1b[2Jclear", "?[2Jclear"},
        {std::string("nul\0after", 9), "nul?after"},
        {"del\x7f", "del?"},
        {"tab\there", "tab?here"},
        {"caf\xc3\xa9", "caf??"},
        {"", ""},
    };
    for (auto &c : cases)
        EXPECT_STREQ(log_text(c.in).str, c.out.c_str()) << c.out;
    EXPECT_STREQ(log_text(static_cast<const char *>(nullptr)).str, "");
    const uint8_t bytes[4] = {'a', '\n', 'b', 'c'};
    EXPECT_STREQ(log_text(bytes, 3).str, "a?b");
    std::string longer(1000, 'y');
    EXPECT_EQ(strlen(log_text(longer).str), sizeof(log_text::str) - 1);
}

namespace {

std::vector<std::string> remote_lines;
schedule *remote_sched;
void remote_capture(int, const char *, unsigned, const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    remote_lines.emplace_back(line);
}

// Captures, and stops the scheduler's run at the first count.
void stop_on_count(int, const char *, unsigned, const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    remote_lines.emplace_back(line);
    if (strncmp(line, "Suppressed", 10) == 0)
        schedule_stop(remote_sched);
}

void set_cached_ms(uint64_t ms)
{
    clock_monotonic_sec = ms / 1000;
    clock_monotonic_usec = ms % 1000 * 1000;
}

// Sums the counts of "Suppressed N <what> log lines".
uint64_t suppressed_in(const std::vector<std::string> &lines, const char *what, size_t *count_lines)
{
    uint64_t sum = 0;
    *count_lines = 0;
    std::string tail = std::string(" ") + what + " log lines";
    for (const std::string &l : lines) {
        unsigned n;
        if (sscanf(l.c_str(), "Suppressed %u", &n) == 1 && l.find(tail) != std::string::npos) {
            sum += n;
            ++*count_lines;
        }
    }
    return sum;
}

} // namespace

// A flood of lines a peer causes, at any level, is held to the burst and the
// rate on the cached clock; every line held back is counted, and the count is
// logged before the next line that passes.
TEST(LogRemote, FloodIsLimitedPerComponentAndEveryHeldLineCounted)
{
    log_open(nullptr, ULOG_DUMP, LOG_COMP_ALL, 0, remote_capture);
    remote_lines.clear();
    uint64_t t = 5000000;
    set_cached_ms(t);
    struct window {
        uint64_t at_ms; // from the start
        int lines;
        size_t passed; // "dropped" lines let through in the window
    } windows[] = {
        {0, 1000, LOG_LIMIT_BURST},
        {1000, 1000, LOG_LIMIT_PER_SEC},
        {1050, 1000, 0}, // half a line of budget
        {1100, 1, 1},
        {2100, 1000, LOG_LIMIT_PER_SEC},
        {60000, 1000, LOG_LIMIT_BURST}, // a long pause refills the burst, no more
    };
    uint64_t sent = 0;
    for (auto &w : windows) {
        set_cached_ms(t + w.at_ms);
        size_t before = remote_lines.size();
        for (int i = 0; i < w.lines; i++) {
            // Every level is limited, debug and above as warnings.
            int level = i % 2 ? ULOG_TRACE : ULOG_WARNING;
            ulog_remote(LOG_COMP_RADIUS, level, "Discarding RADIUS request %d", i);
        }
        sent += static_cast<uint64_t>(w.lines);
        size_t passed = 0;
        for (size_t i = before; i < remote_lines.size(); i++)
            passed += remote_lines[i].rfind("Discarding", 0) == 0;
        EXPECT_EQ(passed, w.passed) << "window at " << w.at_ms;
    }
    // The other component has its own budget.
    for (int i = 0; i < 100; i++)
        ulog_remote(LOG_COMP_DTLS, ULOG_DEBUG, "Dropping DTLS record");
    size_t dtls = 0;
    for (const std::string &l : remote_lines)
        dtls += l == "Dropping DTLS record";
    EXPECT_EQ(dtls, LOG_LIMIT_BURST);
    // The held counts still out go out once the budget lets a line through.
    EXPECT_EQ(log_remote_flush(), 1000u / LOG_LIMIT_PER_SEC);
    set_cached_ms(t + 60000 + 1000 / LOG_LIMIT_PER_SEC);
    EXPECT_EQ(log_remote_flush(), UINT32_MAX);
    size_t counts;
    uint64_t held = suppressed_in(remote_lines, "radius", &counts);
    size_t passed = 0;
    for (const std::string &l : remote_lines)
        passed += l.rfind("Discarding", 0) == 0;
    EXPECT_EQ(passed + held, sent);
    EXPECT_EQ(counts, 4u); // once per line let through after some were held, and the flush
    EXPECT_EQ(suppressed_in(remote_lines, "dtls", &counts), 100u - LOG_LIMIT_BURST);
    // Disabled lines are neither printed nor counted.
    remote_lines.clear();
    log_config.level = ULOG_DEBUG;
    set_cached_ms(t + 120000);
    for (int i = 0; i < 100; i++)
        ulog_remote(LOG_COMP_RADIUS, ULOG_TRACE, "too verbose");
    EXPECT_EQ(log_remote_flush(), UINT32_MAX);
    EXPECT_TRUE(remote_lines.empty());
    log_close();
}

// The scheduler logs a held count once the flood is over, without waiting
// for another line or for its next timer.
TEST(LogRemote, SchedulerLogsTheHeldCountWhenTheLimitLifts)
{
    schedule *s = remote_sched = schedule_create();
    ASSERT_NE(s, nullptr);
    log_open(nullptr, ULOG_DEBUG, LOG_COMP_ALL, 0, stop_on_count);
    remote_lines.clear();
    clock_refresh_offset();
    for (uint32_t i = 0; i < LOG_LIMIT_BURST + 5; i++)
        ulog_remote(LOG_COMP_DTLS, ULOG_DEBUG, "Dropping DTLS record");
    ASSERT_EQ(remote_lines.size(), LOG_LIMIT_BURST);
    // A far timer keeps the loop waiting; the bound ends a run that never sees the count.
    timer far{};
    schedule_timer(s, &far, 60000, [](timer *) {});
    ASSERT_EQ(schedule_run(s, 10000), 0);
    ASSERT_EQ(remote_lines.size(), LOG_LIMIT_BURST + 1u);
    EXPECT_EQ(remote_lines.back(), "Suppressed 5 dtls log lines");
    schedule_cancel(s, &far);
    schedule_destroy(s);
    log_close();
}
