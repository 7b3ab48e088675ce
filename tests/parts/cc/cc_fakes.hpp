// Fakes shared by the command-and-control tests.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async.hpp"
#include "parts/cc/authenticate.hpp"

namespace tamberg::parts::cc::testing {

// Answers each authentication from a script (the last answer repeats), optionally after a delay,
// and records when each call started (by the process's clock, so virtual time under a manual one).
class ScriptedAuthenticator final : public Authenticator {
public:
    struct Answer {
        bool ok = true;
        std::chrono::milliseconds delay{0};
    };
    explicit ScriptedAuthenticator(std::vector<Answer> script, ApiSocketCreds creds = {"persistent/varnoke/agent-1", "tok en+/="})
        : script_(script.begin(), script.end()), creds_(std::move(creds)) {}

    core::Task<std::optional<ApiSocketCreds>> authenticate() override {
        Answer answer;
        {
            std::lock_guard l(m_);
            calls_.push_back(core::current_clock()->now());
            answer = script_.front();
            if (script_.size() > 1) script_.pop_front();
        }
        if (answer.delay.count() > 0) co_await core::sleep(answer.delay);
        if (!answer.ok) co_return std::nullopt;
        co_return creds_;
    }

    std::vector<core::Clock::time_point> calls() const {
        std::lock_guard l(m_);
        return calls_;
    }
    std::size_t call_count() const {
        std::lock_guard l(m_);
        return calls_.size();
    }
    void set_answer(Answer a) {
        std::lock_guard l(m_);
        script_.assign(1, a);
    }

private:
    mutable std::mutex m_;
    std::deque<Answer> script_;
    std::vector<core::Clock::time_point> calls_;
    ApiSocketCreds creds_;
};

}  // namespace tamberg::parts::cc::testing
