#include "event_queue.hpp"

#include "vantrel_gui/events.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace vantrel_gui::shell {

namespace {

// The page keeps the volume and VWAP it shows while a picture carries 0 for them.
bool positive(const nlohmann::json& record, const char* key)
{
    if (!record.is_object()) return false;
    const auto it = record.find(key);
    return it != record.end() && it->is_number() && it->get<double>() > 0.0;
}

// Below this many dropped slots a compaction is not worth its pass.
constexpr std::size_t compact_threshold = 1024;

}  // namespace

bool event_queue::push(queued_event event)
{
    slot s;
    if (event.name == depth_update_event) {
        s.what = kind::picture;
        // Parsed outside the lock; pictures come at most ten a second.
        const auto record = nlohmann::json::parse(event.payload_json, nullptr, false);
        s.has_volume = positive(record, "total_volume");
        s.has_vwap = positive(record, "vwap");
    } else if (event.name == trade_update_event) {
        s.what = kind::trade;
    }
    s.event = std::move(event);

    std::lock_guard lock(mutex_);
    slot& added = queued_.emplace_back(std::move(s));
    if (added.what == kind::trade) {
        trades_.push_back(&added);
        if (trades_.size() > kept_trades) {
            drop(*trades_.front());
            trades_.pop_front();
        }
    } else if (added.what == kind::picture) {
        std::erase_if(pictures_, [&](slot* older) {
            const bool replaced = (added.has_volume || !older->has_volume) && (added.has_vwap || !older->has_vwap);
            if (replaced) drop(*older);
            return replaced;
        });
        pictures_.push_back(&added);
    }
    if (dropped_ >= compact_threshold && dropped_ * 2 >= queued_.size()) compact();

    if (armed_) return false;
    armed_ = true;
    return true;
}

void event_queue::drop(slot& s)
{
    s.live = false;
    // Give the memory back now: a dropped slot may wait behind an event the page has not taken.
    std::string().swap(s.event.name);
    std::string().swap(s.event.payload_json);
    ++dropped_;
}

void event_queue::compact()
{
    std::erase_if(queued_, [](const slot& s) { return !s.live; });
    dropped_ = 0;
    trades_.clear();
    pictures_.clear();
    for (auto& s : queued_) {
        if (s.what == kind::trade) trades_.push_back(&s);
        else if (s.what == kind::picture) pictures_.push_back(&s);
    }
}

std::vector<queued_event> event_queue::take_batch()
{
    std::lock_guard lock(mutex_);
    std::vector<queued_event> batch;
    std::size_t bytes = 0;
    while (!queued_.empty() && batch.size() < max_batch_events) {
        slot& s = queued_.front();
        if (!s.live) {
            --dropped_;
            queued_.pop_front();
            continue;
        }
        const std::size_t n = s.event.name.size() + s.event.payload_json.size();
        if (!batch.empty() && bytes + n > max_batch_bytes) break;
        bytes += n;
        // The front slot is the oldest of its kind, so it heads its index.
        if (s.what == kind::trade) trades_.pop_front();
        else if (s.what == kind::picture) pictures_.erase(pictures_.begin());
        batch.push_back(std::move(s.event));
        queued_.pop_front();
    }
    if (batch.empty()) armed_ = false;
    return batch;
}

std::size_t event_queue::size() const
{
    std::lock_guard lock(mutex_);
    return queued_.size() - dropped_;
}

}  // namespace vantrel_gui::shell
