#pragma once

// The window commands: the table that maps each of the thirty-three command names to its body, the strict
// binding of the page's arguments, and the dispatcher the window shell hands every page call to.
//
// A command's body lives in src/window/ (one file per concern) as a coroutine taking `App&` and then
// its arguments in the table's order, returning `boost::asio::awaitable<base::Result<T>>` where T is
// `Answer` (an ordered_json, for records whose keys must keep their order), `nlohmann::json` or void
// (answers null). Its row in command_table() (commands.cc) reads
//     command("name", &body, text("key"), boolean("flag")),
// one argument reader per argument, in the order the page's arguments are listed. The binding refuses
// a missing or mistyped argument before the body runs; extra keys are ignored.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/dispatcher.h"
#include "core/json.h"
#include "window/app.h"

namespace tillgrove::window
{

// A command's answer. Ordered, so records keep their keys in the order they are declared.
using Answer = nlohmann::ordered_json;
using CommandResult = base::Result<Answer>;
using CommandHandler = std::function<boost::asio::awaitable<CommandResult>(App&, nlohmann::json const& args)>;

struct CommandRow
{
    std::string_view name;
    CommandHandler run;
};

// The answer of a call whose task ended without answering (the runtime shut down under it).
inline constexpr char const* CommandAbandoned = "The command was stopped before it finished.";

// The refusals of the argument binding.
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// Argument readers: `text` takes a JSON string only, `boolean` JSON true or false only.
template <class T> struct Argument
{
    using type = T;
    std::string_view key;
};
constexpr Argument<std::string> text(std::string_view key)
{
    return {key};
}
constexpr Argument<bool> boolean(std::string_view key)
{
    return {key};
}

namespace detail
{

template <class T>
[[nodiscard]] base::Result<T> read_argument(std::string_view command, nlohmann::json const& args, Argument<T> arg)
{
    auto const* value = args.is_object() ? &args : nullptr;
    auto it = value != nullptr ? value->find(arg.key) : nlohmann::json::const_iterator();
    if (value == nullptr || it == value->end())
    {
        return base::fail(base::ErrorCode::Invalid, missing_key_text(command, arg.key));
    }
    T out{};
    if (auto r = core::decode_value(*it, out); !r)
    {
        return base::fail(base::ErrorCode::Invalid, invalid_args_text(command, arg.key, r.error()));
    }
    return out;
}

template <class T> [[nodiscard]] CommandResult to_answer(base::Result<T>&& result)
{
    if (!result)
    {
        return tl::unexpected(std::move(result.error()));
    }
    if constexpr (std::is_void_v<T>)
    {
        return Answer(nullptr);
    }
    else
    {
        return Answer(std::move(*result));
    }
}

template <class Body, class... T>
boost::asio::awaitable<CommandResult>
run_bound(std::string_view name, Body body, App& app, nlohmann::json args, Argument<T>... readers)
{
    std::tuple<std::optional<T>...> values;
    std::optional<base::Error> refusal;
    // Reads the arguments in order; the first refusal stops the reading.
    auto read_one = [&]<class U>(Argument<U> reader, std::optional<U>& slot)
    {
        auto r = read_argument(name, args, reader);
        if (!r)
        {
            refusal = std::move(r.error());
            return false;
        }
        slot = std::move(*r);
        return true;
    };
    bool const bound = std::apply([&](auto&... slots) { return (read_one(readers, slots) && ...); }, values);
    if (!bound)
    {
        co_return tl::unexpected(std::move(*refusal));
    }
    auto result = co_await std::apply([&](auto&... slots) { return body(app, std::move(*slots)...); }, values);
    co_return to_answer(std::move(result));
}

} // namespace detail

// A row whose arguments are read by `readers`, in order, and handed to `body` after `App&`.
template <class Body, class... T>
[[nodiscard]] CommandRow command(std::string_view name, Body body, Argument<T>... readers)
{
    return CommandRow{name,
                      [name, body, readers...](App& app, nlohmann::json const& args)
                      {
                          return detail::run_bound(name, body, app, args, readers...);
                      }};
}

// The rows of every command but "system_os", which the dispatcher answers itself.
[[nodiscard]] std::span<CommandRow const> command_table();

// Runs page calls against a table. "system_os" is answered on the calling thread; every other
// command runs as a task of its own on `executor`, and its answer is the body's value as compact JSON
// (invalid UTF-8 replaced) or the error's text. Every call that dispatch accepts is answered exactly
// once, also when the body throws or the runtime drops the task. `app` and `table` must outlive every
// task started.
class CommandDispatcher final : public core::Dispatcher
{
  public:
    CommandDispatcher(App& app, boost::asio::any_io_executor executor, std::span<CommandRow const> table);

    bool dispatch(std::string const& name, nlohmann::json args, core::CommandReply reply) override;

  private:
    App& app_;
    boost::asio::any_io_executor executor_;
    std::span<CommandRow const> table_;
};

// The window's dispatcher over command_table(), running tasks on `executor`.
[[nodiscard]] std::unique_ptr<core::Dispatcher> make_command_dispatcher(App& app,
                                                                        boost::asio::any_io_executor executor);

} // namespace tillgrove::window
