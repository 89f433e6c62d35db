// A program that restarts itself the way the window application does. Started with a folder: it
// writes "ready" there, waits for "go", then restarts with the extra argument "restarted". Started
// again as itself (the file it first ran from), it says so in "ran".
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/program_versions.h"

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    if (argc < 2)
    {
        return 2;
    }
    fs::path const folder = argv[1];
    if (argc > 2 && std::string(argv[2]) == "restarted")
    {
        std::ofstream(folder / "ran") << "the version it was started from";
        return 0;
    }
    std::ofstream(folder / "ready") << "ready";
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(folder / "go") && std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto const failed = tillgrove::platform::restart_program({argv[0], argv[1], "restarted"});
    std::ofstream(folder / "ran") << "no restart: " << failed.message;
    return 1;
}
