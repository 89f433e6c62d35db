// Chooses the role from the command line; every role ends the process itself.
#include <cstdio>
#include <string>
#include <vector>

#include "roles.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    return tillgrove::run_role(args);
}
