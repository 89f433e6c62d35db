#pragma once

// Pairing codes and pending pairing requests. The state lives in memory only: a gate restart forgets
// the code and every pending request. Every operation expects the caller to hold the pairing lock.
//
// A code is made by new_pairing_code, matches only while now < expires_at, and is used up by a match
// or dropped at the tenth failed check since it was made; it is never dropped for its age alone.
// A pending entry starts undecided; a decision may be changed until the waiting request looks at it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tillgrove::gate
{

inline constexpr std::string_view PairingAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::uint64_t CodeLifetimeSeconds = 600;
inline constexpr std::uint32_t MaxCodeFailures = 10;

enum class Decision
{
    Undecided,
    Allow,
    Deny,
};

struct PendingEntry
{
    std::string id;
    std::string name;
    std::uint64_t requested_at = 0;
    Decision decision = Decision::Undecided;
};

// An undecided pairing request as the control API lists it.
struct Pending
{
    std::string id;
    std::string name;
    std::uint64_t requested_at = 0;
};

struct PairingState
{
    std::vector<PendingEntry> pending;
    std::optional<std::string> code;
    std::uint64_t expires_at = 0;
    std::uint32_t failures = 0;
};

struct PairingCode
{
    std::string code;
    std::uint64_t expires_at = 0;
};

// The phone's request body.
struct Ask
{
    std::string code;
    std::optional<std::string> name;
};

// Makes a new code from the OS random generator, replacing any earlier one and its failure count.
[[nodiscard]] PairingCode new_pairing_code(PairingState& state, std::uint64_t now);

// True when the typed text matches the current code; a match uses the code up.
[[nodiscard]] bool check_pairing_code(PairingState& state, std::string_view typed, std::uint64_t now);

// Appends an undecided entry and gives its new id (16 lower-case hex digits).
[[nodiscard]] std::string add_pending(PairingState& state, std::string name, std::uint64_t now);

// Sets the decision of the first entry with this id; false when there is none.
bool decide_pending(PairingState& state, std::string_view id, bool allow);

// The undecided entries in arrival order.
[[nodiscard]] std::vector<Pending> list_pending(PairingState const& state);

// The decision of the first entry with this id, or none when no entry has it.
[[nodiscard]] std::optional<Decision> pending_decision(PairingState const& state, std::string_view id);

// Removes every entry with this id.
void remove_pending(PairingState& state, std::string_view id);

// What the phone typed, without spaces and hyphens, in full Unicode upper case (ß gives "SS").
[[nodiscard]] std::string normalise_typed_code(std::string_view typed);

// The name a phone is listed under: Unicode white space trimmed, "Phone" when empty, at most 80
// characters.
[[nodiscard]] std::string phone_display_name(std::optional<std::string> const& asked);

// Reads the phone's body strictly: an object {code, name?} or the array [code, name].
[[nodiscard]] base::Result<Ask, std::string> parse_ask(std::string_view body);

// One character of a code from a 64-bit draw, or none when the draw must be rejected to keep the 31
// characters equally likely.
[[nodiscard]] std::optional<char> code_char_from_draw(std::uint64_t draw);

} // namespace tillgrove::gate
