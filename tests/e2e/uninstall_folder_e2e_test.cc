// What the real `tillgrove uninstall` and the window's uninstall (tg-invoke, the window's own command
// code) take of the folders around the data folder: a path through a link and "..", folders mounted
// inside it or inside a leftover of an earlier deletion, and a disk too full to save the plan. Each runs
// in a private test session and in a mount and process namespace of its own, so its mounts are seen by
// nobody else and every deletion it started has ended once that namespace holds no other process.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::test
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char const* Script = R"sh(
set -u
export HOME="$TG_HOME"
export TILLGROVE_DATA_DIR="$TG_DATA_DIR"
give_up() { echo "$1" >"$TG_OUT/refused"; exit 0; }
for pair in $TG_MOUNTS; do
    mount --bind "${pair%%=*}" "${pair#*=}" || give_up "mount --bind $pair failed"
done
if [ -n "$TG_FULL" ]; then
    # A tiny file system with the data folder on it, filled to its last byte beside the folder.
    mount -t tmpfs -o size=1m tillgrove-test "$TG_FULL" || give_up "mount -t tmpfs failed"
    mkdir -p "$TG_FULL/com.fennawick.tillgrove/supervisor/requests"
    printf '%s' "$TG_PLAN" >"$TG_FULL/com.fennawick.tillgrove/supervisor/services.json"
    : >"$TG_FULL/com.fennawick.tillgrove/supervisor/services.lock"
    dd if=/dev/zero of="$TG_FULL/filler" bs=4k 2>/dev/null
    mkdir -p "$XDG_CONFIG_HOME/autostart"
    printf '[Desktop Entry]\nType=Application\nName=Tillgrove Services\nExec=tillgrove run supervisor\n' \
        >"$XDG_CONFIG_HOME/autostart/tillgrove-services.desktop"
fi
mounted_at() { awk -v at="$1" '$5 == at { found = 1 } END { exit !found }' /proc/self/mountinfo; }
if [ -n "$TG_HUNG_MOUNT" ]; then
    "$TG_HUNG_FUSE" "$TG_HUNG_MOUNT" 2>"$TG_OUT/fuse-stderr" &
    fuse=$!
    tries=600
    until mounted_at "$TG_HUNG_MOUNT"; do
        kill -0 "$fuse" 2>/dev/null && [ "$tries" -gt 0 ] || give_up "no hung mount: $(cat "$TG_OUT/fuse-stderr")"
        tries=$((tries - 1))
        sleep 0.05
    done
fi
if [ "$TG_HOW" = cli ]; then
    "$TG_BINARY" uninstall >"$TG_OUT/stdout" 2>"$TG_OUT/stderr" &
else
    "$TG_INVOKE" uninstall >"$TG_OUT/stdout" 2>"$TG_OUT/stderr" &
fi
uninstall=$!
if [ -n "$TG_HUNG_MOUNT" ]; then
    # An uninstall that asked the hung server waits until the server dies: the wait for it is bounded,
    # then the server is killed, which fails its requests, and its mount goes.
    timeout 30 tail --pid="$uninstall" -s 0.05 -f /dev/null || echo "the uninstall hangs" >"$TG_OUT/hung"
    mounted_at "$TG_HUNG_MOUNT" && echo mounted >"$TG_OUT/hung-mount"
    kill -KILL "$fuse"
    umount -l "$TG_HUNG_MOUNT"
fi
wait "$uninstall"
# This shell is the namespace's first process: a deletion left running in a process of its own is
# counted until it has ended.
while :; do
    others=
    for stat in /proc/[0-9]*/stat; do
        pid=${stat#/proc/}
        pid=${pid%/stat}
        [ "$pid" = 1 ] && continue
        line=
        read -r line <"$stat" 2>/dev/null || continue
        state=${line##*) }
        [ "${state%% *}" = Z ] || others=1
    done
    [ -z "$others" ] && break
    sleep 0.05
done
ls -A "$XDG_CONFIG_HOME/autostart" >"$TG_OUT/autostart" 2>/dev/null
exit 0
)sh";

std::string read_file(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Why a namespace of one's own can't be had here, or none.
std::optional<std::string> no_namespace()
{
    if (::geteuid() != 0)
    {
        return "bind mounts and tmpfs need root (CI runs as root)";
    }
    if (shell("unshare --mount --propagation private --pid --fork --mount-proc true 2>&1 && echo ok") != "ok\n")
    {
        return "this system gives no mount and process namespace of one's own";
    }
    return std::nullopt;
}

enum class How
{
    CommandLine,
    Window,
};

char const* name_of(How how)
{
    return how == How::CommandLine ? "tillgrove uninstall" : "the window's uninstall";
}

struct Outcome
{
    std::vector<std::string> lines;
    std::string stderr_text;
    std::string autostart;  // what the autostart folder holds after it
    std::string hung;       // said when the uninstall hadn't ended while the hung server lived
    std::string hung_mount; // "mounted\n" when the hung mount was still there after the uninstall
};

class UninstallFolderE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (auto why = no_namespace())
        {
            GTEST_SKIP() << *why;
        }
    }

    fs::path home(std::string const& name = {}) const
    {
        return name.empty() ? sandbox_.path("home") : sandbox_.path("home") / name;
    }
    fs::path data(std::string const& name = {}) const
    {
        auto const root = home(".local/share/com.fennawick.tillgrove");
        return name.empty() ? root : root / name;
    }

    // A data folder with parts, records and logs, and the user's own files around it.
    void set_up_folders()
    {
        fs::remove_all(sandbox_.path("home"));
        for (auto const* file : {"state.json", "engine/node_modules/x/index.js", "logs/gate.log", "phones.json"})
        {
            sandbox_.write(fs::relative(data(file), sandbox_.root()).string(), "x");
        }
        sandbox_.write("home/notes.txt", "mine");
        sandbox_.write("home/Documents/thesis.txt", "mine");
    }

    Outcome uninstall(How how,
                      fs::path const& data_dir,
                      std::vector<std::pair<fs::path, fs::path>> const& mounts = {},
                      std::optional<fs::path> const& full = std::nullopt,
                      fs::path const& hung_mount = {})
    {
        fs::remove_all(sandbox_.path("out"));
        fs::create_directories(sandbox_.path("out"));
        std::string pairs;
        for (auto const& [from, to] : mounts)
        {
            pairs += from.string() + "=" + to.string() + " ";
        }
        platform::ProcessSpec spec;
        spec.program = "/bin/bash";
        spec.args = {std::string(TG_SOURCE_DIR) + "/scripts/test-session.sh",
                     "unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "--pid",
                     "--fork",
                     "--mount-proc",
                     "bash",
                     "-c",
                     Script};
        nlohmann::json plan{{"services", nlohmann::json::object()}};
        for (auto const* label : {"engine", "connector", "gate"})
        {
            plan["services"][std::string("com.fennawick.tillgrove.") + label] = {
                {"label", std::string("com.fennawick.tillgrove.") + label},
                {"service", label},
                {"program", {TG_BINARY}},
                {"log", "/dev/null"}};
        }
        spec.env = {
            {"TG_IN_TEST_SESSION", ""},
            {"TG_BINARY", TG_BINARY},
            {"TG_INVOKE", TG_INVOKE},
            {"TG_HOW", how == How::CommandLine ? "cli" : "window"},
            {"TG_OUT", sandbox_.path("out").string()},
            {"TG_HOME", home().string()},
            {"TG_DATA_DIR", data_dir.string()},
            {"TG_MOUNTS", pairs},
            {"TG_FULL", full ? full->string() : ""},
            {"TG_HUNG_FUSE", TG_HUNG_FUSE},
            {"TG_HUNG_MOUNT", hung_mount.string()},
            {"TG_PLAN", plan.dump()},
            {"TILLGROVE_API", "http://127.0.0.1:9/api"},
            {"TILLGROVE_LABEL_PREFIX", "com.fennawick.tillgrove"},
            {"TMPDIR", sandbox_.root().string()},
        };
        spec.working_dir = sandbox_.root();
        auto run = platform::run_captured(spec, 120s);
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        EXPECT_EQ(read_file(sandbox_.path("out/refused")), "");
        Outcome outcome;
        std::istringstream out(read_file(sandbox_.path("out/stdout")));
        for (std::string line; std::getline(out, line);)
        {
            if (how == How::CommandLine)
            {
                outcome.lines.push_back(line);
            }
            else if (line.starts_with("ok "))
            {
                outcome.lines = nlohmann::json::parse(line.substr(3)).get<std::vector<std::string>>();
            }
        }
        outcome.stderr_text = read_file(sandbox_.path("out/stderr"));
        outcome.autostart = read_file(sandbox_.path("out/autostart"));
        outcome.hung = read_file(sandbox_.path("out/hung"));
        outcome.hung_mount = read_file(sandbox_.path("out/hung-mount"));
        return outcome;
    }

    Sandbox sandbox_;
};

std::vector<std::string> const ServiceLines{
    "Removed the connector", "Removed the helper", "Removed the engine", "Removed the login item"};

std::vector<std::string> with_service_lines(std::string const& folder_line)
{
    auto lines = ServiceLines;
    lines.push_back(folder_line);
    return lines;
}

// The line of a folder deleted whole: the window leaves the deletion to a process of its own and says
// only that it has begun.
std::string deleted_line(How how)
{
    return how == How::CommandLine ? "Deleted Tillgrove's folder" : "Deleting Tillgrove's folder in the background";
}

// A data folder named through a link and "..": the system finds the folder above the link's target,
// and that folder, checked as Tillgrove's, is the one deleted; the folders above the link stay whole.
TEST_F(UninstallFolderE2e, APathThroughALinkAndDotDotDeletesOnlyTheFolderItNames)
{
    for (auto const how : {How::CommandLine, How::Window})
    {
        for (auto const* at : {"shortcut", "Documents/shortcut"})
        {
            SCOPED_TRACE(std::string(name_of(how)) + ", ~/" + at + "/..");
            set_up_folders();
            fs::create_directory_symlink(data("engine"), home(at));

            auto const outcome = uninstall(how, home(at) / "..");

            EXPECT_EQ(outcome.lines, with_service_lines(deleted_line(how))) << outcome.stderr_text;
            EXPECT_FALSE(fs::exists(data()));
            EXPECT_EQ(sandbox_.read("home/notes.txt"), "mine");
            EXPECT_EQ(sandbox_.read("home/Documents/thesis.txt"), "mine");
            EXPECT_TRUE(fs::is_symlink(home(at)));
            EXPECT_EQ(shell("ls -A '" + sandbox_.root().string() + "'"), "home\nout\n");
            EXPECT_EQ(shell("ls -A '" + home(".local/share").string() + "'"), "");
        }
    }
}

// Folders mounted inside the data folder and inside a leftover of an earlier deletion keep their
// files: the deletion leaves each mount point in place and the line names it. So does a file mounted
// inside. A data folder that is itself a mount point is left whole.
TEST_F(UninstallFolderE2e, WhatIsMountedInsideIsLeftInPlaceAndSaidSo)
{
    auto const leftover = home(".local/share/com.fennawick.tillgrove.deleting-0123456789abcdef");
    for (auto const how : {How::CommandLine, How::Window})
    {
        SCOPED_TRACE(name_of(how));
        set_up_folders();
        sandbox_.write("outside/kept.txt", "mine");
        sandbox_.write("outside-too/kept.txt", "mine");
        fs::create_directories(data("engine/mounted"));
        sandbox_.write(fs::relative(leftover / "logs/gate.log", sandbox_.root()).string(), "x");
        fs::create_directories(leftover / "logs/mounted");

        auto const outcome = uninstall(how,
                                       data(),
                                       {{sandbox_.path("outside"), data("engine/mounted")},
                                        {sandbox_.path("outside-too"), leftover / "logs/mounted"}});

        EXPECT_EQ(outcome.lines,
                  with_service_lines("Couldn't delete Tillgrove's folder: " + data("engine/mounted").string() +
                                     " is a mount point, left in place with what it holds"))
            << outcome.stderr_text;
        EXPECT_EQ(sandbox_.read("outside/kept.txt"), "mine");
        EXPECT_EQ(sandbox_.read("outside-too/kept.txt"), "mine");
        // Everything else went, and the mount points stay where they were, with the folders above them.
        EXPECT_EQ(shell("cd '" + data().string() + "' && find . | sort"), ".\n./engine\n./engine/mounted\n");
        EXPECT_EQ(shell("cd '" + leftover.string() + "' && find . | sort"), ".\n./logs\n./logs/mounted\n");
        fs::remove_all(leftover);
    }

    for (auto const how : {How::CommandLine, How::Window})
    {
        SCOPED_TRACE(std::string(name_of(how)) + ", a file mounted inside");
        set_up_folders();
        sandbox_.write("outside/kept.txt", "mine");
        sandbox_.write(fs::relative(data("engine/settings.json"), sandbox_.root()).string(), "x");

        auto const outcome =
            uninstall(how, data(), {{sandbox_.path("outside/kept.txt"), data("engine/settings.json")}});

        EXPECT_EQ(outcome.lines,
                  with_service_lines("Couldn't delete Tillgrove's folder: " + data("engine/settings.json").string() +
                                     " is a mount point, left in place with what it holds"))
            << outcome.stderr_text;
        EXPECT_EQ(sandbox_.read("outside/kept.txt"), "mine");
        EXPECT_EQ(shell("cd '" + data().string() + "' && find . | sort"), ".\n./engine\n./engine/settings.json\n");
    }

    for (auto const how : {How::CommandLine, How::Window})
    {
        SCOPED_TRACE(std::string(name_of(how)) + ", the data folder a mount point");
        set_up_folders();
        fs::remove_all(sandbox_.path("mounted"));
        sandbox_.write("mounted/state.json", "{}");
        sandbox_.write("mounted/logs/gate.log", "x");

        auto const outcome = uninstall(how, data(), {{sandbox_.path("mounted"), data()}});

        EXPECT_EQ(outcome.lines,
                  with_service_lines("Couldn't delete Tillgrove's folder: " + data().string() +
                                     " is a mount point, left in place with what it holds"))
            << outcome.stderr_text;
        EXPECT_EQ(shell("cd '" + sandbox_.path("mounted").string() + "' && find . | sort"),
                  ".\n./logs\n./logs/gate.log\n./state.json\n");
    }
}

// A mount inside the data folder whose server hangs: the uninstall asks nothing of that server, ends,
// and leaves the mount in place as a mount point.
TEST_F(UninstallFolderE2e, AMountWhoseServerHangsIsLeftWithoutWaitingForIt)
{
    for (auto const how : {How::CommandLine, How::Window})
    {
        SCOPED_TRACE(name_of(how));
        set_up_folders();
        fs::create_directories(data("engine/remote"));

        auto const outcome = uninstall(how, data(), {}, std::nullopt, data("engine/remote"));

        EXPECT_EQ(outcome.hung, "");
        EXPECT_EQ(outcome.hung_mount, "mounted\n");
        EXPECT_EQ(outcome.lines,
                  with_service_lines("Couldn't delete Tillgrove's folder: " + data("engine/remote").string() +
                                     " is a mount point, left in place with what it holds"))
            << outcome.stderr_text;
        EXPECT_EQ(shell("cd '" + data().string() + "' && find . | sort"), ".\n./engine\n./engine/remote\n");
    }
}

// A hung mount at the top of the data folder, where the removal's own steps reach before the walk (the
// engine's account database, the supervisor's plan, status, lock and requests): each step looks at the
// folder from its parent's side first, asks nothing of the mount, and the mount is left and named.
TEST_F(UninstallFolderE2e, AHungMountAtTheEngineOrSupervisorFolderIsLeftAndNamed)
{
    for (auto const how : {How::CommandLine, How::Window})
    {
        for (auto const* top : {"engine", "supervisor"})
        {
            SCOPED_TRACE(std::string(name_of(how)) + ", " + top);
            set_up_folders();
            // Nothing under the mount point: what the mount hides would show again once it is gone.
            fs::remove_all(data(top));
            fs::create_directories(data(top));

            auto const outcome = uninstall(how, data(), {}, std::nullopt, data(top));

            EXPECT_EQ(outcome.hung, "");
            EXPECT_EQ(outcome.hung_mount, "mounted\n");
            auto const left = data(top).string() + " is a mount point, left in place with what it holds";
            std::vector<std::string> expected = ServiceLines;
            if (std::string(top) == "supervisor")
            {
                expected = {"Couldn't remove the connector: " + left,
                            "Couldn't remove the helper: " + left,
                            "Couldn't remove the engine: " + left,
                            "Removed the login item"};
            }
            expected.push_back("Couldn't delete Tillgrove's folder: " + left);
            EXPECT_EQ(outcome.lines, expected) << outcome.stderr_text;
            EXPECT_EQ(shell("cd '" + data().string() + "' && find . | sort"), ".\n./" + std::string(top) + "\n");
        }
    }
}

// A refused folder is refused before any step writes in it, so the next uninstall refuses it again: a
// folder of another name with the user's files and an empty supervisor folder stays byte for byte.
TEST_F(UninstallFolderE2e, ARefusedFolderIsLeftByteForByteByTwoUninstalls)
{
    auto const folder = home("Projects/notes");
    auto const everything = [&]
    {
        return shell("cd '" + folder.string() +
                     "' && find . -printf '%p %y %m %s %T@\\n' | sort && find . -type f -exec sha256sum {} + | sort");
    };
    for (auto const how : {How::CommandLine, How::Window})
    {
        SCOPED_TRACE(name_of(how));
        set_up_folders();
        sandbox_.write(fs::relative(folder / "logs/diary.txt", sandbox_.root()).string(), "mine");
        sandbox_.write(fs::relative(folder / "engine/auth.db", sandbox_.root()).string(), "mine");
        fs::create_directories(folder / "supervisor");
        auto const before = everything();

        for (int round = 1; round <= 2; ++round)
        {
            SCOPED_TRACE("uninstall " + std::to_string(round));
            auto const outcome = uninstall(how, folder);

            EXPECT_EQ(outcome.lines,
                      with_service_lines("Couldn't delete Tillgrove's folder: " + folder.string() +
                                         " holds neither Tillgrove's state.json nor its supervisor files"))
                << outcome.stderr_text;
            EXPECT_EQ(everything(), before);
        }
    }
}

// Both roads judge the data folder before they delete anything in it: a refused folder keeps the gate's
// and the engine's files too, and a folder of another name is Tillgrove's only by what only Tillgrove
// writes there, never by a logs folder.
TEST_F(UninstallFolderE2e, ARefusedFolderKeepsEveryFileOnBothRoads)
{
    struct Row
    {
        char const* name;
        fs::path folder;
        std::string reason;
        std::vector<std::string> plant;
    };
    std::vector<Row> const rows{
        {"the home folder",
         home(),
         home().string() + " is your home folder",
         {"gate.json", "phones.json", "engine/auth.db"}},
        {"a folder holding only logs",
         home("Projects/logs-only"),
         home("Projects/logs-only").string() + " holds neither Tillgrove's state.json nor its supervisor files",
         {"logs/gate.log"}},
    };
    for (auto const how : {How::CommandLine, How::Window})
    {
        for (auto const& row : rows)
        {
            SCOPED_TRACE(std::string(name_of(how)) + ", " + row.name);
            set_up_folders();
            for (auto const& file : row.plant)
            {
                sandbox_.write(fs::relative(row.folder / file, sandbox_.root()).string(), "mine");
            }

            auto const outcome = uninstall(how, row.folder);

            EXPECT_EQ(outcome.lines, with_service_lines("Couldn't delete Tillgrove's folder: " + row.reason))
                << outcome.stderr_text;
            for (auto const& file : row.plant)
            {
                EXPECT_EQ(read_file(row.folder / file), "mine") << file;
            }
            EXPECT_FALSE(fs::exists(row.folder / "supervisor")) << "the removal left its folder";
            EXPECT_EQ(sandbox_.read("home/notes.txt"), "mine");
        }
    }
}

// A disk too full to save the empty plan: each service's removal says so, and the supervisor is still
// asked to stop, its login item goes, and the folder is deleted.
TEST_F(UninstallFolderE2e, AFullDiskStillTakesTheServicesLoginItem)
{
    for (auto const how : {How::CommandLine, How::Window})
    {
        SCOPED_TRACE(name_of(how));
        fs::remove_all(sandbox_.path("disk"));
        fs::create_directories(sandbox_.path("disk"));

        auto const outcome = uninstall(how, sandbox_.path("disk/com.fennawick.tillgrove"), {}, sandbox_.path("disk"));

        std::vector<std::string> expected;
        for (auto const* name : {"connector", "helper", "engine"})
        {
            expected.push_back("Couldn't remove the " + std::string(name) + ": No space left on device");
        }
        expected.insert(expected.end(), {"Removed the login item", deleted_line(how)});
        EXPECT_EQ(outcome.lines, expected) << outcome.stderr_text;
        EXPECT_EQ(outcome.autostart, "") << "a login item is left";
    }
}

} // namespace
} // namespace tillgrove::test
