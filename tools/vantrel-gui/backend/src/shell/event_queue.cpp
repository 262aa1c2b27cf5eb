#include "event_queue.hpp"

#include <utility>

namespace vantrel_gui::shell {

bool event_queue::push(queued_event event)
{
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(event));
    if (armed_) return false;
    armed_ = true;
    return true;
}

std::vector<queued_event> event_queue::take_batch()
{
    std::lock_guard lock(mutex_);
    std::vector<queued_event> batch;
    if (queued_.empty()) {
        armed_ = false;
        return batch;
    }
    std::size_t bytes = 0;
    while (!queued_.empty() && batch.size() < max_batch_events) {
        auto& e = queued_.front();
        const std::size_t n = e.name.size() + e.payload_json.size();
        if (!batch.empty() && bytes + n > max_batch_bytes) break;
        bytes += n;
        batch.push_back(std::move(e));
        queued_.pop_front();
    }
    return batch;
}

std::size_t event_queue::size() const
{
    std::lock_guard lock(mutex_);
    return queued_.size();
}

}  // namespace vantrel_gui::shell
