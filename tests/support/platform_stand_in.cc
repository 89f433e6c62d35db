#include "support/platform_stand_in.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tillgrove::test
{

std::string platform_stand_in_program()
{
    return std::string(TG_SOURCE_DIR) + "/tests/fakes/platform_service.py";
}

PlatformStandIn::PlatformStandIn(nlohmann::json const& script, std::uint16_t port, Scheme scheme)
    : scheme_(scheme)
{
    // The script must exist before the child starts, since its command line names the file.
    set_script(script);
    ChildProcess::Options options;
    options.argv = {"python3",
                    platform_stand_in_program(),
                    "--script",
                    files_.path("script.json").string(),
                    "--record",
                    files_.path("record.jsonl").string(),
                    "--port",
                    std::to_string(port)};
    if (scheme == Scheme::Https)
    {
        // For Https the sandbox folder itself is passed to --tls.
        options.argv.insert(options.argv.end(), {"--tls", files_.path("").string()});
    }
    options.pipe_stdout = true;
    auto child = ChildProcess::start(options);
    if (!child)
    {
        ADD_FAILURE() << child.error().message;
        return;
    }
    process_ = std::move(*child);
    // A generous wait: on a loaded machine Python alone can take many seconds to start.
    auto line = process_.read_line(std::chrono::seconds(90));
    if (!line)
    {
        ADD_FAILURE() << "the stand-in platform service did not start";
        return;
    }
    // Port 0 is passed on to the child, so the line it prints is the port it actually bound. On
    // either failure above, port_ stays 0.
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

std::string PlatformStandIn::origin() const
{
    return (scheme_ == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void PlatformStandIn::set_script(nlohmann::json const& script)
{
    // Written beside it and renamed over it, so the stand-in never reads half a file.
    auto tmp = files_.path("script.json.tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << script.dump();
    }
    // A rename on the same filesystem replaces the old file in one step.
    std::filesystem::rename(tmp, files_.path("script.json"));
}

std::vector<nlohmann::json> PlatformStandIn::requests() const
{
    std::vector<nlohmann::json> out;
    std::ifstream in(files_.path("record.jsonl"), std::ios::binary);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty())
        {
            // A line that is not valid JSON makes parse throw.
            out.push_back(nlohmann::json::parse(line));
        }
    }
    return out;
}

std::vector<nlohmann::json> PlatformStandIn::requests_to(std::string_view path_end) const
{
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
    {
        // This is a suffix match, so "/SHASUMS256.txt" matches every recorded path that ends that
        // way.
        if (r["path"].get<std::string>().ends_with(path_end))
        {
            out.push_back(std::move(r));
        }
    }
    return out;
}

} // namespace tillgrove::test
