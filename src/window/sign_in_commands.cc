/*
 * Each command here awaits the platform client, the secrets store or the locked state and turns
 * their failures into Result errors: platform errors become their sentence, while store and save
 * errors pass through unchanged. sign_in_verify stores the token before the state names the user.
 * It reads the gate's switch before the state changes and clears the switch only after the save
 * succeeds.
 */
#include "window/sign_in_commands.h"

#include <algorithm>

#include "core/async.h"
#include "core/data_dir.h"
#include "core/gate_settings.h"
#include "core/utf8.h"
#include "services/address_setup.h"
#include "window/gate_client.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

// Reads the file from disk on every call, so a switch the gate flipped since the last call is
// seen.
bool gate_says_signed_out(App const& app)
{
    return core::read_gate_settings(app.data.root / core::GateFile).signed_out;
}

} // namespace

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<nlohmann::ordered_json>> state_get(App& app)
{
    // The lock is released when copy_state returns, so the record is built from the copy without
    // holding it.
    auto copy = co_await copy_state(app);
    if (!copy)
    {
        co_return tl::unexpected(copy.error());
    }
    co_return core::state_record(*copy);
}

net::awaitable<base::Result<nlohmann::json>> signed_out(App& app)
{
    co_return nlohmann::json(gate_says_signed_out(app));
}

net::awaitable<base::Result<void>> sign_in_send_code(App& app, std::string email)
{
    auto sent = co_await app.platform->send_code(std::string(core::trim_white_space(email)));
    if (!sent)
    {
        co_return base::fail(sent.error().sentence());
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<nlohmann::json>> sign_in_verify(App& app, std::string email, std::string code)
{
    auto const name = services::computer_name();
    auto sign_in = co_await app.platform->verify_code(
        std::string(core::trim_white_space(email)), std::string(core::trim_white_space(code)), name);
    if (!sign_in)
    {
        co_return base::fail(sign_in.error().sentence());
    }
    // Stored before the state is touched: when storing fails, the state keeps its old user and
    // steps.
    if (auto stored = app.secrets->set("platform-token", sign_in->token); !stored)
    {
        co_return tl::unexpected(stored.error());
    }
    // Read before the save so that the later steps follow the switch as it stood at sign-in. The
    // lambda runs inside mutate_state while `sign_in` and this flag are still alive.
    bool const was_signed_out = gate_says_signed_out(app);
    auto saved = co_await mutate_state(app,
                                       [&](core::State& state)
                                       {
                                           state.email = sign_in->user.email;
                                           state.handle = sign_in->user.handle;
                                           state.device_id = sign_in->device_id;
                                           core::add_step(state, "sign-in");
                                           if (was_signed_out)
                                           {
                                               // Removes every copy of the step, so a duplicate
                                               // entry cannot survive.
                                               std::erase(state.steps_done, std::string("address"));
                                           }
                                       });
    if (!saved)
    {
        co_return tl::unexpected(saved.error());
    }
    // Reached only after a successful save; a failed save returns above and leaves the switch on.
    if (was_signed_out)
    {
        if (auto gate = co_await gate_client_from_app(app))
        {
            // The gate turns the switch on again by itself if the new token is refused too, so a
            // gate that can't be told now changes nothing the user must know.
            (void)co_await gate->set_signed_out(false);
        }
    }
    co_return nlohmann::json(sign_in->user.handle);
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
