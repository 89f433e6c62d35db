#include "window/diagnostics.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "core/app_info.h"
#include "core/async.h"
#include "core/crypto.h"
#include "core/state.h"
#include "core/utf8.h"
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
constexpr char const* Hidden = "[hidden]";

// Every credential the program keeps; their values are hidden wherever they appear, since the control
// key and the engine password match none of the patterns.
constexpr std::array<char const*, 5> CredentialNames{
    "platform-token", "tunnel-token", "control-key", "engine-password", "agent-api-key"};

// JSON Web Tokens, base64 JSON, phone keys, the coding agent's API keys, and "number|secret" tokens.
// \w and \d are Unicode-aware in ICU, as these patterns mean them.
constexpr std::array<char const*, 5> PatternTexts{
    R"(eyJ[\w-]+\.[\w-]+\.[\w-]*)",
    R"(eyJ[A-Za-z0-9_=+/-]{20,})",
    R"(tgk_[\w-]+)",
    R"(sk-[\w-]+)",
    R"(\d+\|[A-Za-z0-9]{20,})",
};

std::unique_ptr<icu::RegexPattern> compile(std::string const& text)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, where, status));
    // The patterns are fixed text or built here from escaped characters: one that does not compile is
    // a bug in this file.
    if (U_FAILURE(status) || !pattern)
    {
        std::fprintf(stderr, "bug: redaction pattern %s does not compile: %s\n", text.c_str(), u_errorName(status));
        std::abort();
    }
    return pattern;
}

std::vector<std::unique_ptr<icu::RegexPattern>> const& redaction_patterns()
{
    static std::vector<std::unique_ptr<icu::RegexPattern>> const patterns = []
    {
        std::vector<std::unique_ptr<icu::RegexPattern>> out;
        for (auto const* text : PatternTexts)
        {
            out.push_back(compile(text));
        }
        return out;
    }();
    return patterns;
}

// The text with every match of `pattern` replaced by Hidden; unchanged when the matcher fails.
icu::UnicodeString replace_matches(icu::UnicodeString const& text, icu::RegexPattern const& pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher)
    {
        return text;
    }
    auto replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8(Hidden), status);
    return U_SUCCESS(status) ? replaced : text;
}

// A hexadecimal digit in either case, as a pattern.
std::string hex_digit(unsigned nibble)
{
    constexpr char const* Digits = "0123456789abcdef";
    if (nibble < 10)
    {
        return std::string(1, Digits[nibble]);
    }
    return std::string("[") + Digits[nibble] + static_cast<char>(Digits[nibble] - 'a' + 'A') + "]";
}

std::string code_unit_escape(unsigned unit)
{
    return R"(\\u)" + hex_digit((unit >> 12) & 0xF) + hex_digit((unit >> 8) & 0xF) + hex_digit((unit >> 4) & 0xF) +
           hex_digit(unit & 0xF);
}

// A pattern for `value` with each of its characters as it is, percent-encoded (its UTF-8 bytes, hex
// digits in either case, a space also as "+") or escaped as JSON writes it ("\u" with its UTF-16
// units, or a backslash before a quote, backslash or slash), in any mix.
std::string escaped_spelling(std::string const& value)
{
    std::string pattern;
    auto const text = icu::UnicodeString::fromUTF8(value);
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1))
    {
        auto const c = static_cast<UChar32>(text.char32At(at));
        std::array<char, 16> literal{};
        std::snprintf(literal.data(), literal.size(), "\\x{%X}", static_cast<unsigned>(c));
        pattern += std::string("(?:") + literal.data();
        std::string encoded;
        icu::UnicodeString(c).toUTF8String(encoded);
        pattern += "|";
        for (auto const byte : encoded)
        {
            auto const b = static_cast<unsigned char>(byte);
            // Appended piece by piece: GCC 12 at -O3 misreads "%" + string as an overlapping copy.
            pattern += '%';
            pattern += hex_digit(b >> 4);
            pattern += hex_digit(b & 0xF);
        }
        if (c == ' ')
        {
            pattern += R"(|\+)";
        }
        if (c == '"' || c == '\\' || c == '/')
        {
            pattern += R"(|\\)" + std::string(literal.data());
        }
        pattern += "|";
        if (c > 0xFFFF)
        {
            pattern += code_unit_escape(U16_LEAD(c)) + code_unit_escape(U16_TRAIL(c));
        }
        else
        {
            pattern += code_unit_escape(static_cast<unsigned>(c));
        }
        pattern += ")";
    }
    return pattern;
}

void replace_all(std::string& text, std::string_view what, std::string_view with)
{
    if (what.empty())
    {
        return;
    }
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    {
        text.replace(at, what.size(), with);
    }
}

std::string pretty(nlohmann::json const& value)
{
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string versions_text(services::InstalledVersions const& versions, bool credentials_unreadable)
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
    return pretty(out);
}

std::string ascii_case(std::string text, bool upper)
{
    for (auto& c : text)
    {
        if (upper && c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
        else if (!upper && c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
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

HiddenForms hidden_forms(std::vector<std::string> const& values)
{
    HiddenForms out;
    auto& forms = out.exact;
    for (auto const& value : values)
    {
        if (value.size() < ShortestHiddenValue)
        {
            continue;
        }
        forms.push_back(value);
        if (base::all_hex_digits(value))
        {
            forms.push_back(ascii_case(value, true));
            forms.push_back(ascii_case(value, false));
        }
        auto const whole = std::as_bytes(std::span(value.data(), value.size()));
        forms.push_back(core::hex(whole));
        forms.push_back(ascii_case(core::hex(whole), true));
        // Shifted by 0, 1 or 2 bytes, the value's bits start at character 0, 2 or 3 of the encoding;
        // the characters that hold bits of the bytes around it are left out.
        for (std::size_t shift = 0; shift < 3; ++shift)
        {
            std::string bytes(shift, '\0');
            bytes += value;
            auto const span = std::as_bytes(std::span(bytes.data(), bytes.size()));
            auto const first = (8 * shift + 5) / 6;
            auto const end = 8 * bytes.size() / 6;
            forms.push_back(core::base64(span).substr(first, end - first));
            forms.push_back(core::base64url(span).substr(first, end - first));
        }
        out.spelled.push_back(escaped_spelling(value));
    }
    // Longest first, so no shorter form takes part of a longer one; equal forms side by side.
    std::ranges::sort(forms,
                      [](auto const& a, auto const& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return out;
}

std::string redact(std::string_view text, HiddenForms const& forms)
{
    std::string out(text);
    for (auto const& form : forms.exact)
    {
        replace_all(out, form, Hidden);
    }
    auto current = icu::UnicodeString::fromUTF8(icu::StringPiece(out.data(), static_cast<int32_t>(out.size())));
    for (auto const& spelling : forms.spelled)
    {
        current = replace_matches(current, *compile(spelling));
    }
    for (auto const& pattern : redaction_patterns())
    {
        current = replace_matches(current, *pattern);
    }
    out.clear();
    current.toUTF8String(out);
    return out;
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

    if (auto r = add("versions.json", versions_text(services::installed_versions(data), stored.unreadable)); !r)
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
    for (auto const& log : log_files(data))
    {
        auto bytes = platform::read_file_end(log, TailBytes);
        if (!bytes)
        {
            return tl::unexpected(bytes.error());
        }
        auto const name = "logs/" + core::lossy_utf8(log.filename().native());
        if (auto r = add(name, log_tail(core::lossy_utf8(*bytes))); !r)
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
