// Query strings in the form encoding the remote service reads. One encoder
// serves every caller, so a name or value reaches the service the same way
// whichever program sends it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::net {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Letters, digits and "*-._" stay; a space becomes "+"; every other byte is
// "%XX" with upper-case hex digits.
std::string form_encode(std::string_view text);

// `url` followed by "?name=value&…" in the order given; `url` alone when
// there are no pairs.
std::string with_form_query(std::string url, const FormPairs& pairs);

}  // namespace brackwen::net
