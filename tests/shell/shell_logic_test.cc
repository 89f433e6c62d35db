// The shell's pure parts: the asset lookup, the embedded interface, the permissions, the
// configuration and which mappings a released page gives back.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "core/app_info.h"
#include "shell/acl.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/page_memory.h"
#include "shell/web_assets.h"

namespace tillgrove::shell
{
namespace
{

unsigned char const Page[] = "<p>page</p>";
unsigned char const Sub[] = "sub";
unsigned char const DirIndex[] = "dir";
unsigned char const Script[] = "js";

constexpr AssetFile file(std::string_view key, unsigned char const* bytes, std::size_t size)
{
    return AssetFile{key, bytes, size, false};
}

// Sorted by key, as the generator writes them.
AssetFile const WithIndex[] = {
    file("/assets/x.js", Script, 2),
    file("/dir/index.html", DirIndex, 3),
    file("/index.html", Page, 11),
    file("/sub.html", Sub, 3),
};
AssetFile const WithoutIndex[] = {
    file("/assets/x.js", Script, 2),
};

TEST(AssetLookup, FindsTheFileOfEveryRequestPath)
{
    struct Row
    {
        char const* name;
        char const* path;
        char const* key;
        char const* type;
    };
    Row const rows[] = {
        {"root", "/", "/index.html", "text/html"},
        {"empty", "", "/index.html", "text/html"},
        {"page without extension", "/sub", "/sub.html", "text/html"},
        {"page with extension", "/sub.html", "/sub.html", "text/html"},
        {"folder with trailing slash", "/dir/", "/dir/index.html", "text/html"},
        {"folder without slash", "/dir", "/dir/index.html", "text/html"},
        {"unknown path falls back to the page", "/nope", "/index.html", "text/html"},
        {"unknown nested path", "/a/b/c", "/index.html", "text/html"},
        {"percent-encoded path", "/%61ssets/x.js", "/assets/x.js", "text/javascript"},
        {"encoded slash", "/assets%2Fx.js", "/assets/x.js", "text/javascript"},
        {"broken escape kept as it is", "/%zz", "/index.html", "text/html"},
        {"dot segments stay inside the table", "/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
        {"only one trailing slash dropped", "/sub//", "/index.html", "text/html"},
    };
    AssetTable const table{WithIndex, {}};
    for (auto const& row : rows)
    {
        auto found = resolve_asset(table, row.path);
        ASSERT_TRUE(found) << row.name;
        EXPECT_EQ(found->file->key, row.key) << row.name;
        EXPECT_EQ(found->content_type, row.type) << row.name;
    }
}

TEST(AssetLookup, WithoutAPageAnUnknownPathIsNotFound)
{
    AssetTable const table{WithoutIndex, {}};
    EXPECT_FALSE(resolve_asset(table, "/"));
    EXPECT_FALSE(resolve_asset(table, "/nope"));
    ASSERT_TRUE(resolve_asset(table, "/assets/x.js"));
}

TEST(AssetLookup, ContentTypesFollowTheServedFile)
{
    struct Row
    {
        char const* key;
        char const* type;
    };
    Row const rows[] = {
        {"/index.html", "text/html"},
        {"/assets/index-AbC.js", "text/javascript"},
        {"/assets/index-AbC.css", "text/css"},
        {"/assets/plex-sans-x.woff2", "font/woff2"},
        {"/logo.svg", "image/svg+xml"},
        {"/data.bin", "application/octet-stream"},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(content_type_of(row.key), row.type) << row.key;
    }
}

TEST(AssetLookup, ADamagedCompressedFileIsAnErrorNotACrash)
{
    unsigned char const junk[] = {0xff, 0x00, 0x13, 0x37};
    AssetFile const damaged{"/index.html", junk, sizeof junk, true};
    auto bytes = asset_bytes(damaged);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message, "The embedded file /index.html is damaged.");
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of the embedded folder comes back byte for byte, and nothing else is embedded.
TEST(EmbeddedInterface, EveryFileRoundTripsByteForByte)
{
    std::filesystem::path const dist = TG_WEB_DIST;
    AssetTable const table = web_assets();
    std::size_t files = 0;
    std::size_t scripts = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dist))
    {
        if (!entry.is_regular_file())
        {
            continue;
        }
        ++files;
        std::string const key = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
        scripts += key.ends_with(".js") ? 1 : 0;
        auto found = resolve_asset(table, key);
        ASSERT_TRUE(found) << key;
        ASSERT_EQ(found->file->key, key);
        auto bytes = asset_bytes(*found->file);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, read_file(entry.path())) << key;
    }
    EXPECT_GT(files, 0u);
    EXPECT_EQ(table.files.size(), files);
    ASSERT_EQ(table.script_hashes.size(), scripts);
    for (auto const& hash : table.script_hashes)
    {
        EXPECT_EQ(hash.size(), 53u) << hash;
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
    }
}

TEST(Permissions, GrantsTheDefaultSetsToTheMainWindowsOwnPagesOnly)
{
    struct Row
    {
        char const* name;
        char const* call;
        char const* label;
        bool local;
        bool allowed;
    };
    Row const rows[] = {
        {"event listen", "plugin:event|listen", "main", true, true},
        {"event unlisten", "plugin:event|unlisten", "main", true, true},
        {"dialog message", "plugin:dialog|message", "main", true, true},
        {"dialog open", "plugin:dialog|open", "main", true, true},
        {"dialog save", "plugin:dialog|save", "main", true, true},
        {"opener open_url", "plugin:opener|open_url", "main", true, true},
        {"window title", "plugin:window|title", "main", true, true},
        {"tray set_tooltip", "plugin:tray|set_tooltip", "main", true, true},
        {"updater check", "plugin:updater|check", "main", true, false},
        {"updater download", "plugin:updater|download", "main", true, false},
        {"updater install", "plugin:updater|install", "main", true, false},
        {"updater download_and_install", "plugin:updater|download_and_install", "main", true, false},
        {"process exit", "plugin:process|exit", "main", true, false},
        {"process restart", "plugin:process|restart", "main", true, false},
        {"window close", "plugin:window|close", "main", true, false},
        {"window set_title", "plugin:window|set_title", "main", true, false},
        {"create_webview_window", "plugin:webview|create_webview_window", "main", true, false},
        {"dialog ask is no command", "plugin:dialog|ask", "main", true, false},
        {"another window", "plugin:event|listen", "other", true, false},
        {"a remote page", "plugin:event|listen", "main", false, false},
        {"case matters", "plugin:Event|listen", "main", true, false},
    };
    for (auto const& row : rows)
    {
        auto refusal = check_plugin_call(row.call, row.label, row.local);
        EXPECT_EQ(!refusal.has_value(), row.allowed) << row.name;
        if (refusal)
        {
            EXPECT_EQ(*refusal, std::string("Command ") + row.call + " not allowed by ACL") << row.name;
        }
    }
}

TEST(Permissions, TheOpenerScopeAllowsWebMailAndPhoneLinksOnly)
{
    struct Row
    {
        char const* url;
        bool allowed;
    };
    Row const rows[] = {
        {"https://example.invalid/x", true},
        {"http://example.invalid", true},
        {"HTTPS://EXAMPLE.INVALID/", true},
        {"mailto:help@example.invalid", true},
        {"tel:+4512345678", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"https:example.invalid", false},
        {"https://", false},
        {"ftp://example.invalid", false},
        {"tillgrove://localhost/", false},
        {"", false},
        {":", false},
        {"xhttps://example.invalid", false},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(opener_scope_allows(row.url), row.allowed) << row.url;
    }
}

TEST(Configuration, DescribesTheAppItsWindowAndTheUpdater)
{
    auto context = generate_app_context(AssetTable{});
    ASSERT_TRUE(context);
    auto const& config = context->config;
    EXPECT_EQ(config.product_name, "Tillgrove");
    EXPECT_EQ(config.identifier, "com.fennawick.tillgrove.desktop");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.title, "Tillgrove Setup");
    EXPECT_EQ(config.window.width, 920);
    EXPECT_EQ(config.window.height, 620);
    EXPECT_EQ(config.window.min_width, 820);
    EXPECT_EQ(config.window.min_height, 560);
    EXPECT_EQ(SemVer{context->package.version}, parse_semver(core::AppVersion));
    EXPECT_EQ(context->package.description, "Tillgrove desktop app");

    ASSERT_EQ(config.plugins.size(), 1u);
    auto const& updater = config.plugins.at("updater");
    EXPECT_EQ(updater.begin().key(), "endpoints");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    EXPECT_EQ(updater_endpoint(updater, "linux", "x86_64", "0.2.0"),
              "https://tillgrove.fennawick.com/api/updates/linux/x86_64/0.2.0");

    // The key is a whole public-key file: a comment line ending in the key id, then the key line
    // ("Ed", the 8-byte id, the 32-byte key).
    std::string const pubkey = updater.at("pubkey").get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    std::string file(114, '\0');
    ASSERT_EQ(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(file.data()),
                              reinterpret_cast<unsigned char const*>(pubkey.data()),
                              static_cast<int>(pubkey.size())),
              114);
    auto const newline = file.find('\n');
    ASSERT_EQ(newline, 56u);
    EXPECT_EQ(file.back(), '\n');
    std::string const key_line = file.substr(57, 56);
    std::string key(42, '\0');
    unsigned char raw[45];
    ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<unsigned char const*>(key_line.data()), 56), 42);
    EXPECT_EQ(raw[0], 'E');
    EXPECT_EQ(raw[1], 'd');
    char id[17];
    for (int i = 0; i < 8; ++i)
    {
        std::snprintf(id + 2 * i, 3, "%02X", raw[9 - i]);
    }
    EXPECT_EQ(file.substr(40, 16), std::string(id, 16));
}

TEST(Configuration, VersionsParseAsThreeNumbersOnly)
{
    EXPECT_EQ(parse_semver("0.2.0"), (SemVer{0, 2, 0}));
    EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
    for (char const* bad : {"", "0.2", "0.2.0.1", "0.2.x", "v0.2.0", "0.2.0-beta", " 0.2.0"})
    {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

TEST(PageMemory, GivesBackOnlyThePageOnlyLibrariesReadOnlyMappings)
{
    struct Row
    {
        char const* name;
        char const* line;
        std::optional<MappedRange> range;
    };
    Row const rows[] = {
        {"WebKit's code",
         "7f3a00000000-7f3a02000000 r-xp 00400000 08:01 1234     /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9",
         MappedRange{0x7f3a00000000, 0x7f3a02000000}},
        {"JavaScriptCore's read-only data",
         "7f3b00001000-7f3b00002000 r--p 00000000 08:01 99 /usr/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0",
         MappedRange{0x7f3b00001000, 0x7f3b00002000}},
        {"the software renderer",
         "1000-2000 r-xp 00000000 08:01 7 /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
         MappedRange{0x1000, 0x2000}},
        {"its compiler",
         "1000-3000 r--p 00000000 08:01 7 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1",
         MappedRange{0x1000, 0x3000}},
        {"a speech voice",
         "a000-b000 r--p 00000000 08:01 7 /usr/lib/x86_64-linux-gnu/libflite_cmu_us_slt.so.1",
         MappedRange{0xa000, 0xb000}},
        {"WebKit's writable data (relocated: no file to read it again from)",
         "1000-2000 rw-p 00000000 08:01 1234 /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9",
         std::nullopt},
        {"GTK, which the tray and dialogs run", "1000-2000 r-xp 00000000 08:01 5 /usr/lib/libgtk-3.so.0", std::nullopt},
        {"our own program", "1000-2000 r-xp 00000000 08:01 5 /opt/tillgrove/tillgrove", std::nullopt},
        {"a folder named like WebKit", "1000-2000 r-xp 00000000 08:01 5 /opt/libwebkit2gtk-x/other.so", std::nullopt},
        {"the heap", "55aebfef2000-55aebff13000 rw-p 00000000 00:00 0                          [heap]", std::nullopt},
        {"anonymous memory", "7f0000000000-7f0000001000 r--p 00000000 00:00 0", std::nullopt},
        {"a damaged range", "zz-2000 r-xp 00000000 08:01 5 /usr/lib/libwebkit2gtk-4.1.so", std::nullopt},
        {"an empty range", "2000-2000 r-xp 00000000 08:01 5 /usr/lib/libwebkit2gtk-4.1.so", std::nullopt},
        {"an empty line", "", std::nullopt},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(page_only_range(row.line), row.range) << row.name;
    }
}

TEST(PageMemory, KnowsWebKitsProcessesOfThisParentByTheirStatLine)
{
    struct Row
    {
        char const* name;
        char const* line;
        bool page_process;
    };
    Row const rows[] = {
        {"the web process", "4711 (WebKitWebProces) S 4700 4700 1 0 -1", true},
        {"the network process", "4712 (WebKitNetworkP) S 4700 4700 1 0 -1", true},
        {"another parent's web process", "4713 (WebKitWebProces) S 999 999 1 0 -1", false},
        {"a version probe of this process", "4714 (node) S 4700 4700 1 0 -1", false},
        {"a name with a parenthesis and a blank", "4715 (x) S 4700) S 4700 1 0", false},
        {"a parent id that only starts alike", "4716 (WebKitWebProces) S 47001 1 0", false},
        {"a cut line", "4717 (WebKitWebProces) S", false},
        {"an empty line", "", false},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(is_page_process(row.line, 4700), row.page_process) << row.name;
    }
}

} // namespace
} // namespace tillgrove::shell
