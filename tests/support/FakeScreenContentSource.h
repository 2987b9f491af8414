#pragma once

#include "platform/Clock.h"
#include "platform/ScreenContent.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace mr::test {

// A scripted content source: answers the requests after setAnswers() in order
// with the given results (the last one repeats), records when each request came on the given clock,
// and can hold requests until the test releases them.
class FakeScreenContentSource final : public ScreenContentSource {
public:
    explicit FakeScreenContentSource(const Clock* clock = nullptr) : clock_(clock) {}
    ~FakeScreenContentSource() override;

    void setAnswers(std::vector<ShareableContentResult> answers);
    void setContent(ShareableContent content) { setAnswers({std::move(content)}); }

    // While holding, each request waits until releaseRequest(its index) (0-based).
    void setHolding(bool holding);
    void releaseRequest(int index);

    int requestCount() const;
    // Monotonic clock time at each request.
    std::vector<Millis> requestTimes() const;

    ShareableContentResult shareableContent() override;

    static ScreenContentError permissionDenied() { return {ScreenContentError::Code::permissionDenied, {}}; }
    static ScreenContentError requestFailed(const QString& detail) {
        return {ScreenContentError::Code::requestFailed, detail};
    }

private:
    const Clock* clock_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<ShareableContentResult> answers_{ShareableContent{}};
    std::vector<Millis> times_;
    std::set<int> releasedIndexes_;
    bool holding_ = false;
    bool closing_ = false;
    int inFlight_ = 0;
    size_t firstAnswered_ = 0;  // request index that gets answers_[0]
};

}  // namespace mr::test
