#pragma once

// The program's icon (resources/icons/tillgrove.svg and its PNG drawings), built into the program once:
// for the windows it opens and for the icon theme the login items' entries name it from. Its own small
// library (tg_app_icons), so the window module links the icon without the rest of the platform layer.

#include <array>
#include <cstddef>
#include <string_view>

namespace tillgrove::platform
{

// One drawing of the icon as PNG file bytes, `size` pixels square.
struct AppIconPng
{
    int size;
    std::string_view bytes;
};

// Every PNG drawing, smallest first: 16, 32, 48, 64, 128 and 256 pixels.
[[nodiscard]] std::array<AppIconPng, 6> app_icon_pngs();

// The scalable drawing: SVG file bytes.
[[nodiscard]] std::string_view app_icon_svg();

// The embedded files, as the build writes them.
extern char const AppIcon16Bytes[];
extern std::size_t const AppIcon16Size;
extern char const AppIcon32Bytes[];
extern std::size_t const AppIcon32Size;
extern char const AppIcon48Bytes[];
extern std::size_t const AppIcon48Size;
extern char const AppIcon64Bytes[];
extern std::size_t const AppIcon64Size;
extern char const AppIcon128Bytes[];
extern std::size_t const AppIcon128Size;
extern char const AppIcon256Bytes[];
extern std::size_t const AppIcon256Size;
extern char const AppIconSvgBytes[];
extern std::size_t const AppIconSvgSize;

} // namespace tillgrove::platform
