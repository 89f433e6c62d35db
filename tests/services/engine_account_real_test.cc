// The engine account against the real engine (TG_ENGINE_DIR) and the test session's real keyring.
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "core/engine_login.h"
#include "core/http_client.h"
#include "platform/secret_store.h"
#include "services/engine_client.h"
#include "support/prefixed_secret_store.h"
#include "support/processes.h"
#include "support/real_engine.h"
#include "support/run_async.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using test::run_async;

using test::shell;

// Signs in to the engine the way the gate will, and gives the status.
int sign_in_status(std::string const& origin, std::string const& password)
{
    auto http = core::make_http_client({std::chrono::seconds(10)});
    EXPECT_TRUE(http);
    core::HttpRequest request{"POST",
                              origin + "/api/auth/login",
                              {{"content-type", "application/json"}},
                              core::engine_login_body({password}),
                              {}};
    auto answer = run_async((*http)->send(request));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? answer->status : 0;
}

TEST(EngineAccountRealEngine, RegistersOnceThenKnowsItsAccount)
{
    if (!test::RealEngine::install_dir())
    {
        GTEST_SKIP() << "TG_ENGINE_DIR is not set (scripts/test.sh sets it)";
    }
    if (std::getenv("TG_IN_TEST_SESSION") == nullptr)
    {
        GTEST_SKIP() << "needs the test session's keyring (scripts/test-session.sh)";
    }
    test::Sandbox data;
    test::RealEngine::Options options;
    options.data = data.root();
    auto engine = test::RealEngine::start(options);
    ASSERT_TRUE(engine) << engine.error().message;

    // The real keyring, under a name of this test's own so parallel tests never share the entry.
    test::PrefixedSecretStore store(platform::make_system_secret_store(), "test-engine-account-real-");
    store.remove(EnginePasswordName);

    auto client = new_engine_client((*engine)->port());
    ASSERT_TRUE(client);
    EXPECT_TRUE(run_async((*client)->wait_ready(std::chrono::seconds(60))));

    auto first = run_async((*client)->ensure_account(store));
    ASSERT_TRUE(first) << first.error().sentence() << "\n" << (*engine)->log_tail();
    auto const password = store.get(EnginePasswordName);
    ASSERT_TRUE(password);
    EXPECT_TRUE(std::regex_match(*password, std::regex("[A-Za-z0-9]{32}")));
    // Stored in the system keyring where other Secret Service clients find it.
    EXPECT_EQ(shell("secret-tool lookup service com.fennawick.tillgrove.desktop username " + store.prefix() +
                    EnginePasswordName),
              *password);
    // The engine took exactly that password for "tillgrove".
    EXPECT_EQ(sign_in_status((*engine)->origin(), *password), 200);
    EXPECT_EQ(sign_in_status((*engine)->origin(), "not-the-password"), 401);

    auto status = run_async((*client)->status());
    ASSERT_TRUE(status);
    EXPECT_FALSE(needs_setup(*status));

    // A second run finds the account and the stored password, and changes nothing.
    auto second = run_async((*client)->ensure_account(store));
    EXPECT_TRUE(second) << second.error().sentence();
    EXPECT_EQ(store.get(EnginePasswordName), password);

    // Without the credential the account is one Tillgrove doesn't know.
    store.remove(EnginePasswordName);
    auto third = run_async((*client)->ensure_account(store));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().sentence(),
              "This computer's engine already has an account Tillgrove doesn't know. Use \"Start over\" to reset it.");

    // A stopped engine is no answer.
    (*engine)->stop();
    EXPECT_FALSE(run_async((*client)->wait_ready(std::chrono::milliseconds(0))));
}

} // namespace
} // namespace tillgrove::services
