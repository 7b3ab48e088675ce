#include "core/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "parts/constants.hpp"
#include "support/log_capture.hpp"

using tamberg::core::log::Level;
using tamberg::parts::constants::parse_log_filter_level;

TEST(LogFilterLevel, OnlyExactLowerCaseNamesCount) {
    struct Case { const char* value; Level level; };
    const Case cases[] = {
        {nullptr, Level::Info}, {"", Level::Info},      {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace}, {"INFO", Level::Info},
        {"Debug", Level::Info}, {"off", Level::Info},    {"ERROR", Level::Info},  {" debug", Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_filter_level(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(LogLine, HasUtcTimestampAppNameLevelAndMessage) {
    std::string line = tamberg::core::log::format_log_line(Level::Warn, "two\nlines");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Varnoke Agent\] WARN: two\nlines\n)")))
        << line;
}

TEST(Logger, LevelAndTargetFiltering) {
    tamberg::testing::LogCapture capture(Level::Debug);
    tamberg::core::log::debug("tamberg::parts::api", "kept {}", 1);
    tamberg::core::log::trace("tamberg::parts::api", "dropped: above the level");
    tamberg::core::log::error("tamberg::net::http", "dropped: library switched off");
    tamberg::core::log::error("tamberg::net::docker::client", "dropped: below a switched-off target");
    tamberg::core::log::info("tamberg::net::httpx", "kept: only whole path segments match");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"kept 1", "kept: only whole path segments match"}));
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].target, "tamberg::parts::api");
}

namespace {

std::atomic<int> interruptions = 0;

// In a forked child: standard error is a small pipe drained by a thread while a timer keeps
// interrupting the writer; every line must arrive whole. The exit status says what failed.
[[noreturn]] void write_lines_through_interruptions() {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(10);
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    if (::dup2(ends[1], 2) != 2) ::_exit(11);
    ::close(ends[1]);
    // The reader takes no timer signal: each one interrupts the writer.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::string received;
    std::thread reader([&] {
        char buf[1024];
        for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) != 0;)
            if (n > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    struct sigaction on_alarm {};
    on_alarm.sa_handler = [](int) { ++interruptions; };  // no SA_RESTART: the write is cut short
    ::sigaction(SIGALRM, &on_alarm, nullptr);
    itimerval every{{0, 200}, {0, 200}};
    ::setitimer(ITIMER_REAL, &every, nullptr);

    tamberg::core::log::install({});
    const std::string message(256 * 1024, 'x');
    constexpr int lines = 64;
    for (int i = 0; i < lines; ++i) tamberg::core::log::info("tamberg", "{}", message);
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    const int stderr_null = ::open("/dev/null", O_WRONLY);
    ::dup2(stderr_null, 2);  // the pipe's last writing end: the reader sees its end
    reader.join();
    if (interruptions == 0) ::_exit(12);
    const std::string line = tamberg::core::log::format_log_line(tamberg::core::log::Level::Info, message);
    if (received.size() != lines * line.size()) ::_exit(13);
    // Each line whole and in place; only the time at its start may differ.
    const std::size_t time_length = std::string_view("2024-05-01T12:00:00Z").size();
    for (std::size_t at = 0; at < received.size(); at += line.size())
        if (received.compare(at + time_length, line.size() - time_length, line, time_length) != 0) ::_exit(14);
    ::_exit(0);
}

}  // namespace

TEST(Logger, AWriteCutShortBySignalsGoesOnWithTheRestOfTheLine) {
    GTEST_FLAG_SET(death_test_style, "fast");  // one thread writes, one reads: nothing re-run
    EXPECT_EXIT(write_lines_through_interruptions(), ::testing::ExitedWithCode(0), "");
}
