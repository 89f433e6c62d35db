/*
 * Implements the in-memory pairing state: making and checking the short code a phone types, and
 * the list of pairing requests waiting for the user's decision. A code is eight characters drawn
 * without bias from PairingAlphabet by rejecting some 64-bit random draws; a check normalises the
 * typed text before comparing and counts failures towards dropping the code. Pending entries get
 * random hex ids and are found by linear search; list_pending shows only undecided ones while
 * pending_decision reports any. parse_ask and phone_display_name turn the phone's request body
 * into an Ask and a listing name.
 */
#include "gate/pairing_state.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/utf8.h"
#include "platform/random.h"

namespace tillgrove::gate
{

namespace
{

// A 128-bit type holds the full 64 × 64-bit product; __extension__ keeps pedantic builds from
// warning about it.
__extension__ using Uint128 = unsigned __int128;

// code is required and name may be absent; the field order is also the position order of the array
// form.
std::array<core::Field<Ask>, 2> const AskFields{
    core::field("code", &Ask::code),
    core::field("name", &Ask::name, core::Need::Optional),
};

} // namespace

// The high 64 bits of draw × 31 give an index 0..30, and the low 64 bits are 31·draw − index·2^64.
// Accepting only low < 31·2^59, a range whose length is a multiple of 31, leaves exactly 2^59
// draws for each index, and 1 draw in 32 is rejected. Example: draw 2^63 gives 31·2^63, so index
// 15 and low 2^63 = 16·2^59, which is accepted.
std::optional<char> code_char_from_draw(std::uint64_t draw)
{
    auto const product = static_cast<Uint128>(draw) * PairingAlphabet.size();
    auto const low = static_cast<std::uint64_t>(product);
    if (low >= std::uint64_t{31} << 59)
    {
        return std::nullopt;
    }
    return PairingAlphabet[static_cast<std::size_t>(product >> 64)];
}

// Draws until eight characters are accepted; with 1 rejection in 32, that takes about 8.3 draws on
// average.
PairingCode new_pairing_code(PairingState& state, std::uint64_t now)
{
    std::string code;
    while (code.size() < 8)
    {
        if (auto c = code_char_from_draw(platform::random_u64()))
        {
            code += *c;
        }
    }
    state.code = code;
    state.expires_at = now + CodeLifetimeSeconds;
    state.failures = 0;
    return PairingCode{std::move(code), state.expires_at};
}

bool check_pairing_code(PairingState& state, std::string_view typed, std::uint64_t now)
{
    // The stored code needs no normalising: it is made only of alphabet characters, already upper
    // case and without spaces or hyphens.
    if (state.code && now < state.expires_at && normalise_typed_code(typed) == *state.code)
    {
        state.code.reset();
        return true;
    }
    // Failures count even when no code is held or it has expired, and only new_pairing_code resets
    // them; the tenth failure since then drops the code.
    if (++state.failures >= MaxCodeFailures)
    {
        state.code.reset();
    }
    return false;
}

std::string add_pending(PairingState& state, std::string name, std::uint64_t now)
{
    // Eight random bytes give the 16 hex digits; no check for an existing id is made, which is why
    // lookups take the first match and removal takes every match.
    std::array<std::byte, 8> raw{};
    platform::random_bytes(raw);
    auto id = core::hex(raw);
    state.pending.push_back(PendingEntry{id, std::move(name), now, Decision::Undecided});
    return id;
}

bool decide_pending(PairingState& state, std::string_view id, bool allow)
{
    auto it = std::ranges::find(state.pending, id, &PendingEntry::id);
    if (it == state.pending.end())
    {
        return false;
    }
    // An earlier decision on the same entry is overwritten.
    it->decision = allow ? Decision::Allow : Decision::Deny;
    return true;
}

std::vector<Pending> list_pending(PairingState const& state)
{
    std::vector<Pending> out;
    for (auto const& e : state.pending)
    {
        if (e.decision == Decision::Undecided)
        {
            out.push_back(Pending{e.id, e.name, e.requested_at});
        }
    }
    return out;
}

std::optional<Decision> pending_decision(PairingState const& state, std::string_view id)
{
    auto it = std::ranges::find(state.pending, id, &PendingEntry::id);
    if (it == state.pending.end())
    {
        return std::nullopt;
    }
    return it->decision;
}

void remove_pending(PairingState& state, std::string_view id)
{
    std::erase_if(state.pending, [id](PendingEntry const& e) { return e.id == id; });
}

std::string normalise_typed_code(std::string_view typed)
{
    // Spaces and hyphens go first, on the text as typed; everything else, tabs included, stays.
    std::u16string kept;
    kept.reserve(typed.size());
    // U8_NEXT reads one code point and advances i; an ill-formed sequence gives a negative c, kept
    // as U+FFFD, which can't match any code character.
    std::int32_t i = 0;
    auto const length = static_cast<std::int32_t>(typed.size());
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(typed.data());
    while (i < length)
    {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
        {
            c = 0xFFFD;
        }
        // Only ASCII space and hyphen are dropped; other Unicode spaces stay and make the match
        // fail.
        if (c == U' ' || c == U'-')
        {
            continue;
        }
        // u_strToUpper works on UTF-16, so code points above U+FFFF go in as surrogate pairs.
        if (c > 0xFFFF)
        {
            kept += static_cast<char16_t>(U16_LEAD(c));
            kept += static_cast<char16_t>(U16_TRAIL(c));
        }
        else
        {
            kept += static_cast<char16_t>(c);
        }
    }

    // The root locale gives the full, language-independent mapping, multi-character ones included.
    UErrorCode status = U_ZERO_ERROR;
    // Room for each UTF-16 unit to grow threefold under full case mapping, plus one; if the result
    // still didn't fit, ICU reports a failure and the text normalises to empty.
    std::u16string upper(kept.size() * 3 + 1, u'\0');
    auto n = u_strToUpper(upper.data(),
                          static_cast<std::int32_t>(upper.size()),
                          kept.data(),
                          static_cast<std::int32_t>(kept.size()),
                          "",
                          &status);
    if (U_FAILURE(status))
    {
        // An empty result can't equal a stored code, which is always eight characters long.
        return {};
    }
    // n is the upper-cased length in UTF-16 units, not counting the terminator.
    upper.resize(static_cast<std::size_t>(n));

    // One UTF-16 unit never needs more than three UTF-8 bytes (a surrogate pair, two units, gives
    // four).
    std::string out(upper.size() * 3 + 1, '\0');
    std::int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(),
                static_cast<std::int32_t>(out.size()),
                &out_length,
                upper.data(),
                static_cast<std::int32_t>(upper.size()),
                &status);
    if (U_FAILURE(status))
    {
        return {};
    }
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

std::string phone_display_name(std::optional<std::string> const& asked)
{
    if (!asked)
    {
        return "Phone";
    }
    auto const trimmed = core::trim_white_space(*asked);
    // Text that is empty or all white space after trimming lists as "Phone"; longer text keeps its
    // first 80 scalar values.
    return trimmed.empty() ? "Phone" : core::first_scalars(trimmed, 80);
}

base::Result<Ask, std::string> parse_ask(std::string_view body)
{
    // A JSON syntax error comes back as the parser's message; after that, record reading rejects a
    // wrong shape or type.
    auto value = core::parse_json(body);
    if (!value)
    {
        return tl::unexpected(value.error());
    }
    return core::read_record<Ask>(*value, {"struct Ask", core::ArrayForm::Exact}, AskFields);
}

} // namespace tillgrove::gate
