// The gate's records (phones.json, gate.json) through the real gate binary when a change can't save
// them: a good record is never set aside for a read that failed, the change says why it failed, and it
// stands in memory until the gate has saved it.
#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/gate_settings.h"
#include "e2e/gate_attack.h"
#include "e2e/gate_process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string const ControlKey(64, 'r');

constexpr char const* Phones =
    R"([{"id":"0011223344556677","name":"First","key_sha256":")"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    R"(","added_at":1,"last_seen":null},{"id":"8899aabbccddeeff","name":"Second","key_sha256":")"
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    R"(","added_at":2,"last_seen":null}])";
constexpr char const* Settings = R"({"paused": false, "signed_out": false, "keep_awake": true})";

// The lowest descriptor number the process has free: with its limit there, it can open none.
int lowest_free_descriptor(int pid)
{
    std::vector<int> open;
    for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    {
        open.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(open.begin(), open.end());
    int free = 0;
    for (int fd : open)
    {
        if (fd != free)
        {
            break;
        }
        ++free;
    }
    return free;
}

// Sets the soft limit only: the hard one stays, so the soft one can be raised again after.
bool set_descriptor_limit(int pid, int limit)
{
    return shell("prlimit --pid " + std::to_string(pid) + " --nofile=" + std::to_string(limit) + ": && echo set") ==
           "set\n";
}

// A change that reaches the gate on a connection it took while it could, and finds no descriptor free
// to read the record: it fails with the system's words, and the record stays whole in its place.
TEST(GateRecords, AChangeThatCantReadTheRecordKeepsItAndSaysWhy)
{
    struct Row
    {
        char const* name;
        std::string request;
        char const* file;
        char const* text;
    };
    std::array<Row, 2> const rows{{
        {"a phone's removal",
         "DELETE /__tillgrove/control/phones/0011223344556677 HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " +
             ControlKey + "\r\nConnection: close\r\n\r\n",
         "phones.json",
         Phones},
        {"a switch",
         "PUT /__tillgrove/control/settings HTTP/1.1\r\nHost: x\r\nx-tillgrove-control: " + ControlKey +
             "\r\ncontent-type: application/json\r\ncontent-length: 15\r\nConnection: close\r\n\r\n"
             R"({"paused":true})",
         "gate.json",
         Settings},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        ControlledGate gate(ControlKey);
        gate.sandbox().write("data/phones.json", Phones);
        gate.sandbox().write("data/gate.json", Settings);
        ASSERT_TRUE(gate.start()) << gate.process().stderr_text();
        int const pid = gate.process().gate_pid();

        auto connection = attack::connect_to(gate.port());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(wait_until([&] { return attack::connections_on(pid, gate.port()) == 1; }, 10s))
            << "the gate never took the connection";
        // The gate keeps what it has open and can open nothing more.
        auto const usual = shell("prlimit --pid " + std::to_string(pid) + " --nofile --noheadings --raw");
        ASSERT_TRUE(set_descriptor_limit(pid, lowest_free_descriptor(pid)));
        ASSERT_TRUE(attack::send_all(connection.get(), row.request));
        auto const answer = attack::read_until_closed(connection.get(), 10s);
        // Read before the limit goes up: from then on the gate saves the change by itself.
        auto const kept = gate.sandbox().read(std::string("data/") + row.file);
        ASSERT_TRUE(set_descriptor_limit(pid, 1024)) << usual;

        EXPECT_EQ(attack::status_of(answer), 500) << answer;
        EXPECT_NE(answer.find("Too many open files"), std::string::npos) << answer;
        EXPECT_EQ(kept, row.text);
        for (auto const& entry : fs::directory_iterator(gate.sandbox().path("data")))
        {
            EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos)
                << entry.path() << " was set aside";
        }
        EXPECT_EQ(gate.process().stderr_text().find("could not be read"), std::string::npos)
            << gate.process().stderr_text();
        // The gate goes on.
        auto const status = gate.control("GET", "status");
        EXPECT_EQ(status.status, 200) << status.body;
    }
}

// A phone whose key the tests hold.
std::string const PhoneKey = "tgk_" + std::string(43, 'k');
constexpr char const* PhoneId = "0011223344556677";

std::string one_phone()
{
    return R"([{"id":")" + std::string(PhoneId) + R"(","name":"Mine","key_sha256":")" + core::sha256_hex(PhoneKey) +
           R"(","added_at":1,"last_seen":null}])";
}

// The status a request with the phone's key gets: 200 let in, 401 unpaired, 503 paused.
int phone_status(ControlledGate const& gate)
{
    return curl("-H 'Authorization: Bearer " + PhoneKey + "' " + gate.url("/__screen")).status;
}

// The names of the phones a phones.json lists; none when it doesn't read.
std::vector<std::string> parse_phones_text(std::string const& text)
{
    std::vector<std::string> names;
    auto const list = nlohmann::json::parse(text, nullptr, false);
    if (list.is_array())
    {
        for (auto const& phone : list)
        {
            names.push_back(phone.value("name", ""));
        }
    }
    return names;
}

core::GateSettings settings_in(std::string const& text)
{
    return core::parse_gate_settings(text).value_or(core::GateSettings{});
}

// Runs the gate ("$1 run gate DATA") in a mount namespace of its own, with its data folder on a small
// file system filled to its last byte: every save finds no space until the filler goes.
constexpr char const* FullDiskWrapper = R"sh(
exec unshare --mount --propagation private -- /bin/sh -c '
set -e
seed=$(mktemp -d)
cp -a "$4/." "$seed/"
mount -t tmpfs -o size=1m tillgrove-test "$4"
cp -a "$seed/." "$4/"
rm -rf "$seed"
dd if=/dev/zero of="$4/filler" bs=4k 2>/dev/null || true
exec "$@"' sh "$@"
)sh";

// How the gate's saves are made to fail, and let succeed again.
struct Fault
{
    char const* message; // the system's words for it
    bool full_disk;      // else a folder where the temporary file goes
};

class SavesThatFail
{
  public:
    SavesThatFail(ControlledGate& gate, Fault const& fault)
        : gate_(gate)
        , fault_(fault)
    {
    }

    // The data folder as the gate sees it.
    fs::path data() const
    {
        auto const data = gate_.sandbox().path("data");
        auto const root = fs::path("/proc/" + std::to_string(gate_.process().gate_pid()) + "/root");
        return fault_.full_disk ? root / data.relative_path() : data;
    }
    std::string read(char const* file) const { return gate_.sandbox().read((data() / file).string()); }

    // A full disk is full from the gate's start on.
    void make(char const* file) const
    {
        if (!fault_.full_disk)
        {
            fs::create_directory(data() / (std::string(file) + ".tmp"));
        }
    }
    void clear(char const* file) const
    {
        fs::remove(fault_.full_disk ? data() / "filler" : data() / (std::string(file) + ".tmp"));
    }
    // Starts the gate again over the records it saved (a full disk's own file system ends with it).
    [[nodiscard]] bool restart() const
    {
        if (fault_.full_disk)
        {
            for (auto const* file : {"phones.json", "gate.json"})
            {
                gate_.sandbox().write(std::string("data/") + file, read(file));
            }
        }
        return gate_.start();
    }

  private:
    ControlledGate& gate_;
    Fault fault_;
};

// Whether the first phone of a phones.json text has its last_seen written.
bool last_seen_saved(std::string const& text)
{
    auto const list = nlohmann::json::parse(text, nullptr, false);
    return list.is_array() && !list.empty() && list[0]["last_seen"].is_number();
}

// A change the user asked for while its record can't be saved is in force at once, is saved by asking
// again or by the gate itself once the record can be written, and after that still holds when the gate
// starts again.
void changes_stand_until_saved(Fault const& fault, std::string const& wrapper)
{
    struct Row
    {
        char const* name;
        char const* method;
        std::string path;
        char const* body;
        char const* file;
        std::function<bool(ControlledGate const&)> in_force;
        std::function<bool(std::string const&)> saved; // in the record's text
    };
    std::array<Row, 3> const rows{{
        {"a phone's removal",
         "DELETE",
         std::string("phones/") + PhoneId,
         "",
         "phones.json",
         [](ControlledGate const& gate) { return phone_status(gate) == 401; },
         [](std::string const& text)
         {
             return text == "[]";
         }},
        {"a pause",
         "PUT",
         "settings",
         R"({"paused":true})",
         "gate.json",
         [](ControlledGate const& gate) { return phone_status(gate) == 503; },
         [](std::string const& text)
         {
             return settings_in(text).paused;
         }},
        {"a switch",
         "PUT",
         "settings",
         R"({"keep_awake":false})",
         "gate.json",
         [](ControlledGate const& gate)
         {
             auto const status = nlohmann::json::parse(gate.control("GET", "status").body, nullptr, false);
             return status.is_object() && !status.value("keep_awake", true);
         },
         [](std::string const& text)
         {
             return !settings_in(text).keep_awake;
         }},
    }};
    auto const failure = std::string(R"({"error":"save","message":")") + fault.message + "\"}";
    for (auto const& row : rows)
    {
        for (bool const asked_again : {true, false})
        {
            SCOPED_TRACE(std::string(row.name) + (asked_again ? ", asked again" : ", saved by the gate itself"));
            ControlledGate gate(ControlKey, wrapper);
            SavesThatFail saves(gate, fault);
            gate.sandbox().write("data/phones.json", one_phone());
            gate.sandbox().write("data/gate.json", Settings);
            ASSERT_TRUE(gate.start()) << gate.process().stderr_text();
            ASSERT_EQ(phone_status(gate), 200);
            ASSERT_FALSE(row.in_force(gate));
            // The phone's last_seen is saved on its own: the fault is put in place once that save is done,
            // not while its temporary file stands. A full disk fails that save from the start.
            if (!fault.full_disk)
            {
                ASSERT_TRUE(wait_until([&] { return last_seen_saved(saves.read("phones.json")); }, 10s));
            }

            saves.make(row.file);
            for (int i = 0; i < 2; ++i)
            {
                auto const failed = gate.control(row.method, row.path, row.body);
                EXPECT_EQ(failed.status, 500) << "try " << i;
                EXPECT_EQ(failed.body, failure) << "try " << i;
                EXPECT_TRUE(row.in_force(gate)) << "try " << i;
            }
            EXPECT_FALSE(row.saved(saves.read(row.file)));

            saves.clear(row.file);
            if (asked_again)
            {
                auto const again = gate.control(row.method, row.path, row.body);
                EXPECT_EQ(again.status, 204) << again.body;
                EXPECT_TRUE(row.saved(saves.read(row.file))) << saves.read(row.file);
            }
            else
            {
                EXPECT_TRUE(wait_until([&] { return row.saved(saves.read(row.file)); }, 60s)) << saves.read(row.file);
            }
            EXPECT_TRUE(row.in_force(gate));

            ASSERT_TRUE(saves.restart()) << "again: " << gate.process().stderr_text();
            EXPECT_TRUE(row.in_force(gate)) << "after a restart";
        }
    }
}

TEST(GateRecords, AChangeWhoseTemporaryFileCantBeMadeStandsUntilSaved)
{
    // Tests may run as root, so a folder in the way makes the save fail where a mode would not.
    changes_stand_until_saved({"Is a directory", false}, {});
}

TEST(GateRecords, AChangeMadeOnAFullDiskStandsUntilSaved)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "a file system of one's own needs root (CI runs as root)";
    }
    if (shell("unshare --mount --propagation private true 2>&1 && echo ok") != "ok\n")
    {
        GTEST_SKIP() << "this system gives no mount namespace of one's own";
    }
    Sandbox scripts;
    write_script(scripts.path("full-disk"), FullDiskWrapper);
    changes_stand_until_saved({"No space left on device", true}, "/bin/sh " + scripts.path("full-disk").string());
}

// The gate asked to stop (a logout, Ctrl-C) while changes stand in memory unsaved: once the records can
// be written again, its last save writes them before it ends, however long the saves failed before, and
// the gate started again keeps them: the removed phone's key is refused and the pause holds.
TEST(GateRecords, ChangesStandingWhenTheGateIsAskedToStopAreSavedBeforeItEnds)
{
    std::string const other_key = "tgk_" + std::string(43, 'o');
    std::string const phones = R"([{"id":")" + std::string(PhoneId) + R"(","name":"Mine","key_sha256":")" +
                               core::sha256_hex(PhoneKey) +
                               R"(","added_at":1,"last_seen":null},{"id":"8899aabbccddeeff","name":"Other",)"
                               R"("key_sha256":")" +
                               core::sha256_hex(other_key) + R"(","added_at":2,"last_seen":null}])";
    auto const other_status = [&](ControlledGate const& gate)
    {
        return curl("-H 'Authorization: Bearer " + other_key + "' " + gate.url("/__screen")).status;
    };
    struct Row
    {
        char const* name;
        int signal;
        std::chrono::seconds after; // between the disk having room and the stop
    };
    // At once, before any retry of the gate's own can come: only the stop's last save writes them.
    std::array<Row, 2> const rows{{{"SIGTERM 3 s later", SIGTERM, 3s}, {"SIGINT at once", SIGINT, 0s}}};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        ControlledGate gate(ControlKey);
        gate.sandbox().write("data/phones.json", phones);
        gate.sandbox().write("data/gate.json", Settings);
        ASSERT_TRUE(gate.start()) << gate.process().stderr_text();
        ASSERT_EQ(phone_status(gate), 200);
        // The phone's last_seen is written first, by a save of its own.
        ASSERT_TRUE(wait_until([&] { return last_seen_saved(gate.sandbox().read("data/phones.json")); }, 10s));

        for (auto const* file : {"phones.json", "gate.json"})
        {
            fs::create_directory(gate.sandbox().path(std::string("data/") + file + ".tmp"));
        }
        EXPECT_EQ(gate.control("DELETE", std::string("phones/") + PhoneId).status, 500);
        EXPECT_EQ(gate.control("PUT", "settings", R"({"paused":true})").status, 500);
        // Long enough for a back-off that kept growing to wait far past the stop below.
        std::this_thread::sleep_for(12s);
        for (auto const* file : {"phones.json", "gate.json"})
        {
            fs::remove(gate.sandbox().path(std::string("data/") + file + ".tmp"));
        }
        std::this_thread::sleep_for(row.after);
        ASSERT_EQ(::kill(gate.process().gate_pid(), row.signal), 0);
        ASSERT_TRUE(gate.process().wait_exit(20s)) << "the gate never ended";
        EXPECT_EQ(gate.process().stderr_text(), "");

        auto const saved = parse_phones_text(gate.sandbox().read("data/phones.json"));
        EXPECT_EQ(saved, std::vector<std::string>{"Other"}) << gate.sandbox().read("data/phones.json");
        EXPECT_TRUE(settings_in(gate.sandbox().read("data/gate.json")).paused) << gate.sandbox().read("data/gate.json");

        ASSERT_TRUE(gate.start()) << "again: " << gate.process().stderr_text();
        EXPECT_EQ(phone_status(gate), 401) << "the removed phone's key is refused";
        EXPECT_EQ(other_status(gate), 503) << "the gate is paused";
    }
}

// The gate asked to stop while a record still can't be written: it says which change is lost with it.
TEST(GateRecords, AChangeThatCantBeSavedEvenAtTheStopIsSaid)
{
    ControlledGate gate(ControlKey);
    gate.sandbox().write("data/phones.json", one_phone());
    gate.sandbox().write("data/gate.json", Settings);
    ASSERT_TRUE(gate.start()) << gate.process().stderr_text();
    fs::create_directory(gate.sandbox().path("data/gate.json.tmp"));
    EXPECT_EQ(gate.control("PUT", "settings", R"({"paused":true})").status, 500);
    ASSERT_EQ(::kill(gate.process().gate_pid(), SIGTERM), 0);
    ASSERT_TRUE(gate.process().wait_exit(20s)) << "the gate never ended";
    EXPECT_EQ(gate.process().stderr_text(),
              "The gate stopped before a change could be saved to gate.json: Is a directory\n");
}

} // namespace
} // namespace tillgrove::test
