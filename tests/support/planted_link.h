// Links planted the way an unelevated program on the same desktop would,
// for the tests that show the program never follows them.
#pragma once

#include <map>
#include <string>

namespace quarry::test {

// Makes `link` a symbolic link to `target`. POSIX: symlink(). Windows: only
// under Wine, as a Linux symlink made by Linux's own ln (Wine shows it to
// Windows programs as a reparse point, and can make no junction itself).
// False where that cannot be done (Windows proper: these tests skip).
bool plant_link(const std::string& target, const std::string& link);

// Removes a link planted so, never what it points to.
void remove_planted_link(const std::string& link);

// Every file and directory below `root` with the contents of each file: a
// victim of a followed link shows as a change here.
std::map<std::string, std::string> snapshot(const std::string& root);

}  // namespace quarry::test
