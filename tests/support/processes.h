#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tillgrove::test
{

// True while the process exists and has not ended (a zombie counts as ended).
bool process_alive(int pid);

// The highest resident size the process has had, in KiB, from /proc; 0 when it can't be read.
long peak_resident_kib(int pid);

// False in a ThreadSanitizer build: its allocator adds shadow memory to every program and never gives
// freed memory back to the system, so bounds on a program's resident size say nothing there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool ResidentBoundsHold = false;
#else
inline constexpr bool ResidentBoundsHold = true;
#endif

// Polls the condition every 20 ms until it holds or the time is up; gives its last value.
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit);

// The whitespace-separated numbers in a text file (missing file: none).
std::vector<int> read_pids(std::filesystem::path const& file);

// Runs a shell command line and gives what it wrote to standard output.
std::string shell(std::string const& command);

// Writes an executable shell script.
void write_script(std::filesystem::path const& path, std::string const& body);

// While it lives, this process adopts what its children leave behind (it is their subreaper), so a
// detached start, which reports back only once its program runs, shows up here as a child at once:
// a test then tells that nothing was started without waiting for something not to happen. The
// process must have no other children. Reaps the adopted ones when it ends, waiting up to 5 s.
class AdoptedStarts
{
  public:
    AdoptedStarts();
    ~AdoptedStarts();
    AdoptedStarts(AdoptedStarts const&) = delete;
    AdoptedStarts& operator=(AdoptedStarts const&) = delete;
    AdoptedStarts(AdoptedStarts&&) = delete;
    AdoptedStarts& operator=(AdoptedStarts&&) = delete;

    // True when a process has been started (and adopted) since this object was made, ended or not.
    [[nodiscard]] bool any() const;
};

} // namespace tillgrove::test
