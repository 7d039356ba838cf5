// The help against the parser: every form the help prints, with its
// alternatives, optional parts and placeholders expanded to sample values, is
// a sentence the parser accepts, and together the forms reach every command
// kind and every service setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "utility/ugw_main.h"
#include "utility/ugw_parse.h"

namespace
{

using words = std::vector<std::string>;

// What `ugw -h` prints on standard output.
std::string help_text()
{
    // mkstemp fills in the X's and opens the file; unlinking it at once leaves no file behind
    // while the descriptor stays usable.
    char path[] = "/tmp/ugw-help-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    // Flushing before the dup2 keeps output already buffered in stdout out of the capture; dup
    // saves the real stdout so it can be restored afterwards.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    char arg0[] = "ugw", arg1[] = "-h";
    char *argv[] = {arg0, arg1, nullptr};
    // Resetting optind to 0 makes getopt start over, so ugw_main parses argv from its first option
    // even after an earlier call.
    optind = 0;
    int status = ugw_main(2, argv);
    // A second flush gets the help into the file before stdout points back at the saved
    // descriptor.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(status, 0);
    std::string out;
    char buf[4096];
    ssize_t n;
    // After writing, the offset sits at the end of the file, so it is rewound before the text is
    // read back.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

// The help's lines by heading, each without its leading tab.
std::map<std::string, std::vector<std::string>> sections(const std::string &text)
{
    // Lines before any heading collect under the empty key; lines that neither start with a tab
    // nor end in ':' are dropped.
    std::map<std::string, std::vector<std::string>> out;
    std::string heading;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Without a final newline, end equals text.size(), so pos passes the size and the loop
        // stops.
        pos = end + 1;
        if (!line.empty() && line[0] == '\t')
            out[heading].push_back(line.substr(1));
        else if (!line.empty() && line.back() == ':')
            heading = line;
    }
    return out;
}

// Splits at c where it stands outside [] and <>.
std::vector<std::string> split_top(const std::string &s, char c)
{
    // Starting with one empty part means a string without c comes back whole, and adjacent
    // separators yield empty parts: "a  b" split at ' ' gives "a", "", "b".
    std::vector<std::string> parts(1);
    int square = 0, angle = 0;
    for (char ch : s) {
        if (ch == '[') square++;
        if (ch == ']') square--;
        if (ch == '<') angle++;
        if (ch == '>') angle--;
        // The depth counters keep nested separators: "[a|b]|c" split at '|' gives "[a|b]" and "c".
        if (ch == c && square == 0 && angle == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back() += ch;
    }
    return parts;
}

// Turns help forms into every concrete argument list they describe. `values` holds each <name>'s
// alternatives read from the Values: section. `settings` and `unsettings` hold the expanded
// Settings: and Unsettings: forms, and must be filled before any form containing <setting> or
// <unsetting> is expanded.
struct expander {
    std::map<std::string, std::vector<std::string>> values; // <proto>, <opt>, <what>
    std::vector<words> settings, unsettings;

    // A name with no sample fails the test and returns nothing, which empties every product it
    // joins, so that form expands to no sentences. Names read from the help's Values: section take
    // precedence over the fixed table.
    std::vector<std::string> samples(const std::string &name, const std::string &before) const
    {
        static const std::string hex64(64, 'a'), hex32(32, 'b');
        static const std::map<std::string, std::vector<std::string>> fixed = {
            {"host", {"ctl.example.net"}},
            {"ifname", {"eth0"}},
            {"name", {"radius1"}},
            {"text", {"example-text"}},
            {"ssid", {"guest"}},
            {"id", {"5"}},
            {"count", {"4"}},
            {"sec", {"60"}},
            {"size", {"1500"}},
            {"vni", {"100"}},
            {"num", {"3"}},
            {"entries", {"16"}},
            {"port", {"1812"}},
            {"uuid", {"0123abcd-0000-0000-0000-00000000beef"}},
            {"bssid", {"02:00:5e:10:00:01"}},
            {"ip|ip6", {"192.0.2.1", "2001:db8::1"}},
            {"addr", {"192.0.2.1", "[2001:db8::1]"}},
            {"hex", {hex64}},
            {"pmkid", {hex32}},
            {"rule", {"deny in ip from any to any"}},
        };
        // After the word "group" a MAC gets a multicast address (low bit of the first octet set);
        // anywhere else it gets a unicast one.
        if (name == "mac")
            return {before == "group" ? "01:00:5e:00:00:fb" : "02:00:5e:20:00:02"};
        if (name == "port|proto") {
            std::vector<std::string> v = {"1812"};
            for (const std::string &p : values.at("proto")) v.push_back(p);
            return v;
        }
        if (auto it = values.find(name); it != values.end()) return it->second;
        auto it = fixed.find(name);
        EXPECT_NE(it, fixed.end()) << "no sample for <" << name << ">";
        return it == fixed.end() ? std::vector<std::string>{} : it->second;
    }

    // One blank-free token: alternatives, or text, placeholders and attached
    // optional parts joined into one word.
    std::vector<std::string> word(const std::string &tok, const std::string &before) const
    {
        // Top-level alternatives expand one by one and are concatenated: "on|off" gives "on" and
        // "off".
        std::vector<std::string> alts = split_top(tok, '|');
        if (alts.size() > 1) {
            std::vector<std::string> out;
            for (const std::string &a : alts)
                for (const std::string &w : word(a, before)) out.push_back(w);
            return out;
        }
        // Otherwise the token is a product of its pieces: "vlan[<id>]" with id 5 gives "vlan" and
        // "vlan5".
        std::vector<std::string> out = {""};
        for (size_t i = 0; i < tok.size();) {
            std::vector<std::string> piece;
            if (tok[i] == '<') {
                size_t end = tok.find('>', i);
                piece = samples(tok.substr(i + 1, end - i - 1), before);
                i = end + 1;
            } else if (tok[i] == '[') {
                size_t end = tok.find(']', i);
                // The leading empty string is the choice where the optional part is left out.
                piece = {""};
                for (const std::string &w : word(tok.substr(i + 1, end - i - 1), before))
                    piece.push_back(w);
                i = end + 1;
            } else {
                size_t end = tok.find_first_of("<[", i);
                if (end == std::string::npos) end = tok.size();
                piece = {tok.substr(i, end - i)};
                i = end;
            }
            std::vector<std::string> joined;
            for (const std::string &a : out)
                for (const std::string &b : piece) joined.push_back(a + b);
            out = joined;
        }
        return out;
    }

    // A blank-separated form.
    std::vector<words> form(const std::string &text) const
    {
        std::vector<words> out = {{}};
        std::string before;
        for (const std::string &tok : split_top(text, ' ')) {
            if (tok.empty()) continue;
            std::vector<words> piece;
            // These placeholders stand for whole word sequences, taken from the settings or
            // unsettings already expanded.
            if (tok == "<setting>" || tok == "<unsetting>") {
                piece = tok == "<setting>" ? settings : unsettings;
            } else if (tok.front() == '[' && tok.back() == ']' &&
                       split_top(tok.substr(1, tok.size() - 2), ' ').size() +
                               split_top(tok.substr(1, tok.size() - 2), '|').size() > 2) {
                // An optional group of words, or of alternative word sequences.
                std::string inner = tok.substr(1, tok.size() - 2);
                // This branch is reached only when the inside has a blank or a top-level '|' (the
                // two split counts sum past 2); a single word such as "[<id>]" is handled by
                // word() instead. The empty sequence first makes the group omittable.
                piece = {{}};
                for (const std::string &alt : split_top(inner, '|'))
                    for (const words &w : form(alt)) piece.push_back(w);
            } else if (tok.front() == '[' && tok.size() > 5 &&
                       tok.compare(tok.size() - 4, 4, "...]") == 0) {
                // Repeats of the part inside: none, one and two.
                std::vector<std::string> one = word(tok.substr(1, tok.size() - 5), before);
                // The second repeat always reuses the first alternative: "[a|b...]" gives {}, {a},
                // {a,a}, {b}, {b,a}.
                piece = {{}};
                for (const std::string &a : one) {
                    piece.push_back({a});
                    piece.push_back({a, one.front()});
                }
            } else {
                // An empty word, such as an optional part left out, adds no argument at all rather
                // than an empty string.
                for (const std::string &w : word(tok, before))
                    piece.push_back(w.empty() ? words{} : words{w});
            }
            // The cross product multiplies counts: 3 sentences so far times 2 choices for this
            // token gives 6.
            std::vector<words> joined;
            for (const words &a : out)
                for (const words &b : piece) {
                    words w = a;
                    w.insert(w.end(), b.begin(), b.end());
                    joined.push_back(w);
                }
            out = joined;
            // The raw previous token is what samples() looks at for context, as with "group"
            // before <mac>.
            before = tok;
        }
        return out;
    }
};

// argv holds only the words that follow "ugw", with no program name first; its pointers stay valid
// only as long as w does.
int parse(const words &w, ugw_command *cmd)
{
    std::vector<char *> argv;
    for (const std::string &s : w) argv.push_back(const_cast<char *>(s.c_str()));
    return ugw_parse_args(int(argv.size()), argv.data(), cmd);
}

std::string joined(const words &w)
{
    std::string s;
    // Joins the words with spaces, for failure messages only.
    for (const std::string &x : w) s += (s.empty() ? "" : " ") + x;
    return s;
}

TEST(UgwHelp, EveryFormParsesAndTheFormsReachEveryKindAndSetting)
{
    auto sec = sections(help_text());
    for (const char *h : {"Display:", "Administration:", "Configuration:", "Logging:", "Listening:",
                          "Settings:", "Unsettings:", "Values:"})
        ASSERT_FALSE(sec[h].empty()) << h;

    expander x;
    // A Values: line such as "<x>  p|q" yields values["x"] = {"p", "q"}, taking the name from
    // between '<' and the first '>'.
    for (const std::string &line : sec["Values:"]) {
        size_t close = line.find('>');
        ASSERT_EQ(line[0], '<') << line;
        std::string rest = line.substr(line.find_first_not_of(' ', close + 1));
        x.values[line.substr(1, close - 1)] = split_top(rest, '|');
    }
    // A wrong leading text is only an EXPECT failure, so the rest of the line is still expanded.
    auto lead = [](const std::string &line, const std::string &head) {
        EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
        return line.substr(line.find_first_not_of(' ', head.size()));
    };
    // These two sections are expanded first because the command forms below splice them in.
    for (const std::string &line : sec["Settings:"])
        for (const words &w : x.form(lead(line, "<setting>"))) x.settings.push_back(w);
    for (const std::string &line : sec["Unsettings:"])
        for (const words &w : x.form(lead(line, "<unsetting>"))) x.unsettings.push_back(w);

    std::set<uint32_t> kinds, set_attrs, unset_attrs;
    size_t sentences = 0;
    for (const char *h : {"Display:", "Administration:", "Configuration:", "Logging:", "Listening:"})
        for (const std::string &line : sec[h]) {
            std::string form = lead(line, "ugw ");
            std::vector<words> all = x.form(form);
            ASSERT_FALSE(all.empty()) << form;
            for (const words &w : all) {
                ugw_command cmd;
                // Every expanded sentence must parse with status 0; the message shows both the
                // help form and the exact words that failed.
                ASSERT_EQ(parse(w, &cmd), 0) << "help shows \"" << form << "\" but \"ugw "
                                             << joined(w) << "\" does not parse";
                kinds.insert(cmd.kind);
                // Attributes reached with kind 58 and with kind 59 are tracked separately, and
                // each set must cover every attribute below.
                if (cmd.kind == 58) set_attrs.insert(cmd.conf.attr);
                if (cmd.kind == 59) unset_attrs.insert(cmd.conf.attr);
                sentences++;
            }
        }
    // This lower bound catches an expansion that silently shrinks, such as a placeholder that
    // loses its samples.
    EXPECT_GT(sentences, 300u);
    // Every kind from 0 to UGW_KINDS-1 must occur; the attribute loop below is inclusive of
    // UGW_ATTR_PSK_KEY.
    for (uint32_t k = 0; k < UGW_KINDS; k++)
        EXPECT_TRUE(kinds.count(k)) << "no form in the help for command kind " << k;
    for (uint32_t a = UGW_ATTR_DEVICE; a <= UGW_ATTR_PSK_KEY; a++) {
        EXPECT_TRUE(set_attrs.count(a)) << "no <setting> for attribute " << a;
        EXPECT_TRUE(unset_attrs.count(a)) << "no <unsetting> for attribute " << a;
    }
}

} // namespace
