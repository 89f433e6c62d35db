#pragma once

// Test builds only (the --report-start switch): the times from the process's exec to the steps of the
// window's start, up to the page's first contentful paint (which the page reports to the shell, see
// PaintedScript) and the window's map. The whole line goes to standard output once both have come, for
// the window-start benchmark; each time a page is built to show the window again, one more line once
// it has painted and one once the window has mapped with it. Release builds have none of it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillgrove::shell
{

inline constexpr char const* ReportStartSwitch = "--report-start";
// Printed, with the ms from the show request, when a page built to show the window again has painted.
inline constexpr char const* PaintedAgainReport = "painted again ms after the show request:";
// Printed, with the ms from the show request, when the window has mapped with that page in it.
inline constexpr char const* ShownAgainReport = "shown again ms after the show request:";

// Milliseconds from this process's exec to the Unix time `unix_ms`, or to now without one. The exec
// is known to the kernel's clock tick (10 ms), so the figures are up to a tick too large.
double ms_since_exec(double unix_ms = -1);

class StartMarks
{
  public:
    // Notes `name` at the time since exec (now, or `unix_ms`); a name already noted keeps its first time.
    void mark(std::string_view name, double unix_ms = -1);
    [[nodiscard]] bool noted(std::string_view name) const;
    // "start-up ms after exec: module 40, display 95, ...", the marks in the order noted.
    [[nodiscard]] std::string line() const;

  private:
    std::vector<std::pair<std::string, double>> marks_;
};

} // namespace tillgrove::shell
