#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/system.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

TEST(System, EachSystemsFormsOfNames)
{
    struct Row
    {
        char const* name;
        bool windows;
        char separator;
        char const* node;
        char const* os;
        char const* manifest_key;
    };
    auto const rows = std::array{
        Row{"windows", true, ';', "node.exe", "windows", "windows-x64"},
        Row{"linux", false, ':', "node", "linux", "linux-x64"},
    };
    for (auto const& row : rows)
    {
        auto const& forms = forms_for(row.windows);
        EXPECT_EQ(forms.windows, row.windows) << row.name;
        EXPECT_EQ(forms.path_list_separator, row.separator) << row.name;
        EXPECT_EQ(forms.program_file("node"), row.node) << row.name;
        EXPECT_EQ(forms.os, row.os) << row.name;
        EXPECT_EQ(forms.manifest_key, row.manifest_key) << row.name;
    }
    // This build runs on Linux and must never claim the Windows forms.
    EXPECT_EQ(&system_forms(), &LinuxForms);
}

TEST(System, ComputerNamesPutCOMPUTERNAMEBeforeTheHostName)
{
    std::vector<std::string> host;
    if (auto const name = host_name(); !name.empty())
    {
        host.push_back(name);
    }
    {
        test::ScopedEnv env("COMPUTERNAME", "Büro");
        auto expected = host;
        expected.insert(expected.begin(), "Büro");
        EXPECT_EQ(computer_names(), expected) << "set";
    }
    {
        test::ScopedEnv env("COMPUTERNAME", "");
        EXPECT_EQ(computer_names(), host) << "set but empty";
    }
    {
        test::ScopedEnv env("COMPUTERNAME", std::nullopt);
        EXPECT_EQ(computer_names(), host) << "not set";
    }
}

} // namespace
} // namespace tillgrove::platform
