#include "platform/net.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/epoll_entries.h"

namespace tillgrove::platform
{

void set_tcp_keepalive(int native_socket, std::chrono::seconds idle)
{
    int on = 1;
    int seconds = static_cast<int>(idle.count());
    // Failures are ignored on purpose (see the header).
    (void)::setsockopt(native_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    (void)::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

base::Result<void> accept_after_first_bytes(int native_socket, std::chrono::seconds longest)
{
    // Counted by the system in retransmissions of its answer to the connection's start, from 1 s on.
    int const seconds = static_cast<int>(longest.count());
    if (::setsockopt(native_socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0)
    {
        return base::fail(std::strerror(errno));
    }
    return {};
}

int another_descriptor(int native_socket)
{
    return ::fcntl(native_socket, F_DUPFD_CLOEXEC, 0);
}

base::Result<void> wake_one_for_accepts(int native_socket)
{
    // The loop registered the descriptor without the flag, which can only be given when an entry is
    // added: its epoll instance and its entry's data are read from this process's descriptor table,
    // the entry known by the socket's inode as well as its number.
    struct stat socket_file
    {
    };
    if (::fstat(native_socket, &socket_file) != 0)
    {
        return base::fail(std::string("the socket can't be looked at: ") + std::strerror(errno));
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fdinfo", ec);
         !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
    {
        std::ifstream info(it->path());
        std::stringstream text;
        text << info.rdbuf();
        auto const found = linux_forms::epoll_entry(text.str(), native_socket, socket_file.st_ino);
        if (!found)
        {
            continue;
        }
        int const instance = std::atoi(it->path().filename().c_str());
        epoll_event entry{};
        entry.data.u64 = found->data;
        entry.events = (found->events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET)) | EPOLLEXCLUSIVE;
        if (::epoll_ctl(instance, EPOLL_CTL_DEL, native_socket, nullptr) != 0)
        {
            return base::fail(std::string("its registration can't be taken back: ") + std::strerror(errno));
        }
        if (::epoll_ctl(instance, EPOLL_CTL_ADD, native_socket, &entry) == 0)
        {
            return {};
        }
        auto const refused = errno;
        entry.events = found->events;
        (void)::epoll_ctl(instance, EPOLL_CTL_ADD, native_socket, &entry);
        return base::fail(std::string("the system refuses the flag: ") + std::strerror(refused));
    }
    if (ec)
    {
        return base::fail("/proc/self/fdinfo can't be read: " + ec.message());
    }
    return base::fail("no epoll instance of this process watches it");
}

std::size_t raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refusal keeps the current limit, which is what the caller then sizes itself by.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return 1024;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

bool descriptors_to_spare(std::size_t count)
{
    auto const limit = descriptor_limit();
    // A new descriptor takes the lowest free number under the limit: those numbers are what is left.
    std::size_t below = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
    {
        auto const name = it->path().filename().string();
        char* end = nullptr;
        auto const number = std::strtoull(name.c_str(), &end, 10);
        if (end != name.c_str() && *end == '\0' && number < limit)
        {
            ++below;
        }
    }
    if (ec)
    {
        // Out of descriptors, the listing can't even be opened; any other failure tells nothing, and
        // the work goes ahead.
        return ec != std::errc::too_many_files_open && ec != std::errc::too_many_files_open_in_system;
    }
    // The listing's own descriptor is counted among them, and is free again now.
    return limit - std::min(below, limit) + 1 >= count;
}

std::vector<std::size_t> peers_gone(std::span<int const> sockets)
{
    std::vector<pollfd> polled;
    polled.reserve(sockets.size());
    for (int const socket : sockets)
    {
        // Read hang-up is the peer's end of its sending, whatever is still unread before it.
        polled.push_back(pollfd{socket, POLLRDHUP, 0});
    }
    std::vector<std::size_t> gone;
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0)
    {
        return gone;
    }
    for (std::size_t i = 0; i < polled.size(); ++i)
    {
        if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        {
            gone.push_back(i);
        }
    }
    return gone;
}

bool peer_gone_or_heard(int native_socket)
{
    // Bytes waiting make the socket readable just as its peer's end of sending does.
    pollfd polled{native_socket, POLLIN | POLLRDHUP, 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace tillgrove::platform
