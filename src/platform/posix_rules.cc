/*
 * Answers two ownership questions from user ids and texts the caller has already gathered, so the
 * results depend on the arguments alone.
 */
#include "platform/posix_rules.h"

#include <charconv>

namespace quarry::platform {
namespace {

std::optional<std::uint32_t> user_id(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars skips no blanks and takes no minus sign for an unsigned type; "10x" parses as 10
  // but stops at the x, so the end check refuses it.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

bool link_is_trusted(std::uint32_t link_owner, std::uint32_t directory_owner, std::uint32_t effective_user) {
  const auto trusted = [&](std::uint32_t owner) { return owner == 0 || owner == effective_user; };
  return trusted(link_owner) && trusted(directory_owner);
}

std::uint32_t restart_user(std::optional<std::uint32_t> client_owner, std::optional<std::string_view> pkexec_uid,
                           std::optional<std::string_view> sudo_uid, std::uint32_t own_user) {
  // An owner of 0 is still a value, so root ends the search here.
  if (client_owner) return *client_owner;
  if (const std::optional<std::uint32_t> uid = user_id(pkexec_uid)) return *uid;
  if (const std::optional<std::uint32_t> uid = user_id(sudo_uid)) return *uid;
  return own_user;
}

}  // namespace quarry::platform
