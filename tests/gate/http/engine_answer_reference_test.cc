// The engine answer reader checked against Beast's own response parser: on the rows of the reader's
// tests, on answers built from the parts that matter to framing, and on random mutations of both, each
// also cut at every byte. Both must agree on whether the answer is taken, where its head and body end,
// whether the end is the engine closing, and whether the connection is kept; the few places where the
// reader differs on purpose are named in `deliberate`.

#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "gate/http/engine_answer.h"

namespace tillgrove::gate
{
namespace
{

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

constexpr std::size_t Limit = 8 * 1024;

// What a reader made of one answer.
struct Outcome
{
    enum class Head
    {
        Taken,
        Refused,
        Incomplete,
    } head = Head::Incomplete;
    std::size_t head_size = 0; // interim heads included
    unsigned status = 0;
    std::size_t body_taken = 0;
    bool body_refused = false;
    bool done = false;
    bool to_eof = false;
    bool keep_alive = false;

    bool operator==(Outcome const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Outcome const& o)
{
    char const* const heads[] = {"taken", "refused", "incomplete"};
    return out << "{head " << heads[static_cast<int>(o.head)] << " " << o.head_size << ", status " << o.status
               << ", body " << o.body_taken << (o.body_refused ? " refused" : "") << (o.done ? ", done" : "")
               << (o.to_eof ? ", to eof" : "") << (o.keep_alive ? ", keep-alive" : "") << "}";
}

bool interim(unsigned status)
{
    return status >= 100 && status < 200 && status != 101;
}

// Feeds `bytes` to `put` in pieces cut at `cuts`, the unused rest handed again with the next piece, as
// a connection's read buffer does. Returns how much was used.
template <class Put> std::size_t feed_pieces(std::string_view bytes, std::vector<std::size_t> const& cuts, Put put)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i)
    {
        std::size_t const end = i < cuts.size() ? std::min(cuts[i], bytes.size()) : bytes.size();
        while (used < end)
        {
            auto const n = put(bytes.substr(used, end - used));
            if (n == 0)
            {
                break;
            }
            used += n;
        }
    }
    return used;
}

// The body after a head that ended at `base`, fed to either parser in the reads `cuts` leave it.
template <class Parser>
Outcome
read_body(Parser& parser, std::string_view answer, std::vector<std::size_t> const& cuts, std::size_t base, Outcome out)
{
    std::vector<std::size_t> body_cuts;
    for (auto c : cuts)
    {
        if (c > base)
        {
            body_cuts.push_back(c - base);
        }
    }
    bool refused = false;
    out.body_taken = feed_pieces(answer.substr(base),
                                 body_cuts,
                                 [&](std::string_view piece) -> std::size_t
                                 {
                                     if (refused || parser.is_done())
                                     {
                                         return 0;
                                     }
                                     beast::error_code ec;
                                     auto const n = parser.put(net::buffer(piece.data(), piece.size()), ec);
                                     refused = ec && ec != http::error::need_more;
                                     return refused ? 0 : n;
                                 });
    out.body_refused = refused;
    if (refused)
    {
        // How much of a refused body went by before the fault depends on where the reads ended, in
        // either reader: only the refusal is compared.
        out.body_taken = 0;
    }
    out.done = parser.is_done();
    out.to_eof = parser.need_eof();
    out.keep_alive = parser.keep_alive();
    return out;
}

Outcome ours(std::string_view answer, bool head_request, std::vector<std::size_t> const& cuts)
{
    EngineAnswerParser parser;
    parser.start(head_request);
    Outcome out;
    // The head: each cut ends a read, and the reader sees all that was read and not yet used.
    std::size_t base = 0;
    bool taken = false;
    for (std::size_t i = 0; i <= cuts.size() && !taken; ++i)
    {
        std::size_t const read = i < cuts.size() ? std::min(cuts[i], answer.size()) : answer.size();
        while (read > base || i == cuts.size())
        {
            beast::error_code ec;
            auto const size = parser.put_head(answer.substr(base, read - base), Limit, ec);
            if (ec == http::error::need_more)
            {
                break;
            }
            if (ec)
            {
                out.head = Outcome::Head::Refused;
                return out;
            }
            base += size;
            if (!interim(parser.status()))
            {
                taken = true;
                break;
            }
            parser.next_head();
        }
    }
    if (!taken)
    {
        return out;
    }
    out.head = Outcome::Head::Taken;
    out.head_size = base;
    out.status = parser.status();
    return read_body(parser, answer, cuts, base, out);
}

class Reference final : public http::basic_parser<false>
{
  public:
    unsigned status = 0;

  private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, beast::error_code&) override
    {
        status = static_cast<unsigned>(code);
    }
    void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

Outcome beasts(std::string_view answer, bool head_request, std::vector<std::size_t> const& cuts)
{
    Outcome out;
    std::size_t base = 0;
    std::optional<Reference> parser;
    for (;;)
    {
        parser.emplace();
        parser->skip(head_request);
        parser->header_limit(static_cast<std::uint32_t>(Limit));
        parser->body_limit(boost::none);
        parser->eager(false);
        std::vector<std::size_t> head_cuts;
        for (auto c : cuts)
        {
            if (c > base)
            {
                head_cuts.push_back(c - base);
            }
        }
        bool refused = false;
        auto const used = feed_pieces(answer.substr(base),
                                      head_cuts,
                                      [&](std::string_view piece) -> std::size_t
                                      {
                                          if (refused || parser->is_header_done())
                                          {
                                              return 0;
                                          }
                                          beast::error_code ec;
                                          auto const n = parser->put(net::buffer(piece.data(), piece.size()), ec);
                                          refused = ec && ec != http::error::need_more;
                                          return refused ? 0 : n;
                                      });
        if (refused)
        {
            out.head = Outcome::Head::Refused;
            return out;
        }
        if (!parser->is_header_done())
        {
            return out;
        }
        base += used;
        if (!interim(parser->status))
        {
            break;
        }
    }
    out.head = Outcome::Head::Taken;
    out.head_size = base;
    out.status = parser->status;
    parser->eager(true);
    return read_body(*parser, answer, cuts, base, out);
}

// Where the reader departs from Beast on purpose, named by the part of the answer that shows it.
char const* deliberate(std::string_view answer, Outcome const& mine, Outcome const& reference)
{
    // Interim heads come first, so the rules look at the whole answer.
    // The engine may leave out the reason; the phone gets the standard one in its place.
    for (auto at = answer.find("HTTP/1."); at != std::string_view::npos; at = answer.find("HTTP/1.", at + 1))
    {
        if (mine.head == Outcome::Head::Taken && reference.head == Outcome::Head::Refused &&
            answer.substr(at + 12, 2) == "\r\n")
        {
            return "a status line without the space before the reason";
        }
    }
    // A folded line is refused: passed on as it is, the phone's own reader might take it as a new field.
    if (mine.head == Outcome::Head::Refused &&
        (answer.find("\r\n ") != std::string_view::npos || answer.find("\r\n\t") != std::string_view::npos))
    {
        return "a folded field line";
    }
    // Neither takes the answer; one sees the fault before the other has read as far.
    if (mine.head != Outcome::Head::Taken && reference.head != Outcome::Head::Taken)
    {
        return "a head both leave, refused at a different byte";
    }
    std::string lower(answer);
    for (auto& c : lower)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Both lengths at once may be a smuggling attempt: refused whatever the coding and the status.
    if (mine.head == Outcome::Head::Refused && lower.find("\r\ncontent-length:") != std::string::npos &&
        lower.find("\r\ntransfer-encoding:") != std::string::npos)
    {
        return "Content-Length beside a Transfer-Encoding";
    }
    // Beast reads a coding list with a byte outside a token as not chunked and the body as running to the
    // end; the reader refuses it, as the phone's reader might frame it either way.
    if (mine.head == Outcome::Head::Refused && reference.head == Outcome::Head::Taken &&
        lower.find("\r\ntransfer-encoding:") != std::string::npos)
    {
        return "a Transfer-Encoding that is not a list of tokens";
    }
    // Beast keeps an HTTP/1.0 connection with a keep-alive token even when close is asked too.
    auto mine_kept = mine;
    mine_kept.keep_alive = reference.keep_alive;
    if (mine_kept == reference && !mine.keep_alive && lower.starts_with("http/1.0") &&
        lower.find("close") != std::string::npos)
    {
        return "close beside keep-alive in an HTTP/1.0 answer";
    }
    return nullptr;
}

std::string shown(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes)
    {
        if (c == '\r')
        {
            out += "\\r";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else if (c < 0x20 || c >= 0x7f)
        {
            static constexpr char Digits[] = "0123456789abcdef";
            out += "\\x";
            out += Digits[c >> 4];
            out += Digits[c & 0xF];
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The answers of the reader's own tests.
std::vector<std::string> const& rows()
{
    static std::vector<std::string> const all{
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello+next",
        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nhi",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nnext",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\n\r\nabc",
        "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 304 Not Modified\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nws",
        "HTTP/1.1 200 OK\r\nConnection: x, close\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3,\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: 1\nX-B: 2\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\n\r\n",
        "HTTP/1.1 200 O\x01K\r\n\r\n",
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTX/1.1 200 OK\r\n\r\n",
        "HTTP/1.6 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: g\x80zip, chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghijklmn\x7fo\r\n\r\n",
        "HTTP/1.1 200 OK\r\nConnection: a b\r\n\r\n",
        "HTTP/1.1 200 OK\r\nA: 1\r\nb:2 \r\n\r\n",
        "HTTP/1.1 200 OK\r\nX-Refreshed-Token: T2\r\nA: 1\r\nx-refreshed-token: T3\r\nB: 2\r\n\r\n",
        "HTTP/1.1 200 OK\r\nx-refreshed-token: T\x80\r\nx-refreshed-token: T3\r\n\r\n",
        "HTTP/1.1 200 Caf\xc3\xa9\r\nA:\tcaf\xc3\xa9\tx\r\n\r\n",
        "HTTP/1.1 404\r\nA: 1\r\n\r\n",
        "HTTP/1.0 200 \r\nx-refreshed-token: T\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b;c=\"d\"\r\nabc\r\n0;e\r\nT: 1\r\n\r\n",
    };
    return all;
}

// Answers put together from the parts that decide framing and the connection, in random order.
std::string generated(std::mt19937& random)
{
    auto pick = [&](auto const& options)
    {
        return options[random() % options.size()];
    };
    static constexpr std::array<char const*, 9> StatusLines{"HTTP/1.1 200 OK",
                                                            "HTTP/1.1 204 No Content",
                                                            "HTTP/1.1 304 Not Modified",
                                                            "HTTP/1.0 200 OK",
                                                            "HTTP/1.1 101 Switching Protocols",
                                                            "HTTP/1.1 404 Not Found",
                                                            "HTTP/1.1 500 Internal Server Error",
                                                            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK",
                                                            "HTTP/1.1 199 Early"};
    static constexpr std::array<char const*, 22> Fields{"Content-Length: 5",
                                                        "Content-Length: 0",
                                                        "content-length: 5, 5",
                                                        "Content-Length: 7",
                                                        "Content-Length: 18446744073709551615",
                                                        "Content-Length: 18446744073709551616",
                                                        "Content-Length: 0x5",
                                                        "Content-Length:5",
                                                        "Transfer-Encoding: chunked",
                                                        "Transfer-Encoding: gzip, chunked",
                                                        "Transfer-Encoding: chunked, gzip",
                                                        "Transfer-Encoding: identity",
                                                        "transfer-encoding: CHUNKED",
                                                        "Connection: close",
                                                        "Connection: keep-alive",
                                                        "Connection: upgrade, close",
                                                        "Connection: ,",
                                                        "X-Refreshed-Token: abc",
                                                        "X-A: 1",
                                                        "X-A:",
                                                        "Set-Cookie: a=b; Path=/",
                                                        "X-Tab:\tv\t"};
    static constexpr std::array<char const*, 12> Bodies{"",
                                                        "hello",
                                                        "hello world, longer",
                                                        "5\r\nhello\r\n0\r\n\r\n",
                                                        "0\r\n\r\n",
                                                        "5;ext=1\r\nhello\r\n0\r\n\r\n",
                                                        "5\r\nhello\r\n0\r\nTrailer: x\r\n\r\n",
                                                        "fffffffffffffffff\r\n",
                                                        "5\r\nhelloXX0\r\n\r\n",
                                                        "0\r\n",
                                                        "a\r\n0123456789\r\n0\r\n\r\nnext",
                                                        "1\r\nx"};
    std::string answer = pick(StatusLines);
    answer += "\r\n";
    auto const fields = random() % 5;
    for (std::size_t i = 0; i < fields; ++i)
    {
        answer += pick(Fields);
        answer += "\r\n";
    }
    answer += "\r\n";
    answer += pick(Bodies);
    return answer;
}

// One random change of a byte, a piece taken out, or a piece put in twice.
std::string mutated(std::string answer, std::mt19937& random)
{
    if (answer.empty())
    {
        return answer;
    }
    static constexpr std::array<char, 10> Bytes{'\r', '\n', ' ', '\t', ':', ',', '0', 'f', '\x7f', '\x80'};
    auto const at = random() % answer.size();
    switch (random() % 4)
    {
    case 0:
        answer[at] = Bytes[random() % Bytes.size()];
        break;
    case 1:
        answer[at] = static_cast<char>(random() % 256);
        break;
    case 2:
        answer.erase(at, 1 + random() % 4);
        break;
    default:
        answer.insert(at, answer.substr(at, 1 + random() % 6));
        break;
    }
    return answer;
}

std::vector<std::string> answers()
{
    std::mt19937 random(20261215);
    std::vector<std::string> all = rows();
    for (int i = 0; i < 2000; ++i)
    {
        all.push_back(generated(random));
    }
    auto const built = all.size();
    for (int i = 0; i < 3000; ++i)
    {
        all.push_back(mutated(all[random() % built], random));
    }
    return all;
}

TEST(EngineAnswerReference, AgreesWithBeastOrNamesTheDifference)
{
    std::map<std::string, int> named;
    for (auto const& answer : answers())
    {
        for (bool head_request : {false, true})
        {
            auto const mine = ours(answer, head_request, {});
            auto const reference = beasts(answer, head_request, {});
            if (mine == reference)
            {
                continue;
            }
            auto const* reason = deliberate(answer, mine, reference);
            if (reason != nullptr)
            {
                ++named[reason];
                continue;
            }
            ADD_FAILURE() << shown(answer) << (head_request ? " (to HEAD)" : "") << "\n  ours:  " << mine
                          << "\n  Beast: " << reference;
        }
    }
    // The named differences are met, so the rules that name them stay honest.
    EXPECT_GT(named["a status line without the space before the reason"], 0);
    EXPECT_GT(named["a folded field line"], 0);
    EXPECT_GT(named["Content-Length beside a Transfer-Encoding"], 0);
}

// Beast itself may notice a fault in a head at another byte when the head comes in pieces; a head it
// leaves must still be left, and one it takes taken the same way.
void expect_same_as_beast_whole(Outcome const& cut,
                                Outcome const& whole,
                                std::string_view answer,
                                std::string const& how)
{
    if (whole.head == Outcome::Head::Taken)
    {
        EXPECT_EQ(cut, whole) << shown(answer) << " " << how;
    }
    else
    {
        EXPECT_NE(cut.head, Outcome::Head::Taken) << shown(answer) << " " << how;
    }
}

TEST(EngineAnswerReference, EveryCutGivesWhatTheWholeAnswerGives)
{
    auto const all = answers();
    auto const step = all.size() / 400;
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        if (i >= rows().size() && i % step != 0)
        {
            continue;
        }
        auto const& answer = all[i];
        auto const whole = ours(answer, false, {});
        auto const reference = beasts(answer, false, {});
        for (std::size_t cut = 0; cut <= answer.size(); ++cut)
        {
            EXPECT_EQ(ours(answer, false, {cut}), whole) << shown(answer) << " cut at " << cut;
            expect_same_as_beast_whole(
                beasts(answer, false, {cut}), reference, answer, "cut at " + std::to_string(cut));
        }
        std::vector<std::size_t> bytewise;
        for (std::size_t cut = 1; cut < answer.size(); ++cut)
        {
            bytewise.push_back(cut);
        }
        EXPECT_EQ(ours(answer, false, bytewise), whole) << shown(answer) << " a byte at a time";
        expect_same_as_beast_whole(beasts(answer, false, bytewise), reference, answer, "a byte at a time");
    }
}

} // namespace
} // namespace tillgrove::gate
