#include "services/labels.h"

#include <cstdlib>

#include "core/json.h"

namespace tillgrove::services
{

std::string label_prefix()
{
    char const* value = std::getenv("TILLGROVE_LABEL_PREFIX");
    if (value != nullptr && core::is_valid_utf8(value))
    {
        return value;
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
