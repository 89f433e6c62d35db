#include "gate/engine_session.h"

namespace tillgrove::gate
{

EngineSession::EngineSession(boost::asio::any_io_executor const& ex, std::string base_url_, std::string password_)
    : base_url(std::move(base_url_))
    , password(std::move(password_))
    , token_mutex(ex)
{
    while (base_url.ends_with('/'))
    {
        base_url.pop_back();
    }
}

} // namespace tillgrove::gate
