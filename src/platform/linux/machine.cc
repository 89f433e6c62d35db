/*
 * Reads the machine's architecture name and kernel release from uname and its host name from
 * gethostname, giving an empty string when a call fails.
 */
#include "platform/machine.h"

#include <climits>

#include <sys/utsname.h>
#include <unistd.h>

namespace tillgrove::platform
{

std::string machine_hardware_name()
{
    struct utsname names = {};
    if (::uname(&names) != 0)
    {
        return {};
    }
    return names.machine;
}

std::string kernel_release()
{
    struct utsname names = {};
    if (::uname(&names) != 0)
    {
        return {};
    }
    return names.release;
}

std::string host_name()
{
    // The last byte is never passed to gethostname, so the name always ends with a zero byte.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
    {
        return {};
    }
    return name;
}

} // namespace tillgrove::platform
