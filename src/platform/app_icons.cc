/*
 * Wraps the build's embedded icon bytes as views with explicit sizes, so NUL bytes inside a PNG
 * are kept; the PNG drawings run from 16 to 256 pixels.
 */
#include "platform/app_icons.h"

namespace tillgrove::platform
{

std::array<AppIconPng, 6> app_icon_pngs()
{
    return {{
        {16, {AppIcon16Bytes, AppIcon16Size}},
        {32, {AppIcon32Bytes, AppIcon32Size}},
        {48, {AppIcon48Bytes, AppIcon48Size}},
        {64, {AppIcon64Bytes, AppIcon64Size}},
        {128, {AppIcon128Bytes, AppIcon128Size}},
        {256, {AppIcon256Bytes, AppIcon256Size}},
    }};
}

std::string_view app_icon_svg()
{
    return {AppIconSvgBytes, AppIconSvgSize};
}

} // namespace tillgrove::platform
