#pragma once
// The host's answer to "who am I": read when the desktop program checks a kept sign-in token
// before it restores the session. The host writes the same record, so both read one type.

#include <string_view>

#include "keldrin/core/api/account_args.hpp"

namespace keldrin::client {

// userId, username and role at the top level; keepSessionOnClose false when absent;
// sessionAgeSecs none when absent or null.
using WhoAmIAnswer = api::WhoAmIResponse;

// Reads the answer body. Throws the JSON reader's ReadError (a ValidationError): a missing,
// repeated or mistyped key, or anything but whitespace after the object.
WhoAmIAnswer decode_whoami_answer(std::string_view body);

}  // namespace keldrin::client
