/*
 * Runs the validators over tables that pair an input with its expected verdict, and checks that
 * accepted values come back unchanged. The identifier, slug and key checks need only strings and
 * option maps. The body reader is tested through a fixture that writes real files into a temporary
 * directory, because its verdict depends on the kind of file and the path as well as on the
 * content.
 */
#include "cli/commands/validators.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace fs = std::filesystem;

TEST(Validators, IdentifiersSlugsAndKeys) {
  const std::pair<const char*, bool> resource_ids[] = {
      {"topic_abc-1.x", true}, {"", false},    {".", false},
      {"..", false},           {"a/b", false}, {"a\\b", false},
      {"a:b", false},          {"a b", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& [text, ok] : resource_ids) {
    auto checked = validate_resource_id(text);
    EXPECT_EQ(checked.ok(), ok) << text;
    // The result is dereferenced only on success, so a wrong verdict is reported by the line above
    // and the loop goes on.
    if (checked) {
      EXPECT_EQ(*checked, text);
    }
  }
  EXPECT_TRUE(is_canonical_user_id("usr_0123456789abcdef0123456789abcdef"));
  // One upper-case digit at the end is enough for a refusal; the next line is one digit short,
  // with 31.
  EXPECT_FALSE(is_canonical_user_id("usr_0123456789abcdef0123456789abcdeF"));
  EXPECT_FALSE(is_canonical_user_id("usr_0123456789abcdef0123456789abcde"));

  // std::nullopt leaves --id out of the map, which is a different path through the validator from
  // an empty value. The 40 and 41 byte entries sit on both sides of the limit.
  const std::pair<std::optional<std::string>, bool> slugs[] = {
      {"a", true},
      {std::string(40, 'b'), true},
      {std::string(41, 'b'), false},
      {"1ab", false},
      {"-ab", false},
      {"_ab", false},
      {"aB", false},
      {"a b", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [slug, ok] : slugs) {
    OptionMap options;
    if (slug) options["id"] = *slug;
    auto checked = validate_agent_slug(options);
    EXPECT_EQ(checked.ok(), ok) << slug.value_or("(none)");
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "Supply a lowercase Agent slug (up to 40 characters) in --id.");
    }
  }

  const std::pair<std::string, bool> keys[] = {
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {"a b", false},
      {"a\tb", false},
      {"caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& [key, ok] : keys) {
    auto checked = validate_idempotency_key(OptionMap{{"idempotency-key", key}});
    EXPECT_EQ(checked.ok(), ok) << key;
    if (checked) {
      // The first dereference opens the Result, the second the optional inside it.
      EXPECT_EQ(**checked, key);
    }
  }
  auto absent = validate_idempotency_key(OptionMap{});
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

class BodyFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the path is handed to a reader.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }

  ::brackwen::testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
};

TEST_F(BodyFileTest, OneJsonObjectOfAtMostOneMebibyte) {
  // An object padded with blanks to exactly the limit.
  std::string full = "{}" + std::string(kBodyFileLimit - 2, ' ');
  // The entry with one more blank is still valid JSON at 1048577 bytes, so only the size limit can
  // refuse it. The last entry is well formed except for a byte that is not UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"[]", false},
      {"{}", true},
      {" {\"a\":[1,\"\xc3\xa9\"]}\n", true},
      {full, true},
      {full + " ", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"{}{}", false},
      {"{\"a\":\"\xff\"}", false},
  };
  int n = 0;
  for (const auto& [bytes, ok] : cases) {
    const std::string path = write("case" + std::to_string(n++), bytes);
    auto read = read_body_file(path);
    // The message is cut to 20 bytes because two of the cases are about 1 MiB long.
    EXPECT_EQ(read.ok(), ok) << bytes.substr(0, 20);
    if (read) {
      EXPECT_EQ(*read, bytes);
    } else {
      EXPECT_EQ(read.error().code, "invalid_usage");
      EXPECT_EQ(read.error().message,
                "--body-file must be a regular file containing one UTF-8 JSON object of at most "
                "1 MiB.");
    }
  }
}

TEST_F(BodyFileTest, OnlyOrdinaryFilesReachedWithoutALinkAtTheEnd) {
  const std::string file = write("body.json", "{}");
  ASSERT_EQ(::symlink(file.c_str(), (dir_ / "link.json").c_str()), 0);
  // This FIFO has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The link and the doubled slash both lead to the valid body.json, so these refusals come from
  // the form of the path and not from the content.
  const std::string refused[] = {"",
                                 (dir_ / "link.json").string(),
                                 (dir_ / "fifo").string(),
                                 dir_.string(),
                                 "/dev/null",
                                 "//" + file,
                                 "/\\" + file.substr(1),
                                 (dir_ / "missing.json").string()};
  for (const std::string& path : refused) EXPECT_FALSE(read_body_file(path).ok()) << path;

  // A relative name is taken from the current directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto relative = read_body_file("body.json");
  // The current directory belongs to the whole process. It is restored before the assertions,
  // since a failed ASSERT returns at once and would leave later tests in the temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, "{}");
}

}  // namespace
}  // namespace brackwen::cli
