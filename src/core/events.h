#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tillgrove::core
{

// Where window commands and background tasks send events for the web interface ("address-progress",
// "install-progress", "pairing-request"...). Implementations are thread-safe; a failure to deliver is
// dropped. The payload reaches the page with its keys in the order they were given (a plain
// nlohmann::json passed in has them sorted).
class EventSink
{
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, nlohmann::ordered_json const& payload) = 0;
};

} // namespace tillgrove::core
