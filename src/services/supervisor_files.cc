#include "services/supervisor_files.h"

#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/json_file.h"
#include "core/record_maps.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace tillgrove::services
{

namespace
{

using core::Field;
using core::field;

constexpr std::string_view RestartPrefix = "restart-";

std::array<Field<ServiceSpec>, 4> const SpecFields{
    field("label", &ServiceSpec::label),
    field("service", &ServiceSpec::service),
    field("program", &ServiceSpec::program),
    field("log", &ServiceSpec::log),
};

std::array<Field<Plan>, 1> const PlanFields{field("services", &Plan::services)};
// A label repeated in these maps is no error: the later value wins.
std::array<core::MapField, 1> const PlanMaps{{{"services", 0}}};

std::array<Field<Status>, 2> const StatusFields{
    field("updated", &Status::updated),
    field("running", &Status::running),
};
// `reasons` follows the designed keys and is read from the object form alone, so that both forms
// of the two designed keys read as they always have.
std::array<core::MapField, 2> const StatusMaps{{{"running", 1}, {"reasons", 2}}};
std::array<Field<Status>, 1> const StatusExtraFields{field("reasons", &Status::reasons, core::Need::Optional)};

} // namespace

// Found by the map decoder of core/json.h through argument-dependent lookup.
core::DecodeResult decode_value(nlohmann::json const& v, ServiceSpec& out)
{
    auto spec = core::read_record<ServiceSpec>(v, {"struct ServiceSpec"}, SpecFields);
    if (!spec)
    {
        return tl::unexpected(spec.error());
    }
    out = std::move(*spec);
    return {};
}

std::filesystem::path supervisor_folder(core::DataDir const& data)
{
    return data.root / core::SupervisorFolder;
}

base::Result<Plan, std::string> parse_plan(std::string_view text)
{
    auto value = core::parse_record_json(text, PlanMaps);
    if (!value)
    {
        return tl::unexpected(value.error());
    }
    return core::read_record<Plan>(*value, {"struct Plan"}, PlanFields);
}

base::Result<Status, std::string> parse_status(std::string_view text)
{
    auto value = core::parse_record_json(text, StatusMaps);
    if (!value)
    {
        return tl::unexpected(value.error());
    }
    auto status = core::read_record<Status>(*value, {"struct Status"}, StatusFields);
    if (!status || !value->is_object())
    {
        return status;
    }
    return core::read_record<Status>(*value, {"struct Status", core::ArrayForm::None}, StatusExtraFields, *status);
}

Plan read_plan(std::filesystem::path const& supervisor_dir)
{
    auto text = core::read_text(supervisor_dir / core::PlanFile);
    if (!text)
    {
        return {};
    }
    auto plan = parse_plan(*text);
    return plan ? std::move(*plan) : Plan{};
}

base::Result<void> write_plan(Plan const& plan, std::filesystem::path const& supervisor_dir)
{
    nlohmann::ordered_json services = nlohmann::ordered_json::object();
    for (auto const& [label, spec] : plan.services)
    {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["label"] = spec.label;
        entry["service"] = spec.service;
        entry["program"] = spec.program;
        entry["log"] = spec.log.string();
        services[label] = std::move(entry);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["services"] = std::move(services);
    return core::save_json(supervisor_dir / core::PlanFile, doc, core::Parents::Create);
}

Status read_supervisor_status(std::filesystem::path const& supervisor_dir)
{
    auto text = core::read_text(supervisor_dir / core::StatusFile);
    if (!text)
    {
        return {};
    }
    auto status = parse_status(*text);
    return status ? std::move(*status) : Status{};
}

SupervisorFiles::SupervisorFiles(std::filesystem::path supervisor_dir)
    : dir_(std::move(supervisor_dir))
{
}

namespace
{

// The record of `text`, parsed only when it differs from the text `seen` was parsed from.
template <class Record, class Parse>
Record reparsed(base::Result<std::string> text, std::optional<std::string>& seen, Record& record, Parse parse)
{
    if (!text)
    {
        return {};
    }
    if (*text != seen)
    {
        auto parsed = parse(*text);
        record = parsed ? std::move(*parsed) : Record{};
        seen = std::move(*text);
    }
    return record;
}

} // namespace

Plan SupervisorFiles::plan()
{
    auto text = core::read_text(dir_ / core::PlanFile);
    std::lock_guard const held(lock_);
    return reparsed(std::move(text), plan_text_, plan_, parse_plan);
}

Status SupervisorFiles::status()
{
    auto text = core::read_text(dir_ / core::StatusFile);
    std::lock_guard const held(lock_);
    return reparsed(std::move(text), status_text_, status_, parse_status);
}

base::Result<void> write_supervisor_status(std::filesystem::path const& supervisor_dir, Status const& status)
{
    nlohmann::ordered_json running = nlohmann::ordered_json::object();
    for (auto const& [label, up] : status.running)
    {
        running[label] = up;
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["updated"] = status.updated;
    doc["running"] = std::move(running);
    if (!status.reasons.empty())
    {
        nlohmann::ordered_json reasons = nlohmann::ordered_json::object();
        for (auto const& [label, reason] : status.reasons)
        {
            reasons[label] = reason;
        }
        doc["reasons"] = std::move(reasons);
    }
    // Rewritten every pass and only its age is read, so a copy lost to a power cut reads as stale:
    // flushing it would keep the disk awake for nothing.
    return core::save_json(supervisor_dir / core::StatusFile, doc, core::Parents::Create, core::Durability::Unflushed);
}

bool status_is_fresh(Status const& status, std::chrono::system_clock::time_point now)
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::uint64_t age = 0;
    if (seconds > 0 && static_cast<std::uint64_t>(seconds) > status.updated)
    {
        age = static_cast<std::uint64_t>(seconds) - status.updated;
    }
    return age <= FreshStatusSeconds;
}

bool status_is_fresh(Status const& status)
{
    return status_is_fresh(status, std::chrono::system_clock::now());
}

base::Result<void> write_supervisor_request(std::filesystem::path const& supervisor_dir,
                                            std::optional<std::string> const& label)
{
    // A restart request makes its folders one level at a time: asked for a data folder that was
    // deleted (the tray's Restart after an uninstall), it never makes the folder again. A stop request
    // makes what is missing, as the removal of the last service does for a data folder never made.
    auto const folder = supervisor_dir / core::RequestsFolder;
    auto made = label ? platform::create_private_dir(supervisor_dir)
                            .and_then([&] { return platform::create_private_dir(folder); })
                      : platform::create_private_dirs(folder);
    if (!made)
    {
        return made;
    }
    auto const name = label ? std::string(RestartPrefix) + *label : std::string("stop");
    return platform::write_file_synced(folder / name, "");
}

std::optional<SupervisorRequest> request_for_name(std::string_view name)
{
    if (name.size() >= RestartPrefix.size() && name.starts_with(RestartPrefix))
    {
        return SupervisorRequest{SupervisorRequest::Kind::Restart, std::string(name.substr(RestartPrefix.size()))};
    }
    if (name == "stop")
    {
        return SupervisorRequest{SupervisorRequest::Kind::Stop, {}};
    }
    return std::nullopt;
}

std::vector<SupervisorRequest> read_supervisor_requests(std::filesystem::path const& supervisor_dir)
{
    std::vector<SupervisorRequest> requests;
    std::error_code ec;
    std::filesystem::directory_iterator it(supervisor_dir / core::RequestsFolder, ec);
    if (ec)
    {
        return requests;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec))
    {
        if (ec)
        {
            break;
        }
        auto const& path = it->path();
        // A folder (or anything else unlink refuses) stays and is tried again next pass.
        if (!platform::remove_file(path))
        {
            continue;
        }
        if (auto request = request_for_name(core::lossy_utf8(path.filename().string())))
        {
            requests.push_back(std::move(*request));
        }
    }
    return requests;
}

} // namespace tillgrove::services
