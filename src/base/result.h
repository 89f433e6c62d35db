#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tillgrove::base
{

// What kind of failure an Error reports, for callers that branch on it.
enum class ErrorCode
{
    Other,       // an operating-system, library or file error passed on as its own text
    NotFound,    // the thing asked for does not exist
    Invalid,     // input that does not have the required form
    Unavailable, // a facility (store, bus, peer) that cannot be reached
};

// A failure with a whole sentence fit to show the user.
struct Error
{
    ErrorCode code = ErrorCode::Other;
    std::string message;
};

template <class T, class E = Error> using Result = tl::expected<T, E>;

inline tl::unexpected<Error> fail(ErrorCode code, std::string message)
{
    return tl::unexpected(Error{code, std::move(message)});
}

inline tl::unexpected<Error> fail(std::string message)
{
    return fail(ErrorCode::Other, std::move(message));
}

} // namespace tillgrove::base
