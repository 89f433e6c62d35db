/*
 * Draws text as a QR code in SVG. encode chooses the segments and builds the symbol at level M,
 * and qr_code_svg scales it to at least MinimumSide pixels and writes each dark module as a square
 * inside one path element. Text that no version holds yields the empty string.
 */
#include "window/qr_code.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <qrcodegen.hpp>

namespace tillgrove::window
{

namespace
{

// Modules of white border on each side of the symbol; the scale below rounds up so the side with
// this border reaches MinimumSide.
constexpr int QuietZone = 4;
constexpr int MinimumSide = 220;

std::optional<qrcodegen::QrCode> encode(std::string_view text)
{
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // encodeSegments throws data_too_long when no version up to MAX_VERSION holds the segments;
    // that becomes nullopt, which qr_code_svg answers with empty text.
    try
    {
        // A string_view need not end in NUL, so the owned copy supplies c_str() and the bytes for
        // the byte segment.
        std::string const owned(text);
        // The mode chooser reads a C string; text with a NUL byte goes as bytes.
        std::vector<QrSegment> const segments =
            owned.find('\0') == std::string::npos
                ? QrSegment::makeSegments(owned.c_str())
                : std::vector<QrSegment>{QrSegment::makeBytes(std::vector<std::uint8_t>(owned.begin(), owned.end()))};
        // Level M exactly: the encoder would otherwise raise the level when the version has room.
        return QrCode::encodeSegments(
            segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    }
    catch (qrcodegen::data_too_long const&)
    {
        return std::nullopt;
    }
}

} // namespace

std::string qr_code_svg(std::string_view text)
{
    auto const qr = encode(text);
    if (!qr)
    {
        return {};
    }
    int const n = qr->getSize();
    int const s = n + 2 * QuietZone;
    // Example: version 1 has n = 21, so s = 29 and u = (220 + 28) / 29 = 8, giving a 232-pixel
    // side.
    int const u = std::max(1, (MinimumSide + s - 1) / s);
    auto const w = std::to_string(s * u);
    auto const unit = std::to_string(u);

    std::string svg = R"(<?xml version="1.0" standalone="yes"?>)";
    svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + w + R"(" height=")" + w +
           R"(" viewBox="0 0 )" + w + " " + w + R"(" shape-rendering="crispEdges">)";
    // Only dark modules are drawn, so this white square makes the quiet zone and the light
    // modules.
    svg += R"(<rect x="0" y="0" width=")" + w + R"(" height=")" + w + R"(" fill="#fff"/>)";
    svg += R"(<path fill="#000" d=")";
    for (int row = 0; row < n; ++row)
    {
        for (int column = 0; column < n; ++column)
        {
            // getModule takes x before y, so column comes first.
            if (!qr->getModule(column, row))
            {
                continue;
            }
            auto const x = std::to_string((column + QuietZone) * u);
            auto const y = std::to_string((row + QuietZone) * u);
            // Each module is a closed u-by-u square: move to its corner, right u, down u, back to
            // x, up to y.
            svg += "M" + x + " " + y + "h" + unit + "v" + unit + "H" + x + "V" + y;
        }
    }
    svg += R"("/></svg>)";
    return svg;
}

} // namespace tillgrove::window
