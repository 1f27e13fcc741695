// Every archive of the public ZIP corpus through the update: each one ends
// with the outcome our rules give it, decided once and written down here, and
// nothing is ever written outside the staging directory and the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/path.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "updater/run_update.h"

namespace quarry {
namespace {

using test::list_tree;
using test::TempDir;

const std::string kCorpus = join_path(QUARRY_CORPUS_DIR, "zip");

// The archives: every file below the corpus folder, relative, with '/'.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files = list_tree(kCorpus);
  std::erase_if(files, [](const std::string& f) { return f.back() == '/'; });
  return files;
}

// What the installation holds afterwards, in a form short enough for the
// table: the entries themselves when there are a few, else their number and
// a digest of names and contents.
std::string describe_tree(const std::string& root) {
  const std::vector<std::string> entries = list_tree(root);
  if (entries.size() <= 8) {
    std::string out = "installed:";
    for (const std::string& e : entries) out += " " + e;
    return out;
  }
  std::uint64_t h = 1469598103934665603ull;
  for (const std::string& e : entries) {
    const std::string content = e.back() == '/' ? "" : test::read_test_file(join_path(root, e));
    for (const char c : e + '\0' + content + '\0') h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(h));
  return "installed: " + std::to_string(entries.size()) + " entries, digest " + digest;
}

// The outcome of each archive under our rules.
const std::map<std::string, std::string>& expected_outcomes() {
  static const std::map<std::string, std::string> table = {
#include "zip_corpus_outcomes.inc"
  };
  return table;
}

TEST(ZipCorpusTest, EveryArchiveHasItsDecidedOutcome) {
  const std::vector<std::string> archives = corpus_files();
  ASSERT_GT(archives.size(), 100u) << "corpus not found at " << kCorpus;
  const std::vector<std::string> planted = {"/tmp/moo", "/tmp/evil.txt", "/tmp/file.txt"};
  std::vector<bool> planted_before;
  for (const auto& p : planted) planted_before.push_back(test::exists(p));

  std::string table_rows;  // printed on mismatch, to review and paste
  for (const std::string& name : archives) {
    SCOPED_TRACE(name);
    TempDir outer, target;
    const std::string temp = outer / "temp";
    ASSERT_TRUE(platform::create_directories(temp));
    test::set_temp_environment(temp);
    const Status status = updater::run_update({"--archive", join_path(kCorpus, name), "--target", target.path()});
    test::restore_temp_environment();
    const std::string outcome = status ? describe_tree(target.path()) : "error: " + status.error().message;

    // The staging directory is gone and nothing landed beside it.
    EXPECT_EQ(list_tree(outer.path()), (std::vector<std::string>{"temp/"}));
    table_rows += "    {\"" + name + "\",\n     \"" + outcome + "\"},\n";
    const auto it = expected_outcomes().find(name);
    if (it == expected_outcomes().end()) {
      ADD_FAILURE() << "no decided outcome; it gives: " << outcome;
      continue;
    }
    std::string expected = it->second;
    const auto put = [&](const std::string& placeholder, const std::string& text) {
      if (const std::size_t at = expected.find(placeholder); at != std::string::npos) {
        expected.replace(at, placeholder.size(), text);
      }
    };
    put("{staging}",
        join_path(join_path(target.path(), ".quarry-update-backup-" + std::to_string(platform::current_process_id())),
                  "stage"));
    while (expected.find("{sep}") != std::string::npos) put("{sep}", std::string(1, kPathSeparator));
    if (const std::size_t at = expected.find("{exists}"); at != std::string::npos) {
#ifdef _WIN32
      expected.replace(at, 8, platform::system_error(183).message);  // ERROR_ALREADY_EXISTS
#else
      expected.replace(at, 8, platform::system_error(17).message);  // EEXIST
#endif
    }
    EXPECT_EQ(outcome, expected);
  }
  for (std::size_t i = 0; i < planted.size(); ++i) {
    EXPECT_EQ(test::exists(planted[i]), planted_before[i]) << planted[i];
  }
  if (HasFailure()) std::printf("Outcomes of this run:\n%s", table_rows.c_str());
}

}  // namespace
}  // namespace quarry
