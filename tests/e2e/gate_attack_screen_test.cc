// The real gate binary's screen bridge given a huge phone message, and a burst of bridges, over real
// loopback sockets.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "e2e/gate_attack.h"
#include "support/processes.h"

namespace tillgrove::test::attack
{
namespace
{

// A VNC server of the test's own on loopback; what it does with its connections is up to the test.
class VncPeer
{
  public:
    VncPeer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 4096), 0);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread(
            [this]
            {
                for (;;)
                {
                    Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    if (!fd)
                    {
                        return;
                    }
                    std::lock_guard lock(mutex_);
                    accepted_.push_back(std::move(fd));
                }
            });
    }
    ~VncPeer()
    {
        ::shutdown(listener_.get(), SHUT_RDWR);
        accepting_.join();
    }
    VncPeer(VncPeer const&) = delete;
    VncPeer& operator=(VncPeer const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::size_t accepted()
    {
        std::lock_guard lock(mutex_);
        return accepted_.size();
    }
    // The connections the gate opened, taken by the caller.
    std::vector<Fd> take()
    {
        std::lock_guard lock(mutex_);
        return std::move(accepted_);
    }

  private:
    Fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<Fd> accepted_;
    std::thread accepting_;
};

std::string const ScreenUpgrade = engine_request("GET",
                                                 "/__screen/websockify",
                                                 "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                 "Sec-WebSocket-Version: 13\r\n"
                                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                 "Sec-WebSocket-Protocol: binary\r\n");

// A WebSocket frame as a phone sends it, masked with a key of zeros (so the payload goes as it is):
// its head, for `size` bytes of payload (at least 126: its length in the shortest form that holds it).
std::string frame_head(bool fin, std::uint8_t opcode, std::uint64_t size)
{
    std::string head;
    head += static_cast<char>((fin ? 0x80 : 0) | opcode);
    bool const short_form = size <= 0xffff;
    head += static_cast<char>(0x80 | (short_form ? 126 : 127));
    for (int shift = short_form ? 8 : 56; shift >= 0; shift -= 8)
    {
        head += static_cast<char>((size >> shift) & 0xff);
    }
    head += std::string(4, '\0');
    return head;
}

TEST_F(GateUnderAttack, AHugePhoneMessageToTheScreenStreamsThroughWithBoundedMemory)
{
    // A VNC server of the test's own that counts what it receives.
    Fd vnc_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(vnc_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(vnc_listener.get(), 4), 0);
    ::getsockname(vnc_listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    std::atomic<std::uint64_t> received{0};
    std::thread vnc(
        [&]
        {
            Fd fd(::accept4(vnc_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char piece[65536];
            for (ssize_t n; fd && (n = ::recv(fd.get(), piece, sizeof piece, 0)) > 0;)
            {
                received += static_cast<std::uint64_t>(n);
            }
        });
    struct Join
    {
        std::thread& t;
        Fd& listener;
        ~Join()
        {
            ::shutdown(listener.get(), SHUT_RDWR);
            t.join();
        }
    } join{vnc, vnc_listener};

    start_gate(free_port(), std::nullopt, {}, {{"TILLGROVE_VNC_PORT", std::to_string(ntohs(address.sin_port))}});
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    auto phone = connect_to(port_);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(send_all(phone.get(), ScreenUpgrade));
    // The switched connection's answer: the four designed headers and no others.
    std::string answer;
    char byte = 0;
    while (!answer.ends_with("\r\n\r\n") && ::recv(phone.get(), &byte, 1, 0) == 1)
    {
        answer += byte;
    }
    EXPECT_EQ(answer,
              "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
              "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nsec-websocket-protocol: binary\r\n\r\n");

    // One message of 60 MiB in four fragments of 15 MiB.
    PeakMemory memory(pid_);
    constexpr std::uint64_t Fragment = 15 << 20;
    std::string const block(1 << 20, 'v');
    bool sent = true;
    for (int f = 0; sent && f < 4; ++f)
    {
        sent = send_all(phone.get(), frame_head(f == 3, f == 0 ? 2 : 0, Fragment));
        for (std::uint64_t done = 0; sent && done < Fragment; done += block.size())
        {
            sent = send_all(phone.get(), block);
        }
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(wait_until([&] { return received.load() == 4 * Fragment; }, 30s)) << received.load();
    auto const peak = memory.stop();
    EXPECT_LT(peak - idle_mib, 32) << "idle " << idle_mib << " MiB, peak " << peak << " MiB";
}

TEST_F(GateUnderAttack, ABurstOfScreenBridgesGivesItsMemoryBackOnceTheyClose)
{
    VncPeer vnc;
    start_gate(free_port(), std::nullopt, {}, {{"TILLGROVE_VNC_PORT", std::to_string(vnc.port())}});
    ASSERT_TRUE(serving());
    auto const idle_mib = resident_mib(pid_);

    // 2,000 bridges open at once.
    constexpr std::size_t Bridges = 2000;
    std::vector<Fd> phones;
    for (std::size_t i = 0; i < Bridges; ++i)
    {
        auto phone = connect_to(port_);
        ASSERT_TRUE(phone) << i;
        ASSERT_TRUE(send_all(phone.get(), ScreenUpgrade)) << i;
        // The 101's head alone: nothing follows it until the VNC server speaks.
        std::string answer;
        char piece[512];
        for (pollfd p{phone.get(), POLLIN, 0};
             answer.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0;)
        {
            auto const n = ::recv(phone.get(), piece, sizeof piece, 0);
            if (n <= 0)
            {
                break;
            }
            answer.append(piece, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(status_of(answer), 101) << i << ": " << answer;
        phones.push_back(std::move(phone));
    }
    ASSERT_TRUE(wait_until([&] { return vnc.accepted() == Bridges; }, 30s)) << vnc.accepted();
    auto servers = vnc.take();

    // Each bridge carries 60 KiB either way: screen updates to the phone, one message back.
    constexpr std::size_t Carried = 60 * 1024;
    std::string const updates(Carried, 'u');
    std::string const message = frame_head(true, 2, Carried) + std::string(Carried, 'm');
    auto const drain = [](std::vector<Fd>& fds, std::size_t bytes)
    {
        std::size_t short_of = 0;
        for (auto& fd : fds)
        {
            std::size_t got = 0;
            char piece[65536];
            pollfd p{fd.get(), POLLIN, 0};
            while (got < bytes)
            {
                auto const n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd.get(), piece, sizeof piece, 0) : 0;
                if (n <= 0)
                {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            short_of += got < bytes ? 1 : 0;
        }
        return short_of;
    };
    for (auto& server : servers)
    {
        ASSERT_TRUE(send_all(server.get(), updates));
    }
    // A phone reads at least the updates' size: their frame heads come on top.
    EXPECT_EQ(drain(phones, Carried), 0u) << "phones that got less than the updates";
    for (auto& phone : phones)
    {
        ASSERT_TRUE(send_all(phone.get(), message));
    }
    EXPECT_EQ(drain(servers, Carried), 0u) << "VNC connections that got less than the message";
    auto const busy_mib = resident_mib(pid_);
    // The burst must hold its memory while it lasts, or there is nothing to give back.
    ASSERT_GT(busy_mib - idle_mib, 128) << "idle " << idle_mib << " MiB";

    // The phones leave, then the VNC server's side; nothing more reaches the gate.
    phones.clear();
    servers.clear();
    EXPECT_TRUE(wait_until([&] { return connections_on(pid_, port_) == 0; }, 30s)) << connections_on(pid_, port_);
    if (!ResidentBoundsHold)
    {
        return;
    }
    double now = 0;
    EXPECT_TRUE(wait_until(
        [&]
        {
            now = resident_mib(pid_);
            return now - idle_mib < 64;
        },
        10s))
        << "idle " << idle_mib << " MiB, with the bridges " << busy_mib << " MiB, after " << now << " MiB";
}

// A phone that takes nothing of its screen loses the bridge once a write to it has moved no byte for
// the write deadline, and the VNC server's side is closed with it.
TEST_F(GateUnderAttack, AScreenPhoneThatTakesNothingLosesItsBridgeAtTheWriteDeadline)
{
    VncPeer vnc;
    start_gate(free_port(), std::nullopt, {}, {{"TILLGROVE_VNC_PORT", std::to_string(vnc.port())}});
    ASSERT_TRUE(serving());
    auto phone = connect_stingy(port_);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(send_all(phone.get(), ScreenUpgrade));
    ASSERT_TRUE(wait_until([&] { return vnc.accepted() == 1; }, 10s));
    auto servers = vnc.take();
    auto const& screen = servers.front();

    // The screen sends until the gate takes no more of it for two seconds; the phone reads nothing.
    std::string const updates(64 * 1024, 'u');
    std::size_t sent = 0;
    for (auto last = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - last < 2s;)
    {
        auto const n = ::send(screen.get(), updates.data(), updates.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            last = std::chrono::steady_clock::now();
        }
        else
        {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_GT(sent, 0u);
    // The write deadline is 20 s, and the watch looks once a second.
    EXPECT_FALSE(closed_within(screen.get(), 10s)) << "cut before its deadline";
    EXPECT_TRUE(closed_within(screen.get(), 30s)) << sent << " bytes sent";
    EXPECT_TRUE(wait_until([&] { return connections_on(pid_, port_) == 0; }, 5s)) << connections_on(pid_, port_);
    EXPECT_TRUE(serving());
}

// A phone that reads its screen a kilobyte a second keeps the bridge: a byte moves every second, and
// the write deadline counts from the last one, however long a screen update takes to go out whole.
TEST_F(GateUnderAttack, AScreenPhoneReadingSlowlyKeepsItsBridge)
{
    VncPeer vnc;
    start_gate(free_port(), std::nullopt, {}, {{"TILLGROVE_VNC_PORT", std::to_string(vnc.port())}});
    ASSERT_TRUE(serving());
    auto phone = connect_stingy(port_);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(send_all(phone.get(), ScreenUpgrade));
    ASSERT_TRUE(wait_until([&] { return vnc.accepted() == 1; }, 10s));
    auto servers = vnc.take();
    auto const& screen = servers.front();

    // The screen sends updates of 64 KiB as fast as the gate takes them.
    std::atomic<bool> done{false};
    std::thread updates(
        [&]
        {
            std::string const update(64 * 1024, 'u');
            while (!done)
            {
                if (::send(screen.get(), update.data(), update.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0)
                {
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    struct Join
    {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join()
        {
            done = true;
            t.join();
        }
    } join{done, updates};

    std::size_t received = 0;
    // What it had read when a write deadline counted from the message's start would have passed.
    std::size_t received_by_deadline = 0;
    bool closed = false;
    auto const started = std::chrono::steady_clock::now();
    for (auto tick = started; !closed && tick - started < 60s; tick += 1s)
    {
        std::this_thread::sleep_until(tick);
        char piece[1024];
        auto const n = ::recv(phone.get(), piece, sizeof piece, MSG_DONTWAIT);
        closed = n == 0;
        received += n > 0 ? static_cast<std::size_t>(n) : 0;
        if (tick - started <= 25s)
        {
            received_by_deadline = received;
        }
    }
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_FALSE(closed) << "closed after " << seconds.count() << " s, " << received << " bytes read";
    // TCP lets a reader of so small a window take about half a kilobyte a second.
    EXPECT_GT(received, received_by_deadline) << "nothing moved after 25 s";
    EXPECT_TRUE(holds_connection_from(pid_, port_, phone.get()));
}

} // namespace
} // namespace tillgrove::test::attack
