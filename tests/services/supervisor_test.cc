/*
 * Drives Supervisor one pass at a time, using a fake process API, a fake clock and a fake secret
 * store. Starts, exits, kills and reaps are seen on FakeChild records, and time moves only when
 * clock_.advance is called. A pass reads the plan and any requests, starts or replaces children
 * for each planned label with a backoff after failures, and writes status.json. run_pass returns
 * nullopt to keep going and 0 when the supervisor ends, which happens after a stop request, an
 * empty plan, a data folder that is gone, or a lock that is no longer its file. The fixture plans
 * all three services, and pass() moves the clock on by PassInterval after each pass.
 */
#include <array>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "services/parts.h"
#include "services/supervisor.h"
#include "support/fake_process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;
using test::FakeChild;

constexpr char const* Engine = "com.fennawick.tillgrove.engine";
constexpr char const* Connector = "com.fennawick.tillgrove.connector";
constexpr char const* Gate = "com.fennawick.tillgrove.gate";

class SupervisorTest : public ::testing::Test
{
  protected:
    SupervisorTest() { plan_all(); }

    // The engine and connector are run from these paths under the data folder, not from the plan's
    // program; children[0] and children[1] below show this.
    std::filesystem::path folder() const { return supervisor_folder(data_); }
    std::string node() const { return node_path(data_).string(); }
    std::string connector() const { return connector_path(data_).string(); }
    // Only the gate takes its program from the plan entry.
    std::string const gate_program = "/opt/tillgrove/tillgrove";

    // Every entry names "/elsewhere" as its data folder, so the tests can show that the gate is
    // given the supervisor's own folder instead.
    ServiceSpec spec(std::string const& label, std::string const& service) const
    {
        return ServiceSpec{
            label, service, {gate_program, "run", service, "/elsewhere"}, data_.root / "logs" / (service + ".log")};
    }

    void plan(std::vector<ServiceSpec> const& specs)
    {
        Plan p;
        for (auto const& s : specs)
        {
            p.services[s.label] = s;
        }
        ASSERT_TRUE(write_plan(p, folder()));
    }

    void plan_all() { plan({spec(Engine, "engine"), spec(Connector, "connector"), spec(Gate, "gate")}); }

    void request(std::optional<std::string> const& label) { ASSERT_TRUE(write_supervisor_request(folder(), label)); }

    // One pass, then the 2 s sleep.
    std::optional<int> pass()
    {
        auto code = supervisor_.run_pass();
        clock_.advance(PassInterval);
        return code;
    }

    // Time left until the slot may start again. A positive value means it is still backing off.
    std::chrono::seconds until_due(std::string const& label)
    {
        return std::chrono::duration_cast<std::chrono::seconds>(supervisor_.slots().at(label).next_start -
                                                                clock_.now());
    }

    test::Sandbox sandbox_;
    core::DataDir data_{sandbox_.root(), false};
    test::FakeProcessApi processes_;
    test::FakeClock clock_;
    test::FakeSecretStore secrets_;
    // Declared last, so that the data folder and fakes passed to it already exist.
    Supervisor supervisor_{data_, processes_, clock_, secrets_};
};

TEST_F(SupervisorTest, FirstPassStartsEveryServiceInLabelOrderAndReportsThem)
{
    auto const wall = core::unix_seconds(clock_.wall_now()).value();
    // The clock doesn't move during a pass, so updated equals the wall time read just before it.
    ASSERT_EQ(supervisor_.run_pass(), std::nullopt);

    // Children start in sorted label order: connector, then engine, then gate.
    ASSERT_EQ(processes_.children.size(), 3u);
    EXPECT_EQ(processes_.children[0]->spec.program, connector());
    EXPECT_EQ(processes_.children[1]->spec.program, node());
    EXPECT_EQ(processes_.children[2]->spec.program, gate_program);
    // The gate runs for the supervisor's own data folder, whatever its plan entry says.
    EXPECT_EQ(processes_.children[2]->spec.args, (std::vector<std::string>{"run", "gate", data_.root.string()}));

    // Every child runs in its own process group and is tied to the parent's death. Its input is
    // null, and both outputs are appended to the same log file.
    for (auto const& child : processes_.children)
    {
        EXPECT_TRUE(child->spec.own_group);
        EXPECT_TRUE(child->spec.die_with_parent);
        EXPECT_EQ(child->spec.in.kind, platform::Stdio::Kind::Null);
        EXPECT_EQ(child->spec.out.kind, platform::Stdio::Kind::Append);
        EXPECT_EQ(child->spec.err.path, child->spec.out.path);
    }
    EXPECT_EQ(processes_.children[0]->spec.out.path, data_.root / "logs" / "connector.log");
    // The pass creates the logs folder before it opens any log.
    EXPECT_TRUE(std::filesystem::is_directory(data_.root / "logs"));

    auto const status = read_supervisor_status(folder());
    EXPECT_EQ(status.updated, wall);
    EXPECT_EQ(status.running, (std::map<std::string, bool>{{Connector, true}, {Engine, true}, {Gate, true}}));
}

// Each started child is given exit code 1, so the next pass sees it end at once. delays collects
// the wait that is set at each of those ends.
TEST_F(SupervisorTest, AServiceThatEndsAtOnceBacksOffByPowersOfTwoUpToAMinute)
{
    plan({spec(Connector, "connector")});
    std::vector<std::chrono::seconds> delays;
    std::vector<std::chrono::steady_clock::time_point> starts;
    bool was_running = false;
    for (int i = 0; i < 400 && delays.size() < 8; ++i)
    {
        ASSERT_EQ(supervisor_.run_pass(), std::nullopt);
        auto const& slot = supervisor_.slots().at(Connector);
        // Running on the last pass and no longer running now is the pass that saw the exit.
        if (was_running && !slot.process)
        {
            delays.push_back(until_due(Connector));
        }
        was_running = slot.process != nullptr;
        if (slot.process)
        {
            starts.push_back(clock_.now());
            processes_.children.back()->exit = platform::ExitStatus{1, 0};
        }
        clock_.advance(PassInterval);
    }
    // The wait is 2^failures seconds, capped at 60. The first end already counts as one failure,
    // which gives 2 s.
    std::vector<std::chrono::seconds> const expected{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    EXPECT_EQ(delays, expected);
    // Each start happens at the first pass at or after its due instant.
    ASSERT_GE(starts.size(), 7u);
    // A start at t is seen ending at t+2, becomes due at t+2+d, and starts again at the first pass
    // from then on. So the gap is at least 2+d but less than 4+d; for example, with d=2 the gap is
    // exactly 4 s.
    for (std::size_t i = 1; i < 7; ++i)
    {
        auto const gap = std::chrono::duration_cast<std::chrono::seconds>(starts[i] - starts[i - 1]);
        EXPECT_GE(gap, PassInterval + expected[i - 1]) << "start " << i;
        EXPECT_LT(gap, PassInterval + expected[i - 1] + PassInterval) << "start " << i;
    }
}

TEST_F(SupervisorTest, BackoffDelayTable)
{
    struct Row
    {
        std::uint32_t failures;
        std::chrono::seconds delay;
    };
    // Rows 64, 65 and 4'000'000'000 show that a large count stays at the 60 s cap instead of
    // wrapping around.
    constexpr std::array<Row, 9> rows{{
        {0, 1s},
        {1, 2s},
        {5, 32s},
        {6, 60s},
        {7, 60s},
        {63, 60s},
        {64, 60s},
        {65, 60s},
        {4'000'000'000u, 60s},
    }};
    for (auto const& row : rows)
    {
        EXPECT_EQ(backoff_delay(row.failures), row.delay) << row.failures;
    }
}

// The row's uptime is measured from the start to the pass that sees the exit. Below 300 s the run
// adds a failure; from 300 s on it resets the count.
TEST_F(SupervisorTest, ARunOfFiveMinutesResetsTheCountAndShorterOnesDoNot)
{
    struct Row
    {
        char const* name;
        std::chrono::seconds uptime;
        std::uint32_t failures_after;
        std::chrono::seconds due_in;
    };
    // 299 s takes the count from 3 to 4, so the next start is 2^4 = 16 s away; at 300 s the count
    // becomes 0, which gives 1 s.
    constexpr std::array<Row, 2> rows{{
        {"299 s counts a failure", 299s, 4, 16s},
        {"300 s resets the count", 300s, 0, 1s},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        core::DataDir data{sandbox.root(), false};
        test::FakeProcessApi processes;
        Supervisor supervisor(data, processes, clock_, secrets_);
        Plan p;
        p.services[Connector] = spec(Connector, "connector");
        ASSERT_TRUE(write_plan(p, supervisor_folder(data)));
        auto const connector = connector_path(data).string();

        // Three quick failures first, so a reset is visible.
        while (supervisor.slots().empty() || supervisor.slots().at(Connector).failures < 3)
        {
            ASSERT_EQ(supervisor.run_pass(), std::nullopt);
            if (auto c = processes.running(connector))
            {
                c->exit = platform::ExitStatus{1, 0};
            }
            clock_.advance(PassInterval);
        }
        // Waits out the backoff until the connector is running again.
        while (!processes.running(connector))
        {
            ASSERT_EQ(supervisor.run_pass(), std::nullopt);
            clock_.advance(PassInterval);
        }
        // The run began at the pass that started it, one sleep ago.
        clock_.advance(row.uptime - PassInterval);
        // Exit code 0 is used, so only the length of the run decides whether the failure counts.
        processes.running(connector)->exit = platform::ExitStatus{0, 0};
        ASSERT_EQ(supervisor.run_pass(), std::nullopt);
        auto const& slot = supervisor.slots().at(Connector);
        EXPECT_EQ(slot.failures, row.failures_after) << row.name;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(slot.next_start - clock_.now()), row.due_in)
            << row.name;
        EXPECT_EQ(read_supervisor_status(supervisor_folder(data)).running.at(Connector), false) << row.name;
    }
}

TEST_F(SupervisorTest, ARestartRequestDuringBackoffStartsTheServiceInThatPass)
{
    plan({spec(Connector, "connector")});
    // The fake refuses to start this program, so every attempt becomes a failed start and the
    // backoff grows.
    processes_.missing_programs = {connector()};
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ(pass(), std::nullopt);
    }
    EXPECT_GE(supervisor_.slots().at(Connector).failures, 2u);
    EXPECT_GT(until_due(Connector), 0s);

    processes_.missing_programs.clear();
    request(std::string(Connector));
    // A restart request ignores the backoff, resets the failure count and deletes its request file
    // in the same pass.
    ASSERT_EQ(supervisor_.run_pass(), std::nullopt);
    EXPECT_NE(processes_.running(connector()), nullptr);
    EXPECT_EQ(supervisor_.slots().at(Connector).failures, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder() / "requests" / (std::string("restart-") + Connector)));
}

TEST_F(SupervisorTest, ARestartRequestReplacesARunningChild)
{
    ASSERT_EQ(pass(), std::nullopt);
    auto const first = processes_.running(node());
    ASSERT_NE(first, nullptr);

    request(std::string(Engine));
    // A request for a label that isn't planned is consumed but creates no slot.
    request(std::string("com.fennawick.tillgrove.never-planned"));
    ASSERT_EQ(pass(), std::nullopt);
    EXPECT_TRUE(first->killed);
    EXPECT_TRUE(first->reaped);
    auto const second = processes_.running(node());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // The three first children plus the one replacement for the engine make four.
    EXPECT_EQ(processes_.children.size(), 4u);
    EXPECT_FALSE(supervisor_.slots().contains("com.fennawick.tillgrove.never-planned"));
    EXPECT_TRUE(std::filesystem::is_empty(folder() / "requests"));
}

TEST_F(SupervisorTest, AStopRequestStopsEverythingEvenBesideARestart)
{
    ASSERT_EQ(pass(), std::nullopt);
    request(std::string(Gate));
    request(std::nullopt);
    // A stop takes precedence over the gate restart in the same pass: nothing new is started, and
    // the run ends with 0.
    EXPECT_EQ(supervisor_.run_pass(), 0);

    for (auto const& child : processes_.children)
    {
        EXPECT_TRUE(child->killed);
        EXPECT_TRUE(child->reaped);
    }
    EXPECT_EQ(processes_.children.size(), 3u);
    EXPECT_TRUE(std::filesystem::is_empty(folder() / "requests"));
    // After a stop, the status file is written as updated 0 with nothing running.
    EXPECT_EQ(sandbox_.read("supervisor/status.json"), "{\n  \"updated\": 0,\n  \"running\": {}\n}");
}

TEST_F(SupervisorTest, ADeletedDataFolderEndsItWithoutMakingTheFolderAgain)
{
    ASSERT_EQ(pass(), std::nullopt);
    ASSERT_EQ(processes_.children.size(), 3u);
    std::filesystem::remove_all(data_.root);

    // With its data folder gone, the supervisor kills and reaps every child and ends without
    // writing anything that would make the folder again.
    EXPECT_EQ(supervisor_.run_pass(), 0);
    for (auto const& child : processes_.children)
    {
        EXPECT_TRUE(child->killed);
        EXPECT_TRUE(child->reaped);
    }
    // If the folder came back, the find output shows what was recreated.
    EXPECT_FALSE(std::filesystem::exists(data_.root)) << test::shell("find " + data_.root.string());
}

// Each row starts with a fresh sandbox and supervisor and calls run(). A plan that is missing,
// empty, malformed or has a spec without a log ends the run with 0 and no child, and leaves the
// same final status.
TEST_F(SupervisorTest, AnEmptyOrUnreadablePlanEndsTheFirstPassWithoutStartingAnything)
{
    struct Row
    {
        char const* name;
        std::optional<std::string> plan;
    };
    std::array<Row, 4> const rows{{
        {"no plan", std::nullopt},
        {"empty services", "{\"services\": {}}"},
        {"malformed", "{\"services\": "},
        {"spec without log", "{\"services\": {\"a\": {\"label\": \"a\", \"service\": \"gate\", \"program\": []}}}"},
    }};
    for (auto const& row : rows)
    {
        test::Sandbox sandbox;
        core::DataDir data{sandbox.root(), false};
        test::FakeProcessApi processes;
        if (row.plan)
        {
            sandbox.write("supervisor/services.json", *row.plan);
        }
        Supervisor supervisor(data, processes, clock_, secrets_);
        EXPECT_EQ(supervisor.run(), 0) << row.name;
        EXPECT_TRUE(processes.children.empty()) << row.name;
        EXPECT_EQ(sandbox.read("supervisor/status.json"), "{\n  \"updated\": 0,\n  \"running\": {}\n}") << row.name;
    }
}

TEST_F(SupervisorTest, ALabelTakenOutOfThePlanIsStoppedAndLeavesTheStatus)
{
    ASSERT_EQ(pass(), std::nullopt);
    auto const gate = processes_.running(gate_program);
    ASSERT_NE(gate, nullptr);

    plan({spec(Engine, "engine"), spec(Connector, "connector")});
    ASSERT_EQ(pass(), std::nullopt);
    // Taking a label out of the plan kills and reaps its child, and its entry leaves running.
    EXPECT_TRUE(gate->killed);
    EXPECT_TRUE(gate->reaped);
    EXPECT_EQ(read_supervisor_status(folder()).running,
              (std::map<std::string, bool>{{Connector, true}, {Engine, true}}));
}

TEST_F(SupervisorTest, ServicesWithoutACommandAreFailedStartsAndShowFalse)
{
    // The gate has no program and the viewer is a service this supervisor doesn't start, so
    // neither reaches the fake. That is why failed_starts counts only the connector's attempts.
    auto gate = spec(Gate, "gate");
    gate.program.clear();
    plan({spec("com.fennawick.tillgrove.viewer", "viewer"), gate, spec(Connector, "connector")});
    processes_.missing_programs = {connector()};
    for (int i = 0; i < 40; ++i)
    {
        ASSERT_EQ(pass(), std::nullopt);
    }
    EXPECT_TRUE(processes_.children.empty());
    for (auto const& [label, slot] : supervisor_.slots())
    {
        EXPECT_GE(slot.failures, 5u) << label;
    }
    // 80 s of passes: attempts at 0, 2, 6, 14, 30 and 62 s give six failures, not forty.
    EXPECT_EQ(processes_.failed_starts, 6);
    EXPECT_EQ(
        read_supervisor_status(folder()).running,
        (std::map<std::string, bool>{{Connector, false}, {Gate, false}, {"com.fennawick.tillgrove.viewer", false}}));
    // Only a start that failed with the system's word has a reason to give, until one succeeds.
    EXPECT_EQ(read_supervisor_status(folder()).reasons,
              (std::map<std::string, std::string>{{Connector, "No such file or directory"}}));
    // Once a start succeeds, that label's reason is cleared.
    processes_.missing_programs.clear();
    request(std::string(Connector));
    ASSERT_EQ(pass(), std::nullopt);
    EXPECT_EQ(read_supervisor_status(folder()).running.at(Connector), true);
    EXPECT_EQ(read_supervisor_status(folder()).reasons, (std::map<std::string, std::string>{}));
}

TEST_F(SupervisorTest, InputsAreReadAgainAtEveryStart)
{
    // The connector's TUNNEL_TOKEN comes from the secret "tunnel-token", and the engine's
    // SERVER_PORT comes from engine_port in state.json.
    secrets_.entries["tunnel-token"] = "first";
    sandbox_.write("state.json", "{\"engine_port\": 3102}");
    ASSERT_EQ(pass(), std::nullopt);
    auto env_of = [](std::shared_ptr<FakeChild> const& child, std::string const& name) -> std::optional<std::string>
    {
        for (auto const& [key, value] : child->spec.env)
        {
            if (key == name)
            {
                return value;
            }
        }
        return std::nullopt;
    };
    EXPECT_EQ(env_of(processes_.running(connector()), "TUNNEL_TOKEN"), "first");
    EXPECT_EQ(env_of(processes_.running(node()), "SERVER_PORT"), "3102");

    secrets_.entries.erase("tunnel-token");
    // The restart requests make both children start again, which reads both inputs anew; a secret
    // that is missing leaves the variable out of the environment.
    sandbox_.write("state.json", "{\"engine_port\": 3109}");
    request(std::string(Connector));
    request(std::string(Engine));
    ASSERT_EQ(pass(), std::nullopt);
    EXPECT_EQ(env_of(processes_.running(connector()), "TUNNEL_TOKEN"), std::nullopt);
    EXPECT_EQ(env_of(processes_.running(node()), "SERVER_PORT"), "3109");
}

TEST_F(SupervisorTest, OnlyAClearAnswerAboutItsLockEndsIt)
{
    // A network home's blip: the look fails for a few passes, then tells the lock is still there.
    std::vector<base::Result<bool>> looks{
        true, base::fail("Input/output error"), base::fail("Input/output error"), true, false};
    std::size_t look = 0;
    // Replaces the lock check with the scripted answers, one per pass, in order.
    supervisor_.look_at_lock_with([&] { return looks.at(look++); });

    ::testing::internal::CaptureStderr();
    // Runs the first four answers: true, two failures, then true. The false answer is left for the
    // pass below.
    for (std::size_t pass_number = 0; pass_number + 1 < looks.size(); ++pass_number)
    {
        ASSERT_EQ(pass(), std::nullopt) << "pass " << pass_number;
    }
    ASSERT_EQ(processes_.children.size(), 3u);
    for (auto const& child : processes_.children)
    {
        EXPECT_FALSE(child->killed) << "a look that failed stops nothing";
    }
    EXPECT_EQ(supervisor_.run_pass(), 0) << "the lock is another file's now";
    for (auto const& child : processes_.children)
    {
        EXPECT_TRUE(child->killed);
    }
    // The two failed looks in a row print one line, and the false answer adds the closing line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "The supervisor couldn't look at its lock: Input/output error\n"
              "The supervisor stopped: its lock is no longer the file at its name.\n");
}

TEST_F(SupervisorTest, EveryEndSaysWhy)
{
    struct Row
    {
        char const* name;
        std::function<void()> make;
        char const* said;
    };
    // Each row makes one reason to end the run and checks that exactly one line is printed for it.
    std::array<Row, 3> const rows{{
        {"a stop request", [this] { request(std::nullopt); }, "The supervisor stopped: a stop was asked for.\n"},
        {"an empty plan", [this] { plan({}); }, "The supervisor stopped: no service is planned.\n"},
        {"the data folder gone",
         [this] { std::filesystem::remove_all(data_.root); },
         "The supervisor stopped: the data folder is gone.\n"},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Writes the three entries again before each row, so the previous row's empty plan or
        // deleted folder doesn't carry over.
        plan_all();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(pass(), std::nullopt);
        row.make();
        EXPECT_EQ(supervisor_.run_pass(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.said);
    }
}

} // namespace
} // namespace tillgrove::services
