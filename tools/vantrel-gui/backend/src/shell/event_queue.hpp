#pragma once
// The one queue through which events from every thread reach the page. Emitters push from any
// thread; the GTK thread takes batches. The push that finds the queue idle is told to schedule a
// delivery, and the GTK thread keeps taking batches as its script calls finish until it finds the
// queue empty, which makes it idle again. So the page sees events in push order, and a burst that
// piles up while a script runs goes out in one call.

#include "bridge.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace vantrel_gui::shell {

class event_queue {
public:
    // Bounds of one batch, so that one script call stays a reasonable size.
    static constexpr std::size_t max_batch_events = 65536;
    static constexpr std::size_t max_batch_bytes = 4 * 1024 * 1024;

    // Any thread. True when the caller must schedule a delivery on the GTK thread.
    bool push(queued_event event);

    // GTK thread. The oldest queued events, within the batch bounds (always at least one when any
    // is queued). Empty means the queue was empty and is idle again.
    std::vector<queued_event> take_batch();

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<queued_event> queued_;
    bool armed_ = false;
};

}  // namespace vantrel_gui::shell
