#include "core/json_file.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "platform/files.h"

namespace tillgrove::core
{

namespace
{

// One mutex per target path, kept for the life of the process: there are only a handful of files.
std::mutex& writer_lock_for(std::filesystem::path const& target)
{
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    auto key = std::filesystem::absolute(target, ec).lexically_normal().string();
    if (ec)
    {
        key = target.string();
    }
    std::lock_guard guard(table_lock);
    auto& slot = locks[key];
    if (!slot)
    {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

} // namespace

std::filesystem::path temp_path_for(std::filesystem::path const& target)
{
    auto temp = target;
    temp.replace_extension("json.tmp");
    return temp;
}

Result<void> save_text(std::filesystem::path const& target, std::string_view text, Parents parents)
{
    if (parents == Parents::Create && target.has_parent_path())
    {
        if (auto r = platform::create_private_dirs(target.parent_path()); !r)
        {
            return r;
        }
    }
    std::lock_guard guard(writer_lock_for(target));
    auto const temp = temp_path_for(target);
    if (auto r = platform::write_file_synced(temp, text); !r)
    {
        return r;
    }
    return platform::replace_file(temp, target);
}

Result<void> save_json(std::filesystem::path const& target, nlohmann::ordered_json const& value, Parents parents)
{
    auto text = file_text(value);
    if (!text)
    {
        return tl::unexpected(text.error());
    }
    return save_text(target, *text, parents);
}

Result<std::string> read_text(std::filesystem::path const& path)
{
    return platform::read_file(path);
}

} // namespace tillgrove::core
