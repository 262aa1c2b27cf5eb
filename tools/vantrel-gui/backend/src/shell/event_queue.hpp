#pragma once
// The one queue through which events from every thread reach the page. Emitters push from any
// thread; the GTK thread takes batches. The push that finds the queue idle is told to schedule a
// delivery, and the GTK thread keeps taking batches as its script calls finish until it finds the
// queue empty, which makes it idle again. So the page sees events in push order, and a burst that
// piles up while a script runs goes out in one call. A GTK thread that does not take (the page is
// not listening yet) leaves the queue armed, and what is pushed meanwhile waits for it.
//
// The queue knows nothing of the page: each event comes with its page_effect, the parts of the page
// it sets, from the emitter that knows the page. An event that newer ones have set every part of
// again can change nothing the page ends up showing, so the queue drops it, unless it must reach
// the page every time and is still waiting. That bounds what a relay that sends faster than the
// page draws can pile up here.
//
// The queue also keeps the events already delivered that are still what the page shows, under the
// same rule, so that a page that replaces one whose process ended is given them again (replay)
// and shows what the old one showed, its book at once rather than at the relay's next change.

#include "bridge.hpp"

#include <vantrel_gui/shell.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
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
    bool push(queued_event event, const page_effect& effect = {});

    // GTK thread. The oldest waiting events, within the batch bounds (always at least one when any
    // is waiting). Empty means none was waiting and the queue is idle again.
    std::vector<queued_event> take_batch();

    // GTK thread, for a new page: what is kept of the events delivered so far waits again, in push
    // order and ahead of those still waiting. Batches taken and never run are among them.
    void replay();

    // Events waiting for the page, and events kept in all (waiting or delivered).
    std::size_t size() const;
    std::size_t kept() const;

private:
    static constexpr std::size_t part_count = 32;

    struct slot {
        queued_event event;
        page_effect effect;
        std::uint32_t parts = 0;  // the parts no newer event has set again yet
        bool delivered = false;
        bool live = true;
    };

    void lose(slot& s, std::uint32_t part);
    void drop(slot& s);
    void pop_dead_front();
    void compact();

    mutable std::mutex mutex_;
    // Push order. [0, next_) has been delivered; [next_, end) waits. References into a deque survive
    // pushes at the back and pops at the front, so the indexes below point straight at slots; only
    // compact() moves slots, and rebuilds them.
    std::deque<slot> queued_;
    std::size_t next_ = 0;
    // Per part, the live slots that still set it, oldest first.
    std::array<std::deque<slot*>, part_count> setters_;
    std::size_t dropped_ = 0;  // dropped slots still in queued_
    bool armed_ = false;
};

}  // namespace vantrel_gui::shell
