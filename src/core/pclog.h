#pragma once
// pclog: the process-wide PC logger. Every module logs through these calls.
// Until pclog::logger has created the logger, every call does nothing.
// Thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pclog {

class PcLogger;

// Creates the process-wide logger on the first call with `data_folder`;
// later calls ignore their argument. Answers the logger.
PcLogger& logger(const std::string& data_folder);
// True once logger() has created the logger.
bool exists();

// Logs one entry with an explicit time (ms since 1970 UTC) and words.
void log(std::int64_t time_ms, std::string_view source, std::string_view level,
         std::string_view text);
// Log with the current time and source "helper".
void debug(std::string_view text);
void info(std::string_view text);
void warn(std::string_view text);
void error(std::string_view text);

// Words that must never reach a log line (device token, door secret, ...).
void add_private_word(std::string_view word);
// The private words of one job's texts, registered under the job's key.
void set_private_words(std::string_view job_key, const std::vector<std::string>& words);

}  // namespace pclog
