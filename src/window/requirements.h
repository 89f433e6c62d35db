#pragma once

// Whether this computer can run Tillgrove: four requirements (the operating system, the chip, free
// space for the data folder, and a connection to the platform's web site), and the window command
// "checks_run" that answers them and records the step "check" once all are met.
//
// The rules of both operating systems are plain functions of the facts; this build answers the Linux
// rows, where the first row judges the kernel release instead of a Windows build.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "window/app.h"

namespace tillgrove::window
{

struct Requirement
{
    std::string id; // "windows", "chip", "disk", "internet"
    std::string label;
    bool ok = false;
    std::string detail;

    bool operator==(Requirement const&) const = default;
};

// {"id", "label", "ok", "detail"} in this order.
[[nodiscard]] nlohmann::ordered_json requirement_record(Requirement const& r);

inline constexpr std::uint64_t RequiredGigabytes = 3;
inline constexpr char const* NoInternet = "Can't reach Tillgrove. Check your internet connection.";

// The oldest kernel this build supports: 5.3 is the first with pidfd_open, which the process runner
// uses to see a child end while programs it started still hold its output open.
inline constexpr unsigned MinKernelMajor = 5;
inline constexpr unsigned MinKernelMinor = 3;

// The facts the Windows rows are built from.
struct WindowsFacts
{
    std::uint32_t build = 0;         // 0 when it can't be read
    std::optional<std::string> arch; // PROCESSOR_ARCHITECTURE of the machine, none when missing
    std::uint64_t free_bytes = 0;    // available to the user at the data folder's drive root
    bool internet = false;
};

// The facts the Linux rows are built from.
struct LinuxFacts
{
    std::string kernel_release; // as uname gives it
    std::string machine;        // as uname gives it
    std::uint64_t free_bytes = 0;
    bool internet = false;
};

// A Windows build number text: an optional "+" then decimal digits only, fitting 32 bits; anything
// else, and the empty text, reads as 0.
[[nodiscard]] std::uint32_t parse_build_number(std::string_view text);

// The major and minor numbers that a kernel release starts with ("6.1.0-18-amd64" gives 6 and 1), or
// none when it doesn't start with "<digits>.<digits>".
struct KernelVersion
{
    unsigned major = 0;
    unsigned minor = 0;
};
[[nodiscard]] std::optional<KernelVersion> parse_kernel_release(std::string_view release);

// Whole gigabytes (2^30 bytes), rounded down.
[[nodiscard]] std::uint64_t free_gigabytes(std::uint64_t bytes);

// The four rows, in the order windows, chip, disk, internet.
[[nodiscard]] std::vector<Requirement> windows_requirements(WindowsFacts const& facts);
[[nodiscard]] std::vector<Requirement> linux_requirements(LinuxFacts const& facts);

// This computer's rows: the kernel release, the machine, then the space available at the data
// folder's nearest existing folder. Never fails.
[[nodiscard]] std::vector<Requirement> requirements(std::filesystem::path const& data_root, bool internet);

inline constexpr std::chrono::milliseconds ReachLimit{10'000};

// GET trim_api_suffix(api_base) + "/up", without credentials, with a new client whose limit runs
// until the status and headers have arrived; the body is never read. True only for a 2xx status.
[[nodiscard]] boost::asio::awaitable<bool> reach_platform(std::string api_base,
                                                          std::chrono::milliseconds limit = ReachLimit);

// The window command "checks_run": the four rows as an array; when all are met, adds "check" and
// saves state.json (also when the step was there), answering a failed save's text instead.
[[nodiscard]] boost::asio::awaitable<base::Result<nlohmann::ordered_json>> checks_run(App& app);

} // namespace tillgrove::window
