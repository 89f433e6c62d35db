#pragma once

// The shell's own plugin calls (events, dialogs, opener) read into what the shell is to do, and the
// page's event listeners. Plain C++: the GTK module only carries out what these decide.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tillgrove::shell
{

// JSON text of an answer that may carry paths or system texts: invalid UTF-8 is replaced instead of
// throwing. Keys keep the order they were given in.
[[nodiscard]] std::string dump(nlohmann::ordered_json const& value);

// A message dialog: its texts, its kind ("info", "warning", "error") and its button labels, the
// accepting one first. Closing it answers the last label.
struct MessageDialog
{
    std::string title;
    std::string message;
    std::string kind;
    std::vector<std::string> buttons;
};

// Reads the page's {message, title, kind, buttons}. Buttons are "Ok", "OkCancel", "YesNo",
// "YesNoCancel", {"OkCustom": ok}, {"OkCancelCustom": [ok, cancel]} or
// {"YesNoCancelCustom": [yes, no, cancel]}; none means "Ok".
[[nodiscard]] base::Result<MessageDialog> parse_message_dialog(nlohmann::json const& args);

// The calls the shell serves, each with what it needs.
namespace plugin
{
// Adds a listener of `event`; the page's callback id is `handler`.
struct Listen
{
    std::string event;
    nlohmann::json handler;
};
struct Unlisten
{
    std::uint64_t id;
};
// Sends `event` to the page's listeners; `payload` is JSON text.
struct Emit
{
    std::string event;
    std::string payload;
};
struct ShowMessage
{
    MessageDialog dialog;
};
// The open dialog with the page's options (an object).
struct PickPath
{
    nlohmann::json options;
};
// A URL the opener's scope allows.
struct OpenUrl
{
    std::string url;
};
struct RevealItem
{
    std::string path;
};
} // namespace plugin

using PluginCall = std::variant<plugin::Listen,
                                plugin::Unlisten,
                                plugin::Emit,
                                plugin::ShowMessage,
                                plugin::PickPath,
                                plugin::OpenUrl,
                                plugin::RevealItem>;

// Reads the granted `plugin:` command `cmd` and its arguments into the call to make. The error's
// message is the page's answer: a missing or mistyped key ("command <cmd> missing required key <key>"),
// a dialog it can't show, a URL outside the opener's scope, or "Command <cmd> not found" for a name
// this shell serves nothing under.
[[nodiscard]] base::Result<PluginCall> read_plugin_call(std::string const& cmd, nlohmann::json const& args);

// The page's event listeners, and the events sent before the page listened to anything: those are held
// (the newest 32) for the first listener of their name, oldest first; later events reach only the
// listeners there are. Each delivery is the script that runs one listener's callback. Not thread-safe.
class PageEvents
{
  public:
    // Adds a listener; gives its id and the deliveries of the held events it takes.
    [[nodiscard]] std::pair<std::uint64_t, std::vector<std::string>> listen(std::string event, nlohmann::json handler);
    void unlisten(std::uint64_t id);
    // The deliveries of event `name` with `payload` (JSON text); none when it is held or nobody listens.
    [[nodiscard]] std::vector<std::string> deliver(std::string const& name, std::string const& payload);
    // A new document: its listeners are gone, and events are held again until it listens.
    void forget_listeners();
    // The page gone: its listeners and the held events go.
    void clear();

  private:
    // The check flags the implicit moves, though nlohmann::json's own are noexcept.
    struct Listener // NOLINT(bugprone-exception-escape)
    {
        std::string event;
        nlohmann::json handler;
    };
    static std::string
    script(std::uint64_t id, Listener const& listener, std::string const& name, std::string const& payload);

    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_id_ = 1;
    // (name, payload text), oldest first.
    std::vector<std::pair<std::string, std::string>> held_;
    bool listening_ = false;
};

} // namespace tillgrove::shell
