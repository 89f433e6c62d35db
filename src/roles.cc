#include "roles.h"

#include <cstdio>
#include <string_view>

#include "core/data_dir.h"
#include "gate/gate.h"

namespace tillgrove
{

namespace
{

int run_service(std::string const& name)
{
    std::fprintf(stderr, "Unknown service: %s\n", name.c_str());
    return 2;
}

int run_window()
{
    std::fputs("usage: tillgrove run (supervisor|gate|engine|connector) [DATA]\n"
               "       tillgrove uninstall\n"
               "The setup window is not part of this build.\n",
               stderr);
    return 2;
}

} // namespace

int run_role(std::vector<std::string> const& args)
{
    if (args.size() > 1 && args[1] == "run")
    {
        if (args.size() > 2 && args[2] == "gate")
        {
            gate::run_gate(args.size() > 3 ? core::DataDir{args[3]} : core::data_dir());
        }
        return run_service(args.size() > 2 ? args[2] : std::string());
    }
    return run_window();
}

} // namespace tillgrove
