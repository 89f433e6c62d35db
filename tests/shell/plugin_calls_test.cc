#include <array>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "shell/plugin_calls.h"

namespace tillgrove::shell
{
namespace
{

using json = nlohmann::json;

// A call as the tests compare it: its kind and its one telling field, or the answer that refuses it.
std::string outcome(std::string const& cmd, char const* args)
{
    auto call = read_plugin_call(cmd, json::parse(args));
    if (!call)
    {
        return "refused: " + call.error().message;
    }
    struct Show
    {
        std::string operator()(plugin::Listen const& c) const { return "listen " + c.event + " " + c.handler.dump(); }
        std::string operator()(plugin::Unlisten const& c) const { return "unlisten " + std::to_string(c.id); }
        std::string operator()(plugin::Emit const& c) const { return "emit " + c.event + " " + c.payload; }
        std::string operator()(plugin::ShowMessage const& c) const
        {
            std::string out = "message " + c.dialog.kind + " '" + c.dialog.title + "' '" + c.dialog.message + "'";
            for (auto const& button : c.dialog.buttons)
            {
                out += " [" + button + "]";
            }
            return out;
        }
        std::string operator()(plugin::PickPath const& c) const { return "pick " + c.options.dump(); }
        std::string operator()(plugin::OpenUrl const& c) const { return "open " + c.url; }
        std::string operator()(plugin::RevealItem const& c) const { return "reveal " + c.path; }
    };
    return std::visit(Show{}, *call);
}

TEST(PluginCalls, EachCommandReadsItsArgumentsOrSaysWhatIsMissing)
{
    struct Row
    {
        char const* name;
        char const* cmd;
        char const* args;
        char const* expected;
    };
    std::array const rows{
        Row{"listen", "plugin:event|listen", R"({"event":"progress","handler":7})", "listen progress 7"},
        Row{"listen without event",
            "plugin:event|listen",
            R"({"handler":7})",
            "refused: command plugin:event|listen missing required key event"},
        Row{"listen with a negative handler",
            "plugin:event|listen",
            R"({"event":"progress","handler":-1})",
            "refused: command plugin:event|listen missing required key handler"},
        Row{"listen with a text handler",
            "plugin:event|listen",
            R"({"event":"progress","handler":"7"})",
            "refused: command plugin:event|listen missing required key handler"},
        Row{"listen with arguments not an object",
            "plugin:event|listen",
            R"([1])",
            "refused: command plugin:event|listen missing required key event"},
        Row{"unlisten", "plugin:event|unlisten", R"({"eventId":3})", "unlisten 3"},
        Row{"unlisten without id",
            "plugin:event|unlisten",
            R"({"event":"x"})",
            "refused: command plugin:event|unlisten missing required key eventId"},
        Row{"unlisten with a fractional id",
            "plugin:event|unlisten",
            R"({"eventId":1.5})",
            "refused: command plugin:event|unlisten missing required key eventId"},
        Row{"emit", "plugin:event|emit", R"({"event":"e","payload":{"a":[1,"é"]}})", R"(emit e {"a":[1,"é"]})"},
        Row{"emit without payload", "plugin:event|emit", R"({"event":"e"})", "emit e null"},
        Row{"emit_to", "plugin:event|emit_to", R"({"event":"e","payload":2})", "emit e 2"},
        Row{"emit without event",
            "plugin:event|emit",
            R"({"payload":2})",
            "refused: command plugin:event|emit missing required key event"},
        Row{"message", "plugin:dialog|message", R"({"message":"Hi"})", "message info '' 'Hi' [Ok]"},
        Row{"message without text",
            "plugin:dialog|message",
            R"({"title":"T"})",
            "refused: command plugin:dialog|message missing required key message"},
        Row{"open with options",
            "plugin:dialog|open",
            R"({"options":{"directory":true}})",
            R"(pick {"directory":true})"},
        Row{"open without options", "plugin:dialog|open", R"({})", "pick {}"},
        Row{"open with arguments not an object", "plugin:dialog|open", R"(null)", "pick {}"},
        Row{"open a web page",
            "plugin:opener|open_url",
            R"({"url":"https://example.org/a"})",
            "open https://example.org/a"},
        Row{"open a mail link", "plugin:opener|open_url", R"({"url":"MAILTO:a@b.c"})", "open MAILTO:a@b.c"},
        Row{"open a file",
            "plugin:opener|open_url",
            R"({"url":"file:///etc/passwd"})",
            "refused: Not allowed to open url file:///etc/passwd"},
        Row{"open a script",
            "plugin:opener|open_url",
            R"({"url":"javascript:void 0"})",
            "refused: Not allowed to open url javascript:void 0"},
        Row{"open without url",
            "plugin:opener|open_url",
            R"({"path":"/tmp"})",
            "refused: command plugin:opener|open_url missing required key url"},
        Row{"reveal", "plugin:opener|reveal_item_in_dir", R"({"path":"/tmp/a b"})", "reveal /tmp/a b"},
        Row{"reveal without path",
            "plugin:opener|reveal_item_in_dir",
            R"({"url":"/tmp"})",
            "refused: command plugin:opener|reveal_item_in_dir missing required key path"},
        Row{"a granted name served by nothing",
            "plugin:dialog|save",
            R"({})",
            "refused: Command plugin:dialog|save not found"},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(outcome(row.cmd, row.args), row.expected) << row.name;
    }
}

TEST(PluginCalls, MessageDialogsTakeEveryButtonFormAndRefuseOthers)
{
    struct Row
    {
        char const* name;
        char const* args;
        char const* expected;
    };
    constexpr auto Unknown = "refused: invalid args `buttons` for command message: unknown button form";
    std::array const rows{
        Row{"title and kind", R"({"message":"M","title":"T","kind":"warning"})", "message warning 'T' 'M' [Ok]"},
        Row{"title and kind of the wrong type", R"({"message":"M","title":1,"kind":2})", "message info '' 'M' [Ok]"},
        Row{"null buttons", R"({"message":"M","buttons":null})", "message info '' 'M' [Ok]"},
        Row{"Ok", R"({"message":"M","buttons":"Ok"})", "message info '' 'M' [Ok]"},
        Row{"OkCancel", R"({"message":"M","buttons":"OkCancel"})", "message info '' 'M' [Ok] [Cancel]"},
        Row{"YesNo", R"({"message":"M","buttons":"YesNo"})", "message info '' 'M' [Yes] [No]"},
        Row{"YesNoCancel", R"({"message":"M","buttons":"YesNoCancel"})", "message info '' 'M' [Yes] [No] [Cancel]"},
        Row{"OkCustom", R"({"message":"M","buttons":{"OkCustom":"Go"}})", "message info '' 'M' [Go]"},
        Row{"OkCustom in a list", R"({"message":"M","buttons":{"OkCustom":["Go"]}})", "message info '' 'M' [Go]"},
        Row{"OkCancelCustom",
            R"({"message":"M","buttons":{"OkCancelCustom":["Go","Stay"]}})",
            "message info '' 'M' [Go] [Stay]"},
        Row{"YesNoCancelCustom",
            R"({"message":"M","buttons":{"YesNoCancelCustom":["A","B","C"]}})",
            "message info '' 'M' [A] [B] [C]"},
        Row{"a custom form with too few labels", R"({"message":"M","buttons":{"OkCancelCustom":["Go"]}})", Unknown},
        Row{"a custom form with a label not text", R"({"message":"M","buttons":{"OkCancelCustom":["Go",1]}})", Unknown},
        Row{"an unknown custom form", R"({"message":"M","buttons":{"MaybeCustom":"Go"}})", Unknown},
        Row{"two forms at once", R"({"message":"M","buttons":{"OkCustom":"A","YesNo":"B"}})", Unknown},
        Row{"an unknown name", R"({"message":"M","buttons":"Maybe"})", Unknown},
        Row{"a list", R"({"message":"M","buttons":["Ok"]})", Unknown},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(outcome("plugin:dialog|message", row.args), row.expected) << row.name;
    }
}

std::string run_of(std::uint64_t id, std::string const& handler, std::string const& name, std::string const& payload)
{
    return "window.__TILLGROVE__.runCallback(" + handler + ", {\"event\":\"" + name +
           "\",\"id\":" + std::to_string(id) + ",\"payload\":" + payload + "});";
}

TEST(PageEvents, HeldEventsGoToTheFirstListenerOfTheirNameInOrder)
{
    PageEvents events;
    EXPECT_TRUE(events.deliver("a", "1").empty());
    EXPECT_TRUE(events.deliver("b", "2").empty());
    EXPECT_TRUE(events.deliver("a", "{\"z\":1,\"y\":2}").empty());

    auto const [first, due] = events.listen("a", json(10));
    EXPECT_EQ(due,
              (std::vector<std::string>{run_of(first, "10", "a", "1"), run_of(first, "10", "a", "{\"z\":1,\"y\":2}")}));
    // Taken once: a second listener of the name gets none of them.
    auto const [second, none] = events.listen("a", json(11));
    EXPECT_NE(first, second);
    EXPECT_TRUE(none.empty());
    // "b" is still held for its own first listener.
    auto const [third, held_b] = events.listen("b", json(12));
    EXPECT_EQ(held_b, std::vector<std::string>{run_of(third, "12", "b", "2")});

    // Once the page listens, an event reaches every listener of its name and nothing more is held.
    EXPECT_EQ(events.deliver("a", "3"),
              (std::vector<std::string>{run_of(first, "10", "a", "3"), run_of(second, "11", "a", "3")}));
    EXPECT_TRUE(events.deliver("c", "4").empty());
    auto const [fourth, late] = events.listen("c", json(13));
    EXPECT_TRUE(late.empty());

    events.unlisten(first);
    EXPECT_EQ(events.deliver("a", "5"), std::vector<std::string>{run_of(second, "11", "a", "5")});
}

TEST(PageEvents, OnlyTheNewestHeldEventsAreKept)
{
    PageEvents events;
    for (int i = 0; i < 40; ++i)
    {
        EXPECT_TRUE(events.deliver("e", std::to_string(i)).empty());
    }
    auto const [id, due] = events.listen("e", json(1));
    ASSERT_EQ(due.size(), 32u);
    EXPECT_EQ(due.front(), run_of(id, "1", "e", "8"));
    EXPECT_EQ(due.back(), run_of(id, "1", "e", "39"));
}

TEST(PageEvents, ANewDocumentHoldsAgainAndAReleasedPageDropsWhatWasHeld)
{
    PageEvents events;
    auto const [old_id, none] = events.listen("e", json(1));
    EXPECT_TRUE(none.empty());
    // The document's listeners go with it; until the next one listens, events are held for it.
    events.forget_listeners();
    EXPECT_TRUE(events.deliver("e", "1").empty());
    auto const [new_id, due] = events.listen("e", json(2));
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(due, std::vector<std::string>{run_of(new_id, "2", "e", "1")});

    events.clear();
    EXPECT_TRUE(events.deliver("e", "2").empty());
    events.clear();
    auto const [after_id, after] = events.listen("e", json(3));
    EXPECT_TRUE(after.empty());
}

} // namespace
} // namespace tillgrove::shell
