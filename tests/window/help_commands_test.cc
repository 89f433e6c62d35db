// Help pages and settings panes handed to the desktop's opener.
#include <array>

#include <gtest/gtest.h>

#include "support/window_app.h"
#include "window/help_commands.h"

namespace tillgrove::window
{
namespace
{

TEST(OpenHelp, OpensTheStepsPageOnTheSite)
{
    struct Row
    {
        char const* name;
        char const* api;
        char const* page;
        char const* opened;
    };
    std::array<Row, 3> const rows{{
        {"a step's page", "https://tillgrove.example/api", "sign-in", "https://tillgrove.example/help/sign-in"},
        {"an empty page", "https://tillgrove.example/api", "", "https://tillgrove.example/help/"},
        {"a base ending in /api/", "http://127.0.0.1:9/api/", "phone", "http://127.0.0.1:9/help/phone"},
    }};
    for (auto const& row : rows)
    {
        // Set before the WindowApp is built, so each row's app reads that row's value.
        test::ScopedEnv api("TILLGROVE_API", row.api);
        test::WindowApp w;
        auto const answer = w.invoke("open_help", {{"page", row.page}});
        EXPECT_TRUE(answer.ok) << row.name << ": " << answer.text;
        EXPECT_EQ(answer.text, "null") << row.name;
        EXPECT_EQ(w.desktop.calls(), std::vector<std::string>{std::string("open_url ") + row.opened}) << row.name;
    }
}

TEST(OpenHelp, RefusesPageNamesOutsideLowerCaseLettersAndHyphens)
{
    test::WindowApp w;
    // Uppercase, digits, dots, slashes, percent escapes, spaces, non-ASCII and newlines are all
    // refused.
    for (auto const* page : {"Sign-in", "step1", "../admin", "a.b", "a/b", "%61", "a b", "caf\u00e9", "a\nb"})
    {
        auto const answer = w.invoke("open_help", {{"page", page}});
        EXPECT_FALSE(answer.ok) << page;
        EXPECT_EQ(answer.text, UnknownHelpPage) << page;
    }
    // A refused name never reaches the opener.
    EXPECT_TRUE(w.desktop.calls().empty());
}

TEST(OpenHelp, AnswersTheOpenersErrorUnchanged)
{
    test::WindowApp w;
    // The opener's failure text becomes the command's error text as it is.
    w.desktop.open_error = "No application is registered as handling this file";
    auto const answer = w.invoke("open_help", {{"page", "check"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "No application is registered as handling this file");
}

TEST(OpenSettings, HandsThePanesUrlToTheOpenerUnescaped)
{
    test::WindowApp w;
    ASSERT_TRUE(w.invoke("open_settings", {{"pane", "com.apple.Sharing-Settings.extension"}}).ok);
    ASSERT_TRUE(w.invoke("open_settings", {{"pane", "a pane with spaces"}}).ok);
    // The pane follows the scheme as given; its spaces are not percent-encoded.
    EXPECT_EQ(w.desktop.calls(),
              (std::vector<std::string>{"open_url x-apple.systempreferences:com.apple.Sharing-Settings.extension",
                                        "open_url x-apple.systempreferences:a pane with spaces"}));
}

} // namespace
} // namespace tillgrove::window
