#pragma once

// The labels that name the planned services and the login item: a prefix, a dot and the service.

#include <string>

namespace tillgrove::services
{

inline constexpr char const* DefaultLabelPrefix = "com.fennawick.tillgrove";

struct ServiceLabels
{
    std::string engine;
    std::string connector;
    std::string gate;
};

// TILLGROVE_LABEL_PREFIX when set and valid UTF-8 (an empty value included), else the default.
// Read anew on every call.
[[nodiscard]] std::string label_prefix();

[[nodiscard]] ServiceLabels service_labels();

// The login item's label; never planned.
[[nodiscard]] std::string app_label();

} // namespace tillgrove::services
