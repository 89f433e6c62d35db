#include "window/diagnostics.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_info.h"
#include "core/async.h"
#include "core/state.h"
#include "core/utf8.h"
#include "platform/file_tail.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "services/labels.h"
#include "services/parts.h"
#include "services/service_manager.h"
#include "window/gate_client.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

constexpr std::size_t TailLines = 500;
// Only a log's end is read: 500 lines of any ordinary length fit, and a log of any size costs no more.
constexpr std::size_t TailBytes = platform::ReadLimit;

// Every credential the program keeps; their values are hidden wherever they appear, since the control
// key and the engine password match none of the patterns.
constexpr std::array<char const*, 5> CredentialNames{
    "platform-token", "tunnel-token", "control-key", "engine-password", "agent-api-key"};

std::string pretty(nlohmann::json const& value)
{
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string versions_text(services::InstalledVersions const& versions,
                          bool credentials_unreadable,
                          std::vector<std::string> const& left_out)
{
    // A plain json object keeps its keys in ascending order: connector, engine, git, node, viewer.
    nlohmann::json out = nlohmann::json::object();
    for (auto const& [part, version] : versions)
    {
        out[part] = version;
    }
    // Whoever reads the archive learns that a credential in it may show.
    if (credentials_unreadable)
    {
        out[UnreadableCredentialsKey] = UnreadableCredentialsNote;
    }
    // And that a log it may look for is not there, and why.
    if (!left_out.empty())
    {
        out[LeftOutLogsKey] = left_out;
    }
    return pretty(out);
}

// 1980-01-01 00:00:00 local time, the earliest time a zip entry can carry: its date fields are local.
std::time_t zip_epoch()
{
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string archive_error(struct archive* a)
{
    if (auto const* text = archive_error_string(a))
    {
        return text;
    }
    return "The archive could not be written.";
}

// A zip writer on an open file. Dropping it finishes the archive with what it holds.
class ZipWriter
{
  public:
    explicit ZipWriter(std::FILE* file)
        : archive_(archive_write_new())
        , file_(file)
    {
    }
    ZipWriter(ZipWriter const&) = delete;
    ZipWriter& operator=(ZipWriter const&) = delete;
    ZipWriter(ZipWriter&&) = delete;
    ZipWriter& operator=(ZipWriter&&) = delete;
    ~ZipWriter()
    {
        if (open_ && archive_write_close(archive_) != ARCHIVE_OK)
        {
            std::fprintf(
                stderr, "The diagnostics archive could not be finished: %s\n", archive_error(archive_).c_str());
        }
        archive_write_free(archive_);
        if (file_ != nullptr)
        {
            std::fclose(file_);
        }
    }

    [[nodiscard]] base::Result<void> open()
    {
        if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
            archive_write_set_options(archive_, "zip:compression=deflate,zip:compression-level=6") != ARCHIVE_OK ||
            archive_write_open_FILE(archive_, file_) != ARCHIVE_OK)
        {
            return base::fail(archive_error(archive_));
        }
        open_ = true;
        return {};
    }

    [[nodiscard]] base::Result<void> add(std::string const& name, std::string const& bytes)
    {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
        archive_entry_set_mtime(entry.get(), zip_epoch(), 0);
        if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK)
        {
            return base::fail(archive_error(archive_));
        }
        if (!bytes.empty() && archive_write_data(archive_, bytes.data(), bytes.size()) < 0)
        {
            return base::fail(archive_error(archive_));
        }
        return {};
    }

    [[nodiscard]] base::Result<void> finish()
    {
        open_ = false;
        auto const closed = archive_write_close(archive_);
        auto const error = closed == ARCHIVE_OK ? std::string() : archive_error(archive_);
        if (std::fclose(std::exchange(file_, nullptr)) != 0 && error.empty())
        {
            return base::fail(std::error_code(errno, std::generic_category()).message());
        }
        if (!error.empty())
        {
            return base::fail(error);
        }
        return {};
    }

  private:
    struct archive* archive_;
    std::FILE* file_;
    bool open_ = false;
};

// The sorted paths of the log files in the data folder's "logs"; none when it can't be listed.
std::vector<std::filesystem::path> log_files(core::DataDir const& data)
{
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(data.root / "logs", ec);
    if (ec)
    {
        return out;
    }
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec))
    {
        if (ec)
        {
            break;
        }
        if (is_log_file(it->path()))
        {
            out.push_back(it->path());
        }
    }
    // Byte order of the names (upper case before lower case).
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.native() < b.native(); });
    return out;
}

// The refusal's words after the log's path (" is a link, not a file"), or the whole refusal after ": ".
std::string left_out_reason(std::string const& refusal, std::filesystem::path const& log)
{
    auto const& at = log.native();
    if (refusal.starts_with(at))
    {
        return refusal.substr(at.size());
    }
    return ": " + refusal;
}

// Bytes read from inside a log from its first whole line on: the line the read began in is cut, and a key
// or a stored value in any spelling could show a piece of itself there that no pattern or spelling finds.
// A carriage return ends a line as a line feed does (progress lines are written so). Bytes with neither
// are all one cut line, hidden whole.
std::string from_first_whole_line(std::string bytes)
{
    auto const end = bytes.find_first_of("\r\n");
    if (end == std::string::npos)
    {
        return std::string(HiddenMark);
    }
    auto const next = bytes.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    bytes.erase(0, next);
    return bytes;
}

StoredCredentials stored_credentials(platform::SecretStore& store)
{
    StoredCredentials out;
    for (auto const* name : CredentialNames)
    {
        auto value = store.find(name);
        if (!value)
        {
            // A store that fails once would make every later name wait for its time limit too.
            out.unreadable = true;
            break;
        }
        if (*value && !(*value)->empty())
        {
            out.values.push_back(std::move(**value));
        }
    }
    return out;
}

} // namespace

nlohmann::json summary_json(DiagnosticsSummary const& summary)
{
    // A plain json object writes its keys in ascending byte order at every level.
    nlohmann::json out = nlohmann::json::object();
    out["app_version"] = summary.app_version;
    if (summary.gate)
    {
        out["gate"] = {{"keep_awake", summary.gate->keep_awake},
                       {"paused", summary.gate->paused},
                       {"phones", summary.gate->phones},
                       {"signed_out", summary.gate->signed_out}};
    }
    else
    {
        out["gate"] = nullptr;
    }
    out["services"] = {{"connector", summary.connector}, {"engine", summary.engine}, {"gate", summary.gate_running}};
    return out;
}

std::string log_tail(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        auto const end = text.find('\n', start);
        if (end == std::string_view::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
        {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    auto const first = lines.size() > TailLines ? lines.size() - TailLines : 0;
    std::string out;
    for (auto i = first; i < lines.size(); ++i)
    {
        out.append(lines[i]);
        out.push_back('\n');
    }
    return out;
}

bool is_log_file(std::filesystem::path const& path)
{
    auto const name = path.filename().native();
    auto const dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "log") == 0;
}

std::string diagnostics_file_name()
{
    auto const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M", &local);
    return std::string("Tillgrove-diagnostics-") + stamp.data() + ".zip";
}

DiagnosticsPlace diagnostics_place(std::optional<std::filesystem::path> const& desktop,
                                   std::optional<std::filesystem::path> const& profile,
                                   std::filesystem::path const& current,
                                   std::string const& name)
{
    DiagnosticsPlace place;
    if (desktop)
    {
        place.path = *desktop / name;
        place.title = DiagnosticsTitle;
    }
    else if (profile)
    {
        place.path = *profile / name;
        place.title = DiagnosticsHomeTitle;
    }
    else
    {
        place.path = current / name;
        place.title = DiagnosticsElsewhereTitle;
    }
    auto const folder = place.path.parent_path();
    place.message =
        "The file " + name + " is in " +
        (folder.empty() ? std::string("the folder Tillgrove was started in") : core::lossy_utf8(folder.native())) +
        ". Attach this file to an email to " + SupportAddress +
        ". It holds versions, setup progress and the end of each log, with every key and token hidden.";
    return place;
}

base::Result<std::filesystem::path> write_diagnostics_zip(core::DataDir const& data,
                                                          std::filesystem::path const& path,
                                                          DiagnosticsSummary const& summary,
                                                          StoredCredentials const& stored)
{
    // Two runs in the same minute name the same file; one at a time keeps the archive whole.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);

    // The archive is the user's to send: it is made anew, private to the user, also in place of an
    // older file that others could read or of a link planted at its name.
    auto file = platform::create_file_stream(path);
    if (!file)
    {
        return tl::unexpected(file.error());
    }
    ZipWriter zip(*file);
    auto const forms = hidden_forms(stored.values);
    if (auto r = zip.open(); !r)
    {
        return tl::unexpected(r.error());
    }
    auto add = [&](std::string const& name, std::string_view text)
    {
        return zip.add(name, redact(text, forms));
    };

    // Every log is looked at before the first entry, one at a time, so that versions.json can name those
    // left out however many there are.
    struct Log
    {
        std::filesystem::path path;
        std::string name; // the entry's name, redacted: a log may be named after a value
    };
    std::vector<Log> logs;
    std::vector<std::string> left_out;
    for (auto const& log : log_files(data))
    {
        auto name = "logs/" + redact(core::lossy_utf8(log.filename().native()), forms);
        // A link (wherever it points), a second link or a pipe may show what is not the program's; one
        // that can't be opened at all (gone meanwhile, no descriptor left) can't be read below either.
        if (auto opened = platform::FileTail::open(log); !opened)
        {
            left_out.push_back(name + left_out_reason(opened.error().message, log));
            continue;
        }
        logs.push_back(Log{log, std::move(name)});
    }

    if (auto r = add("versions.json", versions_text(services::installed_versions(data), stored.unreadable, left_out));
        !r)
    {
        return tl::unexpected(r.error());
    }
    auto state = core::state_to_json(core::load_state(data.root / "state.json"));
    if (!state)
    {
        return tl::unexpected(state.error());
    }
    if (auto r = add("state.json", *state); !r)
    {
        return tl::unexpected(r.error());
    }
    if (auto r = add("status.json", pretty(summary_json(summary))); !r)
    {
        return tl::unexpected(r.error());
    }
    for (auto const& log : logs)
    {
        // Opened again, the same checks apply: one made a link meanwhile stops the archive.
        auto tail = platform::FileTail::open(log.path);
        if (!tail)
        {
            return tl::unexpected(tail.error());
        }
        // A byte before the tail too: when it ends a line, the tail begins at a whole one.
        auto bytes = tail->read_end(TailBytes + 1);
        if (!bytes)
        {
            return tl::unexpected(bytes.error());
        }
        if (tail->size() > TailBytes + 1)
        {
            *bytes = from_first_whole_line(std::move(*bytes));
        }
        // A writer may have been inside a stored value where the log ended.
        auto const text = core::lossy_utf8(hide_cut_form_end(*bytes, forms));
        if (auto r = add(log.name, log_tail(text)); !r)
        {
            return tl::unexpected(r.error());
        }
    }
    if (auto r = zip.finish(); !r)
    {
        return tl::unexpected(r.error());
    }
    return path;
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<std::filesystem::path>> diagnostics_bundle(App& app)
{
    core::State state;
    {
        auto guard = co_await app.state_lock.lock();
        state = app.state;
    }

    DiagnosticsSummary summary;
    summary.app_version = core::AppVersion;
    if (auto status = co_await gate_status_now(app, state))
    {
        GateSummary gate{status->keep_awake, status->paused, {}, status->signed_out};
        for (auto const& phone : status->phones)
        {
            gate.phones.push_back(phone.name);
        }
        summary.gate = std::move(gate);
    }
    auto const labels = services::service_labels();
    summary.engine = app.services->is_running(labels.engine);
    summary.gate_running = app.services->is_running(labels.gate);
    summary.connector = app.services->is_running(labels.connector);

    auto const data = app.data;
    std::error_code ignored; // an unknown current folder leaves the bare name
    auto const place = diagnostics_place(platform::desktop_folder(),
                                         platform::profile_folder(),
                                         std::filesystem::current_path(ignored),
                                         diagnostics_file_name());
    auto const& path = place.path;

    auto written = co_await net::co_spawn(
        app.blocking,
        [&]() -> net::awaitable<base::Result<std::filesystem::path>>
        { co_return write_diagnostics_zip(data, path, summary, stored_credentials(*app.secrets)); },
        net::as_tuple(net::use_awaitable));
    auto& [failure, result] = written;
    if (failure)
    {
        try
        {
            std::rethrow_exception(failure);
        }
        catch (std::exception const& e)
        {
            co_return base::fail(e.what());
        }
        catch (...)
        {
            co_return base::fail("The diagnostics archive could not be written.");
        }
    }
    if (!result)
    {
        co_return tl::unexpected(result.error());
    }
    if (app.desktop)
    {
        app.desktop->reveal_item(*result);
        app.desktop->show_message(place.title, place.message);
    }
    co_return *result;
}

net::awaitable<base::Result<nlohmann::json>> diagnostics_save(App& app)
{
    auto path = co_await diagnostics_bundle(app);
    if (!path)
    {
        co_return tl::unexpected(path.error());
    }
    co_return nlohmann::json(core::lossy_utf8(path->native()));
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
