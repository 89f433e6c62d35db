#pragma once

// What the window process gives back to the system once its page is released. The libraries that
// only a page runs (WebKit, JavaScriptCore, the software renderer and its compiler, the speech
// voices) keep the pages of their code and read-only data resident after the page is gone; they are
// handed back, and read again from their files when the next page is built.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tillgrove::shell
{

struct MappedRange
{
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    friend bool operator==(MappedRange const&, MappedRange const&) = default;
};

// The range of one line of /proc/self/maps when it maps a page-only library's file without write
// access (its code and read-only data); nothing for any other line (writable data, the heap, our own
// program, the libraries the tray and the back end run).
[[nodiscard]] std::optional<MappedRange> page_only_range(std::string_view maps_line);

// Whether the /proc/PID/stat line `stat_line` is that of one of WebKit's processes (its web or network
// process) whose parent is `parent`.
[[nodiscard]] bool is_page_process(std::string_view stat_line, long parent);

// Whether one of WebKit's processes started by this process still runs. Pages it maps too can't be
// handed back while it does.
[[nodiscard]] bool page_processes_running();

// Hands the heap's free memory and every page-only range back to the system. Errors are ignored:
// what cannot be given back stays resident, as before. Linux only; any thread.
void return_page_memory();

} // namespace tillgrove::shell
