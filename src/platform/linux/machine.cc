#include "platform/machine.h"

#include <sys/utsname.h>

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

} // namespace tillgrove::platform
