#pragma once

// The seam between the window shell and the window commands: the shell hands every page call that is
// not one of its own plugin calls to a Dispatcher, and answers the page with what comes back.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tillgrove::core
{

// One answer to a window command: `ok` with the answer as compact JSON text ("null" when there is no
// value), or not `ok` with the error's text, shown to the user as it is.
struct CommandAnswer
{
    bool ok = false;
    std::string text;
};

using CommandReply = std::function<void(CommandAnswer)>;

class Dispatcher
{
  public:
    virtual ~Dispatcher() = default;

    // Runs the command `name` with `args` (a JSON object, or null when the page sent none). Calls
    // `reply` exactly once, on any thread, possibly before it returns; a command that fails or throws
    // still answers. Returns false without calling `reply` when no command has that name. Thread-safe.
    virtual bool dispatch(std::string const& name, nlohmann::json args, CommandReply reply) = 0;
};

} // namespace tillgrove::core
