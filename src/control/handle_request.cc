/*
 * Turns one control request into one answer. The token is checked before the target is looked at;
 * then the path picks a branch, which calls the supervisor and sends back text or JSON. Only the
 * start branch reads the body, and it passes the body through the record reader before anything
 * reaches the supervisor. The request is owned for the duration of the call, so returning without
 * a response drops it.
 */
#include "control/handle_request.h"

#include "common/text.h"
#include "control/query.h"
#include "records/record_reader.h"
#include "supervisor/supervisor.h"

namespace quarry::control {
namespace {

Status respond_text(ControlRequest& request, unsigned status, const std::string& body) {
  return request.respond(status, std::string(TEXT_CONTENT_TYPE), body);
}

// The status is 200 even when a command failed: the outcome is in the JSON, as in a start whose
// binary does not exist.
Status respond_json(ControlRequest& request, const std::string& json) {
  return request.respond(200, std::string(JSON_CONTENT_TYPE), json);
}

bool authorised(std::string_view token, const ControlRequest& request) {
  // The first match decides alone, so "bad" followed by the right token is refused. Without a
  // match the loop falls through to false.
  for (const auto& [name, value] : request.headers()) {
    // Only the first header of that name counts.
    if (equals_ignore_ascii_case(name, TOKEN_HEADER)) return constant_time_equals(value, token);
  }
  return false;
}

const records::RecordFormat& start_request_format() {
  using records::FieldKind;
  // The field order is a contract with read_start_request, which picks the values by index; move
  // both together. The flag marks required fields, so only apiSecret may be absent.
  static const records::RecordFormat format{"WindowsHelperStartRequest",
                                            {{"singBoxPath", FieldKind::string, true},
                                             {"configPath", FieldKind::string, true},
                                             {"workingDirectory", FieldKind::string, true},
                                             {"logPath", FieldKind::string, true},
                                             {"resultFilePath", FieldKind::string, true},
                                             {"apiAddress", FieldKind::string, true},
                                             {"apiSecret", FieldKind::string_or_null, false}}};
  return format;
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length is no secret worth hiding here; the bytes are compared in
  // full, without an early exit.
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  // Differences are collected with OR, so a later equal byte cannot clear them: "abc" against
  // "abd" leaves 'c' ^ 'd' = 7, hence false.
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Only the ends are trimmed and nothing is percent-decoded: "//PING//" gives "ping", "/ping/x"
// keeps its inner slash and "/" gives an empty route, which ends in 404.
std::string normalize_route(std::string_view raw) {
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string route(raw);
  for (char& c : route) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return route;
}

Result<records::WindowsHelperStartRequest> read_start_request(std::string_view body) {
  Result<std::vector<std::optional<records::FieldValue>>> fields = records::read_record(start_request_format(), body);
  if (!fields) return fields.error();
  // Dereferences without a check, which holds only for indexes 0 to 5: those are required strings
  // once read_record has succeeded.
  const auto text = [&](std::size_t i) { return std::get<std::string>(*(*fields)[i]); };
  records::WindowsHelperStartRequest r{text(0), text(1), text(2), text(3), text(4), text(5), std::nullopt};
  const auto& secret = (*fields)[6];
  // An absent secret and an explicit null both leave api_secret empty; only a string sets it.
  if (secret && std::holds_alternative<std::string>(*secret)) r.api_secret = std::get<std::string>(*secret);
  return r;
}

Status handle_request(const ControlContext& context, std::unique_ptr<ControlRequest> request) {
  if (!authorised(context.token, *request)) return respond_text(*request, 401, "unauthorized");

  const std::string& target = request->target();
  const std::size_t question = target.find('?');
  // Without a '?', question is npos and substr takes the whole target. For "/Ping/?x=1" it is 6,
  // leaving "/Ping/" and so "ping".
  const std::string route = normalize_route(std::string_view(target).substr(0, question));
  const std::map<std::string, std::string> query =
      parse_query(question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1));

  if (route == "ping") return respond_text(*request, 200, std::string(context.token));
  if (route == "status") {
    Result<records::HelperStatus> status =
        supervisor::query_status(*context.supervisor, query_number(query, "afterStartupLogSequence", UINT64_MAX));
    if (!status) return respond_text(*request, 500, status.error().message);
    return respond_json(*request, records::write_helper_status(*status));
  }
  if (route == "start") {
    if (request->method() != "POST") return respond_text(*request, 405, "method not allowed");
    BodyRead body = request->read_body();
    if (body.outcome == BodyRead::Outcome::failed) return make_error(body.error);  // dropped: empty 500
    if (body.outcome == BodyRead::Outcome::too_large) return respond_text(*request, 400, std::string(INVALID_PAYLOAD));
    Result<records::WindowsHelperStartRequest> start = read_start_request(body.body);
    if (!start) return respond_text(*request, 400, std::string(INVALID_PAYLOAD));
    return respond_json(*request,
                        records::write_command_result(supervisor::start_sing_box(context.supervisor, *start)));
  }
  if (route == "stop") {
    const auto force = query.find("force");
    // The UINT32_MAX limit makes the narrowing cast below lossless. A larger or malformed pid
    // counts as not given.
    const std::optional<std::uint64_t> pid = query_number(query, "pid", UINT32_MAX);
    const records::CommandResult result =
        supervisor::stop_sing_box(*context.supervisor, force != query.end() && force->second == "1",
                                  pid ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*pid)) : std::nullopt);
    return respond_json(*request, records::write_command_result(result));
  }
  if (route == "shutdown") {
    const records::CommandResult result = supervisor::stop_sing_box(*context.supervisor, true, std::nullopt);
    // Set after the stop has returned and before the answer is handed over, whatever the stop
    // reported, so a failed respond cannot keep the service running.
    context.stop_requested.exchange(true);
    return respond_json(*request, records::write_command_result(result));
  }
  return respond_text(*request, 404, "not found");
}

}  // namespace quarry::control
