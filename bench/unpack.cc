// Unpacking a Node.js-sized gzip tar with the parts unpacker against GNU tar, in one run.
//
//   bench_unpack [ROUNDS]
//
// The fixture is made once per run from this machine's node and npm (about 40 MB packed, a few
// thousand files). The two take turns, each into a fresh folder; the medians and their ratio are
// printed.
#include "services/unpack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

// Runs the command through the shell. The callers only test the status against 0.
int run(std::string const& command)
{
    return std::system(command.c_str());
}

// The vector is taken by value, so sorting leaves the caller's times in their order. An even count
// gives the upper middle: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tg-bench-unpack-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path const root = pattern;
    std::string const top = "node-bench-linux-x64";
    // The node binary is copied with its symlinks resolved. Two dirnames up from npm's resolved
    // script (npm/bin/npm-cli.js) is npm's package folder. Both are packed under one top folder,
    // then the staging folder is removed; set -e stops at the first failing step.
    std::string const make =
        "set -e; cd '" + root.string() + "'; mkdir -p s/" + top + "/bin s/" + top +
        "/lib/node_modules; cp \"$(readlink -f \"$(command -v node)\")\" s/" + top +
        "/bin/node; cp -rL \"$(dirname \"$(dirname \"$(readlink -f \"$(command -v npm)\")\")\")\" s/" + top +
        "/lib/node_modules/npm; tar -C s -czf node.tar.gz " + top + "; rm -rf s";
    if (run(make) != 0)
    {
        std::fprintf(stderr, "could not make the fixture\n");
        return 1;
    }
    auto const archive = root / "node.tar.gz";
    std::printf("fixture: %.1f MB packed\n", static_cast<double>(fs::file_size(archive)) / 1e6);

    std::vector<double> tar_times;
    std::vector<double> ours;
    for (int i = 0; i < rounds; ++i)
    {
        auto const t_dir = root / ("tar-" + std::to_string(i));
        auto const u_dir = root / ("ours-" + std::to_string(i));
        fs::create_directories(t_dir);
        // Each round times tar first, then the unpacker. tar's time includes starting a shell.
        auto start = Clock::now();
        // Stripping the top folder gives the tree that the first round's comparison expects the
        // unpacker to match.
        if (run("tar -C '" + t_dir.string() + "' --strip-components=1 -xzf '" + archive.string() + "'") != 0)
        {
            return 1;
        }
        tar_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        auto r = tillgrove::services::extract_tar_gz(archive, u_dir, true);
        if (!r)
        {
            std::fprintf(stderr, "unpack failed: %s\n", r.error().c_str());
            return 1;
        }
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // Only the first round is compared; later rounds only add times.
        if (i == 0)
        {
            auto const files =
                std::distance(fs::recursive_directory_iterator(u_dir), fs::recursive_directory_iterator());
            std::printf("entries unpacked: %ld\n", static_cast<long>(files));
            // Both must have done the same work: every entry with its kind, mode, size and time, and
            // every file's bytes.
            auto const listing = [&](fs::path const& dir, char const* name)
            {
                // Each entry is listed with its path, type, octal mode, size and fractional mtime.
                // Sorting removes any dependence on traversal order.
                return "(cd '" + dir.string() + "' && find . -mindepth 1 -printf '%p %y %m %s %T@\\n' | sort) > '" +
                       (root / name).string() + "'";
            };
            // cmp checks the metadata listings; diff -r -q then checks each file's bytes.
            if (run(listing(t_dir, "tar.list") + " && " + listing(u_dir, "ours.list") + " && cmp -s '" +
                    (root / "tar.list").string() + "' '" + (root / "ours.list").string() + "' && diff -r -q '" +
                    t_dir.string() + "' '" + u_dir.string() + "' >/dev/null") != 0)
            {
                std::fprintf(stderr, "the two unpacked trees differ (tar's, then ours):\n");
                (void)run("diff '" + (root / "tar.list").string() + "' '" + (root / "ours.list").string() +
                          "' | head -20 >&2; diff -r -q '" + t_dir.string() + "' '" + u_dir.string() +
                          "' | head -5 >&2");
                return 1;
            }
        }
        // Removing both folders each round means every round unpacks into new folders and disk use
        // stays at one pair.
        fs::remove_all(t_dir);
        fs::remove_all(u_dir);
    }
    // A ratio below 1 means the unpacker was faster than tar.
    std::printf("tar -xzf: %.3f s   ours: %.3f s   ours/tar: %.2f\n",
                median(tar_times),
                median(ours),
                median(ours) / median(tar_times));
    // Every early return leaves root and its contents in place; only a full run removes them.
    fs::remove_all(root);
    return 0;
}
