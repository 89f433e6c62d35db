/*
 * Tests that AsyncMutex keeps mutual exclusion across suspension points. Forty coroutines on a
 * four-thread pool each take the lock, record how many are inside, and sleep a millisecond while
 * holding it.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/async.h"

namespace tillgrove::core
{
namespace
{

namespace net = boost::asio;

// Holders on several threads, each awaiting while it holds the lock, must never overlap.
TEST(AsyncMutex, HoldersNeverOverlapAcrossAwaits)
{
    net::thread_pool pool(4);
    AsyncMutex mutex(pool.get_executor());
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 40; ++i)
    {
        spawn_reported(
            pool,
            [&]() -> net::awaitable<void>
            {
                auto guard = co_await mutex.lock();
                int now = ++inside;
                int seen = most.load();
                // Raises most to now unless another thread has already stored a larger count. A
                // failed compare_exchange_weak reloads seen before the retry.
                while (now > seen && !most.compare_exchange_weak(seen, now))
                {
                }
                net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(1));
                co_await t.async_wait(use_nothrow);
                --inside;
                ++done;
            },
            "holder");
    }
    pool.join();
    EXPECT_EQ(done.load(), 40);
    // A maximum of one shows no two holders were ever inside at the same time.
    EXPECT_EQ(most.load(), 1);
}

} // namespace
} // namespace tillgrove::core
