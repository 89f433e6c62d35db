// The window role's shared state as its tasks outlive a command: an App that ends while a task of its
// blocking pool runs waits for that task before anything the task reads goes.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/window_app.h"

namespace tillgrove::window
{
namespace
{

TEST(App, EndingWaitsForTheBlockingTaskBeforeWhatItReads)
{
    auto w = std::make_unique<test::WindowApp>();
    std::promise<void> inside;
    // Kept on the heap with the manifest function, and read after the App has begun to end.
    std::string const name(100, 'n');
    w->app.parts_manifest = [&inside, name]
    {
        inside.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        services::Parts parts;
        parts.engine.name = name;
        return parts;
    };
    std::optional<services::Parts> read;
    boost::asio::post(w->app.blocking, [&app = w->app, &read] { read = app.parts_manifest(); });
    inside.get_future().wait();
    w.reset();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->engine.name, name);
}

} // namespace
} // namespace tillgrove::window
