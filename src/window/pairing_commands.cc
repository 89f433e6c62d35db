/*
 * Formats pairing codes and links and runs the pairing commands against the gate. Every gate
 * command first gets a client through gate_client_from_app, makes one gate request and passes any
 * error on unchanged. phone_code first needs a hostname from a copy of the state, then builds the
 * pairing link from the site base, that hostname and the raw code. It answers the code in its
 * display form and a QR image of the link. phone_done only changes the state.
 */
#include "window/pairing_commands.h"

#include "core/async.h"
#include "core/maker_api.h"
#include "window/gate_client.h"
#include "window/qr_code.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;

std::string display_code(std::string_view code)
{
    // Size counts bytes: "ABCD1234" becomes "ABCD-1234", while a 7- or 9-byte code is returned as
    // given.
    if (code.size() != 8)
    {
        return std::string(code);
    }
    return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

std::string pairing_link(std::string_view site, std::string_view hostname, std::string_view code)
{
    // Hostname and code follow the '#', so they travel as the URL's fragment.
    return std::string(site) + "/pair#" + std::string(hostname) + "/" + std::string(code);
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::ordered_json>> phone_code(App& app)
{
    auto copy = co_await copy_state(app);
    if (!copy)
    {
        co_return tl::unexpected(copy.error());
    }
    // The hostname is checked before a gate client is made, so a missing address never reaches the
    // gate.
    if (!copy->hostname)
    {
        co_return base::fail(base::ErrorCode::NotFound, NeedAddress);
    }
    auto gate = co_await gate_client_from_app(app);
    if (!gate)
    {
        co_return tl::unexpected(gate.error());
    }
    auto code = co_await gate->new_code();
    if (!code)
    {
        co_return tl::unexpected(code.error());
    }
    // The link carries the raw code, not the hyphenated one, and the QR image encodes this same
    // link.
    auto const link = pairing_link(core::site_base(), *copy->hostname, code->code);
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["link"] = link;
    answer["code"] = display_code(code->code);
    answer["expires_at"] = code->expires_at;
    answer["qr_svg"] = qr_code_svg(link);
    co_return answer;
}

net::awaitable<base::Result<nlohmann::ordered_json>> gate_status(App& app)
{
    auto gate = co_await gate_client_from_app(app);
    if (!gate)
    {
        co_return tl::unexpected(gate.error());
    }
    auto status = co_await gate->status();
    if (!status)
    {
        co_return tl::unexpected(status.error());
    }
    co_return gate_status_record(*status);
}

net::awaitable<base::Result<void>> pairing_decide(App& app, std::string id, bool allow)
{
    auto gate = co_await gate_client_from_app(app);
    if (!gate)
    {
        co_return tl::unexpected(gate.error());
    }
    co_return co_await gate->decide(std::move(id), allow);
}

net::awaitable<base::Result<void>> phone_remove(App& app, std::string id)
{
    auto gate = co_await gate_client_from_app(app);
    if (!gate)
    {
        co_return tl::unexpected(gate.error());
    }
    co_return co_await gate->remove_phone(std::move(id));
}

net::awaitable<base::Result<void>> phone_done(App& app)
{
    // The step is added and saved through mutate_state; the gate is not involved.
    co_return co_await mutate_state(app, [](core::State& state) { core::add_step(state, "phone"); });
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
