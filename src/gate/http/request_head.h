#pragma once

// A phone's request head and the parser that reads it: no I/O, so the reader can be fed any bytes in
// any pieces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

namespace tillgrove::gate
{

// The header limit of a request head: generous for engine cookies, but bounded, since an unbounded head
// from the internet would exhaust memory.
inline constexpr std::size_t RequestHeaderLimit = 64 * 1024;
// The most bytes a chunk's size line may have, its extensions included, and each line of a chunked
// body's trailer; the trailer as a whole counts against RequestHeaderLimit.
inline constexpr std::size_t ChunkLineLimit = 4 * 1024;
// The most header fields a request head may have: each costs memory of its own, and a head of many
// tiny fields would otherwise hold far more than its size.
inline constexpr std::size_t RequestFieldLimit = 256;

// The head of a phone's request: method, target and fields in the order they came. It lives as long as
// the connection and is read into again by each request, so a request allocates nothing for its head
// (Beast's own header kept each field in a node of its own, in a tree ordered without case).
class RequestHead
{
  public:
    struct Field
    {
        // field::unknown for a name Beast doesn't know.
        boost::beast::http::field name;
        std::string_view name_string;
        std::string_view value;
    };

    RequestHead() = default;
    RequestHead(RequestHead const&) = delete;
    RequestHead& operator=(RequestHead const&) = delete;

    [[nodiscard]] boost::beast::http::verb method() const { return method_; }
    [[nodiscard]] std::string_view method_string() const { return method_string_; }
    [[nodiscard]] std::string_view target() const { return target_; }
    // 11 for HTTP/1.1.
    [[nodiscard]] int version() const { return version_; }
    [[nodiscard]] std::span<Field const> fields() const { return fields_; }
    // The value of the first field of that name (compared without case), or none.
    [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
    [[nodiscard]] std::optional<std::string_view> find(boost::beast::http::field name) const;
    // The client waits for "100 Continue" before it sends the body.
    [[nodiscard]] bool expects_continue() const;
    // Gives back memory grown past what a usual head needs, so an idle connection stays small.
    void trim();

  private:
    friend class RequestParser;
    struct Stored
    {
        boost::beast::http::field name;
        std::size_t name_at, name_size, value_at, value_size;
    };

    void start(boost::beast::http::verb method, std::string_view method_string, std::string_view target, int version);
    void add(boost::beast::http::field name, std::string_view name_string, std::string_view value);
    // The head is whole: the views are made, as the text no longer moves.
    void finish();

    boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
    int version_ = 0;
    std::size_t method_size_ = 0;
    std::size_t target_size_ = 0;
    std::string text_;
    std::vector<Stored> stored_;
    std::string_view method_string_;
    std::string_view target_;
    std::vector<Field> fields_;
};

// Reads one request of a connection: the head into the connection's RequestHead, the body (when it is
// read at all) into a string of its own. A chunked body's trailer is not kept. A head of more than
// RequestFieldLimit fields is refused with header_limit; a head with a Transfer-Encoding whose last
// coding is not chunked, whose body has no length anyone can tell, with bad_transfer_encoding.
class RequestParser final : public boost::beast::http::basic_parser<true>
{
  public:
    explicit RequestParser(RequestHead& head);

    [[nodiscard]] RequestHead const& head() const { return head_; }
    [[nodiscard]] std::string& body() { return body_; }

    // Takes what it can of `bytes` toward the head (the bytes it used are to be consumed): need_more
    // until the head is whole, header_limit once `limit` bytes hold none.
    std::size_t put_head(std::string_view bytes, std::size_t limit, boost::beast::error_code& ec);
    // Takes what it can of `bytes` toward the body (the bytes it used are to be consumed); what it
    // leaves waits for the end of a chunk's size line or of the trailer, and past ChunkLineLimit for a
    // line or RequestHeaderLimit for the trailer it is header_limit. No error for a body not yet whole.
    std::size_t put_body(std::string_view bytes, boost::beast::error_code& ec);

  private:
    void on_request_impl(boost::beast::http::verb method,
                         boost::beast::string_view method_string,
                         boost::beast::string_view target,
                         int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name,
                       boost::beast::string_view name_string,
                       boost::beast::string_view value,
                       boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(boost::optional<std::uint64_t> const& length, boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t
    on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    RequestHead& head_;
    std::string body_;
    bool header_done_ = false;
    bool transfer_coded_ = false;
    std::size_t fields_seen_ = 0;
};

} // namespace tillgrove::gate
