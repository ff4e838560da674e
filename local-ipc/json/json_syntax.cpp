#include "local-ipc/json/json_syntax.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "local-ipc/utf8.h"

namespace brackwen::json {

namespace {

using Byte = unsigned char;

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}

  bool run() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
    skip_space();
    for (;;) {
      const Step step = value();
      if (step == Step::kFailed) return false;
      if (step == Step::kOpened) continue;  // its first element follows
      // Close what the value ended, then find the next value.
      for (;;) {
        skip_space();
        if (open_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const bool object = open_.back() == '{';
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          open_.pop_back();
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        skip_space();
        if (object && !member_name()) return false;
        break;
      }
    }
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != static_cast<Byte>(c)) return false;
    ++p_;
    return true;
  }

  enum class Step { kFailed, kDone, kOpened };
  static Step done_if(bool ok) { return ok ? Step::kDone : Step::kFailed; }

  // A value, or the opening of an array or object that is not empty (up to
  // where its first element starts).
  Step value() {
    if (p_ == end_) return Step::kFailed;
    switch (*p_) {
      case '{':
        ++p_;
        skip_space();
        if (take('}')) return Step::kDone;
        open_.push_back('{');
        return member_name() ? Step::kOpened : Step::kFailed;
      case '[':
        ++p_;
        skip_space();
        if (take(']')) return Step::kDone;
        open_.push_back('[');
        return Step::kOpened;
      case '"':
        return done_if(string());
      case 't':
        return done_if(literal("true"));
      case 'f':
        return done_if(literal("false"));
      case 'n':
        return done_if(literal("null"));
      default:
        return done_if(number());
    }
  }

  // A member's name and its colon, with the white space up to its value.
  bool member_name() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skip_space();
    if (!take(':')) return false;
    skip_space();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    const Byte* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    const Byte* start = p_;
    take('-');
    if (take('0')) {
      // no further digit may follow a leading zero: the next token fails
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    bool exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
      exponent = true;
    }
    // Without an exponent a number overflows a double only past 308 digits;
    // otherwise ask the same conversion the library makes.
    if (!exponent && p_ - start <= 300) return true;
    const std::string token(reinterpret_cast<const char*>(start),
                            static_cast<std::size_t>(p_ - start));
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  static int hex_digit(Byte c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u"; -1 when they are not.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(p_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    p_ += 4;
    return unit;
  }

  bool escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const int unit = code_unit();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (!take('\\') || !take('u')) return false;
        const int low = code_unit();
        return low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // True when none of the eight bytes at `p` is a quote, a backslash, a
  // control character or beyond ASCII.
  static bool plain_eight(const Byte* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    // Exact as a whole: some byte of v is below n (n at most 128).
    const auto has_below = [](std::uint64_t v, std::uint64_t n) {
      return ((v - kOnes * n) & ~v & kHighs) != 0;
    };
    return (x & kHighs) == 0 && !has_below(x, 0x20) && !has_below(x ^ (kOnes * '"'), 1) &&
           !has_below(x ^ (kOnes * '\\'), 1);
  }

  // Moves past the plain bytes ahead, where a string's text goes on without
  // a quote, a backslash, a control character or a byte beyond ASCII.
  // Stored message texts are long runs of them: sixteen are passed at a
  // time, and the first byte that is not plain is found in one step.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i blank = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Compared as signed bytes, those beyond ASCII are below the blank too.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                       _mm_cmplt_epi8(bytes, blank));
      if (const int mask = _mm_movemask_epi8(special); mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8 && plain_eight(p_)) p_ += 8;
  }

  // A string from its opening quote; its bytes must be well-formed UTF-8,
  // which only a string with a byte beyond ASCII needs to be checked for.
  bool string() {
    const Byte* start = ++p_;
    bool beyond_ascii = false;
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      const Byte c = *p_++;
      if (c == '"') break;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        beyond_ascii = true;
      }
    }
    return !beyond_ascii ||
           ipc::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(start),
                                               static_cast<std::size_t>(p_ - 1 - start)));
  }

  const Byte* p_;
  const Byte* end_;
  // '{' or '[' of each container not yet closed; a string, whose own buffer
  // holds the usual few levels without an allocation per document.
  std::string open_;
};

}  // namespace

bool is_json_text(std::string_view text) { return Scanner(text).run(); }

}  // namespace brackwen::json
