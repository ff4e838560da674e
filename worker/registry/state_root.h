// The worker's state root: the one directory where every Agent's files live,
// opened once per command and used through its held descriptor, and the
// bounded JSON read of its files.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/private_dir.h"

namespace brackwen::worker {

using ipc::IoError;
using ipc::IoKind;
using ipc::IoResult;

// Generic JSON values of the state files. Read, their members come in
// ascending byte order; writers sort them too (see state_write.h).
using StateJson = nlohmann::ordered_json;

// The cap of every JSON state file, read or written.
inline constexpr std::size_t kStateFileCap = 1048576;

class StateRoot {
 public:
  StateRoot(ipc::PrivateDir dir, std::string canonical_path)
      : dir_(std::move(dir)), path_(std::move(canonical_path)) {}

  const ipc::PrivateDir& dir() const { return dir_; }
  // The canonical path the root was opened at.
  const std::string& path() const { return path_; }
  ipc::FileId identity() const { return ipc::file_id_of(dir_); }

 private:
  ipc::PrivateDir dir_;
  std::string path_;
};

// Opens `path` and its canonical form as existing private directories and
// requires each to be among the other's components, so that both name the
// very same directory; keeps the one opened at the canonical path.
IoResult<StateRoot> open_state_dir_verified(const std::string& path);

// A state file name is exactly one ordinary path component; anything else is
// kInvalidInput before the disk is touched.
IoResult<void> check_state_file_name(std::string_view name);

// "managed-{id}.{kind}.json"; kInvalidInput unless the id is 1 to 40
// characters, a lower-case ASCII letter first, then a-z, 0-9, "-" or "_".
IoResult<std::string> agent_state_file_name(std::string_view id, std::string_view kind);

// The bytes of one file, at most `limit`: the size is taken from the open
// file first and at most limit + 1 bytes are read; either over the limit is
// kInvalidData.
IoResult<std::string> read_file_bounded(int fd, std::size_t limit);

// Opens `name` in the root for reading (the private-file checks apply).
IoResult<ipc::UniqueFd> open_state_file(const ipc::PrivateDir& dir, std::string_view name);

// One JSON value from the file, none when it does not exist. Over 1 MiB or
// not one JSON value (a member named twice, nesting past the state-document
// limit, an integer that no 64-bit type holds): kInvalidData without the
// parser's message.
IoResult<std::optional<StateJson>> read_state_json(const ipc::PrivateDir& dir,
                                                   std::string_view name);

// The parse that every state file goes through.
IoResult<StateJson> parse_state_document(std::string_view bytes);

}  // namespace brackwen::worker
