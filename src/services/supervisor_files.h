#pragma once

// The files the supervisor and the window side share in "<data>/supervisor": the plan
// (services.json), the status (status.json) and one-shot request files (requests/). Readers never
// fail; writers save atomically and return the system's error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/data_dir.h"

namespace tillgrove::services
{

// One planned service. Only program[0] is ever used.
struct ServiceSpec
{
    std::string label;
    std::string service; // "engine", "connector" or "gate"
    std::vector<std::string> program;
    std::filesystem::path log;

    bool operator==(ServiceSpec const&) const = default;
};

// The services that should run, by label (the map key is the label that counts).
struct Plan
{
    std::map<std::string, ServiceSpec> services;

    bool operator==(Plan const&) const = default;
};

struct Status
{
    std::uint64_t updated = 0; // unix seconds; 0 in the status written at stop
    std::map<std::string, bool> running;
    // Why a label's last start failed, while it waits to start again. The file holds this key only
    // when some label has a reason, after the two keys above; readers without it skip it.
    std::map<std::string, std::string> reasons;

    bool operator==(Status const&) const = default;
};

struct SupervisorRequest
{
    enum class Kind
    {
        Stop,
        Restart,
    };
    Kind kind = Kind::Stop;
    std::string label; // for Restart

    bool operator==(SupervisorRequest const&) const = default;
};

// Reads one ServiceSpec (object or array form); used by the plan's map reader.
[[nodiscard]] base::Result<void, std::string> decode_value(nlohmann::json const& v, ServiceSpec& out);

inline constexpr std::uint64_t FreshStatusSeconds = 10;

// "<data>/supervisor".
[[nodiscard]] std::filesystem::path supervisor_folder(core::DataDir const& data);

// Parses services.json's text: records are strict (a repeated key refuses them) but a label repeated
// inside `services` keeps its later value.
[[nodiscard]] base::Result<Plan, std::string> parse_plan(std::string_view text);
[[nodiscard]] base::Result<Status, std::string> parse_status(std::string_view text);

// The empty plan on any failure.
[[nodiscard]] Plan read_plan(std::filesystem::path const& supervisor_dir);
// Fails when a log path is not valid UTF-8, or with the system's error; the old file then stays.
[[nodiscard]] base::Result<void> write_plan(Plan const& plan, std::filesystem::path const& supervisor_dir);

// {0, {}} on any failure.
[[nodiscard]] Status read_supervisor_status(std::filesystem::path const& supervisor_dir);
// Atomic like every save, but not flushed to disk: only the status's age matters.
[[nodiscard]] base::Result<void> write_supervisor_status(std::filesystem::path const& supervisor_dir,
                                                         Status const& status);

// The plan and the status as read_plan and read_supervisor_status give them, each file parsed again
// only when its text changed since the last read: the window reads them several times every few
// seconds all day, and the plan almost never changes. Safe to use from several threads.
class SupervisorFiles
{
  public:
    explicit SupervisorFiles(std::filesystem::path supervisor_dir);

    [[nodiscard]] Plan plan();
    [[nodiscard]] Status status();

  private:
    std::filesystem::path dir_;
    std::mutex lock_;
    std::optional<std::string> plan_text_;
    Plan plan_;
    std::optional<std::string> status_text_;
    Status status_;
};

// At most 10 s old by the given wall clock; a future `updated`, or a clock before 1970, is age 0.
[[nodiscard]] bool status_is_fresh(Status const& status, std::chrono::system_clock::time_point now);
[[nodiscard]] bool status_is_fresh(Status const& status);

// Creates (or empties) "requests/stop" for none, else "requests/restart-<label>". A stop request makes
// the folders it needs; a restart request makes the supervisor folder and its requests folder when
// missing, never the folder that holds them: for a data folder that isn't there it fails with
// ErrorCode::NotFound.
[[nodiscard]] base::Result<void> write_supervisor_request(std::filesystem::path const& supervisor_dir,
                                                          std::optional<std::string> const& label);

// Consumes the request files: each entry is deleted first and counts only when that succeeded (a
// folder never does). Names other than "stop" and "restart-..." are deleted and yield nothing.
[[nodiscard]] std::vector<SupervisorRequest> read_supervisor_requests(std::filesystem::path const& supervisor_dir);

// The request a file name stands for, if any.
[[nodiscard]] std::optional<SupervisorRequest> request_for_name(std::string_view name);

} // namespace tillgrove::services
