// The HTTP parser refuses a request whose header value holds a control byte,
// which would leave the client without an answer. The local API reads such a
// header as present without text instead, as it reads one with a byte above
// 0x7E: the parser is shown a byte of that kind in its place, and the parsed
// values get their own bytes back.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brackwen::daemon {

struct HiddenControlBytes {
  // A header line of the head, a continuation line counted with the line it
  // continues: its name in lower case and the bytes hidden in its value, in
  // the order they occur.
  struct Line {
    std::string name;
    std::string originals;
  };

  // The byte shown in place of each control byte; 0 when none was hidden.
  char stand_in = 0;
  // Every header line of the head, in order; empty when nothing was hidden.
  std::vector<Line> lines;
  // The stand-in occurs nowhere else in the head, so each occurrence in a
  // parsed value is one hidden byte.
  bool restorable = false;
};

// `head` is a request head up to and with its empty line. Hides, in the
// values of its header lines (continuation lines included), every byte
// 0x01-0x08, 0x0B, 0x0C, 0x0E-0x1F and 0x7F. NUL, CR and LF stay as they
// are: they frame the message, and the parser keeps refusing them.
HiddenControlBytes hide_value_control_bytes(std::span<char> head);

// Puts the hidden bytes back into the values parsed from that head, each
// value's own into it in order. The parser gives the values of a name sent
// more than once one after another, wherever other lines came between them,
// so the n-th value of a name takes the bytes of the n-th line of that name.
// When that cannot be done exactly, the values keep the stand-in, which
// reads as no text just the same.
void restore_value_control_bytes(const HiddenControlBytes& hidden,
                                 std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace brackwen::daemon
