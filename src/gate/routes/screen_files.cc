/*
 * Maps the rest of a noVNC path to a regular file under the noVNC folder and answers with its
 * bytes. novnc_answer hands the folder and path to async_read_novnc_file, which runs
 * novnc_file_path and platform::read_file on a two-thread pool and then resumes the coroutine on
 * its own executor. The file becomes a 200 answer typed by content_type_for, or not found when any
 * check or the read fails.
 */
#include "gate/routes/screen_files.h"

#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async.h"
#include "core/utf8.h"
#include "gate/http/target.h"
#include "platform/files.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace http = boost::beast::http;
using core::use_nothrow;

namespace
{

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// "C:" and the like: a path that names a drive is refused wherever it would be read.
bool is_drive(std::string_view component)
{
    return component.size() >= 2 && component[1] == ':' &&
           ((component[0] >= 'a' && component[0] <= 'z') || (component[0] >= 'A' && component[0] <= 'Z'));
}

// Compares whole components, so the folder /srv/novnc does not hold /srv/novnc2/x, since "novnc2"
// differs from "novnc", where a string prefix test would pass it.
bool inside(std::filesystem::path const& file, std::filesystem::path const& folder)
{
    auto f = file.begin();
    for (auto const& part : folder)
    {
        if (f == file.end() || *f != part)
        {
            return false;
        }
        ++f;
    }
    return true;
}

// File reads of the noVNC route run here, off the gate's connection threads.
net::thread_pool& blocking_pool()
{
    // Built on first use and shared by every read; its two threads bound how many reads run at
    // once.
    static net::thread_pool pool(2);
    return pool;
}

struct FileRead
{
    std::filesystem::path canonical;
    std::string bytes;
};

std::optional<FileRead> read_novnc_file(std::filesystem::path const& dir, std::string const& rest)
{
    auto const file = novnc_file_path(dir, rest);
    if (!file)
    {
        return std::nullopt;
    }
    // Never waits on a pipe nor swells with a device planted among the files; each is far below the bound.
    auto bytes = platform::read_file(*file);
    if (!bytes)
    {
        return std::nullopt;
    }
    return FileRead{*file, std::move(*bytes)};
}

// Reads the file on the blocking pool; the awaiting coroutine resumes on its own executor.
template <class Token> auto async_read_novnc_file(std::filesystem::path folder, std::string name, Token&& token)
{
    return net::async_initiate<Token, void(std::optional<FileRead>)>(
        [](auto handler, std::filesystem::path dir, std::string rest)
        {
            // The guard keeps the handler's executor from running out of work while the read is on
            // the pool, and supplies that executor for the dispatch back.
            auto work = net::make_work_guard(handler);
            net::post(blocking_pool(),
                      [handler = std::move(handler),
                       work = std::move(work),
                       dir = std::move(dir),
                       rest = std::move(rest)]() mutable
                      {
                          auto read = read_novnc_file(dir, rest);
                          auto executor = work.get_executor();
                          net::dispatch(executor,
                                        [handler = std::move(handler), read = std::move(read)]() mutable
                                        { std::move(handler)(std::move(read)); });
                      });
        },
        token,
        std::move(folder),
        std::move(name));
}

} // namespace

std::optional<std::filesystem::path> novnc_file_path(std::filesystem::path const& novnc_dir, std::string_view rest)
{
    // Decoded once only: "%2e%2e" becomes ".." and is refused below, while "%252e" becomes the
    // literal name "%2e". Text that lossy_utf8 would alter is refused too.
    auto const decoded = percent_decode(rest);
    // A NUL would cut the path short where the system reads it.
    if (core::lossy_utf8(decoded) != decoded || decoded.find('\0') != std::string::npos)
    {
        return std::nullopt;
    }
    // A leading separator would make the path absolute, and appending an absolute path with /=
    // replaces novnc_dir instead of going below it.
    if (decoded.empty() || is_separator(decoded.front()))
    {
        return std::nullopt;
    }
    std::vector<std::string_view> components;
    std::string_view left = decoded;
    // Splits on both '/' and '\\'; empty components from doubled or trailing separators are
    // skipped, so "core//rfb.js/" names core/rfb.js.
    while (!left.empty())
    {
        auto const end = std::find_if(left.begin(), left.end(), is_separator);
        auto const component = left.substr(0, static_cast<std::size_t>(end - left.begin()));
        left.remove_prefix(component.size());
        if (!left.empty())
        {
            left.remove_prefix(1);
        }
        if (component.empty())
        {
            continue;
        }
        if (component == "..")
        {
            return std::nullopt;
        }
        // "core/./rfb.js" is core/rfb.js, but "./core/rfb.js" is refused.
        if (component == ".")
        {
            if (components.empty())
            {
                return std::nullopt;
            }
            continue;
        }
        // Where a drive is a root name, appending it with /= would replace novnc_dir rather than
        // go below it.
        if (components.empty() && is_drive(component))
        {
            return std::nullopt;
        }
        components.push_back(component);
    }
    // "vendor" alone, with nothing after it, passes here and then fails the regular-file test.
    if (components.empty() || (components.front() != "core" && components.front() != "vendor"))
    {
        return std::nullopt;
    }
    auto joined = novnc_dir;
    for (auto const component : components)
    {
        joined /= std::filesystem::path(component);
    }
    std::error_code ec;
    // Both sides are canonical, so inside compares them with links resolved; a link under core
    // that leads out of the folder fails that test.
    auto const folder = std::filesystem::canonical(novnc_dir, ec);
    if (ec)
    {
        return std::nullopt;
    }
    auto const file = std::filesystem::canonical(joined, ec);
    if (ec || !inside(file, folder) || !std::filesystem::is_regular_file(file, ec) || ec)
    {
        return std::nullopt;
    }
    return file;
}

std::string_view content_type_for(std::filesystem::path const& file)
{
    auto const name = file.filename().string();
    auto const dot = name.rfind('.');
    // No dot, or only a leading one (".js"), means no extension; "pako.min.js" gives its last part
    // "js", and "RFB.JS" falls to octet-stream.
    if (dot == std::string::npos || dot == 0)
    {
        return "application/octet-stream";
    }
    auto const extension = std::string_view(name).substr(dot + 1);
    if (extension == "html")
    {
        return "text/html; charset=utf-8";
    }
    if (extension == "js")
    {
        return "text/javascript; charset=utf-8";
    }
    if (extension == "json")
    {
        return "application/json";
    }
    return "application/octet-stream";
}

net::awaitable<Answer> novnc_answer(std::filesystem::path novnc_dir, std::string rest)
{
    auto [read] = co_await async_read_novnc_file(std::move(novnc_dir), std::move(rest), use_nothrow);
    // Every failure, a rejected path, a missing file or a failed read, comes back as none and
    // answers not found.
    if (!read)
    {
        co_return refuse(Refusal::NotFound);
    }
    Answer answer{http::status::ok, 11};
    answer.set(http::field::content_type, content_type_for(read->canonical));
    answer.body() = std::move(read->bytes);
    answer.content_length(answer.body().size());
    co_return answer;
}

} // namespace tillgrove::gate
