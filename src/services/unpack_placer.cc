#include "services/unpack_placer.h"

#include <deque>
#include <system_error>

namespace tillgrove::services
{

namespace fs = std::filesystem;

namespace
{

bool is_within(fs::path const& inner, fs::path const& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    {
        if (o->empty())
        {
            continue;
        }
        if (i == inner.end() || *i != *o)
        {
            return false;
        }
    }
    return true;
}

// A path below the folder as text, its components joined by "/".
std::string relative_text(std::vector<std::string> const& components)
{
    std::string out;
    for (auto const& c : components)
    {
        out += out.empty() ? c : "/" + c;
    }
    return out;
}

} // namespace

std::vector<std::string> split_path(std::string_view text, bool backslash_too)
{
    std::vector<std::string> parts;
    std::string current;
    for (char c : text)
    {
        if (c == '/' || (backslash_too && c == '\\'))
        {
            parts.push_back(std::move(current));
            current.clear();
        }
        else
        {
            current.push_back(c);
        }
    }
    parts.push_back(std::move(current));
    return parts;
}

fs::path join_path(fs::path const& folder, std::vector<std::string> const& components)
{
    fs::path out = folder;
    for (auto const& c : components)
    {
        out /= c;
    }
    return out;
}

Placer::Placer(fs::path folder, std::uint64_t limit)
    : folder_(std::move(folder))
    , limit_(limit)
{
}

UnpackResult Placer::prepare_parent(fs::path const& target)
{
    std::error_code ec;
    auto const parent = target.parent_path();
    if (checked_.contains(parent.native()))
    {
        return {};
    }
    if (real_folder_.empty())
    {
        fs::create_directories(folder_, ec);
        if (!ec)
        {
            real_folder_ = fs::canonical(folder_, ec);
        }
        if (ec)
        {
            return unpack_failure(ec.message());
        }
    }
    // The deepest folder that exists is checked before anything is created under it: a link
    // made by an earlier entry must not lead the creation outside.
    auto existing = parent;
    while (existing != folder_ && existing.has_relative_path() && !fs::exists(existing, ec))
    {
        existing = existing.parent_path();
    }
    if (auto r = check_inside(existing); !r)
    {
        return r;
    }
    fs::create_directories(parent, ec);
    if (ec)
    {
        return unpack_failure(ec.message());
    }
    if (auto r = check_inside(parent); !r)
    {
        return r;
    }
    checked_.insert(parent.native());
    return {};
}

UnpackResult Placer::check_inside(fs::path const& path) const
{
    std::error_code ec;
    auto const real = fs::canonical(path, ec);
    if (ec)
    {
        return unpack_failure(ec.message());
    }
    if (!is_within(real, real_folder_))
    {
        return unpack_failure(UnsafePathDetail);
    }
    return {};
}

// Removes what an earlier entry left at the target, unless it is a folder: writing through an
// old link or into a hard-linked file would change something else.
UnpackResult Placer::clear(fs::path const& target)
{
    std::error_code ec;
    auto const status = fs::symlink_status(target, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status))
    {
        fs::remove(target, ec);
        if (ec)
        {
            return unpack_failure(ec.message());
        }
    }
    return {};
}

UnpackResult Placer::make_room(fs::path const& target)
{
    if (auto r = prepare_parent(target); !r)
    {
        return r;
    }
    return clear(target);
}

UnpackResult Placer::directory(fs::path const& target)
{
    if (auto r = prepare_parent(target); !r)
    {
        return r;
    }
    std::error_code ec;
    if (fs::is_symlink(target, ec))
    {
        return unpack_failure(UnsafePathDetail);
    }
    fs::create_directories(target, ec);
    if (ec)
    {
        return unpack_failure(ec.message());
    }
    return {};
}

bool Placer::charge(std::uint64_t bytes)
{
    if (bytes > limit_ - used_)
    {
        return false;
    }
    used_ += bytes;
    return true;
}

bool Placer::fits(std::int64_t claimed) const
{
    return claimed >= 0 && static_cast<std::uint64_t>(claimed) <= limit_ - used_;
}

UnpackResult Placer::link(std::vector<std::string> const& components, std::string const& target, fs::path const& path)
{
    std::unordered_set<std::string> passed;
    auto parent = follow({}, std::vector<std::string>(components.begin(), components.end() - 1), nullptr, passed);
    if (!parent)
    {
        return unpack_failure(UnsafePathDetail);
    }
    auto at = *parent;
    at.push_back(components.back());
    PlacedLink added{relative_text(at), std::move(*parent), target, {}};
    if (!follow(added.parent, split_path(target, false), &added, added.passed))
    {
        return unpack_failure(UnsafePathDetail);
    }
    // Earlier links that looked at this place lead somewhere else now.
    std::vector<std::pair<std::size_t, std::unordered_set<std::string>>> changed;
    for (std::size_t i = 0; i < links_.size(); ++i)
    {
        auto const& earlier = links_[i];
        if (earlier.at == added.at || !earlier.passed.contains(added.at))
        {
            continue;
        }
        std::unordered_set<std::string> now;
        if (!follow(earlier.parent, split_path(earlier.target, false), &added, now))
        {
            return unpack_failure(UnsafePathDetail);
        }
        changed.emplace_back(i, std::move(now));
    }
    std::error_code ec;
    fs::create_symlink(target, path, ec);
    if (ec)
    {
        return unpack_failure(ec.message());
    }
    for (auto& [i, now] : changed)
    {
        links_[i].passed = std::move(now);
    }
    std::erase_if(links_, [&](PlacedLink const& earlier) { return earlier.at == added.at; });
    links_.push_back(std::move(added));
    checked_.clear();
    return {};
}

// The target of the link at `here` (below the folder): `added` when it is that link's place, else
// what is there now; none for anything but a link, empty when the link can't be read.
std::optional<std::string> Placer::link_at(std::string const& here, PlacedLink const* added) const
{
    if (added != nullptr && added->at == here)
    {
        return added->target;
    }
    std::error_code ec;
    auto const where = real_folder_ / here;
    if (!fs::is_symlink(fs::symlink_status(where, ec)))
    {
        return std::nullopt;
    }
    auto target = fs::read_symlink(where, ec);
    return ec ? std::string() : target.native();
}

// Follows `pieces` from the real folder `start` (components below the top) the way the system
// resolves a path, through the links there and `added`, noting every place it looks at in
// `passed`. Gives where it ends, or none when the way climbs above the top, meets a link with an
// absolute target, or passes more links than the system follows in one lookup.
std::optional<std::vector<std::string>> Placer::follow(std::vector<std::string> start,
                                                       std::vector<std::string> const& pieces,
                                                       PlacedLink const* added,
                                                       std::unordered_set<std::string>& passed) const
{
    constexpr int MostLinks = 40;
    auto at = std::move(start);
    std::deque<std::string> ahead(pieces.begin(), pieces.end());
    int links = 0;
    while (!ahead.empty())
    {
        auto piece = std::move(ahead.front());
        ahead.pop_front();
        if (piece.empty() || piece == ".")
        {
            continue;
        }
        if (piece == "..")
        {
            if (at.empty())
            {
                return std::nullopt;
            }
            at.pop_back();
            continue;
        }
        at.push_back(std::move(piece));
        auto const here = relative_text(at);
        passed.insert(here);
        auto const target = link_at(here, added);
        if (!target)
        {
            continue;
        }
        if (target->empty() || target->front() == '/' || ++links > MostLinks)
        {
            return std::nullopt;
        }
        at.pop_back();
        auto const more = split_path(*target, false);
        ahead.insert(ahead.begin(), more.begin(), more.end());
    }
    return at;
}

} // namespace tillgrove::services
