#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace tillgrove::platform
{

// Turns on TCP keep-alive on a connected socket with the idle time before the first probe. Errors are
// ignored: keep-alive only helps to notice a dead peer sooner.
void set_tcp_keepalive(int native_socket, std::chrono::seconds idle);

// Another descriptor of the same socket (its own number, closed on exec), so that several event loops can
// each register the one socket by a descriptor of their own; -1 when the system gives none.
[[nodiscard]] int another_descriptor(int native_socket);

// Has the system hand this listening socket a new connection only once its first bytes have come, or
// `longest` after it was made without any: a connection that sends nothing meanwhile waits in the
// system's queue, not among the program's. The error says why it can't be done.
[[nodiscard]] base::Result<void> accept_after_first_bytes(int native_socket, std::chrono::seconds longest);

// Makes the wake-ups of the event loop that watches this listening socket's descriptor exclusive, so
// that a new connection wakes one or more of the idle loops so registered (the system promises at least
// one, not exactly one), not every one of them. The loop's own registration (Asio gives no way to ask for
// the flag) is found by the socket's descriptor and file and made again with the flag added and the
// same data; the loop must not change it afterwards, which Asio doesn't for a socket that only accepts.
// The error, with the registration as it was, says why when none is found (a loop that isn't an epoll
// one, io_uring's among them) or the system refuses the flag; the socket then wakes every loop.
[[nodiscard]] base::Result<void> wake_one_for_accepts(int native_socket);

// Raises this process's limit of open descriptors to the most it may have (its hard limit) and gives
// the limit in force afterwards. A limit that can't be raised stays as it was.
[[nodiscard]] std::size_t raise_descriptor_limit();

// This process's limit of open descriptors now (it may have been lowered from outside since start).
[[nodiscard]] std::size_t descriptor_limit();

// True when at least `count` more descriptors can be opened under the limit now. Reads the process's
// descriptor table: for occasional work, not for every connection.
[[nodiscard]] bool descriptors_to_spare(std::size_t count);

// Of these connected sockets, the ones whose peer has closed its side of the connection (a half-close
// counts) or reset it, seen without waiting: their positions in `sockets`, in order. Bytes waiting to be
// read don't hide a close behind them. None when the sockets can't be looked at.
[[nodiscard]] std::vector<std::size_t> peers_gone(std::span<int const> sockets);

// The same look at one connected socket whose peer owes it nothing: true when the peer has closed its
// side (a half-close counts), reset the connection, or sent bytes. Allocates nothing, for a look made on
// every request. False when the socket can't be looked at.
[[nodiscard]] bool peer_gone_or_heard(int native_socket);

// How many of the bytes sent on a connected TCP socket its peer has acknowledged so far: a count that
// only grows, and grows as the peer reads. None when it can't be read.
[[nodiscard]] std::optional<std::uint64_t> bytes_acknowledged(int native_socket);

} // namespace tillgrove::platform
