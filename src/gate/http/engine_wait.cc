#include "gate/http/engine_wait.h"

namespace tillgrove::gate
{

EngineWait::EngineWait(WatchedConnection* watched, boost::asio::ip::tcp::socket* engine)
    : watched_(watched)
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
    entry.deadline = before_;
}

void EngineWait::writing()
{
    if (watched_ != nullptr)
    {
        watched_->entry.deadline = watched_->watch.now() + WriteDeadline.count();
    }
}

void EngineWait::awaiting_answer(std::chrono::seconds deadline)
{
    if (watched_ != nullptr)
    {
        watched_->entry.deadline = watched_->watch.now() + deadline.count();
    }
}

void EngineWait::nothing_due()
{
    if (watched_ != nullptr)
    {
        watched_->entry.deadline = 0;
    }
}

} // namespace tillgrove::gate
