// The gate's records (phones.json, gate.json) through the real gate binary when a change can't read
// them: a good record is never set aside for a read that failed, and the change says why it failed.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
        ASSERT_TRUE(set_descriptor_limit(pid, 1024)) << usual;

        EXPECT_EQ(attack::status_of(answer), 500) << answer;
        EXPECT_NE(answer.find("Too many open files"), std::string::npos) << answer;
        EXPECT_EQ(gate.sandbox().read(std::string("data/") + row.file), row.text);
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

} // namespace
} // namespace tillgrove::test
