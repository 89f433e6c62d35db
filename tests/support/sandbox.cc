/*
 * Helpers for tests: a throw-away folder made by mkdtemp and deleted recursively when it ends,
 * special files a reader must refuse paired with the refusal text expected after their path, a
 * scoped environment variable, and a credential store kept in memory. FakeSecretStore guards only
 * its log of reader threads with a mutex; its entries and failure switches are plain public fields
 * the test sets directly.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace tillgrove::test
{

Sandbox::Sandbox()
{
    // mkdtemp fills in the trailing XXXXXX in place and creates the folder, so the pattern must be
    // a writable copy rather than the path itself.
    auto base = std::filesystem::temp_directory_path() / "tg-test-XXXXXX";
    std::string pattern = base.string();
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

void Sandbox::write(std::string_view name, std::string_view bytes) const
{
    auto p = path(name);
    // Names may hold slashes, such as "home/npm-args", so any missing parent folders are made
    // first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Sandbox::read(std::string_view name) const
{
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void plant(Planted kind, std::filesystem::path const& at)
{
    switch (kind)
    {
    case Planted::Pipe:
        if (::mkfifo(at.c_str(), 0600) != 0)
        {
            throw std::runtime_error("mkfifo failed");
        }
        return;
    case Planted::EndlessDevice:
        std::filesystem::create_symlink("/dev/zero", at);
        return;
    case Planted::PastTheBound:
        std::ofstream{at};
        // Growing the empty file to 1 << 30 bytes writes no data, so it stays sparse where the
        // filesystem allows it.
        std::filesystem::resize_file(at, std::uintmax_t{1} << 30);
        return;
    }
}

std::string refusal_of(Planted kind)
{
    switch (kind)
    {
    case Planted::Pipe:
        return " is a pipe, not a file";
    case Planted::EndlessDevice:
        return " is a device, not a file";
    case Planted::PastTheBound:
        return " is larger than 4 MiB";
    }
    return {};
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name))
{
    // The old value is kept so the destructor can restore it, or unset the variable again if it
    // had none.
    if (char const* old = std::getenv(name_.c_str()))
    {
        old_ = old;
    }
    if (value)
    {
        ::setenv(name_.c_str(), value->c_str(), 1);
    }
    else
    {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
    {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    }
    else
    {
        ::unsetenv(name_.c_str());
    }
}

base::Result<std::optional<std::string>> FakeSecretStore::find(std::string_view name)
{
    {
        std::lock_guard lock(readers_mutex_);
        readers_.push_back(std::this_thread::get_id());
    }
    // The thread is logged before the unavailable check, so failing calls show up in readers()
    // too.
    if (unavailable)
    {
        return base::fail(base::ErrorCode::Unavailable, platform::StoreUnavailable);
    }
    auto it = entries.find(name);
    if (it == entries.end())
    {
        return std::optional<std::string>();
    }
    return std::optional(it->second);
}

std::vector<std::thread::id> FakeSecretStore::readers() const
{
    std::lock_guard lock(readers_mutex_);
    return readers_;
}

base::Result<void> FakeSecretStore::set(std::string_view name, std::string_view value)
{
    if (fail_sets)
    {
        return tl::unexpected(*fail_sets);
    }
    entries.insert_or_assign(std::string(name), std::string(value));
    return {};
}

void FakeSecretStore::remove(std::string_view name)
{
    if (auto it = entries.find(name); it != entries.end())
    {
        entries.erase(it);
    }
}

} // namespace tillgrove::test
