#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>

#include "platform/net.h"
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

// Cancels a store call that takes longer than the limit, from a thread of its own.
class CancelAfter
{
  public:
    explicit CancelAfter(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new())
    {
        watcher_ = std::thread(
            [this, limit]
            {
                std::unique_lock lock(mutex_);
                if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
                {
                    g_cancellable_cancel(cancellable_);
                }
            });
    }
    ~CancelAfter()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    CancelAfter(CancelAfter const&) = delete;
    CancelAfter& operator=(CancelAfter const&) = delete;
    CancelAfter(CancelAfter&&) = delete;
    CancelAfter& operator=(CancelAfter&&) = delete;

    GCancellable* get() const { return cancellable_; }

  private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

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

// Descriptors a call needs free (its main context's wake-up, a bus connection, a thread's): GLib
// aborts the process when it can't make a wake-up, so a call without them fails as unavailable instead.
constexpr std::size_t CallDescriptors = 16;

class LibsecretStore final : public platform::SecretStore
{
  public:
    base::Result<std::optional<std::string>> find(std::string_view name) override
    {
        if (!descriptors_to_spare(CallDescriptors))
        {
            return std::nullopt;
        }
        std::string const user(name);
        CancelAfter cancel(SecretStoreTimeout);
        ErrorPtr error;
        gchar* found = secret_password_lookup_sync(schema(),
                                                   cancel.get(),
                                                   &error.error,
                                                   "service",
                                                   platform::SecretService,
                                                   "username",
                                                   user.c_str(),
                                                   nullptr);
        if (found == nullptr)
        {
            // No error is a missing entry; every error means the store could not be read.
            if (error.error != nullptr)
            {
                return base::fail(base::ErrorCode::Unavailable, platform::StoreUnavailable);
            }
            return std::optional<std::string>();
        }
        std::string value(found);
        secret_password_free(found);
        return std::optional(std::move(value));
    }

    base::Result<void> set(std::string_view name, std::string_view value) override
    {
        if (!descriptors_to_spare(CallDescriptors))
        {
            return base::fail(base::ErrorCode::Unavailable, platform::StoreUnavailable);
        }
        std::string const user(name);
        std::string const secret(value);
        std::string const label = user + "." + platform::SecretService;
        CancelAfter cancel(SecretStoreTimeout);
        ErrorPtr error;
        gboolean stored = secret_password_store_sync(schema(),
                                                     SECRET_COLLECTION_DEFAULT,
                                                     label.c_str(),
                                                     secret.c_str(),
                                                     cancel.get(),
                                                     &error.error,
                                                     "service",
                                                     platform::SecretService,
                                                     "username",
                                                     user.c_str(),
                                                     nullptr);
        if (stored)
        {
            return {};
        }
        if (error.error == nullptr || is_unavailable(error.error))
        {
            return base::fail(base::ErrorCode::Unavailable, platform::StoreUnavailable);
        }
        return base::fail(std::string(platform::StoreSaveFailedPrefix) + error.error->message);
    }

    void remove(std::string_view name) override
    {
        if (!descriptors_to_spare(CallDescriptors))
        {
            return;
        }
        std::string const user(name);
        CancelAfter cancel(SecretStoreTimeout);
        ErrorPtr error;
        // A missing entry or an unreachable store both leave nothing to remove.
        (void)secret_password_clear_sync(schema(),
                                         cancel.get(),
                                         &error.error,
                                         "service",
                                         platform::SecretService,
                                         "username",
                                         user.c_str(),
                                         nullptr);
    }
};

} // namespace

std::unique_ptr<platform::SecretStore> make_system_secret_store()
{
    return std::make_unique<LibsecretStore>();
}

} // namespace tillgrove::platform
