#include "parts/cc/program_logs.hpp"

namespace tamberg::parts::cc {

// There are no log tailers to supervise yet; the supervisor ends at once.
core::Task<void> send_program_logs(SharedConnectionMode, SharedLogsUpToDate, SharedChannelManager) { co_return; }

}  // namespace tamberg::parts::cc
