// How far each program's container log has been shipped, one small JSON file per program.
//
// Several tasks change one program's file (the tailer, the entry senders, the channel keep-alive
// and message tasks, a program start). Each load-change-save cycle goes through `update`, which
// holds the program's own async lock around the file cycle only, and every save replaces the file
// atomically (a temporary file in the same directory, synced, then a rename), so no change is lost
// and neither a crash nor a power cut leaves a half-written or empty file; temporaries a crash left
// behind are removed by the next save. The lock is the innermost of all: nothing waits for
// another lock while holding it, so callers may hold the channel map or a socket when they call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace tamberg::parts::deploy {

inline constexpr std::string_view log_positions_directory_default = "/opt/varnoke/programs/log_positions";

struct LogPositionData {
    // Microseconds since the Unix epoch as a signed decimal text.
    std::string timestamp;
    bool operator==(const LogPositionData&) const = default;
};

struct LogPositions {
    std::map<std::string, LogPositionData> last_position;
    bool refresh_tailing = false;
    bool operator==(const LogPositions&) const = default;

    // The program's stored positions; a missing file is replaced by the default, written at once.
    static core::Task<core::Result<LogPositions>> load(std::string program_id);
    core::Task<core::Status> save(std::string program_id) const;
    void set_position(const std::string& program_id, LogPositionData position);

    // One load-change-save cycle under the program's lock; every writer of a program's file goes
    // through here. A failed load starts from the default value. `change` runs on the blocking
    // thread and must not wait for anything; it returns false to save nothing (a change that
    // changes nothing writes no file). The result is the save's.
    static core::Task<core::Status> update(std::string program_id, std::function<bool(LogPositions&)> change);
};

inline auto describe(core::json::Tag<LogPositionData>) {
    return core::json::record<LogPositionData>("LogPositionData",
                                               core::json::field("timestamp", &LogPositionData::timestamp));
}
inline auto describe(core::json::Tag<LogPositions>) {
    using core::json::field;
    return core::json::record<LogPositions>("LogPositions", field("last_position", &LogPositions::last_position),
                                            field("refresh_tailing", &LogPositions::refresh_tailing));
}

// The name of a program's file: "{id}.json", or for an id too long for that, the id's start and its
// SHA-256, which fits.
std::string position_file_name(std::string_view program_id);

// The written form: compact, keys in field order.
std::string to_json(const LogPositions& positions);

// A time as a stored position: whole microseconds since the epoch (finer digits dropped).
std::string position_text(std::chrono::system_clock::time_point time);

// The directory of the position files. Production always uses the default; tests point it at a
// temporary directory.
std::filesystem::path log_positions_directory();
void set_log_positions_directory_for_testing(std::filesystem::path directory);
// Runs before each write of a position file, on the thread that writes it (tests: a slow disk, a
// count of the writes). Empty: none.
void set_before_write_for_testing(std::function<void(const std::string& program_id)> hook);

}  // namespace tamberg::parts::deploy
