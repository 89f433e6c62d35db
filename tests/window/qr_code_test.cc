// The pairing link's QR picture: its geometry and markup, and a real decoder reading it back.
#include <array>
#include <regex>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/sandbox.h"
#include "window/qr_code.h"

namespace tillgrove::window
{
namespace
{

TEST(QrCode, GeometryAndMarkup)
{
    struct Row
    {
        char const* name;
        std::size_t letters;
        int modules; // n: 4 × version + 17; 0 when nothing can be drawn
        int unit;
        int width;
    };
    std::array<Row, 4> const rows{{
        {"version 3", 40, 29, 6, 222},
        {"version 5", 70, 37, 5, 225},
        {"version 40", 2331, 177, 2, 370},
        {"too long for any version", 3000, 0, 0, 0},
    }};
    for (auto const& row : rows)
    {
        auto const svg = qr_code_svg(std::string(row.letters, 'a'));
        if (row.modules == 0)
        {
            EXPECT_EQ(svg, "") << row.name;
            continue;
        }
        auto const w = std::to_string(row.width);
        std::string const head = R"(<?xml version="1.0" standalone="yes"?>)"
                                 R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" +
                                 w + R"(" height=")" + w + R"(" viewBox="0 0 )" + w + " " + w +
                                 R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + w + R"(" height=")" +
                                 w + R"(" fill="#fff"/><path fill="#000" d=")";
        ASSERT_TRUE(svg.starts_with(head)) << row.name << ": " << svg.substr(0, 300);
        EXPECT_TRUE(svg.ends_with(R"("/></svg>)")) << row.name;
        EXPECT_EQ(svg.find('\n'), std::string::npos) << row.name;

        // Every subpath is one module's square inside the quiet zone.
        auto const d = svg.substr(head.size(), svg.size() - head.size() - 9);
        std::regex const subpath(R"(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))");
        std::size_t covered = 0;
        int count = 0;
        for (std::sregex_iterator it(d.begin(), d.end(), subpath), end; it != end; ++it, ++count)
        {
            auto const& m = *it;
            covered += static_cast<std::size_t>(m.length());
            int const x = std::stoi(m[1]);
            int const y = std::stoi(m[2]);
            EXPECT_EQ(std::stoi(m[3]), row.unit);
            EXPECT_EQ(std::stoi(m[4]), row.unit);
            EXPECT_EQ(std::stoi(m[5]), x);
            EXPECT_EQ(std::stoi(m[6]), y);
            EXPECT_EQ(x % row.unit, 0);
            EXPECT_EQ(y % row.unit, 0);
            EXPECT_GE(x, 4 * row.unit);
            EXPECT_GE(y, 4 * row.unit);
            EXPECT_LT(x, (row.modules + 4) * row.unit);
            EXPECT_LT(y, (row.modules + 4) * row.unit);
        }
        EXPECT_EQ(covered, d.size()) << row.name << ": nothing but subpaths";
        EXPECT_GT(count, row.modules) << row.name;
    }
}

TEST(QrCode, AReaderGetsTheLinkBack)
{
    std::string const link = "https://tillgrove.example/pair#k3j9x2.tillgrove.example/ABCD2345";
    test::Sandbox files;
    files.write("code.svg", qr_code_svg(link));
    auto const read =
        test::shell("rsvg-convert " + files.path("code.svg").string() + " -o " + files.path("code.png").string() +
                    " && zbarimg -q --raw " + files.path("code.png").string());
    EXPECT_EQ(read, link + "\n");
}

} // namespace
} // namespace tillgrove::window
