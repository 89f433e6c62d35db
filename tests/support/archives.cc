#include "support/archives.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tillgrove::test
{

std::filesystem::path make_archive(std::filesystem::path const& output, nlohmann::json const& spec)
{
    auto const spec_file = std::filesystem::path(output).concat(".json");
    {
        std::ofstream out(spec_file, std::ios::binary | std::ios::trunc);
        out << spec.dump();
    }
    platform::ProcessSpec run;
    run.program = "/usr/bin/python3";
    run.args = {std::string(TG_SOURCE_DIR) + "/tests/fakes/make_archive.py", spec_file.string(), output.string()};
    auto made = platform::run_captured(run);
    std::error_code ec;
    std::filesystem::remove(spec_file, ec);
    if (!made || made->status.exit_code() != 0)
    {
        ADD_FAILURE() << "make_archive.py failed: " << (made ? made->err : made.error().message);
    }
    return output;
}

} // namespace tillgrove::test
