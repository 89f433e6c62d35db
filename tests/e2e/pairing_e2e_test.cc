// The pairing road through the real gate binary and the real keyring, driven with curl as a phone and
// the setup window would.
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "e2e/gate_process.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;

std::string const ControlKey(64, 'e');

class PairingE2e : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(gate_.start()) << gate_.process().stderr_text(); }

    std::string url(std::string const& path) const { return gate_.url(path); }
    CurlReply control(std::string const& method, std::string const& path, std::string const& body = {})
    {
        return gate_.control(method, path, body);
    }

    // The id of the first pairing request the gate lists; fails the test when none comes.
    std::string pending_id()
    {
        auto const pending = gate_.first_pending();
        EXPECT_TRUE(pending) << "the request was never listed";
        return pending ? (*pending)["id"].get<std::string>() : std::string();
    }

    // Pairs a phone of that name with a new code, the user allowing it; the phone's reply.
    CurlReply pair_allowed(std::string const& name)
    {
        auto const code = nlohmann::json::parse(control("POST", "code").body)["code"].get<std::string>();
        auto phone = gate_.ask_to_pair(code, name);
        control("POST", "pairing/" + pending_id(), R"({"allow":true})");
        return phone.get();
    }

    ControlledGate gate_{ControlKey};
    Sandbox& sandbox_ = gate_.sandbox();
};

// Files the gate can't read, there before it starts.
class PairingOverUnreadableFiles : public PairingE2e
{
  protected:
    static constexpr char const* Phones = R"([{"id":"0011223344556677","name":"Kept","key_sha256":")"
                                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                          R"(","added_at":1,"last_seen":null},{"id":"bad","name":"Bad"}])";
    static constexpr char const* Settings = R"({"paused": "no"})";

    void SetUp() override
    {
        sandbox_.write("data/phones.json", Phones);
        sandbox_.write("data/gate.json", Settings);
        PairingE2e::SetUp();
    }

    // The one file beside `name` kept aside as unreadable, or none.
    std::optional<std::filesystem::path> kept_aside(std::string const& name)
    {
        std::optional<std::filesystem::path> found;
        for (auto const& entry : std::filesystem::directory_iterator(sandbox_.path("data")))
        {
            if (entry.path().filename().string().starts_with(name + ".unreadable-"))
            {
                EXPECT_FALSE(found) << "more than one copy of " << name;
                found = entry.path();
            }
        }
        return found;
    }
};

TEST_F(PairingOverUnreadableFiles, FilesThatReadAsEmptyAreKeptAsideBeforeTheirFirstSave)
{
    // They read as empty (no phones, default switches) and stay as they are until something is saved.
    auto const status = nlohmann::json::parse(control("GET", "status").body);
    EXPECT_TRUE(status["phones"].empty());
    EXPECT_EQ(status["paused"], false);
    EXPECT_EQ(sandbox_.read("data/phones.json"), Phones);

    auto const paired = pair_allowed("New");
    ASSERT_EQ(paired.status, 200) << paired.body;
    auto const phones_aside = kept_aside("phones.json");
    ASSERT_TRUE(phones_aside);
    EXPECT_EQ(sandbox_.read(std::filesystem::relative(*phones_aside, sandbox_.root()).string()), Phones);
    auto const listed = nlohmann::json::parse(sandbox_.read("data/phones.json"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "New");

    EXPECT_EQ(control("PUT", "settings", R"({"keep_awake":false})").status, 204);
    auto const settings_aside = kept_aside("gate.json");
    ASSERT_TRUE(settings_aside);
    EXPECT_EQ(sandbox_.read(std::filesystem::relative(*settings_aside, sandbox_.root()).string()), Settings);

    // Said where the role reports, once per file; a second save finds a readable file.
    EXPECT_EQ(control("PUT", "settings", R"({"keep_awake":true})").status, 204);
    auto const said = gate_.process().stderr_text();
    EXPECT_NE(said.find(phones_aside->string()), std::string::npos) << said;
    EXPECT_NE(said.find(settings_aside->string()), std::string::npos) << said;
    EXPECT_TRUE(kept_aside("gate.json"));
}

TEST_F(PairingE2e, PhonePairsAndItsKeyOpensTheGate)
{
    auto const code = nlohmann::json::parse(control("POST", "code").body)["code"].get<std::string>();
    std::string typed;
    for (char c : code)
    {
        typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    typed.insert(4, "-");

    auto phone = gate_.ask_to_pair(typed, "  My Phone  ");
    auto const pending = gate_.first_pending();
    ASSERT_TRUE(pending) << "the request was never listed";
    EXPECT_EQ((*pending)["name"], "My Phone");
    EXPECT_EQ(control("POST", "pairing/" + (*pending)["id"].get<std::string>(), R"({"allow":true})").status, 204);

    auto const paired = phone.get();
    ASSERT_EQ(paired.status, 200) << paired.body;
    auto const answer = nlohmann::json::parse(paired.body);
    auto const key = answer["key"].get<std::string>();
    EXPECT_EQ(key.size(), 47u);

    auto const phones = sandbox_.read("data/phones.json");
    EXPECT_EQ(phones.find(key), std::string::npos) << "the key itself is never stored";
    EXPECT_NE(phones.find(core::sha256_hex(key)), std::string::npos);

    // Without the key the gate refuses the engine's paths as unpaired; with it the phone gets past the
    // key check (no engine runs here, so the engine's own answer is a 502).
    EXPECT_EQ(curl(url("/api/auth/user")).status, 401);
    EXPECT_EQ(curl("-H 'Authorization: Bearer " + key + "' " + url("/api/auth/user")).status, 502);

    auto const listed = nlohmann::json::parse(control("GET", "status").body);
    ASSERT_EQ(listed["phones"].size(), 1u);
    EXPECT_EQ(listed["phones"][0]["id"], answer["phone_id"]);
    EXPECT_TRUE(listed["pending"].empty());

    EXPECT_EQ(control("DELETE", "phones/" + answer["phone_id"].get<std::string>()).status, 204);
    EXPECT_EQ(curl("-H 'Authorization: Bearer " + key + "' " + url("/api/auth/user")).status, 401);
}

TEST_F(PairingE2e, DeniedPhoneAndWrongCodes)
{
    auto const code = nlohmann::json::parse(control("POST", "code").body)["code"].get<std::string>();
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(curl("--data-raw '{\"code\":\"NOPE\"}' " + url("/__tillgrove/pair")).status, 403);
    }
    EXPECT_EQ(curl("--data-raw '{\"code\":\"" + code + "\"}' " + url("/__tillgrove/pair")).body, R"({"error":"code"})")
        << "the tenth failure dropped the code";

    auto const fresh = nlohmann::json::parse(control("POST", "code").body)["code"].get<std::string>();
    auto phone = std::async(std::launch::async,
                            [&] { return curl("--data-raw '[\"" + fresh + "\",null]' " + url("/__tillgrove/pair")); });
    auto const id = pending_id();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(control("POST", "pairing/" + id, R"({"allow":false})").status, 204);
    auto const denied = phone.get();
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body, R"({"error":"denied"})");
    EXPECT_EQ(control("POST", "pairing/" + id, R"({"allow":true})").status, 404) << "the request has ended";
}

} // namespace
} // namespace tillgrove::test
