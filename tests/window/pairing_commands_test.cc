// The phone pairing commands through the window's dispatcher against the real gate, with curl as
// the phone.
#include <array>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/gate_process.h"
#include "support/processes.h"
#include "support/window_app.h"
#include "window/gate_client.h"
#include "window/pairing_commands.h"

namespace tillgrove::window
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;

TEST(PhoneCode, DisplayCodeAndLink)
{
    // Only an eight-character code is split into two groups of four; a seven-character or empty
    // code comes back unchanged.
    EXPECT_EQ(display_code("ABCD2345"), "ABCD-2345");
    EXPECT_EQ(display_code("ABC2345"), "ABC2345");
    EXPECT_EQ(display_code(""), "");
    // The link is the site, then "/pair#", the host, "/" and the raw code.
    EXPECT_EQ(pairing_link("https://s.example", "h.example", "ABCD2345"), "https://s.example/pair#h.example/ABCD2345");
}

TEST(PhoneCode, WithoutAnAddressTheGateIsNotAsked)
{
    test::WindowApp w;
    w.secrets->entries["control-key"] = "k";
    // A free port has nothing listening on it, and the state has no hostname, so NeedAddress comes
    // back before any connection is tried.
    w.app.state.gate_port = test::free_port();
    EXPECT_EQ(w.invoke("phone_code").text, NeedAddress);
}

TEST(PhoneDone, AddsTheStepOnceAndKeepsItWhenTheSaveFails)
{
    test::WindowApp w;
    EXPECT_EQ(w.invoke("phone_done").text, "null");
    EXPECT_EQ(w.invoke("phone_done").text, "null");
    EXPECT_EQ(core::load_state(w.sandbox.path("state.json")).steps_done, std::vector<std::string>{"phone"});

    test::WindowApp failing;
    // A directory where the temporary save file goes makes the save fail with "Is a directory".
    std::filesystem::create_directory(failing.sandbox.path("state.json.tmp"));
    auto const answer = failing.invoke("phone_done");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Is a directory");
    // The step stays in the app's state even though it was never written to disk.
    EXPECT_EQ(json::parse(failing.invoke("state_get").text)["steps_done"], json::array({"phone"}));
}

class PairingCommands : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(gate_.start()) << gate_.process().stderr_text();
        w_.secrets->entries["control-key"] = Key;
        w_.app.state.gate_port = gate_.port();
        // A hostname set here lets the address-dependent commands go on to the gate.
        w_.app.state.hostname = "h.example";
    }

    // The same 64-character key is given to the gate and to the window's secrets.
    static inline std::string const Key = std::string(64, 'f');
    test::ControlledGate gate_{Key};
    test::WindowApp w_;
};

TEST_F(PairingCommands, AFreshCodeItsLinkAndItsPicture)
{
    test::ScopedEnv api("TILLGROVE_API", "https://s.example/api/");
    auto const answer = w_.invoke("phone_code");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto const code = json::parse(answer.text);
    // The answer keeps its keys in this order: link, code, expires_at, qr_svg.
    EXPECT_TRUE(answer.text.starts_with(R"({"link":)")) << answer.text;
    EXPECT_LT(answer.text.find(R"("code":)"), answer.text.find(R"("expires_at":)"));
    EXPECT_LT(answer.text.find(R"("expires_at":)"), answer.text.find(R"("qr_svg":)"));

    auto const shown = code["code"].get<std::string>();
    ASSERT_TRUE(std::regex_match(shown, std::regex("[A-Z2-9]{4}-[A-Z2-9]{4}"))) << shown;
    // The raw code leaves out the hyphen at index 4 of the displayed code.
    auto const raw = shown.substr(0, 4) + shown.substr(5);
    EXPECT_EQ(code["link"], "https://s.example/pair#h.example/" + raw);
    EXPECT_GT(code["expires_at"].get<std::uint64_t>(), 0u);

    // The picture reads back as the link.
    test::Sandbox files;
    files.write("code.svg", code["qr_svg"].get<std::string>());
    // rsvg-convert renders the SVG to PNG and zbarimg decodes it; the decoded text should be the
    // link plus a newline.
    EXPECT_EQ(test::shell("rsvg-convert " + files.path("code.svg").string() + " -o " + files.path("code.png").string() +
                          " && zbarimg -q --raw " + files.path("code.png").string()),
              code["link"].get<std::string>() + "\n");
}

TEST_F(PairingCommands, AllowAPhoneListItAndRemoveIt)
{
    auto const code = json::parse(w_.invoke("phone_code").text)["code"].get<std::string>();
    // The returned future completes only when the gate answers the phone, which is after a
    // decision.
    auto phone = gate_.ask_to_pair(code, "Pixel");

    std::string id;
    // Polls gate_status up to 200 times at 25 ms intervals, about five seconds in all.
    for (int i = 0; i < 200 && id.empty(); ++i)
    {
        auto const status = json::parse(w_.invoke("gate_status").text);
        if (!status["pending"].empty())
        {
            EXPECT_EQ(status["pending"][0]["name"], "Pixel");
            id = status["pending"][0]["id"].get<std::string>();
        }
        else
        {
            std::this_thread::sleep_for(25ms);
        }
    }
    ASSERT_FALSE(id.empty()) << "the request was never listed";

    // A string where a boolean is required is refused with exactly this message; the unknown
    // "extra" argument below is ignored.
    EXPECT_EQ(w_.invoke("pairing_decide", {{"id", id}, {"allow", "true"}}).text,
              "invalid args `allow` for command `pairing_decide`: invalid type: string \"true\", expected a boolean");
    auto const decided = w_.invoke("pairing_decide", {{"id", id}, {"allow", true}, {"extra", 1}});
    EXPECT_TRUE(decided.ok) << decided.text;
    EXPECT_EQ(decided.text, "null");
    auto const paired = phone.get();
    EXPECT_EQ(paired.status, 200) << paired.body;
    // Once decided, the id is no longer pending, so the gate answers 404.
    auto const again = w_.invoke("pairing_decide", {{"id", id}, {"allow", false}});
    EXPECT_EQ(again.text, "The gate answered with an error (404 Not Found).");

    // A phone never seen is listed with last_seen null, never without the key.
    auto const listed = w_.invoke("gate_status");
    ASSERT_TRUE(listed.ok) << listed.text;
    std::smatch m;
    // Anchored at both ends, the pattern fixes the field order and captures the new phone's id.
    std::regex const listing(
        R"re(^\{"paused":false,"signed_out":false,"keep_awake":true,"phones":\[\{"id":"([^"]+)","name":"Pixel",)re"
        R"re("added_at":\d+,"last_seen":null\}\],"pending":\[\]\}$)re");
    ASSERT_TRUE(std::regex_search(listed.text, m, listing)) << listed.text;
    std::string const phone_id = m[1];

    EXPECT_EQ(w_.invoke("phone_remove", {{"id", phone_id}}).text, "null");
    // Removing the same phone a second time finds nothing, so the gate answers 404.
    EXPECT_EQ(w_.invoke("phone_remove", {{"id", phone_id}}).text, "The gate answered with an error (404 Not Found).");
}

TEST_F(PairingCommands, AGateThatStoppedSaysSo)
{
    // With the gate process stopped, each of the four commands answers GateDown.
    gate_.process().stop();
    for (auto const* name : {"gate_status", "phone_code"})
    {
        EXPECT_EQ(w_.invoke(name).text, GateDown) << name;
    }
    EXPECT_EQ(w_.invoke("pairing_decide", {{"id", "x"}, {"allow", false}}).text, GateDown);
    EXPECT_EQ(w_.invoke("phone_remove", {{"id", "x"}}).text, GateDown);
}

TEST_F(PairingCommands, AChangeTheGateCouldntSaveIsAnsweredWithTheClientsSentence)
{
    gate_.sandbox().write("data/phones.json",
                          R"([{"id":"0011223344556677","name":"Mine","key_sha256":")" + std::string(64, 'a') +
                              R"(","added_at":1,"last_seen":null}])");
    // The gate is started again so it loads the seeded phone; the port is read again after the
    // restart.
    ASSERT_TRUE(gate_.start()) << gate_.process().stderr_text();
    w_.app.state.gate_port = gate_.port();
    // Directories at both temporary paths make the gate's saves fail, so it answers 500 and the
    // client turns that into its error sentence.
    for (auto const* file : {"data/phones.json.tmp", "data/gate.json.tmp"})
    {
        std::filesystem::create_directory(gate_.sandbox().path(file));
    }
    std::string const failed = "The gate answered with an error (500 Internal Server Error).";
    EXPECT_EQ(w_.invoke("phone_remove", {{"id", "0011223344556677"}}).text, failed);
    EXPECT_EQ(w_.invoke("awake_set", {{"on", false}}).text, failed);
}

} // namespace
} // namespace tillgrove::window
