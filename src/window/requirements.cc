/*
 * Builds the requirement rows of the check step. requirements gathers this machine's kernel
 * release, machine name, free bytes at the data root and the platform's reachability, and turns
 * them into rows through linux_requirements. windows_requirements builds the same four rows from
 * WindowsFacts, but requirements never calls it. checks_run records the "check" step only when
 * every row is met, then answers the rows as a JSON array.
 */
#include "window/requirements.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/async.h"
#include "core/http_client.h"
#include "core/maker_api.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

// 2^30 bytes, so gigabytes here are binary ones.
constexpr std::uint64_t Gigabyte = std::uint64_t{1} << 30;

// The test uses the truncated whole count, so free space just under the next whole gigabyte counts
// as the lower one.
Requirement disk_row(std::uint64_t free_bytes)
{
    auto const gb = std::to_string(free_gigabytes(free_bytes));
    bool const ok = free_gigabytes(free_bytes) >= RequiredGigabytes;
    return {"disk",
            "3 GB free",
            ok,
            ok ? gb + " GB free"
               : "Only " + gb + " GB free. Free up at least " + std::to_string(RequiredGigabytes) + " GB."};
}

Requirement internet_row(bool internet)
{
    return {"internet", "Internet", internet, internet ? "Connected" : NoInternet};
}

// Digits only, fitting `out`.
template <class T> bool parse_digits(std::string_view text, T& out)
{
    if (text.empty())
    {
        return false;
    }
    auto const* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end;
}

} // namespace

nlohmann::ordered_json requirement_record(Requirement const& r)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = r.id;
    out["label"] = r.label;
    out["ok"] = r.ok;
    out["detail"] = r.detail;
    return out;
}

// Examples: "+123" gives 123, "12a" and "-5" give 0, "" gives 0, and a number above 4294967295
// overflows to 0.
std::uint32_t parse_build_number(std::string_view text)
{
    if (text.starts_with('+'))
    {
        text.remove_prefix(1);
    }
    // from_chars would take a "-"; digits only are checked first.
    if (text.find_first_not_of("0123456789") != std::string_view::npos)
    {
        return 0;
    }
    std::uint32_t build = 0;
    return parse_digits(text, build) ? build : 0;
}

// Example: "6.8.0-45-generic" gives major 6 and minor 8, because the minor takes only the digits
// after the first dot. "6" has no dot and "6.x" has no minor digits, so both give nullopt.
std::optional<KernelVersion> parse_kernel_release(std::string_view release)
{
    auto const first_dot = release.find('.');
    if (first_dot == std::string_view::npos)
    {
        return std::nullopt;
    }
    auto const rest = release.substr(first_dot + 1);
    auto const minor_end = rest.find_first_not_of("0123456789");
    auto const major_text = release.substr(0, first_dot);
    auto const minor_text = rest.substr(0, minor_end);
    KernelVersion v;
    if (major_text.find_first_not_of("0123456789") != std::string_view::npos || !parse_digits(major_text, v.major) ||
        !parse_digits(minor_text, v.minor))
    {
        return std::nullopt;
    }
    return v;
}

std::uint64_t free_gigabytes(std::uint64_t bytes)
{
    return bytes / Gigabyte;
}

std::vector<Requirement> windows_requirements(WindowsFacts const& facts)
{
    auto const build = std::to_string(facts.build);
    // Build 17762 fails and 17763 passes.
    bool const os_ok = facts.build > 17762;
    // A missing architecture fails, as does any spelling other than these three.
    bool const chip_ok = facts.arch && (*facts.arch == "AMD64" || *facts.arch == "x64" || *facts.arch == "x86_64");
    return {
        {"windows",
         "Windows 10 or 11",
         os_ok,
         os_ok ? "Windows build " + build
               : "This PC has Windows build " + build + ". Tillgrove needs Windows 10 version 1809 or newer."},
        {"chip", "64-bit Intel or AMD chip", chip_ok, chip_ok ? "64-bit" : "Windows on ARM is not supported yet."},
        disk_row(facts.free_bytes),
        internet_row(facts.internet),
    };
}

std::vector<Requirement> linux_requirements(LinuxFacts const& facts)
{
    auto const minimum = std::to_string(MinKernelMajor) + "." + std::to_string(MinKernelMinor);
    auto const version = parse_kernel_release(facts.kernel_release);
    // A major above MinKernelMajor passes whatever its minor; a release that does not parse fails.
    bool const os_ok = version && (version->major > MinKernelMajor ||
                                   (version->major == MinKernelMajor && version->minor >= MinKernelMinor));
    std::string os_detail;
    if (os_ok)
    {
        os_detail = "Linux kernel " + facts.kernel_release;
    }
    else if (facts.kernel_release.empty())
    {
        os_detail = "This computer's kernel version can't be read. Tillgrove needs Linux " + minimum + " or newer.";
    }
    else
    {
        os_detail = "This computer has Linux kernel " + facts.kernel_release + ". Tillgrove needs Linux " + minimum +
                    " or newer.";
    }
    bool const chip_ok = facts.machine == "x86_64";
    return {
        {"windows", "Linux " + minimum + " or newer", os_ok, os_detail},
        {"chip",
         "64-bit Intel or AMD chip",
         chip_ok,
         chip_ok ? "64-bit" : "Chips other than 64-bit Intel or AMD are not supported yet."},
        disk_row(facts.free_bytes),
        internet_row(facts.internet),
    };
}

// Builds only the Linux rows.
std::vector<Requirement> requirements(std::filesystem::path const& data_root, bool internet)
{
    LinuxFacts facts;
    facts.kernel_release = platform::kernel_release();
    facts.machine = platform::machine_hardware_name();
    facts.free_bytes = platform::available_bytes(data_root);
    facts.internet = internet;
    return linux_requirements(facts);
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<bool> reach_platform(std::string api_base, std::chrono::milliseconds limit)
{
    auto http = core::make_http_client(core::HttpClientOptions{limit});
    if (!http)
    {
        co_return false;
    }
    core::HttpRequest request;
    request.url = core::trim_api_suffix(api_base) + "/up";
    request.status_only = true;
    auto answer = co_await (*http)->send(std::move(request));
    co_return answer && answer->status >= 200 && answer->status <= 299;
}

net::awaitable<base::Result<nlohmann::ordered_json>> checks_run(App& app)
{
    // Called with the default limit.
    auto const internet = co_await reach_platform(core::api_base());
    auto const rows = requirements(app.data.root, internet);
    bool const all_met = std::all_of(rows.begin(), rows.end(), [](Requirement const& r) { return r.ok; });
    // Rows that fail leave the state untouched. A save error is answered in place of the rows.
    if (all_met)
    {
        auto saved = co_await mutate_state(app, [](core::State& state) { core::add_step(state, "check"); });
        if (!saved)
        {
            co_return tl::unexpected(saved.error());
        }
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (auto const& row : rows)
    {
        answer.push_back(requirement_record(row));
    }
    co_return answer;
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
