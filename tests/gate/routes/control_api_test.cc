// The control API against an in-process gate on a real loopback socket.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gate/gate_harness.h"
#include "gate/live_connections.h"
#include "gate/routes/control_api.h"
#include "gate/settings.h"
#include "gate/unix_time.h"
#include "support/processes.h"

namespace tillgrove::gate
{
namespace
{

namespace http = boost::beast::http;

// Requests carrying these 64 'c' characters are accepted, so this is the key the harness stores.
std::string const Key(64, 'c');

using Headers = std::vector<std::pair<std::string, std::string>>;

// Headers that carry the control key under the header name the control routes check.
Headers with_key()
{
    return {{"x-tillgrove-control", Key}};
}

// A bridge stand-in that counts how often it was cut.
std::shared_ptr<LiveTask> counted_task(std::atomic<int>& aborts)
{
    return std::make_shared<LiveTask>([&aborts] { ++aborts; });
}

TEST(ControlApi, KeyCheck)
{
    test::GateHarness gate;
    gate.start();
    struct Row
    {
        char const* name;
        Headers headers;
        unsigned status;
    };
    std::array const rows{
        Row{"no header", {}, 401},
        Row{"wrong key", {{"x-tillgrove-control", std::string(64, 'd')}}, 401},
        Row{"not plain text", {{"x-tillgrove-control", Key + "\x80"}}, 401},
        Row{"wrong first of two", {{"x-tillgrove-control", "nope"}, {"x-tillgrove-control", Key}}, 401},
        Row{"right first of two", {{"x-tillgrove-control", Key}, {"x-tillgrove-control", "nope"}}, 200},
        Row{"header name in any case", {{"X-TillGrove-Control", Key}}, 200},
    };
    for (auto const& row : rows)
    {
        test::Client client(gate.port());
        auto r = client.request(http::verb::get, "/__tillgrove/control/status", row.headers);
        ASSERT_TRUE(r) << row.name;
        EXPECT_EQ(r->result_int(), row.status) << row.name;
        // Only the first control header counts, its name matches in any case, and a value with a
        // non-ASCII byte is refused. A refusal is 401 with {"error":"control"} and leaves out the
        // x-tillgrove-computer header.
        if (row.status == 401)
        {
            EXPECT_EQ(r->body(), R"({"error":"control"})") << row.name;
            EXPECT_EQ(r->count("x-tillgrove-computer"), 0u) << row.name;
        }
    }
}

// HTTP/1.1 drops white space around a field value on the wire, so the value-level rules are checked
// on the comparison itself.
TEST(ControlApi, KeyComparisonIsExact)
{
    struct Row
    {
        char const* name;
        std::optional<std::string_view> presented;
        std::string_view key;
        bool matches;
    };
    std::string const with_space = Key + " ";
    std::string const with_tab = Key.substr(0, 10) + "\t" + Key.substr(11);
    std::string const upper(64, 'C');
    std::array const rows{
        Row{"same", Key, Key, true},
        Row{"trailing space", with_space, Key, false},
        Row{"missing", std::nullopt, Key, false},
        Row{"empty stored key", "", "", false},
        Row{"tab is plain but differs", with_tab, Key, false},
        Row{"tab in both", with_tab, with_tab, true},
        Row{"upper case", upper, Key, false},
    };
    for (auto const& row : rows)
    {
        // Matching is exact byte for byte: a trailing space or a different case refuses, and a tab
        // passes only when the stored key holds the same tab. An absent value refuses, and an
        // empty stored key refuses even an empty value.
        EXPECT_EQ(control_key_matches(row.presented, row.key), row.matches) << row.name;
    }
}

TEST(ControlApi, EmptyStoredKeyRefusesEverything)
{
    test::GateHarness gate;
    // The stored key is set empty before start, so even a request presenting an empty value gets
    // 401.
    gate.store().entries["control-key"] = "";
    gate.start();
    test::Client client(gate.port());
    auto r = client.request(http::verb::get, "/__tillgrove/control/status", {{"x-tillgrove-control", ""}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 401u);
}

TEST(ControlApi, PathsAndMethods)
{
    test::GateHarness gate;
    gate.start();
    struct Row
    {
        http::verb method;
        char const* target;
        unsigned status;
    };
    std::array const rows{
        Row{http::verb::get, "/__tillgrove/control/status", 200},
        Row{http::verb::get, "/__tillgrove/control/status?x=1", 200},
        Row{http::verb::get, "/__tillgrove/control//__tillgrove/control/status", 200},
        Row{http::verb::get, "/__tillgrove/control/__tillgrove/control/status", 404},
        Row{http::verb::get, "/__tillgrove/control/status/", 404},
        Row{http::verb::get, "/__tillgrove/control/Status", 404},
        Row{http::verb::post, "/__tillgrove/control/status", 404},
        Row{http::verb::get, "/__tillgrove/control/code", 404},
        Row{http::verb::head, "/__tillgrove/control/status", 404},
        Row{http::verb::patch, "/__tillgrove/control/settings", 404},
        Row{http::verb::options, "/__tillgrove/control/status", 404},
        Row{http::verb::delete_, "/__tillgrove/control/phones", 404},
        Row{http::verb::delete_, "/__tillgrove/control/phones/a/b", 404},
    };
    for (auto const& row : rows)
    {
        test::Client client(gate.port());
        auto r = client.request(row.method, row.target, with_key());
        ASSERT_TRUE(r) << row.target;
        // Besides the routes shown as 200, a trailing slash, another case, an extra segment or any
        // other method on a route answers 404.
        EXPECT_EQ(r->result_int(), row.status) << row.method << " " << row.target;
    }
}

TEST(ControlApi, StatusBytes)
{
    test::GateHarness gate;
    gate.start();
    {
        test::Client client(gate.port());
        auto r = client.request(http::verb::get, "/__tillgrove/control/status", with_key());
        ASSERT_TRUE(r);
        // Keys come out in alphabetical order with no white space.
        EXPECT_EQ(r->body(), R"({"keep_awake":true,"paused":false,"pending":[],"phones":[],"signed_out":false})");
        EXPECT_EQ((*r)[http::field::content_type], "application/json");
    }
    gate.add_phone("Pixel");
    std::string id;
    {
        std::lock_guard lock(gate.state().phone_store.mutex);
        auto& phone = gate.state().phone_store.value.phones.at(0);
        // added_at is pinned so the expected bytes do not depend on the clock.
        phone.added_at = 5;
        id = phone.id;
    }
    {
        std::lock_guard lock(gate.state().pairing_state.mutex);
        auto& pairing = gate.state().pairing_state.value;
        // Only the undecided entry may appear in the pending list; it shows id, name and
        // requested_at, and phones show added_at, id, last_seen (null when never seen) and name,
        // without the key digest.
        pairing.pending.push_back(PendingEntry{"00000000000000aa", "Ask", 7, Decision::Undecided});
        pairing.pending.push_back(PendingEntry{"00000000000000bb", "Decided", 8, Decision::Allow});
    }
    test::Client client(gate.port());
    auto r = client.request(http::verb::get, "/__tillgrove/control/status", with_key());
    ASSERT_TRUE(r);
    EXPECT_EQ(
        r->body(),
        R"({"keep_awake":true,"paused":false,"pending":[{"id":"00000000000000aa","name":"Ask","requested_at":7}],)"
        R"("phones":[{"added_at":5,"id":")" +
            id + R"(","last_seen":null,"name":"Pixel"}],"signed_out":false})");
}

TEST(ControlApi, CodeAndDecisions)
{
    test::GateHarness gate;
    gate.start();
    test::Client client(gate.port());
    // Reading the gate clock before and after the request brackets the second the code was made
    // in, so expires_at lies between 600 s past each reading.
    auto const before = unix_now(gate.state().clock);
    auto code = client.request(http::verb::post, "/__tillgrove/control/code", with_key());
    auto const after = unix_now(gate.state().clock);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->result_int(), 200u);
    auto body = nlohmann::json::parse(code->body());
    EXPECT_EQ(body["code"].get<std::string>().size(), 8u);
    // The clock may pass a second while the request is on its way.
    EXPECT_GE(body["expires_at"].get<std::uint64_t>(), before + 600);
    EXPECT_LE(body["expires_at"].get<std::uint64_t>(), after + 600);
    {
        std::lock_guard lock(gate.state().pairing_state.mutex);
        EXPECT_EQ(gate.state().pairing_state.value.code, body["code"].get<std::string>());
        // An undecided request is queued by hand so the decision rows have an id to act on.
        gate.state().pairing_state.value.pending.push_back(PendingEntry{"00000000000000aa", "A", 1, {}});
    }

    struct Row
    {
        char const* name;
        char const* target;
        std::string body;
        unsigned status;
    };
    std::array const rows{
        Row{"allow as text", "/__tillgrove/control/pairing/00000000000000aa", R"({"allow":"yes"})", 400},
        Row{"allow null", "/__tillgrove/control/pairing/00000000000000aa", R"({"allow":null})", 400},
        Row{"no body", "/__tillgrove/control/pairing/00000000000000aa", "", 400},
        Row{"not JSON", "/__tillgrove/control/pairing/00000000000000aa", "allow", 400},
        Row{"bad body before the id", "/__tillgrove/control/pairing/unknown", "[true]", 400},
        Row{"unknown id", "/__tillgrove/control/pairing/unknown", R"({"allow":true})", 404},
        Row{"allow", "/__tillgrove/control/pairing/00000000000000aa", R"({"allow":true})", 204},
        Row{"changed to deny", "/__tillgrove/control/pairing/00000000000000aa", R"({"allow":false})", 204},
    };
    for (auto const& row : rows)
    {
        auto r = client.request(http::verb::post, row.target, with_key(), row.body);
        ASSERT_TRUE(r) << row.name;
        // The body is checked before the id is looked up: an allow that is not a boolean, a
        // missing body or a body that is not JSON gives 400 even for an unknown id. A well-formed
        // body with an unknown id gives 404, and a known id gives 204 each time.
        EXPECT_EQ(r->result_int(), row.status) << row.name;
        if (row.status == 400)
        {
            EXPECT_EQ(r->body(), R"({"error":"allow"})") << row.name;
        }
    }
    std::lock_guard lock(gate.state().pairing_state.mutex);
    // The later false replaced the earlier true.
    EXPECT_EQ(gate.state().pairing_state.value.pending.at(0).decision, Decision::Deny);
}

TEST(ControlApi, SettingsChangeSwitchesAndPausingCutsEveryBridge)
{
    test::GateHarness gate;
    gate.start();
    std::atomic<int> aborts{0};
    register_live_connection(gate.state().live_connections, "aaaaaaaaaaaaaaaa", counted_task(aborts));
    register_live_connection(gate.state().live_connections, "bbbbbbbbbbbbbbbb", counted_task(aborts));

    test::Client client(gate.port());
    auto put = [&](std::string body)
    {
        auto r = client.request(http::verb::put, "/__tillgrove/control/settings", with_key(), std::move(body));
        // A request that gets no answer reports status 0.
        return r ? r->result_int() : 0u;
    };
    // A body that is not JSON, an empty object, or one without a boolean switch still answers 204
    // but changes nothing: no gate.json is written and no bridge is cut.
    EXPECT_EQ(put("not json"), 204u);
    EXPECT_EQ(put("{}"), 204u);
    EXPECT_EQ(put(R"({"paused":"yes","other":true})"), 204u);
    EXPECT_FALSE(std::filesystem::exists(gate.sandbox().path("gate.json")));
    EXPECT_EQ(aborts.load(), 0);

    EXPECT_EQ(put(R"({"paused":false})"), 204u);
    EXPECT_EQ(aborts.load(), 0) << "unpausing cuts nothing";
    // Pausing cuts the bridges of both registered phones, for two aborts, and writes gate.json
    // with the switches in the order paused, signed_out, keep_awake.
    EXPECT_EQ(put(R"({"paused":true})"), 204u);
    EXPECT_EQ(aborts.load(), 2);
    EXPECT_EQ(gate.sandbox().read("gate.json"),
              "{\n  \"paused\": true,\n  \"signed_out\": false,\n  \"keep_awake\": true\n}");

    EXPECT_EQ(put(R"({"keep_awake":false,"signed_out":true,"paused":false})"), 204u);
    // After a change to all three switches at once, memory and file hold the same settings.
    EXPECT_EQ(current_settings(gate.state().switches), (core::GateSettings{false, true, false}));
    EXPECT_EQ(core::read_gate_settings(gate.sandbox().path("gate.json")), (core::GateSettings{false, true, false}));
}

TEST(ControlApi, SettingsWhoseSaveFailsAreAppliedButNotReportedAsSaved)
{
    test::GateHarness gate;
    gate.start();
    // A directory at gate.json.tmp makes the save fail: the request answers 500 with the error
    // message, yet paused is already on in memory.
    std::filesystem::create_directory(gate.sandbox().path("gate.json.tmp"));
    test::Client client(gate.port());
    auto r = client.request(http::verb::put, "/__tillgrove/control/settings", with_key(), R"({"paused":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 500u);
    EXPECT_EQ(r->body(), R"({"error":"save","message":"Is a directory"})");
    EXPECT_TRUE(current_settings(gate.state().switches).paused);
}

// A change whose save failed stays in memory and the gate writes it by itself once the file can be
// written, without another request.
TEST(ControlApi, AChangeWhoseSaveFailedIsSavedOnceItCan)
{
    struct Row
    {
        char const* name;
        http::verb method;
        bool phone_path; // the path is phones/<the phone's id>
        char const* path;
        char const* body;
        char const* file;
        char const* saved; // found in the file once saved
    };
    std::array<Row, 2> const rows{{
        {"a phone's removal", http::verb::delete_, true, "phones/", "", "phones.json", "[]"},
        {"a switch", http::verb::put, false, "settings", R"({"paused":true})", "gate.json", R"("paused": true)"},
    }};
    for (auto const& row : rows)
    {
        // Each row runs on its own gate. The save fails with 500, then the directory is removed,
        // and the test waits, with no further request, until the file shows the change.
        SCOPED_TRACE(row.name);
        test::GateHarness gate;
        gate.start();
        gate.add_phone("A");
        std::string const id = list_phones(gate.state().phone_store).at(0).id;
        auto const temp = gate.sandbox().path(std::string(row.file) + ".tmp");
        std::filesystem::create_directory(temp);

        test::Client client(gate.port());
        // Only the phone row appends the id of the one phone the gate was given.
        auto const path = std::string("/__tillgrove/control/") + row.path + (row.phone_path ? id : "");
        auto failed = client.request(row.method, path, with_key(), row.body);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->result_int(), 500u);
        EXPECT_EQ(failed->body(), R"({"error":"save","message":"Is a directory"})");

        std::filesystem::remove(temp);
        EXPECT_TRUE(test::wait_until(
            [&]
            {
                auto const text = gate.sandbox().read(row.file);
                return text.find(row.saved) != std::string::npos;
            },
            std::chrono::seconds(60)))
            << gate.sandbox().read(row.file);
    }
}

TEST(ControlApi, RemovingAPhone)
{
    test::GateHarness gate;
    gate.start();
    gate.add_phone("A");
    gate.add_phone("B");
    std::string a;
    std::string b;
    {
        std::lock_guard lock(gate.state().phone_store.mutex);
        a = gate.state().phone_store.value.phones.at(0).id;
        b = gate.state().phone_store.value.phones.at(1).id;
    }
    std::atomic<int> a_aborts{0};
    std::atomic<int> b_aborts{0};
    register_live_connection(gate.state().live_connections, a, counted_task(a_aborts));
    register_live_connection(gate.state().live_connections, b, counted_task(b_aborts));
    auto const before = gate.sandbox().read("phones.json");

    test::Client client(gate.port());
    // An unknown id answers 404 and leaves phones.json byte for byte as it was.
    auto unknown = client.request(http::verb::delete_, "/__tillgrove/control/phones/ffffffffffffffff", with_key());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->result_int(), 404u);
    EXPECT_EQ(gate.sandbox().read("phones.json"), before);

    // A known id answers 204, cuts only that phone's registered connection, and removes it from
    // the file.
    auto removed = client.request(http::verb::delete_, "/__tillgrove/control/phones/" + a, with_key());
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->result_int(), 204u);
    EXPECT_EQ(a_aborts.load(), 1);
    EXPECT_EQ(b_aborts.load(), 0);
    EXPECT_EQ(gate.sandbox().read("phones.json").find(a), std::string::npos);

    // A removal whose save fails still cuts the phone's bridges: the user took its access away.
    std::filesystem::create_directory(gate.sandbox().path("phones.json.tmp"));
    auto failed = client.request(http::verb::delete_, "/__tillgrove/control/phones/" + b, with_key());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result_int(), 500u);
    EXPECT_EQ(failed->body(), R"({"error":"save","message":"Is a directory"})");
    EXPECT_EQ(b_aborts.load(), 1);
    // The phone is already gone from memory even though the file could not be rewritten.
    EXPECT_TRUE(list_phones(gate.state().phone_store).empty());
}

} // namespace
} // namespace tillgrove::gate
