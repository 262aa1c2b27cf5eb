/*
 * Keeps events in push order under one mutex, with a bitmask per slot of page parts not yet
 * overwritten. push trims older setters and returns true only to the push that arms the idle
 * queue. take_batch hands out waiting slots and disarms when empty. Dead slots leave from the
 * front, or in bulk through compact, which rebuilds the per-part setter lists that point into the
 * deque.
 */
#include "event_queue.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

namespace vantrel_gui::shell {

namespace {

// Below this many dropped slots a compaction is not worth its pass.
constexpr std::size_t compact_threshold = 1024;

// Calls f(part index, bit) for each part in `parts`.
template <class F>
void for_each_part(std::uint32_t parts, F&& f) {
    while (parts != 0) {
        // Visits the lowest set bit first: parts 0b1010 calls f(1, 2) then f(3, 8).
        const int index = std::countr_zero(parts);
        const std::uint32_t bit = std::uint32_t{1} << index;
        f(static_cast<std::size_t>(index), bit);
        parts &= ~bit;
    }
}

}  // namespace

bool event_queue::push(queued_event event, const page_effect& effect) {
    std::lock_guard lock(mutex_);
    // A slot with no parts is in no setter list, so it lasts until take_batch drops it after
    // delivery.
    slot& added = queued_.emplace_back(slot{std::move(event), effect, effect.sets | effect.adds_row_to});
    for_each_part(effect.sets, [&](std::size_t part, std::uint32_t bit) {
        // A fully setting event leaves itself as the part's only setter.
        for (slot* older : setters_[part]) lose(*older, bit);
        setters_[part].assign(1, &added);
    });
    // A rows value of 0 is treated as 1. A fourth row-adder with rows 3 makes the oldest of the
    // first three lose that part.
    const std::size_t rows = std::max<std::uint32_t>(effect.rows, 1);
    for_each_part(effect.adds_row_to & ~effect.sets, [&](std::size_t part, std::uint32_t bit) {
        auto& setters = setters_[part];
        setters.push_back(&added);
        while (setters.size() > rows) {
            slot* oldest = setters.front();
            setters.pop_front();
            lose(*oldest, bit);
        }
    });
    pop_dead_front();
    // Compacts only when at least 1024 slots are dead and they make up half the deque or more.
    if (dropped_ >= compact_threshold && dropped_ * 2 >= queued_.size()) compact();

    if (armed_) return false;
    armed_ = true;
    return true;
}

void event_queue::lose(slot& s, std::uint32_t part) {
    s.parts &= ~part;
    if (s.parts != 0) return;
    // An every_one slot stays until take_batch has handed it out once.
    if (s.effect.every_one && !s.delivered) return;  // still owed to the page, once
    drop(s);
}

void event_queue::drop(slot& s) {
    s.live = false;
    // Give the memory back now: a dropped slot may sit behind one that stays.
    std::string().swap(s.event.name);
    std::string().swap(s.event.payload_json);
    ++dropped_;
}

void event_queue::pop_dead_front() {
    while (!queued_.empty() && !queued_.front().live) {
        queued_.pop_front();
        --dropped_;
        // Popping a slot before next_ shifts every later index down by one.
        if (next_ > 0) --next_;
    }
}

void event_queue::compact() {
    std::erase_if(queued_, [](const slot& s) { return !s.live; });
    dropped_ = 0;
    next_ = 0;
    // erase_if moves slots, so every stored pointer is rebuilt from the survivors.
    for (auto& setters : setters_) setters.clear();
    for (auto& s : queued_) {
        // Delivered slots all precede waiting ones, so counting them restores next_.
        if (s.delivered) ++next_;
        for_each_part(s.parts, [&](std::size_t part, std::uint32_t) { setters_[part].push_back(&s); });
    }
}

std::vector<queued_event> event_queue::take_batch() {
    std::lock_guard lock(mutex_);
    std::vector<queued_event> batch;
    std::size_t bytes = 0;
    for (; next_ < queued_.size() && batch.size() < max_batch_events; ++next_) {
        slot& s = queued_[next_];
        if (!s.live) continue;
        const std::size_t n = s.event.name.size() + s.event.payload_json.size();
        // The byte limit never stops the first event, so one oversized event still goes out alone.
        if (!batch.empty() && bytes + n > max_batch_bytes) break;
        bytes += n;
        s.delivered = true;
        // Parts of zero means a later page needs nothing from it, so it is moved out and dropped.
        // Any other slot is copied and kept for replay.
        if (s.parts == 0) {
            // Nothing of it lasts on the page that a later page would need.
            batch.push_back(std::move(s.event));
            drop(s);
        } else {
            batch.push_back(s.event);
        }
    }
    pop_dead_front();
    // Disarming only on an empty batch makes the next push schedule a delivery.
    if (batch.empty()) armed_ = false;
    return batch;
}

void event_queue::replay() {
    std::lock_guard lock(mutex_);
    next_ = 0;
    for (auto& s : queued_) s.delivered = false;
}

std::size_t event_queue::size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t i = next_; i < queued_.size(); ++i) n += queued_[i].live ? 1 : 0;
    return n;
}

std::size_t event_queue::kept() const {
    std::lock_guard lock(mutex_);
    return queued_.size() - dropped_;
}

}  // namespace vantrel_gui::shell
