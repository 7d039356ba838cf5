// Log lines of the code under test, byte for byte, gathered while a
// captured_log lives (one at a time).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"

struct captured_log {
    static inline std::vector<std::string> *lines = nullptr;

    static void hook(int, const char *, unsigned, const char *fmt, ...)
    {
        char line[4096];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        if (lines && n >= 0)
            lines->emplace_back(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                             : sizeof line - 1);
    }

    std::vector<std::string> got;
    log_hook_fn saved_hook = log_hook;
    log_cfg saved = log_config;

    explicit captured_log(int level = ULOG_DUMP)
    {
        log_close(); // a fresh start: no budget of earlier lines spent
        lines = &got;
        log_hook = hook;
        log_config.components = LOG_COMP_ALL;
        log_config.level = static_cast<int8_t>(level);
    }
    ~captured_log()
    {
        lines = nullptr;
        log_hook = saved_hook;
        log_config = saved;
    }
    captured_log(const captured_log &) = delete;
    captured_log &operator=(const captured_log &) = delete;

    // Lines holding text.
    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &l : got)
            n += l.find(text) != std::string::npos;
        return n;
    }
    // The first line holding a byte below 0x20 or DEL, or null.
    const std::string *raw_control() const
    {
        for (const std::string &l : got)
            for (unsigned char c : l)
                if (c < 0x20 || c == 0x7f)
                    return &l;
        return nullptr;
    }
    std::string all() const
    {
        std::string s;
        for (const std::string &l : got)
            s += l + "\n";
        return s;
    }
};
