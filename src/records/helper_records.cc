/*
 * Copies each record field by field into a JSON object and serializes it to a string; moving an
 * assignment changes the order of keys in the output.
 */
#include "records/helper_records.h"

#include <boost/json.hpp>

namespace quarry::records {

// boost::json::object keeps insertion order, which gives the fixed key order.

std::string write_command_result(const CommandResult& result) {
  boost::json::object o;
  o["success"] = result.success;
  // Tests whether a pid is present, not its value: a stored 0 is still written.
  if (result.pid) o["pid"] = *result.pid;
  if (result.error) o["error"] = *result.error;
  return boost::json::serialize(o);
}

std::string write_helper_status(const HelperStatus& status) {
  boost::json::object o;
  o["hasProcess"] = status.has_process;
  o["isRunning"] = status.is_running;
  o["apiReady"] = status.api_ready;
  if (status.pid) o["pid"] = *status.pid;
  if (status.exit_code) o["exitCode"] = *status.exit_code;
  if (status.error) o["error"] = *status.error;
  o["startupLogGap"] = status.startup_log_gap;
  // A present but empty list is written as "startupLogs":[], while an unset one leaves the key
  // out.
  if (status.startup_logs) {
    boost::json::array logs;
    logs.reserve(status.startup_logs->size());
    for (const StartupLogEntry& e : *status.startup_logs) {
      boost::json::object entry;
      entry["sequence"] = e.sequence;
      entry["message"] = e.message;
      logs.push_back(std::move(entry));
    }
    o["startupLogs"] = std::move(logs);
  }
  return boost::json::serialize(o);
}

}  // namespace quarry::records
