#pragma once

// A phone's request while it works with the engine, held in the phone connection's watch: the phone
// can't be told that the engine has stalled, and the engine can't tell that the phone has gone.

#include <chrono>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "gate/http/connection_watch.h"

namespace tillgrove::gate
{

// The longest the engine may take to begin its answer once the request is with it. Only an engine that
// has stalled reaches it: its slowest routes answer once their work is done, and that work can last
// long. A non-streamed agent run (clone, the agent's whole task, commit, push and pull request in one
// request) takes tens of minutes for a long task, and a clone or push of a large repository minutes.
// A phone that gives up before is seen at once (EngineWait), so the length costs nobody a connection.
inline constexpr std::chrono::minutes EngineAnswerDeadline{60};

// What was due from the engine.
enum class EngineDue
{
    Nothing,
    // A connect or a write: WriteDeadline.
    Write,
    // The head of the answer: the answer deadline.
    Head,
};

// While it lives, the engine's socket is closed with the phone's connection, and the phone closing or
// resetting its connection (a half-close too: a phone that has gone looks the same), seen at the watch's
// next check, closes both. What is due from the engine has its deadline meanwhile, set by the phases
// below; the deadline the connection had before comes back at the end. A deadline that passes once the
// phone's request was read whole closes only the engine's socket, so that the phone can be told
// (missed()); before, it closes both. Does nothing without a watch.
class EngineWait
{
  public:
    // `engine`: none while the request waits for a sign-in, which has its own deadline. `read_whole`:
    // the phone's request, body included, is read already.
    EngineWait(WatchedConnection* watched, boost::asio::ip::tcp::socket* engine, bool read_whole = false);
    ~EngineWait();
    EngineWait(EngineWait const&) = delete;
    EngineWait& operator=(EngineWait const&) = delete;

    // A connect or a write to the engine begins now: the engine must take a byte (or the connection)
    // within WriteDeadline, as a live engine does at once.
    void writing();
    // The request is with the engine: the head of its answer is due within `deadline` (the gate's
    // EngineAnswerDeadline).
    void awaiting_answer(std::chrono::seconds deadline);
    // Nothing is due from the engine: the phone's body is read, or an answer relayed (a stream may
    // pause for as long as it likes).
    void nothing_due();
    // The phone's body has now been read whole.
    void read_whole();

    // What was due when the watch closed the engine's socket at its deadline, leaving the phone's
    // connection open; Nothing when no deadline passed so.
    [[nodiscard]] EngineDue missed() const;

  private:
    void due(EngineDue due);

    WatchedConnection* watched_;
    std::int64_t before_ = 0;
    bool read_whole_;
    EngineDue due_ = EngineDue::Nothing;
};

} // namespace tillgrove::gate
