#pragma once

#include <string>
#include <vector>

namespace tillgrove
{

// Runs the role the command line names (the executable's path first) and gives the exit code.
int run_role(std::vector<std::string> const& args);

} // namespace tillgrove
