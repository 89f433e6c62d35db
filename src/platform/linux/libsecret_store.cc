#include <optional>
#include <string>

#include <libsecret/secret.h>

#include "platform/linux/glib_calls.h"
#include "platform/secret_store.h"

namespace tillgrove::platform
{

namespace
{

SecretSchema const* schema()
{
    // DONT_MATCH_NAME lets other Secret Service tools find the entries by their two attributes.
    static SecretSchema const s = {
        platform::SecretService,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

struct ErrorPtr
{
    GError* error = nullptr;
    ~ErrorPtr()
    {
        if (error != nullptr)
        {
            g_error_free(error);
        }
    }
};

// Errors that mean the store itself could not be reached or opened.
bool is_unavailable(GError const* e)
{
    if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR)
    {
        return true;
    }
    return e->domain == SECRET_ERROR && (e->code == SECRET_ERROR_NO_SUCH_OBJECT || e->code == SECRET_ERROR_IS_LOCKED);
}

// One call of the store on the entry of `user`, cancelled after SecretStoreTimeout (libsecret's own
// connection to the session bus included): `start` starts it on GLib's thread, `finish` takes its
// result. None when the call couldn't be started (GLib's thread couldn't be) or wasn't: the store is
// reached over the session bus, and a bus found silent moments ago (session_bus_silent) is not waited
// on again.
template <typename Start, typename Finish>
auto store_call(std::string const& user, GError** error, Start start, Finish finish)
{
    using Value = decltype(finish(nullptr, error));
    if (session_bus_silent())
    {
        return std::optional<Value>();
    }
    GHashTable* attributes =
        secret_attributes_build(schema(), "service", platform::SecretService, "username", user.c_str(), nullptr);
    GAsyncResult* result = await_glib_call(SecretStoreTimeout,
                                           [&](GCancellable* cancel, GAsyncReadyCallback done, gpointer data)
                                           { start(attributes, cancel, done, data); });
    g_hash_table_unref(attributes);
    if (result == nullptr)
    {
        return std::optional<Value>();
    }
    Value value = finish(result, error);
    g_object_unref(result);
    return std::optional<Value>(value);
}

class LibsecretStore final : public platform::SecretStore
{
  public:
    base::Result<std::optional<std::string>> find(std::string_view name) override
    {
        ErrorPtr error;
        auto found = store_call(
            std::string(name),
            &error.error,
            [](GHashTable* attributes, GCancellable* cancel, GAsyncReadyCallback done, gpointer data)
            { secret_password_lookupv(schema(), attributes, cancel, done, data); },
            &secret_password_lookup_finish);
        if (!found)
        {
            return base::fail(base::ErrorCode::Unavailable, platform::StoreUnavailable);
        }
        if (*found == nullptr)
        {
            // No error is a missing entry; every error means the store could not be read.
            if (error.error != nullptr)
            {
                return base::fail(base::ErrorCode::Unavailable, platform::StoreUnavailable);
            }
            return std::optional<std::string>();
        }
        std::string value(*found);
        secret_password_free(*found);
        return std::optional(std::move(value));
    }

    base::Result<void> set(std::string_view name, std::string_view value) override
    {
        std::string const user(name);
        std::string const secret(value);
        std::string const label = user + "." + platform::SecretService;
        ErrorPtr error;
        auto stored = store_call(
            user,
            &error.error,
            [&](GHashTable* attributes, GCancellable* cancel, GAsyncReadyCallback done, gpointer data)
            {
                secret_password_storev(
                    schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancel, done, data);
            },
            &secret_password_store_finish);
        if (stored && *stored)
        {
            return {};
        }
        if (!stored || error.error == nullptr || is_unavailable(error.error))
        {
            return base::fail(base::ErrorCode::Unavailable, platform::StoreUnavailable);
        }
        return base::fail(std::string(platform::StoreSaveFailedPrefix) + error.error->message);
    }

    void remove(std::string_view name) override
    {
        ErrorPtr error;
        // A missing entry or an unreachable store both leave nothing to remove.
        (void)store_call(
            std::string(name),
            &error.error,
            [](GHashTable* attributes, GCancellable* cancel, GAsyncReadyCallback done, gpointer data)
            { secret_password_clearv(schema(), attributes, cancel, done, data); },
            &secret_password_clear_finish);
    }
};

} // namespace

std::unique_ptr<platform::SecretStore> make_system_secret_store()
{
    return std::make_unique<LibsecretStore>();
}

} // namespace tillgrove::platform
