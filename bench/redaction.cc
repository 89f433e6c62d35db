// How the diagnostics' redaction costs grow with a log line's length, for lines that make a
// backtracking regular expression try every start anew: the scans of window/redaction against the five
// patterns run by ICU's regular-expression engine (as the archive once ran them), in one run; and for a
// line that is a stored value over and over, where every occurrence is hidden.
// Usage: bench_redaction [LARGEST_KIB]   (default 4096: the most a log's tail holds)

#include "window/redaction.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <time.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace
{

// The CPU time the work takes on this thread: a machine shared with other work stretches the wall
// time, not this.
double seconds_of(std::function<void()> const& work)
{
    auto now = []
    {
        timespec at{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
    };
    auto const start = now();
    work();
    return now() - start;
}

std::string by_regular_expressions(std::string const& text)
{
    static constexpr std::array<char const*, 5> Patterns{
        R"(eyJ[\w-]+\.[\w-]+\.[\w-]*)",
        R"(eyJ[A-Za-z0-9_=+/-]{20,})",
        R"(tgk_[\w-]+)",
        R"(sk-[\w-]+)",
        R"(\d+\|[A-Za-z0-9]{20,})",
    };
    auto current = icu::UnicodeString::fromUTF8(text);
    for (auto const* pattern : Patterns)
    {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(current, status));
        current = matcher->replaceAll(icu::UnicodeString::fromUTF8("[hidden]"), status);
    }
    std::string out;
    current.toUTF8String(out);
    return out;
}

std::string repeated(std::string const& piece, std::size_t bytes)
{
    std::string out;
    while (out.size() < bytes)
    {
        out += piece;
    }
    out.resize(bytes);
    return out + "\n";
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const largest = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096) << 10;
    // The regular expressions stop being measured once one line takes longer than this.
    constexpr double RegexBudget = 5.0;
    struct Shape
    {
        char const* name;
        std::string piece;
    };
    std::array const shapes{
        Shape{"digits", "7"},
        Shape{"eyJ repeated", "eyJ"},
        Shape{"log lines", "2026-12-16 14:31:26 engine: request GET /api/projects took 12 ms user=ana\n"},
        Shape{"stored value", "Qw3rtyUiop12"},
    };
    auto const forms = tillgrove::window::hidden_forms({"Qw3rtyUiop12", "0123456789abcdef0123456789abcdef"});
    auto const none = tillgrove::window::hidden_forms({});
    std::printf("%-14s %9s %12s %12s %14s %10s\n", "line", "KiB", "scans s", "scans MB/s", "with values s", "regex s");
    for (auto const& shape : shapes)
    {
        bool regex_on = true;
        for (std::size_t bytes = 8 << 10; bytes <= largest; bytes *= 2)
        {
            auto const text = repeated(shape.piece, bytes);
            auto const scans = seconds_of([&] { (void)tillgrove::window::redact(text, none); });
            auto const with_values = seconds_of([&] { (void)tillgrove::window::redact(text, forms); });
            double regex = -1;
            if (regex_on)
            {
                regex = seconds_of([&] { (void)by_regular_expressions(text); });
                regex_on = regex < RegexBudget;
            }
            std::printf("%-14s %9zu %12.4f %12.1f %14.4f ",
                        shape.name,
                        bytes >> 10,
                        scans,
                        static_cast<double>(bytes) / scans / 1e6,
                        with_values);
            if (regex >= 0)
            {
                std::printf("%10.3f\n", regex);
            }
            else
            {
                std::printf("%10s\n", "-");
            }
        }
    }
    return 0;
}
