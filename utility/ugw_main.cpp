/*
 * Runs the ugw command line: it parses options, finds the wanted gateway instance by scanning the
 * kernel's Unix socket table for paths named after the run directory and socket base, and builds
 * that instance's control socket path. It then dumps state, runs a batch file, listens for events,
 * or parses and executes the command words, in that order of precedence. Discovery walks the table
 * row by row and hands each pid to a callback until one returns nonzero. Batch mode holds one
 * connection for all lines, sending a kind 0 command before them and a kind 1 command after them.
 * ugw_main wraps everything in rundir_init and rundir_fini.
 */
#include "utility/ugw_main.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <string_view>
#include <sys/un.h>
#include <unistd.h>

#include "common/log.h"
#include "common/system.h"
#include "utility/gwc.h"
#include "utility/ugw_dump.h"
#include "utility/ugw_events.h"
#include "utility/ugw_exec.h"
#include "utility/ugw_parse.h"

namespace
{

// A batch line longer than this, counted as getline read it with its newline, is reported as an
// invalid command without being split.
constexpr size_t LINE_MAX_BYTES = 4096;
// Size of the word array handed to ugw_split_words for each batch line.
constexpr int WORDS_MAX = 31;

// ---- discovery ----

bool header_matches(const char *line)
{
    // The first table line must hold exactly these eight column names, in this order, separated by
    // blanks; any other first line makes discovery return -1 without reading any rows.
    static const char *const names[] = {"Num",  "RefCount", "Protocol", "Flags",
                                        "Type", "St",       "Inode",    "Path"};
    const char *p = line;
    for (const char *name : names) {
        p += strspn(p, " \t");
        size_t n = strcspn(p, " \t\r\n");
        if (n != strlen(name) || memcmp(p, name, n) != 0) return false;
        p += n;
    }
    // After the last name only blanks and line endings may remain, so an extra column also fails
    // the match.
    return p[strspn(p, " \t\r\n")] == '\0';
}

// The path column of a table line: after seven blank-separated fields.
std::string_view path_of(const char *line)
{
    const char *p = line;
    for (int f = 0; f < 7; f++) {
        p += strspn(p, " \t");
        size_t n = strcspn(p, " \t\n");
        // A row with fewer than seven fields yields an empty path; an unnamed socket with exactly
        // seven fields also yields an empty path, because nothing follows them.
        if (!n) return {};
        p += n;
    }
    p += strspn(p, " \t");
    // The path runs to the end of the line, so blanks inside it are kept.
    size_t n = strcspn(p, "\n");
    return {p, n};
}

// A decimal pid of at most what int holds, nothing else.
int pid_of(std::string_view text)
{
    // Ten digits is the most that INT_MAX needs, so longer text is refused before any arithmetic.
    if (text.empty() || text.size() > 10) return -1;
    long v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
    }
    // Zero and values above INT_MAX give -1, so "0" and "2147483648" are refused; leading zeros
    // pass, so "007" gives 7.
    return v > 0 && v <= INT_MAX ? static_cast<int>(v) : -1;
}

// ---- help ----

const char *const display_forms[] = {
    "list modules",
    "show log",
    "list controls",
    "show control [<host>]",
    "list ports",
    "show port <ifname>",
    "list protos",
    "show port <ifname> proto <proto> [udp <port>]",
    "list nases",
    "show nas <name>",
    "list nas <name> auth|acct servers",
    "show nas <name> auth|acct server <addr>[:<port|proto>]",
    "list nas <name> filters",
    "show nas <name> filter <name>",
    "list hostsets",
    "show hostset <id>",
    "list services",
    "show service <uuid>",
    "list [service <uuid>] vaps",
    "show service <uuid> vap <bssid>",
    "list [service <uuid>] tunnels",
    "show service <uuid> tunnel <addr>[:<port|proto>]",
    "list [service <uuid>] [vap <bssid>|tunnel <addr>[:<port|proto>]|client <mac>] flows",
    "show vap <bssid> client <mac> flow",
    "show tunnel <addr>[:<port|proto>] client <mac> flow",
    "list nas <name> access",
    "list service <uuid> access",
    "show service <uuid> client <mac> access",
    "list service <uuid> [client <mac>] pmks",
    "show service <uuid> pmk <pmkid>",
    "list service <uuid> [client <mac>] ft auths",
    "show service <uuid> client <mac> ft auth <bssid>",
    "list client <mac> leases|leases6|groups|groups6",
    "list service <uuid> [client <mac>] leases|leases6|groups|groups6",
    "show service <uuid> client <mac> lease <ip|ip6>",
    "list memory",
    "show memory <name>",
    "list memory <name> allocations",
    "list fabric",
    "show fabric <num>",
    "list sockets",
    "show socket <ifname>",
    "list fdbs",
    "list fdb <ifname> clients",
    "show fdb <ifname> client <mac>",
    "list mdbs",
    "list mdb <ifname> groups",
    "show mdb <ifname> group <mac>",
};
// Help lines for administrative commands, printed under the Administration heading.
const char *const administration_forms[] = {
    "configure",
    "commit",
    "check",
    "clear nas <name> cache",
    "clear service <uuid> [client <mac>] cache",
    "dump leases",
    "dump leases6",
};
// Help lines for adding, removing, setting and unsetting configuration objects.
const char *const configuration_forms[] = {
    "add|remove control <host>",
    "set control <host> key <hex>",
    "unset control <host> key",
    "add|remove port <ifname>",
    "set port <ifname> ip <ip|ip6>",
    "unset port <ifname> ip [<ip|ip6>]",
    "add|remove port <ifname> proto <proto> [udp <port>]",
    "add|remove nas <name>",
    "set nas <name> ports <count>",
    "set nas <name> caching",
    "unset nas <name> ports|caching",
    "add|remove nas <name> auth|acct server <addr>",
    "set nas <name> auth|acct server <addr> secret <text>",
    "set nas <name> auth|acct server <addr> port <port>",
    "unset nas <name> auth|acct server <addr> secret|port",
    "add|remove nas <name> filter <name>",
    "set nas <name> filter <name> first|last rule <rule>",
    "set nas <name> filter <name> at <num> rule <rule>",
    "unset nas <name> filter <name> first|last",
    "unset nas <name> filter <name> at <num>",
    "add hostset [<id>]",
    "remove hostset <id>",
    "set|unset hostset <id> host <text>",
    "add|remove service <uuid>",
    "rename service <uuid> to service <uuid>",
    "set service <uuid> <setting>",
    "unset service <uuid> <unsetting>",
};
// What <setting> and <unsetting> stand for, one choice a line.
const char *const setting_forms[] = {
    "device <ifname>",
    "ssid <ssid>",
    "vni <vni>",
    "qos",
    "frag <size>",
    "amsdu agg",
    "amsdu spp none|auto|required",
    "timeout <sec>",
    "nas <name>",
    "nd pass|local|directed|proxy",
    "multicast pass|local|directed|control",
    "broadcast global|directed|control",
    "isolation device|service|flow",
    "wpa|ft auth psk|eap",
    "rsn auth psk|eap|psk256|eap256",
    "wpa|rsn|ft cipher tkip|ccmp",
    "rsn preauth",
    "ft mobility-domain <num>",
    "ft over-ds",
    "ft timeout <sec>",
    "group cipher tkip|ccmp",
    "group rekey time <sec>",
    "group rekey packets <count>",
    "group rekey strict",
    "pmksa cache <entries>",
    "psk passphrase <text>",
    "psk key <hex>",
};
// Help lines for what may follow "unset service <uuid>".
const char *const unsetting_forms[] = {
    "device <ifname>",
    "ssid|vni|qos|frag|timeout|nas|nd|multicast|broadcast|isolation",
    "amsdu agg|spp",
    "wpa|ft auth psk|eap",
    "rsn auth psk|eap|psk256|eap256",
    "wpa|rsn|ft cipher tkip|ccmp",
    "rsn preauth",
    "ft mobility-domain|over-ds|timeout",
    "group cipher",
    "group rekey time|packets|strict",
    "pmksa cache",
    "psk passphrase|key",
};
// Placeholders that stand for a fixed set of words.
const char *const value_lines[] = {
    "<proto>      native|vxlan|geneve|gre",
    "<opt>        pid|date|time|file|line|keys",
    "<what>       controls|services|vaps|tunnels|flows",
};
// Help lines for the logging commands, which use the <opt> values listed in value_lines.
const char *const logging_forms[] = {
    "set log level <num>",
    "unset log level",
    "set|unset log option <opt> [<opt>...]",
    "set|unset log module <name> [<name>...]",
    "set log trace <mac>",
    "unset log trace",
};
// Help line for the listen command, whose <what> words are listed in value_lines.
const char *const listening_forms[] = {
    "listen <what> [<what>...]",
};

// One option's help entry; a null argument marks an option that takes no value.
struct option_help {
    char short_name;
    const char *long_name;
    const char *argument;
    const char *text;
};

// Printed by print_help only; the getopt table in run is separate, so both must be changed
// together.
const option_help options_help[] = {
    {'i', "instance", "NUM", "Connect to gateway instance number [0]"},
    {'p', "pid", "PID", "Connect to gateway instance by pid"},
    {'s', "abbrev", nullptr, "Use abbreviated text format for output"},
    {'j', "json", nullptr, "Use JSON format for output"},
    {'c', "file", "FILE", "Run commands from file in batch mode"},
    {'w', "watch", "SEC", "Enable event listener watchdog"},
    {'r', "dump", nullptr, "Dump the current state as ugw commands"},
    {'n', "dry-run", nullptr, "Check command syntax but do not execute"},
    {'f', "force", nullptr, "Force add and remove operations"},
    {'q', "quiet", nullptr, "Do not print error messages to stderr"},
    {'d', "debug", nullptr, "Increase debug verbosity (-dd for more)"},
    {'l', "list", nullptr, "List gateway instances and exit"},
    {'h', "help", nullptr, "Display this help and exit"},
};

// Prints the heading, then each form on its own tab-indented line behind the lead text; N is
// deduced from the array, so only real arrays can be passed.
template <size_t N>
void print_forms(const char *heading, const char *const (&forms)[N], const char *lead = "ugw ")
{
    printf("%s\n", heading);
    for (const char *form : forms)
        printf("\t%s%s\n", lead, form);
}

void print_help()
{
    printf("ugw - Ulmex Gateway management utility\n");
    printf("Usage: ugw [options] <command>\n");
    printf("Options:\n");
    for (const option_help &o : options_help) {
        // Builds the left column, for example "-i, --instance=NUM", which the format pads to 19
        // characters.
        std::string left = std::string("-") + o.short_name + ", --" + o.long_name;
        if (o.argument) left += std::string("=") + o.argument;
        printf("\t%-19s %s\n", left.c_str(), o.text);
    }
    print_forms("Display:", display_forms);
    print_forms("Administration:", administration_forms);
    print_forms("Configuration:", configuration_forms);
    print_forms("Settings:", setting_forms, "<setting>    ");
    print_forms("Unsettings:", unsetting_forms, "<unsetting>  ");
    print_forms("Logging:", logging_forms);
    printf("Modifications:\n");
    printf("\tset, unset        Set or unset a value\n");
    printf("\tenable, disable   Aliases for set and unset\n");
    print_forms("Listening:", listening_forms);
    print_forms("Values:", value_lines, "");
    printf("Environment:\n");
    // Each environment line shows the variable's default followed by the text in rundir_var or
    // rundir_run.
    printf("\tVARDIR     /var           %s\n", rundir_var);
    printf("\tRUNDIR     $VARDIR/run    %s\n", rundir_run);
    fflush(stdout);
}

// ---- batch ----

volatile sig_atomic_t stop_requested;

// Only stores to a volatile sig_atomic_t flag, so it does nothing unsafe inside a signal handler;
// the batch loop polls the flag between lines.
void request_stop(int)
{
    stop_requested = 1;
}

// Cuts trailing blanks by writing NULs into the caller's buffer and returns a pointer into that
// same buffer; an all-blank line becomes an empty string.
const char *trim(char *line)
{
    static const char blanks[] = " \t\n\v\f\r";
    char *start = line + strspn(line, blanks);
    size_t n = strlen(start);
    while (n && strchr(blanks, start[n - 1]))
        start[--n] = '\0';
    return start;
}

// Destroys the batch connection on every return from ugw_batch, including early error returns; in
// a dry run c stays null.
struct batch_connection {
    gwc_connection *c = nullptr;
    ~batch_connection() { gwc_destroy(c); }
};

// Sends a command that carries only a kind, rendered in form 0, over an existing connection.
int run_kind(gwc_connection *c, uint32_t kind)
{
    ugw_command cmd{};
    cmd.kind = kind;
    return ugw_execute_on(c, &cmd, 0, &ugw_renderers, &ugw_actions);
}

// ---- the program ----

int parse_number(const char *text, const char *what, long max, long *out)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Rejects empty text, trailing characters, overflow, negatives and values above max: "12x"
    // fails at *end and "-1" fails at v < 0.
    if (!*text || *end || errno || v < 0 || v > max) {
        fprintf(stderr, "ugw: invalid %s '%s'\n", what, text);
        return -1;
    }
    *out = v;
    return 0;
}

int count_down(int pid, void *user)
{
    int *left = static_cast<int *>(user);
    // Returns the pid once the counter was already zero before this call: with *left at 1 the
    // first row returns 0 and the second returns its pid, so instance numbers count matching rows
    // from zero.
    return (*left)-- == 0 ? pid : 0;
}

int print_instance(int pid, void *user)
{
    int *index = static_cast<int *>(user);
    // Returns 0 so the walk goes on and every matching row is printed with a running index.
    printf("%d  pid=%u\n", (*index)++, static_cast<unsigned>(pid));
    return 0;
}

int fail_with_error()
{
    // The write that failed went to a pipe with no reader, so no message is printed, but the
    // status is still 1.
    if (errno == EPIPE) return 1; // the reader went away: nothing to tell it
    // An errno of zero means the failure carried no system error, so the generic text is printed.
    fprintf(stderr, "%s\n", errno ? strerror(errno) : "Invalid command");
    return 1;
}

// form is 0 for plain text, 1 for abbreviated (-s) and 2 for JSON (-j), the last flag given
// winning; pid 0 means no -p was given.
struct settings {
    long instance = 0;
    long pid = 0;
    int form = 0;
    const char *file = nullptr;
    long watch = 0;
    bool dump = false;
    bool dry_run = false;
    uint32_t force = 0;
    int debug = 0;
};

int run(int argc, char **argv)
{
    static const option long_options[] = {
        {"instance", required_argument, nullptr, 'i'}, {"pid", required_argument, nullptr, 'p'},
        {"abbrev", no_argument, nullptr, 's'},         {"json", no_argument, nullptr, 'j'},
        {"file", required_argument, nullptr, 'c'},     {"watch", required_argument, nullptr, 'w'},
        {"dump", no_argument, nullptr, 'r'},           {"dry-run", no_argument, nullptr, 'n'},
        {"force", no_argument, nullptr, 'f'},          {"quiet", no_argument, nullptr, 'q'},
        {"debug", no_argument, nullptr, 'd'},          {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0},
    };
    settings s;
    bool quiet = false;
    // Resetting optind makes getopt_long start again from the first argument, in case options were
    // scanned earlier.
    optind = 1;
    // The leading "+" stops option parsing at the first non-option word, so the command words
    // reach ugw_parse_args as they were typed.
    for (int o; (o = getopt_long(argc, argv, "+i:p:sjc:w:rnfqdlh", long_options, nullptr)) != -1;) {
        switch (o) {
        case 'i':
            if (parse_number(optarg, "instance number", INT_MAX, &s.instance) < 0) return 1;
            break;
        case 'p':
            if (parse_number(optarg, "pid", INT_MAX, &s.pid) < 0) return 1;
            break;
        case 's':
            s.form = 1;
            break;
        case 'j':
            s.form = 2;
            break;
        case 'c':
            s.file = optarg;
            break;
        case 'w':
            if (parse_number(optarg, "watchdog seconds", INT_MAX, &s.watch) < 0) return 1;
            break;
        case 'r':
            s.dump = true;
            break;
        case 'n':
            s.dry_run = true;
            break;
        case 'f':
            s.force = 1;
            break;
        case 'q':
            quiet = true;
            break;
        case 'd':
            s.debug++;
            break;
        // Lists instances and exits at once, ignoring any later options; the status reflects only
        // whether stdout flushed, not whether the table could be read.
        case 'l': {
            int index = 0;
            ugw_find_instances(rundir_run, UGW_SOCKET_BASE, print_instance, &index);
            return fflush(stdout) == 0 ? 0 : 1;
        }
        case 'h':
            print_help();
            return 0;
        // getopt_long has already reported the unknown option or missing argument.
        default:
            return 1;
        }
    }
    // Quiet mode also turns debug output off, even when -d was given.
    if (quiet) {
        // Descriptor 2 stays taken, so no later socket lands on it and
        // receives error texts.
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            if (null_fd != STDERR_FILENO) close(null_fd);
        }
        s.debug = 0;
    }
    int words = argc - optind;
    // Without command words, a batch file or a dump there is nothing to do, so help is printed and
    // the status is 1.
    if (words == 0 && !s.file && !s.dump) {
        print_help();
        return 1;
    }
    // Instance lookup runs only when -p was not given, so -p overrides -i.
    if (s.pid == 0) {
        int left = static_cast<int>(s.instance);
        int found = ugw_find_instances(rundir_run, UGW_SOCKET_BASE, count_down, &left);
        // A dry run goes on without a gateway; then, or when the table cannot be read (found is
        // -1), the pid becomes 0.
        if (found < 1 && !s.dry_run) {
            fprintf(stderr, "Gateway instance #%d not found\n", static_cast<int>(s.instance));
            return 1;
        }
        s.pid = found > 0 ? found : 0;
    }
    // The path must fit sun_path; a snprintf result of at least the buffer size means it was
    // truncated and is refused as ENAMETOOLONG.
    char path[sizeof(sockaddr_un::sun_path)];
    if (snprintf(path, sizeof(path), "%s/%s.%u", rundir_run, UGW_SOCKET_BASE,
                 static_cast<unsigned>(s.pid)) >= static_cast<int>(sizeof(path))) {
        errno = ENAMETOOLONG;
        return fail_with_error();
    }
    // debug is clamped to 127 so that many -d flags cannot overflow the int8_t level.
    log_config.level = static_cast<int8_t>(s.debug > 127 ? 127 : s.debug);
    log_config.components = LOG_COMP_ALL;
    log_hook = log_default;

    // A dump wins over a batch file, and both win over any command words, which are then ignored.
    if (s.dump) return ugw_dump_config(path) < 0 ? fail_with_error() : 0;
    if (s.file) return ugw_batch(s.file, path, s.form, s.dry_run, s.force, s.debug) < 0 ? 1 : 0;

    ugw_command cmd;
    // errno is saved first because fprintf may change it.
    if (ugw_parse_args(words, argv + optind, &cmd) < 0) {
        int err = errno;
        fprintf(stderr, "Invalid command\n");
        if (err) fprintf(stderr, "%s\n", strerror(err));
        return 1;
    }
    // A dry run stops after a successful parse and never connects.
    if (s.dry_run) return 0;
    if (cmd.kind == UGW_KIND_LISTEN) {
        // The listener gets the pid and watchdog seconds; ETIMEDOUT on failure is taken as the
        // watchdog firing.
        if (ugw_listen(path, &cmd, s.form, static_cast<int>(s.pid), s.watch) == 0) return 0;
        if (errno != ETIMEDOUT) return fail_with_error();
        fprintf(stderr, "Operation timed out\n"); // the watchdog's own words
        return 1;
    }
    if (ugw_execute(path, &cmd, s.form, s.force) < 0) return fail_with_error();
    return 0;
}

} // namespace

// Reads a table in the /proc/net/unix layout and calls fn for each row whose path is the run
// directory, "/", the base, "." and a pid; returns -1 for a missing or unexpected header,
// otherwise 0 or the first nonzero value fn returns.
int ugw_find_instances_in(FILE *table, const char *run_dir, const char *base,
                          int (*fn)(int pid, void *user), void *user)
{
    char *line = nullptr;
    size_t cap = 0;
    if (getline(&line, &cap, table) < 0 || !header_matches(line)) {
        free(line);
        return -1;
    }
    // With run_dir "/run" and base "gw", only paths of the form "/run/gw.<digits>" count.
    std::string prefix = std::string(run_dir) + "/" + base + ".";
    int result = 0;
    // The walk stops at the first nonzero callback result, at the end of input or on a read error.
    while (result == 0 && getline(&line, &cap, table) > 0) {
        std::string_view path = path_of(line);
        // The path must be strictly longer than the prefix, so a bare "/run/gw." is skipped.
        if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) continue;
        // A suffix that is not only digits, such as "12.sock", gives -1 and the row is skipped;
        // nothing removes duplicates, so each row with the same path calls fn again.
        int pid = pid_of(path.substr(prefix.size()));
        if (pid > 0) result = fn(pid, user);
    }
    free(line);
    return result;
}

int ugw_find_instances(const char *run_dir, const char *base, int (*fn)(int pid, void *user),
                       void *user)
{
    // The "e" mode flag opens the table close-on-exec; an unreadable table gives -1 without
    // calling fn.
    FILE *table = fopen("/proc/net/unix", "re");
    if (!table) return -1;
    int r = ugw_find_instances_in(table, run_dir, base, fn, user);
    fclose(table);
    return r;
}

// A file name of "-" reads stdin, which is used as it is and never closed.
int ugw_batch(const char *file, const char *path, int form, bool dry_run, uint32_t force, int debug)
{
    bool is_stdin = strcmp(file, "-") == 0;
    const char *name = is_stdin ? "stdin" : file;
    FILE *in = is_stdin ? stdin : fopen(file, "re");
    if (!in) {
        fprintf(stderr, "Could not open %s: %s\n", file, strerror(errno));
        return -1;
    }
    batch_connection conn;
    // A dry run never connects and only parses each line.
    if (!dry_run) {
        conn.c = gwc_create(path, nullptr, nullptr, force);
        // The kind 0 command goes out right after connecting; if connecting or sending fails, no
        // line is read.
        if (!conn.c || run_kind(conn.c, 0) < 0) {
            fprintf(stderr, "%s\n", strerror(errno));
            if (!is_stdin) fclose(in);
            return -1;
        }
    }
    // A signal ends the batch after the command under way, which then commits.
    stop_requested = 0;
    // sa_flags stays zero, so without SA_RESTART a read blocked inside getline is interrupted by
    // the signal and the loop ends.
    struct sigaction sa {
    }, old_int{}, old_term{};
    sa.sa_handler = request_stop;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    int result = 0;
    char *line = nullptr;
    size_t cap = 0;
    size_t number = 0;
    ssize_t got;
    while (!stop_requested && (got = getline(&line, &cap, in)) >= 0) {
        // Every line is counted, blank and comment lines too, so error messages give the line's
        // place in the file.
        number++;
        char *words[WORDS_MAX];
        const char *text = trim(line);
        if (*text == '#' || *text == '\0') continue;
        // The echo uses this copy, made before ugw_split_words is given the buffer to write into.
        std::string copy = text;
        // got includes the newline, so a line is refused once it reaches 4097 bytes with its
        // newline.
        int n = static_cast<size_t>(got) > LINE_MAX_BYTES
                    ? -1
                    : ugw_split_words(const_cast<char *>(text), words, WORDS_MAX);
        // Zero words means the splitter found nothing to run, so the line is skipped silently.
        if (n == 0) continue;
        if (debug) {
            printf("%s%s\n", dry_run ? "check: " : "", copy.c_str());
            fflush(stdout); // the echo comes before what the command does
        }
        ugw_command cmd;
        // listen is refused in batch mode, and the first bad line ends the whole batch.
        if (n < 0 || ugw_parse_args(n, words, &cmd) < 0 || cmd.kind == UGW_KIND_LISTEN) {
            fprintf(stderr, "%s: %zu: Invalid command\n", name, number);
            result = -1;
            break;
        }
        if (dry_run) continue;
        if (ugw_execute_on(conn.c, &cmd, form, &ugw_renderers, &ugw_actions) < 0) {
            fprintf(stderr, "%s: %zu: %s\n", name, number, strerror(errno));
            result = -1;
            break;
        }
    }
    free(line);
    // A stop marks the batch failed even when every line read so far succeeded.
    if (stop_requested) result = -1; // the rest of the input did not run
    if (!is_stdin) fclose(in);
    // The kind 1 command is sent after the loop whether it ended by end of input, a failed line or
    // a signal.
    if (!dry_run && run_kind(conn.c, 1) < 0) {
        fprintf(stderr, "%s\n", strerror(errno));
        result = -1;
    }
    // The previous handlers come back only after the closing command, so a signal during it still
    // only sets the flag.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    return result;
}

// Brackets run between rundir_init and rundir_fini, so the run directory is set up before options
// or help use it.
int ugw_main(int argc, char **argv)
{
    rundir_init();
    signal(SIGPIPE, SIG_IGN); // a closed pipe is a write error, ended quietly
    int status = run(argc, argv);
    rundir_fini();
    return status;
}
