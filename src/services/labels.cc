/*
 * Each label is a prefix, a dot and a suffix; the prefix is read from the environment anew on
 * every call, so a changed variable takes effect at once.
 */
#include "services/labels.h"

#include "core/json.h"
#include "platform/system.h"

namespace tillgrove::services
{

std::string label_prefix()
{
    if (auto value = platform::environment_variable("TILLGROVE_LABEL_PREFIX"); value && core::is_valid_utf8(*value))
    {
        // The value is moved out of the optional; it is not needed afterwards.
        return std::move(*value);
    }
    return DefaultLabelPrefix;
}

ServiceLabels service_labels()
{
    auto const prefix = label_prefix();
    return ServiceLabels{prefix + ".engine", prefix + ".connector", prefix + ".gate"};
}

std::string app_label()
{
    return label_prefix() + ".app";
}

} // namespace tillgrove::services
