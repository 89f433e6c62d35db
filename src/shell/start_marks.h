#pragma once

// Test builds only (the --report-start switch): the times from the process's exec to the steps of the
// window's start, up to the page's first contentful paint, which a script of its own reports through
// a message handler of its own. The whole line goes to standard output once the page has painted, for
// the window-start benchmark, and one more line each time a page built to show the window again has
// painted. Release builds have none of it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tillgrove::shell
{

inline constexpr char const* ReportStartSwitch = "--report-start";
inline constexpr char const* FirstPaintHandler = "tillgroveFirstPaint";
// Printed, with the ms from the show request, when a page built to show the window again has painted.
inline constexpr char const* PaintedAgainReport = "painted again ms after the show request:";

// Posts the page's first contentful paint (Unix time in ms) to the handler, once.
inline constexpr char const* FirstPaintScript = R"JS((function () {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tillgroveFirstPaint;
  if (!handler || typeof PerformanceObserver !== 'function') {
    return;
  }
  new PerformanceObserver((list, observer) => {
    const paint = list.getEntriesByName('first-contentful-paint')[0];
    if (paint) {
      observer.disconnect();
      handler.postMessage(performance.timeOrigin + paint.startTime);
    }
  }).observe({ type: 'paint', buffered: true });
})();)JS";

// Milliseconds from this process's exec to the Unix time `unix_ms`, or to now without one. The exec
// is known to the kernel's clock tick (10 ms), so the figures are up to a tick too large.
double ms_since_exec(double unix_ms = -1);

class StartMarks
{
  public:
    // Notes `name` at the time since exec (now, or `unix_ms`); a name already noted keeps its first time.
    void mark(std::string_view name, double unix_ms = -1);
    // "start-up ms after exec: module 40, display 95, ...", the marks in the order noted.
    [[nodiscard]] std::string line() const;

  private:
    std::vector<std::pair<std::string, double>> marks_;
};

} // namespace tillgrove::shell
