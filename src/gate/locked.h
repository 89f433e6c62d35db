#pragma once

#include <mutex>

namespace tillgrove::gate
{

// A record with the plain mutex that guards it. Hold the mutex only to read, copy or change the
// record (and, for the records kept in a file, to save it); never across a co_await.
template <class T> struct Locked
{
    std::mutex mutex;
    T value;
};

} // namespace tillgrove::gate
