// Keep-awake in the real gate against a stand-in logind on a private system bus: a logind that is
// silent for a while (stopped with SIGSTOP) is asked again once it answers, at the next renewal and at
// once when keep-awake is switched off and on, and the gate says so once each.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "support/child_process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;

std::string const ControlKey(64, 'w');
constexpr char const* Silence =
    "Keep-awake: the system's power manager didn't answer; it is asked again at the next renewal.\n";
constexpr char const* Recovery = "Keep-awake: the system's power manager answers again; this computer is kept awake.\n";

// How many times a text occurs in another.
int occurrences(std::string const& text, std::string const& part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

// A private system bus with the stand-in logind on it.
class StandInLogind
{
  public:
    StandInLogind()
    {
        auto bus =
            ChildProcess::start({{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, {}, {}, true});
        EXPECT_TRUE(bus) << (bus ? "" : bus.error().message);
        if (!bus)
        {
            return;
        }
        bus_ = std::move(*bus);
        address_ = bus_.read_line(10s).value_or("");
        EXPECT_FALSE(address_.empty()) << "the bus gave no address";
        auto logind = ChildProcess::start({{TG_LOGIND_STAND_IN, sandbox_.path("logind").string()},
                                           {{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
                                           {},
                                           {},
                                           true});
        EXPECT_TRUE(logind) << (logind ? "" : logind.error().message);
        if (!logind)
        {
            return;
        }
        logind_ = std::move(*logind);
        EXPECT_EQ(logind_.read_line(10s), "ready");
    }

    std::string const& address() const { return address_; }
    void stop() { ::kill(logind_.pid(), SIGSTOP); }
    void go_on() { ::kill(logind_.pid(), SIGCONT); }

    // The Inhibits answered so far and the inhibitors held now.
    int asked() const { return count("asked "); }
    int held() const { return count("held "); }

  private:
    int count(std::string const& name) const
    {
        auto const text = sandbox_.read("logind");
        auto const at = text.find(name);
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + name.size()));
    }

    Sandbox sandbox_;
    ChildProcess bus_;
    ChildProcess logind_;
    std::string address_;
};

TEST(KeepAwakeE2e, ALogindSilentAtTheStartIsAskedAgainAtTheNextRenewal)
{
    StandInLogind logind;
    ASSERT_FALSE(logind.address().empty());
    logind.stop();
    auto const stopped = std::chrono::steady_clock::now();
    // The minute between renewals shortened to 10 s: the first request waits out its 5 s on the silent
    // logind, and the next comes after the wait, once logind answers again.
    ControlledGate gate(
        ControlKey, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", logind.address()}, {"TILLGROVE_KEEP_AWAKE_RENEWAL_MS", "10000"}});
    ASSERT_TRUE(gate.start()) << gate.process().stderr_text();
    std::this_thread::sleep_until(stopped + 8s);
    logind.go_on();

    // The request of the start, answered late, is dropped by the gate; the renewal's is held.
    EXPECT_TRUE(wait_until([&] { return logind.asked() >= 2 && logind.held() == 1; }, 40s))
        << "asked " << logind.asked() << ", held " << logind.held() << "\n"
        << gate.process().stderr_text();
    // logind holds the inhibitor before the gate has its answer, and says so.
    EXPECT_TRUE(wait_until([&] { return occurrences(gate.process().stderr_text(), Recovery) > 0; }, 10s));
    auto const said = gate.process().stderr_text();
    EXPECT_EQ(occurrences(said, Silence), 1) << said;
    EXPECT_EQ(occurrences(said, Recovery), 1) << said;
}

TEST(KeepAwakeE2e, ALogindFoundSilentIsAskedAgainAtOnceWhenKeepAwakeIsSwitchedOffAndOn)
{
    StandInLogind logind;
    ASSERT_FALSE(logind.address().empty());
    logind.stop();
    // The product's minute between renewals: only the switch can bring the next request in time.
    ControlledGate gate(ControlKey, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", logind.address()}});
    ASSERT_TRUE(gate.start()) << gate.process().stderr_text();
    ASSERT_TRUE(wait_until([&] { return gate.process().stderr_text().find(Silence) != std::string::npos; }, 20s))
        << gate.process().stderr_text();
    logind.go_on();
    // The late answer to the start's request is released by the gate, which no longer waits for it.
    ASSERT_TRUE(wait_until([&] { return logind.asked() == 1 && logind.held() == 0; }, 10s))
        << "asked " << logind.asked() << ", held " << logind.held();

    EXPECT_EQ(gate.control("PUT", "settings", R"({"keep_awake":false})").status, 204);
    EXPECT_EQ(gate.control("PUT", "settings", R"({"keep_awake":true})").status, 204);
    EXPECT_TRUE(wait_until([&] { return logind.asked() == 2 && logind.held() == 1; }, 10s))
        << "asked " << logind.asked() << ", held " << logind.held() << "\n"
        << gate.process().stderr_text();
    EXPECT_TRUE(wait_until([&] { return occurrences(gate.process().stderr_text(), Recovery) > 0; }, 10s));
    EXPECT_EQ(occurrences(gate.process().stderr_text(), Recovery), 1) << gate.process().stderr_text();
}

} // namespace
} // namespace tillgrove::test
