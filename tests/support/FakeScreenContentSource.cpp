/*
 * Answers content requests from a script and records when they arrive. shareableContent picks its
 * result first and then blocks on released_ while holding is on, so a later setAnswers does not
 * change a held request. Another thread has to release it.
 */
#include "support/FakeScreenContentSource.h"

namespace mr::test {

FakeScreenContentSource::~FakeScreenContentSource() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    released_.notify_all();
    // Waiting requests still use the mutex and members, so destruction lets them leave first.
    released_.wait(lock, [this] { return inFlight_ == 0; });
}

void FakeScreenContentSource::setAnswers(std::vector<ShareableContentResult> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    firstAnswered_ = times_.size();
}

void FakeScreenContentSource::setHolding(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
    released_.notify_all();
}

void FakeScreenContentSource::releaseRequest(int index) {
    std::lock_guard lock(mutex_);
    releasedIndexes_.insert(index);
    released_.notify_all();
}

int FakeScreenContentSource::requestCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(times_.size());
}

std::vector<Millis> FakeScreenContentSource::requestTimes() const {
    std::lock_guard lock(mutex_);
    return times_;
}

ShareableContentResult FakeScreenContentSource::shareableContent() {
    std::unique_lock lock(mutex_);
    const int index = static_cast<int>(times_.size());
    times_.push_back(clock_ ? std::chrono::duration_cast<Millis>(clock_->monotonic()) : Millis{0});
    // After 3 earlier requests and 2 new answers, request 3 gets answer 0, and requests 4 and 5
    // both get answer 1.
    ShareableContentResult answer =
        answers_.empty() ? ShareableContentResult{}
                         : answers_[std::min(times_.size() - 1 - firstAnswered_, answers_.size() - 1)];
    ++inFlight_;
    released_.wait(lock, [&] { return closing_ || !holding_ || releasedIndexes_.contains(index); });
    --inFlight_;
    released_.notify_all();
    return answer;
}

}  // namespace mr::test
