// A record's fields listed once, for its reader and its writer alike. A field
// list is a function object that takes a record (const for a writer) and a
// visitor, and calls the visitor once per field in declaration order as
// `field(name, presence, member, reader, extra...)`, where `reader` reads the
// member's value from JSON and `extra` is whatever that record's writer also
// needs. A reader binds the list to a record as the `Field`s that
// `read_record` and `read_struct` take; a writer visits the same list.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/json/json_reader.h"

namespace brackwen::json {

template <class Record, class List>
std::vector<Field> bind_fields(Record& record, const List& list) {
  std::vector<Field> fields;
  list(record,
       [&fields](std::string_view name, Presence presence, auto& member, auto reader, auto&&...) {
         fields.push_back(Field{name, presence, into(member, std::move(reader))});
       });
  return fields;
}

}  // namespace brackwen::json
