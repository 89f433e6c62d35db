// The gate control client: its sentences, and its requests against the real gate binary.
#include <array>
#include <ctime>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "support/run_async.h"
#include "support/window_app.h"
#include "window/gate_client.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

// Each expected message pairs the status number with the phrase reason_phrase gives it, so 599,
// which has no registered phrase, carries the same placeholder as any other unregistered code.
TEST(GateClient, StatusErrorsNameTheStatusAndItsPhrase)
{
    EXPECT_EQ(gate_status_error(401), "The gate answered with an error (401 Unauthorized).");
    EXPECT_EQ(gate_status_error(404), "The gate answered with an error (404 Not Found).");
    EXPECT_EQ(gate_status_error(500), "The gate answered with an error (500 Internal Server Error).");
    EXPECT_EQ(gate_status_error(599), "The gate answered with an error (599 <unknown status code>).");
}

// Registered codes from the informational, redirect and client-error classes get their phrase;
// codes that only some servers use, 0, and a four-digit number all expect the placeholder.
TEST(GateClient, ReasonPhrasesAreTheRegisteredOnes)
{
    struct Row
    {
        char const* name;
        unsigned status;
        std::string_view phrase;
    };
    // std::to_array deduces the array's length from the list, so a row can be added without
    // changing a count.
    auto const rows = std::to_array<Row>({
        {"informational", 102, "Processing"},
        {"redirect", 308, "Permanent Redirect"},
        {"too many requests", 429, "Too Many Requests"},
        {"unassigned", 418, "<unknown status code>"},
        {"nginx's closed connection", 444, "<unknown status code>"},
        {"nginx's closed request", 499, "<unknown status code>"},
        {"below the range", 0, "<unknown status code>"},
        {"past three digits", 1404, "<unknown status code>"},
    });
    for (auto const& row : rows)
    {
        EXPECT_EQ(reason_phrase(row.status), row.phrase) << row.name;
    }
}

// Either part missing is enough to refuse, and both cases give NeedAddress: first a key with no
// port set, then a port with an empty store.
TEST(GateClient, NoClientWithoutAPortOrAKey)
{
    test::WindowApp w;
    w.secrets->entries["control-key"] = "k";
    auto r = test::run_async(gate_client_from_app(w.app));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, NeedAddress);

    // The port is now set and the store emptied, so only the key is missing.
    w.app.state.gate_port = 3110;
    w.secrets->entries.clear();
    r = test::run_async(gate_client_from_app(w.app));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, NeedAddress);
}

// A command's client reads the control key on the blocking pool: a store waiting on its bus never
// holds a runtime thread.
TEST(GateClient, ACommandReadsTheKeyOffTheRuntimesThreads)
{
    test::WindowApp w;
    w.secrets->entries["control-key"] = "k";
    w.app.state.gate_port = 3110;
    auto client = test::run_async(gate_client_from_app(w.app));
    ASSERT_TRUE(client) << client.error().message;
    // readers() lists the thread of each key read: exactly one read happened, and not on the
    // test's own thread, which started the call.
    auto const readers = w.secrets->readers();
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_NE(readers[0], std::this_thread::get_id());
}

TEST(GateClient, AGateThatIsNotThereOrNeverAnswers)
{
    test::FakeSecretStore secrets;
    secrets.entries["control-key"] = "k";

    // Nothing listens: refused at once.
    auto const closed = test::free_port();
    auto client = GateClient::open(closed, secrets);
    ASSERT_TRUE(client);
    auto status = test::run_async(client->status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, GateDown);

    // Something accepts and never answers: the deadline ends it.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port; the acceptor listens but io never runs, so
    // connections complete and no byte is ever answered.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The third argument shortens the deadline to 300 ms, which keeps this case quick.
    auto hung = GateClient::open(silent.local_endpoint().port(), secrets, 300ms);
    ASSERT_TRUE(hung);
    status = test::run_async(hung->status());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, GateDown);

    // A key that can't go into a header is never sent.
    for (char const* key : {"bad\nkey", "bad\x7fkey"})
    {
        secrets.entries["control-key"] = key;
        auto bad_key = GateClient::open(silent.local_endpoint().port(), secrets, 300ms);
        ASSERT_TRUE(bad_key);
        auto r = test::run_async(bad_key->set_paused(false));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, GateDown);
    }
}

// Each test starts its own gate process with the 64-character key and fills the fake store with
// that same key, so clients from client() are accepted.
class GateClientAgainstTheGate : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A start failure prints the gate's stderr, and an ASSERT failure in SetUp skips the test
        // body.
        ASSERT_TRUE(gate_.start()) << gate_.process().stderr_text();
        port_ = gate_.port();
        secrets_.entries["control-key"] = Key;
    }

    GateClient client()
    {
        // EXPECT_TRUE rather than ASSERT_TRUE, since a gtest ASSERT can only return from a
        // function returning void.
        auto c = GateClient::open(port_, secrets_);
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    // Other tests derive wrong keys from this one, by changing the letter or appending bytes, so
    // only the value differs.
    static inline std::string const Key = std::string(64, 'd');
    test::ControlledGate gate_{Key};
    test::FakeSecretStore secrets_;
    std::uint16_t port_ = 0;
};

TEST_F(GateClientAgainstTheGate, SpeaksTheControlApiPastAProxy)
{
    // Loopback requests never go through a proxy: this one goes nowhere.
    test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(test::free_port()));
    // Both the lowercase http_proxy and ALL_PROXY point at ports where nothing listens, so a
    // client that honoured either would fail the status call below.
    test::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:" + std::to_string(test::free_port()));
    auto c = client();
    EXPECT_EQ(c.base_url(), "http://127.0.0.1:" + std::to_string(port_) + "/__tillgrove/control");

    auto status = test::run_async(c.status());
    ASSERT_TRUE(status) << status.error().message;
    // A fresh gate reports the default in every field.
    EXPECT_EQ(*status, GateStatus{});

    // Ten minutes from when the gate made it, which lies between these two readings however slow the call.
    auto const before = static_cast<std::uint64_t>(std::time(nullptr));
    auto code = test::run_async(c.new_code());
    auto const after = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->code.size(), 8u);
    // With a ten-minute lifetime, before = 1000 and after = 1002 accept 1599 through 1603; the
    // extra second on each side absorbs time() cutting to whole seconds.
    EXPECT_GE(code->expires_at, before + 599);
    EXPECT_LE(code->expires_at, after + 601);

    // The two setters must each take effect on the gate, and signed_out must stay untouched by
    // them.
    ASSERT_TRUE(test::run_async(c.set_keep_awake(false)));
    ASSERT_TRUE(test::run_async(c.set_paused(true)));
    status = test::run_async(c.status());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->keep_awake);
    EXPECT_TRUE(status->paused);
    EXPECT_FALSE(status->signed_out);
}

TEST_F(GateClientAgainstTheGate, UnknownIdsAndAWrongKeyAreStatusErrors)
{
    auto c = client();
    struct Row
    {
        char const* name;
        std::function<base::Result<void>()> call;
        std::string error;
    };
    // Every row runs against the same gate, and the status read after the loop shows that no
    // refused call paused it.
    std::array<Row, 5> const rows{{
        {"a decision nobody waits for",
         [&] { return test::run_async(c.decide("0123abcd", true)); },
         "The gate answered with an error (404 Not Found)."},
        {"a phone that is not paired",
         [&] { return test::run_async(c.remove_phone("nope")); },
         "The gate answered with an error (404 Not Found)."},
        // An id can't reach another route: "../settings" stays one escaped segment.
        {"an id with a slash and dots",
         [&] { return test::run_async(c.remove_phone("../settings")); },
         "The gate answered with an error (404 Not Found)."},
        {"another key",
         [&]
         {
             test::FakeSecretStore other;
             // Same length as the gate's key but a different letter, so only the value is wrong.
             other.entries["control-key"] = std::string(64, 'e');
             return test::run_async(GateClient::open(port_, other)->set_paused(true));
         },
         "The gate answered with an error (401 Unauthorized)."},
        // Sent as it is: the gate, not the client, refuses a key past ASCII.
        {"a key with a byte past ASCII",
         [&]
         {
             test::FakeSecretStore other;
             other.entries["control-key"] = Key + "\xc3\xa9";
             return test::run_async(GateClient::open(port_, other)->set_paused(true));
         },
         "The gate answered with an error (401 Unauthorized)."},
    }};
    for (auto const& row : rows)
    {
        auto const r = row.call();
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message, row.error) << row.name;
    }
    // Both wrong-key calls asked to pause; the gate still reporting unpaused shows they were
    // refused before acting.
    auto status = test::run_async(c.status());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->paused);
}

} // namespace
} // namespace tillgrove::window
