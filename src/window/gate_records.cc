/*
 * Reads and writes the gate's control API records. Each record has a field table that
 * core::read_record follows, for both the object form and the array form. read_gate_status_text
 * parses while noting repeated keys and fails only on a repeat in an object whose key the tables
 * list. The decode_value overloads expose the phone and pending readers in core's DecodeResult
 * shape. The *_record functions write the records out with a fixed key order for the page.
 */
#include "window/gate_records.h"

#include <algorithm>
#include <span>

#include "core/json.h"

namespace tillgrove::window
{

// Writes into out only when the read succeeds; on failure out is left untouched.
core::DecodeResult decode_value(nlohmann::json const& v, PhoneInfo& out)
{
    auto r = read_phone_info(v);
    if (!r)
    {
        return tl::unexpected(r.error());
    }
    out = std::move(*r);
    return {};
}

core::DecodeResult decode_value(nlohmann::json const& v, Pending& out)
{
    auto r = read_pending(v);
    if (!r)
    {
        return tl::unexpected(r.error());
    }
    out = std::move(*r);
    return {};
}

namespace
{

using core::field;
using core::Need;

// Every status field is optional, so an empty object reads as all defaults, with keep_awake true.
// The order of this table is the array form's order, which puts phones at 3 and pending at 4.
core::Field<GateStatus> const status_fields[] = {
    field("paused", &GateStatus::paused, Need::Optional),
    field("signed_out", &GateStatus::signed_out, Need::Optional),
    field("keep_awake", &GateStatus::keep_awake, Need::Optional),
    field("phones", &GateStatus::phones, Need::Optional),
    field("pending", &GateStatus::pending, Need::Optional),
};

// Only last_seen may be missing. A phone without id, name or added_at fails.
core::Field<PhoneInfo> const phone_fields[] = {
    field("id", &PhoneInfo::id),
    field("name", &PhoneInfo::name),
    field("added_at", &PhoneInfo::added_at),
    field("last_seen", &PhoneInfo::last_seen, Need::Optional),
};

core::Field<Pending> const pending_fields[] = {
    field("id", &Pending::id),
    field("name", &Pending::name),
    field("requested_at", &Pending::requested_at),
};

template <class Fields> bool lists(Fields const& fields, std::string_view key)
{
    return std::ranges::any_of(fields, [&](auto const& f) { return f.key == key; });
}

// True when the object where `repeat` occurs is one of the records of a status answer and lists the
// key: the status itself at the top, or a phone or a pending request in its lists (by key in the
// object form, by position in the array form). Keys of other objects are not read at all.
bool listed_where_repeated(nlohmann::json const& status, core::RepeatedKey const& repeat)
{
    // An empty path means the repeat is in the top-level status object.
    if (repeat.at.empty())
    {
        return lists(status_fields, repeat.key);
    }
    // Only a path of two steps, the list followed by an element, reaches a phone or pending
    // record. Repeats deeper down, or in any other object, never fail the read.
    if (repeat.at.size() != 2)
    {
        return false;
    }
    auto const& list = repeat.at[0];
    // In the array form the status is [paused, signed_out, keep_awake, phones, pending], so the
    // lists are named by their positions "3" and "4".
    bool const phones = status.is_object() ? list == "phones" : list == "3";
    bool const pending = status.is_object() ? list == "pending" : list == "4";
    return (phones && lists(phone_fields, repeat.key)) || (pending && lists(pending_fields, repeat.key));
}

} // namespace

base::Result<GateStatus, std::string> read_gate_status(nlohmann::json const& value)
{
    return core::read_record<GateStatus>(value,
                                         {"struct GateStatus", core::ArrayForm::UpToCount},
                                         std::span<core::Field<GateStatus> const>(status_fields));
}

base::Result<PhoneInfo, std::string> read_phone_info(nlohmann::json const& value)
{
    return core::read_record<PhoneInfo>(
        value, {"struct PhoneInfo", core::ArrayForm::Exact}, std::span<core::Field<PhoneInfo> const>(phone_fields));
}

base::Result<Pending, std::string> read_pending(nlohmann::json const& value)
{
    return core::read_record<Pending>(
        value, {"struct Pending", core::ArrayForm::Exact}, std::span<core::Field<Pending> const>(pending_fields));
}

base::Result<GateStatus, std::string> read_gate_status_text(std::string_view text)
{
    auto parsed = core::parse_json_noting_repeats(text);
    if (!parsed)
    {
        // Text that does not parse is read as null, so the error is read_gate_status's sentence
        // for null rather than a parse error.
        return read_gate_status(nullptr);
    }
    for (auto const& repeat : parsed->repeated)
    {
        if (listed_where_repeated(parsed->value, repeat))
        {
            // For example, {"paused":true,"paused":false} fails with "duplicate field `paused`",
            // while a repeated key the tables do not list, such as "extra", passes.
            return tl::unexpected("duplicate field `" + repeat.key + "`");
        }
    }
    return read_gate_status(parsed->value);
}

PairingCode read_pairing_code(nlohmann::json const& value)
{
    PairingCode out;
    if (!value.is_object())
    {
        return out;
    }
    if (auto it = value.find("code"); it != value.end() && it->is_string())
    {
        out.code = it->get<std::string>();
    }
    // Whole numbers only: a fraction or a negative number reads as none.
    if (auto it = value.find("expires_at"); it != value.end() && it->is_number_integer() && *it >= 0)
    {
        out.expires_at = it->get<std::uint64_t>();
    }
    return out;
}

nlohmann::ordered_json phone_record(PhoneInfo const& phone)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = phone.id;
    j["name"] = phone.name;
    j["added_at"] = phone.added_at;
    // Null stands for never seen, so every phone record has the key.
    j["last_seen"] = phone.last_seen ? nlohmann::ordered_json(*phone.last_seen) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json pending_record(Pending const& pending)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = pending.id;
    j["name"] = pending.name;
    j["requested_at"] = pending.requested_at;
    return j;
}

nlohmann::ordered_json gate_status_record(GateStatus const& status)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["paused"] = status.paused;
    j["signed_out"] = status.signed_out;
    j["keep_awake"] = status.keep_awake;
    // Both lists are written even when empty, so the page always finds the arrays.
    j["phones"] = nlohmann::ordered_json::array();
    for (auto const& phone : status.phones)
    {
        j["phones"].push_back(phone_record(phone));
    }
    j["pending"] = nlohmann::ordered_json::array();
    for (auto const& p : status.pending)
    {
        j["pending"].push_back(pending_record(p));
    }
    return j;
}

} // namespace tillgrove::window
