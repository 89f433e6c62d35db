#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/secret_store.h"

namespace tillgrove::test
{

// A temporary folder removed with everything in it when the sandbox ends.
class Sandbox
{
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;

    std::filesystem::path const& root() const { return root_; }
    std::filesystem::path path(std::string_view name) const { return root_ / name; }

    void write(std::string_view name, std::string_view bytes) const;
    std::string read(std::string_view name) const;

  private:
    std::filesystem::path root_;
};

// What a reader must never wait on nor swell with, planted at a file's name.
enum class Planted
{
    Pipe,          // a FIFO that nobody writes
    EndlessDevice, // a link to /dev/zero
    PastTheBound,  // a sparse file of 1 GiB, over any record's bound
};

// Puts it at `at` (its folder must exist).
void plant(Planted kind, std::filesystem::path const& at);

// How the program refuses it: the words after the file's path.
std::string refusal_of(Planted kind);

// Sets an environment variable (or unsets it with none) for one scope, restoring the old value.
class ScopedEnv
{
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A credential store in memory for unit tests of the modules that use one.
class FakeSecretStore final : public platform::SecretStore
{
  public:
    base::Result<std::optional<std::string>> find(std::string_view name) override;
    base::Result<void> set(std::string_view name, std::string_view value) override;
    void remove(std::string_view name) override;

    // When set, set() fails with this error.
    std::optional<base::Error> fail_sets;
    // When set, find() fails as an unreachable store does.
    bool unavailable = false;
    std::map<std::string, std::string, std::less<>> entries;

    // The threads find() ran on, in order.
    std::vector<std::thread::id> readers() const;

  private:
    mutable std::mutex readers_mutex_;
    std::vector<std::thread::id> readers_;
};

} // namespace tillgrove::test
