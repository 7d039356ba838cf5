/*
 * Holds the process-wide logging state and the writers that log_open installs as log_hook: a
 * formatter that adds an optional prefix and writes one line to standard error or an opened file,
 * and a pass-through to syslog. Two token-bucket limiters sit in front of the hook for the
 * ulog_untrusted and ulog_remote macros. The first is keyed by the current log_source in a small
 * table that evicts the least recently heard source. The second is keyed by component bit, refills
 * on the cached clock, and keeps held-back counts that log_remote_flush reports later. log_open
 * first calls log_close, which resets the configuration, the hook, the source and both limiter
 * tables.
 */
#include "common/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/strings.h"
#include "common/timer.h"

// Starts null, so log_enabled rejects every line until log_open installs a hook; log_close sets
// log_default rather than null.
log_hook_fn log_hook = nullptr;
log_cfg log_config = {};
// Any value other than LOG_SOURCE_TRUSTED sends lines through the per-source limiter in
// log_limit_pass.
uint32_t log_source = LOG_SOURCE_TRUSTED;

namespace {

// Set only by log_open for log_file with a path; while it is null, log_file drops every line.
FILE *log_stream = nullptr;
// Records that openlog ran, so log_close calls closelog only in that case.
bool log_to_syslog = false;

// A token bucket per source, in tenths of a line so that the refill of
// LOG_LIMIT_PER_SEC a second is exact at millisecond steps.
struct log_limit_slot {
    uint32_t source;
    uint32_t tokens; // tenths of a line
    // Lines refused since the last one that went through; cleared once the count has been logged.
    uint32_t suppressed;
    // Moved to now only when a refill added at least one tenth, so gaps shorter than 10 ms add up
    // instead of being lost.
    uint64_t refilled_ms;
    uint64_t heard; // when it was last heard from, in lines of any source
    // False in a free slot; a zeroed table is all free.
    bool used;
};

log_limit_slot log_limits[LOG_LIMIT_SOURCES];
// Counts limited lines across all sources, giving heard a recency order that eviction compares.
uint64_t log_limit_lines;

void log_suppressed(int level, const char *file, unsigned line, const log_limit_slot *s)
{
    log_hook(level, file, line, "Suppressed %u log lines caused by uid %u", s->suppressed,
             s->source);
}

// Returns the slot already holding source; otherwise the loop keeps the first unused slot it
// meets, or failing that the used slot with the smallest heard. An evicted source's pending count
// is logged before its slot is overwritten with a full burst of 200 tenths.
log_limit_slot *log_limit_slot_of(uint32_t source, uint64_t now, int level, const char *file,
                                  unsigned line)
{
    log_limit_slot *oldest = nullptr;
    for (log_limit_slot &s : log_limits) {
        if (s.used && s.source == source)
            return &s;
        if (!oldest || (oldest->used && (!s.used || s.heard < oldest->heard)))
            oldest = &s;
    }
    if (oldest->used && oldest->suppressed)
        log_suppressed(level, file, line, oldest);
    *oldest = {source, LOG_LIMIT_BURST * 10, 0, now, 0, true};
    return oldest;
}

// The budgets of lines that remote peers cause, one per component bit, in
// tenths of a line like the per-source limits.
struct log_remote_slot {
    uint32_t tokens;
    uint32_t suppressed;
    // Differences against it are taken in unsigned 32 bits, so they stay right across a wrap of
    // the cached clock.
    uint32_t refilled_ms; // on the cached clock
    int level;            // of the last line held back, for its count
    const char *file;
    unsigned line;
    bool started;
};

// Works out to 10 ms per tenth at 10 lines a second; the static_assert keeps the division exact.
constexpr uint32_t LOG_LIMIT_MS_PER_TENTH = 100 / LOG_LIMIT_PER_SEC;
static_assert(100 % LOG_LIMIT_PER_SEC == 0);

log_remote_slot log_remote[LOG_MODULES];
// One bit per slot with a count pending, so log_remote_flush can skip all work when it is zero.
uint32_t log_remote_held; // bits of the slots holding a count

// Adds one tenth per whole 10 ms and advances refilled_ms by only those tenths, keeping the
// remainder. For example, 35 ms adds 3 tenths and moves refilled_ms by 30, carrying 5. At the cap
// refilled_ms jumps to now. A slot's first use starts it full.
void log_remote_refill(log_remote_slot &s, uint32_t now)
{
    if (!s.started) {
        s = log_remote_slot{LOG_LIMIT_BURST * 10, 0, now, 0, nullptr, 0, true};
        return;
    }
    uint32_t tenths = (now - s.refilled_ms) / LOG_LIMIT_MS_PER_TENTH;
    // The 64-bit sum keeps tokens plus the tenths of a long gap from wrapping.
    if (s.tokens + static_cast<uint64_t>(tenths) >= LOG_LIMIT_BURST * 10) {
        s.tokens = LOG_LIMIT_BURST * 10;
        s.refilled_ms = now;
    } else {
        s.tokens += tenths;
        s.refilled_ms += tenths * LOG_LIMIT_MS_PER_TENTH;
    }
}

// Clears the count and the held bit even when the component or level is no longer enabled, so such
// a count is dropped rather than kept.
void log_remote_report(unsigned bit, log_remote_slot &s)
{
    if (log_hook && (log_config.components & (1u << bit)) && s.level <= log_config.level)
        log_hook(s.level, s.file, s.line, "Suppressed %u %s log lines", s.suppressed,
                 log_module_name(bit));
    s.suppressed = 0;
    log_remote_held &= ~(1u << bit);
}

const char *level_text(int level)
{
    switch (level) {
    case ULOG_ERROR:
        return "ERROR: ";
    case ULOG_WARNING:
        return "WARNING: ";
    default:
        return "";
    }
}

int syslog_priority(int level)
{
    switch (level) {
    case ULOG_ERROR:
        return LOG_ERR;
    case ULOG_WARNING:
        return LOG_WARNING;
    case ULOG_INFO:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

} // namespace

// add trusts snprintf's would-be length: once n reaches the buffer size, later parts are skipped.
// n is then cut to 255 because a truncated snprintf ends its output with a NUL in the last byte.
// The message is cut to 2047 bytes the same way.
void log_format(FILE *stream, int level, const char *file, unsigned line, const char *fmt,
                va_list ap)
{
    char prefix[256];
    size_t n = 0;
    auto add = [&](const char *f, auto... args) {
        if (n < sizeof(prefix)) {
            int r = snprintf(prefix + n, sizeof(prefix) - n, f, args...);
            if (r > 0)
                n += static_cast<size_t>(r);
        }
    };
    uint8_t flags = log_config.format;
    if (flags & LOG_FMT_DATE) {
        char date[32];
        time_t now = time(nullptr);
        if (ctime_r(&now, date)) {
            // ctime_r ends its text with a newline, which would split the line.
            date[strcspn(date, "\n")] = '\0';
            add("[%s] ", date);
        }
    }
    if (flags & LOG_FMT_TIME) {
        if (!clock_cached_valid())
            clock_refresh_offset();
        add("[%lu.%06lu] ", static_cast<unsigned long>(clock_monotonic_sec),
            static_cast<unsigned long>(clock_monotonic_usec));
    }
    if (flags & LOG_FMT_PID)
        add("[%d]: ", static_cast<int>(getpid()));
    add("%s", level_text(level));
    if (flags & LOG_FMT_FILE) {
        // Only the part after the last slash of the source path is printed.
        const char *base = strrchr(file, '/');
        add("%s: ", base ? base + 1 : file);
    }
    if (flags & LOG_FMT_LINE)
        add("%u: ", line);
    if (n > sizeof(prefix) - 1)
        n = sizeof(prefix) - 1;
    // One write per line keeps lines of several processes apart.
    char msg[2048];
    int m = vsnprintf(msg, sizeof(msg), fmt, ap);
    if (m < 0)
        m = 0;
    if (static_cast<size_t>(m) >= sizeof(msg))
        m = sizeof(msg) - 1;
    // The stream lock keeps the prefix, message and newline of one line together against other
    // threads writing the same stream.
    flockfile(stream);
    fwrite(prefix, 1, n, stream);
    fwrite(msg, 1, static_cast<size_t>(m), stream);
    fputc('\n', stream);
    funlockfile(stream);
}

void log_default(int level, const char *file, unsigned line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_format(stderr, level, file, line, fmt, ap);
    va_end(ap);
}

void log_file(int level, const char *file, unsigned line, const char *fmt, ...)
{
    if (!log_stream)
        return;
    va_list ap;
    va_start(ap, fmt);
    log_format(log_stream, level, file, line, fmt, ap);
    va_end(ap);
    // Flushed after each line so the line reaches the file before log_file returns.
    fflush(log_stream);
}

// Only the level, mapped by syslog_priority, and the message reach syslog; no prefix flag applies.
void log_syslog(int level, const char *, unsigned, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(syslog_priority(level), fmt, ap);
    va_end(ap);
}

// A fresh slot holds 200 tenths, so 20 lines pass at once; after that, every 100 ms earns one more
// line. A held-back count is logged just before the next line that passes, with that line's level,
// file and line.
bool log_limit_pass(int level, const char *file, unsigned line)
{
    if (log_source == LOG_SOURCE_TRUSTED)
        return true;
    uint64_t now = monotonic_ms();
    log_limit_slot *s = log_limit_slot_of(log_source, now, level, file, line);
    s->heard = ++log_limit_lines;
    // Tenths earned are the elapsed ms times 10 lines a second over 100: 250 ms gives 25 tenths,
    // and the total is capped at 200.
    uint64_t refill = (now - s->refilled_ms) * LOG_LIMIT_PER_SEC / 100;
    if (refill) {
        uint64_t t = s->tokens + refill;
        s->tokens = static_cast<uint32_t>(t < LOG_LIMIT_BURST * 10 ? t : LOG_LIMIT_BURST * 10);
        s->refilled_ms = now;
    }
    if (s->tokens < 10) {
        s->suppressed++;
        return false;
    }
    s->tokens -= 10;
    if (s->suppressed) {
        log_suppressed(level, file, line, s);
        s->suppressed = 0;
    }
    return true;
}

bool log_remote_pass(uint32_t component, int level, const char *file, unsigned line)
{
    // The slot index is the lowest set bit of component. OR-ing in the top module bit keeps the
    // __builtin_ctz argument nonzero, so a zero component uses the last slot.
    unsigned bit = static_cast<unsigned>(__builtin_ctz(component | 1u << (LOG_MODULES - 1)));
    log_remote_slot &s = log_remote[bit];
    log_remote_refill(s, clock_msec());
    if (s.tokens < 10) {
        s.suppressed++;
        // The last held-back line's level and location become those of its count's report.
        s.level = level;
        s.file = file;
        s.line = line;
        log_remote_held |= 1u << bit;
        return false;
    }
    s.tokens -= 10;
    if (s.suppressed)
        log_remote_report(bit, s);
    return true;
}

// A held slot with a whole line of budget spends it on its report, just as a line would, so
// reports are limited too.
uint32_t log_remote_flush()
{
    if (!log_remote_held)
        return UINT32_MAX;
    uint32_t now = clock_msec();
    uint32_t next = UINT32_MAX;
    for (unsigned bit = 0; bit < LOG_MODULES; bit++) {
        if (!(log_remote_held & (1u << bit)))
            continue;
        log_remote_slot &s = log_remote[bit];
        log_remote_refill(s, now);
        if (s.tokens >= 10) {
            s.tokens -= 10;
            log_remote_report(bit, s);
            continue;
        }
        // Milliseconds until the budget reaches 10 tenths: with 7 tenths and 4 ms since the
        // refill, 3 × 10 − 4 = 26.
        uint32_t wait = (10 - s.tokens) * LOG_LIMIT_MS_PER_TENTH - (now - s.refilled_ms);
        if (wait < next)
            next = wait;
    }
    return next;
}

// O_NONBLOCK lets the open return at once on a FIFO, which fstat then rejects. The flag is cleared
// afterwards so writes to an accepted file block as usual. errno is saved across close so the
// caller sees the reason for the refusal.
int log_open_regular(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) < 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_nlink > 1)
        err = EMLINK;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

const char *log_open_error(int err)
{
    switch (err) {
    case ELOOP:
        return "is a symbolic link";
    case EINVAL:
        return "not a regular file";
    case EMLINK:
        return "has more than one name";
    default:
        return strerror(err);
    }
}

log_text::log_text(std::string_view text)
{
    string_untrusted(str, text, sizeof str);
}

// level is clamped to fit the int8_t field, so 300 becomes 127, and components outside
// LOG_COMP_ALL are dropped. On a file failure the hook falls back to log_default and -1 is
// returned, but level, format and components stay set. With log_file and a null path no file
// opens, and log_file then writes nothing.
int log_open(const char *path, int level, uint32_t components, uint8_t format, log_hook_fn hook)
{
    log_close();
    log_config.level = static_cast<int8_t>(level > INT8_MAX ? INT8_MAX : level);
    log_config.format = format;
    log_config.components = components & LOG_COMP_ALL;
    log_hook = hook ? hook : log_default;
    if (log_hook == log_syslog) {
        openlog(path, (format & LOG_FMT_PID) ? LOG_PID : 0, LOG_USER);
        log_to_syslog = true;
    } else if (log_hook == log_file && path) {
        int fd = log_open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd < 0 || !(log_stream = fdopen(fd, "a"))) {
            if (errno == EINVAL)
                fprintf(stderr, "Failed to open %s: not a regular file\n", path);
            else
                fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
            if (fd >= 0)
                close(fd);
            log_hook = log_default;
            return -1;
        }
    }
    return 0;
}

void log_truncate()
{
    // Flushing first puts buffered lines into the file before it is emptied; a failed flush skips
    // the truncation.
    if (log_stream && fflush(log_stream) == 0 && ftruncate(fileno(log_stream), 0) < 0)
        return; // logging never fails its caller: the old lines stay
}

void log_close()
{
    if (log_to_syslog)
        closelog();
    log_to_syslog = false;
    if (log_stream)
        fclose(log_stream);
    log_stream = nullptr;
    // The limiter slots and held mask are cleared as well, so the next configuration starts every
    // source and component with a full burst.
    log_config = log_cfg{};
    log_hook = log_default;
    log_source = LOG_SOURCE_TRUSTED;
    for (log_limit_slot &s : log_limits)
        s = log_limit_slot{};
    for (log_remote_slot &s : log_remote)
        s = log_remote_slot{};
    log_remote_held = 0;
}

namespace
{

const char *const log_module_names[LOG_MODULES] = {
    "frlc",    "flow", "tunnel", "uclient", "dot11",  "service", "ulmex",  "common", "dtls",
    "control", "port", "nas",    "dhcp",    "filter", "mdns",    "radius", "proc",   "ipc",
};

} // namespace

// Null for any index past the last module.
const char *log_module_name(unsigned bit)
{
    return bit < LOG_MODULES ? log_module_names[bit] : nullptr;
}

// Names must match exactly, case included; the result is a one-bit mask, so the name at index 3
// gives 0x8.
uint32_t log_module_lookup(const char *name)
{
    for (unsigned bit = 0; bit < LOG_MODULES; bit++)
        if (strcmp(name, log_module_names[bit]) == 0) return 1u << bit;
    return 0;
}

// Each name needs room for a separator before it (except the first) and a NUL after it. memcpy
// copies the NUL, so buf stays terminated even on ENOSPC. With mask 0x3 and ',' the text is
// "frlc,flow": size 10 fits and 9 is returned, while size 9 fails. Mask bits above 17 are ignored.
int format_log_module_mask(char *buf, size_t size, uint32_t mask, char sep)
{
    size_t used = 0;
    if (size == 0) {
        errno = ENOSPC;
        return -1;
    }
    buf[0] = '\0';
    for (unsigned bit = 0; bit < LOG_MODULES; bit++) {
        if (!(mask & (1u << bit))) continue;
        size_t n = strlen(log_module_names[bit]);
        if (used + (used ? 1 : 0) + n + 1 > size) {
            errno = ENOSPC;
            return -1;
        }
        if (used) buf[used++] = sep;
        memcpy(buf + used, log_module_names[bit], n + 1);
        used += n;
    }
    return static_cast<int>(used);
}
