/*
 * Tests login items stored as desktop entries in the user's autostart folder. It covers the
 * helpers that quote Exec values and name the files, and the writing, replacing and removing of
 * entries. It also covers the icon images that are copied into the user's hicolor theme while any
 * entry or installed launcher names them. The fixture points XDG_CONFIG_HOME and XDG_DATA_HOME
 * into a sandbox, so entries land in config/autostart and images in data/icons/hicolor. The last
 * test checks a written entry with desktop-file-validate, then launches it with gio and compares
 * the arguments it received.
 */
#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

#include "platform/linux/desktop_entry.h"
#include "platform/login_items.h"
#include "platform/process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::platform
{
namespace
{

using namespace std::chrono_literals;

TEST(LoginItems, ExecQuoting)
{
    struct Row
    {
        char const* name;
        std::vector<std::string> argv;
        char const* exec;
    };
    std::array<Row, 8> const rows{{
        {"plain", {"/usr/bin/tg", "--background"}, R"("/usr/bin/tg" "--background")"},
        {"spaces", {"/opt/my tg", "a b"}, R"("/opt/my tg" "a b")"},
        {"double quote", {"a\"b"}, R"("a\\"b")"},
        {"shell characters", {"$HOME `id`"}, R"("\\$HOME \\`id\\`")"},
        {"backslash", {"a\\b"}, R"("a\\\\b")"},
        {"percent", {"100%", "%f"}, R"("100%%" "%%f")"},
        {"control characters", {"a\nb\tc\rd"}, R"("a\nb\tc\rd")"},
        {"single quote and UTF-8", {"it's \xC3\xA9"}, "\"it's \xC3\xA9\""},
    }};
    // The real newline, tab and carriage return become two-character escapes such as \n, which are
    // not doubled; a single quote and UTF-8 bytes pass through unchanged.
    for (auto const& row : rows)
    {
        EXPECT_EQ(linux_forms::exec_value(row.argv), row.exec) << row.name;
    }
    // As these two cases show, the name is lowercased, its space becomes a hyphen, and .desktop is
    // appended.
    EXPECT_EQ(linux_forms::desktop_file_name("Tillgrove Services"), "tillgrove-services.desktop");
    EXPECT_EQ(linux_forms::desktop_file_name("Tillgrove"), "tillgrove.desktop");
}

// Members are built in declaration order, so sandbox_ exists before config_ and data_ read its
// path to set the variables.
class LoginItemFiles : public ::testing::Test
{
  protected:
    std::filesystem::path autostart() const { return sandbox_.path("config/autostart"); }

    std::filesystem::path icons() const { return sandbox_.path("data/icons/hicolor"); }

    test::Sandbox sandbox_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", sandbox_.path("config").string()};
    test::ScopedEnv data_{"XDG_DATA_HOME", sandbox_.path("data").string()};
};

// Reads the file's raw bytes; a file that cannot be opened gives an empty string.
std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A PNG's width and height from its header chunk.
std::pair<unsigned, unsigned> png_size(std::string const& bytes)
{
    // Reads four bytes big-endian from offset i; for example, the bytes 00 00 00 30 give 48.
    // bytes.at throws on a file that is too short.
    auto at = [&](std::size_t i)
    {
        unsigned value = 0;
        for (std::size_t k = i; k < i + 4; ++k)
        {
            value = value << 8 | static_cast<unsigned char>(bytes.at(k));
        }
        return value;
    };
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // By the PNG layout, an 8-byte signature comes first, then the header chunk's 4-byte length
    // and 4-byte type, so width and height sit at offsets 16 and 20.
    return {at(16), at(20)};
}

TEST_F(LoginItemFiles, SetRemoveAndExist)
{
    EXPECT_FALSE(login_item_exists("Tillgrove"));
    EXPECT_TRUE(remove_login_item("Tillgrove")) << "a missing item counts as removed";

    ASSERT_TRUE(set_login_item("Tillgrove", {"/usr/bin/tg", "--background"}));
    EXPECT_TRUE(login_item_exists("Tillgrove"));
    EXPECT_FALSE(login_item_exists("Tillgrove Services"));
    // The Icon line is present only because the images could be installed; compare the test in
    // which they cannot be.
    EXPECT_EQ(sandbox_.read("config/autostart/tillgrove.desktop"),
              "[Desktop Entry]\nType=Application\nName=Tillgrove\nExec=\"/usr/bin/tg\" \"--background\"\n"
              "Icon=tillgrove\nNoDisplay=true\n");
    // Setting the same name again rewrites the same file, and the count of 1 shows that no second
    // entry or leftover file remains.
    ASSERT_TRUE(set_login_item("Tillgrove", {"/other"}));
    EXPECT_NE(sandbox_.read("config/autostart/tillgrove.desktop").find("Exec=\"/other\"\n"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(autostart()), std::filesystem::directory_iterator()),
              1);

    ASSERT_TRUE(remove_login_item("Tillgrove"));
    EXPECT_FALSE(login_item_exists("Tillgrove"));
    // Removing the last item also takes away the autostart folder that setting it made.
    EXPECT_FALSE(std::filesystem::exists(autostart())) << "the folder setting the item made stays empty";
    EXPECT_TRUE(remove_login_item("Tillgrove"));

    // A folder where the file should be is an error other than "missing".
    std::filesystem::create_directories(autostart() / "tillgrove.desktop");
    EXPECT_FALSE(remove_login_item("Tillgrove"));
}

TEST_F(LoginItemFiles, TheNamedIconIsInTheUsersThemeWhileAnEntryNamesIt)
{
    struct Row
    {
        char const* theme_file;
        char const* source;
        unsigned size; // 0: a drawing without pixel size
    };
    std::array<Row, 7> const rows{{
        {"16x16/apps/tillgrove.png", "tillgrove-16.png", 16},
        {"32x32/apps/tillgrove.png", "tillgrove-32.png", 32},
        {"48x48/apps/tillgrove.png", "tillgrove-48.png", 48},
        {"64x64/apps/tillgrove.png", "tillgrove-64.png", 64},
        {"128x128/apps/tillgrove.png", "tillgrove-128.png", 128},
        {"256x256/apps/tillgrove.png", "tillgrove-256.png", 256},
        {"scalable/apps/tillgrove.svg", "tillgrove.svg", 0},
    }};
    // TG_SOURCE_DIR comes from the build, so each installed image is compared byte for byte with
    // its source.
    auto const source = std::filesystem::path(TG_SOURCE_DIR) / "resources" / "icons";

    // Both entries name the same icon, which is what keeps the images after only one of the two is
    // removed.
    ASSERT_TRUE(set_login_item("Tillgrove Services", {"/usr/bin/tg", "run", "supervisor"}));
    ASSERT_TRUE(set_login_item("Tillgrove", {"/usr/bin/tg", "--background"}));
    for (auto const& row : rows)
    {
        auto const file = icons() / row.theme_file;
        ASSERT_TRUE(std::filesystem::exists(file)) << row.theme_file;
        auto const bytes = read_bytes(file);
        EXPECT_EQ(bytes, read_bytes(source / row.source)) << row.theme_file;
        if (row.size != 0)
        {
            EXPECT_EQ(png_size(bytes), std::pair(row.size, row.size)) << row.theme_file;
        }
        // The desktop's panels read it as the user, like any other theme image.
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
                  std::filesystem::perms::others_read)
            << row.theme_file;
    }
    for (auto const* entry : {"tillgrove.desktop", "tillgrove-services.desktop"})
    {
        EXPECT_NE(sandbox_.read(std::string("config/autostart/") + entry).find("\nIcon=tillgrove\n"), std::string::npos)
            << entry;
    }
    // Setting an item again leaves one set of images, no temporary files.
    ASSERT_TRUE(set_login_item("Tillgrove", {"/usr/bin/tg"}));
    // After setting the item again, the 48x48 folder holds only the one image.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(icons() / "48x48/apps"),
                            std::filesystem::directory_iterator()),
              1);

    // The images stay while another entry still names them, and go with the last one.
    ASSERT_TRUE(remove_login_item("Tillgrove"));
    for (auto const& row : rows)
    {
        EXPECT_TRUE(std::filesystem::exists(icons() / row.theme_file)) << row.theme_file;
    }
    // Only when the last entry naming them is removed do the images go.
    ASSERT_TRUE(remove_login_item("Tillgrove Services"));
    for (auto const& row : rows)
    {
        EXPECT_FALSE(std::filesystem::exists(icons() / row.theme_file)) << row.theme_file;
    }
    // Another program's image in the same theme is not touched.
    sandbox_.write("data/icons/hicolor/48x48/apps/other.png", "x");
    // A full set and remove cycle must leave the foreign image in place.
    ASSERT_TRUE(set_login_item("Tillgrove", {"/usr/bin/tg"}));
    ASSERT_TRUE(remove_login_item("Tillgrove"));
    EXPECT_TRUE(std::filesystem::exists(icons() / "48x48/apps/other.png"));
}

TEST_F(LoginItemFiles, TheInstalledLaunchersIconStaysWhenTheLastItemGoes)
{
    // An installed launcher in data/applications that names the same icon keeps the images after
    // the last login item has gone.
    sandbox_.write("data/applications/com.fennawick.tillgrove.desktop.desktop", "[Desktop Entry]\nIcon=tillgrove\n");
    ASSERT_TRUE(set_login_item("Tillgrove", {"/usr/bin/tg", "--background"}));
    ASSERT_TRUE(remove_login_item("Tillgrove"));
    EXPECT_TRUE(std::filesystem::exists(icons() / "48x48/apps/tillgrove.png"));
    EXPECT_TRUE(std::filesystem::exists(icons() / "scalable/apps/tillgrove.svg"));
}

TEST_F(LoginItemFiles, AnIconThatCannotBeInstalledIsNotNamed)
{
    // A file where the theme's folder should be.
    sandbox_.write("data/icons", "x");
    // Setting still succeeds, but the entry is written without an Icon line, and removing it
    // succeeds too.
    ASSERT_TRUE(set_login_item("Tillgrove", {"/usr/bin/tg", "--background"}));
    EXPECT_EQ(sandbox_.read("config/autostart/tillgrove.desktop"),
              "[Desktop Entry]\nType=Application\nName=Tillgrove\nExec=\"/usr/bin/tg\" \"--background\"\n"
              "NoDisplay=true\n");
    EXPECT_TRUE(remove_login_item("Tillgrove"));
}

TEST_F(LoginItemFiles, WithoutXdgConfigHomeTheProfileFolderIsUsed)
{
    // With both variables unset, the entry goes under HOME's .config and the images under HOME's
    // .local/share.
    test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", sandbox_.path("home").string());
    ASSERT_TRUE(set_login_item("Tillgrove", {"/usr/bin/tg"}));
    EXPECT_TRUE(std::filesystem::exists(sandbox_.path("home/.config/autostart/tillgrove.desktop")));
    EXPECT_TRUE(std::filesystem::exists(sandbox_.path("home/.local/share/icons/hicolor/48x48/apps/tillgrove.png")));
    ASSERT_TRUE(remove_login_item("Tillgrove"));
    EXPECT_FALSE(std::filesystem::exists(sandbox_.path("home/.local/share/icons/hicolor/48x48/apps/tillgrove.png")));
}

TEST_F(LoginItemFiles, TheDesktopStartsExactlyTheGivenArguments)
{
    // Every character that could change the command line on its way through the Exec line.
    auto const folder = sandbox_.path("d\xC3\xA9 it's \"q\" 100% $HOME `x` back\\slash %f");
    // The space in the recorder's own path means the program path needs quoting as well.
    auto const recorder = sandbox_.path("bin/record args");
    // The script writes $0 and each argument, every one followed by a NUL, so values that contain
    // spaces, quotes or newlines can still be compared exactly.
    test::write_script(recorder, "printf '%s\\0' \"$0\" \"$@\" > \"" + sandbox_.path("argv").string() + "\"");
    std::vector<std::string> const argv{recorder.string(), "run", "supervisor", folder.string()};
    ASSERT_TRUE(set_login_item("Tillgrove Services", argv));
    auto const file = autostart() / "tillgrove-services.desktop";

    // The validator must exit with 0 and print nothing, not even warnings.
    ProcessSpec validate;
    validate.program = "/usr/bin/desktop-file-validate";
    validate.args = {file.string()};
    auto checked = run_captured(validate);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status.exit_code(), 0) << checked->out << checked->err;
    EXPECT_EQ(checked->out + checked->err, "");

    ProcessSpec launch;
    // gio launches the entry as the desktop would, and it can return before the script has run,
    // hence the waits below.
    launch.program = "/usr/bin/gio";
    launch.args = {"launch", file.string()};
    auto launched = run_captured(launch);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->status.exit_code(), 0) << launched->err;
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(sandbox_.path("argv")); }, 5s));
    std::string recorded;
    // The file can appear before it is fully written, so the read is retried until it ends with a
    // NUL, as a complete record does.
    EXPECT_TRUE(test::wait_until(
        [&]
        {
            recorded = sandbox_.read("argv");
            return recorded.size() > 0 && recorded.back() == '\0';
        },
        2s));
    // The expected record is argv with a NUL after each item; its first item matches $0, the
    // script's own path.
    std::string expected;
    for (auto const& arg : argv)
    {
        expected += arg + '\0';
    }
    EXPECT_EQ(recorded, expected);
}

} // namespace
} // namespace tillgrove::platform
