#pragma once
// The one queue through which events from every thread reach the page. Emitters push from any
// thread; the GTK thread takes batches. The push that finds the queue idle is told to schedule a
// delivery, and the GTK thread keeps taking batches as its script calls finish until it finds the
// queue empty, which makes it idle again. So the page sees events in push order, and a burst that
// piles up while a script runs goes out in one call. A GTK thread that does not take (the page is
// not listening yet) leaves the queue armed, and what is pushed meanwhile waits for it.
//
// The queue is bounded where the page could otherwise fall behind for ever: a relay can send
// trades far faster than the tape can draw them, and the queue must not grow with the backlog.
// It drops only what the page would not show anyway, so the page ends up exactly as if it had
// drawn everything:
// - a pending "depth-update" goes once a newer one is pending, since each picture replaces the
//   whole book, top of book, footer and statistics; the volume and VWAP values are kept by the
//   page while a picture carries none (0), so a picture that carries them stays until a newer
//   one carries them too;
// - of the pending "trade-update"s only the newest `kept_trades` stay: the tape shows 200 rows
//   and colours each from the trade before it, so older ones can change nothing it shows.
// Every other event is kept, in order.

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
    // The tape's 200 rows and the trade the oldest one is coloured from.
    static constexpr std::size_t kept_trades = 201;

    // Any thread. True when the caller must schedule a delivery on the GTK thread.
    bool push(queued_event event);

    // GTK thread. The oldest queued events, within the batch bounds (always at least one when any
    // is queued). Empty means the queue was empty and is idle again.
    std::vector<queued_event> take_batch();

    // Events waiting, not counting those dropped.
    std::size_t size() const;

private:
    enum class kind { other, picture, trade };

    struct slot {
        queued_event event;
        kind what = kind::other;
        // For pictures: whether the page takes the volume and the VWAP from this one.
        bool has_volume = false;
        bool has_vwap = false;
        bool live = true;
    };

    void drop(slot& s);
    void compact();

    mutable std::mutex mutex_;
    // References into a deque survive pushes at the back and pops at the front, so the two
    // indexes below point straight at their slots; only compact() moves slots and rebuilds them.
    std::deque<slot> queued_;
    std::deque<slot*> trades_;     // the live trades, oldest first
    std::vector<slot*> pictures_;  // the live pictures, oldest first (at most three)
    std::size_t dropped_ = 0;      // dropped slots still in queued_
    bool armed_ = false;
};

}  // namespace vantrel_gui::shell
