/*
 * Builds form-encoded query strings by escaping each name and value on its own and then joining
 * them.
 */
#include "local-ipc/net/form_query.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace brackwen::net {

namespace {

// "&", "=", "+" and "%" are not kept, so one inside a value cannot be taken for syntax.
constexpr boost::urls::grammar::lut_chars kFormChars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");

}  // namespace

std::string form_encode(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, kFormChars, options);
}

std::string with_form_query(std::string url, const FormPairs& pairs) {
  // `url` must not have a query yet, as the first pair brings the "?".
  char separator = '?';
  for (const auto& [name, value] : pairs) {
    url += separator;
    url += form_encode(name);
    url += '=';
    url += form_encode(value);
    separator = '&';
  }
  return url;
}

}  // namespace brackwen::net
