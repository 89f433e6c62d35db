#include "platform/system.h"

#include <cstdlib>

#include <malloc.h>

#include "platform/machine.h"

namespace tillgrove::platform
{

SystemForms const& system_forms()
{
    return LinuxForms;
}

std::optional<std::string> environment_variable(char const* name)
{
    // Linux hands the environment over as bytes; callers check them for UTF-8 where they need text.
    char const* value = std::getenv(name);
    if (value == nullptr)
    {
        return std::nullopt;
    }
    return std::string(value);
}

std::vector<std::string> computer_names()
{
    std::vector<std::string> names;
    if (auto given = environment_variable("COMPUTERNAME"); given && !given->empty())
    {
        names.push_back(std::move(*given));
    }
    if (auto host = host_name(); !host.empty())
    {
        names.push_back(std::move(host));
    }
    return names;
}

void give_back_free_memory()
{
    // Free memory inside the heaps, not only at their tops, of every thread's arena.
    (void)::malloc_trim(0);
}

} // namespace tillgrove::platform
