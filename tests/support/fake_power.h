#pragma once

#include <atomic>
#include <memory>

#include "platform/power.h"

namespace tillgrove::test
{

// Power facts set by the test; counts the sleep blocks that are held right now and ever taken.
class FakePower final : public platform::PowerApi
{
  public:
    bool on_ac_power() override { return on_ac.load(); }

    platform::SleepRequest block_sleep() override
    {
        ++asked;
        if (silent.load())
        {
            return {nullptr, true};
        }
        if (refuse.load())
        {
            return {};
        }
        ++taken;
        return {std::make_unique<Block>(held)};
    }

    std::atomic<bool> on_ac{true};
    std::atomic<bool> refuse{false}; // like a machine without a system bus
    std::atomic<bool> silent{false}; // like a logind that doesn't answer in time
    std::atomic<int> asked{0};
    std::atomic<int> held{0};
    std::atomic<int> taken{0};

  private:
    class Block final : public platform::SleepBlock
    {
      public:
        explicit Block(std::atomic<int>& held)
            : held_(held)
        {
            ++held_;
        }
        ~Block() override { --held_; }
        Block(Block const&) = delete;
        Block& operator=(Block const&) = delete;

      private:
        std::atomic<int>& held_;
    };
};

} // namespace tillgrove::test
