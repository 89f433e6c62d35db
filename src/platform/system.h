#pragma once

// What differs between the systems this program is built for, as plain data so that both systems'
// forms stay testable on either, and the facts of the system it runs on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tillgrove::platform
{

struct SystemForms
{
    bool windows;                    // parts that exist only on Windows (Git for Windows and its bash)
    char path_list_separator;        // between the folders of PATH
    std::string_view program_suffix; // ends a program's file name
    std::string_view os;             // the system's name in the maker's service bodies and to the page
    std::string_view manifest_key;   // the parts manifest entry for this system

    // A program's file name from its name: "node" is "node.exe" on Windows.
    [[nodiscard]] std::string program_file(std::string_view name) const
    {
        return std::string(name).append(program_suffix);
    }
};

inline constexpr SystemForms WindowsForms{true, ';', ".exe", "windows", "windows-x64"};
inline constexpr SystemForms LinuxForms{false, ':', "", "linux", "linux-x64"};

// The forms of the system this program was built for.
[[nodiscard]] SystemForms const& system_forms();

// The Windows forms when `windows`, else the Linux ones: for a data folder that says which it uses.
[[nodiscard]] constexpr SystemForms const& forms_for(bool windows)
{
    return windows ? WindowsForms : LinuxForms;
}

// The environment variable's value as the bytes the process was given, or none when it is not set.
[[nodiscard]] std::optional<std::string> environment_variable(char const* name);

// The names this computer goes by, most particular first, none empty: COMPUTERNAME when it is set,
// then the host name.
[[nodiscard]] std::vector<std::string> computer_names();

// Hands the memory the allocator holds free back to the system, so that a burst's memory does not stay
// resident once it has ended. Takes a while with a large heap: for after a burst, not for every request.
void give_back_free_memory();

} // namespace tillgrove::platform
