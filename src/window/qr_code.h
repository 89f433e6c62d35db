#pragma once

// The pairing link drawn as a QR code in SVG: black modules on a white square with a four-module quiet
// zone, at least 220 pixels wide, as one line of markup that holds only numbers and fixed text.

#include <string>
#include <string_view>

namespace tillgrove::window
{

// The SVG document of the text's UTF-8 bytes at error-correction level M (the smallest version that
// holds them), or the empty text when not even version 40 does.
[[nodiscard]] std::string qr_code_svg(std::string_view text);

} // namespace tillgrove::window
