/*
 * Checks the gate's screen-sharing routes in two layers. First come pure functions: how a noVNC
 * path from a URL is decoded and kept inside its folder, which content type each extension gets,
 * how the binary subprotocol is picked and how the accept value is derived. Then come the live
 * routes through a started gate. The ScreenRoute fixture starts a gate with one phone and writes a
 * noVNC folder where the gate serves it. It also points the gate's VNC port at a loopback listener
 * the test owns, so each test can act as both the phone and the VNC server. open_bridge makes the
 * WebSocket handshake first and only then accepts the gate's connection on that listener,
 * returning both ends to drive.
 */
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gate/gate_harness.h"
#include "gate/routes/screen.h"
#include "gate/routes/screen_bridge.h"
#include "gate/routes/screen_files.h"
#include "support/sandbox.h"

namespace tillgrove::gate
{
namespace
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;

// A small noVNC folder: files in core and vendor, a manifest beside them, and links in and out.
void write_novnc(test::Sandbox const& sandbox, std::string const& dir)
{
    // The manifest sits beside core, not in it, so a row can show that a file at the folder's top
    // is not served.
    sandbox.write(dir + "/package.json", R"({"name":"@novnc/novnc"})");
    sandbox.write(dir + "/core/rfb.js", "export default class RFB {}");
    sandbox.write(dir + "/core/input/keysym.js", "export default {};");
    // Names with a plus, a lone percent, an upper-case extension, a style sheet and a bare
    // dot-extension give the path and content-type rows real files to resolve.
    sandbox.write(dir + "/core/a+b.js", "plus");
    sandbox.write(dir + "/core/100%.js", "percent");
    sandbox.write(dir + "/core/Shout.JS", "capitals");
    sandbox.write(dir + "/core/style.css", "css");
    sandbox.write(dir + "/core/.js", "dot first");
    sandbox.write(dir + "/vendor/pako/lib/zlib/inflate.js", "inflate");
    sandbox.write("outside.js", "secret");
    // An absolute link from core to a file outside the folder, refused even though its target
    // exists.
    std::filesystem::create_symlink(sandbox.path("outside.js"), sandbox.path(dir + "/core/out.js"));
    // A relative link resolved from core, so its target stays inside the folder and is served
    // under the target's canonical path.
    std::filesystem::create_symlink("../vendor/pako/lib/zlib/inflate.js", sandbox.path(dir + "/core/in.js"));
}

// Each row gives the rest of a URL after the noVNC prefix and either the file it must resolve to
// or none. Refused are any dot dot (even one that stays inside), absolute or drive-prefixed forms,
// a leading dot component, folders, missing files, outward links, bytes that are not UTF-8 and an
// encoded NUL.
TEST(ScreenFiles, NovncPathIsDecodedSplitAndContained)
{
    test::Sandbox sandbox;
    write_novnc(sandbox, "novnc");
    auto const dir = sandbox.path("novnc");
    // Expected paths are built on the canonical folder because the result resolves links, so
    // core/in.js comes back as the inflate.js path under vendor.
    auto const canonical = std::filesystem::canonical(dir);

    struct Row
    {
        char const* name;
        char const* rest;
        char const* served; // relative to the folder, or none
    };
    constexpr std::array rows{
        Row{"a file under core", "core/rfb.js", "core/rfb.js"},
        Row{"a file deeper in vendor", "vendor/pako/lib/zlib/inflate.js", "vendor/pako/lib/zlib/inflate.js"},
        Row{"backslashes separate too", "core\\input\\keysym.js", "core/input/keysym.js"},
        Row{"repeated separators count once", "core//input///keysym.js", "core/input/keysym.js"},
        Row{"a dot after the first component is skipped", "core/./rfb.js", "core/rfb.js"},
        Row{"percent-encoded letters", "core/rf%62.js", "core/rfb.js"},
        Row{"a plus stays a plus", "core/a+b.js", "core/a+b.js"},
        Row{"an encoded plus", "core/a%2Bb.js", "core/a+b.js"},
        Row{"a lone percent stays", "core/100%.js", "core/100%.js"},
        Row{"a link to a file inside the folder", "core/in.js", "vendor/pako/lib/zlib/inflate.js"},
        Row{"the manifest beside core", "package.json", nullptr},
        Row{"core with a capital", "Core/rfb.js", nullptr},
        Row{"dot dot", "core/../package.json", nullptr},
        Row{"encoded dot dot", "core/%2e%2e/package.json", nullptr},
        Row{"encoded dot dot in capitals", "core/%2E%2E/package.json", nullptr},
        Row{"dot dot that stays inside", "core/input/../rfb.js", nullptr},
        Row{"a leading separator", "/core/rfb.js", nullptr},
        Row{"an encoded leading separator", "%2fcore/rfb.js", nullptr},
        Row{"a leading backslash", "\\core\\rfb.js", nullptr},
        Row{"a drive prefix", "C:/core/rfb.js", nullptr},
        Row{"a first component of dot", "./core/rfb.js", nullptr},
        Row{"empty", "", nullptr},
        Row{"only the folder", "core", nullptr},
        Row{"a folder", "core/input", nullptr},
        Row{"a missing file", "core/missing.js", nullptr},
        Row{"a link pointing out", "core/out.js", nullptr},
        Row{"not UTF-8 once decoded", "core/%ff.js", nullptr},
        Row{"a NUL that would cut the path", "core/rfb.js%00.txt", nullptr},
    };
    for (auto const& row : rows)
    {
        auto const found = novnc_file_path(dir, row.rest);
        if (row.served == nullptr)
        {
            // value_or prints whatever path was wrongly returned, so a failure shows where the
            // escape led.
            EXPECT_FALSE(found) << row.name << ": " << found.value_or("");
        }
        else
        {
            // value_or of an empty string makes a missing result fail the comparison instead of
            // throwing.
            EXPECT_EQ(found.value_or(""), canonical / row.served) << row.name;
        }
    }
    // A folder that does not exist yields no path, even for a request that would otherwise
    // resolve.
    EXPECT_FALSE(novnc_file_path(sandbox.path("missing"), "core/rfb.js")) << "a missing package";
}

// Only lower-case .html, .js and .json map to a named type here. Upper-case, .css, .mjs, a
// trailing .map, a name that is only an extension, no extension and a dot in the folder all get
// application/octet-stream.
TEST(ScreenFiles, ContentTypeByCaseSensitiveExtension)
{
    struct Row
    {
        char const* name;
        char const* file;
        char const* type;
    };
    constexpr std::array rows{
        Row{"html", "/n/core/a.html", "text/html; charset=utf-8"},
        Row{"js", "/n/core/a.js", "text/javascript; charset=utf-8"},
        Row{"json", "/n/core/a.json", "application/json"},
        Row{"capitals", "/n/core/a.JS", "application/octet-stream"},
        Row{"a style sheet", "/n/core/a.css", "application/octet-stream"},
        Row{"a module with another extension", "/n/core/a.mjs", "application/octet-stream"},
        Row{"only the last extension counts", "/n/core/a.js.map", "application/octet-stream"},
        Row{"a name that starts with its dot", "/n/core/.js", "application/octet-stream"},
        Row{"no extension", "/n/core/LICENSE", "application/octet-stream"},
        Row{"a dot in the folder only", "/n/core.js/LICENSE", "application/octet-stream"},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(content_type_for(row.file), row.type) << row.name;
    }
}

// selects_binary reads the value as a comma list, trims spaces and tabs, skips empty items and
// matches binary whole and case-sensitively. A control character or a byte above ASCII anywhere in
// the value rejects it, even with binary listed first.
TEST(ScreenHandshake, BinarySubprotocolAndAcceptValue)
{
    struct Row
    {
        char const* name;
        // nullopt stands for a request without the header, which selects nothing.
        std::optional<std::string_view> header;
        bool selected;
    };
    std::array const rows{
        Row{"no header", std::nullopt, false},
        Row{"binary alone", "binary", true},
        Row{"another protocol first", "base64, binary", true},
        Row{"tabs and spaces trimmed", "base64,\t binary \t", true},
        Row{"an empty item before it", "base64,,binary", true},
        Row{"capital B", "Binary", false},
        Row{"a longer word", "binary2", false},
        Row{"another protocol only", "base64", false},
        Row{"a control character in the value", "binary,\x01", false},
        Row{"a byte past ASCII in the value", "binary, b\xc3\xa9", false},
    };
    for (auto const& row : rows)
    {
        EXPECT_EQ(selects_binary(row.header), row.selected) << row.name;
    }
    // The sample handshake of RFC 6455, section 1.3.
    EXPECT_EQ(websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A gate with a phone, its noVNC folder and the VNC port pointed at a listener of the test's own.
class ScreenRoute : public ::testing::Test
{
  protected:
    // The noVNC folder is written and the gate started before the phone is added. The VNC listener
    // binds to port 0 so the system picks a free loopback port.
    void SetUp() override
    {
        // The folder goes under engine/node_modules, where the gate's noVNC route serves the files
        // that write_novnc lays out.
        write_novnc(gate_.sandbox(), "engine/node_modules/@novnc/novnc");
        gate_.start();
        // This key authenticates every request and handshake the tests send as the phone.
        key_ = gate_.add_phone();
        vnc_.open(tcp::v4());
        vnc_.set_option(tcp::acceptor::reuse_address(true));
        vnc_.bind({net::ip::address_v4::loopback(), 0});
        // From here the kernel completes connections into the backlog without any accept call,
        // which is enough for the status route to see a server.
        vnc_.listen();
        // The chosen port replaces the gate's VNC port, so later status checks and bridges reach
        // the test's listener.
        gate_.state().vnc_port = vnc_.local_endpoint().port();
    }

    // headers is taken by value so the key can be appended without touching the caller's list.
    // Each call opens a fresh client connection.
    std::optional<test::Response> get(std::string const& target,
                                      std::vector<std::pair<std::string, std::string>> headers = {})
    {
        headers.emplace_back("x-tillgrove-key", key_);
        test::Client client(gate_.port());
        return client.request(http::verb::get, target, headers);
    }

    std::string phone_id()
    {
        // The phone store is shared with the gate, so it is read under its mutex. front() relies
        // on SetUp having added one phone.
        std::lock_guard lock(gate_.state().phone_store.mutex);
        return gate_.state().phone_store.value.phones.front().id;
    }

    // A WebSocket through the gate, and the VNC side of its bridge.
    struct Bridged
    {
        std::unique_ptr<websocket::stream<tcp::socket>> phone;
        websocket::response_type answer;
        tcp::socket vnc;
    };

    // protocols is sent as Sec-WebSocket-Protocol, binary by default. The handshake runs before
    // accept so the gate has already dialled the VNC port, and accept then takes that connection
    // from the backlog.
    Bridged open_bridge(std::string const& protocols = "binary")
    {
        Bridged bridged{std::make_unique<websocket::stream<tcp::socket>>(ioc_), {}, tcp::socket(ioc_)};
        bridged.phone->next_layer().connect({net::ip::address_v4::loopback(), gate_.port()});
        bridged.phone->set_option(websocket::stream_base::decorator(
            [this, protocols](websocket::request_type& request)
            {
                request.set("x-tillgrove-key", key_);
                request.set(http::field::sec_websocket_protocol, protocols);
            }));
        // This overload throws on a refused handshake and fills answer with the 101 so tests can
        // check its headers.
        bridged.phone->handshake(bridged.answer, "127.0.0.1", "/__screen/websockify");
        // Blocks until the gate's outgoing connection arrives; a gate that never dials would hang
        // here.
        vnc_.accept(bridged.vnc);
        return bridged;
    }

    test::GateHarness gate_;
    std::string key_;
    net::io_context ioc_;
    tcp::acceptor vnc_{ioc_};
};

// The page is served for the bare route, with a trailing slash and with a query, and must equal
// screen_page_document() byte for byte.
TEST_F(ScreenRoute, PageStatusAndNotFound)
{
    for (auto const* target : {"/__screen", "/__screen/", "/__screen/?token=x"})
    {
        auto page = get(target);
        ASSERT_TRUE(page) << target;
        EXPECT_EQ(page->result_int(), 200) << target;
        EXPECT_EQ(page->at(http::field::content_type), "text/html; charset=utf-8") << target;
        EXPECT_EQ(page->at(http::field::cache_control), "no-cache") << target;
        EXPECT_EQ(page->body(), screen_page_document()) << target;
    }
    // A noVNC file is served from the folder written in SetUp, with its extension's content type.
    auto file = get("/__screen/novnc/core/rfb.js");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->result_int(), 200);
    EXPECT_EQ(file->at(http::field::content_type), "text/javascript; charset=utf-8");
    EXPECT_EQ(file->body(), "export default class RFB {}");

    // Trailing slashes on status and websockify, unknown names, the manifest, an encoded dot dot,
    // an outward link and the bare noVNC prefix all get the same JSON 404.
    for (auto const* target : {"/__screen/status/",
                               "/__screen/websockify/",
                               "/__screen/other",
                               "/__screen/novnc/package.json",
                               "/__screen/novnc/core/%2e%2e/package.json",
                               "/__screen/novnc/core/out.js",
                               "/__screen/novnc/"})
    {
        auto answer = get(target);
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->result_int(), 404) << target;
        EXPECT_EQ(answer->body(), R"({"error":"not found"})") << target;
    }

    // A key not issued to any phone gets 401 from the screen routes.
    test::Client stranger(gate_.port());
    auto refused = stranger.request(http::verb::get, "/__screen/status", {{"x-tillgrove-key", "tgk_wrong"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 401);
}

TEST_F(ScreenRoute, StatusFollowsTheVncPort)
{
    // A listener that accepts and never speaks counts as a VNC server.
    auto on = get("/__screen/status");
    ASSERT_TRUE(on);
    EXPECT_EQ(on->at(http::field::content_type), "application/json");
    EXPECT_EQ(on->body(), R"({"screenSharing":true})");

    // Closing the acceptor makes connections to the port refused, so the status turns false.
    vnc_.close();
    // Timed from just before the request to show the refusal is reported at once rather than after
    // a connect timeout.
    auto const asked = std::chrono::steady_clock::now();
    auto off = get("/__screen/status");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->body(), R"({"screenSharing":false})");
    // Refused at once on loopback; the 500 ms limit is for a port that never answers.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// The upgrade is judged by Sec-WebSocket-Key. A GET with upgrade and connection headers but no key
// gets 400, while a POST with the key and little else still gets 101.
TEST_F(ScreenRoute, HandshakeHeadersInOrderAndOnlyTheKeyRequired)
{
    test::Client missing(gate_.port());
    auto refused = missing.request(http::verb::get,
                                   "/__screen/websockify",
                                   {{"x-tillgrove-key", key_}, {"upgrade", "websocket"}, {"connection", "upgrade"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 400);
    EXPECT_EQ(refused->body(), R"({"error":"not a WebSocket"})");

    // Only the key: the 101 is answered, and the connection ends as it never asked to switch.
    test::Client bare(gate_.port());
    // POST shows the method is not checked for the upgrade either.
    auto switched = bare.request(http::verb::post,
                                 "/__screen/websockify",
                                 {{"x-tillgrove-key", key_},
                                  {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                  {"sec-websocket-protocol", "chat, binary"}});
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->result_int(), 101);
    // Names and values are collected in wire order, so the comparison checks order and the absence
    // of extra headers.
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto const& field : *switched)
    {
        headers.emplace_back(field.name_string(), field.value());
    }
    // The accept value is the RFC sample's, and binary is chosen out of chat, binary.
    std::vector<std::pair<std::string, std::string>> const expected{
        {"connection", "upgrade"},
        {"upgrade", "websocket"},
        {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"sec-websocket-protocol", "binary"},
    };
    EXPECT_EQ(headers, expected);
    // The gate must drop the connection within five seconds after sending the 101.
    EXPECT_TRUE(bare.closed_within(5s));
}

TEST_F(ScreenRoute, BridgeCopiesBothWaysAndClosesWithoutCode)
{
    // Binary with a capital selects nothing, yet the handshake still succeeds and the answer has
    // no protocol header.
    auto bridged = open_bridge("chat, Binary");
    EXPECT_EQ(bridged.answer.count(http::field::sec_websocket_protocol), 0u) << "Binary is not binary";
    // no_delay sends the update without Nagle's delay on the VNC side.
    bridged.vnc.set_option(tcp::no_delay(true));

    // A large update arrives in messages of at most 64 KiB, whole and in order.
    std::string update(300'000, '\0');
    // i * 7 truncated to a byte runs through all 256 byte values, zero included, so the copy must
    // be byte-exact.
    for (std::size_t i = 0; i < update.size(); ++i)
    {
        update[i] = static_cast<char>(i * 7);
    }
    net::write(bridged.vnc, net::buffer(update));
    std::string received;
    // 300,000 bytes need at least five messages of 64 KiB (4 × 65,536 = 262,144). The loop reads
    // until every byte has arrived, however the gate split them.
    while (received.size() < update.size())
    {
        beast::flat_buffer message;
        bridged.phone->read(message);
        EXPECT_TRUE(bridged.phone->got_binary());
        EXPECT_LE(message.size(), 65536u);
        received += beast::buffers_to_string(message.data());
    }
    EXPECT_EQ(received, update);

    // A text message reaches the VNC server as its UTF-8 bytes; a binary one as its bytes.
    bridged.phone->text(true);
    // Six bytes, since the é is two bytes in UTF-8.
    bridged.phone->write(net::buffer(std::string("h\xc3\xa9llo")));
    bridged.phone->binary(true);
    bridged.phone->write(net::buffer(std::string("\x00\x01\x02", 3)));
    // Nine bytes, six from the text message and three from the binary one. A single blocking read
    // takes them, so both must arrive and in order.
    std::string to_vnc(9, '\0');
    net::read(bridged.vnc, net::buffer(to_vnc));
    EXPECT_EQ(to_vnc, std::string("h\xc3\xa9llo\x00\x01\x02", 9));

    // The VNC server closing its side makes the phone receive a Close without a status code.
    bridged.vnc.close();
    beast::flat_buffer rest;
    beast::error_code ec;
    // Reading with an error code instead of throwing lets the test see how the stream ended.
    bridged.phone->read(rest, ec);
    // closed means a Close frame arrived, and code none means it carried no status code.
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(bridged.phone->reason().code, websocket::close_code::none);
}

TEST_F(ScreenRoute, PhoneCloseEndsTheVncConnection)
{
    auto bridged = open_bridge();
    // The switched connection's 101 has the designed headers, in order, and no others.
    std::vector<std::string> names;
    for (auto const& field : bridged.answer)
    {
        names.emplace_back(field.name_string());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"connection", "upgrade", "sec-websocket-accept", "sec-websocket-protocol"}));
    EXPECT_EQ(bridged.answer[http::field::sec_websocket_protocol], "binary");
    // A normal Close from the phone must make the gate shut its VNC connection, seen here as end
    // of file on the next read.
    bridged.phone->close(websocket::close_code::normal);
    char byte = 0;
    beast::error_code ec;
    bridged.vnc.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
}

// With the listener closed the handshake still completes, and the gate then closes the WebSocket
// with a Close frame carrying no status code.
TEST_F(ScreenRoute, NoVncServerClosesThePhoneWithoutCode)
{
    vnc_.close();
    websocket::stream<tcp::socket> phone(ioc_);
    phone.next_layer().connect({net::ip::address_v4::loopback(), gate_.port()});
    phone.set_option(websocket::stream_base::decorator([this](websocket::request_type& request)
                                                       { request.set("x-tillgrove-key", key_); }));
    phone.handshake("127.0.0.1", "/__screen/websockify");
    beast::flat_buffer message;
    beast::error_code ec;
    phone.read(message, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(phone.reason().code, websocket::close_code::none);
}

// Each row cuts a live bridge through a control request, checks that both sides are dropped, then
// restores the phone where it can. Pause comes first because it can be undone; removal deletes the
// phone, so no later row could open a bridge.
TEST_F(ScreenRoute, PausingOrRemovingThePhoneCutsTheBridge)
{
    struct Row
    {
        char const* name;
        http::verb method;
        std::string target;
        std::string cut;
        std::optional<std::string> undo; // sent afterwards, so that the phone can open the next bridge
    };
    // phone_id() is read once while the rows are built, before the removal.
    std::array const rows{
        Row{"pause", http::verb::put, "/__tillgrove/control/settings", R"({"paused":true})", R"({"paused":false})"},
        Row{"removal", http::verb::delete_, "/__tillgrove/control/phones/" + phone_id(), "", std::nullopt},
    };
    // Every control request, the undo included, carries this header.
    auto const control_key = std::pair<std::string, std::string>{"x-tillgrove-control", std::string(64, 'c')};
    for (auto const& row : rows)
    {
        auto bridged = open_bridge();
        test::Client control(gate_.port());
        auto answer = control.request(row.method, row.target, {control_key}, row.cut);
        ASSERT_TRUE(answer) << row.name;
        EXPECT_EQ(answer->result_int(), 204) << row.name;
        // Both connections are dropped, without a Close message.
        beast::flat_buffer message;
        beast::error_code ec;
        bridged.phone->read(message, ec);
        EXPECT_TRUE(ec) << row.name;
        EXPECT_NE(ec, websocket::error::closed) << row.name << ": no Close message is sent";
        char byte = 0;
        // The same ec is reused; any error here, end of file included, shows the VNC connection
        // was cut too.
        bridged.vnc.read_some(net::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec) << row.name;
        if (row.undo)
        {
            test::Client again(gate_.port());
            auto undone = again.request(row.method, row.target, {control_key}, *row.undo);
            ASSERT_TRUE(undone && undone->result_int() == 204) << row.name;
        }
    }
}

} // namespace
} // namespace tillgrove::gate
