#include "gate/http/engine_wait.h"

namespace tillgrove::gate
{

EngineWait::EngineWait(WatchedConnection* watched, boost::asio::ip::tcp::socket* engine, bool read_whole)
    : watched_(watched)
    , read_whole_(read_whole)
{
    if (watched_ == nullptr)
    {
        return;
    }
    auto& entry = watched_->entry;
    before_ = entry.deadline;
    entry.peer = engine;
    entry.ends_with_hang_up = true;
}

EngineWait::~EngineWait()
{
    if (watched_ == nullptr)
    {
        return;
    }
    auto& entry = watched_->entry;
    entry.peer = nullptr;
    entry.ends_with_hang_up = false;
    entry.answers_at_deadline = false;
    entry.deadline = before_;
}

void EngineWait::due(EngineDue due)
{
    due_ = due;
    // Only a request read whole can be answered: the rest of a body would otherwise be taken for the
    // next request.
    watched_->entry.answers_at_deadline = read_whole_ && due != EngineDue::Nothing;
}

void EngineWait::writing()
{
    if (watched_ != nullptr)
    {
        watched_->entry.deadline = watched_->watch.now() + WriteDeadline.count();
        due(EngineDue::Write);
    }
}

void EngineWait::awaiting_answer(std::chrono::seconds deadline)
{
    if (watched_ != nullptr)
    {
        watched_->entry.deadline = watched_->watch.now() + deadline.count();
        due(EngineDue::Head);
    }
}

void EngineWait::nothing_due()
{
    if (watched_ != nullptr)
    {
        watched_->entry.deadline = 0;
        due(EngineDue::Nothing);
    }
}

void EngineWait::read_whole()
{
    read_whole_ = true;
    if (watched_ != nullptr)
    {
        due(due_);
    }
}

EngineDue EngineWait::missed() const
{
    // The watch clears the mark when it closes only the engine's socket.
    bool const cut =
        watched_ != nullptr && read_whole_ && due_ != EngineDue::Nothing && !watched_->entry.answers_at_deadline;
    return cut ? due_ : EngineDue::Nothing;
}

} // namespace tillgrove::gate
